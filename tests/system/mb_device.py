#!/usr/bin/python3
"""A Modbus device for the driver's system test, run as its own process.

  mb_device.py tcp PORT | rot PORT | serial DEVICE   -- a pymodbus server (MBAP, RTU over TCP
      or RTU on a serial line) whose holding registers and coils start from the JSON object
      given on standard input: {"hr": {address: value, ...}, "co": {address: 0 or 1, ...}}.
"""
import json
import logging
import sys

from pymodbus.datastore import ModbusSequentialDataBlock, ModbusServerContext, ModbusSlaveContext
from pymodbus.server import StartSerialServer, StartTcpServer
from pymodbus.transaction import ModbusRtuFramer, ModbusSocketFramer

logging.disable(logging.CRITICAL)


def main():
    kind, where = sys.argv[1], sys.argv[2]
    init = json.load(sys.stdin)
    hr = [0] * 1000
    co = [False] * 1000
    for a, v in init.get("hr", {}).items():
        hr[int(a)] = v
    for a, v in init.get("co", {}).items():
        co[int(a)] = bool(v)
    # pymodbus blocks address from 1: a block starting at 0 makes wire address n the list's
    # element n + 1, so the lists are shifted by one.
    slave = ModbusSlaveContext(hr=ModbusSequentialDataBlock(0, [0] + hr), co=ModbusSequentialDataBlock(0, [False] + co),
                               di=ModbusSequentialDataBlock(0, [False] * 1001),
                               ir=ModbusSequentialDataBlock(0, [0] + hr), zero_mode=False)
    context = ModbusServerContext(slaves=slave, single=True)
    if kind == "serial":
        StartSerialServer(context=context, framer=ModbusRtuFramer, port=where, baudrate=9600, timeout=0.005)
    else:
        framer = ModbusRtuFramer if kind == "rot" else ModbusSocketFramer
        StartTcpServer(context=context, framer=framer, address=("127.0.0.1", int(where)), allow_reuse_address=True)


main()
