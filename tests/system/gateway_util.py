#!/usr/bin/python3
"""What the gateway test needs beside daemon_util: an installed tree whose programs all run in
one directory where their UNIX sockets meet, the variable files, a subscribing client, mbpoll
reads and writes, and Modbus devices with a Modbus TCP side door for checking their registers.

Run as a program it is that device:
  gateway_util.py tcp|rot|serial WHERE INSPECT_PORT INIT_JSON
WHERE is the TCP port (tcp, rot) or the serial device; INSPECT_PORT serves the same registers
over Modbus TCP (for tcp it is WHERE itself); INIT_JSON is {"hr": {addr: v}, "co": {addr: 0|1}}.
"""
import json
import os
import select
import socket
import subprocess
import sys
import time

from daemon_util import BUILD, EMULATOR, Bnry, Daemon, check, free_port, wait_for

PY = "/usr/bin/python3"
HERE = os.path.dirname(os.path.abspath(__file__))


_taken = set()


def new_port():
    """A free loopback port that this test has not handed out before (the kernel may offer a
    port again once its probe socket is closed, before the program meant for it has bound it)."""
    for _ in range(100):
        port = free_port()
        if port not in _taken:
            _taken.add(port)
            return port
    raise RuntimeError("no free port")


def install(prefix):
    subprocess.run(["cmake", "--install", BUILD, "--prefix", prefix], check=True, capture_output=True, timeout=60)


def write_table(path, signature, nodes_keys, nodes, vars_keys, rows):
    """Writes a variable file whole, by rename, and makes sure its modification second moves:
    the programs notice a new file only by its size and modification time in seconds."""
    old = os.stat(path).st_mtime if os.path.exists(path) else 0
    tmp = path + ".new"
    with open(tmp, "w") as f:
        json.dump({"signature": signature, "keys": {"nodes": nodes_keys, "vars": vars_keys},
                   "rows": {"nodes": nodes, "vars": rows}}, f)
    t = max(time.time(), old + 1)
    os.utime(tmp, (t, t))
    os.rename(tmp, path)


class Spawned(Daemon):
    """Any process of the test with Daemon's stop; its output goes to out (or nowhere)."""

    def __init__(self, argv, cwd=None, out=os.devnull):
        self.argv, self.cwd, self.out = argv, cwd, out
        self.start()

    def start(self):
        with open(self.out, "a") as f:
            self.proc = subprocess.Popen(self.argv, cwd=self.cwd, stdout=f, stderr=subprocess.STDOUT)


class Program(Spawned):
    """An installed program, configured in its own directory and run in the shared one."""

    def __init__(self, prefix, name, **keys):
        self.name = name
        run = os.path.join(prefix, "run")
        os.makedirs(run, exist_ok=True)
        self.sock = os.path.join(run, name + ".us")
        self.tcp_port = new_port()
        conf = dict(listen_tcp_port=1, tcp_port=self.tcp_port, logger_enabled=1, log_app=1, poll_interval=50)
        conf.update(keys)
        with open(os.path.join(prefix, "apps", name, "config.cfg"), "w") as f:
            f.write("".join("%s=%s\n" % kv for kv in conf.items()))
        super().__init__(EMULATOR + [os.path.join(prefix, "apps", name, name)], run, os.path.join(run, name + ".out"))

    def text(self):
        with open(self.out, errors="replace") as f:
            return f.read()


class Device(Spawned):
    """A pymodbus device process; inspect is the Modbus TCP port that shows its registers."""

    def __init__(self, kind, where, init):
        self.inspect = where if kind == "tcp" else new_port()
        super().__init__([PY, os.path.abspath(__file__), kind, str(where), str(self.inspect), json.dumps(init)])

    def up(self):
        def accepts():
            try:
                socket.create_connection(("127.0.0.1", self.inspect), timeout=0.2).close()
                return True
            except OSError:
                return False
        return wait_for(accepts, 8)


