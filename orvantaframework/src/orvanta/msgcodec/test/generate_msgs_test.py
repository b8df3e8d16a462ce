#!/usr/bin/env python3
"""The generator refuses catalogues whose lines disagree with themselves, so a
transcription slip fails the build instead of reaching the wire."""

import contextlib
import io
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import generate_msgs  # noqa: E402


class Generator(unittest.TestCase):
    def run_generator(self, files, group):
        """Writes the catalogue files, generates `group`; returns (status, stderr, header)."""
        with tempfile.TemporaryDirectory() as d:
            for name, text in files.items():
                with open(os.path.join(d, name + ".msg"), "w") as f:
                    f.write(text)
            out = os.path.join(d, "gen", group + ".h")
            dep = os.path.join(d, "gen", group + ".d")
            err = io.StringIO()
            with contextlib.redirect_stderr(err):
                status = generate_msgs.main(["--source", os.path.join(d, group + ".msg"),
                                             "--output", out, "--depfile", dep])
            header = None
            if os.path.exists(out):
                with open(out) as f:
                    header = f.read()
                with open(dep) as f:
                    self.assertIn(os.path.join(d, group + ".msg"), f.read())
            return status, err.getvalue(), header

    def assert_refused(self, text, *needles, files=None):
        all_files = dict(files or {})
        all_files["g"] = text
        status, err, header = self.run_generator(all_files, "g")
        self.assertEqual(status, 1, err)
        self.assertIsNone(header)
        for needle in needles:
            self.assertIn(needle, err)

    def test_good_catalogue_generates(self):
        status, err, header = self.run_generator({"g": (
            "group g (3 messages)\n"
            "a (id 1, 7 bytes): uint8_t x; b nested;\n"
            "b (6 bytes): uint16_t y;\n"
            "    uint32_t z; # continued\n"
            "c (id 255, 8+ bytes): string s; b[] list;\n")}, "g")
        self.assertEqual(status, 0, err)
        self.assertIn('METADATA{"a", "uint8_t x;b nested;", ::orvanta::msgs::g::detail::a_nested, SECRETS}', header)
        self.assertIn("static constexpr const ::msgcodec::Secrets* SECRETS = nullptr;", header)
        self.assertIn("static constexpr uint8_t ID = 255;", header)
        # b is written before a, which holds it by value.
        self.assertLess(header.index("struct b {"), header.index("struct a {"))
        self.assertIn("::orvanta::msgs::g::b nested = {};", header)

    # One refusal per kind of disagreement: (catalogue, texts the error names).
    CASES = [
        ("group g (1 message)\na (id 1, 5 bytes): uint32_t x;\n", ["g.msg:2:", "'a' is stated as 5 bytes but its fields make 4"]),
        ("group g (1 message)\na (4+ bytes): uint32_t x;\n", ["stated as 4+ bytes", "make 4"]),
        ("group g (1 message)\na (4 bytes): uint8_t[] x;\n", ["stated as 4 bytes", "make 4+"]),
        ("group g (2 messages)\na (id 3, 1 byte): uint8_t x;\nb (id 3, 1 byte): uint8_t y;\n", ["g.msg:3:", "id 3 of 'b' is already used by 'a'"]),
        ("group g (2 messages)\na (1 byte): uint8_t x;\na (2 bytes): uint16_t x;\n", ["g.msg:3:", "'a' repeats the name of line 2"]),
        ("group g (2 messages)\na (1 byte): uint8_t x;\n", ["declares 2 messages but lists 1"]),
        ("group h (1 message)\na (1 byte): uint8_t x;\n", ["group 'h' in a file named for group 'g'"]),
        ("a (1 byte): uint8_t x;\n", ["expected 'group g (N messages)' first"]),
        ("group g (1 message)\na (1 byte): uint8_t x\n", ["every field ends with ';'"]),
        ("group g (1 message)\na (1 byte): uint8_t x; uint8_t x;\n", ["field 'x' repeats"]),
        ("group g (1 message)\na (4 bytes): quux x;\n", ["unknown type 'quux'"]),
        ("group g (1 message)\na (1 byte): char x;\n", ["char is used only as char[N]"]),
        ("group g (1 message)\na (8 bytes): string[2] x;\n", ["string cannot be an array"]),
        ("group g (1 message)\na (id 256, 1 byte): uint8_t x;\n", ["id 256 is not a byte"]),
        ("group g (1 message)\na [1 byte]: uint8_t x;\n", ["expected 'name (id N, S bytes)"]),
        ("group g (1 message)\na (one byte): uint8_t x;\n", ["cannot read '(one byte)'"]),
        ("group g (1 message)\na (4 bytes): uint32_t class;\n", ["'class' cannot name a field"]),
        ("group g (1 message)\na (4 bytes): uint32_t ID;\n", ["cannot read field"]),
        ("group g (1 message)\na (4 bytes): uint32_t payload_size;\n", ["'payload_size' cannot name a field"]),
        ("group g (1 message)\nnew (1 byte): uint8_t x;\n", ["'new' cannot name a message"]),
        ("group g (2 messages)\na (2 bytes): b x;\nb (2 bytes): a y;\n", ["nest each other in a circle"]),
        ("group g (1 message)\na (3 bytes): uint8_t[0] x;\n", ["field 'x' has no elements"]),
        ("  a (1 byte): uint8_t x;\ngroup g (1 message)\n", ["g.msg:1:", "continuation line without an entry"]),
        ("group g (1 message)\na (1 byte): other::b x;\n", ["no catalogue for group 'other'"]),
        ("group g (2 messages)\na (1 byte): secret b x;\nb (1 byte): uint8_t y;\n",
         ["g.msg:2:", "field 'x' is a message: mark the secret fields inside 'b' instead"]),
        ("group g (1 message)\na (4 bytes): secret uint32_t SECRETS;\n", ["cannot read field"]),
        ("group g (1 message)\na (4 bytes): secret secret uint32_t x;\n", ["cannot read field"]),
    ]

    def test_disagreements_are_refused(self):
        for text, needles in self.CASES:
            with self.subTest(text=text):
                self.assert_refused(text, *needles)

    def test_messages_of_another_group(self):
        base = "group base (1 message)\npoint (6 bytes): int16_t x; int32_t y;\n"
        status, err, header = self.run_generator({"base": base, "g": (
            "group g (1 message)\nroute (id 1, 16+ bytes): base::point start; base::point[] rest; base::point[1] last;\n")}, "g")
        self.assertEqual(status, 0, err)
        self.assertIn('#include "orvanta/msgs/base.h"', header)
        # The schema names the type without its group.
        self.assertIn('"point start;point[] rest;point[1] last;"', header)
        self.assertIn("&::orvanta::msgs::base::point::METADATA,", header)
        self.assert_refused("group g (1 message)\nr (6 bytes): base::nope x;\n", "group 'base' has no message 'nope'",
                            files={"base": base})
        # A slip in the other group's catalogue names that file.
        self.assert_refused("group g (1 message)\nr (6 bytes): base::point x;\n", "base.msg:2:",
                            files={"base": "group base (1 message)\npoint (7 bytes): int16_t x; int32_t y;\n"})

    def test_secret_fields(self):
        base = "group base (1 message)\nkey (17 bytes): uint8_t slot; secret uint8_t[16] bytes;\n"
        status, err, header = self.run_generator({"base": base, "g": (
            "group g (2 messages)\n"
            "cfg (id 1, 48+ bytes): uint16_t port; base::key[2] keys; secret char[4] pin; string url;\n"
            "    secret string pass;\n"
            "plain (5 bytes): uint8_t a; uint32_t b;\n")}, "g")
        self.assertEqual(status, 0, err)
        # The mark is not part of the schema text.
        self.assertIn('"uint16_t port;key[2] keys;char[4] pin;string url;string pass;"', header)
        # Offsets through the nested array of another group; the string
        # secret needs the walk.
        self.assertIn("cfg_secret_spans[] = {{3, 16}, {20, 16}, {36, 4}};", header)
        self.assertIn("cfg_secrets{::orvanta::msgs::g::detail::cfg_secret_spans, 3, "
                      "&::orvanta::msgs::g::detail::cfg_zero_secrets};", header)
        self.assertIn("::msgcodec::zero_field<decltype(pass)>(_p, _end)", header)
        self.assertIn("::msgcodec::pass_field<decltype(keys)>(_p, _end)", header)
        plain = header[header.index("struct plain {"):]
        self.assertIn("HAS_SECRETS = false;", plain)
        self.assertNotIn("pass_secrets", plain[:plain.index("};")])

    def test_groups_that_nest_each_other_are_refused(self):
        self.assert_refused("group g (1 message)\na (1 byte): h::b x;\n", "groups nest each other in a circle",
                            files={"h": "group h (1 message)\nb (1 byte): g::a y;\n"})


if __name__ == "__main__":
    unittest.main()
