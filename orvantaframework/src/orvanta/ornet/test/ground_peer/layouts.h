#pragma once

// The ground peer's own message layouts: one table of rows (group, id, name,
// fields in wire order), read into field lists once, and the decoder and
// encoder that turn payloads into JSON objects and back. Nothing here comes
// from the framework's message code, so the peer checks it.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvanta/ornet/test/ground_peer/wire_bytes.h"

namespace orvanta::ground_peer {

using Json = nlohmann::ordered_json;

// Groups of the table and the frame protocol that carries each.
constexpr const char* GROUP_ORNET = "ornet";                  // protocol 5 inside ORNet packets
constexpr const char* GROUP_VORLAN = "vorlan";                // protocol 6, the vehicle's local bus
constexpr const char* GROUP_CONFIGURATOR = "firmware_configurator";  // protocol 8
constexpr const char* GROUP_AUTOPILOT = "autopilot";          // protocol 9
constexpr const char* GROUP_LIDAR = "lidar";                  // protocol 18, plain records of the payload board
constexpr const char* GROUP_CAMERA = "camera";                // records inside camera_manager_message
constexpr const char* GROUP_MISSION = "mission";              // items of a mission file

// The group of a local-bus frame protocol (6, 8, 9), or "" for any other.
std::string group_of_protocol(uint8_t protocol);
// The frame protocol of a local-bus group, or -1.
int protocol_of_group(const std::string& group);

// One row of the table. `fields` lists "type name [attribute]" entries
// separated by ';'. Types: u8 i8 u16 i16 u32 i32 u64 i64 f32 f64, char[N],
// string (u32 length and characters), text (a u8[] shown as text), another
// row's name; a [N] suffix is N elements inline, [] a u32 count and the
// elements. Attributes: "secret" (printed as its length only),
// "records=GROUP" (u8[] holding whole records of that group),
// "entries=NAME" (u8[] holding NAME structures back to back). A row whose
// fields are "=group.name" has the fields of that row.
struct Row {
    const char* group;
    int id;  // -1: a layout without an id (an element or nested type)
    const char* name;
    const char* fields;
};

struct Layout;

enum class FieldKind { U8, I8, U16, I16, U32, I32, U64, I64, F32, F64, Char, String, Text, Struct };

struct Field {
    std::string name;
    FieldKind kind = FieldKind::U8;
    size_t count = 1;      // elements inline (bytes for char[N])
    bool dynamic = false;  // a u32 count, then the elements
    const Layout* nested = nullptr;
    bool secret = false;
    std::string records;  // group of the records inside a u8[]
    const Layout* entries = nullptr;
};

struct Layout {
    std::string group;
    int id = -1;
    std::string name;
    std::vector<Field> fields;
    // Payload bytes with every dynamic field empty (its count included).
    size_t fixed_size = 0;
    bool alias = false;  // the row named another row's fields

    std::string qualified() const { return group + "." + name; }
};

class Layouts {
public:
    // The one table, read once. A malformed row is a programming error and
    // aborts with its name.
    static const Layouts& get();

    const Layout* find(const std::string& group, uint8_t id) const;
    const Layout* find_schema(const std::string& group, const std::string& name) const;
    // "group.name", or a bare name that one group alone has with an id;
    // null with `error` set otherwise.
    const Layout* find_name(const std::string& name, std::string& error) const;

    const std::vector<std::unique_ptr<Layout>>& all() const { return _layouts; }

private:
    Layouts();
    std::vector<std::unique_ptr<Layout>> _layouts;
    std::map<std::string, const Layout*> _by_name;
    std::map<std::pair<std::string, int>, const Layout*> _by_id;
};

// Decodes `n` payload bytes by `layout` into an object of its fields. A
// payload shorter than the layout, or a count running past its end, leaves
// the fields read so far and sets `fault`; extra bytes are ignored.
Json decode_fields(const Layout& layout, const uint8_t* data, size_t n, std::string& fault);

// Decodes one message record list (id, size, payload, ...) of `group` into
// an array of {"id", "name", "fields"} objects; unknown ids give
// {"id", "len", "hex"}. A cut record ends the list with a "fault" entry.
Json decode_records(const std::string& group, const uint8_t* data, size_t n);

// The JSON form of an unknown record: its id, length and bytes in hex.
Json unknown_record(uint8_t id, const uint8_t* data, size_t n);

// Encodes an object of fields by `layout`. Missing fields are zero or
// empty; an unknown field or a value that does not fit its type fails with
// `error` set.
bool encode_fields(const Layout& layout, const Json& fields, Bytes& out, std::string& error);

std::string to_hex(const uint8_t* data, size_t n);

}  // namespace orvanta::ground_peer
