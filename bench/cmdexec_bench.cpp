// Shell commands started and collected per second: 100 variables read through the request
// cache from 10 distinct short commands, as the command driver runs them, beside a plain
// posix_spawn + waitpid loop of the same commands; and the loop-pass cost with many commands
// running.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "base/cmdexec.h"
#include "base/rcache.h"

extern char **environ;

namespace {

constexpr int VARS = 100;
constexpr int COMMANDS = 10;

std::string command_of(int i) { return "echo value" + std::to_string(i); }

rcache_t bench_cache = nullptr;
int delivered = 0;
int dummy_response;

// The key is the cache entry's own text, alive until the cache is reset.
void on_done(const char *, int, const char *, int, void *key) {
    rcache_response(&bench_cache, static_cast<const char *>(key), &dummy_response);
}

void start_cycle() {
    for (int v = 0; v < VARS; v++) {
        std::string key = command_of(v % COMMANDS);
        rcache_request(&bench_cache, key.c_str(), 0, nullptr);
    }
}

void BM_CmdexecThroughCache(benchmark::State &state) {
    rcache_on_request = [](rcache_t *, const char *key, void *) {
        cmdexec_run(key, 5000, on_done, const_cast<char *>(key));
    };
    rcache_on_response = [](rcache_t *, const char *, void *, void *) { delivered++; };
    rcache_on_free = [](rcache_t *, void *) {};
    rcache_init(&bench_cache);
    cmdexec_init();
    for (auto _ : state) {
        delivered = 0;
        start_cycle();
        while (delivered < VARS) {
            std::this_thread::sleep_for(std::chrono::microseconds(100));
            cmdexec_routine();
        }
    }
    cmdexec_free();
    rcache_free(&bench_cache);
    state.SetItemsProcessed(state.iterations() * COMMANDS);
}
BENCHMARK(BM_CmdexecThroughCache)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same commands one at a time: the thread, the spawn in a group and the collection, with
// no overlap to hide their cost.
void BM_CmdexecOneAtATime(benchmark::State &state) {
    cmdexec_init();
    for (auto _ : state) {
        for (int i = 0; i < COMMANDS; i++) {
            bool done = false;
            cmdexec_run(
                command_of(i).c_str(), 5000,
                [](const char *, int, const char *, int, void *d) { *static_cast<bool *>(d) = true; }, &done);
            while (!done) {
                std::this_thread::sleep_for(std::chrono::microseconds(100));
                cmdexec_routine();
            }
        }
    }
    cmdexec_free();
    state.SetItemsProcessed(state.iterations() * COMMANDS);
}
BENCHMARK(BM_CmdexecOneAtATime)->UseRealTime()->Unit(benchmark::kMillisecond);

// The reference: each command spawned, its output read through a pipe and reaped in turn.
void BM_PosixSpawnWait(benchmark::State &state) {
    for (auto _ : state) {
        for (int i = 0; i < COMMANDS; i++) {
            std::string cmd = command_of(i);
            int fds[2];
            if (pipe2(fds, O_CLOEXEC)) state.SkipWithError("pipe");
            posix_spawn_file_actions_t fa;
            posix_spawn_file_actions_init(&fa);
            posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
            char *argv[] = {const_cast<char *>("sh"), const_cast<char *>("-c"), cmd.data(), nullptr};
            pid_t pid;
            posix_spawn(&pid, "/bin/sh", &fa, nullptr, argv, environ);
            posix_spawn_file_actions_destroy(&fa);
            close(fds[1]);
            char buf[256];
            while (read(fds[0], buf, sizeof buf) > 0) {}
            close(fds[0]);
            int status;
            waitpid(pid, &status, 0);
        }
    }
    state.SetItemsProcessed(state.iterations() * COMMANDS);
}
BENCHMARK(BM_PosixSpawnWait)->UseRealTime()->Unit(benchmark::kMillisecond);

// A loop pass with n commands running and no deadline due: no walk over the table.
void BM_RoutineWhileRunning(benchmark::State &state) {
    cmdexec_init();
    for (int i = 0; i < state.range(0); i++) cmdexec_run("sleep 30", 60000, nullptr, nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (auto _ : state) cmdexec_routine();
    cmdexec_free();
}
BENCHMARK(BM_RoutineWhileRunning)->Arg(1)->Arg(100);

}  // namespace
