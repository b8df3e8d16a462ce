/*
 * Tests how a group picks its active member and how readers follow that choice. A publication from
 * a member updates its time in the group and triggers the selection: among members heard from
 * within the window the lowest priority number wins, and readers are woken only if the publisher
 * is the one chosen. Most tests run on a fake clock held in a global, which must be set before
 * publishing because freshness is judged against it. The rest cover joining and leaving in either
 * order of destruction, queued and raw readers, and the process-wide time source.
 */
#include <chrono>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "orvanta/containers/slice.h"
#include "orvanta/topics/subscription.h"
#include "orvanta/topics/topic.h"
#include "test_messages.h"

namespace {

using orvanta::GroupSubscription;
using orvanta::RawGroupSubscription;
using orvanta::SliceAlloc;
using orvanta::Subscription;
using orvanta::Topic;
using orvanta::TopicsGroup;
using topics_test::Blob;
using topics_test::make_blob;
using topics_test::Sample;

using Group = TopicsGroup<Sample>;
using Member = Topic<Sample, 1, 0>;

// Shared by the tests in this file and not reset between them, so a test that depends on the time
// sets it first.
int64_t fake_now = 0;
int64_t fake_clock() { return fake_now; }

// Well above 0, because a wait returns 0 for no message and a real stamp must not look like that.
constexpr int64_t T0 = 1000000000;

// A group on the fake clock with members of the given priorities.
struct GroupFixture {
    // The clock is set before a member joins. Members are held by pointer because the group stores
    // their addresses, which must not change as the vector grows.
    GroupFixture(int64_t window, const std::vector<int>& priorities) : group("GNSS_REPORT", window) {
        group.set_clock(fake_clock);
        for (size_t i = 0; i < priorities.size(); ++i) {
            members.push_back(std::make_unique<Member>(group, static_cast<int>(i), priorities[i]));
        }
    }

    // Publishes from member i at time t; returns whether readers were woken.
    bool publish(size_t i, int64_t t) {
        // Clock and stamp get the same value, so the age seen by the group and the time seen by a
        // reader agree.
        fake_now = t;
        // The group counts its wake-ups, so a changed count shows that this publication signalled
        // readers.
        const uint64_t before = group.signal_count;
        members[i]->publish(Sample{static_cast<uint64_t>(i), 0}, t);
        return group.signal_count != before;
    }

