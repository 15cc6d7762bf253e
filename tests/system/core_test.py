#!/usr/bin/python3
"""The core between real drivers (the stand-in driver, the test driver and one written in this
script) and a subscriber: mapping and scaling, the dead band, writes with their checks and
retries, rate limit, reset values, groups, simulated variables, the load counter of "update"
messages, disconnect and resubscription, start, stop and crash rows with the history replayed
after a restart, and the redirect to a simulation driver."""
import json
import os
import shutil
import signal
import socket
import struct
import tempfile
import queue
import threading
import time

from daemon_util import BUILD, check, finish, wait_for
from proc_util import SIGNATURE, Proc, table_of

CORE = os.path.join(BUILD, "backend", "core", "core")
MIMIC = os.path.join(BUILD, "backend", "test_mimic", "test_mimic")
DRIVER = os.path.join(BUILD, "backend", "test_driver", "test_driver")


class Peer:
    """JSON-RPC over binary frames; answers, notifications and requests are sorted as they come."""

    def __init__(self, sock):
        self.sock, self.rest = sock, b""
        self.answers, self.notes, self.requests = {}, [], []
        self.next_id = 0
        self.lock = threading.Lock()
        self.ping_ms, self.last_ping = 0, 0.0

    @classmethod
    def connect(cls, path, seconds=5.0):
        end = time.monotonic() + seconds
        while True:
            s = socket.socket(socket.AF_UNIX)
            try:
                s.connect(path)
                return cls(s)
            except OSError:
                s.close()
                if time.monotonic() > end:
                    raise
                time.sleep(0.05)

    def send(self, msg):
        body = json.dumps(msg).encode()
        with self.lock:
            self.sock.sendall(b"BNRY" + struct.pack(">I", len(body)) + body)

    def ping_due(self):
        """A server pings as often as its client asked in its service command."""
        if self.ping_ms and time.monotonic() - self.last_ping >= self.ping_ms / 1000:
            self.last_ping = time.monotonic()
            with self.lock:
                self.sock.sendall(b"BNRY" + struct.pack(">I", 0))

    def pump(self, seconds):
        """Reads what arrives within seconds; False once the peer has closed."""
        self.sock.settimeout(max(seconds, 0.001))
        try:
            chunk = self.sock.recv(65536)
        except socket.timeout:
            return True
        if not chunk:
            return False
        self.rest += chunk
        while len(self.rest) >= 8:
            n = struct.unpack(">I", self.rest[4:8])[0]
            if n & 0x80000000:  # service command; 0 asks for pings
                if (n >> 24) & 0xF == 0:
                    self.ping_ms = n & 0xFFFFFF
                self.rest = self.rest[8:]
                continue
            if len(self.rest) < 8 + n:
                break
            body, self.rest = self.rest[8:8 + n], self.rest[8 + n:]
            if n == 0:
                continue
            msg = json.loads(body)
            if "method" in msg and "id" in msg:
                self.requests.append(msg)
            elif "method" in msg:
                self.notes.append(msg)
            else:
                self.answers[str(msg.get("id"))] = msg
        return True

    def until(self, pred, seconds=5.0):
        end = time.monotonic() + seconds
        while True:
            v = pred()
            left = end - time.monotonic()
            if v or left <= 0:
                return v
            if not self.pump(min(left, 0.1)):
                return pred()

    def call(self, method, params=None, seconds=5.0):
        self.next_id += 1
        rid = str(self.next_id)
        msg = {"jsonrpc": "2.0", "id": rid, "method": method}
        if params is not None:
            msg["params"] = params
        self.send(msg)
        return self.until(lambda: self.answers.pop(rid, None), seconds) or {}

    def answer(self, req, result):
        self.send({"jsonrpc": "2.0", "id": req["id"], "result": result})

    def rows(self):
        """Rows of every "update" notification so far: (index, time, value, error, payload)."""
        out = []
        for n in self.notes:
            data = n.get("params", {}).get("data") or {}
            if n.get("params", {}).get("event") != "update" or "changes" not in data:
                continue
            t = data["time"]
            for r in data["changes"]:
                t += r[1]
                out.append((r[0], t, r[2], r[3] if len(r) > 3 else 0, r[4] if len(r) > 4 else None))
        return out

    def close(self):
        self.sock.close()


