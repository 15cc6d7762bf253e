#!/usr/bin/python3
"""The driver framework in a real driver (test_driver): its configuration files, the methods
over the UNIX socket, "set" refusals in their order and late answers, the stop that saves
values before the table goes, values that come back after a restart, and "update"
subscriptions with initial values, changes and chunked messages."""
import json
import os
import shutil
import subprocess
import tempfile
import time

from daemon_util import BUILD, Bnry, Daemon, check, finish, set_keys, wait_for

DRIVER = os.path.join(BUILD, "backend", "test_driver", "test_driver")
SIG = "C" * 64

GOLDEN = """enabled=1
cpu_core=0
high_priority=0
poll_interval=100
listen_tcp_port=0
tcp_port=11291
allowed_ip=127.0.0.1
listen_unix_socket=1
unix_socket=test_driver.us
inactivity_timeout=0
max_output=8388608
max_memory=33554432
frame_timeout=10000

save_values=0
values_file=values.kvdb
values_save_interval=10000
values_enable_wal=1

vars_file=../../data/vars/test_driver.json
chunk_size=10000

step_scale=1

logger_enabled=0
logger_print=1
logger_write=1
logger_dir=logs
logger_title=test_driver_log
logger_maxline=256
logger_maxsize=100000
logger_maxfiles=5

log_drv=1
log_var=0
log_hooks=1
log_app=1
log_srv=1
log_api=1
log_rpc=0
log_ws=0
log_http=0
log_bnry=0
log_ns=0
log_data=0"""

COLUMNS = ["name", "readonly", "round", "step", "period", "defer", "fail"]
ROWS = [["temp", 0, 2], ["ro", 1], ["slow", 0, 24, 0, 0, 1], ["bad", 0, 24, 0, 0, 0, 4005],
        ["tick", 0, 0, 1, 100], ['q"x', 0, 1]] + [["n%d" % i, 0, 0] for i in range(1, 6)]

def after(text, words):
    """True when the words appear in this order."""
    pos = 0
    for w in words:
        pos = text.find(w, pos)
        if pos < 0:
            return False
        pos += len(w)
    return True


class Driver(Daemon):
    """A test_driver run in its own directory, its log on standard output."""

    def __init__(self, root, **keys):
        set_keys(root, **keys)
        self.root = root
        self.out = os.path.join(root, "out.txt")
        with open(self.out, "w") as out:
            self.proc = subprocess.Popen([os.path.join(root, "test_driver")], cwd=root, stdout=out,
                                         stderr=subprocess.STDOUT)
        self.sock = os.path.join(root, "test_driver.us")

    def wait_log(self, line, seconds=5.0):
        return wait_for(lambda: line in self.text(), seconds)


class Client(Bnry):
    """Requests with ids of their own; notifications that arrive while an answer is awaited
    are kept for later."""

    def __init__(self, path):
        super().__init__(path)
        self.next_id = 0
        self.notes = []

    def request(self, method, params=None):
        self.next_id += 1
        msg = {"jsonrpc": "2.0", "id": self.next_id, "method": method}
        if params is not None:
            msg["params"] = params
        self.send(msg)
        return str(self.next_id)

    def answer(self, rid):
        while True:
            msg = self.recv()
            if msg.get("id") == rid:
                return msg
            self.notes.append(msg)

    def call(self, method, params=None):
        return self.answer(self.request(method, params))

    def note(self):
        return self.notes.pop(0) if self.notes else self.recv()


def error_code(msg):
    return msg.get("error", {}).get("code")


def new_root(tmp, name, with_vars=True):
    root = os.path.join(tmp, name)
    os.mkdir(root)
    shutil.copy(DRIVER, root)
    if with_vars:
        write_vars(root, ROWS)
    return root


def write_vars(root, rows):
    table = {"signature": SIG, "keys": {"vars": COLUMNS}, "rows": {"vars": rows}}
    open(os.path.join(root, "vars.json"), "w").write(json.dumps(table))


