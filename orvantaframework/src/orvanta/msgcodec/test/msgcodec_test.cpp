/*
 * Checks the message codec against bytes, sizes and tables written out by hand. The helpers at the
 * top build raw records, which the walker tests feed to both the plain and the slice version of
 * for_each_message. The writing tests compare serialized bytes and refused writes. The reading
 * tests pass payloads together with a memory slice that receives strings and lists, so a message
 * read this way is valid only while that slice's storage lives. The last tests compare metadata
 * with the schema helpers and send both test groups through round trips.
 */
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "orvanta/msgcodec/msgcodec.h"
#include "orvanta/msgcodec/msgcodec_wrapper.h"
#include "orvanta/msgcodec/test/schema_interpreter.h"
#include "orvanta/msgs/codec_test.h"

namespace {

namespace ct = orvanta::msgs::codec_test;
namespace ctb = orvanta::msgs::codec_test_base;
using Bytes = std::vector<uint8_t>;

// Builds one record by hand, without the codec's writer: the id byte, a 4-byte payload size, then
// the payload. For example id 9 with {1, 2, 3, 4} gives 9, 4, 0, 0, 0, 1, 2, 3, 4.
Bytes record_of(uint8_t id, const Bytes& payload) {
    Bytes r{id, 0, 0, 0, 0};
    const uint32_t n = static_cast<uint32_t>(payload.size());
    // The size sits at offset 1, which is not aligned for a uint32_t, so it is copied bytewise. It
    // goes in with the host's byte order, so the tables below, which spell sizes low byte first,
    // agree with it on a little-endian host.
    memcpy(r.data() + 1, &n, 4);
    r.insert(r.end(), payload.begin(), payload.end());
    return r;
}

// Drops the last n bytes and leaves the size field inside them as it was, which makes a record
// that promises more than it holds. n must not exceed b.size(), or the subtraction wraps to a huge
// size.
Bytes cut(Bytes b, size_t n) {
    b.resize(b.size() - n);
    return b;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// ---------------------------------------------------------------------------
// The record walker.

struct WalkCase {
    const char* what;
    Bytes buffer;
    // Ids and sizes of the records expected to be delivered, in buffer order; both lists have the
    // same length.
    std::vector<uint8_t> ids;
    std::vector<uint32_t> sizes;
    // Headers plus payloads of the delivered records, where the walk must stop. Bytes of a cut
    // record do not count.
    size_t consumed;
};

// In the cut case the first two records take 5 + 2 and 5 + 1 bytes, so 13 are consumed; the third
// needs 8 bytes and has 7. A size of 0xFFFFFFFF plus the 5-byte header would wrap to 4 in 32 bits,
// so that case catches a bounds check done by a narrow addition.
const WalkCase kWalkCases[] = {
    {"nothing", {}, {}, {}, 0},
    {"fewer than 5 bytes", {1, 0, 0, 0}, {}, {}, 0},
    {"one record and 3 more bytes", concat({record_of(9, {1, 2, 3, 4}), {7, 7, 7}}), {9}, {4}, 9},
    {"size larger than what remains", concat({record_of(1, {1}), {2, 10, 0, 0, 0, 1, 2}}), {1}, {1}, 6},
    {"size claims the whole address space", {3, 0xFF, 0xFF, 0xFF, 0xFF, 1, 2}, {}, {}, 0},
    {"empty payloads", concat({record_of(0, {}), record_of(255, {})}), {0, 255}, {0, 0}, 10},
    {"three records, the last one cut",
     concat({record_of(4, {1, 2}), record_of(5, {3}), cut(record_of(6, {1, 2, 3}), 1)}),
     {4, 5},
     {2, 1},
     13},
    {"exactly one record", record_of(8, Bytes(37, 0x11)), {8}, {37}, 42},
};

// Runs each case through the plain walker and then through the slice wrapper, which must consume
// and deliver the same. The buffer of the first case is empty, so its data pointer may be null and
// the walker has to cope with length 0.
TEST(ForEachMessage, WalkCases) {
    for (const auto& c : kWalkCases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> ids;
        std::vector<uint32_t> sizes;
        auto handler = [&](const msgcodec::MessageInfo& info) {
            ids.push_back(info.id);
            sizes.push_back(info.size);
            // The payload is a view of the caller's buffer, right behind the header.
            EXPECT_GE(info.data, c.buffer.data() + msgcodec::HEADER_SIZE);
            // Equality is allowed: an empty payload in the last record starts exactly at the end
            // of the buffer.
            EXPECT_LE(info.data + info.size, c.buffer.data() + c.buffer.size());
        };
        EXPECT_EQ(msgcodec::for_each_message(c.buffer.data(), c.buffer.size(), handler), c.consumed);
        EXPECT_EQ(ids, c.ids);
        EXPECT_EQ(sizes, c.sizes);

        size_t delivered = 0;
        const size_t consumed = orvanta::msgcodec_wrapper::for_each_message(
            orvanta::ConstSlice<uint8_t>{c.buffer.data(), c.buffer.size()},
            [&delivered](const msgcodec::MessageInfo&) { ++delivered; });
        EXPECT_EQ(consumed, c.consumed);
        EXPECT_EQ(delivered, c.ids.size());
    }
}

TEST(ForEachMessage, HandsOverPayloadBytes) {
    const Bytes buffer = concat({record_of(2, {0xA, 0xB}), record_of(3, {0xC})});
    std::vector<Bytes> payloads;
    // The handler gets a view into the buffer, so the bytes are copied out here to be compared
    // after the walk.
    msgcodec::for_each_message(buffer.data(), buffer.size(), [&](const msgcodec::MessageInfo& info) {
        payloads.emplace_back(info.data, info.data + info.size);
    });
    EXPECT_EQ(payloads, (std::vector<Bytes>{{0xA, 0xB}, {0xC}}));
}

// ---------------------------------------------------------------------------
// Writing.

TEST(Serialize, ExactBufferFitsOneByteLessDoesNot) {
    ct::text msg;
    msg.text = "hello";
    // Header 5, character count 4 and five characters make 14 bytes.
    const int size = static_cast<int>(msgcodec::HEADER_SIZE + 4 + 5);

    Bytes exact(static_cast<size_t>(size), 0xAA);
    EXPECT_EQ(msgcodec::serialize(msg, exact.data(), exact.size()), size);

    Bytes short_by_one(static_cast<size_t>(size) - 1, 0xAA);
    EXPECT_EQ(msgcodec::serialize(msg, short_by_one.data(), short_by_one.size()), -1);
    EXPECT_EQ(short_by_one, Bytes(short_by_one.size(), 0xAA)) << "a refused write leaves the buffer alone";

    // Three bytes cannot hold even the header, so a message without any payload is refused too.
    Bytes tiny(3, 0xAA);
    EXPECT_EQ(msgcodec::serialize(ct::empty{}, tiny.data(), tiny.size()), -1);
    // The payload alone takes 4 + 5 = 9 bytes. The limit passed as 8 decides, although the buffer
    // behind it is larger.
    EXPECT_EQ(msgcodec::serialize_payload(msg, short_by_one.data(), 8), -1);
    EXPECT_EQ(msgcodec::serialize_payload(msg, exact.data(), 9), 9);
}

TEST(Serialize, EmptySchemaIsFiveBytes) {
    EXPECT_STREQ(ct::empty::METADATA.schema, "");
    // The nested list ends with a null entry, so a message without nested types has it in first
    // place.
    EXPECT_EQ(ct::empty::METADATA.nested[0], nullptr);
    Bytes out(16, 0xAA);
    ASSERT_EQ(msgcodec::serialize(ct::empty{}, out.data(), out.size()), 5);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 5), (Bytes{0, 0, 0, 0, 0}));

