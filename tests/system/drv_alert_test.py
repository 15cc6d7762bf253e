#!/usr/bin/python3
"""The alarm driver between the real core and the test driver: a driver value crossing a
setpoint raises the alarm at a subscriber of the core, the summary follows, acknowledgement
and its refusals travel through the core, a lost core marks the alarm unreliable and a
restarted core brings it back; without a "core" peer the program refuses to start."""
import json
import os
import shutil
import subprocess
import tempfile

from daemon_util import BUILD, check, finish, wait_for
from gateway_util import Client, Spawned, error_code, status

CORE = os.path.join(BUILD, "backend", "core", "core")
DRIVER = os.path.join(BUILD, "backend", "test_driver", "test_driver")
ALERT = os.path.join(BUILD, "backend", "drv_alert", "drv_alert")
SIGNATURE = "A1" * 32


def program(tmp, exe, rows, nodes=(), services=None, **keys):
    """exe copied into a directory of its own with its table, peers and configuration."""
    root = os.path.join(tmp, os.path.basename(exe))
    os.makedirs(root, exist_ok=True)
    shutil.copy(exe, root)
    keys_v = []
    for r in rows:
        keys_v += [k for k in r if k not in keys_v]
    table = {"signature": SIGNATURE, "keys": {"vars": keys_v, "nodes": ["name"]},
             "rows": {"vars": [[r.get(k, {}) for k in keys_v] for r in rows], "nodes": [[n] for n in nodes]}}
    json.dump(table, open(os.path.join(root, "vars.json"), "w"))
    if services is not None:
        json.dump(services, open(os.path.join(root, "services.json"), "w"))
    conf = dict(logger_enabled=1, log_app=1, poll_interval=20, vars_file="vars.json")
    conf.update(keys)
    open(os.path.join(root, "config.cfg"), "w").write("".join("%s=%s\n" % kv for kv in conf.items()))
    return root


def start(root, exe):
    return Spawned([os.path.join(root, os.path.basename(exe))], root, os.path.join(root, "out.txt"))


def row_of(sub, index, value, error=0):
    """The payload of the first "update" row of index with this value and error, or None."""
    for p in sub.events("update"):
        for r in (p.get("data") or {}).get("changes", []):
            if r[0] == index and r[2] == value and (r[3] if len(r) > 3 else 0) == error:
                return r[4] if len(r) > 4 else {}
    return None


