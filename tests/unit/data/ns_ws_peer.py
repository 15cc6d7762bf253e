"""Loopback WebSocket peers for the ns_ws tests (python3-websockets).

  client PORT LIMIT     standard client against our echo server, whose message limit is LIMIT
                        bytes; exit 0 when every check holds
  server HOST           echo server that prefixes the client's announced heartbeat; prints its
                        port, serves until killed
  echo HOST             plain echo server for the benchmark; prints its port, serves until killed
  badkey HOST           answers every upgrade with a wrong accept key; prints its port, then
                        exits 0 after the second upgrade request (the client reconnected)
Every wait is bounded; each mode ends by itself within 20 s.
"""
import asyncio
import socket
import struct
import sys

import websockets
from websockets.frames import Opcode


def check(cond, what):
    if not cond:
        print("FAIL:", what, flush=True)
        sys.exit(1)


async def client(port, limit):
    url = f"ws://127.0.0.1:{port}/rpc"
    # Keep-alive pings every 0.3 s must be answered with their own payload, or the library
    # drops the connection after ping_timeout.
    async with websockets.connect(url, ping_interval=0.3, ping_timeout=0.5, max_size=None) as ws:
        for n in (125, 126, 65535, 65536):
            text = "x" * n
            await ws.send(text)
            check(await asyncio.wait_for(ws.recv(), 5) == text, f"text echo of {n} bytes")
            await ws.send(text.encode())
            check(await asyncio.wait_for(ws.recv(), 5) == text.encode(), f"binary echo of {n} bytes")
        # An empty message counts as a soft ping.
        await ws.send("")
        check(await asyncio.wait_for(ws.recv(), 5) == "PONG", "empty message answered PONG")
        await ws.send(["frag", "ment", "ed"])
        check(await asyncio.wait_for(ws.recv(), 5) == "fragmented", "fragmented message")
        # A ping between the fragments is answered with its payload; the message arrives whole.
        await ws.write_frame(False, Opcode.TEXT, b"frag")
        pong = await ws.ping(b"mid")
        await ws.write_frame(True, Opcode.CONT, b"ment")
        await asyncio.wait_for(pong, 5)
        check(await asyncio.wait_for(ws.recv(), 5) == "fragment", "message with a ping between its fragments")
        await asyncio.sleep(1.5)  # several ping intervals
        await ws.send("still here")
        check(await asyncio.wait_for(ws.recv(), 5) == "still here", "echo after keep-alive pings")

    # Frames out of order in a message's sequence: the server closes with 1002; a message over
    # the limit, in one frame or over its fragments, with 1009.
    for what, frames, code in (("new text frame inside a fragmented message",
                                [(False, Opcode.TEXT, b"frag"), (True, Opcode.TEXT, b"ment")], 1002),
                               ("continuation without a message", [(True, Opcode.CONT, b"x")], 1002),
                               ("message over the limit", [(True, Opcode.TEXT, b"x" * (limit + 1))], 1009),
                               ("fragments over the limit",
                                [(False, Opcode.TEXT, b"x" * limit), (True, Opcode.CONT, b"x")], 1009)):
        async with websockets.connect(url, ping_interval=None, max_size=None) as ws:
            for fin, op, data in frames:
                await ws.write_frame(fin, op, data)
            try:
                await asyncio.wait_for(ws.recv(), 5)
                check(False, f"{what}: connection closed")
            except websockets.ConnectionClosedError as e:
                check(e.rcvd is not None and e.rcvd.code == code, f"{what}: close {code}, got {e.rcvd}")

    # A header announcing 2^40 bytes is refused as too big, one announcing 2^63 bytes (the top
    # bit must be clear) as a protocol error; neither allocates.
    for n, code in ((1 << 40, 1009), (1 << 63, 1002)):
        r, w = await asyncio.open_connection("127.0.0.1", port)
        w.write(b"GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")
        head = await asyncio.wait_for(r.readuntil(b"\r\n\r\n"), 5)
        check(head.startswith(b"HTTP/1.1 101"), "raw upgrade")
        w.write(bytes([0x81, 0xFF]) + struct.pack(">Q", n) + b"\0\0\0\0" + b"abc")
        got = await asyncio.wait_for(r.read(), 5)
        check(got[:1] == b"\x88" and got[2:4] == struct.pack(">H", code) and len(got) == 2 + got[1],
              f"header of {n} bytes: close {code} and end of stream, got {got!r}")
        w.close()
    print("OK", flush=True)


async def server(host, plain=False, life=20):
    async def echo(ws, path=None):
        beat = ws.request_headers.get("X-WebSocket-Heartbeat")
        async for msg in ws:
            await ws.send(msg if plain else f"{beat}|{msg}")

    async with websockets.serve(echo, host, 0, ping_interval=None) as srv:
        print(srv.sockets[0].getsockname()[1], flush=True)
        await asyncio.sleep(life)


async def badkey(host):
    seen = asyncio.Event()
    count = 0

    async def handle(r, w):
        nonlocal count
        await r.readuntil(b"\r\n\r\n")
        count += 1
        w.write(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                b"Sec-WebSocket-Accept: AAAAAAAAAAAAAAAAAAAAAAAAAAA=\r\n\r\n")
        if count >= 2:
            seen.set()
        try:
            await r.read()
        except ConnectionError:
            pass
        w.close()

    srv = await asyncio.start_server(handle, host, 0, family=socket.AF_INET)
    print(srv.sockets[0].getsockname()[1], flush=True)
    await asyncio.wait_for(seen.wait(), 20)
    srv.close()


mode = sys.argv[1]
if mode == "client":
    asyncio.run(asyncio.wait_for(client(int(sys.argv[2]), int(sys.argv[3])), 20))
elif mode == "server":
    asyncio.run(server(sys.argv[2]))
elif mode == "echo":
    asyncio.run(server(sys.argv[2], plain=True, life=600))
else:
    asyncio.run(badkey(sys.argv[2]))
