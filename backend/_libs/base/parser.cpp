#include "base/parser.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/json.h"
#include "base/parser_internal.h"
#include "base/regx.h"
#include "base/str_util.h"

namespace {

// For a key with a "*" followed by at least two characters: the array path before it (less
// the "/" right before the "*") and the element path after the "*" and its next character.
bool split_star(const char *key, std::string *array, const char **element) {
    const char *star = key ? strchr(key, '*') : nullptr;
    if (!star || !star[1] || !star[2]) return false;
    size_t n = size_t(star - key);
    if (n && key[n - 1] == '/') n--;
    if (array) array->assign(key, n);
    *element = star + 2;
    return true;
}

bool has_star(const char *key) { return strchr(key, '*') != nullptr; }

bool is_container(const json_tok_t *tok) { return tok && (tok->type == JSON_OBJECT || tok->type == JSON_ARRAY); }

// The text of the value at the path. Lookups end the texts they return in place, a NUL after
// each, which cuts the parse's own text of an enclosing object or array short: a container's
// text is written out anew into *made, which the caller frees.
const char *text_at(const json_tok_t *tok, const char *path, char **made) {
    const json_tok_t *t = json_tok(tok, path);
    if (!is_container(t)) return json_tos(t);
    *made = json_stringify(t, nullptr);
    return *made;
}

bool holds(const json_tok_t *tok, const char *path, const char *pattern) {
    char *made = nullptr;
    bool ok = str_match(text_at(tok, path, &made), pattern);
    free(made);
    return ok;
}

bool element_qualifies(const json_tok_t *element, const parser_pair_t *pairs) {
    const char *path;
    for (const parser_pair_t *m = pairs; m && m->key; m++)
        if (split_star(m->key, nullptr, &path) && !holds(element, path, m->value)) return false;
    return true;
}

const char *keep_scan(parser_t *p, char *text) {
    free(p->scan);
    p->scan = text;
    return text;
}

const char *json_value(parser_t *p, const json_tok_t *tok, const char *path) {
    char *made = nullptr;
    const char *text = text_at(tok, path, &made);
    return made ? keep_scan(p, made) : text;
}

const char *get_json(parser_t *p, const char *token, const parser_pair_t *pairs) {
    const json_tok_t *doc = static_cast<const json_tok_t *>(p->data);
    if (!doc || !token) return nullptr;
    for (const parser_pair_t *m = pairs; m && m->key; m++)
        if (!has_star(m->key) && !holds(doc, m->key, m->value)) return nullptr;
    std::string array_path;
    const char *value_path;
    if (!split_star(token, &array_path, &value_path)) return json_value(p, doc, token);
    const json_tok_t *array = array_path.empty() ? doc : json_tok(doc, array_path.c_str());
    if (!array || array->type != JSON_ARRAY) return nullptr;
    const json_tok_t *t = array + 1;
    for (int i = 0; i < array->size; i++, t += json_span(t))
        if (element_qualifies(t, pairs)) return json_value(p, t, value_path);
    return nullptr;
}

const char *get_text(parser_t *p, const char *tmpl, const char *pattern) {
    const char *text = static_cast<const char *>(p->data);
    if (!text || (pattern && !str_match(text, pattern))) return nullptr;
    return tmpl ? keep_scan(p, str_scan_value(text, tmpl)) : text;
}

const char *get_regx(parser_t *p, regx_t *r) {
    const char *text = static_cast<const char *>(p->data);
    return r && regx_match(r, text) ? regx_group(r, 1) : nullptr;
}

// A binary format reads the output's first bytes as they came; without one the value is the
// trimmed text.
const char *get_raw(parser_t *p, const char *format) {
    const parser_format_t *f = parser_format(format);
    if (f) return p->length < f->bytes ? nullptr : keep_scan(p, parser_decode(f, p->raw));
    return static_cast<const char *>(p->data);
}

const char *map_value(const vec_t *list, const char *value) {
    if (!list || !value) return value;
    const auto *pairs = static_cast<const parser_pair_t *>(list->items);
    for (uint32_t i = 0; i < list->count; i++)
        if (str_match(value, pairs[i].key)) return pairs[i].value;
    return nullptr;
}

}  // namespace

void parser_init(parser_t *p, uint32_t kind, const char *text, int length) {
    *p = parser_t{};
    p->kind = kind;
    if (!text) return;
    const char *raw = text;
    int raw_length = length;
    while (length > 0 && isspace(uint8_t(*text))) text++, length--;
    while (length > 0 && isspace(uint8_t(text[length - 1]))) length--;
    switch (kind) {
    case PARSER_JSON: p->data = json_safe(text, length); break;
    case PARSER_TEXT:
    case PARSER_REGX:
        p->data = str_ndup(text, size_t(length));
        p->length = length;
        break;
    case PARSER_RAW:
        // Trimmed first, then cut: blanks before the number do not use up the bytes kept.
        p->data = str_ndup(text, size_t(std::min(length, PARSER_RAW_MAX)));
        p->length = std::min(raw_length, PARSER_RAW_MAX);
        memcpy(p->raw, raw, size_t(p->length));
        p->raw[p->length] = 0;
        break;
    default: break;
    }
}

void parser_free(parser_t *p) {
    if (!p) return;
    if (p->kind == PARSER_JSON) json_free(static_cast<json_tok_t *>(p->data));
    else
        free(p->data);
    free(p->scan);
    *p = parser_t{};
}

const char *parser_get(parser_t *p, void *token, const void *match, const vec_t *list) {
    if (!p) return nullptr;
    const char *value = nullptr;
    switch (p->kind) {
    case PARSER_JSON:
        value = get_json(p, static_cast<const char *>(token), static_cast<const parser_pair_t *>(match));
        break;
    case PARSER_REGX: value = get_regx(p, static_cast<regx_t *>(token)); break;
    case PARSER_TEXT: value = get_text(p, static_cast<const char *>(token), static_cast<const char *>(match)); break;
    case PARSER_RAW: value = get_raw(p, static_cast<const char *>(token)); break;
    default: break;
    }
    return map_value(list, value);
}