    ct::empty back;
    // The fields of MessageInfo are size, id and data, in that order.
    EXPECT_TRUE(msgcodec::deserialize(msgcodec::MessageInfo{0, 0, out.data() + 5}, back));
}

// The record is 5 + 4 + 3 = 12 bytes: id 2, payload size 7, character count 3, then the
// characters. No terminating NUL goes on the wire; the reader adds one in memory.
TEST(Serialize, StringIsCountAndCharacters) {
    ct::text msg;
    msg.text = "abc";
    Bytes out(12);
    ASSERT_EQ(msgcodec::serialize(msg, out.data(), out.size()), 12);
    EXPECT_EQ(out, (Bytes{2, 7, 0, 0, 0, 0x03, 0x00, 0x00, 0x00, 0x61, 0x62, 0x63}));
}

// The values are chosen so that swapped bytes, a lost sign or padding between fields would show up
// in the comparison.
TEST(Serialize, NumbersAreLittleEndianAndPacked) {
    ct::scalars msg;
    msg.u8 = 0x01;
    msg.i8 = -2;
    msg.u16 = 0x0304;
    msg.i16 = -3;
    msg.u32 = 0x05060708;
    msg.i32 = -4;
    msg.u64 = 0x090A0B0C0D0E0F10;
    msg.i64 = -5;
    msg.f32 = 1.0f;
    msg.f64 = -2.0;
    // Four bytes are copied, with a NUL in the middle and without the literal's own terminator. A
    // writer that treated the array as a C string would lose the 'd'.
    memcpy(msg.tag, "ab\0d", 4);
    msg.pair[0] = 0x1112;
    msg.pair[1] = -1;
    const Bytes want = {
        0x01,                                            // u8
        0xFE,                                            // i8
        0x04, 0x03,                                      // u16
        0xFD, 0xFF,                                      // i16
        0x08, 0x07, 0x06, 0x05,                          // u32
        0xFC, 0xFF, 0xFF, 0xFF,                          // i32
        0x10, 0x0F, 0x0E, 0x0D, 0x0C, 0x0B, 0x0A, 0x09,  // u64
        0xFB, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,  // i64
        0x00, 0x00, 0x80, 0x3F,                          // f32
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0,  // f64
        'a',  'b',  0x00, 'd',                           // tag, as stored
        0x12, 0x11, 0xFF, 0xFF,                          // pair
    };
    Bytes out(ct::scalars::FIXED_SIZE);
    // The numbers take 1 + 1 + 2 + 2 + 4 + 4 + 8 + 8 + 4 + 8 = 42 bytes, and tag and pair add 4
    // each.
    ASSERT_EQ(msgcodec::serialize_payload(msg, out.data(), out.size()), 50);
    EXPECT_EQ(out, want);

    ct::scalars back;
    // Reads the handwritten bytes, not the writer's output, so an error shared by writer and
    // reader cannot cancel out.
    ASSERT_TRUE(back.read_payload(want.data(), want.size()));
    EXPECT_TRUE(back == msg);
}

