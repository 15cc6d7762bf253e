#!/bin/bash
# Builds a Release tree in build-bench and measures the gateway on loopback: a libmodbus
# device polled by drv_netbus, core and a subscriber behind it, reference loops of libmodbus
# and redis, and the Google Benchmark programs' key figures; prints one table. Then the
# figures of each other daemon (journal, drv_calc, bus_export, drv_alert, trends, drv_shell,
# drv_locate, callcon, builder) and the memory budget under misbehaving peers, each from a
# function of its own below.
#   bench/run.sh            from the repository's root or anywhere; about eight minutes
#                           after the first build
#   BENCH_PREVIOUS=COMMIT bench/run.sh [previous]
#                           first core's CPU at 10^5 registers every 100 ms, trends' CPU a
#                           row and our strict JSON reading beside the same of COMMIT (say the
#                           last landed one; its JSON reading lenient), in turns, three
#                           rounds, pinned the same way; COMMIT's tree is
#                           built in build-bench/previous-COMMIT (kept for the next run).
#                           "previous": only that, about four minutes after the builds
# Needs cmake, ninja, g++, Google Benchmark and libmodbus-dev; redis-server and
# redis-benchmark are optional (their reference is left out without them).
set -euo pipefail
# shellcheck source=bench/bench_lib.sh
source "$(dirname "$0")/bench_lib.sh"
py=/usr/bin/python3

bench_work gateway_bench 50

# core's and trends' CPU beside the chains of the commit BENCH_PREVIOUS names, each built from
# its own Release tree (the commit's sources taken by git archive, no worktree to clean up).
previous_bench() {
    local sha prev
    sha=$(git -C "$src" rev-parse --short "${BENCH_PREVIOUS:?names no commit}^{commit}") || return 1
    prev="$build/previous-$sha"
    if [ ! -d "$prev/src" ]; then
        rm -rf "$prev.tmp" && mkdir -p "$prev.tmp" && git -C "$src" archive "$sha" | tar -x -C "$prev.tmp" &&
            mkdir -p "$prev" && mv "$prev.tmp" "$prev/src" || return 1
    fi
    if ! { cmake -S "$prev/src" -B "$prev/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_BENCH=ON -DWERROR=OFF &&
           cmake --build "$prev/build" -j4 --target core drv_netbus trends test_driver json_bench; } >>"$log" 2>&1; then
        echo "previous commit $sha: build failed" >&2
        return 1
    fi
    bench_targets "previous commit" core drv_netbus trends test_driver json_bench || return 1
    timeout -s TERM 300 "$py" "$src/bench/gateway_bench.py" "$build" "$build/bench_peer" "$work/previous" "$pids" \
        previous "$prev/build" "$sha" &
    helper=$!
    wait "$helper"
    timeout -s TERM 600 "$py" "$src/bench/daemons_bench.py" trends_previous "$build" "$work/previous_trends" "$pids" \
        "$prev/build" "$sha"
}

if [ "${1:-}" = previous ]; then
    bench_build core json_bench
    previous_bench
    exit
fi
bench_build core drv_netbus json_bench drv_update_bench core_bench corc_bench drv_mb_bench mbtcp_bench ns_rpc_bench \
    trends_bench
if [ -n "${BENCH_PREVIOUS:-}" ]; then
    previous_bench || echo "previous commit bench: failed" >&2
fi

# Bounded: the helper's steps stop themselves; this caps a hung one.
timeout -s TERM 540 "$py" "$src/bench/gateway_bench.py" "$build" "$build/bench_peer" "$work" "$pids" &
helper=$!
wait "$helper"
# journal under 10^4 log lines per second from 20 programs: its own line after the table.
cmake --build "$build" -j4 --target journal >"$log" 2>&1
timeout -s TERM 60 "$py" "$src/bench/journal_bench.py" "$build"

