#!/usr/bin/python3
"""The service runtime in a real daemon: configuration files, errors.json, clean and killed
runs, a second start beside a live one, a port or socket path in use, the disabled mode, the TCP listener with its
allowed-client list and its answer to plain HTTP, a peer service, and served methods and events over the UNIX socket."""
import json
import os
import shutil
import signal
import socket
import stat
import struct
import subprocess
import tempfile
import time

from daemon_util import (BUILD, EMULATOR, Bnry, Daemon, check, finish, free_port, make_dir, set_keys, stop_process,
                         wait_for)

GOLDEN = """enabled=1
cpu_core=0
high_priority=0
poll_interval=100
listen_tcp_port=0
tcp_port=11290
allowed_ip=127.0.0.1
listen_unix_socket=1
unix_socket=test_daemon.us
inactivity_timeout=10000
max_output=8388608
max_memory=33554432
frame_timeout=10000

logger_enabled=0
logger_print=1
logger_write=1
logger_dir=logs
logger_title=test_daemon_log
logger_maxline=256
logger_maxsize=100000
logger_maxfiles=5

log_app=1
log_srv=1
log_api=1
log_rpc=0
log_ws=0
log_http=0
log_bnry=0
log_ns=0
log_data=0"""


def in_order(text, words):
    pos = 0
    for w in words:
        pos = text.find(w, pos)
        if pos < 0:
            return False
    return True


def stamp_of(text, what):
    """Seconds of the day of the first log line containing what."""
    line = next(l for l in text.split("\n") if what.strip("\n") in l and l.endswith(what.strip("\n")))
    h, m, sec = line.split(" ")[2].split(":")
    return int(h) * 3600 + int(m) * 60 + float(sec)


def first_run(tmp):
    root = make_dir(tmp, "first")
    d = Daemon(root)
    check(wait_for(lambda: os.path.exists(os.path.join(root, "errors.json"))), "errors.json written at start")
    for name in ("config.cfg", "config.default"):
        check(open(os.path.join(root, name)).read().strip() == GOLDEN, name + " holds every runtime key in order")
    errors = json.load(open(os.path.join(root, "errors.json")))
    check({"name": "NS_RPC_ERROR_DISCONNECTED", "code": 2450} in errors, "errors.json lists the registered codes")
    check(os.path.exists(os.path.join(root, "running.tmp")), "running.tmp present while running")
    check(d.stop() == 0, "SIGTERM ends with status 0")
    check(not os.path.exists(os.path.join(root, "running.tmp")), "clean stop removes running.tmp")
    check(d.text() == "", "logger_enabled 0 writes no line at all")


def logged_runs(tmp):
    root = make_dir(tmp, "logged")
    set_keys(root, logger_enabled=1)
    d = Daemon(root)
    check(wait_for(lambda: " start" in d.text()), "start logged")
    raw = open(os.path.join(root, "running.tmp"), "rb").read()
    check(len(raw) == 8 and abs(struct.unpack(">Q", raw)[0] - time.time() * 1000) < 60000,
          "running.tmp holds the start time in big-endian milliseconds")
    check(d.stop() == 0, "logged run ends with status 0")
    text = d.text()
    check(in_order(text, ["SRV [---------] init\n", "listen unix socket: test_daemon.us", "hook init", " start\n",
                          "hook start", "hook exit", " stop\n", "hook stop", " free\n", "hook free", " exit\n"]),
          "clean run logs init .. exit and runs the hooks in order: " + text)
    check(stamp_of(text, " stop\n") - stamp_of(text, "hook exit") >= 0.45, "the loop polls on for the exit delay")
    logs = sorted(os.listdir(os.path.join(root, "logs")))
    first = open(os.path.join(root, "logs", logs[0]), "rb").read() if logs else b""
    check(first.startswith(b"\r\n") and b" SRV [---------] init" in first.split(b"\r\n", 2)[1],
          "a run's log opens with a bare empty line before init: %r" % first[:60])

    d = Daemon(root)
    check(wait_for(lambda: " start" in d.text()), "second run started")
    check(d.stop(signal.SIGKILL) == -signal.SIGKILL, "killed")
    check(os.path.exists(os.path.join(root, "running.tmp")), "a killed run leaves running.tmp")
    killed_log = d.text()

    d = Daemon(root)
    check(wait_for(lambda: " start" in d.text()), "run after a crash started")
    check("init | error: previous instance was crashed" in d.text(), "crash reported at init")
    crash = os.path.join(root, "logs", "last_crash_log.txt")
    check(os.path.exists(crash) and killed_log.strip().split("\n")[-1] in open(crash).read(),
          "last_crash_log.txt holds the killed run's log")
    check(d.stop() == 0, "run after a crash stops cleanly")


