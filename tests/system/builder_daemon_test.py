#!/usr/bin/python3
"""builder as a daemon over real sockets: callcon asks for builds and cancels, a WebSocket
subscriber follows "status" and "signal"; the build file is watched by content; a slow
packing step is cut short by "cancel"; the example project built by builder is loaded by the
real core and drv_netbus."""
import asyncio
import json
import os
import shutil
import stat
import subprocess
import tempfile
import time

from daemon_util import check, finish, wait_for, ws_connect
from gateway_util import Program, install, tables_loaded

SOURCE = os.environ.get("SOURCE_DIR", ".")
FIXTURE = os.path.join(SOURCE, "backend", "builder", "tests", "tree", "projects")
EXAMPLE = os.path.join(SOURCE, "examples", "project")


class Builder:
    def __init__(self, prefix):
        self.prefix = prefix
        self.app = os.path.join(prefix, "apps", "builder")
        self.build_file = os.path.join(prefix, "data", "builder", "build.json")
        os.makedirs(os.path.dirname(self.build_file), exist_ok=True)
        self.start()

    def start(self):
        self.prog = Program(self.prefix, "builder")
        self.port = self.prog.tcp_port
        check(wait_for(lambda: os.path.exists(self.prog.sock), 8), "builder serves its socket")

    def call(self, method):
        r = subprocess.run([os.path.join(self.prefix, "apps", "callcon", "callcon"), "unix://" + self.prog.sock, method],
                           capture_output=True, text=True, timeout=10)
        return r.stdout.strip()

    def write(self, obj):
        with open(self.build_file, "w") as f:
            json.dump(obj, f)

    def core_names(self):
        try:
            with open(os.path.join(self.prefix, "data", "vars", "core.json")) as f:
                return [r[0] for r in json.load(f)["rows"]["vars"]]
        except (OSError, ValueError, KeyError):
            return []


class Sub:
    """Every "status" and "signal" message in arrival order."""

    def __init__(self, ws):
        self.ws, self.signals, self.status = ws, [], []

    async def pump(self, seconds):
        end = time.monotonic() + seconds
        while (left := end - time.monotonic()) > 0:
            try:
                msg = json.loads(await asyncio.wait_for(self.ws.recv(), left))
            except asyncio.TimeoutError:
                return
            p = msg.get("params") or {}
            if p.get("event") == "signal":
                self.signals.append((time.monotonic(), p.get("data")))
            elif p.get("event") == "status":
                self.status.append(p.get("data"))

    async def until(self, name, seconds, after=0):
        """Time of the first signal name after the index given, or None."""
        end = time.monotonic() + seconds
        while True:
            for t, s in self.signals[after:]:
                if s == name:
                    return t
            left = end - time.monotonic()
            if left <= 0:
                return None
            await self.pump(min(0.1, left))

    def lines(self):
        return [l for m in self.status for l in m.get("log", [])]


async def subscribe(port):
    ws = await ws_connect(port)
    for i, event in enumerate(("status", "signal")):
        await ws.send(json.dumps({"jsonrpc": "2.0", "id": str(i), "method": "subscribe", "params": {"event": event}}))
        answer = json.loads(await asyncio.wait_for(ws.recv(), 5))
        check(answer.get("result") is not None, "subscribed to %s: %r" % (event, answer))
    return Sub(ws)


