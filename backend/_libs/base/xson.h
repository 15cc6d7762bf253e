// xson: JSON whose objects inherit from prototypes. An object member named by the directive
// key whose value is a string names another object by path; the object keeps its own members
// and takes over those of the target it lacks (a target that is not an object replaces it).
// The text is written out with the directives resolved and parsed again until a pass leaves
// the number of directive names unchanged.
//
// Ownership: the text given is parsed in place (escapes decoded), so the caller's buffer
// changes and must outlive the result when no directive was found; a result from a re-parse
// owns its text. Free the result with json_free. The parameters are read at each call; the
// expansion keeps no other state, so calls on different threads do not meet.
#pragma once

#include "base/json.h"

// Member name that makes a member a directive ("@proto").
extern const char *xson_param_directive;
// Name or path, from the document root, of the member holding the prototypes; with none a
// target path is looked up from the directive's place ("../" climbs, a leading "/" is the root).
extern const char *xson_param_proto_root;

// The root token of the final parse, or none when a parse fails or the expanded text grows
// beyond what the parser takes.
json_tok_t *xson(char *text, int len);
