#!/usr/bin/python3
"""Peers that do not read what they asked for. core with 10^4 variables changing every 100 ms
keeps no more than its output bound for a subscriber that stopped reading (binary frames and
WebSocket), drops each with one log line naming it and its backlog, answers other clients
meanwhile and serves a new subscriber afterwards. bus_export stops reading from a Modbus client
that pipelines 125-register reads without reading the answers, and answers another client
meanwhile. trends, stopped for longer than core's bound allows, comes back and records every
change core's history held. Resident memory is read from /proc; under the sanitizers the
allocator keeps freed memory in quarantine, so those checks are skipped there."""
import os
import signal
import socket
import struct
import time

from daemon_util import BUILD, Ws, check, finish, free_port, rss_kib, sanitized, wait_for
from gateway_util import Client
from proc_util import Proc, frozen, scratch, table

CORE = os.path.join(BUILD, "backend", "core", "core")
DRIVER = os.path.join(BUILD, "backend", "test_driver", "test_driver")
EXPORT = os.path.join(BUILD, "backend", "bus_export", "bus_export")
TRENDS = os.path.join(BUILD, "backend", "trends", "trends")
ASAN = sanitized(CORE)
MIB = 1024


def small_buffers(sock):
    """A peer socket whose kernel buffers hold little whatever the host's settings, so that what
    the daemon has to keep for it does not depend on them."""
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 65536)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
    return sock


def ticking(tmp, name, count, **core_keys):
    """A test driver whose count variables rise by 1 every 100 ms, and a core that watches them
    (history marked)."""
    driver = Proc(tmp, "drv_" + name, DRIVER, table(["name", "step", "period"], [["d%d" % i, 1, 100]
                                                                                  for i in range(count)]))
    rows = [["c%d" % i, 0, i, 1, 1] for i in range(count)]
    core = Proc(tmp, "core_" + name, CORE, table(["name", "nodeid", "varid", "watch", "buffer"], rows, ["name"],
                                                 [["drv"]]),
                [{"name": "drv", "unix_socket": "../drv_%s/test_driver.us" % name, "timeout": 3000}], **core_keys)
    return driver, core


def answered(client, method, params, seconds=5.0):
    start = time.monotonic()
    ok = "result" in client.call(method, params, seconds)
    return ok, time.monotonic() - start


def stalled_subscribers(tmp, procs):
    port = free_port()
    driver, core = ticking(tmp, "big", 10000, listen_tcp_port=1, tcp_port=port)
    procs += [driver, core]
    probe = Client(core.sock("core.us"))
    check(wait_for(lambda: (probe.call("status", {"vars": [9999]}).get("result") or [[0, 0, 0]])[0][2] > 2, 20),
          "core follows 10^4 changing variables")
    time.sleep(2)
    before = rss_kib(core.proc.pid)
    unix = small_buffers(socket.socket(socket.AF_UNIX))
    unix.connect(core.sock("core.us"))
    body = b'{"jsonrpc":"2.0","id":"1","method":"subscribe","params":{"event":"update"}}'
    unix.sendall(b"BNRY" + struct.pack(">I", len(body)) + body)
    ws = Ws(port)
    small_buffers(ws.sock)  # after the upgrade: the window shrinks from here on
    ws.send({"jsonrpc": "2.0", "id": "1", "method": "subscribe", "params": {"event": "update"}})
    # Neither reads from here on.
    most, slowest, unanswered = before, 0.0, 0
    end = time.monotonic() + 30
    while time.monotonic() < end and core.count("does not read") < 2:
        ok, took = answered(probe, "status", {"vars": [0]})
        unanswered += not ok
        slowest = max(slowest, took)
        most = max(most, rss_kib(core.proc.pid))
        time.sleep(0.3)
    text = core.text()
    check(text.count("does not read") == 2, "both stalled subscribers are dropped, once each")
    check("peer on core.us does not read" in text, "the line names the UNIX peer")
    check("peer 127.0.0.1:%d does not read" % ws.sock.getsockname()[1] in text, "and the WebSocket peer")
    check(" bytes unsent, dropped" in text, "with its backlog")
    check(unanswered == 0 and slowest < 2, "other clients are answered meanwhile (slowest %.2f s)" % slowest)
    if not ASAN:
        check(most - before < 48 * MIB, "core grew by %d KiB behind two stalled subscribers" % (most - before))
        check(wait_for(lambda: rss_kib(core.proc.pid) - before < 16 * MIB, 5),
              "and gave it back: %d KiB over %d KiB" % (rss_kib(core.proc.pid) - before, before))
    unix.close()
    ws.close()
    fresh = Client(core.sock("core.us"))
    fresh.send({"jsonrpc": "2.0", "id": "9", "method": "subscribe", "params": {"event": "update",
                                                                               "options": {"vars": [5]}}})
    check(fresh.until(lambda: any((n["params"].get("data") or {}).get("changes") for n in fresh.notes), 5),
          "a new subscriber gets rows")
    fresh.close()
    probe.close()
    return core


