/*
 * Drives one topic at a time: its ring of retained messages, the publish path, the listener list
 * and the raw write. A stored message raises the revision by one and takes the next ring slot,
 * while a reader carries its own last revision, which decides what it gets next. A published
 * message too big for its slot leaves the ring as it was but still runs listeners and wakes
 * waiters. Tests that look into ring entries or write raw data beside another thread hold the
 * topic's mutex themselves, and threads hand results over through atomics or a join.
 */
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "orvanta/topics/subscription.h"
#include "orvanta/topics/topic.h"
#include "support/capture_stdout.h"
#include "test_messages.h"

namespace {

using orvanta::ConstSlice;
using orvanta::Topic;
using orvanta::TopicBase;
using topics_test::Blob;
using topics_test::make_blob;
using topics_test::Sample;
using topics_test::Text;

// A topic of runtime depth over plain storage, to drive the read primitive
// with any ring size.
struct RawTopic {
    // A message takes 8 bytes here, so depth entries share depth * 8 bytes of storage. The final
    // false keeps the topic out of the process-wide list.
    explicit RawTopic(size_t depth)
        : entries(depth, TopicBase::MessageEntry{}),
          buffer(depth * 8, 0),
          topic(Sample::METADATA, 8, entries.data(), depth, buffer.data(), buffer.size(), "RAW", -1, 0, false) {}

    // Stores revision r with the payload r and the time stamp 1000 + r.
    void fill(uint64_t count) {
        // Revisions start at 1, because 0 is the position of a reader that has seen nothing. No
        // lock is taken, as the test using this runs on one thread.
        for (uint64_t r = 1; r <= count; ++r) {
            uint8_t bytes[8];
            msgcodec::store(bytes, r);
            const int64_t stamp = static_cast<int64_t>(1000 + r);
            topic.put_raw_update(ConstSlice<uint8_t>{bytes, sizeof(bytes)}, stamp);
        }
    }

