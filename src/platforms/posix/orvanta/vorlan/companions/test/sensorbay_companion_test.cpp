// The payload manager's companion on the vehicle's in-process local bus, node
// 50 played by the test with a guarantor of its own, on a fake clock; frames
// are read at their wire offsets.
#include "orvanta/vorlan/companions/sensorbay_companion.h"

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/capture_stdout.h"
#include "orvanta/tasks/tasks.h"
#include "orvanta/vorlan/companions/test/companion_wire.h"
#include "orvanta/vorlan/test_support/vehicle_bus_rig.h"

namespace orvanta::vorlan_test {
namespace {

using test::BusFrame;
using test::Bytes;
using test::capture_stdout;
using test::get_u32;
using test::get_u64;
using test::put_u32;

constexpr uint8_t NODE = 50;
// The lidar target has to carry this address, so the bridge is configured with it before the
// companion runs.
constexpr uint32_t OWN_ORNET_ADDRESS = 0x00030007;
constexpr uint8_t PAYLOAD_POSITION = 8;
constexpr uint8_t CAMERA_MESSAGE = 11;
constexpr uint8_t LIDAR_TARGET = 29;

// Tests set the payload's hardware id and publish estimates or status, then let the rig take
// turns. What the companion sent is read back from the bus log, and what it announced from
// payload_reader.
class SensorbayCompanionTest : public ::testing::Test {
protected:
    SensorbayCompanionTest() {
        ornet::OrnetConfig config;
        config.address = OWN_ORNET_ADDRESS;
        config.utm_address = 0x00010001;
        // Configuring the bridge may print; the capture keeps that out of the test's output.
        capture_stdout([&] { bridge.set_config(config); });
        controller.clock = [this] { return rig.now; };
        controller.set_camera_frame(0, kdl::Frame{{0.23125f, 0, 0.058f}, {0, 0, 0, 1}});
        rig.manager.add_companion(companion);
    }

    // Data frames to node 50 of one message id.
    std::vector<BusFrame> data(uint8_t id) const {
        std::vector<BusFrame> out;
        for (const BusFrame& f : rig.nodes.log) {
            // Bytes 0 to 3 are the sequence number, byte 4 is 0 for data and byte 5 is the message
            // id. The size is tested first because shorter frames have no byte 5.
            if (f.dst == NODE && f.payload.size() > 5 && f.payload[4] == 0 && f.payload[5] == id) {
                out.push_back(f);
            }
        }
        return out;
    }

    // The place and the level attitude are fixed, so only the two validity flags differ between
    // calls.
    void estimate(uint8_t valid_pos, uint8_t valid_vel) {
        msgs::autopilot::attitude_position a;
        a.lat = 25.0;
        a.lon = 55.0;
        a.alt_el = -10.0f;
        a.att_q[0] = 1.0f;
        a.valid_pos = valid_pos;
        a.valid_vel = valid_vel;
        attitude.publish(a);
    }

    void status(int32_t flight_id, uint8_t armed) {
        msgs::autopilot::system_status s;
        s.flight_id = flight_id;
        s.armed = armed;
        system_status.publish(s);
    }

    // The sender is a parameter so that a test can send a proper record from the wrong node. The
    // stream number joins protocol 6 with the message id.
    void from_node(uint8_t node, uint8_t id, const Bytes& record) {
        (void)rig.nodes.node(node).guarantor.send_data(
            1, 0x600 | id, 6, msgcodec::MessageInfo{static_cast<uint32_t>(record.size()), id, record.data()});
    }