TEST(Serialize, WrapperAppendsRecordsToASlice) {
    // The capacity is exactly one 12-byte text record plus one 5-byte empty record. The refused
    // write between them must leave len at 12, or the empty record would no longer fit.
    orvanta::SliceAlloc<uint8_t, 17> out;
    ct::text msg;
    msg.text = "abc";
    EXPECT_EQ(orvanta::msgcodec_wrapper::serialize(msg, out), 12);
    EXPECT_EQ(orvanta::msgcodec_wrapper::serialize(msg, out), -1) << "5 bytes left";
    EXPECT_EQ(out.len, 12u);
    EXPECT_EQ(orvanta::msgcodec_wrapper::serialize(ct::empty{}, out), 5);
    EXPECT_EQ(out.len, 17u);
    EXPECT_EQ(orvanta::msgcodec_wrapper::serialize(ct::empty{}, out), -1);
    EXPECT_EQ(Bytes(out.data, out.data + 5), (Bytes{2, 7, 0, 0, 0}));
}

// ---------------------------------------------------------------------------
// Reading.

TEST(ReadPayload, ShortPayloadIsRefusedLongerIsAccepted) {
    // Three bytes more than the fixed size, all 0x01, so the last field reads as 0x0101 wherever
    // the payload is cut beyond it.
    Bytes payload(ct::scalars::FIXED_SIZE + 3, 0x01);
    ct::scalars msg;
    EXPECT_FALSE(msg.read_payload(payload.data(), ct::scalars::FIXED_SIZE - 1));
    EXPECT_TRUE(msg.read_payload(payload.data(), ct::scalars::FIXED_SIZE));
    EXPECT_TRUE(msg.read_payload(payload.data(), payload.size()));
    EXPECT_EQ(msg.pair[1], 0x0101);

    // The same holds for a message with variable-length fields: a longer
    // payload keeps the fields and ignores the rest.
    const Bytes text = {3, 0, 0, 0, 'x', 'y', 'z', 9, 9};
    orvanta::SliceAlloc<uint8_t, 16> memory;
    ct::text t;
    // Three bytes are too few even for the 4-byte character count.
    EXPECT_FALSE(t.read_payload(text.data(), 3, memory));
    EXPECT_TRUE(t.read_payload(text.data(), text.size(), memory));
    EXPECT_EQ(t.text, "xyz");
}