def run_briefly(root, program, stdout=subprocess.PIPE, stderr=None):
    """A start in root that is expected to end by itself: its status and what it printed (on
    stdout, or stderr when stdout is not kept), killed after 10 s."""
    p = subprocess.Popen(EMULATOR + [os.path.join(root, program)], cwd=root, stdout=stdout, stderr=stderr)
    try:
        out, err = p.communicate(timeout=10)
    except subprocess.TimeoutExpired:
        p.kill()
        out, err = p.communicate()
    return p.returncode, out if stdout == subprocess.PIPE else err


def second_instance(tmp):
    """A second start beside a live daemon is refused and touches nothing: it took the live one's
    running.tmp for a crash's, reported it and removed it, so a real crash later went unseen."""
    root = make_dir(tmp, "second")
    set_keys(root, logger_enabled=1)
    d = Daemon(root)
    running = os.path.join(root, "running.tmp")
    check(wait_for(lambda: " start" in d.text()), "the first instance started")
    mark = open(running, "rb").read()
    rc, out = run_briefly(root, "test_daemon", stderr=subprocess.STDOUT)
    check(rc == 1 and b"already running" in out, "the second start is refused: %r %r" % (rc, out))
    check(os.path.exists(running) and open(running, "rb").read() == mark, "the live instance keeps its running.tmp")
    check(not os.path.exists(os.path.join(root, "logs", "last_crash_log.txt")), "no crash log beside a live instance")
    check(d.stop(signal.SIGKILL) == -signal.SIGKILL, "the first instance killed")
    d = Daemon(root)
    check(wait_for(lambda: " start" in d.text()), "the run after the kill started")
    check("previous instance was crashed" in d.text(), "the crash of the live instance is still seen")
    check(d.stop() == 0, "the run after the kill stops cleanly")


def disabled(tmp):
    root = make_dir(tmp, "disabled")
    set_keys(root, enabled=0, logger_enabled=1)
    d = Daemon(root)
    check(wait_for(lambda: "disabled" in d.text()), "disabled logged")
    check(not os.path.exists(os.path.join(root, "test_daemon.us")), "disabled daemon opens no socket")
    check(d.stop() == 0, "disabled daemon ends with status 0 on SIGTERM")
    check(in_order(d.text(), ["init", "disabled", "free", "exit"]), "disabled run logs free and exit")
    check("start" not in d.text(), "disabled daemon never starts")


def socket_mode(tmp):
    """The UNIX socket is made 0660 whatever the umask: under umask 000 it was open to everyone."""
    root = make_dir(tmp, "socket_mode")
    old = os.umask(0)
    try:
        d = Daemon(root)
    finally:
        os.umask(old)
    path = os.path.join(root, "test_daemon.us")
    check(wait_for(lambda: os.path.exists(path)), "socket made under umask 000")
    mode = stat.S_IMODE(os.stat(path).st_mode) if os.path.exists(path) else None
    check(mode == 0o660, "socket mode under umask 000 is 0660, not %s" % (oct(mode) if mode is not None else None))
    check(d.stop() == 0, "daemon under umask 000 stops")


