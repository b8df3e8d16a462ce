#pragma once

// The message record and its codec. Every message of the system travels as
//
//     [u8 id][u32 payload size, little-endian][payload: fields in schema order]
//
// with every multi-byte value little-endian and no gaps between fields. The
// message structures of orvanta::msgs::<group> are generated from the group
// catalogues by generate_msgs.py; each one lists its fields through the
// generic put/take/read helpers below, so there is a single encoder and a
// single decoder for every message and every field kind.
//
// In memory a message is a plain aggregate: numbers, fixed arrays (C arrays)
// and nested messages by value, a T[] field as msgcodec::Array<T> (pointer and
// 32-bit count), a string field as std::string_view. Neither owns its storage.
// The wire image is never a memcpy of the structure: fields are written one by
// one, so padding never reaches the wire.

#include <bit>
#include <climits>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <string_view>
#include <type_traits>
#include <utility>

#include "orvanta/containers/slice.h"

namespace msgcodec {

// Bytes of the record header in front of every payload: the id and the size.
inline constexpr size_t HEADER_SIZE = 5;

// The bytes of one secret field (a key, a password) in a payload.
struct SecretSpan {
    uint32_t offset;  // from the start of the payload
    uint32_t length;
};

// Where the secret fields of a message type lie in its payloads, at any
// depth, so that a record can have them zeroed before it is written where it
// could be read (a flight log) while keeping its size and every count, so
// that it still decodes. Built by the generator for every message type that
// holds a secret field.
struct Secrets {
    // The secrets whose place is the same in every payload (every field before
    // them, at any depth, has a fixed size), in payload order.
    const SecretSpan* spans;
    uint32_t span_count;
    // Zeroes every secret of a payload by walking its fields, for types whose
    // secrets are (or lie behind) strings or T[] fields; null when `spans`
    // holds them all. See zero_secrets.
    bool (*zero_variable)(uint8_t* payload, size_t len);
};

// The run-time description of one message type: its name, its fields as text
// ("uint8_t severity;char[128] text;") and the metadata of the message types
// its fields name directly, one entry per such field, null-terminated. A
// field marked secret in the catalogue looks like any other in the schema;
// `secrets` locates them (null for a type without secrets).
struct Metadata {
    const char* name;
    const char* schema;
    const Metadata* const* nested;
    const Secrets* secrets = nullptr;
};

// The `nested` list of a message that names no other message.
inline constexpr const Metadata* NO_NESTED[] = {nullptr};

// One received record as handed to message handlers. It points into the
// caller's buffer and owns nothing.
struct MessageInfo {
    uint32_t size;
    uint8_t id;
    const uint8_t* data;
};

// One generated message type as listed in its group's MESSAGE_TYPES table.
struct MessageType {
    const Metadata* metadata;
    int16_t id;           // -1 for a schema without an id
    uint32_t fixed_size;  // payload bytes with every variable-length field empty
    bool is_fixed;        // no string or T[] field at any depth
};

// A T[] field: the elements and their count. Comparison compares elements.
template <typename T>
struct Array {
    const T* data = nullptr;
    uint32_t len = 0;

    const T* begin() const { return data; }
    const T* end() const { return data + len; }
    const T& operator[](size_t i) const { return data[i]; }
    size_t size() const { return len; }
    bool empty() const { return len == 0; }

