// Write path: the per-variable change queues, the write pass and the core-client hooks that
// keep the name map.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "base/file.h"
#include "base/mtx.h"
#include "base/times.h"
#include "drv/drv.h"
#include "rpc/corc.h"
#include "rpc/service.h"
#include "trends.h"

int64_t trend_param_flush_period = 1000;
int64_t trend_param_max_buffered_rows = 1000000;
int64_t trend_size_check_period = 10000;
// Each kept file costs kernel memory on a small device.
uint32_t trend_kept_files_max = 16384;
int64_t trend_backdated_period = 60000;

namespace {

// Error codes of a variable that has no value for a moment (driver waiting, core starting or
// stopping); inside one pass they are replaced by the pass's last good value.
constexpr uint16_t TRANSIENT_ERRORS[] = {DRV_ERROR_WAIT_DATA, 4108, 4109, 4242, 14000, 14108, 14109, 14242};
// The pass of a row rolled back from the file: it was written as it is, so no pass folds it.
constexpr uint32_t ROLLED_BACK = UINT32_MAX;

// Rows that have a name, sorted by name, then row: the first row of a name owns the record.
std::vector<int32_t> by_name;
// Records with buffered changes, each once, in the order of their oldest change: a file is
// written once its oldest change has waited a flush period, so each file takes one write per
// period and the writes spread over the period instead of coming all in one pass.
struct queued_t {
    int64_t since;  // monotonic ms of the first change buffered
    int32_t row;
};
std::vector<queued_t> changes;
size_t changes_head = 0;  // entries before it are written
uint64_t buffered = 0;    // changes buffered in every queue
vec_t write_buffer;       // encoded rows of the file being written
bool upload_held = false;
// Files stay open between passes while there is room: a pass then costs one write per variable
// instead of an open, write and close.
uint32_t cached_fds = 0, cache_cap = 0;
// The descriptors of files not kept open, closed together once their writes are done: the
// numbers the opens give are mostly consecutive, and a run of them takes one call.
std::vector<int> closing;
uint32_t closing_max = 1;
uint32_t dir_changes = 0;    // trend_dir_changes() at the start of the pass
uint32_t pass_no = 0;        // passes so far: the pass of the changes pushed now
uint32_t replaced_seen = 0;  // trend_files_replaced when the directory's changes were last taken in
// A file's size is checked once a round, not at every write: an fstat costs as much as the
// append of a pass's rows. Names removed or renamed are told by the directory watch at once.
uint32_t size_round = 1;
int64_t next_size_round = 0;
constexpr int32_t PREFETCH_ROWS = 8;

// The backdated lines of the first writes of a period are said; the rest are counted and summed
// up in one line once the period is over: when the clock steps back every variable's every write
// has them, thousands of lines a second that would rotate the useful ones out of the log.
constexpr uint32_t BACKDATED_SAID = 10;
struct {
    int64_t start;  // time_clock() at the first write said in the period
    uint32_t said;  // writes whose lines were said in it, 0: no period runs
    uint32_t held;  // writes whose lines were not
    uint64_t late;  // changes of those writes that were not written
} backdated;

// Whether the backdated lines of a write are said; counts it when they are not.
bool backdated_say(void) {
    if (backdated.said == 0) backdated.start = time_clock();
    if (backdated.said < BACKDATED_SAID) return ++backdated.said, true;
    backdated.held++;
    return false;
}

// Ends the period when it is over (any time with force): says what it held back.
void backdated_end(int64_t now, bool force) {
    if (backdated.said == 0 || (!force && now - backdated.start < trend_backdated_period)) return;
    if (backdated.held)
        service_log_app(0,
                        "backdated: %u more writes with changes before their file's last row in %jd ms, not "
                        "logged one by one; %ju of their changes were not written",
                        backdated.held, intmax_t(now - backdated.start), uintmax_t(backdated.late));
    backdated = {};
}

trend_var_t *record(int32_t row) { return static_cast<trend_var_t *>(corc_vars) + row; }

bool transient(uint16_t error) {
    return std::find(std::begin(TRANSIENT_ERRORS), std::end(TRANSIENT_ERRORS), error) != std::end(TRANSIENT_ERRORS);
}

// A queue starts without a block: most variables of a large table are idle in a pass. A block
// of up to PENDING_KEPT changes stays for the next period: a variable changing as often again
// would otherwise grow a new one, a realloc at each doubling, every period.
constexpr uint32_t PENDING_KEPT = 64;
void reset_pending(trend_var_t *v) {
    if (v->pending.capacity > PENDING_KEPT) {
        vec_free(&v->pending);
        vec_init(&v->pending, sizeof(trend_change_t), 0);
    }
    vec_reset(&v->pending);
}

trend_change_t *pending(trend_var_t *v) { return static_cast<trend_change_t *>(v->pending.items); }

// The last row of the file, zeros when it has none (or it cannot be read: nothing to compare).
trend_change_t last_of(const trend_file_t *f, uint64_t rows) {
    trend_change_t c{};
    if (rows > 0 && trend_read_row(f, rows - 1, &c) != 0) c = {};
    return c;
}

// The last row is read again from the file: what was known of it, and of its last good row, goes.
void forget_last(trend_var_t *v) {
    v->last_row = {};
    v->flags &= uint8_t(~TREND_F_GOOD_KNOWN);
}

// The last row read from the file; a good one is the last good row too.
void set_last(trend_var_t *v, const trend_change_t &c) {
    v->last_row = c;
    if (c.time != 0 && c.error == 0) v->good_time = c.time, v->flags |= TREND_F_GOOD_KNOWN;
}

void encode(trend_var_t *v, trend_change_t c) {
    c.counter = uint8_t((v->last_row.counter + (c.error ? 1 : 0)) & 0x3f);
    if (v->last_row.time != 0 && c.value == v->last_row.value && c.error == v->last_row.error) return;
    trend_encode(static_cast<uint8_t *>(vec_add(&write_buffer, nullptr)), &c);
    v->rows++;
    set_last(v, c);
}

// The time of the last good row among the file's first rows rows, 0 when none is: read back
// from the end a block at a time (an outage leaves a run of error rows).
uint64_t last_good_time(int fd, uint64_t rows) {
    constexpr uint64_t BLOCK = 64;
    uint8_t buf[BLOCK * TREND_ROW_SIZE];
    while (rows > 0) {
        uint64_t n = std::min(rows, BLOCK), first = rows - n;
        if (pread(fd, buf, n * TREND_ROW_SIZE, off_t(first * TREND_ROW_SIZE)) != ssize_t(n * TREND_ROW_SIZE)) return 0;
        for (uint64_t i = n; i-- > 0;) {
            trend_change_t c;
            trend_decode(buf + i * TREND_ROW_SIZE, &c);
            if (c.error == 0) return c.time;
        }
        rows = first;
    }
    return 0;
}

// Rolls the error rows after the earliest pending change back into the queue; returns the time
// up to which changes may not be written (a good row that is later than them), 0 for none.
// The row count is exact here: a pass that rolls back checks its file first.
uint64_t roll_back(trend_var_t *v, trend_file_t *f, uint64_t earliest, bool say) {
    if (say && earliest < v->last_row.time)
        service_log_app(0, "backdated record: %s [%ju < %ju]", v->name, uintmax_t(earliest),
                        uintmax_t(v->last_row.time));
    while (earliest < v->last_row.time) {
        if (v->last_row.error == 0) {
            if (say)
                service_log_app(0, "backdated cancel: %s [%ju < %ju]", v->name, uintmax_t(earliest),
                                uintmax_t(v->last_row.time));
            return v->last_row.time;
        }
        if (v->rows > 0) {
            trend_change_t back;
            // A row that cannot be read back or cut stays: later changes still go after it.
            if (trend_read_row(f, v->rows - 1, &back) != 0 ||
                ftruncate(f->fd, off_t((v->rows - 1) * TREND_ROW_SIZE)) != 0)
                return v->last_row.time;
            v->rows--;
            back.pass = ROLLED_BACK;
            vec_add(&v->pending, &back);
        }
        set_last(v, last_of(f, v->rows));
    }
    return 0;
}

// Appends the buffer (the descriptor appends wherever the file ends); a short write is cut
// back so no partial row stays, and the file is checked again at the next pass.
void append(trend_var_t *v, trend_file_t *f) {
    uint32_t n = write_buffer.count;
    if (n == 0) return;
    const char *data = static_cast<const char *>(write_buffer.items);
    size_t len = size_t(n) * TREND_ROW_SIZE, done = 0;
    int err = 0;
    while (done < len) {
        ssize_t w = write(f->fd, data + done, len - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            err = w < 0 ? errno : ENOSPC;
            break;
        }
        done += size_t(w);
    }
    if (!err) {
        if (trend_param_log_write) service_log_app(0, "write: %s [%u records] - ok", v->name, n);
        return;
    }
    service_log_app(0, "write: %s [%u records] - error (%s)", v->name, n, strerror(err));
    struct stat st;
    if (fstat(f->fd, &st) != 0 || ftruncate(f->fd, st.st_size - off_t(done)) != 0)
        service_log_app(0, "write: %s cannot cut back (%s)", v->name, strerror(errno));
    v->checked = 0;
    forget_last(v);  // read again from the file at the next pass
}

bool has_fd(const trend_var_t *v) { return v->flags & TREND_F_OPEN; }

void close_now(void) {
    file_close_set(closing.data(), uint32_t(closing.size()));
    closing.clear();
}

// Main thread: the write path's descriptors never reach the query windows, so none is forgotten.
void close_later(int fd) {
    closing.push_back(fd);
    if (closing.size() >= closing_max) close_now();
}

void drop_fd(trend_var_t *v) {
    if (!has_fd(v)) return;
    close(v->fd);
    v->flags &= uint8_t(~TREND_F_OPEN);
    cached_fds--;
}

// A checked file gives the exact row count; when it is not the one known, the file changed under
// us (cut, replaced) and its last row is read again.
void checked(trend_var_t *v, const trend_file_t *f, uint32_t changes) {
    if (f->count != v->rows) forget_last(v);
    v->rows = f->count;
    v->checked = changes;
    v->sized = size_round;
}

// A file is checked (type, size, still bearing its name) after a name of the directory may
// have changed, when the pass needs its exact rows, and at its round's size check (a kept one
// only when it no longer holds the rows this record wrote: cut by hand inside a row): an
// append starts at a whole row. The cleaner keeps the newest rows, so only the count, which a
// roll-back reads again, goes stale by its cuts.
int open_for_write(trend_var_t *v, trend_file_t *f, bool check) {
    uint32_t changes = dir_changes;
    check = check || v->checked != changes;
    if (has_fd(v)) {
        if (!check && (v->sized == size_round || trend_holds_rows(v->fd, v->rows))) {
            v->sized = size_round;
            *f = {.fd = v->fd, .count = v->rows, .error = 0};
            return 0;
        }
        if (trend_attach_write(f, v->fd, v->name) == 0) {
            checked(v, f, changes);
            return 0;
        }
        drop_fd(v);  // deleted, renamed or replaced meanwhile: open it by its name again
    }
    // A file not kept open is checked once a round too, at its open; else the open trusts it.
    bool trust = !check && v->sized == size_round;
    if (int e = trend_open_write(f, v->name, trust ? &v->rows : nullptr)) return e;
    if (!trust) checked(v, f, changes);
    if (cached_fds < cache_cap) {
        v->fd = f->fd;
        v->flags |= TREND_F_OPEN;
        cached_fds++;
    }
    return 0;
}

const trend_change_t *earliest_pending(trend_var_t *v) {
    const trend_change_t *p = pending(v), *earliest = p;
    for (uint32_t i = 1; i < v->pending.count; i++)
        if (p[i].time < earliest->time) earliest = p + i;
    return earliest;
}

// Drops the replayed changes that are not after the file's last row (the file has them, or has
// rows as late); true when any went.
bool drop_known(trend_var_t *v) {
    trend_change_t *p = pending(v);
    uint32_t kept = 0;
    for (uint32_t i = 0; i < v->pending.count; i++)
        if (!(p[i].known && p[i].time <= v->last_row.time)) p[kept++] = p[i];
    bool dropped = kept != v->pending.count;
    v->pending.count = kept;
    return dropped;
}

// Changes before the file's good last row are dropped until one after it comes: when the clock
// stepped back, every change for as long as it takes to pass that row again. Said once as it
// starts and once as it ends, whatever the passes between, when the write that starts it has its
// backdated lines said (say): otherwise the period's summary counts its changes.
void behind(trend_var_t *v, uint32_t late, uint64_t last, uint32_t taken, bool say) {
    if (late && !(v->flags & TREND_F_BEHIND)) {
        v->flags = uint8_t((v->flags & ~TREND_F_BEHIND_SAID) | TREND_F_BEHIND | (say ? TREND_F_BEHIND_SAID : 0));
        v->dropped = 0;
        if (say)
            service_log_app(0,
                            "! %s: changes before its file's last row (%ju ms) are not written until one after it "
                            "comes (the clock stepped back?)",
                            v->name, uintmax_t(last));
    }
    v->dropped += late;
    if (taken && (v->flags & TREND_F_BEHIND)) {
        if (v->flags & TREND_F_BEHIND_SAID)
            service_log_app(0, "! %s: changes are written again; %u before its file's last row were not", v->name,
                            v->dropped);
        v->flags &= uint8_t(~(TREND_F_BEHIND | TREND_F_BEHIND_SAID));
    }
}

// Writes the buffered changes of a record; it stays in the queue (a query writes it early).
void write_var(trend_var_t *v) {
    if (v->pending.count == 0) return;
    buffered -= v->pending.count;
    mtx_lock(v->name);
    // The cleaner may have put a cut copy in place of this file since the pass took in the
    // directory's changes: the watch holds the rename by the time the name is free again, but
    // not one beside a linked file's target, in another directory.
    if (uint32_t n = trend_files_replaced.load(std::memory_order_acquire); n != replaced_seen)
        replaced_seen = n, dir_changes = trend_dir_changes(true);
    uint64_t earliest = earliest_pending(v)->time;
    trend_file_t f;
    // The last row is read, or rows rolled back, by position: that needs the exact count.
    if (int e = open_for_write(v, &f, v->last_row.time == 0 || earliest < v->last_row.time)) {
        service_log_app(0, "write error: %s (%s)", v->name, trend_strerror(e));
        reset_pending(v);
        mtx_unlock(v->name);
        return;
    }
    vec_reset(&write_buffer);
    if (v->last_row.time == 0) {
        set_last(v, last_of(&f, v->rows));
        // Appended after such rows, at time 0, they would stay in the middle, out of the time
        // order every search relies on (a slice after them answered 0 as of 1970).
        if (v->rows && v->last_row.time == 0 && trend_cut_zero_tail(&f, v->name) == 0 && f.count != v->rows) {
            v->rows = f.count;
            set_last(v, last_of(&f, v->rows));
        }
    }
    if (drop_known(v)) earliest = earliest_pending(v)->time;
    bool say = v->pending.count && earliest < v->last_row.time && backdated_say();
    uint64_t cut = v->pending.count ? roll_back(v, &f, earliest, say) : 0;
    trend_change_t *p = pending(v);
    // Stable: changes of equal time keep their arrival order. They mostly come in time order,
    // and the sort takes a buffer from the heap.
    auto by_time = [](const trend_change_t &a, const trend_change_t &b) { return a.time < b.time; };
    if (!std::is_sorted(p, p + v->pending.count, by_time)) std::stable_sort(p, p + v->pending.count, by_time);
    bool has_good = false;
    double good = 0;
    uint32_t good_pass = 0;
    uint32_t late = 0, taken = 0;
    uint64_t late_first = 0, late_last = 0;
    for (uint32_t i = 0; i < v->pending.count; i++) {
        trend_change_t c = p[i];
        if (c.error == 0) has_good = true, good = c.value, good_pass = c.pass;
        if (c.time <= cut) {
            if (late++ == 0) late_first = c.time;
            late_last = c.time;
            continue;
        }
        taken++;
        // Only within one pass: buffering must not fold an outage of a flush period away.
        if (c.error && has_good && good_pass == c.pass && c.pass != ROLLED_BACK && transient(c.error))
            c.value = good, c.error = 0;
        encode(v, c);
    }
    if (late && !say) backdated.late += late;
    else if (late)
        service_log_app(0, "backdated records was not writed: %u [%ju - %ju]", late, uintmax_t(late_first),
                        uintmax_t(late_last));
    behind(v, late, cut, taken, say);
    append(v, &f);
    if (!has_fd(v)) close_later(f.fd);
    mtx_unlock(v->name);
    reset_pending(v);
}

bool name_less(int32_t a, int32_t b) {
    int c = strcmp(record(a)->name, record(b)->name);
    return c ? c < 0 : a < b;
}

// The first row of the name, -1 when no row has it.
int32_t find_row(const char *name) {
    if (!name) return -1;
    auto it = std::lower_bound(by_name.begin(), by_name.end(), name,
                               [](int32_t row, const char *n) { return strcmp(record(row)->name, n) < 0; });
    return it != by_name.end() && !strcmp(record(*it)->name, name) ? *it : -1;
}

// Writes the records whose oldest change has waited period ms, and the oldest others while the
// buffer holds more than its bound.
void write_due(int64_t period) {
    dir_changes = trend_dir_changes(false);
    int64_t now = time_clock();
    backdated_end(now, false);
    if (now >= next_size_round) {
        if (++size_round == 0) size_round = 1;
        next_size_round = now + trend_size_check_period;
    }
    int64_t due = now - std::max<int64_t>(period, 0);
    uint64_t bound = uint64_t(std::max<int64_t>(trend_param_max_buffered_rows, 0));
    while (changes_head < changes.size()) {
        const queued_t &q = changes[changes_head];
        if (q.since > due && buffered <= bound) break;
        trend_var_t *v = record(q.row);
        v->flags &= uint8_t(~TREND_F_QUEUED);
        changes_head++;
        write_var(v);
    }
    close_now();
    pass_no++;
    // The written entries go once they are half of the queue: each moves once on average.
    if (changes_head == changes.size()) changes.clear(), changes_head = 0;
    else if (changes_head > changes.size() / 2) {
        changes.erase(changes.begin(), changes.begin() + ptrdiff_t(changes_head));
        changes_head = 0;
    }
}

}  // namespace

