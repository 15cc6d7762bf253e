#!/usr/bin/python3
"""Memory of core over many short WebSocket clients: thousands of connect, upgrade and close
cycles in quick succession must not leave core's resident memory grown by megabytes (each
closed connection held a 64 KiB read buffer until the tick, and the heap kept their pages)."""
import os
import tempfile
import time

from daemon_util import BUILD, Ws, check, finish, free_port, rss_kib, running, sanitized, wait_for

CORE = os.path.join(BUILD, "backend", "core", "core")
CYCLES = 4000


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


if __name__ == "__main__":
    main()
    finish()
