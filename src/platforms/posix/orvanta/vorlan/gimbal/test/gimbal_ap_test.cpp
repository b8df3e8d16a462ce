// The gimbal bridge and its driver on a real UDP link against the fake
// gimbal on loopback. The machine's clock is the test's: the supervision and
// synchronisation times move only when the test turns.
#include "orvanta/vorlan/gimbal/gimbal_ap.h"

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/capture_stdout.h"
#include "orvanta/net_device_factory/net_device_factory.h"
#include "orvanta/vorlan/gimbal/test/fake_gimbal.h"
#include "orvanta/vorlan/test_support/task_clock_behind.h"

namespace orvanta::gimbal_test {
namespace {

using test::capture_stdout;

// The lines of `text` that start with `prefix`.
std::vector<std::string> lines_with(const std::string& text, const std::string& prefix) {
    // Splits at newlines. The last piece counts even without a newline, and a closing newline adds
    // no empty line: for "a\n" the scan restarts at 2, the text's size, and stops.
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        const std::string line = text.substr(start, end - start);
        // Searching backwards from position 0 can match only at the start, so this is a
        // starts-with test.
        if (line.rfind(prefix, 0) == 0) {
            out.push_back(line);
        }
        start = end + 1;
    }
    return out;
}

// The machine's clock while a test runs.
int64_t g_machine_now = 0;
// A plain function takes no fixture pointer, so the time goes through a global that turn() keeps
// equal to the fixture's `now`.
int64_t machine_now() { return g_machine_now; }

// Joins a real GimbalAP and UDP device to the fake gimbal. Simulated time moves 5 ms per turn(),
// while the datagrams really cross loopback. A test starts with introduce() or connect_and_sync(),
// because the fake drops whatever it is asked to send until a vehicle frame has told it an
// address.
class GimbalAPTest : public ::testing::Test {
protected:
    // The clock gets its value before it is installed, and the topics are filled in before the
    // bridge is built from them. The device and the bridge are built last, once there is a port to
    // aim at and a clock to read.
    GimbalAPTest() {
        g_machine_now = now;
        set_time_source(machine_now);
        topics.camera_control = &camera_control;
        topics.attitude_position = &attitude;
        topics.system_command = &commands;
        topics.system_status = &status;
        topics.gimbal_camera_status = &camera_status;
        topics.gimbal_data_vector = &data_vector;
        topics.tracking_status = &tracking;
        topics.parameters_update = &parameters_update;
        topics.verdicts = &verdicts;
        // The last port is the one the fake's socket was given when it was bound, so `fake` must
        // already be constructed here.
        device = factory.make_net_device("udp://127.0.0.1:0:127.0.0.1:" + std::to_string(fake.port()), 1);
        ap = std::make_unique<drivers::GimbalAP>(*device, topics);
        device->set_handler(ap.get());
        loop.add_entry(device.get());
    }
    ~GimbalAPTest() override {
        // Both hooks are global and would outlast the fixture. One test installs a task clock that
        // is a local of its own body, so the next test must not find it still set.
        set_task_clock(nullptr);
        set_time_source(nullptr);
    }

    // One 5 ms period: the gimbal answers what came, the vehicle reads the
    // answers, then the bridge updates.
    void turn() {
        // The time passed to update() and the time read through the time source must agree, so
        // both move before anything is processed.
        now += 5000;
        g_machine_now = now;
        fake.poll(1);
        loop.process(1000);
        ap->update(now);
        // A second exchange lets the gimbal's answer to what update() just sent reach the driver
        // within the same turn.
        fake.poll(1);
        loop.process(1000);
    }

    // `duration` is simulated microseconds. With status, one goes out at t = 0 and then on every
    // fourth turn: run_for(200000, true) makes 40 turns and sends 10 statuses. The phase starts
    // afresh with each call.
    void run_for(int64_t duration, bool with_status = false) {
        for (int64_t t = 0; t < duration; t += 5000) {
            if (with_status && t % 20000 == 0) {
                fake.send_status();
            }
            turn();
        }
    }

    // The numbers are unlike one another so that a field put at the wrong offset of the control
    // record shows. OneControlPerNewEstimate looks for them there.
    void publish_attitude(uint8_t valid_pos) {
        msgs::autopilot::attitude_position a;
        a.lat = 25.13254;
        a.lon = 55.385139;
        a.alt_el = -10.0f;
        a.vel[0] = 1.5f;
        a.att_q[0] = 1.0f;
        a.var_h_vel = 0.25f;
        a.valid_pos = valid_pos;
        attitude.publish(a);
    }

