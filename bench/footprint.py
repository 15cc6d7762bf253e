#!/usr/bin/python3
"""Footprint of the gateway per architecture: the stripped size of every installed program, and
the resident memory of core and drv_netbus idle (6 variables) and with 10^4 variables polled
from a pymodbus device on loopback, core watching them all. A cross build's daemons run under
its emulator (qemu-user), whose own memory is counted in: ARM figures are upper bounds.

Usage: bench/footprint.py ARCH=BUILD_DIR...   e.g. amd64=build armhf=build-arm-linux-gnueabihf
(configured builds; the programs are built and installed stripped into a scratch tree)."""
import json
import os
import re
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "system"))
from daemon_util import Bnry, free_port, stop_process, wait_for  # noqa: E402

SIGNATURE = "0" * 64
COUNTS = (6, 10000)


def emulator(build):
    """The command prefix the build's system tests put before its programs ([] when native)."""
    text = open(os.path.join(build, "tests", "system", "CTestTestfile.cmake")).read()
    m = re.search(r"EMULATOR=([^;\"]*)", text)
    return m.group(1).split() if m else []


def install(build, prefix):
    subprocess.run(["cmake", "--build", build, "-j4"], check=True, capture_output=True)
    subprocess.run(["cmake", "--install", build, "--prefix", prefix, "--strip"], check=True, capture_output=True)
    apps = os.path.join(prefix, "apps")
    paths = [os.path.join(apps, n, n) for n in sorted(os.listdir(apps))]
    return {os.path.basename(p): os.path.getsize(p) for p in paths if os.path.exists(p)}  # not the scripts


def rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        return next((int(l.split()[1]) for l in f if l.startswith("VmRSS:")), 0)


def device(count):
    """A pymodbus Modbus TCP device with count holding registers."""
    port = free_port()
    code = """
import asyncio, logging, sys
from pymodbus.datastore import ModbusSequentialDataBlock, ModbusServerContext, ModbusSlaveContext
from pymodbus.server.async_io import ModbusTcpServer
from pymodbus.transaction import ModbusSocketFramer
logging.disable(logging.CRITICAL)
n = int(sys.argv[2])
store = ModbusSlaveContext(hr=ModbusSequentialDataBlock(0, list(range(n))), zero_mode=True)
async def run():
    await ModbusTcpServer(ModbusServerContext(slaves=store, single=True), ModbusSocketFramer, None,
                          ("127.0.0.1", int(sys.argv[1])), allow_reuse_address=True).serve_forever()
asyncio.run(run())
"""
    return port, subprocess.Popen(["/usr/bin/python3", "-c", code, str(port), str(count)])


def daemon(emu, prefix, work, name, table, services=None):
    """An installed program with its configuration beside it, run in work where the sockets meet."""
    root = os.path.join(prefix, "apps", name)
    vars_file = os.path.join(work, name + ".json")
    json.dump(table, open(vars_file, "w"))
    if services is not None:
        json.dump(services, open(os.path.join(root, "services.json"), "w"))
    with open(os.path.join(root, "config.cfg"), "w") as f:
        f.write("vars_file=%s\nlisten_tcp_port=0\nlogger_enabled=0\n" % vars_file)
    proc = subprocess.Popen(emu + [os.path.join(root, name)], cwd=work, stdout=subprocess.DEVNULL,
                            stderr=subprocess.STDOUT)
    return proc, os.path.join(work, name + ".us")


def complete(sock, count):
    try:
        c = Bnry(sock)
        res = c.call(1, "status").get("result") or []
        c.close()
        return len(res) == count and all(len(r) == 3 or r[3] == 0 for r in res)
    except (OSError, ValueError, EOFError):
        return False


def measure(emu, prefix, port, count):
    """RSS in kB of drv_netbus and core with count variables, once core shows every value."""
    work = tempfile.mkdtemp(prefix="footprint_")
    drv_table = {"signature": SIGNATURE,
                 "keys": {"nodes": ["host", "port", "timeout"], "vars": ["name", "nodeid", "period", "reg_addr"]},
                 "rows": {"nodes": [["127.0.0.1", port, 3000]], "vars": [["v%d" % i, 0, 1000, i] for i in range(count)]}}
    drv, drv_sock = daemon(emu, prefix, work, "drv_netbus", drv_table)
    core_table = {"signature": SIGNATURE, "keys": {"nodes": ["name"], "vars": ["name", "nodeid", "varid", "watch"]},
                  "rows": {"nodes": [["drv_netbus"]], "vars": [["c%d" % i, 0, i, 1] for i in range(count)]}}
    core, core_sock = daemon(emu, prefix, work, "core", core_table,
                             [{"name": "drv_netbus", "unix_socket": drv_sock, "timeout": 5000}])
    try:
        if not wait_for(lambda: os.path.exists(core_sock) and complete(core_sock, count), 120):
            print("warning: core did not show all %d values" % count, file=sys.stderr)
        time.sleep(2)
        return rss_kb(drv.pid), rss_kb(core.pid)
    finally:
        stop_process(core)
        stop_process(drv)
        subprocess.run(["rm", "-rf", work])


def main():
    archs = [a.split("=", 1) for a in sys.argv[1:]]
    if not archs or any(len(a) != 2 for a in archs):
        sys.exit(__doc__)
    port, dev = device(max(COUNTS))
    sizes, rss = {}, {}
    try:
        for arch, build in archs:
            with tempfile.TemporaryDirectory(prefix="footprint_tree_") as prefix:
                sizes[arch] = install(build, prefix)
                for n in COUNTS:
                    rss[arch, n] = measure(emulator(build), prefix, port, n)
    finally:
        stop_process(dev)
    names = sorted({n for s in sizes.values() for n in s})
    cols = [a for a, _ in archs]
    print("| stripped size, KiB | " + " | ".join(cols) + " |")
    print("|---|" + "---:|" * len(cols))
    for n in names:
        print("| %s | " % n + " | ".join("%.0f" % (sizes[a].get(n, 0) / 1024) for a in cols) + " |")
    print()
    print("| RSS, MiB | " + " | ".join(cols) + " |")
    print("|---|" + "---:|" * len(cols))
    for i, prog in enumerate(("drv_netbus", "core")):
        for n in COUNTS:
            label = "idle (%d variables)" % n if n < 100 else "with 10^%d variables" % (len(str(n)) - 1)
            print("| %s %s | " % (prog, label) + " | ".join("%.1f" % (rss[a, n][i] / 1024) for a in cols) + " |")


main()
