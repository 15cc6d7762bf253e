// The build pipeline: a build text to the local tables and one package per gateway.
#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/file.h"
#include "base/sha.h"
#include "base/xson.h"
#include "build.h"

extern char **environ;

namespace {

void signal_task(const char *name) {
    if (build_on_signal) build_on_signal(name);
}

bool cancelled(void) {
    if (!build_cancel) return false;
    build_log("task cancelled");
    return true;
}

// Runs the packing script with an argument vector (no shell sees the names): its exit
// status, or -1 when it could not run or was killed. A cancel ends the script's process group
// rather than waiting for a slow pack.
int run_pack(const char *folder, const char *package) {
    std::string pack = build_param_pack ? build_param_pack : "";
    if (pack.empty()) {
        const char *here = file_here("pack.sh");
        pack = here ? here : "pack.sh";
    }
    char *argv[] = {pack.data(), const_cast<char *>(folder), const_cast<char *>(package), nullptr};
    // The daemon ignores SIGPIPE and its worker may block signals: the script starts clean.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, pipe;
    sigemptyset(&none);
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &pipe);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    pid_t pid;
    int rc = posix_spawn(&pid, pack.c_str(), nullptr, &attr, argv, environ);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return -1;
    int status = 0;
    bool killed = false;
    for (;;) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) break;
        if (r < 0 && errno != EINTR) return -1;
        if (build_cancel && !killed) {
            kill(-pid, SIGTERM);
            killed = true;
        }
        usleep(10000);
    }
    return WIFEXITED(status) && !killed ? WEXITSTATUS(status) : -1;
}

bool holds_signature(const std::string &path, const uint8_t signature[32]) {
    uint8_t buf[33];
    return file_read_block(path.c_str(), 0, buf, sizeof buf) == 32 && !memcmp(buf, signature, 32);
}

// False when the build was cancelled before packing.
bool make_package(build_t *b, build_dev_t *dev, uint32_t number, uint32_t count) {
    std::string dir = b->gateways_dir + "/" + dev->name;
    file_mkpath(dir.c_str(), 0755);
    const std::string base = build_package_path(b, dev);
    std::string package = base + ".tar.gz";
    std::string signature = base + ".signature";
    if (DIR *d = opendir(dir.c_str())) {
        while (struct dirent *e = readdir(d)) {
            std::string path = dir + "/" + e->d_name;
            if (!strncmp(e->d_name, BUILD_PACKAGE_PREFIX, sizeof BUILD_PACKAGE_PREFIX - 1) && path != package &&
                path != signature && file_isfile(path.c_str()))
                file_remove_file(path.c_str());
        }
        closedir(d);
    }
    if (file_exists(package.c_str()) && !holds_signature(signature, dev->signature)) {
        file_remove_file(package.c_str());
        file_remove_file(signature.c_str());
    }
    if (file_exists(package.c_str())) {
        build_log("- %u/%u %s: no changes", number, count, dev->name.c_str());
    } else {
        if (cancelled()) {
            file_remove_dir(dev->folder.c_str());
            return false;
        }
        size_t cut = package.rfind("/data_") + 12;
        build_log_kept("- %u/%u %s: no changes", number, count, dev->name.c_str());
        build_log_changed("- %u/%u %s: %s...tar.gz", number, count, dev->name.c_str(), package.substr(0, cut).c_str());
        // The signature file names a finished package: none while it is being made.
        file_remove_file(signature.c_str());
        int rc = run_pack(dev->folder.c_str(), package.c_str());
        if (rc != 0 && build_cancel) {
            build_log("task cancelled");
            file_remove_dir(dev->folder.c_str());
            return false;
        }
        if (rc != 0) build_error("|- error: code %d", rc);
        else if (file_write(signature.c_str(), dev->signature, 32) != 32)
            build_error("|- write %s error: %s", signature.c_str(), strerror(errno));
    }
    file_remove_dir(dev->folder.c_str());
    return true;
}