def started(root, **keys):
    d = Driver(root, logger_enabled=1, vars_file="vars.json", **keys)
    check(d.wait_log("hook after upload"), "%s: the variable file is loaded" % os.path.basename(root))
    return d


def config_files(tmp):
    root = new_root(tmp, "config", with_vars=False)
    d = Driver(root)
    check(wait_for(lambda: os.path.exists(os.path.join(root, "errors.json"))), "driver initialised")
    for name in ("config.default", "config.cfg"):
        check(open(os.path.join(root, name)).read().strip() == GOLDEN,
              name + " holds the runtime, values, driver and program keys in order")
    check(d.stop() == 0, "driver without variable file stops with status 0")
    check(d.text() == "", "logger_enabled 0 writes no line")

    d = Driver(root, logger_enabled=1, log_drv=0)
    check(d.wait_log("hook ready"), "quiet driver started")
    check(d.stop() == 0, "quiet driver stops")
    check(" DRV " not in d.text() and "APP [---------] hook free" in d.text(),
          "log_drv 0 silences the framework lines, not the application's")

    d = Driver(root, log_drv=1)
    check(d.wait_log("error: vars file not found: ") and "data/vars/test_driver.json" in d.text(),
          "a missing variable file is reported at init, under the program's own title")
    check(d.wait_log("hook ready") and d.stop() == 0, "driver stops")
    check("hook start" not in d.text(), "no start hook without a load attempt")


def methods(tmp):
    root = new_root(tmp, "methods")
    d = started(root, log_var=1, save_values=1)
    check(after(d.text(), ["DRV [---------] vars file found:", "hook init", "hook ready", "upload vars",
                           "hook after upload 11 vars", "hook start 11 vars"]),
          "init, ready, load, after-upload and start run in order")
    c = Client(d.sock)
    try:
        names = [r[0] for r in ROWS]
        check(c.call("list").get("result") == names, "list gives every name in order, escaped on the wire")
        check(c.call("exist", ["temp", "nope", 'q"x']).get("error", {}).get("data") == ["nope"],
              "exist names the missing variables")

        refusals = [
            ({"signature": "X", "value": 1}, 2456),
            ({"var": "nope", "signature": "X"}, 4003),
            ({"var": "nope", "signature": SIG, "payload": "text"}, 2456),
            ({"var": "nope", "signature": SIG, "value": 1}, 4001),
            ({"var": 99, "value": 1}, 4001),
            ({"var": "temp"}, 2456),  # no value: never a write of 0
            ({"var": "ro", "value": 1}, 4002),
            ({"var": "bad", "value": 1}, 4005),
        ]
        for params, code in refusals:
            check(error_code(c.call("set", params)) == code, "set %r refused with %d" % (params, code))
        check(c.call("set", {"var": "bad", "value": 1}).get("error", {}).get("message") == "device refused",
              "the set hook's own message reaches the client")

        # The deferred set is asked first; a later call is answered before it.
        late = c.request("set", {"var": "slow", "value": 7})
        listed = c.request("list")
        first = c.recv()
        check(first.get("id") == listed, "a call after a deferred set is answered first: %r" % first)
        check(c.answer(late).get("result") is True, "the deferred set is answered on a later pass")

        ok = c.call("set", {"var": "temp", "value": 1.234, "signature": SIG, "payload": {"unit": "C"}})
        check(ok.get("result") is True, "set on a writable variable: %r" % ok)
        rows = c.call("status", {"vars": ["temp", "slow", 'q"x']}).get("result", [])
        check(len(rows) == 3 and rows[0][0] == "temp" and rows[0][2:] == [1.23, 0, {"unit": "C"}]
              and rows[1][0] == "slow" and rows[1][2] == 7 and rows[2][0] == 'q"x',
              "status shows the written values at their digits with the payload: %r" % rows)
        check(c.call("change", {"n1": 1, "n2": 2}).get("result") == 2, "change method changes variables")
        info = c.call("info").get("result", {})
        check(info.get("vars") == 11 and info.get("changes", 0) >= 4, "info counts variables and changes: %r" % info)
        varinfo = c.call("varinfo", {"var": "slow"}).get("result", {})
        check(varinfo.get("defer") == [1, "0"] and varinfo.get("fail") == [None, "0"],
              "varinfo gives cells and defaults of the driver's columns: %r" % varinfo)
    except (OSError, EOFError, ValueError) as e:
        check(False, "methods over the UNIX socket: %r" % e)
    finally:
        c.close()
    check(d.wait_log("VAR [---------] temp = 1.234"), "log_var writes the change lines")

    check(d.stop() == 0, "driver with changed values stops")
    text = d.text()
    check(after(text, ["hook stop", "SRV [---------] stop", "save ", "saved", "unload vars",
                       "hook before unload 11 vars", "hook exit 0 vars", "hook free"]),
          "stop saves the values before the table is unloaded, and the exit hook sees an empty table")
    return root


