"""What the benchmark scripts share: the CPU time of a process, and daemons of the build tree
each set up in a directory of its own (variable file, peers, a configuration without logging)
with their output dropped and their pids added to run.sh's file, which ends them should a run
break off."""
import json
import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "system"))
from daemon_util import stop_process  # noqa: E402

TICK = os.sysconf("SC_CLK_TCK")
SIGNATURE = "0" * 64


def cpu_seconds(pid):
    """User and system CPU time of the process so far."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


class Daemons:
    """The processes of one run: build is the build tree, work the folder of their directories,
    pids the file their pids are added to (none: not recorded)."""

    def __init__(self, build, work, pids=None):
        self.build, self.work, self.pids, self.procs = build, work, pids, []

    def spawn(self, args, cwd=None):
        p = subprocess.Popen(args, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)
        if self.pids:
            with open(self.pids, "a") as f:
                f.write("%d\n" % p.pid)
        self.procs.append(p)
        return p

    def daemon(self, name, program, keys, rows, services=None, nodes=((), ()), **config):
        """program started in work/name with a table of keys and rows (nodes: their keys and
        rows) and services as its peers; the process and its directory."""
        root = os.path.join(self.work, name)
        os.makedirs(root)
        exe = shutil.copy(os.path.join(self.build, "backend", program, program), root)
        table = {"signature": SIGNATURE, "keys": {"vars": keys, "nodes": list(nodes[0])},
                 "rows": {"vars": rows, "nodes": list(nodes[1])}}
        with open(os.path.join(root, "vars.json"), "w") as f:
            json.dump(table, f)
        if services is not None:
            with open(os.path.join(root, "services.json"), "w") as f:
                json.dump(services, f)
        conf = dict(vars_file="vars.json", listen_tcp_port=0, logger_enabled=0)
        conf.update(config)
        with open(os.path.join(root, "config.cfg"), "w") as f:
            f.write("".join("%s=%s\n" % kv for kv in conf.items()))
        return self.spawn([exe], root), root

    def stop(self):
        for p in reversed(self.procs):
            stop_process(p, seconds=10)
