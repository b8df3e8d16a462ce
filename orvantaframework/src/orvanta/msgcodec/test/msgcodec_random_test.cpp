// Damaged input for the reader and the walker: cut payloads, flipped bytes,
// huge element counts and memory of every size. Input and memory are exact
// heap blocks, so under AddressSanitizer a single byte read or written outside
// them fails the test; the seeds are fixed so a failure repeats.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "orvanta/msgcodec/msgcodec.h"
#include "orvanta/msgcodec/test/schema_interpreter.h"
#include "orvanta/msgs/codec_test.h"

namespace {

namespace ct = orvanta::msgs::codec_test;

std::unique_ptr<uint8_t[]> exact_copy(const std::vector<uint8_t>& bytes) {
    std::unique_ptr<uint8_t[]> out(new uint8_t[bytes.size()]);
    if (!bytes.empty()) {
        memcpy(out.get(), bytes.data(), bytes.size());
    }
    return out;
}

void damage(std::vector<uint8_t>& payload, std::mt19937& rng) {
    static const uint32_t kHugeCounts[] = {0xFFFFFFFFu, 0x80000000u, 0x40000001u, 0x10000u, 255u};
    switch (rng() % 4) {
    case 0:
        payload.resize(rng() % (payload.size() + 1));
        break;
    case 1:
        for (uint32_t i = 0, n = 1 + rng() % 4; i < n && !payload.empty(); ++i) {
            payload[rng() % payload.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
        }
        break;
    case 2:
        if (payload.size() >= 4) {
            const uint32_t count = kHugeCounts[rng() % 5];
            memcpy(payload.data() + rng() % (payload.size() - 3), &count, 4);
        }
        break;
    default:
        break;
    }
}

template <msgcodec::Message T>
void read_damaged(uint32_t seed) {
    SCOPED_TRACE(T::METADATA.name);
    std::mt19937 rng(seed);
    for (int round = 0; round < 3000; ++round) {
        std::vector<uint8_t> payload;
        msgcodec_testing::random_payload(T::METADATA, rng, payload, 4);
        damage(payload, rng);
        const auto input = exact_copy(payload);

        const size_t capacity = rng() % 300;
        std::unique_ptr<uint8_t[]> storage(new uint8_t[capacity]);
        orvanta::Slice<uint8_t> memory{storage.get(), 0, capacity};

        T msg;
        if (!msg.read_payload(input.get(), payload.size(), memory)) {
            ASSERT_EQ(memory.len, 0u);
            continue;
        }
        ASSERT_LE(memory.len, capacity);
        // What was read writes back as the bytes it came from; the rest of a
        // longer payload was ignored.
        const size_t size = msg.payload_size();
        ASSERT_LE(size, payload.size());
        std::vector<uint8_t> written(size);
        ASSERT_EQ(msgcodec::serialize_payload(msg, written.data(), written.size()), static_cast<int>(size));
        ASSERT_TRUE(std::equal(written.begin(), written.end(), payload.begin()));
        ASSERT_EQ(msgcodec_testing::decode(T::METADATA, written.data(), written.size()), size);
    }
}

template <typename... T>
void read_all_damaged(msgcodec::TypeList<T...>) {
    uint32_t seed = 100;
    (read_damaged<T>(seed++), ...);
}

TEST(RandomInput, ReaderRefusesDamagedPayloadsCleanly) {
    read_all_damaged(ct::all_messages{});
}

TEST(RandomInput, WalkerDeliversOnlyWholeRecordsInsideTheBuffer) {
    std::mt19937 rng(7);
    for (int round = 0; round < 20000; ++round) {
        // Mostly plausible records, some with sizes that run far past the end.
        std::vector<uint8_t> bytes;
        const int records = static_cast<int>(rng() % 5);
        for (int i = 0; i < records; ++i) {
            uint32_t size = static_cast<uint32_t>(rng() % 12);
            if (rng() % 8 == 0) {
                size = static_cast<uint32_t>(rng());
            }
            bytes.push_back(static_cast<uint8_t>(rng()));
            bytes.insert(bytes.end(), reinterpret_cast<uint8_t*>(&size), reinterpret_cast<uint8_t*>(&size) + 4);
            bytes.insert(bytes.end(), std::min<size_t>(size, 12), 0x5A);
        }
        bytes.resize(rng() % (bytes.size() + 1));
        const auto buffer = exact_copy(bytes);

        size_t expected_at = 0;
        const size_t consumed =
            msgcodec::for_each_message(buffer.get(), bytes.size(), [&](const msgcodec::MessageInfo& info) {
                // Records tile the consumed bytes, each inside the buffer.
                ASSERT_EQ(info.data, buffer.get() + expected_at + msgcodec::HEADER_SIZE);
                ASSERT_LE(expected_at + msgcodec::HEADER_SIZE + info.size, bytes.size());
                expected_at += msgcodec::HEADER_SIZE + info.size;
            });
        ASSERT_EQ(consumed, expected_at);
        // The walk stops only where no further whole record starts.
        const size_t rest = bytes.size() - consumed;
        if (rest >= msgcodec::HEADER_SIZE) {
            uint32_t size = 0;
            memcpy(&size, buffer.get() + consumed + 1, 4);
            ASSERT_GT(size, rest - msgcodec::HEADER_SIZE);
        }
    }
}

}  // namespace