def early_term(tmp):
    """SIGTERM as soon as the daemon shows itself still stops it cleanly: the handler used to be
    installed only when the main loop began, after the socket was already open."""
    root = make_dir(tmp, "early_term")
    running = os.path.join(root, "running.tmp")
    for run in range(10):
        d = Daemon(root)
        end = time.monotonic() + 5
        while not os.path.exists(running) and time.monotonic() < end:
            pass  # no sleep: the signal has to land right after start-up
        check(d.stop() == 0, "SIGTERM at once ends with status 0, run %d" % run)


def sockets_in(root):
    return [n for n in os.listdir(root) if stat.S_ISSOCK(os.lstat(os.path.join(root, n)).st_mode)]


def refused_start(tmp):
    """A start refused with its message (a port in use, no "core" in "services.json") is no crash:
    it left running.tmp behind, and the next start logged "previous instance was crashed" and
    wrote last_crash_log.txt."""
    root = make_dir(tmp, "refused")
    blocker = socket.socket()
    blocker.bind(("127.0.0.1", 0))
    blocker.listen(1)
    set_keys(root, listen_tcp_port=1, tcp_port=blocker.getsockname()[1], logger_enabled=1)
    d = Daemon(root)
    try:
        rc = d.proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        rc = d.stop()
    check(rc == 1, "a port in use refuses the start with status 1: %r" % rc)
    port = blocker.getsockname()[1]
    check("SRV [---------] ERROR bind port %d: Address already in use" % port in log_files(root),
          "the process log says why the start was refused, not only standard output")
    check(not os.path.exists(os.path.join(root, "running.tmp")), "a refused start removes running.tmp")
    blocker.close()
    d = Daemon(root)
    check(wait_for(lambda: " start" in d.text()), "the start after a refused one runs")
    check("previous instance was crashed" not in d.text(), "a refused start is not reported as a crash")
    check(not os.path.exists(os.path.join(root, "logs", "last_crash_log.txt")), "no crash log after a refused start")
    check(d.stop() == 0, "the start after a refused one stops cleanly")

    # Refused by the program's own init, after the UNIX socket was opened.
    root = os.path.join(tmp, "refused_calc")
    os.mkdir(root)
    shutil.copy(os.path.join(BUILD, "backend", "drv_calc", "drv_calc"), root)
    json.dump([{"name": "other", "unix_socket": "other.us"}], open(os.path.join(root, "services.json"), "w"))
    rc, err = run_briefly(root, "drv_calc", stderr=subprocess.PIPE, stdout=subprocess.DEVNULL)
    check(rc == 1 and b"core" in err, "no core refuses drv_calc's start: %r %r" % (rc, err))
    check(not os.path.exists(os.path.join(root, "running.tmp")), "the refused drv_calc removes running.tmp")
    check(sockets_in(root) == [], "the refused drv_calc removes its socket file: %r" % sockets_in(root))