def status(peer, *names):
    """name -> [time, value, error] from the "status" method."""
    res = peer.call("status", {"vars": list(names)}).get("result") or []
    return {r[0]: (r[1], r[2], r[3] if len(r) > 3 else 0, r[4] if len(r) > 4 else None) for r in res}


def value_of(peer, name):
    row = status(peer, name).get(name)
    return row and (row[1], row[2])


def put(mimic, var, value, error=0, payload=None):
    p = {"var": var, "value": value, "error": error}
    if payload is not None:
        p["payload"] = payload
    return mimic.call("put", p).get("result")


def set_(core, var, value, payload=None):
    p = {"var": var, "value": value}
    if payload is not None:
        p["payload"] = payload
    return core.call("set", p, seconds=8)


def error_code(answer):
    return (answer.get("error") or {}).get("code", 0) if answer.get("error") else 0


# ---- The main set-up: one driver, three nodes, one subscriber ----

DRIVER_VARS = [
    {"name": "d_scaled", "value": 0}, {"name": "d_gain", "value": 0}, {"name": "d_dead", "value": 10},
    {"name": "d_retry", "fail": 2}, {"name": "d_retry_fail", "fail": 100}, {"name": "d_rate", "value": 0},
    {"name": "d_reset", "value": 0}, {"name": "d_master", "value": 0}, {"name": "d_member", "value": 0},
    {"name": "d_inv", "value": 0}, {"name": "d_payload", "value": 0}, {"name": "d_zero", "value": 0},
    {"name": "d_noretry", "value": 0}, {"name": "d_max07", "value": 0},
    {"name": "d_reset_refused", "value": 1, "fail": 1000000},
]

CORE_NODES = [{"name": "drv_a"}, {"name": "drv_missing"}, {"name": "drv_off"}, {"name": "drv_py"}, {"name": "drv_t"}]
TEST_DRIVER_VARS = [{"name": "t0", "step": 1, "period": 100}, {"name": "t1", "fail": 4321}, {"name": "t2", "defer": 1}]


def core_vars():
    a = lambda name, varid, **kw: dict(name=name, nodeid=0, varid=varid, watch=1, buffer=1, **kw)
    return [
        a("scaled", 0, raw_lo=0, raw_hi=27648, scl_lo=0, scl_hi=100),       # 0
        # A whole number written with a fraction part or an exponent is that number.
        a("gain", 1.0, coef=2, offset=10, min=-50, max=100),                # 1
        a("dead", 2, threshold=0.5),                                         # 2
        a("retry", 3, retry_count=3.0, retry_interval="3e2"),                # 3
        a("retry_fail", 4, retry_count=2, retry_interval=300),               # 4
        a("noretry", 12, retry_count=0),                                     # 5
        dict(name="missing", nodeid=1, varid=0),                             # 6
        dict(name="off", nodeid=2, varid=0),                                 # 7
        dict(name="nonode", nodeid=256, varid=0),                            # 8
        a("rate", 5, threstime=1000),                                        # 9
        a("reset", 6, reset_interval=1000, reset_value=0),                   # 10
        a("master", 7, group_vars="$12", group_inv="$13 + 0"),               # 11
        a("member", 8),                                                      # 12
        a("inv", 9),                                                         # 13
        dict(name="simvar", sim_random=1, sim_random_delta=0, sim_random_min=0, sim_random_max=10,
             sim_random_period=100, sim_random_init=5, coef=10, buffer=1),  # 14
        a("payload", 10),                                                    # 15
        a("zero_gain", 11, coef=0),                                          # 16
        dict(name="badvarid", nodeid=0, varid=-5),                           # 17
        dict(name="py0", nodeid=3, varid=0, watch=1),                        # 18
        dict(name="py1", nodeid=3, varid=1, watch=1, coef=10),               # 19
        dict(name="max07", nodeid=0, varid=13, max=0.7),                     # 20
        a("reset_refused", 14, reset_interval=500, reset_value=0),          # 21
        dict(name="t_step", nodeid=4, varid=0, watch=1, coef=10),            # 22
        dict(name="t_fail", nodeid=4, varid=1, retry_count=2, retry_interval=300),  # 23
        dict(name="t_defer", nodeid=4, varid=2, watch=1),                    # 24
        dict(name="py_w", nodeid=3, varid=2, retry_count=3, retry_interval=400),  # 25
        dict(name="py_reload", nodeid=3, varid=3, retry_count=3, retry_interval=400),  # 26
        # Not watched: a client's subscription to them is forwarded to the script driver.
        dict(name="py_a", nodeid=3, varid=4), dict(name="py_b", nodeid=3, varid=5),  # 27, 28
        dict(name="py_c", nodeid=3, varid=6), dict(name="py_e", nodeid=3, varid=8),  # 29, 30
        # Numeric settings that are no finite number: 10**999 is a valid JSON number past double.
        a("coef_huge", 15, coef=10 ** 999), a("coef_text", 16, coef="2O"),  # 31, 32
        a("min_null_max_text", 17, min=None, max="1x"),                      # 33
        # Whole-number settings out of their range or not whole: never cut or rounded to fit.
        a("threstime_far", 18, threstime=70000), a("retry_text", 19, retry_count="3x"),  # 34, 35
        a("varid_half", 2.5),                                                # 36
    ]


