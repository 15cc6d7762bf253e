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
#include "base/times.h"
#include "base/xson.h"
#include "build.h"
#include "build_tree.h"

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
    std::string pack = build_pack_path();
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

// One gateway's package: made beside its place and moved there only when the whole build
// succeeded, so the gateway keeps a package its local relay row names until then.
struct package_t {
    std::string dir, package, signature, digest;  // digest: the package's SHA-256, hidden beside it
    std::string made;                             // the new package, none when the old one stays
};

package_t package_of(const build_t *b, const build_dev_t *dev) {
    const std::string base = build_package_path(b, dev);
    size_t slash = base.rfind('/');
    return {b->gateways_dir + "/" + dev->name,
            base + ".tar.gz",
            base + ".signature",
            base.substr(0, slash + 1) + "." + base.substr(slash + 1) + ".sha256",
            {}};
}

// The package is the one its signature file and digest name: a package cut short or
// replaced is made again.
bool package_current(const package_t &p, const build_dev_t *dev) {
    uint8_t want[33], have[32];
    return holds_signature(p.signature, dev->signature) &&
           file_read_block(p.digest.c_str(), 0, want, sizeof want) == 32 && sha256_file(have, p.package.c_str()) == 0 &&
           !memcmp(want, have, 32);
}

// False when the build was cancelled: nothing of this gateway is left beside its package.
bool make_package(build_t *b, build_dev_t *dev, package_t *p, uint32_t number, uint32_t count) {
    file_mkpath(p->dir.c_str(), 0755);
    if (package_current(*p, dev)) {
        build_log("- %u/%u %s: no changes", number, count, dev->name.c_str());
        file_remove_dir(dev->folder.c_str());
        return true;
    }
    if (cancelled()) return false;
    size_t cut = p->package.rfind("/data_") + 12;
    build_log_kept("- %u/%u %s: no changes", number, count, dev->name.c_str());
    build_log_changed("- %u/%u %s: %s...tar.gz", number, count, dev->name.c_str(), p->package.substr(0, cut).c_str());
    // A name of this build's own: a pack.sh of a killed builder may still be writing its own.
    std::string made = p->package + "." + std::to_string(getpid()) + "_" + std::to_string(time_real()) + ".new";
    int rc = run_pack(dev->folder.c_str(), made.c_str());
    file_remove_dir(dev->folder.c_str());
    if (rc != 0 && build_cancel) {
        build_log("task cancelled");
        file_remove_file(made.c_str());
        return false;
    }
    if (rc != 0) build_error(b, "|- error: code %d", rc);
    else if (!file_isfile(made.c_str()))
        build_error(b, "|- error: pack.sh wrote no package %s", made.c_str());
    else
        p->made = made;
    return true;
}

// The new package's moves into place with its digest and signature planned for the swap.
void place_package(build_t *b, const build_dev_t *dev, const package_t &p) {
    if (p.made.empty()) return;
    uint8_t digest[32];
    const std::string digest_new = p.digest + ".new", signature_new = p.signature + ".new";
    errno = 0;
    bool ok = sha256_file(digest, p.made.c_str()) == 0 && file_solid_write(digest_new.c_str(), digest, 32) == 32 &&
              file_solid_write(signature_new.c_str(), dev->signature, 32) == 32;
    if (!ok) {
        build_error(b, "|- write %s error: %s", p.package.c_str(), errno ? strerror(errno) : "failed");
        file_remove_file(digest_new.c_str());
        file_remove_file(signature_new.c_str());
        return;
    }
    build_plan_move(b, p.made, p.package);
    build_plan_move(b, digest_new, p.digest);
    build_plan_move(b, signature_new, p.signature);
}

// Packages of an older key or gateway name, and leftovers of a broken build.
void sweep_packages(const package_t &p) {
    if (DIR *d = opendir(p.dir.c_str())) {
        const std::string hidden = std::string(".") + BUILD_PACKAGE_PREFIX;
        while (struct dirent *e = readdir(d)) {
            std::string path = p.dir + "/" + e->d_name;
            bool ours = !strncmp(e->d_name, BUILD_PACKAGE_PREFIX, sizeof BUILD_PACKAGE_PREFIX - 1) ||
                        !strncmp(e->d_name, hidden.c_str(), hidden.size());
            if (ours && path != p.package && path != p.signature && path != p.digest && file_isfile(path.c_str()))
                file_remove_file(path.c_str());
        }
        closedir(d);
    }
}

