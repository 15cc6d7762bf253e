# shellcheck shell=bash
# What bench/run.sh and bench/soak.sh share, sourced by both: a work directory whose pid file
# lists every process a run starts, the trap that stops them when the run ends or breaks off,
# and the Release tree in build-bench with the libmodbus peer.
# Sets src, build, work, pids and log; the caller puts the pid of its python helper in helper.
src=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="$src/build-bench"
helper=""

# bench_work NAME TENTHS: the work directory /tmp/NAME.XXXXXX, and the exit trap; the helper
# gets TENTHS tenths of a second to stop its own children. KEEP=1 keeps the directory.
bench_work() {
    work=$(mktemp -d "/tmp/$1.XXXXXX")
    pids="$work/pids"
    log="$work/build.log"
    helper_tenths=$2
    touch "$pids"
    trap bench_cleanup EXIT
    trap 'exit 130' INT TERM
}

bench_cleanup() {
    # Stop the helper first (it stops its own children), then whatever it left, one by one.
    if [ -n "$helper" ] && kill -0 "$helper" 2>/dev/null; then
        kill "$helper" 2>/dev/null || true
        for _ in $(seq "$helper_tenths"); do kill -0 "$helper" 2>/dev/null || break; sleep 0.1; done
        kill -9 "$helper" 2>/dev/null || true
    fi
    while read -r pid; do
        kill -9 "$pid" 2>/dev/null || true
    done <"$pids"
    if [ "${KEEP:-0}" = 1 ]; then echo "work directory kept: $work" >&2; else rm -rf "$work"; fi
}

# bench_build TARGET...: configures the tree, builds the targets and the libmodbus peer (the
# end of the log and exit 1 when that fails), then prints the machine's line for the figures.
# -O3 makes g++ 12 report a false -Wrestrict inside std::string, so warnings stay warnings here.
bench_build() {
    if ! { cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_BENCH=ON -DWERROR=OFF &&
           cmake --build "$build" -j4 --target "$@" &&
           gcc -O2 -Wall -Wextra -Werror -I/usr/include/modbus "$src/bench/bench_peer.c" \
               -o "$build/bench_peer" -lmodbus; } >"$log" 2>&1; then
        tail -40 "$log" >&2
        echo "build failed" >&2
        exit 1
    fi
    echo "$(date '+%Y-%m-%d %H:%M'), $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
}

# bench_targets WHAT TARGET...: builds what one more measurement needs into the tree; false,
# with a line on stderr, when that fails.
bench_targets() {
    local what=$1
    shift
    cmake --build "$build" -j4 --target "$@" >>"$log" 2>&1 && return 0
    echo "$what bench: build failed" >&2
    return 1
}
