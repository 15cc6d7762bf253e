#!/usr/bin/python3
"""Figures of the daemons that gateway_bench.py does not run, one case per call, each beside a
reference measured in the same run where one exists:
  trends      test driver -> core -> trends, 10^4 variables at 100 ms (logger off, and the
              example's log settings), at 10 ms, and 10^5 variables at 100 ms: rows recorded
              per second (the growth of the trend files) beside the rows due, trends' CPU share
              and its CPU a row beside SQLite inserting the same rows (trends_bench, one
              transaction per 10^4 rows), without an index and with an index on time (what a
              read by time needs), the three taking turns
  trends_previous   trends' CPU a row at 10^4 and 10^5 variables at 100 ms, beside the same
              chain of the build tree PREVIOUS of an earlier COMMIT, in turns, three rounds
  drv_shell   10^4 variables reading one command through the command cache, and 100
              variables each running its own command, all every 100 ms: reads per second (each
              read gives a new value) and CPU
  drv_locate  a gpsd-like TCP peer writing TPV reports as fast as they are taken: reports per
              second through drv_locate, beside gpspipe (gpsd's own client) on the same peer
  callcon     one call per process against a driver's "info" over the UNIX socket and over
              WebSocket, beside redis-cli PING per process (when redis is installed); a
              process start (/bin/true, and the shell command) is shown as the floor
Prints "measure | value | unit | reference | ratio" lines.

Usage: daemons_bench.py trends|drv_shell|drv_locate|callcon BUILD_DIR WORK_DIR [PID_FILE]
       daemons_bench.py trends_previous BUILD_DIR WORK_DIR PID_FILE PREVIOUS COMMIT"""
import json
import os
import shutil
import socket
import subprocess
import sys
import threading
import time

from bench_util import CLIENT_CPU, OTHER_CPUS, PINNED, SERVER_CPU, Daemons, Subscriber, beside, cpu_seconds, fmt, pin

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "system"))
from daemon_util import free_port, stop_process, wait_for  # noqa: E402

CASE = sys.argv[1]
BUILD, WORK = (os.path.abspath(a) for a in sys.argv[2:4])
WINDOW = 5.0
run = Daemons(BUILD, WORK, sys.argv[4] if len(sys.argv) > 4 else None)


def daemon(name, program, keys, rows, services=None, nodes=((), ()), **config):
    """bench_util's daemon, up once its socket is there; services are (name, directory) pairs
    of sibling directories."""
    if services is not None:
        services = [{"name": n, "unix_socket": "../%s/%s.us" % (d, n), "timeout": 2000} for n, d in services]
    p, root = run.daemon(name, program, keys, rows, services, nodes, **config)
    sock = os.path.join(root, program + ".us")
    if not wait_for(lambda: os.path.exists(sock), 20):
        raise RuntimeError("%s did not come up" % name)
    return p, root


def measure(count, pid, seconds=WINDOW):
    """(units of count() per second, CPU share of pid) over a window."""
    n0, c0, t0 = count(), cpu_seconds(pid), time.monotonic()
    time.sleep(seconds)
    dt = time.monotonic() - t0
    return (count() - n0) / dt, (cpu_seconds(pid) - c0) / dt


def row(measure_, value, unit, ref=None, ref_text=""):
    print("%-62s | %10s | %-11s | %-56s | %s" % (
        measure_, fmt(value), unit, "%s (%s)" % (fmt(ref), ref_text) if ref else "-",
        "%.2f" % (value / ref) if ref and value == value else "-"), flush=True)


def gbench(path, filt):
    if not os.path.exists(path):
        return {}
    out = subprocess.run([path, "--benchmark_format=json", "--benchmark_min_time=0.3", "--benchmark_filter=" + filt],
                         capture_output=True, text=True, timeout=120, cwd=WORK).stdout
    return {b["name"]: b for b in json.loads(out)["benchmarks"]}


def process_rate(argv, seconds=3.0):
    """Runs of a program one after another per second: what this machine takes to start one."""
    n, t0 = 0, time.monotonic()
    while time.monotonic() - t0 < seconds:
        subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True, timeout=10)
        n += 1
    return n / (time.monotonic() - t0)


