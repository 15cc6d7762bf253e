#!/usr/bin/python3
"""The memory budget under many misbehaving peers: core with N peers that send half of a 4 MiB
binary frame and stop plus N peers that pipeline requests and never read, and bus_export with N
Modbus clients that pipeline 125-register reads and never read. For each: the most resident
memory above idle while they press (beside the budget, "max_memory" at its default), the
slowest and the median answer to a new client asking meanwhile (a new connection each time),
and the seconds until the daemon had closed what its budget cannot hold.
Every process it starts is written to the pid file first, so the runner's trap can stop what an
interrupted run leaves behind.

Usage: memory_budget_bench.py BUILD_DIR WORK_DIR PID_FILE [N]"""
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "system"))
from bench_util import Daemons, memory_mb  # noqa: E402
from daemon_util import call_once, free_port, wait_for  # noqa: E402
from siege_util import Peers, half_frames, modbus_pipeliners, modbus_probe, rpc_pipeliners, siege  # noqa: E402

BUILD, WORK, PIDS = (os.path.abspath(a) for a in sys.argv[1:4])
N = int(sys.argv[4]) if len(sys.argv) > 4 else 100
BUDGET_MB = 32
FIT = 16  # pipelining peers the budget may keep: each holds a quarter of "max_output"
run = Daemons(BUILD, WORK, PIDS)
FMT = "%-60s | %10s | %-11s | %-32s | %s"


def rows(what, idle, most, times, failed, took):
    print(FMT % ("%s: RSS above idle" % what, "%.1f" % (most - idle), "MB", "%d MB (budget)" % BUDGET_MB,
                 "%.2f" % ((most - idle) / BUDGET_MB)))
    print(FMT % ("%s: new client, slowest" % what, "%.0f" % (1000 * max(times)), "ms",
                 "%.0f ms (median)" % (1000 * statistics.median(times)), "%d not answered" % failed))
    print(FMT % ("%s: offenders closed after" % what, "%.1f" % took, "s", "-", "-"))


def main():
    os.makedirs(WORK, exist_ok=True)
    core, croot = run.daemon("mb_core", "core", ["name"], [["c%d" % i] for i in range(125)], frame_timeout=3000)
    sock = os.path.join(croot, "core.us")
    if not wait_for(lambda: os.path.exists(sock), 10):
        print("memory budget bench: core did not start", file=sys.stderr)
        return 1
    call_once(sock, "status", {"vars": [0]})
    time.sleep(1)
    idle = memory_mb(core.pid)[0]
    half, pipes = Peers(), Peers()
    half_frames(half, sock, N, 4 << 20)
    rpc_pipeliners(pipes, sock, N)
    result = siege([half, pipes], lambda: "result" in call_once(sock, "status", {"vars": [1]}, timeout=3),
                   lambda: memory_mb(core.pid)[0], 90, lambda: half.closed() == N and pipes.closed() >= N - FIT)
    rows("core, %d half frames + %d pipeliners" % (N, N), idle, *result)
    half.close()
    pipes.close()

    port = free_port()
    keys = ["varid", "name", "port", "slave", "reg_type", "format", "reg_addr"]
    export, _ = run.daemon("mb_export", "bus_export", keys, [[i, "c%d" % i, port, 1, "HR", "int16", i]
                                                              for i in range(125)],
                           [{"name": "core", "unix_socket": sock, "timeout": 3000}], modbus_port=port)
    if not wait_for(lambda: modbus_probe(port), 10):
        print("memory budget bench: bus_export did not answer", file=sys.stderr)
        return 1
    time.sleep(1)
    idle = memory_mb(export.pid)[0]
    peers = Peers()
    modbus_pipeliners(peers, port, N)
    result = siege([peers], lambda: modbus_probe(port), lambda: memory_mb(export.pid)[0], 90,
                   lambda: peers.closed() >= N - FIT)
    rows("bus_export, %d pipelining clients" % N, idle, *result)
    peers.close()
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    finally:
        run.stop()