def mbpoll(port, addr, value=None, coil=False):
    """Reads one holding register (or coil) as an integer, or writes it; None on failure."""
    cmd = ["mbpoll", "-m", "tcp", "-p", str(port), "-0", "-r", str(addr), "-t", "0" if coil else "4", "-1",
           "-o", "1", "127.0.0.1"]
    if value is not None:
        cmd.append(str(value))
    try:
        r = subprocess.run(cmd, capture_output=True, text=True, timeout=10)
    except subprocess.TimeoutExpired:
        return None
    if r.returncode != 0:
        return None
    if value is not None:
        return value
    for line in r.stdout.splitlines():
        if line.startswith("[%d]:" % addr):
            return int(line.split(":", 1)[1])
    return None


class Client(Bnry):
    """JSON-RPC over binary frames on a daemon's UNIX socket. Incoming messages are sorted into
    answers (by id) and notifications; nothing is read except inside until, so every wait is
    bounded by its caller."""

    def __init__(self, path, seconds=8.0):
        super().__init__(path, seconds)
        self.answers, self.notes = {}, []
        self.next_id = 0

    def drain(self):
        """Takes in every message that has arrived; a frame once begun is read to its end."""
        while self.rest or select.select([self.sock], [], [], 0)[0]:
            try:
                msg = self.recv()
            except (EOFError, OSError):
                return
            if "method" in msg:
                self.notes.append(msg)
            else:
                self.answers[str(msg.get("id"))] = msg

    def until(self, pred, seconds=8.0):
        return wait_for(lambda: self.drain() or pred(), seconds)

    def call(self, method, params, seconds=8.0):
        """The answer, or {} when none came in time."""
        self.next_id += 1
        rid = str(self.next_id)
        self.send({"jsonrpc": "2.0", "id": rid, "method": method, "params": params})
        self.until(lambda: rid in self.answers, seconds)
        return self.answers.pop(rid, {})

    def subscribe(self, options, event="update"):
        return self.call("subscribe", {"event": event, "options": options})

    def events(self, event):
        return [n["params"] for n in self.notes if n.get("params", {}).get("event") == event]

    def rows(self):
        """Rows of every "update" so far: (index or name, time, value, error, message data)."""
        out = []
        for p in self.events("update"):
            data = p.get("data") or {}
            t = data.get("time", 0)
            for r in data.get("changes", []):
                t += r[1]
                out.append((r[0], t, r[2], r[3] if len(r) > 3 else 0, data))
        return out

    def saw(self, key, value, error=0, since=0):
        return any(r[0] == key and r[2] == value and r[3] == error for r in self.rows()[since:])


def status(client, *names):
    """name -> (value, error) from the "status" method."""
    res = client.call("status", {"vars": list(names)}).get("result") or []
    return {r[0]: (r[2], r[3] if len(r) > 3 else 0) for r in res}


def error_code(answer):
    return (answer.get("error") or {}).get("code", 0)


def status_values(text, *names):
    """The values callcon prints for the named rows of a "status" answer (name, time, value)."""
    lines = [l.strip() for l in text.splitlines()]
    return [lines[lines.index(n) + 2] if n in lines[:-2] else None for n in names]


def port_free(port):
    """No listener on the port: connections of an earlier run that are still closing do not
    count, since every program of the example binds with address reuse."""
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        s.bind(("127.0.0.1", port))
        return True
    except OSError:
        return False
    finally:
        s.close()


def exported_setpoint(port):
    """The float in registers 6-7 of bus_export, rounded as core rounds the setpoint."""
    import struct

    from pymodbus.client import ModbusTcpClient
    c = ModbusTcpClient("127.0.0.1", port=port, timeout=2)
    try:
        r = c.read_holding_registers(6, 2, slave=1)
        return None if r.isError() else round(struct.unpack(">f", struct.pack(">HH", *r.registers))[0], 1)
    except Exception:  # not listening yet
        return None
    finally:
        c.close()