def trends_case(count, period, build=None, turn="", **log):
    """Rows recorded a second and trends' CPU share, the programs of build (by default the run's)
    pinned as bench_util says (trends on a CPU of its own); turn tells the directories apart."""
    tag = "tr%d_%d%s%s" % (count, period, "_log" if log else "", turn)
    # Every program at a 10 ms loop, so changes leave the test driver as often as they occur.
    drv, _ = daemon(tag + "_drv", "test_driver", ["name", "step", "period"],
                    [["d%d" % i, 1, period] for i in range(count)], build=build, log_hooks=0, poll_interval=10)
    c, _ = daemon(tag + "_core", "core", ["name", "nodeid", "varid", "watch"],
                  [["c%d" % i, 0, i, 1] for i in range(count)], [("test_driver", tag + "_drv")],
                  (["name"], [["test_driver"]]), build=build, poll_interval=10)
    data = os.path.join(WORK, tag + "_trends", "data")
    tr, _ = daemon(tag + "_trends", "trends", ["varid", "name"], [[i, "c%d" % i] for i in range(count)],
                   [("core", tag + "_core")], build=build, trends_dir="data", poll_interval=10, **log)
    for p, cpus in ((drv, OTHER_CPUS), (c, OTHER_CPUS), (tr, SERVER_CPU)):
        pin(p.pid, cpus)
    names = [os.path.join(data, "c%d" % i) for i in range(count)]

    def rows():
        total = 0
        for n in names:
            try:
                total += os.stat(n).st_size
            except OSError:
                pass
        return total // 16  # one row is 16 bytes

    wait_for(lambda: rows() >= 2 * count, 60)
    time.sleep(3)
    rate, cpu = measure(rows, tr.pid)
    run.stop()
    shutil.rmtree(data)  # the next case's files start from an empty directory too
    return rate, cpu


SQLITE_REFS = (("no_index", "SQLite inserts, 10^4 a transaction, no index"),
               ("time_index", "SQLite inserts, 10^4 a transaction, index on time"))


def sqlite_us_per_row():
    """CPU microseconds a row of SQLite inserting 10^4 rows a transaction, by SQLITE_REFS name."""
    b = gbench(os.path.join(BUILD, "backend", "trends", "trends_bench"), "BM_SqliteRecord")
    # ms of one transaction of 10^4 rows
    return {name: b["BM_SqliteRecord/%s/real_time" % name]["cpu_time"] * 1000 / 10000
            for name, _ in SQLITE_REFS if "BM_SqliteRecord/%s/real_time" % name in b}


# The example gateway's log settings: the logger on, the per-file write line off.
EXAMPLE_LOG = dict(logger_enabled=1, log_write=0)


def trends():
    # SQLite measured before each case: the two take turns on a shared machine. TRENDS_CASES
    # ("0 3", case numbers from 0) runs only some of them.
    cases = ((10000, 100, {}, "logger off"), (10000, 100, EXAMPLE_LOG, "example's log"),
             (10000, 10, {}, "logger off"), (100000, 100, {}, "logger off"))
    pick = os.environ.get("TRENDS_CASES")
    for count, period, log, label in [cases[int(k)] for k in pick.split()] if pick else cases:
        refs = sqlite_us_per_row()
        rate, cpu = trends_case(count, period, **log)
        what = "trends 10^%d vars changing every %d ms, %s" % (len(str(count)) - 1, period, label)
        due = count * 1000 / period
        row(what + ": rows recorded", rate, "rows/s", due, "rows due")
        row(what + ": CPU", 100 * cpu, "% of a core")
        for name, text in SQLITE_REFS:
            row(what + ": CPU a row", 1e6 * cpu / rate if rate else float("nan"), "us", refs.get(name), text)


def trends_previous(previous, commit, rounds=3):
    """trends' CPU a row of this build and of previous in turns, each turn its whole chain, the
    one that went first going second in the next round."""
    pin(0, CLIENT_CPU)
    for count in (10000, 100000):
        got = {None: [], previous: []}
        for r in range(rounds):
            for build in list(got)[::1 - 2 * (r % 2)]:
                rate, cpu = trends_case(count, 100, build, "_%d_%d" % (r, build is None))
                got[build].append((1e6 * cpu / rate if rate else float("nan"), rate))
        what = "trends 10^%d vars changing every 100 ms, %spinned" % (len(str(count)) - 1, "" if PINNED else "not ")
        for i, (measure_, unit) in enumerate((("CPU a row", "us"), ("rows recorded", "rows/s"))):
            measure_, ours, prev, text = beside("%s: %s" % (what, measure_), *([t[i] for t in got[b]] for b in got),
                                                commit)
            row(measure_, ours, unit, prev, text)


