#!/usr/bin/python3
"""The example gateway (system_test's installed tree) under faults that system_test does not make:
- every daemon SIGKILLed in turn at a random moment while the device's level changes every 20 ms,
  a client writes the setpoint through core and a Modbus client reads bus_export: the others keep
  serving, the killed one comes back and values flow again, and no trend file is damaged;
- drv_calc, whose counter changes and is saved all the time, killed again and again at random
  moments: it always comes back with a count no older than one it had saved;
- a full disk (tmpfs mounts) under the values and trend files of core, drv_calc and trends, then
  under their logs as well: every daemon keeps serving without spinning, the failures are logged
  while the logs can be written, and once there is room again rows and values are stored and no
  file is damaged. Without the right to mount this part prints a SKIP line.
FAULTS_SEED repeats a run's random moments."""
import errno
import glob
import os
import random
import signal
import subprocess
import tempfile
import threading
import time
import traceback

import system_test as st
from daemon_util import check, finish_keeping, wait_for
from gateway_util import Client, mbpoll, status

# Variables of the example project's first tank, as builder names them.
LEVEL, VOLUME, SETPOINT, COUNT = "P1_N1_tank_level", "P1_N1_tank_volume", "P1_N1_setpoint", "P1_N1_level_changes"
SPARE = "P1_N1_pump_run"  # a coil that does not change: its trend takes rows written through trends
SEED = int(os.environ.get("FAULTS_SEED", time.time_ns() % 1000000))
rng = random.Random(SEED)


class Load(threading.Thread):
    """In a thread of its own: the level's raw register written at the device every 20 ms and the
    setpoint written through core every 100 ms, both held while paused."""

    def __init__(self, gw):
        super().__init__(daemon=True)
        from pymodbus.client import ModbusTcpClient
        self.gw, self.dev, self.core = gw, ModbusTcpClient("127.0.0.1", port=gw.dev_port, timeout=1), None
        self.paused = self.stopping = False
        self.writes = self.sets = 0
        self.start()

    def set_point(self, value):
        try:
            if self.core is None:
                self.core = Client(self.gw.sock("core"), 0.5)
            if self.core.call("set", {"var": SETPOINT, "value": value}, 1).get("result") is True:
                self.sets += 1
                return
        except (OSError, EOFError, ValueError):  # core was killed: connect again next time
            pass
        if self.core:
            self.core.close()
        self.core = None

    def run(self):
        i = 0
        while not self.stopping:
            if not self.paused:
                try:
                    if not self.dev.write_register(0, 100 + i * 37 % 800, slave=1).isError():
                        self.writes += 1
                except Exception:  # pymodbus reports a refused connection in several ways
                    pass
                if i % 5 == 0:
                    self.set_point(11 + i % 9)
                i += 1
            time.sleep(0.02)

    def close(self):
        self.stopping = True
        self.join(5)
        self.dev.close()
        if self.core:
            self.core.close()


def answers(gw, name):
    try:
        c = Client(gw.sock(name), 2)
    except OSError:
        return False
    try:
        return "result" in c.call("api", {}, 3)
    except (OSError, EOFError, ValueError):
        return False
    finally:
        c.close()


def flowing(gw):
    """core's level takes new values from the device, and bus_export's reader gets new images."""
    c, seen = Client(gw.sock("core"), 2), set()
    try:
        return wait_for(lambda: seen.add(status(c, LEVEL).get(LEVEL)) or len(seen) >= 3, 8)
    finally:
        c.close()


def serving(gw, mb, why, skip=()):
    for other in st.DAEMONS:
        if other not in skip:
            check(answers(gw, other), "%s: %s answers" % (why, other))
    check(flowing(gw), "%s: the device's level keeps reaching core" % why)
    good = mb.good
    check(wait_for(lambda: mb.good > good + 3, 5), "%s: bus_export keeps answering its Modbus client" % why)


def kills_under_load(gw, mb):
    for name in st.DAEMONS:
        prog = gw.progs[name]
        time.sleep(rng.uniform(0.2, 0.8))
        prog.stop(signal.SIGKILL)
        for other in st.DAEMONS:
            if other != name:
                check(answers(gw, other), "%s killed under load: %s still answers" % (name, other))
        prog.start()
        check(wait_for(lambda: st.accepts(prog.sock), 8), "%s restarted" % name)
        serving(gw, mb, "after %s's restart under load" % name)
        if name == "trends":
            n = len(st.history(prog, LEVEL))
            check(wait_for(lambda: len(st.history(prog, LEVEL)) > n, 5), "the restarted trends records again")


