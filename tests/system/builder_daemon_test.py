#!/usr/bin/python3
"""builder as a daemon over real sockets: callcon asks for builds and cancels, a WebSocket
subscriber follows "status" and "signal"; the build file is watched by content; a slow
packing step is cut short by "cancel"; the example project built by builder is loaded by the
real core and drv_netbus."""
import asyncio
import json
import os
import re
import shutil
import stat
import struct
import subprocess
import tempfile
import time

from daemon_util import BUILD, check, finish, wait_for, ws_connect
from gateway_util import Program, install, tables_loaded

SOURCE = os.environ.get("SOURCE_DIR", ".")
BUILD_ONCE = os.path.join(BUILD, "backend", "builder", "build_once")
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
        lines = [l for l in sub.lines() if l.strip("-")]
        check(lines and lines[-1].endswith("| task cancelled"), "the log's last line says the task was cancelled: %r" %
              lines[-3:])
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
        # Both logs in one clock: the zone correction of time_correction.dat (+2 h) in each.
        proc = [l for l in b.prog.text().splitlines() if l.endswith("APP [---------]  building projects started")]
        stamp = re.search(r"(\d\d):(\d\d):\d\d\.\d{3}", proc[0] if proc else "")
        first = next((l for l in lines if l.endswith("| building projects started")), "")
        check(stamp is not None and first.startswith(stamp.group(1) + ":" + stamp.group(2)),
              "the task log keeps the process log's time: %r %r" % (first, proc[:1]))
        starts = sum(1 for _, s in sub.signals if s == "building_vars_started")
        check(sum(l.endswith("| building vars started") for l in lines) == starts,
              "every build's first line arrived (%d builds)" % starts)
        check(all(m.get("log") for m in sub.status), "status messages carry lines")
    finally:
        await sub.ws.close()


async def slow_build(b, slow_pack):
    """A project build whose packing step is quiet for 13 s: the subscriber stays connected to
    its end; "running" names the task while it runs and none after; an edit of the build file
    made meanwhile is built after it."""
    with open(slow_pack + ".sleep", "w") as f:
        f.write("13")
    sub = await subscribe(b.port)
    try:
        check("true" in b.call("build_projects"), "build_projects answers true")
        check(wait_for(lambda: os.path.exists(slow_pack + ".running"), 8), "the slow pack.sh runs")
        b.write({"vars": [{"name": "during"}]})
        check(await sub.until("building_vars_finished", 25), "the subscriber sees the slow build end")
        running = [m.get("running") for m in sub.status]
        # The build's last lines and those of the edit's build after it may come in one status
        # message or in two, as the loop takes them: each after the task's end names none.
        ended = running.index("none") if "none" in running else len(running)
        check(ended > 0 and set(running[:ended]) == {"build_projects"} and set(running[ended:]) == {"none"},
              "status names the task during the build and none at its end: %r" % running)
        check(await wait_names(sub, b, ["during"]), "the edit made during the build is built after it")
    finally:
        await sub.ws.close()
        os.remove(slow_pack + ".sleep")


async def cancel_keeps_gateway(b, prefix, slow_pack):
    """A build that changes a gateway, cancelled while its package is made: the gateway keeps
    the package and signature of the last build, and the local relay table still names them."""
    gw_dir = os.path.join(prefix, "data", "gateways", "00:11:22:33:44:55")
    relay = os.path.join(prefix, "data", "vars", "drv_relay.json")

    def state():
        out = {}
        for name in sorted(os.listdir(gw_dir)) + [relay]:
            path = os.path.join(gw_dir, name)
            with open(path, "rb") as f:
                out[name] = f.read()
        return out

    with open(slow_pack + ".sleep", "w") as f:
        f.write("0")
    await project_build(b)
    os.remove(slow_pack + ".sleep")
    before = state()
    signatures = [v for k, v in before.items() if k.endswith(".signature")]
    check(len(signatures) == 1 and signatures[0].hex().upper() in before[relay].decode(),
          "the last build left one package its relay row names: %r" % sorted(before))
    prop = os.path.join(prefix, "data", "projects", "plant", "nodes", "g1.gateway", "x.node", "@prop.json")
    with open(prop) as f:
        old = f.read()
    with open(prop, "w") as f:
        json.dump({"id": 6, "prototype": "pumps/pump.prototype", "addr": 9}, f)
    sub = await subscribe(b.port)
    try:
        check("true" in b.call("build_projects"), "build_projects answers true")
        check(wait_for(lambda: os.path.exists(slow_pack + ".running"), 8), "the slow pack.sh runs")
        check("true" in b.call("cancel"), "cancel while packing")
        check(await sub.until("building_vars_finished", 5), "the cancelled build ends")
        check(state() == before, "the gateway keeps its package and the relay table its signature")
    finally:
        await sub.ws.close()
        with open(prop, "w") as f:
            f.write(old)


