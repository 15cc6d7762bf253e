#!/usr/bin/python3
"""The example gateway as shipped (examples/gateway), on an installed tree with loopback ports of
its own, its variable files built by builder from the example project (examples/project): a
device value crosses drv_netbus -> core -> drv_calc -> core -> drv_alert, the alarm is
acknowledged through core, drv_shell adds a command's value and drv_locate a gpsd's fix, trends
records every variable, bus_export serves the values to a pymodbus client and passes its writes
on to the device, journal streams the daemons' log lines to a WebSocket subscriber. Then each daemon in turn is killed with
SIGKILL while a Modbus client keeps reading: the others keep serving, the restarted daemon comes
back with its values, and no trend file is damaged. Last, a variable added to the project and
built again: every daemon reloads with the new signature and the new variable crosses them."""
import asyncio
import json
import logging
import math
import os
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import threading
import time
import traceback

from daemon_util import check, finish_keeping, wait_for
from gateway_util import PY, Client, Program, Spawned, install, mbpoll, new_port, status

SOURCE = os.environ.get("SOURCE_DIR", os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
logging.disable(logging.CRITICAL)  # pymodbus logs every refused connect while bus_export is down
EXAMPLE = os.path.join(SOURCE, "examples", "gateway")
PROJECT = os.path.join(SOURCE, "examples", "project", "plant")
# The programs on the driver framework log each load of their table with its signature.
DRV_LOGS = ("drv_netbus", "drv_shell", "drv_locate", "core", "drv_calc", "drv_alert")
FIX = (48.1173, 11.5167)


def run_sh_daemons():
    """The daemons in run.sh's start order: drivers before core, core before its followers."""
    for line in open(os.path.join(EXAMPLE, "run.sh")):
        if line.startswith("DAEMONS="):
            return line.split("=", 1)[1].strip().strip('"').split()
    return []


DAEMONS = run_sh_daemons()
HIGH_UNACK, HIGH_ACK = 1 << 4 | 32, 1 << 4  # class 4 alarm, with and without the unacknowledged bit


def example_keys(name):
    """The example's configuration of a program, without its fixed TCP port."""
    keys = {}
    for line in open(os.path.join(EXAMPLE, "apps", name, "config.cfg")):
        k, _, v = line.strip().partition("=")
        if k and k != "tcp_port":
            keys[k] = v
    return keys


class System:
    """The installed tree with the example's configuration and project, its device on a port of
    its own, builder and the daemons on the files it built."""

    def __init__(self, tmp, keys=None):
        self.prefix = os.path.join(tmp, "gw")
        self.progs = {}
        self.device = self.gpsd = None
        self.keys = keys or {}  # name -> configuration keys over the example's

    def start(self):
        install(self.prefix)
        shutil.copytree(os.path.join(EXAMPLE, "apps"), os.path.join(self.prefix, "apps"), dirs_exist_ok=True)
        self.project = os.path.join(self.prefix, "data", "projects", "plant")
        shutil.copytree(PROJECT, self.project)
        self.dev_port, self.mb_port, gps_port = new_port(), new_port(), new_port()
        # The device's and gpsd's ports are parameters of their nodes, as an integrator sets them.
        for name, port in (("tank1", self.dev_port), ("gps", gps_port)):
            path = os.path.join(self.project, "nodes", name + ".node", "@prop.json")
            node = json.load(open(path))
            node["param_port"] = str(port)
            json.dump(node, open(path, "w"))
        self.gpsd = Gpsd(gps_port)
        self.device = Spawned([PY, os.path.join(EXAMPLE, "device.py"), str(self.dev_port)])
        check(wait_for(lambda: mbpoll(self.dev_port, 0) == 100, 10), "the example device answers")
        b = self.progs["builder"] = Program(self.prefix, "builder", **example_keys("builder"))
        check(wait_for(lambda: os.path.exists(b.sock), 8), "builder serves its socket")
        self.build()
        for name in DAEMONS:
            keys = example_keys(name)
            if name == "bus_export":
                keys["modbus_port"] = self.mb_port
            if name in DRV_LOGS:
                keys["log_drv"] = 1
            keys.update(self.keys.get(name, {}))
            p = self.progs[name] = Program(self.prefix, name, **keys)
            check(wait_for(lambda: os.path.exists(p.sock), 8), "%s serves its socket" % name)

    def build(self):
        """The example's build client has builder build the project: the tables and their signature."""
        r = subprocess.run([PY, os.path.join(EXAMPLE, "build.py"), str(self.progs["builder"].tcp_port), "30"],
                           capture_output=True, text=True, timeout=40)
        check(r.returncode == 0, "build.py builds the project: %r" % (r.stdout + r.stderr)[-600:])
        core = json.load(open(os.path.join(self.prefix, "data", "vars", "core.json")))
        self.index = {r[0]: i for i, r in enumerate(core["rows"]["vars"])}
        self.signature = core["signature"]

    def sock(self, name):
        return self.progs[name].sock

    def close(self):
        for name in reversed(DAEMONS + ["builder"]):
            if name in self.progs:
                self.progs[name].stop()
        if self.device:
            self.device.stop()
        if self.gpsd:
            self.gpsd.close()


class Gpsd(threading.Thread):
    """A gpsd stand-in on a loopback port of its own: every client gets the same fix about every
    200 ms, whatever it asks for."""

    def __init__(self, port):
        super().__init__(daemon=True)
        self.listener = socket.create_server(("127.0.0.1", port))
        self.listener.settimeout(0.2)
        self.report = ('{"class":"TPV","mode":3,"lat":%s,"lon":%s}\r\n' % FIX).encode()
        self.stopping = False
        self.start()

    def run(self):
        clients = []
        while not self.stopping:
            try:
                c, _ = self.listener.accept()
                c.setblocking(False)
                clients.append(c)
            except OSError:  # no new client within the time-out
                pass
            for c in list(clients):
                try:
                    c.send(self.report)
                except BlockingIOError:
                    pass
                except OSError:  # the driver went away (killed by the test)
                    clients.remove(c)
                    c.close()
        for c in clients:
            c.close()

    def close(self):
        self.stopping = True
        self.join(5)
        self.listener.close()


class LogSubscriber(threading.Thread):
    """A WebSocket subscriber of journal's "log" event in a thread of its own: lines collects
    every line that arrives until stop."""

    def __init__(self, port):
        super().__init__(daemon=True)
        self.port, self.lines, self.subscribed, self.stopping = port, [], False, False
        self.start()

    def run(self):
        asyncio.run(self.main())

    async def main(self):
        import websockets
        end = time.monotonic() + 8
        while True:
            try:
                ws = await websockets.connect("ws://127.0.0.1:%d/" % self.port, max_size=None)
                break
            except OSError:
                if time.monotonic() > end:
                    return
                await asyncio.sleep(0.1)
        try:
            await ws.send(json.dumps({"jsonrpc": "2.0", "id": "1", "method": "subscribe", "params": {"event": "log"}}))
            while not self.stopping:
                try:
                    msg = json.loads(await asyncio.wait_for(ws.recv(), 0.2))
                except asyncio.TimeoutError:
                    continue
                params = msg.get("params") or {}
                if msg.get("id") == "1" and "result" in msg:
                    self.subscribed = True
                elif msg.get("method") == "subscription" and params.get("event") == "log":
                    self.lines += params.get("data") or []
        except Exception:  # the journal went away: the lines so far stay
            pass
        finally:
            await ws.close()

    def apps(self):
        return {l.split(" | ", 1)[0].strip() for l in self.lines if " | " in l}

    def close(self):
        self.stopping = True
        self.join(5)


def floats(regs):
    return struct.unpack(">f", struct.pack(">HH", *regs))[0]


class Reader(threading.Thread):
    """A Modbus client reading bus_export's registers every 50 ms in a thread of its own: the load
    under which daemons are killed. last holds the last good image, good and bad count reads."""

    def __init__(self, port):
        super().__init__(daemon=True)
        from pymodbus.client import ModbusTcpClient
        self.client = ModbusTcpClient("127.0.0.1", port=port, timeout=1)
        self.last, self.good, self.bad, self.stopping = None, 0, 0, False
        self.start()

    def run(self):
        while not self.stopping:
            try:
                r = self.client.read_holding_registers(0, 14, slave=1)
                ok = not r.isError()
            except Exception:
                ok = False
            if ok:
                self.last, self.good = r.registers, self.good + 1
            else:
                self.bad += 1
            time.sleep(0.05)

    def image(self):
        """tank_level, tank_volume, tank_high from the last good read."""
        r = self.last
        return None if r is None else (floats(r[0:2]), floats(r[8:10]), r[12])

    def close(self):
        self.stopping = True
        self.join(5)
        self.client.close()


def accepts(path):
    """The socket file is there and a daemon accepts on it (a killed one leaves its file)."""
    s = socket.socket(socket.AF_UNIX)
    try:
        s.connect(path)
        return True
    except OSError:
        return False
    finally:
        s.close()


def settles(client, name, want, seconds=8):
    ok = wait_for(lambda: status(client, name).get(name) == want, seconds)
    check(ok, "%s becomes %r: %r" % (name, want, status(client, name).get(name)))
    return ok


def chain(gw, core, sub, mb):
    """Device -> drv_netbus -> core -> drv_calc and drv_alert -> core -> subscriber and bus_export."""
    ix = gw.index
    settles(core, "P1_N1_tank_level", (10, 0))
    settles(core, "P1_N1_tank_volume", (5, 0))
    settles(core, "P1_N1_tank_high", (0, 0))
    check(wait_for(lambda: status(core, "P1_N2_uptime").get("P1_N2_uptime", (0, 1))[0] > 0, 5),
          "drv_shell's command value reaches core: %r" % status(core, "P1_N2_uptime"))
    settles(core, "P1_N3_latitude", (FIX[0], 0))
    settles(core, "P1_N3_longitude", (FIX[1], 0))
    before = status(core, "P1_N1_level_changes").get("P1_N1_level_changes", (0, 0))[0]
    check(mbpoll(gw.dev_port, 0, 900) == 900, "raw 900 written at the device")
    check(sub.until(lambda: sub.saw(ix["P1_N1_tank_level"], 90), 5), "the level reaches core's subscriber as 90 %")
    check(sub.until(lambda: sub.saw(ix["P1_N1_tank_volume"], 45), 5), "drv_calc's volume comes back through core as 45")
    check(sub.until(lambda: sub.saw(ix["P1_N1_tank_high"], HIGH_UNACK) and sub.saw(ix["P1_N1_alarms"], HIGH_UNACK), 5),
          "drv_alert raises the alarm and its summary through core: %r"
          % [r[:4] for r in sub.rows() if r[0] in (ix["P1_N1_tank_high"], ix["P1_N1_alarms"])])
    check(wait_for(lambda: status(core, "P1_N1_level_changes")["P1_N1_level_changes"][0] > before, 5),
          "the counter counted the level's change: %r -> %r" % (before, status(core, "P1_N1_level_changes")))
    a = core.call("set", {"var": "P1_N1_tank_high", "value": 257, "payload": {"us": "operator"}})
    check(a.get("result") is True, "the alarm is acknowledged through core: %r" % a)
    check(sub.until(lambda: sub.saw(ix["P1_N1_tank_high"], HIGH_ACK) and sub.saw(ix["P1_N1_alarms"], HIGH_ACK), 5),
          "acknowledged: the alarm and the summary lose the unacknowledged bit")
    a = core.call("set", {"var": "P1_N1_tank_high", "value": 257})
    check((a.get("error") or {}).get("code") == 4142, "a second acknowledgement is refused: %r" % a)

    want = (90.0, 45.0, HIGH_ACK)
    check(wait_for(lambda: mb.image() == want, 5), "bus_export serves level, volume and alarm: %r" % (mb.image(),))
    from pymodbus.client import ModbusTcpClient
    c = ModbusTcpClient("127.0.0.1", port=gw.mb_port, timeout=3)
    try:
        hi, lo = struct.unpack(">HH", struct.pack(">f", 25.0))
        r = c.write_registers(6, [hi, lo], slave=1)
        check(not r.isError(), "bus_export takes the setpoint: %r" % r)
        check(wait_for(lambda: mbpoll(gw.dev_port, 9) == 250, 5), "the setpoint reaches the device as raw 250")
        settles(core, "P1_N1_setpoint", (25, 0))
        r = c.write_coil(1, True, slave=1)
        check(not r.isError() and wait_for(lambda: mbpoll(gw.dev_port, 1, coil=True) == 1, 5),
              "a coil written at bus_export switches the device's valve")
        r = c.write_registers(6, list(struct.unpack(">HH", struct.pack(">f", 99.0))), slave=1)
        check(r.isError() and mbpoll(gw.dev_port, 9) == 250, "a setpoint above core's limit is refused: %r" % r)
    finally:
        c.close()


def journal_lines(log):
    want = {"CORE", "DRV_CALC", "DRV_ALERT", "BUS_EXPORT", "DRV_NETBUS"}
    check(wait_for(lambda: want <= log.apps(), 5), "journal streams every daemon's log: %r" % log.apps())
    check(any("SET P1_N1_tank_high" in l for l in log.lines), "core's write of the acknowledgement is among them")


def values_back(gw, core, counted):
    """What every daemon shows once the system is whole again."""
    want = {"P1_N1_tank_level": (90, 0), "P1_N1_tank_volume": (45, 0), "P1_N1_tank_high": (HIGH_ACK, 0),
            "P1_N1_alarms": (HIGH_ACK, 0), "P1_N1_setpoint": (25, 0), "P1_N1_level_changes": (counted, 0),
            "P1_N3_latitude": (FIX[0], 0)}
    got = {}

    def whole():
        got.update(status(core, *want))
        return got == want
    return wait_for(whole, 10), got


def history(prog, name):
    """The good values of a variable's trend, from trends' "read"."""
    c = Client(prog.sock)
    try:
        res = c.call("read", [[name, 1, int(time.time() * 1000) + 1000]]).get("result") or {}
    finally:
        c.close()
    return [r[1] for r in (res.get("data") or [[]])[0] if len(r) == 2]


def trend_files(gw, tdir=None):
    """Every trend file holds whole 16-byte rows that decode: times in order and near now, values finite."""
    tdir = tdir or os.path.join(gw.prefix, "data", "trends")
    names = sorted(os.listdir(tdir)) if os.path.isdir(tdir) else []
    check(set(gw.index) <= set(names), "a trend file per core variable: %r" % names)
    now = time.time()
    for n in names:
        data = open(os.path.join(tdir, n), "rb").read()
        rows = [struct.unpack(">IHHd", data[o:o + 16]) for o in range(0, len(data) - len(data) % 16, 16)]
        ok = len(data) % 16 == 0 and all(now - 600 < r[0] <= now + 1 and math.isfinite(r[3]) for r in rows)
        ok = ok and all((a[0], a[1] & 0x3FF) <= (b[0], b[1] & 0x3FF) for a, b in zip(rows, rows[1:]))
        check(ok, "trend file %s: %d bytes of sane rows: %r" % (n, len(data), rows[-3:]))


def count_back(prog, counted, restarted):
    """drv_calc's counter once the restarted driver has its first rows from core: no count lost,
    and the level's current value, which core sends to every new subscription, not counted again."""
    c = Client(prog.sock)
    row = [None]

    def refreshed():
        res = c.call("status", {"vars": ["P1_N1_level_changes"]}).get("result") or [[]]
        row[0] = res[0]
        return len(row[0]) >= 3 and row[0][1] >= restarted
    wait_for(refreshed, 5)
    c.close()
    r = row[0] or []
    ok = len(r) >= 3 and r[2] == counted and (r[3] if len(r) > 3 else 0) == 0
    check(ok, "drv_calc comes back with its count %r: %r" % (counted, r))
    return r[2] if ok else counted


def kills(gw, mb):
    """Each daemon killed in turn: the others keep serving, it comes back with its values."""
    core = Client(gw.sock("core"))
    counted = status(core, "P1_N1_level_changes")["P1_N1_level_changes"][0]
    core.close()
    for name in DAEMONS:
        prog = gw.progs[name]
        saves = int(example_keys(name).get("values_save_interval", 0))
        time.sleep(saves / 1000 * 1.5)  # what it saves on its schedule survives; later changes may not
        prog.stop(signal.SIGKILL)
        reads = mb.good
        if name != "bus_export":  # the reader may still be reconnecting after bus_export's own turn
            check(wait_for(lambda: mb.good > reads + 5, 5) and mb.image() == (90.0, 45.0, HIGH_ACK),
                  "%s killed: bus_export goes on serving its values: %r" % (name, mb.image()))
        for other in DAEMONS:
            if other != name:
                c = Client(gw.sock(other), 2)
                check("result" in c.call("api", {}, 3), "%s killed: %s still answers" % (name, other))
                c.close()
        if name == "journal":
            log = LogSubscriber(prog.tcp_port)
        restarted = time.time() * 1000
        prog.start()
        check(wait_for(lambda: accepts(prog.sock), 8), "%s restarted" % name)
        if name == "drv_calc":
            counted = count_back(prog, counted, restarted)
        core = Client(gw.sock("core"))
        ok, got = values_back(gw, core, counted)
        check(ok, "after %s's restart core shows every value again: %r" % (name, got))
        core.close()
        if name == "drv_alert":
            mine = Client(prog.sock)
            settles(mine, "P1_N1_tank_high", (HIGH_ACK, 0))
            mine.close()
        if name == "trends":
            check(90 in history(prog, "P1_N1_tank_level"), "the restarted trends reads the level's history: %r"
                  % history(prog, "P1_N1_tank_level"))
    check(wait_for(lambda: mb.image() == (90.0, 45.0, HIGH_ACK), 8), "bus_export is back with core's values")
    check(wait_for(lambda: log.subscribed, 8), "a new subscriber of the restarted journal is taken")
    check(mbpoll(gw.dev_port, 0, 100) == 100, "raw 100 written at the device")
    core = Client(gw.sock("core"))
    settles(core, "P1_N1_tank_high", (0, 0))
    core.close()
    check(wait_for(lambda: any("DRV_ALERT" in a for a in log.apps()), 5),
          "the restarted journal streams new lines: %r" % log.lines[-3:])
    log.close()
    check(wait_for(lambda: history(gw.progs["trends"], "P1_N1_tank_level")[-2:] == [90, 10], 5),
          "trends recorded the level before and after the kills: %r" % history(gw.progs["trends"], "P1_N1_tank_level"))
    trend_files(gw)


def clean_exit(gw):
    rcs = {n: p.proc.returncode for n, p in gw.progs.items()}
    check(all(rc == 0 for rc in rcs.values()), "every daemon exits cleanly at the end: %r" % rcs)
    reports = [n for n, p in gw.progs.items() if "Sanitizer" in p.text() or "runtime error:" in p.text()]
    check(not reports, "no sanitizer reports in the daemons' output: %r" % reports)


def exported_float(port, addr):
    from pymodbus.client import ModbusTcpClient
    c = ModbusTcpClient("127.0.0.1", port=port, timeout=2)
    try:
        r = c.read_holding_registers(addr, 2, slave=1)
        return None if r.isError() else round(floats(r.registers), 2)
    except Exception:  # between two maps
        return None
    finally:
        c.close()


def rebuilt(gw, mb):
    """A variable added to the tank's prototype and the project built again: every daemon takes
    its new table with the new signature, and the new variable, which moves the computed and
    alarm variables to other core indexes, crosses them all."""
    old = gw.signature
    path = os.path.join(gw.project, "prototypes", "tank.prototype", "@content.json")
    content = json.load(open(path))
    inflow = dict(content["_drivers"]["drv_netbus"][1], name="inflow", coef=0.1, round=1, drv_reg_addr=3,
                  drv_format="int16", service_local_bus_export__reg_addr=14)
    content["_drivers"]["drv_netbus"].append(inflow)
    json.dump(content, open(path, "w"), indent=2)
    gw.build()
    check(gw.signature != old and "P1_N1_inflow" in gw.index, "the new build has a new signature and the variable")
    for name in DRV_LOGS:
        prog = gw.progs[name]
        check(wait_for(lambda: "signature: " + gw.signature in prog.text(), 8),
              "%s reloads its table with the new signature" % name)
    core = Client(gw.sock("core"))
    try:
        settles(core, "P1_N1_inflow", (10.3, 0))
        check(wait_for(lambda: exported_float(gw.mb_port, 14) == 10.3, 8),
              "bus_export serves the new variable: %r" % exported_float(gw.mb_port, 14))
        check(wait_for(lambda: 10.3 in history(gw.progs["trends"], "P1_N1_inflow"), 8),
              "trends records the new variable: %r" % history(gw.progs["trends"], "P1_N1_inflow"))
        check(mbpoll(gw.dev_port, 0, 900) == 900, "raw 900 written at the device")
        settles(core, "P1_N1_tank_volume", (45, 0))
        settles(core, "P1_N1_tank_high", (HIGH_UNACK, 0))
        check(wait_for(lambda: mb.image() == (90.0, 45.0, HIGH_UNACK), 8),
              "bus_export serves the level, the volume and the alarm from their new indexes: %r" % (mb.image(),))
        check(wait_for(lambda: status(core, "P1_N2_uptime").get("P1_N2_uptime", (0, 1))[0] > 0, 5),
              "drv_shell's value still reaches core: %r" % status(core, "P1_N2_uptime"))
        # A write through bus_export carries its signature: core takes only the current one.
        from pymodbus.client import ModbusTcpClient
        c = ModbusTcpClient("127.0.0.1", port=gw.mb_port, timeout=3)
        try:
            r = c.write_registers(6, list(struct.unpack(">HH", struct.pack(">f", 20.0))), slave=1)
            check(not r.isError() and wait_for(lambda: mbpoll(gw.dev_port, 9) == 200, 5),
                  "a write through bus_export reaches the device after the new build: %r" % r)
        finally:
            c.close()
    finally:
        core.close()


def main():
    tmp = tempfile.mkdtemp(prefix="system_test_")
    gw = System(tmp)
    log = mb = None
    try:
        gw.start()
        log = LogSubscriber(gw.progs["journal"].tcp_port)
        check(wait_for(lambda: log.subscribed, 8), "journal takes the subscriber")
        mb = Reader(gw.mb_port)
        core, sub = Client(gw.sock("core")), Client(gw.sock("core"))
        sub.subscribe({"as_index": 1})
        for step in (lambda: chain(gw, core, sub, mb), lambda: journal_lines(log), lambda: kills(gw, mb),
                     lambda: rebuilt(gw, mb)):
            try:
                step()
            except Exception as e:  # one broken step must not hide the others
                traceback.print_exc()
                check(False, "step raised %r" % e)
        core.close()
        sub.close()
    except Exception as e:
        check(False, "the system did not start: %r" % e)
    finally:
        for t in (log, mb):
            if t:
                t.close()
        gw.close()
    clean_exit(gw)
    finish_keeping(tmp)


if __name__ == "__main__":  # faults_test builds on this test's pieces
    main()
