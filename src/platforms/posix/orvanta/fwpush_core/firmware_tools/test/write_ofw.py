#!/usr/bin/env python3
"""Writes firmware package files for tests and the demonstration.

    write_ofw.py OUT DESCRIPTION [--damage KIND[=N]]...
    write_ofw.py --batch JOBS

JOBS is a JSON list, inline or in a file, of {"out": OUT, "package":
DESCRIPTION, "damage": [KIND, ...]}: many files for one start of the writer.

DESCRIPTION is a JSON object, inline or in a file:

    {"hw_id": 43981, "address": 48, "chip": "ORV-MCU", "version": "v1.1.0",
     "reserved": 0,
     "items": [{"flash": 134217728, "word3": 1, "word5": 0,
                "data": "00ff10"} or {"flash": ..., "size": 600, "seed": 3}]}

Numbers may be JSON numbers or texts ("0x30"). An item gives its bytes as
hex text ("data") or as a size and a seed; the seeded bytes are
(seed * 131 + i * 7 + i // 256) & 0xFF for byte i. Item data follows the item
table in item order.

Damage, applied after the file is built:
    header-crc        flip a bit of the header CRC
    magic             write "OFW1" as the magic
    item-data=K       flip a bit in the data of item K (its CRC stays)
    item-beyond=K     move item K's data past the end of the file and
                      recompute the header CRC, so that only the bounds are wrong
    count=N           write N as the item count (the header CRC stays)
    cut=N             keep only the first N bytes of the file

Prints a JSON manifest of the file (a list of them with --batch): its length
and, per item, the flash address, data offset and size. Example, a v1.1.0
package for the device of hardware id 0xAB01 at bus address 0x30:

    write_ofw.py app.ofw '{"hw_id": "0xAB01", "address": "0x30", "chip": "ORV-MCU",
        "version": "v1.1.0", "items": [{"flash": "0x08000000", "size": 600, "seed": 1}]}'
"""

import json
import os
import struct
import sys


def crc32_mpeg2(data, crc=0xFFFFFFFF):
    """CRC-32, polynomial 0x04C11DB7, bits most significant first, no
    reflection, no final XOR."""
    for byte in data:
        crc ^= byte << 24
        for _ in range(8):
            if crc & 0x80000000:
                crc = ((crc << 1) ^ 0x04C11DB7) & 0xFFFFFFFF
            else:
                crc = (crc << 1) & 0xFFFFFFFF
    return crc


assert crc32_mpeg2(b"123456789") == 0x0376E6E7


def number(value, default=0):
    if value is None:
        return default
    if isinstance(value, str):
        return int(value, 0)
    return int(value)


def text_field(value, width):
    raw = value.encode("ascii")
    if len(raw) > width:
        raise SystemExit("text %r is longer than %d bytes" % (value, width))
    return raw + b"\0" * (width - len(raw))


def item_bytes(item):
    if "data" in item:
        return bytes.fromhex(item["data"])
    size = number(item.get("size"))
    seed = number(item.get("seed"))
    return bytes((seed * 131 + i * 7 + i // 256) & 0xFF for i in range(size))


def header_crc(blob, count):
    return crc32_mpeg2(blob[8:72 + 24 * count])


def build(desc):
    items = desc.get("items", [])
    datas = [item_bytes(it) for it in items]
    table_end = 72 + 24 * len(items)
    offsets = []
    at = table_end
    for d in datas:
        offsets.append(at)
        at += len(d)

    header = bytearray(72)
    header[0:4] = b"OFW2"
    struct.pack_into("<II", header, 8, number(desc.get("hw_id")), number(desc.get("address")))
    header[16:32] = text_field(desc.get("chip", ""), 16)
    header[32:64] = text_field(desc.get("version", ""), 32)
    struct.pack_into("<II", header, 64, len(items), number(desc.get("reserved")))

    table = bytearray()
    for it, d, off in zip(items, datas, offsets):
        table += struct.pack("<IIIIII", off, len(d), crc32_mpeg2(d), number(it.get("word3")),
                             number(it.get("flash")), number(it.get("word5")))
    blob = bytearray(header + table + b"".join(datas))
    struct.pack_into("<I", blob, 4, header_crc(blob, len(items)))
    return blob, offsets, datas


def damage(blob, kind, offsets, datas):
    name, _, arg = kind.partition("=")
    if name == "header-crc":
        blob[4] ^= 0x01
    elif name == "magic":
        blob[0:4] = b"OFW1"
    elif name == "item-data":
        k = int(arg, 0)
        if not datas[k]:
            raise SystemExit("item %d has no data to damage" % k)
        blob[offsets[k]] ^= 0x80
    elif name == "item-beyond":
        k = int(arg, 0)
        struct.pack_into("<I", blob, 72 + 24 * k, len(blob) - len(datas[k]) + 1)
        count = struct.unpack_from("<I", blob, 64)[0]
        struct.pack_into("<I", blob, 4, header_crc(blob, count))
    elif name == "count":
        struct.pack_into("<I", blob, 64, int(arg, 0))
    elif name == "cut":
        del blob[int(arg, 0):]
    else:
        raise SystemExit("unknown damage %r" % kind)


def load_json(text):
    if os.path.isfile(text):
        with open(text) as f:
            return json.load(f)
    return json.loads(text)


def write(out, desc, damages):
    blob, offsets, datas = build(desc)
    for kind in damages:
        damage(blob, kind, offsets, datas)
    with open(out, "wb") as f:
        f.write(blob)
    return {
        "length": len(blob),
        "items": [{"flash": number(it.get("flash")), "offset": off, "size": len(d)}
                  for it, off, d in zip(desc.get("items", []), offsets, datas)],
    }


def main(argv):
    if len(argv) == 2 and argv[1] in ("-h", "--help"):
        print(__doc__)
        return
    if len(argv) == 3 and argv[1] == "--batch":
        jobs = load_json(argv[2])
        print(json.dumps([write(j["out"], j["package"], j.get("damage", [])) for j in jobs]))
        return
    if len(argv) < 3:
        raise SystemExit(__doc__)
    out, description = argv[1], argv[2]
    damages = []
    rest = argv[3:]
    while rest:
        if rest[0] != "--damage" or len(rest) < 2:
            raise SystemExit("unexpected argument %r" % rest[0])
        damages.append(rest[1])
        rest = rest[2:]
    print(json.dumps(write(out, load_json(description), damages)))


if __name__ == "__main__":
    main(sys.argv)
