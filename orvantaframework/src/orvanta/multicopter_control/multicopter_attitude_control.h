#pragma once

#include <cstdint>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "orvanta/mathlib/first_order_filter.h"
#include "orvanta/parameters/parameters.h"
#include "orvanta/vehicle_topics/vehicle_topics.h"

namespace orvanta {

// Rz(yaw) Ry(pitch) Rx(roll) of (roll, pitch, yaw) in radians.
Eigen::Quaternionf quaternion_from_euler(const Eigen::Vector3f& euler);

// The inner loop of the control cascade: a quaternion attitude law that
// corrects tilt before yaw gives body-rate setpoints; a rate law per axis
// with a filtered lead term and a bounded integral gives the roll, pitch and
// yaw commands. Publishes "ATTITUDE_SETPOINT", "ATTITUDE_CONTROL_STATE" and
// "ACTUATOR_CONTROLS".
class MulticopterAttitudeControl {
public:
    // Each rate integral stays strictly inside ± this.
    static constexpr float INTEGRAL_LIMIT = 0.3f;
    // The integrals move only above this thrust, so they never wind up on
    // the ground.
    static constexpr float INTEGRAL_MIN_THRUST = 0.1f;

    struct Parameters {
        Parameter<float> out_t{"MCA_OUT_T", 0.5f};
        Parameter<float> roll_p{"MCA_ROLL_P", 5.0f};
        Parameter<float> rollrate_p{"MCA_ROLLRATE_P", 0.1f};
        Parameter<float> rollrate_i{"MCA_ROLLRATE_I", 0.0f};
        Parameter<float> rollrate_d{"MCA_ROLLRATE_D", 0.0f};
        Parameter<float> pitch_p{"MCA_PITCH_P", 5.0f};
        Parameter<float> pitchrate_p{"MCA_PITCHRATE_P", 0.1f};
        Parameter<float> pitchrate_i{"MCA_PITCHRATE_I", 0.0f};
        Parameter<float> pitchrate_d{"MCA_PITCHRATE_D", 0.0f};
        Parameter<float> yaw_p{"MCA_YAW_P", 2.0f};
        Parameter<float> yawrate_p{"MCA_YAWRATE_P", 0.2f};
        Parameter<float> yawrate_i{"MCA_YAWRATE_I", 0.0f};
        Parameter<float> yawrate_d{"MCA_YAWRATE_D", 1.0f};
        Parameter<float> yawrate_max{"MCA_YAWRATE_MAX", 180.0f};
    };

    MulticopterAttitudeControl();

    void update_parameters();
    void reset_integral();

    // `rates_ff` is a rate feed-forward in NED.
    void control_attitude(const int64_t& ts, float dt, const Eigen::Quaternionf& q, const Eigen::Vector3f& rates,
                          const Eigen::Quaternionf& q_sp, const Eigen::Vector3f& rates_ff, float& thrust);
    void control_attitude_rates(const int64_t& ts, float dt, const Eigen::Vector3f& rates,
                                const Eigen::Vector3f& rates_sp, float& thrust);

    Parameters parameters;
    Eigen::Vector3f att_gain{5.0f, 5.0f, 2.0f};
    Eigen::Vector3f rate_p{0.1f, 0.1f, 0.2f};
    Eigen::Vector3f rate_i = Eigen::Vector3f::Zero();
    Eigen::Vector3f rate_d{0.0f, 0.0f, 1.0f};
    float yaw_rate_max = 180.0f / 57.29578f;

    Topic<msgs::autopilot::attitude_setpoint, 1, 0>* setpoint_topic;
    Topic<msgs::autopilot::actuator_controls, 1, 0>* controls_topic;
    // The last attitude error (w, x, y, z) and rate law terms, for
    // "ATTITUDE_CONTROL_STATE".
    Eigen::Vector4f q_err{1.0f, 0.0f, 0.0f, 0.0f};
    Eigen::Vector3f rates_err = Eigen::Vector3f::Zero();
    Eigen::Vector3f rates_integral = Eigen::Vector3f::Zero();
    Eigen::Vector3f control_d = Eigen::Vector3f::Zero();
    Topic<msgs::autopilot::attitude_control_state, 1, 0>* state_topic;
    // Roll, pitch, yaw.
    mathlib::FirstOrderFilter filters[3];
    Eigen::Vector3f integral = Eigen::Vector3f::Zero();
};

}  // namespace orvanta