def restart(root):
    d = started(root, log_var=0, save_values=1)
    c = Client(d.sock)
    try:
        rows = c.call("status", {"vars": ["temp", "slow", "n2", "ro"]}).get("result", [])
        check([r[:1] + r[2:] for r in rows] == [["temp", 1.23, 0, {"unit": "C"}], ["slow", 7], ["n2", 2], ["ro", 0]],
              "values, errors and payloads come back from the values database: %r" % rows)
        check(all(r[1] > 0 for r in rows[:3]) and rows[3][1] == 0, "times come back too: %r" % rows)
    except (OSError, EOFError, ValueError) as e:
        check(False, "status after a restart: %r" % e)
    finally:
        c.close()
    check(d.stop() == 0, "restarted driver stops")


def subscriptions(tmp):
    root = new_root(tmp, "subs")
    d = started(root, chunk_size=2)
    c = Client(d.sock)
    try:
        c.call("change", {"n1": 10, "n2": 20})
        time.sleep(0.5)  # a few poll passes: these changes are published before anyone listens
        resp = c.call("subscribe", {"event": "update", "options": {"vars": ["n1", "n2", "n3", "n4", "n5"]}})
        check(resp.get("result") == {"events": ["update"]}, "update subscribed: %r" % resp)
        initial = []
        while len(initial) < 5:
            initial += c.note()["params"]["data"]["changes"]
        check(sorted(r[0] for r in initial[:3]) == ["n3", "n4", "n5"] and
              [r[0] for r in initial[3:]] == ["n1", "n2"] and [r[2] for r in initial[3:]] == [10, 20],
              "initial values of every named variable, oldest first: %r" % initial)
        check(d.wait_log("hook subscribe 5"), "the subscribe hook gets the five variables")

        check(c.call("change", {"n%d" % i: 100 + i for i in range(1, 6)}).get("result") == 5, "five changes")
        messages = [c.note() for _ in range(3)]
        data = [m["params"]["data"] for m in messages]
        rows = [r for x in data for r in x["changes"]]
        check([len(x["changes"]) for x in data] == [2, 2, 1], "chunk_size 2 splits five rows into 2, 2, 1")
        check([r[0] for r in rows] == ["n1", "n2", "n3", "n4", "n5"] and [r[2] for r in rows] == [101, 102, 103, 104, 105],
              "changed values in queue order: %r" % rows)
        check(all(x["changes"][0][1] == 0 and isinstance(x["time"], int) for x in data),
              "every message starts with its own time and a step of 0")

        c.call("set", {"var": "n3", "value": 5})
        note = c.note()
        check(note["params"]["data"]["changes"][0][:3] == ["n3", 0, 5], "a set reaches the subscriber: %r" % note)
    except (OSError, EOFError, ValueError, KeyError, IndexError) as e:
        check(False, "update subscription: %r" % e)
    finally:
        c.close()
    check(d.wait_log("hook unsubscribe 5"), "a lost connection releases its variables")
    check(d.stop() == 0, "subscribed driver stops")


def main():
    tmp = tempfile.mkdtemp(prefix="drv_test_")
    try:
        config_files(tmp)
        restart(methods(tmp))
        subscriptions(tmp)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    finish()


main()