    // Declared before members, so the members are destroyed first and leave a group that still
    // exists.
    Group group;
    std::vector<std::unique_ptr<Member>> members;
};

// One publication and its outcome. want_active is an index into the group's list, with -1 for no
// selection.
struct Step {
    size_t member;
    int64_t at;
    int32_t want_active;
    bool want_signal;
};

struct SelectionCase {
    const char* name;
    int64_t window;
    std::vector<int> priorities;
    std::vector<Step> steps;
};

// A member is fresh while its age is at most the window. In the second case, at T0 + 600000,
// member 0 is 600000 old and out, while 1 is 150000 old and 2 is new. Their priorities tie, so the
// lower index 1 wins, and as 2 was the publisher nobody is woken. In the fourth case member 1 is
// 599980 old at the last step, and 0 may not be chosen, which leaves -1.
const SelectionCase kSelectionCases[] = {
    {"better member first, worse one waits for it to fall silent",
     500000,
     {0, 1},
     {
         {0, T0, 0, true},
         {1, T0 + 100000, 0, false},
         {1, T0 + 500000, 0, false},  // A is still fresh at the very end of its window
         {1, T0 + 500001, 1, true},
         {1, T0 + 600000, 1, true},
         {0, T0 + 700000, 0, true},  // a better member displaces a fresh worse one
     }},
    {"equal priorities: the active one stays, a selection takes the lower index",
     500000,
     {0, 5, 5},
     {
         {0, T0, 0, true},
         {2, T0 + 400000, 0, false},
         {1, T0 + 450000, 0, false},
         {2, T0 + 600000, 1, false},  // 0 is stale, 1 and 2 are fresh: 1 wins, 2 does not wake readers
         {2, T0 + 700000, 1, false},
         {1, T0 + 710000, 1, true},
     }},
    {"a member that never published is never fresh",
     500000,
     {0, 3},
     {
         {1, T0, 1, true},
         {1, T0 + 1, 1, true},
     }},
    {"priority 1000 is never chosen, even alone",
     500000,
     {1000, 3},
     {
         {0, T0, -1, false},
         {0, T0 + 10, -1, false},
         {1, T0 + 20, 1, true},
         {0, T0 + 600000, -1, false},  // 1 went silent: nobody selectable
     }},
    {"window 0 always reads member 0 and wakes only for it",
     0,
     {5, 0},
     {
         {1, T0, 0, false},
         {0, T0 + 1, 0, true},
         {1, T0 + 2, 0, false},
         {0, T0 + 900000000, 0, true},
     }},
    {"negative window behaves like 0",
     -1,
     {5, 0, 0},
     {
         {2, T0, 0, false},
         {0, T0 + 1, 0, true},
     }},
};

TEST(TopicGroup, SelectionFollowsPriorityFreshnessAndIndex) {
    for (const auto& c : kSelectionCases) {
        SCOPED_TRACE(c.name);
        GroupFixture f(c.window, c.priorities);
        EXPECT_EQ(f.group.get_active(), -1);
        for (size_t k = 0; k < c.steps.size(); ++k) {
            SCOPED_TRACE(k);
            const Step& s = c.steps[k];
            // This check does the publishing, and with it the selection, so it has to come before
            // the two that read the result.
            EXPECT_EQ(f.publish(s.member, s.at), s.want_signal);
            EXPECT_EQ(f.group.get_active(), s.want_active);
            EXPECT_EQ(f.group.last_update[s.member], s.at);
        }
    }
}

// The id is the caller's own number and need not match the index in the group, which follows the
// order of joining: id 9 sits at index 1.
TEST(TopicGroup, MembersJoinWithTheGroupsNameTheirIdAndPriority) {
    Group group("GNSS_REPORT", 500000);
    Member a(group, 4, 2);
    Member b(group, 9, 1);
    EXPECT_STREQ(a.get_name(), "GNSS_REPORT");
    EXPECT_EQ(a.get_id(), 4);
    EXPECT_EQ(b.get_id(), 9);
    EXPECT_EQ(a.group, &group);
    ASSERT_EQ(group.topics.size, 2u);
    EXPECT_EQ(group.topics[1], &b);
    EXPECT_EQ(group.priorities[0], 2);
    EXPECT_EQ(group.priorities[1], 1);
    // Belonging to a group takes up one of the member's listener places.
    EXPECT_EQ(a.listeners.len, 1u);
    EXPECT_EQ(group.get_metadata(), &Sample::METADATA);
}

// A group has room for eight. The ninth has the best priority of all, so it would be selected if
// it had been let in by mistake.
TEST(TopicGroup, ANinthMemberIsRefusedAndNeverSelected) {
    GroupFixture f(500000, {5, 5, 5, 5, 5, 5, 5, 5});
    Member ninth(f.group, 8, 0);
    EXPECT_TRUE(f.group.topics.overflow);
    EXPECT_EQ(f.group.topics.size, 8u);
    // A refused topic is left as if it stood alone, with neither a group nor a listener entry.
    EXPECT_EQ(ninth.group, nullptr);
    EXPECT_EQ(ninth.listeners.len, 0u);
    fake_now = T0;
    ninth.publish(Sample{});
    EXPECT_EQ(ninth.revision, 1u) << "a refused member still publishes";
    EXPECT_EQ(f.group.get_active(), -1);
    EXPECT_EQ(f.group.signal_count, 0u);
}

// The group's lists of topics, priorities and times have to shift together, or a member would be
// judged by its neighbour's values. The indices of the fixture stay fixed while those of the group
// move down.
TEST(TopicGroup, DestroyingAMemberShiftsTheLaterOnesAndFollowsTheActive) {
    GroupFixture f(500000, {3, 2, 1, 4});
    f.publish(0, T0);
    f.publish(1, T0 + 10);
    f.publish(2, T0 + 20);
    f.publish(3, T0 + 30);
    // Member 2 has the lowest number, 1, among four fresh ones.
    ASSERT_EQ(f.group.get_active(), 2);

    f.members[0].reset();
    EXPECT_EQ(f.group.topics.size, 3u);
    EXPECT_EQ(f.group.topics[0], f.members[1].get());
    EXPECT_EQ(f.group.priorities[0], 2);
    EXPECT_EQ(f.group.priorities[1], 1);
    EXPECT_EQ(f.group.priorities[2], 4);
    EXPECT_EQ(f.group.last_update[0], T0 + 10);
    EXPECT_EQ(f.group.last_update[2], T0 + 30);
    // The place left free at the end is cleared, so a later member cannot inherit an old time.
    EXPECT_EQ(f.group.last_update[3], 0);
    EXPECT_EQ(f.group.get_active(), 1) << "the active member moved down with the list";

    // The active member itself leaves: nothing is selected until the next
    // publication chooses among the rest.
    f.members[2].reset();
    EXPECT_EQ(f.group.get_active(), -1);
    EXPECT_EQ(f.group.topics.size, 2u);
    // Left are member 1, aged 30 with priority 2, and member 3, just published with priority 4.
    // The first wins, so the publisher wakes nobody.
    EXPECT_FALSE(f.publish(3, T0 + 40)) << "the publisher is not the one chosen";
    EXPECT_EQ(f.group.get_active(), 0) << "member of priority 2, now at index 0";
}

TEST(TopicGroup, AMemberOutlivingItsGroupLeavesCleanly) {
    auto group = std::make_unique<Group>("GNSS_REPORT", 500000);
    Member member(*group, 0, 0);
    // The group must detach its members as it goes, since they would otherwise call into a
    // destroyed object at the next publication.
    group.reset();
    EXPECT_EQ(member.group, nullptr);
    EXPECT_EQ(member.listeners.len, 0u);
    member.publish(Sample{});
}

// The usual pair for the reading tests: member 0 is preferred, member 1 is the fallback, and the
// window is half a second.
struct GroupReadFixture : GroupFixture {
    GroupReadFixture() : GroupFixture(500000, {0, 1}) {}
};

TEST(TopicGroup, ReaderTakesTheActiveMembersMessagesWithTheirTimeStamps) {
    GroupReadFixture f;
    GroupSubscription<Group> sub(&f.group);
    Sample msg;
    EXPECT_FALSE(sub.update(msg));
    // A time-out of 0 makes the wait a single look that returns at once.
    EXPECT_EQ(sub.wait(msg, 0), 0) << "nothing published";
    EXPECT_EQ(sub.get_last_active(), -1);

    f.publish(1, T0);  // only member 1 is fresh: it becomes active
    EXPECT_EQ(sub.wait(msg, 0), T0);
    // The fixture sends the member's index as seq, so the payload tells whose message was read.
    EXPECT_EQ(msg.seq, 1u);
    EXPECT_EQ(sub.get_last_active(), 1);
    EXPECT_EQ(sub.get_timestamp(), T0);
    EXPECT_EQ(sub.wait(msg, 0), 0) << "nothing new";

    f.publish(0, T0 + 10);  // the better member takes over
    ASSERT_TRUE(sub.update(msg));
    EXPECT_EQ(msg.seq, 0u);
    EXPECT_EQ(sub.get_last_active(), 0);
    // The age limit is inclusive, as for the selection: 500000 is still valid, one more is not.
    EXPECT_TRUE(sub.is_valid(T0 + 10 + 500000, 500000));
    EXPECT_FALSE(sub.is_valid(T0 + 10 + 500001, 500000));

    // An inactive member's messages are not read through the active path.
    f.publish(1, T0 + 20);
    EXPECT_FALSE(sub.update(msg));
}

// Reading by index ignores which member is active. The group stays with member 0 here, yet member
// 1 can be read.
TEST(TopicGroup, ReadingMembersByIndexUsesEachMembersCounters) {
    GroupReadFixture f;
    Subscription<TopicsGroup<Sample, 1, 0>> sub(&f.group);
    f.publish(0, T0);
    f.publish(1, T0 + 5);
    f.publish(1, T0 + 6);
    Sample msg;
    ASSERT_TRUE(sub.update_member(1, msg));
    // Two publications into a ring of one leave just the second, so a single read jumps to
    // revision 2.
    EXPECT_EQ(sub.get_last_revision(1), 2u);
    // This is the member read last by this subscription, not the active member of the group.
    EXPECT_EQ(sub.get_last_active(), 1);
    EXPECT_FALSE(sub.update_member(1, msg));
    // Member 0's counter is its own: its message is still unread.
    EXPECT_EQ(sub.get_last_revision(0), 0u);
    ASSERT_TRUE(sub.update(msg));
    EXPECT_EQ(sub.get_last_revision(0), 1u);
    EXPECT_FALSE(sub.update_member(2, msg)) << "no such member";
    // Index 2 is past the present members and 8 past the eight places of the group; both are
    // turned down.
    EXPECT_FALSE(sub.update_member(8, msg));
}

TEST(TopicGroup, QueuedGroupReaderTakesEveryRetainedMessage) {
    TopicsGroup<Blob, 4, 8> group("BLOBS", 500000);
    group.set_clock(fake_clock);
    Topic<Blob, 4, 8> member(group, 0, 0);
    GroupSubscription<TopicsGroup<Blob, 4, 8>> sub(&group, true);
    fake_now = T0;
    uint8_t data[3] = {1, 2, 3};
    for (uint8_t i = 1; i <= 3; ++i) {
        // The clock stands at T0 while the stamps move on, so the reader's results show the
        // message's own time and not the clock's.
        member.publish(make_blob(i, data, i), T0 + i);
    }
    Blob msg;
    for (uint8_t i = 1; i <= 3; ++i) {
        ASSERT_EQ(sub.wait(msg, 0), T0 + i);
        EXPECT_EQ(msg.protocol, i);
        EXPECT_EQ(msg.data.len, i);
    }
    EXPECT_FALSE(sub.update(msg));
}

// A member that keeps more messages than the group's type names: a burst of
// samples reaches a queued reader of the group whole, in order, with each
// sample's own time; the group lets the member go when it ends first.
TEST(TopicGroup, AMemberDeeperThanItsGroupKeepsABurstForAQueuedReader) {
    auto group = std::make_unique<Group>("GYRO_REPORT", 50000);
    group->set_clock(fake_clock);
    // The group type names a depth of one, while this member keeps eight.
    Topic<Sample, 8, 0> member(*group, 0, 0);
    EXPECT_EQ(member.group, group.get());
    GroupSubscription<Group> sub(group.get(), true);
    fake_now = T0;
    for (uint64_t i = 1; i <= 10; ++i) {
        member.publish(Sample{i, 0}, T0 + static_cast<int64_t>(i) * 4000);
    }
    Sample msg;
    // Ten samples into eight places leave 3 to 10.
    for (uint64_t i = 3; i <= 10; ++i) {
        ASSERT_EQ(sub.wait(msg, 0), T0 + static_cast<int64_t>(i) * 4000) << "the oldest two are overwritten";
        EXPECT_EQ(msg.seq, i);
    }
    EXPECT_FALSE(sub.update(msg));

    group.reset();
    EXPECT_EQ(member.group, nullptr);
    EXPECT_EQ(member.listeners.len, 0u);
    // With the group gone, publishing must work as for a topic that stands alone.
    member.publish(Sample{11, 0});
}

TEST(TopicGroup, RawGroupReaderCopiesTheActiveMembersBytes) {
    GroupReadFixture f;
    RawGroupSubscription raw(&f.group);
    // Sixteen bytes of room for a sample of 12; the length reports what was copied.
    SliceAlloc<uint8_t, 16> out;
    EXPECT_FALSE(raw.update(out));
    f.publish(0, T0);
    EXPECT_EQ(raw.wait(out, 0), T0);
    ASSERT_EQ(out.len, 12u);
    EXPECT_EQ(raw.last_active, 0);
    f.publish(1, T0 + 1);
    ASSERT_TRUE(raw.update_member(1, out));
    // A sample starts with seq, low byte first, so the 1 sent by member 1 is the first byte.
    EXPECT_EQ(out[0], 1);
    EXPECT_EQ(raw.timestamps[1], T0 + 1);

    // The logger keeps its group readers in a fixed list.
    orvanta::ArrayListAlloc<RawGroupSubscription, 32> readers;
    // A reader stored in the list must keep its state, such as the time per member, or it would
    // start over.
    EXPECT_TRUE(readers.push_back(raw));
    EXPECT_EQ(readers[0].timestamps[1], T0 + 1);
}

// The fake clock stands still during the wait, so the time-out must run on real time or it would
// never end. The upper bound is wide to allow for a loaded machine.
TEST(TopicGroup, TimedWaitOnASilentGroupReturnsZeroAfterItsTimeout) {
    GroupReadFixture f;
    GroupSubscription<Group> sub(&f.group);
    Sample msg;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(sub.wait(msg, 200000), 0);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::microseconds(200000));
    EXPECT_LT(waited, std::chrono::seconds(10));
}

}  // namespace

