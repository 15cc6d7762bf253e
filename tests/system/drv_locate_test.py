#!/usr/bin/python3
"""drv_locate against a real gpsd fed NMEA through a pseudo-terminal, and against scripted gpsd
servers for what a real one does not do on demand: reports split at every byte, two reports in
one write, JSON values that are no reports, a missing member, text that is no JSON, a close, a
silent gpsd, an unreachable one, a reload, an unpaced flood and a report that never ends."""
import os
import pty
import shutil
import socket
import threading
import time
import tty

from daemon_util import BUILD, check, run_steps, set_keys, wait_for
from gateway_util import Client, Program, Spawned, install, new_port, write_table

DRIVER = os.path.join(BUILD, "backend", "drv_locate", "drv_locate")
SIG = "D" * 64
NODE_KEYS = ["host", "port", "timeout", "watch_request"]
VAR_KEYS = ["name", "nodeid", "class", "parameter"]
PARAMETER, OFFLINE, WAIT = 4230, 4231, 4232
WATCH = b'?WATCH={"enable":true,"json":true}'


def nmea(body):
    sum8 = 0
    for ch in body:
        sum8 ^= ord(ch)
    return ("$%s*%02X\r\n" % (body, sum8)).encode()


# A fix at 2024-05-01T12:35:19Z, 48 deg 07.038' N, 11 deg 31.000' E.
FIX_TIME = 1714566919
SENTENCES = [nmea("GPRMC,123519.00,A,4807.038,N,01131.000,E,022.4,084.4,010524,003.1,W,A"),
             nmea("GPGGA,123519.00,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,")]


class Locate(Spawned):
    """drv_locate in its own directory with a variable file, and an "update" subscriber."""

    def __init__(self, root, nodes, names_rows):
        os.makedirs(root)
        shutil.copy(DRIVER, root)
        self.names = [r[0] for r in names_rows]
        write_table(os.path.join(root, "vars.json"), SIG, NODE_KEYS, nodes, VAR_KEYS, names_rows)
        set_keys(root, vars_file=os.path.join(root, "vars.json"), logger_enabled=1, log_app=1, poll_interval=50)
        super().__init__([os.path.join(root, "drv_locate")], root, os.path.join(root, "out.txt"))
        self.client = Client(os.path.join(root, "drv_locate.us"))
        # "defined": a subscriber that comes before the first load would otherwise get every
        # variable as never set (time 0, no error) before the load marks them 4231.
        self.client.subscribe({"as_index": 1, "defined": 1})

    def text(self):
        with open(self.out, errors="replace") as f:
            return f.read()

    def history(self, name):
        """(value, error) of every change of the variable so far."""
        i = self.names.index(name)
        return [(r[2], r[3]) for r in self.client.rows() if r[0] == i]

    def last(self, name):
        h = self.history(name)
        return h[-1] if h else None

    def until(self, pred, seconds=8.0):
        return self.client.until(pred, seconds)

    def has(self, name, value=None, error=0, seconds=8.0):
        """Waits until the variable's last change has the error (and the value, when given)."""
        def ok():
            last = self.last(name)
            return last is not None and last[1] == error and (value is None or last[0] == value)
        return self.until(ok, seconds)


class ScriptedGpsd:
    """Accepts the driver and writes what the test says; keeps what the driver sent."""

    def __init__(self):
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(4)
        self.port = self.listener.getsockname()[1]
        self.conn, self.accepted, self.got, self.closed = None, 0, b"", 0
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            self.conn = conn
            self.accepted += 1
            threading.Thread(target=self.read, args=(conn,), daemon=True).start()

    def read(self, conn):
        while True:
            try:
                data = conn.recv(65536)
            except OSError:
                data = b""
            if not data:
                self.closed += 1
                return
            self.got += data

    def send(self, data):
        self.conn.sendall(data)

    def drop(self):
        self.conn.shutdown(socket.SHUT_RDWR)
        self.conn.close()

    def close(self):
        self.listener.close()


def report(n, extra=""):
    # A closing brace and an escaped quote inside a string must not end the report early.
    return ('{"class":"TPV","device":"a}\\"b{","n":%d%s}\r\n' % (n, extra)).encode()


