#!/usr/bin/python3
"""The soak run behind bench/soak.sh: every daemon of the example gateway under a steady load
for a long time, watched for growth of memory and open descriptors.

A libmodbus device whose registers change at every read is polled by drv_netbus (N holding
registers at 100 ms); core follows them together with drv_calc's expressions and counters,
drv_alert's alarms (every change flips one) and drv_shell's commands; trends records every core
variable (its cleaner trims the directory every few minutes); bus_export serves the device's
variables to a Modbus client that reads all of them every 100 ms and reconnects every minute;
journal streams every daemon's log lines to a subscriber. A prober connects to each daemon
every few seconds, asks "info" and hangs up, so connection set-up and tear-down are soaked
too, and trends answers a "read" each time.

After settling, the RSS and open descriptors of each daemon are taken (median of a few
samples), again at the end, and every 10 s in between (kept in WORK/samples.csv). RSS swings
with the buffers of a busy moment and keeps the high-water mark of a burst, so its verdict rests
on the least-squares line through the samples of the run's second half: growth is that line's
slope over the whole run beyond the tolerance (a leak rises all along; a burst's step does not
go on). Descriptors grow when the end's fewest exceed the start's. The verdict names each
daemon that grew and each that died; exit status 0 when nothing grew.

Usage: soak.py BUILD_DIR PEER WORK_DIR [--minutes M] [--settle S] [--vars N] [--tolerance PCT]
               [--slack KB] [--pids FILE]"""
import argparse
import json
import os
import shutil
import signal
import socket
import statistics
import struct
import subprocess
import sys
import threading
import time

from bench_util import BnryClient, cpu_seconds

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "system"))
from daemon_util import free_port, stop_process, wait_for  # noqa: E402

SIG = "0" * 64
CALC, ALERT, SHELL = 1000, 1000, 20  # drv_calc, drv_alert and drv_shell variables
# Start order of the example gateway: drivers before core, core before the programs that follow it.
ORDER = ["drv_netbus", "drv_shell", "core", "drv_calc", "drv_alert", "trends", "bus_export", "journal"]

args = None
procs = {}  # name -> Popen
stopping = threading.Event()
quiet = threading.Event()  # set while descriptors are counted: no probe connection then


def spawn(argv, cwd, out):
    p = subprocess.Popen(argv, cwd=cwd, stdout=open(out, "a"), stderr=subprocess.STDOUT)
    if args.pids:
        with open(args.pids, "a") as f:
            f.write("%d\n" % p.pid)
    return p


def daemon(name, keys, rows, nodes=((), ()), services=None, **config):
    """A program in WORK/NAME with its variable file and configuration: the daemons' directories
    are siblings, as on an installed tree, so journal finds their logs and sockets are
    ../NAME/NAME.us."""
    root = os.path.join(args.work, name)
    os.makedirs(root)
    shutil.copy(os.path.join(args.build, "backend", name, name), root)
    if keys is not None:
        with open(os.path.join(root, "vars.json"), "w") as f:
            json.dump({"signature": SIG, "keys": {"vars": keys, "nodes": list(nodes[0])},
                       "rows": {"vars": rows, "nodes": list(nodes[1])}}, f)
    if services is not None:
        with open(os.path.join(root, "services.json"), "w") as f:
            json.dump([{"name": s, "unix_socket": "../%s/%s.us" % (s, s), "timeout": 2000} for s in services], f)
    conf = dict(listen_tcp_port=0, logger_enabled=1, logger_print=0)
    if keys is not None:
        conf["vars_file"] = "vars.json"
    conf.update(config)
    with open(os.path.join(root, "config.cfg"), "w") as f:
        f.write("".join("%s=%s\n" % kv for kv in conf.items()))
    return root


def sock_of(name):
    return os.path.join(args.work, name, name + ".us")


