#!/usr/bin/python3
"""The installed gateway end to end: three Modbus devices (Modbus TCP, RTU framing over TCP, RTU
on a socat pseudo-terminal pair) behind drv_netbus, drv_tunbus and drv_serbus behind core, and
clients on core.us. Values reach a subscriber scaled, writes reach the device registers with
their retries, a killed driver shows 4100 until it is back, a new variable file with a new
signature is taken while running, a restarted core replays its history; then the example
gateway's start script on its own tree, when its fixed ports are free."""
import json
import os
import signal
import subprocess
import tempfile
import time

from daemon_util import EMULATOR, check, finish_keeping, wait_for
from gateway_util import (Client, Device, Program, error_code, install, mbpoll, new_port, run_example, status,
                          status_values, Spawned, write_table)

SOURCE = os.environ.get("SOURCE_DIR", os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
SIG_A, SIG_B = "A1" * 32, "B2" * 32

# Every device starts with these registers; a driver reads five values from it.
INIT = {"hr": {"0": 100, "1": 250, "9": 109, "20": 0x3FC0, "21": 0}, "co": {"1": 1}}
DRV_KEYS = ["name", "nodeid", "period", "reg_type", "reg_addr", "format"]
DRV_VARS = [["level_raw", 0, 200, "HR", 0, "int16"], ["temp_raw", 0, 200, "HR", 1, "int16"],
            ["setp_raw", 0, 200, "HR", 9, "int16"], ["flow_raw", 0, 200, "HR", 20, "float_abcd"],
            ["pump", 0, 200, "CL", 1, "int16"]]

# Core: per driver the same five variables, scaled; published value for the initial registers.
CORE_KEYS = ["name", "round", "buffer", "watch", "nodeid", "varid", "coef", "offset", "raw_lo", "raw_hi",
             "scl_lo", "scl_hi", "min", "max", "retry_count", "retry_interval"]
CORE_VARS = [  # suffix, varid, coef, offset, raw_lo, raw_hi, scl_lo, scl_hi, min, max, retry_count, initial value
    ("level", 0, 1, 0, 0, 1000, 0, 100, {}, {}, 1, 10),
    ("temp", 1, 0.1, -5, 0, 0, 0, 0, {}, {}, 1, 20),
    ("setpoint", 2, 0.1, 0, 0, 0, 0, 0, 0, 50, 20, 10.9),
    ("flow", 3, 2, 0, 0, 0, 0, 0, {}, {}, 1, 3),
    ("pump", 4, 1, 0, 0, 0, 0, 0, {}, {}, 1, 1)]
DRIVERS = ["drv_netbus", "drv_tunbus", "drv_serbus"]
RETRY_MS = 300


def core_rows(extra=()):
    rows = []
    for node, drv in enumerate(DRIVERS):
        for sfx, varid, coef, off, rlo, rhi, slo, shi, mn, mx, retries, _ in CORE_VARS:
            rows.append([drv[4:7] + "_" + sfx, 3, 1, 1, node, varid, coef, off, rlo, rhi, slo, shi, mn, mx, retries,
                         RETRY_MS])
    return rows + list(extra)


def index(name):
    return [r[0] for r in core_rows()].index(name)


class Gateway:
    """The installed tree with its devices and daemons; everything it started is in procs."""

    def __init__(self, tmp):
        self.tmp = tmp
        self.prefix = os.path.join(tmp, "gw")
        self.vars = os.path.join(self.prefix, "data", "vars")
        self.stoppers = []
        self.progs = {}

    def start(self):
        tmp = self.tmp
        install(self.prefix)
        a, b = os.path.join(tmp, "tty_driver"), os.path.join(tmp, "tty_device")
        self.stoppers.append(Spawned(["socat", "pty,raw,echo=0,link=" + a, "pty,raw,echo=0,link=" + b]).stop)
        check(wait_for(lambda: os.path.exists(a) and os.path.exists(b)), "socat pty pair up")
        net, tun = new_port(), new_port()
        self.devices = {"drv_netbus": Device("tcp", net, INIT), "drv_tunbus": Device("rot", tun, INIT),
                        "drv_serbus": Device("serial", b, INIT)}
        for d in self.devices.values():
            self.stoppers.append(d.stop)
        check(all(d.up() for d in self.devices.values()), "the three devices answer")
        # RS-485 switching fails on a pseudo-terminal: line mode 0 leaves it alone.
        self.nodes = {"drv_netbus": (["host", "port", "timeout"], [["127.0.0.1", net, 500]]),
                      "drv_tunbus": (["host", "port", "timeout"], [["127.0.0.1", tun, 500]]),
                      "drv_serbus": (["port", "speed", "parity", "stopbits", "serial_mode", "timeout"],
                                     [[a, 9600, 0, 1, 0, 500]])}
        self.write_drivers(SIG_A)
        self.write_core(SIG_A)
        with open(os.path.join(self.prefix, "apps", "core", "services.json"), "w") as f:
            json.dump([{"name": d, "unix_socket": d + ".us", "timeout": 1000} for d in DRIVERS], f)
        for name in DRIVERS + ["core"]:
            self.progs[name] = Program(self.prefix, name, log_mb=1) if name != "core" else Program(self.prefix, name)
            self.stoppers.append(self.progs[name].stop)
            check(wait_for(lambda: os.path.exists(self.progs[name].sock), 8), "%s serves its socket" % name)

    def write_drivers(self, signature, extra=()):
        for d in DRIVERS:
            write_table(os.path.join(self.vars, d + ".json"), signature, *self.nodes[d], DRV_KEYS,
                        DRV_VARS + list(extra))

    def write_core(self, signature, extra=()):
        write_table(os.path.join(self.vars, "core.json"), signature, ["name"], [[d] for d in DRIVERS], CORE_KEYS,
                    core_rows(extra))

    def close(self):
        for stop in reversed(self.stoppers):
            try:
                stop()
            except Exception as e:  # keep stopping the rest
                print("stop failed:", e)


def values_arrive(gw, sub, drv):
    """Device -> driver -> core -> subscriber, scaled, and a register changed at the device follows."""
    p = drv[4:7] + "_"
    want = {index(p + sfx): v for sfx, *_, v in CORE_VARS}
    ok = sub.until(lambda: all(sub.saw(i, v) for i, v in want.items()), 10)
    check(ok, "%s: the subscriber sees the scaled initial values: %r" % (drv, [r[:4] for r in sub.rows()
                                                                                  if r[0] in want]))
    port = gw.devices[drv].inspect
    check(mbpoll(port, 0, 500) == 500, "%s: register 0 written at the device" % drv)
    check(sub.until(lambda: sub.saw(index(p + "level"), 50), 5), "%s: a raw 500 at the device is published as 50" % drv)


def write_reaches_device(gw, client, sub, drv):
    p = drv[4:7] + "_"
    a = client.call("set", {"var": p + "setpoint", "value": 12.5})
    check(a.get("result") is True, "%s: set answered true: %r" % (drv, a))
    port = gw.devices[drv].inspect
    check(wait_for(lambda: mbpoll(port, 9) == 125, 5), "%s: the device holds the raw 125" % drv)
    check(sub.until(lambda: sub.saw(index(p + "setpoint"), 12.5), 5), "%s: the write is published" % drv)
    a = client.call("set", {"var": p + "setpoint", "value": 60})
    check(error_code(a) == 4102, "%s: above max is refused with 4102: %r" % (drv, a))
    time.sleep(0.3)
    check(mbpoll(port, 9) == 125, "%s: a refused write leaves the register alone" % drv)


def retried_write(gw, client, sub):
    """A write while the device is down fails at first and lands once the device is back."""
    dev = gw.devices["drv_netbus"]
    dev.stop()
    lvl = index("net_level")
    check(sub.until(lambda: any(r[0] == lvl and 4170 <= r[3] <= 4186 for r in sub.rows()), 5),
          "a lost device shows the driver's error in core: %r" % status(client, "net_level"))
    t0 = time.monotonic()
    a = client.call("set", {"var": "net_setpoint", "value": 20})
    check(4170 <= error_code(a) <= 4186, "the first attempt gets the driver's error: %r" % a)
    dev.start()
    check(dev.up(), "the device comes back")
    window = 20 * RETRY_MS / 1000 - (time.monotonic() - t0)
    check(wait_for(lambda: mbpoll(dev.inspect, 9) == 200, window), "a retry writes the raw 200 in time")
    check(sub.until(lambda: sub.saw(index("net_setpoint"), 20), 5), "the retried value is published")
    time.sleep(3 * RETRY_MS / 1000)
    mbpoll(dev.inspect, 9, 77)
    time.sleep(4 * RETRY_MS / 1000)
    check(mbpoll(dev.inspect, 9) == 77, "retries end with the first success")
    check(sub.until(lambda: sub.saw(index("net_setpoint"), 7.7), 5), "a change at the device is published")


def driver_killed(gw, client, sub):
    drv = gw.progs["drv_netbus"]
    since = len(sub.rows())
    drv.stop(signal.SIGKILL)
    lost = lambda i: any(r[0] == i and r[3] == 4100 for r in sub.rows()[since:])
    check(sub.until(lambda: all(lost(index("net_" + v[0])) for v in CORE_VARS), 8),
          "a killed driver turns its variables to 4100: %r" % [r[:4] for r in sub.rows()[since:]])
    st = status(client, "net_level", "tun_level")
    check(st.get("net_level", (0, 0))[1] == 4100 and st.get("tun_level", (0, 1))[1] == 0,
          "only its own variables: %r" % st)
    check(error_code(client.call("set", {"var": "net_setpoint", "value": 1})) == 4106,
          "a write to a driver that is gone is refused with 4106")
    drv.start()
    check(wait_for(lambda: status(client, "net_level").get("net_level") == (10, 0), 10),
          "the restarted driver restores the values: %r" % status(client, "net_level"))


def reloaded(gw, client, sub):
    """A new build: every table gets a new signature, each driver and core a new last variable."""
    up = Client(gw.progs["core"].sock)
    by_name = Client(gw.progs["core"].sock)
    try:
        up.subscribe({}, event="upload")
        check(up.until(lambda: up.events("upload"), 3) and
              up.events("upload")[-1]["data"] == {"signature": SIG_A, "nodes": 3, "vars": 15},
              "an upload subscriber gets the table at once: %r" % up.events("upload"))
        by_name.subscribe({"vars": ["net_level"]})
        mbpoll(gw.devices["drv_netbus"].inspect, 0, 420)
        check(sub.until(lambda: sub.saw(index("net_level"), 42), 5), "net_level reads 42 before the new build")
        since = len(sub.rows())
        gw.write_drivers(SIG_B, [["level_copy", 0, 200, "HR", 0, "int16"]])
        gw.write_core(SIG_B, [["net_level_raw", 24, 1, 1, 0, 5]])
        check(up.until(lambda: any(e["data"].get("signature") == SIG_B for e in up.events("upload")), 8),
              "the reload sends upload with the new signature: %r" % up.events("upload"))
        ev = [e["data"] for e in up.events("upload")]
        check(ev[-1] == {"signature": SIG_B, "nodes": 3, "vars": 16}, "with the new counts: %r" % ev)
        closes = lambda: [n["params"] for n in by_name.notes if n["params"].get("close")]
        check(by_name.until(closes, 5) and closes()[0]["error"]["code"] == 4006,
              "a subscription by name is closed with 4006: %r" % by_name.notes[-2:])
        check(status(client, "net_level").get("net_level") == (42, 0), "values survive the reload")
        mbpoll(gw.devices["drv_netbus"].inspect, 0, 300)
        new = len(core_rows())
        check(sub.until(lambda: sub.saw(index("net_level"), 30, 0, since) and sub.saw(new, 300, 0, since), 8),
              "the subscription by index goes on, new variable included: %r" % [r[:4] for r in sub.rows()[since:]])
        data = [r[4] for r in sub.rows()[since:] if r[0] == new]
        check(data and all(d.get("signature") == SIG_B and d.get("sn") == 7 for d in data),
              "its messages carry the new signature and the subscriber's sn: %r" % data[:1])
        a = client.call("set", {"signature": SIG_A, "var": "net_setpoint", "value": 5})
        check(error_code(a) == 4003, "a write for the old build is refused with 4003: %r" % a)
        a = client.call("set", {"signature": SIG_B, "var": "net_setpoint", "value": 5})
        check(a.get("result") is True, "a write for the new build goes through the new tables: %r" % a)
        check(wait_for(lambda: mbpoll(gw.devices["drv_netbus"].inspect, 9) == 50, 5), "and reaches the device")
    finally:
        up.close()
        by_name.close()


def history(gw):
    core = gw.progs["core"]
    check(core.stop() == 0, "core stops cleanly")
    core.start()
    c = Client(core.sock)
    try:
        lvl = index("net_level")
        c.subscribe({"vars": [lvl], "as_index": 1, "buffer_id": 1})
        c.until(lambda: any(r[3] == 4108 for r in c.rows()), 5)
        c.until(lambda: False, 0.3)  # the rest of the replay
        rows = [r for r in c.rows() if r[0] == lvl]
        vals = [(r[2], r[3]) for r in rows]
        errs = [r[3] for r in rows]
        check((30, 0) in vals and any(errs[i:i + 2] == [4109, 4108] for i in range(len(errs))),
              "the restarted core replays the history, its stop and its start: %r" % vals)
        check((42, 0) not in vals, "the history began anew with the new signature: %r" % vals)
        check(rows and all(r[4].get("buffer_id", 0) > 0 for r in rows), "replayed messages carry buffer_id")
        check(wait_for(lambda: status(c, "net_level").get("net_level") == (30, 0), 8),
              "the restarted core takes its drivers' values again")
        out = subprocess.run(EMULATOR + [os.path.join(gw.prefix, "apps", "callcon", "callcon"), str(core.tcp_port), "status"],
                             capture_output=True, text=True, timeout=10)
        check(out.returncode == 0 and status_values(out.stdout, "net_level", "net_level_raw") == ["30", "300"],
              "callcon reads core over WebSocket: %r" % out.stdout[:300])
    finally:
        c.close()


def example(tmp):
    """The shipped example on a tree of its own, installed from the build."""
    prefix = os.path.join(tmp, "example")
    install(prefix)
    run_example(prefix, os.path.join(SOURCE, "examples", "gateway", "run.sh"))


def main():
    tmp = tempfile.mkdtemp(prefix="gateway_test_")
    gw = Gateway(tmp)
    try:
        gw.start()
    except Exception as e:
        check(False, "the gateway did not start: %r" % e)
    try:
        client = Client(gw.progs["core"].sock)
        sub = Client(gw.progs["core"].sock)
        sub.subscribe({"as_index": 1, "sn": 7, "with_signature": 1})
        steps = [lambda d=d: values_arrive(gw, sub, d) for d in DRIVERS]
        steps += [lambda d=d: write_reaches_device(gw, client, sub, d) for d in DRIVERS]
        steps += [lambda: retried_write(gw, client, sub), lambda: driver_killed(gw, client, sub),
                  lambda: reloaded(gw, client, sub), lambda: history(gw)]
        for step in steps:
            try:
                step()
            except Exception as e:  # one broken step must not hide the others
                check(False, "step raised %r" % e)
        client.close()
        sub.close()
    finally:
        gw.close()
    rcs = {n: p.proc.returncode for n, p in gw.progs.items() if p.proc}
    check(all(rc == 0 for rc in rcs.values()), "every daemon exits cleanly at the end: %r" % rcs)
    reports = [n for n, p in gw.progs.items() if "Sanitizer" in p.text() or "runtime error:" in p.text()]
    check(not reports, "no sanitizer reports in the daemons' output: %r" % reports)
    try:
        example(tmp)
    except Exception as e:
        check(False, "example raised %r" % e)
    finish_keeping(tmp)


main()
