// JSON parser and accessors: one forward scan turns a JSON text into a flat array of tokens
// (document order, each with its parent and its number of descendants); lookups walk siblings
// with those counts, conversions read a token's text, stringify writes a subtree back compactly.
//
// Ownership: a parse made by json_read does not own its text (the caller keeps it alive and
// writable); json_safe, json_open and json_copy parse a private copy that json_free releases.
// A caller-owned json_ctx_t (json_init_ctx .. json_free_ctx) is reused for parse after parse
// without allocating; each parse invalidates the previous tokens. Strings are unescaped in
// place and token texts are NUL-terminated in place on demand, so the parsed text needs one
// writable byte after its parsed length. "\u0000" is read as the two bytes 0xC0 0x80 (the form
// modified UTF-8 gives NUL, which no reader takes raw), so that a C text holds a value whole and
// a name holding it names nothing; the writer writes those two bytes back as "\u0000".
// Returned texts point into the parsed text unless the function says "heap copy" (caller frees
// with free()). Not thread-safe per parse.
//
// Strict reading, for text a person or a peer writes (files, tables, messages): RFC 8259 only
// (quoted names, no trailing comma, JSON numbers, only true/false/null bare, no raw control
// byte in a string, one value with nothing but white space around it), and no lone surrogate
// escape ("\ud800" alone stands for no character, as a raw encoded surrogate is no UTF-8).
//   json_check            checks a text without changing it; the fault's offset, line, column
//   json_read_strict      json_read that checks as it scans, in one pass; err says where it
//                         failed, as json_check would
//   json_open_strict      reads a file through file_open_regular (no FIFO, regular files only, a
//                         link followed unless FILE_OPEN_NOFOLLOW is given to json_open_strict_ex)
//                         and parses it strictly; err tells file errors apart
//   json_ctx_t::strict    the same for a caller-owned record (json_read_ctx)
//   json_err_text         one line for a log: "line 3, column 7: invalid JSON", "a symbolic link"
//   json_err_where        line and column of an offset (xson_err_t::offset of a strict parse)
//   json_stream_check     a stream of values checked as its bytes arrive, resuming between reads
// Every parse, lenient or strict, keeps the byte offset of its first fault in error_at.
#pragma once

#include <cstddef>
#include <cstdint>

enum {
    JSON_OBJECT = 1,
    JSON_ARRAY = 2,
    JSON_STRING = 3,
    JSON_PRIMITIVE = 4,
};

enum {
    JSON_ERR_INVALID = -2,
    JSON_ERR_PART = -3,  // the text ends before the value does
    JSON_ERR_FILE = -4,  // json_open_strict: the file could not be read (json_err_t::file_code)
};

// The reader's NUL: the two bytes "\u0000" is read as (modified UTF-8's NUL), as a C text.
constexpr char JSON_NUL[] = "\xC0\x80";
// The reader's NUL starts text[0, len).
inline bool json_is_nul(const char *text, size_t len) {
    return len >= 2 && text[0] == JSON_NUL[0] && text[1] == JSON_NUL[1];
}

// Deepest nesting of objects and arrays a parse accepts.
constexpr int JSON_MAX_LEVELS = 512;

struct json_ctx_t;

struct json_tok_t {
    json_ctx_t *ctx;
    int32_t type;
    int32_t parent;       // index; -1 for the root; a member value's parent is its name
    int32_t start;        // first byte in the text (after the quote for strings)
    int32_t end;          // just past the token (past the unescaped bytes for strings)
    int32_t size;         // direct children; 1 for a member name whose value was read
    int32_t descendants;  // tokens after this one that belong to it (0 for names)
};

struct json_frame_t {
    int32_t tok;  // index of the open container or member name
    int32_t visited;
    int32_t written;
    int32_t expected;
};

struct json_ctx_t {
    json_tok_t *tokens;
    int32_t ntok;
    int32_t capacity;
    int32_t consumed;  // offset just past the last character the scan examined
    char *text;
    int32_t length;
    int16_t depth;  // maximum weighted depth: "{" weighs 2, "[" 1
    int8_t owns_text;
    int8_t error;  // 0, JSON_ERR_INVALID or JSON_ERR_PART
    int8_t heap;   // the record itself was allocated by json_read and friends
    // Set by the caller, 0 = off: an array opened at this nesting level (1 = the root) that
    // holds only plain values without blanks ("[1,0,2.5]") becomes one token of size 0 whose
    // text is the row; json_flat_row reads it. Anything else in it is tokenized as usual.
    int16_t flat_level;
    json_frame_t *stack;
    int16_t stack_cap;
    int8_t strict;     // set by the caller: json_read_ctx reads RFC 8259 only (see json_check)
    int32_t error_at;  // after a failed parse: byte offset of the first fault (length: cut short)
};