    friend bool operator==(const Array& a, const Array& b) {
        if (a.len != b.len) {
            return false;
        }
        for (uint32_t i = 0; i < a.len; ++i) {
            if (!(a.data[i] == b.data[i])) {
                return false;
            }
        }
        return true;
    }
};

// A list of types, for code that runs over every message of a group.
template <typename... T>
struct TypeList {};

// A generated message structure.
template <typename T>
concept Message = requires {
    { T::METADATA } -> std::convertible_to<const Metadata&>;
    { T::FIXED_SIZE } -> std::convertible_to<size_t>;
    { T::IS_FIXED } -> std::convertible_to<bool>;
    { T::HAS_ID } -> std::convertible_to<bool>;
};

// ---------------------------------------------------------------------------
// Scalars on the wire.

template <typename T>
concept Scalar = std::is_arithmetic_v<T> && !std::is_same_v<T, bool>;

namespace detail {

template <size_t N>
struct UintOf;
template <>
struct UintOf<2> { using type = uint16_t; };
template <>
struct UintOf<4> { using type = uint32_t; };
template <>
struct UintOf<8> { using type = uint64_t; };

}  // namespace detail

template <Scalar T>
inline void store(uint8_t* p, T value) {
    if constexpr (sizeof(T) == 1 || std::endian::native == std::endian::little) {
        memcpy(p, &value, sizeof(T));
    } else {
        using U = typename detail::UintOf<sizeof(T)>::type;
        const U bits = std::bit_cast<U>(value);
        for (size_t i = 0; i < sizeof(T); ++i) {
            p[i] = static_cast<uint8_t>(bits >> (8 * i));
        }
    }
}

template <Scalar T>
inline T load(const uint8_t* p) {
    if constexpr (sizeof(T) == 1 || std::endian::native == std::endian::little) {
        T value;
        memcpy(&value, p, sizeof(T));
        return value;
    } else {
        using U = typename detail::UintOf<sizeof(T)>::type;
        U bits = 0;
        for (size_t i = 0; i < sizeof(T); ++i) {
            bits |= static_cast<U>(static_cast<U>(p[i]) << (8 * i));
        }
        return std::bit_cast<T>(bits);
    }
}

// ---------------------------------------------------------------------------
// Field kinds. Every field type of a message is one of: a scalar, a C array of
// a field type, Array<T> (T a scalar or a message), std::string_view, or a
// message.

namespace detail {

template <typename T>
struct IsArray : std::false_type {};
template <typename T>
struct IsArray<Array<T>> : std::true_type {
    using element = T;
};

template <typename T>
inline constexpr bool is_dynamic_array = IsArray<T>::value;

template <typename T>
inline constexpr bool is_string = std::is_same_v<T, std::string_view>;

}  // namespace detail

// Whether a field type has the same wire size in every message.
template <typename T>
constexpr bool is_fixed_field() {
    if constexpr (Scalar<T>) {
        return true;
    } else if constexpr (std::is_array_v<T>) {
        return is_fixed_field<std::remove_extent_t<T>>();
    } else if constexpr (detail::is_dynamic_array<T> || detail::is_string<T>) {
        return false;
    } else {
        return T::IS_FIXED;
    }
}

// Wire bytes of a field with every variable-length part empty (a T[] or
// string field counts its 4-byte element count).
template <typename T>
constexpr size_t fixed_field_size() {
    if constexpr (Scalar<T>) {
        return sizeof(T);
    } else if constexpr (std::is_array_v<T>) {
        return std::extent_v<T> * fixed_field_size<std::remove_extent_t<T>>();
    } else if constexpr (detail::is_dynamic_array<T> || detail::is_string<T>) {
        return sizeof(uint32_t);
    } else {
        return T::FIXED_SIZE;
    }
}

// The same over a message's field types, in order.
template <typename... F>
constexpr size_t fixed_size_of() {
    return (size_t{0} + ... + fixed_field_size<F>());
}
template <typename... F>
constexpr bool all_fixed() {
    return (true && ... && is_fixed_field<F>());
}

// An upper bound of the memory a read takes per wire byte of a field's
// variable-length contents: a reader that has room for M such bytes on the
// wire needs at most M times this much memory. In memory an element is a
// structure (padded, with pointer-and-count arrays) and may be larger than on
// the wire; each allocation may also start with alignment padding. A string
// of n >= 1 characters takes n + 1 bytes. 0 for a field without
// variable-length contents.
template <typename T>
constexpr size_t memory_factor() {
    if constexpr (Scalar<T>) {
        return 0;
    } else if constexpr (std::is_array_v<T>) {
        return memory_factor<std::remove_extent_t<T>>();
    } else if constexpr (detail::is_string<T>) {
        return 2;
    } else if constexpr (detail::is_dynamic_array<T>) {
        using E = typename detail::IsArray<T>::element;
        constexpr size_t wire = fixed_field_size<E>() == 0 ? 1 : fixed_field_size<E>();
        constexpr size_t per_element = (sizeof(E) + alignof(E) - 1 + wire - 1) / wire;
        constexpr size_t nested = memory_factor<E>();
        return per_element > nested ? per_element : nested;
    } else {
        return T::MEMORY_FACTOR;
    }
}

// The same over a message's field types: the largest of them.
template <typename... F>
constexpr size_t memory_factor_of() {
    size_t factor = 0;
    ((factor = memory_factor<F>() > factor ? memory_factor<F>() : factor), ...);
    return factor;
}

// Wire bytes of a field beyond its fixed part.
template <typename T>
size_t extra_size(const T& field) {
    if constexpr (is_fixed_field<T>()) {
        return 0;
    } else if constexpr (std::is_array_v<T>) {
        size_t n = 0;
        for (const auto& e : field) {
            n += extra_size(e);
        }
        return n;
    } else if constexpr (detail::is_string<T>) {
        return field.size();
    } else if constexpr (detail::is_dynamic_array<T>) {
        using E = typename detail::IsArray<T>::element;
        if constexpr (is_fixed_field<E>()) {
            return size_t{field.len} * fixed_field_size<E>();
        } else {
            size_t n = size_t{field.len} * fixed_field_size<E>();
            for (const auto& e : field) {
                n += extra_size(e);
            }
            return n;
        }
    } else {
        return field.payload_size() - T::FIXED_SIZE;
    }
}

// ---------------------------------------------------------------------------
// Writing. The caller has made room for payload_size() bytes.

template <typename T>
inline void put(uint8_t*& p, const T& field) {
    if constexpr (Scalar<T>) {
        store(p, field);
        p += sizeof(T);
    } else if constexpr (std::is_array_v<T>) {
        using E = std::remove_extent_t<T>;
        if constexpr (Scalar<E> && sizeof(E) == 1) {
            memcpy(p, field, std::extent_v<T>);
            p += std::extent_v<T>;
        } else {
            for (const auto& e : field) {
                put(p, e);
            }
        }
    } else if constexpr (detail::is_string<T>) {
        store(p, static_cast<uint32_t>(field.size()));
        p += sizeof(uint32_t);
        if (!field.empty()) {
            memcpy(p, field.data(), field.size());
            p += field.size();
        }
    } else if constexpr (detail::is_dynamic_array<T>) {
        using E = typename detail::IsArray<T>::element;
        store(p, field.len);
        p += sizeof(uint32_t);
        if constexpr (Scalar<E> && sizeof(E) == 1) {
            if (field.len != 0) {
                memcpy(p, field.data, field.len);
                p += field.len;
            }
        } else {
            for (const auto& e : field) {
                put(p, e);
            }
        }
    } else {
        p = field.write_payload(p);
    }
}

// ---------------------------------------------------------------------------
// Reading fixed fields without checks: the caller has checked that the bytes
// are there (a fixed-size message, or a run of fixed fields).

template <typename T>
inline void take(const uint8_t*& p, T& field) {
    static_assert(is_fixed_field<T>(), "only fixed fields are read unchecked");
    if constexpr (Scalar<T>) {
        field = load<T>(p);
        p += sizeof(T);
    } else if constexpr (std::is_array_v<T>) {
        using E = std::remove_extent_t<T>;
        if constexpr (Scalar<E> && sizeof(E) == 1) {
            memcpy(field, p, std::extent_v<T>);
            p += std::extent_v<T>;
        } else {
            for (auto& e : field) {
                take(p, e);
            }
        }
    } else {
        field.read_fixed(p);
    }
}

// ---------------------------------------------------------------------------
// Reading with checks. Variable-length contents are copied into the caller's
// memory slice; elements that are messages are stored there as structures,
// aligned for their type. A string gets a terminating NUL behind its
// characters, so it takes one byte more than its length (an empty string
// takes none).

struct Reader {
    const uint8_t* p;
    const uint8_t* end;
    orvanta::Slice<uint8_t>* memory;

