#!/usr/bin/python3
"""journal under load: 20 programs write 10^4 log lines per second in all for a few seconds,
one WebSocket subscriber counts what arrives. Prints lines written and delivered per second and
journal's CPU share (user + system time over the window, in % of one core).

Usage: journal_bench.py BUILD_DIR [SECONDS]"""
import asyncio
import json
import os
import shutil
import signal
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "system"))
from bench_util import cpu_seconds  # noqa: E402
from daemon_util import free_port, set_keys, stop_process, ws_connect  # noqa: E402
from gateway_util import Spawned  # noqa: E402

BUILD = os.path.abspath(sys.argv[1])
SECONDS = float(sys.argv[2]) if len(sys.argv) > 2 else 5.0
PROGRAMS, RATE, STEP = 20, 10000, 0.01  # programs, lines per second in all, seconds between writes
LOG_NAME = "app_log_2026_01_01_00_00_00.txt"  # journal reads only files named as logs are


def stamp():
    now = time.time()
    return time.strftime("%b %d %H:%M:%S", time.localtime(now)) + ".%03d" % (int(now * 1000) % 1000)


async def run(root, pid, port):
    ws = await ws_connect(port)
    await ws.send(json.dumps({"jsonrpc": "2.0", "id": "1", "method": "subscribe", "params": {"event": "log"}}))
    await ws.recv()
    await asyncio.sleep(0.3)  # the first scan, which only learns where the files end
    fds = [os.open(os.path.join(root, "app%02d" % i, "logs", LOG_NAME), os.O_WRONLY | os.O_APPEND)
           for i in range(PROGRAMS)]
    delivered = 0

    async def reader():
        nonlocal delivered
        async for msg in ws:
            delivered += len(json.loads(msg)["params"]["data"])

    task = asyncio.create_task(reader())
    per_write = int(RATE * STEP / PROGRAMS)
    written, seq = 0, 0
    cpu0, t0 = cpu_seconds(pid), time.monotonic()
    next_at = t0
    while time.monotonic() - t0 < SECONDS:
        s = stamp()
        for fd in fds:
            text = "".join("%s APP [000000001] line %d of a program at work\r\n" % (s, seq + k) for k in range(per_write))
            os.write(fd, text.encode())
        seq += per_write
        written += per_write * PROGRAMS
        next_at += STEP
        await asyncio.sleep(max(0.0, next_at - time.monotonic()))
    elapsed = time.monotonic() - t0
    deadline = time.monotonic() + 3
    while delivered < written and time.monotonic() < deadline:
        await asyncio.sleep(0.05)
    cpu = cpu_seconds(pid) - cpu0
    task.cancel()
    await ws.close()
    return written, delivered, elapsed, cpu


def main():
    # A runner's time-out ends the run through the finally below, which stops journal.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    tmp = tempfile.mkdtemp(prefix="journal_bench_")
    journal = None
    try:
        root = os.path.join(tmp, "root")
        for i in range(PROGRAMS):
            os.makedirs(os.path.join(root, "app%02d" % i, "logs"))
            open(os.path.join(root, "app%02d" % i, "logs", LOG_NAME), "w").close()
        jdir = os.path.join(root, "journal")
        os.makedirs(jdir)
        shutil.copy(os.path.join(BUILD, "backend", "journal", "journal"), jdir)
        port = free_port()
        set_keys(jdir, listen_tcp_port=1, tcp_port=port, logger_enabled=0)
        journal = Spawned([os.path.join(jdir, "journal")], jdir)
        written, delivered, elapsed, cpu = asyncio.run(run(root, journal.proc.pid, port))
        print("journal, %d programs: %.0f lines/s written, %.0f lines/s delivered (%d of %d), CPU %.1f%% of a core"
              % (PROGRAMS, written / elapsed, delivered / elapsed, delivered, written, 100 * cpu / elapsed))
    finally:
        if journal:
            stop_process(journal.proc)
        shutil.rmtree(tmp, ignore_errors=True)


main()