def refused_files(tmp):
    """A FIFO as config.cfg hung the start for good (a process that never answered); a services.json
    a lenient reader takes made peers of a typo. Each is refused with its reason and place, also
    behind a link, and nothing stands in for the file."""
    for kind in ("fifo", "link_to_fifo", "link_to_dir"):
        root = make_dir(tmp, "refused_cfg_" + kind)
        path = os.path.join(root, "config.cfg")
        if kind == "fifo":
            os.mkfifo(path)
        elif kind == "link_to_fifo":
            os.mkfifo(os.path.join(root, "settings"))
            os.symlink("settings", path)
        else:
            os.symlink(root, path)
        d = Daemon(root)
        try:
            rc = d.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            rc = d.stop(signal.SIGKILL)
        check(rc == 1, "%s config.cfg refuses the start with status 1: %r" % (kind, rc))
        check("error: configuration refused: %s: not a regular file" % path in d.text(),
              "%s config.cfg: the refusal names file and reason: %r" % (kind, d.text()[-300:]))
        check(stat.S_ISFIFO(os.lstat(path).st_mode) if kind == "fifo" else os.path.islink(path),
              "%s config.cfg is left as it was" % kind)
        check(not os.path.exists(os.path.join(root, "running.tmp")), "%s config.cfg: no crash mark" % kind)

    # A typo in a number was read up to the typo ("10O" as 10), a 16-bit key past 16 bits was
    # clamped, "@FILE:" of a FIFO gave its default, a value was cut at a NUL byte, a line starting
    # with NUL bytes was dropped: each is named, nothing runs on them, and neither file is rewritten.
    root = make_dir(tmp, "refused_keys")
    os.mkfifo(os.path.join(root, "other.cfg"))
    set_keys(root, logger_enabled=1, enabled="1O", cpu_core="1MB", poll_interval="", listen_tcp_port="10s",
             logger_maxfiles=70000, tcp_port="@FILE:other.cfg:tcp_port:11290", logger_maxline="25\x006")
    cfg = os.path.join(root, "config.cfg")
    with open(cfg, "a") as f:
        f.write("\n\x00\x00log_app=1")
    written = open(cfg, "rb").read()
    open(os.path.join(root, "config.default"), "w").write("# kept\nenabled=1")
    rc, err = run_briefly(root, "test_daemon", stderr=subprocess.PIPE, stdout=subprocess.DEVNULL)
    want = ["error: configuration refused: %s: %s" % (cfg, line) for line in [
        "line 9: contains a NUL byte",
        "enabled=1O: not a whole number",
        "cpu_core=1MB: not a whole number from -2147483648 to 2147483647",
        "poll_interval=: not a whole number from 1 to 65535",
        "listen_tcp_port=10s: not a whole number",
        "tcp_port=@FILE:other.cfg:tcp_port:11290: %s: not a regular file" % os.path.join(root, "other.cfg"),
        "logger_maxline=25: contains a NUL byte",
        "logger_maxfiles=70000: not a whole number from 0 to 65535"]]
    check(rc == 1 and err.decode().split("\n") == want + [""], "bad keys refuse the start, one line each: %r %r" % (rc, err))
    check(all(" SRV [---------] " + w in log_files(root) for w in want), "the process log names the bad keys too")
    check(" start" not in log_files(root), "the daemon with bad keys does not start")
    check(open(cfg, "rb").read() == written, "a refused start leaves config.cfg as written")
    check(open(os.path.join(root, "config.default")).read() == "# kept\nenabled=1",
          "a refused start leaves config.default as it was")
    check(not os.path.exists(os.path.join(root, "running.tmp")), "bad keys: no crash mark")

    root = make_dir(tmp, "refused_services")
    set_keys(root, logger_enabled=1)
    path = os.path.join(root, "services.json")
    open(path, "w").write("[{'name': 'x', 'unix_socket': 'x.us'}]")
    d = Daemon(root)
    check(wait_for(lambda: " start" in d.text()), "a daemon with a services.json that is not JSON starts")
    check("error: %s: line 1, column 3: invalid JSON" % path in d.text(), "services.json: the error names the place")
    check("connecting x" not in d.text(), "no peer is made of a services.json that is not JSON")
    check(d.stop() == 0, "the daemon with a refused services.json stops cleanly")


