// Change history: the recent changes of history-marked variables with consecutive ids, replayed
// from a subscriber's "buffer_id" and kept between runs in "buffer.json".
#include "drv/drv.h"
#include "drv/drv_internal.h"

#include "base/file.h"
#include "base/json.h"
#include "base/ring.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

uint32_t drv_param_buffer_size = 100000;
uint64_t drv_buffer_id = 0;

namespace {

ring_t history;  // drv_change_t records, each owning its payload
char *history_signature = nullptr;
// History-marked variables of the table and ids given in this pass: most tables mark none, and
// a pass of 10^5 changes need not look at each of them twice for nothing.
uint32_t marked = 0, numbered = 0;
// The first id this run gives: a core killed before it saved its history numbered changes
// past the last save, and this run numbers again from there.
uint64_t run_first = 1;

bool history_on(void) { return drv_param_history && history.data; }

void cb_ring_overwrite(void *record) {
    drv_change_t *c = static_cast<drv_change_t *>(record);
    free(c->payload);
    c->payload = nullptr;
}

bool same_text(const char *a, const char *b) { return a == b || (a && b && !strcmp(a, b)); }

// One row of the file: [index, step, value, error, payload].
void write_row(jstr_t *js, const drv_change_t *c, int64_t step) {
    jstr_opn_arr(js);
    jstr_uint(js, c->index);
    jstr_int(js, step);
    jstr_dbl(js, c->value);
    if (c->error || c->payload) jstr_int(js, c->error);
    if (c->payload) jstr_raw(js, c->payload, c->payload_len);
    jstr_cls_arr(js);
}

// A row of at least three cells as a record; false for a row that names no variable.
bool read_row(const json_tok_t *row, int64_t time, uint64_t id, drv_change_t *c) {
    int64_t index = json_toi(json_tok(row, "0"));
    if (index < 0 || index > int64_t(UINT32_MAX)) return false;
    *c = {};
    c->index = uint32_t(index);
    c->time = time;
    c->value = json_tod(json_tok(row, "2"));
    c->error = int16_t(json_toi(json_tok(row, "3")));
    const json_tok_t *payload = json_tok(row, "4");
    if (payload && (payload->type == JSON_OBJECT || payload->type == JSON_ARRAY)) {
        int len = 0;
        c->payload = json_stringify(payload, &len);
        c->payload_len = uint32_t(len);
    }
    c->id = id;
    return true;
}

}  // namespace

void drv_history_init(void) {
    drv_history_free();
    if (drv_param_history && drv_param_buffer_size)
        ring_init(&history, drv_param_buffer_size, sizeof(drv_change_t), cb_ring_overwrite);
    run_first = drv_buffer_id + 1;
}

void drv_history_free(void) {
    ring_free(&history);
    free(history_signature);
    history_signature = nullptr;
}

void drv_history_number(void) {
    numbered = 0;
    if (!history_on() || !marked) return;
    for (uint32_t i = 0; i < drv_changes_count; i++) {
        drv_change_t *c = &drv_changes[i];
        if (c->index >= drv_vars_count || !(drv_vars[c->index].flags & DRV_VAR_BUFFER)) continue;
        c->id = ++drv_buffer_id;
        numbered++;
    }
}

void drv_history_keep(void) {
    if (!history_on() || !numbered) return;
    uint32_t added = 0;
    for (uint32_t i = 0; i < drv_changes_count; i++) {
        drv_change_t *c = &drv_changes[i];
        if (!c->id) continue;
        // The ring takes the payload: a record it drops later, even one of this pass, is
        // freed there and not again when the queue is cleared.
        ring_push(&history, c);
        c->payload = nullptr;
        added++;
    }
    if (added)
        LOG_DRV("%u changes added to buffer, total buffer: %u, buffer_id: %ju", added, history.count,
                uintmax_t(drv_buffer_id));
}

