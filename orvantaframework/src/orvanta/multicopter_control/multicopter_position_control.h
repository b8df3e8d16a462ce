#pragma once

#include <cstdint>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "orvanta/parameters/parameters.h"
#include "orvanta/vehicle_topics/vehicle_topics.h"

namespace orvanta {

// The outer loop of the control cascade: from a position error, a velocity
// feed-forward and the velocity it makes a normalised thrust vector in NED
// (z < 0 is up; length 1 is full thrust), limits its tilt and length,
// integrates the velocity error, and turns the thrust vector and a yaw into
// an attitude setpoint and a thrust magnitude. Publishes
// "POSITION_CONTROL_STATE".
class MulticopterPositionControl {
public:
    MulticopterPositionControl();

    void update_parameters();
    void reset_integral_xy();
    // Preloads the vertical integral with `thrust` of upward thrust.
    void reset_integral_z(float thrust);

    // The square-root law: the error unchanged up to L = MCP_ACC_LIN /
    // MCP_POS_P², beyond it shrunk so that the speed it asks grows with the
    // square root of the distance.
    Eigen::Vector3f position_error_sqrt(const Eigen::Vector3f& error) const;
    // The error whose shaped value asks for `speed`.
    float pos_err_from_v_sp(float speed) const;
    // Limits tilt (less near the ground, `ground_height` NaN when not
    // measured), length and the least upward thrust of `thrust` plus the
    // integral; true when a limit acted.
    bool limit_thrust(const Eigen::Vector3f& thrust, Eigen::Vector3f& out, float ground_height) const;
    bool is_limited(const Eigen::Vector3f& error, const Eigen::Vector3f& velocity,
                    const Eigen::Vector3f& velocity_ff) const;

    void control_position(const int64_t& ts, float dt, const Eigen::Vector3f& error, const Eigen::Vector3f& velocity,
                          const Eigen::Vector3f& velocity_ff, float yaw_sp, bool suppress_limited, float& thrust,
                          Eigen::Quaternionf& q_sp, float ground_height);
    // Vertical control only: `z_error` is the height now minus the setpoint;
    // the thrust grows with the setpoint's tilt so that its vertical part
    // stays. `unused` is kept for the callers' sake.
    void control_altitude(float dt, float z_error, float velocity_z, const Eigen::Vector3f& velocity_ff,
                          const Eigen::Quaternionf& q_sp, float& thrust, bool unused);

    // The attitude whose body z points against `thrust` with its nose toward
    // `yaw` (kept forward when inverted); level at `yaw` for a thrust of 0.01
    // or less, or NaN.
    static Eigen::Quaternionf attitude_from_thrust(const Eigen::Vector3f& thrust, float yaw);

    struct Parameters {
        Parameter<float> pos_p{"MCP_POS_P", 1.0f};
        Parameter<float> vel_p{"MCP_VEL_P", 0.1f};
        Parameter<float> vel_i_h{"MCP_VEL_I_H", 0.02f};
        Parameter<float> vel_i_v{"MCP_VEL_I_V", 0.05f};
        Parameter<float> thr_min{"MCP_THR_MIN", 0.1f};
        Parameter<float> thr_max{"MCP_THR_MAX", 1.0f};
        Parameter<float> tilt_max{"MCP_TILT_MAX", 45.0f};
        Parameter<float> acc_lin{"MCP_ACC_LIN", 2.0f};
        Parameter<float> alt_ground_min{"MCP_ALT_GROUND_MIN", 0.25f};
        Parameter<float> alt_ground_max{"MCP_ALT_GROUND_MAX", 0.45f};
    };

    Topic<msgs::autopilot::position_control_state, 1, 0>* state_topic;
    Parameters parameters;

    float pos_gain = 1.0f;
    float vel_gain = 0.1f;
    Eigen::Vector3f int_gain{0.02f, 0.02f, 0.05f};
    float thr_min = 0.1f;
    float thr_max = 1.0f;
    float tilt_max = 45.0f / 57.29578f;
    float acc_lin = 2.0f;
    float alt_ground_min = 0.25f;
    float alt_ground_max = 0.45f;
    // NED, normalised thrust.
    Eigen::Vector3f integral = Eigen::Vector3f::Zero();
};

}  // namespace orvanta
