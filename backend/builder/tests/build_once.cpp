// One build from the command line, for the system test and the benchmark:
//   build_once BUILD_FILE LOCAL_DIR GATEWAYS_DIR KEY [PACK]
// or, with a project tree folder in place of the build file, the tree compiled and built:
//   build_once --projects PROJECTS_DIR LOCAL_DIR GATEWAYS_DIR KEY [PACK]
// or only the undoing of a swap a kill cut short, as a start of builder does it:
//   build_once --recover LOCAL_DIR
// prints every task-log line and signal on standard output. With BUILD_ONCE_SPOIL=PATH in the
// environment, PATH is turned into a folder (the file kept as PATH.saved) as the local files
// start to be replaced: a move that fails after every check passed.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <string>
#include <sys/stat.h>

#include "base/file.h"
#include "base/xson.h"
#include "build.h"

namespace {

void spoil(const char *line) {
    const char *path = getenv("BUILD_ONCE_SPOIL");
    if (!path || !line || strcmp(line, "write local files") != 0) return;
    std::string saved = std::string(path) + ".saved", inner = std::string(path) + "/x";
    if (file_move(path, saved.c_str()) != 0 || mkdir(path, 0755) != 0 || mkdir(inner.c_str(), 0755) != 0)
        fprintf(stderr, "cannot spoil %s\n", path);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 3 && !strcmp(argv[1], "--recover")) {
        build_on_log = [](const char *line) { printf("%s\n", line ? line : "-----"); };
        return build_recover(build_journal_path(argv[2])) ? 0 : 1;
    }
    bool projects = argc > 1 && !strcmp(argv[1], "--projects");
    if (projects) {
        argv++;
        argc--;
    }
    if (argc < 5) {
        fprintf(stderr, "usage: build_once BUILD_FILE LOCAL_DIR GATEWAYS_DIR KEY [PACK]\n");
        return 2;
    }
    xson_param_directive = "proto";
    xson_param_proto_root = "proto";
    build_param_build_file = argv[1];
    build_param_local_dir = argv[2];
    build_param_gateways_dir = argv[3];
    build_param_random_hash = argv[4];
    if (argc > 5) build_param_pack = argv[5];
    build_on_log = [](const char *line) {
        printf("%s\n", line ? line : "-----");
        spoil(line);
    };
    build_on_signal = [](const char *name) { printf("signal: %s\n", name); };
    if (projects) {
        build_param_projects_dir = argv[1];
        return build_projects() ? 0 : 1;
    }
    int64_t len = 0;
    char *text = file_read(argv[1], &len);
    bool done = build_vars(text, int(len), argv[1]);
    free(text);
    return done ? 0 : 1;
}