async def failed_build(b, prefix):
    """A node folder whose name is not UTF-8: the build fails, says where, keeps every table, and
    the signals still close it. The name reaches the subscriber as "?" (a text frame that is not
    UTF-8 closes the connection); a long line is cut at 233 bytes."""
    nodes = os.path.join(prefix, "data", "projects", "plant", "nodes")
    node = os.path.join(nodes, "typ\udce9.node")
    os.mkdir(node)
    with open(os.path.join(node, "@prop.json"), "w") as f:
        json.dump({"id": 9, "prototype": "pmup.prototype"}, f)
    long_name = "l" * 240 + ".node"
    os.mkdir(os.path.join(nodes, long_name))
    with open(os.path.join(nodes, long_name, "@prop.json"), "w") as f:
        json.dump({"id": 10, "prototype": "pumps/pump.prototype"}, f)
    core = os.path.join(prefix, "data", "vars", "core.json")
    before = os.stat(core).st_mtime_ns
    sub = await subscribe(b.port)
    try:
        check("true" in b.call("build_projects"), "build_projects answers true")
        check(await sub.until("building_vars_finished", 10), "a failed build still sends its signals")
        await sub.pump(0.5)
        check([n for _, n in sub.signals] == ["building_projects_started", "building_projects_finished",
                                              "building_vars_started", "building_vars_finished"],
              "the signals in order: %r" % sub.signals)
        lines = sub.lines()
        check(any(l.endswith("| |||- error: plant/nodes/typ?.node: a folder name that is not UTF-8") for l in lines),
              "the error names the folder: %r" % lines[-6:])
        cut = [l for l in lines if "||- lll" in l]
        check(len(cut) == 1 and re.fullmatch(r"\d\d:\d\d:\d\d\.\d{3} \| \|\|- l{229}", cut[0]),
              "a task-log line is the time, a bar and the message cut to 233 bytes: %r" % cut)
        check(lines[-2].endswith("| build failed: 1 error") and lines[-1].startswith("-----"),
              "the log ends saying the build failed: %r" % lines[-3:])
        check(os.stat(core).st_mtime_ns == before, "the running tables stay")
        r = subprocess.run(["/usr/bin/python3", os.path.join(SOURCE, "examples", "gateway", "build.py"), str(b.port),
                            "30"], capture_output=True, text=True, timeout=60)
        check(r.returncode == 1 and "a folder name that is not UTF-8" in r.stdout
              and "| build failed: 1 error" in r.stdout, "build.py prints the errors and fails: %r" % r.stdout[-300:])
    finally:
        await sub.ws.close()
        shutil.rmtree(node)
        shutil.rmtree(os.path.join(nodes, long_name))


async def project_build(b):
    sub = await subscribe(b.port)
    try:
        check("true" in b.call("build_projects"), "a project build")
        check(await sub.until("building_vars_finished", 30), "the project build ends")
    finally:
        await sub.ws.close()


async def no_build_at_start(b):
    sub = await subscribe(b.port)
    try:
        await sub.pump(2.5)
        check(not sub.signals and not sub.lines(), "nothing is built at start: %r" % sub.lines()[:4])
    finally:
        await sub.ws.close()