    // The topic is built from pointers into entries and buffer, so both must be declared before
    // it: they are then constructed first and destroyed last. Resizing either one later would
    // leave the topic with stale pointers.
    std::vector<TopicBase::MessageEntry> entries;
    std::vector<uint8_t> buffer;
    TopicBase topic;
};

// start is the revision the reader has read last, and want lists the revisions it must get, in
// order, before the topic has nothing more for it.
struct ReadCase {
    const char* name;
    size_t depth;
    uint64_t published;
    uint64_t start;
    bool queued;
    std::vector<uint64_t> want;
    uint64_t lost;  // messages a queued reader lost to the ring, said in a line
};

// A ring of depth d holds the last d revisions: after ten messages a ring of four holds 7 to 10. A
// queued reader at 5 therefore loses just 6, and with depth one a reader at 1 facing revision 5
// loses 2, 3 and 4. Starting from 0 counts as no loss, and neither does skipping ahead when the
// reader is not queued.
const ReadCase kReadCases[] = {
    {"newest of ten in a ring of four", 4, 10, 0, false, {10}, 0},
    {"queued from the start gets the four retained", 4, 10, 0, true, {7, 8, 9, 10}, 0},
    {"queued reader that missed some skips the lost ones", 4, 10, 5, true, {7, 8, 9, 10}, 1},
    {"queued reader part way through", 4, 10, 8, true, {9, 10}, 0},
    {"ring not yet full", 4, 3, 0, true, {1, 2, 3}, 0},
    {"depth one queued", 1, 5, 0, true, {5}, 0},
    {"depth one queued reader that missed three", 1, 5, 1, true, {5}, 3},
    {"depth one newest", 1, 5, 0, false, {5}, 0},
    {"depth one newest skips without a loss", 1, 5, 1, false, {5}, 0},
    {"up to date reader", 4, 10, 10, true, {}, 0},
    {"nothing published", 4, 0, 0, false, {}, 0},
};

TEST(TopicRing, ReadsFollowRevisionsAndThenStop) {
    for (const auto& c : kReadCases) {
        SCOPED_TRACE(c.name);
        RawTopic raw(c.depth);
        raw.fill(c.published);
        // The read call takes last as the reader's position and moves it to the revision it
        // returns, so successive calls walk through the ring.
        uint64_t last = c.start;
        // Stored stamps start at 1001, so -7 surviving in the cases with no messages to read
        // proves that a failed read did not write to it.
        int64_t stamp = -7;
        // The loss warning goes to standard output, hence the capture. An ASSERT that fails in
        // here leaves the lambda alone, and the checks below still run.
        const std::string said = orvanta::test::capture_stdout([&] {
            for (uint64_t want : c.want) {
                const TopicBase::MessageEntry* entry = raw.topic.get_raw_update(last, stamp, c.queued);
                ASSERT_NE(entry, nullptr);
                EXPECT_EQ(last, want);
                EXPECT_EQ(stamp, static_cast<int64_t>(1000 + want));
                ASSERT_EQ(entry->size, 8u);
                EXPECT_EQ(msgcodec::load<uint64_t>(entry->data), want);
            }
        });
        EXPECT_EQ(raw.topic.lost_messages, c.lost);
        // One line covers the whole gap, however many reads follow. The topic is new, so the count
        // for this gap and the running total are the same number.
        EXPECT_EQ(said, c.lost == 0 ? std::string()
                                    : "RAW: WARNING: a queued reader fell behind, " + std::to_string(c.lost) +
                                          " messages lost (" + std::to_string(c.lost) + " in all)\n");
        // A read that finds nothing must return null and leave position and stamp alone, so that
        // the reader can ask again later from the same place.
        const uint64_t last_before = last;
        const int64_t stamp_before = stamp;
        EXPECT_EQ(raw.topic.get_raw_update(last, stamp, c.queued), nullptr);
        EXPECT_EQ(last, last_before);
        EXPECT_EQ(stamp, stamp_before);
    }
}

TEST(TopicRing, LastTimestampIsZeroBeforeAnyMessageAndThenTheNewest) {
    Topic<Sample, 1, 0> one("ONE", -1, 0, false);
    Topic<Sample, 4, 0> four("FOUR", -1, 0, false);
    Topic<Sample, 6, 0> six("SIX", -1, 0, false);
    EXPECT_EQ(one.get_last_timestamp(), 0);
    EXPECT_EQ(four.get_last_timestamp(), 0);
    EXPECT_EQ(six.get_last_timestamp(), 0);
    // Seven messages go through a ring of six, so the last one wraps round onto the slot of the
    // first, and its stamp must still be reported as the newest.
    for (int64_t t = 1; t <= 7; ++t) {
        six.publish(Sample{static_cast<uint64_t>(t), 0}, t * 100);
    }
    EXPECT_EQ(six.get_last_timestamp(), 700);
}

// A blob has a fixed part of 5 bytes, so room for 512 more gives 517.
TEST(TopicSize, MessageSizeIsFixedPartPlusRoomForContents) {
    // A correction with up to 512 data bytes, a 129-byte text.
    EXPECT_EQ((Topic<Blob, 6, 512>::MSG_SIZE), 517u);
    // One byte of severity and 128 of text. The inner parentheses keep the commas of the template
    // arguments from splitting the macro's own arguments.
    EXPECT_EQ((Topic<Text, 4, 0>::MSG_SIZE), 129u);
    Topic<Blob, 6, 512> blob("GNSS_CORR", -1, 0, false);
    EXPECT_EQ(blob.msg_size, 517u);
    EXPECT_EQ(blob.queue_len, 6u);
    // One full-size slot per place in the queue: 6 * 517 = 3102 bytes.
    EXPECT_EQ(blob.buffer.len, 6u * 517u);
    EXPECT_EQ(blob.buffer.capacity, 6u * 517u);
    EXPECT_STREQ(blob.get_name(), "GNSS_CORR");
    EXPECT_EQ(blob.get_metadata(), &Blob::METADATA);
    EXPECT_EQ(blob.get_id(), -1);
    EXPECT_EQ(blob.revision, 0u);
}

TEST(TopicPublish, StoresThePayloadWithoutHeaderAndItsTime) {
    Topic<Text, 4, 0> topic("STATUS", -1, 0, false);
    Text text;
    text.severity = 2;
    strcpy(text.text, "armed");
    // Without a stamp from the caller, publish takes the current time, so the stored stamp must
    // lie between these two readings.
    const int64_t before = orvanta::time_us();
    topic.publish(text);
    const int64_t after = orvanta::time_us();

    // The entry points into the ring, where another publication could overwrite it, so it is
    // examined under the lock.
    std::lock_guard<orvanta::Mutex> lock(topic.mutex);
    EXPECT_EQ(topic.get_last_revision(), 1u);
    const uint64_t rev = 1;
    const TopicBase::MessageEntry* entry = topic.get_message_entry(rev);
    EXPECT_EQ(entry->size, 129u);
    // Revision 1 takes the first slot, and its payload begins with the severity byte at once, with
    // nothing in front of it.
    EXPECT_EQ(entry->data, topic.buffer.data);
    EXPECT_EQ(entry->data[0], 2);
    EXPECT_STREQ(reinterpret_cast<const char*>(entry->data + 1), "armed");
    EXPECT_GE(entry->timestamp, before);
    EXPECT_LE(entry->timestamp, after);
}

TEST(TopicPublish, TakesTheCallersTimeStamp) {
    Topic<Sample, 4, 0> topic("ESTIMATE", -1, 0, false);
    topic.publish(Sample{1, 0}, 123456789);
    // Earlier than the stamp before it, and negative: stamps are stored as given, and the revision
    // alone sets the reading order.
    topic.publish(Sample{2, 0}, -5);
    // Queued, so that a reader created after both publications still gets the first one before the
    // second.
    orvanta::Subscription<Topic<Sample, 4, 0>> sub(&topic, true);
    Sample msg;
    ASSERT_TRUE(sub.update(msg));
    EXPECT_EQ(sub.get_timestamp(), 123456789);
    ASSERT_TRUE(sub.update(msg));
    EXPECT_EQ(sub.get_timestamp(), -5);
}

// The slot size is 5 + 8 = 13 bytes. Eight data bytes fill it exactly, and nine would need 14.
TEST(TopicPublish, VariableContentsUpToTheRoomFitAndOneByteMoreIsDropped) {
    Topic<Blob, 2, 8> topic("BLOB", -1, 0, false);
    uint8_t bytes[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    topic.publish(make_blob(7, bytes, 8));
    EXPECT_EQ(topic.revision, 1u);
    topic.publish(make_blob(7, bytes, 9));
    EXPECT_EQ(topic.revision, 1u);
    // The retained message is untouched by the refused one.
    std::lock_guard<orvanta::Mutex> lock(topic.mutex);
    const uint64_t rev = 1;
    EXPECT_EQ(topic.get_message_entry(rev)->size, 13u);
    // The last data byte sits at 5 + 7 = 12, and index 13 already belongs to the second slot.
    EXPECT_EQ(topic.buffer.data[12], 8);
    EXPECT_EQ(topic.buffer.data[13], 0) << "the refused message was written into the next slot";
}

// Logs its tag on each call, so a log shared by several listeners shows their order, and probes
// whether the topic's mutex is free at that moment.
class RecordingListener : public orvanta::TopicListener {
public:
    RecordingListener(std::vector<int>& log, int tag) : _log(log), _tag(tag) {}
    void on_topic_update(TopicBase& topic) override {
        // Listeners run after the topic's lock is released.
        unlocked = topic.mutex.try_lock();
        // Given back at once, because the next listener makes the same probe and a later
        // publication needs the lock.
        if (unlocked) {
            topic.mutex.unlock();
        }
        _log.push_back(_tag);
    }
    // Holds the result of the latest call and starts as false, so a listener that is never called
    // fails the check too.
    bool unlocked = false;

private:
    std::vector<int>& _log;
    int _tag;
};

// With no room for contents an empty blob still fits, as its 5 fixed bytes are the whole slot. The
// dropped second message adds no revision but adds another 1, 2 to the log.
TEST(TopicListeners, RunInAttachOrderWithoutTheLockAlsoForDroppedMessages) {
    Topic<Blob, 1, 0> topic("LISTENED", -1, 0, false);
    std::vector<int> log;
    RecordingListener a(log, 1);
    RecordingListener b(log, 2);
    ASSERT_TRUE(topic.add_listener(a));
    ASSERT_TRUE(topic.add_listener(b));
    topic.publish(Blob());
    uint8_t byte = 0;
    topic.publish(make_blob(0, &byte, 1));  // one byte over the room: dropped
    EXPECT_EQ(topic.revision, 1u);
    EXPECT_EQ(log, (std::vector<int>{1, 2, 1, 2}));
    EXPECT_TRUE(a.unlocked);
    EXPECT_TRUE(b.unlocked);
}

TEST(TopicListeners, AFifthListenerIsRefused) {
    Topic<Sample, 1, 0> topic("LISTENED", -1, 0, false);
    std::vector<int> log;
    std::vector<RecordingListener> listeners;
    // The vector is filled before the first listener is attached, so the listeners no longer move
    // once the topic knows them.
    listeners.reserve(5);
    for (int i = 0; i < 5; ++i) {
        listeners.emplace_back(log, i);
    }
    for (int i = 0; i < 4; ++i) {
        EXPECT_TRUE(topic.add_listener(listeners[i]));
    }
    EXPECT_FALSE(topic.add_listener(listeners[4]));
    topic.publish(Sample{});
    EXPECT_EQ(log, (std::vector<int>{0, 1, 2, 3}));
}

// A raw write needs the caller to hold the lock. It raises the revision and stores the stamp, but
// a reader blocked on the condition sleeps on until its time-out.
TEST(TopicRawUpdate, StoresAndCountsButNeitherWakesNorCallsListeners) {
    Topic<Sample, 2, 0> topic("REPLAY", -1, 0, false);
    std::vector<int> log;
    RecordingListener listener(log, 1);
    topic.add_listener(listener);

    // A waiter asleep on the topic's condition, as a blocked reader is.
    std::atomic<bool> asleep{false};
    // Starts as the opposite of the expected result, so that the time-out must come from the wait
    // itself.
    std::cv_status woke = std::cv_status::no_timeout;
    std::thread waiter([&] {
        std::lock_guard<orvanta::Mutex> lock(topic.mutex);
        // Set while the lock is held. The writer below can get the lock only once the wait has
        // released it, so the raw write cannot come before the sleep.
        asleep = true;
        woke = topic.condition.wait_for(topic.mutex, std::chrono::milliseconds(100));
    });
    while (!asleep) {
        std::this_thread::yield();
    }
    // Twelve bytes is exactly one sample: 8 for seq and 4 for value.
    uint8_t bytes[12] = {9};
    {
        std::lock_guard<orvanta::Mutex> lock(topic.mutex);
        topic.put_raw_update(ConstSlice<uint8_t>{bytes, sizeof(bytes)}, 77);
    }
    waiter.join();
    EXPECT_EQ(woke, std::cv_status::timeout);
    EXPECT_TRUE(log.empty());

    std::lock_guard<orvanta::Mutex> lock(topic.mutex);
    EXPECT_EQ(topic.get_last_revision(), 1u);
    EXPECT_EQ(topic.get_last_timestamp(), 77);
    const uint64_t rev = 1;
    EXPECT_EQ(topic.get_message_entry(rev)->size, 12u);
    EXPECT_EQ(topic.get_message_entry(rev)->data[0], 9);
}

// The limit is inclusive: 13 bytes leave the revision at 0, and 12 bytes are stored.
TEST(TopicRawUpdate, DataLongerThanTheMessageSizeIsIgnored) {
    Topic<Sample, 2, 0> topic("REPLAY", -1, 0, false);
    uint8_t bytes[13] = {};
    std::lock_guard<orvanta::Mutex> lock(topic.mutex);
    topic.put_raw_update(ConstSlice<uint8_t>{bytes, 13}, 5);
    EXPECT_EQ(topic.get_last_revision(), 0u);
    topic.put_raw_update(ConstSlice<uint8_t>{bytes, 12}, 5);
    EXPECT_EQ(topic.get_last_revision(), 1u);
}

// Room for 4 data bytes makes a slot of 9, and the blob published here needs 10. It is dropped,
// yet the waiter must be notified.
TEST(TopicPublish, AnOversizeMessageWakesABlockedReaderWithoutANewRevision) {
    Topic<Blob, 1, 4> topic("SMALL", -1, 0, false);
    std::atomic<bool> asleep{false};
    std::atomic<bool> woke{false};
    // A value the topic cannot have here, so the final 0 proves that the waiter did read the
    // revision.
    std::atomic<uint64_t> revision_seen{99};
    std::thread waiter([&] {
        std::lock_guard<orvanta::Mutex> lock(topic.mutex);
        asleep = true;
        topic.condition.wait(topic.mutex);
        // The wait has taken the lock again before it returns, so this read of the revision is
        // guarded.
        revision_seen = topic.revision;
        woke = true;
    });
    while (!asleep) {
        std::this_thread::yield();
    }
    uint8_t data[5] = {};
    // The waiter holds the topic lock until it sleeps, so this publication
    // cannot come before its sleep.
    topic.publish(make_blob(1, data, 5));
    waiter.join();
    EXPECT_TRUE(woke);
    EXPECT_EQ(revision_seen, 0u);
}

TEST(TopicPublish, AReaderWokenByAnOversizeMessageWaitsOnForTheNextOne) {
    Topic<Blob, 1, 4> topic("SMALL", -1, 0, false);
    orvanta::Subscription<Topic<Blob, 1, 4>> sub(&topic);
    std::atomic<bool> done{false};
    // Neither got nor msg is atomic: the reader thread writes them, and this thread looks at them
    // only after the join.
    bool got = false;
    Blob msg;
    std::thread reader([&] {
        // The limit is 60 seconds in microseconds, so a reader that never gets its message fails
        // the test instead of hanging it.
        got = sub.wait(msg, 60 * 1000 * 1000);
        done = true;
    });
    uint8_t data[5] = {1, 2, 3, 4, 5};
    // Oversize messages until the reader has surely been woken by one, then
    // a fitting one; the reader must return with that one only.
    for (int i = 0; i < 50; ++i) {
        topic.publish(make_blob(1, data, 5));
        std::this_thread::yield();
    }
    EXPECT_FALSE(done);
    // Four bytes just fit. Protocol 2 tells this message from the refused ones, which carry 1.
    topic.publish(make_blob(2, data, 4));
    reader.join();
    ASSERT_TRUE(got);
    EXPECT_EQ(msg.protocol, 2);
    EXPECT_EQ(msg.data.len, 4u);
}

// The payload is zero bytes long, so revision and stamp are all that tell one ping from the next.
// Both must still be kept for each message.
TEST(TopicPublish, AMessageWithoutFieldsIsCountedWithAnEmptyPayload) {
    Topic<topics_test::Ping, 2, 0> topic("PING", -1, 0, false);
    EXPECT_EQ(topic.msg_size, 0u);
    topic.publish(topics_test::Ping{}, 11);
    topic.publish(topics_test::Ping{}, 12);
    orvanta::Subscription<Topic<topics_test::Ping, 2, 0>> sub(&topic, true);
    topics_test::Ping msg;
    ASSERT_TRUE(sub.update(msg));
    EXPECT_EQ(sub.get_timestamp(), 11);
    ASSERT_TRUE(sub.update(msg));
    EXPECT_EQ(sub.get_last_revision(), 2u);
}

// Id and priority are kept as given even though no group is there to use the priority.
TEST(TopicMember, TopicOutsideAGroupHasNoGroup) {
    Topic<Sample, 1, 0> topic("ALONE", 3, 7, false);
    EXPECT_EQ(topic.group, nullptr);
    EXPECT_EQ(topic.get_id(), 3);
    EXPECT_EQ(topic.priority, 7);
}

}  // namespace
