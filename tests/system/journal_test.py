#!/usr/bin/python3
"""journal on a tree of program directories, with a WebSocket subscriber of "log": lines of two
programs merged in stamp order under padded names, one stamp's lines in file order, half lines
held back, a truncated (or truncated and refilled) file sent again from its start, a rotated
file read whole, directories gone for a while not sent again, a log swapped for a FIFO never
blocking a scan, zeros a power cut left skipped, a renamed file not sent again, files of any name but hidden
ones read (a crash copy replaced by a shorter one whole again),
big bursts delivered over several scans, excluded and linked directories never read."""
import asyncio
import ctypes
import json
import os
import shutil
import tempfile
import threading
import time

from daemon_util import BUILD, check, finish, set_keys, stop_process, ws_connect
from gateway_util import Spawned, new_port
from proc_util import frozen

JOURNAL = os.path.join(BUILD, "backend", "journal", "journal")
# The name column is as wide as the longest program directory name, an excluded one included
# ("box_wizard" is excluded by default); hidden and linked directories do not count.
WIDTH = len("box_wizard")
BASE = int(time.time()) - 3600


def log_name(n):
    """A log file's name as the log writer makes it."""
    return "x_log_2024_01_01_00_00_%02d.txt" % n


def stamp(ms):
    """A log line stamp ms milliseconds after BASE, as the log writer makes it."""
    t = BASE + ms // 1000
    return time.strftime("%b %d %H:%M:%S", time.localtime(t)) + ".%03d" % (ms % 1000)


def shown(app, line):
    return "%-*s | %s" % (WIDTH, app, line)


class Tree:
    """root/<program>/logs/... beside root/journal/journal."""

    def __init__(self, tmp):
        self.root = os.path.join(tmp, "root")
        for app in ("alpha", "beta", "warden", "box_wizard", ".a_hidden_directory_longer_than_all", "journal"):
            os.makedirs(os.path.join(self.root, app, "logs"))
        outside = os.path.join(tmp, "outside")
        os.makedirs(os.path.join(outside, "logs"))
        os.symlink(outside, os.path.join(self.root, "zz_linked_directory_name_not_counted"))
        self.linked = os.path.join(outside, "logs", log_name(0))
        shutil.copy(JOURNAL, os.path.join(self.root, "journal"))
        self.port = new_port()
        # A short inactivity time-out: the subscriber of the scenario outlives it many times over,
        # while a connection that subscribes to nothing is closed with a close frame.
        set_keys(os.path.join(self.root, "journal"), listen_tcp_port=1, tcp_port=self.port, poll_interval=50,
                 logger_enabled=0, inactivity_timeout=1000)

    def path(self, app, name):
        return os.path.join(self.root, app, "logs", name)

    def append(self, app, name, text):
        with open(self.path(app, name), "ab") as f:
            f.write(text if isinstance(text, bytes) else text.encode())


class Subscriber:
    def __init__(self, ws):
        self.ws = ws

    async def messages(self, seconds):
        """Every "log" message's lines that arrive within the time."""
        out = []
        end = time.monotonic() + seconds
        while True:
            left = end - time.monotonic()
            if left <= 0:
                return out
            try:
                msg = json.loads(await asyncio.wait_for(self.ws.recv(), left))
            except asyncio.TimeoutError:
                return out
            params = msg.get("params") or {}
            if msg.get("method") == "subscription" and params.get("event") == "log":
                out.append(params.get("data"))

    async def lines(self, count, seconds=5.0):
        """Lines of the messages until count lines came (or the time is up)."""
        got = []
        end = time.monotonic() + seconds
        while len(got) < count and time.monotonic() < end:
            for m in await self.messages(min(0.2, end - time.monotonic())):
                got += m
        return got