def settled(gw, load, mb):
    """With the load held: a last level and setpoint reach every daemon and the trend."""
    load.paused = True
    time.sleep(0.1)
    check(load.writes > 100 and load.sets > 10, "the load ran: %d writes, %d sets" % (load.writes, load.sets))
    check(mbpoll(gw.dev_port, 0, 770) == 770, "raw 770 written at the device")
    core = Client(gw.sock("core"))
    check(core.call("set", {"var": SETPOINT, "value": 15}).get("result") is True, "setpoint 15 set through core")
    st.settles(core, LEVEL, (77, 0))
    st.settles(core, VOLUME, (38.5, 0))
    core.close()
    check(wait_for(lambda: mbpoll(gw.dev_port, 9) == 150, 5), "the setpoint reaches the device as raw 150")
    check(wait_for(lambda: (mb.image() or ())[:2] == (77.0, 38.5), 5),
          "bus_export serves the last values: %r" % (mb.image(),))
    trends = gw.progs["trends"]
    hist = []
    check(wait_for(lambda: hist.__setitem__(slice(None), st.history(trends, LEVEL)) or hist[-1:] == [77], 5),
          "trends recorded the last level: %r" % hist[-3:])
    check(len(hist) > 20, "trends recorded the changing level: %d rows" % len(hist))


def calc_count(gw):
    """drv_calc's own (time, value) of its counter, or None."""
    try:
        c = Client(gw.sock("drv_calc"), 2)
    except OSError:
        return None
    try:
        r = (c.call("status", {"vars": [COUNT]}, 3).get("result") or [[]])[0]
    except (OSError, EOFError, ValueError):
        r = []
    finally:
        c.close()
    return (r[1], r[2]) if len(r) >= 3 and isinstance(r[2], (int, float)) else None


def calc_kill(gw, load, why):
    """The counter read, at least two saves let pass, drv_calc killed at a random moment of its
    saving: the restarted drv_calc counts on from no less than what was read."""
    prog = gw.progs["drv_calc"]
    load.paused = False
    got = [None]
    check(wait_for(lambda: got.__setitem__(0, calc_count(gw)) or got[0], 5), "%s: drv_calc counts" % why)
    before = got[0][1]
    time.sleep(rng.uniform(0.25, 0.45))  # the save interval is 100 ms
    prog.stop(signal.SIGKILL)
    load.paused = True  # the count then stays what the file holds
    prog.start()
    ok = wait_for(lambda: got.__setitem__(0, calc_count(gw)) or got[0], 8)
    check(ok and got[0][1] >= before, "%s: drv_calc comes back with at least %r: %r" % (why, before, got[0]))
    load.paused = False


def values_files_sound(gw, why):
    bad = glob.glob(os.path.join(gw.prefix, "**", "*.bad"), recursive=True)
    check(not bad, "%s: no values file was found damaged: %r" % (why, bad))
    for name in ("core", "drv_calc"):  # their log lines are echoed into their output too
        check("error: KVDB" not in gw.progs[name].text(), "%s: %s opened its values without an error" % (why, name))


def log_files(gw, name):
    d = gw.keys.get(name, {}).get("logger_dir") or os.path.join(gw.prefix, "apps", name, "logs")
    return sorted(glob.glob(os.path.join(d, "*")))


def log_text(gw, name):
    return "".join(open(f, errors="replace").read() for f in log_files(gw, name))


def cpu_seconds(prog):
    with open("/proc/%d/stat" % prog.proc.pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def no_spin(gw, why, seconds=2.0):
    """No daemon burns a core while the disk is full (a retry loop without a pause would)."""
    before = {n: cpu_seconds(p) for n, p in gw.progs.items()}
    time.sleep(seconds)
    used = {n: round(cpu_seconds(p) - before[n], 2) for n, p in gw.progs.items()}
    print("%s: CPU seconds in %g s: %r" % (why, seconds, used))
    check(all(u < seconds / 2 for u in used.values()), "%s: no daemon spins: %r" % (why, used))


def alive(gw, why):
    dead = {n: p.proc.returncode for n, p in gw.progs.items() if p.proc.poll() is not None}
    check(not dead, "%s: every daemon runs: %r" % (why, dead))


def mount_tmpfs(path, size):
    os.makedirs(path)
    r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%s,mode=0700" % size, "tmpfs", path],
                       capture_output=True, text=True, timeout=10)
    return r.returncode == 0 or print("mount %s: %s" % (path, r.stderr.strip()))


def umount(path):
    if subprocess.run(["umount", path], capture_output=True, timeout=10).returncode != 0:
        subprocess.run(["umount", "-l", path], capture_output=True, timeout=10)


def fill(disk):
    """Fills the file system to its last page; the filler is removed to give the room back."""
    fd = os.open(os.path.join(disk, "filler"), os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o600)
    try:
        for block in (1 << 16, 4096, 512):
            for _ in range(1 << 16):
                try:
                    os.write(fd, bytes(block))
                except OSError as e:
                    if e.errno != errno.ENOSPC:
                        raise
                    break
    finally:
        os.close(fd)


