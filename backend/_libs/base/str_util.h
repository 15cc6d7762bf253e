// Plain C-text utilities of the str module: null-safe tests and conversions,
// trimming, separator lists, glob match and template scan, placeholder
// replacement, and the codecs (base64, hex, URL, UTF-8/UTF-16).
//
// Ownership: every function that returns a new text allocates it with malloc and
// the caller frees it with free(). A missing (null) text is accepted everywhere.
// `str` returns a per-thread static buffer of 1024 bytes that the next call on
// the same thread overwrites. The string buffer `str_t` lives in str.h.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

struct str_t;

// Formatting
char *str_f(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
char *str(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Comparisons and tests (0 is false)
char *str_start(const char *text, const char *prefix);
char *str_end(const char *text, const char *suffix);
char *str_rstr(const char *text, const char *part);
char *str_str(const char *text, const char *part);
int str_equal(const char *a, const char *b);
int str_diff(const char *a, const char *b);
int str_cmp(const char *a, const char *b);
int str_is_subpath(const char *prefix, const char *path);
int str_is_int(const char *text);
int str_is_float(const char *text);
int str_is_hex(const char *text);
int str_is_hex_uc(const char *text);
int str_is_mac(const char *text);
int str_is_num(const char *text);
// Null when the text is well-formed UTF-8 (RFC 3629), else the first bad sequence.
char *str_utf8_check(const char *text);

// Conversions
int64_t str_to_int(const char *text);
uint64_t str_to_uint(const char *text);
float str_to_flt(const char *text);
double str_to_dbl(const char *text);
int str_to_bool(const char *text);
extern const char *const STR_SIZES[6];
uint16_t str_to_bytes_num(uint64_t bytes);
const char *str_to_bytes_unit(uint64_t bytes);
char *str_to_lower(char *text);
char *str_to_upper(char *text);

// Copies and appends
char *str_dup(const char *text);
char *str_ndup(const char *text, size_t n);
const char *str_val(const char *text);
char *str_short(const char *text, int size);
char *str_next(const char *text);
char *str_cat(char **text, const char *add);
char *str_cat_int(char **text, int64_t value);

// Trimming (in place)
char *str_trim(char *text);
char *str_trim_ex(char *text, char c);
int str_prefix(char *text, const char *prefix);

// Separator-delimited lists
char *str_list(const char *sep, const char *first, ...) __attribute__((sentinel));
int str_list_count(const char *list, const char *sep);
char *str_list_item(const char *list, const char *sep, int index);
int str_inlist(const char *list, const char *elem, const char *sep);
int str_list_index(const char *list, const char *elem, const char *sep);
int64_t str_list_last_int(const char *list, const char *sep);
int64_t str_list_pop_last_int(char *list, const char *sep);
char *str_list_pop_last(char *list, const char *sep);
char *str_list_pop_first(char *list, const char *sep);

// Parallel key and value arrays; the value pointer is stored, not copied.
char *str_value_of_key(const char *key, const char *const *keys, char *const *values, int n);
int str_set_value_of_key(const char *key, char *value, const char *const *keys, char **values, int n);
void str_free_arr(char **arr, int n);

// Pattern matching, replacement and escapes
int str_match(const char *text, const char *pattern);
// Edit distance (insertions, deletions, substitutions) with ASCII letters compared without
// case, for naming the nearest of known words to a mistyped one.
size_t str_distance(const char *a, const char *b);
int str_scan(const char *text, const char *pattern, char **names, char **values, int n);
char *str_scan_value(const char *text, const char *pattern);
int64_t str_scan_value_int(const char *text, const char *pattern);
char *str_replace(const char *text, const char *pattern, const char *replacement);
char *str_format(const char *tmpl, const char *const *keys, const char *const *values, int n);
void str_format_str(str_t *s, const char *const *keys, const char *const *values, int n);
char *str_unescape(const char *text);
char *str_colorize(const char *text, unsigned color);

// Base64 (RFC 4648, padded). n < 0 means the NUL-terminated length.
int str_base64_encode_size(int n);
int str_base64_encode_buf(char *out, const void *bytes, int n);
char *str_base64_encode(const void *bytes, int n);
int str_base64_decode_buf(void *out, const char *text, int n);
// The result has a NUL after its *out_len bytes.
char *str_base64_decode(const char *text, int n, int *out_len);

// Hexadecimal
char *str_hex(char *out, const void *bytes, int n);
char *str_hexa(const void *bytes, int n);
int str_hextobin_ex(void *out, int out_size, const char *hex, int len);
uint8_t *str_hextobin(const char *hex, int *out_len);
void str_printhex(const void *bytes, int n);

// URL encoding. Each table entry is the byte kept (the blank maps to "+" in
// str_html5) or 0 for a byte written as "%xx".
extern char str_rfc3986[256];
extern char str_html5[256];
void str_url_encoder_rfc_tables_init(void);
int str_urlencode(char *out, const char *text, int n);
char *str_urlencode_a(const char *text, int n);
int str_urldecode(char *out, const char *text, int n);

// UTF-16
uint8_t *str_utf8tou16(const char *text, int *out_len);
int str_u16tou8(char *out, uint16_t code);
int str_u16_decode(char *out, const char *text, int n);
char *str_u16_decode_a(const char *text, int n);

// Random texts from the kernel's generator; none for a length of 0 or less.
char *str_random(int len);
char *str_random_ex(int len);
char *str_random_password(int len);
