// The task control of builder: one mutex guards the task state and the two queues the worker
// fills (task-log lines and signals); the main thread swaps the queues out under the mutex and
// sends them outside it, so a slow subscriber never holds up the build.
#include "builder.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "base/err.h"
#include "base/file.h"
#include "base/jstr.h"
#include "base/sha.h"
#include "base/str_util.h"
#include "base/thrd.h"
#include "base/times.h"
#include "build.h"
#include "rpc/service.h"

namespace {

constexpr int LOG_MESSAGE_MAX = 233;
const char SEPARATOR[] = "---------------------------------------------------------------------";

std::mutex mtx;
int32_t task_running;              // BUILDER_TASK_*, under mtx
std::vector<std::string> logs;     // under mtx
std::vector<std::string> signals;  // under mtx
// Results for the main thread's watch, under mtx.
bool projects_built, vars_built;
uint8_t built_sha[32];

thrd_ctx_t worker;
char random_hash[65];
jstr_t message;

const char *task_name(int32_t task) {
    return task == BUILDER_TASK_PROJECTS ? "build_projects" : task == BUILDER_TASK_VARS ? "build_vars" : "none";
}

// Status messages are WebSocket text: a byte that is not UTF-8 (a folder name, a line cut
// inside a character) becomes "?", as in the journal.
void make_utf8(std::string &line) {
    for (size_t at = 0; at < line.size();) {
        char *bad = str_utf8_check(line.c_str() + at);
        if (!bad) break;
        *bad = '?';
        at = size_t(bad - line.c_str()) + 1;
    }
}

// A task-log line: "hh:mm:ss.mmm | message" in the process log's clock, also written to the
// process log.
void tasklog(const char *text) {
    std::string line;
    if (text) {
        char stamp[40];
        time_to_str(stamp, sizeof stamp, 0, nullptr);  // "Mmm dd hh:mm:ss.mmm"
        line = strlen(stamp) > 7 ? stamp + 7 : stamp;
        line += " | ";
        line.append(text, strnlen(text, LOG_MESSAGE_MAX));
        make_utf8(line);
        service_log_app(0, " %s", line.c_str() + line.find('|') + 2);
    } else {
        line = SEPARATOR;
    }
    std::lock_guard lock(mtx);
    logs.push_back(std::move(line));
}

void tasksignal(const char *name) {
    std::lock_guard lock(mtx);
    signals.emplace_back(name);
}

void run_vars(void) {
    build_log("read %s", build_param_build_file);
    int64_t len = 0;
    // Written by the tree's owner, as the project files are: a link is not followed.
    char *text =
        build_param_build_file ? file_read_ex(build_param_build_file, &len, FILE_OPEN_NOFOLLOW, nullptr) : nullptr;
    uint8_t sha[32];
    if (text) sha256(sha, text, size_t(len));
    bool done = build_vars(text, int(len), build_param_build_file);
    free(text);
    std::lock_guard lock(mtx);
    if (done) {
        vars_built = true;
        memcpy(built_sha, sha, sizeof sha);
    }
}

void routine(thrd_ctx_t *, void *) {
    int32_t task;
    {
        std::lock_guard lock(mtx);
        task = task_running;
    }
    if (task == BUILDER_TASK_PROJECTS) {
        build_projects();
        std::lock_guard lock(mtx);
        projects_built = true;
    } else if (task == BUILDER_TASK_VARS) {
        run_vars();
    }
    if (task == BUILDER_TASK_NONE) return;
    std::lock_guard lock(mtx);
    task_running = BUILDER_TASK_NONE;
}

void api_build_projects(ns_rpc_request_t *req) {
    ns_rpc_response(req, builder_start_task(BUILDER_TASK_PROJECTS) ? 0 : BUILDER_ERROR_IN_PROGRESS);
}

void api_cancel(ns_rpc_request_t *req) {
    int code = BUILDER_ERROR_NOT_IN_PROGRESS;
    {
        std::lock_guard lock(mtx);
        if (task_running != BUILDER_TASK_NONE) {
            build_cancel = 1;
            code = 0;
        }
    }
    ns_rpc_response(req, code);
}

// The worker's results into the build-file watch, taken out under the mutex.
void take_results(void) {
    bool projects = false, vars = false;
    uint8_t sha[32];
    {
        std::lock_guard lock(mtx);
        std::swap(projects, projects_built);
        std::swap(vars, vars_built);
        memcpy(sha, built_sha, sizeof sha);
    }
    if (projects) builder_watch_stale();
    if (vars) builder_watch_built(sha);
}

// The queues, taken out under the mutex and sent outside it.
void publish(void) {
    std::vector<std::string> lines, names;
    int32_t task;
    take_results();
    {
        std::lock_guard lock(mtx);
        lines.swap(logs);
        names.swap(signals);
        task = task_running;
    }
    for (const std::string &name : names) {
        jstr_reset(&message);
        jstr_ustr(&message, name.data(), int64_t(name.size()));
        ns_rpc_subscription_data(nullptr, "signal", message.buf, int(message.len));
    }
    if (lines.empty()) return;
    jstr_reset(&message);
    jstr_opn_obj(&message);
    jstr_ukey_ustr(&message, "running", -1, task_name(task), -1);
    jstr_ukey(&message, "log", -1);
    jstr_opn_arr(&message);
    for (const std::string &l : lines) jstr_ustr(&message, l.data(), int64_t(l.size()));
    jstr_cls_arr(&message);
    jstr_cls_obj(&message);
    ns_rpc_subscription_data(nullptr, "status", message.buf, int(message.len));
}

// The package key stays on the device only: both configuration files become private.
void protect_config(void) {
    for (const char *name : {"config.cfg", "config.default"})
        if (const char *path = file_here(name); path && file_exists(path)) chmod(path, 0600);
}

}  // namespace

