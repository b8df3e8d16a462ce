#!/usr/bin/env python3
"""Generates the C++ types of one message group from its catalogue file.

Run by CMake at build time (standard library only; never needed at run time):

    generate_msgs.py --source <dir>/<group>.msg --output <gen>/orvanta/msgs/<group>.h
                     [--depfile <file>]

The catalogue file is the group's catalogue as its lines read, one message per
entry, so that a transcription can be checked line by line against it:

    # A comment runs to the end of the line.
    group autopilot (51 messages)

    marker (id 9, 45 bytes): uint64_t timestamp; float marker_size; uint32_t delay;
        float[3] pos; float[4] q; uint8_t id;
    gnss_corr (5+ bytes): uint8_t protocol; uint8_t[] data;
    reset_wdg_cnt (id 7, no payload):
    battery_all_info (id 0, 132 bytes): uint8_t connected; batmon::battery_info info;
    set_stream (22 bytes): uint32_t ornet_addr; uint8_t enabled; uint8_t camera_type;
        secret uint8_t[16] key;

- The first entry names the group (the file's name without ".msg") and the
  number of messages it holds.
- A message starts at the beginning of a line; indented lines continue it.
  Message and field names are lower_snake_case.
- In the parentheses: "id N, " when the message has an id (0 to 255), then its
  payload size with every variable-length field empty: "S bytes", "1 byte",
  "S+ bytes" when it has variable-length fields, or "no payload".
- Every field is "type name;". Types: uint8_t, int8_t, uint16_t, int16_t,
  uint32_t, int32_t, uint64_t, int64_t, float, double, string, char[N], another
  message of the group, or a message of another group written "group::name"
  (whose catalogue is read from the same directory); any type but string and
  char may be followed by [N] (N elements inline) or [] (a count and the
  elements). Messages may name messages listed after them.
- "secret" in front of a field marks a key, password or the like: a field of
  numbers, char[N], a fixed array of numbers, a string or a T[] of numbers
  (not a message: mark the fields inside it). The mark changes nothing on
  the wire or in the schema text; it puts the field in the message's table of
  secrets (see below), and in that of every message that holds it.

The generator refuses the catalogue, naming file and line, when a stated size
or its "+" disagrees with the fields, an id or a name repeats in the group, the
number of messages differs from the group line, a type is unknown, messages
nest each other in a circle, a name cannot be a C++ member, or a message-typed
field is marked secret.

For each message it writes orvanta::msgs::<group>::<message>: the fields
(zero-initialised), ID (messages with an id), HAS_ID, NAME, FIXED_SIZE,
IS_FIXED, MEMORY_FACTOR, HAS_SECRETS, SECRETS, METADATA, payload_size(), write_payload(),
read_payload(); and per group GROUP_NAME, all_messages (a msgcodec::TypeList),
MESSAGE_TYPES and MESSAGE_COUNT. Encoding and decoding go through msgcodec.h's
generic field helpers, so every message shares one wire code path.

Secrets: a message that holds a secret field at any depth (its own, or one of
a message it nests, by value or in arrays) gets a msgcodec::Secrets record,
reachable as <message>::SECRETS and METADATA.secrets (both null for the other
messages): the payload offset and length of every secret whose place is the
same in every payload, and, when some secret is (or lies behind) a string or
a T[] field, a function that walks a payload to zero them all.
msgcodec::zero_secrets(metadata, payload, len) zeroes a payload's secrets in
place without changing its size or counts; that is what a flight logger calls
on every record it writes.

Adding a group:
  1. Transcribe its catalogue into orvantaframework/src/orvanta/msgs/<group>.msg
     in the notation above (names, ids, sizes and fields exactly as listed),
     marking its keys and passwords secret. The folder's CMakeLists.txt
     generates every <group>.msg it finds (its glob notices a new file at the
     next build) and lists it in orvanta/msgs/all_groups.h.
  2. Add the group and its count to the table of
     orvantaframework/src/orvanta/msgs/test/catalogue_test.cpp, which runs
     round trips, the schema interpreter and the secret checks over every
     group, and give the group's layouts a test file of their own there.
  3. list_msgs (built from msgs/tools/) prints the whole catalogue for review.
"""

