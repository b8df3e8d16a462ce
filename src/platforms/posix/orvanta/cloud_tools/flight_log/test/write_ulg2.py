#!/usr/bin/env python3
"""Writes flight logs for the log reader's tests, straight from the file
layout: the magic "ULG2", then records of a 4-byte header (sync 0x3E, kind,
u16 body length) and their bodies, little-endian:

    'I'  u8 key length, key ("int64_t time_ref_utc"), value
    'P'  u8 key length, key ("<type> <name>"), value (4 or 8 bytes)
    'F'  "<message>:<schema>"
    'A'  u16 topic index, "<TOPIC>:<message>"
    'D'  u16 topic index, u8 instance, i64 timestamp, the message's fields

    write_ulg2.py OUT PLAN        PLAN: a JSON file, or "-" for standard input

The plan is {"records": [...]} (or {"files": {NAME: PLAN, ...}} to write
several files into the directory OUT), and optionally "magic". Records:

    {"I": KEY, "int64": V} | {"I": KEY, "text": "..."} | {"I": KEY, "hex": "..."}
    {"P": KEY, "int32": V} | {"P": KEY, "float": V} | {"P": KEY, "double": V}
    {"P": KEY, "hex": "..."}
    {"F": TEXT}
    {"A": INDEX, "text": "ATTITUDE_POSITION:attitude_position"}
    {"D": INDEX, "t": T, "instance": 128, MESSAGE: {fields}}   MESSAGE is one of
        attitude_position, lidar_att_pos, ap_sync_status; "size": N cuts or
        pads the message to N bytes; "hex": "..." gives the bytes instead
    {"kind": "X", "body": "hex"}   any record; "size": N overrides the length
    {"raw": "hex"}                 bytes as they are (garbage, a cut record)

The standard announcements of the flight logger are "standard_header": true.
"""

import json
import os
import struct
import sys

# Field lists in schema order: (name, struct code, count).
ATTITUDE_POSITION = [
    ("lat", "d", 1), ("lon", "d", 1), ("alt_el", "f", 1), ("und", "f", 1), ("alt_baro", "f", 1),
    ("alt_ground", "f", 1), ("vel", "f", 3), ("local_pos", "f", 3), ("local_yaw", "f", 1), ("att_q", "f", 4),
    ("att_rates", "f", 3), ("acc_bias", "f", 3), ("var_att_q", "f", 4), ("var_h_pos", "f", 1),
    ("var_v_pos", "f", 1), ("var_h_vel", "f", 1), ("var_v_vel", "f", 1), ("var_h_local_pos", "f", 1),
    ("var_v_local_pos", "f", 1), ("var_alt_baro", "f", 1), ("var_alt_ground", "f", 1), ("var_acc_bias", "f", 3),
    ("valid_pos", "B", 1), ("valid_vel", "B", 1), ("valid_local_pos", "B", 1), ("valid_alt_baro", "B", 1),
    ("valid_alt_ground", "B", 1), ("landed_state", "B", 1),
]
LIDAR_ATT_POS = [
    ("lat", "d", 1), ("lon", "d", 1), ("timestamp", "q", 1), ("alt_el", "f", 1), ("vel", "f", 3),
    ("att_q", "f", 4), ("att_rates", "f", 3), ("acc_bias", "f", 3), ("var_att_q", "f", 4), ("var_h_pos", "f", 1),
    ("var_v_pos", "f", 1), ("var_h_vel", "f", 1), ("var_v_vel", "f", 1), ("var_acc_bias", "f", 3),
    ("dq_euler", "f", 3), ("valid_pos", "B", 1), ("valid_vel", "B", 1), ("gnss_sol_type", "B", 1),
]
AP_SYNC_STATUS = [("ap_time_offset", "q", 1), ("valid", "B", 1)]
MESSAGES = {"attitude_position": ATTITUDE_POSITION, "lidar_att_pos": LIDAR_ATT_POS, "ap_sync_status": AP_SYNC_STATUS}
DEFAULTS = {"att_q": [1.0, 0.0, 0.0, 0.0]}


def schema(fields):
    names = {"d": "double", "f": "float", "q": "int64_t", "B": "uint8_t"}
    return "".join("%s%s %s;" % (names[c], "[%d]" % n if n > 1 else "", f) for f, c, n in fields)


_PACKERS = {}


def pack_message(fields, values):
    key = id(fields)
    if key not in _PACKERS:
        _PACKERS[key] = struct.Struct("<" + "".join("%d%s" % (count, code) for _, code, count in fields))
    flat = []
    for name, code, count in fields:
        v = values.get(name, DEFAULTS.get(name, [0] * count if count > 1 else 0))
        if count > 1:
            flat.extend(v)
        else:
            flat.append(v)
    return _PACKERS[key].pack(*flat)


def record(kind, body, size=None):
    return struct.pack("<BcH", 0x3E, kind.encode(), len(body) if size is None else size) + body


def key_value(key, rec):
    k = key.encode()
    if "int64" in rec:
        value = struct.pack("<q", rec["int64"])
    elif "int32" in rec:
        value = struct.pack("<i", rec["int32"])
    elif "float" in rec:
        value = struct.pack("<f", rec["float"])
    elif "double" in rec:
        value = struct.pack("<d", rec["double"])
    elif "text" in rec:
        value = rec["text"].encode()
    else:
        value = bytes.fromhex(rec.get("hex", ""))
    return struct.pack("<B", rec.get("key_length", len(k))) + k + value


def standard_header():
    out = b""
    for text in ("ORVANTA", "vorlan-sim", "POSIX", "test"):
        out += record("I", key_value("char[%d] %s" % (len(text), "sys_name"), {"text": text}))
    for name, fields in MESSAGES.items():
        out += record("F", ("%s:%s" % (name, schema(fields))).encode())
    return out


def build(plan):
    out = plan.get("magic", "ULG2").encode()
    if plan.get("standard_header"):
        out += standard_header()
    for rec in plan["records"]:
        if "raw" in rec:
            out += bytes.fromhex(rec["raw"])
        elif "I" in rec:
            out += record("I", key_value(rec["I"], rec))
        elif "P" in rec:
            out += record("P", key_value(rec["P"], rec))
        elif "F" in rec:
            out += record("F", rec["F"].encode())
        elif "A" in rec:
            out += record("A", struct.pack("<H", rec["A"]) + rec["text"].encode())
        elif "D" in rec:
            if "hex" in rec:
                message = bytes.fromhex(rec["hex"])
            else:
                name = next(n for n in MESSAGES if n in rec)
                message = pack_message(MESSAGES[name], rec[name])
            if "size" in rec:
                message = message[:rec["size"]].ljust(rec["size"], b"\0")
            body = struct.pack("<HBq", rec["D"], rec.get("instance", 0x80), rec["t"]) + message
            out += record("D", body)
        else:
            out += record(rec["kind"], bytes.fromhex(rec.get("body", "")), rec.get("size"))
    return out


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    text = sys.stdin.read() if sys.argv[2] == "-" else open(sys.argv[2]).read()
    plan = json.loads(text)
    files = plan["files"] if "files" in plan else {"": plan}
    for name, each in files.items():
        with open(os.path.join(sys.argv[1], name) if name else sys.argv[1], "wb") as out:
            out.write(build(each))


if __name__ == "__main__":
    main()