def mapping_and_scaling(proc, core, mimic, sub):
    cases = [  # driver var, raw value, core name, published value
        (0, 13824, "scaled", 50), (0, 27648, "scaled", 100), (1, 10, "gain", 30), (1, -5, "gain", 0)]
    for var, raw, name, want in cases:
        put(mimic, var, raw)
        check(wait_for(lambda: value_of(core, name) == (want, 0), 3), "%s publishes %r for raw %r: %r"
              % (name, want, raw, value_of(core, name)))
    put(mimic, 10, 7, payload={"a": "x \"y\"", "b": [1, 2.5, None]})
    wait_for(lambda: value_of(core, "payload") == (7, 0), 3)
    row = status(core, "payload").get("payload")
    check(row and row[1] == 7 and row[3] == {"a": "x \"y\"", "b": [1, 2.5, None]},
          "payload travels verbatim with its value: %r" % (row,))
    check(sub.until(lambda: any(r[0] == 15 and r[4] for r in sub.rows()), 3), "subscriber gets the payload row")
    for name, said in (("coef_huge", "coef: 1" + "0" * 39 + "... is not a finite number"),
                       ("coef_text", 'coef: "2O" is not a finite number'),
                       ("min_null_max_text", 'max: "1x" is not a finite number'),
                       ("badvarid", "varid: -5 is not a whole number from 0 to 1048576"),
                       ("threstime_far", "threstime: 70000 is not a whole number from 0 to 65535"),
                       ("retry_text", 'retry_count: "3x" is not a whole number from 0 to 65535'),
                       ("varid_half", "varid: 2.5 is not a whole number from 0 to 1048576")):
        line = "error: %s: column %s, the variable is refused" % (name, said)
        check(line in proc.text(), "a line names the refused row of %s: %r" % (name, proc.text()[-600:]))
        check(wait_for(lambda: (value_of(core, name) or (0, 0))[1] == 4121, 3),
              "%s gets its error instead of a made-up setting: %r" % (name, value_of(core, name)))


def dead_band(core, mimic):
    put(mimic, 2, 10)
    check(wait_for(lambda: value_of(core, "dead") == (10, 0), 3), "dead starts at 10")
    put(mimic, 2, 10.4)
    time.sleep(0.3)
    check(value_of(core, "dead") == (10, 0), "a move of 0.4 stays inside the dead band of 0.5")
    put(mimic, 2, 10.6)
    check(wait_for(lambda: value_of(core, "dead") == (10.6, 0), 3), "a move of 0.6 is published")


