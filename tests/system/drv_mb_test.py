#!/usr/bin/python3
"""The Modbus driver's three programs against real devices on loopback: a pymodbus device over
Modbus TCP, over RTU framing on TCP and on a socat pseudo-terminal pair; "update" shows the
device's registers in every format and byte order, "set" writes a register that mbpoll reads
back; a scripted device records the merged requests and answers badly on purpose (malformed,
late, mismatched and line-breaking replies), and metric variables count requests and errors;
devices that take pipelined requests ("async" 1) badly, or label their answers with the wrong
transaction id, leave every variable with its register or an error."""
import json
import os
import shutil
import socket
import struct
import subprocess
import threading
import time

from daemon_util import BUILD, Bnry, Daemon, check, free_port, run_steps, stop_process, wait_for
from gateway_util import Device


class Driver(Daemon):
    """One driver program in a directory of its own with its config and variable file beside it;
    values holds the last [value, error] of every index "update" reported, seen every value."""

    def __init__(self, tmp, name, nodes_keys, nodes, vars_keys, rows):
        self.name = name
        root = os.path.join(tmp, name + "_" + str(len(os.listdir(tmp))))
        os.mkdir(root)
        shutil.copy(os.path.join(BUILD, "backend", name, name), root)
        with open(os.path.join(root, "config.cfg"), "w") as f:
            f.write("vars_file=vars.json\nlogger_enabled=1\nlog_app=1\nlog_mb=1\n")
        table = {"signature": "SIG", "keys": {"nodes": nodes_keys, "vars": vars_keys},
                 "rows": {"nodes": nodes, "vars": rows}}
        json.dump(table, open(os.path.join(root, "vars.json"), "w"))
        self.root = root
        self.out = os.path.join(root, "out.txt")
        with open(self.out, "w") as f:
            self.proc = subprocess.Popen([os.path.join(root, name)], cwd=root, stdout=f, stderr=subprocess.STDOUT)
        self.rpc = None
        self.values = {}
        self.seen = {}
        self.history = {}  # index: every [value, error] published with a time
        self.answers = {}
        self.next_id = 0

    def subscribe(self):
        path = os.path.join(self.root, self.name + ".us")
        if not wait_for(lambda: os.path.exists(path)):
            return False
        self.rpc = Bnry(path, 5)
        self.rpc.sock.settimeout(0.1)
        self.send("subscribe", {"event": "update", "options": {"as_index": 1}})
        return True

    def send(self, method, params):
        self.next_id += 1
        self.rpc.send({"jsonrpc": "2.0", "id": str(self.next_id), "method": method, "params": params})
        return str(self.next_id)

    def pump(self):
        """Takes in every message received so far (a frame cut by the time-out stays buffered)."""
        try:
            while True:
                m = self.rpc.recv()
                if m.get("method") == "subscription":
                    for row in m["params"]["data"].get("changes", []):
                        self.values[row[0]] = [row[2], row[3] if len(row) > 3 else 0]
                        self.seen.setdefault(row[0], []).append(row[2])
                        # Not the snapshot of a variable never read, which has no time.
                        if m["params"]["data"].get("time", 0) + row[1]:
                            self.history.setdefault(row[0], []).append(tuple(self.values[row[0]]))
                elif "id" in m:
                    self.answers[m["id"]] = m
        except socket.timeout:
            pass

    def until(self, pred, seconds=6.0):
        return wait_for(lambda: (self.pump(), pred(self.values))[1], seconds)

    def set(self, var, value):
        rid = self.send("set", {"var": var, "value": value})
        wait_for(lambda: (self.pump(), rid in self.answers)[1], 5)
        return self.answers.get(rid)

    def stop(self, *args):
        if self.rpc:
            self.rpc.close()
        return Daemon.stop(self, *args)


VAR_KEYS = ["name", "nodeid", "period", "reg_type", "reg_addr", "format", "metric"]

