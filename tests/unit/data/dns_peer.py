# Name server for the resolver tests, on 127.0.0.1 and 127.0.0.2 at one port (printed first).
# What it answers depends on the first label of the question; counted answers (127.1.0.N) count
# the queries for the whole name. It stops when stdin closes.
import select
import socket
import struct
import sys

counts = {}


def question(msg):
    off, labels = 12, []
    while msg[off]:
        labels.append(msg[off + 1:off + 1 + msg[off]].decode())
        off += 1 + msg[off]
    return labels, msg[12:off + 5]


def reply(txid, q, answers, rcode=0):
    return struct.pack(">HHHHHH", txid, 0x8180 | rcode, 1, len(answers), 0, 0) + q + b"".join(answers)


def rr(rtype, data):  # owner name is a pointer to the question
    return struct.pack(">HHHIH", 0xC00C, rtype, 1, 60, len(data)) + data


def a(ip):
    return rr(1, socket.inet_aton(ip))


def main():
    primary = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    primary.bind(("127.0.0.1", 0))
    port = primary.getsockname()[1]
    secondary = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    secondary.bind(("127.0.0.2", port))
    stray = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    stray.bind(("127.0.0.1", 0))
    print(port, flush=True)
    while True:
        ready, _, _ = select.select([primary, secondary, sys.stdin], [], [], 60)
        if not ready or sys.stdin in ready:
            return
        for sock in ready:
            msg, peer = sock.recvfrom(2048)
            txid = struct.unpack(">H", msg[:2])[0]
            labels, q = question(msg)
            kind = labels[0]
            if kind == "second" and sock is primary:
                continue  # the first server is silent for this name
            name = ".".join(labels)
            n = counts[name] = counts.get(name, 0) + 1
            counted = "127.1.0.%d" % n
            out = []
            if kind in ("ok", "local", "second"):
                out = [reply(txid, q, [a(counted if kind != "local" else "127.0.0.1")])]
            elif kind == "badid":
                out = [reply(txid ^ 0x5A5A, q, [a("127.6.6.6")]), reply(txid, q, [a(counted)])]
            elif kind == "badport":
                stray.sendto(reply(txid, q, [a("127.6.6.6")]), peer)
                out = [reply(txid, q, [a(counted)])]
            elif kind == "cname":
                out = [reply(txid, q, [rr(5, b"\x05other\x04test\x00")])]
            elif kind == "aaaa":
                out = [reply(txid, q, [rr(28, bytes(15) + b"\x01")])]
            elif kind == "flaky":
                out = [reply(txid, q, [], 3) if n == 1 else reply(txid, q, [a("127.0.0.1")])]
            elif kind == "garbage":
                head = struct.pack(">HHHHHH", txid, 0x8180, 1, 1, 0, 0)
                out = [
                    reply(txid, q, [a(counted)])[:-2],                     # answer cut short
                    head + b"\xc0\x0c" + q[-4:] + a("127.6.6.6"),          # question name points at itself
                    head + b"\x7f" + b"x" * 20,                            # label past the end
                    head + b"\x03a\x00b\x00" + q[-4:] + a("127.6.6.6"),    # NUL inside a label
                    struct.pack(">HHHHHH", txid, 0x8180, 1, 11, 0, 0) + q + a("127.6.6.6") * 11,
                    reply(txid, q, [a("127.6.6.6")])[:11],                 # shorter than a header
                    reply(txid, q, [rr(16, b"\x03txt"), a(counted)]),      # the A record follows another
                ]
            for m in out:
                sock.sendto(m, peer)


main()
