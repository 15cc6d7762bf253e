#!/usr/bin/python3
"""The measuring half of bench/run.sh: the gateway's daemons against a libmodbus device on
loopback (rows per second through drv_netbus and core to one and to ten subscribers, the
delay that core adds between the driver's row and its own, polling load, memory, start-up),
reference loops of libmodbus and redis in the same run, and the key figures of the
Google Benchmark programs; prints one table. Every process it starts is written to the pid
file first, so the runner's trap can stop what an interrupted run leaves behind.

Usage: gateway_bench.py BUILD_DIR PEER WORK_DIR PID_FILE [scale | previous BUILD COMMIT]
  scale: only the rows of 10^6 registers over 20 devices (core and drv_netbus built).
  previous: only core's CPU at 10^5 registers every 100 ms beside the same chain of the build
  tree BUILD of an earlier COMMIT (core and drv_netbus built in both), and our strict JSON
  reading beside that COMMIT's lenient one (json_bench built in both)."""
import json
import os
import select
import shutil
import signal
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "system"))
from daemon_util import free_port, stop_process, wait_for  # noqa: E402
from bench_util import (CLIENT_CPU, OTHER_CPUS, PINNED, SERVER_CPU, SIGNATURE, BnryClient as Client,  # noqa: E402
                        Subscriber, beside, cpu_seconds, cpu_times, fmt, memory_mb, pin)

BUILD, PEER, WORK, PIDS = (os.path.abspath(a) for a in sys.argv[1:5])
ONLY = sys.argv[5] if len(sys.argv) > 5 else None
WINDOW = 5.0  # seconds of every steady-state measurement
rows = []  # (measure, value, unit, reference value, reference text)
procs = []


def row(measure, value, unit, ref=None, ref_text=""):
    rows.append((measure, value, unit, ref, ref_text))


def spawn(args, cwd=None, out=subprocess.DEVNULL):
    p = subprocess.Popen(args, cwd=cwd, stdout=out, stderr=subprocess.STDOUT)
    with open(PIDS, "a") as f:
        f.write("%d\n" % p.pid)
    procs.append(p)
    return p


def memory_rows(what, pid):
    rss, private, pss = memory_mb(pid)
    row("RSS %s" % what, rss, "MB")
    row("private memory %s" % what, private, "MB")
    row("PSS %s" % what, pss, "MB")


class Device:
    """The libmodbus device, answering after delay_us; requests() is its running total of
    answered requests."""

    def __init__(self, delay_us=0):
        self.port = free_port()
        self.stats = os.path.join(WORK, "device_%d.stats" % self.port)
        self.proc = spawn([PEER, "device", str(self.port), self.stats, str(delay_us)])
        if not wait_for(self.up, 5):
            raise RuntimeError("the libmodbus device did not come up")

    def up(self):
        try:
            socket.create_connection(("127.0.0.1", self.port), timeout=0.2).close()
            return True
        except OSError:
            return False

    def requests(self):
        try:
            return int(open(self.stats).read().strip() or 0)
        except (OSError, ValueError):
            return 0


class Daemon:
    """A program of build (by default BUILD) copied into a directory of its own with its
    configuration and variable file."""

    def __init__(self, name, program, table, config, services=None, build=None):
        self.root = os.path.join(WORK, name)
        os.makedirs(self.root)
        exe = shutil.copy(os.path.join(build or BUILD, "backend", program, program), self.root)
        with open(os.path.join(self.root, "vars.json"), "w") as f:
            json.dump(table, f)
        if services is not None:
            with open(os.path.join(self.root, "services.json"), "w") as f:
                json.dump(services, f)
        # No TCP listener (fixed ports may be taken on a shared machine) and no log writing.
        conf = dict(vars_file="vars.json", listen_tcp_port=0, logger_enabled=0)
        conf.update(config)
        with open(os.path.join(self.root, "config.cfg"), "w") as f:
            f.write("".join("%s=%s\n" % kv for kv in conf.items()))
        self.sock = os.path.join(self.root, program + ".us")
        self.exe = exe

    def start(self):
        self.proc = spawn([self.exe], cwd=self.root, out=open(os.path.join(self.root, "out.txt"), "w"))
        return self


