// One build from the command line, for the system test and the benchmark:
//   build_once BUILD_FILE LOCAL_DIR GATEWAYS_DIR KEY [PACK]
// prints every task-log line and signal on standard output.
#include <cstdio>
#include <cstdlib>

#include "base/file.h"
#include "base/xson.h"
#include "build.h"

int main(int argc, char **argv) {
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
    build_on_log = [](const char *line) { printf("%s\n", line ? line : "-----"); };
    build_on_signal = [](const char *name) { printf("signal: %s\n", name); };
    int64_t len = 0;
    char *text = file_read(argv[1], &len);
    build_vars(text, int(len));
    free(text);
    return 0;
}