trend_var_t *trend_var(int32_t row) {
    if (row < 0 || row >= corc_vars_count || !corc_vars) return nullptr;
    trend_var_t *v = record(row);
    return v->name ? record(v->owner) : nullptr;
}

trend_var_t *trend_find(const char *name) {
    int32_t row = find_row(name);
    return row < 0 ? nullptr : trend_var(row);
}

int32_t trend_row_of(const char *name) { return find_row(name); }

bool trend_has_vars(void) { return !by_name.empty(); }
bool trend_is_var(const char *name) { return find_row(name) >= 0; }

namespace {

void push(int32_t row, uint64_t time, double value, int32_t error, bool known) {
    trend_var_t *v = trend_var(row);
    if (!v) return;
    if (!(v->flags & TREND_F_QUEUED)) {
        v->flags |= TREND_F_QUEUED;
        changes.push_back({.since = time_clock(), .row = record(row)->owner});
    }
    // A core sends the changes of one message by variable, so the next rows come soon: the
    // queue of a row a few ahead is fetched meanwhile (queues are spread over the heap, and a
    // change would otherwise wait for memory).
    if (row + PREFETCH_ROWS < corc_vars_count) {
        const trend_var_t *ahead = record(row + PREFETCH_ROWS);
        __builtin_prefetch(static_cast<const trend_change_t *>(ahead->pending.items) + ahead->pending.count, 1);
    }
    trend_change_t c{
        .time = time, .value = value, .error = uint16_t(error), .counter = 0, .known = known, .pass = pass_no};
    vec_add(&v->pending, &c);
    buffered++;
    if (trend_param_log_push)
        trend_log_push("push:  %s (%ju, %f, %d)", v->name, uintmax_t(time), value, int(uint16_t(error)));
}

}  // namespace

