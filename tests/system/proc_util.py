#!/usr/bin/python3
"""A daemon of the build tree run in a directory of its own, with its variable file, its peers
("services.json") and a process log the test reads; and the variable files it is given."""
import contextlib
import json
import os
import re
import shutil
import signal
import tempfile

from gateway_util import Spawned

SIGNATURE = "0123456789ABCDEF" * 4


def table(keys, rows, node_keys=(), nodes=()):
    return {"signature": SIGNATURE, "keys": {"vars": keys, "nodes": list(node_keys)},
            "rows": {"vars": rows, "nodes": list(nodes)}}


def table_of(vars_, nodes=()):
    """A variable file of rows given as dicts: every column any row names, {} where a row leaves
    it out."""
    def part(rows):
        keys = []
        for r in rows:
            keys += [k for k in r if k not in keys]
        return keys, [[r.get(k, {}) for k in keys] for r in rows]
    return table(*part(vars_), *part(nodes))


@contextlib.contextmanager
def scratch(prefix):
    """A temporary directory and a list for the processes started in it: on the way out every
    process of the list still running is stopped and the directory removed."""
    tmp = tempfile.mkdtemp(prefix=prefix)
    procs = []
    try:
        yield tmp, procs
    finally:
        for p in procs:
            p.stop()
        shutil.rmtree(tmp, ignore_errors=True)


@contextlib.contextmanager
def frozen(proc):
    """The process (a Popen) held by SIGSTOP for the block: it reads, answers and scans nothing."""
    proc.send_signal(signal.SIGSTOP)
    try:
        yield
    finally:
        proc.send_signal(signal.SIGCONT)


def write_json(path, doc):
    tmp = path + ".new"
    with open(tmp, "w") as f:
        f.write(doc if isinstance(doc, str) else json.dumps(doc))
    os.rename(tmp, path)


class Proc(Spawned):
    """A daemon in a directory of its own with its variable file and peers; its log is printed."""

    def __init__(self, tmp, name, exe, vars_=None, services=None, argv_prefix=(), **keys):
        self.root = os.path.join(tmp, name)
        os.makedirs(self.root)
        shutil.copy(exe, self.root)
        self.vars = os.path.join(self.root, "vars.json")
        if vars_ is not None:
            write_json(self.vars, vars_)
        if services is not None:
            write_json(os.path.join(self.root, "services.json"), services)
        conf = dict(logger_enabled=1, log_app=1, poll_interval=20, vars_file="vars.json")
        conf.update(keys)
        with open(os.path.join(self.root, "config.cfg"), "w") as f:
            f.write("".join("%s=%s\n" % kv for kv in conf.items()))
        super().__init__(list(argv_prefix) + [os.path.join(self.root, os.path.basename(exe))], self.root,
                         os.path.join(self.root, "out.txt"))

    def text(self):
        with open(self.out, errors="replace") as f:
            return f.read()

    def stop(self, sig=signal.SIGTERM, seconds=10.0):
        return super().stop(sig, seconds)

    def sock(self, name):
        return os.path.join(self.root, name)

    def hooks(self, since=0):
        """The test program's hook lines from the since-th on, without their log prefix."""
        return [m.group(1) for m in re.finditer(r"hook (.*)", self.text())][since:]

    def count(self, text):
        return self.text().count(text)