# Registers in every format and byte order: (name, type, address, format, registers, expected value).
FORMATS = [
    ("i16", "HR", 1, "int16", [0xFFFE], -2),
    ("u16", "HR", 2, "uint16", [0xFFFE], 65534),
    ("fa", "HR", 3, "float_abcd", [0x3FC0, 0x0000], 1.5),
    ("fc", "HR", 5, "float_cdab", [0x0000, 0x3FC0], 1.5),
    ("fb", "HR", 7, "float_badc", [0xC03F, 0x0000], 1.5),
    ("fd", "HR", 9, "float_dcba", [0x0000, 0xC03F], 1.5),
    ("i32", "HR", 11, "int32_abcd", [0xFFFF, 0xFFFE], -2),
    ("u32c", "HR", 13, "uint32_cdab", [0x0001, 0x0002], 131073),
    ("b5", "HR", 15, "bit_5", [0x0020], 1),
    ("b6", "HR", 15, "bit_6", [], 0),
    ("set16", "HR", 20, "int16", [0], 0),
    ("co", "CL", 3, "int16", [], 1),
]


def format_rows():
    init = {"hr": {}, "co": {"3": 1}}
    rows = []
    for name, typ, addr, fmt, regs, _ in FORMATS:
        for i, r in enumerate(regs):
            init["hr"][str(addr + i)] = r
        rows.append([name, 0, 100, typ, addr, fmt, {}])
    return init, rows


def reads_formats(d, what):
    ok = d.until(lambda v: all(i in v and v[i] == [f[5], 0] for i, f in enumerate(FORMATS)))
    check(ok, "%s: every format and byte order read: %r" % (what, d.values))


def netbus(tmp):
    port = free_port()
    init, rows = format_rows()
    dev = Device("tcp", port, init)
    try:
        check(dev.up(), "pymodbus TCP device up")
        d = Driver(tmp, "drv_netbus", ["host", "port", "timeout"], [["127.0.0.1", port, 500]], VAR_KEYS, rows)
        check(d.subscribe(), "drv_netbus serves its socket")
        reads_formats(d, "drv_netbus")
        # 0.7 / 0.1 is what core sends for 0.7 with "coef" 0.1 (6.999999999999999): it must
        # reach the device as 7, not one step low.
        for value, held in ((0.7 / 0.1, 7), (1234, 1234)):
            answer = d.set("set16", value)
            check(answer and answer.get("result") is True, "set %r answered true: %r" % (value, answer))
            out = subprocess.run(["mbpoll", "-m", "tcp", "-p", str(port), "-0", "-r", "20", "-1", "127.0.0.1"],
                                 capture_output=True, text=True, timeout=10).stdout
            check("[20]: \t%d\n" % held in out, "mbpoll reads %d back after set %r: %r" % (held, value, out))
            check(d.until(lambda v: v.get(10) == [held, 0]), "the written value %d is published" % held)
        answer = d.set("fa", 2.25)
        check(answer and answer.get("result") is True and d.until(lambda v: v.get(2) == [2.25, 0]),
              "a float write is published as the device holds it")
        check(d.stop() == 0, "drv_netbus stops cleanly")
    finally:
        dev.stop()


def tunbus(tmp):
    port = free_port()
    init, rows = format_rows()
    dev = Device("rot", port, init)
    try:
        check(dev.up(), "pymodbus RTU-over-TCP device up")
        d = Driver(tmp, "drv_tunbus", ["host", "port", "timeout"], [["127.0.0.1", port, 500]], VAR_KEYS, rows)
        check(d.subscribe(), "drv_tunbus serves its socket")
        reads_formats(d, "drv_tunbus")
        answer = d.set("set16", -321)
        check(answer and answer.get("result") is True and d.until(lambda v: v.get(10) == [-321, 0]),
              "drv_tunbus writes a register: %r" % answer)
        check(d.stop() == 0, "drv_tunbus stops cleanly")
    finally:
        dev.stop()