import argparse
import os
import re
import sys

PRIMITIVES = {
    "uint8_t": 1, "int8_t": 1, "uint16_t": 2, "int16_t": 2,
    "uint32_t": 4, "int32_t": 4, "uint64_t": 8, "int64_t": 8,
    "float": 4, "double": 8,
}

# Names a generated structure or group already uses for itself.
RESERVED_MEMBERS = {
    "ID", "HAS_ID", "NAME", "FIXED_SIZE", "IS_FIXED", "MEMORY_FACTOR", "METADATA", "HAS_SECRETS", "SECRETS",
    "payload_size", "write_payload", "read_payload", "read_fields", "read_fixed", "pass_secrets",
    "std", "msgcodec", "orvanta",
}
RESERVED_MESSAGES = {"detail", "all_messages", "GROUP_NAME", "MESSAGE_TYPES", "MESSAGE_COUNT"}

CXX_KEYWORDS = set("""
alignas alignof and and_eq asm auto bitand bitor bool break case catch char char8_t
char16_t char32_t class compl concept const consteval constexpr constinit const_cast
continue co_await co_return co_yield decltype default delete do double dynamic_cast
else enum explicit export extern false float for friend goto if inline int long
mutable namespace new noexcept not not_eq nullptr operator or or_eq private protected
public register reinterpret_cast requires return short signed sizeof static
static_assert static_cast struct switch template this thread_local throw true try
typedef typeid typename union unsigned using virtual void volatile wchar_t while xor
xor_eq int8_t uint8_t int16_t uint16_t int32_t uint32_t int64_t uint64_t size_t string
""".split())

NAME_RE = r"[a-z][a-z0-9_]*"
GROUP_LINE_RE = re.compile(r"^group\s+(" + NAME_RE + r")\s*\(\s*(\d+)\s+messages?\s*\)\s*$")
ENTRY_RE = re.compile(r"^(" + NAME_RE + r")\s*\(([^)]*)\)\s*:(.*)$")
SIZE_RE = re.compile(r"^(?:id\s+(\d+)\s*,\s*)?(?:(\d+)(\+)?\s+bytes?|(no payload))$")
FIELD_RE = re.compile(r"^(secret\s+)?(?:(" + NAME_RE + r")::)?(" + NAME_RE + r")(?:\[(\d*)\])?\s+(" + NAME_RE + r")$")


class CatalogueError(Exception):
    pass


class Field:
    def __init__(self, line, group, type_name, count, name, secret=False):
        self.line = line
        self.secret = secret        # marked "secret" in the catalogue
        self.group = group          # other group of a nested message, or None
        self.type_name = type_name  # primitive, "char", "string" or a message name
        self.count = count          # None, an int (inline elements) or "dyn"
        self.name = name
        self.message = None         # the nested Message, once resolved

    def schema_type(self):
        """The type as the metadata names it: without the group."""
        if self.count is None:
            return self.type_name
        if self.count == "dyn":
            return self.type_name + "[]"
        return "%s[%d]" % (self.type_name, self.count)


class Message:
    def __init__(self, group, line, name, msg_id, stated_size, stated_plus, fields):
        self.group = group
        self.line = line
        self.name = name
        self.id = msg_id
        self.stated_size = stated_size
        self.stated_plus = stated_plus
        self.fields = fields
        self.fixed_size = None
        self.is_fixed = None


class Group:
    def __init__(self, name, path):
        self.name = name
        self.path = path
        self.declared_count = None
        self.messages = []
        self.by_name = {}


