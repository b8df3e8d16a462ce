/*
 * Checks the position controller against results worked out by hand from its default parameters,
 * from position error through shaped speed and thrust to attitude. World z points down, so
 * climbing and upward thrust are negative, and the thrust requests are vectors in units where 1 is
 * the default maximum. Each test builds its own controller, often sets the integral directly to
 * start from a known point, and reads results from return values, output arguments or the
 * published state topic. The parameter list, the topic and the time source are shared by the
 * process, so what one test leaves in them can reach the next.
 */
#include <cmath>
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include "orvanta/multicopter_control/multicopter_position_control.h"
#include "orvanta/multicopter_control/test/multicopter_control_test_util.h"
#include "orvanta/tasks/tasks.h"
#include "orvanta/topics/subscription.h"

namespace orvanta {
namespace {

using namespace multicopter_control_test;

// With the defaults L = MCP_ACC_LIN / MCP_POS_P² = 2 m: the speed asked
// grows linearly to 2 m/s at 2 m, then with the square root.
TEST(PositionControl, SquareRootLaw) {
    MulticopterPositionControl control;
    // The expected speeds fit a gain of 1 and an acceleration of 2. Past 2 m the speed is sqrt(2 ×
    // 2 × (error - 1)): an error of 10 gives sqrt(36) = 6 and 50 gives sqrt(196) = 14, while below
    // 2 m it is simply the error.
    const struct {
        float error;
        float speed;
    } kCases[] = {{0, 0}, {1, 1}, {2, 2}, {10, 6}, {50, 14}, {-10, -6}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.error);
        const Eigen::Vector3f shaped = control.position_error_sqrt(Eigen::Vector3f(c.error, 0, 0));
        EXPECT_NEAR(control.pos_gain * shaped.x(), c.speed, 1e-5f);
        // And back: the error that asks for that speed.
        EXPECT_NEAR(control.pos_err_from_v_sp(std::fabs(c.speed)), std::fabs(c.error), 1e-4f);
    }
    // The direction is kept in 3-D.
    const Eigen::Vector3f e(6, 0, 8);
    EXPECT_TRUE(control.position_error_sqrt(e).normalized().isApprox(e.normalized()));
    // With a zero gain, dividing the speed by it would give infinity, so the inverse must answer 0
    // instead. The new value reaches the control law through update_parameters().
    control.parameters.pos_p.set(0);
    control.update_parameters();
    EXPECT_EQ(control.pos_err_from_v_sp(3), 0.0f);
}

// The tilt of the total thrust is limited, less near the ground; its length
// to MCP_THR_MAX; its upward part to at least MCP_THR_MIN.
TEST(PositionControl, ThrustLimits) {
    // A NaN ground distance means no ground limit applies. Tilt is cut by shrinking the horizontal
    // part and keeping the vertical one: (0.8, 0, -0.5) leans atan(0.8 / 0.5) = 58 degrees, and at
    // 45 the horizontal part becomes 0.5 × tan(45) = 0.5.
    const struct {
        const char* what;
        Eigen::Vector3f request;
        float ground;
        bool limited;
        Eigen::Vector3f want;
    } kCases[] = {
        {"58 degrees become 45", {0.8f, 0, -0.5f}, NaN, true, {0.5f, 0, -0.5f}},
        {"0.3 m above ground: 11.25 degrees", {0.8f, 0, -0.5f}, 0.3f, true, {0.5f * std::tan(11.25f * DEG), 0, -0.5f}},
        {"0.2 m above ground: upright", {0.8f, 0, -0.5f}, 0.2f, true, {0, 0, -0.5f}},
        {"0.45 m and up: the full tilt", {0.8f, 0, -0.5f}, 0.45f, true, {0.5f, 0, -0.5f}},
        {"too long", {0, 0, -2}, NaN, true, {0, 0, -1}},
        {"too little upward thrust", {0, 0, -0.05f}, NaN, true, {0, 0, -0.1f}},
        {"within every limit", {0.1f, 0.1f, -0.5f}, NaN, false, {0.1f, 0.1f, -0.5f}},
    };
    MulticopterPositionControl control;
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        Eigen::Vector3f out;
        EXPECT_EQ(control.limit_thrust(c.request, out, c.ground), c.limited);
        EXPECT_TRUE(out.isApprox(c.want, 1e-5f)) << out.transpose();
    }
}

