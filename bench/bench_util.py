"""What the benchmark scripts share: the CPU time of a process, the CPUs measured processes are
pinned to, daemons of the build tree each set up in a directory of its own (variable file,
peers, a configuration without logging) with their output dropped and their pids added to
run.sh's file, which ends them should a run break off, a JSON-RPC client on a daemon's UNIX
socket and a counter of "update" rows."""
import json
import os
import shutil
import socket
import struct
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "system"))
from daemon_util import stop_process  # noqa: E402

TICK = os.sysconf("SC_CLK_TCK")
SIGNATURE = "0" * 64

# Comparisons run the measured program on one CPU, its client on another and the rest of the
# chain on the others, so that both sides of a comparison are pinned the same way; with fewer
# than three CPUs nothing is pinned.
CPUS = sorted(os.sched_getaffinity(0))
PINNED = len(CPUS) >= 3
SERVER_CPU, CLIENT_CPU, OTHER_CPUS = ({CPUS[0]}, {CPUS[1]}, set(CPUS[2:])) if PINNED else (None, None, None)


def pin(pid, cpus):
    if cpus:
        os.sched_setaffinity(pid, cpus)


def fmt(v):
    """A figure of a table: "-" for none, thousands whole, less with three digits."""
    if v is None or v != v:
        return "-"
    return "{:,.0f}".format(v) if abs(v) >= 100 else "%.3g" % v


def beside(what, ours, prev, commit):
    """The row of a figure measured in turns beside the same of a previous commit: the measure
    with each turn and each round's ratio, the mean, the previous mean and its text."""
    each = lambda v: ", ".join(fmt(x) for x in v)  # noqa: E731
    ratios = ", ".join("%.2f" % (a / b) for a, b in zip(ours, prev) if b)
    return ("%s (turns: %s; ratios: %s)" % (what, each(ours), ratios), sum(ours) / len(ours), sum(prev) / len(prev),
            "previous commit %s (turns: %s)" % (commit, each(prev)))


def cpu_times(pid):
    """User and system CPU time of the process so far, apart."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) / TICK, int(fields[12]) / TICK


def cpu_seconds(pid):
    """User and system CPU time of the process so far."""
    return sum(cpu_times(pid))


def memory_mb(pid):
    """RSS, private memory and PSS of the process in MB, from smaps_rollup: idle RSS is mostly
    shared library pages, private memory is what every further daemon on a device adds."""
    got = {}
    with open("/proc/%d/smaps_rollup" % pid) as f:
        for line in f:
            parts = line.split()
            if len(parts) == 3 and parts[2] == "kB":
                got[parts[0].rstrip(":")] = int(parts[1]) / 1024
    return got.get("Rss", 0), got.get("Private_Clean", 0) + got.get("Private_Dirty", 0), got.get("Pss", 0)


class Daemons:
    """The processes of one run: build is the build tree, work the folder of their directories,
    pids the file their pids are added to (none: not recorded)."""

    def __init__(self, build, work, pids=None):
        self.build, self.work, self.pids, self.procs = build, work, pids, []

    def spawn(self, args, cwd=None):
        p = subprocess.Popen(args, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)
        if self.pids:
            with open(self.pids, "a") as f:
                f.write("%d\n" % p.pid)
        self.procs.append(p)
        return p

    def daemon(self, name, program, keys, rows, services=None, nodes=((), ()), build=None, **config):
        """program of build (by default the run's) started in work/name with a table of keys and
        rows (nodes: their keys and rows) and services as its peers; the process and its
        directory."""
        root = os.path.join(self.work, name)
        os.makedirs(root)
        exe = shutil.copy(os.path.join(build or self.build, "backend", program, program), root)
        table = {"signature": SIGNATURE, "keys": {"vars": keys, "nodes": list(nodes[0])},
                 "rows": {"vars": rows, "nodes": list(nodes[1])}}
        with open(os.path.join(root, "vars.json"), "w") as f:
            json.dump(table, f)
        if services is not None:
            with open(os.path.join(root, "services.json"), "w") as f:
                json.dump(services, f)
        conf = dict(vars_file="vars.json", listen_tcp_port=0, logger_enabled=0)
        conf.update(config)
        with open(os.path.join(root, "config.cfg"), "w") as f:
            f.write("".join("%s=%s\n" % kv for kv in conf.items()))
        return self.spawn([exe], root), root

    def stop(self):
        for p in reversed(self.procs):
            stop_process(p, seconds=10)


class BnryClient:
    """JSON-RPC over binary frames ("BNRY", big-endian length, JSON) on a UNIX socket; the
    connection is tried again for seconds (0: once), reads wait timeout seconds."""

    def __init__(self, path, seconds=10.0, timeout=10.0):
        end = time.monotonic() + seconds
        while True:
            self.sock = socket.socket(socket.AF_UNIX)
            try:
                self.sock.connect(path)
                break
            except OSError:
                self.sock.close()
                if time.monotonic() > end:
                    raise
                time.sleep(0.01)
        self.sock.settimeout(timeout)
        self.buf = bytearray()
        self.next_id = 0

    def send(self, method, params=None):
        self.next_id += 1
        msg = {"jsonrpc": "2.0", "id": str(self.next_id), "method": method}
        if params is not None:
            msg["params"] = params
        body = json.dumps(msg).encode()
        self.sock.sendall(b"BNRY" + struct.pack(">I", len(body)) + body)
        return str(self.next_id)

    def frames(self):
        """Bodies of the frames received so far, after one read; None once the peer closed."""
        chunk = self.sock.recv(1 << 20)
        if not chunk:
            return None
        self.buf += chunk
        out, pos = [], 0
        while len(self.buf) - pos >= 8:
            n = struct.unpack_from(">I", self.buf, pos + 4)[0]
            if n & 0x80000000:  # service command, no body
                pos += 8
                continue
            if len(self.buf) - pos < 8 + n:
                break
            if n:
                out.append(bytes(self.buf[pos + 8:pos + 8 + n]))
            pos += 8 + n
        del self.buf[:pos]  # one cut per read: cutting per message would be quadratic
        return out

    def call(self, method, params=None, seconds=10.0):
        rid = self.send(method, params)
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            for body in self.frames() or []:
                msg = json.loads(body)
                if msg.get("id") == rid:
                    return msg
        return {}

    def close(self):
        self.sock.close()


class Subscriber(threading.Thread):
    """Counts the rows of a daemon's "update" messages as they arrive (options: the
    subscription's besides "as_index"). Rows are counted by their brackets; every 64th message
    is parsed in full to check that count."""

    def __init__(self, path, options=None):
        super().__init__(daemon=True)
        self.client = BnryClient(path)
        self.client.send("subscribe", {"event": "update", "options": dict(options or {}, as_index=1)})
        self.rows = 0
        self.first = None  # monotonic time of the first row
        self.mismatch = 0
        self.running = True
        self.start()

    def run(self):
        self.client.sock.settimeout(0.2)
        messages = 0
        while self.running:
            try:
                bodies = self.client.frames()
            except socket.timeout:
                continue
            except OSError:
                return
            if bodies is None:
                return
            for body in bodies:
                at = body.find(b'"changes":[')
                if at < 0:
                    continue
                n = body.count(b"[", at) - 1
                messages += 1
                if messages % 64 == 1:
                    parsed = len(json.loads(body)["params"]["data"]["changes"])
                    self.mismatch += parsed != n
                if n and self.first is None:
                    self.first = time.monotonic()
                self.rows += n

    def stop(self):
        self.running = False
        self.join(2)
        self.client.close()
