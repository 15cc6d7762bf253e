#!/usr/bin/python3
"""The memory half of bench/run.sh: resident (RSS), private and proportional (PSS) memory of
every daemon that loads a variable file, idle (6 variables) and with 10^4, 10^5 and 10^6
variables, and the bytes each variable adds (private memory above idle, divided by the count),
which stay flat when growth is linear. drv_netbus polls the libmodbus device on loopback
with core following every variable and bus_export serving every one of them; drv_alert's
alarms read core variables that a test driver changes, each change flipping its alarm, with
core following the alarms too (alarms that never had a value hold less); the other daemons
run alone. After the largest table each daemon but core and drv_netbus reloads a
table of 6 rows, and the row "-> 6" shows what it kept of the large one.
Every process it starts is written to the pid file first, so the runner's trap can stop
what an interrupted run leaves behind.

Usage: memory_bench.py BUILD_DIR PEER WORK_DIR PID_FILE"""
import json
import os
import socket
import struct
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "system"))
from bench_util import SIGNATURE, Daemons, memory_mb  # noqa: E402
from daemon_util import call_once, free_port, listening, stop_process, wait_for  # noqa: E402

BUILD, PEER, WORK, PIDS = (os.path.abspath(a) for a in sys.argv[1:5])
COUNTS = (6, 10 ** 4, 10 ** 5, 10 ** 6)
SMALL = COUNTS[0]
PER_SLAVE = 50000  # registers a slave of the bench device (and a unit of bus_export) holds
PROGRAMS = ("core", "drv_netbus", "bus_export", "trends", "drv_calc", "drv_alert", "drv_shell", "drv_locate")
run = Daemons(BUILD, WORK, PIDS)


def answer(sock, method, params=None):
    try:
        return call_once(sock, method, params)
    except (OSError, ValueError, EOFError):
        return {}


def call(sock, method, params=None):
    return answer(sock, method, params).get("result")


def loaded(sock, count):
    info = call(sock, "info") if os.path.exists(sock) else None
    return isinstance(info, dict) and info.get("vars") == count


