"""What the system tests share: checks that collect failures, bounded waits, test_daemon
copies with their own configuration, JSON-RPC clients on a daemon's UNIX socket or
WebSocket."""
import asyncio
import contextlib
import json
import os
import random
import shlex
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

BUILD = os.environ.get("BUILD_DIR", "build")
DAEMON = os.path.join(BUILD, "backend", "test_daemon", "test_daemon")
# Put before every program of ours, e.g. "qemu-arm -L /" to run the daemons of an ARM build.
EMULATOR = shlex.split(os.environ.get("EMULATOR", ""))

failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what)


def finish():
    if failures:
        print("%d failure(s)" % len(failures))
        sys.exit(1)
    print("ok")


def finish_keeping(tmp):
    """finish(), with the scratch directory removed when every check passed and kept for
    inspection otherwise."""
    if failures:
        print("kept for inspection:", tmp)
    else:
        shutil.rmtree(tmp, ignore_errors=True)
    finish()


def run_steps(prefix, steps):
    """Runs every step(tmp) in one temporary directory, removed after them, then finish(); a step
    that raises is a failure that does not hide the others' results."""
    tmp = tempfile.mkdtemp(prefix=prefix)
    try:
        for step in steps:
            try:
                step(tmp)
            except Exception as e:  # one broken step must not hide the others
                check(False, "%s raised %r" % (step.__name__, e))
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    finish()


def wait_for(pred, seconds=5.0):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if pred():
            return True
        time.sleep(0.05)
    return pred()


def stop_process(proc, sig=signal.SIGTERM, seconds=5.0):
    """Signals a child and waits for it, killing it when it outlives the wait. Its exit status,
    or None when it had to be killed."""
    if proc.poll() is not None:
        return proc.returncode
    proc.send_signal(sig)
    try:
        return proc.wait(timeout=seconds)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
        return None


class Daemon:
    """test_daemon started in its own directory, its output (the log when printed) in out.txt."""

    def __init__(self, root):
        self.root = root
        self.out = os.path.join(root, "out.txt")
        with open(self.out, "w") as f:
            self.proc = subprocess.Popen(EMULATOR + [os.path.join(root, "test_daemon")], cwd=root, stdout=f,
                                         stderr=subprocess.STDOUT)

    def text(self):
        with open(self.out) as f:
            return f.read()

    def stop(self, sig=signal.SIGTERM, seconds=5.0):
        return stop_process(self.proc, sig, seconds)


def sanitized(path):
    """Whether the program at path was built with AddressSanitizer."""
    with open(path, "rb") as f:
        return b"__asan_init" in f.read()


@contextlib.contextmanager
def running(exe, root, **keys):
    """exe copied into root with a config.cfg of the keys, running with its output dropped for
    the with block; stopped after it, a clean exit checked."""
    shutil.copy(exe, root)
    set_keys(root, **keys)
    name = os.path.basename(exe)
    proc = subprocess.Popen(EMULATOR + [os.path.join(root, name)], cwd=root, stdout=subprocess.DEVNULL,
                            stderr=subprocess.STDOUT)
    try:
        yield proc
    finally:
        rc = stop_process(proc, seconds=10)
        check(rc == 0, "%s stopped cleanly (status %r)" % (name, rc))


def make_dir(parent, name):
    root = os.path.join(parent, name)
    os.mkdir(root)
    shutil.copy(DAEMON, root)
    return root


def set_keys(root, **keys):
    path = os.path.join(root, "config.cfg")
    lines = open(path).read().split("\n") if os.path.exists(path) else []
    for k, v in keys.items():
        lines = [l for l in lines if not l.startswith(k + "=")] + ["%s=%s" % (k, v)]
    open(path, "w").write("\n".join(lines))


def rss_kib(pid):
    """Resident memory of a process in KiB."""
    for line in open("/proc/%d/status" % pid):
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def listening(port, seconds=5.0):
    """A listener on the loopback port accepts a connection within the wait."""
    def up():
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return True
        except OSError:
            return False
    return wait_for(up, seconds)