async def touch_builds(b):
    sub = await subscribe(b.port)
    try:
        os.utime(b.build_file, None)
        check(await sub.until("building_vars_started", 4), "a touch after a project build builds the build file")
        check(await sub.until("building_vars_finished", 5), "and ends")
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
    """An unchanged build file is not built again after a restart; the package key is private.
    After a project build, a restart builds nothing at start but the build file's next touch."""
    b.write({"vars": [{"name": "kept"}]})
    check(wait_for(lambda: b.core_names() == ["kept"], 8), "an edit is built")
    b.prog.stop()
    # A build killed after its first move (core's table new, the compute table old): a start
    # puts the last good build back before anything else.
    torn = os.path.join(b.prefix, "torn.json")
    with open(torn, "w") as f:
        json.dump({"vars": [{"name": "torn"}]}, f)
    data = os.path.join(b.prefix, "data")
    r = subprocess.run([BUILD_ONCE, torn, data, os.path.join(data, "gateways"), "k"], capture_output=True,
                       timeout=60, env=dict(os.environ, BUILD_SWAP_FAULT="3"))
    check(r.returncode == 70 and b.core_names() == ["torn"], "a kill in the swap leaves core's table new")
    b.start()
    check(wait_for(lambda: b.core_names() == ["kept"], 5), "a start undoes the swap a kill cut short: %r" %
          b.core_names())
    check(wait_for(lambda: "swap was cut short" in b.prog.text(), 5), "and logs it: %r" % b.prog.text()[-600:])
    b.prog.stop()
    b.write({"vars": [{"name": "down"}]})
    b.start()
    check(wait_for(lambda: b.core_names() == ["down"], 8), "an edit made while stopped is built at start")
    b.prog.stop()
    b.start()
    cfg = os.path.join(b.app, "config.cfg")
    text = open(cfg).read()
    check("random_hash=" in text, "the package key is kept in config.cfg")
    check(stat.S_IMODE(os.stat(cfg).st_mode) == 0o600, "config.cfg is private")
    key = [l.split("=", 1)[1] for l in text.splitlines() if l.startswith("random_hash=")][0]
    asyncio.run(no_build_at_start(b))
    check(key not in b.prog.text(), "the package key is never logged")
    asyncio.run(project_build(b))
    b.prog.stop()
    b.start()
    asyncio.run(no_build_at_start(b))
    asyncio.run(touch_builds(b))


def disabled_keeps_key_private(tmp):
    """A disabled builder still stores its package key at start: config.cfg, installed readable
    to all, is private before the key is in it (the rewrite keeps the mode it finds)."""
    prefix = os.path.join(tmp, "disabled")
    install(prefix)
    cfg = os.path.join(prefix, "apps", "builder", "config.cfg")
    open(cfg, "a").close()
    os.chmod(cfg, 0o644)  # the configuration as installed; Program writes into it
    prog = Program(prefix, "builder", enabled=0)
    try:
        check(wait_for(lambda: "disabled" in prog.text(), 8), "the disabled builder starts")
        check("random_hash=" in open(cfg).read(), "the package key is kept in config.cfg")
        for name in ("config.cfg", "config.default"):
            mode = stat.S_IMODE(os.stat(os.path.join(prefix, "apps", "builder", name)).st_mode)
            check(mode == 0o600, "%s of a disabled builder is private: %o" % (name, mode))
    finally:
        prog.stop()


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
        # The fixture's broken nodes would fail every build.
        for broken in ("bad.gateway", "missing.node", "noproto.node", "e.node"):
            shutil.rmtree(os.path.join(prefix, "data", "projects", "plant", "nodes", broken))
        # A packing step slow enough to be cancelled in the middle.
        pack = os.path.join(prefix, "apps", "builder", "pack.sh")
        os.rename(pack, pack + ".real")
        with open(pack, "w") as f:
            f.write('#!/bin/sh\ntouch "$0.running"\nsleep $(cat "$0.sleep" 2>/dev/null || echo 5)\nrm -f "$0.running"\n'
                    'exec "$0.real" "$@"\n')
        os.chmod(pack, 0o755)
        os.makedirs(os.path.join(prefix, "run"), exist_ok=True)
        with open(os.path.join(prefix, "run", "time_correction.dat"), "wb") as f:
            f.write(struct.pack("=qq", 0, 7200))
        b = Builder(prefix)
        try:
            asyncio.run(tasks(b, pack))
            asyncio.run(slow_build(b, pack))
            asyncio.run(cancel_keeps_gateway(b, prefix, pack))
            asyncio.run(failed_build(b, prefix))
            restart_keeps_state(b)
        finally:
            b.prog.stop()
        example_loads(tmp)
        disabled_keeps_key_private(tmp)
    finish()


main()
