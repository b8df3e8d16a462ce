#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "orvanta/mixer/actuator.h"

namespace orvanta {
namespace {

int64_t g_now = 0;
// How far the clock moves on each time it is read: a wait that reads it at
// its start and at its end spans that much time.
int64_t g_tick = 0;
int64_t fake_clock() {
    const int64_t now = g_now;
    g_now += g_tick;
    return now;
}

// Records what it is given.
class RecordingDriver : public ActuatorDriver {
public:
    explicit RecordingDriver(size_t channels_) : channels(channels_) {}
    void write(const float* outputs, size_t count, bool armed_) override {
        written.assign(outputs, outputs + count);
        armed = armed_;
        ++writes;
    }
    size_t get_channels() override { return channels; }
    void on_parameters_updated() override { ++parameter_passes; }

    size_t channels;
    std::vector<float> written;
    bool armed = false;
    int writes = 0;
    int parameter_passes = 0;
};

class ActuatorTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_now = 5000000;
        g_tick = 0;
        set_time_source(fake_clock);
        actuator.add_mixer(mixer);
        // The parameters pass that the task makes before its first turn.
        actuator.on_parameters_updated();
        arm(false);
    }
    void TearDown() override { set_time_source(nullptr); }

    void arm(bool armed) {
        msgs::autopilot::system_status status;
        status.armed = armed ? 1 : 0;
        topics::system_status()->publish(status);
    }
    void send(float thrust) {
        msgs::autopilot::actuator_controls c;
        c.controls[3] = thrust;
        topics::actuator_controls()->publish(c);
    }
    // One turn without waiting, then the publication it made.
    msgs::autopilot::actuator_outputs turn() {
        actuator.update(0);
        msgs::autopilot::actuator_outputs out;
        EXPECT_TRUE(outputs.update(out));
        return out;
    }

    VorlanMixer mixer;
    Actuator actuator;
    Subscription<Topic<msgs::autopilot::actuator_outputs, 1, 0>> outputs{topics::actuator_outputs()};
};

TEST_F(ActuatorTest, ArmedControlsAreMixedAndPublished) {
    arm(true);
    send(0.5f);
    const msgs::autopilot::actuator_outputs out = turn();
    EXPECT_EQ(out.outputs_num, 4);
    for (int i = 0; i < 4; ++i) {
        EXPECT_NEAR(out.outputs[i], 0.5075f, 1e-6f) << i;
    }
    EXPECT_EQ(out.outputs[4], 0.0f);
    EXPECT_EQ(outputs.get_timestamp(), 5000000);
    EXPECT_EQ(topics::actuator_outputs()->msg_size, 65u);
}

// Outputs mixed from controls carry the controls' time, the time of the
// samples they answer (the simulated vehicle waits for that answer); those a
// time-out makes carry the time they are made.
TEST_F(ActuatorTest, OutputsCarryTheTimeOfTheControls) {
    arm(true);
    msgs::autopilot::actuator_controls c;
    c.controls[3] = 0.5f;
    topics::actuator_controls()->publish(c, 4996000);
    turn();
    EXPECT_EQ(outputs.get_timestamp(), 4996000);
    g_now = 6000000;
    // The clock goes on through the wait; the outputs come after it.
    g_tick = 10000;
    actuator.update(10000);
    g_tick = 0;
    msgs::autopilot::actuator_outputs out;
    ASSERT_TRUE(outputs.update(out));
    EXPECT_EQ(out.outputs[0], 0.0f);
    EXPECT_GE(outputs.get_timestamp(), 6010000);
}

// Disarmed, or without controls for the time-out, every output is 0.
TEST_F(ActuatorTest, DisarmedOrSilentMeansZero) {
    send(0.5f);
    msgs::autopilot::actuator_outputs out = turn();
    EXPECT_EQ(out.outputs_num, 4);
    EXPECT_EQ(out.outputs[0], 0.0f);

    arm(true);
    send(0.5f);
    EXPECT_GT(turn().outputs[0], 0.5f);
    // Nothing within 10 ms (the clock goes on through the wait).
    g_tick = 10000;
    actuator.update(10000);
    g_tick = 0;
    ASSERT_TRUE(outputs.update(out));
    for (float o : out.outputs) {
        EXPECT_EQ(o, 0.0f);
    }
}