class Catalogues:
    """Loads a group and, on demand, the groups its messages nest."""

    def __init__(self, directory):
        self.directory = directory
        self.groups = {}
        self.loading = []
        self.errors = []

    def error(self, path, line, text):
        self.errors.append("%s:%d: error: %s" % (path, line, text))

    def load(self, name, wanted_by=None):
        path = os.path.join(self.directory, name + ".msg")
        if name in self.loading:
            raise CatalogueError("%s: error: groups nest each other in a circle: %s"
                                 % (path, " -> ".join(self.loading + [name])))
        if name in self.groups:
            return self.groups[name]
        if not os.path.isfile(path):
            if wanted_by is not None:
                self.error(wanted_by[0], wanted_by[1], "no catalogue for group '%s' (%s)" % (name, path))
                return None
            raise CatalogueError("%s: error: no such catalogue" % path)
        self.loading.append(name)
        group = self.parse(name, path)
        self.groups[name] = group
        self.resolve(group)
        self.loading.pop()
        return group

    # -- reading ------------------------------------------------------------

    def parse(self, name, path):
        group = Group(name, path)
        with open(path, encoding="utf-8") as f:
            lines = f.read().split("\n")
        entries = []  # [line number, text]
        for number, raw in enumerate(lines, 1):
            text = raw.split("#", 1)[0].rstrip()
            if not text.strip():
                continue
            if text[0] in " \t":
                if not entries:
                    self.error(path, number, "continuation line without an entry")
                    continue
                entries[-1][1] += " " + text.strip()
            else:
                entries.append([number, text])
        if not entries:
            self.error(path, 1, "empty catalogue: expected 'group %s (N messages)'" % name)
            return group
        first_line, first = entries[0]
        m = GROUP_LINE_RE.match(first)
        if not m:
            self.error(path, first_line, "expected 'group %s (N messages)' first" % name)
        else:
            if m.group(1) != name:
                self.error(path, first_line, "group '%s' in a file named for group '%s'" % (m.group(1), name))
            group.declared_count = int(m.group(2))
        for number, text in entries[1:]:
            message = self.parse_entry(group, path, number, text)
            if message is None:
                continue
            if message.name in group.by_name:
                self.error(path, number, "message '%s' repeats the name of line %d"
                           % (message.name, group.by_name[message.name].line))
                continue
            group.messages.append(message)
            group.by_name[message.name] = message
        if group.declared_count is not None and group.declared_count != len(group.messages):
            self.error(path, first_line, "group '%s' declares %d messages but lists %d"
                       % (name, group.declared_count, len(group.messages)))
        seen_ids = {}
        for message in group.messages:
            if message.id is None:
                continue
            if message.id in seen_ids:
                self.error(path, message.line, "id %d of '%s' is already used by '%s'"
                           % (message.id, message.name, seen_ids[message.id].name))
            else:
                seen_ids[message.id] = message
        return group

    def parse_entry(self, group, path, number, text):
        m = ENTRY_RE.match(text)
        if not m:
            self.error(path, number, "expected 'name (id N, S bytes): type name; ...', got '%s'" % text)
            return None
        name, head, body = m.group(1), m.group(2).strip(), m.group(3).strip()
        s = SIZE_RE.match(head)
        if not s:
            self.error(path, number, "'%s': cannot read '(%s)': expected 'id N, S bytes', 'S+ bytes' or 'no payload'"
                       % (name, head))
            return None
        msg_id = int(s.group(1)) if s.group(1) is not None else None
        if msg_id is not None and msg_id > 255:
            self.error(path, number, "'%s': id %d is not a byte" % (name, msg_id))
        stated_size = 0 if s.group(4) else int(s.group(2))
        stated_plus = bool(s.group(3))
        if name in CXX_KEYWORDS or name in RESERVED_MESSAGES:
            self.error(path, number, "'%s' cannot name a message" % name)
        fields = []
        if body:
            if not body.endswith(";"):
                self.error(path, number, "'%s': every field ends with ';'" % name)
            for part in body.split(";"):
                part = " ".join(part.split())
                if not part:
                    continue
                field = self.parse_field(path, number, name, part)
                if field is None:
                    continue
                if any(f.name == field.name for f in fields):
                    self.error(path, number, "'%s': field '%s' repeats" % (name, field.name))
                    continue
                fields.append(field)
        return Message(group.name, number, name, msg_id, stated_size, stated_plus, fields)

    def parse_field(self, path, number, message, text):
        m = FIELD_RE.match(text)
        if not m:
            self.error(path, number, "'%s': cannot read field '%s': expected 'type name'" % (message, text))
            return None
        secret_mark, other_group, type_name, count_text, name = m.groups()
        if count_text is None:
            count = None
        elif count_text == "":
            count = "dyn"
        else:
            count = int(count_text)
            if count == 0:
                self.error(path, number, "'%s': field '%s' has no elements" % (message, name))
        if name in CXX_KEYWORDS or name in RESERVED_MEMBERS:
            self.error(path, number, "'%s': '%s' cannot name a field" % (message, name))
        if other_group is None:
            if type_name == "char" and not isinstance(count, int):
                self.error(path, number, "'%s': char is used only as char[N] (field '%s')" % (message, name))
            if type_name == "string" and count is not None:
                self.error(path, number, "'%s': string cannot be an array (field '%s')" % (message, name))
        is_message = other_group is not None or type_name not in PRIMITIVES and type_name not in ("char", "string")
        if secret_mark and is_message:
            self.error(path, number, "'%s': field '%s' is a message: mark the secret fields inside '%s' instead"
                       % (message, name, type_name))
        return Field(number, other_group, type_name, count, name, secret=bool(secret_mark))

    # -- checking -----------------------------------------------------------

    def resolve(self, group):
        """Finds the nested messages and checks every stated size."""
        for message in group.messages:
            for field in message.fields:
                if field.group is None and (field.type_name in PRIMITIVES or field.type_name in ("char", "string")):
                    continue
                if field.group is None or field.group == group.name:
                    target = group.by_name.get(field.type_name)
                    if target is None:
                        self.error(group.path, field.line, "'%s': unknown type '%s' of field '%s'"
                                   % (message.name, field.type_name, field.name))
                    field.message = target
                    continue
                other = self.load(field.group, wanted_by=(group.path, field.line))
                if other is None:
                    continue
                target = other.by_name.get(field.type_name)
                if target is None:
                    self.error(group.path, field.line, "'%s': group '%s' has no message '%s'"
                               % (message.name, field.group, field.type_name))
                field.message = target
        visiting = []
        for message in group.messages:
            self.measure(group, message, visiting)
        for message in group.messages:
            if message.fixed_size is None:
                continue
            plus = not message.is_fixed
            if message.fixed_size != message.stated_size or plus != message.stated_plus:
                self.error(group.path, message.line, "'%s' is stated as %d%s bytes but its fields make %d%s"
                           % (message.name, message.stated_size, "+" if message.stated_plus else "",
                              message.fixed_size, "+" if plus else ""))

    def measure(self, group, message, visiting):
        """Sets fixed_size and is_fixed; None when a field could not be resolved."""
        if message.fixed_size is not None or message.group != group.name:
            return
        if message in visiting:
            names = [m.name for m in visiting[visiting.index(message):]] + [message.name]
            self.error(group.path, message.line, "messages nest each other in a circle: %s" % " -> ".join(names))
            return
        visiting.append(message)
        size, fixed, known = 0, True, True
        for field in message.fields:
            if field.type_name == "string" and field.group is None:
                size += 4
                fixed = False
                continue
            if field.message is not None:
                self.measure(group, field.message, visiting)
                if field.message.fixed_size is None:
                    known = False
                    continue
                element, element_fixed = field.message.fixed_size, field.message.is_fixed
            elif field.group is None and field.type_name in PRIMITIVES:
                element, element_fixed = PRIMITIVES[field.type_name], True
            elif field.group is None and field.type_name == "char":
                element, element_fixed = 1, True
            else:
                known = False
                continue
            if field.count == "dyn":
                size += 4
                fixed = False
            elif field.count is None:
                size += element
                fixed = fixed and element_fixed
            else:
                size += element * field.count
                fixed = fixed and element_fixed
        visiting.pop()
        if known:
            message.fixed_size, message.is_fixed = size, fixed