def linked_files(tmp):
    """A site keeps its files on another partition and links them into place: config.cfg,
    config.default, an "@FILE:" target and services.json were refused as links (or the peers
    silently dropped). Each is read through its link, the rewrite keeps the links, and a relative
    "@FILE:" path is taken from the executable's directory, not the working one."""
    part = os.path.join(tmp, "partition")
    os.mkdir(part)
    root = make_dir(tmp, "linked")
    other = os.path.join(tmp, "linked_other")
    os.mkdir(other)
    port = free_port()
    open(os.path.join(part, "other.cfg"), "w").write("tcp_port=%d\n" % port)
    open(os.path.join(part, "settings"), "w").write(
        "logger_enabled=1\nlisten_tcp_port=1\ntcp_port=@FILE:../linked_other/config.cfg:tcp_port:1\n")
    open(os.path.join(part, "defaults"), "w").write("poll_interval=50\n")
    json.dump([{"name": "far", "unix_socket": "nowhere.us", "timeout": "2000"}],
              open(os.path.join(part, "services.json"), "w"))
    for link, to in (("linked/config.cfg", "settings"), ("linked/config.default", "defaults"),
                     ("linked_other/config.cfg", "other.cfg"), ("linked/services.json", "services.json")):
        os.symlink(os.path.join("..", "partition", to), os.path.join(tmp, link))
    out = os.path.join(root, "out.txt")
    with open(out, "w") as f:  # started from another directory, as run.sh starts every daemon
        p = subprocess.Popen(EMULATOR + [os.path.join(root, "test_daemon")], cwd=tmp, stdout=f,
                             stderr=subprocess.STDOUT)
    text = lambda: open(out).read()
    check(wait_for(lambda: " start" in text()), "a daemon whose files are links starts: %r" % text()[-300:])
    check("listen tcp port: %d" % port in text(), "the @FILE target through ../ and a link gives its port")
    check("connecting far on nowhere.us" in text(), "services.json through a link gives its peer")
    check(stop_process(p) == 0, "the linked daemon stops")
    for name in ("config.cfg", "config.default", "services.json"):
        check(os.path.islink(os.path.join(root, name)), name + " is still a link after the rewrite")
    settings = open(os.path.join(part, "settings")).read()
    check("tcp_port=@FILE:../linked_other/config.cfg:tcp_port:1\n" in settings and settings.endswith("\n"),
          "the rewrite lands in the linked file and ends in a newline: %r" % settings[-80:])
    check("poll_interval=50\n" in open(os.path.join(part, "defaults")).read(), "config.default rewritten in place")


def meanings(tmp):
    """Values the rules give a meaning refused the start: a switch of any non-zero number is on,
    the logger's keys read their bits, a negative cpu_core pins nothing. A line appended with
    echo after a start stays a line, a key given twice says which line counts, and an unknown key
    is said."""
    root = make_dir(tmp, "meanings")
    set_keys(root, enabled=2, cpu_core=-1, high_priority=0, listen_unix_socket=2, logger_enabled=3,
             logger_print=5, logger_write=3, log_app=2, log_srv=3)
    d = Daemon(root)
    check(wait_for(lambda: " start" in d.text()), "the daemon with such values starts: %r" % d.text()[-300:])
    check("attach process to cpu core #-1 - ok" in d.text(), "cpu_core -1 pins nothing and says ok")
    check(os.path.exists(os.path.join(root, "test_daemon.us")), "listen_unix_socket 2 listens")
    check(any(n.startswith("test_daemon_log") for n in os.listdir(os.path.join(root, "logs"))),
          "logger_enabled 3 and logger_write 3 write the log")
    check(d.stop() == 0, "the daemon with such values stops")
    cfg = os.path.join(root, "config.cfg")
    check(open(cfg).read().endswith("\n"), "config.cfg ends in a newline")
    with open(cfg, "a") as f:
        f.write("logger_maxfiles=7\nlog_srv=0\nlogger_maxfile=9\n[grp]\nlog_api=0\n")
    lines = open(cfg).read().split("\n")
    if "logger_maxfiles=5" not in lines:
        check(False, "config.cfg was rewritten by the start")
        return
    first, again, typo = lines.index("logger_maxfiles=5") + 1, len(lines) - 5, len(lines) - 3
    d = Daemon(root)
    check(wait_for(lambda: " start" in d.text()), "the daemon with appended lines starts (no glued line)")
    check(d.stop() == 0, "the daemon with appended lines stops")
    note = "warning: configuration: %s: line %d: logger_maxfiles given again, not used: line %d counts" % (
        cfg, again, first)
    check(d.text().count(note) == 1, "a key given twice says which line counts, once: %r" % d.text()[:400])
    check("log_srv given again" in d.text() and note in log_files(root), "each repeat is said, in the log too")
    # A misspelt key, or one under a group, was dropped by the rewrite without a word.
    for unknown in ("line %d: unknown key logger_maxfile, not used (nearest known: logger_maxfiles)" % typo,
                    "line %d: unknown key log_api in [grp], not used (nearest known: log_api)" % (typo + 2)):
        said = "warning: configuration: %s: %s" % (cfg, unknown)
        check(d.text().count(said) == 1 and said in log_files(root),
              "an unknown key is said once, in the log too: %r" % d.text()[:600])
    text = open(cfg).read()
    check("log_data=0\n" in text and "logger_maxfiles=5\n" in text and "log_srv=3\n" in text,
          "the lines that count are kept: %r" % text[-120:])
    check("logger_maxfile=" not in text and "[grp]" not in text, "the unknown lines are dropped: %r" % text[-120:])


