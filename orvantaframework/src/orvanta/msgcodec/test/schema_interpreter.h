#pragma once

// A reader of message payloads that knows nothing but the metadata records:
// it parses the schema text, follows `nested` for message-typed fields and
// walks the bytes. The tests hold every generated type against it, so the
// structures, the wire code and the metadata must all tell the same story.
// It also writes random payloads of a schema, for round trips and fuzzing.

#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "orvanta/containers/slice.h"
#include "orvanta/msgcodec/msgcodec.h"

namespace msgcodec_testing {

struct SchemaField {
    enum class Count { ONE, FIXED, DYNAMIC };
    std::string type;  // without [N] / []
    std::string name;
    Count count = Count::ONE;
    size_t n = 1;
    const msgcodec::Metadata* nested = nullptr;  // for message-typed fields
};

// Wire size of a number type; 0 for anything else.
inline size_t number_size(const std::string& type) {
    static const struct {
        const char* name;
        size_t size;
    } kNumbers[] = {{"uint8_t", 1}, {"int8_t", 1},   {"uint16_t", 2}, {"int16_t", 2}, {"uint32_t", 4},
                    {"int32_t", 4}, {"uint64_t", 8}, {"int64_t", 8},  {"float", 4},   {"double", 8}};
    for (const auto& n : kNumbers) {
        if (type == n.name) {
            return n.size;
        }
    }
    return 0;
}

// Parses the schema text of `meta`; message-typed fields take the entries of
// `nested` in order, which must then be exactly used up.
inline bool parse_schema(const msgcodec::Metadata& meta, std::vector<SchemaField>& fields, std::string& error) {
    fields.clear();
    const std::string schema = meta.schema;
    size_t pos = 0;
    size_t next_nested = 0;
    if (meta.nested == nullptr) {
        error = "nested is null";
        return false;
    }
    while (pos < schema.size()) {
        const size_t end = schema.find(';', pos);
        if (end == std::string::npos) {
            error = "field without ';' at " + std::to_string(pos);
            return false;
        }
        const std::string text = schema.substr(pos, end - pos);
        pos = end + 1;
        const size_t blank = text.find(' ');
        if (blank == std::string::npos || blank == 0 || blank + 1 == text.size() ||
            text.find(' ', blank + 1) != std::string::npos) {
            error = "field '" + text + "' is not 'type name'";
            return false;
        }
        SchemaField f;
        f.type = text.substr(0, blank);
        f.name = text.substr(blank + 1);
        const size_t bracket = f.type.find('[');
        if (bracket != std::string::npos) {
            const std::string count = f.type.substr(bracket + 1, f.type.size() - bracket - 2);
            if (f.type.back() != ']') {
                error = "bad array type '" + f.type + "'";
                return false;
            }
            f.type = f.type.substr(0, bracket);
            if (count.empty()) {
                f.count = SchemaField::Count::DYNAMIC;
            } else {
                f.count = SchemaField::Count::FIXED;
                f.n = std::stoul(count);
            }
        }
        if (f.type.find("::") != std::string::npos) {
            error = "type '" + f.type + "' names its group";
            return false;
        }
        const bool is_char = f.type == "char";
        if (is_char && f.count != SchemaField::Count::FIXED) {
            error = "char only as char[N]";
            return false;
        }
        if (number_size(f.type) == 0 && !is_char && f.type != "string") {
            const msgcodec::Metadata* n = meta.nested[next_nested];
            if (n == nullptr) {
                error = "no nested entry for field '" + f.name + "'";
                return false;
            }
            if (f.type != n->name) {
                error = "field '" + f.name + "' of type '" + f.type + "' has nested entry '" + n->name + "'";
                return false;
            }
            f.nested = n;
            ++next_nested;
        }
        fields.push_back(f);
    }
    if (meta.nested[next_nested] != nullptr) {
        error = "nested has more entries than message-typed fields";
        return false;
    }
    return true;
}

// The fields of a schema, parsed once per type: the fuzz target decodes every
// type for each of its inputs.
inline const std::vector<SchemaField>& fields_of(const msgcodec::Metadata& meta) {
    static std::mutex mutex;
    static std::map<const msgcodec::Metadata*, std::vector<SchemaField>> parsed;
    std::lock_guard<std::mutex> lock(mutex);
    const auto found = parsed.find(&meta);
    if (found != parsed.end()) {
        return found->second;
    }
    std::vector<SchemaField> fields;
    std::string error;
    EXPECT_TRUE(parse_schema(meta, fields, error)) << meta.name << ": " << error;
    return parsed.emplace(&meta, std::move(fields)).first->second;
}

// Payload bytes with every variable-length field empty.
inline size_t fixed_size(const msgcodec::Metadata& meta) {
    size_t size = 0;
    for (const auto& f : fields_of(meta)) {
        if (f.count == SchemaField::Count::DYNAMIC || f.type == "string") {
            size += 4;
            continue;
        }
        const size_t element = f.nested != nullptr ? fixed_size(*f.nested) : (f.type == "char" ? 1 : number_size(f.type));
        size += element * f.n;
    }
    return size;
}

namespace detail {

inline bool skip(const uint8_t*& p, const uint8_t* end, size_t n) {
    if (static_cast<size_t>(end - p) < n) {
        return false;
    }
    p += n;
    return true;
}

inline bool decode_fields(const msgcodec::Metadata& meta, const uint8_t*& p, const uint8_t* end);

inline bool decode_one(const SchemaField& f, const uint8_t*& p, const uint8_t* end) {
    if (f.nested != nullptr) {
        return decode_fields(*f.nested, p, end);
    }
    return skip(p, end, f.type == "char" ? 1 : number_size(f.type));
}

inline bool decode_fields(const msgcodec::Metadata& meta, const uint8_t*& p, const uint8_t* end) {
    for (const auto& f : fields_of(meta)) {
        if (f.type == "string") {
            uint32_t n = 0;
            if (static_cast<size_t>(end - p) < 4) {
                return false;
            }
            memcpy(&n, p, 4);
            p += 4;
            if (!skip(p, end, n)) {
                return false;
            }
            continue;
        }
        size_t count = f.n;
        if (f.count == SchemaField::Count::DYNAMIC) {
            uint32_t n = 0;
            if (static_cast<size_t>(end - p) < 4) {
                return false;
            }
            memcpy(&n, p, 4);
            p += 4;
            count = n;
        }
        for (size_t i = 0; i < count; ++i) {
            if (!decode_one(f, p, end)) {
                return false;
            }
        }
    }
    return true;
}

}  // namespace detail

// The number of payload bytes the schema's fields take, or nothing when the
// payload does not hold them.
inline std::optional<size_t> decode(const msgcodec::Metadata& meta, const uint8_t* data, size_t len) {
    const uint8_t* p = data;
    if (!detail::decode_fields(meta, p, data + len)) {
        return std::nullopt;
    }
    return static_cast<size_t>(p - data);
}

// Writes a random payload of the schema: numbers that compare equal to
// themselves (no NaN), printable text, 0 to max_count elements per T[] and
// characters per string.
inline void random_payload(const msgcodec::Metadata& meta, std::mt19937& rng, std::vector<uint8_t>& out,
                           uint32_t max_count) {
    auto put = [&out](const void* v, size_t n) {
        const auto* b = static_cast<const uint8_t*>(v);
        out.insert(out.end(), b, b + n);
    };
    auto put_one = [&](const SchemaField& f) {
        if (f.nested != nullptr) {
            random_payload(*f.nested, rng, out, max_count);
        } else if (f.type == "char") {
            out.push_back(static_cast<uint8_t>('a' + rng() % 26));
        } else if (f.type == "float") {
            const float v = static_cast<float>(static_cast<int32_t>(rng())) / 64.0f;
            put(&v, 4);
        } else if (f.type == "double") {
            const double v = static_cast<double>(static_cast<int32_t>(rng())) / 1024.0;
            put(&v, 8);
        } else {
            const uint64_t v = (uint64_t{rng()} << 32) | rng();
            put(&v, number_size(f.type));  // the low bytes on a little-endian host
        }
    };
    for (const auto& f : fields_of(meta)) {
        if (f.type == "string") {
            const auto n = static_cast<uint32_t>(rng() % (max_count + 1));
            put(&n, 4);
            for (uint32_t i = 0; i < n; ++i) {
                out.push_back(static_cast<uint8_t>('a' + rng() % 26));
            }
            continue;
        }
        size_t count = f.n;
        if (f.count == SchemaField::Count::DYNAMIC) {
            const auto n = static_cast<uint32_t>(rng() % (max_count + 1));
            put(&n, 4);
            count = n;
        }
        for (size_t i = 0; i < count; ++i) {
            put_one(f);
        }
    }
}

// A round trip of one generated type: random payloads read into the
// structure, written back byte for byte, walked as a record and read again
// into an equal structure; the interpreter takes exactly the payload.
template <msgcodec::Message T>
void check_round_trip(uint32_t seed) {
    SCOPED_TRACE(T::METADATA.name);
    EXPECT_STREQ(T::NAME, T::METADATA.name);
    EXPECT_EQ(fixed_size(T::METADATA), T::FIXED_SIZE);

    // A message as constructed writes its fixed part, all zero.
    const T blank{};
    std::vector<uint8_t> zeros(T::FIXED_SIZE + 1, 0xAA);
    ASSERT_EQ(msgcodec::serialize_payload(blank, zeros.data(), zeros.size()), static_cast<int>(T::FIXED_SIZE));
    for (size_t i = 0; i < T::FIXED_SIZE; ++i) {
        ASSERT_EQ(zeros[i], 0) << "byte " << i;
    }
    EXPECT_EQ(zeros[T::FIXED_SIZE], 0xAA);

    std::mt19937 rng(seed);
    for (int round = 0; round < 20; ++round) {
        std::vector<uint8_t> payload;
        random_payload(T::METADATA, rng, payload, round == 0 ? 0 : 3);
        if (T::IS_FIXED) {
            ASSERT_EQ(payload.size(), T::FIXED_SIZE);
        }
        orvanta::SliceAlloc<uint8_t, 8192> memory;
        T msg;
        ASSERT_TRUE(msg.read_payload(payload.data(), payload.size(), memory));
        ASSERT_EQ(msg.payload_size(), payload.size());

        std::vector<uint8_t> written(payload.size());
        ASSERT_EQ(msgcodec::serialize_payload(msg, written.data(), written.size()), static_cast<int>(payload.size()));
        ASSERT_EQ(written, payload);
        ASSERT_EQ(decode(T::METADATA, written.data(), written.size()), payload.size());

        if constexpr (T::HAS_ID) {
            std::vector<uint8_t> record(msgcodec::HEADER_SIZE + payload.size());
            ASSERT_EQ(msgcodec::serialize(msg, record.data(), record.size()), static_cast<int>(record.size()));
            int records = 0;
            T again;
            orvanta::SliceAlloc<uint8_t, 8192> memory2;
            const size_t used = msgcodec::for_each_message(record.data(), record.size(), [&](const msgcodec::MessageInfo& info) {
                ++records;
                EXPECT_EQ(info.id, T::ID);
                EXPECT_EQ(info.size, payload.size());
                EXPECT_TRUE(msgcodec::deserialize(info, again, memory2));
            });
            ASSERT_EQ(records, 1);
            ASSERT_EQ(used, record.size());
            ASSERT_TRUE(again == msg);
        } else {
            T again;
            orvanta::SliceAlloc<uint8_t, 8192> memory2;
            ASSERT_TRUE(again.read_payload(written.data(), written.size(), memory2));
            ASSERT_TRUE(again == msg);
        }
    }
}

template <typename... T>
void check_round_trips(msgcodec::TypeList<T...>, uint32_t seed) {
    (check_round_trip<T>(seed), ...);
}

}  // namespace msgcodec_testing
