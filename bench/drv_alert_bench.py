#!/usr/bin/python3
"""drv_alert under load: the test driver changes 10^4 variables every 100 ms, core follows
them, and drv_alert evaluates one alarm per core variable, which core follows in turn. Two
tables: every change flips its alarm (a transition each time), and no change ever crosses the
setpoint (evaluation only). Prints the CPU share of drv_alert and of core and the alarm
transitions per second (the changes drv_alert published, from its "info").

Usage: drv_alert_bench.py BUILD_DIR   (a Release build with core, test_driver and drv_alert)"""
import os
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "system"))
from bench_util import Daemons, cpu_seconds  # noqa: E402
from daemon_util import wait_for  # noqa: E402
from gateway_util import Client  # noqa: E402

BUILD = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else "build"
COUNT = 10000
PERIOD = 100
WINDOW = 5.0


def run(signal_of):
    work = tempfile.mkdtemp(prefix="drv_alert_bench_")
    run = Daemons(BUILD, work)
    try:
        run.daemon("test_driver", "test_driver", ["name", "step", "period"],
                   [["d%d" % i, 1, PERIOD] for i in range(COUNT)], log_hooks=0)
        alert, alert_root = run.daemon("drv_alert", "drv_alert", ["name", "signal", "setpoint", "condition", "class"],
                                       [["a%d" % i, signal_of(i), "0", "nz", 2] for i in range(COUNT)],
                                       [{"name": "core", "unix_socket": "../core/core.us", "timeout": 2000}])
        core, _ = run.daemon("core", "core", ["name", "nodeid", "varid", "watch"],
                             [["c%d" % i, 0, i, 1] for i in range(COUNT)] + [["h%d" % i, 1, i, 1] for i in range(COUNT)],
                             [{"name": "test_driver", "unix_socket": "../test_driver/test_driver.us", "timeout": 2000},
                              {"name": "drv_alert", "unix_socket": "../drv_alert/drv_alert.us", "timeout": 2000}],
                             (["name"], [["test_driver"], ["drv_alert"]]))
        info = Client(os.path.join(alert_root, "drv_alert.us"))

        def changes():
            return (info.call("info", {}).get("result") or {}).get("changes", 0)

        # Steady state: every alarm evaluated once and the chain through its first rounds.
        wait_for(lambda: changes() >= COUNT, 30)
        time.sleep(3)
        n0, c0, k0, t0 = changes(), cpu_seconds(alert.pid), cpu_seconds(core.pid), time.monotonic()
        time.sleep(WINDOW)
        n1, elapsed = changes(), time.monotonic() - t0
        result = ((cpu_seconds(alert.pid) - c0) / elapsed, (cpu_seconds(core.pid) - k0) / elapsed,
                  (n1 - n0) / elapsed)
        info.close()
        return result
    finally:
        run.stop()
        shutil.rmtree(work, ignore_errors=True)


def main():
    print("drv_alert, %d alarms over core variables that change every %d ms:" % (COUNT, PERIOD))
    for what, signal_of in (("every change flips its alarm", lambda i: "$%d %% 2" % i),
                            ("no change crosses the setpoint", lambda i: "$%d * 0" % i)):
        cpu, core_cpu, transitions = run(signal_of)
        print("  %-32s drv_alert %5.1f %% of a core, core %5.1f %%, %9.0f transitions/s"
              % (what, 100 * cpu, 100 * core_cpu, transitions))


main()
