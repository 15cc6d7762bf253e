// The read pass: due variables ask the request cache for their command's parsed output; the
// first of a cycle runs the command, and its completion hands the parse to every waiter.
#include <cstdlib>
#include <string>

#include "base/cmdexec.h"
#include "base/parser.h"
#include "base/str_util.h"
#include "drv_shell.h"

namespace {

// One due read, waiting in the cache: answered only while its table is loaded.
struct read_req_t {
    uint32_t sn;
    int index;
};

// A command's parsed output, stored in the cache and shared by its readers.
struct shell_output_t {
    parser_t parser;
    int error;  // the command's: a failed read publishes no value
};

uint32_t kind_of_key(const char *key) { return uint32_t((key[0] - '0') * 10 + (key[1] - '0')); }

// The cache key of a read, "%02u:%s" of its parser kind and command: made at each request
// rather than kept per variable, where a large table would hold one copy per row.
std::string key_buf;

const char *cache_key(const shell_var_t *v) {
    uint32_t kind = v->flags & SHELL_KIND_MASK;
    key_buf.assign({char('0' + kind / 10 % 10), char('0' + kind % 10), ':'});
    key_buf.append(v->read);
    return key_buf.c_str();
}

// The due time of the read being asked for: the cache ages outputs on due times, not on the
// passes that serve them. A pass comes up to a poll interval late, by a varying amount, so an
// output asked for at a late pass would still be younger than the period at the next pass when
// that one came less late, and a variable whose cache age equals its period would skip it.
int64_t asked_at = 0;

void read_done(const char *, int error, const char *output, int length, void *argument) {
    char *key = static_cast<char *>(argument);
    shell_log_text("cmd <- ", output, length);
    auto *out = static_cast<shell_output_t *>(calloc(1, sizeof(shell_output_t)));
    parser_init(&out->parser, kind_of_key(key), output ? output : "", length);
    out->error = error;
    rcache_response(&shell_cache, key, out);
    free(key);
}

}  // namespace

void shell_loop(void) {
    cmdexec_routine();
    for (uint32_t i = 0; i < drv_vars_count; i++) {
        shell_var_t *v = shell_var(int(i));
        int64_t due = v->next;  // a period's slot on drv_clk; a cron schedule keeps its own time
        if (!drv_is_time(v->period, v->cron, &v->next) || !v->read) continue;
        asked_at = v->cron || !due ? drv_clk : due;
        drv_log_var("%s | read -> \"%s\"", drv_vars[i].name, v->read);
        rcache_request(&shell_cache, cache_key(v), v->cache, new read_req_t{drv_sn, int(i)});
    }
}

int64_t shell_due_clock(void) { return asked_at; }

void shell_on_request(rcache_t *, const char *key, void *object) {
    const shell_var_t *v = shell_var(static_cast<read_req_t *>(object)->index);
    shell_log_text("cmd -> ", key + 3, -1);
    char *copy = str_dup(key);
    int rc = cmdexec_run(v->read, v->timeout, read_done, copy);
    if (rc) read_done(v->read, rc, nullptr, 0, copy);
}

void shell_on_response(rcache_t *, const char *, void *response, void *object) {
    auto *req = static_cast<read_req_t *>(object);
    auto *out = static_cast<shell_output_t *>(response);
    bool current = req->sn == drv_sn && uint32_t(req->index) < drv_vars_count;
    int i = req->index;
    delete req;
    if (!out || shell_unloading || !current) return;
    const char *name = drv_vars[i].name;
    if (out->error) {
        drv_log_var("%s | read <- error: command failed (%d)", name, out->error);
        drv_change_error_and_push(i, 0, DRV_SHELL_ERROR);
        return;
    }
    shell_var_t *v = shell_var(i);
    const char *value = parser_get(&out->parser, v->token, v->match, v->list);
    if (!value) {
        drv_log_var("%s | read <- error: not matched", name);
        return;
    }
    drv_log_var("%s | read <- \"%s\"", name, value);
    drv_change_value_and_push(i, 0, parser_str_to_num(value, v->dcmsep));
}

void shell_on_free(rcache_t *, void *response) {
    auto *out = static_cast<shell_output_t *>(response);
    parser_free(&out->parser);
    free(out);
}
