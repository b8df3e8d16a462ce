/*
 * Checks how payloads are cut into CAN frames, how frames are put back together, and how a device
 * queues, sends and receives them. Frames come from an encoder or from a sending device, which
 * leaves them in the in-memory bus's `wire`; a test may reorder or damage them there, then feeds
 * them to a receiving device or a bare decoder and compares what comes out. A device's transfer
 * counter advances on each `send_raw`, refused or not, so expected identifiers depend on the order
 * of sends. Unfinished transfers stay in the receiver between feeds, which the stall and takeover
 * tests rely on.
 */
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orvanta/containers/checksum.h"
#include "orvanta/net_device_can/net_device_can_base.h"
#include "orvanta/net_device_can/test/can_test_support.h"

namespace orvanta::net_device {
namespace {

using test::capture_stdout;
using test::encode_all;
using test::feed;
using test::frame_of;
using test::MemCanBus;
using test::MemCanDevice;
using test::pattern;
using test::Recorder;

// Copies `len` bytes and leaves the padding out, so comparing two results checks length and
// content together.
std::vector<uint8_t> data_of(const CanFrame& f) { return std::vector<uint8_t>(f.data, f.data + f.len); }

// ---- wire layout ----

struct WireFrame {
    // The whole identifier with its fields in place: priority in bit 0, source from bit 1,
    // destination from bit 9, counter from bit 17, protocol or chunk index from bit 20, and the
    // multi-frame flag in bit 28.
    uint32_t id;
    std::vector<uint8_t> data;
};

// One transfer and the exact frames it must become. The expected values are literals, so a mistake
// shared by the encoder and the test's own arithmetic cannot hide here.
struct KnownAnswer {
    const char* name;
    uint8_t protocol, src, dst, counter, priority;
    std::vector<uint8_t> payload;
    std::vector<WireFrame> want;
};

// For the first row, protocol 1 gives 0x100000, destination 0x10 shifted by 9 gives 0x2000, source
// 5 shifted by 1 gives 0xA, and priority adds 1: 0x0010200B. With nine bytes, bit 28 is set and
// bits 20-27 hold the index 0, 1, 2 instead of the protocol, which moves to the header's last
// byte, after the length 09 00.
const KnownAnswer kKnownAnswers[] = {
    {"empty single frame", 1, 5, 0x10, 0, 1, {}, {{0x0010200B, {}}}},
    {"nine bytes", 1, 5, 0x10, 0, 1, {1, 2, 3, 4, 5, 6, 7, 8, 9},
     {{0x1000200B, {0x6A, 0xB1, 0x57, 0x44, 0x09, 0x00, 0x01}},
      {0x1010200B, {1, 2, 3, 4, 5, 6, 7, 8}},
      {0x1020200B, {9}}}},
    // Counter 7 and high priority: bits 17-19 all set, bit 0 clear.
    {"counter and priority", 0xFF, 0xFF, 0xFF, 7, 0, {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x11, 0x22},
     {{0x0FFFFFFE, {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x11, 0x22}}}},
};

TEST(CanEncoder, KnownAnswers) {
    for (const auto& c : kKnownAnswers) {
        SCOPED_TRACE(c.name);
        const Frame frame = frame_of(c.protocol, c.src, c.dst, c.payload);
        const auto frames = encode_all(frame, c.counter, c.priority);
        // Must stop the test on a mismatch, because the loop below indexes both lists by the same
        // `i`.
        ASSERT_EQ(frames.size(), c.want.size());
        for (size_t i = 0; i < frames.size(); ++i) {
            EXPECT_EQ(frames[i].id, c.want[i].id) << std::hex << frames[i].id;
            EXPECT_EQ(data_of(frames[i]), c.want[i].data) << "frame " << i;
        }
    }
}

// The CRC runs over the length, low byte first, then the protocol, then the payload. Length and
// protocol are therefore protected although they travel beside the CRC in the header.
TEST(CanEncoder, HeaderCrcCoversLengthProtocolAndPayload) {
    const auto payload = pattern(300);
    const auto frames = encode_all(frame_of(42, 1, 2, payload), 3);
    // 300 is 0x012C, so the two length bytes are 0x2C and 0x01. A length above 255 is needed to
    // show their order.
    const uint8_t head[3] = {300 & 0xFF, 300 >> 8, 42};
    // The inner call's result seeds the outer one, which continues the same CRC over the payload
    // without joining the two buffers.
    const uint32_t want = xcrc32(payload.data(), payload.size(), xcrc32(head, 3, 0));
    // Rebuilt by shifts, least significant byte first, so the check does not depend on the host's
    // byte order.
    const uint32_t got = uint32_t{frames[0].data[0]} | (uint32_t{frames[0].data[1]} << 8) |
                         (uint32_t{frames[0].data[2]} << 16) | (uint32_t{frames[0].data[3]} << 24);
    EXPECT_EQ(got, want);
    EXPECT_EQ(can_transfer_crc(42, payload.data(), 300), want);
}

// The layout written out byte by byte from the rules, independent of the
// encoder's word stores: identifier fields, then a single frame's payload,
// or the header (CRC and length least significant byte first, protocol) and
// the 8-byte chunks. Data bytes beyond the length are 0.
std::vector<CanFrame> plain_encoding(const Frame& frame, uint8_t counter, uint8_t priority) {
    const size_t n = frame.data.len;
    // The part of the identifier that all frames of a transfer share. Priority is cut to one bit
    // and the counter to three, so neither can spill into a neighbouring field.
    const uint32_t base = uint32_t{priority & 1u} | (uint32_t{frame.src} << 1) | (uint32_t{frame.dst} << 9) |
                          (uint32_t{counter & 7u} << 17);
    std::vector<CanFrame> out;
    // Up to 8 bytes travel without a header or CRC; an empty payload still produces one frame, of
    // length 0. The protocol sits in bits 20-27, where a multi-frame transfer keeps its index.
    if (n <= 8) {
        CanFrame f;
        f.id = base | (uint32_t{frame.protocol} << 20);
        f.len = static_cast<uint8_t>(n);
        for (size_t i = 0; i < n; ++i) {
            f.data[i] = frame.data.data[i];
        }
        out.push_back(f);
        return out;
    }
    const uint8_t head[3] = {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), frame.protocol};
    const uint32_t crc = xcrc32(frame.data.data, n, xcrc32(head, 3, 0));
    CanFrame header;
    // Index 0 belongs to the header, so bits 20-27 stay clear and only the multi-frame flag is
    // added.
    header.id = base | (1u << 28);
    header.len = 7;
    const uint8_t fields[7] = {static_cast<uint8_t>(crc),      static_cast<uint8_t>(crc >> 8),
                               static_cast<uint8_t>(crc >> 16), static_cast<uint8_t>(crc >> 24),
                               static_cast<uint8_t>(n),        static_cast<uint8_t>(n >> 8),
                               frame.protocol};
    for (size_t i = 0; i < 7; ++i) {
        header.data[i] = fields[i];
    }
    out.push_back(header);
    // Chunks count from 1 because the header is 0. For 17 bytes the offsets 0, 8 and 16 get
    // indices 1, 2 and 3, the last with one byte. The longest payload, 2040 bytes, ends at index
    // 255, the largest the 8-bit field can hold.
    for (size_t offset = 0, index = 1; offset < n; offset += 8, ++index) {
        CanFrame f;
        f.id = base | (1u << 28) | (static_cast<uint32_t>(index & 0xFF) << 20);
        f.len = static_cast<uint8_t>(std::min<size_t>(8, n - offset));
        for (size_t i = 0; i < f.len; ++i) {
            f.data[i] = frame.data.data[offset + i];
        }
        out.push_back(f);
    }
    return out;
}

// Compares the encoder with `plain_encoding` over short lengths, where single frames turn into
// multi-frame transfers, and over lengths around 256 and around the 2040-byte maximum.
TEST(CanEncoder, FramesMatchThePlainLayoutByteForByte) {
    std::vector<size_t> lengths;
    for (size_t len = 0; len <= 40; ++len) {
        lengths.push_back(len);
    }
    // 255 to 257 carry the length into its second byte. 2032 fills 254 chunks exactly, 2033 starts
    // the 255th, and 2040 fills that one too.
    for (size_t len : {255u, 256u, 257u, 1000u, 2031u, 2032u, 2033u, 2039u, 2040u}) {
        lengths.push_back(len);
    }
    uint8_t counter = 0;
    for (size_t len : lengths) {
        SCOPED_TRACE(len);
        const auto payload = pattern(len, static_cast<uint8_t>(len * 7));
        const uint8_t priority = static_cast<uint8_t>(len & 1);
        // Protocol and source wrap modulo 256 as the length grows: length 255 gives protocol 455 -
        // 256 = 199. The identifier fields thus vary from one transfer to the next.
        const Frame frame = frame_of(static_cast<uint8_t>(200 + len), static_cast<uint8_t>(len), 0xA5, payload);
        const auto got = encode_all(frame, counter, priority);
        const auto want = plain_encoding(frame, counter, priority);
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < got.size(); ++i) {
            ASSERT_EQ(got[i].id, want[i].id) << "frame " << i;
            ASSERT_EQ(got[i].len, want[i].len) << "frame " << i;
            // Compares all eight data bytes whatever `len` says, so the zero padding after a short
            // chunk is part of what must match.
            ASSERT_EQ(0, memcmp(got[i].data, want[i].data, CAN_DATA_MAX)) << "frame " << i;
        }
        counter = (counter + 1) & 7;
    }
}

