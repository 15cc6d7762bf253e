#!/usr/bin/python3
"""bus_export over the real core with the test driver behind it, asked by Modbus clients nobody
here wrote (pymodbus, mbpoll) and by raw frames: register images of every format, bits, coils
and inputs, the request and response log lines and "map"; writes by functions 5, 6 and 16
reaching the driver through the core, the largest float among them, a core refusal answered with
exception 4 and a float that is no number with exception 3; a repeated request joined, other requests of one transaction id
answered each; malformed and oversized requests answered with exceptions
while the daemon keeps serving; a burst of connects while the daemon is busy; a reload while a
write waits, after which the same transaction id gets an answer of its own. A second export on
a list of ports, open to one address only, with a core that answers later than it waits: its
write is answered with exception 0x0B (outcome unknown), not as a failure; with the core stopped,
a write that could not be sent gets exception 4."""
import os
import select
import socket
import struct

from daemon_util import BUILD, check, finish, wait_for
from gateway_util import Client, mbpoll, new_port, status
from proc_util import Proc, frozen, scratch, table, write_json

CORE = os.path.join(BUILD, "backend", "core", "core")
DRIVER = os.path.join(BUILD, "backend", "test_driver", "test_driver")
EXPORT = os.path.join(BUILD, "backend", "bus_export", "bus_export")
FLT_MAX = struct.unpack(">f", b"\x7f\x7f\xff\xff")[0]

# name, driver "fail" code, export reg_type, format, reg_addr
VARS = [
    ("i16", 0, "HR", "int16", 0),
    ("f_abcd", 0, "HR", "float_abcd", 10),
    ("f_cdab", 0, "HR", "float_cdab", 12),
    ("i32_badc", 0, "HR", "int32_badc", 14),
    ("u32_dcba", 0, "HR", "uint32_dcba", 16),
    ("bit0", 0, "HR", "bit_0", 20),
    ("bit2", 0, "HR", "bit2", 20),
    ("coil", 0, "CL", "int16", 0),
    ("di", 0, "DI", "int16", 3),
    ("ir", 0, "IR", "uint16", 5),
    ("refused", 4321, "HR", "int16", 30),
    ("i32", 0, "HR", "int32_abcd", 40),
]


class Raw:
    """Modbus TCP frames written by hand, for requests no client library sends."""

    def __init__(self, port, source="127.0.0.1"):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=5, source_address=(source, 0))

    def send(self, tid, function, data, unit=1, length=None):
        n = len(data) + 2 if length is None else length
        self.sock.sendall(struct.pack(">HHHBB", tid, 0, n, unit, function) + bytes(data))

    def answer(self):
        head = self.recv(7)
        return head[0] << 8 | head[1], self.recv(((head[4] << 8) | head[5]) - 1)

    def recv(self, n):
        out = b""
        while len(out) < n:
            chunk = self.sock.recv(n - len(out))
            if not chunk:
                raise EOFError
            out += chunk
        return out

    def ask(self, tid, function, data, **kw):
        self.send(tid, function, data, **kw)
        return self.answer()


def regs(c, addr, n, fc=3):
    r = (c.read_holding_registers if fc == 3 else c.read_input_registers)(addr, n, slave=1)
    return None if r.isError() else ["%04X" % v for v in r.registers]


def images(c, drv):
    drv.call("change", {"i16": -5, "f_abcd": 1.5, "f_cdab": 1.5, "i32_badc": 0x01020304, "u32_dcba": 0x01020304,
                        "bit0": 1, "bit2": 1, "coil": 1, "di": 1, "ir": 513, "i32": 7})
    check(wait_for(lambda: regs(c, 0, 1) == ["FFFB"], 5), "int16 -5 reads FFFB: %r" % regs(c, 0, 1))
    cases = [(10, 2, ["3FC0", "0000"]), (12, 2, ["0000", "3FC0"]), (14, 2, ["0201", "0403"]),
             (16, 2, ["0403", "0201"]), (20, 1, ["0005"]), (40, 2, ["0000", "0007"])]
    for addr, n, want in cases:
        check(regs(c, addr, n) == want, "registers %d..: %r, not %r" % (addr, regs(c, addr, n), want))
    check(regs(c, 5, 1, fc=4) == ["0201"], "the input register holds 513")
    bits = lambda r: None if r.isError() else r.bits
    coils, inputs = bits(c.read_coils(0, 2, slave=1)), bits(c.read_discrete_inputs(3, 1, slave=1))
    check(coils and coils[:2] == [True, False], "the coil is on, its neighbour off: %r" % coils)
    check(inputs and inputs[0], "the discrete input is on: %r" % inputs)
    check(mbpoll(c.port_, 10) == 0x3FC0, "mbpoll reads the float's first register")


