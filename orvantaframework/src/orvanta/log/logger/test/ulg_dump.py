#!/usr/bin/env python3
"""Reads a flight log file ("ULG2") on its own and prints what it holds.

An independent reader for tests and demonstrations: standard library only,
written from the file layout alone, sharing nothing with the writer.

    ulg_dump.py [--json] [--topic NAME]... [--fields F1,F2,...] [--no-data] FILE

Layout: the magic "ULG2", then records to the exact end of the file, each a
header {u8 sync 0x3E; u8 kind; u16 body size} and its body (little-endian,
no padding):
  'I' information  u8 key length k, key ("type name" or "type[n] name"), value
  'P' parameter    u8 key length k, key ("type name"), 4 or 8 value bytes
  'F' format       "message_name:schema", the schema "type name;" per field
  'A' announcement u16 topic index, "TOPIC_NAME:message_name"
  'D' data         u16 topic index, u8 instance (bit 7: main stream; bits 0-6:
                   member id), i64 time stamp, the message's fields packed
Records of other kinds are skipped by their size.

Field types of a schema: the number types (u)int8_t to (u)int64_t, float,
double; char[N]; string (u32 length and the bytes); another message by its
format name; any type but string and char followed by [N] (N elements inline)
or [] (u32 count and the elements).

Output: text lines, or with --json one document:
  {"size", "cut": null, or {"offset", "length", "present"} for a file that
   ends inside a record (its offset, its length when its header is whole,
   the bytes of it the file holds),
   "order": [[kind, count], ...] (runs of record kinds in file order),
   "info": [{"key", "type", "name", "count", "value", "length"}],
   "params": [{"key", "type", "name", "value"}],
   "formats": [{"name", "schema"}], "topics": [{"index", "name", "message"}],
   "data": [{"index", "topic", "message", "instance", "id", "main",
             "timestamp", "length", "fields"}]}
Floats that are not finite appear in JSON as the strings "nan", "inf", "-inf".
--topic keeps the data records of the named topics; --fields keeps the named
fields (dotted paths reach nested ones); --no-data leaves data records out.

A file that ends inside a record (a writer that was killed, or whose disk
filled) is read up to that record: every whole record before it is given,
and one line on standard error names the cut.

Exit status 0; 1 for a file that breaks the layout (bad magic, a bad sync
byte, a data record of an unannounced topic, a message that does not decode
exactly), with the reason on standard error; 2 for bad usage.
"""

import argparse
import json
import math
import struct
import sys

NUMBERS = {
    "uint8_t": "<B", "int8_t": "<b", "uint16_t": "<H", "int16_t": "<h",
    "uint32_t": "<I", "int32_t": "<i", "uint64_t": "<Q", "int64_t": "<q",
    "float": "<f", "double": "<d",
}


class LogError(Exception):
    pass


class Reader:
    def __init__(self, data, what):
        self.data = data
        self.pos = 0
        self.what = what

    def take(self, n):
        if n < 0 or self.pos + n > len(self.data):
            raise LogError("%s: needs %d bytes at offset %d, has %d"
                           % (self.what, n, self.pos, len(self.data) - self.pos))
        out = self.data[self.pos:self.pos + n]
        self.pos += n
        return out

    def number(self, type_name):
        fmt = NUMBERS[type_name]
        return struct.unpack(fmt, self.take(struct.calcsize(fmt)))[0]


def parse_schema(schema, message):
    fields = []
    if schema and not schema.endswith(";"):
        raise LogError("format %s: schema does not end with ';'" % message)
    for text in schema.split(";")[:-1]:
        parts = text.split(" ")
        if len(parts) != 2 or not parts[0] or not parts[1]:
            raise LogError("format %s: field '%s' is not 'type name'" % (message, text))
        type_text, name = parts
        count = None
        if type_text.endswith("]"):
            bracket = type_text.find("[")
            if bracket <= 0:
                raise LogError("format %s: bad type '%s'" % (message, type_text))
            inner = type_text[bracket + 1:-1]
            type_text = type_text[:bracket]
            count = "dynamic" if inner == "" else int(inner)
        fields.append((type_text, count, name))
    return fields


