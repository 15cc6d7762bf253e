// What only the driver framework's own files (and its tests) use: the channel log macro and
// the history steps shared by the update side and the history ring.
#pragma once

#include "drv/drv.h"

// A " DRV" channel line through the framework's hook; silent without one.
#define LOG_DRV(...)                                     \
    do {                                                 \
        if (drv_on_log_drv) drv_on_log_drv(__VA_ARGS__); \
    } while (0)

// Buffers of the framework beyond this many bytes, grown for one large answer, message or
// table, are given back between passes (drv_main.cpp's shrink step).
constexpr uint64_t DRV_SHRINK_KEEP = 65536;
uint64_t drv_update_shrink(void);  // the messages' texts and the pass's scratch lists
// Room in the change queue for more than twice what the passes since the last call held,
// grown for a larger table or a burst (every variable's error at start); returns the bytes.
uint64_t drv_changes_shrink(void);
uint64_t drv_methods_shrink(void);  // the answers' writer and the stringify buffer

// The history steps the update side runs (drv_history.cpp). Records of the ring own their
// payloads.
void drv_history_init(void);  // the ring, with capacity buffer_size (history build)
void drv_history_free(void);
void drv_history_number(void);  // ids for the queued changes of history-marked variables
// Moves the numbered changes into the ring, after their notification: the queue's records
// give up their payloads to the ring.
void drv_history_keep(void);
// After each load: counts the marked variables; a table of another signature empties the history.
void drv_history_upload(void);
uint32_t drv_history_count(void);
const drv_change_t *drv_history_get(uint32_t i);  // oldest first
// The first change id to replay for a subscriber's "buffer_id": an id past this run's last one
// comes from a run that ended without saving its history, so every change of this run is new.
uint64_t drv_history_replay_from(uint64_t asked);
// The oldest change id a replay can start from: the oldest record's, or the next id to come
// when the history holds none.
uint64_t drv_history_first_id(void);

// Name -> index over one table's variables (drv_names.cpp): open addressing over slots of
// index + 1 (0 = empty) in the low `shift` bits and the top of the name's hash above them, at
// most half full. Names are compared in the table itself, and only where the hash bits agree,
// so the index costs 8 to 16 bytes a variable and no allocation per name.
struct drv_names_t {
    uint32_t *slots;
    uint32_t mask;   // slot count - 1; no slots while empty
    uint32_t shift;  // bits of index + 1 in a slot
};
// Indexes every named variable; for duplicate names the later row wins.
void drv_names_build(drv_names_t *n, const drv_var_t *vars, uint32_t count);
// Index of the name in the table the index was built over, -1 when it is not there.
int64_t drv_names_find(const drv_names_t *n, const drv_var_t *vars, const char *name);
void drv_names_free(drv_names_t *n);

// A variable file read in two parts (drv_split.cpp): the table without its variable rows,
// parsed whole, and the span of every variable row, parsed on its own when it is loaded.
struct drv_split_t {
    char *text;          // the file's text the spans lie in; none when the whole text was parsed
    char *skeleton;      // the table with an empty row array, which the returned parse reads
    uint32_t *spans;     // start and end offset of every row in text
    uint32_t count;      // rows
    json_ctx_t row_ctx;  // the parse of the current row
    char *scratch;       // a copy of a row whose parse must not change the text
    int64_t scratch_size;
};
// The parse of the table, none when the text is no JSON: of the skeleton when every row parsed
// on its own, else of the whole text (s->text stays none and the rows are in the parse). The
// caller keeps text alive while rows are read and frees the parse before drv_split_free.
json_tok_t *drv_split_read(drv_split_t *s, char *text, int64_t len);
// Row i, parsed; valid until the next call.
const json_tok_t *drv_split_row(drv_split_t *s, uint32_t i);
void drv_split_free(drv_split_t *s);

// Where the rows of a loaded file lie, kept to read one back ("varinfo"): the start of every
// DRV_ROW_MARK_STEP-th row and the end of the last, count / step + 2 offsets (rounded up)
// from the start and end offsets of each of count rows; none for no rows. A row is found from
// its mark by a scan over at most step rows: two offsets a row would cost 8 bytes a variable.
constexpr uint32_t DRV_ROW_MARK_STEP = 64;
uint32_t *drv_row_marks(const uint32_t *spans, uint32_t count);
// [start, end) of row k in text that begins with a row, the rows separated by a comma and
// blanks as the load found them; false when the text holds no such row.
bool drv_row_at(const char *text, int64_t len, uint32_t k, int64_t *start, int64_t *end);
