// cfg: a program's settings from "config.cfg" (the operator's file) over "config.default".
// Every request is recorded in order; cfg_make then rewrites config.default with each
// requested key's default and config.cfg with its effective value, in request order,
// writing a file only when its text changed (a power cut mid-write keeps the old file).
// Ownership: cfg_open returns a record freed by cfg_free. Every text a getter returns
// belongs to the record and stays valid until cfg_free. cfg_get_json returns a heap text
// the caller frees. A lock file "<main>.lock" keeps two processes from rewriting at once.
#pragma once

#include <stdint.h>

#include "base/jstr.h"

enum { CFG_COMMENT = 0, CFG_KEY = 1, CFG_GROUP = 2 };

// One line of a configuration file, or one recorded request.
typedef struct cfg_line_s {
    char *group;            // owned; none outside groups
    char *key;              // owned; the comment's text for a comment line
    char *value;            // owned; none for a request without any value
    const char *eff;        // value the getters return
    const char *def;        // value written into config.default
    const char *main_cval;  // value a commented line shows in config.cfg
    const char *def_cval;   // value a commented line shows in config.default
    uint32_t number;        // line number in its file, from 1; 0 for a line made by the program
    uint8_t commented;
    uint8_t nul;   // 1 when the file's line held a NUL byte: its value is cut there and is no value
    uint8_t kind;  // CFG_COMMENT (also a blank line), CFG_KEY, CFG_GROUP
} cfg_line_t;

// A line of a file that the parser drops: one holding a NUL byte before its "=" (or with no "="),
// so no key of it can be read; a key line whose group and key an earlier line has (first); or
// an uncommented line that is no key, blank line or group header; an uncommented line with
// nothing but blanks before its "=".
enum { CFG_FAULT_NUL = 1, CFG_FAULT_REPEATED = 2, CFG_FAULT_UNPARSED = 3, CFG_FAULT_NO_KEY = 4 };
typedef struct cfg_fault_s {
    uint32_t number;
    int kind;
    const cfg_line_t *first;  // CFG_FAULT_REPEATED: the line that counts
} cfg_fault_t;

// Lines in file order, with the first key line of each group and key found in O(1).
typedef struct cfg_list_s cfg_list_t;

typedef struct cfg_s {
    char *path;      // config.cfg
    char *def_path;  // config.default, or none
    char *lock_path;
    uint8_t hash[32];  // SHA-256 of config.cfg as read or last written; zeros when missing
    uint8_t def_hash[32];
    cfg_list_t *lines;          // config.cfg, none when it was missing or empty
    cfg_list_t *def_lines;      // config.default, none when missing or without a default path
    cfg_list_t *made;           // requests in order
    cfg_list_t *parked;         // lines replaced by cfg_make; made lines still point into them
    struct cfg_owned_s *owned;  // texts made by getters
    int64_t changed_check;      // clock of the last cfg_changed check, per configuration
    int locked;                 // 1 while this record holds the lock file
    // Why config.cfg / config.default could not be read (FILE_ERR_* of base/file.h; 0 when
    // read, missing or empty) and errno then. A FIFO or a directory in a file's place (also
    // behind a link), or a file past CFG_FILE_MAX, is refused at cfg_open and never written by
    // cfg_make or cfg_save. A link to a file is read, and the rewrite replaces the file it names.
    int error, def_error;
    int error_errno, def_error_errno;
} cfg_t;

#define CFG_CHANGE_PERIOD_MS 3000
#define CFG_LOCK_WAIT_MS     10000
#define CFG_LOCK_STALE_S     60
#define CFG_FILE_DEPTH       4      // nested "@FILE:" files followed; a deeper chain is a bad key
#define CFG_FILE_MAX         65536  // bytes of a configuration file; a larger one is refused (too large)

cfg_t *cfg_open(const char *path, const char *def_path);
// "<path>: <reason>" of the first file cfg_open refused, in buf; none when both were read.
const char *cfg_error(const cfg_t *cfg, char *buf, int size);
void cfg_free(cfg_t *cfg);