def netbus_nodes(name, nodes, per, count, period, build=None, **config):
    """drv_netbus with count holding registers, per registers on each of the nodes (host, port,
    timeout, slave, async) in turn."""
    vars_ = [["v%d" % i, i // per, period, i % per] for i in range(count)]
    table = {"signature": SIGNATURE,
             "keys": {"nodes": ["host", "port", "timeout", "slave", "async"],
                      "vars": ["name", "nodeid", "period", "reg_addr"]},
             "rows": {"nodes": nodes, "vars": vars_}}
    return Daemon(name, "drv_netbus", table, config, build=build)


def netbus(name, device, count, period, pipelined=0, **config):
    """drv_netbus with count holding registers split over slaves of 50000 registers each; with
    pipelined, their nodes have "async" 1."""
    per = 50000
    nodes = [["127.0.0.1", device.port, 1000, 1 + i, pipelined] for i in range((count + per - 1) // per)]
    return netbus_nodes(name, nodes, per, count, period, **config)


def core(name, drv, count, build=None, **config):
    """core watching every variable of drv, so it follows them without a subscriber too."""
    table = {"signature": SIGNATURE,
             "keys": {"nodes": ["name"], "vars": ["name", "nodeid", "varid", "watch"]},
             "rows": {"nodes": [["drv_netbus"]], "vars": [["c%d" % i, 0, i, 1] for i in range(count)]}}
    services = [{"name": "drv_netbus", "unix_socket": drv.sock, "timeout": 2000}]
    return Daemon(name, "core", table, config, services, build)


class Window:
    """CPU seconds of processes, device requests and the rows of each subscriber over one
    window."""

    def __init__(self, pids, device=None, subs=()):
        self.pids, self.device, self.subs = pids, device, subs
        self.t0 = time.monotonic()
        self.cpu0 = [cpu_times(p) for p in pids]
        self.req0 = device.requests() if device else 0
        self.rows0 = [s.rows for s in subs]

    def close(self):
        dt = time.monotonic() - self.t0
        now = [cpu_times(p) for p in self.pids]
        self.cpu = [(sum(t) - sum(t0)) / dt for t, t0 in zip(now, self.cpu0)]
        self.kernel = [(t[1] - t0[1]) / dt for t, t0 in zip(now, self.cpu0)]
        self.req = (self.device.requests() - self.req0) / dt if self.device else 0
        self.rows = [(s.rows - r) / dt for s, r in zip(self.subs, self.rows0)]
        return self


class FullStatus:
    """bench_peer asking "status" at sock until every one of count values shows, started at
    once (it connects when the socket appears); at() is the monotonic time that answer
    arrived, None when none did within seconds. A Python client reading 3 MB would blur the
    moment with its own speed."""

    def __init__(self, sock, count, seconds=60):
        self.proc = spawn([PEER, "fullstatus", sock, str(count), str(seconds)], out=subprocess.PIPE)
        self.seconds = seconds

    def at(self):
        out, _ = self.proc.communicate(timeout=self.seconds + 10)
        return float(out) if self.proc.returncode == 0 else None


def idle(device):
    drv = netbus("idle_drv", device, 6, 1000).start()
    c = core("idle_core", drv, 6).start()
    ok = FullStatus(c.sock, 6, 10).at() is not None
    time.sleep(1)
    memory_rows("drv_netbus idle (6 variables)", drv.proc.pid)
    memory_rows("core idle (6 variables)", c.proc.pid)
    if not ok:
        print("warning: the idle core did not show its 6 variables", file=sys.stderr)
    return drv, c


def polling(device, count, tick=None):
    """drv_netbus alone; tick sets its event-loop interval "poll_interval" (100 ms by default),
    the granularity at which due variables are queued."""
    config = {"poll_interval": tick} if tick else {}
    drv = netbus("poll_%d_%s" % (count, tick), device, count, 100, **config).start()
    wait_for(lambda: device.requests() > 0, 10)
    time.sleep(2)
    w = Window([drv.proc.pid], device)
    time.sleep(WINDOW)
    w.close()
    label = "10^%d HR at 100 ms" % (len(str(count)) - 1) + (", poll_interval %d" % tick if tick else "")
    row("drv_netbus polling %s: requests" % label, w.req, "req/s", count / 125 / 0.1, "needed")
    row("drv_netbus polling %s: CPU" % label, 100 * w.cpu[0], "% of a core")
    if not tick:
        memory_rows("drv_netbus with 10^%d variables" % (len(str(count)) - 1), drv.proc.pid)
    stop_process(drv.proc)


def peer_client(mode, device, drv, secs, *pace):
    """The fields a bench_peer client (mode "mbclient" or "inflight") prints after secs on
    device, or on each of a list of devices (pace: reads per tick and the tick in ms), run while
    drv is stopped so that the two never share a device."""
    ports = ",".join(str(d.port) for d in (device if isinstance(device, list) else [device]))
    drv.proc.send_signal(signal.SIGSTOP)
    try:
        return subprocess.run([PEER, mode, ports, str(secs), *map(str, pace)], capture_output=True,
                              text=True, timeout=secs + 15).stdout.split()
    finally:
        drv.proc.send_signal(signal.SIGCONT)


def libmodbus_client(device, drv, secs, *pace):
    """libmodbus's own client: its reads one after another, the connections taking turns."""
    return peer_client("mbclient", device, drv, secs, *pace)


def libmodbus_loop(devs, drv, secs, reads, tick_ms):
    """libmodbus's client as a plain loop: each device's reads of a tick back to back, then the
    next device's."""
    return peer_client("mbloop", devs, drv, secs, reads, tick_ms)


def inflight_client(devs, drv, secs, reads, tick_ms):
    """The least poller: one read in flight on every device's connection at once (raw frames,
    nothing decoded, nothing sent on); its share of a core and the kernel's part."""
    return peer_client("inflight", devs, drv, secs, reads, tick_ms)


def saturated(device, rounds=3, secs=1.5):
    """drv_netbus with every variable due at each pass: its request rate against libmodbus's
    own client loop on the same device, both with one request in flight. The two take turns
    (drv_netbus stopped while the client runs) so a change in the machine's load falls on both."""
    drv = netbus("sat_drv", device, 10000, 1, poll_interval=1).start()
    wait_for(lambda: device.requests() > 0, 10)
    time.sleep(1)
    ours, refs, cpu = [], [], []
    for _ in range(rounds):
        w = Window([drv.proc.pid], device)
        time.sleep(secs)
        w.close()
        ours.append(w.req)
        cpu.append(w.cpu[0])
        out = libmodbus_client(device, drv, secs)
        refs.append(float(out[0]) if out else 0)
        # Its request in flight may have timed out while stopped: let it reconnect.
        time.sleep(0.5)
    stop_process(drv.proc)
    req = sum(ours) / rounds
    row("drv_netbus saturated (10^4 HR, period 1 ms): requests", req, "req/s", sum(refs) / rounds,
        "libmodbus client loop")
    row("drv_netbus saturated: CPU", 100 * sum(cpu) / rounds, "% of a core")
    return req


def devices_at_once(count, delay_us):
    """drv_netbus polling count devices answering after delay_us, one connection and one request
    in flight each (10^3 HR per device, period 1 ms): requests/s and drv_netbus's share of a
    core."""
    devices = [Device(delay_us) for _ in range(count)]
    per = 1000
    nodes = [["127.0.0.1", d.port, 1000, 1, 0] for d in devices]
    drv = netbus_nodes("devices_%d_%d" % (count, delay_us), nodes, per, per * count, 1, poll_interval=1).start()
    wait_for(lambda: all(d.requests() > 0 for d in devices), 10)
    time.sleep(1)
    t0, cpu0, req0 = time.monotonic(), cpu_seconds(drv.proc.pid), sum(d.requests() for d in devices)
    time.sleep(3)
    dt = time.monotonic() - t0
    req = (sum(d.requests() for d in devices) - req0) / dt
    cpu = (cpu_seconds(drv.proc.pid) - cpu0) / dt
    stop_process(drv.proc)
    for d in devices:
        stop_process(d.proc)
    return req, cpu


def saturated_devices(single, count=10):
    """Ten loopback devices at once against ten times one: bounded by drv_netbus's one thread,
    as each request costs it about as much CPU as the device takes to answer."""
    req, cpu = devices_at_once(count, 0)
    row("drv_netbus saturated, %d devices at once: requests" % count, req, "req/s", single * count,
        "%d x one device" % count)
    row("drv_netbus saturated, %d devices: CPU" % count, 100 * cpu, "% of a core")


def slow_devices(count=10, delay_us=2000):
    """Devices that take 2 ms to answer, as field devices do: count of them polled at once
    against count times one of them alone."""
    one, _ = devices_at_once(1, delay_us)
    req, cpu = devices_at_once(count, delay_us)
    what = "answering after %g ms" % (delay_us / 1000)
    row("drv_netbus, %d devices %s, at once: requests" % (count, what), req, "req/s", one * count,
        "%d x one device" % count)
    row("drv_netbus, %d devices %s: CPU" % (count, what), 100 * cpu, "% of a core")


READS_ALONE = "libmodbus client, the same reads alone"
# The two orders of libmodbus's client over several devices; on a busy machine the first wakes
# a sleeping device at every read, which costs it far more than on an idle one.
READS_IN_TURNS = READS_ALONE + ", devices in turns"
READS_BY_DEVICE = READS_ALONE + ", device by device"
LEAST_POLLER = "the same reads, one in flight on every connection, nothing decoded"


def same_reads_alone(device, drv, count):
    """libmodbus's client making drv_netbus's reads of count registers every 100 ms, and
    nothing else, while drv_netbus is stopped: the percent of a core, and the kernel's part,
    that one request in flight costs on this machine whatever the program."""
    out = libmodbus_client(device, drv, WINDOW, count // 125, 100)
    return (100 * float(out[1]), 100 * float(out[2])) if len(out) == 3 else (None, None)


def start_in_order(drv, c):
    """Starts the driver, then core once the driver listens, as a process manager starts them in
    order (a connect before that waits core's whole reconnect interval, the services' "timeout").
    Returns the start time: writing the variable files is this script's own work."""
    t0 = time.monotonic()
    drv.start()
    while not os.path.exists(drv.sock) and time.monotonic() - t0 < 10:
        time.sleep(0.001)
    c.start()
    return t0


def start_chain(name, device, count, subscribers=1, pipelined=0, build=None, pinned=False):
    """drv_netbus polling count registers of device every 100 ms, core following them and
    subscribers of core's "update", the daemons of build (by default BUILD) in directories
    name % "drv" and name % "core", with pinned core on a CPU of its own and the driver on the
    others; the driver, core, the start time, the time every value showed (None: not within a
    minute) and the subscribers."""
    drv = netbus(name % "drv", device, count, 100, pipelined, build=build)
    c = core(name % "core", drv, count, build)
    t0 = start_in_order(drv, c)
    if pinned:
        pin(drv.proc.pid, OTHER_CPUS)
        pin(c.proc.pid, SERVER_CPU)
    status = FullStatus(c.sock, count)
    subs = [Subscriber(c.sock) for _ in range(subscribers)]
    return drv, c, t0, status.at(), subs


def chain(device, count, startup, subscribers=1, pipelined=0):
    """drv_netbus, core and subscribers of core's "update"; with several, every one of them
    is its own connection and gets every row. With pipelined, the driver sends each pass's
    reads of a slave at once ("async" 1) instead of one request in flight."""
    label = "10^%d" % (len(str(count)) - 1)
    if subscribers > 1:
        label += ", %d subscribers" % subscribers
    if pipelined:
        label += ', "async" 1'
    name = "chain_%%s_%d_%d_%d" % (count, subscribers, pipelined)
    drv, c, t0, full, subs = start_chain(name, device, count, subscribers, pipelined)
    if startup:
        if subs[0].first is not None:
            row("start-up %s variables: first update row at the subscriber" % label, subs[0].first - t0, "s")
        row("start-up %s variables: status shows every value" % label, full - t0 if full else float("nan"), "s")
    time.sleep(1)
    w = Window([drv.proc.pid, c.proc.pid], device, subs)
    time.sleep(WINDOW)
    w.close()
    changed = count / 0.1
    if subscribers > 1:
        row("end-to-end %s: rows at the slowest" % label, min(w.rows), "rows/s", changed,
            "rows changed at the device")
        row("end-to-end %s: rows in total" % label, sum(w.rows), "rows/s", changed * subscribers,
            "%d x rows changed" % subscribers)
    else:
        row("end-to-end %s HR at 100 ms: rows at core's subscriber" % label, w.rows[0], "rows/s", changed,
            "rows changed at the device")
    row("end-to-end %s: drv_netbus requests" % label, w.req, "req/s", count / 125 / 0.1, "needed")
    ref = (None, None) if subscribers > 1 else same_reads_alone(device, drv, count)
    row("end-to-end %s: CPU drv_netbus" % label, 100 * w.cpu[0], "% of a core", ref[0], READS_ALONE)
    row("end-to-end %s: CPU drv_netbus, of it in the kernel" % label, 100 * w.kernel[0], "% of a core", ref[1],
        READS_ALONE)
    if subscribers == 1:
        least = inflight_client([device], drv, WINDOW, count // 125, 100)
        row("end-to-end %s: CPU drv_netbus against the least poller" % label, 100 * w.cpu[0], "% of a core",
            100 * float(least[1]) if len(least) == 3 else None, LEAST_POLLER)
    row("end-to-end %s: CPU core" % label, 100 * w.cpu[1], "% of a core")
    if startup:
        memory_rows("drv_netbus with %s variables (core attached)" % label, drv.proc.pid)
        memory_rows("core with %s variables" % label, c.proc.pid)
    mismatch = sum(s.mismatch for s in subs)
    if mismatch:
        print("warning: %d sampled messages had another row count" % mismatch, file=sys.stderr)
    for s in subs:
        s.stop()
    stop_process(c.proc)
    stop_process(drv.proc)


def scale(count=1000000, devices=20, rounds=3, secs=4.0):
    """10^6 registers every second over 20 devices, one connection each, through drv_netbus and
    core to a subscriber: start-up and memory with one request in flight a device, then the CPU
    of drv_netbus with one request in flight and with "async" 1, each in turns with libmodbus's
    client making the same reads over the same 20 connections (one read a device in turns, and
    as a plain loop device by device) and with the least poller keeping a read in flight on all
    20 at once, while drv_netbus is stopped."""
    devs = [Device() for _ in range(devices)]
    for pipelined in (0, 1):
        scale_pass(devs, count, pipelined, rounds, secs)
    for d in devs:
        stop_process(d.proc)


def scale_pass(devs, count, pipelined, rounds, secs):
    per = count // len(devs)
    drv = netbus_nodes("scale_drv_%d" % pipelined, [["127.0.0.1", d.port, 1000, 1, pipelined] for d in devs], per,
                       count, 1000)
    c = core("scale_core_%d" % pipelined, drv, count)
    t0 = start_in_order(drv, c)
    status = FullStatus(c.sock, count)
    sub = Subscriber(c.sock)
    full = status.at()
    label = "10^6 HR at 1 s over %d devices" % len(devs) + (', "async" 1' if pipelined else "")
    if not pipelined:
        row("start-up %s: status shows every value" % label, full - t0 if full else float("nan"), "s")
    time.sleep(2)
    requests = lambda: sum(d.requests() for d in devs)  # noqa: E731
    got, drv_cpu, core_cpu, req, ref, loop, least, rss = [], [], [], [], [], [], [], []
    for _ in range(rounds):
        w = Window([drv.proc.pid, c.proc.pid], None, [sub])
        r0 = requests()
        time.sleep(secs)
        w.close()
        # At the end of each of their own windows: the largest pair counts.
        rss.append([memory_mb(p.proc.pid)[0] for p in (drv, c)])
        req.append((requests() - r0) / (time.monotonic() - w.t0))
        got.append(w.rows[0])
        drv_cpu.append(100 * w.cpu[0])
        core_cpu.append(100 * w.cpu[1])
        for out, to in ((libmodbus_client(devs, drv, secs, count // 125, 1000), ref),
                        (libmodbus_loop(devs, drv, secs, count // 125, 1000), loop),
                        (inflight_client(devs, drv, secs, count // 125, 1000), least)):
            to.append(100 * float(out[1]) if len(out) == 3 else float("nan"))
        # The reads it missed while stopped come due at once: let that pass settle.
        time.sleep(1.5)
    rng = lambda v: "%s..%s" % (fmt(min(v)), fmt(max(v)))  # noqa: E731
    row("end-to-end %s: rows at core's subscriber" % label, sum(got) / rounds, "rows/s", count, "rows changed")
    row("end-to-end %s: drv_netbus requests" % label, sum(req) / rounds, "req/s", count / 125, "needed")
    for refs, text in ((ref, READS_IN_TURNS), (loop, READS_BY_DEVICE)):
        turns = [a / b for a, b in zip(drv_cpu, refs) if b]
        row("end-to-end %s: CPU drv_netbus (%s, turns' ratios %s)" % (label, rng(drv_cpu), rng(turns)),
            sum(drv_cpu) / rounds, "% of a core", sum(refs) / rounds, text + " (%s)" % rng(refs))
    row("end-to-end %s: CPU drv_netbus against the least poller (%s)" % (label, rng(drv_cpu)), sum(drv_cpu) / rounds,
        "% of a core", sum(least) / rounds, LEAST_POLLER + " (%s)" % rng(least))
    row("end-to-end %s: CPU core (%s)" % (label, rng(core_cpu)), sum(core_cpu) / rounds, "% of a core")
    if not pipelined:
        rss = max(rss, key=sum)
        row("RSS drv_netbus with %s" % label, rss[0], "MB")
        row("RSS core with %s" % label, rss[1], "MB")
        row("RSS drv_netbus + core with %s" % label, sum(rss), "MB", 200, "target")
    if sub.mismatch:
        print("warning: %d sampled messages had another row count" % sub.mismatch, file=sys.stderr)
    sub.stop()
    stop_process(c.proc)
    stop_process(drv.proc)


def core_beside(previous, commit, count=100000, rounds=3):
    """core's CPU in the chain at count registers every 100 ms to one subscriber, of this build
    and of previous (the build tree of commit) in turns, rounds each, the one that went first
    going second in the next round, pinned the same way: core on a CPU of its own, this script
    (the subscriber) on another, the device and the driver on the rest."""
    pin(0, CLIENT_CPU)
    device = Device()
    pin(device.proc.pid, OTHER_CPUS)
    got = {BUILD: [], previous: []}
    for r in range(rounds):
        for build in list(got)[::1 - 2 * (r % 2)]:
            drv, c, _, full, subs = start_chain("beside_%%s_%d_%d" % (r, build == BUILD), device, count, build=build,
                                                pinned=True)
            if full is None:
                print("warning: core of %s did not show every value" % build, file=sys.stderr)
            time.sleep(1)
            w = Window([c.proc.pid], None, subs)
            time.sleep(WINDOW)
            w.close()
            got[build].append((100 * w.cpu[0], w.rows[0]))
            subs[0].stop()
            stop_process(c.proc)
            stop_process(drv.proc)
    stop_process(device.proc)
    label = "10^%d HR at 100 ms, 1 subscriber, %spinned" % (len(str(count)) - 1, "" if PINNED else "not ")
    for i, (what, unit) in enumerate((("CPU core", "% of a core"), ("rows at core's subscriber", "rows/s"))):
        measure, ours, prev, text = beside("%s at %s" % (what, label), *([t[i] for t in got[b]] for b in got), commit)
        row(measure, ours, unit, prev, text)


def json_beside(previous, commit, rounds=3):
    """Our strict parse (what every daemon reads its messages with) beside the lenient parse of
    previous's json_bench, the two programs in turns on one CPU, rounds each, the one that went
    first going second in the next round: the same two documents, the median of three runs."""
    pin(0, SERVER_CPU)
    programs = {BUILD: "BM_parse_json/%s/1$", previous: "BM_parse_json/%s$"}
    for arg, what in (("0", "10^5-row table"), ("1", "update message")):
        got = {b: [] for b in programs}
        for r in range(rounds):
            for build in list(got)[::1 - 2 * (r % 2)]:
                out = subprocess.run([os.path.join(build, "bench", "json_bench"), "--benchmark_format=json",
                                      "--benchmark_min_time=0.3", "--benchmark_repetitions=3",
                                      "--benchmark_report_aggregates_only=true",
                                      "--benchmark_filter=" + programs[build] % arg],
                                     capture_output=True, text=True, timeout=120, cwd=WORK).stdout
                median = [b for b in json.loads(out)["benchmarks"] if b.get("aggregate_name") == "median"]
                got[build].append(median[0]["bytes_per_second"] / 1e6 if median else float("nan"))
        measure, ours, prev, text = beside("json parse strict beside the lenient parse, %s" % what,
                                           *got.values(), commit)
        row(measure, ours, "MB/s", prev, text)


def update_rows(client):
    """(index, value, error) of every "update" row in the frames of one read; None once the
    peer closed."""
    bodies = client.frames()
    if bodies is None:
        return None
    out = []
    for body in bodies:
        data = (json.loads(body).get("params") or {}).get("data") or {}
        out += [(r[0], r[2], r[3] if len(r) > 3 else 0) for r in data.get("changes") or [] if len(r) > 2]
    return out


def hop(device, count, tick=None, watched=100):
    """The delay core adds: one client subscribed to the first variables both at drv_netbus
    and at core takes the time from the driver's row of a change to core's row of the same
    change (the device counts up, so index, value and error name a change). Both daemons at
    their defaults, or with "poll_interval" tick."""
    config = {"poll_interval": tick} if tick else {}
    name = "hop_%d_%s" % (count, tick)
    drv = netbus(name + "_drv", device, count, 100, **config).start()
    c = core(name + "_core", drv, count, **config).start()
    FullStatus(c.sock, count, 30).at()
    opts = {"event": "update", "options": {"as_index": 1, "vars": [[0, watched - 1]]}}
    at_drv, at_core = Client(drv.sock), Client(c.sock)
    at_drv.send("subscribe", opts)
    at_core.send("subscribe", opts)
    seen, delays, unmatched = {}, [], 0
    start = time.monotonic()
    settle, end = start + 1, start + 1 + WINDOW  # initial values and the first passes pass first
    try:
        while time.monotonic() < end:
            ready = select.select([at_drv.sock, at_core.sock], [], [], 0.2)[0]
            # The driver's socket first: both ready means the driver's row came in earlier.
            for side in [s for s in (at_drv, at_core) if s.sock in ready]:
                rows_ = update_rows(side)
                t = time.monotonic()
                if rows_ is None:
                    raise RuntimeError("a daemon closed the latency client's connection")
                for key in rows_:
                    if side is at_drv:
                        seen[key] = t
                    elif t >= settle:
                        t_drv = seen.pop(key, None)
                        if t_drv is None:
                            unmatched += 1
                        else:
                            delays.append(1000 * (t - t_drv))
    finally:
        at_drv.close()
        at_core.close()
        stop_process(c.proc)
        stop_process(drv.proc)
    delays.sort()
    pick = (lambda q: delays[min(len(delays) - 1, int(q * len(delays)))]) if delays else (lambda q: float("nan"))
    label = "hop through core, 10^%d%s" % (
        len(str(count)) - 1, ", poll_interval %d in both" % tick if tick else " HR at 100 ms")
    row("%s: median" % label, pick(0.5), "ms", tick or 100, "poll_interval")
    row("%s: p99" % label, pick(0.99), "ms", tick or 100, "poll_interval")
    if unmatched or len(delays) < 100:
        print("warning: %s: %d delays, %d core rows without a driver row" % (label, len(delays), unmatched),
              file=sys.stderr)


def redis_ping():
    """PING requests per second of redis-benchmark, one client and one request in flight, over
    a UNIX socket like the daemons' clients; None when redis is not installed."""
    if not shutil.which("redis-server") or not shutil.which("redis-benchmark"):
        return None
    sock = os.path.join(WORK, "redis.sock")
    port = free_port()
    p = spawn(["redis-server", "--bind", "127.0.0.1", "--port", str(port), "--unixsocket", sock,
               "--save", "", "--appendonly", "no", "--dir", WORK])
    try:
        if not wait_for(lambda: os.path.exists(sock), 5):
            return None
        out = subprocess.run(["redis-benchmark", "-s", sock, "-c", "1", "-n", "100000", "-t", "ping", "--csv"],
                             capture_output=True, text=True, timeout=60).stdout
        rates = [float(l.split(",")[1].strip('"')) for l in out.splitlines() if l.startswith('"PING_MBULK"')]
        return rates[0] if rates else None
    finally:
        stop_process(p)


def gbench(program, filt, extra=()):
    path = os.path.join(BUILD, "bench", program)
    if program in ("core_bench", "trends_bench"):
        path = os.path.join(BUILD, "backend", program.split("_")[0], program)
    if not os.path.exists(path):
        return {}
    out = subprocess.run([path, "--benchmark_format=json", "--benchmark_min_time=0.3", "--benchmark_filter=" + filt,
                          *extra],
                         capture_output=True, text=True, timeout=120, cwd=WORK).stdout
    return {b["name"]: b for b in json.loads(out)["benchmarks"]}


def corc_rows():
    """The core client's update walk at 10^5 variables, beside the core's own rows in the same run."""
    ours = next(iter(gbench("corc_bench", ".").values()), None)
    core = next(iter(gbench("core_bench", ".").values()), None)
    if ours:
        row("corc_bench update rows applied, 10^5 vars", ours["items_per_second"], "rows/s",
            core and core["items_per_second"], "core_bench rows")


def trends_rows():
    """Recording 10^4 variables every 100 ms beside SQLite without an index and with one on time,
    and a 3000-sample "read" of a file grown row by row beside SQLite's indexed read, with the
    files in the page cache and with their pages dropped before each read (the kernel's state:
    the evicted figures are the disk's); the longest one request may hold the loop at the
    default bounds."""
    b = gbench("trends_bench", ".")
    ours = b.get("BM_TrendsRecord/real_time")
    for ref_name, ref_text in (("no_index", "SQLite without an index, 1 transaction a tick"),
                               ("time_index", "SQLite with an index on time, 1 transaction a tick")):
        ref = b.get("BM_SqliteRecord/%s/real_time" % ref_name)
        if ours:
            # CPU ms of one 100 ms tick are the percent of a core.
            row("trends recording 10^4 vars at 100 ms: CPU", ours["cpu_time"], "% of a core",
                ref and ref["cpu_time"], ref_text)
    # Why the files are not synced: a flush period's append to 1000 files, beside the same with
    # an fdatasync of each file and with one syncfs (wall time: the event loop would wait).
    plain = b.get("BM_AppendSync/none/real_time")
    for mode, what in (("fdatasync_each", "an fdatasync of each file"), ("syncfs_once", "one syncfs")):
        synced = b.get("BM_AppendSync/%s/real_time" % mode)
        if synced:
            row("trends append of 1000 files with %s" % what, synced["real_time"], "ms",
                plain and plain["real_time"], "the append alone")
    for state, what in (("cached", "in the page cache"), ("evicted", "evicted from the page cache before each read")):
        ours, ref = b.get("BM_TrendsReadByTime/" + state), b.get("BM_SqliteReadByTime/" + state)
        if ours:
            row("trends \"read\" 3000 samples by time of 10^6 rows grown row by row, file %s" % what,
                ours["real_time"], "ms", ref and ref["real_time"], "SQLite, indexed time, " + state)
        kept = [x["resident_pages"] for x in (ours, ref) if x and x.get("resident_pages")]
        if kept:
            print("warning: the kernel kept up to %d pages of an evicted file" % max(kept), file=sys.stderr)
    worst = [b.get(n) for n in ("BM_TrendsWorstAnswer", "BM_TrendsWorstRefused")]
    if all(worst):
        row("trends longest request at the default bounds, 10^7 rows", max(w["real_time"] for w in worst), "ms")


def benchmarks(redis):
    # The parsers take turns within each run (json_bench's BM_parse_pair), so a change in the
    # machine's load falls on all alike; the median of three runs. Ours reads strictly, as the
    # daemons read every message.
    j = gbench("json_bench", "BM_parse_pair", ("--benchmark_repetitions=3", "--benchmark_report_aggregates_only=true"))
    for arg, what in (("0", "10^5-row table"), ("1", "update message")):
        b = j.get("BM_parse_pair/%s_median" % arg)
        if b:
            row("json parse (strict), %s" % what, b["ours_bytes/s"] / 1e6, "MB/s", b["rapidjson_bytes/s"] / 1e6,
                "rapidjson in situ, memory reused")
    for name, b in gbench("drv_update_bench", ".").items():
        subs = name.split("/")[1]
        what = "%s subscriber%s%s" % (subs, "s" if subs != "1" else "", ", by range" if name.endswith("/0") else "")
        row("drv_update changes delivered, %s" % what, b["changes/s"], "changes/s")
    for name, b in gbench("core_bench", ".").items():
        whole, flat = name.split("/")[1:3]
        what = "%s, %s" % ("integers" if whole == "1" else "halves", "rows kept whole" if flat == "1" else "cell tokens")
        row("core_bench update rows applied (%s)" % what, b["items_per_second"], "rows/s")
    corc_rows()
    trends_rows()
    for b in gbench("drv_mb_bench", ".").values():
        row("drv_mb_bench 10^4 HR at 100 ms (in-process device): requests", b["requests/s"], "req/s")
        row("drv_mb_bench: CPU driver + device", 100 * b["cpu_share"], "% of a core")
    mb = gbench("mbtcp_bench", ".")
    ours = next((b for n, b in mb.items() if "NsMbtcp" in n), None)
    ref = next((b for n, b in mb.items() if "Libmodbus" in n), None)
    if ours:
        row("mbtcp_bench event-loop client reads", ours["items_per_second"], "req/s",
            ref and ref["items_per_second"], "libmodbus client")
    rpc = gbench("ns_rpc_bench", "BM_RpcRequestAnswer/16/1/0$")
    for b in rpc.values():
        row("ns_rpc_bench request/answer, 1 in flight", b["req/s"], "req/s", redis, "redis PING, 1 client")


def table():
    head = ("measure", "value", "unit", "reference", "ratio")
    lines = [(m, fmt(v), u, ("%s (%s)" % (fmt(r), t)) if r else "-", ("%.2f" % (v / r)) if r and v == v else "-")
             for m, v, u, r, t in rows]
    widths = [max(len(l[i]) for l in [head] + lines) for i in range(5)]
    out = [" | ".join(c.ljust(w) if i in (0, 2, 3) else c.rjust(w) for i, (c, w) in enumerate(zip(l, widths)))
           for l in [head] + lines]
    out.insert(1, "-+-".join("-" * w for w in widths))
    print("\n".join(out))


def main():
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    t0 = time.monotonic()
    redis = None
    os.makedirs(WORK, exist_ok=True)
    try:
        if ONLY == "scale":
            scale()
            return
        if ONLY == "previous":
            core_beside(os.path.abspath(sys.argv[6]), sys.argv[7])
            json_beside(os.path.abspath(sys.argv[6]), sys.argv[7])
            return
        device = Device()
        drv, c = idle(device)
        redis = redis_ping()
        out = subprocess.run([PEER, "rpc", c.sock, "3", "info"], capture_output=True, text=True, timeout=20)
        row("core \"info\" over its UNIX socket, 1 in flight", float(out.stdout.strip() or "nan"), "req/s",
            redis, "redis PING, 1 client")
        stop_process(c.proc)
        stop_process(drv.proc)
        polling(device, 10000)
        polling(device, 100000)
        polling(device, 100000, 20)
        saturated_devices(saturated(device))
        slow_devices()
        chain(device, 10000, False)
        chain(device, 10000, False, 10)
        hop(device, 10000)
        hop(device, 10000, 10)
        chain(device, 100000, True)
        chain(device, 100000, False, pipelined=1)
        scale()
        benchmarks(redis)
    finally:
        for p in procs:
            stop_process(p)
        print("(measured in %.0f s)" % (time.monotonic() - t0), file=sys.stderr)
        table()


if __name__ == "__main__":
    main()
