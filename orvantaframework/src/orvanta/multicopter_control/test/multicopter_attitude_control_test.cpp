/*
 * Pins the attitude and rate laws by feeding the controller hand-picked states and comparing what
 * it publishes with values worked out from its gains. Fixture tests go either through run(), which
 * covers the path from attitude error to actuator output, or straight to control_attitude_rates()
 * when the rate law alone matters. Subscriptions on shared topics read the results back, while
 * filters and integrals are inspected in the controller itself. The last tests need no fixture:
 * one checks the Euler conversion, the other the order in which parameters register.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "orvanta/multicopter_control/multicopter_attitude_control.h"
#include "orvanta/multicopter_control/multicopter_position_control.h"
#include "orvanta/multicopter_control/test/multicopter_control_test_util.h"
#include "orvanta/tasks/tasks.h"
#include "orvanta/topics/subscription.h"

namespace orvanta {
namespace {

using namespace multicopter_control_test;

constexpr float PI = 3.14159265f;

// What one attitude step published.
struct Step {
    msgs::autopilot::attitude_setpoint setpoint;
    msgs::autopilot::actuator_controls controls;
    int64_t setpoint_time = 0;
    int64_t controls_time = 0;
};

// GoogleTest builds a new fixture for each test, so filters and integrals start fresh.
class AttitudeControlTest : public ::testing::Test {
protected:
    Step run(const Eigen::Quaternionf& q, const Eigen::Vector3f& rates, const Eigen::Quaternionf& q_sp,
             const Eigen::Vector3f& ff, float thrust, int64_t ts = 1000, float dt = 0.004f) {
        control.control_attitude(ts, dt, q, rates, q_sp, ff, thrust);
        Step s;
        // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value. A step that leaves out either message fails here.
        EXPECT_TRUE(setpoint.update(s.setpoint));
        EXPECT_TRUE(controls.update(s.controls));
        s.setpoint_time = setpoint.get_timestamp();
        s.controls_time = controls.get_timestamp();
        return s;
    }

    MulticopterAttitudeControl control;
    Subscription<Topic<msgs::autopilot::attitude_setpoint, 1, 0>> setpoint{topics::attitude_setpoint()};
    Subscription<Topic<msgs::autopilot::actuator_controls, 1, 0>> controls{topics::actuator_controls()};
};

Eigen::Vector3f rates_of(const msgs::autopilot::attitude_setpoint& s) {
    return Eigen::Vector3f(s.rates[0], s.rates[1], s.rates[2]);
}

// The attitude law: tilt first, then yaw weighed by the setpoint's tilt.
TEST_F(AttitudeControlTest, RateSetpointsFromTheAttitudeError) {
    // Setpoint tilt for the weighing case: cos² 60° = 0.25, so a yaw error of 0.4 rad with gain 2
    // asks for 0.2 rad/s and not 0.8.
    const Eigen::Quaternionf tilted = rot(60 * DEG, Eigen::Vector3f::UnitX());
    // With the default gains, roll and pitch errors are multiplied by 5 and yaw errors by 2: 0.1
    // rad of roll gives 0.5 rad/s, 1 rad of yaw gives 2. A yaw error of 2 rad would ask for 4 and
    // stops at pi, while the inverted case shows that roll is not held to that limit, reaching 5
    // pi.
    const struct {
        const char* what;
        Eigen::Quaternionf q, q_sp;
        Eigen::Vector3f ff;
        Eigen::Vector3f want;
        float tolerance;
    } kCases[] = {
        {"no error", Eigen::Quaternionf::Identity(), Eigen::Quaternionf::Identity(), {0, 0, 0}, {0, 0, 0}, 1e-6f},
        {"no error, feed-forward only", tilted, tilted, {0, 0, 0.5f}, tilted.conjugate() * Eigen::Vector3f(0, 0, 0.5f),
         1e-6f},
        {"yaw error of 1 rad", Eigen::Quaternionf::Identity(), rot(1, Eigen::Vector3f::UnitZ()), {0, 0, 0}, {0, 0, 2},
         1e-5f},
        {"yaw error of 2 rad, limited", Eigen::Quaternionf::Identity(), rot(2, Eigen::Vector3f::UnitZ()), {0, 0, 0},
         {0, 0, PI}, 1e-5f},
        {"yaw error at 60 degrees of setpoint tilt weighs 0.25", tilted * rot(-0.4f, Eigen::Vector3f::UnitZ()), tilted,
         {0, 0, 0}, {0, 0, 2 * 0.25f * 0.4f}, 1e-5f},
        {"roll error of 0.1 rad", Eigen::Quaternionf::Identity(), rot(0.1f, Eigen::Vector3f::UnitX()), {0, 0, 0},
         {0.5f, 0, 0}, 1e-5f},
        {"pitch error of -0.2 rad", Eigen::Quaternionf::Identity(), rot(-0.2f, Eigen::Vector3f::UnitY()), {0, 0, 0},
         {0, -1.0f, 0}, 1e-5f},
        {"inverted: the whole error rotation", rot(PI, Eigen::Vector3f::UnitX()), Eigen::Quaternionf::Identity(),
         {0, 0, 0}, {-5 * PI, 0, 0}, 1e-4f},
        {"a zero attitude gives no feed-forward", Eigen::Quaternionf(0, 0, 0, 0), Eigen::Quaternionf::Identity(),
         {1, 2, 3}, {0, 0, 0}, 1e-6f},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        const Step s = run(c.q, Eigen::Vector3f::Zero(), c.q_sp, c.ff, 0.5f, 2000);
        const Eigen::Vector3f got = rates_of(s.setpoint);
        // Matches the start of the label, so the text of that case is part of the test's logic.
        // Half a turn has two equally short ways round.
        if (std::string(c.what).rfind("inverted", 0) == 0) {
            // The turn may go either way about x.
            EXPECT_NEAR(std::fabs(got.x()), std::fabs(c.want.x()), c.tolerance);
            EXPECT_NEAR(got.y(), 0, c.tolerance);
            EXPECT_NEAR(got.z(), 0, c.tolerance);
        } else {
            // isApprox() compares relative to the vectors' size and so fails for a tiny error
            // against zero; the plain distance covers those rows.
            EXPECT_TRUE(got.isApprox(c.want, c.tolerance) || (got - c.want).norm() < c.tolerance)
                << got.transpose();
        }
        EXPECT_EQ(s.setpoint_time, 2000);
        EXPECT_EQ(s.setpoint.q[0], c.q_sp.w());
        EXPECT_EQ(s.setpoint.q[3], c.q_sp.z());
        EXPECT_EQ(s.setpoint.rates_ff[2], c.ff.z());
        EXPECT_EQ(s.setpoint.thrust, 0.5f);
    }
}

// With zero error and a fresh integral the three rotation outputs are exactly 0, and the thrust
// passes unchanged into channel 3.
TEST_F(AttitudeControlTest, NoErrorGivesNoOutput) {
    const Step s = run(Eigen::Quaternionf::Identity(), Eigen::Vector3f::Zero(), Eigen::Quaternionf::Identity(),
                       Eigen::Vector3f::Zero(), 0.4f, 3000);
    EXPECT_EQ(s.controls.controls[0], 0.0f);
    EXPECT_EQ(s.controls.controls[1], 0.0f);
    EXPECT_EQ(s.controls.controls[2], 0.0f);
    EXPECT_EQ(s.controls.controls[3], 0.4f);
    EXPECT_EQ(s.controls_time, 3000);
}

// The rate law: roll and pitch plain P with the defaults, yaw with a lead
// against the filtered output.
TEST_F(AttitudeControlTest, RateLaw) {
    float thrust = 0.5f;
    // Roll and pitch have a gain of 0.1 here and yaw 0.2, so the yaw error of 0.5 gives p = 0.1.
    control.control_attitude_rates(1000, 0.004f, Eigen::Vector3f::Zero(), Eigen::Vector3f(1, -2, 0.5f), thrust);
    msgs::autopilot::actuator_controls c;
    ASSERT_TRUE(controls.update(c));
    EXPECT_FLOAT_EQ(c.controls[0], 0.1f);
    EXPECT_FLOAT_EQ(c.controls[1], -0.2f);
    // The first sample fills the filter: u = 2p.
    EXPECT_FLOAT_EQ(c.controls[2], 2 * 0.1f);
    const float filtered = control.filters[2].value;
    EXPECT_FLOAT_EQ(filtered, 0.2f);

    // A yaw error of 1 gives p = 0.2, so the output is 0.4 - 0.2 = 0.2.
    control.control_attitude_rates(5000, 0.004f, Eigen::Vector3f::Zero(), Eigen::Vector3f(0, 0, 1), thrust);
    ASSERT_TRUE(controls.update(c));
    // 2p - the filter's value before this step.
    EXPECT_FLOAT_EQ(c.controls[2], 2 * 0.2f - filtered);
    // The filter (time constant 0.5 / 2π) moved 0.004 / 0.0796 of the way.
    const float u = 2 * 0.2f - filtered;
    EXPECT_NEAR(control.filters[2].value, filtered + (u - filtered) * 0.004f / 0.0795775f, 1e-6f);
}

// The integrals move only above 0.1 of thrust, by I × filtered output × dt,
// and only to values strictly inside ±0.3.
TEST_F(AttitudeControlTest, IntegralsStayInsideTheirLimit) {
    control.parameters.rollrate_i.set(1.0f);
    control.parameters.out_t.set(0);  // no filter: the filtered output is u
    control.update_parameters();
    // A step adds 1 × 0.2 × dt: 0.008 for 0.04 s, which fits, and 0.02 for 0.1 s, which would pass
    // 0.3 and is dropped whole instead of being cut to the limit. A thrust of exactly 0.1 still
    // counts as low.
    const struct {
        const char* what;
        float start;
        float thrust;
        float dt;
        float want;
    } kCases[] = {
        {"moves", 0.29f, 0.5f, 0.04f, 0.298f},
        {"a step to 0.31 is refused", 0.29f, 0.5f, 0.1f, 0.29f},
        {"frozen at low thrust", 0.0f, 0.05f, 0.1f, 0.0f},
        {"frozen at exactly 0.1", 0.0f, 0.1f, 0.1f, 0.0f},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        // Set for each row, so no row depends on what the one before it left.
        control.integral = Eigen::Vector3f(c.start, 0, 0);
        float thrust = c.thrust;
        // Roll rate error 2: u = 0.2.
        control.control_attitude_rates(1000, c.dt, Eigen::Vector3f::Zero(), Eigen::Vector3f(2, 0, 0), thrust);
        EXPECT_NEAR(control.integral.x(), c.want, 1e-6f);
        msgs::autopilot::actuator_controls out;
        ASSERT_TRUE(controls.update(out));
        // The output carries the integral from before the step.
        EXPECT_NEAR(out.controls[0], 0.2f + c.start, 1e-6f);
    }
    control.reset_integral();
    EXPECT_EQ(control.integral, Eigen::Vector3f::Zero());
}

// Non-finite values reach neither the filters, the integrals nor the
// outputs.
TEST_F(AttitudeControlTest, NonFiniteOutputsArePublishedAsZero) {
    control.parameters.yawrate_i.set(1.0f);
    control.update_parameters();
    float thrust = 0.5f;
    // A finite step comes first, so that the filter holds 2 × 0.2 = 0.4 and there are real values
    // for a leaked NaN to spoil.
    control.control_attitude_rates(1000, 0.004f, Eigen::Vector3f::Zero(), Eigen::Vector3f(0, 0, 1), thrust);
    const float filtered = control.filters[2].value;
    const Eigen::Vector3f integral = control.integral;
    // The thrust is checked as well: a NaN must come out as 0 in channel 3, like the rotation
    // outputs.
    float bad_thrust = NaN;
    control.control_attitude_rates(2000, 0.004f, Eigen::Vector3f(NaN, NaN, NaN), Eigen::Vector3f(0, 0, 1),
                                   bad_thrust);
    msgs::autopilot::actuator_controls c;
    ASSERT_TRUE(controls.update(c));
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(c.controls[i], 0.0f) << i;
    }
    EXPECT_EQ(control.filters[2].value, filtered);
    EXPECT_EQ(control.integral, integral);
}

TEST_F(AttitudeControlTest, StateCarriesTheLastErrors) {
    // The state is stamped from the clock, whereas run() passes 1000 as the estimate's time; the
    // two differ, which shows which one was used.
    g_now = 98765;
    set_time_source(fake_clock);
    Subscription<Topic<msgs::autopilot::attitude_control_state, 1, 0>> state(topics::attitude_control_state());
    const Eigen::Quaternionf q_sp = rot(0.1f, Eigen::Vector3f::UnitX());
    run(Eigen::Quaternionf::Identity(), Eigen::Vector3f(0, 0.5f, 0), q_sp, Eigen::Vector3f::Zero(), 0.5f);
    msgs::autopilot::attitude_control_state s;
    ASSERT_TRUE(state.update(s));
    EXPECT_EQ(state.get_timestamp(), 98765);
    EXPECT_FLOAT_EQ(s.q_err[0], q_sp.w());
    EXPECT_FLOAT_EQ(s.q_err[1], q_sp.x());
    // Rate errors are setpoint minus measurement: roll 5 × 0.1 - 0 = 0.5, pitch 0 - 0.5 = -0.5.
    EXPECT_NEAR(s.rates_err[0], 0.5f, 1e-5f);
    EXPECT_NEAR(s.rates_err[1], -0.5f, 1e-5f);
    // The time source is global, so it goes back for the tests that follow.
    set_time_source(nullptr);
}

TEST(AttitudeControl, QuaternionFromEuler) {
    const Eigen::Quaternionf q = quaternion_from_euler(Eigen::Vector3f(0, 0, PI / 2));
    EXPECT_NEAR(q.w(), 0.70710677f, 1e-6f);
    EXPECT_NEAR(q.z(), 0.70710677f, 1e-6f);
    EXPECT_NEAR(q.x(), 0, 1e-6f);
    // Yaw, then pitch, then roll: the nose of (0, 90°, 90°) points down.
    const Eigen::Vector3f nose = quaternion_from_euler(Eigen::Vector3f(PI / 2, PI / 2, PI / 2)) * Eigen::Vector3f::UnitX();
    EXPECT_TRUE(nose.isApprox(Eigen::Vector3f(0, 0, -1), 1e-5f)) << nose.transpose();
}

// The control task owns both controllers: the 14 MCA_ parameters, then the
// 10 MCP_, each in its table's order.
TEST(AttitudeControl, ParametersRegisterBeforeThePositionControllers) {
    // The list is shared by the whole process, so the indices below hold if nothing else is
    // registered at this point.
    ASSERT_EQ(parameter_list()->size(), 0u);
    // The order of these two declarations decides the order being checked.
    MulticopterAttitudeControl attitude;
    MulticopterPositionControl position;
    const char* kNames[] = {"MCA_OUT_T",       "MCA_ROLL_P",     "MCA_ROLLRATE_P",  "MCA_ROLLRATE_I",
                            "MCA_ROLLRATE_D",  "MCA_PITCH_P",    "MCA_PITCHRATE_P", "MCA_PITCHRATE_I",
                            "MCA_PITCHRATE_D", "MCA_YAW_P",      "MCA_YAWRATE_P",   "MCA_YAWRATE_I",
                            "MCA_YAWRATE_D",   "MCA_YAWRATE_MAX"};
    ASSERT_EQ(parameter_list()->size(), 24u);
    for (size_t i = 0; i < std::size(kNames); ++i) {
        EXPECT_STREQ((*parameter_list())[i]->name, kNames[i]);
    }
    EXPECT_STREQ((*parameter_list())[14]->name, "MCP_POS_P");
}

}  // namespace
}  // namespace orvanta