const char *cfg_group_str(cfg_t *cfg, const char *group, const char *key, const char *def);
const char *cfg_str(cfg_t *cfg, const char *key, const char *def);
const char *cfg_str_freedef(cfg_t *cfg, const char *key, char *def);
// Numbers are read whole: leading blanks and a sign, the digits, trailing blanks (a
// floating-point number in decimal, finite); an empty value is 0. A value that is not such a
// number, or is outside lo..hi where the program narrows it, gives the program default and is
// recorded as a bad key, and so is a "@FILE:" whose file is there but cannot be read or that
// leads back to a file of its own chain: the program reports them (cfg_bad) and does not run
// on them. A value whose line held a NUL byte is a bad key of any getter (the default is used),
// and a line of config.cfg or config.default with a NUL byte where its key would be is a bad
// key from the open on.
int64_t cfg_int(cfg_t *cfg, const char *key, int64_t def);
int64_t cfg_int_in(cfg_t *cfg, const char *key, int64_t def, int64_t lo, int64_t hi);
int cfg_flag(cfg_t *cfg, const char *key, int def);  // a switch: 1 for any non-zero whole number
uint64_t cfg_uint(cfg_t *cfg, const char *key, uint64_t def);
double cfg_dbl(cfg_t *cfg, const char *key, double def);
// The index-th bad key as "<file>: <key>=<value>: <what was expected>" (the file the value was
// read from, "default" for a program default); none past the last.
const char *cfg_bad(const cfg_t *cfg, int index);
// The index-th note the program says as a warning: a line of config.cfg or config.default that
// is not used because an earlier line gives its key, as "<file>: line <n>: <key> given again,
// not used: line <m> counts" (the rewrite drops such lines), an unknown key (cfg_note_unknown)
// or an "@FILE:" whose file is not there. None past the last.
const char *cfg_note(const cfg_t *cfg, int index);
// After the program's last request: notes each key line of config.cfg that no request asked
// for, as "<file>: line <n>: unknown key <key>[ in [<group>]], not used (nearest known: <key>)"
// (the nearest requested key, letters compared without case, when at most half the key's
// letters, and at least 2, differ), since the rewrite drops it. config.default is the program's own file and is not looked at,
// nor is a line of config.cfg that config.default gives with the same value (written by an
// earlier build that read the key).
void cfg_note_unknown(cfg_t *cfg);
const char *cfg_path(cfg_t *cfg, const char *key, const char *def);
// cfg_str of a text that valid must accept (the program default too): another is recorded as a
// bad key, "<file>: <key>=<value>: <expected>", and gives the default.
const char *cfg_str_valid(cfg_t *cfg, const char *key, const char *def, bool (*valid)(const char *text),
                          const char *expected);
void cfg_line(cfg_t *cfg, const char *raw);

// Rewrites both files; -1 without a main path, 0 on success, else the whole-file writer's
// negative code (that file and every later one keep their old text).
int cfg_make(cfg_t *cfg);
// Writes config.cfg from the main lines when their text changed; 0, or the writer's error.
int cfg_save(cfg_t *cfg);
// 1 when config.cfg's text changed since the last look (checked at most every period).
int cfg_changed(cfg_t *cfg);
int cfg_lock(cfg_t *cfg);
void cfg_unlock(cfg_t *cfg);

int cfg_exist(cfg_t *cfg, const char *key);
int cfg_count(cfg_t *cfg);
const char *cfg_set_group_str(cfg_t *cfg, const char *group, const char *key, const char *value);
const char *cfg_set_str(cfg_t *cfg, const char *key, const char *value);
int64_t cfg_set_int(cfg_t *cfg, const char *key, int64_t value);
uint64_t cfg_set_uint(cfg_t *cfg, const char *key, uint64_t value);
int64_t cfg_set_group_int(cfg_t *cfg, const char *group, const char *key, int64_t value);
uint64_t cfg_set_group_uint(cfg_t *cfg, const char *group, const char *key, uint64_t value);

// Line lists (a none list has no lines). Lists own their lines.
cfg_list_t *cfg_list_new(void);
// Parses a file's text; none when the text is empty. raw_keys keeps blanks before "=".
cfg_list_t *cfg_list_parse(const char *text, uint64_t len, int raw_keys);
cfg_list_t *cfg_list_read(const char *path, int raw_keys);
// The index-th dropped line of a parsed text in *out; 0 past the last.
int cfg_list_fault(const cfg_list_t *list, int index, cfg_fault_t *out);
// Records the dropped lines of a file's list (cfg_open does): NUL lines as bad keys, repeated
// keys and unparsed lines as notes.
void cfg_note_faults(cfg_t *cfg, const cfg_list_t *list, const char *path);
void cfg_list_parse_line(cfg_list_t *list, const char *raw);  // one line, as the reader would
void cfg_list_free(cfg_list_t *list);
// Appends a new line; a key line whose group differs from the last line's goes after the
// last line of its group, or after a new header of that group. Returns the line.
cfg_line_t *cfg_list_add(cfg_list_t *list, const char *group, const char *key, const char *value, uint8_t kind,
                         uint8_t commented);
void cfg_list_park(cfg_list_t *from, cfg_list_t *to);  // moves every line, emptying from
// The file text of the list (heap, caller frees); none for an empty list.
char *cfg_list_text(const cfg_list_t *list, uint64_t *len);
int cfg_list_count(const cfg_list_t *list);
cfg_line_t *cfg_list_get(const cfg_list_t *list, int index);
cfg_line_t *cfg_get_line(const cfg_list_t *list, const char *group, const char *key);
int cfg_get_index(const cfg_list_t *list, const char *group, const char *key);
const char *cfg_get_value(const cfg_list_t *list, const char *group, const char *key);
int cfg_same_group(const char *a, const char *b);  // none equals none only
void cfg_debug(const cfg_list_t *list, const char *title);

// JSON views for the web pages.
char *cfg_get_json(cfg_t *cfg);
void cfg_get_config_json(const char *path, jstr_t *js);
void cfg_get_schema_json(const char *path, jstr_t *js);
void cfg_get_configs_json(const char *dir, const char *entry, const char *data_name, const char *schema_name,
                          jstr_t *js);