    // The vehicle's first frame tells the gimbal where it is; the first
    // update finds no status yet.
    void introduce() {
        // The estimate makes the bridge send a control record, and the fake takes the vehicle's
        // address from that frame. Clearing the records afterwards leaves that first control out
        // of the tests' counts.
        publish_attitude(0);
        EXPECT_EQ(capture_stdout([&] { turn(); }), "gimbal: disconnected\n");
        ASSERT_TRUE(fake.knows_vehicle());
        fake.received.clear();
    }

    // Connects and reads all 21 values.
    void connect_and_sync() {
        introduce();
        // 200 ms is 40 turns, ample for 21 request and answer pairs, and the statuses keep the
        // link up meanwhile. The clear that follows lets a test count only its own records.
        capture_stdout([&] { run_for(200000, true); });
        ASSERT_TRUE(ap->driver.is_all_synced());
        fake.received.clear();
    }

    int64_t now = 1'000'000;
    // Declaration order matters. Members are destroyed in reverse, so the loop goes first, then
    // the bridge, then the device both were given, and only later the topics and the fake.
    FakeGimbal fake;
    Topic<msgs::autopilot::camera_control, 1, 0> camera_control{"CAMERA_CONTROL", -1, 0, false};
    Topic<msgs::autopilot::attitude_position, 1, 0> attitude{"ATTITUDE_POSITION", -1, 0, false};
    Topic<msgs::autopilot::system_command, 4, 0> commands{"SYSTEM_COMMAND", -1, 0, false};
    Topic<msgs::autopilot::system_status, 1, 0> status{"SYSTEM_STATUS", -1, 0, false};
    Topic<msgs::autopilot::gimbal_camera_status, 1, 0> camera_status{"GIMBAL_CAMERA_STATUS", -1, 0, false};
    Topic<msgs::autopilot::data_vector, 1, 512> data_vector{"GIMBAL_DATA_VECTOR", -1, 0, false};
    Topic<msgs::autopilot::tracking_status, 1, 0> tracking{"TRACKING_STATUS", -1, 0, false};
    Topic<msgs::autopilot::parameters_update, 1, 0> parameters_update{"PARAMETERS_UPDATE", -1, 0, false};
    CommandVerdicts verdicts;
    drivers::GimbalTopics topics;
    net_device::NetDeviceFactory factory;
    std::unique_ptr<net_device::NetDevice> device;
    std::unique_ptr<drivers::GimbalAP> ap;
    event_system::EventProcessorAlloc<1> loop;
};

TEST_F(GimbalAPTest, ConnectsThenReadsEveryParameterOneAtATime) {
    introduce();
    // A single status is enough: the 100 ms run ends well before the 0.5 s of silence that loses
    // the link.
    fake.send_status();
    const std::string out = capture_stdout([&] { run_for(100000); });
    const auto table = gimbal_table();
    std::vector<std::string> want{"gimbal: connected"};
    std::vector<std::string> order;
    // The expected lines alternate request and value in the order of the driver's own list. Exact
    // equality therefore also proves that no request leaves before the previous answer has come.
    for (ParameterBase* p : ap->driver.parameters().list) {
        order.push_back(p->name);
        want.push_back(std::string("gimbal: request param ") + p->name);
        want.push_back(std::string("gimbal: parameter_value: ") + p->name);
    }
    std::vector<std::string> got = lines_with(out, "gimbal: ");
    EXPECT_EQ(got, want);
    // The requests in the table's order, each once: the answer brings the
    // next request at once.
    std::vector<std::string> requested;
    for (const auto& r : fake.of(PARAMETER_REQUEST)) {
        // The payload is a four-byte name length followed by the name, so the name starts at byte
        // 4.
        requested.emplace_back(r.payload.begin() + 4, r.payload.end());
    }
    EXPECT_EQ(requested, order);
    EXPECT_EQ(order.front(), "GBL_PWR_MAX");
    EXPECT_EQ(order.size(), 21u);
    EXPECT_TRUE(ap->driver.is_all_synced());

    // The vehicle now holds the gimbal's values, each announced once.
    EXPECT_EQ(lines_with(out, "parameters: set: ").size(), 21u);
    EXPECT_NE(out.find("parameters: set: GBL_PWR_MAX = 0.650000\n"), std::string::npos);
    EXPECT_NE(out.find("parameters: set: GBL_PWM_FREQ = 20000\n"), std::string::npos);
    gimbal::GimbalParameters& p = ap->driver.parameters();
    EXPECT_EQ(p.pwr_max.get(), 0.65f);
    EXPECT_EQ(p.gain_p.get(), 12.5f);
    EXPECT_EQ(p.filter_taps.get(), 31);
    EXPECT_TRUE(p.pwr_max.changed);

    // Nothing more to synchronise.
    fake.received.clear();
    // One simulated second is ten of the 100 ms resend periods, so a value wrongly left
    // unsynchronised would show up as traffic here.
    capture_stdout([&] { run_for(1000000, true); });
    EXPECT_TRUE(fake.of(PARAMETER_REQUEST).empty());
    EXPECT_TRUE(fake.of(PARAMETER_VALUE).empty());
}

TEST_F(GimbalAPTest, ALocalChangeIsPushedUntilTheGimbalEchoesIt) {
    connect_and_sync();
    // Without the echo the driver gets no confirmation and has to keep sending. The topic message
    // published below tells it that a parameter has changed.
    fake.echo_values = false;
    ap->driver.parameters().gain_p.set(15.0f);
    parameters_update.publish({0});
    std::string out = capture_stdout([&] { run_for(500000, true); });
    const auto values = fake.of(PARAMETER_VALUE);
    // 500 ms at one send per 100 ms gives four or five records, depending on where the first falls
    // in the period.
    ASSERT_GE(values.size(), 4u);
    Bytes want_value;
    put_f32(want_value, 15.0f);
    EXPECT_EQ(values[0].payload, parameter_value(1, "GBL_GAIN_P", want_value));
    for (const auto& v : values) {
        EXPECT_EQ(v.payload, values[0].payload);
    }
    EXPECT_LE(values.size(), 5u) << "every 100 ms";
    EXPECT_NE(out.find("gimbal: send param GBL_GAIN_P\n"), std::string::npos);

    fake.echo_values = true;
    // 300 ms leaves room for a further resend and its echo. Only after that are the records
    // cleared, so the following 500 ms must be silent.
    capture_stdout([&] { run_for(300000, true); });
    fake.received.clear();
    capture_stdout([&] { run_for(500000, true); });
    EXPECT_TRUE(fake.of(PARAMETER_VALUE).empty());
    EXPECT_TRUE(ap->driver.is_all_synced());
    EXPECT_EQ(ap->driver.parameters().gain_p.get(), 15.0f) << "the echo does not overwrite a value already read";
}

TEST_F(GimbalAPTest, DisconnectionAndANewConnection) {
    connect_and_sync();
    // 600 ms without a status passes the 0.5 s limit. The exact comparison also shows that the
    // loss is reported once, not on each later update.
    std::string out = capture_stdout([&] { run_for(600000); });
    EXPECT_EQ(lines_with(out, "gimbal: "), std::vector<std::string>{"gimbal: disconnected"});
    EXPECT_FALSE(ap->driver.is_connected());
    out = capture_stdout([&] { run_for(400000, true); });
    const auto lines = lines_with(out, "gimbal: ");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "gimbal: connected");
    // The records were last cleared after the first synchronisation, so these 21 requests all
    // belong to the new connection.
    EXPECT_EQ(fake.of(PARAMETER_REQUEST).size(), 21u) << "a full re-read";
}