def serbus(tmp):
    a, b = os.path.join(tmp, "tty_driver"), os.path.join(tmp, "tty_device")
    socat = subprocess.Popen(["socat", "pty,raw,echo=0,link=" + a, "pty,raw,echo=0,link=" + b],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    dev = None
    try:
        check(wait_for(lambda: os.path.exists(a) and os.path.exists(b)), "socat pty pair up")
        init, rows = format_rows()
        dev = Device("serial", b, init)
        check(dev.up(), "pymodbus serial device up")
        # RS-485 switching fails on a pseudo-terminal: line mode 0 leaves it alone.
        d = Driver(tmp, "drv_serbus", ["port", "speed", "parity", "stopbits", "serial_mode", "timeout"],
                   [[a, 9600, 0, 1, 0, 500]], VAR_KEYS, rows)
        check(d.subscribe(), "drv_serbus serves its socket")
        reads_formats(d, "drv_serbus")
        answer = d.set("set16", 77)
        check(answer and answer.get("result") is True and d.until(lambda v: v.get(10) == [77, 0]),
              "drv_serbus writes a register: %r" % answer)
        check(d.stop() == 0, "drv_serbus stops cleanly")
    finally:
        if dev:
            dev.stop()
        stop_process(socat)


class RawDevice:
    """A Modbus TCP device in a thread on a port of its own: handle(conn, frames) gets the whole
    frames of every read from the socket and returns False to hang up."""

    def __init__(self):
        self.lsock = socket.socket()
        self.lsock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.lsock.bind(("127.0.0.1", 0))
        self.lsock.listen(8)
        self.lsock.settimeout(0.2)
        self.port = self.lsock.getsockname()[1]
        self.stopping = False
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while not self.stopping:
            try:
                conn, _ = self.lsock.accept()
            except socket.timeout:
                continue
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)  # pieces leave as written
            threading.Thread(target=self.client, args=(conn,), daemon=True).start()

    def client(self, conn):
        conn.settimeout(0.2)
        buf = b""
        while not self.stopping:
            try:
                chunk = conn.recv(65536)
            except socket.timeout:
                continue
            except OSError:
                break
            if not chunk:
                break
            buf += chunk
            frames = []
            while len(buf) >= 6 and len(buf) >= 6 + struct.unpack(">H", buf[4:6])[0]:
                n = 6 + struct.unpack(">H", buf[4:6])[0]
                frames.append(buf[:n])
                buf = buf[n:]
            if frames and not self.handle(conn, frames):
                break
        conn.close()

    def close(self):
        self.stopping = True
        self.thread.join()
        self.lsock.close()


class Scripted(RawDevice):
    """Records every request and answers by slave: 1 correctly, 2 with a byte count that
    disagrees with the request, 3 after the time-out, 4 with exception 2, 5 from another unit,
    6 by hanging up."""

    def __init__(self):
        self.requests = []  # (unit, function, start, count)
        RawDevice.__init__(self)

    def handle(self, conn, frames):
        return all(self.answer(conn, f) for f in frames)

    def answer(self, conn, frame):
        tid, _, _, unit, fn = struct.unpack(">HHHBB", frame[:8])
        start, count = struct.unpack(">HH", frame[8:12])
        self.requests.append((unit, fn, start, count))
        data = bytes([fn, 2 * count]) + b"\x00\x07" * count
        if unit == 2:
            data = bytes([fn, 2 * count + 2]) + b"\x00\x07" * (count + 1)
        elif unit == 3:
            time.sleep(0.4)
        elif unit == 4:
            data = bytes([fn | 0x80, 2])
        elif unit == 5:
            unit = 9
        elif unit == 6:
            return False
        conn.sendall(struct.pack(">HHHB", tid, 0, len(data) + 1, unit) + data)
        return True