// A payload length with the number of CAN frames it needs, header included, and the data length of
// the last one.
struct CountCase {
    size_t len;
    size_t frames;
    uint8_t last_len;
};

// Nine bytes already need three frames: a header, a full chunk and a one-byte chunk. 2040 bytes
// need 1 + 255 = 256. The count has to agree whether asked of an encoder, computed by
// `frames_needed` or found by draining the encoder.
TEST(CanEncoder, FrameCountsAndIndices) {
    const CountCase cases[] = {
        {0, 1, 0}, {1, 1, 1}, {8, 1, 8}, {9, 3, 1}, {15, 3, 7}, {16, 3, 8}, {17, 4, 1}, {2040, 256, 8}, {2033, 256, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.len);
        const auto payload = pattern(c.len);
        const Frame frame = frame_of(6, 1, 2, payload);
        CanEncoder encoder(frame, 2, 1);
        EXPECT_EQ(encoder.get_frames_number(), c.frames);
        EXPECT_EQ(CanEncoder::frames_needed(c.len), c.frames);
        std::vector<CanFrame> frames;
        while (!encoder.finished()) {
            frames.push_back(encoder.next());
            // Ends the loop if the encoder runs past its announced count, instead of letting the
            // list grow without bound.
            ASSERT_LE(frames.size(), c.frames);
        }
        ASSERT_EQ(frames.size(), c.frames);
        EXPECT_EQ(frames.back().len, c.last_len);
        // The first half of the condition skips single-frame transfers, whose bits 20-27 hold the
        // protocol rather than an index.
        for (size_t i = 0; c.frames > 1 && i < frames.size(); ++i) {
            EXPECT_TRUE(can_id_is_multi_frame(frames[i].id));
            EXPECT_EQ(can_id_index(frames[i].id), i);
            EXPECT_EQ(can_id_counter(frames[i].id), 2);
            // The header has 7 bytes, the final chunk what is left over, and the chunks between
            // them a full 8.
            EXPECT_EQ(frames[i].len, i == 0 ? 7 : (i + 1 == frames.size() ? c.last_len : 8));
        }
    }
}