// The gimbal reports on real time: a program's task clock that stands still
// (a simulated world waiting for the flight stack) or then makes the time up
// at once neither loses a live link nor holds a silent one.
TEST_F(GimbalAPTest, TheLinkKeepsTheMachinesTimeWhateverTheTaskClockDoes) {
    connect_and_sync();
    vorlan_test::TaskClockBehind world(0);
    set_task_clock(&world);
    // 2 s of the machine with a status every 20 ms while the world stands,
    // then the world makes the 2 s up in a turn without a status.
    std::string out = capture_stdout([&] {
        // 440 turns are 2.2 s of machine time. The lag grows by 5 ms after each of the first 400
        // turns, up to 2 s, which cancels the machine's advance and holds the task clock still.
        for (int i = 0; i < 440; ++i) {
            if (i % 4 == 0) {
                fake.send_status();
            }
            turn();
            if (i < 400) {
                world.lag_us += 5000;
            } else if (i == 401) {
                // The jump takes effect in turn 402, which sends no status (402 % 4 is 2; the next
                // is at 404). A driver timing the link by the task clock would see 2 s of silence
                // there and drop it.
                world.lag_us = 0;
            }
        }
    });
    EXPECT_EQ(lines_with(out, "gimbal: "), std::vector<std::string>{}) << "a live link";
    EXPECT_TRUE(ap->driver.is_connected());

    // Silent while the world stands: lost after 0.5 s of the machine's time.
    out = capture_stdout([&] {
        // 120 turns are 0.6 s of machine time, while the growing lag lets almost none pass on the
        // task clock. Only a driver that counts machine time reports the loss.
        for (int i = 0; i < 120; ++i) {
            turn();
            world.lag_us += 5000;
        }
    });
    EXPECT_EQ(lines_with(out, "gimbal: "), std::vector<std::string>{"gimbal: disconnected"});
    EXPECT_FALSE(ap->driver.is_connected());
}

