#!/usr/bin/python3
"""drv_calc under load, behind the real core: 10^4 expression variables over 1000 core
variables of the test driver that change every 100 ms, and 10^5 generators stepping every
100 ms. Per case: drv_calc's CPU share and the changes per second that reach a subscriber of
core (drv_calc's variables mapped there), with the expression engine's own evaluations per
second from drv_expr_bench in the same run. Prints "measure | value | unit" lines.

Usage: drv_calc_bench.py BUILD_DIR WORK_DIR [PID_FILE]"""
import json
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "system"))
from bench_util import Daemons, Subscriber, cpu_seconds  # noqa: E402
from daemon_util import wait_for  # noqa: E402

BUILD, WORK = (os.path.abspath(a) for a in sys.argv[1:3])
PIDS = sys.argv[3] if len(sys.argv) > 3 else None
WINDOW = 5.0
SOURCES = 1000  # test-driver variables the expressions read


def case(name, tag, calc_keys, calc_rows, with_source):
    """tag names the case's directories: peers are found by short relative socket paths."""
    run = Daemons(BUILD, WORK, PIDS)
    try:
        services = []
        nodes = [["drv_calc"]]
        core_rows = []
        if with_source:
            run.daemon(tag + "_src", "test_driver", ["name", "step", "period"],
                       [["s%d" % i, 1, 100] for i in range(SOURCES)], log_hooks=0)
            services.append({"name": "test_driver", "unix_socket": "../%s_src/test_driver.us" % tag,
                             "timeout": 1000})
            nodes.append(["test_driver"])
            core_rows += [["s%d" % i, 1, i, 1] for i in range(SOURCES)]
        services.append({"name": "drv_calc", "unix_socket": "../%s_calc/drv_calc.us" % tag, "timeout": 1000})
        first = len(core_rows)
        core_rows += [["k%d" % i, 0, i, 1] for i in range(len(calc_rows))]
        _, core_root = run.daemon(tag + "_core", "core", ["name", "nodeid", "varid", "watch"], core_rows, services,
                                  (["name"], nodes))
        calc, _ = run.daemon(tag + "_calc", "drv_calc", calc_keys, calc_rows,
                             [{"name": "core", "unix_socket": "../%s_core/core.us" % tag, "timeout": 1000}])
        sub = Subscriber(os.path.join(core_root, "core.us"), {"vars": [[first, first + len(calc_rows) - 1]]})
        # Loads, connects and the first values; then changes flow steadily.
        wait_for(lambda: sub.rows > 2 * len(calc_rows), 20)
        time.sleep(2)
        t0, c0, r0 = time.monotonic(), cpu_seconds(calc.pid), sub.rows
        time.sleep(WINDOW)
        dt = time.monotonic() - t0
        cpu, rows = (cpu_seconds(calc.pid) - c0) / dt, (sub.rows - r0) / dt
        sub.stop()
        print("drv_calc %s: CPU | %.1f | %% of a core" % (name, 100 * cpu))
        print("drv_calc %s: changes reaching a core subscriber | %.0f | changes/s" % (name, rows))
    finally:
        run.stop()


def engine():
    path = os.path.join(BUILD, "bench", "drv_expr_bench")
    if not os.path.exists(path):
        return
    out = subprocess.run([path, "--benchmark_format=json", "--benchmark_min_time=0.3", "--benchmark_filter=BM_Scaling$"],
                         capture_output=True, text=True, timeout=60).stdout
    for b in json.loads(out)["benchmarks"]:
        print("expression engine \"$1 * 0.1 + 4.5\" | %.0f | evaluations/s" % b["items_per_second"])


def main():
    os.makedirs(WORK, exist_ok=True)
    n = 10000
    case("10^4 expressions", "e", ["name", "expr"], [["x%d" % i, "$%d * 2 + %d" % (i % SOURCES, i)]
                                                  for i in range(n)], True)
    case("10^5 generators", "g", ["name", "calc", "period", "max"], [["g%d" % i, "incr", 100, 1e9] for i in range(10 * n)],
         False)
    engine()


main()