def free_port():
    """A loopback port free now, taken below the kernel's ephemeral range when there is room: a
    port from that range can be handed to some outgoing connection while its daemon is down, and
    a restarted daemon would then find it taken."""
    low = int(open("/proc/sys/net/ipv4/ip_local_port_range").read().split()[0])
    for _ in range(50 if low > 21000 else 0):
        port = random.randrange(20000, low)
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
                return port
            except OSError:
                pass
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


async def ws_connect(port, seconds=8.0):
    """A WebSocket (python3-websockets) to the daemon's loopback port, once it listens."""
    import websockets
    end = time.monotonic() + seconds
    while True:
        try:
            return await websockets.connect("ws://127.0.0.1:%d/" % port, max_size=None)
        except OSError:
            if time.monotonic() > end:
                raise
            await asyncio.sleep(0.1)


class Bnry:
    """A JSON-RPC client on the UNIX socket: "BNRY", the big-endian payload length, the JSON.
    For up to seconds it connects again while the socket is missing or refuses: a daemon makes
    its socket file a moment before it listens on it."""

    def __init__(self, path, seconds=0.0):
        end = time.monotonic() + seconds
        while True:
            self.sock = socket.socket(socket.AF_UNIX)
            self.sock.settimeout(5)
            try:
                self.sock.connect(path)
                break
            except (FileNotFoundError, ConnectionRefusedError):
                self.sock.close()
                if time.monotonic() >= end:
                    raise
                time.sleep(0.05)
        self.rest = b""

    def send(self, msg):
        body = json.dumps(msg).encode()
        self.sock.sendall(b"BNRY" + struct.pack(">I", len(body)) + body)

    def read(self, n):
        while len(self.rest) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError("daemon closed the socket")
            self.rest += chunk
        out, self.rest = self.rest[:n], self.rest[n:]
        return out

    def recv(self):
        head = self.read(8)
        if head[:4] != b"BNRY":
            raise ValueError("bad frame header %r" % head)
        return json.loads(self.read(struct.unpack(">I", head[4:])[0]))

    def call(self, rid, method, params=None):
        msg = {"jsonrpc": "2.0", "id": rid, "method": method}
        if params is not None:
            msg["params"] = params
        self.send(msg)
        return self.recv()

    def close(self):
        self.sock.close()


def call_once(path, method, params=None, timeout=30.0):
    """One call on a binary-frame connection of its own: the whole answer message."""
    c = Bnry(path)
    c.sock.settimeout(timeout)
    try:
        return c.call("1", method, params)
    finally:
        c.close()


class Ws(Bnry):
    """A JSON-RPC client over WebSocket text messages on a daemon's loopback TCP port; the
    daemon's pings are answered, other control frames skipped."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=5)
        self.sock.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")
        got = b""
        while b"\r\n\r\n" not in got:
            chunk = self.sock.recv(4096)
            if not chunk:
                raise EOFError("daemon closed the socket")
            got += chunk
        head, self.rest = got.split(b"\r\n\r\n", 1)
        if b" 101 " not in head.split(b"\r\n")[0]:
            raise ValueError("no upgrade: %r" % head)

    def frame(self, opcode, body):
        n = len(body)
        size = bytes([0x80 | n]) if n < 126 else bytes([0xFE]) + struct.pack(">H", n) if n < 65536 else \
            bytes([0xFF]) + struct.pack(">Q", n)
        mask = os.urandom(4)
        self.sock.sendall(bytes([0x80 | opcode]) + size + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(body)))

    def send(self, msg):
        self.frame(1, json.dumps(msg).encode())

    def recv(self):
        while True:
            b0, b1 = self.read(2)
            n = b1 & 0x7F
            if n == 126:
                n = struct.unpack(">H", self.read(2))[0]
            elif n == 127:
                n = struct.unpack(">Q", self.read(8))[0]
            body = self.read(n)
            if b0 & 0x0F == 9:
                self.frame(10, body)
            elif b0 & 0x0F == 1:
                return json.loads(body)