    VehicleBusRig rig;
    ORNetBridge bridge{nullptr};
    CameraSetStreamTopic set_stream{"CAMERA_SET_STREAM", -1, 0, false};
    SystemCommandTopic commands{"SYSTEM_COMMAND", -1, 0, false};
    VehicleVideoStateTopic video_state{"VEHICLE_VIDEO_STATE", -1, 0, false};
    MarkerTopic marker{"MARKER", -1, 0, false};
    CameraController controller{bridge, set_stream, commands, video_state, marker};
    PayloadAP payload;
    GimbalCameraStatusTopic gimbal{"GIMBAL_CAMERA_STATUS", -1, 0, false};
    AttitudePositionTopic attitude{"ATTITUDE_POSITION", -1, 0, false};
    PayloadStatusTopic payload_status{"PAYLOAD_STATUS", -1, 0, false};
    SystemStatusTopic system_status{"SYSTEM_STATUS", -1, 0, false};
    SensorbayCompanion companion{controller, bridge, payload, &gimbal, &attitude, &payload_status, &system_status};
    Subscription<PayloadStatusTopic> payload_reader{&payload_status};
};

TEST_F(SensorbayCompanionTest, CameraPayload) {
    // The camera's product id is this value without its low byte: 0x10500 gives 0x0105.
    payload.hardware_id = 0x10500;
    rig.run_for(300000);
    msgs::autopilot::payload_status ready;
    ASSERT_TRUE(payload_reader.update(ready));
    EXPECT_EQ(ready.payload_hardware_id, 0x10500u);
    EXPECT_EQ(ready.payload_ready, 1);
    EXPECT_TRUE(controller.slot(0).active);
    EXPECT_EQ(controller.slot(0).product_id, 0x0105);
    EXPECT_TRUE(data(PAYLOAD_POSITION).empty()) << "no estimate yet";

    // An estimate without a valid velocity: nothing, and the next update
    // tries again.
    estimate(1, 0);
    rig.turn();
    EXPECT_TRUE(data(PAYLOAD_POSITION).empty());
    const int64_t start = rig.now;
    // The attempt that failed for want of a velocity is still due, so the first turn here sends.
    // Then every third turn does: turns 1, 4 and so on to 49, which makes 17.
    for (int i = 0; i < 50; ++i) {
        estimate(1, 1);
        rig.turn();
    }
    const auto positions = data(PAYLOAD_POSITION);
    ASSERT_EQ(positions.size(), 17u) << "every 30 ms at 10 ms turns";
    // Ten bytes of header and a record of 57. The record's length is at offset 6, and the sequence
    // number goes up by one from one position to the next.
    EXPECT_EQ(positions[0].payload.size(), 67u);
    EXPECT_EQ(get_u32(&positions[0].payload[6]), 57u);
    EXPECT_EQ(get_u32(&positions[1].payload[0]), get_u32(&positions[0].payload[0]) + 1);
    (void)start;

    const auto states = data(CAMERA_MESSAGE);
    ASSERT_GE(states.size(), 2u);
    // Ten bytes of header leave a record of 47, the length of the well-formed camera messages
    // built in MessagesFromTheNode.
    EXPECT_EQ(states[0].payload.size(), 57u);
    EXPECT_FALSE(payload_reader.update(ready)) << "announced once";
}

// No hardware id is set, so the companion has neither a camera nor a lidar to serve, and the time
// sync is all that may go out of these messages.
TEST_F(SensorbayCompanionTest, TimeSyncEveryTenthOfASecondInMonotonicTime) {
    rig.run_for(1000000);
    EXPECT_FALSE(payload_reader.update(*std::make_unique<msgs::autopilot::payload_status>()));
    EXPECT_TRUE(data(PAYLOAD_POSITION).empty());
    EXPECT_TRUE(data(CAMERA_MESSAGE).empty());
    EXPECT_TRUE(data(LIDAR_TARGET).empty());
    const auto syncs = data(TIME_SYNC);
    // One second is 100 turns, and the syncs fall on turns 1, 12, 23 and so on up to 100. The
    // tenth comes on the very last turn, so a shorter run would count nine.
    ASSERT_EQ(syncs.size(), 10u) << "at the first update, then every 110 ms at 10 ms turns";
    for (const BusFrame& s : syncs) {
        ASSERT_EQ(s.payload.size(), 18u);
        // The stamp follows the ten header bytes. It is compared with the real monotonic clock and
        // not with rig.now, hence the tolerance of one second.
        EXPECT_NEAR(static_cast<double>(static_cast<int64_t>(get_u64(&s.payload[10]))),
                    static_cast<double>(time_us()), 1e6);
    }
}

TEST_F(SensorbayCompanionTest, LidarPayload) {
    payload.hardware_id = 0x30200;
    msgs::autopilot::payload_status ready;
    rig.run_for(2500000);
    EXPECT_FALSE(payload_reader.update(ready)) << "not before the lidar is ready";
    auto targets = data(LIDAR_TARGET);
    // Three in 2.5 s means a period well above the 500 ms waited in the loop below, so a target
    // seen within that wait could only be an unwanted repeat.
    ASSERT_EQ(targets.size(), 3u);
    const Bytes& t = targets[0].payload;
    // After the header come the hardware id at 10, the flight at 14, the ORNet address at 18 and
    // the write flag at 22. The size is asserted before these offsets are read.
    ASSERT_EQ(t.size(), 23u);
    EXPECT_EQ(get_u32(&t[10]), 0x30200u);
    EXPECT_EQ(get_u32(&t[14]), 0u);
    EXPECT_EQ(get_u32(&t[18]), OWN_ORNET_ADDRESS);
    EXPECT_EQ(t[22], 0);

    struct Case {
        int32_t flight;
        uint8_t armed;
        // Set only when the vehicle is armed and has a flight id: armed with flight 0 still gives
        // 0. The order of the cases matters, since each must change the flight or this flag from
        // the one before, or nothing would go out at once.
        uint8_t write_enabled;
    };
    // A change of the target (the flight, arming and disarming) goes at the
    // next turn, not a period later, so that the recording spans the
    // flight's log; the same target again only at its period.
    for (const Case& c : {Case{42, 0, 0}, Case{0, 1, 0}, Case{42, 1, 1}, Case{42, 0, 0}}) {
        SCOPED_TRACE(c.flight * 10 + c.armed);
        status(c.flight, c.armed);
        const size_t sent = data(LIDAR_TARGET).size();
        rig.turn();
        ASSERT_EQ(data(LIDAR_TARGET).size(), sent + 1) << "not at once";
        // Taken by value because data() returns a temporary; a reference into it would dangle on
        // the next line.
        const Bytes last = data(LIDAR_TARGET).back().payload;
        EXPECT_EQ(get_u32(&last[14]), static_cast<uint32_t>(c.flight));
        EXPECT_EQ(last[22], c.write_enabled);
        rig.run_for(500000);
        EXPECT_EQ(data(LIDAR_TARGET).size(), sent + 1) << "sent again within its period";
    }

    // No lidar has said its state: none records.
    EXPECT_TRUE(companion.lidar_stopped_since(machine_time_us()));
    // The lidar's state record has the hardware id in four bytes, then the state at index 4, which
    // the steps below overwrite, and one more byte.
    Bytes state;
    put_u32(state, 0x30200);
    state.push_back(2);
    state.push_back(1);
    from_node(NODE, 25, state);
    std::string out = capture_stdout([&] { rig.turn(); });
    EXPECT_EQ(out, "Sensorbay: LiDAR payload is ready!\n");
    ASSERT_TRUE(payload_reader.update(ready));
    EXPECT_EQ(ready.payload_hardware_id, 0x30200u);
    EXPECT_EQ(ready.payload_ready, 1);

    // State 1 takes readiness away and 3 gives it back. Coming back prints nothing, because the
    // ready line and the announcement belong to the first time only.
    for (uint8_t s : std::initializer_list<uint8_t>{3, 1, 3}) {
        state[4] = s;
        from_node(NODE, 25, state);
        out = capture_stdout([&] { rig.turn(); });
        EXPECT_EQ(companion.is_lidar_ready(), s != 1);
        EXPECT_EQ(out, "");
    }
    // Recording at a disarm: stopped only by a state heard after it.
    rig.run_for(10000);
    // This moment lies between two states. The last one heard before it was 3, so the answer is
    // no; the 2 sent afterwards makes it yes. Asking about a still later moment gives no again, as
    // no state has been heard since.
    const int64_t disarmed = machine_time_us();
    EXPECT_FALSE(companion.lidar_stopped_since(disarmed));
    rig.run_for(10000);
    state[4] = 2;
    from_node(NODE, 25, state);
    rig.turn();
    EXPECT_TRUE(companion.lidar_stopped_since(disarmed));
    EXPECT_FALSE(companion.lidar_stopped_since(machine_time_us())) << "a state heard before the time asked about";
    EXPECT_FALSE(payload_reader.update(ready)) << "announced once in the program's life";
}

TEST_F(SensorbayCompanionTest, MessagesFromTheNode) {
    controller.set_camera_active(0, 0x0105);
    // Builds a camera message whose claimed inner length, count, is independent of the bytes
    // really there, present. With 38 and 37 the record claims one byte more than it has.
    auto camera_message = [](uint32_t count, size_t present) {
        Bytes p;
        put_u32(p, 0x0105);
        p.push_back(2);
        put_u32(p, count);
        // The inner record is one byte, a length of 33 and 33 zero bytes, 38 in all. The second
        // resize cuts it short or pads it with zeros to the size asked for.
        Bytes inner{7};
        put_u32(inner, 33);
        inner.resize(38, 0);
        inner.resize(present, 0);
        p.insert(p.end(), inner.begin(), inner.end());
        return p;
    };
    struct Case {
        const char* what;
        uint8_t node;
        uint8_t id;
        Bytes payload;
        const char* line;
        bool landing_camera_active;
    };
    // The message that activates slot 2 comes last, because the slot stays active and the earlier
    // cases expect it inactive. The count of 129 has all its bytes present, so it is refused for
    // its size alone. Records from other nodes are dropped without a line.
    const Case kCases[] = {
        {"blink_at", NODE, 4, Bytes(8, 0), "Sensorbay: Got blink_at command, but blinker is disabled\n", false},
        {"blink_at from another node", 53, 4, Bytes(8, 0), "", false},
        {"an inner count of 129", NODE, 11, camera_message(129, 129), "Sensorbay: Failed to parse camera message!\n", false},
        {"an inner count beyond the record", NODE, 11, camera_message(38, 37), "Sensorbay: Failed to parse camera message!\n",
         false},
        {"a camera message from another node", 49, 11, camera_message(38, 38), "", false},
        {"a camera state of the landing camera", NODE, 11, camera_message(38, 38), "", true},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        from_node(c.node, c.id, c.payload);
        const std::string out = capture_stdout([&] { rig.turn(); });
        EXPECT_EQ(out, c.line);
        EXPECT_EQ(controller.slot(2).active, c.landing_camera_active);
    }
}

// Calls payload_position directly, without a bus, so the results depend only on the four
// arguments.
TEST(PayloadPositionTest, OffsetRotatedByTheVehicleAttitude) {
    // The cosine and sine of 45 degrees. Quaternions here have w first, so r45 in w and z is a yaw
    // of 90 degrees.
    const float r45 = 0.70710677f;
    struct Case {
        const char* what;
        float att_q[4];
        float gimbal_pos[3];
        float frame_pos[3];
        double lat, lon;
        float alt_el;
    };
    // Offsets are forward, right and down. Level, 0.23125 m north over a radius of 6371000 m is
    // 2.08e-6 degrees of latitude, and 0.058 m down gives -10.058. Yawed east, 1 m is divided by
    // the cosine of the latitude as well, giving 9.92e-6 degrees of longitude. Nose up, the summed
    // down offset of 0.158 m points north and the forward 0.23125 m points up, giving -9.76875.
    const Case kCases[] = {
        {"level, gimbal camera mounting", {1, 0, 0, 0}, {0, 0, 0}, {0.23125f, 0, 0.058f}, 25.000002079681213, 55.0,
         -10.058f},
        {"yawed east", {r45, 0, 0, r45}, {0, 0, 0}, {1, 0, 0}, 25.0, 55.00000992291602, -10.0f},
        {"nose up with the gimbal's offset", {r45, 0, r45, 0}, {0, 0, 0.1f}, {0.23125f, 0, 0.058f}, 25.000001420928136,
         55.0, -9.76875f},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        msgs::autopilot::attitude_position a;
        a.lat = 25.0;
        a.lon = 55.0;
        a.alt_el = -10.0f;
        a.vel[0] = 1.0f;
        a.vel[1] = -2.0f;
        a.vel[2] = 0.5f;
        std::copy(std::begin(c.att_q), std::end(c.att_q), a.att_q);
        msgs::autopilot::gimbal_camera_status g;
        std::copy(std::begin(c.gimbal_pos), std::end(c.gimbal_pos), g.local_pos);
        // Unlike any of the vehicle attitudes above, so the checks below show that the attitude
        // sent is the gimbal's and not the vehicle's.
        g.att_q[0] = 0.5f;
        g.att_q[3] = -0.5f;
        kdl::Frame f;
        std::copy(std::begin(c.frame_pos), std::end(c.frame_pos), f.position);
        const auto p = payload_position(a, 123456, g, f);
        // 1e-10 degrees is about a hundredth of a millimetre on the ground, far below the offsets
        // tested, so a wrong rotation cannot pass.
        EXPECT_NEAR(p.lat, c.lat, 1e-10);
        EXPECT_NEAR(p.lon, c.lon, 1e-10);
        EXPECT_NEAR(p.alt_el, c.alt_el, 1e-5f);
        EXPECT_EQ(p.position_timestamp, 123456);
        EXPECT_EQ(p.vel[1], -2.0f);
        EXPECT_EQ(p.att_q[0], 0.5f);
        EXPECT_EQ(p.att_q[3], -0.5f);
        EXPECT_EQ(p.fix_flags, 0);
    }
}

}  // namespace
}  // namespace orvanta::vorlan_test