// The filter expected for a destination and source pair. A set bit in `mask` is an identifier bit
// that has to match.
struct FilterCase {
    uint8_t dst, src;
    uint32_t id, mask;
};

// Source 255 stands for any source: the mask then covers bits 9-16 alone, as in 5 << 9 = 0xA00
// under 0x1FE00. Any other source, 0 included, widens the mask to bits 1-16. Destination 255 is
// not a wildcard but is matched as an ordinary value.
TEST(CanAcceptanceFilter, Layout) {
    const FilterCase cases[] = {
        {5, 255, 0xA00, 0x1FE00},
        {5, 16, 0xA20, 0x1FFFE},
        {255, 255, 0x1FE00, 0x1FE00},
        {0, 0, 0x0, 0x1FFFE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.dst) << " " << int(c.src));
        const CanAcceptanceFilter f = make_acceptance_filter(c.dst, c.src);
        EXPECT_EQ(f.id, c.id);
        EXPECT_EQ(f.mask, c.mask);
    }
    // The filters select on the addresses of real identifiers, whatever the
    // counter, protocol or priority.
    const auto passes = [](const CanAcceptanceFilter& f, uint32_t id) { return (id & f.mask) == (f.id & f.mask); };
    const std::vector<uint8_t> payload = {1, 2};
    // The identifiers differ in counter, and the second in priority as well, while the filters
    // must react to the two addresses alone.
    const uint32_t from16 = encode_all(frame_of(9, 16, 5, payload), 6)[0].id;
    const uint32_t from17 = encode_all(frame_of(9, 17, 5, payload), 1, 0)[0].id;
    const uint32_t to6 = encode_all(frame_of(9, 16, 6, payload), 0)[0].id;
    EXPECT_TRUE(passes(make_acceptance_filter(5, 16), from16));
    EXPECT_FALSE(passes(make_acceptance_filter(5, 16), from17));
    EXPECT_TRUE(passes(make_acceptance_filter(5, 255), from17));
    EXPECT_FALSE(passes(make_acceptance_filter(5, 255), to6));
}

// ---- sending and receiving over the in-memory bus ----

TEST(NetDeviceCanBase, RoundTripSizes) {
    // Sizes on both sides of the 8-byte chunk boundaries and up to the 2040-byte limit. There are
    // twelve of them, so the 3-bit counter wraps: the ninth transfer, 255 bytes, is back at 0.
    const size_t sizes[] = {0, 1, 7, 8, 9, 15, 16, 17, 255, 1000, 2039, 2040};
    MemCanBus bus;
    MemCanDevice<> tx(bus, 5);
    MemCanDevice<> rx(bus, 0x10);
    Recorder got;
    // Has to be set before any frame is fed, as the recorder is how the test sees deliveries.
    rx.set_handler(&got);
    uint8_t counter = 0;
    for (size_t len : sizes) {
        SCOPED_TRACE(len);
        // Both lists are emptied for each size, while the two devices live on, so counters and
        // error totals run across all sizes.
        bus.wire.clear();
        got.frames.clear();
        const auto payload = pattern(len, static_cast<uint8_t>(len));
        ASSERT_EQ(tx.send_raw(frame_of(18, 5, 0x10, payload)), 0);
        // `send_raw` hands its frames to the bus within the call when the bus accepts them, so
        // nothing stays in the ring.
        EXPECT_EQ(tx.queued(), 0u);
        ASSERT_EQ(bus.wire.size(), CanEncoder::frames_needed(len));
        // One counter value per transfer, shared by all its CAN frames.
        for (const auto& f : bus.wire) {
            EXPECT_EQ(can_id_counter(f.id), counter);
            EXPECT_EQ(f.id & 1, 1u);
        }
        counter = (counter + 1) & 7;
        feed(rx, bus.wire);
        ASSERT_EQ(got.frames.size(), 1u);
        EXPECT_EQ(got.frames[0].protocol, 18);
        EXPECT_EQ(got.frames[0].src, 5);
        EXPECT_EQ(got.frames[0].dst, 0x10);
        EXPECT_EQ(got.frames[0].bytes, payload);
    }
    const CanErrorStats stats = rx.get_stats();
    EXPECT_EQ(stats.decoder_crc_error + stats.decoder_overflow + stats.decoder_repetition, 0u);
}

