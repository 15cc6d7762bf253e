#!/usr/bin/python3
"""Many peers that misbehave at once against one daemon, as a badly written client pool or an
attacker on the plant network would: peers that send half of a large binary frame and stop, and
peers that pipeline requests and never read an answer. Every peer socket keeps small kernel
buffers, so what the daemon has to hold does not depend on the host's socket settings. Used by
the memory budget test and by its bench."""
import select
import socket
import struct
import time

BUFFER = 65536  # kernel buffer of each peer socket, each way


def _socket(family):
    s = socket.socket(family, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, BUFFER)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, BUFFER)
    return s


class Peers:
    """Connections that each send their bytes as the daemon takes them and never read."""

    def __init__(self):
        self.peers = []  # [socket, bytes still to send, bytes sent again and again or None]

    def add(self, address, first, again=None):
        s = _socket(socket.AF_UNIX if isinstance(address, str) else socket.AF_INET)
        s.connect(address)
        s.setblocking(False)
        self.peers.append([s, first, again])

    def feed(self):
        for p in self.peers:
            try:
                while True:
                    if not p[1]:
                        if not p[2]:
                            break
                        p[1] = p[2]
                    n = p[0].send(p[1])
                    p[1] = p[1][n:]
            except (BlockingIOError, InterruptedError):
                pass
            except OSError:  # closed by the daemon
                p[1] = p[2] = None

    def closed(self):
        """How many the daemon has closed (a hang-up, seen without reading a byte)."""
        poll = select.poll()
        for p in self.peers:
            poll.register(p[0], select.POLLRDHUP | select.POLLHUP)
        return len(poll.poll(0))

    def close(self):
        for p in self.peers:
            p[0].close()
        self.peers = []


def half_frames(peers, path, count, size):
    """count UNIX peers that send the first half of a binary frame of size bytes, then nothing."""
    for _ in range(count):
        peers.add(path, b"BNRY" + struct.pack(">I", size) + b" " * (size // 2))


def rpc_pipeliners(peers, path, count):
    """count UNIX peers that send "status" requests without end and read no answer."""
    body = b'{"jsonrpc":"2.0","id":"1","method":"status","params":{"vars":[0]}}'
    batch = (b"BNRY" + struct.pack(">I", len(body)) + body) * 200
    for _ in range(count):
        peers.add(path, batch, batch)


def modbus_read(tid, count=125):
    return struct.pack(">HHHBBHH", tid & 0xFFFF, 0, 6, 1, 3, 0, count)


def modbus_pipeliners(peers, port, count):
    """count TCP peers that send 125-register reads without end and read no answer."""
    batch = b"".join(modbus_read(t) for t in range(500))
    for _ in range(count):
        peers.add(("127.0.0.1", port), batch, batch)


def modbus_probe(port, timeout=3):
    """A read of one register on a new connection, as a SCADA makes it: true when answered."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
            s.sendall(modbus_read(7, 1))
            got = b""
            while len(got) < 9:
                chunk = s.recv(300)
                if not chunk:
                    return False
                got += chunk
            return got[:2] == b"\x00\x07"
    except OSError:
        return False


def siege(groups, probe, rss, seconds, until=None):
    """Keeps the groups of peers sending for seconds (or until until() holds) while probe() is
    called on a new client every 0.2 s; the most resident memory rss() showed, the time of each
    probe in seconds, the number of probes not answered and the seconds it all took."""
    start = time.monotonic()
    most, times, failed = rss(), [], 0
    end = start + seconds
    next_probe = 0.0
    while time.monotonic() < end and not (until and until()):
        for peers in groups:
            peers.feed()
        most = max(most, rss())
        if time.monotonic() >= next_probe:
            t = time.monotonic()
            try:
                ok = probe()
            except (OSError, ValueError, EOFError):
                ok = False
            failed += not ok
            times.append(time.monotonic() - t)
            next_probe = time.monotonic() + 0.2
        time.sleep(0.01)
    return most, times, failed, time.monotonic() - start
