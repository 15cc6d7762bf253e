#!/usr/bin/python3
"""The Debian package of this build: cpack makes it, it unpacks into a scratch root, every
shared library its programs load comes from a package it declares in Depends, and the example
gateway starts from the unpacked tree and answers callcon."""
import os
import re
import shutil
import subprocess
import tempfile

from daemon_util import BUILD, check, finish
from gateway_util import run_example

PREFIX = "opt/gateway"


def make_package(out):
    r = subprocess.run(["cpack", "-G", "DEB", "-B", out], cwd=BUILD, capture_output=True, text=True, timeout=240)
    check(r.returncode == 0, "cpack: %r" % (r.stdout + r.stderr)[-2000:])
    debs = [f for f in os.listdir(out) if f.endswith(".deb")]
    check(len(debs) == 1, "one package: %r" % debs)
    return os.path.join(out, debs[0]) if debs else None


def library_packages(program):
    """Packages that own the shared libraries the program loads (on this machine)."""
    r = subprocess.run(["ldd", program], capture_output=True, text=True, timeout=30)
    paths = re.findall(r"=> (/\S+)", r.stdout)
    check(r.returncode == 0 and paths, "ldd %s: %r" % (program, r.stdout + r.stderr))
    owners = set()
    for p in paths:
        # Merged /usr: dpkg knows a file by the name it was shipped under, either one.
        q = [subprocess.run(["dpkg", "-S", n], capture_output=True, text=True) for n in (p, os.path.realpath(p))]
        found = [r.stdout for r in q if r.returncode == 0]
        check(found, "a package owns %s" % p)
        if found:
            owners.update(o.split(":")[0] for o in found[0].split(": ")[0].split(", "))
    return owners


def main():
    tmp = tempfile.mkdtemp(prefix="package_test_")
    deb = make_package(os.path.join(tmp, "out"))
    if deb:
        root = os.path.join(tmp, "root")
        subprocess.run(["dpkg-deb", "-x", deb, root], check=True, timeout=60)
        field = lambda name: subprocess.run(["dpkg-deb", "-f", deb, name], capture_output=True, text=True,
                                            check=True).stdout.strip()
        arch = subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True).stdout.strip()
        check(field("Architecture") == arch, "the package is for %s: %r" % (arch, field("Architecture")))
        depends = {re.split(r"[ (]", d.strip())[0] for d in re.split(r"[,|]", field("Depends"))}
        prefix = os.path.join(root, PREFIX)
        apps = os.path.join(prefix, "apps")
        programs = [os.path.join(d, f) for d, _, files in os.walk(apps) for f in files
                    if open(os.path.join(d, f), "rb").read(4) == b"\x7fELF"]
        check(len(programs) > 3, "the programs are packaged: %r" % programs)
        for program in sorted(programs):
            missing = library_packages(program) - depends
            check(not missing, "%s: Depends names %r" % (program, sorted(missing)))
        check(os.access(os.path.join(prefix, "examples", "gateway", "run.sh"), os.X_OK), "the example is packaged")
        check(os.path.isdir(os.path.join(prefix, "data", "vars")), "the data directory is packaged")
        # The default peers files are the operator's to edit: an upgrade must not replace them.
        conffiles = subprocess.run(["dpkg-deb", "-I", deb, "conffiles"], capture_output=True, text=True).stdout.split()
        for program in ("bus_export", "core", "drv_alert", "drv_calc", "trends"):
            path = "/%s/apps/%s/services.json" % (PREFIX, program)
            check(path in conffiles and os.path.isfile(root + path), "%s is a packaged conffile: %r" % (path, conffiles))
        run_example(prefix, os.path.join(prefix, "examples", "gateway", "run.sh"))
    shutil.rmtree(tmp, ignore_errors=True)
    finish()


main()