class Decoder:
    def __init__(self, formats):
        self.formats = formats
        self.parsed = {}

    def fields_of(self, message):
        if message not in self.parsed:
            if message not in self.formats:
                raise LogError("no format for message %s" % message)
            self.parsed[message] = parse_schema(self.formats[message], message)
        return self.parsed[message]

    def element(self, reader, type_name, depth):
        if type_name in NUMBERS:
            return reader.number(type_name)
        return self.message(reader, type_name, depth + 1)

    def message(self, reader, message, depth=0):
        if depth > 32:
            raise LogError("format %s nests too deep" % message)
        out = {}
        for type_name, count, name in self.fields_of(message):
            if type_name == "char":
                if not isinstance(count, int):
                    raise LogError("format %s: char field %s without a size" % (message, name))
                out[name] = reader.take(count).rstrip(b"\0").decode("latin-1")
            elif type_name == "string":
                if count is not None:
                    raise LogError("format %s: string field %s with a count" % (message, name))
                n = reader.number("uint32_t")
                out[name] = reader.take(n).decode("latin-1")
            elif count is None:
                out[name] = self.element(reader, type_name, depth)
            else:
                n = reader.number("uint32_t") if count == "dynamic" else count
                if type_name in NUMBERS and n * struct.calcsize(NUMBERS[type_name]) > len(reader.data) - reader.pos:
                    raise LogError("%s: array %s of %d elements runs past the message" % (reader.what, name, n))
                out[name] = [self.element(reader, type_name, depth) for _ in range(n)]
        return out

    def decode(self, message, payload, what):
        reader = Reader(payload, what)
        fields = self.message(reader, message)
        if reader.pos != len(payload):
            raise LogError("%s: %d bytes left after message %s" % (what, len(payload) - reader.pos, message))
        return fields


def split_key(key):
    """("type", count or None, "name") of an 'I' or 'P' key."""
    parts = key.split(" ")
    if len(parts) != 2:
        raise LogError("key '%s' is not 'type name'" % key)
    type_text, name = parts
    count = None
    if type_text.endswith("]") and "[" in type_text:
        bracket = type_text.index("[")
        count = int(type_text[bracket + 1:-1])
        type_text = type_text[:bracket]
    return type_text, count, name


def value_of(type_name, count, raw, what):
    if type_name == "char":
        return raw.decode("latin-1")
    if type_name not in NUMBERS:
        return raw.hex()
    size = struct.calcsize(NUMBERS[type_name])
    n = 1 if count is None else count
    if len(raw) != n * size:
        raise LogError("%s: value of %d bytes for %s" % (what, len(raw), type_name))
    values = [struct.unpack(NUMBERS[type_name], raw[i * size:(i + 1) * size])[0] for i in range(n)]
    return values[0] if count is None else values


def read_log(path, wanted_topics=None, keep_data=True):
    with open(path, "rb") as f:
        data = f.read()
    if len(data) < 4 or data[:4] != b"ULG2":
        raise LogError("not a flight log: magic %r" % data[:4])
    log = {"size": len(data), "cut": None, "order": [], "info": [], "params": [], "formats": [], "topics": [],
           "data": []}
    formats = {}
    topics = {}
    pending = []  # data records, decoded once every format is known
    pos = 4
    while pos < len(data):
        if pos + 4 > len(data):
            if data[pos] != 0x3E:
                raise LogError("bad sync byte 0x%02x at offset %d" % (data[pos], pos))
            log["cut"] = {"offset": pos, "length": None, "present": len(data) - pos}
            break
        sync, kind, size = struct.unpack_from("<BBH", data, pos)
        if sync != 0x3E:
            raise LogError("bad sync byte 0x%02x at offset %d" % (sync, pos))
        if pos + 4 + size > len(data):
            log["cut"] = {"offset": pos, "length": 4 + size, "present": len(data) - pos}
            break
        body = data[pos + 4:pos + 4 + size]
        kind = chr(kind)
        what = "'%s' record at offset %d" % (kind, pos)
        if log["order"] and log["order"][-1][0] == kind:
            log["order"][-1][1] += 1
        else:
            log["order"].append([kind, 1])
        if kind in "IP":
            reader = Reader(body, what)
            k = reader.number("uint8_t")
            key = reader.take(k).decode("latin-1")
            raw = body[1 + k:]
            type_name, count, name = split_key(key)
            if kind == "I":
                log["info"].append({"key": key, "type": type_name, "name": name, "count": count,
                                    "value": value_of(type_name, count, raw, what), "length": 4 + size})
            else:
                if count is not None:
                    raise LogError("%s: parameter %s with a count" % (what, name))
                log["params"].append({"key": key, "type": type_name, "name": name,
                                      "value": value_of(type_name, None, raw, what)})
        elif kind == "F":
            text = body.decode("latin-1")
            name, colon, schema = text.partition(":")
            if not colon:
                raise LogError("%s: no ':' in '%s'" % (what, text))
            formats.setdefault(name, schema)
            log["formats"].append({"name": name, "schema": schema})
        elif kind == "A":
            reader = Reader(body, what)
            index = reader.number("uint16_t")
            text = body[2:].decode("latin-1")
            name, colon, message = text.rpartition(":")
            if not colon:
                raise LogError("%s: no ':' in '%s'" % (what, text))
            topics[index] = (name, message)
            log["topics"].append({"index": index, "name": name, "message": message})
        elif kind == "D":
            reader = Reader(body, what)
            index = reader.number("uint16_t")
            instance = reader.number("uint8_t")
            timestamp = reader.number("int64_t")
            if index not in topics:
                raise LogError("%s: topic index %d was not announced" % (what, index))
            name, message = topics[index]
            if wanted_topics is None or name in wanted_topics:
                pending.append((index, name, message, instance, timestamp, 4 + size, body[11:], what))
        pos += 4 + size

    if keep_data:
        decoder = Decoder(formats)
        for index, name, message, instance, timestamp, length, payload, what in pending:
            log["data"].append({"index": index, "topic": name, "message": message, "instance": instance,
                                "id": instance & 0x7F, "main": bool(instance & 0x80), "timestamp": timestamp,
                                "length": length, "fields": decoder.decode(message, payload, what)})
    return log