def log_bytes(prefix):
    apps = os.path.join(prefix, "apps")
    sizes = {}
    for name in os.listdir(apps):
        logs = os.path.join(apps, name, "logs")
        if os.path.isdir(logs):
            sizes[name] = sum(os.path.getsize(os.path.join(logs, f)) for f in os.listdir(logs))
    return sizes


def log_capacity(prefix, name):
    conf = {"logger_maxsize": 100000, "logger_maxfiles": 5}
    with open(os.path.join(prefix, "apps", name, "config.cfg")) as f:
        for line in f:
            key, _, value = line.strip().partition("=")
            if key in conf:
                conf[key] = int(value)
    return conf["logger_maxsize"] * conf["logger_maxfiles"]


def logs_short_of_a_day(prefix, seconds):
    """The daemons whose log growth over the given seconds, kept up for a day, would not fit in
    their files, with the bytes a day and the room."""
    before = log_bytes(prefix)
    time.sleep(seconds)
    after = log_bytes(prefix)
    short = {}
    for name, size in after.items():
        per_day = (size - before.get(name, 0)) * 86400 // seconds
        room = log_capacity(prefix, name)
        if per_day > room:
            short[name] = (per_day, room)
    if short:
        print("log bytes a day and room: %r" % short)
    return short


def run_example(prefix, script):
    """The example gateway on the tree at prefix: its start script, which builds the example
    project first, called from the tree with "." for its prefix (the daemons run in run/, where
    a relative prefix means something else), with no configuration warning from any daemon,
    callcon, a Modbus client and the trend reader on the fixed ports, stop."""
    ports = (1502, 1503, 11200, 11201, 11202, 11203, 11206, 11209, 11301, 11303, 11307, 11308)
    if not all(port_free(p) for p in ports):
        print("skip: one of the example's ports %r is taken" % (ports,))
        return
    callcon = os.path.join(prefix, "apps", "callcon", "callcon")
    try:
        r = subprocess.run(["sh", script, "start", "."], cwd=prefix, capture_output=True, text=True, timeout=90)
        check(r.returncode == 0, "run.sh start: %r" % (r.stdout + r.stderr))
        check("| building vars finished" in r.stdout, "run.sh start builds the project: %r" % r.stdout[-400:])
        # A key of the example's config.cfg files that its daemon does not read would be said here.
        run = os.path.join(prefix, "run")
        said = [n + ": " + line for n in sorted(os.listdir(run)) if n.endswith(".out")
                for line in open(os.path.join(run, n), errors="replace") if "warning: configuration" in line]
        check(not said, "the example's daemons start without a configuration warning: %r" % said)
        # core reached drv_calc and drv_alert (started after it) only 2 s after run.sh returned,
        # and answered writes to them with 4106 until then.
        for var, value in (("P1_N1_level_changes", "0"), ("P1_N1_tank_high", "257")):
            w = subprocess.run(EMULATOR + [callcon, "11200", "set", "var=" + var, "value=" + value],
                               capture_output=True, text=True, timeout=10)
            check("4106" not in w.stdout + w.stderr, "a write to %s right after run.sh start reaches its driver: %r"
                  % (var, w.stdout + w.stderr))
        out = [""]

        def shows():
            out[0] = subprocess.run(EMULATOR + [callcon, "11200", "status"], capture_output=True, text=True,
                                    timeout=10).stdout
            return status_values(out[0], "P1_N1_tank_level", "P1_N1_setpoint") == ["10", "10.9"]
        check(wait_for(shows, 10), "callcon 11200 status shows the level 10 and the setpoint 10.9: %r" % out[0][:400])
        check(wait_for(lambda: exported_setpoint(1503) == 10.9, 5), "bus_export serves the setpoint on port 1503")
        wscall = [PY, os.path.join(os.path.dirname(script), "wscall.py"), "11301", "read", '[["P1_N1_tank_level"]]']

        def recorded():
            out[0] = subprocess.run(wscall, capture_output=True, text=True, timeout=20).stdout
            return '"data":[[[' in out[0] and out[0].split('"data":[[[', 1)[1].split("]")[0].endswith(",10")
        check(wait_for(recorded, 10), "wscall.py reads the level's trend: %r" % out[0][:300])
        # Four lines per Modbus request filled drv_netbus's five log files within minutes.
        logs = os.path.join(prefix, "apps", "drv_netbus", "logs")
        text = "".join(open(os.path.join(logs, n), errors="replace").read() for n in os.listdir(logs))
        check(" start" in text and "request sent" not in text and "SUBS |" not in text,
              "the example's drv_netbus logs no line per Modbus request or per update message")
        # At 1 MB a file, core's per-change lines filled its five files in five hours.
        check(not logs_short_of_a_day(prefix, 20), "the example's log files hold at least a day")
    finally:
        r = subprocess.run(["sh", script, "stop", "."], cwd=prefix, capture_output=True, text=True, timeout=60)
        check(r.returncode == 0, "run.sh stop: %r" % (r.stdout + r.stderr))
        run = os.path.join(prefix, "run")
        names = ("device", "builder", "drv_netbus", "drv_shell", "drv_locate", "core", "drv_calc", "drv_alert",
                 "trends", "bus_export", "journal")
        left = [n for n in names if os.path.exists(os.path.join(run, n + ".pid"))]
        check(not left, "run.sh stop removes every pid file: %r" % left)


