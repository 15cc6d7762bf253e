#!/usr/bin/python3
"""The core client in test_corc against the real core with the test driver behind it: the hook
order of a reload and the load counter, a variable file that does not parse (kept, tried again
only once it changes) and one that is deleted (everything unloaded), two rows of one core
variable, the resubscription after the core restarts, and the codes a write reports."""
import json
import os
import re
import struct
import time

from daemon_util import BUILD, check, finish, wait_for
from gateway_util import Client
from proc_util import SIGNATURE, Proc, frozen, scratch, table, write_json

CORE = os.path.join(BUILD, "backend", "core", "core")
DRIVER = os.path.join(BUILD, "backend", "test_driver", "test_driver")
CORC = os.path.join(BUILD, "backend", "test_corc", "test_corc")
def updates(lines):
    """(row, name, value) of the "update" hook lines."""
    out = []
    for line in lines:
        f = line.split()
        if f[0] == "update":
            out.append((int(f[1]), f[2], float(f[4])))
    return out


def subscribed(corc):
    """The options of every "subscribe" the client sent, read back from its DATA log."""
    streams = {}
    for m in re.finditer(r"\[(\d{9})\] <- \d+ B \| ([0-9A-F]+)", corc.text()):
        streams[m.group(1)] = streams.get(m.group(1), b"") + bytes.fromhex(m.group(2))
    out = []
    for data in streams.values():
        while len(data) >= 8 and data[:4] == b"BNRY":
            word = struct.unpack(">I", data[4:8])[0]
            n = 0 if word & 0x80000000 else word  # a service command carries no payload
            msg = json.loads(data[8:8 + n]) if n else {}
            data = data[8 + n:]
            if msg.get("method") == "subscribe":
                out.append(msg["params"]["options"])
    return out


def options(sn, vars_):
    return {"signature": SIGNATURE, "sn": sn, "as_index": 1, "defined": 1, "no_initial": 0, "vars": vars_}


def reload_order(corc, driver):
    mark = len(corc.hooks())
    write_json(corc.vars, table(["varid", "name"], [[2, "b"], [0, "a"], [1, "refused"], [{}, "none"]]))
    check(wait_for(lambda: any(h.startswith("after upload") for h in corc.hooks(mark)), 5), "the new table loads")
    got = corc.hooks(mark)[:8]
    want = ["before unload 3 vars", "unload var 0 a", "unload var 1 b", "unload var 2 a2",
            "upload var 0 b", "upload var 1 a", "upload var 2 refused", "upload var 3 none"]
    check(got == want, "a reload unloads every old row, then uploads every new one: %r" % got)
    check("after upload 4 vars sn 2" in corc.hooks(mark), "the load counter rises to 2")
    check(corc.count("1 rows without a valid varid, the first is row 3") == 1, "the row without varid is logged")
    mark = len(corc.hooks())
    driver.call("change", {"d0": 6})
    check(wait_for(lambda: (1, "a", 6) in updates(corc.hooks(mark)), 5),
          "changes of the new load arrive at the new row: %r" % updates(corc.hooks(mark)))


def bad_file(corc, driver):
    mark = len(corc.hooks())
    write_json(corc.vars, "{\"signature\": \"X\", \"rows\": ")
    check(wait_for(lambda: corc.count("error while parsing json") == 1, 5), "a file that does not parse is logged")
    time.sleep(2.5)
    check(corc.count("error while parsing json") == 1, "and is not read again while it stays the same")
    check(not any(h.startswith(("before unload", "after upload")) for h in corc.hooks(mark)),
          "the old table stays: %r" % corc.hooks(mark))
    driver.call("change", {"d2": 8})
    check(wait_for(lambda: (0, "b", 8) in updates(corc.hooks(mark)), 5), "and its subscription keeps delivering")


