#!/usr/bin/python3
"""trends behind the real core and the test driver: changes reach the trend files as 16-byte
big-endian rows (decoded here with struct, independently of the daemon), "read", "slice", "log"
and "write" answer over the socket, the recorded sequence survives a restart of trends and
recording goes on after it, refused names create no file, each change queued is logged on the
PUSH channel when "log_push" is on, a param of the wrong kind and a "write" older than the file's
last row are refused (the file unchanged), one request is bounded in what it names and what it answers
(a name listed a thousand times is answered once, without the daemon's memory growing), and
a core killed and started again loses none of the changes it publishes before trends is back, and
without a "core" peer the daemon stops with a message naming it, as it does with a negative
free-space limit."""
import os
import re
import shutil
import signal
import struct
import tempfile
import time

from daemon_util import BUILD, check, finish, sanitized, wait_for
from gateway_util import Client, status
from proc_util import Proc, frozen, table

CORE = os.path.join(BUILD, "backend", "core", "core")
DRIVER = os.path.join(BUILD, "backend", "test_driver", "test_driver")
TRENDS = os.path.join(BUILD, "backend", "trends", "trends")
MAX_ANSWER_ROWS = 50


def file_rows(path):
    """(time ms, counter, error, value) of every row of a trend file."""
    try:
        with open(path, "rb") as f:
            data = f.read()
    except FileNotFoundError:
        return []
    check(len(data) % 16 == 0, "%s holds whole rows (%d bytes)" % (path, len(data)))
    out = []
    for off in range(0, len(data) - len(data) % 16, 16):
        sec, ms, err, val = struct.unpack(">IHHd", data[off:off + 16])
        out.append((sec * 1000 + (ms & 0x3ff), ms >> 10, err, val))
    return out


def values(rows):
    return [r[3] for r in rows if r[2] == 0]


def answer_values(result):
    """Good values of each variable of a "read" answer, markers left out."""
    return [[r[1] for r in rows if len(r) < 3] for rows in result["data"]]


def record(trends_proc, drv, tdir):
    t0 = os.path.join(tdir, "t0")
    # The chain driver -> core -> trends comes up in its own time: 1 is set until it arrives.
    check(wait_for(lambda: drv.call("change", {"d0": 1}) and 1 in values(file_rows(t0)), 20),
          "the first value of d0 reaches the file")
    for v in (2, 3, 3, 4):
        drv.call("change", {"d0": v})
        check(wait_for(lambda: v in values(file_rows(t0)), 10), "value %s of d0 reaches the file" % v)
    rows = file_rows(t0)
    check(values(rows)[-4:] == [1, 2, 3, 4], "a repeated value gives no row: %r" % rows)
    check(all(a[0] <= b[0] for a, b in zip(rows, rows[1:])), "rows are in time order")
    # Connected only now: an idle connection would be closed by the daemon's inactivity time-out.
    trends = Client(trends_proc.sock("trends.us"))
    st = os.stat(t0)
    check(st.st_mode & 0o777 == 0o600, "trend files are private: %o" % (st.st_mode & 0o777))
    check(os.stat(tdir).st_mode & 0o777 == 0o750, "the trend directory is searchable by its owner only")
    got = trends.call("read", [["t0", 0, 0, 3], ["none"]]).get("result", {})
    check(answer_values(got) == [[2, 3, 4], []] and got["total"][0] == len(rows),
          "read gives the last rows and the file's total: %r" % got)
    at = rows[-1][0]
    got = trends.call("slice", {"time": at + 1, "vars": ["t0", "t0"]}).get("result")
    check(got == [[at, 4], []], "slice gives the row in force, a repeated name once: %r" % got)
    got = trends.call("log", {"time1": 1, "time2": at + 1, "vars": ["t0"]}).get("result", {})
    check(got.get("total") == len(rows) and len(got.get("data", [[]])[0]) == len(rows), "log gives every row: %r" % got)
    # log_push is on: every change handed to the write pass has its line.
    pushed = re.findall(r"PUSH \| push:  t0 \((\d+), ([-\d.]+), (\d+)\)", trends_proc.text())
    for t, _, err, v in rows[-4:]:
        check((str(t), "%.6f" % v, str(err)) in pushed, "the change to %s at %d has its PUSH line: %r" % (v, t, pushed))
    return trends, rows


def peak_kib(pid):
    for line in open("/proc/%d/status" % pid):
        if line.startswith("VmHWM:"):
            return int(line.split()[1])
    return 0