def serve_device(kind, where, inspect, init):
    import asyncio
    import logging

    from pymodbus.datastore import ModbusSequentialDataBlock, ModbusServerContext, ModbusSlaveContext
    from pymodbus.server.async_io import ModbusSerialServer, ModbusTcpServer
    from pymodbus.transaction import ModbusRtuFramer, ModbusSocketFramer

    logging.disable(logging.CRITICAL)
    hr, co = [0] * 100, [False] * 100
    for a, v in init.get("hr", {}).items():
        hr[int(a)] = v
    for a, v in init.get("co", {}).items():
        co[int(a)] = bool(v)
    store = ModbusSlaveContext(hr=ModbusSequentialDataBlock(0, hr), co=ModbusSequentialDataBlock(0, co),
                               di=ModbusSequentialDataBlock(0, [False] * 100),
                               ir=ModbusSequentialDataBlock(0, [0] * 100), zero_mode=True)
    context = ModbusServerContext(slaves=store, single=True)

    async def run():
        servers = [ModbusTcpServer(context, ModbusSocketFramer, None, ("127.0.0.1", inspect), allow_reuse_address=True)]
        if kind == "rot":
            servers.append(ModbusTcpServer(context, ModbusRtuFramer, None, ("127.0.0.1", int(where)),
                                           allow_reuse_address=True))
        elif kind == "serial":
            line = ModbusSerialServer(context, ModbusRtuFramer, port=where, baudrate=9600, timeout=0.005)
            await line.start()
            servers.append(line)
        await asyncio.gather(*(s.serve_forever() for s in servers))

    asyncio.run(run())


if __name__ == "__main__":
    serve_device(sys.argv[1], sys.argv[2], int(sys.argv[3]), json.loads(sys.argv[4]))


def tables_loaded(prefix, names, signature, check, driver_names=None):
    """Starts the installed drv_netbus and core on the tree's variable files and checks that
    both serve these variable names (drv_netbus driver_names when given) and report the build
    signature."""
    progs = [Program(prefix, "drv_netbus", log_drv=1), Program(prefix, "core", log_drv=1)]
    try:
        for p in progs:
            check(wait_for(lambda: os.path.exists(p.sock), 8), "%s serves its socket" % p.name)
            c, got = Client(p.sock), []
            want = driver_names if driver_names is not None and p.name == "drv_netbus" else names

            def listed():
                got[:] = c.call("list", {}).get("result") or []
                return got == want
            # A slow start (a sanitizer build) may serve its socket before the table is in.
            wait_for(listed, 8)
            check(got == want, "%s loaded the table: %r" % (p.name, got))
            check(wait_for(lambda: "signature: " + signature in p.text(), 5),
                  "%s reports the build signature" % p.name)
    finally:
        for p in progs:
            p.stop()