def polled(sock, count):
    """Every variable of a sample spread over the table has a value and no error."""
    sample = sorted({i * (count - 1) // 99 for i in range(100)})
    res = call(sock, "status", {"vars": sample}) or []
    return len(res) == len(sample) and all(len(r) == 3 or r[3] == 0 for r in res)


def trends_rows(sock, count):
    """trends has the row count - 1 and no row count ("write" of a row outside the table fails)."""
    def has(row):
        return "result" in answer(sock, "write", [row, 1, 0, 0])
    return os.path.exists(sock) and has(count - 1) and not has(count)


def register(port, i, fc=3, value=1):
    """bus_export's answer to a Modbus request for the holding register of variable i (fc 3:
    read it, 6: write value): None when there is none, else the exception code (0: none)."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=2) as s:
            s.sendall(struct.pack(">HHHBBHH", 1, 0, 6, 1 + i // PER_SLAVE, fc, i % PER_SLAVE, value))
            got = s.recv(64)
    except OSError:
        return None
    if len(got) < 9:
        return None
    return (got[8] if got[7] & 0x80 else 0), got[9:11]


def exported(port, count):
    """bus_export serves the table's last variable and nothing after it: a write of its own value
    is echoed (no "set" goes to the core), one past it is refused (unmapped reads answer 0)."""
    def write_back(i):
        read = register(port, i)
        return read and not read[0] and register(port, i, 6, struct.unpack(">H", read[1])[0])
    last, past = write_back(count - 1), write_back(count)
    return bool(last) and last[0] == 0 and bool(past) and past[0] == 2


def shrink(root, keys, row, ready):
    """Replaces the table with SMALL rows and waits for ready; False when it did not come."""
    table = {"signature": SIGNATURE, "keys": {"vars": keys, "nodes": []},
             "rows": {"vars": [row(i) for i in range(SMALL)]}}
    path = os.path.join(root, "vars.json")
    with open(path + ".tmp", "w") as f:
        json.dump(table, f)
    os.replace(path + ".tmp", path)
    return wait_for(ready, 60)


def settle(what, ready, count):
    if not wait_for(ready, 120):
        print("warning: %s did not load %d variables" % (what, count), file=sys.stderr)
    time.sleep(2)


def device():
    port = free_port()
    p = run.spawn([PEER, "device", str(port), os.path.join(WORK, "device.stats")], WORK)
    if not listening(port):
        raise RuntimeError("the libmodbus device did not come up")
    return p, port


def chain(port, count):
    """drv_netbus polling count holding registers every second, core watching them all and
    bus_export serving them (unit 1 + i / PER_SLAVE)."""
    nodes = (["host", "port", "timeout", "slave"],
             [["127.0.0.1", port, 3000, 1 + i] for i in range((count + PER_SLAVE - 1) // PER_SLAVE)])
    drv, drv_root = run.daemon("drv_netbus_%d" % count, "drv_netbus", ["name", "nodeid", "period", "reg_addr"],
                               [["v%d" % i, i // PER_SLAVE, 1000, i % PER_SLAVE] for i in range(count)], nodes=nodes)
    core, core_root = run.daemon("core_%d" % count, "core", ["name", "nodeid", "varid", "watch"],
                                 [["c%d" % i, 0, i, 1] for i in range(count)],
                                 [{"name": "drv_netbus", "unix_socket": os.path.join(drv_root, "drv_netbus.us"),
                                   "timeout": 5000}], (["name"], [["drv_netbus"]]))
    core_sock = os.path.join(core_root, "core.us")
    mb_port = free_port()
    keys = ["varid", "name", "slave", "reg_addr"]
    row = lambda i: [i, "e%d" % i, 1 + i // PER_SLAVE, i % PER_SLAVE]  # noqa: E731
    export, export_root = run.daemon("bus_export_%d" % count, "bus_export", keys, [row(i) for i in range(count)],
                                     [{"name": "core", "unix_socket": core_sock, "timeout": 5000}],
                                     modbus_port=mb_port)
    try:
        settle("core", lambda: os.path.exists(core_sock) and polled(core_sock, count), count)
        settle("bus_export", lambda: exported(mb_port, count), count)
        got = {"drv_netbus": [memory_mb(drv.pid)], "core": [memory_mb(core.pid)],
               "bus_export": [memory_mb(export.pid)]}
        if count == COUNTS[-1]:
            shrink(export_root, keys, row, lambda: exported(mb_port, SMALL))
            time.sleep(2)
            got["bus_export"].append(memory_mb(export.pid))
        return got
    finally:
        for p in (export, core, drv):
            stop_process(p)


def alone(program, keys, row, count, services=None, ready=None, nodes=((), ())):
    proc, root = run.daemon("%s_%d" % (program, count), program, keys, [row(i) for i in range(count)], services,
                            nodes)
    sock = os.path.join(root, program + ".us")
    ready = ready or (lambda sock, n: loaded(sock, n))
    try:
        settle(program, lambda: ready(sock, count), count)
        got = [memory_mb(proc.pid)]
        if count == COUNTS[-1]:
            if not shrink(root, keys, row, lambda: ready(sock, SMALL)):
                print("warning: %s did not reload %d variables" % (program, SMALL), file=sys.stderr)
            time.sleep(2)
            got.append(memory_mb(proc.pid))
        return {program: got}
    finally:
        stop_process(proc)


def alert_live(count):
    """drv_alert with count alarms over core variables that a test driver changes, each change
    flipping its alarm, and core following the alarms as well; measured once every alarm has
    changed at least twice (payloads, action times and users' fields as a running site has)."""
    period = max(1000, count // 100)  # at most 10^5 changes a second
    drv, drv_root = run.daemon("alert_drv_%d" % count, "test_driver", ["name", "step", "period"],
                               [["d%d" % i, 1, period] for i in range(count)], log_hooks=0)
    core_sock = os.path.join(WORK, "alert_core_%d" % count, "core.us")
    keys = ["name", "signal", "setpoint", "condition", "class"]
    row = lambda i: ["a%d" % i, "$%d %% 2" % i, "0", "nz", 2]  # noqa: E731
    alert, root = run.daemon("drv_alert_%d" % count, "drv_alert", keys, [row(i) for i in range(count)],
                             [{"name": "core", "unix_socket": core_sock, "timeout": 2000}])
    sock = os.path.join(root, "drv_alert.us")
    core, _ = run.daemon("alert_core_%d" % count, "core", ["name", "nodeid", "varid", "watch"],
                         [["c%d" % i, 0, i, 1] for i in range(count)] + [["h%d" % i, 1, i, 1] for i in range(count)],
                         [{"name": "test_driver", "unix_socket": os.path.join(drv_root, "test_driver.us"),
                           "timeout": 2000},
                          {"name": "drv_alert", "unix_socket": sock, "timeout": 2000}],
                         (["name"], [["test_driver"], ["drv_alert"]]))

    def changed_twice(sock, n):
        info = call(sock, "info") if os.path.exists(sock) else None
        return isinstance(info, dict) and info.get("vars") == n and info.get("changes", 0) >= 2 * n

    try:
        settle("drv_alert", lambda: changed_twice(sock, count), count)
        got = [memory_mb(alert.pid)]
        if count == COUNTS[-1]:
            if not shrink(root, keys, row, lambda: loaded(sock, SMALL)):
                print("warning: drv_alert did not reload %d variables" % SMALL, file=sys.stderr)
            time.sleep(2)
            got.append(memory_mb(alert.pid))
        return {"drv_alert": got}
    finally:
        for p in (core, alert, drv):
            stop_process(p)


def steps(port, n):
    no_core = [{"name": "core", "unix_socket": "no_core.us", "timeout": 1000}]
    gps = (["host", "port", "timeout"], [["127.0.0.1", free_port(), 10000]])
    return [lambda: chain(port, n),
            lambda: alone("trends", ["varid", "name"], lambda i: [i, "t%d" % i], n, no_core, trends_rows),
            lambda: alone("drv_calc", ["name", "calc", "period", "max"], lambda i: ["g%d" % i, "incr", 1000, 1e9], n,
                          no_core),
            lambda: alert_live(n),
            # One shared read a day: every variable's read is the same command, run once by the cache.
            lambda: alone("drv_shell", ["name", "read", "period", "write"],
                          lambda i: ["s%d" % i, "echo 1", 86400000, "true"], n),
            lambda: alone("drv_locate", ["name", "nodeid", "class", "parameter"],
                          lambda i: ["l%d" % i, 0, "TPV", "lat"], n, nodes=gps)]


def main():
    os.makedirs(WORK, exist_ok=True)
    dev, port = device()
    got = {}  # (program, count) -> [(rss, private, pss) in MB, after the reload to SMALL]
    try:
        for n in COUNTS:
            for step in steps(port, n):
                got.update({(p, n): m for p, m in step().items()})
    finally:
        stop_process(dev)
    print("%-11s | %9s | %7s | %11s | %7s | %s" % ("daemon", "variables", "RSS MB", "private MB", "PSS MB",
                                                   "bytes/variable (private above idle)"))
    for program in PROGRAMS:
        idle = got.get((program, SMALL))
        for n in COUNTS:
            m = got.get((program, n))
            if not m:
                continue
            per = "-" if n == SMALL or not idle else "%.0f" % ((m[0][1] - idle[0][1]) * 2 ** 20 / n)
            print("%-11s | %9d | %7.1f | %11.1f | %7.1f | %s" % ((program, n) + m[0] + (per,)))
            if len(m) > 1:
                print("%-11s | %9s | %7.1f | %11.1f | %7.1f | %s" % ((program, "-> %d" % SMALL) + m[1] + ("-",)))


main()
