#!/usr/bin/python3
"""Reads and patches key/value database files without the C++ code, so tests can
check that both sides agree on the format.

  kvdb_tool.py dump DB                 -> JSON object {key: hex of value} of live records
  kvdb_tool.py wal DB WAL KEY HEXVALUE -> writes a log that rewrites KEY's value in place
"""
import json
import struct
import sys
import zlib


def records(data):
    """Yields (offset, length, key, value or None for deleted) until the chain ends."""
    off = 0
    while off + 4 <= len(data):
        (length,) = struct.unpack_from(">I", data, off)
        if length == 0 or length < 16 or length % 4 or off + length > len(data):
            return
        area, vlen1 = struct.unpack_from(">II", data, off + 4)
        rec = data[off:off + length]
        if vlen1 - 1 <= area and 12 + area < length and rec[-1] == 0:
            key = rec[12 + area:-1].decode()
            value = rec[12:12 + vlen1 - 1] if vlen1 else None
            yield off, length, key, value
        off += length


def dump(path):
    with open(path, "rb") as f:
        data = f.read()
    live = {}
    for _, _, key, value in records(data):
        if value is not None:  # a later live record of a key replaces the earlier
            live[key] = value.hex()
    print(json.dumps(live, sort_keys=True))


def wal(db_path, wal_path, key, hex_value):
    with open(db_path, "rb") as f:
        data = f.read()
    value = bytes.fromhex(hex_value)
    for off, length, k, old in records(data):
        if k != key or old is None:
            continue
        area = struct.unpack_from(">I", data, off + 4)[0]
        if len(value) > area:
            sys.exit("value does not fit in place")
        rec = bytearray(data[off:off + length])
        struct.pack_into(">I", rec, 8, len(value) + 1)
        rec[12:12 + area] = value + bytes(area - len(value))
        header = struct.pack(">QQI12x", len(rec) + 32, off, zlib.crc32(rec))
        with open(wal_path, "wb") as f:
            f.write(header + rec)
        return
    sys.exit("no live record for key")


if __name__ == "__main__":
    if sys.argv[1] == "dump":
        dump(sys.argv[2])
    else:
        wal(*sys.argv[2:6])
