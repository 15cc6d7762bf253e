# The example gateway's field device: a Modbus TCP slave on loopback.
# Holding registers 0..9 start at 100..109 (register 9 is the writable output), coils 0..7
# alternate, and holding registers 20-21 carry a 32-bit float temperature (big-endian words)
# that drifts every second, so subscribers see changes.
# Usage: device.py [PORT] [HOST]   (defaults 1502, 127.0.0.1)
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

hr = ModbusSequentialDataBlock(0, list(range(100, 110)) + [0] * 22)
co = ModbusSequentialDataBlock(0, [i % 2 == 0 for i in range(8)])
store = ModbusSlaveContext(hr=hr, co=co, zero_mode=True)


def drift():
    t0 = time.monotonic()
    while True:
        temp = 21.5 + 3.0 * math.sin((time.monotonic() - t0) / 10.0)
        hi, lo = struct.unpack(">HH", struct.pack(">f", temp))
        hr.setValues(20, [hi, lo])
        time.sleep(1.0)


threading.Thread(target=drift, daemon=True).start()
# A restart right after a stop finds the port's old connections still closing.
StartTcpServer(context=ModbusServerContext(slaves=store, single=True), address=(host, port), allow_reuse_address=True)