def write_checks(core, mimic):
    mimic.call("journal")
    cases = [  # core var, value, code
        ("noretry", 1, 4107), ("nonode", 1, 4103), ("missing", 1, 4104), ("off", 1, 4105),
        ("gain", 150, 4102), ("gain", -60, 4101), ("zero_gain", 1, 4120), ("badvarid", 1, 4103),
        ("no_such_var", 1, 4001), ("max07", 0.7, 0), ("max07", 0.70001, 4102),
        ("gain", 30, 0), ("scaled", 50, 0)]
    for name, value, code in cases:
        a = set_(core, name, value)
        check(error_code(a) == code, "set %s = %r answers %r: %r" % (name, value, code, a))
    # A missing value or one that is not wholly a number is no command to write 0 or 1.
    for params in ({"var": "gain"}, {"var": "gain", "value": "1x"}, {"var": "gain", "value": "-"},
                   {"var": "gain", "value": "1\u0000;rm"}, {"var": "gain", "value": None}):
        a = core.call("set", params, seconds=8)
        check(error_code(a) == 2456, "set %r is refused with 2456: %r" % (params, a))
    sent = [s for s in mimic.call("journal").get("result") or [] if s["var"] != 14]
    got = [(s["var"], s["value"], s["index"], s["sn"], s["signature"]) for s in sent]
    check(got[-2:] == [(1, 10, 1, 2, SIGNATURE), (0, 13824, 0, 2, SIGNATURE)],  # the second load
          "writes reach the driver in raw units with index, sn and signature: %r" % got)
    check(len(got) == 3, "refused writes send nothing: %r" % got)
    check(wait_for(lambda: value_of(core, "gain") == (30, 0), 3), "the driver's report of a write comes back")


def retries(core, mimic):
    mimic.call("journal")
    t0 = time.monotonic()
    a = set_(core, "retry", 42)
    check(error_code(a) == 4005 and a["error"].get("message") == "refused on purpose",
          "the client gets the driver's first error with its message: %r" % a)
    check(time.monotonic() - t0 < 1, "the first answer does not wait for the retries")
    check(wait_for(lambda: value_of(core, "retry") == (42, 0), 3), "the third attempt succeeds")
    time.sleep(0.8)
    sets = [s for s in mimic.call("journal").get("result") or [] if s["var"] == 3]
    check(len(sets) == 3 and all(s["value"] == 42 for s in sets), "three attempts in all, then none: %r" % sets)

    set_(core, "retry_fail", 7)
    time.sleep(1.2)
    sets = [s for s in mimic.call("journal").get("result") or [] if s["var"] == 4]
    check(len(sets) == 2, "retry_count 2 makes two attempts against a failing driver: %r" % sets)


def rate_limit(core, mimic, sub):
    start = len(sub.rows())
    t0 = time.monotonic()
    for i in range(1, 21):
        put(mimic, 5, i)
        time.sleep(max(0, t0 + i * 0.1 - time.monotonic()))
    sub.until(lambda: any(r[0] == 9 and r[2] == 20 for r in sub.rows()[start:]), 3)
    rows = [r for r in sub.rows()[start:] if r[0] == 9]
    check(2 <= len(rows) <= 4 and rows[-1][2] == 20, "threstime 1000 folds 20 changes in 2 s: %r" % rows)
    gaps = [b[1] - a[1] for a, b in zip(rows, rows[1:])]
    check(all(g >= 900 for g in gaps), "published at most once a second, stamped when published: %r" % gaps)


def reset_values(core, mimic):
    mimic.call("journal")
    put(mimic, 6, 1)
    check(wait_for(lambda: value_of(core, "reset") == (1, 0), 3), "reset reads 1")
    check(wait_for(lambda: value_of(core, "reset") == (0, 0), 4), "reset is written back to 0")
    sets = [s for s in mimic.call("journal").get("result") or [] if s["var"] == 6]
    check(len(sets) == 1 and sets[0]["value"] == 0, "one reset write: %r" % sets)
    mimic.call("journal")
    time.sleep(1.6)
    sets = [s for s in mimic.call("journal").get("result") or [] if s["var"] == 14]
    check(2 <= len(sets) <= 4, "a refused reset is sent again once per interval, not every pass: %d" % len(sets))


