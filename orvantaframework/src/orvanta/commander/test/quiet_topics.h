/*
 * Constructing a QuietTopics overwrites the commander's inputs with neutral messages. It holds no
 * state and undoes nothing when destroyed, so it has to be built before the commander that should
 * start clean.
 */
#pragma once

#include <mutex>

#include "orvanta/framework_topics/framework_topics.h"
#include "orvanta/tasks/tasks.h"
#include "orvanta/vehicle_topics/vehicle_topics.h"

namespace orvanta::commander_test {

namespace ap = msgs::autopilot;

// Leaves harmless messages on the commander's queued and newest-only inputs,
// so that what earlier tests published is not read by the next commander.
struct QuietTopics {
    QuietTopics() {
        ap::system_command nothing{};
        // Repeated because this input is a queue, where several earlier commands may still be
        // waiting.
        for (int i = 0; i < 4; ++i) {
            topics::system_command()->publish(nothing);
        }
        const uint8_t byte = 0;
        put_short(topics::mission_start(), &byte);
        put_short(topics::rpm_report(), &byte);
        put_short(topics::tracking_status(), &byte);
        put_short(topics::battery_data(), &byte);
        put_short(topics::powman_two_status(), &byte);
        topics::emergency_landing_spot_list()->publish(msgs::ornet::emergency_landing_spot_list{});
        topics::position_control_state()->publish(ap::position_control_state{});
        ap::parameters_update loaded;
        loaded.saved = 1;
        topics::parameters_update()->publish(loaded);
    }
    template <typename TopicT>
    static void put_short(TopicT* topic, const uint8_t* byte) {
        // The raw update is put directly instead of through publish, so the topic's mutex is taken
        // here.
        std::lock_guard<Mutex> lock(topic->mutex);
        topic->put_raw_update(ConstSlice<uint8_t>{byte, 1}, time_us());
    }
};

}  // namespace orvanta::commander_test
