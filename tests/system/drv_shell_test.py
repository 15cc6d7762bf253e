#!/usr/bin/python3
"""The command driver on a temporary variable file: reads that share one command run, a failing
read that publishes no value, writes through callcon with a value list, a failing write, and a
reload while a read command runs."""
import glob
import os
import shutil
import subprocess
import tempfile
import time

from daemon_util import BUILD, check, finish, set_keys, wait_for
from gateway_util import Client, Spawned, status, write_table

DRIVER = os.path.join(BUILD, "backend", "drv_shell", "drv_shell")
CONSOLE = os.path.join(BUILD, "backend", "callcon", "callcon")
SIG = "D" * 64
COLUMNS = ["name", "read", "period", "timeout", "json", "regx", "list", "write"]
SLOW = "sleep 2.0137"  # a text no other process of the machine runs


def row(name, read=None, period=300, timeout=1000, json=None, regx=None, lst=None, write=None):
    return [name, read, period, timeout, json, regx, lst, write]


def callcon(console, sock, *args):
    r = subprocess.run([console, "unix://" + sock, "@set"] + list(args), capture_output=True, text=True, timeout=10)
    return r.returncode, r.stdout


def slow_alive():
    for path in glob.glob("/proc/[0-9]*/cmdline"):
        try:
            if open(path, "rb").read().replace(b"\0", b" ").strip() == SLOW.encode():
                return True
        except OSError:
            pass
    return False


def main():
    tmp = tempfile.mkdtemp(prefix="drv_shell_")
    try:
        shutil.copy(DRIVER, tmp)
        os.mkdir(os.path.join(tmp, "con"))  # callcon writes its configuration beside itself
        console = shutil.copy(CONSOLE, os.path.join(tmp, "con"))
        vars_file = os.path.join(tmp, "vars.json")
        count = os.path.join(tmp, "count")
        value = os.path.join(tmp, "value")
        written = os.path.join(tmp, "written")
        open(value, "w").write("7\n")
        shared = "echo run >> %s; echo '{\"t\": 21.5, \"h\": 40}'" % count
        rows = [
            row("t", shared, period=1000, json="t"),
            row("h", shared, period=1000, json="h"),
            row("v", "cat " + value),
            row("sw", None, lst={"on": "1", "off": "0"}, write="echo %%value%% >> %s" % written),
            row("bad", None, timeout=70000, write="exit 1"),
            row("slow", SLOW + "; echo 9", period=100000, timeout=5000),
        ]
        write_table(vars_file, SIG, [], [], COLUMNS, rows)
        set_keys(tmp, vars_file=vars_file, poll_interval=50, logger_enabled=1, log_app=1, log_var=1, listen_tcp_port=0)
        d = Spawned([os.path.join(tmp, "drv_shell")], tmp, os.path.join(tmp, "out.txt"))
        sock = os.path.join(tmp, "drv_shell.us")
        c = Client(sock)
        c.subscribe({})  # rows by index: v is 2, slow 5

        # A reload while the slow read runs: its late 9 never reaches the new table, and the
        # command is gone.
        check(wait_for(slow_alive, 3), "the slow read runs")
        write_table(vars_file, SIG, [], [], COLUMNS, rows[:5] + [row("slow", "echo 1", period=100000)])
        check(wait_for(lambda: not slow_alive(), 3), "the reload killed the slow read")
        check(wait_for(lambda: status(c, "slow").get("slow") == (1, 0), 3), "the new table's command ran")

        # Two variables on one command: one run per period serves both.
        check(wait_for(lambda: status(c, "t", "h") == {"t": (21.5, 0), "h": (40, 0)}, 5), "t and h read from one output")
        start = time.monotonic()
        runs = open(count).read().count("run")
        time.sleep(3.2)
        runs = open(count).read().count("run") - runs
        periods = (time.monotonic() - start)
        check(runs <= periods + 1, "the shared command ran %d times in %.1f s" % (runs, periods))

        # A read that fails keeps the value and carries the error.
        check(wait_for(lambda: status(c, "v").get("v") == (7, 0), 3), "v reads 7")
        os.remove(value)
        check(wait_for(lambda: status(c, "v").get("v") == (7, 4210), 3), "a failing read keeps 7 with 4210: %r" % status(c, "v"))
        check(not c.saw(2, 0) and not c.saw(2, 0, 4210), "a failing read published no 0")

        # Writes: the mapped value runs the command; an unmapped one runs nothing.
        rc, out = callcon(console, sock, "var=sw", "value=1")
        check(rc == 0 and '"result":true' in out, "set sw 1 answers true: %r %r" % (rc, out))
        check(os.path.exists(written) and open(written).read() == "on\n", "set 1 wrote on")
        rc, out = callcon(console, sock, "var=sw", "value=5")
        check(rc == 1 and '"code":4210' in out, "set sw 5 is refused with 4210: %r %r" % (rc, out))
        check(open(written).read() == "on\n", "an unmapped value ran no command")
        rc, out = callcon(console, sock, "var=bad", "value=1")
        check(rc == 1 and '"code":4210' in out and "DRV_SHELL_ERROR" in out, "exit 1 answers 4210: %r %r" % (rc, out))

        check(not c.saw(5, 9), "no 9 from the read made before the reload")

        check("bad | timeout 70000 clamped to 65535" in d.text(), "a time-out past 16 bits is clamped, not wrapped")

        code = d.stop()
        check(code == 0, "drv_shell exits cleanly: %r" % code)
        text = d.text()
        check("runtime error" not in text and "Sanitizer" not in text, "no sanitizer report")
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    finish()


if __name__ == "__main__":
    main()
