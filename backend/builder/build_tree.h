// The project tree compiler's shared pieces: reading the tree's JSON files and writing their
// values into the build input.
#pragma once

#include <string>
#include <string_view>
#include <unordered_set>

#include "base/json.h"
#include "base/jstr.h"
#include "build.h"

// A parsed JSON file of the tree (none when missing, or when unreadable, a link, not a regular
// file or not JSON: each of these an error of the build); frees its parse with itself.
struct tree_json_t {
    json_tok_t *root = nullptr;
    bool failed = false;  // none because of an error already logged, not because it is missing
    tree_json_t() = default;
    tree_json_t(tree_json_t &&o) noexcept : root(o.root), failed(o.failed) { o.root = nullptr; }
    tree_json_t &operator=(tree_json_t &&o) noexcept {
        std::swap(root, o.root);
        std::swap(failed, o.failed);
        return *this;
    }
    ~tree_json_t() { json_free(root); }
};

tree_json_t tree_read(build_t *b, const std::string &dir, const char *name);
// A member name repeated in one object of a file a person writes, as an error naming file,
// line and column (indent: the log line's level) counted in written, the text as written
// (none: the parse's own, whose strings are unescaped); false when there is none.
bool tree_repeated_name(build_t *b, const std::string &file, const json_tok_t *root, const char *indent,
                        const char *written);
// A path below the projects folder as the errors name it: relative to that folder.
std::string tree_rel(const std::string &path);

std::string_view tree_text(const json_tok_t *t);
// A member's text value, empty when missing or not a string.
std::string_view tree_str(const json_tok_t *obj, const char *name);

// A member copied: a string as a string, true and false as 1 and 0, anything else as its JSON.
void tree_add_token(jstr_t *js, std::string_view name, const json_tok_t *tok);
// A parameter value typed by the parameter's "type": "number" a number, "checkbox" 0 or 1,
// else a string; none writes null. False when a "number" is not a finite number (written null).
bool tree_add_typed(jstr_t *js, std::string_view name, const json_tok_t *value, std::string_view type);
// The error of a value tree_add_typed refused, naming the file it was written in.
void tree_typed_error(build_t *b, const std::string &file, std::string_view name, const json_tok_t *value);

// One prototype's member of the build input's "proto" object from its "@content.json" (file:
// where it was read, for its errors).
void tree_write_proto(build_t *b, jstr_t *js, const std::string &key, const json_tok_t *content,
                      const std::string &file);

// Calls f(name, type, default) once per named parameter of a prototype's "@content.json", the
// first of two with the same name winning.
template <class F>
void tree_each_param(const json_tok_t *content, F f) {
    const json_tok_t *params = json_param_tok(content, "params");
    if (!params || params->type != JSON_ARRAY) return;
    std::unordered_set<std::string_view> seen;
    const json_tok_t *t = params + 1;
    for (int i = 0; i < params->size; i++, t += json_span(t)) {
        std::string_view name = tree_str(t, "name");
        if (!name.empty() && seen.insert(name).second) f(name, tree_str(t, "type"), json_param_tok(t, "default"));
    }
}
