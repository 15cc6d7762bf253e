// The build file is checked once a second: a changed modification time (ns) or size leads to
// its SHA-256, and only a content different from the last one built without an error starts
// "build_vars". So a touch builds nothing, two edits within a second are both seen, and a
// build that failed or was cut short is done again at its next touch or after a restart. A
// project build marks the digest stale, in "lastmodified.dat" too: the build file's next
// change is built even with the content built before, also after a restart.
#include <sys/stat.h>

#include <cstring>

#include "base/file.h"
#include "base/sha.h"
#include "base/times.h"
#include "build.h"
#include "builder.h"

namespace {

struct stamp_t {
    int64_t mtime_ns = -1;
    int64_t size = -1;
    uint64_t ino = 0;
    bool operator==(const stamp_t &) const = default;
};

stamp_t seen;
uint8_t old_sha[32];
int64_t last_check;

const char *state_path(void) { return file_here("lastmodified.dat"); }

// The mark of a build file whose tables a project build replaced: its next change is built.
const uint8_t STALE = 0x0F;

bool is_stale(void) {
    for (uint8_t c : old_sha)
        if (c != STALE) return false;
    return true;
}

stamp_t stamp_of(const struct stat &st) {
    return {int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec, int64_t(st.st_size), uint64_t(st.st_ino)};
}

}  // namespace

void builder_watch_init(void) {
    seen = stamp_t{};
    last_check = 0;
    memset(old_sha, 0, sizeof old_sha);
    if (const char *path = state_path(); path && file_read_block(path, 0, old_sha, sizeof old_sha) != 32)
        memset(old_sha, 0, sizeof old_sha);
    // After a project build the file as it is now is not built at start, its first change is.
    struct stat st;
    if (is_stale() && build_param_build_file && stat(build_param_build_file, &st) == 0) seen = stamp_of(st);
}

void builder_watch_poll(void) {
    int64_t now = time_clock();
    if (last_check && now - last_check < 1000) return;
    last_check = now;
    struct stat st;
    if (!build_param_build_file || stat(build_param_build_file, &st) != 0 || !S_ISREG(st.st_mode)) return;
    stamp_t s = stamp_of(st);
    // While a task runs the stamp is left unseen, so the check is repeated after it.
    if (s == seen || builder_busy()) return;
    uint8_t sha[32];
    if (sha256_file(sha, build_param_build_file) != 0) return;
    seen = s;
    if (memcmp(sha, old_sha, sizeof sha) != 0) builder_start_task(BUILDER_TASK_VARS);
}

void builder_watch_built(const uint8_t sha[32]) {
    memcpy(old_sha, sha, sizeof old_sha);
    if (const char *path = state_path()) file_write(path, sha, 32);
}

void builder_watch_stale(void) {
    memset(old_sha, STALE, sizeof old_sha);
    // Kept across a restart, so the build file's next change is built then too.
    if (const char *path = state_path()) file_write(path, old_sha, 32);
}
