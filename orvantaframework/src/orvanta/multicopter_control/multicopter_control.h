/*
 * Ties one dispatcher to its inputs, its cached gains and the two controllers it owns, and wraps
 * it in a thread. A step begins with an attitude estimate; the other inputs are kept as message
 * copies between steps. Setpoints for yaw, altitude and position also live here across steps, with
 * flags, true at the start, that mark a setpoint or reference as due for a new start. Member order
 * matters: parameters register as they are constructed, so the declarations fix the order of the
 * parameter list.
 */
#pragma once

#include <cstdint>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "orvanta/framework_topics/framework_topics.h"
#include "orvanta/mathlib/geodesy.h"
#include "orvanta/multicopter_control/multicopter_attitude_control.h"
#include "orvanta/multicopter_control/multicopter_position_control.h"
#include "orvanta/parameters/parameters.h"
#include "orvanta/perf/perf.h"
#include "orvanta/tasks/tasks.h"
#include "orvanta/topics/subscription.h"
#include "orvanta/vehicle_topics/vehicle_topics.h"

namespace orvanta {

// The control dispatcher: on every new ATTITUDE_POSITION it reads the
// commander's POSITION_SETPOINT, the arming and validity flags, the pilot's
// sticks and the operator's camera control, chooses what to control from the
// setpoint's mode (0 off, 1 rate, 2 attitude, 3 altitude hold, 4 position
// hold, 5 position, 6 velocity) and runs the position and attitude
// controllers, which publish the setpoints and ACTUATOR_CONTROLS.
class MulticopterControl {
public:
    static constexpr const char* NAME = "multicopter_control";
    // Throttle inside ±0.2 leaves the altitude setpoint alone, and the rest of the travel is
    // stretched to the full range: a stick at 0.6 gives (0.6 - 0.2) / (1 - 0.2) = 0.5.
    static constexpr float THROTTLE_DEADZONE = 0.2f;

    // The fields register in this order and the tests check the list by index, so moving or
    // inserting one also shifts the controllers' parameters.
    struct Parameters {
        Parameter<float> man_roll_max{"MC_MAN_ROLL_MAX", 35.0f};
        Parameter<float> man_pitch_max{"MC_MAN_PITCH_MAX", 35.0f};
        Parameter<float> man_rollrate{"MC_MAN_ROLLRATE", 120.0f};
        Parameter<float> man_pitchrate{"MC_MAN_PITCHRATE", 120.0f};
        // Degrees per second at full stick: 120 held for 0.004 s turns the yaw setpoint by 0.48
        // degrees.
        Parameter<float> man_yawrate{"MC_MAN_YAWRATE", 120.0f};
        Parameter<float> man_roll_ff{"MC_MAN_ROLL_FF", 0.5f};
        Parameter<float> man_pitch_ff{"MC_MAN_PITCH_FF", 0.5f};
        Parameter<float> man_yaw_ff{"MC_MAN_YAW_FF", 0.5f};
        Parameter<float> man_hvel_max{"MC_MAN_HVEL_MAX", 5.0f};
        Parameter<float> man_vvel_max{"MC_MAN_VVEL_MAX", 3.0f};
        Parameter<float> man_pos_ff{"MC_MAN_POS_FF", 0.25f};
        Parameter<float> man_thr_max{"MC_MAN_THR_MAX", 1.0f};
        // Degrees, applied about body y on top of the attitude setpoint.
        Parameter<float> pitch_offs{"MC_PITCH_OFFS", 0.0f};
        // Throttle above this starts a takeoff from position hold on the ground: with 0.8, a stick
        // at 0.7 leaves the thrust at 0 and 0.9 lifts off.
        Parameter<float> pos_takeoff_th{"MC_POS_TAKEOFF_TH", 0.8f};
        Parameter<float> pos_takeoff_i{"MC_POS_TAKEOFF_I", 0.7f};
    };

    MulticopterControl();
    MulticopterControl(const MulticopterControl&) = delete;
    MulticopterControl& operator=(const MulticopterControl&) = delete;

    // One control step for the next attitude: waits at most timeout_us (0:
    // one attempt, negative: no limit).
    void update(long timeout_us);

