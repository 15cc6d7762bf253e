#!/usr/bin/python3
"""Memory core grows for one large message or table goes back: after a 10 MB request, and
after a reload from 10^6 variables down to 6, core's resident memory returns to under twice
its idle figure within a few seconds (buffers, parse and queue kept at the size of the
largest message or table used to hold tens to hundreds of MB). Core answers correctly
throughout. Under the sanitizers the allocator keeps freed memory in quarantine by design, so
the memory checks are skipped there and the large table has 10^5 rows (10^6 takes too long);
the same steps still run against the sanitizers' checks."""
import os
import tempfile
import time

from daemon_util import BUILD, call_once, check, finish, rss_kib, running, sanitized, wait_for

CORE = os.path.join(BUILD, "backend", "core", "core")
SIGNATURE = "0" * 64


def write_table(path, count):
    rows = ",".join('["c%d"]' % i for i in range(count))
    text = '{"signature":"%s","keys":{"vars":["name"],"nodes":["name"]},"rows":{"vars":[%s],"nodes":[]}}' % (
        SIGNATURE, rows)
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        f.write(text)
    os.replace(tmp, path)


def call(sock, method, params=None):
    return call_once(sock, method, params, timeout=60)


def vars_count(sock):
    try:
        return (call(sock, "info").get("result") or {}).get("vars")
    except (OSError, ValueError, EOFError):
        return None


def main():
    asan = sanitized(CORE)
    big_table = 10 ** 5 if asan else 10 ** 6
    with tempfile.TemporaryDirectory(prefix="core_memory_test_") as tmp:
        vars_file = os.path.join(tmp, "vars.json")
        write_table(vars_file, 6)
        sock = os.path.join(tmp, "core.us")
        with running(CORE, tmp, vars_file="vars.json", listen_tcp_port=0, logger_enabled=0) as proc:
            check(wait_for(lambda: os.path.exists(sock) and vars_count(sock) == 6, 10), "core loads 6 variables")
            for _ in range(20):  # warm-up: first allocations of the loop and the JSON-RPC layer
                call(sock, "status")
            time.sleep(1.5)
            idle = rss_kib(proc.pid)

            def given_back(what):
                if asan:
                    return
                ok = wait_for(lambda: rss_kib(proc.pid) < 2 * idle, 5)
                check(ok, "after %s core holds %d KiB, idle it held %d KiB" % (what, rss_kib(proc.pid), idle))

            # 10 MB of names no variable has: read buffer, parse, and the 10 MB answer listing them.
            names = ["missing_%s_%d" % ("x" * 56, i) for i in range(150000)]
            error = call(sock, "exist", names).get("error") or {}
            check(error.get("code") == 4001 and error.get("data") == names,
                  "a 10 MB \"exist\" is answered with every missing name: %r" % str(error)[:200])
            given_back("a 10 MB request")

            write_table(vars_file, big_table)
            check(wait_for(lambda: vars_count(sock) == big_table, 120), "core reloads %d variables" % big_table)
            status = call(sock, "status", {"vars": [0, big_table - 1]}).get("result") or []
            check([r[0] for r in status] == ["c0", "c%d" % (big_table - 1)], "\"status\" of the large table: %r" % status)
            write_table(vars_file, 6)
            check(wait_for(lambda: vars_count(sock) == 6, 60), "core reloads 6 variables")
            given_back("a reload from %d variables down to 6" % big_table)
            status = call(sock, "status").get("result") or []
            check([r[0] for r in status] == ["c%d" % i for i in range(6)], "\"status\" after the reloads: %r" % status)


if __name__ == "__main__":
    main()
    finish()