def pipelining_client(tmp, procs, core):
    port = free_port()
    keys = ["varid", "name", "port", "slave", "reg_type", "format", "reg_addr"]
    rows = [[i, "r%d" % i, port, 1, "HR", "int16", i] for i in range(125)]
    export = Proc(tmp, "export", EXPORT, table(keys, rows),
                  [{"name": "core", "unix_socket": "../core_big/core.us", "timeout": 3000}], modbus_port=port)
    procs.append(export)
    check(wait_for(lambda: export.count("listen modbus port: %d" % port) == 1, 5), "bus_export listens")
    read = lambda tid: struct.pack(">HHHBBHH", tid & 0xFFFF, 0, 6, 1, 3, 0, 125)
    other = socket.create_connection(("127.0.0.1", port), timeout=5)

    def answered():
        # Until core's first change has arrived, bus_export answers with exception 6 (9 bytes).
        other.sendall(read(1))
        return len(other.recv(300)) == 259
    check(wait_for(answered, 10), "a read of 125 registers is answered")
    time.sleep(1)
    before = rss_kib(export.proc.pid)
    greedy = small_buffers(socket.socket())
    greedy.connect(("127.0.0.1", port))
    greedy.setblocking(False)
    batch = b"".join(read(t) for t in range(1000))
    sent, most, slowest, unanswered = 0, before, 0.0, 0
    pending = b""
    end = time.monotonic() + 8
    while time.monotonic() < end:
        try:
            pending = pending or batch  # whole frames: a short send goes on where it stopped
            n = greedy.send(pending)
            pending = pending[n:]
            sent += n
        except BlockingIOError:
            time.sleep(0.01)
        most = max(most, rss_kib(export.proc.pid))
        if int(time.monotonic() * 2) % 2:
            continue
        start = time.monotonic()
        other.sendall(read(2))
        got = b""
        try:
            while len(got) < 259:
                chunk = other.recv(300)
                if not chunk:
                    break
                got += chunk
        except OSError:
            pass
        unanswered += len(got) != 259
        slowest = max(slowest, time.monotonic() - start)
    # The lower bound is what the daemon reads before its output hold, beside the peer's own buffer:
    # what the daemon's socket takes on top depends on the host's buffer sizes.
    check(65536 < sent < 32 * 2 ** 20, "TCP pushed back on the pipelining client after %d bytes" % sent)
    check(unanswered == 0 and slowest < 2, "another client is answered meanwhile (slowest %.2f s)" % slowest)
    if not ASAN:
        check(most - before < 32 * MIB, "bus_export grew by %d KiB behind the pipelining client" % (most - before))
    greedy.close()
    other.close()


def trend_values(path):
    """The values of the file's good rows. Error rows go: core's "no value yet" rows come before
    the first value it had, which may be a later one when its first connect to the driver failed
    on a busy machine."""
    with open(path, "rb") as f:
        data = f.read()
    rows = [struct.unpack(">IHHd", data[off:off + 16]) for off in range(0, len(data) - 15, 16)]
    return [value for _, _, error, value in rows if error == 0]


def stalled_trends(tmp, procs):
    # A small bound, so that a few seconds of 500 variables overrun it.
    driver, core = ticking(tmp, "small", 500, max_output=65536)
    procs += [driver, core]
    names = ["t%d" % i for i in range(500)]
    trends = Proc(tmp, "trends", TRENDS, table(["varid", "name"], [[i, n] for i, n in enumerate(names)]),
                  [{"name": "core", "unix_socket": "../core_small/core.us", "timeout": 500}],
                  trends_dir="data", min_free_space=0)
    procs.append(trends)
    tdir = os.path.join(trends.root, "data")
    check(wait_for(lambda: os.path.exists(os.path.join(tdir, "t499")), 20), "trends records")
    with frozen(trends.proc):
        check(wait_for(lambda: core.count("does not read") == 1, 20), "core drops the stopped trends")
        time.sleep(1)
    check(wait_for(lambda: trends.count("resubscribe for 500 vars") >= 2, 10), "trends subscribes again")
    time.sleep(2)
    driver.proc.send_signal(signal.SIGSTOP)
    try:
        time.sleep(2)
        gaps = {}
        for n in names[::50]:
            v = trend_values(os.path.join(tdir, n))
            steps = [b - a for a, b in zip(v[1:], v[2:])]
            if any(s != 1 for s in steps):
                gaps[n] = [(a, b) for a, b in zip(v[1:], v[2:]) if b - a != 1][:3]
        check(not gaps, "every change the history held is recorded, none twice: %r" % gaps)
    finally:
        driver.proc.send_signal(signal.SIGCONT)


def main():
    with scratch("slow_reader_memory_test_") as (tmp, procs):
        core = stalled_subscribers(tmp, procs)
        pipelining_client(tmp, procs, core)
        stalled_trends(tmp, procs)
        for p in reversed(procs):
            check(p.stop() == 0, "%s exits cleanly" % os.path.basename(p.root))
    finish()


main()
