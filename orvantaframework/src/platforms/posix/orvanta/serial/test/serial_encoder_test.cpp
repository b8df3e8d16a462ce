/*
 * Checks the serial framing from both sides: what the encoder writes for a message, and what the
 * decoder delivers and counts for a byte stream. A codec joins an encoder to fixed buffers, acts
 * as its own handler and keeps the decoded frames and fault counters, so a test feeds bytes and
 * then compares both. Expected wire bytes come from helpers outside the encoder or are written out
 * by hand, so encoding and decoding are checked apart. The decoder carries its state from one feed
 * to the next, and tests that split a stream rely on that.
 */
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orvanta/serial/serial_encoder.h"
#include "orvanta/serial/test/serial_wire.h"

namespace orvanta::net_device {
namespace {

using serial_wire::concat;
using serial_wire::every_byte_value;
using serial_wire::frame_of;
using serial_wire::WireFrame;
using Bytes = std::vector<uint8_t>;

// The sequence of mt19937 is fixed by the C++ standard, so a given seed yields the same payload on
// each run and a failure can be repeated. Each byte is the low eight bits of one draw.
Bytes random_bytes(size_t n, uint32_t seed) {
    std::mt19937 gen(seed);
    Bytes out(n);
    for (auto& b : out) {
        b = static_cast<uint8_t>(gen());
    }
    return out;
}

// An encoder with a 2048-byte decoder buffer (the factory's devices) that
// keeps a copy of every decoded frame.
class Codec : public SerialEncoderHandlerI {
public:
    // The payload points into the decoder buffer, which is emptied as soon as this call returns,
    // so the bytes must be copied here.
    void on_frame(const Frame& frame) override {
        frames.push_back(WireFrame{frame.protocol, frame.src, frame.dst, Bytes(frame.data.begin(), frame.data.end())});
    }
    long feed(const Bytes& bytes) { return encoder.decode(ConstSlice<uint8_t>{bytes.data(), bytes.size()}, stats); }
    Bytes output() const { return Bytes(out.begin(), out.end()); }