def writes(corc, driver, client):
    cases = [(1, 5, 0), (2, 1, 4321), (3, 1, 2456), (7, 1, 2456)]  # row, value, code
    for row, value, code in cases:
        client.call("write", {"row": row, "value": value})
        check(wait_for(lambda: "set answer %d %d" % (row, code) in corc.hooks(), 5),
              "a write of row %d reports %d" % (row, code))
    # The driver is stopped: the core waits for it longer than the client waits for the core.
    with frozen(driver.proc):
        client.call("write", {"row": 1, "value": 9})
        check(wait_for(lambda: "set answer 1 2451" in corc.hooks(), 5), "a write the core does not answer times out")


def core_restart(corc, core, driver):
    before = len(subscribed(corc))
    check(core.stop() == 0, "the core stops cleanly")
    core.start()
    check(wait_for(lambda: len(subscribed(corc)) > before, 8), "the client subscribes again")
    got = subscribed(corc)[before:]
    check(got == [options(2, [[0, 2]])], "with the same sn and rows: %r" % got)
    mark = len(corc.hooks())
    driver.call("change", {"d0": 11})
    check(wait_for(lambda: (1, "a", 11) in updates(corc.hooks(mark)), 8),
          "changes flow again after the core came back: %r" % updates(corc.hooks(mark)))


def deleted_file(corc):
    mark = len(corc.hooks())
    os.unlink(corc.vars)
    check(wait_for(lambda: any(h.startswith("after upload") for h in corc.hooks(mark)), 5), "a deleted file loads")
    got = corc.hooks(mark)[:6]
    want = ["before unload 4 vars", "unload var 0 b", "unload var 1 a", "unload var 2 refused", "unload var 3 none",
            "after upload 0 vars sn 3"]
    check(got == want, "a deleted file unloads every row: %r" % got)


def first_load(corc, driver):
    check(wait_for(lambda: "after upload 3 vars sn 1" in corc.hooks(), 5), "the table loads at start")
    check(wait_for(lambda: len(subscribed(corc)) >= 1, 5), "and is subscribed")
    check(subscribed(corc) == [options(1, [0, 2])], "for its core variables: %r" % subscribed(corc))
    driver.call("change", {"d0": 5})
    fives = lambda: [u for u in updates(corc.hooks()) if u[2] == 5]
    check(wait_for(lambda: len(fives()) >= 2, 5), "a change arrives")
    got = fives()
    check(got == [(0, "a", 5), (2, "a2", 5)], "both rows of one core variable get it, in row order: %r" % got)


def main():
    with scratch("corc_test_") as (tmp, procs):
        driver = Proc(tmp, "drv_t", DRIVER, table(["name", "fail"], [["d0", {}], ["d1", 4321], ["d2", {}]]))
        procs.append(driver)
        core_vars = [["c%d" % i, 0, i, 1] for i in range(3)]
        core = Proc(tmp, "core", CORE, table(["name", "nodeid", "varid", "watch"], core_vars, ["name"], [["drv_t"]]),
                    [{"name": "drv_t", "unix_socket": "../drv_t/test_driver.us", "timeout": 3000}])
        procs.append(core)
        corc = Proc(tmp, "corc", CORC, table(["varid", "name"], [[0, "a"], [2, "b"], [0, "a2"]]),
                    [{"name": "core", "unix_socket": "../core/core.us", "timeout": 500}], log_data=1,
                    logger_maxline=4096)
        procs.append(corc)
        drv = Client(driver.sock("test_driver.us"))
        client = Client(corc.sock("test_corc.us"))
        for step in (lambda: first_load(corc, drv), lambda: reload_order(corc, drv), lambda: bad_file(corc, drv),
                     lambda: writes(corc, driver, client), lambda: core_restart(corc, core, drv),
                     lambda: deleted_file(corc)):
            step()
        drv.close()
        client.close()
        for p in reversed(procs):
            check(p.stop() == 0, "%s exits cleanly" % os.path.basename(p.root))
    finish()


main()