// Why a strict read failed, and where.
struct json_err_t {
    int code;        // 0, JSON_ERR_INVALID, JSON_ERR_PART or JSON_ERR_FILE
    int file_code;   // for JSON_ERR_FILE: FILE_ERR_* of base/file.h
    int sys_errno;   // for JSON_ERR_FILE: errno of the failed call, 0 when none applies
    int32_t offset;  // for a parse error: byte offset of the first fault in the text
    int32_t line;    // 1-based line of offset
    int32_t column;  // 1-based byte column of offset
};

// Compact output text, reused across stringify calls; size is a power of two.
struct json_buffer_t {
    char *data;
    uint32_t len;
    uint32_t size;
};

// A scalar token to write differently: text (len 0 = NUL-terminated length), or no text to
// write a member value as null and leave an array element out.
struct json_replace_t {
    const json_tok_t *tok;
    const char *text;
    int len;
};

void json_init_ctx(json_ctx_t *ctx);
void json_free_ctx(json_ctx_t *ctx);
json_tok_t *json_read_ctx(json_ctx_t *ctx, char *text, int len);
json_tok_t *json_read(char *text, int len);
json_tok_t *json_safe(const char *text, int len);
json_tok_t *json_open(const char *path);
json_tok_t *json_open_subpath(const char *dir, const char *name);
json_tok_t *json_copy(const json_tok_t *tok);
void json_free(json_tok_t *tok);

// Strict reading (see the top of this header). err may be null; it is cleared on success.
int json_check(const char *text, int len, json_err_t *err);  // 0 or JSON_ERR_*
json_tok_t *json_read_strict(char *text, int len, json_err_t *err);
json_tok_t *json_open_strict(const char *path, json_err_t *err);                // the parse owns the text
json_tok_t *json_open_strict_ex(const char *path, int flags, json_err_t *err);  // flags of file_open_regular
// The failure as one line without the file's name, in buf; "" for none.
const char *json_err_text(const json_err_t *err, char *buf, int size);
// Sets offset, line and column of err from a fault's offset in text, as given to the parse
// or as a strict parse that failed left it (e.g. xson's err.offset): such a parse may have
// unescaped strings in front of its fault, but the line feeds they decoded become blanks.
void json_err_where(json_err_t *err, const char *text, int32_t offset);
// A file's text may start with a UTF-8 byte-order mark (Windows editors write one), which RFC
// 8259 lets a reader ignore: it becomes three blanks, so offsets into the text stay those of
// the file. For files only: a message starting with it is no JSON.
void json_blank_bom(char *text, int64_t len);
// The count of JSON blanks (space, tab, CR, LF) that start text: json_read's scan ends at a
// blank before any value, so a file's lenient parse starts past them.
int64_t json_blanks(const char *text, int64_t len);
// RFC 8259 lets an object repeat a name, and a reader then takes one silently: text a person
// writes is refused instead. The name token that first (in the text) repeats an earlier one
// of its object in the parse below tok, none when none does; O(n log n).
const json_tok_t *json_repeated_name(const json_tok_t *tok);

// A stream of JSON texts (one value after another, white space between, as a report stream
// brings them), checked strictly as its bytes arrive: the state of the value being checked
// stays between reads, so each read scans only what is new (a token the data cut is read again).
enum { JSON_STREAM_VALUE, JSON_STREAM_FIRST_VALUE, JSON_STREAM_MEMBER, JSON_STREAM_FIRST_MEMBER, JSON_STREAM_AFTER };
struct json_stream_t {
    int32_t pos;                             // where the next call goes on; past the value after a 0
    int16_t depth;                           // open containers
    int8_t next;                             // JSON_STREAM_*: what comes next
    uint64_t objects[JSON_MAX_LEVELS / 64];  // one bit per open container, set for an object
};
// Ready for a value at the start of the text (white space before it is taken).
void json_stream_init(json_stream_t *s);
// Goes on over text[0, len), the text of the previous call with more bytes after it: 0 with
// s->pos just past the value (a number or word only once a byte after it came), JSON_ERR_PART
// to be called again with more, JSON_ERR_INVALID with s->pos on the fault.
int json_stream_check(json_stream_t *s, const char *text, int len);

// Tokens from tok up to its next sibling: itself, its descendants and, for a member name,
// its value.
inline int json_span(const json_tok_t *t) {
    int n = 1 + t->descendants;
    if (t->type >= JSON_STRING && t->size) n += 1 + t[1].descendants;
    return n;
}

// The cells of a row that a parse with flat_level kept as one token: fills up to max
// primitive tokens pointing into its text (read them with json_toi, json_tod ...) and returns
// how many cells it has; 0 for anything else, an empty array among them.
int json_flat_row(const json_tok_t *row, json_tok_t *cells, int max);

json_tok_t *json_param_tok(const json_tok_t *tok, const char *name);
json_tok_t *json_path_tok(const json_tok_t *tok, const char *path);
json_tok_t *json_tok(const json_tok_t *tok, const char *name);
json_tok_t *json_parent(const json_tok_t *tok);
int json_exist(const json_tok_t *tok, const char *name);
int json_size(const json_tok_t *tok, const char *name);
int json_count(const json_tok_t *tok, const char *name);
int json_in_array(const json_tok_t *tok, const char *text);

