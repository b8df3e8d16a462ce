/*
 * Checks that a topic or group is created by the first call of its accessor and not before, and
 * that two threads making that call together still get one object. Entries are counted by name
 * before and after race_first_call, and the totals of both lists then show whether anything else
 * was registered. The zero counts have to come before the races, because a created object is in
 * the registry afterwards.
 */
#include <algorithm>
#include <barrier>
#include <cstring>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "orvanta/vehicle_topics/vehicle_topics.h"

// This process calls only the four accessors that no component of the
// vehicle calls, and first from two racing threads.

namespace {

namespace topics = orvanta::topics;

// Counts every match instead of stopping at the first, so a double registration shows as 2. The
// lock keeps the list from changing during the walk.
size_t topics_named(const char* name) {
    std::lock_guard<orvanta::Mutex> lock(orvanta::topics_registry_mutex());
    auto* list = orvanta::topics_list();
    return static_cast<size_t>(std::count_if(list->begin(), list->end(), [name](const orvanta::TopicBase* t) {
        return strcmp(t->get_name(), name) == 0;
    }));
}

size_t groups_named(const char* name) {
    std::lock_guard<orvanta::Mutex> lock(orvanta::topics_registry_mutex());
    auto* list = orvanta::topics_groups_list();
    return static_cast<size_t>(std::count_if(list->begin(), list->end(), [name](const orvanta::TopicsGroupBase* g) {
        return strcmp(g->get_name(), name) == 0;
    }));
}

// Two threads released at once both make the first call; they must get one
// object between them.
template <typename Object>
Object* race_first_call(Object* (*accessor)()) {
    // Neither thread passes the barrier until both have arrived, so one cannot finish its call
    // before the other has started.
    std::barrier start(2);
    Object* seen[2] = {nullptr, nullptr};
    auto call = [&](int i) {
        start.arrive_and_wait();
        seen[i] = accessor();
    };
    std::thread a(call, 0);
    std::thread b(call, 1);
    a.join();
    b.join();
    // Each thread writes only its own slot, and the joins make both writes visible here.
    EXPECT_NE(seen[0], nullptr);
    EXPECT_EQ(seen[0], seen[1]);
    return seen[0];
}

TEST(VehicleTopicsLazy, UncalledAccessorsCreateNothingAndRacingFirstCallsCreateOne) {
    const size_t topics_before = orvanta::topics_list()->size;
    const size_t groups_before = orvanta::topics_groups_list()->size;
    for (const char* name : {"MARKER_DEF", "RC_CHANNELS", "MC_DEBUG"}) {
        EXPECT_EQ(topics_named(name), 0u) << name;
    }
    EXPECT_EQ(groups_named("DIFF_PRESS_REPORT"), 0u);

    struct Entry {
        const char* name;
        orvanta::TopicBase* (*call)();
    };
    // The accessors return different topic types; each lambda converts its result to the common
    // base so that one table can hold them.
    const Entry kTopics[] = {
        {"MARKER_DEF", []() -> orvanta::TopicBase* { return race_first_call(topics::marker_def); }},
        {"RC_CHANNELS", []() -> orvanta::TopicBase* { return race_first_call(topics::rc_channels); }},
        {"MC_DEBUG", []() -> orvanta::TopicBase* { return race_first_call(topics::mc_debug); }},
    };
    for (const auto& e : kTopics) {
        SCOPED_TRACE(e.name);
        orvanta::TopicBase* topic = e.call();
        ASSERT_NE(topic, nullptr);
        EXPECT_STREQ(topic->get_name(), e.name);
        EXPECT_EQ(topics_named(e.name), 1u);
    }
    orvanta::TopicsGroupBase* group = race_first_call(topics::diff_press_report_group);
    EXPECT_STREQ(group->get_name(), "DIFF_PRESS_REPORT");
    EXPECT_EQ(groups_named("DIFF_PRESS_REPORT"), 1u);

    // A stray object under another name would escape the counts by name but not these totals.
    EXPECT_EQ(orvanta::topics_list()->size, topics_before + 3);
    EXPECT_EQ(orvanta::topics_groups_list()->size, groups_before + 1);
}

}  // namespace