// A rearrangement applied in place to the frames of one transfer; it neither adds nor removes any.
struct OrderCase {
    const char* name;
    std::function<void(std::vector<CanFrame>&)> reorder;
};

// The chunks of a longest transfer spread over the whole bitmap; in any order
// it comes out whole, once, when its last frame arrives.
const OrderCase kOrders[] = {
    {"as sent", [](auto&) {}},
    {"reversed", [](auto& w) { std::reverse(w.begin(), w.end()); }},
    {"header last", [](auto& w) { std::rotate(w.begin(), w.begin() + 1, w.end()); }},
    {"last chunk first", [](auto& w) { std::rotate(w.begin(), w.end() - 1, w.end()); }},
    {"a middle chunk last", [](auto& w) { std::rotate(w.begin() + 100, w.begin() + 101, w.end()); }},
    {"shuffled", [](auto& w) { std::shuffle(w.begin(), w.end(), std::mt19937(11)); }},
};

// Every frame but the last to arrive must report progress and the last must complete the transfer,
// whether it is the header or a chunk. The decoder therefore has to place chunks by index before
// it knows the total length.
TEST(CanDecoder, LongestTransferInAnyOrder) {
    const auto payload = pattern(CAN_PAYLOAD_MAX, 3);
    const auto sent = encode_all(frame_of(9, 5, 0x10, payload), 4);
    ASSERT_EQ(sent.size(), 256u);
    for (const auto& c : kOrders) {
        SCOPED_TRACE(c.name);
        auto wire = sent;
        c.reorder(wire);
        // Exactly 2040 bytes of room, so the last chunk ends flush with the end of the storage.
        std::vector<uint8_t> storage(CAN_PAYLOAD_MAX);
        CanDecoder decoder(Slice<uint8_t>{storage.data(), 0, storage.size()});
        Frame out;
        for (size_t i = 0; i + 1 < wire.size(); ++i) {
            ASSERT_EQ(decoder.decode(wire[i], out), CAN_DECODER_IN_PROGRESS) << "frame " << i;
        }
        ASSERT_EQ(decoder.decode(wire.back(), out), CAN_DECODER_FRAME_READY);
        EXPECT_EQ(std::vector<uint8_t>(out.data.begin(), out.data.end()), payload);
        EXPECT_EQ(out.protocol, 9);
        // Completion releases the decoder, which leaves it ready for another transfer.
        EXPECT_FALSE(decoder.is_used());
    }
}

// The device has address 5 but the frame says 0x33, and 0x33 is what reaches the wire: sending
// does not replace the source.
TEST(NetDeviceCanBase, SourceByteIsTheFramesNotTheDevices) {
    MemCanBus bus;
    MemCanDevice<> tx(bus, 5);
    const std::vector<uint8_t> payload = {1};
    ASSERT_EQ(tx.send_raw(frame_of(0, 0x33, 0x10, payload)), 0);
    EXPECT_EQ(can_id_src(bus.wire[0].id), 0x33);
}

// 2041 bytes would need a 256th chunk, which the 8-bit index cannot number. The refusal leaves
// ring and overflow count untouched, but the next transfer carries counter 1, since the refused
// one took 0.
TEST(NetDeviceCanBase, PayloadOver2040BytesIsRefusedAndUsesUpTheCounter) {
    MemCanBus bus;
    MemCanDevice<> tx(bus, 5);
    const auto big = pattern(2041);
    EXPECT_EQ(tx.send_raw(frame_of(1, 5, 9, big)), -1);
    EXPECT_TRUE(bus.wire.empty());
    EXPECT_EQ(tx.queued(), 0u);
    EXPECT_EQ(tx.get_stats().tx_buffer_overflow, 0u);
    const std::vector<uint8_t> small = {1};
    ASSERT_EQ(tx.send_raw(frame_of(1, 5, 9, small)), 0);
    ASSERT_EQ(bus.wire.size(), 1u);
    EXPECT_EQ(can_id_counter(bus.wire[0].id), 1);
}

// One kind of damage to a transfer on the wire and what the receiver must then show: deliveries,
// error counts and the exact console line. A missing chunk gives no error at all, because the
// transfer simply stays unfinished.
struct MishapCase {
    const char* name;
    std::function<void(std::vector<CanFrame>&)> mangle;
    size_t delivered;
    uint32_t crc_errors;
    uint32_t repetitions;
    const char* line;  // expected console output, "" for none
};