    SliceAlloc<uint8_t, 4096> out;
    SliceAlloc<uint8_t, 2048> decoder_buffer;
    // The encoder stores the addresses of both slices and of this object, so it must not outlive
    // them. It is declared after the slices it is given.
    SerialEncoder encoder{out, decoder_buffer, *this};
    // Shared by encoding and feeding and not reset between calls, so expected counts are totals
    // since the codec was made.
    SerialEncoderErrorStats stats{};
    std::vector<WireFrame> frames;
};

// The four arguments follow the order of the counters, starting with the decoder's overflow. The
// encoder's own overflow is required to be zero, so this suits only tests where all encoding fits.
void expect_stats(const SerialEncoderErrorStats& s, uint32_t overflow, uint32_t crc, uint32_t too_small,
                  uint32_t special) {
    EXPECT_EQ(s.encode_buffer_overflow, 0u);
    EXPECT_EQ(s.decoder_buffer_overflow, overflow);
    EXPECT_EQ(s.crc_not_match, crc);
    EXPECT_EQ(s.msg_too_small, too_small);
    EXPECT_EQ(s.special_symbols, special);
}

TEST(SerialEncoder, KnownAnswer) {
    Codec c;
    const Bytes payload = {0x42, 0x55};
    EXPECT_EQ(c.encoder.encode(Frame{1, 2, 3, ConstSlice<uint8_t>{payload.data(), payload.size()}}, c.stats), 13);
    // Start delimiter, CRC 0x3E88336E with its least significant byte first, protocol, src and
    // dst, then the escaped payload: 0x42 becomes 0x55 0xBD and 0x55 becomes 0x55 0xAA. That is 1
    // + 4 + 3 + 4 + 1 = 13 bytes.
    const Bytes want = {0x42, 0x6E, 0x33, 0x88, 0x3E, 0x01, 0x02, 0x03, 0x55, 0xBD, 0x55, 0xAA, 0x42};
    EXPECT_EQ(c.output(), want);
}

// Frames whose CRC, header or payload hold bytes that must be escaped.
const WireFrame kEscapedFrames[] = {
    {1, 2, 3, {}},
    {0x42, 0x55, 0x42, {0x55}},
    {6, 0, 255, every_byte_value()},
    {9, 1, 2, Bytes(2040, 0x42)},
    {9, 1, 2, Bytes(2040, 0x55)},
    {10, 3, 4, random_bytes(2040, 1)},
    {10, 3, 4, random_bytes(17, 2)},
};

TEST(SerialEncoder, EncodesLikeTheWireLayoutAndDecodesBack) {
    for (const auto& f : kEscapedFrames) {
        SCOPED_TRACE(testing::Message() << "protocol " << int(f.protocol) << ", " << f.payload.size() << " bytes");
        Codec c;
        const Bytes want = serial_wire::encode(f);
        EXPECT_EQ(c.encoder.encode(frame_of(f), c.stats), static_cast<long>(want.size()));
        EXPECT_EQ(c.output(), want);

        // Feeds the expected bytes, not the encoder's output, so a mistake made alike in both
        // directions would not cancel out.
        EXPECT_EQ(c.feed(want), 1);
        ASSERT_EQ(c.frames.size(), 1u);
        EXPECT_EQ(c.frames[0], f);
        expect_stats(c.stats, 0, 0, 0, 0);
    }
}

TEST(SerialEncoder, AppendsBehindQueuedBytesAndDecodesBackToBackMessages) {
    Codec c;
    const WireFrame a{1, 2, 3, {0x42}};
    const WireFrame b{4, 5, 6, {}};
    c.encoder.encode(frame_of(a), c.stats);
    c.encoder.encode(frame_of(b), c.stats);
    const Bytes stream = c.output();
    EXPECT_EQ(stream, concat({serial_wire::encode(a), serial_wire::encode(b)}));

    // Delivering the first message leaves the frame, so the delimiter that starts the second opens
    // it instead of closing an empty body.
    EXPECT_EQ(c.feed(stream), 2);
    EXPECT_EQ(c.frames, (std::vector<WireFrame>{a, b}));
    // The count is per call.
    EXPECT_EQ(c.feed({}), 0);
}

// With capacity 9, the delimiter, four CRC bytes and three header bytes take eight places, which
// leaves one for a pair that needs two. The large case has a 2048-byte body: 2 x 2041 payload
// places, 3 for the header, at most 8 for the CRC and 2 delimiters make at most 4095 of 4096.
struct OverflowCase {
    const char* name;
    Bytes payload;
    size_t capacity;  // of the output slice
    bool fits;
};

// The known-answer message is 13 bytes and ends in an escaped pair and the end
// delimiter.
const OverflowCase kOverflowCases[] = {
    {"exact room", {0x42, 0x55}, 13, true},
    {"no room for the end delimiter", {0x42, 0x55}, 12, false},
    {"one place for an escaped pair", {0x42, 0x55}, 9, false},
    {"fully escaped 2048 bytes in 2 x 2048", Bytes(2041, 0x42), 2 * 2048, true},
};

TEST(SerialEncoder, OutputTooSmallLeavesItUnchangedAndCounts) {
    for (const auto& c : kOverflowCases) {
        SCOPED_TRACE(c.name);
        // One queued byte in front, the free room under test, and one guard byte behind that the
        // slice does not cover.
        Bytes storage(c.capacity + 2, 0xEE);
        storage[0] = 0x7A;  // a byte already queued
        Slice<uint8_t> out{storage.data(), 1, c.capacity + 1};
        SliceAlloc<uint8_t, 16> decoder_buffer;
        Codec handler;
        SerialEncoder encoder(out, decoder_buffer, handler);
        SerialEncoderErrorStats stats{};

        const long n = encoder.encode(Frame{1, 2, 3, ConstSlice<uint8_t>{c.payload.data(), c.payload.size()}}, stats);
        if (c.fits) {
            EXPECT_GT(n, 0);
            EXPECT_EQ(out.len, 1 + static_cast<size_t>(n));
            EXPECT_EQ(stats.encode_buffer_overflow, 0u);
        } else {
            EXPECT_EQ(n, 0);
            // A failed encode goes back to the length before the message, here the single queued
            // byte, and not to zero.
            EXPECT_EQ(out.len, 1u);
            EXPECT_EQ(stats.encode_buffer_overflow, 1u);
        }
        EXPECT_EQ(storage[0], 0x7A);
        EXPECT_EQ(storage[c.capacity + 1], 0xEE) << "wrote past the capacity";
    }
}

TEST(SerialEncoder, EveryCapacityShortOfTheMessageIsRefused) {
    // The header and the middle of the payload need escaping, and stretches of random bytes lie
    // around them. As the capacity grows, the room therefore runs out in ordinary runs, inside
    // escape pairs and at either delimiter.
    const WireFrame f{0x55, 1, 0x42, concat({random_bytes(20, 5), {0x42, 0x55, 0x42}, random_bytes(13, 6)})};
    const Bytes want = serial_wire::encode(f);
    for (size_t capacity = 0; capacity <= want.size() + 1; ++capacity) {
        SCOPED_TRACE(capacity);
        Bytes storage(capacity + 1, 0xEE);
        Slice<uint8_t> out{storage.data(), 0, capacity};
        SliceAlloc<uint8_t, 16> decoder_buffer;
        Codec handler;
        SerialEncoder encoder(out, decoder_buffer, handler);
        SerialEncoderErrorStats stats{};
        const long n = encoder.encode(frame_of(f), stats);
        // Checked for refused messages too: a refusal restores only the length, and bytes written
        // before it stay in the storage.
        EXPECT_EQ(storage[capacity], 0xEE) << "wrote past the capacity";
        if (capacity < want.size()) {
            EXPECT_EQ(n, 0);
            EXPECT_EQ(out.len, 0u);
            EXPECT_EQ(stats.encode_buffer_overflow, 1u);
        } else {
            EXPECT_EQ(n, static_cast<long>(want.size()));
            EXPECT_EQ(Bytes(out.begin(), out.end()), want);
        }
    }
}

TEST(SerialEncoder, EscapingStopsAtTheFirstByteThatDoesNotFit) {
    uint8_t storage[3] = {};
    Slice<uint8_t> out{storage, 0, 3};
    SliceAlloc<uint8_t, 16> decoder_buffer;
    Codec handler;
    SerialEncoder encoder(out, decoder_buffer, handler);

    const uint8_t data[] = {0x01, 0x42, 0x02};
    // The result counts input bytes, not places used: 0x01 takes one place and 0x42 takes two, so
    // two input bytes fill all three and 0x02 is left over.
    EXPECT_EQ(encoder.encode_buffer(data, 3), 2u);
    EXPECT_EQ(out.len, 3u);
    EXPECT_EQ(storage[1], 0x55);
    EXPECT_EQ(storage[2], 0xBD);

    out.len = 2;
    EXPECT_EQ(encoder.encode_buffer(data + 1, 2), 0u) << "an escaped byte needs two places";
    EXPECT_EQ(out.len, 2u);
}

TEST(SerialDecoder, MessageSplitAtEveryPointIsDeliveredOnce) {
    const WireFrame f{0x55, 0x42, 7, {0x42, 0x00, 0x55, 0xFF, 0x42, 0x42, 0x55, 0x01}};
    const Bytes wire = serial_wire::encode(f);
    bool split_inside_escape = false;
    for (size_t at = 0; at <= wire.size(); ++at) {
        SCOPED_TRACE(testing::Message() << "split at " << at);
        // On the wire 0x55 appears only as the escape byte, since an escaped 0x55 travels as 0x55
        // 0xAA. A first piece ending in it forces the decoder to remember the pending escape
        // across calls.
        split_inside_escape = split_inside_escape || (at > 0 && wire[at - 1] == 0x55);
        Codec c;
        const long first = c.feed(Bytes(wire.begin(), wire.begin() + static_cast<long>(at)));
        const long second = c.feed(Bytes(wire.begin() + static_cast<long>(at), wire.end()));
        EXPECT_EQ(first + second, 1);
        // The message completes at its end delimiter, which lies in the second piece unless the
        // split is behind the last byte.
        EXPECT_EQ(second, at == wire.size() ? 0 : 1);
        ASSERT_EQ(c.frames.size(), 1u);
        EXPECT_EQ(c.frames[0], f);
        expect_stats(c.stats, 0, 0, 0, 0);
    }
    EXPECT_TRUE(split_inside_escape);

    Codec c;
    for (uint8_t b : wire) {
        c.feed({b});
    }
    EXPECT_EQ(c.frames, std::vector<WireFrame>{f});
}

TEST(SerialDecoder, StreamJoinedMidMessageFallsIntoStep) {
    const WireFrame a{1, 2, 3, {0x42, 0x10, 0x55, 0x20}};
    const WireFrame b{4, 5, 6, {0x30}};
    const WireFrame c{7, 8, 9, {}};
    const Bytes wire_a = serial_wire::encode(a);
    const Bytes rest = concat({serial_wire::encode(b), serial_wire::encode(c)});
    // Joining anywhere after the first delimiter: the end delimiter of the cut
    // message is taken as a start, the next start ends an empty body.
    for (size_t join = 1; join < wire_a.size(); ++join) {
        SCOPED_TRACE(testing::Message() << "joined at " << join);
        Codec codec;
        // The 0x42 in the payload travels as 0x55 0xBD, so the first 0x42 seen after joining is
        // the real end delimiter and all before it is skipped as noise.
        codec.feed(concat({Bytes(wire_a.begin() + static_cast<long>(join), wire_a.end()), rest}));
        EXPECT_EQ(codec.frames, (std::vector<WireFrame>{b, c}));
        expect_stats(codec.stats, 0, 0, 1, 0);
    }
}

const WireFrame kGood{6, 1, 2, {0xAB, 0x42}};

Bytes with_bad_crc() {
    Bytes wire = serial_wire::encode({6, 1, 2, {0x10, 0x11}});
    // The byte before the end delimiter changes from 0x11 to 0x10. Neither value needs escaping,
    // so the framing stays whole and only the CRC fails.
    wire[wire.size() - 2] ^= 0x01;  // last payload byte
    return wire;
}

// For the six-byte body, its end delimiter counts one short message and stays as a start, then the
// good message's start closes an empty body, which makes two. The overlong body leaves the frame
// at its 2049th byte, so its end delimiter opens a new one and only one short message is counted.
struct BadInputCase {
    const char* name;
    Bytes before;  // followed by a good message
    uint32_t overflow, crc, too_small, special;
};

// A rejected message leaves the decoder in a frame, so the good message's start
// delimiter first closes an empty body (one more msg_too_small) unless the
// fault already left the frame.
const BadInputCase kBadInputCases[] = {
    {"bad escape partner leaves the frame", {0x42, 0x01, 0x02, 0x55, 0x41, 0x03, 0x04}, 0, 0, 0, 1},
    {"escape then delimiter starts the next message", {0x42, 0x01, 0x02, 0x55}, 0, 0, 0, 1},
    {"six-byte body", {0x42, 1, 2, 3, 4, 5, 6, 0x42}, 0, 0, 2, 0},
    {"empty body", {0x42, 0x42}, 0, 0, 2, 0},
    {"crc mismatch", with_bad_crc(), 0, 1, 1, 0},
    {"body longer than the buffer", concat({{0x42}, Bytes(2100, 0x01), {0x42}}), 1, 0, 1, 0},
    {"noise between messages", {0x00, 0x55, 0xBD, 0xFF}, 0, 0, 0, 0},
};

TEST(SerialDecoder, FaultsAreCountedAndDecodingGoesOn) {
    for (const auto& c : kBadInputCases) {
        SCOPED_TRACE(c.name);
        Codec codec;
        codec.feed(concat({c.before, serial_wire::encode(kGood)}));
        EXPECT_EQ(codec.frames, std::vector<WireFrame>{kGood});
        expect_stats(codec.stats, c.overflow, c.crc, c.too_small, c.special);
    }
}

TEST(SerialDecoder, SevenByteBodyIsTheSmallestMessage) {
    Codec c;
    const WireFrame empty{3, 4, 5, {}};
    EXPECT_EQ(c.feed(serial_wire::encode(empty)), 1);
    EXPECT_EQ(c.frames, std::vector<WireFrame>{empty});
}

TEST(SerialDecoder, BufferOf2048TakesA2040BytePayloadButNot2041) {
    // A 2040-byte payload makes a 2047-byte body. The one place left matters, because the decoder
    // tests for a full buffer before it looks at the end delimiter.
    const WireFrame largest{9, 1, 2, random_bytes(2040, 3)};
    const WireFrame too_large{9, 1, 2, random_bytes(2041, 4)};

    Codec c;
    EXPECT_EQ(c.feed(serial_wire::encode(largest)), 1);
    EXPECT_EQ(c.frames, std::vector<WireFrame>{largest});
    expect_stats(c.stats, 0, 0, 0, 0);

    // The 2048-byte body fills the buffer, so its end delimiter finds no room;
    // that delimiter then opens a frame that the next start closes empty.
    Codec d;
    EXPECT_EQ(d.feed(serial_wire::encode(too_large)), 0);
    expect_stats(d.stats, 1, 0, 0, 0);
    EXPECT_EQ(d.feed(serial_wire::encode(kGood)), 1);
    EXPECT_EQ(d.frames, std::vector<WireFrame>{kGood});
    expect_stats(d.stats, 1, 0, 1, 0);
}

// The decoder moves ordinary bytes and escape pairs in runs. Fed one byte per
// call it cannot, so whatever a stream holds, both ways must deliver the same
// frames and count the same faults.
TEST(SerialDecoder, RunsDecodeLikeSingleBytes) {
    struct SmallCodec : SerialEncoderHandlerI {
        void on_frame(const Frame& frame) override {
            frames.push_back(WireFrame{frame.protocol, frame.src, frame.dst, Bytes(frame.data.begin(), frame.data.end())});
        }
        SliceAlloc<uint8_t, 1> out;
        // Holds bodies of up to 47 bytes, thus payloads of up to 40. Lengths are drawn from 0 to
        // 49, so both fitting and overflowing messages occur.
        SliceAlloc<uint8_t, 48> decoder_buffer;
        SerialEncoder encoder{out, decoder_buffer, *this};
        SerialEncoderErrorStats stats{};
        std::vector<WireFrame> frames;
    };

    std::mt19937 gen(11);
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE(round);
        // Messages around the buffer's size, some damaged, with noise between.
        Bytes stream;
        for (int m = 0; m < 6; ++m) {
            const size_t len = gen() % 50;
            WireFrame f{static_cast<uint8_t>(gen()), static_cast<uint8_t>(gen()), static_cast<uint8_t>(gen()), {}};
            for (size_t k = 0; k < len; ++k) {
                const uint32_t pick = gen() % 4;
                f.payload.push_back(pick == 0 ? 0x42 : pick == 1 ? 0x55 : static_cast<uint8_t>(gen()));
            }
            Bytes wire = serial_wire::encode(f);
            if (gen() % 3 == 0) {
                // The index runs from 1 to size - 2, so both delimiters survive this step. Half of
                // the changes plant an escape byte, which can spoil the byte after it.
                wire[1 + gen() % (wire.size() - 2)] = static_cast<uint8_t>(gen() % 2 == 0 ? 0x55 : gen());
            }
            if (gen() % 4 == 0) {
                // Keeps at least the start delimiter and drops at least the end delimiter, so the
                // next message begins while this one is still open.
                wire.resize(1 + gen() % (wire.size() - 1));
            }
            stream.insert(stream.end(), wire.begin(), wire.end());
            for (auto noise = static_cast<uint32_t>(gen() % 3); noise > 0; --noise) {
                stream.push_back(static_cast<uint8_t>(gen()));
            }
        }

        SmallCodec whole;
        SmallCodec single;
        whole.encoder.decode(ConstSlice<uint8_t>{stream.data(), stream.size()}, whole.stats);
        for (uint8_t b : stream) {
            // With a single byte per call the decoder cannot see a whole escape pair, so each pair
            // goes through the state machine and its pending flag.
            single.encoder.decode(ConstSlice<uint8_t>{&b, 1}, single.stats);
        }
        EXPECT_EQ(whole.frames, single.frames);
        EXPECT_EQ(whole.stats.decoder_buffer_overflow, single.stats.decoder_buffer_overflow);
        EXPECT_EQ(whole.stats.crc_not_match, single.stats.crc_not_match);
        EXPECT_EQ(whole.stats.msg_too_small, single.stats.msg_too_small);
        EXPECT_EQ(whole.stats.special_symbols, single.stats.special_symbols);
    }
}

}  // namespace
}  // namespace orvanta::net_device
