/*
 * Wraps POSIX regcomp and regexec in one record. regx_init compiles the pattern, or keeps a copy
 * of it for exact comparison when it does not compile. regx_match runs the match and remembers the
 * caller's text, and regx_group copies a group out of that text. Every match first clears the
 * previous group and text, so groups can be read only after a successful match and before the next
 * one.
 */
#include "base/regx.h"

#include <cstdlib>
#include <cstring>

#include "base/str_util.h"

regx_t *regx_init(const char *pattern) {
    if (!pattern) return nullptr;
    // calloc leaves pattern, match, text and group null, so the frees in regx_match and regx_free
    // have nothing to release at first.
    auto *r = static_cast<regx_t *>(calloc(1, sizeof(regx_t)));
    r->re = static_cast<regex_t *>(malloc(sizeof(regex_t)));
    if (regcomp(r->re, pattern, REG_EXTENDED) != 0) {
        free(r->re);
        r->re = nullptr;
        r->pattern = str_dup(pattern);
    } else {
        r->groups = uint32_t(r->re->re_nsub);
    }
    return r;
}

int regx_match(regx_t *r, const char *text) {
    if (!r || !text) return 0;
    free(r->group);
    r->group = nullptr;
    r->text = nullptr;
    if (!r->re) return strcmp(text, r->pattern) == 0;
    // Allocated once, sized groups + 1 because slot 0 holds the whole match; a pattern without
    // groups passes 0 slots and a null array.
    if (r->groups && !r->match) r->match = static_cast<regmatch_t *>(malloc(sizeof(regmatch_t) * (r->groups + 1)));
    // A failed match leaves text null, so regx_group then gives none.
    if (regexec(r->re, text, r->groups ? r->groups + 1 : 0, r->match, 0) != 0) return 0;
    r->text = text;
    return 1;
}

const char *regx_group(regx_t *r, int n) {
    if (!r || !r->match || !r->text || n < 1 || uint32_t(n) > r->groups) return nullptr;
    const regmatch_t &m = r->match[n];
    // rm_so is -1 for a group outside the match, such as group 1 of "(a)|(b)" matched against "b".
    if (m.rm_so < 0) return nullptr;
    free(r->group);
    r->group = str_ndup(r->text + m.rm_so, size_t(m.rm_eo - m.rm_so));
    return r->group;
}

void regx_free(regx_t *r) {
    if (!r) return;
    if (r->re) regfree(r->re);
    free(r->re);
    free(r->match);
    free(r->pattern);
    free(r->group);
    free(r);
}
