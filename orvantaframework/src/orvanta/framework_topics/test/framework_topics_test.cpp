/*
 * Tests the framework's topics and groups against tables of expected names, depths and sizes, then
 * tests their behaviour at the limits. The limit tests publish a message that just fits and one
 * that is too large, and tell acceptance from a drop by whether the topic's revision advances.
 * Since topics are shared by the whole process, these tests compare against the revision read at
 * their start instead of a fixed number.
 */
#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "orvanta/framework_topics/framework_topics.h"
#include "orvanta/framework_topics/test/topic_table_checks.h"
#include "orvanta/topics/subscription.h"

namespace {

using orvanta::TopicBase;
using orvanta::TopicsGroupBase;
namespace topics = orvanta::topics;
namespace ap = orvanta::msgs::autopilot;
using topic_table_checks::GroupCase;
using topic_table_checks::listings_of;
using topic_table_checks::TopicCase;

// Each row holds the registry name, the accessor, the message type's name, the queue depth and the
// largest message size in bytes. The lambdas give accessors with different return types one common
// pointer type. The size covers fixed and variable parts: FILESYNC_STORAGE_STATUS has 28 + 1024 =
// 1052. A change to a message's fields or to a depth must be repeated here.
const TopicCase kTopics[] = {
    {"PARAMETERS_UPDATE", []() -> TopicBase* { return topics::parameters_update(); }, "parameters_update", 1, 1},
    {"SYSTEM_COMMAND", []() -> TopicBase* { return topics::system_command(); }, "system_command", 4, 9},
    {"TELEMETRY_STATS", []() -> TopicBase* { return topics::telemetry_stats(); }, "telemetry_stats", 1, 10},
    {"GUARANTOR_PEER_STATS", []() -> TopicBase* { return topics::guarantor_peer_stats(); }, "guarantor_peer_stats", 1,
     44},
    {"SERVICE_ACTIVITY", []() -> TopicBase* { return topics::service_activity(); }, "service_activity", 1, 1},
    {"FILESYNC_REQUEST", []() -> TopicBase* { return topics::filesync_request(); }, "filesync_request", 1, 535},
    {"FILESYNC_STATUS", []() -> TopicBase* { return topics::filesync_status(); }, "filesync_status", 1, 558},
    {"FILESYNC_STORAGE_STATUS", []() -> TopicBase* { return topics::filesync_storage_status(); },
     "filesync_storage_status", 1, 1052},
    {"ORNET_CONFIG", []() -> TopicBase* { return topics::ornet_config(); }, "ornet_config", 1, 62},
    {"UTM_STATUS", []() -> TopicBase* { return topics::utm_status(); }, "utm_status", 1, 13},
    {"BATTERY_STATUS", []() -> TopicBase* { return topics::battery_status(); }, "battery_status", 1, 55},
    {"CHARGER_STATUS", []() -> TopicBase* { return topics::charger_status(); }, "charger_status", 1, 32},
    {"CHARGER_TARGET", []() -> TopicBase* { return topics::charger_target(); }, "charger_target", 1, 5},
    {"METEO_DATA", []() -> TopicBase* { return topics::meteo_data(); }, "meteo_data", 1, 21},
    {"STATION_SEQ_STATUS", []() -> TopicBase* { return topics::station_seq_status(); }, "station_seq_status", 1, 21},
    {"TELEBASE_GNSS_CORR", []() -> TopicBase* { return topics::telebase_gnss_corr(); }, "telebase_gnss_corr", 1, 517},
    {"TELEBASE_GNSS_MODE", []() -> TopicBase* { return topics::telebase_gnss_mode(); }, "telebase_gnss_mode", 1, 1},
    {"BATTERY_ALL_INFO", []() -> TopicBase* { return topics::battery_all_info(); }, "battery_all_info", 1, 132},
    {"BATTERY_COMMAND", []() -> TopicBase* { return topics::battery_command(); }, "battery_command", 1, 3},
    {"STATUS_TEXT", []() -> TopicBase* { return topics::status_text(); }, "status_text", 16, 129},
    {"SYSTEM_STATUS", []() -> TopicBase* { return topics::system_status(); }, "system_status", 1, 21},
    {"GNSS_CORR", []() -> TopicBase* { return topics::gnss_corr(); }, "gnss_corr", 6, 517},
};

// The second lambda builds a temporary member to learn its message size, and the member leaves the
// group again when it is destroyed. The last two values are that size in bytes and the window in
// microseconds.
const GroupCase kGroups[] = {
    {"TELEBASE_GNSS_REPORT", []() -> TopicsGroupBase* { return topics::telebase_gnss_report_group(); },
     [] { return topic_table_checks::member_size(topics::telebase_gnss_report_group()); }, "telebase_gnss_report", 23,
     1000000},
    {"GNSS_REPORT", []() -> TopicsGroupBase* { return topics::gnss_report_group(); },
     [] { return topic_table_checks::member_size(topics::gnss_report_group()); }, "gnss_report", 105, 500000},
};

// The table check expects revision 0 on every topic, so nothing may publish on them earlier in the
// same process.
TEST(FrameworkTopics, EveryTopicHasItsNameDepthAndSizeAndIsListedOnce) { topic_table_checks::check_topics(kTopics); }

TEST(FrameworkTopics, EveryGroupHasItsNameWindowAndMemberSizeAndIsListedOnce) {
    topic_table_checks::check_groups(kGroups);
}

TEST(FrameworkTopics, FirstCallsFromManyThreadsGiveOneObject) {
    // CTest runs each test in a process of its own, so these calls race for
    // the first construction; they must agree on one object and one entry.
    std::vector<std::thread> threads;
    // Sized before the threads start and not resized after, so each thread writes its own element
    // without a lock.
    std::vector<TopicBase*> seen(8, nullptr);
    for (size_t i = 0; i < seen.size(); ++i) {
        // The index is captured by value because the loop changes it while the threads run.
        threads.emplace_back([&seen, i] { seen[i] = topics::system_status(); });
    }
    // All threads must be joined before the results are read, or the reads would race with the
    // writes.
    for (auto& t : threads) {
        t.join();
    }
    for (TopicBase* topic : seen) {
        EXPECT_EQ(topic, seen[0]);
    }
    EXPECT_EQ(listings_of(seen[0]), 1u);
}

// Publishes corrections of 512 and 513 data bytes on `topic`: the first is
// kept whole, the second dropped.
template <typename Correction, size_t N>
void check_correction_room(orvanta::Topic<Correction, N, 512>* topic) {
    // One buffer of 513 bytes backs both corrections. The non-zero fill makes lost or zeroed bytes
    // visible in the final comparison.
    std::vector<uint8_t> data(513, 0xA5);
    const uint64_t before = topic->get_last_revision();

    Correction corr;
    corr.protocol = 2;
    corr.data = {data.data(), 512};
    topic->publish(corr);
    EXPECT_EQ(topic->get_last_revision(), before + 1);

    corr.data = {data.data(), 513};
    topic->publish(corr);
    EXPECT_EQ(topic->get_last_revision(), before + 1) << "an oversize correction must be dropped";

    // Subscribing after both publishes shows that the dropped correction left the stored one
    // intact.
    orvanta::Subscription sub(topic);
    Correction got;
    ASSERT_TRUE(sub.update(got));
    EXPECT_EQ(got.protocol, 2);
    // Stops here on a wrong length, so the byte comparison runs on a full correction only.
    ASSERT_EQ(got.data.len, 512u);
    EXPECT_TRUE(std::all_of(got.data.begin(), got.data.end(), [](uint8_t b) { return b == 0xA5; }));
}

// The two topics differ in depth, 6 and 1, which the helper deduces as N, but both reserve 512
// bytes.
TEST(FrameworkTopics, CorrectionTopicsTake512DataBytesButNot513) {
    {
        SCOPED_TRACE("GNSS_CORR");
        check_correction_room(topics::gnss_corr());
    }
    {
        SCOPED_TRACE("TELEBASE_GNSS_CORR");
        check_correction_room(topics::telebase_gnss_corr());
    }
}

TEST(FrameworkTopics, NodeConfigurationKeepsOnlyAnEmptyJsonText) {
    auto* topic = topics::ornet_config();
    const uint64_t before = topic->get_last_revision();
    orvanta::msgs::firmware_configurator::ornet_config config;
    config.node_ornet_addr = 0x1234;
    topic->publish(config);
    EXPECT_EQ(topic->get_last_revision(), before + 1);
    // Two characters already exceed the zero bytes reserved for text, so the revision must stay
    // where it was.
    config.generic_config_json = "{}";
    topic->publish(config);
    EXPECT_EQ(topic->get_last_revision(), before + 1);
}

// What counts against the 1024 bytes is everything inside the list and the
// string: 19 bytes per resource entry and the characters of the names.
TEST(FrameworkTopics, StorageStatusTakes1024VariableBytesButNot1025) {
    namespace vl = orvanta::msgs::vorlan;
    auto* topic = topics::filesync_storage_status();
    // 50 entries of 19 bytes take 950 bytes, which leaves 1024 - 950 = 74 for the names.
    std::vector<vl::filesync_resource_status> resources(50);
    for (size_t i = 0; i < resources.size(); ++i) {
        resources[i].flight_id = static_cast<uint32_t>(i);
    }
    // The status refers to these characters through a string view, so the string must outlive both
    // publishes.
    const std::string names(75, 'n');
    const uint64_t before = topic->get_last_revision();

    vl::filesync_storage_status status;
    status.space_free = 1;
    status.resources = {resources.data(), 50};
    // 950 + 74 = 1024 bytes, exactly the limit.
    status.resource_type_names = std::string_view(names).substr(0, 74);
    topic->publish(status);
    ASSERT_EQ(topic->get_last_revision(), before + 1);

    // All 75 characters make 1025 bytes, one too many.
    status.resource_type_names = names;
    topic->publish(status);
    EXPECT_EQ(topic->get_last_revision(), before + 1) << "an oversize status must be dropped";

    orvanta::RawSubscription reader(topic);
    uint8_t bytes[2048];
    // An empty slice with room for 2048 bytes, more than the largest message needs; the reader
    // sets its length.
    orvanta::Slice<uint8_t> out{bytes, 0, sizeof(bytes)};
    ASSERT_TRUE(reader.update(out));
    // 28 fixed bytes plus the 1024 variable ones, so the message still stored is the one that
    // fitted.
    EXPECT_EQ(out.len, 1052u);
}

TEST(FrameworkTopics, SystemCommandKeepsFourQueuedCommands) {
    auto* topic = topics::system_command();
    orvanta::Subscription sub(topic, true);
    // Starts the reader at the topic's current revision, so commands published earlier in this
    // process are not delivered.
    sub.get_last_revision() = topic->get_last_revision();
    // Publishes five commands without reading in between, one more than the queue holds.
    for (int32_t i = 1; i <= 5; ++i) {
        ap::system_command cmd;
        cmd.command = static_cast<uint8_t>(i);
        cmd.param0 = i * 10;
        topic->publish(cmd);
    }
    std::vector<int> got;
    ap::system_command cmd;
    while (sub.update(cmd)) {
        got.push_back(cmd.command);
    }
    // The fifth command overwrote the first; the others arrive oldest first.
    EXPECT_EQ(got, (std::vector<int>{2, 3, 4, 5}));
}

}  // namespace
