#!/usr/bin/python3
"""The console against the test daemon over the UNIX socket and WebSocket: output and exit status
for results, error answers, time-outs and usage errors, parameters from the command line, its
configuration files and log, colouring, the terminal spinner, a peer that drops the connection
after it got the request, output that cannot be written, parameters named twice and the close
frame a WebSocket peer gets."""
import base64
import errno
import hashlib
import json
import os
import pty
import shutil
import socket
import struct
import subprocess
import tempfile
import threading
import time

from daemon_util import BUILD, DAEMON, check, finish, free_port, stop_process, wait_for

CONSOLE = os.path.join(BUILD, "backend", "callcon", "callcon")
REQUEST_TIMEOUT_MS = 1500

CONFIG = """url=unix://warden.us
# usage=<string>
# exe=<string>
# run=<string>
connect_timeout=300
request_timeout=%d
routine_interval=80

logger_enabled=%d
logger_print=0
logger_dir=logs
logger_title=callcon
logger_maxsize=100000
logger_maxfiles=10

log_app=1
log_rpc=1
log_ns=0"""

def port_open(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


def make_dir(parent, name, exe, config):
    root = os.path.join(parent, name)
    os.mkdir(root)
    shutil.copy(exe, root)
    open(os.path.join(root, "config.cfg"), "w").write(config)
    return root


def console_dir(parent, name, logger=0):
    return make_dir(parent, name, CONSOLE, "request_timeout=%d\nlogger_enabled=%d\n" % (REQUEST_TIMEOUT_MS, logger))


def run(root, args, seconds=10):
    start = time.monotonic()
    r = subprocess.run([os.path.join(root, "callcon")] + args, capture_output=True, text=True, timeout=seconds)
    return r.returncode, r.stdout, r.stderr, time.monotonic() - start


USAGE = "\nUsage: callcon {<url>|<port>} <method>[=<value> | <param1>=<value1>"
USAGE_CONFIGURED = "\nUsage: callcon <method>[=<value> | <param1>=<value1>"


def table(root, target):
    cases = [
        # args, status, output (a text ending in "..." is a prefix)
        (["echo", "a=1", "b=x y", "appdir=/nowhere"], 0, "RESULT: {\n  a: 1\n  b: x y\n}\n"),
        (["appdir=/nowhere", "echo=5"], 0, "RESULT: 5\n"),
        (["@echo=5"], 0, '{"result":"5"}\n'),
        (["@echo", "x"], 0, '{"result":"x"}\n'),
        (["@echo", "x", "y"], 0, '{"result":{}}\n'),
        (["@echo", "x", "v=1"], 0, '{"result":{"v":"1"}}\n'),
        (["@echo"], 0, '{"result":null}\n'),
        (["@echo", 'q="a\\b"'], 0, '{"result":{"q":"\\"a\\\\b\\""}}\n'),
        (["later", "ms=100"], 0, "RESULT: done\n"),
        (["nosuch"], 1, "ERROR: {\n  code: 2455\n  message: NS_RPC_ERROR_METHOD\n  data: nosuch\n}\n"),
        (["@later", "ms=-1"], 1, '{"error":{"code":2456,"message":"NS_RPC_ERROR_PARAMS"}}\n'),
        (["later", "ms=5000"], 1, "ERROR: Timeout\n"),
        (["@later", "ms=5000"], 1, "ERROR: Timeout\n"),
        (["echo=5", "x"], 2, USAGE + "..."),
        (["@"], 2, USAGE + "..."),
        ([], 2, USAGE + "..."),
    ]
    for args, status, out in cases:
        rc, stdout, stderr, took = run(root, [target] + args)
        what = "%s %s" % (target, " ".join(args))
        check(rc == status, "%s: status %r, wanted %d" % (what, rc, status))
        matched = stdout.startswith(out[:-3]) if out.endswith("...") else stdout == out
        check(matched, "%s: output %r, wanted %r" % (what, stdout, out))
        check(stderr == "", "%s: nothing on standard error: %r" % (what, stderr))
        if out == "ERROR: Timeout\n":
            check(took < REQUEST_TIMEOUT_MS / 1000 + 1.5, "%s: time-out after about request_timeout: %.1fs" % (what, took))


def other_targets(root, port):
    for args, status, out in (
        ([], 2, USAGE_CONFIGURED),
        (["appdir=/x"], 2, USAGE_CONFIGURED),
        (["99999", "echo"], 2, USAGE),
        (["0", "echo"], 2, USAGE),
        (["ws://", "echo"], 2, USAGE),
    ):
        rc, stdout, _, _ = run(root, args)
        check(rc == status and stdout.startswith(out), "%r: usage %d, got %r %r" % (args, status, rc, stdout))
    # A socket path no connect can reach is a usage error at once, not a wait for the deadline.
    long = "unix://" + "s" * 108
    for args, err in ((["unix://", "echo"], "callcon: unix://: no socket path\n"),
                      ([long, "echo"], "callcon: %s: socket path longer than 107 bytes\n" % long)):
        rc, stdout, stderr, took = run(root, args)
        check(rc == 2 and stdout.startswith(USAGE) and stderr == err and took < 3,
              "%r: usage error at once: %r %r %r %.1fs" % (args[0][:20], rc, stdout, stderr, took))
    # No TLS in the build: the layer gives up at once, and that is not a success.
    rc, stdout, stderr, took = run(root, ["wss://127.0.0.1:%d" % port, "echo"])
    check(rc == 1 and stdout == "" and "ERROR: To connect SSL compile app with OPENSSL!" in stderr and took < 3,
          "wss target fails with the TLS message: %r %r %r" % (rc, stdout, stderr))
    # Nobody listening: the client keeps reconnecting until the deadline, then names the last
    # connect failure instead of a bare "Timeout".
    closed = free_port()
    for target, why in (("unix://" + os.path.join(root, "none.us"), "No such file or directory"),
                        ("ws://127.0.0.1:%d" % closed, "Connection refused"), (str(closed), "Connection refused")):
        rc, stdout, _, took = run(root, [target, "echo"])
        url = target if "://" in target else "ws://127.0.0.1:" + target
        check(rc == 1 and stdout == "ERROR: Timeout, no connection to %s: %s\n" % (url, why)
              and took < REQUEST_TIMEOUT_MS / 1000 + 1.5, "%s: times out naming the cause: %r %r %.1f"
              % (target, rc, stdout, took))


def configuration_and_log(tmp, sock):
    root = console_dir(tmp, "logged", logger=1)
    rc, stdout, _, _ = run(root, ["unix://" + sock, "echo", "k=v"])
    check(rc == 0 and stdout == "RESULT: {\n  k: v\n}\n", "logged run answers: %r %r" % (rc, stdout))
    for name in ("config.cfg", "config.default"):
        text = open(os.path.join(root, name)).read()
        want = CONFIG % ((REQUEST_TIMEOUT_MS, 1) if name == "config.cfg" else (10000, 0)) + "\n"
        check(text == want, "%s holds every key in order: %r" % (name, text))
    logs = os.listdir(os.path.join(root, "logs"))
    text = open(os.path.join(root, "logs", logs[0])).read() if len(logs) == 1 else ""
    pos = 0
    for line in (" APP | init", " APP | start", " APP | connect to unix://" + sock, " RPC | ", " APP | connected",
                 ' APP | request: {"k":"v"}', " APP | stop"):
        pos = text.find(line, pos)
        check(pos >= 0, "log has %r in order: %r" % (line, text))
        pos = max(pos, 0)


def bad_keys(tmp, sock):
    """A time-out of "3OO" was read as 3 ms and one of 0 timed out at once: the request is not
    sent, and the refused run rewrites neither file. A misspelt key is said as well."""
    text = "# mine\nconnect_timeout=3OO\nrequest_timeout=0\nrequest_timout=5\n"
    root = make_dir(tmp, "bad_keys", CONSOLE, text)
    rc, stdout, stderr, _ = run(root, ["unix://" + sock, "echo=1"])
    cfg = os.path.join(root, "config.cfg")
    want = "warning: configuration: %s: line 4: unknown key request_timout, not used (nearest known: " \
           "request_timeout)\n" % cfg
    want += "".join("error: configuration refused: %s: %s: not a whole number from 1 to 65535\n" % (cfg, kv)
                    for kv in ("connect_timeout=3OO", "request_timeout=0"))
    check(rc == 2 and stdout == "" and stderr == want, "bad keys refuse the request: %r %r %r" % (rc, stdout, stderr))
    check(open(cfg).read() == text, "config.cfg stays as written, comment included")
    check(not os.path.exists(os.path.join(root, "config.default")), "no config.default is written")


def run_command(tmp, sock):
    """"run" starts the program named by "exe" only when no such process is running."""
    for name, exe, started in (("absent", "no_such_prog_x", True), ("present", "test_daemon", False)):
        root = console_dir(tmp, "run_" + name)
        marker = os.path.join(root, "ran")
        with open(os.path.join(root, "config.cfg"), "a") as f:
            f.write("exe=%s\nrun=touch '%s'\n" % (exe, marker))
        rc, stdout, _, _ = run(root, ["unix://" + sock, "echo=1"])
        check(rc == 0 and stdout == "RESULT: 1\n", "run_%s answers: %r %r" % (name, rc, stdout))
        check(os.path.exists(marker) == started, "run command %s when %s is %s" %
              ("started" if started else "not started", exe, name))


def colors(tmp, sock):
    root = console_dir(tmp, "colored")
    rules = [{"line": "*fail*", "color": 9},
             {"method": ["nope", "other"], "color": 2},
             {"result": "RESULT: {", "line": "}", "color": 4},
             {"line": {"x": 1}, "color": 3}]
    json.dump(rules, open(os.path.join(root, "colors.json"), "w"))
    rc, stdout, _, _ = run(root, ["unix://" + sock, "echo", "a=ok", "b=failed"])
    want = "RESULT: {\n  a: ok\n\33[1;31m  b: failed\33[0m\n\33[0;34m}\33[0m\n"
    check(rc == 0 and stdout == want, "colors.json colours matching lines only: %r" % stdout)
    open(os.path.join(root, "colors.json"), "w").write("{not json")
    rc, stdout, _, _ = run(root, ["unix://" + sock, "echo", "b=failed"])
    check(rc == 0 and stdout == "RESULT: {\n  b: failed\n}\n", "a broken colors.json colours nothing: %r" % stdout)


def spinner(root, sock):
    """On a terminal the wait shows the spinner and the answer line erases it."""
    master, slave = pty.openpty()
    p = subprocess.Popen([os.path.join(root, "callcon"), "unix://" + sock, "later", "ms=400"], stdout=slave,
                         stderr=subprocess.DEVNULL)
    os.close(slave)
    out = b""
    end = time.monotonic() + 10
    while time.monotonic() < end:
        try:
            chunk = os.read(master, 4096)
        except OSError:
            break
        if not chunk:
            break
        out += chunk
    os.close(master)
    rc = p.wait(timeout=5)
    check(rc == 0, "spinner run status %r" % rc)
    check(b"\33[2K\r\33[1;37m/\33[0m" in out or b"\33[1;37m|\33[0m" in out, "spinner drawn: %r" % out[:200])
    check(out.endswith(b"\33[2K\rRESULT: done\r\n"), "answer erases the spinner line: %r" % out[-60:])


class DroppingPeer:
    """A UNIX socket peer that reads requests and closes every connection after the first one."""

    def __init__(self, path):
        self.path = path
        self.requests = []
        self.srv = socket.socket(socket.AF_UNIX)
        self.srv.bind(path)
        self.srv.listen(8)
        self.srv.settimeout(0.1)
        self.done = False
        self.thread = threading.Thread(target=self.serve)
        self.thread.start()

    def frames(self, conn):
        buf = b""
        end = time.monotonic() + 3
        while time.monotonic() < end:
            while len(buf) >= 8:
                word = struct.unpack(">I", buf[4:8])[0]
                n = 0 if word & 0x80000000 else word  # bit 31: a transport command, no payload
                if len(buf) < 8 + n:
                    break
                body, buf = buf[8:8 + n], buf[8 + n:]
                if n:
                    yield body
            try:
                chunk = conn.recv(4096)
            except socket.timeout:
                continue
            if not chunk:
                return
            buf += chunk

    def serve(self):
        while not self.done:
            try:
                conn, _ = self.srv.accept()
            except socket.timeout:
                continue
            conn.settimeout(0.1)
            for body in self.frames(conn):
                self.requests.append(json.loads(body))
                break
            conn.close()

    def stop(self):
        self.done = True
        self.thread.join()
        self.srv.close()


def dropped(tmp, root):
    path = os.path.join(tmp, "drop.us")
    peer = DroppingPeer(path)
    try:
        rc, stdout, _, took = run(root, ["unix://" + path, "restart", "now=1"])
        time.sleep(0.5)  # a reconnect that repeated the request would show up here
    finally:
        peer.stop()
    check(rc == 1, "a dropped request is no success: %r" % rc)
    check(stdout == "ERROR: {\n  code: 2450\n  message: NS_RPC_ERROR_DISCONNECTED\n}\n", "lost connection: %r" % stdout)
    check(took < REQUEST_TIMEOUT_MS / 1000 + 1.5, "no wait beyond the deadline: %.1f" % took)
    check([r.get("method") for r in peer.requests] == ["restart"] and peer.requests[0].get("params") == {"now": "1"},
          "the peer got the request exactly once: %r" % peer.requests)


class WsPeer:
    """A WebSocket peer on a loopback port: answers the first request with "ok" (or never) and
    keeps the frames that follow until the console closes the connection."""

    def __init__(self, answer):
        self.srv = socket.create_server(("127.0.0.1", 0))
        self.srv.settimeout(5)
        self.port = self.srv.getsockname()[1]
        self.answer = answer
        self.after = []  # (opcode, payload) of the frames after the request
        self.thread = threading.Thread(target=self.serve)
        self.thread.start()

    @staticmethod
    def frames(conn, buf):
        def need(n):
            nonlocal buf
            while len(buf) < n:
                chunk = conn.recv(65536)
                if not chunk:
                    raise EOFError
                buf += chunk
            got, buf = buf[:n], buf[n:]
            return got
        try:
            while True:
                b0, b1 = need(2)
                n = b1 & 0x7F
                n = struct.unpack(">H", need(2))[0] if n == 126 else struct.unpack(">Q", need(8))[0] if n == 127 else n
                mask = need(4) if b1 & 0x80 else b"\0\0\0\0"
                yield b0 & 0x0F, bytes(b ^ mask[i % 4] for i, b in enumerate(need(n)))
        except (EOFError, OSError):
            return

    def serve(self):
        try:
            conn, _ = self.srv.accept()
        except socket.timeout:
            return
        with conn:
            conn.settimeout(5)
            buf = b""
            while b"\r\n\r\n" not in buf:
                chunk = conn.recv(4096)
                if not chunk:
                    return
                buf += chunk
            head, buf = buf.split(b"\r\n\r\n", 1)
            key = [l.split(b":", 1)[1].strip() for l in head.split(b"\r\n") if l.lower().startswith(b"sec-websocket-key:")]
            accept = base64.b64encode(hashlib.sha1(key[0] + b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11").digest())
            conn.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                         b"Sec-WebSocket-Accept: " + accept + b"\r\n\r\n")
            frames = self.frames(conn, buf)
            for opcode, payload in frames:
                if opcode == 1:
                    break
            if self.answer:
                body = json.dumps({"jsonrpc": "2.0", "id": json.loads(payload)["id"], "result": "ok"}).encode()
                conn.sendall(bytes([0x81, len(body)]) + body)
            self.after = [f for f in frames if f[0] != 9]  # the console's heartbeat pings left out

    def stop(self):
        self.thread.join()
        self.srv.close()


def ws_close(root):
    """The console ends a WebSocket call with a close frame (1000), after an answer and after its
    own time-out alike, so the peer does not see a lost connection."""
    for answer, status, out in ((True, 0, "RESULT: ok\n"), (False, 1, "ERROR: Timeout\n")):
        peer = WsPeer(answer)
        try:
            rc, stdout, _, _ = run(root, ["ws://127.0.0.1:%d" % peer.port, "echo"])
        finally:
            peer.stop()
        check(rc == status and stdout == out and peer.after == [(8, b"\x03\xe8")],
              "answered %s: %r %r, frames after the request %r" % (answer, rc, stdout, peer.after))


def output_failures(root, sock):
    """Output that cannot be written (a full device, a reader gone) fails the run with one line
    on standard error; an error answer or a usage error keeps its own status."""
    def closed_pipe():
        r, w = os.pipe()
        os.close(r)
        return w
    target = "unix://" + sock
    for args, status in ((["echo", "x"], 1), (["nosuch"], 1), ([], 2)):
        for name, why, open_out in (("full", errno.ENOSPC, lambda: os.open("/dev/full", os.O_WRONLY)),
                                    ("closed pipe", errno.EPIPE, closed_pipe)):
            out = open_out()
            try:
                r = subprocess.run([os.path.join(root, "callcon"), target] + args, stdout=out, stderr=subprocess.PIPE,
                                   text=True, timeout=10)
            finally:
                os.close(out)
            want = "callcon: output: %s\n" % os.strerror(why)
            check(r.returncode == status and r.stderr == want, "%r to a %s: status %r (wanted %d), stderr %r" %
                  (args, name, r.returncode, status, r.stderr))
    # A reader that stops early: the answer (2 MB, past any pipe's buffer) breaks off mid-write.
    args = [os.path.join(root, "callcon"), target, "echo"] + ["k%d=%s" % (i, "y" * 100000) for i in range(20)]
    p = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    head = p.stdout.read(20)
    p.stdout.close()
    try:
        rc = p.wait(timeout=10)
    finally:
        if p.poll() is None:
            p.kill()
    err = p.stderr.read()
    p.stderr.close()
    check(head == "RESULT: {\n  k0: yyyy" and rc == 1 and err == "callcon: output: Broken pipe\n",
          "a reader that stops after 20 bytes: %r %r %r" % (head, rc, err))


def repeated_names(tmp, root):
    """A parameter named twice is a usage error, and nothing reaches the peer."""
    path = os.path.join(tmp, "repeat.us")
    peer = DroppingPeer(path)
    try:
        for args, name in ((["set", "var=t", "value=25", "value=99"], "value"),
                           (["@echo", "a=1", "x", "b=2", "a=3"], "a")):
            rc, stdout, stderr, _ = run(root, ["unix://" + path] + args)
            check(rc == 2 and stdout.startswith(USAGE) and stderr == 'callcon: parameter "%s" given more than once\n'
                  % name, "%r: usage error naming %s: %r %r %r" % (args, name, rc, stdout, stderr))
        time.sleep(0.3)
    finally:
        peer.stop()
    check(peer.requests == [], "nothing sent for a repeated name: %r" % peer.requests)


def usage_examples(tmp, root):
    """The usage text's example with a port runs against a real driver as written (it showed a
    method no daemon has)."""
    port = free_port()
    droot = make_dir(tmp, "driver", os.path.join(BUILD, "backend", "test_driver", "test_driver"),
                     "listen_tcp_port=1\ntcp_port=%d\nvars_file=vars.json\n" % port)
    table = {"keys": {"vars": ["name"]}, "rows": {"vars": [["temp"]]}}
    open(os.path.join(droot, "vars.json"), "w").write(json.dumps(table))
    driver = subprocess.Popen([os.path.join(droot, "test_driver")], cwd=droot, stdout=subprocess.DEVNULL,
                              stderr=subprocess.STDOUT)
    try:
        check(wait_for(lambda: port_open(port)), "driver listening")
        bare = make_dir(tmp, "no_url", CONSOLE, "url=\nrequest_timeout=%d\n" % REQUEST_TIMEOUT_MS)
        _, usage, _, _ = run(bare, [])
        examples = [l.split("    (")[0].split()[1:] for l in usage.split("\n") if l.startswith("  callcon 11200 ")]
        check(len(examples) == 1, "the usage shows one example with a port: %r" % usage)
        for args in examples:
            rc, stdout, _, _ = run(root, [str(port)] + args[1:])
            check(rc == 0 and stdout.startswith("RESULT: "), "usage example %r runs: %r %r" % (args, rc, stdout))
    finally:
        stop_process(driver)


def main():
    tmp = tempfile.mkdtemp(prefix="callcon_test_")
    daemon = None
    try:
        port = free_port()
        droot = make_dir(tmp, "daemon", DAEMON, "listen_tcp_port=1\ntcp_port=%d\n" % port)
        daemon = subprocess.Popen([os.path.join(droot, "test_daemon")], cwd=droot, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.STDOUT)
        sock = os.path.join(droot, "test_daemon.us")
        check(wait_for(lambda: os.path.exists(sock) and port_open(port)), "test daemon listening")
        root = console_dir(tmp, "console")
        for target in ("unix://" + sock, "ws://127.0.0.1:%d" % port, str(port)):
            table(root, target)
        other_targets(root, port)
        configuration_and_log(tmp, sock)
        run_command(tmp, sock)
        bad_keys(tmp, sock)
        colors(tmp, sock)
        spinner(root, sock)
        dropped(tmp, root)
        output_failures(root, sock)
        repeated_names(tmp, root)
        ws_close(root)
        usage_examples(tmp, root)
        check(daemon.poll() is None, "daemon still running")
    finally:
        if daemon:
            stop_process(daemon)
        shutil.rmtree(tmp, ignore_errors=True)
    finish()


main()