// The time-out counts only time the actuator could watch: a wait that ends
// far past its deadline was held off with the whole process (stopped with
// SIGSTOP, or starved), while the control loop could not run either. It
// publishes nothing, so the motors keep their outputs; the next wait that
// runs out stops them, however late it ends. Controls coming back forgive
// the next held-off wait again; a wait that ends only a little late is a
// plain time-out. And it counts time on the clock: over a wait in which the
// clock stood still (a task clock, the simulated world's, waiting) nothing is
// published, and waits in which it crawled add up to the time-out.
TEST_F(ActuatorTest, AWaitHeldOffPastItsDeadlineKeepsTheOutputs) {
    arm(true);
    send(0.43f);
    msgs::autopilot::actuator_outputs out = turn();
    const float flying = out.outputs[0];
    ASSERT_GT(flying, 0.4f);

    // A short time-out keeps the real waits short; the clock gives the spans.
    const int64_t kTimeout = 1000;
    struct Wait {
        const char* what;
        bool controls;    // controls came before the wait
        int64_t span_us;  // from the wait's start to its end
        bool published;
        float output;
    };
    const Wait kWaits[] = {
        {"held off for 2 s", false, 2500000, false, 0},
        {"still none, held off again", false, 2500000, true, 0.0f},
        {"controls again", true, 0, true, flying},
        {"held off once more", false, 2000000, false, 0},
        {"controls again", true, 0, true, flying},
        {"a little late: a time-out", false, kTimeout + kTimeout / Actuator::LATE_WAKE_DIVISOR, true, 0.0f},
        {"controls again", true, 0, true, flying},
        {"the clock stood still through the wait", false, 0, false, 0},
        {"the clock crawled through a wait", false, 600, false, 0},
        {"and through another: a time-out over both", false, 600, true, 0.0f},
    };
    for (const Wait& w : kWaits) {
        SCOPED_TRACE(w.what);
        if (w.controls) {
            send(0.43f);
        }
        g_tick = w.span_us;
        actuator.update(w.controls ? 0 : kTimeout);
        g_tick = 0;
        ASSERT_EQ(outputs.update(out), w.published);
        if (w.published) {
            EXPECT_EQ(out.outputs[0], w.output);
        }
    }
}

// A new idle thrust is taken only while disarmed or without controls, never
// between two armed controls messages.
TEST_F(ActuatorTest, ParametersAreReadOnlyWhileNotFlying) {
    arm(true);
    send(0);
    EXPECT_FLOAT_EQ(turn().outputs[0], 0.015f);

    mixer.idle_thr.set(0.05f);
    parameter_list()->notify(false);
    send(0);
    EXPECT_FLOAT_EQ(turn().outputs[0], 0.015f);

    // No controls: the parameters are read.
    turn();
    send(0);
    EXPECT_FLOAT_EQ(turn().outputs[0], 0.05f);
}

// A record shorter than the controls message is refused; the last good copy
// stays, and the turn counts as one without controls.
TEST_F(ActuatorTest, ShortControlsAreIgnored) {
    arm(true);
    send(0.5f);
    turn();
    const uint8_t short_record[20] = {};
    auto* topic = topics::actuator_controls();
    {
        std::lock_guard<Mutex> lock(topic->mutex);
        topic->put_raw_update(ConstSlice<uint8_t>{short_record, sizeof(short_record)}, g_now);
    }
    topic->condition.notify_all();
    const msgs::autopilot::actuator_outputs out = turn();
    EXPECT_EQ(out.outputs[0], 0.0f);
    EXPECT_EQ(actuator.controls.controls[3], 0.5f);
}

// Drivers take their channels in turn, the last one what is left.
TEST_F(ActuatorTest, DriversTakeTheirChannels) {
    RecordingDriver first(3);
    RecordingDriver second(3);
    RecordingDriver third(3);
    actuator.add_driver(first);
    actuator.add_driver(second);
    actuator.add_driver(third);
    arm(true);
    send(0.5f);
    turn();
    EXPECT_EQ(first.written.size(), 3u);
    EXPECT_EQ(second.written.size(), 1u);
    EXPECT_NEAR(second.written[0], 0.5075f, 1e-6f);
    EXPECT_TRUE(second.armed);
    EXPECT_EQ(third.writes, 0);
}

// The task makes a parameters pass over mixers and drivers, then turns until
// its running flag clears.
TEST_F(ActuatorTest, TaskPassesParametersThenTurns) {
    set_time_source(nullptr);
    RecordingDriver driver(4);
    actuator.add_driver(driver);
    mixer.idle_thr.set(0.02f);
    msgs::autopilot::actuator_outputs out;
    outputs.update(out);  // whatever an earlier test left there
    actuator.start();
    arm(true);
    send(0.5f);
    while (!outputs.wait(out, 1000000) || out.outputs[0] == 0.0f) {
    }
    EXPECT_NEAR(out.outputs[0], 0.98f * 0.5f + 0.02f, 1e-6f);
    actuator.running = false;
    send(0.5f);
    stop_task(actuator);
    EXPECT_GE(driver.parameter_passes, 1);
}

}  // namespace
}  // namespace orvanta