def scripted(tmp):
    dev = Scripted()
    try:
        nodes = [["127.0.0.1", dev.port, 200, slave, group] for slave, group in
                 ((1, 1), (2, 1), (3, 1), (4, 1), (5, 1), (6, 1), (7, 2), (8, 4))]
        big = 10 ** 7  # read once
        rows = [["a1", 0, big, "HR", 1, "int16", {}], ["a2", 0, big, "HR", 2, "int16", {}],
                ["a4", 0, big, "HR", 4, "int16", {}],
                ["malformed", 1, big, "HR", 1, "int16", {}], ["late", 2, big, "HR", 1, "int16", {}],
                ["exception", 3, big, "HR", 1, "int16", {}], ["unit", 4, big, "HR", 1, "int16", {}],
                ["breaking", 5, big, "HR", 1, "int16", {}],
                ["g1", 6, big, "HR", 1, "int16", {}], ["g5", 6, big, "HR", 5, "float_abcd", {}],
                ["grp7a", 7, big, "HR", 10, "int16", {}], ["grp7b", 7, big, "HR", 20, "int16", {}],
                ["requests", 0, 300, "HR", 0, "int16", "total_requests"],
                ["errors", 0, 300, "HR", 0, "int16", "total_errors"],
                ["node_errors", 1, 300, "HR", 0, "int16", "errors"]]
        d = Driver(tmp, "drv_netbus", ["host", "port", "timeout", "slave", "group"], nodes, VAR_KEYS + ["group_id"],
                   [r + [7 if r[0].startswith("grp") else 0] for r in rows])
        check(d.subscribe(), "scripted: driver serves its socket")
        base = 4170
        # Index: [value or None for any, error]; a variable in error keeps its value.
        want = {0: [7, 0], 1: [7, 0], 2: [7, 0], 3: [None, base], 4: [None, base + 12], 5: [None, base + 2],
                6: [None, base], 7: [None, base + 14], 8: [7, 0], 9: [None, 0], 10: [7, 0], 11: [7, 0]}
        ok = d.until(lambda v: all(i in v and v[i][1] == w[1] and w[0] in (None, v[i][0]) for i, w in want.items()), 10)
        check(ok, "scripted: values and per-request errors: %r" % {i: d.values.get(i) for i in want})
        first = sorted(set(dev.requests))
        check((1, 3, 1, 2) in first and (1, 3, 4, 1) in first, "mode 1 reads 1-2 and 4: %r" % first)
        check((7, 3, 1, 6) in first, "mode 2 bridges the gap to the float at 5-6: %r" % first)
        check((8, 3, 10, 11) in first, "mode 4 reads one group 10-20: %r" % first)
        check(dev.requests.count((6, 3, 1, 1)) == 3, "a line-breaking request is sent three times, then fails")
        # Metrics publish the window since their last sample, and only when it differs from the
        # last one, so the samples are not summed up here.
        check(d.until(lambda v: max(d.seen.get(12, [0])) > 0 and max(d.seen.get(13, [0])) > 0),
              "metrics count requests and errors: %r" % {i: d.seen.get(i) for i in (12, 13, 14)})
        check(d.until(lambda v: 1 in d.seen.get(14, [])), "the malformed node's error metric counts its error")
        check("recv response" in d.text() and "request processed" in d.text(), "request log lines written")
        check(d.stop() == 0, "scripted: driver stops cleanly")
    finally:
        dev.close()


class Pipelining(RawDevice):
    """For "async" 1: behave(requests) gets the requests (tid, unit, function, start, count) of
    one received segment, a whole batch on loopback, and returns what to do: bytes to send, a
    float to sleep, None to hang up. Holding register n holds 1000 + n."""

    def __init__(self, behave):
        self.behave = behave
        RawDevice.__init__(self)

    def handle(self, conn, frames):
        try:
            for a in self.behave([struct.unpack(">HxxxxBBHH", f[:12]) for f in frames]):
                if a is None:
                    return False
                if isinstance(a, float):
                    time.sleep(a)
                else:
                    conn.sendall(a)
        except OSError:
            return False
        return True


def reply(tid, unit, fn, start, count, regs=None):
    """The answer to a read; regs are the registers' own by default."""
    regs = [1000 + start + i for i in range(count)] if regs is None else regs
    data = bytes([fn, 2 * len(regs)]) + b"".join(struct.pack(">H", r) for r in regs)
    return struct.pack(">HHHB", tid, 0, len(data) + 1, unit) + data


def stray_and_twice(reqs):
    # Backwards, each after an answer for no request with another register's values, and twice.
    return [b"".join(reply(t + 777, u, f, s + 1, c) + reply(t, u, f, s, c) * 2 for t, u, f, s, c in reversed(reqs))]


