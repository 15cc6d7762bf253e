#!/usr/bin/python3
"""core at its descriptor limit: with more TCP clients waiting than it may accept, the loop
must not spin on the listeners (the CPU time it takes stays small), and once clients leave, a
new UNIX client connects and is answered."""
import os
import resource
import shutil
import socket
import subprocess
import tempfile
import time

from daemon_util import BUILD, Bnry, check, finish, free_port, stop_process, wait_for

CORE = os.path.join(BUILD, "backend", "core", "core")
LIMIT = 48


def cpu_ticks(pid):
    fields = open("/proc/%d/stat" % pid).read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime + stime


def main():
    with tempfile.TemporaryDirectory(prefix="fd_limit_test_") as tmp:
        port = free_port()
        open(os.path.join(tmp, "config.cfg"), "w").write(
            "listen_tcp_port=1\ntcp_port=%d\nlogger_enabled=1\nlog_ns=1\nlogger_print=1\nlogger_write=0\n" % port)
        shutil.copy(CORE, tmp)
        out = open(os.path.join(tmp, "out.txt"), "w")
        proc = subprocess.Popen([os.path.join(tmp, "core")], cwd=tmp, stdout=out, stderr=subprocess.STDOUT,
                                preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (LIMIT, LIMIT)))
        clients = []
        try:
            path = os.path.join(tmp, "core.us")
            check(wait_for(lambda: os.path.exists(path), 8), "core made its UNIX socket")
            t_full = time.monotonic()
            for _ in range(LIMIT + 16):  # more than it may take; the rest wait in the listen queue
                clients.append(socket.create_connection(("127.0.0.1", port), timeout=5))
            time.sleep(0.5)
            before, t0 = cpu_ticks(proc.pid), time.monotonic()
            time.sleep(1.0)
            used = (cpu_ticks(proc.pid) - before) / os.sysconf("SC_CLK_TCK") / (time.monotonic() - t0)
            check(used < 0.3, "core at its descriptor limit uses %.0f%% CPU" % (100 * used))
            log = open(os.path.join(tmp, "out.txt"), errors="replace").read()
            pauses, most = log.count("accepting paused"), (time.monotonic() - t_full) / 0.5 + 2
            check(pauses <= most, "the pause is logged once per back-off: %d lines, at most %.0f" % (pauses, most))
            for c in clients:
                c.close()
            clients = []

            def answered():
                try:
                    b = Bnry(path)
                    ok = "result" in b.call("1", "api")
                    b.close()
                    return ok
                except OSError:
                    return False
            check(wait_for(answered, 8), "a UNIX client is answered once descriptors are free again")
        finally:
            for c in clients:
                c.close()
            rc = stop_process(proc, seconds=10)
            out.close()
            check(rc == 0, "core stopped cleanly (status %r)" % rc)


if __name__ == "__main__":
    main()
    finish()