def groups(core, mimic):
    mimic.call("journal")
    put(mimic, 7, 5)
    check(wait_for(lambda: value_of(core, "member") == (5, 0), 3), "the member follows the master")
    check(wait_for(lambda: value_of(core, "inv") == (0, 0), 3), "the inverse member is 0 for a nonzero master")
    put(mimic, 7, 0)
    check(wait_for(lambda: value_of(core, "inv") == (1, 0), 3), "the inverse member is 1 for a master of 0")
    sets = [(s["var"], s["value"]) for s in mimic.call("journal").get("result") or []]
    check((8, 5) in sets and (9, 0) in sets and (8, 0) in sets and (9, 1) in sets, "group writes: %r" % sets)


def test_driver_node(core, driver):
    check(wait_for(lambda: (value_of(core, "t_step") or (0, 1))[0] >= 20, 5),
          "the test driver's rising value arrives: %r" % (value_of(core, "t_step"),))
    v = value_of(core, "t_step")
    check(v and v[0] % 10 == 0 and v[1] == 0, "scaled by its gain: %r" % (v,))
    a = set_(core, "t_fail", 5)
    check(error_code(a) == 4321 and a["error"].get("message") == "device refused",
          "the driver's refusal reaches the client unchanged: %r" % a)
    time.sleep(0.8)
    check(driver.text().count("hook set t1 5") == 2, "retry_count 2: two attempts at the driver")
    a = set_(core, "t_defer", 7)
    check(error_code(a) == 0 and a.get("result") is True, "a late driver answer is relayed: %r" % a)
    check(wait_for(lambda: value_of(core, "t_defer") == (7, 0), 3), "and the value follows")


def simulated(core):
    wait_for(lambda: status(core, "simvar").get("simvar"), 3)
    row = status(core, "simvar").get("simvar")
    check(row and row[2] == 0 and 0 <= row[1] <= 100, "a simulated variable runs, scaled: %r" % (row,))
    seen = set()
    wait_for(lambda: seen.add(value_of(core, "simvar")) or len(seen) > 3, 3)
    check(len(seen) > 3, "it moves every period: %r" % seen)
    a = set_(core, "simvar", 55)
    check(error_code(a) == 0, "a write to a simulated variable succeeds: %r" % a)


class PyDriver(threading.Thread):
    """A driver in this script, on a thread of its own: it keeps its connection alive with the
    pings the core asks for, answers every request and hands over the subscribe options."""

    def __init__(self, path):
        super().__init__(daemon=True)
        self.path = path
        self.srv = socket.socket(socket.AF_UNIX)
        self.srv.bind(path)
        self.srv.listen(4)
        self.srv.settimeout(0.1)
        self.peer, self.done = None, False
        self.subs, self.unsubs, self.sets = queue.Queue(), queue.Queue(), queue.Queue()
        self.hold_sets = False  # "set" requests wait for the test's answer
        self.start()

    def run(self):
        while not self.done:
            if self.peer is None:
                try:
                    self.peer = Peer(self.srv.accept()[0])
                except socket.timeout:
                    continue
            p = self.peer
            if not p.pump(0.05):
                p.close()
                self.peer = None
                continue
            p.ping_due()
            while p.requests:
                req = p.requests.pop(0)
                if req["method"] == "set" and self.hold_sets:
                    self.sets.put(req)
                    continue
                p.answer(req, {"events": ["update"]} if req["method"] == "subscribe" else True)
                if req["method"] in ("subscribe", "unsubscribe"):
                    (self.subs if req["method"] == "subscribe" else self.unsubs).put(req["params"].get("options", {}))

    def subscription(self, seconds=5.0):
        return self.next(self.subs, seconds)

    def unsubscription(self, seconds=5.0):
        return self.next(self.unsubs, seconds)

    def held_set(self, seconds=3.0):
        return self.next(self.sets, seconds)

    @staticmethod
    def next(q, seconds):
        try:
            return q.get(timeout=seconds)
        except queue.Empty:
            return None

    def answer_error(self, req, code):
        self.peer.send({"jsonrpc": "2.0", "id": req["id"], "error": {"code": code, "message": "busy"}})

    def update(self, sn, rows, t=None):
        data = {"time": t or int(time.time() * 1000), "changes": rows}
        if sn:
            data["sn"] = sn
        self.peer.send({"jsonrpc": "2.0", "method": "subscription", "params": {"event": "update", "data": data}})

    def drop(self):
        """Ends the core's connection; the core reconnects."""
        self.peer.sock.shutdown(socket.SHUT_RDWR)

    def close(self):
        self.done = True
        self.join()
        if self.peer:
            self.peer.close()
        self.srv.close()
        os.unlink(self.path)