def mismatched(reqs):
    # By address: 10 from another unit, 20 for another function, 30 one register too many.
    def one(t, u, f, s, c):
        return {10: reply(t, 9, f, s, c), 20: reply(t, u, 4, s, c),
                30: reply(t, u, f, s, c, [1000 + s] * (c + 1))}.get(s, reply(t, u, f, s, c))
    return [b"".join(one(*r) for r in reqs)]


def previous_id(reqs):
    return [b"".join(reply((t - 1) & 0xFFFF, u, f, s, c) for t, u, f, s, c in reqs)]


def newest_id(reqs):
    # A converter that keeps only the id of the last request it took.
    return [b"".join(reply(reqs[-1][0], u, f, s, c) for _, u, f, s, c in reqs)]


def in_pieces(reqs):
    data = b"".join(reply(*r) for r in reversed(reqs))
    out = []
    for n, i in enumerate(range(0, len(data), 7)):
        out += [data[i:i + 7]] + ([0.001] if n % 40 == 39 else [])
    return out


def bad_length(length):
    def behave(reqs):
        head = bytearray(reply(*reqs[0]))
        head[4:6] = struct.pack(">H", length)
        return [bytes(head) + b"".join(reply(*r) for r in reqs[1:])]
    return behave


# Devices that do not pipeline well, and what every variable shows: 0 the register's value, or
# the error codes it may end with. Nothing is published as good that was not read. A device that
# labels or shapes an answer wrongly sends one request at a time from then on.
R, T, D = 4170, 4182, 4184
PIPELINING = [
    ("answers backwards, twice, among strays", stray_and_twice, 5, lambda a: {0}),
    ("answers with the previous request's id", previous_id, 5, lambda a: {R, T}),
    ("keeps the newest id only", newest_id, 5, lambda a: {0}),
    ("answers of another unit, function or size", mismatched, 5, lambda a: {R} if a <= 30 else {0}),
    ("answers only the first of a batch", lambda reqs: [reply(*reqs[0])], 5, lambda a: {0} if a == 10 else {T}),
    ("hangs up after the first answer", lambda reqs: [reply(*reqs[0]), 0.05, None], 5, lambda a: {0, D}),
    ("sends half a frame and stalls", lambda reqs: [reply(*reqs[0])[:7]], 5, lambda a: {T}),
    ("sends a length of 0", bad_length(0), 5, lambda a: {D}),
    ("sends a length of 65535", bad_length(0xFFFF), 5, lambda a: {D}),
    ("answers 400 backwards in 7-byte pieces", in_pieces, 400, lambda a: {0}),
]


def pipelined(tmp):
    devs = [Pipelining(behave) for _, behave, _, _ in PIPELINING]
    try:
        nodes = [["127.0.0.1", dev.port, 1000, 1] for dev in devs]
        rows, want = [], []
        for node, (what, _, count, allowed) in enumerate(PIPELINING):
            for i in range(count):
                a = 10 + (10 if count < 50 else 2) * i  # one request each: not contiguous
                rows.append(["p%d_%d" % (node, a), node, 500, "HR", a, "int16", {}])
                want.append((what, a, allowed(a)))
        d = Driver(tmp, "drv_netbus", ["host", "port", "timeout", "async"], nodes, VAR_KEYS, rows)
        check(d.subscribe(), "pipelined: driver serves its socket")

        def state(i):
            v = d.values.get(i)
            return v and (0 if v[1] == 0 and v[0] == 1000 + want[i][1] else v[1])

        d.until(lambda v: all(state(i) in w[2] for i, w in enumerate(want)), 15)
        for node, (what, _, _, _) in enumerate(PIPELINING):
            got = {w[1]: state(i) for i, w in enumerate(want) if w[0] == what and state(i) not in w[2]}
            check(not got, "pipelined: a device that %s: %r" % (what, got))
        wrong = [(want[i][0], want[i][1], v) for i, seen in d.history.items() for v, e in seen
                 if e == 0 and v != 1000 + want[i][1]]
        check(not wrong, "pipelined: only registers read are published as good: %r" % wrong[:5])
        check(d.stop() == 0, "pipelined: driver stops cleanly")
    finally:
        for dev in devs:
            dev.close()


run_steps("drv_mb_test_", (netbus, tunbus, serbus, scripted, pipelined))
