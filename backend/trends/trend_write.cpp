// Write path: the per-variable change queues, the write pass and the core-client hooks that
// keep the name map.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "base/mtx.h"
#include "drv/drv.h"
#include "rpc/corc.h"
#include "rpc/service.h"
#include "trends.h"

namespace {

// Error codes of a variable that has no value for a moment (driver waiting, core starting or
// stopping); inside one pass they are replaced by the pass's last good value.
constexpr uint16_t TRANSIENT_ERRORS[] = {DRV_ERROR_WAIT_DATA, 4108, 4109, 4242, 14000, 14108, 14109, 14242};

// Rows that have a name, sorted by name, then row: the first row of a name owns the record.
std::vector<int32_t> by_name;
vec_t changes;       // int32 row indexes queued since the last pass, each once
vec_t write_buffer;  // encoded rows of the file being written
bool upload_held = false;
// Files stay open between passes while there is room: a pass then costs one fstat and one write
// per variable instead of an open, fstat, write and close.
constexpr rlim_t KEPT_FILES_MAX = 16384;
uint32_t cached_fds = 0, cache_cap = 0;

trend_var_t *record(int32_t row) { return static_cast<trend_var_t *>(corc_vars) + row; }

bool transient(uint16_t error) {
    return std::find(std::begin(TRANSIENT_ERRORS), std::end(TRANSIENT_ERRORS), error) != std::end(TRANSIENT_ERRORS);
}

// A queue starts without a block: most variables of a large table are idle in a pass.
void reset_pending(trend_var_t *v) {
    if (v->pending.capacity > 16) {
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

void encode(trend_var_t *v, trend_change_t c) {
    c.counter = uint8_t((v->last_row.counter + (c.error ? 1 : 0)) & 0x3f);
    if (v->last_row.time != 0 && c.value == v->last_row.value && c.error == v->last_row.error) return;
    trend_encode(static_cast<uint8_t *>(vec_add(&write_buffer, nullptr)), &c);
    v->rows++;
    v->last_row = c;
}

// Rolls the error rows after the earliest pending change back into the queue; returns the time
// up to which changes may not be written (a good row that is later than them), 0 for none.
uint64_t roll_back(trend_var_t *v, trend_file_t *f) {
    const trend_change_t *p = pending(v);
    uint64_t earliest = p[0].time;
    for (uint32_t i = 1; i < v->pending.count; i++) earliest = std::min(earliest, p[i].time);
    while (earliest < v->last_row.time) {
        if (!(v->flags & TREND_F_BACKDATE_LOGGED)) {
            v->flags |= TREND_F_BACKDATE_LOGGED;
            service_log_app(0, "backdated record: %s [%ju < %ju]", v->name, uintmax_t(earliest),
                            uintmax_t(v->last_row.time));
        }
        if (v->last_row.error == 0) {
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
            vec_add(&v->pending, &back);
        }
        v->last_row = last_of(f, v->rows);
    }
    return 0;
}

// Appends the buffer at the row boundary; a short write is cut back so no partial row stays.
void append(trend_var_t *v, trend_file_t *f) {
    uint32_t n = write_buffer.count;
    if (n == 0) return;
    uint64_t at = (v->rows - n) * TREND_ROW_SIZE;
    const char *data = static_cast<const char *>(write_buffer.items);
    size_t len = size_t(n) * TREND_ROW_SIZE, done = 0;
    int err = 0;
    while (done < len) {
        ssize_t w = pwrite(f->fd, data + done, len - done, off_t(at + done));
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
    if (ftruncate(f->fd, off_t(at)) != 0)
        service_log_app(0, "write: %s cannot cut back (%s)", v->name, strerror(errno));
    v->rows = at / TREND_ROW_SIZE;
    v->last_row = {};  // read again from the file at the next pass
}

bool has_fd(const trend_var_t *v) { return v->flags & TREND_F_OPEN; }

void drop_fd(trend_var_t *v) {
    if (!has_fd(v)) return;
    close(v->fd);
    v->flags &= uint8_t(~TREND_F_OPEN);
    cached_fds--;
}

// The size is read at every pass: the cleaner may have cut the file since the last one.
int open_for_write(trend_var_t *v, trend_file_t *f) {
    if (has_fd(v)) {
        if (trend_attach_write(f, v->fd) == 0) return 0;
        drop_fd(v);  // deleted or replaced meanwhile: open it by its name again
    }
    int e = trend_open_write(f, v->name);
    if (!e && cached_fds < cache_cap) {
        v->fd = f->fd;
        v->flags |= TREND_F_OPEN;
        cached_fds++;
    }
    return e;
}

void write_var(trend_var_t *v) {
    v->flags &= uint8_t(~(TREND_F_QUEUED | TREND_F_BACKDATE_LOGGED));
    if (v->pending.count == 0) return;
    mtx_lock(v->name);
    trend_file_t f;
    if (int e = open_for_write(v, &f)) {
        service_log_app(0, "write error: %s (%s)", v->name, strerror(e));
        reset_pending(v);
        mtx_unlock(v->name);
        return;
    }
    vec_reset(&write_buffer);
    v->rows = f.count;
    if (v->last_row.time == 0) v->last_row = last_of(&f, v->rows);
    uint64_t cut = roll_back(v, &f);
    trend_change_t *p = pending(v);
    // Stable: changes of equal time keep their arrival order.
    std::stable_sort(p, p + v->pending.count,
                     [](const trend_change_t &a, const trend_change_t &b) { return a.time < b.time; });
    bool has_good = false;
    double good = 0;
    uint32_t late = 0;
    uint64_t late_first = 0, late_last = 0;
    for (uint32_t i = 0; i < v->pending.count; i++) {
        trend_change_t c = p[i];
        if (c.error == 0) has_good = true, good = c.value;
        if (c.time <= cut) {
            if (late++ == 0) late_first = c.time;
            late_last = c.time;
            continue;
        }
        if (has_good && transient(c.error)) c.value = good, c.error = 0;
        encode(v, c);
    }
    if (late)
        service_log_app(0, "backdated records was not writed: %u [%ju - %ju]", late, uintmax_t(late_first),
                        uintmax_t(late_last));
    append(v, &f);
    if (!has_fd(v)) trend_close(&f);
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

void trend_push_var_change(int32_t row, uint64_t time, double value, int32_t error) {
    trend_var_t *v = trend_var(row);
    if (!v) return;
    if (!(v->flags & TREND_F_QUEUED)) {
        v->flags |= TREND_F_QUEUED;
        int32_t owner = record(row)->owner;
        vec_add(&changes, &owner);
    }
    trend_change_t c{.time = time, .value = value, .error = uint16_t(error), .counter = 0};
    vec_add(&v->pending, &c);
    if (trend_param_log_push)
        trend_log_push("push:  %s (%ju, %f, %d)", v->name, uintmax_t(time), value, int(uint16_t(error)));
}

void trend_write_out(void) {
    const int32_t *rows = static_cast<const int32_t *>(changes.items);
    for (uint32_t i = 0; i < changes.count; i++) write_var(record(rows[i]));
    vec_reset(&changes);
}

void trend_write_init(void) {
    // Half of the descriptors for kept files (queries, the cleaner and connections need the
    // rest), and no more than KEPT_FILES_MAX: each costs kernel memory on a small device.
    struct rlimit lim;
    rlim_t half = getrlimit(RLIMIT_NOFILE, &lim) == 0 ? lim.rlim_cur / 2 : 0;
    cache_cap = uint32_t(std::min<rlim_t>(half, KEPT_FILES_MAX));
    vec_init(&write_buffer, TREND_ROW_SIZE, 1024);
    vec_init(&changes, sizeof(int32_t), 0);
}

void trend_write_free(void) {
    vec_free(&write_buffer);
    vec_free(&changes);
    std::vector<int32_t>().swap(by_name);
    // corc_free runs the unload hooks without a load after them.
    if (upload_held) mtx_unlock(TREND_UPLOAD_LOCK);
    upload_held = false;
}

void trend_before_unload(void) {
    mtx_lock(TREND_UPLOAD_LOCK);
    upload_held = true;
    std::vector<int32_t>().swap(by_name);
    vec_free(&changes);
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
    vec_free(&changes);
    vec_init(&changes, sizeof(int32_t), uint32_t(corc_vars_count));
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