def configure(device_port, modbus_port):
    n = args.vars
    # drv_netbus: one slave of the device, N holding registers every 100 ms.
    # Programs that log a line per variable and change keep that channel off at this rate.
    daemon("drv_netbus", ["name", "nodeid", "period", "reg_addr"], [["v%d" % i, 0, 100, i] for i in range(n)],
           (["host", "port", "timeout", "slave"], [["127.0.0.1", device_port, 1000, 1]]), log_app=0)
    # drv_shell: half the variables share one command through the cache, half run their own.
    daemon("drv_shell", ["name", "readonly", "read", "period", "timeout", "cache"],
           [["s%d" % i, 1, "cut -d . -f 1 /proc/uptime" if i % 2 else "echo %d" % i, 1000, 2000, 500]
            for i in range(SHELL)])
    # drv_calc over the device's variables (core indexes 0..N-1): expressions, a tenth of them counters.
    daemon("drv_calc", ["name", "expr", "counter", "min"],
           [["k%d" % i, "$%d * 2 + 1" % (i * n // CALC), 1 if i % 10 == 0 else 0, 0] for i in range(CALC)],
           services=["core"], save_values=1, values_save_interval=1000, log_app=0)
    # drv_alert: every change of its signal flips an alarm; a summary over all of them.
    daemon("drv_alert", ["name", "nodeid", "signal", "setpoint", "condition", "class", "acknowledge", "type"],
           [["a%d" % i, 0, "$%d %% 2" % (i * n // ALERT), "0", "nz", 2, 0, 0] for i in range(ALERT)] +
           [["alarms", 0, {}, {}, {}, {}, {}, 1]],
           (["name"], [["plant"]]), services=["core"], save_values=1, values_save_interval=1000, log_app=0)
    core_rows = ([["c%d" % i, 0, i, 1] for i in range(n)] + [["k%d" % i, 1, i, 1] for i in range(CALC)] +
                 [["a%d" % i, 2, i, 1] for i in range(ALERT + 1)] + [["s%d" % i, 3, i, 1] for i in range(SHELL)])
    daemon("core", ["name", "nodeid", "varid", "watch"], core_rows,
           (["name"], [["drv_netbus"], ["drv_calc"], ["drv_alert"], ["drv_shell"]]),
           services=["drv_netbus", "drv_calc", "drv_alert", "drv_shell"])
    # trends records every core variable; its cleaner keeps the directory under 1 GB.
    daemon("trends", ["varid", "name"], [[i, r[0]] for i, r in enumerate(core_rows)], services=["core"],
           trends_dir="data", max_trends_size=1024, cleanup_period="*/5 * * * *", log_app=0)
    daemon("bus_export", ["varid", "name", "slave", "reg_addr"], [[i, "c%d" % i, 255, i] for i in range(n)],
           services=["core"], modbus_port=modbus_port)
    daemon("journal", None, None, logger_enabled=0)
    return len(core_rows)


class Counter(threading.Thread):
    """A subscriber of one event of a daemon that counts the rows it gets (key: the array that
    holds them in the message), reconnecting when the daemon closes."""

    def __init__(self, name, event, key, options=None):
        super().__init__(daemon=True)
        self.name, self.event, self.key, self.options = name, event, key, options
        self.rows, self.drops = 0, 0
        self.start()

    def run(self):
        pattern = ('"%s":[' % self.key).encode()
        while not stopping.is_set():
            try:
                c = BnryClient(sock_of(self.name), seconds=0, timeout=5.0)
                params = {"event": self.event}
                if self.options:
                    params["options"] = self.options
                c.send("subscribe", params)
                c.sock.settimeout(0.5)
                while not stopping.is_set():
                    try:
                        bodies = c.frames()
                    except socket.timeout:
                        continue
                    if bodies is None:
                        break
                    for b in bodies:
                        at = b.find(pattern)
                        if at >= 0:
                            self.rows += self.count(b, at)
                c.close()
            except OSError:
                pass
            if not stopping.is_set():
                self.drops += 1
                stopping.wait(1)

    def count(self, body, at):
        if self.key == "changes":  # rows are arrays of numbers
            return body.count(b"[", at) - 1
        return len(json.loads(body)["params"]["data"])


class ModbusReader(threading.Thread):
    """Reads all N registers of bus_export in 125-register requests every 100 ms, on a new
    connection every minute; counts answered requests and exceptions."""

    def __init__(self, port):
        super().__init__(daemon=True)
        self.port = port
        self.answers, self.exceptions, self.failures = 0, 0, 0
        self.start()

    def read_all(self, s, tid):
        for addr in range(0, args.vars, 125):
            count = min(125, args.vars - addr)
            tid = (tid + 1) & 0xFFFF
            s.sendall(struct.pack(">HHHBBHH", tid, 0, 6, 255, 3, addr, count))
            head = b""
            while len(head) < 9:
                chunk = s.recv(9 - len(head))
                if not chunk:
                    raise OSError("closed")
                head += chunk
            if head[7] & 0x80:
                self.exceptions += 1
                continue
            need = head[8]
            body = b""
            while len(body) < need:
                chunk = s.recv(need - len(body))
                if not chunk:
                    raise OSError("closed")
                body += chunk
            self.answers += 1
        return tid

    def run(self):
        tid = 0
        while not stopping.is_set():
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=5) as s:
                    until = time.monotonic() + 60
                    next_at = time.monotonic()
                    while not stopping.is_set() and time.monotonic() < until:
                        tid = self.read_all(s, tid)
                        next_at += 0.1
                        stopping.wait(max(0.0, next_at - time.monotonic()))
            except OSError:
                self.failures += 1
                stopping.wait(1)


class Prober(threading.Thread):
    """Every 5 s: a new connection to each daemon makes one call and closes: "info" of the
    drivers and core, a "read" of a device variable's last rows at trends, the register map of
    bus_export and a "log" subscription at journal."""

    CALLS = {"trends": ("read", [["c0", 0, 0, 100]]), "bus_export": ("map", None),
             "journal": ("subscribe", {"event": "log"})}

    def __init__(self):
        super().__init__(daemon=True)
        self.calls, self.trend_rows = 0, 0
        self.failures = {}  # daemon -> failed probes
        self.start()

    def run(self):
        while not stopping.wait(5):
            for name in ORDER:
                if quiet.is_set():
                    break
                try:
                    c = BnryClient(sock_of(name), seconds=0, timeout=5.0)
                    answer = c.call(*self.CALLS.get(name, ("info", {})))
                    c.close()
                    ok = "result" in answer
                    if name == "trends" and ok:
                        self.trend_rows += len((answer["result"].get("data") or [[]])[0] or [])
                    if ok:
                        self.calls += 1
                        continue
                except (OSError, ValueError):
                    pass
                self.failures[name] = self.failures.get(name, 0) + 1


def rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def fds(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def snapshot(samples=5):
    """Per daemon the median RSS (kB) and the fewest descriptors of a few samples a second
    apart: a file that trends opens for one write pass is not a leak."""
    got = {n: ([], []) for n in procs}
    quiet.set()
    time.sleep(0.5)  # a probe under way ends
    for i in range(samples):
        for n, p in procs.items():
            if p.poll() is None:
                try:
                    got[n][0].append(rss_kb(p.pid))
                    got[n][1].append(fds(p.pid))
                except OSError:
                    pass
        if i + 1 < samples:
            time.sleep(1)
    quiet.clear()
    return {n: (int(statistics.median(r)), min(f)) if r else None for n, (r, f) in got.items()}


class Rates:
    """Throughput over a window, to show that load flowed at the start and at the end."""

    def __init__(self, counters, reader, prober):
        self.counters, self.reader, self.prober = counters, reader, prober
        self.t0 = time.monotonic()
        self.base = self.values()

    def values(self):
        v = {c.label: c.rows for c in self.counters}
        v["bus_export Modbus reads"] = self.reader.answers
        for n, p in procs.items():
            if p.poll() is None:
                v["cpu " + n] = cpu_seconds(p.pid)
        return v

    def close(self):
        dt = time.monotonic() - self.t0
        now = self.values()
        return {k: (now[k] - self.base[k]) / dt for k in now if k in self.base}


def trends_mb():
    total = 0
    for dirpath, _, files in os.walk(os.path.join(args.work, "trends", "data")):
        for f in files:
            try:
                total += os.path.getsize(os.path.join(dirpath, f))
            except OSError:
                pass
    return total / 2**20


def main():
    global args
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("peer")
    ap.add_argument("work")
    ap.add_argument("--minutes", type=float, default=30)
    ap.add_argument("--settle", type=float, default=120, help="seconds before the first snapshot")
    ap.add_argument("--vars", type=int, default=10000)
    ap.add_argument("--tolerance", type=float, default=2.0, help="RSS growth allowed, percent")
    ap.add_argument("--slack", type=int, default=1024, help="RSS growth allowed in any case, kB")
    ap.add_argument("--pids")
    args = ap.parse_args()
    args.build, args.peer, args.work = (os.path.abspath(a) for a in (args.build, args.peer, args.work))
    os.makedirs(args.work, exist_ok=True)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))

    device_port, modbus_port = free_port(), free_port()
    total = configure(device_port, modbus_port)
    device = spawn([args.peer, "device", str(device_port), os.path.join(args.work, "device.stats")], args.work,
                   os.path.join(args.work, "device.out"))
    threads = []
    try:
        for name in ORDER:
            root = os.path.join(args.work, name)
            procs[name] = spawn([os.path.join(root, name)], root, os.path.join(root, "out.txt"))
            if not wait_for(lambda: os.path.exists(sock_of(name)), 20):
                raise RuntimeError("%s did not come up; see %s/out.txt" % (name, root))
        counters = [Counter("core", "update", "changes", {"as_index": 1}),
                    Counter("drv_alert", "update", "changes", {"as_index": 1}),
                    Counter("drv_calc", "update", "changes", {"as_index": 1}),
                    Counter("journal", "log", "data")]
        for c, label in zip(counters, ("core update rows", "drv_alert update rows", "drv_calc update rows",
                                       "journal log lines")):
            c.label = label
        reader, prober = ModbusReader(modbus_port), Prober()
        threads = counters + [reader, prober]
        print("soak: %d device variables at 100 ms, %d core variables, %g minutes (settling %g s)"
              % (args.vars, total, args.minutes, args.settle), flush=True)
        time.sleep(args.settle)
        t_start = time.monotonic()
        first_rates = Rates(counters, reader, prober)
        time.sleep(10)
        first_rates = first_rates.close()
        start = snapshot()
        reader.exceptions0 = reader.exceptions
        trends0 = trends_mb()
        series = {n: [(0.0, start[n][0])] for n in procs if start[n]}
        csv = open(os.path.join(args.work, "samples.csv"), "w")
        csv.write("seconds," + ",".join("%s_rss_kb,%s_fds" % (n, n) for n in procs) + "\n")
        end_at = t_start + args.minutes * 60
        while time.monotonic() < end_at - 20:
            s, t = snapshot(1), time.monotonic() - t_start
            csv.write("%.0f," % t + ",".join("%s,%s" % (s[n] or ("-", "-")) for n in procs) + "\n")
            csv.flush()
            for n in series:
                if s[n]:
                    series[n].append((t, s[n][0]))
            dead = [n for n, p in procs.items() if p.poll() is not None]
            if dead:
                print("soak: %s died" % ", ".join(dead), flush=True)
                break
            time.sleep(max(0.0, min(10.0, end_at - 20 - time.monotonic())))
        last_rates = Rates(counters, reader, prober)
        time.sleep(10)
        last_rates = last_rates.close()
        end = snapshot()
        elapsed = time.monotonic() - t_start
        for n in series:
            if end[n]:
                series[n].append((elapsed, end[n][0]))
        rise = {n: rise_kb(series[n]) for n in series}
        report(start, end, rise, first_rates, last_rates, elapsed, reader, prober, counters,
               (trends0, trends_mb()))
        grown = [n for n in procs if verdict(start[n], end[n], rise.get(n)) != "steady"]
        return 1 if grown else 0
    finally:
        stopping.set()
        for t in threads:
            t.join(3)
        for name in reversed(ORDER):
            if name in procs:
                stop_process(procs[name], seconds=10)
        stop_process(device)


def rise_kb(points):
    """The slope of the least-squares line through the second half of the (seconds, kB) points,
    times the whole run."""
    span = points[-1][0] - points[0][0] if points else 0
    points = [p for p in points if p[0] >= points[0][0] + span / 2]
    if len(points) < 2:
        return 0.0
    mt = sum(t for t, _ in points) / len(points)
    mv = sum(v for _, v in points) / len(points)
    var = sum((t - mt) ** 2 for t, _ in points)
    slope = sum((t - mt) * (v - mv) for t, v in points) / var if var else 0.0
    return slope * span


def verdict(a, b, rise):
    if a is None or b is None or rise is None:
        return "DIED"
    words = []
    if rise > max(a[0] * args.tolerance / 100, args.slack):
        words.append("RSS GROWTH")
    if b[1] > a[1]:
        words.append("FD GROWTH")
    return ", ".join(words) or "steady"


def report(start, end, rise, r0, r1, elapsed, reader, prober, counters, trend_dir):
    print("\nsoak after %.1f minutes (start = %.0f s after launch, end = %.1f minutes later)"
          % ((elapsed + args.settle) / 60, args.settle, elapsed / 60))
    head = ("daemon", "RSS start", "RSS end", "change", "trend", "fds start", "fds end", "CPU start", "CPU end",
            "verdict")
    lines = [head]
    for n in procs:
        a, b = start[n], end[n]
        cpu = lambda r: "%.1f%%" % (100 * r["cpu " + n]) if "cpu " + n in r else "-"  # noqa: E731
        if a and b:
            lines.append((n, "%.1f MB" % (a[0] / 1024), "%.1f MB" % (b[0] / 1024), "%+.0f kB" % (b[0] - a[0]),
                          "%+.0f kB" % rise[n], str(a[1]), str(b[1]), cpu(r0), cpu(r1), verdict(a, b, rise.get(n))))
        else:
            lines.append((n, "-", "-", "-", "-", "-", "-", cpu(r0), cpu(r1), "DIED"))
    widths = [max(len(l[i]) for l in lines) for i in range(len(head))]
    for i, l in enumerate(lines):
        print(" | ".join(c.ljust(w) if k in (0, 9) else c.rjust(w) for k, (c, w) in enumerate(zip(l, widths))))
        if i == 0:
            print("-+-".join("-" * w for w in widths))
    print("\nthroughput (first 10 s after settling -> last 10 s):")
    for c in counters:
        print("  %-26s %10.0f -> %10.0f /s" % (c.label, r0.get(c.label, 0), r1.get(c.label, 0)))
    key = "bus_export Modbus reads"
    print("  %-26s %10.0f -> %10.0f /s (125 registers each; %d exceptions after settling, %d connection failures)"
          % (key, r0.get(key, 0), r1.get(key, 0), reader.exceptions - reader.exceptions0, reader.failures))
    failed = ", ".join("%s %d" % kv for kv in sorted(prober.failures.items())) or "none"
    print("  probe calls answered: %d, failed: %s; trends \"read\" rows returned %d; subscriber reconnects %d"
          % (prober.calls, failed, prober.trend_rows, sum(c.drops for c in counters)))
    print("  trends directory %.0f MB at the start, %.0f MB at the end (its cleaner cuts it to 1 GB every 5 minutes)"
          % trend_dir)
    grown = [n for n in procs if verdict(start[n], end[n], rise.get(n)) != "steady"]
    print("\ntrend: the slope of the least-squares line through the second half's RSS samples, over the whole"
          " run (%s/samples.csv)" % args.work)
    print("verdict: %s (tolerance of the trend %.1f%% or %d kB, no descriptor growth)"
          % ("growth in " + ", ".join(grown) if grown else "no growth", args.tolerance, args.slack))


sys.exit(main())
