/*
 * Checks that a topic enters the registry through its accessor's first call and not through
 * linking or including the header. It counts registry entries by name before and after calling a
 * single accessor.
 */
#include <cstring>
#include <mutex>

#include <gtest/gtest.h>

#include "orvanta/framework_topics/framework_topics.h"

// This process calls one accessor only: every other framework topic and group
// must be absent, since an accessor that is never called creates nothing.

namespace {

// A framework topic left out of this list is not checked, so a new accessor needs its name added
// here.
const char* const kTopicNames[] = {
    "PARAMETERS_UPDATE", "SYSTEM_COMMAND", "TELEMETRY_STATS", "GUARANTOR_PEER_STATS", "SERVICE_ACTIVITY",
    "FILESYNC_REQUEST", "FILESYNC_STATUS", "FILESYNC_STORAGE_STATUS", "ORNET_CONFIG", "UTM_STATUS",
    "BATTERY_STATUS", "CHARGER_STATUS", "CHARGER_TARGET", "METEO_DATA", "STATION_SEQ_STATUS",
    "TELEBASE_GNSS_CORR", "TELEBASE_GNSS_MODE", "BATTERY_ALL_INFO", "BATTERY_COMMAND", "STATUS_TEXT",
    "SYSTEM_STATUS", "GNSS_CORR",
};
const char* const kGroupNames[] = {"TELEBASE_GNSS_REPORT", "GNSS_REPORT"};

// Counts matches instead of stopping at the first, so a double registration shows up as 2. The
// registry mutex is held for the whole walk because the list may not change under the loop.
size_t topics_named(const char* name) {
    std::lock_guard<orvanta::Mutex> lock(orvanta::topics_registry_mutex());
    size_t n = 0;
    for (const orvanta::TopicBase* topic : *orvanta::topics_list()) {
        n += strcmp(topic->get_name(), name) == 0 ? 1 : 0;
    }
    return n;
}

size_t groups_named(const char* name) {
    std::lock_guard<orvanta::Mutex> lock(orvanta::topics_registry_mutex());
    size_t n = 0;
    for (const orvanta::TopicsGroupBase* group : *orvanta::topics_groups_list()) {
        n += strcmp(group->get_name(), name) == 0 ? 1 : 0;
    }
    return n;
}

TEST(FrameworkTopicsLazy, OnlyTheCalledAccessorLeavesAnEntry) {
    for (const char* name : kTopicNames) {
        SCOPED_TRACE(name);
        EXPECT_EQ(topics_named(name), 0u);
    }
    for (const char* name : kGroupNames) {
        SCOPED_TRACE(name);
        EXPECT_EQ(groups_named(name), 0u);
    }

    // This must follow the first round of checks, which expects UTM_STATUS to be absent too.
    auto* first = orvanta::topics::utm_status();
    EXPECT_EQ(orvanta::topics::utm_status(), first);

    for (const char* name : kTopicNames) {
        SCOPED_TRACE(name);
        EXPECT_EQ(topics_named(name), strcmp(name, "UTM_STATUS") == 0 ? 1u : 0u);
    }
    for (const char* name : kGroupNames) {
        SCOPED_TRACE(name);
        EXPECT_EQ(groups_named(name), 0u);
    }
}

}  // namespace