TEST(ReadPayload, StringIsCopiedWithATerminatingNul) {
    const Bytes payload = {3, 0, 0, 0, 'a', 'b', 'c'};
    orvanta::SliceAlloc<uint8_t, 8> memory;
    ct::text msg;
    ASSERT_TRUE(msg.read_payload(payload.data(), payload.size(), memory));
    EXPECT_EQ(msg.text, "abc");
    EXPECT_EQ(memory.len, 4u);
    EXPECT_STREQ(msg.text.data(), "abc");
    // The string is a view into the memory slice, so it must not outlive that storage or its
    // reuse.
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(msg.text.data()), memory.data);

    // Three characters and their NUL need 4 bytes of room.
    orvanta::SliceAlloc<uint8_t, 3> small;
    EXPECT_FALSE(msg.read_payload(payload.data(), payload.size(), small));
    EXPECT_EQ(small.len, 0u);

    // An empty string needs no room and still reads as a C string.
    const Bytes empty = {0, 0, 0, 0};
    ct::text e;
    // No memory is passed at all, so the empty string's data pointer must come from elsewhere and
    // still point to a NUL.
    ASSERT_TRUE(e.read_payload(empty.data(), empty.size()));
    EXPECT_EQ(e.text.size(), 0u);
    EXPECT_STREQ(e.text.data(), "");
}

struct CountCase {
    const char* what;
    Bytes payload;
    // Capacity offered to the reader, in bytes.
    size_t memory;
    bool ok;
};

// interface: uint8_t type; address[] addresses (address: uint8_t[] addr); uint16_t[] extra
const CountCase kCountCases[] = {
    {"empty lists", {7, 0, 0, 0, 0, 0, 0, 0, 0}, 0, true},
    {"one address of two bytes", {7, 1, 0, 0, 0, 2, 0, 0, 0, 10, 11, 0, 0, 0, 0}, 64, true},
    {"address count past the payload", {7, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 64, false},
    {"huge address count", {7, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0}, 64, false},
    {"inner byte count past the payload", {7, 1, 0, 0, 0, 9, 0, 0, 0, 10, 11, 0, 0, 0, 0}, 64, false},
    {"extra count past the payload", {7, 0, 0, 0, 0, 2, 0, 0, 0, 1, 0, 2}, 64, false},
    {"extra count that wraps when multiplied", {7, 0, 0, 0, 0, 0, 0, 0, 0x80, 1, 0}, 64, false},
    {"list does not fit in memory", {7, 1, 0, 0, 0, 2, 0, 0, 0, 10, 11, 0, 0, 0, 0}, 8, false},
    {"missing the last count", {7, 0, 0, 0, 0}, 64, false},
};

// Counts are tested at each level of nesting. An address count of 2 followed by eight zero bytes
// uses them up on two empty addresses and leaves nothing for the extra count. An extra count of
// 0x80000000 times 2 bytes would become 0 in 32 bits and seem to fit. The memory case repeats the
// accepted two-byte address with 8 bytes of room in place of 64.
TEST(ReadPayload, CountsThatOverrunPayloadOrMemoryAreRefused) {
    for (const auto& c : kCountCases) {
        SCOPED_TRACE(c.what);
        // The extra byte keeps the pointer valid when a case offers no memory; the slice still
        // states the exact capacity.
        std::vector<uint8_t> storage(c.memory + 1);
        orvanta::Slice<uint8_t> memory{storage.data(), 0, c.memory};
        ct::interface msg;
        EXPECT_EQ(msg.read_payload(c.payload.data(), c.payload.size(), memory), c.ok);
        if (!c.ok) {
            EXPECT_EQ(memory.len, 0u) << "a refused payload gives its memory back";
        }
    }
}

TEST(ReadPayload, NestedListsLandInMemoryAligned) {
    ct::route msg;
    msg.serial = 77;
    msg.origin = {-1, 100000};
    const ctb::point points[] = {{1, 2}, {3, 4}, {5, -6}};
    msg.points = {points, 3};
    msg.labels[0].kind = 1;
    msg.labels[0].text = "first";
    msg.labels[1].text = "";
    const double weights[] = {0.5, -1.25};
    msg.weights = {weights, 2};
    // The fixed part is serial 4, origin 6, point count 4, two labels of 5 and weight count 4,
    // which is 28. Three points, the five letters of "first" and two doubles bring it to 67.
    ASSERT_EQ(msg.payload_size(), 28u + 3 * 6 + 5 + 2 * 8);

    Bytes out(msg.payload_size());
    ASSERT_EQ(msgcodec::serialize_payload(msg, out.data(), out.size()), static_cast<int>(out.size()));
    EXPECT_EQ(msgcodec_testing::decode(ct::route::METADATA, out.data(), out.size()), out.size());

    // Start the memory at an odd address so that every list must be aligned.
    alignas(8) uint8_t storage[256];
    // The array is aligned to 8, so one byte further on is certainly odd; an aligned start could
    // hide a reader that forgets to align.
    orvanta::Slice<uint8_t> memory{storage + 1, 0, sizeof(storage) - 1};
    ct::route back;
    ASSERT_TRUE(back.read_payload(out.data(), out.size(), memory));
    EXPECT_TRUE(back == msg);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(back.points.data) % alignof(ctb::point), 0u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(back.weights.data) % alignof(double), 0u);
    EXPECT_EQ(back.weights[1], -1.25);
    EXPECT_STREQ(back.labels[0].text.data(), "first");
    EXPECT_GE(reinterpret_cast<const uint8_t*>(back.points.data), storage + 1);
    EXPECT_LE(memory.len, memory.capacity);
}