async def tasks(b, slow_pack):
    sub = await subscribe(b.port)
    try:
        # A project build whose gateway package takes long: busy while it runs, cut short by cancel.
        check("true" in b.call("build_projects"), "build_projects answers true")
        second = b.call("build_projects")
        check("5201" in second or "IN_PROGRESS" in second, "a second build_projects while busy: %r" % second)
        check(await sub.until("building_projects_finished", 8), "the tree is compiled")
        await sub.until("building_vars_started", 5)
        check(wait_for(lambda: os.path.exists(slow_pack + ".running"), 8), "the slow pack.sh runs")
        t0 = time.monotonic()
        check("true" in b.call("cancel"), "cancel during a build answers true")
        done = await sub.until("building_vars_finished", 5)
        check(done is not None and done - t0 < 1.5, "cancel ends the build promptly: %r" % (done and done - t0))
        await sub.pump(0.3)
        check(any(l.endswith("| task cancelled") for l in sub.lines()), "the log says the task was cancelled")
        idle = b.call("cancel")
        check("5202" in idle or "NOT_IN_PROGRESS" in idle, "cancel when idle: %r" % idle)

        # The build file: an edit is built within 1.5 s, a touch is not, two quick edits both are.
        n = len(sub.signals)
        b.write({"vars": [{"name": "a1"}]})
        t0 = time.monotonic()
        started = await sub.until("building_vars_started", 3, n)
        check(started is not None and started - t0 < 1.5, "an edit starts building_vars within 1.5 s")
        check(await sub.until("building_vars_finished", 5, n), "the edit is built")
        check(b.core_names() == ["a1"], "the edit's table: %r" % b.core_names())
        n = len(sub.signals)
        os.utime(b.build_file, None)
        await sub.pump(2.5)
        check(len(sub.signals) == n, "a touch without a change builds nothing: %r" % sub.signals[n:])
        b.write({"vars": [{"name": "b1"}]})
        time.sleep(0.2)
        b.write({"vars": [{"name": "b2"}]})
        check(wait_for(lambda: b.core_names() == ["b2"], 1) or await wait_names(sub, b, ["b2"]),
              "the second of two quick edits is built: %r" % b.core_names())
        await sub.pump(1.5)

        # Every task-log line reached the subscriber once, in the order of the process log.
        lines = sub.lines()
        sent = [l.split(" | ", 1)[1] for l in lines if " | " in l]
        logged = [l.split("APP [---------]  ", 1)[1] for l in b.prog.text().splitlines() if "APP [---------]  " in l]
        check(sent == logged, "the subscriber got each task-log line once:\n%r\n%r" % (sent[:8], logged[:8]))
        starts = sum(1 for _, s in sub.signals if s == "building_vars_started")
        check(sum(l.endswith("| building vars started") for l in lines) == starts,
              "every build's first line arrived (%d builds)" % starts)
        check(all(m.get("running") in ("none", "build_vars", "build_projects") and m.get("log") for m in sub.status),
              "status messages name the task and carry lines")
    finally:
        await sub.ws.close()


async def wait_names(sub, b, names):
    end = time.monotonic() + 5
    while time.monotonic() < end:
        if b.core_names() == names:
            return True
        await sub.pump(0.1)
    return False


def restart_keeps_state(b):
    """An unchanged build file is not built again after a restart; the package key is private."""
    b.prog.stop()
    b.start()
    cfg = os.path.join(b.app, "config.cfg")
    text = open(cfg).read()
    check("random_hash=" in text, "the package key is kept in config.cfg")
    check(stat.S_IMODE(os.stat(cfg).st_mode) == 0o600, "config.cfg is private")
    key = [l.split("=", 1)[1] for l in text.splitlines() if l.startswith("random_hash=")][0]
    before = os.stat(os.path.join(b.prefix, "data", "vars", "core.json")).st_mtime_ns
    time.sleep(2.5)
    check(os.stat(os.path.join(b.prefix, "data", "vars", "core.json")).st_mtime_ns == before,
          "an unchanged build file is not rebuilt at start")
    check(key not in b.prog.text(), "the package key is never logged")


def example_loads(tmp):
    prefix = os.path.join(tmp, "example")
    install(prefix)
    shutil.copytree(EXAMPLE, os.path.join(prefix, "data", "projects"), dirs_exist_ok=True)
    tank = ["P1_N1_" + n for n in ("tank_level", "pressure", "temperature", "pump_run", "valve", "setpoint")]
    want = (["P1_N3_latitude", "P1_N3_longitude", "P1_N2_uptime"] + tank +
            ["P1_N1_" + n for n in ("tank_volume", "level_changes", "tank_high", "alarms")])
    b = Builder(prefix)
    try:
        check("true" in b.call("build_projects"), "build_projects of the example")
        check(wait_for(lambda: b.core_names() == want, 10), "the example is built: %r" % b.core_names())
    finally:
        b.prog.stop()
    with open(os.path.join(prefix, "data", "vars", "core.json")) as f:
        sig = f.read()[14:78]
    tables_loaded(prefix, want, sig, check, tank)


def main():
    with tempfile.TemporaryDirectory() as tmp:
        prefix = os.path.join(tmp, "gw")
        install(prefix)
        shutil.copytree(FIXTURE, os.path.join(prefix, "data", "projects"), dirs_exist_ok=True)
        # A packing step slow enough to be cancelled in the middle.
        pack = os.path.join(prefix, "apps", "builder", "pack.sh")
        os.rename(pack, pack + ".real")
        with open(pack, "w") as f:
            f.write('#!/bin/sh\ntouch "$0.running"\nsleep 5\nexec "$0.real" "$@"\n')
        os.chmod(pack, 0o755)
        b = Builder(prefix)
        try:
            asyncio.run(tasks(b, pack))
            restart_keeps_state(b)
        finally:
            b.prog.stop()
        example_loads(tmp)
    finish()


main()