def main():
    tmp = tempfile.mkdtemp(prefix="drv_alert_test_")
    procs = []
    try:
        driver_dir = program(tmp, DRIVER, [{"name": "level"}])
        alert_dir = program(tmp, ALERT, [
            {"name": "high", "signal": "$0", "setpoint": "10", "condition": ">", "class": 2, "acknowledge": 1,
             "nodeid": 0},
            {"name": "sum", "type": 1, "nodeid": 0},
        ], ["plant"], [{"name": "core", "unix_socket": "../core/core.us", "timeout": 1000}], save_values=1)
        core_dir = program(tmp, CORE, [
            {"name": "level", "nodeid": 0, "varid": 0, "watch": 1},
            {"name": "high", "nodeid": 1, "varid": 0, "watch": 1},
            {"name": "sum", "nodeid": 1, "varid": 1, "watch": 1},
        ], ["test_driver", "drv_alert"], [
            {"name": "test_driver", "unix_socket": "../test_driver/test_driver.us", "timeout": 1000},
            {"name": "drv_alert", "unix_socket": "../drv_alert/drv_alert.us", "timeout": 1000}])
        driver, alert, core = start(driver_dir, DRIVER), start(alert_dir, ALERT), start(core_dir, CORE)
        procs += [driver, alert, core]

        drv = Client(os.path.join(driver_dir, "test_driver.us"))
        sub = Client(os.path.join(core_dir, "core.us"))
        check(wait_for(lambda: drv.call("change", {"level": 5}).get("result") == 1, 8),
              "the test driver takes its first value once it has its table")
        check(wait_for(lambda: status(sub, "high").get("high") == (0, 0), 8),
              "below the setpoint the alarm is normal at the core: %r" % status(sub, "high"))
        sub.subscribe({"vars": ["high", "sum"], "as_index": 1})  # by name: once the core has its table

        drv.call("change", {"level": 15})
        check(sub.until(lambda: row_of(sub, 1, 36) is not None, 5), "crossing the setpoint reaches the core's "
              "subscriber as 36 (class 2, unacknowledged)")
        pl = row_of(sub, 1, 36) or {}
        check(pl.get("ac") == 1 and pl.get("cl") == 2 and pl.get("sv") == 15 and pl.get("sp") == 10,
              "the payload travels with the alarm: %r" % pl)
        check(sub.until(lambda: row_of(sub, 2, 36) is not None, 5), "the summary shows the worst alarm")

        a = sub.call("set", {"var": "high", "value": 257, "payload": {"us": "op \"1\"", "ip": "10.9.8.7"}})
        check(error_code(a) == 0, "acknowledge through the core: %r" % a)
        check(sub.until(lambda: row_of(sub, 1, 4) is not None, 5), "acknowledged: 4")
        pl = row_of(sub, 1, 4) or {}
        check(pl.get("us") == "op \"1\"" and pl.get("au") == "op \"1\"" and pl.get("ac") == 3,
              "the user is recorded as sent: %r" % pl)
        check(pl.get("ip") == "10.9.8.7", "over the UNIX socket the relayed address is kept: %r" % pl)
        for sh in (-5, "x", "1e999"):
            a = sub.call("set", {"var": "high", "value": 259, "payload": {"sh": sh}})
            check(error_code(a) == 2456, "a shelve for %r s is refused: %r" % (sh, a))
        refusals = [(257, 4142), (1, 4148), (259, 0), (259, 4146), (260, 0)]
        for value, code in refusals:
            a = sub.call("set", {"var": "high", "value": value})
            check(error_code(a) == code, "set %d through the core answers %d: %r" % (value, code, a))
        # "sh" null is none, as the docs say: a shelve until the next activation, not 2456.
        for value in (259, 260):
            a = sub.call("set", {"var": "high", "value": value, "payload": {"sh": None}})
            check(error_code(a) == 0, "set %d with \"sh\" null answers 0: %r" % (value, a))
        # "payload" null is no payload, at drv_alert and through the core alike.
        mine = Client(os.path.join(alert_dir, "drv_alert.us"))
        for peer, where in ((sub, "through the core"), (mine, "at drv_alert")):
            for value in (259, 260):
                a = peer.call("set", {"var": "high", "value": value, "payload": None})
                check(error_code(a) == 0, "set %d with payload null %s answers 0: %r" % (value, where, a))
        a = sub.call("set", {"var": "sum", "value": 257})
        check(error_code(a) == 4002, "a summary takes no commands: %r" % a)

        # The core goes away: the alarm over its value is unreliable at drv_alert, then recovers.
        core.stop()
        check(wait_for(lambda: status(mine, "high").get("high", (0, 0))[1] == 4005, 5),
              "a lost core makes the alarm unreliable: %r" % status(mine, "high"))
        core = start(core_dir, CORE)
        procs.append(core)
        sub = Client(os.path.join(core_dir, "core.us"))
        check(wait_for(lambda: status(mine, "high").get("high") == (4, 0), 8),
              "after the core's restart the alarm is back: %r" % status(mine, "high"))
        check(wait_for(lambda: status(sub, "high").get("high") == (4, 0), 8),
              "and the restarted core publishes it: %r" % status(sub, "high"))
        drv.call("change", {"level": 0})
        check(wait_for(lambda: status(sub, "high").get("high") == (0, 0), 5), "normalised through the new core")
        check("resubscribe" in open(os.path.join(alert_dir, "out.txt")).read(), "the subscription was renewed")
        for c in (drv, sub, mine):
            c.close()

        # No "core" peer: the program stops before serving anything.
        lone = program(os.path.join(tmp, "lone"), ALERT, [{"name": "x"}], services=[])
        r = subprocess.run([os.path.join(lone, "drv_alert")], cwd=lone, capture_output=True, text=True, timeout=10)
        check(r.returncode != 0 and "core" in r.stderr, "no core entry: exit %r, %r" % (r.returncode, r.stderr))
    finally:
        for p in procs:
            rc = p.stop()
            check(rc == 0, "%s exits cleanly: %r" % (p.argv[0], rc))
        shutil.rmtree(tmp, ignore_errors=True)
    finish()


main()