def drv_shell():
    def case(tag, rows_):
        p, root = daemon(tag, "drv_shell", ["name", "readonly", "read", "period", "timeout", "cache"], rows_,
                         poll_interval=10)
        sub = Subscriber(os.path.join(root, "drv_shell.us"))
        wait_for(lambda: sub.rows >= len(rows_), 20)
        time.sleep(2)
        result = measure(lambda: sub.rows, p.pid)
        sub.stop()
        stop_process(p)
        return result

    # Nanoseconds: every run of the command gives every reader a new value. A cache shorter
    # than the period makes each pass run the command once for all its readers.
    shared, shared_cpu = case("shell_cache", [["s%d" % i, 1, "date +%s%N", 100, 2000, 50] for i in range(10000)])
    # A thread and a process a command: 10^3 runs a second is what a gateway may ask at most.
    own, own_cpu = case("shell_own", [["s%d" % i, 1, "date +%%s%%N #%d" % i, 100, 2000, 0] for i in range(100)])
    row("drv_shell 10^4 vars sharing a command through the cache", shared, "reads/s", 10000 / 0.1, "reads due")
    row("drv_shell 10^4 vars through the cache: CPU", 100 * shared_cpu, "% of a core")
    row("drv_shell 100 vars, a command each", own, "reads/s", 100 / 0.1, "reads due")
    row("  the same command run one after another", process_rate(["/bin/sh", "-c", "date +%s%N"]), "runs/s")
    row("drv_shell 100 vars, a command each: CPU", 100 * own_cpu, "% of a core")


class GpsPeer:
    """A gpsd-like TCP server: after the watch request of a client it writes TPV reports back
    to back; sent counts the bytes the client has taken (TCP holds back the rest)."""

    def __init__(self):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(4)
        self.port = self.listener.getsockname()[1]
        reports = [('{"class":"TPV","device":"/dev/ttyS0","mode":3,"time":"2024-05-01T12:35:%02d.000Z",'
                    '"lat":48.%06d,"lon":11.%06d,"alt":545.4,"speed":0.%03d,"track":84.4}\r\n'
                    % (i % 60, i, 2 * i, i % 1000)).encode() for i in range(4096)]
        self.size = sum(len(r) for r in reports) / len(reports)
        self.block = b"".join(reports)
        self.sent, self.running = 0, True
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        self.listener.settimeout(0.2)
        while self.running:
            try:
                conn, _ = self.listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            conn.settimeout(1)
            try:
                conn.recv(4096)  # the watch request
                while self.running:
                    self.sent += conn.send(self.block)
            except OSError:
                pass
            conn.close()

    def reports(self):
        return self.sent / self.size

    def close(self):
        self.running = False
        self.listener.close()


def drv_locate():
    peer = GpsPeer()
    keys = ["name", "nodeid", "class", "parameter"]
    rows_ = [["lat", 0, "TPV", "lat"], ["lon", 0, "TPV", "lon"], ["speed", 0, "TPV", "speed"], ["time", 0]]
    p, _ = daemon("locate", "drv_locate", keys, rows_, nodes=(["host", "port", "timeout"],
                                                               [["127.0.0.1", peer.port, 2000]]))
    wait_for(lambda: peer.sent > 0, 10)
    time.sleep(1)
    ours, cpu = measure(peer.reports, p.pid)
    stop_process(p)
    peer.close()
    ref = None
    if shutil.which("gpspipe"):
        peer = GpsPeer()
        g = run.spawn(["gpspipe", "-w", "127.0.0.1:%d" % peer.port])
        wait_for(lambda: peer.sent > 0, 10)
        time.sleep(1)
        ref = measure(peer.reports, g.pid)[0]
        stop_process(g)
        peer.close()
    row("drv_locate TPV reports from a gpsd-like peer", ours, "reports/s", ref, "gpspipe -w, same peer")
    row("drv_locate taking reports: CPU", 100 * cpu, "% of a core")


def callcon():
    port = free_port()
    _, root = daemon("callcon_drv", "test_driver", ["name"], [["d%d" % i] for i in range(10)], log_hooks=0,
                     listen_tcp_port=1, tcp_port=port)
    exe = os.path.join(BUILD, "backend", "callcon", "callcon")

    ref, ref_text = None, ""
    if shutil.which("redis-server") and shutil.which("redis-cli"):
        sock = os.path.join(WORK, "redis.sock")
        run.spawn(["redis-server", "--port", "0", "--unixsocket", sock, "--save", "", "--appendonly", "no",
               "--dir", WORK])
        if wait_for(lambda: os.path.exists(sock), 5):
            ref, ref_text = process_rate(["redis-cli", "-s", sock, "PING"]), "redis-cli PING, a process a call"
    unix = process_rate([exe, "unix://" + os.path.join(root, "test_driver.us"), "info"])
    ws = process_rate([exe, "ws://127.0.0.1:%d" % port, "info"])
    row("callcon \"info\" over the UNIX socket, a process a call", unix, "calls/s", ref, ref_text)
    row("callcon \"info\" over WebSocket, a process a call", ws, "calls/s", ref, ref_text)
    row("  /bin/true, a process a call", process_rate(["/bin/true"]), "runs/s")


def main():
    os.makedirs(WORK, exist_ok=True)
    if CASE == "trends_previous":
        trends_previous(os.path.abspath(sys.argv[5]), sys.argv[6])
        return
    {"trends": trends, "drv_shell": drv_shell, "drv_locate": drv_locate, "callcon": callcon}[CASE]()


try:
    main()
finally:
    run.stop()