// A 20-byte transfer is four CAN frames: header, 8, 8 and 4 bytes.
const MishapCase kMishaps[] = {
    {"as sent", [](auto&) {}, 1, 0, 0, ""},
    {"reversed", [](auto& w) { std::reverse(w.begin(), w.end()); }, 1, 0, 0, ""},
    {"header last", [](auto& w) { std::rotate(w.begin(), w.begin() + 1, w.end()); }, 1, 0, 0, ""},
    {"shuffled", [](auto& w) { std::shuffle(w.begin(), w.end(), std::mt19937(7)); }, 1, 0, 0, ""},
    {"middle dropped", [](auto& w) { w.erase(w.begin() + 2); }, 0, 0, 0, ""},
    {"chunk repeated", [](auto& w) { w.insert(w.begin() + 2, w[1]); }, 0, 0, 1,
     "NetDeviceCan: ERROR decoding frame: 3, seq=0\n"},
    {"header repeated after the end", [](auto& w) { w.push_back(w[0]); }, 1, 0, 0, ""},
    {"data byte flipped", [](auto& w) { w[2].data[3] ^= 0x40; }, 0, 1, 0,
     "NetDeviceCan: ERROR decoding frame: 2, seq=0\n"},
    {"last chunk cut short", [](auto& w) { w[3].len = 3; }, 0, 1, 0, "NetDeviceCan: ERROR decoding frame: 2, seq=0\n"},
    {"header length changed", [](auto& w) { w[0].data[4] = 19; }, 0, 1, 0,
     "NetDeviceCan: ERROR decoding frame: 2, seq=0\n"},
    {"header cut short", [](auto& w) { w[0].len = 6; }, 0, 1, 0, "NetDeviceCan: ERROR decoding frame: 2, seq=0\n"},
    // Chunks past the header's length take their place in the buffer but are
    // not waited for, nor part of the frame.
    {"a chunk beyond the length", [](auto& w) {
         // A copy of the first chunk with its index field cleared and set to 5, placed right after
         // the header. A 20-byte transfer uses indices 1 to 3, so this one lies beyond its end.
         CanFrame extra = w[1];
         extra.id = (extra.id & ~(0xFFu << CAN_ID_INDEX_SHIFT)) | (5u << CAN_ID_INDEX_SHIFT);
         w.insert(w.begin() + 1, extra);
     }, 1, 0, 0, ""},
};

TEST(NetDeviceCanBase, BusMishaps) {
    for (const auto& c : kMishaps) {
        SCOPED_TRACE(c.name);
        // New devices for each case keep an unfinished transfer, a counter value or an error total
        // from leaking into the next; the expected `seq=0` depends on that.
        MemCanBus bus;
        MemCanDevice<> tx(bus, 5);
        MemCanDevice<> rx(bus, 0x10);
        Recorder got;
        rx.set_handler(&got);
        const auto payload = pattern(20);
        ASSERT_EQ(tx.send_raw(frame_of(7, 5, 0x10, payload)), 0);
        // The mangling functions index up to `w[3]`, so the frame count has to be settled before
        // they run.
        ASSERT_EQ(bus.wire.size(), 4u);
        c.mangle(bus.wire);
        const std::string out = capture_stdout([&] { feed(rx, bus.wire); });
        EXPECT_EQ(out, c.line);
        ASSERT_EQ(got.frames.size(), c.delivered);
        if (c.delivered) {
            EXPECT_EQ(got.frames[0].bytes, payload);
        }
        EXPECT_EQ(rx.get_stats().decoder_crc_error, c.crc_errors);
        EXPECT_EQ(rx.get_stats().decoder_repetition, c.repetitions);
    }
}

// With 16-byte slots, the third chunk of a 20-byte transfer would occupy offsets 16 to 19, past
// the end. That must produce one overflow, one console line and no delivery.
TEST(NetDeviceCanBase, DataBeyondTheReassemblyBufferIsAnOverflow) {
    MemCanBus bus;
    MemCanDevice<> tx(bus, 5);
    MemCanDevice<2, 16, 8> rx(bus, 0x10);
    Recorder got;
    rx.set_handler(&got);
    const auto payload = pattern(20);
    ASSERT_EQ(tx.send_raw(frame_of(7, 5, 0x10, payload)), 0);
    const std::string out = capture_stdout([&] { feed(rx, bus.wire); });
    EXPECT_EQ(out, "NetDeviceCan: ERROR decoding frame: 1, seq=0\n");
    EXPECT_TRUE(got.frames.empty());
    EXPECT_EQ(rx.get_stats().decoder_overflow, 1u);

    // 16 bytes fit exactly.
    bus.wire.clear();
    const auto fits = pattern(16);
    // Sent on the same devices, so it also shows that the receiver still works after an overflow.
    ASSERT_EQ(tx.send_raw(frame_of(7, 5, 0x10, fits)), 0);
    feed(rx, bus.wire);
    ASSERT_EQ(got.frames.size(), 1u);
    EXPECT_EQ(got.frames[0].bytes, fits);
}

// How far the second transfer's counter is ahead of the unfinished one, modulo 8, and whether the
// unfinished one must then be declared stalled.
struct StallCase {
    uint8_t ahead;  // counter distance of the second transfer
    bool stalled;
};

// An unfinished transfer is given up when the same source shows a counter 3, 4 or 5 ahead. At 1 or
// 2 ahead, and at 6 or 7, which modulo 8 equal 2 or 1 behind, the two may be overlapping and the
// older is left alone. The second transfer is delivered in every case.
TEST(NetDeviceCanBase, StalledTransferIsResetByOneThreeToFiveAhead) {
    const StallCase cases[] = {{1, false}, {2, false}, {3, true}, {4, true}, {5, true}, {6, false}, {7, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.ahead));
        MemCanBus bus;
        MemCanDevice<> rx(bus, 0x10);
        Recorder got;
        rx.set_handler(&got);
        const auto first = pattern(20, 1);
        const auto second = pattern(20, 2);
        const uint8_t c0 = 6;
        // Wraps in three bits: starting from 6, a distance of 3 gives 9 & 7 = 1.
        const uint8_t c1 = (c0 + c.ahead) & 7;
        auto lost = encode_all(frame_of(7, 5, 0x10, first), c0);
        // Removes the second of three chunks, so the first transfer can never complete.
        lost.erase(lost.begin() + 2);
        const auto later = encode_all(frame_of(7, 5, 0x10, second), c1);

        std::string out = capture_stdout([&] {
            feed(rx, lost);
            feed(rx, later);
        });
        ASSERT_EQ(got.frames.size(), 1u);
        EXPECT_EQ(got.frames[0].bytes, second);
        EXPECT_EQ(rx.get_stats().stalled_receivers, c.stalled ? 1u : 0u);
        const std::string line = "NetDeviceCanBase: WARNING: stall receiver for addr=0x05, resetting decoder, last_seq=6, seq=" +
                                 std::to_string(c1) + "\n";
        EXPECT_EQ(out, c.stalled ? line : "");
    }
}

