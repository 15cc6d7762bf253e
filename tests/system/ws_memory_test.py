#!/usr/bin/python3
"""Memory of core over many clients: thousands of connect, upgrade and close cycles in quick
succession must not leave core's resident memory grown by megabytes (each closed connection held
a 64 KiB read buffer until the tick, and the heap kept their pages), and neither may hundreds of
clients that each sent one large request, took the answer and stay connected, on either
transport (each kept its read buffer for good, and no budget counted it)."""
import json
import os
import struct
import tempfile
import time

from daemon_util import BUILD, Bnry, Ws, check, finish, free_port, rss_kib, running, sanitized, wait_for

CORE = os.path.join(BUILD, "backend", "core", "core")
CYCLES = 4000
IDLE_PEERS = 300
REQUEST = 60000  # bytes of each idle peer's one request
IDLE_BOUND = 8 * 1024  # KiB all idle peers together may keep: a read buffer each would be 19 MiB


def ws_frame(body):
    """One masked WebSocket text frame of body."""
    mask = b"\x5a\xa5\x3c\xc3"
    keyed = (mask * (len(body) // 4 + 1))[:len(body)]
    masked = (int.from_bytes(body, "big") ^ int.from_bytes(keyed, "big")).to_bytes(len(body), "big")
    return bytes([0x81, 0xFE]) + struct.pack(">H", len(body)) + mask + masked


def idle_peers(proc, port, path):
    body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "status", "params": {"vars": [0]},
                       "pad": "x" * (REQUEST - 100)}).encode()
    for name, connect, frame in (("WebSocket", lambda: Ws(port), ws_frame(body)),
                                 ("binary frame", lambda: Bnry(path),
                                  b"BNRY" + struct.pack(">I", len(body)) + body)):
        before = rss_kib(proc.pid)
        peers = []
        for _ in range(IDLE_PEERS):
            peer = connect()
            peer.sock.sendall(frame)
            peer.recv()
            peers.append(peer)
        kept = lambda: rss_kib(proc.pid) - before
        check(wait_for(lambda: kept() < IDLE_BOUND, 5),
              "%d idle %s peers that each sent %d bytes keep %d KiB of core's memory" % (IDLE_PEERS, name, REQUEST, kept()))
        for peer in peers:
            peer.sock.close()
        time.sleep(0.5)  # a few ticks: the closed peers are freed before the next group counts


def main():
    if sanitized(CORE):
        print("skipped: the sanitizer's allocator keeps freed memory in quarantine by design")
        return
    with tempfile.TemporaryDirectory(prefix="ws_memory_test_") as tmp:
        port = free_port()
        with running(CORE, tmp, listen_tcp_port=1, tcp_port=port) as proc:
            def up():
                try:
                    Ws(port).sock.close()
                    return True
                except OSError:
                    return False
            check(wait_for(up, 8), "core serves WebSocket")
            for _ in range(200):  # warm-up: first allocations of the loop and the JSON-RPC layer
                Ws(port).sock.close()
            time.sleep(0.3)
            before = rss_kib(proc.pid)
            for _ in range(CYCLES):
                Ws(port).sock.close()
            time.sleep(0.5)  # a few ticks: every closed connection is freed
            grown = rss_kib(proc.pid) - before
            check(grown < 2048, "%d WebSocket clients grew core's resident memory by %d KiB" % (CYCLES, grown))
            idle_peers(proc, port, os.path.join(tmp, "core.us"))


if __name__ == "__main__":
    main()
    finish()
