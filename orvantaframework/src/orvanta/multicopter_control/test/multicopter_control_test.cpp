/*
 * Runs the whole control cascade one step at a time and checks mode selection, stick handling,
 * resets and takeoff by what comes out. A ControlRig holds the inputs as plain message structs; a
 * case edits them, calls step() and examines the Outputs. The dispatcher carries setpoints,
 * references and the previous stamp from step to step, so the order of steps within a case is part
 * of the test. Topics, parameters and the clock are shared by the process, which is why the rig
 * drains old messages and the loop over the cases restores parameter defaults.
 */
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orvanta/multicopter_control/multicopter_control.h"
#include "orvanta/multicopter_control/test/multicopter_control_test_util.h"
#include "orvanta/parameters/parameters.h"
#include "orvanta/tasks/tasks.h"
#include "orvanta/topics/subscription.h"

// The dispatcher driven through its topics, one step at a time with
// update(0): the test publishes the estimate (stamped explicitly on a clock of
// its own), the setpoint, the status and the ground's stick and camera
// messages, and reads what the controllers publish.

namespace orvanta {
namespace {

using namespace multicopter_control_test;
namespace ap = msgs::autopilot;
// 100 s in microseconds, so a stamp 2 s in the past is still positive.
constexpr int64_t T0 = 100000000;

float yaw_of(const Eigen::Quaternionf& q) {
    return std::atan2(2.0f * (q.w() * q.z() + q.x() * q.y()), 1.0f - 2.0f * (q.y() * q.y() + q.z() * q.z()));
}

// The value is handed over as the raw bytes of a float. A failed ASSERT leaves this helper and not
// the case that called it.
void set_parameter(const char* name, float value) {
    ParameterBase* p = parameter_list()->find(name);
    ASSERT_NE(p, nullptr) << name;
    ASSERT_TRUE(p->set_value(reinterpret_cast<const uint8_t*>(&value), sizeof(value)));
    parameter_list()->notify(false);
}

// What the dispatcher sees and what it published in one step.
struct Outputs {
    bool setpoint_published = false;
    bool controls_published = false;
    bool state_published = false;
    ap::attitude_setpoint setpoint{};
    ap::actuator_controls controls{};
    ap::position_control_state state{};

    Eigen::Quaternionf setpoint_q() const {
        return Eigen::Quaternionf(setpoint.q[0], setpoint.q[1], setpoint.q[2], setpoint.q[3]);
    }
    float thrust() const { return controls.controls[3]; }
};

// Starts as an armed vehicle in flight with valid estimates, so a case changes just what it is
// about. Members are constructed before the constructor body runs, so the readers exist when it
// drains them, and the dispatcher has registered its parameters before a case sets one.
class ControlRig {
public:
    ControlRig() {
        g_now = T0;
        set_time_source(fake_clock);
        attitude.att_q[0] = 1.0f;
        attitude.lat = 25.0;
        attitude.lon = 55.0;
        attitude.alt_el = 20.0f;
        attitude.alt_baro = 15.0f;
        attitude.valid_pos = 1;
        attitude.valid_vel = 1;
        attitude.valid_alt_baro = 1;
        attitude.landed_state = 2;
        status.armed = 1;
        status.valid_manual_control = 1;
        status.valid_pos = 1;
        // What an earlier rig published is not this one's output.
        ap::attitude_setpoint stale_setpoint;
        setpoint_reader.update(stale_setpoint);
        ap::actuator_controls stale_controls;
        controls_reader.update(stale_controls);
        ap::position_control_state stale_state;
        state_reader.update(stale_state);
        // The target is the vehicle's own position, which leaves mode 5 with no position error.
        setpoint.lat = attitude.lat;
        setpoint.lon = attitude.lon;
        setpoint.alt_el = attitude.alt_el;
    }
    ~ControlRig() { set_time_source(nullptr); }

