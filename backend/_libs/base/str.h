// str: the growable heap text str_t, scalar values as text, JSON string quoting,
// an in-place JSON builder and two member lookups that search JSON text
// without parsing it. Including this header gives the whole str module.
// A str_t comes from str_init (or a str_json_ constructor) and is released with
// str_free, or with str_to_text, which hands its text to the caller to free().
// Every function returning a new text (str_of_*, str_fjo, str_fast_json_str)
// leaves it to the caller to free(). A null text or record is accepted
// everywhere: it appends nothing, or "null" in the JSON functions.
// Builder buffers always hold a complete "{...}" or "[...]": each addition
// reopens the closing bracket, and the first byte tells which kind it is.
#pragma once

#include "base/str_util.h"

#include <cstdint>

#include "base/jstr.h"

struct str_t {
    char *data;
    uint32_t len;
    uint32_t size;
};

// Caller buffer sizes for the _ex scalar texts (NUL included).
#define STR_INT_SIZE   30
#define STR_DBL_SIZE   30
#define STR_FLT_SIZE   20
// str_round: the fixed form of the largest double.
#define STR_ROUND_SIZE JSTR_NUM_SIZE

str_t *str_init(int capacity);
str_t *str_init_by_text(char *text);
void str_free(str_t *s);
char *str_to_text(str_t *s);
int str_len(const char *text);
void str_realloc(str_t *s, uint32_t need);
int str_append_ex(str_t *s, const void *bytes, int n);
int str_append(str_t *s, const char *text);
int str_append_list(str_t *s, const char *sep, const char *text);
void str_reset(str_t *s);
int str_append_int(str_t *s, int64_t v);
int str_append_dbl(str_t *s, double v);

int str_of_null_ex(char *buf);
int str_of_true_ex(char *buf);
int str_of_false_ex(char *buf);
int str_of_int_ex(char *buf, int64_t v);
int str_of_uint_ex(char *buf, uint64_t v);
// Floats in "%.8g"; doubles in the fewest digits that read back as the same double
// (jstr_put_shortest), NaN and the infinities as the system library writes them.
int str_of_flt_ex(char *buf, float v);
int str_of_dbl_ex(char *buf, double v);
char *str_of_null();
char *str_of_true();
char *str_of_false();
char *str_of_int(int64_t v);
char *str_of_uint(uint64_t v);
char *str_of_flt(float v);
char *str_of_dbl(double v);

// Quoted, escaped JSON string; n < 0 means up to the NUL, 0 gives "".
int str_json_append_ex(str_t *s, const char *text, int n);
int str_json_append(str_t *s, const char *text);
char *str_of_str_ex(const char *text, int n);
char *str_of_str(const char *text);

str_t *str_json_object();
str_t *str_json_array();
str_t *str_json_reset_object(str_t *s);
str_t *str_json_reset_array(str_t *s);
// The key is ignored in arrays. str_json_add writes key and value verbatim;
// _str, _obj and _base64 escape the key.
void str_json_add(str_t *s, const char *key, const char *value, int quote);
void str_json_add_str(str_t *s, const char *key, const char *text);
void str_json_add_obj(str_t *s, const char *key, const char *json);
void str_json_add_base64(str_t *s, const char *key, const void *bytes, int n);
void str_json_add_null(str_t *s, const char *key);
void str_json_add_true(str_t *s, const char *key);
void str_json_add_false(str_t *s, const char *key);
void str_json_add_bool(str_t *s, const char *key, int flag);
void str_json_add_int(str_t *s, const char *key, int64_t v);
void str_json_add_uint(str_t *s, const char *key, uint64_t v);
void str_json_add_flt(str_t *s, const char *key, float v);
void str_json_add_dbl(str_t *s, const char *key, double v);
void str_json_add_dbl_round(str_t *s, const char *key, double v, int precision);
// precision >= 0: "%.*f" (at most JSTR_DIGITS_MAX decimals); precision < 0:
// rounded half away from zero to 10^-precision and written in full ("%.0f").
// buf holds STR_ROUND_SIZE bytes. Returns the character count.
int str_round(char *buf, double v, int precision);

// Object from typed name/value pairs ending with a null name; prefixes b_ (int
// flag), i_ (int32), u_ (uint32), j_ (int64), d_ (double), s_ (text, left out
// when null), o_ (JSON text, left out when null). A wrong prefix ends the process.
char *str_fjo(const char *name, ...);

// Member lookups by searching for the quoted key; keys over 256 bytes are refused.
int64_t str_fast_json_int(const char *text, const char *key);
char *str_fast_json_str(const char *text, const char *key);
