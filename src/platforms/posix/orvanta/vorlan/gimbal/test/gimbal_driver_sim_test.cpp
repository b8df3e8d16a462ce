// The simulated gimbal and its tracked target, cycle by cycle on the test's
// clock; the tracker's serial link is a pseudo-terminal. The simulator's
// timers are shared by every instance, so each case runs in a process of
// its own (as CTest runs them).
#include <cmath>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "support/capture_stdout.h"
#include "orvanta/serial/net_device_serial.h"
#include "orvanta/serial/serial_port.h"
#include "support/pty_pair.h"
#include "orvanta/serial/test/serial_wire.h"
#include "orvanta/vorlan/gimbal/gimbal_ap.h"
#include "orvanta/vorlan/gimbal/test/fake_gimbal.h"

namespace orvanta::gimbal_test {
namespace {

using test::capture_stdout;

// Degrees per radian. The tests turn a difference in degrees into metres on the ground as
// difference / K * R, R being the earth's radius.
constexpr double K = 57.29577951308232;
constexpr double R = 6371000.0;

class GimbalDriverSimTest : public ::testing::Test {
protected:
    // The topic pointers are filled before the simulator is made from them, and the port is open
    // before the first cycle. What opening the port prints is captured, so it stays out of the
    // output the tests compare.
    GimbalDriverSimTest() {
        topics.camera_control = &camera_control;
        topics.attitude_position = &attitude;
        topics.gimbal_camera_status = &camera_status;
        topics.tracking_status = &tracking;
        EXPECT_TRUE(pty.ok());
        capture_stdout([&] {
            port.open(pty.slave_path.c_str());
            port.configure(115200, drivers::SerialPort::Parity::None, drivers::SerialPort::StopBits::One);
        });
        sim = std::make_unique<GimbalDriverSim>(serial, topics);
        // Simulated time is read from `now`, which run_for moves on; without it, cycles would all
        // see the same instant.
        sim->clock = [this] { return now; };
    }

    // Heading as a rotation about the vertical axis by half angles: yaw 1.5707964 gives att_q[0]
    // and att_q[3] of about 0.7071, yaw 0 gives 1 and 0.
    void publish_attitude(uint8_t valid_pos, double lat = 25.0, double lon = 55.0, float yaw = 0.0f) {
        msgs::autopilot::attitude_position a;
        a.lat = lat;
        a.lon = lon;
        a.alt_el = -10.0f;
        a.att_q[0] = std::cos(yaw / 2);
        a.att_q[3] = std::sin(yaw / 2);
        a.valid_pos = valid_pos;
        attitude.publish(a);
    }

    // Cycles of 10 ms for `duration`; what they print.
    std::string run_for(int64_t duration) {
        return capture_stdout([&] {
            // Time moves before the cycle, so the first one sees 1,010,000. A duration of 30000
            // makes three cycles; one that is no multiple of 10000 is rounded up, 15000 to two.
            for (int64_t t = 0; t < duration; t += 10000) {
                now += 10000;
                sim->cycle();
            }
        });
    }

    // Lets the simulator's serial device take what came on the line.
    std::string serial_pass() {
        return capture_stdout([&] {
            for (int i = 0; i < 5; ++i) {
                sim->processor.process(20000);
            }
        });
    }

