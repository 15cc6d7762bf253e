#!/bin/bash
# The soak run (not part of CI): builds a Release tree in build-bench, then runs every daemon of
# the example gateway under 10^4 variables at 100 ms and prints each daemon's RSS and open
# descriptors after settling and at the end, with a verdict.
#   bench/soak.sh [--minutes M] [--vars N] [--settle S] [--tolerance PCT] [--slack KB]
# 30 minutes by default; exit status 1 when a daemon grew or died. The work directory (daemon
# logs, trend files, samples.csv with a sample a minute) is kept when KEEP=1.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build="$src/build-bench"
work=$(mktemp -d /tmp/gateway_soak.XXXXXX)
pids="$work/pids"
touch "$pids"
helper=""

cleanup() {
    if [ -n "$helper" ] && kill -0 "$helper" 2>/dev/null; then
        kill "$helper" 2>/dev/null || true
        for _ in $(seq 150); do kill -0 "$helper" 2>/dev/null || break; sleep 0.1; done
    fi
    while read -r pid; do
        kill -9 "$pid" 2>/dev/null || true
    done <"$pids"
    if [ "${KEEP:-0}" = 1 ]; then echo "work directory kept: $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

log="$work/build.log"
if ! { cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_BENCH=ON -DWERROR=OFF &&
       cmake --build "$build" -j4 --target core drv_netbus drv_calc drv_alert drv_shell trends bus_export journal &&
       gcc -O2 -Wall -Wextra -Werror -I/usr/include/modbus "$src/bench/bench_peer.c" \
           -o "$build/bench_peer" -lmodbus; } >"$log" 2>&1; then
    tail -40 "$log" >&2
    echo "build failed" >&2
    exit 1
fi

echo "$(date '+%Y-%m-%d %H:%M'), $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
/usr/bin/python3 "$src/bench/soak.py" "$build" "$build/bench_peer" "$work/run" --pids "$pids" "$@" &
helper=$!
wait "$helper"
