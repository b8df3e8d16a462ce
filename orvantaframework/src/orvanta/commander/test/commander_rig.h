#pragma once

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orvanta/commander/commander.h"
#include "orvanta/commander/test/quiet_topics.h"
#include "support/capture_stdout.h"
#include "orvanta/parameters/parameters.h"
#include "orvanta/status_text/status_text.h"
#include "orvanta/tasks/tasks.h"
#include "orvanta/topics/subscription.h"

// The commander on a fake clock, stepped cycle by cycle with run_cycle: the
// test plays the estimator, the pilot, the ground and the power board through
// the topics, and reads the status texts, SYSTEM_STATUS and POSITION_SETPOINT.

namespace orvanta::commander_test {

namespace ap = msgs::autopilot;

inline constexpr double DEG = 57.29577951308232;
inline constexpr double HOME_LAT = 25.2;
inline constexpr double HOME_LON = 55.3;
inline constexpr float HOME_ALT = 10.0f;

inline int64_t g_now = 0;
inline int64_t fake_clock() { return g_now; }

// Makes time_us read g_now from before the commander is built until after it
// is gone.
struct ClockGuard {
    ClockGuard() {
        g_now = 1000000000;
        set_time_source(fake_clock);
    }
    ~ClockGuard() { set_time_source(nullptr); }
};

// The parameters file, failing on request, counting what was asked of it.
class TestStorage : public ParameterStorage {
public:
    int load() override {
        ++loads;
        return load_result;
    }
    int save() override {
        ++saves;
        return save_result;
    }
    int clear() override {
        ++clears;
        return clear_result;
    }
    int load_result = 0, save_result = 0, clear_result = 0;
    int loads = 0, saves = 0, clears = 0;
};

// Every STATUS_TEXT in order: the queued reader is drained on each publish,
// so no text is lost however many come in one cycle.
class TextCollector : public TopicListener {
public:
    TextCollector() : _sub(topics::status_text(), true) {
        ap::status_text stale;
        while (_sub.update(stale)) {
        }
        topics::status_text()->add_listener(*this);
    }
    ~TextCollector() override {
        std::lock_guard<Mutex> lock(topics::status_text()->mutex);
        topics::status_text()->remove_listener(*this);
    }
    void on_topic_update(TopicBase&) override {
        ap::status_text text;
        while (_sub.update(text)) {
            texts.emplace_back(text.text, strnlen(text.text, sizeof(text.text)));
            severities.push_back(text.severity);
        }
    }
    size_t count(const std::string& text) const {
        size_t n = 0;
        for (const std::string& t : texts) {
            n += t == text ? 1 : 0;
        }
        return n;
    }
    bool has_prefix(const std::string& prefix) const {
        for (const std::string& t : texts) {
            if (t.rfind(prefix, 0) == 0) {
                return true;
            }
        }
        return false;
    }
    void clear() {
        texts.clear();
        severities.clear();
    }

    std::vector<std::string> texts;
    std::vector<uint8_t> severities;

private:
    Subscription<Topic<ap::status_text, topics::STATUS_TEXT_DEPTH, 0>> _sub;
};

// An error detector whose bits the test sets.
struct FixedErrors : ErrorDetector {
    uint32_t check_errors() override { return bits; }
    uint32_t bits = 0;
};

class CommanderRig : private ClockGuard, public TextCollector, private QuietTopics {
public:
    CommanderRig() : status_sub(topics::system_status()), setpoint_sub(topics::position_setpoint()) {
        previous_storage = parameter_list()->storage;
        parameter_list()->set_storage(&storage);
        attitude.lat = HOME_LAT;
        attitude.lon = HOME_LON;
        attitude.alt_el = HOME_ALT;
        attitude.att_q[0] = 1.0f;
        attitude.valid_pos = 1;
        attitude.valid_alt_baro = 1;
        attitude.valid_vel = 1;
        attitude.landed_state = 1;
        ap::system_status stale_status;
        status_sub.update(stale_status);
        ap::position_setpoint stale_setpoint;
        setpoint_sub.update(stale_setpoint);
        commander = std::make_unique<Commander>();
    }
    ~CommanderRig() override {
        commander.reset();
        parameter_list()->set_storage(previous_storage);
    }

    // One cycle 10 ms after the last, with the estimate published first.
    void cycle() {
        g_now += 10000;
        if (publish_attitude) {
            topics::attitude_position()->publish(attitude, g_now);
        }
        if (publish_manual) {
            manual_member.publish(manual, g_now);
        }
        commander->run_cycle(g_now);
        ap::system_status s;
        while (status_sub.update(s)) {
            status = s;
            ++status_publications;
        }
        ap::position_setpoint sp;
        if (setpoint_sub.update(sp)) {
            setpoint = sp;
        }
    }
    void cycles(int n) {
        for (int i = 0; i < n; ++i) {
            cycle();
        }
    }
    // Cycles for `us` microseconds.
    void run_for(int64_t us) { cycles(static_cast<int>(us / 10000)); }

    void command(uint8_t cmd, int32_t param0 = 0, int32_t param1 = 0) {
        ap::system_command msg;
        msg.command = cmd;
        msg.param0 = param0;
        msg.param1 = param1;
        topics::system_command()->publish(msg);
    }
    // Command and one cycle; the console lines of that cycle.
    std::string command_cycle(uint8_t cmd, int32_t param0 = 0, int32_t param1 = 0) {
        command(cmd, param0, param1);
        return test::capture_stdout([&] { cycle(); });
    }
    void battery_locked(bool locked) {
        msgs::vorlan::powman_two_status msg;
        msg.battery_locked = locked ? 1 : 0;
        topics::powman_two_status()->publish(msg);
    }
    // Arms from the ground with a valid estimate; the texts start empty after.
    void arm() {
        cycle();
        command(3, 1, 7);
        cycle();
        ASSERT_EQ(commander->get_status().armed, 1);
        clear();
    }
    void in_air(float height) {
        attitude.landed_state = 2;
        attitude.alt_el = HOME_ALT + height;
    }

    MulticopterModesModel& modes() { return commander->multicopterModesModel(); }
    MulticopterModesModel::Mode mode() { return modes().get_mode(); }

    TestStorage storage;
    ParameterStorage* previous_storage = nullptr;
    ap::attitude_position attitude{};
    bool publish_attitude = true;
    ap::manual_control manual{};
    bool publish_manual = false;
    Topic<ap::manual_control, 1, 0> manual_member{*topics::manual_control_group(), 11, 11};
    Subscription<Topic<ap::system_status, 1, 0>> status_sub;
    Subscription<Topic<ap::position_setpoint, 1, 0>> setpoint_sub;
    ap::system_status status{};
    ap::position_setpoint setpoint{};
    int status_publications = 0;
    std::unique_ptr<Commander> commander;
};

// Sets a registered parameter by name, whatever its type. The commander
// reads its values where it uses them, so nothing is announced (which would
// start an autosave).
template <typename T>
void set_parameter(const char* name, T value) {
    ParameterBase* p = parameter_list()->find(name);
    ASSERT_NE(p, nullptr) << name;
    ASSERT_TRUE(p->set_value(reinterpret_cast<const uint8_t*>(&value), sizeof(value))) << name;
}

}  // namespace orvanta::commander_test