def app_lines(export, port):
    for d in ("->", "<-"):
        check(export.count("127.0.0.1 %s %05d:SLV001 | " % (d, port)) > 0, "the APP log has the %s lines" % d)


# Format codes of the register codec, as "map" gives them.
CODES = {"int16": 0, "uint16": 1, "float_abcd": 10, "float_cdab": 11, "int32_abcd": 20, "int32_badc": 22,
         "uint32_dcba": 33, "bit_0": 100, "bit2": 102}
TYPES = {"CL": 1, "DI": 2, "HR": 3, "IR": 4}


def register_map(export, port):
    rpc = Client(export.sock("bus_export.us"))
    got = rpc.call("map", {}).get("result")
    rpc.close()
    want = [[v[0], port, 1, TYPES[v[2]], v[4], CODES[v[3]]] for v in VARS]
    check(got == want, "map lists every row but the refused one: %r" % got)
    check(export.count("error: past_end: reg_addr 65535 with format float_abcd ends past register 65535, "
                       "the row is refused") == 1, "the refused row is logged once")


def writes(c, drv, raw, export):
    r = c.write_coil(0, False, slave=1)
    check(not r.isError() and wait_for(lambda: status(drv, "coil")["coil"][0] == 0, 5), "function 5 reaches the driver")
    c.write_register(10, 0x4049, slave=1)  # first half of 3.140625: nothing is sent yet
    check(status(drv, "f_abcd")["f_abcd"][0] == 1.5, "half a float writes nothing")
    r = c.write_register(11, 0x0000, slave=1)
    check(not r.isError() and wait_for(lambda: status(drv, "f_abcd")["f_abcd"][0] == 3.140625, 5),
          "the second half writes the float: %r" % status(drv, "f_abcd"))
    r = c.write_registers(40, [0, 1234], slave=1)
    check(not r.isError() and wait_for(lambda: status(drv, "i32")["i32"][0] == 1234, 5), "function 16 writes an int32")
    check(mbpoll(c.port_, 0, value=77) == 77 and wait_for(lambda: status(drv, "i16")["i16"][0] == 77, 5),
          "mbpoll writes a register through to the driver")
    tid, body = raw.ask(100, 6, struct.pack(">HH", 30, 5))
    check(body == b"\x86\x04", "a write the core refuses gets exception 4: %r" % body)
    check(wait_for(lambda: export.count("set refused refused by the core: error 4321 (named in core's log)") == 1, 5),
          "bus_export's log says why: %r" % export.text()[-400:])
    # A float that is no number is refused, not written as 0; by function 16 or completed by 6.
    for i, bits in enumerate((0x7FC00000, 0x7F800000, 0xFF800000)):
        tid, body = raw.ask(110 + i, 16, struct.pack(">HHBI", 10, 2, 4, bits))
        check(body == b"\x90\x03", "function 16 of %08X gets exception 3: %r" % (bits, body))
        raw.ask(120 + i, 6, struct.pack(">HH", 10, bits >> 16))
        tid, body = raw.ask(130 + i, 6, struct.pack(">HH", 11, 0))
        check(body == b"\x86\x03", "function 6 completing %08X gets exception 3: %r" % (bits, body))
    check(status(drv, "f_abcd")["f_abcd"][0] == 3.140625, "the float is unchanged: %r" % status(drv, "f_abcd"))
    # The largest float reaches the core as itself, not as a 16-digit number above its max.
    tid, body = raw.ask(140, 16, struct.pack(">HHBHH", 12, 2, 4, 0xFFFF, 0x7F7F))
    check(body == b"\x10\x00\x0c\x00\x02", "FLT_MAX is written: %r" % body)
    check(wait_for(lambda: status(drv, "f_cdab")["f_cdab"][0] == FLT_MAX, 5), "the driver got FLT_MAX: %r" %
          status(drv, "f_cdab"))


def malformed(raw):
    cases = [
        ("126 registers", 3, struct.pack(">HH", 0, 126), b"\x83\x03"),
        ("2016 coils", 1, struct.pack(">HH", 0, 2016), b"\x81\x03"),
        ("function 15", 15, struct.pack(">HHB", 0, 1, 1) + b"\x01", b"\x8f\x01"),
        ("function 16 of 0 registers", 16, struct.pack(">HHB", 40, 0, 0), b"\x90\x01"),
        ("function 16 byte count 3 for 2 registers", 16, struct.pack(">HHB", 40, 2, 3) + b"\0" * 4, b"\x90\x03"),
        ("function 16 short of its data", 16, struct.pack(">HHB", 40, 2, 4) + b"\0\0", b"\x90\x01"),
        ("a read without its quantity", 3, struct.pack(">H", 0), b"\x83\x03"),
        ("a coil value of 0x1234", 5, struct.pack(">HH", 0, 0x1234), b"\x85\x03"),
    ]
    for i, (what, fc, data, want) in enumerate(cases):
        tid, body = raw.ask(200 + i, fc, data)
        check(tid == 200 + i and body == want, "%s: %r" % (what, body))
    tid, body = raw.ask(300, 3, struct.pack(">HH", 0, 125))
    check(len(body) == 2 + 250, "125 registers are answered")


