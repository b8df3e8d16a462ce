#!/usr/bin/env python3
"""Writes lidar point files for the reader's tests, straight from the file
layout: a 64-byte header ("OLD0", u16 metadata length, 2 zero bytes, u64
points, u64 samples, 40 zero bytes), the metadata text, then records of an
8-byte header (u32 item count, u8 type, 3 padding bytes) and their items:
24-byte points (i64 timestamp, f32 x y z, u16 intensity, u8 reflectivity,
u8 return number) or 88-byte samples (f64 lat lon, i64 timestamp, f32 alt_el
var_h_pos var_v_pos, 3 f32 vel, 4 f32 att_q, 4 f32 var_att_q, u8
gnss_sol_type, 7 zero bytes). Little-endian throughout.

    write_olidar.py OUT PLAN      PLAN: a JSON file, or "-" for standard input

A plan {"files": {NAME: PLAN, ...}} writes each file NAME into the
directory OUT, in one run.

The plan is an object:
    "metadata": {...}           written compact with sorted keys (default
                                {"dev_model": "AVIA", "dev_vendor": "Livox"})
    "metadata_text": "..."      written as it is instead
    "metadata_length": N        the header's length field, whatever follows
    "magic": "OLD0"             the first four bytes
    "header_points": N, "header_samples": N
                                the header's counts (default: the sums)
    "records": [...]            each one of
        {"type": 0, "points": [[ts, x, y, z, intensity, reflectivity, tag], ...]}
        {"type": 0, "generate": N, "ts0": T, "dt": D}   the pattern of generated_point
        {"type": 1, "samples": [{"lat": .., "lon": .., "timestamp": .., ...}, ...]}
        {"type": 1, "generate": N, "ts0": T, "dt": D}   samples at T, T + D, ...
        {"type": 7, "count": N, "bytes": "hex"}         any header, then raw items
        {"raw": "hex"}                                   bytes as they are
      and any record may give "padding": "hex" (3 bytes) and "count" to
      declare another item count than it carries
    "cut": N                    drop the last N bytes of the file
    "zeros": N                  write N zero bytes and nothing else
"""

import json
import os
import struct
import sys

POINT = struct.Struct("<qfffHBB")
SAMPLE = struct.Struct("<ddqfff3f4f4fB7x")
RECORD = struct.Struct("<IB3s")
assert POINT.size == 24 and SAMPLE.size == 88 and RECORD.size == 8


def generated_point(i, ts0, dt):
    """The i-th generated point: simple values a test can recompute."""
    return (ts0 + i * dt, (i % 1000) * 0.5, (i // 1000) * 0.25, -float(i % 7), i & 0xFFFF, i & 0xFF, i % 3 + 1)


def sample_bytes(s):
    vel = s.get("vel", [0.0, 0.0, 0.0])
    att_q = s.get("att_q", [1.0, 0.0, 0.0, 0.0])
    var_att_q = s.get("var_att_q", [0.0, 0.0, 0.0, 0.0])
    return SAMPLE.pack(s.get("lat", 0.0), s.get("lon", 0.0), s["timestamp"], s.get("alt_el", 0.0),
                       s.get("var_h_pos", 0.0), s.get("var_v_pos", 0.0), *vel, *att_q, *var_att_q,
                       s.get("gnss_sol_type", 0))


def build(plan):
    if "zeros" in plan:
        return bytes(plan["zeros"])
    if "metadata_text" in plan:
        metadata = plan["metadata_text"].encode()
    else:
        meta = plan.get("metadata", {"dev_model": "AVIA", "dev_vendor": "Livox"})
        metadata = json.dumps(meta, separators=(",", ":"), sort_keys=True, ensure_ascii=False).encode()
    body = bytearray()
    points = samples = 0
    for record in plan.get("records", []):
        if "raw" in record:
            body += bytes.fromhex(record["raw"])
            continue
        kind = record["type"]
        items = bytearray()
        if kind == 0 and "generate" in record:
            ts0, dt = record.get("ts0", 0), record.get("dt", 1)
            for i in range(record["generate"]):
                items += POINT.pack(*generated_point(i, ts0, dt))
            n = record["generate"]
        elif kind == 0:
            for p in record["points"]:
                items += POINT.pack(*p)
            n = len(record["points"])
        elif kind == 1 and "generate" in record:
            ts0, dt = record.get("ts0", 0), record.get("dt", 1)
            for i in range(record["generate"]):
                items += sample_bytes({"timestamp": ts0 + i * dt, "lat": 1.0, "lon": 2.0})
            n = record["generate"]
        elif kind == 1:
            for s in record["samples"]:
                items += sample_bytes(s)
            n = len(record["samples"])
        else:
            items += bytes.fromhex(record.get("bytes", ""))
            n = 0
        if kind == 0:
            points += n
        elif kind == 1:
            samples += n
        padding = bytes.fromhex(record.get("padding", "000000"))
        body += RECORD.pack(record.get("count", n), kind, padding) + items
    header = struct.pack("<4sHxxQQ40x", plan.get("magic", "OLD0").encode(),
                         plan.get("metadata_length", len(metadata)),
                         plan.get("header_points", points), plan.get("header_samples", samples))
    data = header + metadata + bytes(body)
    if plan.get("cut"):
        data = data[:-plan["cut"]]
    return data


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