bool build_steps(build_t *b, json_tok_t *root) {
    build_parse_vars(b, json_param_tok(root, "vars"));
    build_parse_nodes(b, json_param_tok(root, "nodes"));
    build_parse_expr(b);
    // The running daemons keep their tables until a build without errors replaces them.
    if (build_errors) return false;

    std::vector<build_dev_t *> gateways;
    for (build_dev_t &dev : b->devs)
        if (&dev != b->loc_dev) gateways.push_back(&dev);
    uint32_t count = uint32_t(gateways.size());
    build_log("write gateway temp files");
    for (uint32_t i = 0; i < count; i++) {
        if (cancelled()) return false;
        build_log("- %u/%u %s", i + 1, count, gateways[i]->name.c_str());
        file_remove_dir_content(gateways[i]->folder.c_str());
        build_write_dev_files(gateways[i]);
    }
    build_log("calculate signatures and write gateway files");
    for (uint32_t i = 0; i < count; i++) {
        if (cancelled()) return false;
        build_log("- %u/%u %s", i + 1, count, gateways[i]->name.c_str());
        build_calculate_dev_signature(gateways[i]);
        build_write_dev_signature(gateways[i]);
        build_rename_dev_files(gateways[i]);
    }
    for (build_node_t &n : build_get_srv(b->loc_dev, "drv_relay")->nodes) {
        auto it = b->dev_index.find(std::string_view(n.name));
        if (it == b->dev_index.end()) continue;
        char hex[65];
        build_signature_hex(it->second->signature, hex);
        build_set_param_str(&n, "signature", hex);
    }
    build_log("write local temp files");
    build_write_dev_files(b->loc_dev);
    build_calculate_dev_signature(b->loc_dev);
    build_write_dev_signature(b->loc_dev);
    build_log("create packages");
    for (uint32_t i = 0; i < count; i++)
        if (!make_package(b, gateways[i], i + 1, count)) {
            while (++i < count) file_remove_dir(gateways[i]->folder.c_str());
            return false;
        }
    if (cancelled()) return false;
    build_log("write local files");
    build_rename_dev_files(b->loc_dev);
    return true;
}

// The expansion's failure as an error line.
void expansion_error(const char *text, const char *path, const xson_err_t &err) {
    if (err.code == XSON_ERR_DEPTH) {
        build_error("task error: prototype %s includes itself", err.proto);
    } else if (err.code == XSON_ERR_SIZE) {
        build_error("task error: the expansion outgrows %lld bytes at prototype %s", (long long)xson_param_max_size,
                    err.proto);
    } else if (path && text) {
        // The text was parsed in place: the file says where it fails.
        int64_t n = 0;
        char *again = file_read(path, &n);
        char where[160] = "";
        if (again) build_json_where(again, size_t(n), where, sizeof where);
        free(again);
        build_error("task error: invalid json: %s: %s", path, where);
    } else {
        build_error("task error: invalid json");
    }
}

bool build_all(build_t *b, char *text, int len, const char *path) {
    if (!text) {
        build_error("task error: can't read file %s", build_param_build_file ? build_param_build_file : "");
        return false;
    }
    build_log("parse json data");
    xson_err_t err;
    json_tok_t *root = build_expand(b, text, len, &err);
    if (!root) {
        expansion_error(text, path, err);
        return false;
    }
    bool done = build_steps(b, root);
    json_free(root);
    return done;
}

}  // namespace

std::string build_package_path(const build_t *b, const build_dev_t *dev) {
    char hash[65];
    const char *key = build_param_random_hash ? build_param_random_hash : "";
    sha256_hmac_str(hash, key, -1, dev->name.c_str(), -1);
    return b->gateways_dir + "/" + dev->name + "/" + BUILD_PACKAGE_PREFIX + hash;
}

bool build_run(char *text, int len, const char *path) {
    signal_task("building_vars_started");
    build_log("building vars started");
    build_t b;
    build_init(&b);
    build_state_t st;
    build_state_init(&st, &b, text, len);
    bool done = text && build_state_replay(&st);
    if (!done) {
        build_state_begin(&st);
        done = build_all(&b, text, len, path) && !build_errors;
        if (done && !build_cancel) build_state_save(&st, &b);
        build_state_end(&st);
    }
    build_free(&b);
    // Every build closes its task, so a waiting client and the peers see it end; the last
    // line tells a failed build from a finished one.
    if (build_errors) build_log("build failed: %u error%s", build_errors, build_errors == 1 ? "" : "s");
    else if (done || build_cancel)
        build_log("building vars finished");
    if (build_on_log) build_on_log(nullptr);
    signal_task("building_vars_finished");
    return done;
}

bool build_vars(char *text, int len, const char *path) {
    build_errors = 0;
    return build_run(text, len, path);
}
