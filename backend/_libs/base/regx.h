// regx: one POSIX extended regular expression and the groups of its last match. A pattern
// that does not compile is kept and compared exactly instead.
// Ownership: the record owns its compiled expression, the offsets and the last group text;
// the matched text stays the caller's and must live until the groups are read.
#pragma once

#include <regex.h>

#include <cstdint>

struct regx_t {
    char *pattern;  // kept only when the pattern did not compile
    regex_t *re;    // none when it did not compile
    uint32_t groups;
    regmatch_t *match;  // groups + 1 offsets of the last match; allocated at the first match
    const char *text;   // the last text matched (the caller's)
    char *group;        // the last group handed out
};

regx_t *regx_init(const char *pattern);  // none for none
int regx_match(regx_t *r, const char *text);
// Text of group n of the last match; none without groups, for n outside 1..groups or for a
// group that took no part. Valid until the next regx_match or regx_group.
const char *regx_group(regx_t *r, int n);
void regx_free(regx_t *r);