def joined(raw, export, driver):
    """While the core waits, a repeat of a write joins it (one answer); other requests with the
    same transaction id, as clients that always send id 0 make them, are answered each, another
    value for the same register too."""
    with frozen(driver.proc):
        raw.send(500, 6, struct.pack(">HH", 0, 31))
        raw.send(500, 6, struct.pack(">HH", 0, 31))
        raw.send(500, 6, struct.pack(">HH", 0, 32))
        raw.send(500, 5, struct.pack(">HH", 0, 0xFF00))
        raw.send(500, 6, struct.pack(">HH", 50, 1))  # no row maps it
        check(wait_for(lambda: export.count("set i16 = 31") == 2 and export.count("set i16 = 32") == 1 and
                       export.count("set coil = 1") == 1, 5), "the writes are forwarded")
    got = []
    try:
        while len(got) < 4:
            got.append(raw.answer())
    except OSError:
        pass
    got.sort()
    want = [(500, b"\x05\x00\x00\xff\x00"), (500, b"\x06\x00\x00\x00\x1f"), (500, b"\x06\x00\x00\x00\x20"),
            (500, b"\x86\x02")]
    check(got == want, "one answer per distinct request: %r" % got)
    tid, body = raw.ask(501, 3, struct.pack(">HH", 0, 1))
    check(tid == 501, "and no other: %r" % tid)


def connect_burst(export, port):
    """Connects made while the daemon does not accept wait in the kernel's queue, not on SYN
    retries: the queue is the system's longest, not a few dozen."""
    with open("/proc/sys/net/core/somaxconn") as f:
        n = min(100, int(f.read()))
    socks = [socket.socket() for _ in range(n)]
    with frozen(export.proc):
        for s in socks:
            s.setblocking(False)
            s.connect_ex(("127.0.0.1", port))
        wait_for(lambda: len(select.select([], socks, [], 0)[1]) == n, 2)
        done = [s for s in select.select([], socks, [], 0)[1] if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) == 0]
        for s in socks:
            s.close()
    check(len(done) == n, "%d of %d connects were taken at once" % (len(done), n))


def reload_while_waiting(c, export, driver, raw, port):
    """The driver is stopped, so the core holds the write; the reload drops it unanswered and the
    same transaction id then gets an answer of its own."""
    with frozen(driver.proc):
        raw.send(400, 6, struct.pack(">HH", 0, 11))
        check(wait_for(lambda: export.count("set i16 = 11") == 1, 5), "the write is forwarded")
        loads = export.count("upload 13 vars")
        write_json(export.vars, table(*export_table(port, extra=True)))
        check(wait_for(lambda: export.count("upload 14 vars") > 0, 5), "the table reloads with the write pending")
    check(loads == 1, "one load before")
    check(wait_for(lambda: regs(c, 90, 1) is not None and regs(c, 90, 1) != ["0000"], 5),
          "a row new in the table gets the core's value")
    tid, body = raw.ask(400, 3, struct.pack(">HH", 0, 1))
    check(tid == 400 and body[:2] == b"\x03\x02", "the same transaction id gets its own answer: %r" % body)


def export_table(port, extra=False):
    rows = [[i, v[0], port, 1, v[2], v[3], v[4]] for i, v in enumerate(VARS)]
    # Its second register would wrap to register 0: refused at load, absent from the map.
    rows.append([len(VARS), "past_end", port, 1, "HR", "float_abcd", 65535])
    if extra:
        rows.append([0, "again", port, 1, "HR", "int16", 90])
    return ["varid", "name", "port", "slave", "reg_type", "format", "reg_addr"], rows