namespace {

// Restores the monotonic clock however the test ends.
struct TimeSourceGuard {
    // The time source is process-wide, so leaving the fake one in place would affect the tests
    // that follow. The destructor also runs when an ASSERT leaves the test early.
    explicit TimeSourceGuard(orvanta::TimeSource source) { orvanta::set_time_source(source); }
    ~TimeSourceGuard() { orvanta::set_time_source(nullptr); }
};

TEST(TimeSource, PublishStampsAndGroupFreshnessFollowTheProcessClock) {
    // Declared first and so destroyed last, after the topics and the group that use the clock.
    TimeSourceGuard guard(fake_clock);
    fake_now = T0;
    // No set_clock: the group reads time_us, which now reads the fake clock.
    Group group("GNSS_REPORT", 500000);
    Member better(group, 0, 0);
    Member worse(group, 1, 1);
    Topic<Sample, 1, 0> plain("PLAIN");

    // Published without a stamp, so the time comes from the process clock and must be exactly T0.
    plain.publish(Sample{1, 1});
    Subscription<Topic<Sample, 1, 0>> reader(&plain);
    Sample msg;
    ASSERT_TRUE(reader.update(msg));
    EXPECT_EQ(reader.get_timestamp(), T0);

    better.publish(Sample{0, 0});
    EXPECT_EQ(group.get_active(), 0);
    EXPECT_EQ(group.last_update[0], T0);
    // The better member is exactly 500000 old, the last age that counts as fresh; one microsecond
    // later it loses its place.
    fake_now = T0 + 500000;
    worse.publish(Sample{1, 0});
    EXPECT_EQ(group.get_active(), 0) << "still fresh at the end of its window";
    fake_now = T0 + 500001;
    worse.publish(Sample{1, 0});
    EXPECT_EQ(group.get_active(), 1);
    GroupSubscription<Group> group_reader(&group);
    ASSERT_TRUE(group_reader.update(msg));
    EXPECT_EQ(group_reader.get_timestamp(), T0 + 500001);
}

}  // namespace