def closed_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def flood(server, seconds, last):
    """Sends the same report without pause for the time, then the last one."""
    block = report(5) * 2000
    end = time.monotonic() + seconds
    try:
        while time.monotonic() < end:
            server.send(block)
        server.send(last)
    except OSError:
        pass


def scripted(tmp):
    main, other = ScriptedGpsd(), ScriptedGpsd()
    # The first node's short time-out makes the reconnect quick; the second keeps the default;
    # nobody listens for the third.
    nodes = [["127.0.0.1", main.port, 2000], ["127.0.0.1", other.port, 10000, ""], ["127.0.0.1", closed_port(), 1000]]
    rows = [["n", 0, "TPV", "n"], ["sky", 0, "SKY", "n"], ["time", 0], ["deep", 0, "TPV", "sat/1/ss"],
            ["other", 1, "TPV", "n"], ["quiet", 1, "SKY", "n"], ["gone", 2, "TPV", "n"]]
    d = None
    try:
        d = Locate(os.path.join(tmp, "scripted"), nodes, rows)
        check(wait_for(lambda: main.accepted and other.accepted), "scripted: the driver connects to both nodes")
        check(wait_for(lambda: main.got == WATCH), "the default watch request is sent as it stands: %r" % main.got)
        check(d.has("n", error=WAIT) and d.has("quiet", error=WAIT), "connected without data: %r" % (d.last("n"),))
        check(other.got == b"", "an empty watch request sends nothing: %r" % other.got)
        time.sleep(1.5)
        check({e for _, e in d.history("gone")} == {OFFLINE}, "an unreachable node stays at 4231: %r" %
              d.history("gone"))

        # gpsd ends every report with CRLF: the second report of one write must not be lost with it.
        main.send(report(1, ',"time":"2024-05-01T12:35:19.000Z","sat":[{"ss":1},{"ss":42}]') +
                  b'{"class":"SKY","n":2}\r\n')
        check(d.has("n", 1) and d.has("sky", 2), "two reports in one write are both applied")
        check(d.has("time", FIX_TIME), "time is read as Unix seconds: %r" % (d.last("time"),))
        check(d.has("deep", 42), "a member path with an index: %r" % (d.last("deep"),))

        other.send(report(777))
        check(d.has("other", 777), "the second node's report reaches its variable")
        check(d.history("n")[-1] == (1, 0), "another node's report of the same class leaves n alone")
        check(d.last("quiet") == (0, WAIT), "no report of its class: the variable still waits")

        # Every split of a report: each is applied once, when complete, and never breaks the stream.
        text = report(0)
        start = len(d.history("n"))
        for off in range(1, len(text)):
            part = report(100 + off)
            main.send(part[:off])
            time.sleep(0.01)
            main.send(part[off:])
            if not d.has("n", 100 + off, seconds=3):
                break
        seen = d.history("n")[start:]
        check(seen == [(100 + off, 0) for off in range(1, len(text))],
              "a report split at any byte is applied once: %r" % seen[:5])
        check(main.accepted == 1, "no reconnect during the splits")

        # JSON values that are no report are consumed, and the report after them is applied.
        start = len(d.history("n"))
        main.send(b'42 "text" [1,{"class":"TPV","n":8}] true null -0.5e+3\r\n' + report(7))
        check(d.has("n", 7), "a report after values that are no reports is applied: %r" % (d.last("n"),))
        check(d.history("n")[start:] == [(7, 0)], "an object inside an array is no report: %r" % d.history("n")[start:])
        check(main.accepted == 1, "values that are no reports keep the connection")

        main.send(b'{"class":"TPV","time":"2024-05-01T12:35:20Z"}\r\n')
        check(d.has("n", error=PARAMETER), "a report without the member sets 4230")
        check(d.has("time", FIX_TIME + 1), "the same report still sets the time")

        # A member that holds no number (no date text for "time") is no value either: 4230.
        for k, member in enumerate((b'"n":"12","time":"yesterday"', b'"n":null,"time":5', b'"n":[1],"time":null',
                                    b'"n":{"a":1},"time":"2024-05-01T12:35:21Z"')):
            main.send(report(20 + k, ',"time":"2024-05-01T12:35:19Z"'))
            check(d.has("n", 20 + k) and d.has("time", FIX_TIME), "a good report first")
            main.send(b'{"class":"TPV",' + member + b'}\r\n')
            check(d.has("n", error=PARAMETER), "%r sets 4230 on n: %r" % (member, d.last("n")))
            check(d.has("time", FIX_TIME + 2) if b"12:35:21" in member else d.has("time", error=PARAMETER),
                  "%r: time %r" % (member, d.last("time")))

        # An unpaced flood: another client is answered meanwhile, and the last report arrives.
        sender = threading.Thread(target=flood, args=(main, 4, report(6)), daemon=True)
        sender.start()
        time.sleep(1)
        begun = time.monotonic()
        answer = Client(os.path.join(d.cwd, "drv_locate.us")).call("status", {"vars": ["n"]}, 3)
        check(answer.get("result") is not None, "a flood leaves time for other clients: %r after %.1f s" %
              (answer, time.monotonic() - begun))
        sender.join(10)
        check(d.has("n", 6, seconds=30), "the flood's last report is applied: %r" % (d.last("n"),))

        main.drop()
        check(d.has("n", error=OFFLINE) and d.has("time", error=OFFLINE), "a close sets 4231")
        check(wait_for(lambda: main.accepted == 2, 5), "the driver reconnects after its time-out")
        check(d.has("n", error=WAIT), "reconnected, waiting for data again")

        # Text the lenient shared parser would read is no JSON: no value, and a reconnect.
        for bad in (b'{"class":"TPV", n: 3.25, }', b'{"class":"TPV","n":4.5x}', b'{"class":"TPV","n":-}',
                    b'{"class":"TPV","n":1,}', b'{"class":"TPV","n":01}', b"{'class':'TPV','n':2}"):
            accepted, start, said = main.accepted, len(d.history("n")), d.text().count("malformed report")
            main.send(bad + b"\r\n" + report(9))
            check(wait_for(lambda: d.text().count("malformed report") == said + 1, 5), "%r is malformed" % bad)
            check(wait_for(lambda: main.closed == accepted, 5), "%r closes the connection" % bad)
            check(wait_for(lambda: main.accepted == accepted + 1, 5), "then the driver connects again")
            d.client.drain()
            check(all(e for _, e in d.history("n")[start:]), "%r publishes no value: %r" %
                  (bad, d.history("n")[start:]))

        main.send(b'{"class":"TPV","x":"' + b"a" * 70000)
        check(wait_for(lambda: main.closed == main.accepted, 5), "a report that never ends closes the connection")
        check("report longer than 65536 bytes" in d.text(), "and says why in the log")
        check(wait_for(lambda: main.accepted == main.closed + 1, 5), "then the driver connects again")

        # A gpsd that says nothing for the time-out is left, and connected again.
        check(d.has("n", error=WAIT), "connected again, waiting for data")
        closed = main.closed
        check(wait_for(lambda: main.closed == closed + 1, 5), "a silent gpsd is disconnected after its time-out")
        check(d.has("n", error=OFFLINE), "its variables go to 4231")
        check(wait_for(lambda: main.accepted == closed + 2, 5), "and it is connected again")

        # A reload closes every node, makes them anew and starts every variable at 4231.
        accepted, start, main.got = main.accepted, len(d.client.rows()), b""
        write_table(os.path.join(d.cwd, "vars.json"), SIG, NODE_KEYS, nodes[:1], VAR_KEYS, [["n", 0, "SKY", "m"]])
        check(d.until(lambda: any(r[3] == OFFLINE for r in d.client.rows()[start:])), "a reload sets 4231")
        check(wait_for(lambda: main.accepted == accepted + 1, 5) and wait_for(lambda: main.got.endswith(WATCH)),
              "a reload connects anew and sends the watch request: %r" % main.got)
        main.send(report(10) + b'{"class":"SKY","m":11}\r\n')
        check(d.has("n", 11), "after the reload the new row holds: %r" % (d.last("n"),))
        check(d.stop() == 0, "scripted: the driver stops cleanly")
    finally:
        if d:
            d.stop()
        main.close()
        other.close()


