# A JSON-RPC call over a daemon's WebSocket port with any JSON params, for what callcon cannot
# send (its params are texts): prints the answer, then the subscription messages that arrive.
# Usage: wscall.py PORT METHOD [PARAMS_JSON [SECONDS]]   (SECONDS to listen after the answer, 0)
# Exits 1 when the daemon cannot be reached or closes the connection (the reason is printed).
#   wscall.py 11301 read '[["P1_N1_tank_level", 0, 0, 10]]'
#   wscall.py 11307 subscribe '{"event": "log"}' 30
import asyncio
import json
import sys
import time

import websockets


async def call(port, method, params, seconds):
    async with websockets.connect("ws://127.0.0.1:%d/" % port, max_size=None) as ws:
        msg = {"jsonrpc": "2.0", "id": "1", "method": method}
        if params is not None:
            msg["params"] = params
        await ws.send(json.dumps(msg))
        end = None
        while end is None or time.monotonic() < end:
            try:
                text = await asyncio.wait_for(ws.recv(), 10 if end is None else end - time.monotonic())
            except asyncio.TimeoutError:
                return end is not None
            print(text, flush=True)
            if end is None and json.loads(text).get("id") == "1":
                end = time.monotonic() + seconds
        return True


port, method = int(sys.argv[1]), sys.argv[2]
params = json.loads(sys.argv[3]) if len(sys.argv) > 3 else None
seconds = float(sys.argv[4]) if len(sys.argv) > 4 else 0
try:
    sys.exit(0 if asyncio.run(call(port, method, params, seconds)) else 1)
except websockets.exceptions.ConnectionClosed as e:
    # The daemon ended the connection (its close frame says why, e.g. 1001 "inactivity timeout").
    why = "%d %s" % (e.rcvd.code, e.rcvd.reason) if e.rcvd else "no close frame"
    print("connection closed by the daemon: %s" % why, file=sys.stderr)
    sys.exit(1)
except OSError as e:
    print("no connection to port %d: %s" % (port, e), file=sys.stderr)
    sys.exit(1)