    int64_t now = 1'000'000;
    Topic<msgs::autopilot::camera_control, 1, 0> camera_control{"CAMERA_CONTROL", -1, 0, false};
    Topic<msgs::autopilot::attitude_position, 1, 0> attitude{"ATTITUDE_POSITION", -1, 0, false};
    Topic<msgs::autopilot::gimbal_camera_status, 1, 0> camera_status{"GIMBAL_CAMERA_STATUS", -1, 0, false};
    Topic<msgs::autopilot::tracking_status, 1, 0> tracking{"TRACKING_STATUS", -1, 0, false};
    drivers::GimbalTopics topics;
    test::PtyPair pty;
    drivers::SerialPort port;
    // Built on `port`, so it is declared after it; members go in reverse order, and the simulator,
    // which uses both, goes before them.
    net_device::NetDeviceSerialAlloc<64, 512> serial{port, 255};
    std::unique_ptr<GimbalDriverSim> sim;
    Subscription<Topic<msgs::autopilot::tracking_status, 1, 0>> tracks{&tracking};
};

TEST_F(GimbalDriverSimTest, StatusHoldsTheCommandedAttitude) {
    Subscription<Topic<msgs::autopilot::gimbal_camera_status, 1, 0>> statuses{&camera_status};
    msgs::autopilot::camera_control c;
    // cos 15° and -sin 15° in the third component: a pitch of -30 degrees.
    c.cam_q_sp[0] = 0.9659258f;
    c.cam_q_sp[2] = -0.2588190f;
    c.zoom = 320;
    c.focus = 17;
    c.flags = 0xC1;
    camera_control.publish(c);
    run_for(30000);
    EXPECT_EQ(camera_status.revision, 3u) << "one per cycle";
    msgs::autopilot::gimbal_camera_status s;
    ASSERT_TRUE(statuses.update(s));
    EXPECT_EQ(s.hardware_id, 0x10500u);
    // Compared exactly: the attitude is to come back as the same floats, with no recalculation
    // between.
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(s.att_q[i], c.cam_q_sp[i]);
    }
    EXPECT_EQ(s.local_pos[0], 0.0f);
    EXPECT_EQ(s.zoom, 320);
    EXPECT_EQ(s.focus, 17);
    EXPECT_EQ(s.flags, 0xC1);
    // Named, so that a line about its thread says whose it is.
    EXPECT_STREQ(sim->name, "gimbal_sim");
}

TEST_F(GimbalDriverSimTest, ScriptedCourseFromTheFirstValidPosition) {
    publish_attitude(0);
    EXPECT_EQ(run_for(100000), "");
    msgs::autopilot::tracking_status t;
    EXPECT_FALSE(tracks.update(t)) << "nothing before a valid position";

    publish_attitude(1);
    // A single cycle with a valid position is enough to start the course and publish the first
    // track.
    EXPECT_EQ(run_for(10000), "gimbal_driver_sim: Phase 0\n");
    ASSERT_TRUE(tracks.update(t));
    EXPECT_EQ(t.status, 0);
    EXPECT_NEAR((t.target_lat - 25.0) / K * R, 10.0, 1e-3);
    // A degree of longitude shrinks with the cosine of the latitude. At 25 degrees that is 0.906,
    // so 10 m east is about 0.0000992 degrees, against 0.0000899 for 10 m north.
    EXPECT_NEAR((t.target_lon - 55.0) / K * R * std::cos(25.0 / K), 10.0, 1e-3);
    EXPECT_EQ(t.target_alt_el, -10.0f);
    EXPECT_EQ(t.ground_alt, 0.0f);
    EXPECT_NEAR(t.local_yaw, 0.7853982f, 1e-3f) << "north-east of a vehicle heading north";

    // Every 100 ms at 10 ms cycles: 110 ms apart.
    run_for(1100000);
    int published = 0;
    while (tracks.update(t)) {
        ++published;
    }
    EXPECT_EQ(published, 1) << "the topic keeps one";
    // The first track plus ten more: 110 cycles at one track in eleven.
    EXPECT_EQ(tracking.revision, 11u);

    // The strings are compared whole, so the phase line must come once in these 900 cycles and not
    // be repeated.
    std::string out = run_for(9000000);
    EXPECT_EQ(out, "gimbal_driver_sim: Phase 1: stationary position\n");
    ASSERT_TRUE(tracks.update(t));
    EXPECT_EQ(t.status, 1);
    const double stationary = t.target_lat;

    out = run_for(10100000);
    EXPECT_EQ(out, "gimbal_driver_sim: Phase 2: moving north\n");
    ASSERT_TRUE(tracks.update(t));
    // Phase 2 began somewhere inside that run, so the target may already have moved a little; the
    // next distance is measured from here.
    const double start = t.target_lat;
    EXPECT_LT((start - stationary) / K * R, 0.5) << "moving from where it stood";
    run_for(2000000);
    ASSERT_TRUE(tracks.update(t));
    // Two seconds at 3 m/s make 6 m. The tolerance covers one publishing interval, 0.11 s or 0.33
    // m, by which the latest track can be late.
    EXPECT_NEAR((t.target_lat - start) / K * R, 6.0, 0.35) << "3 m/s north";
    EXPECT_EQ(t.status, 1);
}

// Fields in wire order: latitude, longitude, ground altitude, target altitude, yaw, status, 29
// bytes in all. The yaw of 9 is far from the values expected later, so a yaw passed through
// unchanged would show.
Bytes tracking_payload(double lat, double lon, uint8_t status) {
    Bytes p;
    put_f64(p, lat);
    put_f64(p, lon);
    put_f32(p, 2.0f);
    put_f32(p, -9.0f);
    put_f32(p, 9.0f);  // the tracker's own yaw, recomputed by the vehicle
    p.push_back(status);
    return p;
}

void write_serial(test::PtyPair& pty, const Bytes& payload) {
    serial_wire::WireFrame frame{9, 7, 255, payload};
    const std::vector<uint8_t> bytes = serial_wire::encode(frame);
    // ASSERT_EQ needs a function returning void, and on failure it leaves only this helper, not
    // the test that called it.
    ASSERT_EQ(::write(pty.fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

TEST_F(GimbalDriverSimTest, TrackingStatusFromTheSerialLink) {
    publish_attitude(1, 25.0, 55.0, 1.5707964f);  // heading east
    run_for(10000);
    msgs::autopilot::tracking_status t;
    // Drains the scripted track of the cycle above, so that the next update can only be one
    // published after the serial message.
    while (tracks.update(t)) {
    }

    write_serial(pty, record(TRACKING_STATUS, tracking_payload(25.001, 55.0, 1)));
    EXPECT_EQ(serial_pass(), "gimbal_driver_sim: Received tracking_status on serial port\n");
    run_for(200000);
    ASSERT_TRUE(tracks.update(t));
    EXPECT_EQ(t.target_lat, 25.001);
    EXPECT_EQ(t.target_lon, 55.0);
    EXPECT_EQ(t.ground_alt, 2.0f);
    EXPECT_EQ(t.target_alt_el, -9.0f);
    EXPECT_EQ(t.status, 1);
    // Bearing 0 to the target less a heading of a quarter turn, hence -1.5708.
    EXPECT_NEAR(t.local_yaw, -1.5707964f, 1e-4f) << "north of a vehicle heading east";

    // Said once; the scripted course no longer runs.
    write_serial(pty, record(TRACKING_STATUS, tracking_payload(25.0, 55.001, 0)));
    EXPECT_EQ(serial_pass(), "");
    // Thirty seconds pass both phase changes of the scripted course, at about 10 and 20 s, so a
    // course still running would print.
    EXPECT_EQ(run_for(30000000), "");
    ASSERT_TRUE(tracks.update(t));
    EXPECT_EQ(t.target_lon, 55.001);
    EXPECT_NEAR(t.local_yaw, 0.0f, 1e-3f);

    // Anything else changes nothing.
    write_serial(pty, record(STATUS, Bytes(37, 0)));
    EXPECT_EQ(serial_pass(), "gimbal_driver_sim: Failed to parse target att_pos\n");
    // One byte short of the 29 that a full tracking payload has, with the right message id.
    write_serial(pty, record(TRACKING_STATUS, Bytes(28, 0)));
    EXPECT_EQ(serial_pass(), "gimbal_driver_sim: Failed to parse target att_pos\n");
    write_serial(pty, Bytes{46, 40, 0, 0, 0, 1});
    EXPECT_EQ(serial_pass(), "gimbal_driver_sim: Failed to get message info\n");
    run_for(200000);
    ASSERT_TRUE(tracks.update(t));
    // The target from the last good message is still the one published after the three bad ones.
    EXPECT_EQ(t.target_lon, 55.001);
}

}  // namespace
}  // namespace orvanta::gimbal_test