char *json_toktostr(const json_tok_t *tok);
char *json_tos(const json_tok_t *tok);
int json_tol(const json_tok_t *tok);
int json_tob(const json_tok_t *tok);
int64_t json_toi(const json_tok_t *tok);
uint64_t json_toui(const json_tok_t *tok);
float json_tof(const json_tok_t *tok);
double json_tod(const json_tok_t *tok);

int json_is_object(const json_tok_t *tok);
int json_is_array(const json_tok_t *tok);
int json_is_str(const json_tok_t *tok);
int json_is_bool(const json_tok_t *tok);
int json_is_num(const json_tok_t *tok);
int json_is_int(const json_tok_t *tok);
int json_is_dbl(const json_tok_t *tok);
int json_is_null(const json_tok_t *tok);
int json_is_true(const json_tok_t *tok);
int json_is_false(const json_tok_t *tok);
int json_can_num(const json_tok_t *tok);
// 1 and *out when tok is a number whose value is whole (json_whole_value) in [lo, hi], else 0.
int json_whole(const json_tok_t *tok, int64_t lo, int64_t hi, int64_t *out);
// Strict numbers: the whole text is a JSON number (RFC 8259: no "+", "inf", hex or spaces)
// whose value is finite. 0 with *out, else -1. json_tok_num takes a number token or a string
// that holds one (a placeholder fills numbers in as text).
int json_num_text(const char *text, int64_t len, double *out);
int json_tok_num(const json_tok_t *tok, double *out);
// Strict whole numbers: the whole text is a JSON number written as sign and digits ("2.0",
// "1e3", "01" and "+1" are not) within [lo, hi]. 0 with *out, else -1.
int json_whole_text(const char *text, int64_t len, int64_t lo, int64_t hi, int64_t *out);
// Whole values: a strict number whose value is whole, however written ("2.0" and "1e1" are 2 and
// 10; "2.5" is not), within [lo, hi]. 0 with *out, else -1; json_tok_whole as json_tok_num.
int json_whole_value(const char *text, int64_t len, int64_t lo, int64_t hi, int64_t *out);
int json_tok_whole(const json_tok_t *tok, int64_t lo, int64_t hi, int64_t *out);

// Member getters (direct lookup; a member whose value is null is present, not missing).
char *json_param_str(const json_tok_t *tok, const char *name);
char *json_param_str_def(const json_tok_t *tok, const char *name, char *def);
char *json_param_strd(const json_tok_t *tok, const char *name);  // heap copy
char *json_param_strd_def(const json_tok_t *tok, const char *name, const char *def);
int64_t json_param_int(const json_tok_t *tok, const char *name);
int64_t json_param_int_def(const json_tok_t *tok, const char *name, int64_t def);
float json_param_flt(const json_tok_t *tok, const char *name);
float json_param_flt_def(const json_tok_t *tok, const char *name, float def);
double json_param_dbl(const json_tok_t *tok, const char *name);
double json_param_dbl_def(const json_tok_t *tok, const char *name, double def);
int json_param_bool(const json_tok_t *tok, const char *name);
int json_param_bool_def(const json_tok_t *tok, const char *name, int def);

// Path getters ("a/1/b").
char *json_path_str(const json_tok_t *tok, const char *path);
int64_t json_path_int(const json_tok_t *tok, const char *path);
double json_path_dbl(const json_tok_t *tok, const char *path);

// Getters through json_tok (a path when the name holds "/").
char *json_str(const json_tok_t *tok, const char *name);
char *json_strd(const json_tok_t *tok, const char *name);  // heap copy
int64_t json_int(const json_tok_t *tok, const char *name);
uint64_t json_uint(const json_tok_t *tok, const char *name);
double json_dbl(const json_tok_t *tok, const char *name);
int json_bool(const json_tok_t *tok, const char *name);
char *json_str_def(const json_tok_t *tok, const char *name, char *def);
char *json_strd_def(const json_tok_t *tok, const char *name, const char *def);  // heap copy
int64_t json_int_def(const json_tok_t *tok, const char *name, int64_t def);
double json_dbl_def(const json_tok_t *tok, const char *name, double def);
int json_bool_def(const json_tok_t *tok, const char *name, int def);

void json_init_buffer(json_buffer_t *buf, const json_tok_t *tok);
void json_free_buffer(json_buffer_t *buf);
// Heap text (caller frees), none for a missing token. len may be null.
char *json_stringify(const json_tok_t *tok, int *len);
// The buffer's text, valid until the buffer is used again.
char *json_stringify_buf(json_buffer_t *buf, const json_tok_t *tok, int *len);
char *json_param_stringify(const json_tok_t *tok, const char *name);
// As above with replacements listed in token order.
char *json_stringify_ex(const json_tok_t *tok, const json_replace_t *rep, int nrep, int *len);
char *json_stringify_ex_buf(json_buffer_t *buf, const json_tok_t *tok, const json_replace_t *rep, int nrep, int *len);
