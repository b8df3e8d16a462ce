/*
 * Runs publishers, readers and joining members on real threads against single topics and groups.
 * Payloads are derived from sequence numbers or member indices, so a torn copy, a stale read or a
 * message credited to the wrong member shows up as a mismatch. Worker threads do not assert: they
 * count faults in atomics, and the main thread checks these after the joins.
 */
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "orvanta/topics/subscription.h"
#include "orvanta/topics/topic.h"
#include "test_messages.h"

// Publishers and readers on several threads. These also run under
// ThreadSanitizer, which checks every access below for races.

namespace {

using orvanta::GroupSubscription;
using orvanta::Subscription;
using orvanta::Topic;
using orvanta::TopicsGroup;
using topics_test::Sample;

TEST(TopicThreads, ReadersSeeIncreasingMessagesUpToTheLast) {
    // Far more messages than the ring of four holds, so slow readers skip some. The last one is
    // never overwritten, so queued and newest-only readers can both reach it and stop.
    constexpr uint64_t kCount = 5000;
    Topic<Sample, 4, 0> topic("THREADS", -1, 0, false);
    std::atomic<int> failures{0};

    auto reader = [&](bool queued) {
        Subscription<Topic<Sample, 4, 0>> sub(&topic, queued);
        Sample msg;
        uint64_t last = 0;
        while (last != kCount) {
            if (!sub.wait(msg)) {
                // Gives up after one failed wait, so the join below cannot hang on a reader that
                // gets no more messages.
                ++failures;
                return;
            }
            // Revision and payload travel together; both only grow.
            if (msg.seq <= last || sub.get_last_revision() != msg.seq ||
                msg.value != static_cast<int32_t>(msg.seq * 3)) {
                ++failures;
                return;
            }
            last = msg.seq;
        }
    };
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i) {
        readers.emplace_back(reader, i % 2 == 0);
    }
    // Counting from 1 with a single publisher makes seq equal to the topic's revision, which the
    // readers rely on in their check.
    for (uint64_t seq = 1; seq <= kCount; ++seq) {
        topic.publish(Sample{seq, static_cast<int32_t>(seq * 3)});
    }
    for (auto& t : readers) {
        t.join();
    }
    EXPECT_EQ(failures, 0);
}

// The reader waits without limit in spirit: a wake-up that is lost shows up as
// a wait that runs into its long time-out.
TEST(TopicThreads, GroupReaderNeverMissesAWakeUp) {
    constexpr uint64_t kRounds = 3000;
    // Two seconds in microseconds. The window of the group is ten seconds, so the member does not
    // go stale between rounds.
    constexpr int64_t kLongWait = 2000000;
    TopicsGroup<Sample> group("PING", 10000000);
    Topic<Sample, 1, 0> member(group, 0, 0);
    std::atomic<uint64_t> taken{0};
    std::atomic<int> stalls{0};
    std::atomic<int> wrong{0};

    std::thread reader([&] {
        GroupSubscription<TopicsGroup<Sample>> sub(&group);
        Sample msg;
        for (uint64_t k = 1; k <= kRounds; ++k) {
            const auto start = std::chrono::steady_clock::now();
            const int64_t stamp = sub.wait(msg, kLongWait);
            if (std::chrono::steady_clock::now() - start >= std::chrono::microseconds(kLongWait)) {
                ++stalls;
            }
            // A stamp of 0 means that the wait ran out without a message.
            if (stamp == 0 || msg.seq != k) {
                ++wrong;
            }
            // Stored after a bad round as well, or the publisher would spin forever waiting for
            // it.
            taken = k;
        }
    });
    for (uint64_t k = 1; k <= kRounds; ++k) {
        // Lock step: message k goes out only after k - 1 was taken. Nothing is overwritten in the
        // ring of one, and publishing often falls just as the reader goes to sleep, where a
        // wake-up could get lost.
        while (taken.load() != k - 1) {
            std::this_thread::yield();
        }
        member.publish(Sample{k, 0});
    }
    reader.join();
    EXPECT_EQ(stalls, 0);
    EXPECT_EQ(wrong, 0);
}

TEST(TopicThreads, MembersPublishingOnTwoThreadsWithReaders) {
    constexpr uint64_t kCount = 3000;
    TopicsGroup<Sample> group("TWO", 1000000);
    Topic<Sample, 1, 0> a(group, 0, 0);
    Topic<Sample, 1, 0> b(group, 1, 1);
    std::atomic<bool> publishing{true};
    std::atomic<int> wrong{0};

    std::thread reader([&] {
        GroupSubscription<TopicsGroup<Sample>> sub(&group);
        Sample msg;
        // One position per member, as both publishers count from 1 on their own.
        uint64_t last[2] = {0, 0};
        while (publishing) {
            // A short limit of one millisecond lets the loop notice the end of publishing even
            // when no message comes.
            if (sub.wait(msg, 1000) != 0) {
                const int32_t m = sub.get_last_active();
                // Each publisher sends its own member index as the value, so a value that differs
                // from the index means that the sample and the reported member do not belong
                // together.
                if (m < 0 || m > 1 || msg.value != m || msg.seq <= last[m]) {
                    ++wrong;
                }
                last[m < 0 || m > 1 ? 0 : m] = msg.seq;
            }
        }
    });
    auto publisher = [&](Topic<Sample, 1, 0>& topic, int32_t value) {
        for (uint64_t seq = 1; seq <= kCount; ++seq) {
            topic.publish(Sample{seq, value});
        }
    };
    // A thread copies its arguments, so the topics have to be passed by reference wrapper.
    std::thread pa(publisher, std::ref(a), 0);
    std::thread pb(publisher, std::ref(b), 1);
    pa.join();
    pb.join();
    publishing = false;
    reader.join();
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(group.get_active(), 0) << "the better member published last within the window";
}

TEST(TopicThreads, MembersJoinFromSeveralThreads) {
    TopicsGroup<Sample> group("JOIN", 1000000);
    // Sized in advance, so that each thread writes its own element and the vector never moves.
    // Declared after the group, the members are also destroyed before it.
    std::vector<std::unique_ptr<Topic<Sample, 1, 0>>> members(8);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] { members[i] = std::make_unique<Topic<Sample, 1, 0>>(group, i, 10 + i); });
    }
    for (auto& t : threads) {
        t.join();
    }
    std::lock_guard<orvanta::Mutex> lock(group.mutex);
    ASSERT_EQ(group.topics.size, 8u);
    // The joining order is up to the scheduler, so each priority is compared with that of the
    // topic at the same index. The values 10 to 17 differ, so a mix-up shows.
    for (size_t j = 0; j < 8; ++j) {
        EXPECT_EQ(group.priorities[j], group.topics[j]->priority);
    }
}

}  // namespace
