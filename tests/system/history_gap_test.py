#!/usr/bin/python3
"""History under a stall: trends held by SIGSTOP while the driver changes many variables is
dropped by core (it does not read), and core's history ("buffer_size" small here) no longer
holds the changes after the last one trends had when it comes back. The trend files then show no
gap that is not marked: between two recorded values of a variable every value came, or an error
row 3023 (history lost) stands at the gap's start; core logs the ids it could not replay. Before
and after the stall every value arrives in order, and a trends started before core keeps the
first changes core publishes."""
import os
import re
import signal
import struct
import time

from daemon_util import BUILD, check, finish, wait_for
from gateway_util import Client
from proc_util import Proc, scratch, table

CORE = os.path.join(BUILD, "backend", "core", "core")
DRIVER = os.path.join(BUILD, "backend", "test_driver", "test_driver")
TRENDS = os.path.join(BUILD, "backend", "trends", "trends")
VARS = 200
BUFFER = 2000  # core's history: holds the start (six changes of each variable), not the stall
HISTORY_LOST = 3023


def file_rows(path):
    """(time ms, error, value) of every row of a trend file."""
    try:
        with open(path, "rb") as f:
            data = f.read()
    except FileNotFoundError:
        return []
    out = []
    for off in range(0, len(data) - len(data) % 16, 16):
        sec, ms, err, val = struct.unpack(">IHHd", data[off:off + 16])
        out.append((sec * 1000 + (ms & 0x3ff), err, val))
    return out


def unmarked_gaps(rows):
    """Places where a good value is not the one after the good value before it, with no
    history-lost row between them (the values the driver sets count up by one)."""
    gaps, prev, marked = [], None, False
    for t, err, val in rows:
        if err == HISTORY_LOST:
            marked = True
        elif err == 0:
            if prev is not None and val != prev + 1 and not marked:
                gaps.append((t, prev, val))
            prev, marked = val, False
    return gaps


def main():
    with scratch("history_gap_test_") as (tmp, procs):
        names = ["d%d" % i for i in range(VARS)]
        tdir = os.path.join(tmp, "trends", "data")
        driver = Proc(tmp, "drv_t", DRIVER, table(["name"], [[n] for n in names]), [])
        procs.append(driver)
        core = Proc(tmp, "core", CORE, table(["name", "nodeid", "varid", "watch", "buffer"],
                                             [["c%d" % i, 0, i, 1, 1] for i in range(VARS)], ["name"], [["drv_t"]]),
                    [{"name": "drv_t", "unix_socket": "../drv_t/test_driver.us", "timeout": 3000}],
                    buffer_size=BUFFER, max_output=65536)
        procs.append(core)
        check(wait_for(lambda: os.path.exists(driver.sock("test_driver.us")), 10), "the driver listens")
        drv = Client(driver.sock("test_driver.us"))
        value = 0

        def step():
            nonlocal value
            value += 1
            drv.call("change", {n: value for n in names})

        # Core publishes values 1 to 5 before trends is there: trends asks for its history and
        # keeps each of them, not only the latest. (Core follows every change of a driver once
        # it is subscribed; before, it would get the driver's latest value only.)
        def last_id():
            return max([int(m) for m in re.findall(r"buffer_id: (\d+)", core.text())] or [0])

        check(wait_for(lambda: "hook subscribe %d" % VARS in driver.text(), 20), "core subscribes to the driver")
        first = last_id()
        check(wait_for(lambda: drv.call("change", {n: 1 for n in names}).get("result") == VARS, 10),
              "the driver takes the first value")
        value = 1
        for _ in range(4):
            step()
        check(wait_for(lambda: last_id() >= first + 5 * VARS, 10), "core keeps the five values")
        trends = Proc(tmp, "trends", TRENDS, table(["varid", "name"], [[i, "t%d" % i] for i in range(VARS)]),
                      [{"name": "core", "unix_socket": "../core/core.us", "timeout": 500}],
                      trends_dir="data", min_free_space=0, flush_period=100)
        procs.append(trends)
        last = os.path.join(tdir, "t%d" % (VARS - 1))
        check(wait_for(lambda: [r[2] for r in file_rows(last) if r[1] == 0] == [1, 2, 3, 4, 5], 30),
              "what core published before trends came reaches its files: %r" % file_rows(last))
        for _ in range(20):
            step()
            time.sleep(0.02)
        trends.proc.send_signal(signal.SIGSTOP)
        try:
            # Held until core drops it, then while core's history wraps past what trends had.
            end = time.monotonic() + 60
            while "does not read" not in core.text() and time.monotonic() < end:
                step()
            check("does not read" in core.text(), "core drops the stopped trends")
            for _ in range(2 * BUFFER // VARS + 5):
                step()
        finally:
            trends.proc.send_signal(signal.SIGCONT)
        for _ in range(20):
            step()
            time.sleep(0.02)
        check(wait_for(lambda: all(file_rows(os.path.join(tdir, "t%d" % i))[-1:] and
                                   file_rows(os.path.join(tdir, "t%d" % i))[-1][2] == value for i in range(VARS)), 60),
              "every variable's last value %d reaches its file" % value)
        gaps = {i: unmarked_gaps(file_rows(os.path.join(tdir, "t%d" % i))) for i in range(VARS)}
        check(not any(gaps.values()), "no gap is left unmarked: %r" % {i: g[:3] for i, g in gaps.items() if g})
        marked = sum(any(r[1] == HISTORY_LOST for r in file_rows(os.path.join(tdir, "t%d" % i))) for i in range(VARS))
        check(marked == VARS, "the stall's gap is marked in every file: %d of %d" % (marked, VARS))
        check("cannot replay changes" in core.text(), "core logs the ids it could not replay")
        for i in range(VARS):
            rows = file_rows(os.path.join(tdir, "t%d" % i))
            good = [r[2] for r in rows if r[1] == 0]
            check(good[:25] == list(range(1, 26)), "t%d holds every value before the stall: %r" % (i, good[:25]))
            check(all(a[0] <= b[0] for a, b in zip(rows, rows[1:])), "t%d stays in time order" % i)
        drv.close()
        for p in reversed(procs):
            check(p.stop() == 0, "%s exits cleanly" % os.path.basename(p.root))
    finish()


main()