// A reader that has room for W wire bytes of variable contents sizes its
// memory as W * MEMORY_FACTOR; the shapes that swell most in memory (many
// small padded elements, many empty lists, one-character strings) must fit
// it, even from an odd start address.
template <typename T>
void check_memory_room(const T& msg) {
    Bytes out(msg.payload_size());
    ASSERT_EQ(msgcodec::serialize_payload(msg, out.data(), out.size()), static_cast<int>(out.size()));
    // The fixed part needs no room in memory, so only the rest is multiplied. For the text "x"
    // that is (5 - 4) * 2 = 2 bytes, just enough for the letter and its NUL.
    const size_t room = (out.size() - T::FIXED_SIZE) * T::MEMORY_FACTOR;
    std::vector<uint8_t> storage(room + 1);
    // The spare byte pays for the odd start, so the reader gets exactly the computed room and
    // nothing extra.
    orvanta::Slice<uint8_t> memory{storage.data() + 1, 0, room};
    T back;
    ASSERT_TRUE(back.read_payload(out.data(), out.size(), memory)) << "room " << room;
    EXPECT_TRUE(back == msg);
}

TEST(ReadPayload, MemoryFactorCoversTheShapesThatSwellMost) {
    static_assert(ct::scalars::MEMORY_FACTOR == 0, "fixed messages need no memory");
    static_assert(ct::address::MEMORY_FACTOR == 1);
    static_assert(ct::text::MEMORY_FACTOR == 2, "one character takes two bytes with its NUL");

    // Each empty interface is 9 bytes on the wire, a type and two zero counts, but becomes a full
    // struct with two list views in memory.
    const std::vector<ct::interface> empty_interfaces(40);
    ct::interfaces many_empty;
    many_empty.list = {empty_interfaces.data(), static_cast<uint32_t>(empty_interfaces.size())};
    {
        SCOPED_TRACE("empty interfaces");
        check_memory_room(many_empty);
    }

    // An empty address is just a 4-byte count on the wire, so 50 of them grow strongly as structs,
    // here one level further down.
    const std::vector<ct::address> empty_addresses(50);
    const uint16_t extra[] = {1, 2, 3};
    ct::interface one{};
    one.addresses = {empty_addresses.data(), static_cast<uint32_t>(empty_addresses.size())};
    one.extra = {extra, 3};
    ct::interfaces one_with_many;
    one_with_many.list = {&one, 1};
    {
        SCOPED_TRACE("one interface with many empty addresses");
        check_memory_room(one_with_many);
    }

    ct::text letter;
    letter.text = "x";
    {
        SCOPED_TRACE("one character");
        check_memory_room(letter);
    }

    // Mixes the sources of growth: 6-byte points that are padded in memory, one NUL for each
    // one-letter label, and a double that may need padding in front of it.
    ct::route route;
    const std::vector<ctb::point> points(30);
    route.points = {points.data(), static_cast<uint32_t>(points.size())};
    route.labels[0].text = "a";
    route.labels[1].text = "b";
    const double weight = 1.0;
    route.weights = {&weight, 1};
    {
        SCOPED_TRACE("padded points, short labels, one weight");
        check_memory_room(route);
    }
}

