// The command driver: variables read from the output of shell commands and written through
// command templates. Reads of the same command with the same parser kind share one run
// through the request cache; commands run on worker threads (cmdexec), everything else on
// the main thread inside the framework's hooks.
#pragma once

#include <cstdint>

#include "base/rcache.h"
#include "base/vec.h"
#include "drv/drv.h"

enum { DRV_SHELL_ERROR = 4210 };

// shell_var_t.flags
enum : uint16_t {
    SHELL_KIND_MASK = 0x000F,
    SHELL_DIGITS_SHIFT = 4,  // bits 4-8: decimal digits of written values
    SHELL_DIGITS_MASK = 0x01F0,
};

// One variable's record in the framework's per-variable area, filled at upload and emptied
// at unload. Command texts and cron point into the loaded table. Pointers first, then the
// small fields: no padding between them in a table of a million rows.
struct shell_var_t {
    const char *cron;
    int64_t next;
    const char *read;
    const char *write;
    void *token;
    void *match;
    vec_t *list;
    int period;
    int index;
    uint16_t timeout;
    uint16_t cache;
    uint16_t flags;
    char dcmsep;  // 0 when absent
};

extern rcache_t shell_cache;
// Set while the table is being unloaded: completions called by the resets publish nothing.
extern bool shell_unloading;

shell_var_t *shell_var(int index);
// Writes a command or output text to the application channel, cut to the log line length.
void shell_log_text(const char *prefix, const char *text, int length);

void shell_init(void);  // drv_on_init
void shell_free(void);  // drv_on_free
void shell_before_unload(void);
void shell_upload_var(int index, const json_tok_t *row);
void shell_unload_var(int index);
void shell_loop(void);
int64_t shell_due_clock(void);  // rcache_param_clock: the due time of the read being asked for
void shell_set_var(ns_rpc_request_t *req, int index, double value, const char *payload, uint32_t payload_len);
void shell_on_request(rcache_t *cache, const char *key, void *object);
void shell_on_response(rcache_t *cache, const char *key, void *response, void *object);
void shell_on_free(rcache_t *cache, void *response);