    void set_attitude(const Eigen::Quaternionf& q) {
        attitude.att_q[0] = q.w();
        attitude.att_q[1] = q.x();
        attitude.att_q[2] = q.y();
        attitude.att_q[3] = q.z();
    }
    void sticks(float roll, float pitch, float yaw, float throttle) {
        manual.controls[0] = roll;
        manual.controls[1] = pitch;
        manual.controls[2] = yaw;
        manual.controls[3] = throttle;
    }

    // Publishes the inputs stamped `stamp` (the clock moves there), steps.
    Outputs step(int64_t stamp) {
        g_now = stamp;
        topics::system_status()->publish(status);
        topics::position_setpoint()->publish(setpoint);
        manual_member.publish(manual);
        if (publish_camera) {
            camera_member.publish(camera, camera_stamp != 0 ? camera_stamp : stamp);
        }
        // Published last, because update() steps on a new attitude and should find the other
        // inputs already there.
        topics::attitude_position()->publish(attitude, stamp);
        control.update(0);
        Outputs out;
        out.setpoint_published = setpoint_reader.update(out.setpoint);
        out.controls_published = controls_reader.update(out.controls);
        out.state_published = state_reader.update(out.state);
        return out;
    }
    Outputs step() {
        // 4 ms between estimates, hence the dt of 0.004 in the expected values.
        last_stamp += 4000;
        return step(last_stamp);
    }

    ap::attitude_position attitude{};
    ap::position_setpoint setpoint{};
    ap::system_status status{};
    ap::manual_control manual{};
    msgs::ornet::camera_manual_control camera{};
    bool publish_camera = false;
    // 0 means the step's own stamp; another value makes the camera message look older.
    int64_t camera_stamp = 0;
    int64_t last_stamp = T0;

