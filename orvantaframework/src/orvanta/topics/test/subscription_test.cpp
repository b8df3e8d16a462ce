/*
 * Exercises the topic readers with gtest, on one thread: typed and raw subscriptions, and once a
 * group subscription. The tests build their own topics, put messages in and read them back through
 * one or more readers. What a reader has taken lives in its own last revision and time stamp, not
 * in the topic, so the tests look at those two values to tell a message that was taken but not
 * delivered from one that never came. Two tables drive the freshness check and the payloads that
 * do not deserialise.
 */
#include <chrono>
#include <cstdint>
#include <cstring>

#include <gtest/gtest.h>

#include "orvanta/containers/slice.h"
#include "orvanta/topics/subscription.h"
#include "orvanta/topics/topic.h"
#include "test_messages.h"

namespace {

using orvanta::ConstSlice;
using orvanta::RawSubscription;
using orvanta::Slice;
using orvanta::SliceAlloc;
using orvanta::Subscription;
using orvanta::Topic;
using topics_test::Blob;
using topics_test::make_blob;
using topics_test::Sample;

// One call of is_valid(now, timeout) on a reader whose last stamp is `timestamp`, with the answer
// expected.
struct ValidCase {
    const char* name;
    int64_t timestamp;
    int64_t now;
    int64_t timeout;
    bool want;
};

// A stamp must be positive as well as recent: with stamp 0 and now -5 the age is -5, inside the
// time-out, and only the sign test rejects it. In the last row the age is 4000, while timestamp +
// timeout would overflow int64_t.
const ValidCase kValidCases[] = {
    {"no message taken", 0, 0, 1000000, false},
    {"no message taken, any time-out", 0, -5, 1000000000, false},
    {"exactly at the end of the window", 1000, 1500, 500, true},
    {"one past the window", 1000, 1501, 500, false},
    {"inside the window", 1000, 1200, 500, true},
    {"negative stamp", -10, -10, 5, false},
    {"time-out without limit", 1000, 5000, INT64_MAX, true},
};

TEST(TopicSubscription, IsValidNeedsAStampWithinTheWindow) {
    Topic<Sample, 1, 0> topic("VALID", -1, 0, false);
    Subscription<Topic<Sample, 1, 0>> sub(&topic);
    for (const auto& c : kValidCases) {
        SCOPED_TRACE(c.name);
        // get_timestamp returns a reference to the reader's own state, so a stamp can be planted
        // without publishing anything.
        sub.get_timestamp() = c.timestamp;
        EXPECT_EQ(sub.is_valid(c.now, c.timeout), c.want);
    }
}

// check() compares revisions and takes nothing; update() is what moves the reader on, so the
// second update finds nothing new.
TEST(TopicSubscription, CheckSeesUntakenMessagesOnly) {
    Topic<Sample, 1, 0> topic("CHECK", -1, 0, false);
    Subscription<Topic<Sample, 1, 0>> sub(&topic);
    EXPECT_FALSE(sub.check());
    topic.publish(Sample{1, 1});
    EXPECT_TRUE(sub.check());
    Sample msg;
    ASSERT_TRUE(sub.update(msg));
    EXPECT_FALSE(sub.check());
    EXPECT_FALSE(sub.update(msg));
}

TEST(TopicSubscription, ResetTakesTheNewestAgainOrTheOldestRetainedWhenQueued) {
    Topic<Sample, 4, 0> topic("RESET", -1, 0, false);
    // Six messages into four slots leave 3 to 6: the newest is 6 and the oldest retained is 3.
    for (uint64_t i = 1; i <= 6; ++i) {
        topic.publish(Sample{i, 0});
    }
    Subscription<Topic<Sample, 4, 0>> newest(&topic);
    Subscription<Topic<Sample, 4, 0>> queued(&topic, true);
    Sample msg;
    ASSERT_TRUE(newest.update(msg));
    EXPECT_EQ(msg.seq, 6u);
    ASSERT_TRUE(queued.update(msg));
    EXPECT_EQ(msg.seq, 3u);
    newest.reset();
    queued.reset();
    EXPECT_EQ(newest.get_last_revision(), 0u);
    EXPECT_EQ(newest.get_timestamp(), 0);
    ASSERT_TRUE(newest.update(msg));
    EXPECT_EQ(msg.seq, 6u);
    ASSERT_TRUE(queued.update(msg));
    EXPECT_EQ(msg.seq, 3u);
}

TEST(TopicSubscription, QueuedReaderTakesEveryRetainedMessageInOrder) {
    Topic<Sample, 4, 0> topic("QUEUED", -1, 0, false);
    // The reader exists before the first publication, yet it still misses what was overwritten: of
    // ten messages the four slots keep 7 to 10.
    Subscription sub(&topic, true);  // deduced as Subscription<Topic<Sample, 4, 0>>
    Sample msg;
    for (uint64_t i = 1; i <= 10; ++i) {
        topic.publish(Sample{i, static_cast<int32_t>(i * 10)}, static_cast<int64_t>(i));
    }
    for (uint64_t want = 7; want <= 10; ++want) {
        ASSERT_TRUE(sub.update(msg));
        EXPECT_EQ(msg.seq, want);
        EXPECT_EQ(msg.value, static_cast<int32_t>(want * 10));
        EXPECT_EQ(sub.get_last_revision(), want);
        EXPECT_EQ(sub.get_timestamp(), static_cast<int64_t>(want));
    }
    EXPECT_FALSE(sub.update(msg));
}

TEST(TopicSubscription, VariableContentsLandInTheReadersOwnStorage) {
    Topic<Blob, 1, 16> topic("BLOB", -1, 0, false);
    Subscription<Topic<Blob, 1, 16>> sub(&topic);
    // Sixteen bytes fill the topic's M exactly, the largest contents it is declared for.
    uint8_t first[16];
    for (int i = 0; i < 16; ++i) {
        first[i] = static_cast<uint8_t>(i + 1);
    }
    topic.publish(make_blob(3, first, 16));
    Blob msg;
    ASSERT_TRUE(sub.update(msg));
    EXPECT_EQ(msg.protocol, 3);
    ASSERT_EQ(msg.data.len, 16u);
    EXPECT_EQ(memcmp(msg.data.data, first, 16), 0);
    EXPECT_FALSE(msg.data.data >= topic.buffer.data && msg.data.data < topic.buffer.data + topic.buffer.len)
        << "the message points into the topic's buffer";

    // A later publication does not change what the reader took.
    uint8_t second[2] = {0xAA, 0xBB};
    topic.publish(make_blob(4, second, 2));
    EXPECT_EQ(msg.data[0], 1);
    // Each read empties the reader's storage first, so this one replaces the 16 bytes above and
    // the old contents of `msg` are no longer valid.
    ASSERT_TRUE(sub.update(msg));
    ASSERT_EQ(msg.data.len, 2u);
    EXPECT_EQ(msg.data[1], 0xBB);
}

// A sample is 12 bytes on the wire but a padded 16-byte structure in memory:
// every list that fits the topic must still fit its readers.
TEST(TopicSubscription, ReadersHoldAFullListOfElementsLargerInMemory) {
    using orvanta::TopicsGroup;
    using topics_test::Samples;
    // Eight samples take 96 bytes on the wire and 128 in memory, so storage of only M bytes could
    // not hold them.
    constexpr size_t kCount = 8;
    Topic<Samples, 1, kCount * 12> topic("SAMPLES", -1, 0, false);
    TopicsGroup<Samples, 1, kCount * 12> group("SAMPLES", 1000000);
    Topic<Samples, 1, kCount * 12> member(group, 0, 0);
    Sample items[kCount];
    for (size_t i = 0; i < kCount; ++i) {
        items[i] = Sample{i + 1, -static_cast<int32_t>(i)};
    }
    Samples list;
    list.items = {items, kCount};
    topic.publish(list);
    member.publish(list);
    // Shows that the topic accepted the list, so a failure below lies with the reader.
    ASSERT_EQ(topic.revision, 1u);

    Subscription<Topic<Samples, 1, kCount * 12>> reader(&topic);
    Samples got;
    ASSERT_TRUE(reader.update(got));
    EXPECT_TRUE(got == list);

    // The group reader has storage of its own, sized separately from the topic reader's, so it
    // needs its own check.
    orvanta::GroupSubscription<TopicsGroup<Samples, 1, kCount * 12>> group_reader(&group);
    Samples from_group;
    ASSERT_TRUE(group_reader.update(from_group));
    EXPECT_TRUE(from_group == list);
}

struct BadPayloadCase {
    const char* name;
    std::vector<uint8_t> bytes;
};

// The fixed part is 5 bytes, one for the protocol and four for the count, so 4 bytes are too few.
// The second row announces 3 bytes and carries 2; the third announces 4294967295 and carries none.
const BadPayloadCase kBadPayloads[] = {
    {"shorter than the fixed part", {1, 2, 3, 4}},
    {"count past the end of the payload", {1, 3, 0, 0, 0, 0xAA, 0xBB}},
    {"huge count", {1, 0xFF, 0xFF, 0xFF, 0xFF}},
};

TEST(TopicSubscription, AMessageThatDoesNotDeserialiseCountsAsTaken) {
    for (const auto& c : kBadPayloads) {
        SCOPED_TRACE(c.name);
        Topic<Blob, 4, 16> topic("BAD", -1, 0, false);
        // Queued, so that the bad message is read first; a reader of the newest would skip
        // straight to the good one.
        Subscription<Topic<Blob, 4, 16>> sub(&topic, true);
        {
            // The bytes are stored directly, bypassing the serialiser, and the caller holds the
            // topic's mutex for it.
            std::lock_guard<orvanta::Mutex> lock(topic.mutex);
            topic.put_raw_update(ConstSlice<uint8_t>{c.bytes.data(), c.bytes.size()}, 10);
        }
        uint8_t data[1] = {5};
        topic.publish(make_blob(9, data, 1));
        Blob msg;
        EXPECT_FALSE(sub.update(msg));
        // The revision advances before the payload is deserialised, so the failed read is not
        // repeated.
        EXPECT_EQ(sub.get_last_revision(), 1u);
        ASSERT_TRUE(sub.update(msg));
        EXPECT_EQ(msg.protocol, 9);
        EXPECT_EQ(sub.get_last_revision(), 2u);
    }
}

TEST(TopicSubscription, RawReaderCopiesTheStoredBytes) {
    Topic<Sample, 2, 0> topic("RAW", -1, 0, false);
    topic.publish(Sample{0x0102030405060708, -1}, 42);
    RawSubscription raw(&topic);
    SliceAlloc<uint8_t, 12> out;
    ASSERT_TRUE(raw.update(out));
    ASSERT_EQ(out.len, 12u);
    // The stored form is little-endian without padding: eight bytes of seq from 0x08 up to 0x01,
    // then four bytes of value, all 0xFF for -1.
    EXPECT_EQ(out[0], 0x08);
    EXPECT_EQ(out[7], 0x01);
    EXPECT_EQ(out[8], 0xFF);
    EXPECT_EQ(raw.get_timestamp(), 42);
    EXPECT_FALSE(raw.check());

    // A buffer too small for the message: nothing copied, message taken.
    topic.publish(Sample{1, 1});
    // One byte short of the 12 that a sample takes.
    SliceAlloc<uint8_t, 11> small;
    EXPECT_FALSE(raw.update(small));
    EXPECT_EQ(small.len, 0u);
    EXPECT_FALSE(raw.check());
}

TEST(TopicSubscription, WaitReturnsAtOnceWhenSomethingIsUnread) {
    Topic<Sample, 1, 0> topic("WAIT", -1, 0, false);
    topic.publish(Sample{5, 0});
    // Each reader counts for itself, so a single publication is new to all three.
    Subscription<Topic<Sample, 1, 0>> a(&topic);
    Subscription<Topic<Sample, 1, 0>> b(&topic);
    Subscription<Topic<Sample, 1, 0>> c(&topic);
    Sample msg;
    EXPECT_TRUE(a.wait(msg));
    // A read is tried before the deadline is looked at, so even a zero time-out delivers a waiting
    // message.
    EXPECT_TRUE(b.wait(msg, 0));
    EXPECT_TRUE(c.wait(msg, 1000000));
    EXPECT_EQ(msg.seq, 5u);
    // Nothing new: a zero time-out is a single attempt.
    EXPECT_FALSE(c.wait(msg, 0));
}

TEST(TopicSubscription, TimedWaitOnASilentTopicEndsAfterItsTimeout) {
    Topic<Sample, 1, 0> topic("SILENT", -1, 0, false);
    Subscription<Topic<Sample, 1, 0>> sub(&topic);
    Sample msg;
    // Taken before the reader sets its deadline on the same clock, so the lower bound below is
    // exact; the upper one is loose to allow for a busy machine.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(sub.wait(msg, 500000));
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::microseconds(500000));
    EXPECT_LT(waited, std::chrono::seconds(10));
    EXPECT_EQ(sub.get_last_revision(), 0u);
}

}  // namespace
