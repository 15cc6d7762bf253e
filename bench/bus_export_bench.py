#!/usr/bin/python3
"""bus_export under libmodbus's own client loop (125-register reads, one request in flight),
beside the same loop against a libmodbus server (bench_peer's device, modbus_reply over a
mapping) in the same run; then ten such clients at once against each. bus_export serves
10^4 holding registers of core variables (test driver -> core -> bus_export), on unit 255,
which libmodbus's TCP client addresses. Both servers are pinned the same way: the server to
one CPU, its clients to another, core and the test driver to the rest (with fewer than three
CPUs nothing is pinned); the two servers take turns, three rounds each, so a change in the
machine's load falls on both. Prints "measure | value | unit | reference | ratio".

Usage: bus_export_bench.py BUILD_DIR PEER WORK_DIR [PID_FILE]"""
import os
import socket
import struct
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "system"))
from bench_util import CLIENT_CPU, OTHER_CPUS, PINNED, SERVER_CPU, Daemons, cpu_seconds, pin  # noqa: E402
from daemon_util import free_port, wait_for  # noqa: E402

BUILD, PEER, WORK = (os.path.abspath(a) for a in sys.argv[1:4])
PIDS = sys.argv[4] if len(sys.argv) > 4 else None
COUNT = 10000
SECS = 3
run = Daemons(BUILD, WORK, PIDS)


def answers(port):
    """True once a read is answered with registers rather than an exception (core's first change)."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.5) as s:
            s.sendall(struct.pack(">HHHBBHH", 1, 0, 6, 255, 3, 0, 1))
            return len(s.recv(64)) >= 11  # 9 bytes are an exception (busy until the first change)
    except OSError:
        return False


ROUNDS = 3

def loop(port, clients=1):
    """Requests per second of each of clients libmodbus client loops on the client CPU."""
    runs = [subprocess.Popen([PEER, "mbclient", str(port), str(SECS)], stdout=subprocess.PIPE, text=True,
                             preexec_fn=lambda: pin(0, CLIENT_CPU)) for _ in range(clients)]
    return [float(r.communicate(timeout=SECS + 20)[0].strip() or 0) for r in runs]


def rng(values):
    return "%s..%s" % ("{:,.0f}".format(min(values)), "{:,.0f}".format(max(values)))


def main():
    os.makedirs(WORK, exist_ok=True)
    driver, droot = run.daemon("be_drv", "test_driver", ["name", "step", "period"],
                               [["d%d" % i, 1, 100] for i in range(COUNT)])
    core, croot = run.daemon("be_core", "core", ["name", "nodeid", "varid"], [["c%d" % i, 0, i] for i in range(COUNT)],
                             [{"name": "test_driver", "unix_socket": os.path.join(droot, "test_driver.us"),
                               "timeout": 2000}], (["name"], [["test_driver"]]))
    for p in (driver, core):
        pin(p.pid, OTHER_CPUS)
    wait_for(lambda: os.path.exists(os.path.join(croot, "core.us")), 10)
    port = free_port()
    export, _ = run.daemon("be_export", "bus_export", ["varid", "name", "slave", "reg_addr"],
                           [[i, "c%d" % i, 255, i] for i in range(COUNT)],
                           [{"name": "core", "unix_socket": os.path.join(croot, "core.us"), "timeout": 2000}],
                           modbus_port=port)
    pin(export.pid, SERVER_CPU)
    if not wait_for(lambda: answers(port), 20):
        print("bus_export bench: no answer from bus_export", file=sys.stderr)
        return 1
    device_port = free_port()
    device = run.spawn([PEER, "device", str(device_port), os.path.join(WORK, "be_device.stats")])
    pin(device.pid, SERVER_CPU)
    wait_for(lambda: answers(device_port), 5)
    one, ref, ten, ref_ten, cpu = [], [], [], [], []
    for _ in range(ROUNDS):
        ref.append(loop(device_port)[0])
        one.append(loop(port)[0])
        ref_ten.append(sum(loop(device_port, 10)))
        t0 = cpu_seconds(export.pid)
        ten.append(loop(port, 10))
        cpu.append(100 * (cpu_seconds(export.pid) - t0) / SECS)
    mean = lambda v: sum(v) / len(v)  # noqa: E731
    pinned = "pinned, " if PINNED else "not pinned, "
    totals = [sum(t) for t in ten]
    fmt = "%-64s | %10s | %-11s | %-48s | %s"
    print(fmt % ("bus_export, libmodbus client loop (125 HR reads) (%s)" % rng(one), "{:,.0f}".format(mean(one)),
                 "req/s", "{:,.0f} (libmodbus server, {}{})".format(mean(ref), pinned, rng(ref)),
                 "%.2f" % (mean(one) / mean(ref) if mean(ref) else 0)))
    print(fmt % ("bus_export, 10 clients at once: all clients (%s)" % rng(totals), "{:,.0f}".format(mean(totals)),
                 "req/s", "{:,.0f} (libmodbus server, {}{})".format(mean(ref_ten), pinned, rng(ref_ten)),
                 "%.2f" % (mean(totals) / mean(ref_ten) if mean(ref_ten) else 0)))
    slowest, fastest = mean([min(t) for t in ten]), mean([max(t) for t in ten])
    print(fmt % ("bus_export, 10 clients at once: slowest client", "{:,.0f}".format(slowest), "req/s",
                 "{:,.0f} (fastest client)".format(fastest), "%.2f" % (slowest / fastest if fastest else 0)))
    print(fmt % ("bus_export, 10 clients at once: CPU", "%.0f" % mean(cpu), "% of a core", "-", "-"))
    return 0


try:
    code = main()
finally:
    run.stop()
sys.exit(code)
