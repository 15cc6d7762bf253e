#!/usr/bin/python3
"""builder daemon figures on a generated project tree: 10^5 variables over 100 nodes of one
prototype (Modbus, computed and alarm variables; ten nodes are gateways). The tree compiled
and built once by build_once (no daemon) as the reference; through the daemon: an edit of one
node then "build_projects" until the "building_vars_finished" signal, "build_projects" again
over the unchanged tree, an edit of the build file until that signal, and the slowest answer
to a request sent while a build runs.
  builder_daemon_bench.py BUILD_DIR    (a Release build with builder, build_once)
"""
import asyncio
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "system"))
from daemon_util import free_port, stop_process, ws_connect  # noqa: E402

PER_NODE, NODES, GATEWAYS = 1000, 100, 10


def write(path, obj):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        json.dump(obj, f)


def make_tree(root):
    proj = os.path.join(root, "plant")
    write(os.path.join(proj, "@prop.json"), {"id": 1, "tags": "bench"})
    netbus = [{"name": "r%d" % i, "coef": 0.1, "trend": i % 10 == 0, "drv_reg_type": "HR", "drv_reg_addr": i,
               "drv_format": "int16", "drv_period": 1000, "drv_node_host": "%host%", "drv_node_port": 502}
              for i in range(800)]
    calc = [{"name": "c%d" % i, "drv_expr": "$r%d + $r%d__value" % (i - 800, i - 799)} for i in range(800, 950)]
    alert = [{"name": "a%d" % i, "drv_signal": "$r%d > %%limit%%" % (i - 950), "drv_class": 2}
             for i in range(950, PER_NODE)]
    write(os.path.join(proj, "prototypes", "dev.prototype", "@content.json"), {
        "params": [{"name": "host", "default": "127.0.0.1"}, {"name": "limit", "type": "number", "default": "5"}],
        "_drivers": {"drv_netbus": netbus, "drv_calc": calc, "drv_alert": alert},
        "scripts": [{"content": "log($r0)", "_defaults": {"start": "period", "period": 1000}}]})
    for n in range(NODES):
        prop = {"id": n, "prototype": "dev.prototype", "host": "10.0.%d.%d" % (n // 250, n % 250 + 1), "limit": n}
        if n >= NODES - GATEWAYS:
            prop["mac"] = "00:11:22:33:44:%02X" % n
            write(os.path.join(proj, "nodes", "g%d.gateway" % n, "@prop.json"), prop)
        else:
            write(os.path.join(proj, "nodes", "n%d.node" % n, "@prop.json"), prop)
    return os.path.join(proj, "nodes", "n0.node", "@prop.json")


def build_input():
    tmpl = [{"name": "r%d" % i, "driver": {"name": "drv_netbus", "reg_type": "HR", "reg_addr": i, "format": "int16",
                                           "node": {"host": "%host%", "port": 502}}, "coef": 0.1}
            for i in range(800)]
    tmpl += [{"name": "c%d" % i, "driver": {"name": "drv_calc", "expr": "$r%d + $r1" % (i - 800)}}
             for i in range(800, PER_NODE)]
    nodes = [{"name": "P1_N%d" % n, "proto": "dev", "host": "10.0.0.%d" % (n + 1)} for n in range(NODES)]
    return {"proto": {"dev": {"vars": tmpl}}, "nodes": nodes}


class Session:
    def __init__(self, ws):
        self.ws, self.n, self.answers, self.signals, self.replies = ws, 0, {}, [], {}

    async def pump(self, seconds):
        try:
            msg = json.loads(await asyncio.wait_for(self.ws.recv(), seconds))
        except asyncio.TimeoutError:
            return
        if msg.get("method") == "subscription":
            self.signals.append((time.monotonic(), msg["params"].get("data")))
        else:
            self.answers[msg.get("id")] = time.monotonic()
            self.replies[msg.get("id")] = msg

    async def call(self, method, params=None):
        self.n += 1
        sent = time.monotonic()
        await self.ws.send(json.dumps({"jsonrpc": "2.0", "id": str(self.n), "method": method,
                                       "params": params or {}}))
        return str(self.n), sent

    async def idle(self, seconds=120):
        """Waits out a build a probe may have started: "cancel" answers 5202 once none runs."""
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            rid, _ = await self.call("cancel")
            while rid not in self.replies and time.monotonic() < end:
                await self.pump(0.05)
            if self.replies.get(rid, {}).get("error", {}).get("code") == 5202:
                return
            await self.pump(0.2)
        sys.exit("the builder stays busy")

    async def until_signal(self, name, after, seconds=120, probe=False):
        """Time of the signal; with probe a request every 50 ms, and the slowest answer."""
        end, slowest, pending = time.monotonic() + seconds, 0.0, None
        while time.monotonic() < end:
            for t, s in self.signals[after:]:
                if s == name:
                    return t, slowest
            if probe and pending is None:
                pending = await self.call("build_projects")
            await self.pump(0.05)
            if pending and pending[0] in self.answers:
                slowest = max(slowest, self.answers[pending[0]] - pending[1])
                pending = None
        sys.exit("no %s signal" % name)


async def daemon_figures(port, node_prop, build_file):
    ws = await ws_connect(port, 10)
    s = Session(ws)
    await s.call("subscribe", {"event": "signal"})
    await s.pump(2)
    out = {}
    for label, edit in (("first", None), ("edit", {"id": 0, "prototype": "dev.prototype", "host": "10.9.9.9"}),
                        ("again", None)):
        await s.idle()
        if edit:
            write(node_prop, edit)
        n = len(s.signals)
        t0 = time.monotonic()
        await s.call("build_projects")
        t, slowest = await s.until_signal("building_vars_finished", n, probe=True)
        out[label] = (t - t0, slowest)
    await s.idle()
    n = len(s.signals)
    data = build_input()
    data["nodes"][0]["host"] = "10.8.8.8"
    t0 = time.monotonic()
    write(build_file, data)
    started, _ = await s.until_signal("building_vars_started", n)
    t, slowest = await s.until_signal("building_vars_finished", n, probe=True)
    out["file"] = (t - t0, slowest, started - t0)
    await ws.close()
    return out


def main():
    build = sys.argv[1]
    src = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    with tempfile.TemporaryDirectory() as tmp:
        app = os.path.join(tmp, "apps", "builder")
        os.makedirs(app)
        shutil.copy(os.path.join(build, "backend", "builder", "builder"), app)
        shutil.copy(os.path.join(src, "backend", "builder", "pack.sh"), app)
        data = os.path.join(tmp, "data")
        node_prop = make_tree(os.path.join(data, "projects"))
        build_file = os.path.join(data, "builder", "build.json")

        t = time.monotonic()
        subprocess.run([os.path.join(build, "backend", "builder", "build_once"), "--projects",
                        os.path.join(data, "projects"), os.path.join(tmp, "ref"), os.path.join(tmp, "ref", "gw"),
                        "bench", os.path.join(app, "pack.sh")], stdout=subprocess.DEVNULL, check=True)
        ref = time.monotonic() - t

        port = free_port()
        with open(os.path.join(app, "config.cfg"), "w") as f:
            f.write("listen_tcp_port=1\ntcp_port=%d\nlogger_enabled=0\n" % port)
        proc = subprocess.Popen([os.path.join(app, "builder")], cwd=app, stdout=subprocess.DEVNULL)
        try:
            out = asyncio.run(daemon_figures(port, node_prop, build_file))
        finally:
            stop_process(proc, seconds=10)
    print("builder daemon, project tree of %d variables over %d nodes (%d gateways)" % (PER_NODE * NODES, NODES,
                                                                                        GATEWAYS))
    print("  build_once --projects (reference)      %7.3f s" % ref)
    print("  build_projects to signal, first build  %7.3f s   slowest answer while building %6.1f ms"
          % (out["first"][0], out["first"][1] * 1000))
    print("  node edit + build_projects to signal   %7.3f s   slowest answer while building %6.1f ms"
          % (out["edit"][0], out["edit"][1] * 1000))
    print("  build_projects again, tree unchanged   %7.3f s   slowest answer while building %6.1f ms"
          % (out["again"][0], out["again"][1] * 1000))
    print("  build file edit to signal              %7.3f s   (started after %.3f s)   slowest answer %6.1f ms"
          % (out["file"][0], out["file"][2], out["file"][1] * 1000))


main()