TEST(ReadPayload, DeserializeChecksTheId) {
    const Bytes payload = {1, 0, 0, 0, 'q'};
    orvanta::SliceAlloc<uint8_t, 8> memory;
    ct::text msg;
    // The payload is valid and only the id differs, 3 where this message has 2, so the refusal can
    // come from nothing but the id check.
    EXPECT_FALSE(msgcodec::deserialize(msgcodec::MessageInfo{5, 3, payload.data()}, msg, memory));
    EXPECT_TRUE(msgcodec::deserialize(msgcodec::MessageInfo{5, 2, payload.data()}, msg, memory));
    EXPECT_EQ(msg.text, "q");
    // Without memory only empty variable-length fields read.
    EXPECT_FALSE(msgcodec::deserialize(msgcodec::MessageInfo{5, 2, payload.data()}, msg));
}

// ---------------------------------------------------------------------------
// Metadata and the generated tables.

TEST(Metadata, NamesSchemasAndNestedTypes) {
    EXPECT_STREQ(ct::route::METADATA.name, "route");
    // Types from another group are named without their group.
    EXPECT_STREQ(ct::route::METADATA.schema,
                 "uint32_t serial;point origin;point[] points;label[2] labels;double[] weights;");
    // One entry per message-typed field, repeats kept.
    const msgcodec::Metadata* const* nested = ct::route::METADATA.nested;
    // The entries follow the schema's field order: origin, points, labels. Plain number fields add
    // no entry, and comparing addresses shows that the shared Metadata objects are used, not
    // copies.
    EXPECT_EQ(nested[0], &ctb::point::METADATA);
    EXPECT_EQ(nested[1], &ctb::point::METADATA);
    EXPECT_EQ(nested[2], &ctb::label::METADATA);
    EXPECT_EQ(nested[3], nullptr);

    EXPECT_STREQ(ct::scalars::METADATA.schema,
                 "uint8_t u8;int8_t i8;uint16_t u16;int16_t i16;uint32_t u32;int32_t i32;uint64_t u64;"
                 "int64_t i64;float f32;double f64;char[4] tag;int16_t[2] pair;");
    EXPECT_STREQ(ct::interfaces::METADATA.schema, "interface[] list;");
    EXPECT_EQ(ct::interfaces::METADATA.nested[0], &ct::interface::METADATA);
}

TEST(Metadata, GroupTableListsEveryMessage) {
    EXPECT_STREQ(ct::GROUP_NAME, "codec_test");
    EXPECT_EQ(ct::MESSAGE_COUNT, 7u);
    ASSERT_NE(msgcodec::find_by_id(ct::MESSAGE_TYPES, 0), nullptr);
    EXPECT_EQ(msgcodec::find_by_id(ct::MESSAGE_TYPES, 0)->metadata, &ct::empty::METADATA);
    ASSERT_NE(msgcodec::find_by_id(ct::MESSAGE_TYPES, 255), nullptr);
    EXPECT_EQ(msgcodec::find_by_id(ct::MESSAGE_TYPES, 255)->metadata, &ct::interfaces::METADATA);
    // Ids may have gaps, and an unused one must give null instead of a neighbouring entry.
    EXPECT_EQ(msgcodec::find_by_id(ct::MESSAGE_TYPES, 1), nullptr);
    for (const auto& t : ct::MESSAGE_TYPES) {
        SCOPED_TRACE(t.metadata->name);
        // The stored size is compared with one worked out from the metadata, so the two
        // descriptions of a message cannot drift apart unnoticed.
        EXPECT_EQ(t.fixed_size, msgcodec_testing::fixed_size(*t.metadata));
    }
    EXPECT_FALSE(ct::address::HAS_ID);
    EXPECT_EQ(ct::interfaces::ID, 255);
}

TEST(RoundTrip, EveryTestGroupType) {
    // The types come from each group's all_messages list, so a type added there is passed on
    // without a change here.
    msgcodec_testing::check_round_trips(ct::all_messages{}, 1);
    msgcodec_testing::check_round_trips(ctb::all_messages{}, 2);
}

}  // namespace
