#!/usr/bin/python3
"""The daemons that follow the core's variables give back what a large table took: after a
reload from 10^6 rows (drv_alert: 2 * 10^5 alarms) down to 6, the resident memory of trends,
bus_export, drv_alert and drv_calc returns to under twice its idle figure within a few seconds
(the table's text, the name map, the register index, the alarm links and a change queue never
seen empty used to stay at the size of the largest table), and the 6 rows are what the daemon serves. Under the sanitizers the
allocator keeps freed memory in quarantine by design, so the memory checks are skipped there
and the large table has at most 10^5 rows; the same steps still run against the sanitizers'
checks. No core runs: the tables load all the same."""
import json
import os
import shutil
import subprocess
import tempfile
import time

from daemon_util import BUILD, EMULATOR, call_once, check, finish, free_port, rss_kib, stop_process, wait_for

SIGNATURE = "0" * 64


def write_table(path, keys, row, count):
    table = {"signature": SIGNATURE, "keys": {"vars": keys}, "rows": {"vars": [row(i) for i in range(count)]}}
    with open(path + ".tmp", "w") as f:
        json.dump(table, f)
    os.replace(path + ".tmp", path)


def call(sock, method, params=None):
    return call_once(sock, method, params, timeout=60)


def uploads(log, count):
    """How many loads of count rows the client has started (its log line "upload N vars")."""
    try:
        with open(log) as f:
            return f.read().count("upload %d vars" % count)
    except OSError:
        return 0


def trends_rows(sock, count):
    """Rows whose "write" is taken: the last of the table's, and none past it."""
    def taken(row):
        return "result" in call(sock, "write", [row, 1, 0, 0])
    return taken(count - 1) and not taken(count)


def export_rows(sock, count):
    return [r[0] for r in call(sock, "map").get("result") or []] == ["e%d" % i for i in range(count)]


def alert_rows(sock, count):
    return (call(sock, "info").get("result") or {}).get("vars") == count


# program, its columns, row i, the check of what it serves, its own configuration, the large table
DAEMONS = [
    ("trends", ["varid", "name"], lambda i: [i, "t%d" % i], trends_rows, "trends_dir=data\n", 10 ** 6),
    ("bus_export", ["varid", "name", "slave", "reg_addr"], lambda i: [i, "e%d" % i, 1 + i // 50000, i % 50000],
     export_rows, "modbus_port=%d\n" % free_port(), 10 ** 6),
    ("drv_alert", ["name", "signal", "setpoint", "condition"], lambda i: ["a%d" % i, "$%d" % i, "80", ">"],
     alert_rows, "", 2 * 10 ** 5),
    # Generators change every tick, so the change queue is rarely seen empty.
    ("drv_calc", ["name", "calc", "period", "max"], lambda i: ["g%d" % i, "incr", 100, 1e9],
     alert_rows, "", 10 ** 6),
]


def run(tmp, program, keys, row, serves, config, big, sanitized):
    if sanitized:
        big = min(big, 10 ** 5)
    root = os.path.join(tmp, program)
    os.makedirs(root)
    exe = shutil.copy(os.path.join(BUILD, "backend", program, program), root)
    vars_file = os.path.join(root, "vars.json")
    write_table(vars_file, keys, row, 6)
    with open(os.path.join(root, "services.json"), "w") as f:
        json.dump([{"name": "core", "unix_socket": "no_core.us", "timeout": 1000}], f)
    with open(os.path.join(root, "config.cfg"), "w") as f:
        f.write("vars_file=vars.json\nlisten_tcp_port=0\nlogger_enabled=1\nlogger_write=0\n" + config)
    log = os.path.join(root, "out.txt")
    with open(log, "w") as out:
        proc = subprocess.Popen(EMULATOR + [exe], cwd=root, stdout=out, stderr=subprocess.STDOUT)
    sock = os.path.join(root, program + ".us")
    try:
        check(wait_for(lambda: uploads(log, 6) == 1 and os.path.exists(sock), 10), "%s loads 6 rows" % program)
        check(serves(sock, 6), "%s serves the 6 rows" % program)
        time.sleep(1.5)
        idle = rss_kib(proc.pid)
        write_table(vars_file, keys, row, big)
        check(wait_for(lambda: uploads(log, big) == 1, 60), "%s reloads %d rows" % (program, big))
        call(sock, "none")  # answered once the load is done
        write_table(vars_file, keys, row, 6)
        check(wait_for(lambda: uploads(log, 6) == 2, 60), "%s reloads 6 rows" % program)
        check(serves(sock, 6), "%s serves the 6 rows after the reloads" % program)
        if not sanitized:
            ok = wait_for(lambda: rss_kib(proc.pid) < 2 * idle, 5)
            check(ok, "after a reload from %d rows down to 6 %s holds %d KiB, idle it held %d KiB"
                  % (big, program, rss_kib(proc.pid), idle))
    finally:
        rc = stop_process(proc, seconds=10)
        check(rc == 0, "%s stopped cleanly (status %r)" % (program, rc))


def main():
    with open(os.path.join(BUILD, "backend", "trends", "trends"), "rb") as f:
        sanitized = b"__asan_init" in f.read()
    with tempfile.TemporaryDirectory(prefix="reload_memory_test_") as tmp:
        for daemon in DAEMONS:
            run(tmp, *daemon, sanitized)


if __name__ == "__main__":
    main()
    finish()