def start_gpsd(tmp, port):
    """A pseudo-terminal that repeats the sentences, and gpsd reading it in the foreground."""
    master, slave = pty.openpty()
    tty.setraw(slave)
    stop = threading.Event()

    def feed():
        while not stop.is_set():
            for s in SENTENCES:
                os.write(master, s)
            stop.wait(0.2)

    threading.Thread(target=feed, daemon=True).start()
    gpsd = Spawned(["gpsd", "-N", "-n", "-b", "-S", str(port), "-F", os.path.join(tmp, "gpsd.sock"),
                    "-P", os.path.join(tmp, "gpsd.pid"), os.ttyname(slave)], tmp, os.path.join(tmp, "gpsd.out"))
    return gpsd, stop


def real_gpsd(tmp):
    if not shutil.which("gpsd"):
        check(False, "gpsd is installed (scripts/deps)")
        return
    port = new_port()
    gpsd, feeding = start_gpsd(tmp, port)
    nodes = [["127.0.0.1", port, 2000], ["127.0.0.1", port, 2000, ""]]
    rows = [["time", 0], ["lat", 0, "TPV", "lat"], ["lon", 0, "TPV", "lon"], ["silent", 1]]
    d = None
    try:
        d = Locate(os.path.join(tmp, "real"), nodes, rows)
        check(d.has("time", FIX_TIME, seconds=15), "gpsd: time of the fix: %r" % (d.last("time"),))
        check(d.has("lat") and abs(d.last("lat")[0] - 48.1173) < 1e-6, "gpsd: latitude %r" % (d.last("lat"),))
        check(d.has("lon") and abs(d.last("lon")[0] - (11 + 31 / 60)) < 1e-6, "gpsd: longitude %r" % (d.last("lon"),))
        check(d.last("silent") == (0, WAIT), "gpsd without a watch request sends no reports: %r" % (d.last("silent"),))
        check(d.stop() == 0, "gpsd: the driver stops cleanly")
    finally:
        if d:
            d.stop()
        gpsd.stop()
        feeding.set()