def expand(vars_):
    """The driver indexes "vars" names: plain indexes and inclusive [first, last] ranges."""
    out = []
    for v in vars_ or []:
        out += list(range(v[0], v[1] + 1)) if isinstance(v, list) else [v]
    return sorted(out)


def forwarded(core, py):
    """A client's subscription to variables of the script driver reaches it as runs of indexes."""
    names = ["py_a", "py_b", "py_c", "py_e"]
    core.call("subscribe", {"event": "update", "options": {"vars": names}})
    opts = py.subscription()
    check(opts is not None and expand(opts.get("vars")) == [4, 5, 6, 8] and opts.get("vars") == [[4, 6], 8],
          "the forwarded subscribe names 4..6 as one range and 8 alone: %r" % opts)
    core.call("unsubscribe", {"event": "update", "options": {"vars": names}})
    opts = py.unsubscription()
    check(opts is not None and opts.get("vars") == [[4, 6], 8], "and so does the forwarded unsubscribe: %r" % opts)


def script_driver(proc, core, py):
    opts = py.subscription()
    check(opts is not None and opts.get("as_index") == 1 and opts.get("defined") == 1 and
          opts.get("signature") == SIGNATURE and expand(opts.get("vars")) == [0, 1],
          "subscription options name the watched driver indexes: %r" % opts)
    sn = (opts or {}).get("sn", 0)
    t = int(time.time() * 1000)
    py.update(sn, [[0, 0, 1.5], [1, 250, 2], [7, 0, 9], [1, 0]], t)
    check(wait_for(lambda: value_of(core, "py1") == (20, 0), 3), "rows are applied with scaling")
    st = status(core, "py0", "py1")
    check(st["py0"][0] == t and st["py1"][0] == t + 250, "steps add up to the row times: %r" % st)
    py.update(sn + 1, [[0, 0, 99]])
    py.update(0, [[0, 0, 98]])
    py.update(sn, [[0, 0, 3]])
    check(wait_for(lambda: value_of(core, "py0") == (3, 0), 3), "a message of this load is taken")
    check(proc.text().count("update from drv_py, signature mismatch") == 2,
          "messages of another load are dropped and logged")
    py.drop()
    check(wait_for(lambda: status(core, "py0").get("py0", (0, 0, 0))[2] == 4100, 3),
          "a lost driver turns its variables to 4100")
    opts = py.subscription()
    check(opts is not None and expand(opts.get("vars")) == [0, 1], "the core subscribes again: %r" % opts)
    check(status(core, "py0")["py0"][2] == 4000, "a mapped variable waits for data after a connect")
    py.update((opts or {}).get("sn", 0), [[0, 0, 4]])
    check(wait_for(lambda: value_of(core, "py0") == (4, 0), 3), "values flow again after the reconnect")
    forwarded(core, py)

    # Two writes in a row; the older one's success arrives while the newer one still retries.
    py.hold_sets = True
    core.send({"jsonrpc": "2.0", "id": "wa", "method": "set", "params": {"var": "py_w", "value": 1}})
    a1 = py.held_set()
    core.send({"jsonrpc": "2.0", "id": "wb", "method": "set", "params": {"var": "py_w", "value": 2}})
    b1 = py.held_set()
    check(a1 and b1, "both writes reach the driver")
    if a1 and b1:
        py.peer.answer(a1, True)
        py.answer_error(b1, 4005)
        check(core.until(lambda: "wa" in core.answers and "wb" in core.answers, 3) and
              core.answers["wa"].get("result") is True and error_code(core.answers["wb"]) == 4005,
              "each client gets its own write's answer: %r" % core.answers)
        b2 = py.held_set()
        check(b2 and b2["params"]["value"] == 2, "a late success of an older write leaves the newer one retrying")
        if b2:
            py.peer.answer(b2, True)
        check(py.held_set(1.0) is None, "the newer write's own success ends its retries")
    py.hold_sets = False