// Source 6 uses counter 4 against source 5's 0, a distance that would be a stall within one
// source. Counters are compared per source, so the first transfer survives and completes after the
// other.
TEST(NetDeviceCanBase, StallOfAnotherSourceIsNotTouched) {
    MemCanBus bus;
    MemCanDevice<> rx(bus, 0x10);
    Recorder got;
    rx.set_handler(&got);
    const auto a = pattern(20, 1);
    auto from_a = encode_all(frame_of(7, 5, 0x10, a), 0);
    const auto from_b = encode_all(frame_of(7, 6, 0x10, pattern(20, 2)), 4);
    feed(rx, {from_a[0], from_a[1]});
    feed(rx, from_b);
    feed(rx, {from_a[2], from_a[3]});
    ASSERT_EQ(got.frames.size(), 2u);
    EXPECT_EQ(got.frames[1].bytes, a);
    EXPECT_EQ(rx.get_stats().stalled_receivers, 0u);
}

// Counters 0 and 1 from one source must be kept in separate slots. The distances seen are 1 and 7,
// neither of which counts as a stall.
TEST(NetDeviceCanBase, TwoTransfersFromOneSourceSideBySide) {
    MemCanBus bus;
    MemCanDevice<> tx(bus, 5);
    MemCanDevice<> rx(bus, 0x10);
    Recorder got;
    rx.set_handler(&got);
    const auto a = pattern(30, 1);
    const auto b = pattern(25, 2);
    ASSERT_EQ(tx.send_raw(frame_of(1, 5, 0x10, a)), 0);
    const std::vector<CanFrame> wire_a = bus.wire;
    bus.wire.clear();
    ASSERT_EQ(tx.send_raw(frame_of(2, 5, 0x10, b)), 0);
    const std::vector<CanFrame> wire_b = bus.wire;
    ASSERT_EQ(wire_a.size(), 5u);
    ASSERT_EQ(wire_b.size(), 5u);
    // Interleaved: b's frames arrive between a's, b finishes first.
    std::vector<CanFrame> mixed;
    // Frame `i` of `b` goes ahead of frame `i` of `a`, so `b` completes on the ninth frame and `a`
    // on the tenth.
    for (size_t i = 0; i < 5; ++i) {
        mixed.push_back(wire_b[i]);
        mixed.push_back(wire_a[i]);
    }
    feed(rx, mixed);
    ASSERT_EQ(got.frames.size(), 2u);
    EXPECT_EQ(got.frames[0].protocol, 2);
    EXPECT_EQ(got.frames[0].bytes, b);
    EXPECT_EQ(got.frames[1].protocol, 1);
    EXPECT_EQ(got.frames[1].bytes, a);
    const CanErrorStats stats = rx.get_stats();
    EXPECT_EQ(stats.stalled_receivers + stats.receivers_overwritten + stats.decoder_repetition, 0u);
}

// With all 16 slots busy, a new transfer takes the slot whose last progress is oldest, not the one
// opened first: source 1 started earliest but keeps its slot because it received a chunk since.
TEST(NetDeviceCanBase, FullReceiversGiveTheLeastRecentlyProgressedOneAway) {
    MemCanBus bus;
    MemCanDevice<> rx(bus, 0x10);
    Recorder got;
    rx.set_handler(&got);
    // Sixteen 30-byte transfers (five frames each), one per source 1..16.
    std::vector<std::vector<CanFrame>> transfers;
    // Seeding the payload with the source makes each one different, so bytes landing in the wrong
    // slot would show up in the comparison below.
    for (uint8_t src = 1; src <= 16; ++src) {
        transfers.push_back(encode_all(frame_of(3, src, 0x10, pattern(30, src)), 0));
    }
    for (auto& t : transfers) {
        rx.handle_can_frame(t[0]);
    }
    // Every transfer but source 7's makes progress, so 7's slot is the oldest.
    for (size_t i = 0; i < transfers.size(); ++i) {
        if (i != 6) {
            rx.handle_can_frame(transfers[i][1]);
        }
    }
    const auto newcomer = encode_all(frame_of(3, 0x63, 0x10, pattern(30, 0x63)), 0);
    const std::string out = capture_stdout([&] { rx.handle_can_frame(newcomer[0]); });
    EXPECT_EQ(out, "NetDeviceCan: WARNING: overwriting receiver for addr=0x63\n");
    EXPECT_EQ(rx.get_stats().receivers_overwritten, 1u);

    // The fifteen survivors complete; then so does the newcomer.
    for (size_t i = 0; i < transfers.size(); ++i) {
        // Source 7's remaining chunks are held back, since its slot now belongs to the newcomer.
        if (i != 6) {
            feed(rx, {transfers[i].begin() + 2, transfers[i].end()});
        }
    }
    ASSERT_EQ(got.frames.size(), 15u);
    for (const auto& r : got.frames) {
        EXPECT_NE(r.src, 7);
        EXPECT_EQ(r.bytes, pattern(30, r.src));
    }
    // Starts at the first chunk because the header was already delivered when the slot was taken
    // over.
    feed(rx, {newcomer.begin() + 1, newcomer.end()});
    ASSERT_EQ(got.frames.size(), 16u);
    EXPECT_EQ(got.frames.back().src, 0x63);
    EXPECT_EQ(rx.get_stats().receivers_overwritten, 1u);
}

