#!/usr/bin/python3
"""The command driver on a temporary variable file: reads that share one command run once per
period at the default period and cache age, a failing read that publishes no value, a padded raw
output, writes through callcon with a value list, a failing write, a write whose command
outlives its time-out through a child that keeps the output open, and a reload while a read
command runs."""
import glob
import os
import shutil
import signal
import subprocess
import tempfile
import time

from daemon_util import BUILD, check, finish, set_keys, wait_for
from gateway_util import Client, Spawned, status, write_table

DRIVER = os.path.join(BUILD, "backend", "drv_shell", "drv_shell")
CONSOLE = os.path.join(BUILD, "backend", "callcon", "callcon")
SIG = "D" * 64
COLUMNS = ["name", "read", "period", "timeout", "json", "regx", "list", "write"]
SLOW = "sleep 2.0137"  # texts no other process of the machine runs
ESCAPED = "sleep 20.0173"


def row(name, read=None, period=300, timeout=1000, json=None, regx=None, lst=None, write=None):
    return [name, read, period, timeout, json, regx, lst, write]


def callcon(console, sock, *args):
    try:
        r = subprocess.run([console, "unix://" + sock, "@set"] + list(args), capture_output=True, text=True, timeout=15)
    except subprocess.TimeoutExpired:
        return None, "no answer within 15 s"
    return r.returncode, r.stdout


def running(command):
    """Process ids whose command line is the text."""
    pids = []
    for path in glob.glob("/proc/[0-9]*/cmdline"):
        try:
            if open(path, "rb").read().replace(b"\0", b" ").strip() == command.encode():
                pids.append(int(path.split("/")[2]))
        except (OSError, ValueError):
            pass
    return pids


def slow_alive():
    return bool(running(SLOW))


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
        shared = "date +%%s.%%N >> %s; echo '{\"t\": 21.5, \"h\": 40}'" % count
        rows = [
            row("t", shared, period=1000, json="t"),
            row("h", shared, period=1000, json="h"),
            row("v", "cat " + value),
            row("sw", None, lst={"on": "1", "off": "0"}, write="echo %%value%% >> %s" % written),
            row("bad", None, timeout=70000, write="exit 1"),
            row("slow", SLOW + "; echo 9", period=100000, timeout=5000),
            row("pad", "printf '%40s\\n' 42"),
            row("hang", None, timeout=500, write="setsid %s & echo started" % ESCAPED),
        ]
        write_table(vars_file, SIG, [], [], COLUMNS, rows)
        # Passes 400 ms apart come a varying amount after each second's due time (200 ms more
        # or less late each second): the shared command must still run every second.
        set_keys(tmp, vars_file=vars_file, poll_interval=400, logger_enabled=1, log_app=1, log_var=1, listen_tcp_port=0)
        d = Spawned([os.path.join(tmp, "drv_shell")], tmp, os.path.join(tmp, "out.txt"))
        sock = os.path.join(tmp, "drv_shell.us")
        c = Client(sock)
        c.subscribe({})  # rows by index: v is 2, slow 5

        # A reload while the slow read runs: its late 9 never reaches the new table, and the
        # command is gone.
        check(wait_for(slow_alive, 3), "the slow read runs")
        write_table(vars_file, SIG, [], [], COLUMNS, rows[:5] + [row("slow", "echo 1", period=100000)] + rows[6:])
        check(wait_for(lambda: not slow_alive(), 3), "the reload killed the slow read")
        check(wait_for(lambda: status(c, "slow").get("slow") == (1, 0), 3), "the new table's command ran")

        # Two variables on one command with the default cache age: one run per period (the
        # default 1000 ms) serves both, neither one run for each nor one every other period.
        # The runs come 1000 ms apart give or take 200 ms of lateness, every other period 2000.
        check(wait_for(lambda: status(c, "t", "h") == {"t": (21.5, 0), "h": (40, 0)}, 5), "t and h read from one output")
        start = time.time()
        time.sleep(4.2)
        end = time.time()
        runs = [t for t in map(float, open(count).read().split()) if start <= t <= end]
        gaps = [b - a for a, b in zip(runs, runs[1:])]
        check(len(runs) >= 3 and 0.5 < min(gaps) and max(gaps) < 1.6 and runs[0] - start < 2 and end - runs[-1] < 2,
              "the shared command ran at %s s" % ["%.2f" % (t - start) for t in runs])

        # Blanks before a number do not use up the 31 bytes the raw kind keeps.
        check(wait_for(lambda: status(c, "pad").get("pad") == (42, 0), 3), "a padded output reads 42: %r" % status(c, "pad"))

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

        # A command past its time-out is answered then, even when a child it left in a session
        # of its own still holds the output open.
        start = time.monotonic()
        rc, out = callcon(console, sock, "var=hang", "value=1")
        took = time.monotonic() - start
        check(rc == 1 and '"code":4210' in out, "a write past its time-out answers 4210: %r %r" % (rc, out))
        check(took < 2.5, "the 500 ms time-out answered after %.1f s" % took)

        check(not c.saw(5, 9), "no 9 from the read made before the reload")

        check("bad | timeout 70000 clamped to 65535" in d.text(), "a time-out past 16 bits is clamped, not wrapped")

        code = d.stop()
        check(code == 0, "drv_shell exits cleanly: %r" % code)
        text = d.text()
        check("runtime error" not in text and "Sanitizer" not in text, "no sanitizer report")
    finally:
        for pid in running(ESCAPED):
            os.kill(pid, signal.SIGKILL)
        shutil.rmtree(tmp, ignore_errors=True)
    finish()


if __name__ == "__main__":
    main()
