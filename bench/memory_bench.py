#!/usr/bin/python3
"""The memory half of bench/run.sh: resident (RSS), private and proportional (PSS) memory of
every daemon that loads a variable file, idle (6 variables) and with 10^4, 10^5 and 10^6
variables, and the bytes each variable adds (private memory above idle, divided by the count),
which stay flat when growth is linear. drv_netbus polls the libmodbus device on loopback
with core following every variable; drv_calc (generators) runs alone.
Every process it starts is written to the pid file first, so the runner's trap can stop
what an interrupted run leaves behind.

Usage: memory_bench.py BUILD_DIR PEER WORK_DIR PID_FILE"""
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "system"))
from bench_util import Daemons, memory_mb  # noqa: E402
from daemon_util import Bnry, free_port, listening, stop_process, wait_for  # noqa: E402

BUILD, PEER, WORK, PIDS = (os.path.abspath(a) for a in sys.argv[1:5])
COUNTS = (6, 10 ** 4, 10 ** 5, 10 ** 6)
PER_SLAVE = 50000  # registers a slave of the bench device is polled for
run = Daemons(BUILD, WORK, PIDS)


def call(sock, method, params=None):
    try:
        c = Bnry(sock)
        c.sock.settimeout(30)
        try:
            return c.call("1", method, params).get("result")
        finally:
            c.close()
    except (OSError, ValueError, EOFError):
        return None


def loaded(sock, count):
    info = call(sock, "info") if os.path.exists(sock) else None
    return isinstance(info, dict) and info.get("vars") == count


def polled(sock, count):
    """Every variable of a sample spread over the table has a value and no error."""
    sample = sorted({i * (count - 1) // 99 for i in range(100)})
    res = call(sock, "status", {"vars": sample}) or []
    return len(res) == len(sample) and all(len(r) == 3 or r[3] == 0 for r in res)


def device():
    port = free_port()
    p = run.spawn([PEER, "device", str(port), os.path.join(WORK, "device.stats")], WORK)
    if not listening(port):
        raise RuntimeError("the libmodbus device did not come up")
    return p, port


def chain(port, count):
    """drv_netbus polling count holding registers every second and core watching them all."""
    nodes = (["host", "port", "timeout", "slave"],
             [["127.0.0.1", port, 3000, 1 + i] for i in range((count + PER_SLAVE - 1) // PER_SLAVE)])
    drv, drv_root = run.daemon("drv_netbus_%d" % count, "drv_netbus", ["name", "nodeid", "period", "reg_addr"],
                               [["v%d" % i, i // PER_SLAVE, 1000, i % PER_SLAVE] for i in range(count)], nodes=nodes)
    core, core_root = run.daemon("core_%d" % count, "core", ["name", "nodeid", "varid", "watch"],
                                 [["c%d" % i, 0, i, 1] for i in range(count)],
                                 [{"name": "drv_netbus", "unix_socket": os.path.join(drv_root, "drv_netbus.us"),
                                   "timeout": 5000}], (["name"], [["drv_netbus"]]))
    core_sock = os.path.join(core_root, "core.us")
    try:
        if not wait_for(lambda: os.path.exists(core_sock) and polled(core_sock, count), 120):
            print("warning: core did not show the values of %d variables" % count, file=sys.stderr)
        time.sleep(2)
        return {"drv_netbus": memory_mb(drv.pid), "core": memory_mb(core.pid)}
    finally:
        stop_process(core)
        stop_process(drv)


def alone(program, keys, row, count, services=None):
    proc, root = run.daemon("%s_%d" % (program, count), program, keys, [row(i) for i in range(count)], services)
    sock = os.path.join(root, program + ".us")
    try:
        if not wait_for(lambda: loaded(sock, count), 120):
            print("warning: %s did not load %d variables" % (program, count), file=sys.stderr)
        time.sleep(2)
        return {program: memory_mb(proc.pid)}
    finally:
        stop_process(proc)


def main():
    os.makedirs(WORK, exist_ok=True)
    dev, port = device()
    got = {}  # (program, count) -> (rss, private, pss) in MB
    try:
        for n in COUNTS:
            steps = [chain(port, n),
                     alone("drv_calc", ["name", "calc", "period", "max"], lambda i: ["g%d" % i, "incr", 1000, 1e9], n,
                           [{"name": "core", "unix_socket": "no_core.us", "timeout": 1000}])]
            for step in steps:
                got.update({(p, n): m for p, m in step.items()})
    finally:
        stop_process(dev)
    print("%-11s | %9s | %7s | %11s | %7s | %s" % ("daemon", "variables", "RSS MB", "private MB", "PSS MB",
                                                   "bytes/variable (private above idle)"))
    for program in ("core", "drv_netbus", "drv_calc"):
        idle = got.get((program, COUNTS[0]))
        for n in COUNTS:
            m = got.get((program, n))
            if not m:
                continue
            per = "-" if n == COUNTS[0] or not idle else "%.0f" % ((m[1] - idle[1]) * 2 ** 20 / n)
            print("%-11s | %9d | %7.1f | %11.1f | %7.1f | %s" % (program, n, m[0], m[1], m[2], per))


main()