// Headers alone occupy all 16 slots. Single frames must still be delivered at once and without
// evicting anything, which the later completion of all sixteen transfers confirms: 3 + 16 = 19
// deliveries.
TEST(NetDeviceCanBase, SingleFramesLeaveTheReceiversAlone) {
    MemCanBus bus;
    MemCanDevice<> rx(bus, 0x10);
    Recorder got;
    rx.set_handler(&got);
    std::vector<std::vector<CanFrame>> transfers;
    for (uint8_t src = 1; src <= 16; ++src) {
        transfers.push_back(encode_all(frame_of(3, src, 0x10, pattern(12, src)), 0));
        rx.handle_can_frame(transfers.back()[0]);
    }
    const std::vector<uint8_t> small = {9, 8, 7};
    for (uint8_t src = 40; src < 43; ++src) {
        feed(rx, encode_all(frame_of(4, src, 0x10, small), 0));
    }
    ASSERT_EQ(got.frames.size(), 3u);
    EXPECT_EQ(got.frames[2].src, 42);
    EXPECT_EQ(got.frames[2].bytes, small);
    for (auto& t : transfers) {
        feed(rx, {t.begin() + 1, t.end()});
    }
    EXPECT_EQ(got.frames.size(), 19u);
    EXPECT_EQ(rx.get_stats().receivers_overwritten, 0u);
}

// A device at 0x10 must not hand over a transfer for 0x11, nor keep a slot for it once its last
// chunk is in. A broadcast transfer is delivered.
TEST(NetDeviceCanBase, TransferForAnotherNodeIsReassembledThenDropped) {
    MemCanBus bus;
    MemCanDevice<> rx(bus, 0x10);
    Recorder got;
    rx.set_handler(&got);
    feed(rx, encode_all(frame_of(3, 5, 0x11, pattern(40)), 0));
    EXPECT_TRUE(got.frames.empty());
    // Its slot is free again: sixteen more transfers fit without a takeover.
    for (uint8_t src = 1; src <= 16; ++src) {
        rx.handle_can_frame(encode_all(frame_of(3, src, 0x10, pattern(12, src)), 1)[0]);
    }
    // Has to be read before the broadcast below, which arrives while all sixteen slots are held
    // and so needs one taken over.
    EXPECT_EQ(rx.get_stats().receivers_overwritten, 0u);
    feed(rx, encode_all(frame_of(3, 5, MESSAGE_ADDR_BROADCAST, pattern(40)), 2));
    ASSERT_EQ(got.frames.size(), 1u);
    EXPECT_EQ(got.frames[0].dst, MESSAGE_ADDR_BROADCAST);
}

// A transfer enters the ring whole or not at all. With 510 of 512 places used, the three frames of
// a 9-byte payload are refused and the queue stays at 510, with one overflow counted.
TEST(NetDeviceCanBase, RingWithRoomForTwoRefusesAThreeFrameTransfer) {
    MemCanBus bus;
    bus.limit = 0;  // the medium takes nothing: every frame stays queued
    MemCanDevice<> tx(bus, 5);
    const std::vector<uint8_t> one = {1};
    for (int i = 0; i < 510; ++i) {
        // Sending succeeds even though the bus takes nothing: being queued is enough for a return
        // of 0.
        ASSERT_EQ(tx.send_raw(frame_of(0, 5, 9, one)), 0) << i;
    }
    EXPECT_EQ(tx.queued(), 510u);
    const auto nine = pattern(9);
    EXPECT_EQ(tx.send_raw(frame_of(0, 5, 9, nine)), -1);
    EXPECT_EQ(tx.queued(), 510u);
    EXPECT_EQ(tx.get_stats().tx_buffer_overflow, 1u);
    // Two single frames still fit; the refused transfer used up counter 6.
    const std::vector<uint8_t> two = {2};
    EXPECT_EQ(tx.send_raw(frame_of(0, 5, 9, two)), 0);
    EXPECT_EQ(tx.send_raw(frame_of(0, 5, 9, two)), 0);
    // The ring is now at 512, so even a single frame is refused and counted.
    EXPECT_EQ(tx.send_raw(frame_of(0, 5, 9, two)), -1);
    EXPECT_EQ(tx.get_stats().tx_buffer_overflow, 2u);

    bus.limit = 10000;
    tx.do_write();
    EXPECT_EQ(tx.queued(), 0u);
    ASSERT_EQ(bus.wire.size(), 512u);
    EXPECT_EQ(can_id_counter(bus.wire[509].id), 509 % 8);
    // The 510 accepted sends used counters up to 509 % 8 = 5, and the refused one took 6, so the
    // next frame on the wire carries 7.
    EXPECT_EQ(can_id_counter(bus.wire[510].id), 511 % 8);
    EXPECT_EQ(data_of(bus.wire[510]), two);
    for (const auto& f : bus.wire) {
        EXPECT_FALSE(can_id_is_multi_frame(f.id));
    }
}

