#!/usr/bin/python3
"""The installed tree is ready to start: every program with peers has a "services.json" whose
peers are the sockets of programs in the tree, the project directory and the example's scripts
are there, and an install over a tree keeps the "services.json" the operator edited."""
import json
import os
import tempfile

from daemon_util import check, finish
from gateway_util import install

PEERS = {"bus_export": ["core"], "drv_alert": ["core"], "drv_calc": ["core"], "trends": ["core"],
         "core": ["drv_netbus", "drv_calc", "drv_alert", "drv_shell", "drv_locate"]}


def main():
    with tempfile.TemporaryDirectory() as tmp:
        prefix = os.path.join(tmp, "gw")
        install(prefix)
        apps = os.path.join(prefix, "apps")
        for program, peers in PEERS.items():
            path = os.path.join(apps, program, "services.json")
            entries = json.load(open(path)) if os.path.exists(path) else []
            check([e.get("name") for e in entries] == peers, "%s's services.json names %r: %r" % (program, peers, entries))
            for e in entries:
                check(e.get("unix_socket") == e["name"] + ".us" and os.path.isdir(os.path.join(apps, e["name"])),
                      "%s reaches the installed %s on its socket: %r" % (program, e["name"], e))
        check(os.path.isdir(os.path.join(prefix, "data", "projects")), "data/projects is made")
        # The walk-through of a site of one's own starts its simulated devices from the tree.
        example = os.path.join(prefix, "examples", "gateway")
        missing = [f for f in ("run.sh", "device.py", "wscall.py") if not os.path.isfile(os.path.join(example, f))]
        check(not missing, "the example's scripts are installed: %r missing" % missing)
        edited = os.path.join(apps, "core", "services.json")
        with open(edited, "w") as f:
            f.write('[{"name": "drv_serbus", "unix_socket": "drv_serbus.us"}]\n')
        install(prefix)
        check("drv_serbus" in open(edited).read(), "a second install keeps the edited services.json")
    finish()


main()
