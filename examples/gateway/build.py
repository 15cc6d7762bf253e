# Has the running builder build the project tree and waits for the build's end: subscribes to
# builder's "status" over its WebSocket port, calls "build_projects", prints the task log as it
# comes and exits 0 once the build has written its files, 1 on an error answer, a build that
# failed or was cancelled, or no end within SECONDS.
# Usage: build.py [PORT [SECONDS]]   (defaults 11303, 60)
import asyncio
import json
import sys
import time

import websockets


async def build(port, seconds):
    end = time.monotonic() + seconds
    async with websockets.connect("ws://127.0.0.1:%d/" % port, max_size=None) as ws:

        async def send(rid, method, params=None):
            msg = {"jsonrpc": "2.0", "id": rid, "method": method}
            if params is not None:
                msg["params"] = params
            await ws.send(json.dumps(msg))

        # Subscribed before the build starts, so no line of it is missed.
        await send("status", "subscribe", {"event": "status"})
        await send("build", "build_projects")
        while time.monotonic() < end:
            try:
                msg = json.loads(await asyncio.wait_for(ws.recv(), end - time.monotonic()))
            except asyncio.TimeoutError:
                break
            if "error" in msg:
                print("builder: %s %s" % (msg.get("id"), msg["error"]), file=sys.stderr)
                return False
            params = msg.get("params") or {}
            if params.get("event") == "status":
                for line in (params.get("data") or {}).get("log", []):
                    print(line, flush=True)
                    # A failed build ends with "build failed: N errors" after its error lines
                    # (printed above), a cancelled one says so, a finished one with this.
                    if "| build failed" in line or line.endswith("| task cancelled"):
                        return False
                    if line.endswith("| building vars finished"):
                        return True
        print("builder: no end of the build within %g s" % seconds, file=sys.stderr)
        return False


port = int(sys.argv[1]) if len(sys.argv) > 1 else 11303
seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 60
sys.exit(0 if asyncio.run(build(port, seconds)) else 1)