# drv_calc behind core: 10^4 expressions and 10^5 generators, beside the expression engine.
drv_calc_bench() {
    bench_targets "drv_calc" drv_calc core test_driver drv_expr_bench || return 1
    timeout -s TERM 120 "$py" "$src/bench/drv_calc_bench.py" "$build" "$work/drv_calc" "$pids"
}
drv_calc_bench

# bus_export behind core under libmodbus's client loop, beside a libmodbus server pinned the same
# way, in turns.
bus_export_bench() {
    bench_targets "bus_export" bus_export core test_driver || return 1
    timeout -s TERM 120 "$py" "$src/bench/bus_export_bench.py" "$build" "$build/bench_peer" "$work/bus_export" "$pids"
}
bus_export_bench

# drv_alert behind core: 10^4 alarms over variables that change every 100 ms.
drv_alert_bench() {
    bench_targets "drv_alert" drv_alert core test_driver drv_alert_bench || return 1
    timeout -s TERM 120 "$py" "$src/bench/drv_alert_bench.py" "$build"
}
drv_alert_bench

# Memory per variable of the daemons that load a variable file, at 10^4, 10^5 and 10^6 variables.
memory_bench() {
    if ! cmake --build "$build" -j4 --target core drv_netbus drv_calc bus_export trends drv_alert drv_shell drv_locate \
        >>"$log" 2>&1; then
        echo "memory bench: build failed" >&2
        return 1
    fi
    timeout -s TERM 780 "$py" "$src/bench/memory_bench.py" "$build" "$build/bench_peer" "$work/memory" "$pids"
}
memory_bench

# The memory budget: core and bus_export with 100 misbehaving peers each, and a new client meanwhile.
memory_budget_bench() {
    bench_targets "memory budget" core bus_export || return 1
    timeout -s TERM 300 "$py" "$src/bench/memory_budget_bench.py" "$build" "$work/memory_budget" "$pids"
}
memory_budget_bench

# trends behind core: rows recorded per second, beside SQLite inserting the same rows without an
# index and with one on time.
trends_daemon_bench() {
    bench_targets "trends" trends core test_driver trends_bench || return 1
    timeout -s TERM 180 "$py" "$src/bench/daemons_bench.py" trends "$build" "$work/trends" "$pids"
}
trends_daemon_bench

# drv_shell: reads per second through the command cache and with a command each.
drv_shell_bench() {
    bench_targets "drv_shell" drv_shell || return 1
    timeout -s TERM 120 "$py" "$src/bench/daemons_bench.py" drv_shell "$build" "$work/drv_shell" "$pids"
}
drv_shell_bench

# drv_locate: reports per second from a gpsd-like peer, beside gpspipe on the same peer.
drv_locate_bench() {
    bench_targets "drv_locate" drv_locate || return 1
    timeout -s TERM 60 "$py" "$src/bench/daemons_bench.py" drv_locate "$build" "$work/drv_locate" "$pids"
}
drv_locate_bench

# callcon: calls per second, a process a call, beside redis-cli.
callcon_bench() {
    bench_targets "callcon" callcon test_driver || return 1
    timeout -s TERM 60 "$py" "$src/bench/daemons_bench.py" callcon "$build" "$work/callcon" "$pids"
}
callcon_bench

# builder: a 10^5-variable project built once and through the daemon, beside sha256sum and
# build_once.
builder_bench() {
    bench_targets "builder" builder build_once || return 1
    timeout -s TERM 300 "$py" "$src/bench/builder_bench.py" "$build"
    timeout -s TERM 300 "$py" "$src/bench/builder_daemon_bench.py" "$build"
}
builder_bench

# A driver's full "status" answer for 10^5 variables, read by a bare socket client.
drv_status_bench() {
    bench_targets "drv_status" drv_status_bench || return 1
    timeout -s TERM 60 "$build/bench/drv_status_bench" --benchmark_min_time=0.5
}
drv_status_bench
