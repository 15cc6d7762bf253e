# Modbus slave on loopback for the transport tests: holding registers 0..9 hold 100..109, any
# other address answers exception 2. Usage: mb_slave.py PORT [tcp|rtu] [HOST] (rtu: RTU frames
# over TCP; HOST defaults to 127.0.0.1, tests that run side by side use different ones).
import logging
import sys

from pymodbus.datastore import ModbusSequentialDataBlock, ModbusServerContext, ModbusSlaveContext
from pymodbus.server import StartTcpServer
from pymodbus.transaction import ModbusRtuFramer, ModbusSocketFramer

logging.disable(logging.CRITICAL)
port = int(sys.argv[1])
framer = ModbusRtuFramer if len(sys.argv) > 2 and sys.argv[2] == "rtu" else ModbusSocketFramer
block = ModbusSequentialDataBlock(0, list(range(100, 110)))
store = ModbusSlaveContext(hr=block, zero_mode=True)
host = sys.argv[3] if len(sys.argv) > 3 else "127.0.0.1"
StartTcpServer(context=ModbusServerContext(slaves=store, single=True), address=(host, port), framer=framer)