TEST_F(GimbalAPTest, InternalCameraChangesOnly) {
    connect_and_sync();
    std::vector<std::string> got;
    // Only bit 0x20 matters. It is set by the first value, unchanged by 0x20 and 0x21, cleared by
    // 0x01, still clear at 0x00 and set again at the end, so six statuses give three lines. The
    // link came up with flags 0, which is why the first value is already a change.
    for (uint8_t flags : std::initializer_list<uint8_t>{0x20, 0x20, 0x21, 0x01, 0x00, 0x20}) {
        // Each status gets a turn of its own, so the driver sees every step of the sequence.
        fake.flags = flags;
        fake.send_status();
        const std::string out = capture_stdout([&] { turn(); });
        for (const std::string& l : lines_with(out, "gimbal: Internal")) {
            got.push_back(l);
        }
    }
    EXPECT_EQ(got, (std::vector<std::string>{"gimbal: Internal Camera connected", "gimbal: Internal Camera disconnected",
                                             "gimbal: Internal Camera connected"}));
}

TEST_F(GimbalAPTest, OneControlPerNewEstimate) {
    introduce();
    Subscription<Topic<msgs::autopilot::gimbal_camera_status, 1, 0>> statuses{&camera_status};
    msgs::autopilot::camera_control c;
    c.cam_q_sp[0] = 0.5f;
    c.cam_q_sp[2] = -0.5f;
    c.zoom = 250;
    c.focus = 3;
    c.flags = 0x05;
    // Published once and used by all four cases: the bridge keeps the last camera control and
    // repeats it with each new estimate.
    camera_control.publish(c);

    struct Case {
        const char* what;
        uint8_t armed, valid_pos;
        int32_t log_always;
        bool position;
        uint8_t flags;
    };
    // The position goes out only when the vehicle is armed and the estimate is valid. Logging
    // always adds 0x40 to the camera's own flags, 0x05 | 0x40 = 0x45, and arming alone does not.
    const Case kCases[] = {
        {"disarmed", 0, 1, 0, false, 0x05},
        {"armed without a position", 1, 0, 0, false, 0x05},
        {"armed with a position", 1, 1, 0, true, 0x05},
        {"logging always", 0, 1, 1, false, 0x45},
    };
    for (const Case& k : kCases) {
        SCOPED_TRACE(k.what);
        msgs::autopilot::system_status s;
        s.armed = k.armed;
        status.publish(s);
        ap->log_always.set(k.log_always);
        fake.received.clear();
        publish_attitude(k.valid_pos);
        // Ten turns follow a single estimate, so a second control would mean that the bridge sends
        // by time. No status is sent in this test: controls go out to a gimbal that has not
        // connected.
        capture_stdout([&] { run_for(50000); });
        const auto controls = fake.of(CONTROL);
        ASSERT_EQ(controls.size(), 1u) << "one per new estimate";
        const Bytes& p = controls[0].payload;
        // Position takes 20 bytes, attitude 16 (to 36), velocity 12 (to 48), two floats 8 (to 56),
        // the camera quaternion 16 (to 72), zoom and focus 2 each, flags 1: 77 in all.
        ASSERT_EQ(p.size(), 77u);
        if (k.position) {
            EXPECT_EQ(get_f64(&p[0]), 25.13254);
            EXPECT_EQ(get_f64(&p[8]), 55.385139);
            EXPECT_EQ(get_f32(&p[16]), -10.0f);
        } else {
            // A withheld position is NaN, not zero, since zero latitude and longitude would be a
            // real place.
            EXPECT_TRUE(std::isnan(get_f64(&p[0])));
            EXPECT_TRUE(std::isnan(get_f64(&p[8])));
            EXPECT_TRUE(std::isnan(get_f32(&p[16])));
        }
        EXPECT_EQ(get_f32(&p[20]), 1.0f);   // veh_att_q w
        EXPECT_EQ(get_f32(&p[36]), 1.5f);   // veh_vel north
        EXPECT_EQ(get_f32(&p[48]), 0.25f);  // var_veh_h_vel
        EXPECT_EQ(get_f32(&p[56]), 0.5f);   // cam_att_q_sp w
        EXPECT_EQ(get_f32(&p[64]), -0.5f);  // cam_att_q_sp y
        // Low byte first: 250 arrives as 0xFA, 0x00.
        EXPECT_EQ(p[72] | p[73] << 8, 250);
        EXPECT_EQ(p[74] | p[75] << 8, 3);
        EXPECT_EQ(p[76], k.flags);
    }
}