def bounds(trends_proc, trends, rows):
    """One request names at most max_answer_vars variables and answers at most max_answer_rows
    rows (MAX_ANSWER_ROWS here); a name listed again is answered once."""
    before = peak_kib(trends_proc.proc.pid)
    got = trends.call("log", {"time1": 1, "time2": rows[-1][0] + 1, "vars": ["t0"] * 1000}).get("result", {})
    data = got.get("data", [])
    check(len(data) == 1000 and len(data[0]) == len(rows) and not any(data[1:]) and got.get("total") == len(rows),
          "log of 1000 copies of a name answers it once: %r" % {k: v for k, v in got.items() if k != "data"})
    grown = peak_kib(trends_proc.proc.pid) - before
    if not sanitized(TRENDS):
        check(grown < 16 * 1024, "the peak memory of trends grew %d KiB for it" % grown)
    for method, params in (("read", [["t0", 0, 0, 3000]] * (MAX_ANSWER_ROWS // len(rows) + 1)),
                           ("log", {"time1": 1, "time2": 2, "vars": ["t%d" % i for i in range(1001)]})):
        got = trends.call(method, params)
        err = got.get("error") or {}
        check(err.get("code") == 2456 and "max_answer" in err.get("message", ""),
              "a %s over a bound is refused with 2456 and says which: %r" % (method, err))
    got = trends.call("read", [["t0", 0, 0, 1]]).get("result", {})
    check(answer_values(got) == [[values(rows)[-1]]], "the next request is answered: %r" % got)


def writes(trends, tdir):
    got = trends.call("write", ["t1", 1700000000500, 7.25, 0])
    check(got.get("result") is True, "write answers true: %r" % got)
    check(wait_for(lambda: (1700000000500, 0, 0, 7.25) in file_rows(os.path.join(tdir, "t1")), 10),
          "a written change reaches the file at the next pass: %r" % file_rows(os.path.join(tdir, "t1")))
    for params, code in ((["nope", 1, 1, 0], 3021), (["t1", 1], 2456), ([9, 1, 1, 0], 3021)):
        got = trends.call("write", params)
        check((got.get("error") or {}).get("code") == code, "write %r answers %d: %r" % (params, code, got))
    # A row before the file's good last row would never be written: refused, not answered true.
    before = file_rows(os.path.join(tdir, "t1"))
    got = trends.call("write", ["t1", 1000, 5, 0])
    check((got.get("error") or {}).get("code") == 3022, "a backdated write is refused: %r" % got)
    time.sleep(1.5)  # past the flush period
    check(file_rows(os.path.join(tdir, "t1")) == before, "the file is unchanged: %r" % file_rows(os.path.join(tdir, "t1")))
    bad = (("read", [["t0", -5]]), ("read", [["t0", 1e30]]), ("read", [["t0", "abc"]]), ("read", [["t0", 0, 0, "y"]]),
           ("log", {"time1": -1, "time2": 5, "vars": ["t0"]}), ("slice", {"time": 1e20, "vars": ["t0"]}),
           ("slice", {"vars": ["t0"]}), ("write", [1.5, 1000, 1, 0]))
    for method, params in bad:
        got = trends.call(method, params)
        check((got.get("error") or {}).get("code") == 2456, "%s %r answers 2456: %r" % (method, params, got))
    check(sorted(os.listdir(tdir)) == ["t0", "t1"], "refused and unknown names make no file: %r" % os.listdir(tdir))


def restart(trends_proc, drv, tdir, before):
    check(trends_proc.stop() == 0, "trends stops cleanly")
    # From here on changes wait in memory longer than the test runs. The rewritten file has no
    # newline after its last line, which this line must not join.
    with open(os.path.join(trends_proc.root, "config.cfg"), "a") as f:
        f.write("\nflush_period=600000\n")
    trends_proc.start()
    trends = Client(trends_proc.sock("trends.us"))
    got = trends.call("read", [["t0", 1, before[-1][0] + 1]]).get("result", {})
    check(answer_values(got) == [values(before)], "read after a restart gives the recorded sequence: %r" % got)
    drv.call("change", {"d0": 9})
    t0 = os.path.join(tdir, "t0")
    check(wait_for(lambda: answer_values(trends.call("read", [["t0", 0, 0, 1]])["result"]) == [[9]], 10),
          "recording goes on after the restart, and a read finds the change before its file is due")
    rows = file_rows(t0)
    check(values(rows)[-1:] == [9], "the read wrote the change it answered: %r" % rows[-2:])
    check(rows[:len(before)] == before, "the old rows stay as they were")
    check(values(rows).count(4) == 1, "the value in force at the restart is not written twice: %r" % rows)
    return trends


def core_killed(core, trends_proc, drv, trends):
    """A core killed (-9) starts again from the history it saved at its last clean stop and
    numbers its changes from there, below the ids trends has seen: every change the new core
    publishes before trends is back still reaches the history, even one replaced meanwhile."""
    def history():
        return answer_values(trends.call("read", [["t0", 0, 0, 3000]])["result"])[0]
    check(core.stop() == 0, "the core stops cleanly and saves its history")
    core.start()
    for v in range(20, 40):  # the run that is killed numbers its changes past the save
        drv.call("change", {"d0": v})
        time.sleep(0.03)
    check(wait_for(lambda: history()[-1:] == [39], 10), "trends follows the core: %r" % history()[-3:])
    with frozen(trends_proc.proc):
        core.stop(signal.SIGKILL)
        core.start()
        c = Client(core.sock("core.us"))
        check(wait_for(lambda: status(c, "c0").get("c0", (0, 1))[1] == 0, 10), "the new core takes up the driver")
        c.close()
        for v in (50, 51):
            drv.call("change", {"d0": v})
            time.sleep(0.5)
    check(wait_for(lambda: history()[-1:] == [51], 10), "trends follows the new core: %r" % history()[-3:])
    check(50 in history(), "the value the new core published and replaced while trends was away is kept: %r"
          % history()[-4:])


def no_core(tmp):
    proc = Proc(tmp, "lonely", TRENDS, table(["varid", "name"], []), [])
    code = proc.proc.wait(timeout=10)
    with open(proc.out, errors="replace") as f:
        text = f.read()
    check(code != 0 and "core" in text, "without a core peer trends stops, naming it: %d %r" % (code, text[-200:]))


def cleaner_typos(tmp):
    """Settings that turned the cleaner off silently refuse the start: "min_free_space=-1" was read
    as an unsigned 0; a schedule that does not read (a period of seconds beyond 2^64 ms included) is never due; a cut in place through a buffer
    of no bytes moved nothing."""
    for n, (key, value, why) in enumerate((
            ("min_free_space", "-1", "not a whole number from 0 to 9223372036854775807"),
            ("cleanup_period", "0 4 * *", "not a cron schedule of 5 or 6 fields nor a period in seconds"),
            ("cleanup_period", "daily", "not a cron schedule of 5 or 6 fields nor a period in seconds"),
            # seconds beyond 2^64 ms: passed as milliseconds, then never due as seconds
            ("cleanup_period", "18446744073709552", "not a cron schedule of 5 or 6 fields nor a period in seconds"),
            ("cleanup_buffer_size", "0", "not a whole number from 1 to 9223372036854775807"))):
        proc = Proc(tmp, "typo%d" % n, TRENDS, table(["varid", "name"], []), [], **{key: value})
        code = proc.proc.wait(timeout=10)
        want = "error: configuration refused: %s: %s=%s: %s" % (os.path.join(proc.root, "config.cfg"), key, value, why)
        check(code == 1 and want in proc.text(), "%s=%s refuses the start: %d %r" % (key, value, code,
                                                                                  proc.text()[-300:]))


def main():
    tmp = tempfile.mkdtemp(prefix="trends_test_")
    procs = []
    try:
        driver = Proc(tmp, "drv_t", DRIVER, table(["name"], [["d0"], ["d1"]]), [])
        procs.append(driver)
        core = Proc(tmp, "core", CORE, table(["name", "nodeid", "varid", "watch", "buffer"],
                                             [["c0", 0, 0, 1, 1], ["c1", 0, 1, 1, 1]],
                                             ["name"], [["drv_t"]]),
                    [{"name": "drv_t", "unix_socket": "../drv_t/test_driver.us", "timeout": 3000}])
        procs.append(core)
        tdir = os.path.join(tmp, "trends", "data")
        trends_proc = Proc(tmp, "trends", TRENDS,
                           table(["varid", "name"], [[0, "t0"], [1, "t1"], [0, "../evil"], [1, "a/b"], [0, "t0"]]),
                           [{"name": "core", "unix_socket": "../core/core.us", "timeout": 500}],
                           trends_dir="data", min_free_space=0, log_push=1, max_answer_rows=MAX_ANSWER_ROWS)
        procs.append(trends_proc)
        drv = Client(driver.sock("test_driver.us"))
        trends, rows = record(trends_proc, drv, tdir)
        writes(trends, tdir)
        bounds(trends_proc, trends, file_rows(os.path.join(tdir, "t0")))
        trends.close()
        trends = restart(trends_proc, drv, tdir, file_rows(os.path.join(tdir, "t0")))
        check(not os.path.exists(os.path.join(tmp, "evil")), "a name with .. stays inside the directory")
        core_killed(core, trends_proc, drv, trends)
        t1, now = os.path.join(tdir, "t1"), int(time.time() * 1000)
        check(trends.call("write", ["t1", now, 8.5, 0]).get("result") is True, "write answers true")
        check(file_rows(t1)[-1][0] != now, "the change waits for its flush period")
        check(trends_proc.stop() == 0, "trends stops cleanly")
        last = file_rows(t1)[-1]
        check((last[0], last[3]) == (now, 8.5), "the stop writes what waits: %r" % (last,))
        drv.close()
        trends.close()
        for p in reversed(procs):
            check(p.stop() == 0, "%s exits cleanly" % os.path.basename(p.root))
        check(len(rows) > 0, "rows were recorded")
        no_core(tmp)
        cleaner_typos(tmp)
    finally:
        for p in procs:
            p.stop()
        shutil.rmtree(tmp, ignore_errors=True)
    finish()


main()
