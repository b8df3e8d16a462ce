#pragma once

#include <cstdint>

#include "orvanta/commander/mission_executor.h"
#include "orvanta/follower/follower.h"
#include "orvanta/mathlib/geodesy.h"
#include "orvanta/topics/subscription.h"
#include "orvanta/vehicle_topics/vehicle_topics.h"

namespace orvanta {

class Commander;

// Decides the flight mode, with the fall-backs that turn an impossible
// request into the best possible mode, runs the entry actions of landing,
// return and descent, and turns the mode into the position setpoint that
// the control follows. It owns the mission executor and the follower, which
// fill the setpoint in the modes they fly. Runs inside the commander's cycle.
class MulticopterModesModel {
public:
    enum Mode : int {
        NONE = 0,
        MANUAL = 1,
        ALTCTL = 2,
        POSCTL = 3,
        ACRO = 4,
        DESCEND = 5,
        LAND = 6,
        RTH = 7,
        MISSION = 8,
        FOLLOW_TARGET = 9,
    };
    static constexpr int MODES = 10;
    static constexpr int64_t REJECT_INTERVAL_US = 2000000;
    static constexpr size_t MAX_SPOTS = 12;

    MulticopterModesModel();
    MulticopterModesModel(const MulticopterModesModel&) = delete;
    MulticopterModesModel& operator=(const MulticopterModesModel&) = delete;

    void set_commander(Commander* commander);

    void update(const int64_t& now);
    void set_mode(Mode mode, const int64_t& now);
    // The failsafe's return. Its refusal is always said, however recently
    // another was, and a failsafe never leaves the vehicle in a mode that
    // needs the pilot it has lost: a return that cannot be flown lands where
    // the vehicle is (descends there without a position).
    void set_failsafe_mode(const int64_t& now);
    void start_mission(const msgs::ornet::mission_start& msg, const int64_t& now);
    void start_following(const msgs::autopilot::tracking_status& tracking, const int64_t& now);
    Mode select_mode(Mode requested, const int64_t& now);
    void apply_mode(Mode mode, const int64_t& now);
    void update_sp(const int64_t& now);
    void init_rth();
    void print_mode_reject(const int64_t& now, Mode mode, const char* reason);

    const char* get_mode_name(Mode mode) const;
    Mode get_mode() const { return static_cast<Mode>(_mode); }
    bool allow_manual_arm() const { return _mode == MANUAL; }
    bool allow_manual_disarm() const { return _mode != ALTCTL && _mode != POSCTL; }
    bool is_manual_mode() const;
    bool is_mission_running() const { return _mission_executor.is_running(); }
    bool is_landing() const;

    MissionExecutor& mission_executor() { return _mission_executor; }
    Follower& follower() { return _follower; }

private:
    bool on_ground() const;
    // The mode that flies an executor's flight.
    static Mode mode_of(MissionExecutor::Flight flight);
    // The modes that fly only with a pilot's sticks.
    static bool needs_pilot(Mode mode) { return mode >= MANUAL && mode <= ACRO; }
    float current_yaw() const;
    // The yaw from the operator's camera while it steers the vehicle.
    void steer_by_camera(msgs::autopilot::position_setpoint& sp);
    void take_spot_list();

    const char* const _mode_names[MODES] = {"NONE",    "MANUAL", "ALTCTL", "POSCTL",  "ACRO",
                                            "DESCEND", "LAND",   "RTH",    "MISSION", "FOLLOW_TARGET"};
    Subscription<Topic<msgs::ornet::emergency_landing_spot_list, 1, 256>> _spot_list_sub;
    msgs::ornet::emergency_landing_spot _spots[MAX_SPOTS] = {};
    size_t _spot_count = 0;
    Subscription<TopicsGroup<msgs::ornet::camera_manual_control, 1, 0>> _camera_manual_control_sub;
    msgs::ornet::camera_manual_control _camera_manual_control{};
    Topic<msgs::autopilot::position_setpoint, 1, 0>* _position_setpoint_topic;
    bool _armed_at_last_setpoint = false;
    MissionExecutor _mission_executor;
    float _hold_yaw = 0.0f;
    float _camera_yaw_offset = 0.0f;
    bool _camera_yaw_capture = true;
    int64_t _last_reject = 0;
    Commander* _commander = nullptr;
    int _mode = MANUAL;
    // Last, so that its parameters follow the executor's.
    Follower _follower;
};

}  // namespace orvanta