bool builder_start_task(int32_t task) {
    std::lock_guard lock(mtx);
    if (task_running != BUILDER_TASK_NONE) return false;
    task_running = task;
    build_cancel = 0;
    return true;
}

bool builder_busy(void) {
    std::lock_guard lock(mtx);
    return task_running != BUILDER_TASK_NONE;
}

void builder_config(cfg_t *cfg) {
    build_param_build_file = cfg_path(cfg, "build_file", "../../data/builder/build.json");
    build_param_local_dir = cfg_path(cfg, "local_dir", "../../data");
    build_param_gateways_dir = cfg_path(cfg, "gateways_dir", "../../data/gateways");
    build_param_projects_dir = cfg_path(cfg, "projects_dir", "../../data/projects");
    // Drawn at every start but kept only while neither file holds the key: the configuration
    // rewrite stores it, so package names stay the same from one start to the next. The files
    // are made private first, as the rewrite keeps the mode of the files it replaces.
    protect_config();
    if (sha256_random(random_hash) != 0) errexit(1, "builder: no random numbers for the package key");
    build_param_random_hash = cfg_str(cfg, "random_hash", random_hash);
}

void builder_init(void) {
    ERRREG(BUILDER_ERROR_IN_PROGRESS);
    ERRREG(BUILDER_ERROR_NOT_IN_PROGRESS);
    service_api("build_projects", api_build_projects, nullptr, nullptr, "result");
    service_api("cancel", api_cancel, nullptr, nullptr, "result");
    service_subscription("status", nullptr, nullptr, "data");
    service_subscription("signal", nullptr, nullptr, "data");
    jstr_init(&message, 1024);
    {
        std::lock_guard lock(mtx);
        logs.reserve(100);
        signals.reserve(100);
    }
    build_on_log = tasklog;
    build_on_signal = tasksignal;
    builder_watch_init();
}

void builder_start(void) {
    // A swap a kill cut short is undone before any build, and before the peers read the outputs.
    build_recover(build_journal_path(build_param_local_dir));
    service_log_app(0, "watch build file: %s", build_param_build_file);
    int rc = thrd_start(&worker, routine, nullptr, service_param_poll_interval * 1000);
    if (rc != 0) errexit(1, "builder: no worker thread: %s", strerror(rc));
}

void builder_stop(void) {
    build_cancel = 1;
    thrd_stop(&worker);
    take_results();  // a build that ended just before the stop still counts at the next start
}

void builder_poll(void) {
    publish();
    builder_watch_poll();
}

void builder_free(void) {
    build_on_log = nullptr;
    build_on_signal = nullptr;
    std::lock_guard lock(mtx);
    std::vector<std::string>().swap(logs);
    std::vector<std::string>().swap(signals);
    jstr_free(&message);
}