# -- writing ----------------------------------------------------------------

def qualified(message):
    return "::orvanta::msgs::%s::%s" % (message.group, message.name)


def cxx_type(field):
    """The member declaration's type and the suffix after its name."""
    if field.message is not None:
        base = qualified(field.message)
    elif field.type_name == "string":
        return "std::string_view", ""
    else:
        base = field.type_name
    if field.count is None:
        return base, ""
    if field.count == "dyn":
        return "::msgcodec::Array<%s>" % base, ""
    return base, "[%d]" % field.count


def field_is_fixed(field):
    if field.count == "dyn" or (field.type_name == "string" and field.group is None):
        return False
    if field.message is not None:
        return field.message.is_fixed
    return True


def field_fixed_size(field):
    if field.count == "dyn" or (field.type_name == "string" and field.group is None):
        return 4
    element = field.message.fixed_size if field.message is not None else PRIMITIVES.get(field.type_name, 1)
    return element * (field.count if isinstance(field.count, int) else 1)


def has_secrets(message):
    """Whether the message holds a secret field at any depth."""
    return any(f.secret or (f.message is not None and has_secrets(f.message)) for f in message.fields)


def secret_layout(message):
    """The (offset, length) of every secret at a fixed payload offset, and
    whether some secret lies in or behind a variable-length field."""
    spans, offset, walk = [], 0, False
    for f in message.fields:
        holds = f.secret or (f.message is not None and has_secrets(f.message))
        if offset is None:
            # Behind a variable-length field nothing has a fixed place.
            walk = walk or holds
            continue
        if f.secret:
            if field_is_fixed(f):
                spans.append((offset, field_fixed_size(f)))
            else:
                walk = True  # a string or T[]: its length varies
        elif holds and f.count != "dyn":
            # A nested message (or a fixed array of them) keeps the fixed
            # places of its secrets; in an array of variable-length elements
            # only the first element has them.
            inner, inner_walk = secret_layout(f.message)
            elements = f.count if isinstance(f.count, int) else 1
            fixed_elements = elements if f.message.is_fixed else 1
            for i in range(fixed_elements):
                base = offset + i * f.message.fixed_size
                spans += [(base + o, n) for o, n in inner]
            walk = walk or inner_walk or fixed_elements < elements
        elif holds:
            walk = True  # secrets in the elements of a T[]
        offset = offset + field_fixed_size(f) if field_is_fixed(f) else None
    return spans, walk


