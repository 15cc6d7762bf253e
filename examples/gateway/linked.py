# Waits until core has reached the given drivers: no variable of theirs carries 4100 (driver not
# connected) in core's "status" any more. core reconnects to a driver once per service "timeout"
# (2000 ms), so a driver started after core (drv_calc, drv_alert) is reached up to that long
# after its start, and a write to it is answered 4106 until then. Which driver a variable comes
# from is read from core's variable file (node rows: "name" is the service; variable rows:
# "nodeid" the node row). Asks over core's UNIX socket (binary frames), which is on by default.
# Exits 0 once they are reached, 1 naming those that are not within SECONDS.
# Usage: linked.py CORE_SOCKET CORE_VARS_FILE SECONDS DRIVER...
import json
import socket
import struct
import sys
import time

DRIVER_OFFLINE = 4100


def call(path, method):
    with socket.socket(socket.AF_UNIX) as s:
        s.settimeout(5)
        s.connect(path)
        body = json.dumps({"jsonrpc": "2.0", "id": "1", "method": method}).encode()
        s.sendall(b"BNRY" + struct.pack(">I", len(body)) + body)
        data = b""
        while True:
            if len(data) >= 8:
                need = struct.unpack(">I", data[4:8])[0]
                # A word of 0 is a ping: skipped.
                if need == 0:
                    data = data[8:]
                    continue
                if len(data) >= 8 + need:
                    return json.loads(data[8:8 + need])
            chunk = s.recv(65536)
            if not chunk:
                raise OSError("core closed the connection")
            data += chunk


def driver_of(vars_file, drivers):
    """Variable name -> driver name, for the variables of the given drivers."""
    with open(vars_file) as f:
        table = json.load(f)
    keys, rows = table["keys"], table["rows"]
    nodes = [dict(zip(keys["nodes"], r)) for r in rows["nodes"]]
    out = {}
    for r in rows["vars"]:
        v = dict(zip(keys["vars"], r))
        node = v.get("nodeid", 0)
        if isinstance(node, int) and 0 <= node < len(nodes) and nodes[node].get("name") in drivers:
            out[v.get("name")] = nodes[node]["name"]
    return out


def unreached(path, owner):
    rows = call(path, "status").get("result") or []
    return {owner[r[0]] for r in rows if r and r[0] in owner and len(r) > 3 and r[3] == DRIVER_OFFLINE}


def main():
    path, vars_file, seconds, drivers = sys.argv[1], sys.argv[2], float(sys.argv[3]), set(sys.argv[4:])
    owner = driver_of(vars_file, drivers)
    end = time.monotonic() + seconds
    left = set(owner.values())
    while True:
        try:
            left = unreached(path, owner)
        except (OSError, ValueError) as e:
            left = left or {"core (%s)" % e}
        if not left:
            return 0
        if time.monotonic() >= end:
            print("core has not reached %s within %g s" % (", ".join(sorted(left)), seconds), file=sys.stderr)
            return 1
        time.sleep(0.1)


sys.exit(main())