def rows(tdir, name):
    path = os.path.join(tdir, name)
    return os.path.getsize(path) // 16 if os.path.exists(path) else 0


def rows_past_a_page(gw):
    """A file grows into a new page only every 256 rows: rows are written to pump_run through
    trends' "write" until its file needs one more page than the full disk has."""
    c, t0 = Client(gw.sock("trends")), int(time.time() * 1000)
    try:
        for i in range(300):
            c.send({"jsonrpc": "2.0", "id": "w%d" % i, "method": "write", "params": [SPARE, t0 + i, 1000 + i, 0]})
        c.until(lambda: len(c.answers) >= 300, 10)
    finally:
        c.close()
    taken = [a for a in c.answers.values() if "result" in a]
    check(len(taken) == 300, "trends takes written rows: %d of 300" % len(taken))


def with_gateway(tmp, name, keys, body):
    """The example gateway with the load and a bus_export reader running: body(gw, load, mb)."""
    gw = st.System(os.path.join(tmp, name), keys)
    load = mb = None
    try:
        gw.start()
        load, mb = Load(gw), st.Reader(gw.mb_port)
        check(wait_for(lambda: load.writes > 20, 5), "%s: the load runs" % name)
        body(gw, load, mb)
    except Exception as e:
        traceback.print_exc()
        check(False, "%s raised %r" % (name, e))
    finally:
        for t in (load, mb):
            if t:
                t.close()
        gw.close()
    st.clean_exit(gw)


def under_load(tmp):
    def body(gw, load, mb):
        kills_under_load(gw, mb)
        for k in range(8):
            calc_kill(gw, load, "drv_calc kill %d" % k)
        values_files_sound(gw, "after the kills")
        settled(gw, load, mb)
        st.trend_files(gw)
    with_gateway(tmp, "load", {"drv_calc": {"values_save_interval": 100}}, body)


def full_disk(tmp):
    data, logs = os.path.join(tmp, "data_disk"), os.path.join(tmp, "log_disk")
    mounted = [d for d, size in ((data, "4m"), (logs, "2m")) if mount_tmpfs(d, size)]
    try:
        if len(mounted) < 2:
            print("SKIP: full disk: tmpfs cannot be mounted here")
            return
        tdir = os.path.join(data, "trends")
        os.makedirs(tdir)
        keys = {n: {"logger_dir": os.path.join(logs, n)} for n in ("core", "drv_netbus", "drv_calc", "trends")}
        keys["core"].update(save_values=1, values_file=os.path.join(data, "core.kvdb"), values_save_interval=100)
        keys["drv_calc"].update(values_file=os.path.join(data, "drv_calc.kvdb"), values_save_interval=100)
        keys["trends"].update(trends_dir=tdir, min_free_space=0)
        with_gateway(tmp, "full", keys, lambda gw, load, mb: disks_fill(gw, load, mb, data, logs))
    finally:
        for d in mounted:
            umount(d)


def disks_fill(gw, load, mb, data, logs):
    tdir = os.path.join(data, "trends")
    check(wait_for(lambda: rows(tdir, LEVEL) > 5, 8), "trends writes on the small disk")

    fill(data)
    time.sleep(1)
    serving(gw, mb, "values and trends disk full")
    no_spin(gw, "values and trends disk full")
    rows_past_a_page(gw)
    check(wait_for(lambda: "No space left on device" in log_text(gw, "trends"), 5), "trends logs its failed writes")
    check(wait_for(lambda: "save failed" in log_text(gw, "drv_calc"), 5), "drv_calc logs its failed saves")
    full_rows = rows(tdir, LEVEL)

    fill(logs)
    time.sleep(1)
    serving(gw, mb, "every disk full")
    no_spin(gw, "every disk full")
    alive(gw, "every disk full")

    for d in (data, logs):
        os.remove(os.path.join(d, "filler"))
    check(wait_for(lambda: rows(tdir, LEVEL) > full_rows + 5, 5), "trends appends rows again")
    text = [""]
    check(wait_for(lambda: text.__setitem__(0, log_text(gw, "drv_calc")) or
                   text[0].rfind("] saved") > text[0].rfind("save failed"), 5), "drv_calc saves again")
    calc_kill(gw, load, "room again")
    core = gw.progs["core"]
    core.stop(signal.SIGKILL)
    core.start()
    check(wait_for(lambda: st.accepts(core.sock), 8), "core restarted after the full disk")
    serving(gw, mb, "core restarted after the full disk")
    settled(gw, load, mb)
    st.trend_files(gw, tdir)
    values_files_sound(gw, "after the full disk")


def main():
    print("FAULTS_SEED=%d" % SEED)
    tmp = tempfile.mkdtemp(prefix="faults_test_")
    for part in (under_load, full_disk):
        start = time.monotonic()
        part(tmp)
        print("%s: %.1f s" % (part.__name__, time.monotonic() - start))
    finish_keeping(tmp)


main()