// The bus takes two of `a`'s five frames, leaving three in the ring, and `b` adds a fourth. When
// the bus has room again, the rest of `a` must go out before `b`, with nothing lost or sent twice.
TEST(NetDeviceCanBase, PartlyWrittenTransferLeavesInOrderLater) {
    MemCanBus bus;
    bus.limit = 2;
    MemCanDevice<> tx(bus, 5);
    MemCanDevice<> rx(bus, 0x10);
    Recorder got;
    rx.set_handler(&got);
    const auto a = pattern(30, 1);
    const std::vector<uint8_t> b = {4, 5};
    ASSERT_EQ(tx.send_raw(frame_of(1, 5, 0x10, a)), 0);
    ASSERT_EQ(tx.send_raw(frame_of(2, 5, 0x10, b)), 0);
    EXPECT_EQ(bus.wire.size(), 2u);
    EXPECT_EQ(tx.queued(), 4u);
    bus.limit = 100;
    tx.do_write();
    EXPECT_EQ(tx.queued(), 0u);
    feed(rx, bus.wire);
    ASSERT_EQ(got.frames.size(), 2u);
    EXPECT_EQ(got.frames[0].bytes, a);
    EXPECT_EQ(got.frames[1].bytes, b);
}

// A device built without a high-priority ring refuses `send_raw_highprio`. With one, its frames
// leave before normal frames that were queued earlier, and carry 0 in identifier bit 0 where
// normal ones carry 1.
TEST(NetDeviceCanBase, HighPriorityRingLeavesFirst) {
    MemCanBus bus;
    MemCanDevice<> plain(bus, 5);
    const std::vector<uint8_t> one = {1};
    EXPECT_EQ(plain.send_raw_highprio(frame_of(0, 5, 9, one)), -1);

    bus.limit = 0;
    MemCanDevice<> tx(bus, 5, true);
    const std::vector<uint8_t> normal = {0x11};
    const std::vector<uint8_t> urgent = {0x22};
    // Queued first on purpose, so that its last place on the wire can only come from the priority
    // of the other ring.
    ASSERT_EQ(tx.send_raw(frame_of(0, 5, 9, normal)), 0);
    ASSERT_EQ(tx.send_raw_highprio(frame_of(0, 5, 9, urgent)), 0);
    ASSERT_EQ(tx.send_raw_highprio(frame_of(0, 5, 9, urgent)), 0);
    // Room for one frame: the high ring is not emptied, so the normal ring waits.
    bus.limit = 1;
    tx.do_write();
    EXPECT_EQ(tx.queued_highprio(), 1u);
    EXPECT_EQ(tx.queued(), 1u);
    bus.limit = 10;
    tx.do_write();
    ASSERT_EQ(bus.wire.size(), 3u);
    EXPECT_EQ(data_of(bus.wire[0]), urgent);
    EXPECT_EQ(bus.wire[0].id & 1, 0u);
    EXPECT_EQ(data_of(bus.wire[1]), urgent);
    EXPECT_EQ(data_of(bus.wire[2]), normal);
    EXPECT_EQ(bus.wire[2].id & 1, 1u);
    // Refusing a transfer that does not fit the 8-frame high ring.
    bus.limit = 3;
    EXPECT_EQ(tx.send_raw_highprio(frame_of(0, 5, 9, pattern(100))), -1);
    EXPECT_EQ(tx.get_stats().tx_buffer_overflow, 1u);
}

// A bare decoder does not compare addresses: a single frame from source 6 is decoded even though a
// transfer from source 5 is open. It also discards that transfer, so the full sequence, header
// included, can be replayed without counting as repeated.
TEST(CanDecoder, SingleFrameResetsAnUnfinishedTransfer) {
    uint8_t storage[64];
    CanDecoder decoder(Slice<uint8_t>{storage, 0, sizeof(storage)});
    const auto payload = pattern(20);
    const auto frames = encode_all(frame_of(7, 5, 0x10, payload), 0);
    Frame out;
    EXPECT_EQ(decoder.decode(frames[0], out), CAN_DECODER_IN_PROGRESS);
    EXPECT_TRUE(decoder.is_used());
    const std::vector<uint8_t> small = {1, 2};
    const auto single = encode_all(frame_of(4, 6, 7, small), 0);
    EXPECT_EQ(decoder.decode(single[0], out), CAN_DECODER_FRAME_READY);
    EXPECT_FALSE(decoder.is_used());
    EXPECT_EQ(out.protocol, 4);
    EXPECT_EQ(out.src, 6);
    EXPECT_EQ(out.dst, 7);
    EXPECT_EQ(std::vector<uint8_t>(out.data.begin(), out.data.end()), small);
    // The whole transfer again, from the start.
    for (size_t i = 0; i + 1 < frames.size(); ++i) {
        EXPECT_EQ(decoder.decode(frames[i], out), CAN_DECODER_IN_PROGRESS);
    }
    EXPECT_EQ(decoder.decode(frames.back(), out), CAN_DECODER_FRAME_READY);
    EXPECT_EQ(std::vector<uint8_t>(out.data.begin(), out.data.end()), payload);
}

}  // namespace
}  // namespace orvanta::net_device
