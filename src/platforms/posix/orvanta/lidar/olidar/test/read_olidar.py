#!/usr/bin/env python3
"""Independent reader of lidar point files, written from the file's byte layout.

    read_olidar.py FILE [--points] [--timestamps] [--samples] [--summary]

Prints one JSON object: the header's fields, the metadata text, the records in
file order as [type, count] pairs, the items' totals per type, and on request
every point ([timestamp, x, y, z, intensity, reflectivity, return number]),
only the points' timestamps, or every attitude/position sample (the 17 values
of its fields in order, vel, att_q and var_att_q as lists). With --summary it
prints one line of text instead. A file that does not follow the layout ends
with exit status 1 and the reason on standard error; when its header and
metadata are whole (a recording cut short by a crash, say), what it prints
first accounts for the whole records before the damage, and "damage" (in the
summary, the text after "then") says where it begins and what it is, with the
items of a record cut short that are whole.
"""

import json
import struct
import sys

HEADER = struct.Struct("<4sHxxQQ40x")
RECORD = struct.Struct("<IB3x")  # the three bytes after the type mean nothing
POINT = struct.Struct("<qfffHBB")
SAMPLE = struct.Struct("<ddqfff3f4f4fB7x")
ITEM = {0: POINT, 1: SAMPLE}


def fail(reason):
    sys.stderr.write("read_olidar: %s\n" % reason)
    sys.exit(1)


def read(path, want_points, want_timestamps, want_samples):
    with open(path, "rb") as f:
        data = f.read()
    if len(data) < HEADER.size:
        fail("%d bytes, shorter than the header" % len(data))
    magic, length, points, samples = HEADER.unpack_from(data, 0)
    if magic != b"OLD0":
        fail("magic %r" % magic)
    if HEADER.size + length > len(data):
        fail("metadata of %d bytes runs past the end" % length)
    out = {
        "size": len(data),
        "metadata_length": length,
        "metadata": data[HEADER.size:HEADER.size + length].decode("utf-8"),
        "header_points": points,
        "header_samples": samples,
        "records": [],
        "point_count": 0,
        "sample_count": 0,
    }
    if want_points:
        out["points"] = []
    if want_timestamps:
        out["timestamps"] = []
    if want_samples:
        out["samples"] = []
    pos = HEADER.size + length
    while pos < len(data):
        damage = walk_record(data, pos, out, want_points, want_timestamps, want_samples)
        if isinstance(damage, dict):
            out["damage"] = damage
            break
        pos = damage
    return out


def walk_record(data, pos, out, want_points, want_timestamps, want_samples):
    """Takes the record at pos into out: the offset of the next one, or a
    description of the damage that begins at pos."""
    if len(data) - pos < RECORD.size:
        return {"offset": pos, "reason": "%d stray bytes" % (len(data) - pos)}
    count, kind = RECORD.unpack_from(data, pos)
    if kind not in ITEM:
        return {"offset": pos, "reason": "record type %d" % kind}
    if count == 0:
        return {"offset": pos, "reason": "empty record"}
    item = ITEM[kind]
    start = pos + RECORD.size
    end = start + count * item.size
    if end > len(data):
        whole = (len(data) - start) // item.size
        return {"offset": pos, "type": kind, "count": count, "whole_items": whole,
                "reason": "record of %d items runs past the end (%d of them whole)" % (count, whole)}
    out["records"].append([kind, count])
    if kind == 0:
        out["point_count"] += count
        if want_points:
            out["points"].extend(list(p) for p in item.iter_unpack(data[start:end]))
        if want_timestamps:
            out["timestamps"].extend(p[0] for p in item.iter_unpack(data[start:end]))
    else:
        out["sample_count"] += count
        if want_samples:
            for s in item.iter_unpack(data[start:end]):
                out["samples"].append(list(s[:6]) + [list(s[6:9]), list(s[9:13]), list(s[13:17]), s[17]])
    return end


def main(argv):
    args = [a for a in argv[1:] if not a.startswith("--")]
    flags = set(a for a in argv[1:] if a.startswith("--"))
    unknown = flags - {"--points", "--timestamps", "--samples", "--summary"}
    if len(args) != 1 or unknown:
        fail("usage: read_olidar.py FILE [--points] [--timestamps] [--samples] [--summary]")
    out = read(args[0], "--points" in flags, "--timestamps" in flags, "--samples" in flags)
    damage = out.get("damage")
    if "--summary" in flags:
        line = "%d points and %d samples in %d %srecords, metadata %s" % (
            out["point_count"], out["sample_count"], len(out["records"]), "whole " if damage else "", out["metadata"])
        if damage:
            line += "; then at offset %d: %s" % (damage["offset"], damage["reason"])
        print(line)
    else:
        json.dump(out, sys.stdout)
        print()
    if damage:
        sys.stdout.flush()
        fail("%s at offset %d, after %d whole records" % (damage["reason"], damage["offset"], len(out["records"])))


if __name__ == "__main__":
    main(sys.argv)