    // The ground's handler joins both groups with id and priority 11.
    Topic<ap::manual_control, 1, 0> manual_member{*topics::manual_control_group(), 11, 11};
    Topic<msgs::ornet::camera_manual_control, 1, 0> camera_member{*topics::camera_manual_control_group(), 11, 11};
    MulticopterControl control;
    Subscription<Topic<ap::attitude_setpoint, 1, 0>> setpoint_reader{topics::attitude_setpoint()};
    Subscription<Topic<ap::actuator_controls, 1, 0>> controls_reader{topics::actuator_controls()};
    Subscription<Topic<ap::position_control_state, 1, 0>> state_reader{topics::position_control_state()};
};

struct DispatchCase {
    const char* what;
    std::function<void(ControlRig&)> run;
};

const DispatchCase kCases[] = {
    {"dt: 0.001 at the first step, 0.02 after a 1 s gap, 0.001 for equal stamps",
     [](ControlRig& rig) {
         rig.setpoint.mode = 2;
         rig.sticks(0, 0, 1, 0);  // full yaw stick: 120 deg/s
         const float r = 120.0f * DEG;
         // The yaw setpoint adds up rate × dt over the steps, so the factors are running sums:
         // 0.001, then + 0.02 = 0.021, + 0.001 = 0.022 and + 0.004 = 0.026. Cutting dt at 0.02
         // keeps the 1 s gap from turning the setpoint by 120 degrees.
         const Outputs first = rig.step(T0 + 4000);
         EXPECT_NEAR(yaw_of(first.setpoint_q()), r * 0.001f, 1e-6f);
         const Outputs gap = rig.step(T0 + 1004000);
         EXPECT_NEAR(yaw_of(gap.setpoint_q()), r * 0.021f, 1e-6f);
         const Outputs same = rig.step(T0 + 1004000);
         EXPECT_NEAR(yaw_of(same.setpoint_q()), r * 0.022f, 1e-6f);
         const Outputs normal = rig.step(T0 + 1008000);
         EXPECT_NEAR(yaw_of(normal.setpoint_q()), r * 0.026f, 1e-6f);
     }},
    {"mode 4 without valid_pos is altitude hold, and without valid_alt_baro attitude",
     [](ControlRig& rig) {
         rig.setpoint.mode = 4;
         rig.step();
         const Outputs hold = rig.step();
         ASSERT_TRUE(hold.state_published);
         EXPECT_TRUE(std::isfinite(hold.state.pos_err[0])) << "position hold controls all three axes";
         // The requested mode stays 4 throughout; losing a validity flag is enough to move the
         // control down a level.
         rig.attitude.valid_pos = 0;
         const Outputs altitude = rig.step();
         ASSERT_TRUE(altitude.state_published);
         EXPECT_TRUE(std::isnan(altitude.state.pos_err[0])) << "altitude hold controls only z";
         EXPECT_TRUE(std::isfinite(altitude.state.pos_err[2]));
         rig.attitude.valid_alt_baro = 0;
         const Outputs attitude = rig.step();
         EXPECT_FALSE(attitude.state_published) << "attitude mode runs no position controller";
         EXPECT_TRUE(attitude.controls_published);
     }},
    {"mode 2 thrust: 0 disarmed, 0 at throttle -1, MC_MAN_THR_MAX at +1",
     [](ControlRig& rig) {
         // Thrust is (1 + throttle) × 0.5 × 0.8 while armed: 0 at -1 and 0.8 at +1. Disarmed, the
         // stick has no say.
         set_parameter("MC_MAN_THR_MAX", 0.8f);
         rig.setpoint.mode = 2;
         rig.status.armed = 0;
         for (const float throttle : {-1.0f, 0.0f, 1.0f}) {
             rig.sticks(0, 0, 0, throttle);
             EXPECT_EQ(rig.step().thrust(), 0.0f) << throttle;
         }
         rig.status.armed = 1;
         rig.sticks(0, 0, 0, -1);
         EXPECT_EQ(rig.step().thrust(), 0.0f);
         rig.sticks(0, 0, 0, 1);
         EXPECT_FLOAT_EQ(rig.step().thrust(), 0.8f);
     }},
    {"position hold on the ground: throttle 0.9 takes off with 0.7, level at the yaw setpoint; 0.7 does nothing",
     [](ControlRig& rig) {
         rig.setpoint.mode = 4;
         rig.attitude.landed_state = 1;
         // Yaw of 30 degrees with a roll of 4, as on sloping ground: the takeoff setpoint must
         // keep the yaw and drop the roll.
         rig.set_attitude(rot(30 * DEG, Eigen::Vector3f::UnitZ()) * rot(4 * DEG, Eigen::Vector3f::UnitX()));
         // MC_POS_TAKEOFF_TH is 0.8 by default, so 0.7 stays below and 0.9 passes. The thrust of
         // 0.7 checked afterwards is MC_POS_TAKEOFF_I and does not come from this stick value.
         rig.sticks(0, 0, 0, 0.7f);
         EXPECT_EQ(rig.step().thrust(), 0.0f);
         rig.sticks(0, 0, 0, 0.9f);
         const Outputs out = rig.step();
         EXPECT_NEAR(out.thrust(), 0.7f, 1e-5f);
         const Eigen::Quaternionf level = rot(30 * DEG, Eigen::Vector3f::UnitZ());
         EXPECT_LT(out.setpoint_q().angularDistance(level), 1e-4f);
     }},
    {"camera yaw steps turn the yaw setpoint; the first after a reset only sets the reference",
     [](ControlRig& rig) {
         rig.setpoint.mode = 2;
         rig.status.camera_manual_control = 1;
         rig.publish_camera = true;
         // The differences count, not the values: 0.5 becomes the reference, then 0.6 and 0.7 add
         // 0.1 each.
         rig.camera.yaw = 0.5f;
         const float start = yaw_of(rig.step().setpoint_q());  // reference taken
         EXPECT_NEAR(start, 0.0f, 1e-6f);
         rig.camera.yaw = 0.6f;
         EXPECT_NEAR(yaw_of(rig.step().setpoint_q()), 0.1f, 1e-5f);
         rig.camera.yaw = 0.7f;
         EXPECT_NEAR(yaw_of(rig.step().setpoint_q()), 0.2f, 1e-5f);
         // Switching off drops the reference, so the movement from 0.7 to 0.9 is lost and the next
         // turn is the one from 0.9 to 1.0. With the old reference kept, the setpoint would jump
         // by 0.2 on return.
         rig.status.camera_manual_control = 0;
         rig.camera.yaw = 0.8f;
         EXPECT_NEAR(yaw_of(rig.step().setpoint_q()), 0.2f, 1e-5f) << "camera control off";
         rig.status.camera_manual_control = 1;
         rig.camera.yaw = 0.9f;
         EXPECT_NEAR(yaw_of(rig.step().setpoint_q()), 0.2f, 1e-5f) << "a new reference after the reset";
         rig.camera.yaw = 1.0f;
         EXPECT_NEAR(yaw_of(rig.step().setpoint_q()), 0.3f, 1e-5f);
         rig.camera.yaw = 1.1f;
         // step() will stamp the estimate last_stamp + 4000, so this message is 1 µs past the 2 s
         // limit.
         rig.camera_stamp = rig.last_stamp + 4000 - 2000001;  // more than 2 s old
         EXPECT_NEAR(yaw_of(rig.step().setpoint_q()), 0.3f, 1e-5f) << "stale camera messages";
     }},
    {"throttle inside ±0.2 leaves the altitude setpoint",
     [](ControlRig& rig) {
         rig.setpoint.mode = 3;
         rig.attitude.valid_pos = 0;
         rig.sticks(0, 0, 0, 0.15f);
         const float first = rig.step().state.pos_err[2];
         for (int i = 0; i < 10; ++i) {
             EXPECT_EQ(rig.step().state.pos_err[2], first);
         }
         rig.sticks(0, 0, 0, -0.15f);
         EXPECT_EQ(rig.step().state.pos_err[2], first);
         // (0.6 - 0.2) / 0.8 = 0.5 of 3 m/s is 1.5 m/s, or 6 mm in 4 ms. The error is height minus
         // setpoint, so a rising setpoint lowers it.
         rig.sticks(0, 0, 0, 0.6f);  // climb at half of 3 m/s
         EXPECT_NEAR(rig.step().state.pos_err[2], first - 1.5f * 0.004f, 1e-4f);
     }},
    {"without valid manual control the sticks read 0, and on reset the throttle -1",
     [](ControlRig& rig) {
         rig.setpoint.mode = 2;
         rig.status.valid_manual_control = 0;
         rig.sticks(1, 1, 1, 1);
         // In flight the full sticks count as centred, which gives (1 + 0) × 0.5 = 0.5 of thrust
         // and a level attitude. On the ground a centred throttle would still give 0.5, so the
         // reset puts it at -1 and the thrust at 0.
         const Outputs flying = rig.step();
         EXPECT_FLOAT_EQ(flying.thrust(), 0.5f);
         EXPECT_LT(flying.setpoint_q().angularDistance(Eigen::Quaternionf::Identity()), 1e-5f);
         rig.attitude.landed_state = 1;
         EXPECT_EQ(rig.step().thrust(), 0.0f);
     }},
    {"mode 255 publishes nothing",
     [](ControlRig& rig) {
         rig.setpoint.mode = 255;
         const Outputs out = rig.step();
         EXPECT_FALSE(out.setpoint_published);
         EXPECT_FALSE(out.controls_published);
         EXPECT_FALSE(out.state_published);
     }},
    {"MC_PITCH_OFFS 10 tilts the mode 5 attitude setpoint by 10° about body y",
     [](ControlRig& rig) {
         rig.setpoint.mode = 5;
         rig.setpoint.yaw = 40 * DEG;
         rig.step();
         const Eigen::Quaternionf plain = rig.step().setpoint_q();
         set_parameter("MC_PITCH_OFFS", 10.0f);
         const Eigen::Quaternionf offset = rig.step().setpoint_q();
         // Multiplying on the right turns about the body's y axis; on the left it would be the
         // world's y, which differs at a yaw of 40 degrees.
         const Eigen::Quaternionf want = plain * rot(10 * DEG, Eigen::Vector3f::UnitY());
         EXPECT_LT(offset.angularDistance(want), 1e-4f);
         EXPECT_NEAR(plain.angularDistance(offset), 10 * DEG, 1e-4f);
     }},
};

TEST(MulticopterControl, DispatchCases) {
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        // A new rig for each case, gone before the next one is built, so no setpoint or reset flag
        // carries over.
        ControlRig rig;
        c.run(rig);
        // Parameters a case changed go back to their defaults for the next.
        parameter_list()->reset();
        parameter_list()->notify(false);
    }
}

// The second step is written out by hand: rig.step() would publish a full status over the short
// one and hide the result.
TEST(MulticopterControl, ShortMessagesAreIgnored) {
    ControlRig rig;
    rig.setpoint.mode = 2;
    rig.step();
    // A 10-byte SYSTEM_STATUS would disarm if it were read.
    uint8_t bytes[10] = {};
    {
        // put_raw_update() is called with the topic's mutex held; the inner block releases it
        // before the dispatcher reads the topic.
        std::lock_guard<Mutex> lock(topics::system_status()->mutex);
        topics::system_status()->put_raw_update(ConstSlice<uint8_t>{bytes, sizeof(bytes)}, T0);
    }
    rig.sticks(0, 0, 0, 1);
    rig.attitude.landed_state = 2;
    g_now += 4000;
    rig.last_stamp += 4000;
    topics::position_setpoint()->publish(rig.setpoint);
    rig.manual_member.publish(rig.manual);
    topics::attitude_position()->publish(rig.attitude, rig.last_stamp);
    rig.control.update(0);
    ap::actuator_controls controls;
    ASSERT_TRUE(rig.controls_reader.update(controls));
    // Full throttle with the default MC_MAN_THR_MAX gives 1; a disarm would have given 0.
    EXPECT_FLOAT_EQ(controls.controls[3], 1.0f) << "still armed";
}

TEST(MulticopterControl, RegistersItsParametersBeforeTheControllers) {
    // Positions count from here, since the list may already hold other parameters.
    const size_t before = parameter_list()->size();
    MulticopterControl control;
    const char* const kFirst[] = {"MC_MAN_ROLL_MAX", "MC_MAN_PITCH_MAX", "MC_MAN_ROLLRATE", "MC_MAN_PITCHRATE",
                                  "MC_MAN_YAWRATE", "MC_MAN_ROLL_FF", "MC_MAN_PITCH_FF", "MC_MAN_YAW_FF",
                                  "MC_MAN_HVEL_MAX", "MC_MAN_VVEL_MAX", "MC_MAN_POS_FF", "MC_MAN_THR_MAX",
                                  "MC_PITCH_OFFS", "MC_POS_TAKEOFF_TH", "MC_POS_TAKEOFF_I", "MCA_OUT_T"};
    for (size_t i = 0; i < std::size(kFirst); ++i) {
        EXPECT_STREQ((*parameter_list())[before + i]->name, kFirst[i]);
    }
    // After the 15 MC_ parameters come the 14 of the attitude controller and then the 10 of the
    // position controller.
    EXPECT_STREQ((*parameter_list())[before + 15 + 14]->name, "MCP_POS_P");
    EXPECT_EQ(parameter_list()->size(), before + 15 + 14 + 10);
}

TEST(MulticopterControlTask, ASilentEstimateTimesOutWithItsLine) {
    MulticopterControlTask task;
    EXPECT_STREQ(task.name, "multicopter_control");
    // Without this an old estimate could end the wait below at once. It runs before the capture,
    // so anything it prints stays out of the text.
    task.control.update(0);  // takes whatever an earlier test left
    testing::internal::CaptureStdout();
    task.control.update(20000);
    const std::string text = testing::internal::GetCapturedStdout();
    EXPECT_EQ(text, "multicopter_control: ATTITUDE_POSITION topic timeout\n");
}

}  // namespace
}  // namespace orvanta
