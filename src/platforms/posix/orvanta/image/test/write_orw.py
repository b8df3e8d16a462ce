#!/usr/bin/env python3
"""Writes raw image files for the tests and the demonstration, from the file
layout alone.

Independent of the C++ writer on purpose: a layout mistake shared by reader and
writer would otherwise go unnoticed.

    write_orw.py OUT --width W --height H [--format rggb] [--depth 8]
                 [--version 1|0] [--code N] [--metadata JSON]
                 [--pixels ramp|fill:V|gradient|scene] [--data-size N] [--cut N]

--format is a Bayer phase (rggb, the default, grbg, gbrg, bggr; --depth above
8 gives 16-bit samples) or GRAY, RGB, RGBx, BGR, BGRx, NV12, YUY2, I420, UYVY.
--pixels: ramp (byte i is (7 i + 3) mod 256, the default), fill:V (every
sample V), gradient and scene (Bayer only: colour ramps, or a photo-like
picture). --metadata is the file's JSON metadata. --version 0 writes the
older header, with the format code --code; --data-size (the size the header
announces) and --cut (bytes dropped from the end) make damaged files.

    write_orw.py photo.orw --width 640 --height 480 --pixels scene
"""
import argparse
import math
import struct
import sys

V0_CODES = ["GRAY", "grbg", "rggb", "gbrg", "bggr", "RGB", "RGBx", "BGR", "BGRx",
            "NV12", "YUY2", "I420", "UYVY"]
BAYER = ("rggb", "grbg", "gbrg", "bggr")


def pixel_bytes(fmt, width, height, depth):
    per_pixel = {"GRAY": 1, "RGB": 3, "BGR": 3, "RGBx": 4, "BGRx": 4, "YUY2": 2, "UYVY": 2}
    if fmt in BAYER:
        return width * height * (2 if depth > 8 else 1)
    if fmt in ("NV12", "I420"):
        return width * height * 3 // 2
    return width * height * per_pixel.get(fmt, 1)


def scene_level(x, y, colour, noise):
    """A photo-like level in [0, 1] of one colour at (x, y): smooth shading,
    sharp-edged tiles, a line of fine stripes, noise, a blown-out highlight
    and a black patch."""
    if 40 <= x < 56 and 8 <= y < 24:
        return 1.0
    if 8 <= x < 24 and 40 <= y < 56:
        return 0.0
    phase = {"r": 0.0, "g": 1.1, "b": 2.3}[colour]
    level = 0.45 + 0.35 * math.sin(x * 0.045 + phase) * math.cos(y * 0.031 - phase)
    level += 0.18 if (x // 13 + y // 11) % 2 else -0.1
    if y % 29 < 3:
        level += 0.3 if x % 2 else -0.3  # stripes a sample wide, across the edge rules
    return min(max(level + noise, 0.0), 1.0)


def scene(fmt, width, height, depth):
    out = bytearray()
    top = (1 << depth) - 1
    state = 12345
    for y in range(height):
        for x in range(width):
            state = (state * 1103515245 + 12345) & 0x7FFFFFFF
            noise = ((state >> 16) / 32768.0 - 0.5) * 0.08
            value = int(scene_level(x, y, fmt[(y % 2) * 2 + x % 2], noise) * top + 0.5)
            out += struct.pack("<H", value) if depth > 8 else bytes([value])
    return bytes(out)


def pixels(pattern, size, fmt, width, height, depth):
    """`ramp`: byte i is (7 i + 3) mod 256. `fill:V`: every sample is V
    (u16 little-endian for Bayer images deeper than 8 bits). `gradient`:
    smooth colour ramps, Bayer formats only. `scene`: a photo-like picture
    with edges, noise and clipped areas over the whole sample range, Bayer
    formats only."""
    if pattern == "scene":
        return scene(fmt, width, height, depth)
    if pattern == "ramp":
        return bytes((7 * i + 3) & 0xFF for i in range(size))
    if pattern == "gradient":
        # A Bayer picture for the eye: red across, green down, blue back.
        top = (1 << depth) - 1 if depth > 8 else 255
        out = bytearray()
        for y in range(height):
            for x in range(width):
                colour = fmt[(y % 2) * 2 + x % 2]
                level = {"r": x / width, "g": y / height, "b": 1 - x / width}[colour]
                value = int(level * top)
                out += struct.pack("<H", value) if depth > 8 else bytes([value])
        return bytes(out)
    if pattern.startswith("fill:"):
        value = int(pattern[5:])
        if fmt in BAYER and depth > 8:
            return struct.pack("<H", value) * (size // 2)
        return bytes([value]) * size
    raise SystemExit("unknown pixel pattern " + pattern)


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("out")
    p.add_argument("--version", type=int, default=1)
    p.add_argument("--format", default="rggb")
    p.add_argument("--code", type=int, help="format code of a version-0 file")
    p.add_argument("--width", type=int, required=True)
    p.add_argument("--height", type=int, required=True)
    p.add_argument("--depth", type=int, default=8)
    p.add_argument("--metadata", default="{}")
    p.add_argument("--pixels", default="ramp")
    p.add_argument("--data-size", type=int, help="size announced in the header")
    p.add_argument("--cut", type=int, default=0, help="bytes dropped from the end")
    a = p.parse_args()

    if a.pixels in ("gradient", "scene") and a.format not in BAYER:
        raise SystemExit("the " + a.pixels + " is a Bayer picture")
    meta = a.metadata.encode("utf-8")
    size = pixel_bytes(a.format, a.width, a.height, a.depth)
    body = pixels(a.pixels, size, a.format, a.width, a.height, a.depth)
    announced = size if a.data_size is None else a.data_size

    if a.version == 1:
        # magic, data size, width, height, 16-byte name, metadata length,
        # bit depth, 29 reserved bytes
        name = a.format.encode("ascii")[:16]
        header = struct.pack("<4sIII16sHB29x", b"ORW1", announced, a.width, a.height,
                             name, len(meta), a.depth)
        assert len(header) == 64
    else:
        code = a.code if a.code is not None else V0_CODES.index(a.format)
        # magic, data size, width, height, metadata length, format code,
        # bit depth, 12 reserved bytes (not zero, readers ignore them)
        header = struct.pack("<4sIIIHBB", b"ORW0", announced, a.width, a.height,
                             len(meta), code, a.depth) + b"\xa5" * 12
        assert len(header) == 32

    data = header + meta + body
    if a.cut:
        data = data[:-a.cut]
    with open(a.out, "wb") as f:
        f.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main())