def c_string(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def emission_order(group):
    """Messages after the messages of the group they nest, otherwise in catalogue order."""
    order, done = [], set()

    def visit(message):
        if message.name in done:
            return
        done.add(message.name)
        for field in message.fields:
            if field.message is not None and field.message.group == group.name:
                visit(field.message)
        order.append(message)

    for message in group.messages:
        visit(message)
    return order


def emit_message(message, out):
    q = qualified(message)
    detail = "::orvanta::msgs::%s::detail::%s" % (message.group, message.name)
    nested = [f.message for f in message.fields if f.message is not None]
    schema = "".join("%s %s;" % (f.schema_type(), f.name) for f in message.fields)
    secrets = has_secrets(message)
    spans, walk = secret_layout(message) if secrets else ([], False)
    if nested or secrets:
        out.append("namespace detail {")
    if nested:
        out.append("inline constexpr const ::msgcodec::Metadata* %s_nested[] = {" % message.name)
        for n in nested:
            out.append("    &%s::METADATA," % qualified(n))
        out.append("    nullptr};")
        nested_ref = detail + "_nested"
    else:
        nested_ref = "::msgcodec::NO_NESTED"
    if secrets:
        if spans:
            out.append("inline constexpr ::msgcodec::SecretSpan %s_secret_spans[] = {%s};"
                       % (message.name, ", ".join("{%d, %d}" % span for span in spans)))
        if walk:
            out.append("inline bool %s_zero_secrets(uint8_t* payload, size_t len);" % message.name)
        out.append("inline constexpr ::msgcodec::Secrets %s_secrets{%s, %d, %s};"
                   % (message.name, detail + "_secret_spans" if spans else "nullptr", len(spans),
                      "&" + detail + "_zero_secrets" if walk else "nullptr"))
    if nested or secrets:
        out.append("}  // namespace detail")
        out.append("")

    out.append("struct %s {" % message.name)
    out.append("    static constexpr const char* NAME = %s;" % c_string(message.name))
    out.append("    static constexpr bool HAS_ID = %s;" % ("true" if message.id is not None else "false"))
    if message.id is not None:
        out.append("    static constexpr uint8_t ID = %d;" % message.id)
    out.append("    static constexpr size_t FIXED_SIZE = %d;" % message.fixed_size)
    out.append("    static constexpr bool IS_FIXED = %s;" % ("true" if message.is_fixed else "false"))
    out.append("    static constexpr bool HAS_SECRETS = %s;" % ("true" if secrets else "false"))
    out.append("    static constexpr const ::msgcodec::Secrets* SECRETS = %s;"
               % ("&" + detail + "_secrets" if secrets else "nullptr"))
    out.append("    static constexpr ::msgcodec::Metadata METADATA{%s, %s, %s, SECRETS};"
               % (c_string(message.name), c_string(schema), nested_ref))
    if message.fields:
        out.append("")
    for f in message.fields:
        t, suffix = cxx_type(f)
        init = "0" if (f.count is None and f.message is None and f.type_name in PRIMITIVES) else "{}"
        out.append("    %s %s%s = %s;" % (t, f.name, suffix, init))
    # Readers size their memory for variable-length contents with it.
    out.append("    static constexpr size_t MEMORY_FACTOR = ::msgcodec::memory_factor_of<%s>();"
               % ", ".join("decltype(%s)" % f.name for f in message.fields))
    out.append("")

    dynamic = [f for f in message.fields if not field_is_fixed(f)]
    if message.is_fixed:
        out.append("    size_t payload_size() const { return FIXED_SIZE; }")
    else:
        terms = " + ".join("::msgcodec::extra_size(%s)" % f.name for f in dynamic)
        out.append("    size_t payload_size() const { return FIXED_SIZE + %s; }" % terms)

    # Parameters start with '_' so that no field name can hide them.
    out.append("    // Writes payload_size() bytes at _p and returns the end.")
    if message.fields:
        out.append("    uint8_t* write_payload(uint8_t* _p) const {")
        for f in message.fields:
            out.append("        ::msgcodec::put(_p, %s);" % f.name)
        out.append("        return _p;")
        out.append("    }")
    else:
        out.append("    uint8_t* write_payload(uint8_t* _p) const { return _p; }")

    if message.is_fixed:
        if message.fields:
            out.append("    void read_fixed(const uint8_t*& _p) {")
            for f in message.fields:
                out.append("        ::msgcodec::take(_p, %s);" % f.name)
            out.append("    }")
        else:
            out.append("    void read_fixed(const uint8_t*&) {}")
    else:
        out.append("    bool read_fields(::msgcodec::Reader& _r) {")
        run = []

        def flush():
            if run:
                out.append("        if (!_r.has(%d)) {" % sum(field_fixed_size(f) for f in run))
                out.append("            return false;")
                out.append("        }")
                for f in run:
                    out.append("        ::msgcodec::take(_r.p, %s);" % f.name)
                run.clear()

        for f in message.fields:
            if field_is_fixed(f):
                run.append(f)
                continue
            flush()
            out.append("        if (!::msgcodec::read(_r, %s)) {" % f.name)
            out.append("            return false;")
            out.append("        }")
        flush()
        out.append("        return true;")
        out.append("    }")

    if secrets or not message.is_fixed:
        # What msgcodec::pass_field calls to move over this message in a
        # payload, zeroing its secrets.
        out.append("    static bool pass_secrets(uint8_t*& _p, const uint8_t* _end) {")
        steps = ["::msgcodec::%s<decltype(%s)>(_p, _end)" % ("zero_field" if f.secret else "pass_field", f.name)
                 for f in message.fields]
        out.append("        return " + " &&\n               ".join(steps) + ";")
        out.append("    }")
    out.append("    bool read_payload(const uint8_t* _data, size_t _len) {")
    out.append("        return ::msgcodec::read_payload(*this, _data, _len, nullptr);")
    out.append("    }")
    out.append("    bool read_payload(const uint8_t* _data, size_t _len, ::orvanta::Slice<uint8_t>& _memory) {")
    out.append("        return ::msgcodec::read_payload(*this, _data, _len, &_memory);")
    out.append("    }")
    out.append("")
    out.append("    bool operator==(const %s&) const = default;" % q)
    # The compiler recomputes what the generator computed from the fields it
    # declared, so the two can never disagree.
    types = ", ".join("decltype(%s)" % f.name for f in message.fields)
    out.append("    static_assert(FIXED_SIZE == ::msgcodec::fixed_size_of<%s>());" % types)
    out.append("    static_assert(IS_FIXED == ::msgcodec::all_fixed<%s>());" % types)
    out.append("};")
    out.append("")
    if walk:
        out.append("namespace detail {")
        out.append("inline bool %s_zero_secrets(uint8_t* payload, size_t len) {" % message.name)
        out.append("    return ::msgcodec::zero_secrets_walk<%s>(payload, len);" % q)
        out.append("}")
        out.append("}  // namespace detail")
        out.append("")


def generate(group, source_name):
    includes = sorted({f.message.group for m in group.messages for f in m.fields
                       if f.message is not None and f.message.group != group.name})
    out = [
        "// Generated by generate_msgs.py from %s. Do not edit." % source_name,
        "#pragma once",
        "",
        "#include <cstddef>",
        "#include <cstdint>",
        "#include <string_view>",
        "",
        '#include "orvanta/containers/slice.h"',
        '#include "orvanta/msgcodec/msgcodec.h"',
    ]
    for other in includes:
        out.append('#include "orvanta/msgs/%s.h"' % other)
    out += ["", "namespace orvanta::msgs::%s {" % group.name, "",
            "inline constexpr const char* GROUP_NAME = %s;" % c_string(group.name), ""]
    for message in emission_order(group):
        emit_message(message, out)
    out.append("using all_messages = ::msgcodec::TypeList<")
    out.append(",\n".join("    %s" % m.name for m in group.messages) + ">;")
    out.append("")
    out.append("inline constexpr ::msgcodec::MessageType MESSAGE_TYPES[] = {")
    for m in group.messages:
        out.append("    {&%s::METADATA, %d, %d, %s}," % (m.name, -1 if m.id is None else m.id, m.fixed_size,
                                                      "true" if m.is_fixed else "false"))
    out.append("};")
    out.append("inline constexpr size_t MESSAGE_COUNT = %d;" % len(group.messages))
    out.append("")
    out.append("}  // namespace orvanta::msgs::%s" % group.name)
    out.append("")
    return "\n".join(out)


def write_if_changed(path, text):
    try:
        with open(path, encoding="utf-8") as f:
            if f.read() == text:
                return
    except OSError:
        pass
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, path)