// System command 8 goes to a connected gimbal as a camera command and is
// done; while no gimbal is connected it is not sent and is declined. Other
// commands are not the gimbal's: nothing goes to it, and it gives no verdict.
TEST_F(GimbalAPTest, CameraCommandsFromSystemCommandEight) {
    introduce();
    auto publish = [&](uint8_t cmd) {
        msgs::autopilot::system_command c;
        c.command = cmd;
        c.param0 = 3;
        c.param1 = 1000;
        commands.publish(c);
    };
    // Command 5 goes in ahead of 8, so the single verdict popped below shows both that 5 was
    // passed over and that it did not hold up 8.
    publish(5);
    publish(8);
    capture_stdout([&] { run_for(20000); });
    EXPECT_TRUE(fake.of(CAMERA_COMMAND).empty());
    CommandVerdict verdict;
    ASSERT_TRUE(verdicts.pop(verdict));
    EXPECT_EQ(verdict.command, 8);
    EXPECT_EQ(verdict.param0, 3);
    EXPECT_EQ(verdict.param1, 1000);
    EXPECT_EQ(verdict.result, CommandVerdict::DECLINED);
    EXPECT_FALSE(verdicts.pop(verdict));

    fake.send_status();
    // The link must be up before the commands are published, or 8 would be declined again.
    capture_stdout([&] { run_for(20000); });
    ASSERT_TRUE(ap->driver.is_connected());
    publish(5);
    publish(8);
    capture_stdout([&] { run_for(20000, true); });
    const auto sent = fake.of(CAMERA_COMMAND);
    // The records were not cleared since the declined attempt, so a count of one also shows that
    // the declined command was not kept and sent after connecting.
    ASSERT_EQ(sent.size(), 1u);
    // param1 comes first as four little-endian bytes, 1000 = 0x03E8, and then param0 in one byte.
    EXPECT_EQ(sent[0].payload, (Bytes{0xE8, 0x03, 0, 0, 3}));
    ASSERT_TRUE(verdicts.pop(verdict));
    EXPECT_EQ(verdict.command, 8);
    EXPECT_EQ(verdict.result, CommandVerdict::DONE);
    EXPECT_FALSE(verdicts.pop(verdict));
}

TEST_F(GimbalAPTest, RecordsOfAFrameOneByOne) {
    connect_and_sync();
    Subscription<Topic<msgs::autopilot::tracking_status, 1, 0>> tracks{&tracking};
    Subscription<Topic<msgs::autopilot::gimbal_camera_status, 1, 0>> statuses{&camera_status};
    msgs::autopilot::gimbal_camera_status drained;
    // Empties the topic of statuses from the synchronisation, so that the update checked at the
    // end can only come from the frame sent below.
    while (statuses.update(drained)) {
    }
    Bytes track;
    put_f64(track, 25.5);
    put_f64(track, 55.25);
    put_f32(track, 3.0f);
    put_f32(track, -7.5f);
    put_f32(track, 0.5f);
    track.push_back(1);
    // The unknown record stands in the middle on purpose: the driver must step over it by its size
    // and still read the tracking status behind it.
    fake.send({record(STATUS, fake.status_payload()), record(77, {1, 2}), record(TRACKING_STATUS, track)});
    const std::string out = capture_stdout([&] { turn(); });
    EXPECT_EQ(lines_with(out, "gimbal: "),
              (std::vector<std::string>{"gimbal: ERROR unknown message: 77",
                                        "gimbal: Got tracking status: 1, 25.500000, 55.250000, -7.500000, 0.500000"}));
    msgs::autopilot::tracking_status t;
    ASSERT_TRUE(tracks.update(t));
    EXPECT_EQ(t.target_lat, 25.5);
    // The ground altitude is missing from the printed line, so only the published message can show
    // it.
    EXPECT_EQ(t.ground_alt, 3.0f);
    EXPECT_EQ(t.status, 1);
    msgs::autopilot::gimbal_camera_status s;
    EXPECT_TRUE(statuses.update(s));
    EXPECT_EQ(s.hardware_id, 0x00010500u);
}