void drv_history_upload(void) {
    marked = 0;
    for (uint32_t i = 0; i < drv_vars_count; i++) marked += (drv_vars[i].flags & DRV_VAR_BUFFER) != 0;
    if (!history_on() || same_text(history_signature, drv_signature)) return;
    LOG_DRV("reset buffer");
    ring_reset(&history);
    free(history_signature);
    history_signature = drv_signature ? strdup(drv_signature) : nullptr;
}

uint32_t drv_history_count(void) { return history.count; }

uint64_t drv_history_replay_from(uint64_t asked) {
    if (!history_on() || asked <= drv_buffer_id + 1) return asked;
    // Its ids and ours went apart when the run it followed was killed: the changes this run
    // published before it came back would otherwise be skipped as already seen.
    LOG_DRV("buffer_id %ju is past this run's last change %ju: replay from %ju", uintmax_t(asked),
            uintmax_t(drv_buffer_id), uintmax_t(run_first));
    return run_first;
}

uint64_t drv_history_first_id(void) { return history.count ? drv_history_get(0)->id : drv_buffer_id + 1; }

const drv_change_t *drv_history_get(uint32_t i) { return static_cast<const drv_change_t *>(ring_get(&history, i)); }

void drv_history_save(const char *path) {
    if (!history_on() || !path) return;
    LOG_DRV("save buffer: %u records", history.count);
    jstr_t js;
    jstr_init(&js, 128 + uint64_t(history.count) * 32);
    jstr_opn_obj(&js);
    jstr_akey_ustr(&js, "signature", 0, history_signature ? history_signature : "", 0);
    jstr_akey_uint(&js, "buffer_id", 0, drv_buffer_id);
    const drv_change_t *first = drv_history_get(0);
    int64_t prev = first ? first->time : 0;
    jstr_akey_int(&js, "time", 0, prev);
    jstr_akey(&js, "changes", 0);
    jstr_opn_arr(&js);
    for (uint32_t i = 0; i < history.count; i++) {
        const drv_change_t *c = drv_history_get(i);
        write_row(&js, c, c->time - prev);
        prev = c->time;
    }
    jstr_cls_arr(&js);
    jstr_cls_obj(&js);
    if (file_solid_write(path, js.buf, int64_t(js.len)) < 0) LOG_DRV("error: save buffer: %s", path);
    jstr_free(&js);
}

void drv_history_load(const char *path) {
    if (!history_on() || !path) return;
    // Read strictly, as every table a daemon loads: a damaged file restores nothing.
    json_err_t err;
    json_tok_t *root = json_open_strict(path, &err);
    if (!root && !(err.code == JSON_ERR_FILE && err.file_code == FILE_ERR_OPEN && err.sys_errno == ENOENT)) {
        char why[96];
        LOG_DRV("error: load buffer: %s: %s", path, json_err_text(&err, why, sizeof why));
    }
    if (!root || root->type != JSON_OBJECT) {
        json_free(root);
        return;
    }
    const json_tok_t *changes = json_tok(root, "changes");
    uint32_t rows = changes && changes->type == JSON_ARRAY ? uint32_t(changes->size) : 0;
    ring_reset(&history);
    free(history_signature);
    const char *signature = json_str(root, "signature");
    history_signature = signature ? strdup(signature) : nullptr;
    // The last row carries buffer_id: an id below the row count would wrap the earlier ones.
    drv_buffer_id = std::max<uint64_t>(json_uint(root, "buffer_id"), rows);
    run_first = drv_buffer_id + 1;
    LOG_DRV("load buffer: %u records", rows);
    uint32_t skip = rows - std::min(rows, history.capacity);
    int64_t time = json_int(root, "time");
    const json_tok_t *row = rows ? changes + 1 : nullptr;
    for (uint32_t pos = 0; pos < rows; pos++, row += json_span(row)) {
        if (row->type != JSON_ARRAY || row->size < 3) continue;
        // Steps of rows that no longer fit still count: every kept row keeps its time.
        time = int64_t(uint64_t(time) + uint64_t(json_toi(json_tok(row, "1"))));
        drv_change_t c;
        if (pos >= skip && read_row(row, time, drv_buffer_id - rows + 1 + pos, &c)) ring_push(&history, &c);
    }
    json_free(root);
}
