/*
 * Checks the two process-wide lists, one of topics and one of groups, that objects enter on
 * construction and leave on destruction. A topic is listed unless it belongs to a group or is told
 * to stay private. Both lists have 64 places; when one is full, a newcomer only sets the overflow
 * flag and the entries stay as they are. Sizes are compared with what each test finds at its
 * start, and the threaded test joins its threads before it looks at the list.
 */
#include <algorithm>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "orvanta/topics/topic.h"
#include "test_messages.h"

// The registries are process-wide, so each test counts from the size it
// finds. Topics and groups leave their list when destroyed.

namespace {

using orvanta::Topic;
using orvanta::TopicBase;
using orvanta::TopicsGroup;
using topics_test::Sample;

// Searches by address and takes no lock here, so call it only while no other thread is adding or
// removing topics.
bool listed(const TopicBase* topic) {
    auto* list = orvanta::topics_list();
    return std::find(list->begin(), list->end(), topic) != list->end();
}

TEST(TopicRegistry, NamedTopicsAreListedOnceMembersAndPrivateTopicsAreNot) {
    const size_t before = orvanta::topics_list()->size;
    Topic<Sample, 1, 0> charger("ChargerStatus");
    // The last argument set to false keeps a topic out of the list.
    Topic<Sample, 1, 0> unlisted("PRIVATE", -1, 0, false);
    TopicsGroup<Sample> group("GNSS_REPORT", 500000);
    Topic<Sample, 1, 0> member(group, 0, 0);

    // Four objects were created, but just charger counts: one topic is private, one is a group
    // member, and the group goes into the other list.
    EXPECT_EQ(orvanta::topics_list()->size, before + 1);
    EXPECT_TRUE(listed(&charger));
    EXPECT_FALSE(listed(&unlisted));
    EXPECT_FALSE(listed(&member));
    EXPECT_EQ(charger.get_id(), -1);
    EXPECT_EQ(charger.priority, 0);
    EXPECT_EQ(charger.group, nullptr);

    auto* groups = orvanta::topics_groups_list();
    EXPECT_NE(std::find(groups->begin(), groups->end(), &group), groups->end());
}

TEST(TopicRegistry, DestroyedTopicsAndGroupsLeaveTheirLists) {
    auto* topics = orvanta::topics_list();
    auto* groups = orvanta::topics_groups_list();
    // Makes sure that the snapshot holds at least one entry, so that removing the wrong one would
    // be noticed.
    Topic<Sample, 1, 0> kept_before("KEPT_BEFORE");
    // A copy, because the list itself changes as topics come and go.
    const std::vector<TopicBase*> topics_before(topics->begin(), topics->end());
    const std::vector<orvanta::TopicsGroupBase*> groups_before(groups->begin(), groups->end());
    // Far more than the list holds: a topic that stayed listed would fill it.
    for (int i = 0; i < 100; ++i) {
        Topic<Sample, 1, 0> topic("SHORT_LIVED");
        TopicsGroup<Sample> group("SHORT_LIVED", 1000);
        Topic<Sample, 1, 0> member(group, 0, 0);
        ASSERT_TRUE(listed(&topic));
    }
    EXPECT_EQ(std::vector<TopicBase*>(topics->begin(), topics->end()), topics_before);
    EXPECT_EQ(std::vector<orvanta::TopicsGroupBase*>(groups->begin(), groups->end()), groups_before);
    EXPECT_FALSE(topics->overflow);
    EXPECT_FALSE(groups->overflow);

    // A topic in the middle leaves without disturbing the order of the rest.
    auto first = std::make_unique<Topic<Sample, 1, 0>>("FIRST");
    auto middle = std::make_unique<Topic<Sample, 1, 0>>("MIDDLE");
    auto last = std::make_unique<Topic<Sample, 1, 0>>("LAST");
    middle.reset();
    ASSERT_EQ(topics->size, topics_before.size() + 2);
    // The entry behind the gap has moved down by one, so first and last are now neighbours at the
    // end.
    EXPECT_EQ((*topics)[topics->size - 2], first.get());
    EXPECT_EQ((*topics)[topics->size - 1], last.get());
}

TEST(TopicRegistry, RegistrationsFromSeveralThreadsAreAllListed) {
    const size_t before = orvanta::topics_list()->size;
    constexpr int kThreads = 8;
    constexpr int kEach = 3;
    // All 24 new topics must fit, or some would be refused and the count below would be wrong for
    // another reason.
    ASSERT_LE(before + kThreads * kEach, orvanta::TOPICS_LIST_CAPACITY);
    std::vector<std::unique_ptr<Topic<Sample, 1, 0>>> topics(kThreads * kEach);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value because the loop goes on changing it. Thread t
        // fills places t * 3 to t * 3 + 2, so no two threads write the same element.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                topics[t * kEach + i] = std::make_unique<Topic<Sample, 1, 0>>("CONCURRENT");
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(orvanta::topics_list()->size, before + kThreads * kEach);
    for (const auto& topic : topics) {
        EXPECT_TRUE(listed(topic.get()));
    }
}

TEST(TopicRegistry, The65thTopicSetsTheOverflowFlagAndStillWorks) {
    auto* list = orvanta::topics_list();
    std::vector<std::unique_ptr<Topic<Sample, 1, 0>>> topics;
    // Fills whatever is still free, so the test does not depend on how many topics exist already.
    // A list that is exactly full has not overflowed yet.
    while (list->size < orvanta::TOPICS_LIST_CAPACITY) {
        topics.push_back(std::make_unique<Topic<Sample, 1, 0>>("FILLER"));
    }
    EXPECT_FALSE(list->overflow);
    // Remembered to prove that the extra topic does not replace the last entry.
    TopicBase* const last = (*list)[63];
    Topic<Sample, 1, 0> extra("EXTRA");
    EXPECT_TRUE(list->overflow);
    EXPECT_EQ(list->size, 64u);
    EXPECT_EQ((*list)[63], last);
    // Being listed is not needed for publishing, so an unlisted topic still counts its messages.
    extra.publish(Sample{1, 2});
    EXPECT_EQ(extra.revision, 1u);
}

// The same rule as for topics, checked on the separate list of groups.
TEST(TopicRegistry, The65thGroupSetsTheOverflowFlag) {
    auto* list = orvanta::topics_groups_list();
    std::vector<std::unique_ptr<TopicsGroup<Sample>>> groups;
    while (list->size < orvanta::TOPICS_GROUPS_LIST_CAPACITY) {
        // Held by pointer, since the list refers to each group by its address.
        groups.push_back(std::make_unique<TopicsGroup<Sample>>("FILLER", 0));
    }
    EXPECT_FALSE(list->overflow);
    orvanta::TopicsGroupBase* const last = (*list)[63];
    TopicsGroup<Sample> extra("EXTRA", 0);
    EXPECT_TRUE(list->overflow);
    EXPECT_EQ(list->size, 64u);
    EXPECT_EQ((*list)[63], last);
}

}  // namespace