// The integral is part of the total that is limited: the limited request is
// what the integral leaves room for.
TEST(PositionControl, ThrustLimitsCountTheIntegral) {
    MulticopterPositionControl control;
    control.integral = Eigen::Vector3f(0, 0, -0.5f);
    Eigen::Vector3f out;
    // The total is (0.8, 0, -0.5), cut to (0.5, 0, -0.5) by the 45 degree limit; taking the
    // integral off again leaves (0.5, 0, 0).
    EXPECT_TRUE(control.limit_thrust(Eigen::Vector3f(0.8f, 0, 0), out, NaN));
    EXPECT_TRUE(out.isApprox(Eigen::Vector3f(0.5f, 0, 0), 1e-5f)) << out.transpose();
    // An error of 50 m asks for 14 m/s, which at a velocity gain of 0.1 is 1.4 of thrust sideways
    // over 0.5 up, far beyond 45 degrees. An error of 1 m gives 0.1 over 0.5, about 11 degrees,
    // and passes.
    EXPECT_TRUE(control.is_limited(Eigen::Vector3f(50, 0, 0), Eigen::Vector3f::Zero(), Eigen::Vector3f::Zero()));
    EXPECT_FALSE(control.is_limited(Eigen::Vector3f(1, 0, 0), Eigen::Vector3f::Zero(), Eigen::Vector3f::Zero()));
}

// However long the errors last, the vertical integral keeps at least 0.1 of
// upward thrust and the integral's length stays within MCP_THR_MAX.
TEST(PositionControl, IntegralStaysBounded) {
    MulticopterPositionControl control;
    // Large integral gains drive the integral into its bounds within the 200 steps given to each
    // error.
    control.parameters.vel_i_h.set(5);
    control.parameters.vel_i_v.set(5);
    control.update_parameters();
    float thrust = 0;
    Eigen::Quaternionf q_sp;
    const Eigen::Vector3f kErrors[] = {{-30, 0, -30}, {30, 20, 30}, {0, 0, -100}};
    // The integral carries over from one error to the next, so the bounds are also checked while
    // it unwinds and reverses, and after every single step rather than only at the end.
    for (const Eigen::Vector3f& e : kErrors) {
        for (int i = 0; i < 200; ++i) {
            control.control_position(1000, 0.01f, e, Eigen::Vector3f::Zero(), Eigen::Vector3f::Zero(), 0, false,
                                     thrust, q_sp, NaN);
            ASSERT_LE(control.integral.z(), -0.1f);
            ASSERT_LE(control.integral.norm(), 1.0f + 1e-5f);
        }
    }
    // A non-finite error leaves the integral as it was.
    const Eigen::Vector3f before = control.integral;
    control.control_position(1000, 0.01f, Eigen::Vector3f(NaN, 0, 0), Eigen::Vector3f::Zero(),
                             Eigen::Vector3f::Zero(), 0, false, thrust, q_sp, NaN);
    // The comparison is exact, and NaN equals nothing, so a NaN that leaked into any component
    // would fail here too.
    EXPECT_EQ(control.integral, before);
}

// The attitude's body z points against the thrust, its nose toward the yaw,
// also when inverted.
TEST(PositionControl, AttitudeFromThrustKeepsTheHeading) {
    // The fixed seed makes a failing index repeatable from run to run.
    std::mt19937 random(7);
    std::uniform_real_distribution<float> axis(-1, 1);
    std::uniform_real_distribution<float> angle(-3.1f, 3.1f);
    int inverted = 0;
    for (int i = 0; i < 2000; ++i) {
        const Eigen::Vector3f force(axis(random), axis(random), axis(random));
        const float yaw = angle(random);
        const Eigen::Vector3f bz = -force.normalized();
        // Near-zero thrust has no usable direction. When the thrust is almost horizontal, the nose
        // must stand almost vertical to stay perpendicular to it, and its heading can no longer be
        // measured accurately from x and y.
        if (force.norm() <= 0.02f || std::fabs(bz.z()) <= 0.02f) {
            continue;
        }
        // The columns of the matrix are the body axes in world coordinates: column 0 is the nose,
        // column 2 is body z.
        const Eigen::Matrix3f r = MulticopterPositionControl::attitude_from_thrust(force, yaw).toRotationMatrix();
        ASSERT_TRUE(r.col(2).isApprox(bz, 1e-4f)) << i;
        const Eigen::Vector3f bx = r.col(0);
        EXPECT_NEAR(std::remainder(std::atan2(bx.y(), bx.x()) - yaw, 2 * 3.14159265f), 0.0f, 1e-3f) << i;
        inverted += bz.z() < 0 ? 1 : 0;
    }
    // Roughly half of the random forces point downward, so this count proves that the inverted
    // case was really exercised.
    EXPECT_GT(inverted, 500);
}

