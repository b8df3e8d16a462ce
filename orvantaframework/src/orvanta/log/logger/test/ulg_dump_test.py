#!/usr/bin/env python3
"""Checks the flight log reader of the tests (ulg_dump.py) on files built here
byte by byte, so that the writer's tests rest on a reader known to decode
right and to refuse what breaks the layout."""

import os
import struct
import sys
import tempfile
import unittest
import contextlib
import io
import json

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ulg_dump  # noqa: E402


def record(kind, body):
    return struct.pack("<BBH", 0x3E, ord(kind), len(body)) + body


def info(key, value):
    return record("I", bytes([len(key)]) + key.encode() + value)


def fmt(text):
    return record("F", text.encode())


def announce(index, text):
    return record("A", struct.pack("<H", index) + text.encode())


def data(index, instance, timestamp, payload):
    return record("D", struct.pack("<HBq", index, instance, timestamp) + payload)


POINT = struct.pack("<I", 2) + bytes([1, 2]) + struct.pack("<h", -3)
PAYLOAD = (struct.pack("<d", 1.5) + struct.pack("<ff", 1.0, float("nan")) + b"ab\0\0"
           + struct.pack("<I", 3) + b"xyz" + struct.pack("<I", 1) + POINT)

GOOD = (b"ULG2"
        + info("char[5] ver_hw", b"POSIX")
        + info("int64_t time_ref_utc", struct.pack("<q", -42))
        + record("P", bytes([11]) + b"float GAIN_" + struct.pack("<f", 0.25))
        + fmt("point:uint8_t[] v;int16_t z;")
        + fmt("sample:double t;float[2] f;char[4] tag;string s;point[] points;")
        + announce(0, "SAMPLE:sample")
        + record("X", b"skipped by its size")
        + data(0, 0x83, 1000, PAYLOAD))


class ReaderTest(unittest.TestCase):
    def read(self, content):
        with tempfile.NamedTemporaryFile(suffix=".ulg", delete=False) as f:
            f.write(content)
            path = f.name
        try:
            return ulg_dump.read_log(path)
        finally:
            os.unlink(path)

    def test_decodes_every_field_kind(self):
        log = self.read(GOOD)
        self.assertEqual(log["info"][0]["value"], "POSIX")
        self.assertEqual(log["info"][1]["value"], -42)
        self.assertEqual(log["params"][0]["value"], 0.25)
        self.assertEqual([t["name"] for t in log["topics"]], ["SAMPLE"])
        self.assertEqual(log["order"], [["I", 2], ["P", 1], ["F", 2], ["A", 1], ["X", 1], ["D", 1]])
        d = log["data"][0]
        self.assertEqual((d["id"], d["main"], d["timestamp"], d["length"]), (3, True, 1000, 15 + len(PAYLOAD)))
        f = ulg_dump.json_safe(d["fields"])
        self.assertEqual(f, {"t": 1.5, "f": [1.0, "nan"], "tag": "ab", "s": "xyz",
                             "points": [{"v": [1, 2], "z": -3}]})

    def run_main(self, content, options):
        with tempfile.NamedTemporaryFile(suffix=".ulg", delete=False) as f:
            f.write(content)
            path = f.name
        out = io.StringIO()
        try:
            with contextlib.redirect_stdout(out), contextlib.redirect_stderr(out):
                status = ulg_dump.main(options + [path])
        finally:
            os.unlink(path)
        return status, out.getvalue()

    def test_chosen_topics_and_fields(self):
        status, out = self.run_main(GOOD, ["--json", "--topic", "SAMPLE", "--fields", "s,points,nothing"])
        self.assertEqual(status, 0)
        d = json.loads(out)["data"]
        self.assertEqual(d[0]["fields"], {"s": "xyz", "points": [{"v": [1, 2], "z": -3}], "nothing": None})
        status, out = self.run_main(GOOD, ["--json", "--topic", "OTHER"])
        self.assertEqual(json.loads(out)["data"], [])
        status, out = self.run_main(GOOD, ["--fields", "t"])
        self.assertIn("D 0 SAMPLE id=3 main t=1000 t=1.5", out.splitlines())
        status, out = self.run_main(b"ULG1" + GOOD[4:], [])
        self.assertEqual(status, 1)
        self.assertTrue(out.startswith("ulg_dump: error: "), out)

    def test_refuses_broken_files(self):
        cases = [
            ("bad magic", b"ULG1" + GOOD[4:], "magic"),
            ("bad sync byte", GOOD + b"\x00D\x00\x00", "bad sync byte"),
            ("bad sync byte in the last bytes", GOOD + b"\x00D", "bad sync byte"),
            ("unannounced topic", GOOD + data(1, 0x80, 1, PAYLOAD), "was not announced"),
            ("message too long", GOOD + data(0, 0x80, 1, PAYLOAD + b"\0"), "bytes left"),
            ("message too short", GOOD + data(0, 0x80, 1, PAYLOAD[:-1]), "needs"),
            ("array count past the message", GOOD + data(0, 0x80, 1, PAYLOAD[:-8] + struct.pack("<I", 1000) + POINT[4:]),
             "runs past the message"),
            ("no format", GOOD + announce(1, "OTHER:other") + data(1, 0x80, 1, b""), "no format"),
        ]
        for what, content, reason in cases:
            with self.subTest(what):
                with self.assertRaises(ulg_dump.LogError) as caught:
                    self.read(content)
                self.assertIn(reason, str(caught.exception))


class CutTest(unittest.TestCase):
    """A file cut inside a record (a killed writer, a full disk) gives every
    whole record before the cut and names the cut in one line."""

    def test_whole_records_before_a_cut(self):
        whole = GOOD + data(0, 0x80, 2000, PAYLOAD)
        last = len(GOOD)
        cases = [
            ("inside a body", whole[:-1], {"offset": last, "length": len(whole) - last, "present": len(whole) - last - 1},
             "the file ends inside the record at offset %d (%d of its %d bytes)"
             % (last, len(whole) - last - 1, len(whole) - last)),
            ("inside a header", whole[:last + 2], {"offset": last, "length": None, "present": 2},
             "the file ends inside the header of the record at offset %d (2 of its 4 bytes)" % last),
            ("at a record's end", whole, None, None),
        ]
        for what, content, cut, line in cases:
            with self.subTest(what):
                with tempfile.NamedTemporaryFile(suffix=".ulg", delete=False) as f:
                    f.write(content)
                    path = f.name
                out, err = io.StringIO(), io.StringIO()
                try:
                    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
                        status = ulg_dump.main(["--json", path])
                finally:
                    os.unlink(path)
                self.assertEqual(status, 0, err.getvalue())
                log = json.loads(out.getvalue())
                self.assertEqual(log["cut"], cut)
                self.assertEqual([d["timestamp"] for d in log["data"]], [1000] if cut else [1000, 2000])
                lines = err.getvalue().splitlines()
                if line is None:
                    self.assertEqual(lines, [])
                else:
                    self.assertEqual(len(lines), 1, lines)
                    self.assertTrue(lines[0].startswith("ulg_dump: " + line), lines[0])


if __name__ == "__main__":
    unittest.main()
