#!/usr/bin/python3
"""One memory budget per daemon over all its connections, with its default. Against core: 24
peers that each send half of a 4 MiB binary frame and stop, and 24 peers that pipeline requests
and never read; against bus_export: 24 Modbus clients that pipeline 125-register reads and never
read. Throughout, a new client is answered and a client that reads its answers
is never closed; every half frame is closed, and as many pipelining peers as the budget cannot
hold (each holds a quarter of "max_output", so at most 16 fit), with a line naming each;
resident memory stays under the budget plus a margin (the buffers of the many connections, the allocator's slack) and goes
back once they are gone. Every peer keeps small socket buffers, so the figures do not depend on
the host's settings. A Modbus peer whose TCP stalls both ways (it reads nothing, so neither side
may send) leaves its last request unfinished and is dropped for that, with its own line. Under
the sanitizers the allocator keeps freed memory in quarantine, so the memory checks are skipped
there, and the daemons work several times slower, so the siege may last longer."""
import os
import time

from daemon_util import BUILD, call_once, check, finish, free_port, rss_kib, sanitized, wait_for
from gateway_util import Client
from proc_util import Proc, scratch, table
from siege_util import Peers, half_frames, modbus_pipeliners, modbus_probe, rpc_pipeliners, siege

CORE = os.path.join(BUILD, "backend", "core", "core")
EXPORT = os.path.join(BUILD, "backend", "bus_export", "bus_export")
ASAN = sanitized(CORE)
MIB = 1024
BUDGET = 32 * MIB  # the default of "max_memory", in KiB
MARGIN = 32 * MIB
# Seconds a new client may wait: a bound a loaded 2-core machine keeps (a quiet one answers in
# a tenth of a second; bench/memory_budget_bench.py measures it).
ANSWER_WITHIN = 10
PEERS = 24
FIT = 16  # pipelining peers the budget may keep: 32 MiB over a quarter of 8 MiB each
# Seconds each siege may last. The daemon's side of every TCP peer holds megabytes of answers in
# the kernel before its own output grows, and a sanitized daemon on a loaded 2-core machine
# takes most of a minute to get there.
SIEGE = 150 if ASAN else 40


def memory(name, proc, idle, most):
    if ASAN:
        return
    check(most - idle < BUDGET + MARGIN, "%s grew by %d KiB with misbehaving peers" % (name, most - idle))
    check(wait_for(lambda: rss_kib(proc.pid) - idle < 16 * MIB, 5),
          "%s gave it back: %d KiB over %d KiB idle" % (name, rss_kib(proc.pid) - idle, idle))


def core_peers(tmp, procs):
    core = Proc(tmp, "core", CORE, table(["name"], [["c%d" % i] for i in range(125)]), frame_timeout=3000)
    procs.append(core)
    sock = core.sock("core.us")
    reader = Client(sock)
    check("result" in reader.call("status", {"vars": [0]}), "core answers")
    time.sleep(1)
    idle = rss_kib(core.proc.pid)
    half, pipes = Peers(), Peers()
    half_frames(half, sock, PEERS, 4 << 20)
    rpc_pipeliners(pipes, sock, PEERS)

    def probe():
        return "result" in call_once(sock, "status", {"vars": [1]}, timeout=ANSWER_WITHIN) and \
            "result" in reader.call("status", {"vars": [2]}, ANSWER_WITHIN)
    most, times, failed, took = siege([half, pipes], probe, lambda: rss_kib(core.proc.pid), SIEGE,
                                      lambda: half.closed() == PEERS and pipes.closed() >= PEERS - FIT)
    slowest = max(times)
    print("core: %.1f s, %d KiB at most over %d KiB idle, slowest new client %.3f s" % (took, most - idle, idle, slowest))
    check(half.closed() == PEERS, "core closed %d of the %d half frames" % (half.closed(), PEERS))
    check(pipes.closed() >= PEERS - FIT, "and %d of the %d pipelining peers" % (pipes.closed(), PEERS))
    check(failed == 0 and slowest < ANSWER_WITHIN, "a new client and a reader are answered throughout (slowest %.2f s, %d not)"
          % (slowest, failed))

    def lines():
        text = core.text()
        return text, text.count("left a message unfinished for"), text.count("byte budget is spent, dropped")
    # The log line of a peer closed at the last moment may still be on its way to the file.
    wait_for(lambda: sum(lines()[1:]) == half.closed() + pipes.closed(), 3)
    text, unfinished, spent = lines()
    check(unfinished + spent == half.closed() + pipes.closed(),
          "one line for each closed offender: %d unfinished, %d over the budget" % (unfinished, spent))
    check(spent >= 1 and "peer on core.us holds " in text, "the budget's line names the peer")
    check("result" in reader.call("status", {"vars": [3]}), "the reader was never closed")
    half.close()
    pipes.close()
    memory("core", core.proc, idle, most)
    reader.close()


def export_peers(tmp, procs):
    port = free_port()
    keys = ["varid", "name", "port", "slave", "reg_type", "format", "reg_addr"]
    rows = [[i, "c%d" % i, port, 1, "HR", "int16", i] for i in range(125)]
    export = Proc(tmp, "export", EXPORT, table(keys, rows),
                  [{"name": "core", "unix_socket": "../core/core.us", "timeout": 3000}], modbus_port=port,
                  inactivity_timeout=0)  # the budget, not silence, must close them, each with its line
    procs.append(export)
    check(wait_for(lambda: export.count("listen modbus port: %d" % port) == 1, 5), "bus_export listens")
    check(wait_for(lambda: modbus_probe(port), 5), "bus_export answers a read")
    time.sleep(1)
    idle = rss_kib(export.proc.pid)
    peers = Peers()
    modbus_pipeliners(peers, port, PEERS)
    most, times, failed, took = siege([peers], lambda: modbus_probe(port, ANSWER_WITHIN), lambda: rss_kib(export.proc.pid), SIEGE,
                                      lambda: peers.closed() >= PEERS - FIT)
    slowest = max(times)
    time.sleep(1)  # a connection closed at the last moment is counted too
    print("bus_export: %.1f s, %d KiB at most over %d KiB idle, slowest new client %.3f s" %
          (took, most - idle, idle, slowest))
    check(peers.closed() >= PEERS - FIT, "bus_export closed %d of the %d pipelining peers" % (peers.closed(), PEERS))
    check(failed == 0 and slowest < ANSWER_WITHIN, "a new Modbus client is answered throughout (slowest %.2f s, %d not)"
          % (slowest, failed))
    def lines():
        return export.count("byte budget is spent, dropped") + export.count("does not read:") + \
            export.count("left a message unfinished for")
    wait_for(lambda: lines() == peers.closed(), 3)
    check(lines() == peers.closed(), "one line for each closed offender: %d lines, %d closed" % (lines(), peers.closed()))
    peers.close()
    memory("bus_export", export.proc, idle, most)


def main():
    with scratch("memory_budget_test_") as (tmp, procs):
        core_peers(tmp, procs)
        export_peers(tmp, procs)
        for p in reversed(procs):
            check(p.stop() == 0, "%s exits cleanly" % os.path.basename(p.root))
    finish()


main()