// A force that is zero, too short (0.005) or not finite gives no direction to align with, so the
// result must be a pure yaw rotation: level, with the requested heading kept.
TEST(PositionControl, NoThrustGivesALevelAttitude) {
    const Eigen::Vector3f kForces[] = {{0, 0, 0}, {0.005f, 0, 0}, {NaN, 0, -1}};
    for (const Eigen::Vector3f& f : kForces) {
        const Eigen::Quaternionf q = MulticopterPositionControl::attitude_from_thrust(f, 0.7f);
        EXPECT_TRUE(q.isApprox(Eigen::Quaternionf(Eigen::AngleAxisf(0.7f, Eigen::Vector3f::UnitZ())), 1e-5f))
            << f.transpose();
    }
}

// Follows one call through the published message: 50 m asks for 14 m/s, the feed-forward makes it
// 14.5, the velocity of 1 leaves an error of 13.5, and the gain of 0.1 turns that into 1.35 of
// thrust. The suppress argument clears only the limited flag; the thrust is cut the same way in
// both cases.
TEST(PositionControl, ControlPositionPublishesItsState) {
    MulticopterPositionControl control;
    control.integral = Eigen::Vector3f(0, 0, -0.4f);
    Subscription<Topic<msgs::autopilot::position_control_state, 1, 0>> sub(topics::position_control_state());
    float thrust = 0;
    Eigen::Quaternionf q_sp;
    const struct {
        bool suppress;
        uint8_t limited;
    } kCases[] = {{false, 1}, {true, 0}};
    for (const auto& c : kCases) {
        // The previous pass has moved the integral, so it is set again to make both passes start
        // alike.
        control.integral = Eigen::Vector3f(0, 0, -0.4f);
        control.control_position(777, 0.1f, Eigen::Vector3f(50, 0, 0), Eigen::Vector3f(1, 0, 0),
                                 Eigen::Vector3f(0.5f, 0, 0), 0.3f, c.suppress, thrust, q_sp, NaN);
        msgs::autopilot::position_control_state s;
        ASSERT_TRUE(sub.update(s));
        EXPECT_EQ(sub.get_timestamp(), 777);
        EXPECT_EQ(s.limited, c.limited);
        EXPECT_FLOAT_EQ(s.pos_err[0], 50);
        EXPECT_FLOAT_EQ(s.vel_sp[0], 14.5f);
        EXPECT_FLOAT_EQ(s.vel_ff[0], 0.5f);
        EXPECT_FLOAT_EQ(s.vel_err[0], 13.5f);
        EXPECT_FLOAT_EQ(s.yaw_sp, 0.3f);
        // 1.35 forward, tilted to 45 degrees over 0.4 up.
        EXPECT_NEAR(s.thr_sp[0], 0.4f, 1e-5f);
        EXPECT_NEAR(s.thr_sp[2], -0.4f, 1e-5f);
        EXPECT_NEAR(thrust, 0.4f * std::sqrt(2.0f), 1e-5f);
        // The horizontal integral advances by gain × velocity error × time step = 0.027 even in
        // the pass where the thrust is limited.
        EXPECT_NEAR(s.thr_int[0], 0.02f * 13.5f * 0.1f, 1e-6f);
    }
}

