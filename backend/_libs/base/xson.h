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

#include <string_view>

#include "base/json.h"

// Member name that makes a member a directive ("@proto").
extern const char *xson_param_directive;
// Name or path, from the document root, of the member holding the prototypes; with none a
// target path is looked up from the directive's place ("../" climbs, a leading "/" is the root).
extern const char *xson_param_proto_root;
// Non-zero: the text given is read strictly (RFC 8259, see json_check); err->offset then
// names the first fault of the text as given. Expanded texts are the module's own and stay lenient.
extern int xson_param_strict;
// Largest expanded text in bytes, a bound on the memory an expansion takes.
extern int64_t xson_param_max_size;

enum {
    XSON_ERR_PARSE = 1,  // the text given is not JSON
    XSON_ERR_SIZE = 2,   // the expanded text outgrew xson_param_max_size
    XSON_ERR_DEPTH = 3,  // a prototype includes itself: every pass makes more directives
};

// Why an expansion gave none.
struct xson_err_t {
    int code;           // XSON_ERR_*, 0 for none
    int8_t json_error;  // for a parse error: the parser's JSON_ERR_*
    int32_t offset;     // for a parse error: byte offset of the first fault in the text given
    char proto[128];    // for size and depth: the path of the prototype expanded the most, cut
};

// The root token of the final parse, or none when a parse fails or the expansion is bounded;
// err, when given, says why.
json_tok_t *xson(char *text, int len, xson_err_t *err = nullptr);

// xson in two steps, for a caller that resolves some directives itself: the first parse
// (err set as xson sets it), then the expansion of that parse, which it takes over (freed
// when the result is none; err kept from the parse and set as xson sets it).
json_tok_t *xson_parse(char *text, int len, xson_err_t *err = nullptr);
json_tok_t *xson_expand(json_tok_t *root, xson_err_t *err = nullptr);

// A member name of an object that is a directive of that key (its value not checked).
bool xson_directive_name(const json_tok_t *t, std::string_view key);
// The token a directive's path value in object obj names, as the expansion finds it; none
// when missing or when it is obj or an ancestor of obj.
const json_tok_t *xson_target(const json_tok_t *obj, const json_tok_t *path);
