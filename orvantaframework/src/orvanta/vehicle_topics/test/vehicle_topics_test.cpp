/*
 * Checks the vehicle's topics and groups against tables of expected properties, then publishes
 * through them to check what readers receive. The tables go to shared checkers, while the
 * landing-spot, queue and selection tests work on the live objects that the accessors return.
 * Those objects are shared by the whole process, so the tests compare revisions and signal counts
 * with values read beforehand, and run_selection puts its group back in order when it ends. The
 * selection tests also share one fake clock, which is set before each publish.
 */
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "orvanta/framework_topics/test/topic_table_checks.h"
#include "orvanta/topics/subscription.h"
#include "orvanta/vehicle_topics/vehicle_topics.h"

namespace {

using orvanta::Topic;
using orvanta::TopicBase;
using orvanta::TopicsGroup;
using orvanta::TopicsGroupBase;
namespace topics = orvanta::topics;
namespace ap = orvanta::msgs::autopilot;
namespace on = orvanta::msgs::ornet;
using topic_table_checks::as_base;
using topic_table_checks::GroupCase;
using topic_table_checks::member_size;
using topic_table_checks::TopicCase;

// Each row gives the topic's name, its accessor, the message type's name, the queue depth and the
// message size in bytes. The type's name can differ from the topic's, as GIMBAL_DATA_VECTOR
// carries data_vector. The accessor sits in a lambda, so building the table calls none of them.
const TopicCase kTopics[] = {
    {"ATTITUDE_POSITION", [] { return as_base(topics::attitude_position()); }, "attitude_position", 1, 166},
    {"ACTUATOR_CONTROLS", [] { return as_base(topics::actuator_controls()); }, "actuator_controls", 1, 32},
    {"ACTUATOR_OUTPUTS", [] { return as_base(topics::actuator_outputs()); }, "actuator_outputs", 1, 65},
    {"ATTITUDE_SETPOINT", [] { return as_base(topics::attitude_setpoint()); }, "attitude_setpoint", 1, 44},
    {"ATTITUDE_CONTROL_STATE", [] { return as_base(topics::attitude_control_state()); }, "attitude_control_state", 1, 52},
    {"POSITION_CONTROL_STATE", [] { return as_base(topics::position_control_state()); }, "position_control_state", 1, 77},
    {"POSITION_SETPOINT", [] { return as_base(topics::position_setpoint()); }, "position_setpoint", 1, 37},
    {"MARKER", [] { return as_base(topics::marker()); }, "marker", 1, 45},
    {"MARKER_DEFINITIONS", [] { return as_base(topics::marker_definitions()); }, "marker_definitions", 1, 85},
    {"MARKER_DEBUG", [] { return as_base(topics::marker_debug()); }, "marker_debug", 1, 56},
    {"MISSION_START", [] { return as_base(topics::mission_start()); }, "mission_start", 1, 14},
    {"MISSION_STATUS", [] { return as_base(topics::mission_status()); }, "mission_status", 16, 11},
    {"FOLLOW_STATUS", [] { return as_base(topics::follow_status()); }, "follow_status", 1, 49},
    {"TRACKING_STATUS", [] { return as_base(topics::tracking_status()); }, "tracking_status", 1, 29},
    {"EMERGENCY_LANDING_SPOT_LIST", [] { return as_base(topics::emergency_landing_spot_list()); }, "emergency_landing_spot_list", 1, 260},
    {"BATTERY_DATA", [] { return as_base(topics::battery_data()); }, "battery_data", 1, 37},
    {"RPM_REPORT", [] { return as_base(topics::rpm_report()); }, "rpm_report", 1, 32},
    {"LED_CONTROL", [] { return as_base(topics::led_control()); }, "led_control", 6, 5},
    {"BUZZER_CONTROL", [] { return as_base(topics::buzzer_control()); }, "buzzer_control", 1, 2},
    {"MARKER_DEF", [] { return as_base(topics::marker_def()); }, "marker_def", 1, 21},
    {"RC_CHANNELS", [] { return as_base(topics::rc_channels()); }, "rc_channels", 1, 33},
    {"MC_DEBUG", [] { return as_base(topics::mc_debug()); }, "mc_debug", 1, 36},
    {"CAMERA_CONTROL", [] { return as_base(topics::camera_control()); }, "camera_control", 1, 21},
    {"GIMBAL_CAMERA_STATUS", [] { return as_base(topics::gimbal_camera_status()); }, "gimbal_camera_status", 1, 37},
    {"GIMBAL_DATA_VECTOR", [] { return as_base(topics::gimbal_data_vector()); }, "data_vector", 1, 533},
    {"PAYLOAD_STATUS", [] { return as_base(topics::payload_status()); }, "payload_status", 1, 5},
    {"CAMERA_SET_STREAM", [] { return as_base(topics::camera_set_stream()); }, "camera_set_stream", 1, 88},
    {"VEHICLE_VIDEO_STATE", [] { return as_base(topics::vehicle_video_state()); }, "vehicle_video_state", 1, 68},
    {"NETWORK_STATUS", [] { return as_base(topics::network_status()); }, "network_status", 1, 516},
    {"JETSON_ALIVE", [] { return as_base(topics::jetson_alive()); }, "jetson_alive", 1, 1},
    {"POWMAN_ONE_STATUS", [] { return as_base(topics::powman_one_status()); }, "powman_one_status", 1, 4},
    {"POWMAN_TWO_STATUS", [] { return as_base(topics::powman_two_status()); }, "powman_two_status", 1, 2},
};

// The last two columns are the member's message size in bytes and the group's time-out in
// microseconds: 50000 lets a gyro stay silent for 50 ms before another may replace it. The
// selection cases below rely on these windows, so a changed time-out needs their event times
// changed too.
const GroupCase kGroups[] = {
    {"GYRO_REPORT", [] { return as_base(topics::gyro_report_group()); }, [] { return member_size(topics::gyro_report_group()); }, "gyro_report", 14, 50000},
    {"ACCEL_REPORT", [] { return as_base(topics::accel_report_group()); }, [] { return member_size(topics::accel_report_group()); }, "accel_report", 18, 50000},
    {"MAG_REPORT", [] { return as_base(topics::mag_report_group()); }, [] { return member_size(topics::mag_report_group()); }, "mag_report", 18, 100000},
    {"BARO_REPORT", [] { return as_base(topics::baro_report_group()); }, [] { return member_size(topics::baro_report_group()); }, "baro_report", 14, 100000},
    {"RANGE_REPORT", [] { return as_base(topics::range_report_group()); }, [] { return member_size(topics::range_report_group()); }, "range_report", 10, 500000},
    {"DIFF_PRESS_REPORT", [] { return as_base(topics::diff_press_report_group()); }, [] { return member_size(topics::diff_press_report_group()); }, "diff_press_report", 10, 100000},
    {"MANUAL_CONTROL", [] { return as_base(topics::manual_control_group()); }, [] { return member_size(topics::manual_control_group()); }, "manual_control", 26, 1000000},
    {"CAMERA_MANUAL_CONTROL", [] { return as_base(topics::camera_manual_control_group()); }, [] { return member_size(topics::camera_manual_control_group()); }, "camera_manual_control", 13, 1000000},
};

TEST(VehicleTopics, EveryTopicHasItsNameTypeDepthAndSizeAndIsListedOnce) { topic_table_checks::check_topics(kTopics); }

TEST(VehicleTopics, EveryGroupHasItsNameWindowAndMemberSizeAndIsListedOnce) {
    topic_table_checks::check_groups(kGroups);
}

// The framework's GNSS group is the one the vehicle reads, not a copy.
TEST(VehicleTopics, GnssReportIsTheFrameworksGroup) {
    // The accessor is called before the registry lock is taken, because a first call adds the
    // group to the list which that lock guards. A second group of the same name would make the
    // count below 2.
    TopicsGroupBase* gnss = topics::gnss_report_group();
    std::lock_guard<orvanta::Mutex> lock(orvanta::topics_registry_mutex());
    auto* list = orvanta::topics_groups_list();
    EXPECT_EQ(std::count_if(list->begin(), list->end(),
                            [](const TopicsGroupBase* g) { return std::string_view(g->get_name()) == "GNSS_REPORT"; }),
              1);
    EXPECT_EQ(gnss->timeout, 500000);
}

// The returned list points into the caller's vector and copies no spots, so the vector must stay
// alive and must not be resized while the list is in use. Values follow the index so that a
// reader's copy can be checked: index 13 has id 14 and yaw -100 * 13 = -1300.
on::emergency_landing_spot_list spot_list(std::vector<on::emergency_landing_spot>& spots, size_t n) {
    spots.resize(n);
    for (size_t i = 0; i < n; ++i) {
        spots[i].id = static_cast<uint32_t>(i + 1);
        spots[i].lat = 551234567 + static_cast<int32_t>(i);
        spots[i].lon = 251234567;
        spots[i].alt_el = 12000;
        spots[i].yaw = static_cast<int16_t>(-100 * static_cast<int>(i));
    }
    on::emergency_landing_spot_list list;
    list.spots = {spots.data(), static_cast<uint32_t>(n)};
    return list;
}

TEST(VehicleTopics, LandingSpotListKeeps14SpotsAndRefuses15WhileWakingAReader) {
    auto* topic = topics::emergency_landing_spot_list();
    std::vector<on::emergency_landing_spot> spots;
    // The revision may already be above zero if something published earlier in this process, so
    // the test checks the step from here and not an absolute number.
    const uint64_t before = topic->get_last_revision();
    topic->publish(spot_list(spots, 14));
    ASSERT_EQ(topic->get_last_revision(), before + 1);
    {
        // The entry belongs to the topic's storage, so the mutex is held while it is looked at.
        std::lock_guard<orvanta::Mutex> lock(topic->mutex);
        EXPECT_EQ(topic->get_message_entry(before + 1)->size, 256u);
    }
    // The subscription is opened after the publish and still gets the 14 spots on its first
    // update. That read also uses the message up, which the last check of this test depends on.
    orvanta::Subscription reader(topic);
    on::emergency_landing_spot_list got;
    ASSERT_TRUE(reader.update(got));
    ASSERT_EQ(got.spots.len, 14u);
    EXPECT_EQ(got.spots[13].id, 14u);
    EXPECT_EQ(got.spots[13].yaw, -1300);

    // A reader asleep on the topic is woken by the refused list, which it
    // then finds is not there.
    std::mutex ready_mutex;
    std::condition_variable ready_condition;
    bool ready = false;
    // Starts as a time-out, so only a real return from the wait can turn it into a wake.
    std::cv_status woke = std::cv_status::timeout;
    uint64_t revision_seen = 0;
    std::thread sleeper([&] {
        std::unique_lock<orvanta::Mutex> lock(topic->mutex);
        {
            std::lock_guard<std::mutex> r(ready_mutex);
            ready = true;
        }
        ready_condition.notify_one();
        // There is no predicate because a refused list leaves the revision as it was: the wake
        // itself is the only thing to observe. The limit of 30 s turns a missing wake into a
        // failed check instead of a hang.
        woke = topic->condition.wait_for(lock, std::chrono::seconds(30));
        revision_seen = topic->get_last_revision();
    });
    {
        std::unique_lock<std::mutex> r(ready_mutex);
        ready_condition.wait(r, [&] { return ready; });
    }
    // The sleeper holds the topic's mutex until it sleeps, so this publish
    // comes after it is waiting.
    topic->publish(spot_list(spots, 15));
    // The sleeper writes woke and revision_seen, so they may be read only after the join.
    sleeper.join();
    EXPECT_EQ(woke, std::cv_status::no_timeout);
    EXPECT_EQ(revision_seen, before + 1);
    // The revision is still the one this reader has consumed, so there is nothing new for it.
    EXPECT_FALSE(reader.update(got));
}

// Publishes `published` messages numbered 1.. and reads them back queued:
// the reader gets exactly the last `depth` of them, oldest first.
template <typename T, size_t N, typename Make, typename Number>
void check_queue(Topic<T, N, 0>* topic, int published, Make make, Number number) {
    // The second argument makes the reader queued, so it steps through the retained messages
    // instead of jumping to the newest. It is opened before the first publish, and falls behind
    // because it reads nothing until all are out.
    orvanta::Subscription reader(topic, true);
    for (int i = 1; i <= published; ++i) {
        topic->publish(make(i));
    }
    std::vector<int> seen;
    T msg;
    while (reader.update(msg)) {
        seen.push_back(number(msg));
    }
    std::vector<int> want;
    // With 7 published and a depth of 4 this starts at 7 - 4 + 1 = 4 and expects 4, 5, 6, 7; with
    // 9 and 6 it expects 4 to 9. At least N messages must be published, or the range would begin
    // below 1.
    for (int i = published - static_cast<int>(N) + 1; i <= published; ++i) {
        want.push_back(i);
    }
    EXPECT_EQ(seen, want);
}

TEST(VehicleTopics, QueuedReadersSeeTheRetainedMessagesOnly) {
    {
        SCOPED_TRACE("SYSTEM_COMMAND keeps 4");
        check_queue(
            topics::system_command(), 7,
            [](int i) {
                ap::system_command c;
                c.param0 = i;
                c.command = 5;
                return c;
            },
            [](const ap::system_command& c) { return static_cast<int>(c.param0); });
    }
    {
        SCOPED_TRACE("LED_CONTROL keeps 6");
        check_queue(
            topics::led_control(), 9,
            [](int i) {
                ap::led_control c;
                c.color = static_cast<uint32_t>(i);
                c.led_id = 1;
                return c;
            },
            [](const ap::led_control& c) { return static_cast<int>(c.color); });
    }
}

// Member selection in the vehicle's groups, on each group's injected clock.

int64_t fake_now = 0;
// Freshness is judged by the event times in the tables, so a case covering a second of silence
// needs no sleeping.
int64_t fake_clock() { return fake_now; }

// In microseconds, so 5000 s. This is above 4294967295, the most that 32 bits can hold.
constexpr int64_t T0 = 5000000000;

// One publish and the state expected right after it. The member is an index into the case's
// priorities, the time is absolute, and an active member of -1 means that none is selected. In the
// tables below a wake is expected exactly when the publishing member is the active one after its
// publish.
struct PublishEvent {
    size_t member;
    int64_t at;
    int32_t want_active;
    bool want_woken;
};

// The position in priorities is the member's index and the value its priority, where the lower
// number wins. The function pointer hides the message type, so groups of different types fit in
// one table.
struct SelectionCase {
    const char* what;
    void (*run)(const SelectionCase&);
    std::vector<int> priorities;
    std::vector<PublishEvent> events;
};

template <typename T, TopicsGroup<T, 1, 0>* (*Accessor)()>
void run_selection(const SelectionCase& c) {
    TopicsGroup<T, 1, 0>* group = Accessor();
    // The clock is replaced before any member exists, so real time plays no part in the selection.
    group->set_clock(fake_clock);
    {
        // The members live in this inner scope so that they are destroyed before the checks on the
        // empty group. Holding them by pointer keeps each topic at its address when the vector
        // grows.
        std::vector<std::unique_ptr<Topic<T, 1, 0>>> members;
        for (size_t i = 0; i < c.priorities.size(); ++i) {
            members.push_back(std::make_unique<Topic<T, 1, 0>>(*group, static_cast<int>(i), c.priorities[i]));
        }
        // A group holds 8 members, so only the case with nine priorities sets the flag.
        EXPECT_EQ(group->topics.overflow, c.priorities.size() > 8);
        for (size_t k = 0; k < c.events.size(); ++k) {
            const PublishEvent& e = c.events[k];
            SCOPED_TRACE(testing::Message() << "event " << k << ": member " << e.member << " at T0+" << e.at - T0);
            // The clock is moved to the event's time before the publish, which carries the same
            // time: the message has age zero and the other members are aged against it.
            fake_now = e.at;
            // The count keeps rising across events, so it is read afresh just before each publish.
            const uint64_t signals = group->signal_count;
            members[e.member]->publish(T{}, e.at);
            EXPECT_EQ(group->get_active(), e.want_active);
            EXPECT_EQ(group->signal_count != signals, e.want_woken);
        }
    }
    // Members leave with their owners; the next case finds the group empty.
    EXPECT_EQ(group->topics.size, 0u);
    EXPECT_EQ(group->get_active(), -1);
    // Clears the overflow flag that a refused ninth member set.
    group->topics.reset();
    // The group outlives this test, and later users need real time again.
    group->set_clock(orvanta::time_us);
}

// The time-out is inclusive. The gyro group allows 50000: member 0 last publishes at T0+20000, so
// at T0+70000 its age is exactly 50000 and it keeps its place, while at T0+80000 its age is 60000
// and member 1 takes over. A better priority wins at once, but an equal one must wait: at T0+60000
// the active accelerometer is only 9999 old, so the returning member 0 stays unselected.
const SelectionCase kSelectionCases[] = {
    {"gyros at priorities 0 and 5: member 0 silent for 60 ms, then back",
     run_selection<ap::gyro_report, topics::gyro_report_group>,
     {0, 5},
     {
         {0, T0, 0, true},
         {1, T0 + 10000, 0, false},
         {0, T0 + 20000, 0, true},
         {1, T0 + 70000, 0, false},  // member 0 silent exactly 50 ms: still fresh
         {1, T0 + 80000, 1, true},   // silent 60 ms: member 5 takes over
         {1, T0 + 90000, 1, true},
         {0, T0 + 100000, 0, true},  // back, and it outranks member 1 at once
         {1, T0 + 110000, 0, false},
     }},
    {"equal priorities: the other member waits for the active one's time-out",
     run_selection<ap::accel_report, topics::accel_report_group>,
     {3, 3},
     {
         {0, T0, 0, true},
         {1, T0 + 10000, 0, false},
         {1, T0 + 50000, 0, false},
         {1, T0 + 50001, 1, true},
         {0, T0 + 60000, 1, false},  // member 0 is back, but no better than a fresh member 1
         {1, T0 + 70000, 1, true},
     }},
    {"ground manual control at priority 11 against a priority-0 source",
     run_selection<ap::manual_control, topics::manual_control_group>,
     {0, 11},
     {
         {1, T0, 1, true},            // alone, the ground's control is read
         {0, T0 + 1000, 0, true},     // a fresh priority-0 source wins at once
         {1, T0 + 100000, 0, false},
         {1, T0 + 1001000, 0, false},  // silent exactly 1 s: still fresh
         {1, T0 + 1001001, 1, true},  // silent longer: the ground takes over
         {0, T0 + 1100000, 0, true},
     }},
    {"a ninth member is refused and never selected",
     run_selection<ap::mag_report, topics::mag_report_group>,
     {10, 11, 12, 13, 14, 15, 16, 17, 0},
     {
         {8, T0, -1, false},
         {7, T0 + 1000, 7, true},
         {8, T0 + 2000, 7, false},
         {0, T0 + 3000, 0, true},
         {8, T0 + 500000, 0, false},  // even with every member silent
     }},
};

// The cases run one after another on shared groups, and the trace names the one that failed.
TEST(VehicleGroups, MemberSelection) {
    for (const auto& c : kSelectionCases) {
        SCOPED_TRACE(c.what);
        c.run(c);
    }
}

}  // namespace