def cut_text(cut):
    if cut["length"] is None:
        return ("the file ends inside the header of the record at offset %d (%d of its 4 bytes): "
                "the records before it are read" % (cut["offset"], cut["present"]))
    return ("the file ends inside the record at offset %d (%d of its %d bytes): the records before it are read"
            % (cut["offset"], cut["present"], cut["length"]))


def pick_fields(fields, paths):
    out = {}
    for path in paths:
        value = fields
        for part in path.split("."):
            if not isinstance(value, dict) or part not in value:
                value = None
                break
            value = value[part]
        out[path] = value
    return out


def json_safe(value):
    if isinstance(value, float) and not math.isfinite(value):
        return "nan" if math.isnan(value) else ("inf" if value > 0 else "-inf")
    if isinstance(value, dict):
        return {k: json_safe(v) for k, v in value.items()}
    if isinstance(value, list):
        return [json_safe(v) for v in value]
    return value


def print_text(log):
    for item in log["info"]:
        print("I %s = %s" % (item["key"], item["value"]))
    for item in log["params"]:
        print("P %s = %s" % (item["key"], item["value"]))
    for item in log["formats"]:
        print("F %s:%s" % (item["name"], item["schema"]))
    for item in log["topics"]:
        print("A %d %s:%s" % (item["index"], item["name"], item["message"]))
    for item in log["data"]:
        fields = " ".join("%s=%s" % (k, json.dumps(json_safe(v))) for k, v in item["fields"].items())
        print("D %d %s id=%d%s t=%d %s" % (item["index"], item["topic"], item["id"],
                                           " main" if item["main"] else "", item["timestamp"], fields))


def main(argv):
    parser = argparse.ArgumentParser(description="Print what a flight log file holds.")
    parser.add_argument("file")
    parser.add_argument("--json", action="store_true", help="one JSON document instead of text lines")
    parser.add_argument("--topic", action="append", help="keep the data records of this topic (repeatable)")
    parser.add_argument("--fields", help="keep these fields of data records, comma-separated (dotted paths)")
    parser.add_argument("--no-data", action="store_true", help="leave data records out")
    args = parser.parse_args(argv)
    try:
        log = read_log(args.file, set(args.topic) if args.topic else None, not args.no_data)
    except (LogError, OSError, ValueError, UnicodeDecodeError) as e:
        print("ulg_dump: error: %s" % e, file=sys.stderr)
        return 1
    if log["cut"] is not None:
        print("ulg_dump: %s" % cut_text(log["cut"]), file=sys.stderr)
    if args.fields:
        paths = [p for p in args.fields.split(",") if p]
        for item in log["data"]:
            item["fields"] = pick_fields(item["fields"], paths)
    if args.json:
        json.dump(json_safe(log), sys.stdout)
        print()
    else:
        print_text(log)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
