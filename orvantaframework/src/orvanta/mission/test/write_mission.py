#!/usr/bin/env python3
"""Writes a mission file for the tests, independently of the reader under test.

    write_mission.py DIR ITEMS_JSON [--name-id HEX]

ITEMS_JSON is a list of items; each is an object with "type" (1 hover, 2 pass,
3 land) and the item's fields (lat, lon, alt, speed, radius, wait, yaw,
commands; missing ones are 0, commands five codes), or {"raw": "hex"} for
bytes written as they are. "extra": N appends N bytes to the payload; "cut": N
takes N bytes off it (the record's length follows the payload). The file is
named "misn_<16 upper-case hex digits>.dat" after the FNV-1a 64 hash of its
content, or after --name-id. Prints the id as 16 hex digits.
"""

import json
import os
import struct
import sys

LAYOUTS = {
    1: ("<iiiIIIh5B", ["lat", "lon", "alt", "speed", "radius", "wait", "yaw"]),
    2: ("<iiiIIh5B", ["lat", "lon", "alt", "speed", "radius", "yaw"]),
    3: ("<iiiIh5B", ["lat", "lon", "alt", "speed", "yaw"]),
}


def fnv1a_64(data):
    h = 0xcbf29ce484222325
    for b in data:
        h ^= b
        h = (h * 0x100000001b3) & 0xFFFFFFFFFFFFFFFF
    return h


def record(item):
    if "raw" in item:
        return bytes.fromhex(item["raw"])
    t = item["type"]
    fmt, names = LAYOUTS[t]
    commands = list(item.get("commands", [])) + [0] * 5
    payload = struct.pack(fmt, *[item.get(n, 0) for n in names], *commands[:5])
    payload += bytes(range(1, 1 + item.get("extra", 0)))
    if item.get("cut", 0):
        payload = payload[:-item["cut"]]
    return struct.pack("<BI", t, len(payload)) + payload


def main(argv):
    if len(argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    directory, items = argv[0], json.loads(argv[1])
    data = b"".join(record(i) for i in items)
    mission_id = fnv1a_64(data)
    if len(argv) >= 4 and argv[2] == "--name-id":
        mission_id = int(argv[3], 16)
    name = "misn_%016X.dat" % mission_id
    with open(os.path.join(directory, name), "wb") as f:
        f.write(data)
    print("%016X" % mission_id)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