// A failed or cancelled build: every output stays as it was, nothing it made is left.
void drop_outputs(build_t *b, const std::vector<package_t> &packages) {
    build_drop_moves(b);
    for (const build_dev_t &dev : b->devs)
        if (&dev != b->loc_dev) file_remove_dir(dev.folder.c_str());
    for (const package_t &p : packages)
        if (!p.made.empty()) file_remove_file(p.made.c_str());
    build_drop_dev_temps(b->loc_dev);
}

// Every table, script and package is written first; the real files are replaced only when
// all of them were, so a failed or cancelled build changes nothing.
bool write_all(build_t *b, std::vector<package_t> &packages) {
    std::vector<build_dev_t *> gateways;
    for (build_dev_t &dev : b->devs)
        if (&dev != b->loc_dev) gateways.push_back(&dev);
    uint32_t count = uint32_t(gateways.size());
    build_log("write gateway temp files");
    for (uint32_t i = 0; i < count; i++) {
        if (cancelled()) return false;
        build_log("- %u/%u %s", i + 1, count, gateways[i]->name.c_str());
        file_remove_dir_content(gateways[i]->folder.c_str());
        build_write_dev_files(b, gateways[i]);
    }
    build_log("calculate signatures and write gateway files");
    for (uint32_t i = 0; i < count; i++) {
        if (cancelled()) return false;
        build_log("- %u/%u %s", i + 1, count, gateways[i]->name.c_str());
        build_calculate_dev_signature(gateways[i]);
        build_write_dev_signature(b, gateways[i]);
        build_rename_dev_files(b, gateways[i]);
        build_swap(b, nullptr);  // in the gateway's build folder, made afresh
    }
    for (build_node_t &n : build_get_srv(b->loc_dev, "drv_relay")->nodes) {
        auto it = b->dev_index.find(std::string_view(n.name));
        if (it == b->dev_index.end()) continue;
        char hex[65];
        build_signature_hex(it->second->signature, hex);
        build_set_param_str(&n, "signature", hex);
    }
    build_log("write local temp files");
    build_write_dev_files(b, b->loc_dev);
    build_calculate_dev_signature(b->loc_dev);
    build_write_dev_signature(b, b->loc_dev);
    build_check_dev_files(b, b->loc_dev);
    if (b->errors) return false;
    build_log("create packages");
    for (uint32_t i = 0; i < count; i++) {
        packages.push_back(package_of(b, gateways[i]));
        if (!make_package(b, gateways[i], &packages.back(), i + 1, count)) return false;
    }
    return !b->errors && !cancelled();
}

bool build_steps(build_t *b, json_tok_t *root) {
    build_parse_vars(b, json_param_tok(root, "vars"));
    build_parse_nodes(b, json_param_tok(root, "nodes"));
    build_parse_expr(b);
    build_check_words(b);
    // The running daemons keep their tables until a build without errors replaces them.
    if (b->errors) return false;
    std::vector<package_t> packages;
    if (!write_all(b, packages)) {
        drop_outputs(b, packages);
        return false;
    }
    // Every package and local file replaced in one swap, or on a failure every one put back.
    uint32_t i = 0;
    for (const build_dev_t &dev : b->devs)
        if (&dev != b->loc_dev) place_package(b, &dev, packages[i++]);
    if (!b->errors) {
        build_log("write local files");
        build_rename_dev_files(b, b->loc_dev);
        build_swap(b, build_journal_path(b->local_dir).c_str());
    }
    if (b->errors) {
        drop_outputs(b, packages);
        return false;
    }
    build_prune_dev_files(b->loc_dev);
    for (const package_t &p : packages) sweep_packages(p);
    return true;
}

// The expansion's failure as an error line.
void expansion_error(build_t *b, const xson_err_t &err) {
    if (err.code == XSON_ERR_DEPTH) {
        build_error(b, "task error: prototype %s includes itself", err.proto);
    } else if (err.code == XSON_ERR_SIZE) {
        build_error(b, "task error: the expansion outgrows %lld bytes at prototype %s", (long long)xson_param_max_size,
                    err.proto);
    } else {
        build_error(b, "task error: invalid json");
    }
}