def swap_fifo(tree, stop):
    """Exchanges a log and a FIFO under one name, one system call a swap, until stopped."""
    libc = ctypes.CDLL(None, use_errno=True)
    here, there = tree.path("beta", log_name(9)).encode(), tree.path("beta", ".fifo").encode()
    with open(here, "w") as f:
        f.write("x")
    os.mkfifo(there)
    at_cwd, exchange = -100, 2
    while not stop.is_set():
        for _ in range(1000):
            if libc.renameat2(at_cwd, here, at_cwd, there, exchange) != 0:
                raise OSError(ctypes.get_errno(), "renameat2")
    os.remove(here)
    os.remove(there)


async def scenario(tree, journal):
    a, b, c = log_name(0), log_name(1), log_name(2)
    tree.append("alpha", a, "%s before the subscription\r\n" % stamp(0))
    tree.append("warden", a, "%s excluded\r\n" % stamp(0))
    ws = await ws_connect(tree.port)
    try:
        await ws.send(json.dumps({"jsonrpc": "2.0", "id": "1", "method": "subscribe", "params": {"event": "log"}}))
        answer = json.loads(await asyncio.wait_for(ws.recv(), 5))
        check(answer.get("result") is not None, "subscribed to log: %r" % answer)
        sub = Subscriber(ws)
        check(await sub.messages(0.5) == [], "lines written before the first scan are not sent")

        # SIGSTOP may catch a scan half done, which splits the lines over two messages: then again.
        for attempt in range(3):
            t = 1000 * attempt
            with frozen(journal.proc):
                tree.append("alpha", a, "%s a1\r\n\r\nshort line\r\n%s a3\r\n" % (stamp(t + 1), stamp(t + 3)))
                tree.append("beta", a, "%s b2\r\n%s b4\r\n" % (stamp(t + 2), stamp(t + 4)))
                tree.append("warden", a, "%s excluded\r\n" % stamp(t + 2))
                tree.append("box_wizard", a, "%s excluded\r\n" % stamp(t + 2))
                with open(tree.linked, "a") as f:
                    f.write("%s linked\r\n" % stamp(t + 2))
            msgs = await sub.messages(0.5)
            if len(msgs) != 2:
                break
        want = [shown("ALPHA", stamp(t + 1) + " a1"), shown("BETA", stamp(t + 2) + " b2"),
                shown("ALPHA", stamp(t + 3) + " a3"), shown("BETA", stamp(t + 4) + " b4")]
        check(msgs == [want], "two programs in one message, in stamp order, short lines dropped: %r" % msgs)

        # A later stamp first, so the sort has to move the lines of the one stamp behind it.
        later = "%s later" % stamp(5001)
        same = ["%s seq %03d" % (stamp(5000), i) for i in range(100)]
        tree.append("alpha", a, "".join(l + "\r\n" for l in [later] + same))
        got = await sub.lines(101)
        check(got == [shown("ALPHA", l) for l in same + [later]], "lines of one stamp keep their file order")

        tree.append("alpha", a, "%s half" % stamp(6000))
        check(await sub.messages(0.4) == [], "a line without its end is held back")
        tree.append("alpha", a, " and its end\r\n")
        got = await sub.lines(1)
        check(got == [shown("ALPHA", stamp(6000) + " half and its end")], "then sent whole: %r" % got)

        # A character cut by the writer's line limit, and a stray byte: the message stays UTF-8.
        tree.append("alpha", a, stamp(6500).encode() + b" caf\xc3\xa9 \xff cut \xe2\x82\r\n")
        got = await sub.lines(1)
        check(got == [shown("ALPHA", stamp(6500) + " caf\u00e9 ? cut ??")], "bytes that are not UTF-8: %r" % got)

        with open(tree.path("alpha", a), "w") as f:
            f.write("%s after truncation\r\n" % stamp(7000))
        got = await sub.lines(1)
        check(got == [shown("ALPHA", stamp(7000) + " after truncation")], "a truncated file is read from 0: %r" % got)

        # Truncated and refilled past its old size between two scans: only its start tells.
        refill = ["%s refilled %d, longer than before" % (stamp(7100), i) for i in range(2)]
        with frozen(journal.proc):
            with open(tree.path("alpha", a), "w") as f:
                f.write("".join(l + "\r\n" for l in refill))
        got = await sub.lines(2)
        check(got == [shown("ALPHA", l) for l in refill], "a file truncated and refilled is read from 0: %r" % got)
        # Refilled to the very same size: only the time and the first bytes tell.
        same = [l.replace("refilled", "REFILLED") for l in refill]
        with frozen(journal.proc):
            with open(tree.path("alpha", a), "w") as f:
                f.write("".join(l + "\r\n" for l in same))
        got = await sub.lines(2)
        check(got == [shown("ALPHA", l) for l in same], "a file refilled to its old size is read from 0: %r" % got)

        # A log directory and a whole program directory gone for a few scans: when they come
        # back, their files go on from where they were, and only what they gained is sent.
        aside = os.path.join(os.path.dirname(tree.root), "aside")
        os.makedirs(aside)
        tree.append("beta", a, "%s beta before it goes\r\n" % stamp(7200))
        check(await sub.lines(1) == [shown("BETA", stamp(7200) + " beta before it goes")], "beta's line is sent")
        with frozen(journal.proc):
            os.rename(os.path.join(tree.root, "alpha", "logs"), os.path.join(aside, "logs"))
            os.rename(os.path.join(tree.root, "beta"), os.path.join(aside, "beta"))
        check(await sub.messages(0.3) == [], "nothing is sent while they are gone")
        with frozen(journal.proc):
            os.rename(os.path.join(aside, "logs"), os.path.join(tree.root, "alpha", "logs"))
            os.rename(os.path.join(aside, "beta"), os.path.join(tree.root, "beta"))
            tree.append("alpha", a, "%s alpha back\r\n" % stamp(7300))
            tree.append("beta", a, "%s beta back\r\n" % stamp(7301))
        got = await sub.lines(2)
        got += await sub.messages(0.3)
        check(got == [shown("ALPHA", stamp(7300) + " alpha back"), shown("BETA", stamp(7301) + " beta back")],
              "directories that come back send only what their files gained: %r" % got)

        # A log swapped for a FIFO between the listing and the open, again and again: an open
        # that waited for a writer would hold the daemon for good.
        swapping = threading.Event()
        threading.Thread(target=swap_fifo, args=(tree, swapping), daemon=True).start()
        await asyncio.sleep(3)
        swapping.set()
        await sub.messages(0.3)
        tree.append("alpha", a, "%s after the FIFO\r\n" % stamp(7400))
        got = await sub.lines(1)
        check(got == [shown("ALPHA", stamp(7400) + " after the FIFO")], "a FIFO never stalls a scan: %r" % got)

        # A power cut can leave a log's size over blocks never written, which read as zeros (here
        # over several reads): they are no line; the line they cut short is sent, then the next.
        tree.append("alpha", a, ("%s before the zeros\r\n%s cut short" % (stamp(7500), stamp(7501))).encode()
                    + b"\0" * (1 << 20))
        got = await sub.lines(2)
        got += await sub.messages(0.3)
        check(got == [shown("ALPHA", stamp(7500) + " before the zeros"), shown("ALPHA", stamp(7501) + " cut short")],
              "zeros are skipped: %r" % [l[:80] for l in got])
        tree.append("alpha", a, b"\0" * 100 + ("%s after the zeros\r\n" % stamp(7600)).encode())
        got = await sub.lines(1)
        got += await sub.messages(0.3)
        check(got == [shown("ALPHA", stamp(7600) + " after the zeros")], "then the lines after them: %r"
              % [l[:80] for l in got])

        with frozen(journal.proc):
            os.remove(tree.path("beta", a))
            tree.append("beta", b, "%s rotated 1\r\n%s rotated 2\r\n" % (stamp(8000), stamp(9000)))
        got = await sub.lines(2)
        check(got == [shown("BETA", stamp(8000) + " rotated 1"), shown("BETA", stamp(9000) + " rotated 2")],
              "a file that appears after rotation is read from its start: %r" % got)

        # A rotation by hand renames a log and starts a new one: the renamed file goes on from
        # where it was, the new one is read whole. Every file of a log directory is a log, whatever
        # its name, but for the hidden ones: the crash copy "last_crash_log.txt" a restart makes
        # is read whole, and read whole again when a shorter copy replaces it.
        with frozen(journal.proc):
            os.rename(tree.path("beta", b), tree.path("beta", c))
            tree.append("beta", c, "%s after the rename\r\n" % stamp(9100))
            tree.append("beta", b, "%s new file under the old name\r\n" % stamp(9200))
        got = await sub.lines(2)
        got += await sub.messages(0.3)
        check(got == [shown("BETA", stamp(9100) + " after the rename"), shown("BETA", stamp(9200) + " new file under "
              "the old name")], "a renamed log sends no line again: %r" % got)
        with frozen(journal.proc):
            tree.append("beta", "last_crash_log.txt", "%s crash 1\r\n%s crash 2\r\n" % (stamp(9300), stamp(9301)))
            tree.append("beta", "helper.log", "%s helper\r\n" % stamp(9302))
            tree.append("alpha", "alpha_log_1.txt", "%s any name\r\n" % stamp(9303))
            tree.append("alpha", ".hidden_log.txt", "%s hidden\r\n" % stamp(9304))
        got = await sub.lines(4)
        got += await sub.messages(0.3)
        check(got == [shown("BETA", stamp(9300) + " crash 1"), shown("BETA", stamp(9301) + " crash 2"),
                      shown("BETA", stamp(9302) + " helper"), shown("ALPHA", stamp(9303) + " any name")],
              "files of any name are read, hidden ones not: %r" % got)
        with open(tree.path("beta", "last_crash_log.txt"), "w") as f:
            f.write("%s shorter copy\r\n" % stamp(9400))
        got = await sub.lines(1)
        got += await sub.messages(0.3)
        check(got == [shown("BETA", stamp(9400) + " shorter copy")], "a crash copy replaced by a shorter one is "
              "sent whole: %r" % got)

        burst = ["%s burst %05d %s" % (stamp(10000 + i // 10), i, "x" * 40) for i in range(20000)]
        tree.append("alpha", b, "".join(l + "\r\n" for l in burst))
        got = await sub.lines(len(burst), 10)
        check(got == [shown("ALPHA", l) for l in burst], "a burst larger than one read arrives whole and in "
              "order: %d of %d lines" % (len(got), len(burst)))

        rest = await sub.messages(0.5)
        check(rest == [], "no new bytes, no message: %r" % rest[:1])
        check(journal.proc.poll() is None, "journal is still running")
    finally:
        await ws.close()


async def idle_closed(tree):
    """A connection without a subscription is told why it ends: a close frame "going away"."""
    import websockets
    ws = await ws_connect(tree.port)
    start = time.monotonic()
    try:
        await asyncio.wait_for(ws.recv(), 5)
        check(False, "an idle connection gets no message")
    except websockets.exceptions.ConnectionClosed as e:
        check(time.monotonic() - start >= 0.9, "closed only after the time-out")
        rcvd = e.rcvd
        check(rcvd is not None and (rcvd.code, rcvd.reason) == (1001, "inactivity timeout"),
              "an idle connection gets the close frame 1001: %r" % rcvd)
    except asyncio.TimeoutError:
        check(False, "an idle connection is closed after the inactivity time-out")
    finally:
        await ws.close()


def main():
    tmp = tempfile.mkdtemp(prefix="journal_test_")
    journal = None
    try:
        tree = Tree(tmp)
        journal = Spawned([os.path.join(tree.root, "journal", "journal")], os.path.join(tree.root, "journal"),
                          os.path.join(tmp, "journal.out"))
        asyncio.run(asyncio.wait_for(scenario(tree, journal), 60))
        asyncio.run(idle_closed(tree))
        check(stop_process(journal.proc) == 0, "journal stops cleanly")
    except Exception as e:
        check(False, "journal scenario raised %r" % e)
    finally:
        if journal:
            journal.stop()
        shutil.rmtree(tmp, ignore_errors=True)
    finish()


main()