void trend_push_var_change(int32_t row, uint64_t time, double value, int32_t error) {
    push(row, time, value, error, false);
}

void trend_push_replayed(int32_t row, uint64_t time, double value, int32_t error) {
    push(row, time, value, error, true);
}

void trend_history_lost(uint64_t since) {
    uint32_t marked = 0;
    for (int32_t row : by_name) {
        const trend_var_t *v = record(row);
        if (v->owner != row) continue;
        // The value the row stood at, when known: the error says what happened after it.
        push(row, since, v->last_row.time ? v->last_row.value : 0, TREND_ERROR_HISTORY_LOST, false);
        marked++;
    }
    service_log_app(0, "history lost after %ju: %u trends marked", uintmax_t(since), marked);
}

int trend_writable(trend_var_t *v, uint64_t *good_time) {
    if (int e = trend_dir_ready()) return e;
    if (!(v->flags & TREND_F_GOOD_KNOWN)) {
        mtx_lock(v->name);
        trend_file_t f;
        int e = trend_open_read(&f, v->name);
        // No file yet: the first write makes it.
        if (e == 0) v->good_time = last_good_time(f.fd, f.count);
        else if (e == ENOENT)
            v->good_time = 0;
        trend_close(&f);
        mtx_unlock(v->name);
        if (e && e != ENOENT) return e;
        v->flags |= TREND_F_GOOD_KNOWN;
    }
    *good_time = v->good_time;
    return 0;
}