def log_files(root):
    logs = os.path.join(root, "logs")
    return "".join(open(os.path.join(logs, n), errors="replace").read() for n in sorted(os.listdir(logs)))


def unix_in_use(tmp):
    """A second daemon on the UNIX socket path of a live one (from another directory, without TCP)
    logged "start" and ran where nobody could reach it: it is refused with status 1 and the
    reason in its log, and the live one keeps its socket. A socket file left by a killed daemon
    does not stop the next start."""
    first = make_dir(tmp, "unix_first")
    path = os.path.join(first, "test_daemon.us")
    a = Daemon(first)
    check(wait_for(lambda: os.path.exists(path)), "the first daemon listens")
    second = make_dir(tmp, "unix_second")
    set_keys(second, unix_socket=path, logger_enabled=1)
    rc, out = run_briefly(second, "test_daemon", stderr=subprocess.STDOUT)
    reason = "ERROR bind unix socket %s: Address already in use" % path
    check(rc == 1 and reason.encode() in out, "a socket path in use refuses the start with status 1: %r %r" % (rc, out))
    check(reason in log_files(second) and " start" not in log_files(second), "the log names the reason, no start")
    check(not os.path.exists(os.path.join(second, "running.tmp")), "the refused start removes its running.tmp")
    c = Bnry(path)
    try:
        check(c.call(1, "echo", [1]).get("result") == [1], "the live daemon keeps its socket and answers")
    finally:
        c.close()
    check(a.stop(signal.SIGKILL) == -signal.SIGKILL, "the first daemon killed")
    check(os.path.exists(path), "the killed daemon left its socket file")
    b = Daemon(second)
    check(wait_for(lambda: " start" in b.text()), "a stale socket file does not stop the next start")
    c = Bnry(path, 5)
    try:
        check(c.call(1, "echo", [2]).get("result") == [2], "the new daemon answers on the path")
    finally:
        c.close()
    check(b.stop() == 0, "the new daemon stops")


def ws_upgrade(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=2) as s:
            s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")
            return s.recv(64)
    except OSError:
        return b""