def behind_core(tmp):
    """The installed driver as core's peer: a report reaches a subscriber of core, a close too."""
    prefix = os.path.join(tmp, "gw")
    install(prefix)
    vars_dir = os.path.join(prefix, "data", "vars")
    server = ScriptedGpsd()
    write_table(os.path.join(vars_dir, "drv_locate.json"), SIG, NODE_KEYS, [["127.0.0.1", server.port]],
                VAR_KEYS, [["fix_time", 0]])
    write_table(os.path.join(vars_dir, "core.json"), SIG, ["name"], [["drv_locate"]], ["name", "nodeid", "varid"],
                [["gps_time", 0, 0]])
    with open(os.path.join(prefix, "apps", "core", "services.json"), "w") as f:
        f.write('[{"name": "drv_locate", "unix_socket": "drv_locate.us", "timeout": 1000}]')
    progs = []
    try:
        progs = [Program(prefix, "drv_locate"), Program(prefix, "core")]
        # A subscription made before core has its table is closed when the table comes.
        check(wait_for(lambda: "vars loaded" in progs[1].text(), 10), "behind core: core loads its table")
        sub = Client(progs[1].sock)
        sub.subscribe({"vars": ["gps_time"]})
        check(wait_for(lambda: server.accepted), "behind core: the installed driver connects")
        server.send(report(1, ',"time":"2024-05-01T12:35:19Z"'))
        check(sub.until(lambda: sub.saw("gps_time", FIX_TIME)), "behind core: the time reaches core's subscriber")
        server.drop()
        check(sub.until(lambda: sub.saw("gps_time", FIX_TIME, OFFLINE)), "behind core: and so does the close")
    finally:
        for p in reversed(progs):
            p.stop()
        server.close()


run_steps("drv_locate_test_", (scripted, real_gpsd, behind_core))