// Why the build input as written is none: an object whose "vars" and "nodes" are arrays (or
// missing, or null). Any other value read as no variables and no nodes, a build of an empty site
// that replaced every table with an empty one.
const char *input_fault(const json_tok_t *root) {
    if (!root || root->type != JSON_OBJECT) return "not a JSON object";
    for (const char *name : {"vars", "nodes"}) {
        const json_tok_t *t = json_param_tok(root, name);
        if (t && !json_is_null(t) && t->type != JSON_ARRAY)
            return !strcmp(name, "vars") ? "\"vars\" is not an array" : "\"nodes\" is not an array";
    }
    return nullptr;
}

bool build_all(build_t *b, char *text, int len, const char *path) {
    if (!text) {
        build_error(b, "task error: can't read file %s", build_param_build_file ? build_param_build_file : "");
        return false;
    }
    build_log("parse json data");
    // An editor's byte-order mark is passed over, as in the tree's files; offsets stay the file's.
    json_blank_bom(text, len);
    // A person writes the build file: JSON as RFC 8259 has it, or the error says where not.
    json_err_t bad;
    if (json_check(text, len, &bad) != 0) {
        char where[128];
        json_err_text(&bad, where, sizeof where);
        if (path) build_error(b, "task error: invalid json: %s: %s", path, where);
        else
            build_error(b, "task error: invalid json: %s", where);
        return false;
    }
    // The expansion reads one of two repeated names silently: the file as written has none.
    // A strict parse (of a copy: it unescapes in place) takes blanks before the value.
    std::string copy(text, size_t(len));
    json_tok_t *plain = json_read_strict(copy.data(), len, nullptr);
    bool repeated = tree_repeated_name(b, path ? path : "the build input", plain, "task ", text);
    const char *fault = repeated ? nullptr : input_fault(plain);
    if (fault) build_error(b, "task error: %s: %s", path ? path : "the build input", fault);
    json_free(plain);
    if (repeated || fault) return false;
    // The expansion's parse ends at a blank before any value: it starts at the value.
    int skip = int(json_blanks(text, len));
    xson_err_t err;
    json_tok_t *root = build_expand(b, text + skip, len - skip, &err);
    if (!root) {
        expansion_error(b, err);
        return false;
    }
    bool done = build_steps(b, root);
    json_free(root);
    return done;
}

}  // namespace

std::string build_pack_path(void) {
    if (build_param_pack && *build_param_pack) return build_param_pack;
    const char *here = file_here("pack.sh");
    return here ? here : "pack.sh";
}

std::string build_package_path(const build_t *b, const build_dev_t *dev) {
    char hash[65];
    const char *key = build_param_random_hash ? build_param_random_hash : "";
    sha256_hmac_str(hash, key, -1, dev->name.c_str(), -1);
    return b->gateways_dir + "/" + dev->name + "/" + BUILD_PACKAGE_PREFIX + hash;
}

bool build_run(build_t *b, char *text, int len, const char *path) {
    signal_task("building_vars_started");
    build_log("building vars started");
    if (path) b->source = path;
    // A swap a kill cut short is undone before anything reads or replaces its outputs.
    bool recovered = build_recover(build_journal_path(b->local_dir));
    if (!recovered) build_error(b, "task error: the last build's swap could not be undone");
    build_state_t st;
    build_state_init(&st, b, text, len);
    bool done = text && recovered && build_state_replay(&st, b);
    if (!done) {
        build_state_begin(&st);
        done = recovered && build_all(b, text, len, path) && !b->errors;
        if (done && !build_cancel) build_state_save(&st, b);
        build_state_end(&st);
    }
    // Every build closes its task, so a waiting client and the peers see it end; the last
    // line tells a failed build from a finished one, and a cancelled one ends "task cancelled".
    if (b->errors) build_log("build failed: %u error%s", b->errors, b->errors == 1 ? "" : "s");
    else if (done)
        build_log("building vars finished");
    if (build_on_log) build_on_log(nullptr);
    signal_task("building_vars_finished");
    return done;
}

bool build_vars(char *text, int len, const char *path) {
    build_t b;
    build_init(&b);
    bool done = build_run(&b, text, len, path);
    build_free(&b);
    return done;
}