    // The throttle stick with the deadzone removed.
    float get_altitude_control() const;
    // (1 + throttle) × 0.5 × MC_MAN_THR_MAX while armed, else 0; stored.
    float get_manual_thrust();

private:
    int64_t update_subscriptions(long timeout_us);
    void update_parameters();
    void set_yaw_setpoint(const int64_t& now, float dt, Eigen::Vector3f& rates_ff);
    void set_roll_pitch_setpoint(Eigen::Quaternionf& q_sp);
    void set_att_setpoint_rates(float dt, Eigen::Quaternionf& q_sp, Eigen::Vector3f& rates_ff);
    void set_altitude_baro_setpoint(float dt, Eigen::Vector3f& vel_ff);
    template <typename Position>
    void set_position_setpoint(float dt, bool& reset, const Position& current, const Eigen::Vector3f& velocity,
                               Position& sp, Eigen::Vector3f& vel_ff);
    Eigen::Vector3f position_error(const LatLonAlt& sp) const;
    void attitude_step(const int64_t& ts, float dt, const Eigen::Quaternionf& q_sp,
                       const Eigen::Vector3f& rates_ff);
    void set_reset_flags();

    const float _throttle_deadzone = THROTTLE_DEADZONE;
    Subscription<Topic<msgs::autopilot::attitude_position, 1, 0>> _attitude_position_sub;
    Subscription<Topic<msgs::autopilot::position_setpoint, 1, 0>> _position_setpoint_sub;
    Subscription<Topic<msgs::autopilot::system_status, 1, 0>> _system_status_sub;
    // Publishers join a group with an id and a priority, so stick input is not tied to one source.
    GroupSubscription<TopicsGroup<msgs::autopilot::manual_control, 1, 0>> _manual_control_sub;
    GroupSubscription<TopicsGroup<msgs::ornet::camera_manual_control, 1, 0>> _camera_manual_control_sub;
    int64_t _camera_window;
    Subscription<Topic<msgs::autopilot::parameters_update, 1, 0>> _parameters_update_sub;
    bool _parameters_pending = true;
    uint8_t _parameters_saved = 0;

    Parameters _params;
    float _roll_max = 0, _pitch_max = 0;
    float _man_yaw_rate = 0, _man_roll_rate = 0, _man_pitch_rate = 0, _rate_yaw_rate = 0;
    float _roll_ff = 0, _pitch_ff = 0, _yaw_ff = 0;
    float _hvel_max_x = 0, _hvel_max_y = 0, _vvel_max = 0, _pos_ff = 0, _thr_scale = 0;
    Eigen::Quaternionf _q_po = Eigen::Quaternionf::Identity();
    float _takeoff_th = 0, _takeoff_i = 0;

    // Both controllers must stay below _params: members are constructed in declaration order,
    // which puts the MC_ parameters first in the list, then MCA_, then MCP_.
    MulticopterAttitudeControl _att_control;
    MulticopterPositionControl _pos_control;

    // Value-initialised, so a step that runs before some topic has arrived reads defined contents.
    msgs::autopilot::manual_control _manual_control{};
    msgs::ornet::camera_manual_control _camera_manual_control{};
    msgs::autopilot::attitude_position _attitude_position{};
    msgs::autopilot::position_setpoint _position_setpoint{};
    msgs::autopilot::system_status _system_status{};

    // Starts at 0, with no step before it. The first step is expected to get a dt of 0.001 s,
    // although the distance from 0 is large, while a real gap of 1 s gives 0.02.
    int64_t _last_time = 0;

    Eigen::Quaternionf _q = Eigen::Quaternionf::Identity();
    Eigen::Vector3f _rates = Eigen::Vector3f::Zero();
    LatLonAlt _position;
    float _alt_baro = 0.0f;
    Eigen::Vector3f _velocity = Eigen::Vector3f::Zero();

    float _yaw_sp = 0.0f;
    float _yaw_rate_cmd = 0.0f;
    float _thrust_sp = 0.0f;

    LatLonAlt _pos_sp;
    float _alt_baro_sp = 0.0f;
    float _alt_ground_sp = 0.0f;
    Eigen::Quaternionf _att_sp = Eigen::Quaternionf::Identity();

    bool _use_alt_ground = false;
    bool _alt_sp_reset = true;
    bool _pos_sp_reset = true;
    // True makes the next camera yaw a reference and nothing more: 0.5 then turns nothing, and 0.6
    // after it turns the yaw setpoint by 0.1.
    bool _cam_ref_reset = true;
    float _last_cam_yaw = 0.0f;

    // The sticks of this step: roll, pitch, yaw, throttle.
    float _sticks[4] = {};
    bool _reset = true;

    PerfTime _loop_perf{"multicopter_control_loop"};
};

// The control thread: one step per estimate, waiting at most 0.5 s.
class MulticopterControlTask : public Task<2048> {
public:
    MulticopterControlTask();
    void run() override;

    // Public, which lets a caller step the dispatcher without starting the thread.
    MulticopterControl control;
};

}  // namespace orvanta
