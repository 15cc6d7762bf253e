#!/bin/bash
# The soak run (not part of CI): builds a Release tree in build-bench, then runs every daemon of
# the example gateway under 10^4 variables at 100 ms and prints each daemon's RSS and open
# descriptors after settling and at the end, with a verdict.
#   bench/soak.sh [--minutes M] [--vars N] [--settle S] [--tolerance PCT] [--slack KB]
# 30 minutes by default; exit status 1 when a daemon grew or died. The work directory (daemon
# logs, trend files, samples.csv with a sample a minute) is kept when KEEP=1.
set -euo pipefail
# shellcheck source=bench/bench_lib.sh
source "$(dirname "$0")/bench_lib.sh"

bench_work gateway_soak 150
bench_build core drv_netbus drv_calc drv_alert drv_shell trends bus_export journal

/usr/bin/python3 "$src/bench/soak.py" "$build" "$build/bench_peer" "$work/run" --pids "$pids" "$@" &
helper=$!
wait "$helper"
