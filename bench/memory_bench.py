#!/usr/bin/python3
"""The memory half of bench/run.sh: resident (RSS), private and proportional (PSS) memory of
every daemon that loads a variable file, idle (6 variables) and with 10^4, 10^5 and 10^6
variables, and the bytes each variable adds (private memory above idle, divided by the count),
which stay flat when growth is linear. drv_netbus polls the libmodbus device on loopback
with core following every variable; drv_calc (generators) runs alone.
Every process it starts is written to the pid file first, so the runner's trap can stop
what an interrupted run leaves behind.

Usage: memory_bench.py BUILD_DIR PEER WORK_DIR PID_FILE"""
import json
import os
import shutil
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "system"))
from daemon_util import Bnry, free_port, stop_process, wait_for  # noqa: E402

BUILD, PEER, WORK, PIDS = (os.path.abspath(a) for a in sys.argv[1:5])
SIGNATURE = "0" * 64
COUNTS = (6, 10 ** 4, 10 ** 5, 10 ** 6)
PER_SLAVE = 50000  # registers a slave of the bench device is polled for


def spawn(args, cwd, out=subprocess.DEVNULL):
    p = subprocess.Popen(args, cwd=cwd, stdout=out, stderr=subprocess.STDOUT)
    with open(PIDS, "a") as f:
        f.write("%d\n" % p.pid)
    return p


def memory(pid):
    """(RSS, private, PSS) in kB from smaps_rollup."""
    got = {}
    with open("/proc/%d/smaps_rollup" % pid) as f:
        for line in f:
            parts = line.split()
            if len(parts) == 3 and parts[2] == "kB":
                got[parts[0].rstrip(":")] = int(parts[1])
    return got.get("Rss", 0), got.get("Private_Clean", 0) + got.get("Private_Dirty", 0), got.get("Pss", 0)


def daemon(tag, program, keys, rows, nodes=None, services=None, **config):
    """The program copied into a directory of its own with its table and configuration."""
    root = os.path.join(WORK, "%s_%s" % (program, tag))
    os.makedirs(root)
    exe = shutil.copy(os.path.join(BUILD, "backend", program, program), root)
    table = {"signature": SIGNATURE, "keys": {"vars": keys, "nodes": nodes[0] if nodes else []},
             "rows": {"vars": rows, "nodes": nodes[1] if nodes else []}}
    with open(os.path.join(root, "vars.json"), "w") as f:
        json.dump(table, f)
    with open(os.path.join(root, "services.json"), "w") as f:
        json.dump(services or [], f)
    conf = dict(vars_file="vars.json", listen_tcp_port=0, logger_enabled=0)
    conf.update(config)
    with open(os.path.join(root, "config.cfg"), "w") as f:
        f.write("".join("%s=%s\n" % kv for kv in conf.items()))
    return spawn([exe], root), os.path.join(root, program + ".us")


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
    p = spawn([PEER, "device", str(port), os.path.join(WORK, "device.stats")], WORK)

    def up():
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return True
        except OSError:
            return False

    if not wait_for(up, 5):
        raise RuntimeError("the libmodbus device did not come up")
    return p, port


def chain(port, count):
    """drv_netbus polling count holding registers every second and core watching them all."""
    nodes = (["host", "port", "timeout", "slave"],
             [["127.0.0.1", port, 3000, 1 + i] for i in range((count + PER_SLAVE - 1) // PER_SLAVE)])
    drv, drv_sock = daemon(count, "drv_netbus", ["name", "nodeid", "period", "reg_addr"],
                           [["v%d" % i, i // PER_SLAVE, 1000, i % PER_SLAVE] for i in range(count)], nodes)
    core, core_sock = daemon(count, "core", ["name", "nodeid", "varid", "watch"],
                             [["c%d" % i, 0, i, 1] for i in range(count)], (["name"], [["drv_netbus"]]),
                             [{"name": "drv_netbus", "unix_socket": drv_sock, "timeout": 5000}])
    try:
        if not wait_for(lambda: os.path.exists(core_sock) and polled(core_sock, count), 120):
            print("warning: core did not show the values of %d variables" % count, file=sys.stderr)
        time.sleep(2)
        return {"drv_netbus": memory(drv.pid), "core": memory(core.pid)}
    finally:
        stop_process(core)
        stop_process(drv)


def alone(program, keys, row, count, services=None):
    proc, sock = daemon(count, program, keys, [row(i) for i in range(count)], services=services)
    try:
        if not wait_for(lambda: loaded(sock, count), 120):
            print("warning: %s did not load %d variables" % (program, count), file=sys.stderr)
        time.sleep(2)
        return {program: memory(proc.pid)}
    finally:
        stop_process(proc)


def main():
    os.makedirs(WORK, exist_ok=True)
    dev, port = device()
    got = {}  # (program, count) -> (rss, private, pss)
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
            per = "-" if n == COUNTS[0] or not idle else "%.0f" % ((m[1] - idle[1]) * 1024 / n)
            print("%-11s | %9d | %7.1f | %11.1f | %7.1f | %s" % (program, n, m[0] / 1024, m[1] / 1024,
                                                                 m[2] / 1024, per))


main()
