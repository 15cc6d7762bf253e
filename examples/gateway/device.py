# The example gateway's field device: a Modbus TCP slave on loopback.
# Holding registers 0..9 start at 100..109 (register 9 is the writable output), coils 0..7
# alternate, and holding registers 20-21 carry a 32-bit float temperature (big-endian words)
# that drifts every second, so subscribers see changes.
# Given REGISTERS, a JSON object {"hr": {"ADDRESS": VALUE, ...}, "co": {"ADDRESS": 0 or 1, ...}},
# it is a device of your own instead: holding registers and coils 0..999 start at zero but for
# the ones named, and nothing changes unless a client writes it.
# Usage: device.py [PORT] [HOST] [REGISTERS]   (defaults 1502, 127.0.0.1, the example's)
import json
import logging
import math
import struct
import sys
import threading
import time

from pymodbus.datastore import ModbusSequentialDataBlock, ModbusServerContext, ModbusSlaveContext
from pymodbus.server import StartTcpServer

logging.disable(logging.CRITICAL)
port = int(sys.argv[1]) if len(sys.argv) > 1 else 1502
host = sys.argv[2] if len(sys.argv) > 2 else "127.0.0.1"
given = json.loads(sys.argv[3]) if len(sys.argv) > 3 else None
if given is not None and not set(given) <= {"hr", "co"}:
    sys.exit("device.py: REGISTERS names \"hr\" and \"co\", not %s" % ", ".join(sorted(set(given) - {"hr", "co"})))


def drift():
    t0 = time.monotonic()
    while True:
        temp = 21.5 + 3.0 * math.sin((time.monotonic() - t0) / 10.0)
        hi, lo = struct.unpack(">HH", struct.pack(">f", temp))
        hr.setValues(20, [hi, lo])
        time.sleep(1.0)


if given is None:
    hr = ModbusSequentialDataBlock(0, list(range(100, 110)) + [0] * 22)
    co = ModbusSequentialDataBlock(0, [i % 2 == 0 for i in range(8)])
    threading.Thread(target=drift, daemon=True).start()
else:
    regs, coils = [0] * 1000, [False] * 1000
    for a, v in given.get("hr", {}).items():
        regs[int(a)] = int(v)
    for a, v in given.get("co", {}).items():
        coils[int(a)] = bool(v)
    hr, co = ModbusSequentialDataBlock(0, regs), ModbusSequentialDataBlock(0, coils)
store = ModbusSlaveContext(hr=hr, co=co, zero_mode=True)
# A restart right after a stop finds the port's old connections still closing.
StartTcpServer(context=ModbusServerContext(slaves=store, single=True), address=(host, port), allow_reuse_address=True)