def depfile_path(path):
    return os.path.abspath(path).replace("\\", "\\\\").replace(" ", "\\ ").replace("$", "$$")


def main(argv):
    parser = argparse.ArgumentParser(description="Generates the C++ types of one message group.")
    parser.add_argument("--source", required=True, help="the group's catalogue file, <group>.msg")
    parser.add_argument("--output", required=True, help="the header to write")
    parser.add_argument("--depfile", help="a make-style list of the catalogue files read")
    args = parser.parse_args(argv)

    name = os.path.basename(args.source)
    if not name.endswith(".msg"):
        print("%s: error: a catalogue file is named <group>.msg" % args.source, file=sys.stderr)
        return 1
    catalogues = Catalogues(os.path.dirname(os.path.abspath(args.source)))
    try:
        group = catalogues.load(name[:-4])
    except CatalogueError as e:
        print(e, file=sys.stderr)
        return 1
    except OSError as e:
        print("%s: error: %s" % (args.source, e), file=sys.stderr)
        return 1
    if catalogues.errors:
        for line in catalogues.errors:
            print(line, file=sys.stderr)
        return 1

    write_if_changed(args.output, generate(group, name))
    if args.depfile:
        inputs = [g.path for g in catalogues.groups.values()] + [os.path.abspath(__file__)]
        write_if_changed(args.depfile, "%s: %s\n" % (depfile_path(args.output),
                                                     " ".join(depfile_path(p) for p in inputs)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