void trend_write_out(void) { write_due(trend_param_flush_period); }

void trend_write_all(void) { write_due(0); }

void trend_flush(const char *name) {
    trend_var_t *v = trend_find(name);
    if (!v) return;
    dir_changes = trend_dir_changes(false);
    write_var(v);
    close_now();
}

void trend_write_init(void) {
    // The descriptors for kept files: all but what a query naming the most variables, the
    // cleaner and connections need (half of them at least), and no more than
    // trend_kept_files_max.
    struct rlimit lim;
    rlim_t limit = getrlimit(RLIMIT_NOFILE, &lim) == 0 ? lim.rlim_cur : 0;
    rlim_t reserve = rlim_t(std::max<int64_t>(trend_param_max_answer_vars, 0)) + 2048;
    cache_cap =
        uint32_t(std::min(std::max(limit / 2, limit > reserve ? limit - reserve : 0), rlim_t(trend_kept_files_max)));
    // Descriptors held for closing: a small share of those left beside the kept files.
    closing_max = uint32_t(std::clamp<rlim_t>(limit > cache_cap ? (limit - cache_cap) / 8 : 0, 1, 64));
    closing.reserve(closing_max);
    vec_init(&write_buffer, TREND_ROW_SIZE, 1024);
}

void trend_write_free(void) {
    close_now();
    std::vector<int>().swap(closing);
    vec_free(&write_buffer);
    trend_dir_close();
    std::vector<queued_t>().swap(changes);
    changes_head = 0;
    std::vector<int32_t>().swap(by_name);
    next_size_round = 0;  // a new start checks every file at once
    // corc_free runs the unload hooks without a load after them.
    if (upload_held) mtx_unlock(TREND_UPLOAD_LOCK);
    upload_held = false;
}