    size_t remaining() const { return static_cast<size_t>(end - p); }
    bool has(size_t n) const { return remaining() >= n; }
};

namespace detail {

// Takes room for `count` objects of type E from the memory slice, aligned for
// E. Refuses (null) when they do not fit; the sizes are checked by division so
// that a huge count cannot wrap.
template <typename E>
E* allocate(orvanta::Slice<uint8_t>* memory, size_t count) {
    if (memory == nullptr || memory->len > memory->capacity) {
        return nullptr;
    }
    const uintptr_t at = reinterpret_cast<uintptr_t>(memory->data + memory->len);
    const size_t pad = (alignof(E) - at % alignof(E)) % alignof(E);
    const size_t room = memory->capacity - memory->len;
    if (pad > room || count > (room - pad) / sizeof(E)) {
        return nullptr;
    }
    uint8_t* out = memory->data + memory->len + pad;
    memory->len += pad + count * sizeof(E);
    return reinterpret_cast<E*>(out);
}

}  // namespace detail

template <typename T>
bool read(Reader& r, T& field) {
    if constexpr (is_fixed_field<T>()) {
        if (!r.has(fixed_field_size<T>())) {
            return false;
        }
        take(r.p, field);
        return true;
    } else if constexpr (std::is_array_v<T>) {
        for (auto& e : field) {
            if (!read(r, e)) {
                return false;
            }
        }
        return true;
    } else if constexpr (detail::is_string<T>) {
        if (!r.has(sizeof(uint32_t))) {
            return false;
        }
        const uint32_t count = load<uint32_t>(r.p);
        r.p += sizeof(uint32_t);
        if (count > r.remaining()) {
            return false;
        }
        if (count == 0) {
            field = std::string_view("", 0);
            return true;
        }
        char* text = detail::allocate<char>(r.memory, size_t{count} + 1);
        if (text == nullptr) {
            return false;
        }
        memcpy(text, r.p, count);
        text[count] = '\0';
        r.p += count;
        field = std::string_view(text, count);
        return true;
    } else if constexpr (detail::is_dynamic_array<T>) {
        using E = typename detail::IsArray<T>::element;
        static_assert(std::is_trivially_destructible_v<E>);
        if (!r.has(sizeof(uint32_t))) {
            return false;
        }
        const uint32_t count = load<uint32_t>(r.p);
        r.p += sizeof(uint32_t);
        // Every element takes at least its fixed part, so a count that the
        // rest of the payload cannot hold is refused before anything is
        // multiplied or allocated.
        constexpr size_t min_element = fixed_field_size<E>();
        if (min_element != 0 && count > r.remaining() / min_element) {
            return false;
        }
        if (count == 0) {
            field = Array<E>{};
            return true;
        }
        E* elements = detail::allocate<E>(r.memory, count);
        if (elements == nullptr) {
            return false;
        }
        if constexpr (is_fixed_field<E>()) {
            for (uint32_t i = 0; i < count; ++i) {
                E* e = new (elements + i) E{};
                take(r.p, *e);
            }
        } else {
            for (uint32_t i = 0; i < count; ++i) {
                new (elements + i) E{};
            }
            for (uint32_t i = 0; i < count; ++i) {
                if (!read(r, elements[i])) {
                    return false;
                }
            }
        }
        field = Array<E>{elements, count};
        return true;
    } else {
        return field.read_fields(r);
    }
}

// ---------------------------------------------------------------------------
// Secret fields. A generated message with secrets (or with variable-length
// fields) has a static pass_secrets(p, end) that moves p over its payload
// through these helpers, zeroing what is secret.

namespace detail {

template <typename T>
constexpr bool has_secrets() {
    if constexpr (Scalar<T> || is_string<T>) {
        return false;
    } else if constexpr (std::is_array_v<T>) {
        return has_secrets<std::remove_extent_t<T>>();
    } else if constexpr (is_dynamic_array<T>) {
        return has_secrets<typename IsArray<T>::element>();
    } else {
        return T::HAS_SECRETS;
    }
}

inline bool take_count(uint8_t*& p, const uint8_t* end, uint32_t& count) {
    if (end - p < 4) {
        return false;
    }
    count = load<uint32_t>(p);
    p += sizeof(uint32_t);
    return true;
}

}  // namespace detail

// Moves p over one field of type T, zeroing the secret fields inside it;
// false when the payload ends first.
template <typename T>
bool pass_field(uint8_t*& p, const uint8_t* end) {
    if constexpr (is_fixed_field<T>() && !detail::has_secrets<T>()) {
        constexpr size_t n = fixed_field_size<T>();
        if (static_cast<size_t>(end - p) < n) {
            return false;
        }
        p += n;
        return true;
    } else if constexpr (std::is_array_v<T>) {
        for (size_t i = 0; i < std::extent_v<T>; ++i) {
            if (!pass_field<std::remove_extent_t<T>>(p, end)) {
                return false;
            }
        }
        return true;
    } else if constexpr (detail::is_string<T>) {
        uint32_t count = 0;
        if (!detail::take_count(p, end, count) || count > static_cast<size_t>(end - p)) {
            return false;
        }
        p += count;
        return true;
    } else if constexpr (detail::is_dynamic_array<T>) {
        using E = typename detail::IsArray<T>::element;
        uint32_t count = 0;
        if (!detail::take_count(p, end, count)) {
            return false;
        }
        // As in reading: a count the rest cannot hold is refused before any
        // element is visited (an element with a secret takes at least a byte).
        constexpr size_t min_element = fixed_field_size<E>();
        if (min_element != 0 && count > static_cast<size_t>(end - p) / min_element) {
            return false;
        }
        if constexpr (is_fixed_field<E>() && !detail::has_secrets<E>()) {
            p += size_t{count} * min_element;
        } else {
            for (uint32_t i = 0; i < count; ++i) {
                if (!pass_field<E>(p, end)) {
                    return false;
                }
            }
        }
        return true;
    } else {
        return T::pass_secrets(p, end);
    }
}

// Zeroes a field marked secret and moves p behind it: a fixed field whole, a
// string or T[] of numbers behind its count, which stays so that the payload
// keeps its layout.
template <typename T>
bool zero_field(uint8_t*& p, const uint8_t* end) {
    if constexpr (is_fixed_field<T>()) {
        static_assert(!detail::has_secrets<T>(), "a secret field holds no message");
        constexpr size_t n = fixed_field_size<T>();
        if (static_cast<size_t>(end - p) < n) {
            return false;
        }
        memset(p, 0, n);
        p += n;
        return true;
    } else {
        constexpr size_t element = [] {
            if constexpr (detail::is_string<T>) {
                return size_t{1};
            } else {
                using E = typename detail::IsArray<T>::element;
                static_assert(Scalar<E>, "a secret T[] holds numbers");
                return sizeof(E);
            }
        }();
        uint32_t count = 0;
        if (!detail::take_count(p, end, count) || count > static_cast<size_t>(end - p) / element) {
            return false;
        }
        const size_t n = size_t{count} * element;
        if (n != 0) {
            memset(p, 0, n);
            p += n;
        }
        return true;
    }
}

// Walks a payload of T zeroing its secrets (the generated Secrets record's
// zero_variable); a payload that does not read is zeroed whole.
template <typename T>
bool zero_secrets_walk(uint8_t* payload, size_t len) {
    uint8_t* p = payload;
    if (!T::pass_secrets(p, payload + len)) {
        if (len != 0) {
            memset(payload, 0, len);
        }
        return false;
    }
    return true;
}

// Zeroes the secret fields of a payload of the type `meta` describes, in
// place: the payload keeps its size, every count and every other byte, so it
// still decodes. Returns true when every secret was found and zeroed (always
// for a type without secrets). A payload cut before its secrets, or one whose
// variable-length fields do not read, is zeroed whole and false returned: a
// record that cannot be read never keeps a secret either.
inline bool zero_secrets(const Metadata& meta, uint8_t* payload, size_t len) {
    const Secrets* secrets = meta.secrets;
    if (secrets == nullptr) {
        return true;
    }
    if (secrets->zero_variable != nullptr) {
        return secrets->zero_variable(payload, len);
    }
    for (uint32_t i = 0; i < secrets->span_count; ++i) {
        const SecretSpan& s = secrets->spans[i];
        if (s.offset > len || s.length > len - s.offset) {
            if (len != 0) {
                memset(payload, 0, len);
            }
            return false;
        }
        memset(payload + s.offset, 0, s.length);
    }
    return true;
}

// ---------------------------------------------------------------------------
// Payloads and records.

// Reads a payload into `msg`. A payload shorter than the message's fixed part
// is refused; a longer one is accepted and the rest ignored. A T[] count that
// runs past the payload or does not fit in the memory left refuses the
// payload; the memory slice is then left as it was (the message may hold
// part of the payload).
template <Message T>
bool read_payload(T& msg, const uint8_t* data, size_t len, orvanta::Slice<uint8_t>* memory) {
    if (len < T::FIXED_SIZE) {
        return false;
    }
    if constexpr (T::IS_FIXED) {
        const uint8_t* p = data;
        msg.read_fixed(p);
        return true;
    } else {
        const size_t mark = memory != nullptr ? memory->len : 0;
        Reader r{data, data + len, memory};
        if (!msg.read_fields(r)) {
            if (memory != nullptr) {
                memory->len = mark;
            }
            return false;
        }
        return true;
    }
}

// Writes the payload without the record header (the form a topic slot holds).
// Returns the payload size, or -1 when the buffer is too short (nothing is
// written then) or the payload is too large for a record.
template <Message T>
int serialize_payload(const T& msg, uint8_t* buffer, size_t len) {
    const size_t size = msg.payload_size();
    if (size > static_cast<size_t>(INT_MAX) - HEADER_SIZE || size > len) {
        return -1;
    }
    msg.write_payload(buffer);
    return static_cast<int>(size);
}

// Writes the whole record: id, payload size, payload. Returns the record size,
// or -1 when it does not fit in `len` bytes (nothing is written then).
template <Message T>
int serialize(const T& msg, uint8_t* buffer, size_t len) {
    static_assert(T::HAS_ID, "a schema without an id is never sent as a record");
    const size_t size = msg.payload_size();
    if (size > static_cast<size_t>(INT_MAX) - HEADER_SIZE || len < HEADER_SIZE || size > len - HEADER_SIZE) {
        return -1;
    }
    buffer[0] = T::ID;
    store(buffer + 1, static_cast<uint32_t>(size));
    msg.write_payload(buffer + HEADER_SIZE);
    return static_cast<int>(HEADER_SIZE + size);
}

// Reads a received record into `msg`: false when the id is not the message's
// or the payload does not read (see read_payload).
template <Message T>
bool deserialize(const MessageInfo& info, T& msg, orvanta::Slice<uint8_t>& memory) {
    if constexpr (T::HAS_ID) {
        if (info.id != T::ID) {
            return false;
        }
    }
    return read_payload(msg, info.data, info.size, &memory);
}

// The same for messages that need no memory (no T[] or string field, or only
// empty ones).
template <Message T>
bool deserialize(const MessageInfo& info, T& msg) {
    if constexpr (T::HAS_ID) {
        if (info.id != T::ID) {
            return false;
        }
    }
    return read_payload(msg, info.data, info.size, nullptr);
}

// Walks a buffer of consecutive records and hands each whole record to
// `handler` (called with a MessageInfo), in buffer order. Stops when fewer
// than 5 bytes remain or a record's size runs past the buffer (a cut record
// is not delivered). Returns the bytes of the records delivered.
template <typename F>
size_t for_each_message(const uint8_t* data, size_t len, F&& handler) {
    size_t pos = 0;
    while (len - pos >= HEADER_SIZE) {
        const uint8_t* record = data + pos;
        const uint32_t size = load<uint32_t>(record + 1);
        if (size > len - pos - HEADER_SIZE) {
            break;
        }
        const MessageInfo info{size, record[0], record + HEADER_SIZE};
        handler(info);
        pos += HEADER_SIZE + size;
    }
    return pos;
}

// The entry of a group's table with this id, or null.
template <size_t N>
constexpr const MessageType* find_by_id(const MessageType (&types)[N], uint8_t id) {
    for (const auto& t : types) {
        if (t.id == id) {
            return &t;
        }
    }
    return nullptr;
}

}  // namespace msgcodec
