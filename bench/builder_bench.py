#!/usr/bin/python3
"""Builder figures on a generated project: 10^5 variables over 100 nodes of one prototype
(Modbus, computed and alarm variables; ten nodes on ten gateways). Full build time and peak
memory, the unchanged rebuild (replayed from the record of the last build, and done again
without it), and sha256sum over the same output files as a reference.
  builder_bench.py BUILD_DIR    (needs BUILD_DIR/backend/builder/build_once, a Release build)
"""
import glob
import json
import os
import subprocess
import sys
import tempfile
import time

PER_NODE, NODES, GATEWAYS = 1000, 100, 10


def project():
    tmpl = []
    for i in range(PER_NODE):
        if i < 800:
            v = {"name": "r%d" % i, "driver": {"name": "drv_netbus", "reg_type": "HR", "reg_addr": i, "format": "int16",
                                               "period": 1000, "node": {"host": "%host%", "port": 502}}, "coef": 0.1}
            if i % 10 == 0:
                v["@trends"] = {}
        elif i < 950:
            v = {"name": "c%d" % i, "driver": {"name": "drv_calc", "expr": "$r%d + $r%d__value" % (i - 800, i - 799)}}
        else:
            v = {"name": "a%d" % i, "alarm": {"signal": "$r%d > %%limit%%" % (i - 950), "class": 2}}
        tmpl.append(v)
    nodes = []
    for n in range(NODES):
        node = {"name": "P1_N%d" % n, "proto": "dev", "host": "10.0.%d.%d" % (n // 250, n % 250 + 1), "limit": n}
        if n >= NODES - GATEWAYS:
            node["gateway"] = "gw%d" % (n - NODES + GATEWAYS)
        nodes.append(node)
    return {"proto": {"dev": {"vars": tmpl, "script": "log($r0)"}}, "nodes": nodes}


def run(argv):
    """Seconds and peak resident memory (KiB) of one child."""
    t = time.monotonic()
    p = subprocess.Popen(argv, stdout=subprocess.DEVNULL)
    _, status, usage = os.wait4(p.pid, 0)
    p.returncode = os.waitstatus_to_exitcode(status)
    if p.returncode:
        sys.exit("%s failed: %d" % (argv[0], p.returncode))
    return time.monotonic() - t, usage.ru_maxrss


def main():
    build_once = os.path.join(sys.argv[1], "backend", "builder", "build_once")
    pack = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "backend", "builder", "pack.sh")
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "build.json")
        with open(path, "w") as f:
            json.dump(project(), f)
        local, gws = os.path.join(tmp, "data"), os.path.join(tmp, "data", "gateways")
        argv = [build_once, path, local, gws, "bench", pack]
        full, rss = run(argv)
        again, _ = run(argv)
        # The same build done for real: the record of the last build removed first.
        os.remove(os.path.join(local, ".build_state"))
        real, _ = run(argv)
        files = sorted(glob.glob(local + "/vars/*.json") + glob.glob(local + "/scripts/*.js") +
                       glob.glob(gws + "/*/data_*"))
        ref, _ = run(["sha256sum"] + files)
        size = sum(os.path.getsize(f) for f in files)
        print("builder, %d variables over %d nodes (%d on gateways), input %.1f MB, output %.1f MB in %d files"
              % (PER_NODE * NODES, NODES, GATEWAYS, os.path.getsize(path) / 1e6, size / 1e6, len(files)))
        print("  full build          %7.3f s   peak RSS %6.1f MB" % (full, rss / 1024))
        print("  unchanged rebuild   %7.3f s   (%.3f s without the record of the last build)" % (again, real))
        print("  sha256sum of output %7.3f s   (reference)" % ref)


main()