def late_answer_across_reload(proc, core, py):
    """A write's success that arrives after the core reloaded its table belongs to the old load:
    the first write of a variable in the new table has the same write number as its first write
    in the old one, and must go on retrying."""
    py.hold_sets = True
    core.send({"jsonrpc": "2.0", "id": "old", "method": "set", "params": {"var": "py_reload", "value": 1}})
    old = py.held_set()
    path = os.path.join(proc.root, "vars.json")
    st = os.stat(path)
    os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns + 5 * 10**9))
    opts = py.subscription()
    check(old is not None and opts is not None, "the write is held while the core reloads: %r" % opts)
    core.send({"jsonrpc": "2.0", "id": "new", "method": "set", "params": {"var": "py_reload", "value": 2}})
    new = py.held_set()
    while new and new["params"]["value"] == 1:  # retries of the old write, made before the reload
        new = py.held_set()
    check(new and old and new["params"]["sn"] == old["params"]["sn"] + 1, "the new write carries the new load")
    if old and new:
        py.peer.answer(old, True)
        py.answer_error(new, 4005)
        retry = py.held_set()
        check(retry and retry["params"]["value"] == 2, "a success from the old load leaves the new write retrying")
        if retry:
            py.peer.answer(retry, True)
    py.hold_sets = False


def history_rows(path, name_index, buffer_id):
    """Rows a fresh subscriber gets for one variable when it asks for the history from buffer_id."""
    p = Peer.connect(path)
    try:
        p.call("subscribe", {"event": "update", "options": {"vars": [name_index], "as_index": 1,
                                                            "buffer_id": buffer_id}})
        p.until(lambda: p.rows(), 3)
        p.pump(0.3)
        return [r for r in p.rows() if r[0] == name_index]
    finally:
        p.close()


def adjacent(seq, part):
    return any(seq[i:i + len(part)] == part for i in range(len(seq)))


