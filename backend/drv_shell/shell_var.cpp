// Upload and unload of the variables' own columns.
#include <cstdlib>

#include "base/json.h"
#include "base/parser.h"
#include "base/str.h"
#include "drv_shell.h"

namespace {

// "timeout" and "cache" are kept in 16 bits: a larger value is clamped, not wrapped.
uint16_t get_u16(const json_tok_t *row, const char *key, int index) {
    int64_t v = drv_get_param_int(row, key, 1000);
    if (v >= 0 && v <= UINT16_MAX) return uint16_t(v);
    uint16_t clamped = v < 0 ? 0 : UINT16_MAX;
    drv_log_app(0, "%s | %s %lld clamped to %u", drv_vars[index].name, key, (long long)v, clamped);
    return clamped;
}

// An object's compact text, any other value's text (heap copy, none when absent).
char *match_text(const json_tok_t *tok) {
    if (!tok) return nullptr;
    return json_is_object(tok) ? json_stringify(tok, nullptr) : str_dup(json_tos(tok));
}

// An object's members as lines "name:value", any other value's text.
char *list_text(const json_tok_t *tok) {
    if (!tok) return nullptr;
    if (!json_is_object(tok)) return str_dup(json_tos(tok));
    str_t *s = str_init(64);
    const json_tok_t *t = tok + 1;
    for (int i = 0; i < tok->size; i++, t += json_span(t)) {
        if (i) str_append(s, "\n");
        str_append(s, json_tos(t));
        str_append(s, ":");
        str_append(s, json_tos(t + 1));
    }
    return str_to_text(s);
}

uint32_t kind_of(const char *regx, const char *json, const char *text) {
    if (json) return PARSER_JSON;
    if (regx) return PARSER_REGX;
    return text ? PARSER_TEXT : PARSER_RAW;
}

}  // namespace

// Columns are read in one fixed order on every row: the table reader binds them by position.
void shell_upload_var(int index, const json_tok_t *row) {
    shell_var_t *v = shell_var(index);
    v->read = drv_get_param_str(row, "read", nullptr);
    v->period = int(drv_get_param_int(row, "period", 1000));
    v->cron = drv_get_param_str(row, "cron", nullptr);
    v->timeout = get_u16(row, "timeout", index);
    v->cache = get_u16(row, "cache", index);
    v->index = index;
    const char *regx = drv_get_param_str(row, "regx", nullptr);
    const char *json = drv_get_param_str(row, "json", nullptr);
    const char *text = drv_get_param_str(row, "text", nullptr);
    char *match = match_text(drv_get_param_json(row, "match"));
    const char *dcmsep = drv_get_param_str(row, "dcmsep", nullptr);
    v->dcmsep = dcmsep ? dcmsep[0] : 0;
    char *list = list_text(drv_get_param_json(row, "list"));
    v->write = drv_get_param_str(row, "write", nullptr);
    if (!v->write) drv_vars[index].flags |= DRV_VAR_READONLY;
    uint32_t digits = uint32_t(drv_get_param_int(row, "wrrnd", 24)) & 31;
    uint32_t kind = kind_of(regx, json, text);
    v->flags = uint16_t(kind | digits << SHELL_DIGITS_SHIFT);
    v->token = parser_init_token(kind, json ? json : regx ? regx : text);
    v->match = parser_init_match(kind, match);
    free(match);
    v->list = parser_init_list(list);
    free(list);
}

void shell_unload_var(int index) {
    shell_var_t *v = shell_var(index);
    uint32_t kind = v->flags & SHELL_KIND_MASK;
    parser_free_token(kind, v->token);
    parser_free_match(kind, v->match);
    parser_free_list(v->list);
    *v = shell_var_t{};
}