def plain_http(port):
    """The whole answer to a plain GET that asks to close, read until the daemon closes."""
    out = b""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
            s.sendall(b"GET /index.html HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            while True:
                piece = s.recv(4096)
                if not piece:
                    return out
                out += piece
    except OSError:
        return b"timed out or refused after: " + out


def tcp_listener(tmp):
    for allowed, served in (("127.0.0.1", True), ("10.9.8.7", False)):
        root = make_dir(tmp, "tcp_" + allowed)
        port = free_port()
        set_keys(root, listen_tcp_port=1, tcp_port=port, allowed_ip=allowed, logger_enabled=1)
        d = Daemon(root)
        check(wait_for(lambda: " start" in d.text()), "tcp daemon started")
        check("listen tcp port: %d" % port in d.text(), "TCP listener logged")
        check(ws_upgrade(port).startswith(b"HTTP/1.1 101") == served, "allowed_ip %s decides who is served" % allowed)
        if served:
            answer = plain_http(port)
            check(answer.startswith(b"HTTP/1.1 404 ") and answer.endswith(b"\r\n\r\nNot Found"),
                  "a plain HTTP request is answered 404 and the connection closed: %r" % answer)
        check(d.stop() == 0, "tcp daemon stops")


def peer(tmp):
    server = make_dir(tmp, "server")
    s = Daemon(server)
    check(wait_for(lambda: os.path.exists(os.path.join(server, "test_daemon.us"))), "server socket open")
    client = make_dir(tmp, "client")
    core = min(os.sched_getaffinity(0))  # a core this machine lets us use
    set_keys(client, logger_enabled=1, cpu_core=core + 1, high_priority=1)
    peers = [{"name": "server", "unix_socket": os.path.join(server, "test_daemon.us")},
             {"name": "off", "enabled": 0}]
    json.dump(peers, open(os.path.join(client, "services.json"), "w"))
    c = Daemon(client)
    check(wait_for(lambda: "service connected: server" in c.text()), "peer from services.json connects")
    check("attach process to cpu core #%d - ok" % (core + 1) in c.text(), "cpu_core N pins to core N - 1")
    check(os.sched_getaffinity(c.proc.pid) == {core}, "pinned process runs on that core only")
    check("set high priority - " in c.text(), "priority change reported")
    check("connecting services" in c.text() and "connecting off" not in c.text(), "disabled peer is not connected")
    check(s.stop() == 0, "server stops")
    check("hook connect server" in c.text(), "connect hook gets its entry")
    check(wait_for(lambda: "service disconnected: server" in c.text()), "peer loss logged")
    check(wait_for(lambda: "hook disconnect server" in c.text()), "disconnect hook gets its entry")
    check(c.stop() == 0, "client stops")


def served(tmp):
    root = make_dir(tmp, "served")
    d = Daemon(root)
    path = os.path.join(root, "test_daemon.us")
    check(wait_for(lambda: os.path.exists(path)), "served daemon socket open")
    c = Bnry(path, 5)
    try:
        # The late answer is asked for first: the echo must not wait behind it.
        start = time.monotonic()
        c.send({"jsonrpc": "2.0", "id": 1, "method": "later", "params": {"ms": 400}})
        params = {"a": [1, "x", None], "b": {"c": 2.5}}
        c.send({"jsonrpc": "2.0", "id": 2, "method": "echo", "params": params})
        first = c.recv()
        check(first.get("id") == "2" and first.get("result") == params, "echo answers its params: %r" % first)
        late = c.recv()
        check(late.get("id") == "1" and late.get("result") == "done", "later answers done: %r" % late)
        check(time.monotonic() - start >= 0.35, "later answers only after its delay")
        for i, bad in enumerate(({"ms": -1}, {"ms": "x"}, {}), 3):
            c.send({"jsonrpc": "2.0", "id": i, "method": "later", "params": bad})
            resp = c.recv()
            check(resp.get("id") == str(i) and resp.get("error", {}).get("code") == 2456,
                  "later refuses %r with the params error: %r" % (bad, resp))

        # A caller that leaves before its late answer is due: the answer is dropped, nothing else.
        gone = Bnry(path)
        gone.send({"jsonrpc": "2.0", "id": 1, "method": "later", "params": {"ms": 100}})
        gone.close()

        c.send({"jsonrpc": "2.0", "id": 9, "method": "subscribe", "params": {"event": "tick"}})
        resp = c.recv()
        check(resp.get("id") == "9" and resp.get("result") == {"events": ["tick"]}, "tick subscribed: %r" % resp)
        counts = []
        for _ in range(3):
            n = c.recv()
            p = n.get("params", {})
            check(n.get("method") == "subscription" and p.get("event") == "tick", "tick notification: %r" % n)
            counts.append(p.get("data", {}).get("count"))
        check(all(isinstance(x, int) for x in counts) and counts == sorted(set(counts)),
              "tick counter rises: %r" % counts)
        check(d.proc.poll() is None, "daemon survives a late answer to a closed connection")
    except (OSError, EOFError, ValueError) as e:
        check(False, "served methods over the UNIX socket: %r" % e)
    finally:
        c.close()
    check(d.stop() == 0, "served daemon stops")


def main():
    tmp = tempfile.mkdtemp(prefix="service_test_")
    try:
        for step in (first_run, logged_runs, second_instance, refused_start, refused_files, linked_files, meanings,
                     unix_in_use, disabled,
                     socket_mode, early_term, tcp_listener, peer, served):
            step(tmp)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    finish()


main()
