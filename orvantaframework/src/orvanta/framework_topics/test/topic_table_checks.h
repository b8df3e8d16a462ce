#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include <gtest/gtest.h>

#include "orvanta/topics/topic.h"

// Table checks of topic and group accessors, shared by the tests of every
// component that defines accessors: each row names an accessor and what its
// object must be.
namespace topic_table_checks {

struct TopicCase {
    const char* name;
    orvanta::TopicBase* (*accessor)();
    const char* message;
    size_t depth;
    size_t max_size;
};

struct GroupCase {
    const char* name;
    orvanta::TopicsGroupBase* (*accessor)();
    // The message size of a member that joins and leaves again.
    size_t (*member_msg_size)();
    const char* message;
    size_t member_msg_size_want;
    int64_t timeout_us;
};

template <typename T, size_t N, size_t M>
orvanta::TopicBase* as_base(orvanta::Topic<T, N, M>* topic) {
    return topic;
}

template <typename T>
orvanta::TopicsGroupBase* as_base(orvanta::TopicsGroup<T, 1, 0>* group) {
    return group;
}

template <typename T>
size_t member_size(orvanta::TopicsGroup<T, 1, 0>* group) {
    orvanta::Topic<T, 1, 0> member(*group, 0, 2000);
    return member.msg_size;
}

inline size_t listings_of(const orvanta::TopicBase* topic) {
    std::lock_guard<orvanta::Mutex> lock(orvanta::topics_registry_mutex());
    auto* list = orvanta::topics_list();
    return static_cast<size_t>(std::count(list->begin(), list->end(), topic));
}

inline size_t listings_of(const orvanta::TopicsGroupBase* group) {
    std::lock_guard<orvanta::Mutex> lock(orvanta::topics_registry_mutex());
    auto* list = orvanta::topics_groups_list();
    return static_cast<size_t>(std::count(list->begin(), list->end(), group));
}

// Name, message type, depth and size, a singleton listed once, nothing
// published yet.
template <size_t K>
void check_topics(const TopicCase (&cases)[K]) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        orvanta::TopicBase* topic = c.accessor();
        ASSERT_NE(topic, nullptr);
        EXPECT_EQ(c.accessor(), topic);
        EXPECT_STREQ(topic->get_name(), c.name);
        EXPECT_STREQ(topic->get_metadata()->name, c.message);
        EXPECT_EQ(topic->queue_len, c.depth);
        EXPECT_EQ(topic->msg_size, c.max_size);
        EXPECT_EQ(topic->buffer.len, c.depth * c.max_size);
        EXPECT_EQ(topic->get_id(), -1);
        EXPECT_EQ(topic->priority, 0);
        EXPECT_EQ(topic->get_last_revision(), 0u);
        EXPECT_EQ(listings_of(topic), 1u);
    }
}

// Name, message type, freshness window and member size, no member left
// behind, a singleton listed once.
template <size_t K>
void check_groups(const GroupCase (&cases)[K]) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        orvanta::TopicsGroupBase* group = c.accessor();
        ASSERT_NE(group, nullptr);
        EXPECT_EQ(c.accessor(), group);
        EXPECT_STREQ(group->get_name(), c.name);
        EXPECT_STREQ(group->get_metadata()->name, c.message);
        EXPECT_EQ(group->timeout, c.timeout_us);
        EXPECT_EQ(group->get_active(), -1);
        EXPECT_EQ(c.member_msg_size(), c.member_msg_size_want);
        EXPECT_EQ(group->topics.size, 0u) << "a member left the group when it was destroyed";
        EXPECT_EQ(listings_of(group), 1u);
    }
}

}  // namespace topic_table_checks