void trend_before_unload(void) {
    // A reload and the stop write what is buffered: the records go with the table.
    trend_write_all();
    backdated_end(time_clock(), true);
    mtx_lock(TREND_UPLOAD_LOCK);
    upload_held = true;
    std::vector<int32_t>().swap(by_name);
    std::vector<queued_t>().swap(changes);
    changes_head = 0;
    buffered = 0;
}

void trend_unload_var(int32_t row) {
    drop_fd(record(row));
    vec_free(&record(row)->pending);
}

void trend_upload_var(int32_t row, const json_tok_t *tok) { trend_set_var(row, corc_param_str(tok, "name", nullptr)); }

void trend_set_var(int32_t row, const char *name) {
    trend_var_t *v = record(row);
    v->name = name;
    v->owner = row;
    vec_init(&v->pending, sizeof(trend_change_t), 0);
    if (!trend_name_ok(v->name)) {
        service_log_app(0, "refused name of row %d: %s", row, v->name ? v->name : "(none)");
        v->name = nullptr;
    }
}

void trend_after_upload(void) {
    by_name.reserve(size_t(corc_vars_count));
    for (int32_t row = 0; row < corc_vars_count; row++)
        if (record(row)->name) by_name.push_back(row);
    std::sort(by_name.begin(), by_name.end(), name_less);
    // Two records never write one file: a later row shares the first one's record.
    for (size_t k = 1; k < by_name.size(); k++) {
        trend_var_t *prev = record(by_name[k - 1]), *v = record(by_name[k]);
        if (!strcmp(prev->name, v->name)) v->owner = prev->owner;
    }
    for (int32_t row = 0; row < corc_vars_count; row++) {
        const trend_var_t *v = record(row);
        if (v->name && v->owner != row)
            service_log_app(0, "duplicate name of row %d: %s (row %d)", row, v->name, v->owner);
    }
    upload_held = false;
    mtx_unlock(TREND_UPLOAD_LOCK);
}
