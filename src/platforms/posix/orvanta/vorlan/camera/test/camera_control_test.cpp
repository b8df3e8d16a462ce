// The camera control task's set-point, one cycle at a time on topics of the
// test.
#include <cmath>

#include <gtest/gtest.h>

#include "orvanta/vorlan/camera/camera_controller.h"

namespace orvanta {
namespace {

// Angles in the case table are in degrees. The manual message and the expected quaternions need
// radians, so both go through this factor.
constexpr float kDeg = 3.14159265f / 180.0f;

// One row holds the inputs up to manual_message, then what the second cycle must publish.
// pitch_deg and yaw_deg are the expected angles, not inputs.
struct Case {
    const char* what;
    uint8_t armed, on_ground, landing, manual;
    float default_pitch_deg;
    float setpoint_yaw_deg;  // NaN: no attitude set-point published
    bool manual_message;
    float pitch_deg, yaw_deg;
    uint16_t zoom, focus;
    uint8_t flags;
};

TEST(CameraControlTest, SetPointFromTheInputs) {
    const float none = std::nanf("");
    // Flag bit 0x40 follows armed and 0x80 follows on_ground, so both together give 0xC0. The
    // manual row adds the message's 0x03 to 0x40 and expects 0x43. Automatic rows expect zoom 100
    // and focus 0.
    const Case kCases[] = {
        {"automatic, level", 0, 0, 0, 0, 0.0f, none, false, 0.0f, 0.0f, 100, 0, 0x00},
        {"armed in the air", 1, 0, 0, 0, 0.0f, none, false, 0.0f, 0.0f, 100, 0, 0x40},
        {"disarmed on the ground", 0, 1, 0, 0, 0.0f, none, false, 0.0f, 0.0f, 100, 0, 0x80},
        {"default pitch", 1, 1, 0, 0, -30.0f, none, false, -30.0f, 0.0f, 100, 0, 0xC0},
        {"landing looks straight down", 1, 0, 1, 0, -30.0f, none, false, -90.0f, 0.0f, 100, 0, 0x40},
        {"yaw follows the attitude set-point", 0, 0, 0, 0, -45.0f, 60.0f, false, -45.0f, 60.0f, 100, 0, 0x00},
        {"manual takes pitch, zoom, focus and flags", 1, 0, 0, 1, -30.0f, 90.0f, true, 20.0f, 90.0f, 400, 9, 0x43},
        {"manual without a message keeps the last cycle", 0, 0, 0, 1, 10.0f, none, false, 10.0f, 0.0f, 100, 0, 0x00},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        SystemStatusTopic status{"SYSTEM_STATUS", -1, 0, false};
        AttitudeSetpointTopic setpoint{"ATTITUDE_SETPOINT", -1, 0, false};
        CameraManualControlGroup group{"CAMERA_MANUAL_CONTROL", 1000000};
        Topic<msgs::ornet::camera_manual_control, 1, 0> ground{group, 11, 11};
        CameraControlTopic out{"CAMERA_CONTROL", -1, 0, false};
        CameraControl control{&status, &setpoint, &group, &out};
        Subscription<CameraControlTopic> reader{&out};
        // Set before the first cycle, because the last row depends on it: the automatic cycle
        // takes pitch 10, and manual mode without a message must still show 10 in the second
        // cycle.
        control.default_pitch.set(c.default_pitch_deg);

        // A cycle in automatic mode first: manual mode keeps what it had.
        control.cycle(1);
        msgs::autopilot::system_status s;
        s.armed = c.armed;
        s.on_ground = c.on_ground;
        s.landing = c.landing;
        s.camera_manual_control = c.manual;
        status.publish(s);
        // NaN compares unequal even to itself, so the "not published" mark can only be found with
        // isnan.
        if (!std::isnan(c.setpoint_yaw_deg)) {
            msgs::autopilot::attitude_setpoint a;
            // A turn about z as a quaternion with w first, built from the half angle: 60 degrees
            // gives q[0] = cos 30 = 0.866 and q[3] = sin 30 = 0.5.
            a.q[0] = std::cos(c.setpoint_yaw_deg * kDeg / 2);
            a.q[3] = std::sin(c.setpoint_yaw_deg * kDeg / 2);
            setpoint.publish(a);
        }
        if (c.manual_message) {
            // The manual row expects pitch 20, zoom 400, focus 9 and the low flag bits from here.
            // The 123.0f must not show up anywhere: the yaw still comes from the attitude
            // set-point, 90 degrees.
            ground.publish({20.0f * kDeg, 123.0f, 400, 9, 0x03});
        }
        control.cycle(2);

        msgs::autopilot::camera_control got;
        ASSERT_TRUE(reader.update(got));
        // Both cycles publish, so the reader is drained until got holds the newest set-point. The
        // timestamp check below confirms that it came from cycle(2).
        while (reader.update(got)) {
        }
        EXPECT_EQ(reader.get_timestamp(), 2);
        const float p = c.pitch_deg * kDeg / 2;
        const float y = c.yaw_deg * kDeg / 2;
        // The product of yaw about z and pitch about y, w first, in that order. Swapping the
        // factors would flip the sign of the x term. Yaw 0 with pitch -90 gives (0.707, 0, -0.707,
        // 0).
        const float want[4] = {std::cos(y) * std::cos(p), -std::sin(y) * std::sin(p), std::cos(y) * std::sin(p),
                               std::sin(y) * std::cos(p)};
        for (int i = 0; i < 4; ++i) {
            EXPECT_NEAR(got.cam_q_sp[i], want[i], 1e-6f) << i;
        }
        EXPECT_EQ(got.zoom, c.zoom);
        EXPECT_EQ(got.focus, c.focus);
        EXPECT_EQ(got.flags, c.flags);
    }
}

// With nothing published and the default pitch untouched, a single cycle must still put out a
// set-point. Exact comparison works because cos 0 and sin 0 carry no rounding, and a negative zero
// equals 0.0f.
TEST(CameraControlTest, LevelDefaultIsTheIdentity) {
    SystemStatusTopic status{"SYSTEM_STATUS", -1, 0, false};
    AttitudeSetpointTopic setpoint{"ATTITUDE_SETPOINT", -1, 0, false};
    CameraManualControlGroup group{"CAMERA_MANUAL_CONTROL", 1000000};
    CameraControlTopic out{"CAMERA_CONTROL", -1, 0, false};
    CameraControl control{&status, &setpoint, &group, &out};
    Subscription<CameraControlTopic> reader{&out};
    control.cycle(5);
    msgs::autopilot::camera_control got;
    ASSERT_TRUE(reader.update(got));
    EXPECT_EQ(got.cam_q_sp[0], 1.0f);
    EXPECT_EQ(got.cam_q_sp[1], 0.0f);
    EXPECT_EQ(got.cam_q_sp[2], 0.0f);
    EXPECT_EQ(got.cam_q_sp[3], 0.0f);
    EXPECT_STREQ(control.name, "camera_control");
}

}  // namespace
}  // namespace orvanta