def second_export(tmp, procs, driver):
    """Ports from a list with words that are none, one peer address admitted, and a core that
    answers a "set" later than this export waits for it."""
    p1, p2 = new_port(), new_port()
    rows = [[0, "e_i16", {}, 1, "HR", "int16", 0], [1, "e_float", p2, 1, "HR", "float_abcd", 10]]
    export = Proc(tmp, "export2", EXPORT, table(["varid", "name", "port", "slave", "reg_type", "format", "reg_addr"], rows),
                  [{"name": "core", "unix_socket": "../core/core.us", "timeout": 1000}],
                  modbus_port="0,junk,%d,%d" % (p1, p2), modbus_allowed_ip="127.0.0.2")
    procs.append(export)
    check(wait_for(lambda: export.count("listen modbus port: ") == 2, 5), "two ports of the list are listened on")
    check(export.count("listen modbus port: %d" % p1) == 1 and export.count("listen modbus port: %d" % p2) == 1,
          "the two that are ports")
    check(export.count('warning: modbus_port: "junk" is no port (1 to 65535), skipped') == 1,
          "the word that is none is said: %r" % export.text()[-400:])
    one, two = Raw(p1, "127.0.0.2"), Raw(p2, "127.0.0.2")
    read = lambda raw: raw.ask(1, 3, struct.pack(">HH", 10, 2))[1]
    check(wait_for(lambda: read(one)[:2] == b"\x03\x04", 5), "the export serves")
    check(read(one) == b"\x03\x04\0\0\0\0", "a row without \"port\" is not served on the second port")
    check(read(two)[:4] == b"\x03\x04\x40\x49", "a row with it is (3.140625, written above): %r" % read(two))
    refused = Raw(p1)
    try:
        got = refused.ask(2, 3, struct.pack(">HH", 0, 1))
    except (EOFError, OSError):
        got = None
    check(got is None, "a peer not in \"modbus_allowed_ip\" is not served: %r" % (got,))
    with frozen(driver.proc):
        tid, body = one.ask(3, 6, struct.pack(">HH", 0, 41))
    check(body == b"\x86\x0b", "a write the core did not answer in time gets exception 0x0B, not 4: %r" % body)
    check(wait_for(lambda: export.count("set e_i16: no answer from the core (") == 1, 5),
          "and bus_export's log says so: %r" % export.text()[-400:])
    for raw in (one, two, refused):
        raw.sock.close()


def core_down(core, export, raw):
    """With the core stopped nothing can be sent: the write failed (exception 4), it is no write
    whose outcome is unknown (0x0B)."""
    check(core.stop() == 0, "the core stops")
    answers = []
    check(wait_for(lambda: answers.append(raw.ask(600 + len(answers), 6, struct.pack(">HH", 0, 99))[1]) or
                   answers[-1] == b"\x86\x04", 5), "a write without a core gets exception 4: %r" % answers[-3:])
    check(export.count("set i16 not sent: no connection to the core") > 0, "and is logged as not sent")


def main():
    from pymodbus.client import ModbusTcpClient

    with scratch("bus_export_test_") as (tmp, procs):
        driver = Proc(tmp, "drv_t", DRIVER, table(["name", "fail"], [[v[0], v[1] or {}] for v in VARS]))
        procs.append(driver)
        core_rows = [[v[0], 0, i, 1] for i, v in enumerate(VARS)]
        core = Proc(tmp, "core", CORE, table(["name", "nodeid", "varid", "watch"], core_rows, ["name"], [["drv_t"]]),
                    [{"name": "drv_t", "unix_socket": "../drv_t/test_driver.us", "timeout": 3000}])
        procs.append(core)
        # The core's time-out is long (a write must still wait at the reload below), and so is the
        # wait before a reconnect: start the export once the core listens.
        check(wait_for(lambda: os.path.exists(core.sock("core.us")), 5), "the core listens")
        port = new_port()
        keys, rows = export_table(port)
        export = Proc(tmp, "export", EXPORT, table(keys, rows),
                      [{"name": "core", "unix_socket": "../core/core.us", "timeout": 8000}], modbus_port=port)
        procs.append(export)
        check(wait_for(lambda: export.count("listen modbus port: %d" % port) == 1, 5), "bus_export listens")
        drv = Client(driver.sock("test_driver.us"))
        c = ModbusTcpClient("127.0.0.1", port=port, timeout=3)
        c.port_ = port
        check(c.connect(), "pymodbus connects")
        raw = Raw(port)
        images(c, drv)
        app_lines(export, port)
        register_map(export, port)
        writes(c, drv, raw, export)
        joined(raw, export, driver)
        malformed(raw)
        connect_burst(export, port)
        reload_while_waiting(c, export, driver, raw, port)
        check(regs(c, 0, 1) is not None, "the daemon still serves")
        second_export(tmp, procs, driver)
        core_down(core, export, raw)
        c.close()
        raw.sock.close()
        drv.close()
        for p in reversed(procs):
            check(p.stop() == 0, "%s exits cleanly" % os.path.basename(p.root))
    finish()


main()
