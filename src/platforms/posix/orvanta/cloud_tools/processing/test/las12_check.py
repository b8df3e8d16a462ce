#!/usr/bin/env python3
"""Checks a LAS 1.2 file against the published ASPRS LAS 1.2 format and
prints a JSON summary of it.

    las12_check.py FILE [--points]

Checked: the signature "LASF", version 1.2, a public header block of 227
bytes, the variable-length records walked from byte 227 landing exactly on
the offset to point data, their count, point data format 0 with 20-byte
records, file size = offset + count x 20, the bounds equal to the extreme
records x scale + offset, every record's return number between 1 and its
number of returns and both between 1 and 5, the five by-return counts
adding up to the total and equal to the records' counts of return numbers
1 to 5, and a GeoKeyDirectoryTag of KeyDirectoryVersion 1, KeyRevision 1,
minor 0 and its keys. With --points every record is listed.

Allowed, and named under "notes": GeoKey entries out of key order, empty
GeoKey entries (all zero), min above max in a file without records.

Exit status 0 when the file passes, 1 with the reasons under "errors".
"""

import json
import struct
import sys

HEADER = struct.Struct("<4sHH16sBB32s32sHHHIIBHI5I12d")
VLR = struct.Struct("<H16sHH32s")
POINT0 = struct.Struct("<iiiHBBbBH")
assert HEADER.size == 227 and VLR.size == 54 and POINT0.size == 20


def text(raw):
    return raw.split(b"\0", 1)[0].decode("ascii", "replace")


def check(path, with_points):
    errors, notes = [], []
    data = open(path, "rb").read()
    if len(data) < HEADER.size:
        return {"ok": False, "errors": ["shorter than the public header block"]}
    (signature, source_id, encoding, guid, major, minor, system, software, day, year, header_size,
     offset, vlr_count, point_format, record_length, count, *rest) = HEADER.unpack_from(data)
    by_return = rest[:5]
    sx, sy, sz, ox, oy, oz, max_x, min_x, max_y, min_y, max_z, min_z = rest[5:]
    if signature != b"LASF":
        errors.append("signature %r" % signature)
    if (major, minor) != (1, 2):
        errors.append("version %d.%d" % (major, minor))
    if header_size != 227:
        errors.append("header size %d" % header_size)
    if point_format != 0:
        errors.append("point data format %d" % point_format)
    if record_length != 20:
        errors.append("point data record length %d" % record_length)

    vlrs, geokeys = [], None
    at = header_size
    for i in range(vlr_count):
        if at + VLR.size > len(data):
            errors.append("VLR %d runs past the file" % i)
            break
        _, user, record_id, length, description = VLR.unpack_from(data, at)
        body = data[at + VLR.size:at + VLR.size + length]
        vlrs.append({"user_id": text(user), "record_id": record_id, "length": length,
                     "description": text(description), "at": at})
        if text(user) == "LASF_Projection" and record_id == 34735:
            values = struct.unpack_from("<%dH" % (len(body) // 2), body)
            if values[:3] != (1, 1, 0):
                errors.append("GeoKeyDirectoryTag header %r" % (values[:4],))
            n = values[3] if len(values) > 3 else 0
            if len(values) < 4 + 4 * n:
                errors.append("GeoKeyDirectoryTag of %d keys in %d bytes" % (n, length))
            geokeys = [list(values[4 + 4 * k:8 + 4 * k]) for k in range(n) if len(values) >= 8 + 4 * k]
            if any(e == [0, 0, 0, 0] for e in geokeys):
                notes.append("empty GeoKey entries")
            ids = [e[0] for e in geokeys if e != [0, 0, 0, 0]]
            if ids != sorted(ids):
                notes.append("GeoKey entries not in key order")
        at += VLR.size + length
    if at != offset:
        errors.append("the VLRs end at %d, the point data starts at %d" % (at, offset))
    if len(data) != offset + count * 20:
        errors.append("file size %d, expected %d + %d x 20" % (len(data), offset, count))
    if sum(by_return) != count:
        errors.append("points by return add up to %d of %d" % (sum(by_return), count))
    counted = [0] * 5
    bad_returns = 0

    points = []
    lo = [2 ** 31 - 1] * 3
    hi = [-2 ** 31] * 3
    for i in range(min(count, max(0, (len(data) - offset) // 20))):
        x, y, z, intensity, bits, classification, angle, user, source = POINT0.unpack_from(data, offset + 20 * i)
        number, returns = bits & 7, bits >> 3 & 7
        if 1 <= number <= returns <= 5:
            counted[number - 1] += 1
        else:
            if bad_returns < 5:
                errors.append("record %d: return %d of %d" % (i, number, returns))
            bad_returns += 1
        for k, v in enumerate((x, y, z)):
            lo[k] = min(lo[k], v)
            hi[k] = max(hi[k], v)
        if with_points:
            points.append([x, y, z, x * sx + ox, y * sy + oy, z * sz + oz, intensity, number, returns])
    if bad_returns > 5:
        errors.append("%d records with invalid return fields in all" % bad_returns)
    elif not bad_returns and len(data) == offset + count * 20 and counted != list(by_return):
        errors.append("points by return %r, the records hold %r" % (list(by_return), counted))
    scales, offsets = (sx, sy, sz), (ox, oy, oz)
    bounds = {"min": [min_x, min_y, min_z], "max": [max_x, max_y, max_z]}
    if count > 0:
        for k, name in enumerate("XYZ"):
            if (lo[k] * scales[k] + offsets[k], hi[k] * scales[k] + offsets[k]) != (bounds["min"][k], bounds["max"][k]):
                errors.append("%s bounds %r, records give %r" % (
                    name, (bounds["min"][k], bounds["max"][k]),
                    (lo[k] * scales[k] + offsets[k], hi[k] * scales[k] + offsets[k])))
    elif any(bounds["min"][k] > bounds["max"][k] for k in range(3)):
        notes.append("min above max in a file without records")

    summary = {
        "ok": not errors, "errors": errors, "notes": notes, "version": "%d.%d" % (major, minor),
        "system": text(system), "software": text(software), "day": day, "year": year,
        "offset_to_points": offset, "vlr_count": vlr_count, "vlrs": vlrs, "geokeys": geokeys,
        "point_format": point_format, "count": count, "by_return": list(by_return),
        "scale": list(scales), "offset": list(offsets), "bounds": bounds, "file_size": len(data),
    }
    if with_points:
        summary["points"] = points
    return summary


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    if len(args) != 1:
        sys.exit(__doc__)
    summary = check(args[0], "--points" in sys.argv)
    print(json.dumps(summary))
    sys.exit(0 if summary["ok"] else 1)


if __name__ == "__main__":
    main()