// Altitude control scales the vertical thrust to make up for tilt. Down to a cosine of 0.7 the
// factor is 1 / cosine; below that it falls in a straight line to 1 at cosine 0, and stays 1
// beyond. At 60 degrees it is 1 + (1 / 0.7 - 1) × 0.5 / 0.7 = 1.306.
TEST(PositionControl, AltitudeThrustGrowsWithTheTilt) {
    // control_altitude takes no timestamp, so the one it publishes comes from the time source.
    g_now = 4242;
    set_time_source(fake_clock);
    MulticopterPositionControl control;
    Subscription<Topic<msgs::autopilot::position_control_state, 1, 0>> sub(topics::position_control_state());
    const struct {
        float tilt_deg;
        float factor;
    } kCases[] = {{0, 1}, {30, 1 / std::cos(30 * DEG)}, {60, 1.30612248f}, {100, 1}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.tilt_deg);
        control.integral = Eigen::Vector3f(0, 0, -0.5f);
        float thrust = 0;
        const Eigen::Quaternionf q_sp(Eigen::AngleAxisf(c.tilt_deg * DEG, Eigen::Vector3f::UnitX()));
        // 1 m too low, sinking 0.5 m/s: T_z = 0.1 × (1 × -1 + 0 - 0.5) - 0.5.
        control.control_altitude(0.1f, -1, 0.5f, Eigen::Vector3f::Zero(), q_sp, thrust, false);
        EXPECT_NEAR(thrust, 0.65f * c.factor, 1e-5f);
        msgs::autopilot::position_control_state s;
        ASSERT_TRUE(sub.update(s));
        EXPECT_EQ(sub.get_timestamp(), 4242);
        // The horizontal position error and thrust are published as NaN, not 0, so a reader can
        // tell that these axes are not controlled in this mode.
        EXPECT_TRUE(std::isnan(s.pos_err[0]) && std::isnan(s.thr_sp[1]));
        // The message holds the vertical thrust before the tilt factor; only the thrust output
        // includes it.
        EXPECT_FLOAT_EQ(s.thr_sp[2], -0.65f);
        EXPECT_FLOAT_EQ(s.vel_err[2], -1.5f);
        EXPECT_EQ(s.limited, 0);
        // The integral steps to -0.5075 after the thrust was computed from the old -0.5; using the
        // new value would have given 0.6575 instead of 0.65.
        EXPECT_NEAR(control.integral.z(), -0.5f - 0.05f * 1.5f * 0.1f, 1e-6f);
    }
    // The time source is global, so it is cleared to keep later tests from running on the fake
    // clock.
    set_time_source(nullptr);
}

// The tilt factor runs continuously through 0.7 and the thrust stays
// within its limits; the vertical integral within [-1, -0.1].
TEST(PositionControl, AltitudeFactorIsContinuousAndBounded) {
    MulticopterPositionControl control;
    auto thrust_at = [&](float c) {
        control.integral = Eigen::Vector3f(0, 0, -0.5f);
        float thrust = 0;
        const Eigen::Quaternionf q_sp(Eigen::AngleAxisf(std::acos(c), Eigen::Vector3f::UnitX()));
        control.control_altitude(0.01f, 0, 0, Eigen::Vector3f::Zero(), q_sp, thrust, false);
        return thrust;
    };
    // With zero errors the thrust is 0.5 × factor. The two formulas meet at 1 / 0.7, so these
    // points, one on each side, differ by only about 0.00007.
    EXPECT_NEAR(thrust_at(0.7001f), thrust_at(0.6999f), 1e-4f);
    const struct {
        float error;
        float thrust;
    } kCases[] = {{-100, 1.0f}, {100, 0.1f}};
    // The second case starts from the integral of -1 left by the first, so it also shows that a
    // saturated integral can unwind to the other bound.
    for (const auto& c : kCases) {
        float thrust = 0;
        for (int i = 0; i < 100; ++i) {
            control.control_altitude(1.0f, c.error, 0, Eigen::Vector3f::Zero(), Eigen::Quaternionf::Identity(),
                                     thrust, false);
        }
        // Exact equality works because both values end up at their clamps rather than near them.
        EXPECT_EQ(thrust, c.thrust);
        EXPECT_EQ(control.integral.z(), c.error < 0 ? -1.0f : -0.1f);
    }
}

// The controllers register their parameters in the order of their tables.
TEST(PositionControl, ParametersInTableOrder) {
    // The list is shared by the process, so this holds only if controllers from earlier tests
    // removed their parameters when they were destroyed.
    ASSERT_EQ(parameter_list()->size(), 0u);
    MulticopterPositionControl control;
    const char* kNames[] = {"MCP_POS_P",   "MCP_VEL_P",    "MCP_VEL_I_H",        "MCP_VEL_I_V",
                            "MCP_THR_MIN", "MCP_THR_MAX",  "MCP_TILT_MAX",       "MCP_ACC_LIN",
                            "MCP_ALT_GROUND_MIN", "MCP_ALT_GROUND_MAX"};
    // The sizes must match before the loop indexes the list by the number of expected names.
    ASSERT_EQ(parameter_list()->size(), std::size(kNames));
    for (size_t i = 0; i < std::size(kNames); ++i) {
        EXPECT_STREQ((*parameter_list())[i]->name, kNames[i]);
    }
}

}  // namespace
}  // namespace orvanta