TEST_F(GimbalAPTest, DataVectorsPublishedAndDumped) {
    connect_and_sync();
    Subscription<Topic<msgs::autopilot::data_vector, 1, 512>> vectors{&data_vector};
    auto vector = [](size_t n) {
        Bytes p;
        for (float f : {2.0f, -1.0f, 0.5f, 10.0f}) {
            put_f32(p, f);
        }
        p.push_back(3);
        put_u32(p, static_cast<uint32_t>(n));
        for (size_t i = 0; i < n; ++i) {
            // Values from 200 to 249 always print as three digits, which makes the length of the
            // dumped line predictable.
            p.push_back(static_cast<uint8_t>(200 + i % 50));
        }
        return p;
    };
    fake.send({record(DATA_VECTOR, vector(4))});
    EXPECT_EQ(capture_stdout([&] { turn(); }), "") << "no dump by default";
    msgs::autopilot::data_vector got;
    ASSERT_TRUE(vectors.update(got));
    EXPECT_EQ(got.data.len, 4u);
    EXPECT_EQ(got.meas_type, 3);

    ap->dump_data_vector.set(1);
    fake.send({record(DATA_VECTOR, vector(512))});
    const std::string out = capture_stdout([&] { turn(); });
    ASSERT_TRUE(vectors.update(got));
    EXPECT_EQ(got.data.len, 512u);
    ASSERT_EQ(lines_with(out, "DATA ").size(), 1u);
    const std::string line = lines_with(out, "DATA ")[0];
    // The prefix takes 45 characters and 512 samples of three digits with separators at least 2047
    // more, so the full line would not fit. The dump is cut to 2047 characters, about 500 samples,
    // while the published message keeps all 512.
    EXPECT_EQ(line.size(), 2047u);
    EXPECT_EQ(line.rfind("DATA 3 2.000000 -1.000000 0.500000 10.000000 200;201;202;", 0), 0u);
}

TEST_F(GimbalAPTest, ParameterValuesThatDoNotFit) {
    connect_and_sync();
    struct Case {
        const char* what;
        Bytes payload;
        std::vector<std::string> lines;
    };
    Bytes f;
    put_f32(f, 0.33f);
    const std::string long_name(33, 'G');
    // Type and width must both match: the int case has the right four bytes and still fails. An
    // empty value is how the gimbal answers for a name it lacks, hence "not found". A 33-byte name
    // is dropped without a line, and an unknown name is only logged.
    const Case kCases[] = {
        {"two bytes for a float", parameter_value(1, "GBL_PWR_CAL", {1, 2}),
         {"gimbal: parameter_value: GBL_PWR_CAL", "gimbal: parameter size mismatch: GBL_PWR_CAL"}},
        {"a double for a float", parameter_value(2, "GBL_PWR_CAL", Bytes(8, 0x40)),
         {"gimbal: parameter_value: GBL_PWR_CAL", "gimbal: parameter size mismatch: GBL_PWR_CAL"}},
        {"an int for a float", parameter_value(0, "GBL_PWR_CAL", f),
         {"gimbal: parameter_value: GBL_PWR_CAL", "gimbal: parameter size mismatch: GBL_PWR_CAL"}},
        {"no value", parameter_value(1, "GBL_PWR_CAL", {}),
         {"gimbal: parameter_value: GBL_PWR_CAL", "gimbal: parameter not found: GBL_PWR_CAL"}},
        {"a name of 33 bytes", parameter_value(1, long_name, f), {}},
        {"a name the vehicle does not have", parameter_value(1, "GBL_NONE", f), {"gimbal: parameter_value: GBL_NONE"}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        fake.send({record(PARAMETER_VALUE, c.payload)});
        const std::string out = capture_stdout([&] { turn(); });
        EXPECT_EQ(lines_with(out, "gimbal: "), c.lines);
        // 0.45 is what the first synchronisation read. The cases share one fixture, so a value
        // wrongly stored by one would also fail those after it.
        EXPECT_EQ(ap->driver.parameters().pwr_cal.get(), 0.45f) << "the value stays the gimbal's first";
        EXPECT_TRUE(ap->driver.is_all_synced());
    }
}

}  // namespace
}  // namespace orvanta::gimbal_test