def main():
    tmp = tempfile.mkdtemp(prefix="core_test_")
    procs = []
    py = None
    try:
        mimic = Proc(tmp, "drv_a", MIMIC, table_of(DRIVER_VARS))
        procs.append(mimic)
        py = PyDriver(os.path.join(tmp, "py.us"))
        driver = Proc(tmp, "drv_t", DRIVER, table_of(TEST_DRIVER_VARS))
        procs.append(driver)
        services = [{"name": "drv_a", "unix_socket": "../drv_a/drv_mimic.us", "timeout": 1000},
                    {"name": "drv_off", "unix_socket": "../drv_a/drv_mimic.us", "enabled": 0},
                    {"name": "drv_py", "unix_socket": "../py.us", "timeout": 5000},
                    {"name": "drv_t", "unix_socket": "../drv_t/test_driver.us", "timeout": 1000}]
        core = Proc(tmp, "core", CORE, table_of(core_vars(), CORE_NODES), services)
        procs.append(core)
        c = Peer.connect(core.sock("core.us"))
        # The script driver first: the core's subscribe must not wait long for its answer.
        script_driver(core, c, py)
        late_answer_across_reload(core, c, py)
        py.close()
        py = None
        m = Peer.connect(mimic.sock("drv_mimic.us"))
        sub = Peer.connect(core.sock("core.us"))
        sub.call("subscribe", {"event": "update", "options": {"as_index": 1}})
        check(wait_for(lambda: status(c, "scaled").get("scaled", (0, 0, 0))[2] == 0, 5),
              "the core maps the driver's variables: %r" % status(c, "scaled"))
        st = status(c, "missing", "off", "nonode")
        check([st[n][2] for n in ("missing", "off")] == [4104, 4105], "unbound and disabled nodes: %r" % st)
        for step in (lambda: mapping_and_scaling(core, c, m, sub), lambda: dead_band(c, m),
                     lambda: write_checks(c, m), lambda: retries(c, m), lambda: rate_limit(c, m, sub),
                     lambda: reset_values(c, m), lambda: groups(c, m), lambda: simulated(c),
                     lambda: test_driver_node(c, driver)):
            step()
        c.close()
        sub.close()

        check(core.stop() == 0, "the core stops cleanly")
        core.start()
        path = core.sock("core.us")
        rows = history_rows(path, 0, 1)
        errs = [r[3] for r in rows]
        check(50 in [r[2] for r in rows] and adjacent(errs, [4109, 4108]),
              "after a restart the history replays the old rows, the stop and the start: %r" % rows)
        core.stop(signal.SIGKILL)
        core.start()
        rows = history_rows(path, 0, 1)
        errs = [r[3] for r in rows]
        check(adjacent(errs, [4110, 4108]), "after a crash every variable shows 4110, then 4108: %r" % errs)
        c = Peer.connect(path)
        check(wait_for(lambda: status(c, "scaled").get("scaled", (0, 0, 1))[2] == 0, 5), "the driver is back")
        st = status(c, "coef_text", "threstime_far")
        check([st.get(n, (0, 0, 0))[2] for n in ("coef_text", "threstime_far")] == [4121, 4121],
              "a refused row shows its refusal after a start, not the start's code: %r" % st)
        c.close()
        check(core.stop() == 0, "the core stops after the crash run")
        m.close()
        sim_redirect(tmp, procs)
    finally:
        for p in procs:
            p.stop()
        if py:
            py.close()
        shutil.rmtree(tmp, ignore_errors=True)
    finish()


def sim_redirect(tmp, procs):
    # The simulation driver is addressed in the core's own index space.
    sim = Proc(tmp, "sim", MIMIC, table_of([{"name": "s%d" % i, "value": 100 + i} for i in range(4)]))
    alert = Proc(tmp, "alert", MIMIC, table_of([{"name": "a%d" % i, "value": 200 + i} for i in range(8)]))
    procs += [sim, alert]
    services = [{"name": "drv_a", "unix_socket": "../nowhere.us", "timeout": 1000},
                {"name": "drv_alert", "unix_socket": "../alert/drv_mimic.us", "timeout": 1000}]
    vars_ = [dict(name="v0", nodeid=0, varid=7, watch=1), dict(name="v1", nodeid=0, varid=9, watch=1, coef=2),
             dict(name="al", nodeid=1, varid=5, watch=1), dict(name="v3", nodeid=0, varid=0, watch=1)]
    core = Proc(tmp, "core_sim", CORE, table_of(vars_, [{"name": "drv_a"}, {"name": "drv_alert"}]), services,
                sim_enabled=1, sim_drv_unixsocket="../sim/drv_mimic.us", sim_drv_timeout=1000)
    procs.append(core)
    c = Peer.connect(core.sock("core.us"))
    check(wait_for(lambda: value_of(c, "v0") == (100, 0), 5), "v0 reads the simulation's index 0: %r"
          % (value_of(c, "v0"),))
    check(wait_for(lambda: value_of(c, "v1") == (202, 0), 3), "v1 reads index 1, scaled")
    check(wait_for(lambda: value_of(c, "al") == (205, 0), 3), "drv_alert keeps its own connection and varid")
    s = Peer.connect(sim.sock("drv_mimic.us"))
    s.call("journal")
    check(error_code(set_(c, "v1", 10)) == 0, "a write through the simulation succeeds")
    sets = s.call("journal").get("result") or []
    check([(x["var"], x["value"]) for x in sets] == [(1, 5)], "the simulation gets the core index: %r" % sets)
    s.close()
    c.close()
    check("reconnecting drv_a on ../sim/drv_mimic.us" in core.text(), "the redirect is logged")
    check("reconnecting drv_alert" not in core.text(), "drv_alert is not redirected")


main()
