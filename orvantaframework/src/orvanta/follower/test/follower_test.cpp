#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/capture_stdout.h"
#include "orvanta/follower/follower.h"
#include "orvanta/framework_topics/framework_topics.h"
#include "orvanta/status_text/status_text.h"
#include "orvanta/tasks/tasks.h"

// The follower on a scripted world: the test plays the estimator (attitude
// and position), the camera tracker (TRACKING_STATUS at 10 Hz, its local yaw
// computed from the truth) and the pilot, and drives `update` as the
// commander does, 100 times a second on a fake clock. With `ideal_vehicle`
// the vehicle is wherever the last setpoint put it, which makes the
// follower's geometry visible without a control loop.

namespace orvanta {
namespace {

constexpr double R = 6371000.0;
constexpr double LAT0 = 0.83;  // radians
constexpr double LON0 = 0.14;
constexpr double DEG = 57.29577951308232;
constexpr float PI = 3.14159265f;
constexpr int64_t CYCLE = 10000;
constexpr int64_t TRACKING_PERIOD = 100000;
constexpr float NaN = std::numeric_limits<float>::quiet_NaN();

int64_t g_now = 0;
int64_t fake_clock() { return g_now; }

// Metres north, east and up of a fixed origin.
struct Local {
    double north;
    double east;
    double up;
};

LatLonAlt geodetic(const Local& p) {
    return LatLonAlt{LAT0 + p.north / R, LON0 + p.east / (std::cos(LAT0) * R), static_cast<float>(p.up)};
}

Local local_of_degrees(double lat, double lon, double alt) {
    return Local{(lat / DEG - LAT0) * R, (lon / DEG - LON0) * std::cos(LAT0) * R, alt};
}

float wrap(float angle) { return std::atan2(std::sin(angle), std::cos(angle)); }

struct Text {
    uint8_t severity;
    std::string text;
};

const char* const INVALID = "Following is terminated due to invalid subscriptions";
const char* const LOST = "Following is terminated due to a lost tracking status";
const char* const JUMP = "Following is terminated due to a target jump";

template <typename T>
void set_parameter(const char* name, T value, bool announce = false) {
    ParameterBase* parameter = parameter_list()->find(name);
    ASSERT_NE(parameter, nullptr) << name;
    ASSERT_TRUE(parameter->set_value(reinterpret_cast<const uint8_t*>(&value), sizeof(value)));
    if (announce) {
        parameter_list()->notify(false);
    }
}

class FollowerTest : public ::testing::Test {
protected:
    FollowerTest() {
        g_now += 1000000000;
        set_time_source(fake_clock);
        auto* topic = topics::status_text();
        std::lock_guard<Mutex> lock(topic->mutex);
        text_sub.get_last_revision() = topic->get_last_revision();
    }
    ~FollowerTest() override { set_time_source(nullptr); }

    void publish_attitude() {
        msgs::autopilot::attitude_position msg;
        const LatLonAlt p = geodetic(vehicle);
        msg.lat = p.lat * DEG;
        msg.lon = p.lon * DEG;
        msg.alt_el = p.alt;
        msg.att_q[0] = std::cos(vehicle_yaw / 2);
        msg.att_q[3] = std::sin(vehicle_yaw / 2);
        msg.valid_pos = 1;
        topics::attitude_position()->publish(msg, g_now);
        last_attitude = vehicle;
    }

    void publish_tracking() {
        msgs::autopilot::tracking_status msg;
        const LatLonAlt p = geodetic(target);
        msg.target_lat = p.lat * DEG;
        msg.target_lon = p.lon * DEG;
        msg.target_alt_el = p.alt;
        msg.ground_alt = p.alt;
        msg.local_yaw = wrap(bearing_to_target() - vehicle_yaw) + local_yaw_bias;
        msg.status = tracking_state;
        topics::tracking_status()->publish(msg, g_now);
        published_target = target;
    }

    template <typename TopicT>
    void publish_short(TopicT* topic, size_t len) {
        const uint8_t bytes[8] = {};
        {
            std::lock_guard<Mutex> lock(topic->mutex);
            topic->put_raw_update(ConstSlice<uint8_t>{bytes, len}, g_now);
        }
        topic->condition.notify_all();
    }

    void set_sticks(float roll, float pitch, float yaw, float throttle) {
        msgs::autopilot::manual_control msg;
        msg.controls[0] = roll;
        msg.controls[1] = pitch;
        msg.controls[2] = yaw;
        msg.controls[3] = throttle;
        pilot.publish(msg, g_now);
    }

    int start() {
        publish_attitude();
        publish_tracking();
        next_tracking = g_now + TRACKING_PERIOD;
        return follower.init(geodetic(target), geodetic(vehicle));
    }

    // One commander cycle at the current time.
    void step() {
        if (attitude_on) {
            publish_attitude();
        }
        if (tracking_on && g_now >= next_tracking) {
            publish_tracking();
            next_tracking = g_now + TRACKING_PERIOD;
        }
        follower.update(setpoint, g_now);
        EXPECT_TRUE(status_sub.update(status));
        msgs::autopilot::status_text text;
        while (text_sub.update(text)) {
            texts.push_back(Text{text.severity, text.text});
        }
        EXPECT_EQ(setpoint.mode, 5);
        EXPECT_TRUE(std::isfinite(setpoint.lat) && std::isfinite(setpoint.lon) && std::isfinite(setpoint.alt_el) &&
                    std::isfinite(setpoint.vel[0]) && std::isfinite(setpoint.vel[1]) &&
                    std::isfinite(setpoint.vel[2]) && std::isfinite(setpoint.yaw))
            << "at " << g_now;
        if (states.empty() || states.back() != status.state) {
            states.push_back(status.state);
        }
        if (ideal_vehicle) {
            vehicle = setpoint_position();
            vehicle_yaw = setpoint.yaw;
        }
    }

    void cycle(int64_t dt = CYCLE) {
        g_now += dt;
        const double seconds = static_cast<double>(dt) * 1e-6;
        target.north += target_velocity.north * seconds;
        target.east += target_velocity.east * seconds;
        target.up += target_velocity.up * seconds;
        step();
    }

    void run(double seconds) {
        const auto cycles = static_cast<int>(std::lround(seconds * 1e6 / CYCLE));
        for (int i = 0; i < cycles; ++i) {
            cycle();
        }
    }

    Local setpoint_position() const { return local_of_degrees(setpoint.lat, setpoint.lon, setpoint.alt_el); }
    float bearing_to_target() const {
        return static_cast<float>(std::atan2(target.east - vehicle.east, target.north - vehicle.north));
    }
    double horizontal_distance() const { return std::hypot(target.north - vehicle.north, target.east - vehicle.east); }
    size_t count(const char* text) const {
        size_t n = 0;
        for (const Text& t : texts) {
            n += t.text == text ? 1 : 0;
        }
        return n;
    }

    // Pilot speeds of the multicopter control, as the follower finds them.
    std::unique_ptr<Parameter<float>> max_horizontal_speed =
        std::make_unique<Parameter<float>>("MC_MAN_HVEL_MAX", 5.0f);
    std::unique_ptr<Parameter<float>> max_vertical_speed = std::make_unique<Parameter<float>>("MC_MAN_VVEL_MAX", 3.0f);
    Follower follower;
    Topic<msgs::autopilot::manual_control, 1, 0> pilot{*topics::manual_control_group(), 0, 0};
    Subscription<Topic<msgs::autopilot::follow_status, 1, 0>> status_sub{topics::follow_status()};
    Subscription<Topic<msgs::autopilot::status_text, topics::STATUS_TEXT_DEPTH, 0>> text_sub{topics::status_text(), true};

    Local vehicle{0, 0, 30};
    float vehicle_yaw = 0;
    Local target{40, 0, 0};
    Local target_velocity{0, 0, 0};
    Local published_target{};
    Local last_attitude{};
    uint8_t tracking_state = 1;
    float local_yaw_bias = 0;
    bool attitude_on = true;
    bool tracking_on = true;
    bool ideal_vehicle = false;
    int64_t next_tracking = 0;

    msgs::autopilot::position_setpoint setpoint{};
    msgs::autopilot::follow_status status{};
    std::vector<Text> texts;
    std::vector<uint8_t> states;
};

void expect_near(const Local& got, const Local& want, double tolerance) {
    EXPECT_NEAR(got.north, want.north, tolerance);
    EXPECT_NEAR(got.east, want.east, tolerance);
    EXPECT_NEAR(got.up, want.up, tolerance);
}

// Right after init the setpoint is the vehicle itself; the follower holds it
// until the target has carried the desired point beyond the hysteresis.
TEST_F(FollowerTest, HoldsAtTheVehicleUntilTheTargetMovesBeyondTheHysteresis) {
    const struct {
        const char* name;
        Local move;
        Follower::State want;
    } kCases[] = {
        {"9 m north", {9, 0, 0}, Follower::HOLDING},
        {"7 m north and 7 m east", {7, 7, 0}, Follower::HOLDING},
        {"11 m north", {11, 0, 0}, Follower::FOLLOWING},
        {"11 m west", {0, -11, 0}, Follower::FOLLOWING},
        {"11 m up", {0, 0, 11}, Follower::FOLLOWING},
    };
    // A fixed offset: the desired point moves with the target.
    set_parameter("FLW_LOCK", int32_t{1}, true);
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        vehicle = {0, 0, 30};
        target = {40, 0, 0};
        ASSERT_EQ(start(), 0);
        EXPECT_FALSE(follower.has_error());
        cycle();
        expect_near(setpoint_position(), vehicle, 0.01);
        EXPECT_EQ(status.state, Follower::HOLDING);

        target_velocity = {c.move.north / 2, c.move.east / 2, c.move.up / 2};
        run(2.0);
        target_velocity = {0, 0, 0};
        run(0.5);
        EXPECT_EQ(follower.get_state(), c.want);
        if (c.want == Follower::HOLDING) {
            expect_near(setpoint_position(), vehicle, 0.01);
        } else {
            // The follow point has set off after the desired point.
            EXPECT_GT(std::abs(setpoint_position().north - vehicle.north) +
                          std::abs(setpoint_position().east - vehicle.east) +
                          std::abs(setpoint_position().up - vehicle.up),
                      0.5);
        }
        EXPECT_TRUE(texts.empty());
    }
}

// A hysteresis below 10 m is raised to 10, with the warning and the line of
// a parameter set; the raised value is what the follower uses.
TEST_F(FollowerTest, HysteresisBelowTenMetresIsRaised) {
    const struct {
        float setting;
        bool raised;
        float used;
    } kCases[] = {{5.0f, true, 10.0f}, {-1.0f, true, 10.0f}, {10.0f, false, 10.0f}, {15.0f, false, 15.0f}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.setting);
        ParameterBase* parameter = parameter_list()->find("FLW_HYST_METERS");
        ASSERT_NE(parameter, nullptr);
        parameter->changed = false;
        set_parameter("FLW_HYST_METERS", c.setting, true);
        vehicle = {0, 0, 30};
        target = {40, 0, 0};
        ASSERT_EQ(start(), 0);
        const std::string out = test::capture_stdout([&] { cycle(); });
        const bool warned = out.find("follower: WARNING: Minimum following hysteresis is 10.0 meters\n") !=
                            std::string::npos;
        const bool set = out.find("parameters: set: FLW_HYST_METERS = 10.000000\n") != std::string::npos;
        EXPECT_EQ(warned, c.raised) << out;
        EXPECT_EQ(set, c.raised) << out;
        float value = 0;
        ASSERT_EQ(parameter->get_value(reinterpret_cast<uint8_t*>(&value), sizeof(value)), sizeof(value));
        EXPECT_EQ(value, c.used);
        EXPECT_EQ(parameter->changed, c.raised);

        // Half a metre short of the hysteresis holds, half a metre past follows.
        target_velocity = {(c.used - 0.5) / 2, 0, 0};
        run(2.0);
        target_velocity = {0, 0, 0};
        run(0.2);
        EXPECT_EQ(follower.get_state(), Follower::HOLDING);
        target_velocity = {1.0, 0, 0};
        run(1.0);
        target_velocity = {0, 0, 0};
        run(0.2);
        EXPECT_EQ(follower.get_state(), Follower::FOLLOWING);
    }
}

// The yaw filter's time constant is 0.159 / (π/2 × FLW_FILT_YAW_TS): one
// 10 ms cycle after the wanted heading steps, the setpoint has moved by
// 0.01 / τ of the step. A setting that is not positive is refused with a
// warning and the filter keeps its time constant.
TEST_F(FollowerTest, YawFilterTimeConstant) {
    const struct {
        const char* name;
        float setting;
        bool refused_later;
        float later;  // set while flying
        float tau;
    } kCases[] = {
        {"1.0", 1.0f, false, 0, 0.1013f},
        {"0.5", 0.5f, false, 0, 0.2026f},
        {"0.5, then 0", 0.5f, true, 0.0f, 0.2026f},
        {"0.5, then -2", 0.5f, true, -2.0f, 0.2026f},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        set_parameter("FLW_FILT_YAW_TS", c.setting, true);
        local_yaw_bias = 0;
        ASSERT_EQ(start(), 0);
        run(0.5);
        EXPECT_NEAR(setpoint.yaw, 0.0f, 1e-5f);
        if (c.refused_later) {
            set_parameter("FLW_FILT_YAW_TS", c.later, true);
            const std::string out = test::capture_stdout([&] { cycle(); });
            EXPECT_NE(out.find("follower: WARNING: yaw filter time constant must be a positive value\n"),
                      std::string::npos)
                << out;
        }
        local_yaw_bias = 0.5f;
        next_tracking = 0;
        cycle();
        EXPECT_NEAR(setpoint.yaw, 0.5f * 0.01f / c.tau, 2e-4f);
    }
}

// The target's velocity comes from successive tracking messages: messages
// 1 ms apart or closer move the target but leave the velocity; a speed above
// 8.3 m/s is cut to 8.3 m/s in the same direction.
TEST_F(FollowerTest, TargetVelocityFromTrackingMessages) {
    const struct {
        const char* name;
        int64_t interval;
        Local move;
        float want[3];  // north, east, down
    } kCases[] = {
        {"100 ms apart", 100000, {0, 0.3, 0}, {0, 3, 0}},
        {"1.1 ms apart", 1100, {0, 0.0033, 0}, {0, 3, 0}},
        {"1 ms apart", 1000, {0, 0.3, 0}, {5, 0, 0}},
        {"0.5 ms apart", 500, {0, 0.3, 0}, {5, 0, 0}},
        {"same time stamp", 0, {0, 0.3, 0}, {5, 0, 0}},
        {"20 m/s", 100000, {1.2, 1.6, 0}, {4.98f, 6.64f, 0}},
        {"25 m/s climbing", 100000, {0, 0, 2.5}, {0, 0, -8.3f}},
        {"sinking at 3 m/s", 100000, {0, 0, -0.3}, {0, 0, 3}},
    };
    tracking_on = false;
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        target = {40, 0, 0};
        ASSERT_EQ(start(), 0);
        step();
        // A first move gives a known velocity to keep or replace.
        g_now += 100000;
        target.north += 0.5;
        publish_tracking();
        step();
        EXPECT_NEAR(status.target_vel[0], 5.0f, 1e-3f);

        g_now += c.interval;
        target.north += c.move.north;
        target.east += c.move.east;
        target.up += c.move.up;
        publish_tracking();
        step();
        for (int i = 0; i < 3; ++i) {
            EXPECT_NEAR(status.target_vel[i], c.want[i], 2e-3f) << i;
        }
        // The desired point moves with the target in every case.
        EXPECT_NEAR(status.target_vector_err[0], 0.5 + c.move.north, 2e-3);
        EXPECT_NEAR(status.target_vector_err[1], c.move.east, 2e-3);
        EXPECT_NEAR(status.target_vector_err[2], -c.move.up, 2e-3);
        EXPECT_EQ(follower.get_state(), Follower::HOLDING);
    }
}

// Every way the inputs can fail ends the following in the cycle it is found:
// the text once, the stopped state with the error flag, and a setpoint that
// holds the last position the estimator gave. Only a new init starts again.
TEST_F(FollowerTest, BadInputsEndTheFollowing) {
    // The spoiling comes with a tracking message; the last attitude went out
    // one cycle before it, the last tracking message 0.1 s before.
    const int64_t attitude_timeout = 5010000 - CYCLE;
    const int64_t tracking_timeout = 5010000 - TRACKING_PERIOD;
    const struct {
        const char* name;
        std::function<void()> spoil;
        const char* text;
        uint8_t severity;
        int64_t after;  // from the spoiling to the stop
    } kCases[] = {
        {"status 0", [&] { tracking_state = 0; }, LOST, SEVERITY_WARNING, 0},
        {"target jumps 51 m", [&] { target.east += 51; }, JUMP, SEVERITY_ERROR, 0},
        {"target jumps 51 m up", [&] { target.up += 51; }, JUMP, SEVERITY_ERROR, 0},
        {"attitude older than 5 s", [&] { attitude_on = false; }, INVALID, SEVERITY_ERROR, attitude_timeout},
        {"tracking older than 5 s", [&] { tracking_on = false; }, INVALID, SEVERITY_ERROR, tracking_timeout},
        {"position marked invalid",
         [&] {
             attitude_on = false;
             msgs::autopilot::attitude_position msg;
             msg.att_q[0] = 1;
             msg.valid_pos = 0;
             topics::attitude_position()->publish(msg, g_now);
         },
         INVALID, SEVERITY_ERROR, 0},
        {"short attitude",
         [&] {
             attitude_on = false;
             publish_short(topics::attitude_position(), 8);
         },
         INVALID, SEVERITY_ERROR, 0},
        {"short tracking",
         [&] {
             tracking_on = false;
             publish_short(topics::tracking_status(), 8);
         },
         INVALID, SEVERITY_ERROR, 0},
        {"target not finite",
         [&] {
             tracking_on = false;
             msgs::autopilot::tracking_status msg;
             msg.target_lat = NaN;
             msg.target_lon = LON0 * DEG;
             msg.status = 1;
             topics::tracking_status()->publish(msg, g_now);
         },
         INVALID, SEVERITY_ERROR, 0},
        {"attitude not finite",
         [&] {
             attitude_on = false;
             vehicle_yaw = NaN;
             publish_attitude();
         },
         INVALID, SEVERITY_ERROR, 0},
    };
    ideal_vehicle = true;
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        vehicle = {0, 0, 30};
        vehicle_yaw = 0.2f;
        target = {40, 0, 0};
        target_velocity = {0, 3, 0};
        tracking_state = 1;
        attitude_on = true;
        tracking_on = true;
        texts.clear();
        ASSERT_EQ(start(), 0);
        EXPECT_FALSE(follower.has_error());
        run(5.0);
        ASSERT_EQ(follower.get_state(), Follower::FOLLOWING);

        while (g_now + CYCLE < next_tracking) {
            cycle();
        }
        g_now += CYCLE;
        const int64_t spoiled = g_now;
        c.spoil();
        step();
        while (follower.get_state() != Follower::STOPPED && g_now - spoiled < 6000000) {
            cycle();
        }
        EXPECT_EQ(g_now - spoiled, c.after);
        EXPECT_EQ(status.state, Follower::STOPPED);
        EXPECT_TRUE(follower.has_error());
        ASSERT_EQ(texts.size(), 1u);
        EXPECT_EQ(texts[0].text, c.text);
        EXPECT_EQ(texts[0].severity, c.severity);
        const float yaw = setpoint.yaw;
        const float feed_forward = setpoint.vel[1];
        expect_near(setpoint_position(), last_attitude, 0.01);

        // Held there, the feed-forward dying away with the filter's 3 s, the
        // heading kept; moving sticks do not bring the follower back.
        set_sticks(0, 0.5f, 0, 0);
        run(3.0);
        EXPECT_EQ(follower.get_state(), Follower::STOPPED);
        EXPECT_EQ(texts.size(), 1u);
        EXPECT_GT(feed_forward, 0.3f);
        EXPECT_NEAR(setpoint.vel[1], feed_forward * std::exp(-1.0f), 0.01f);
        EXPECT_EQ(setpoint.yaw, yaw);
        expect_near(setpoint_position(), last_attitude, 0.01);
        set_sticks(0, 0, 0, 0);
    }
    // A new init clears the error.
    attitude_on = true;
    tracking_on = true;
    tracking_state = 1;
    target_velocity = {0, 0, 0};
    vehicle_yaw = 0;
    ASSERT_EQ(start(), 0);
    EXPECT_FALSE(follower.has_error());
    run(0.5);
    EXPECT_EQ(follower.get_state(), Follower::HOLDING);
    EXPECT_FALSE(follower.has_error());
}

// A jump of 50 m or less is a fast target, not a lost one.
TEST_F(FollowerTest, JumpOfFiftyMetresOrLessGoesOn) {
    for (const double jump : {30.0, 49.0}) {
        SCOPED_TRACE(jump);
        target = {40, 0, 0};
        texts.clear();
        ASSERT_EQ(start(), 0);
        run(0.5);
        target.north += jump;
        run(0.5);
        EXPECT_NE(follower.get_state(), Follower::STOPPED);
        EXPECT_TRUE(texts.empty());
    }
}

// With FLW_LOCK 1 the offset is fixed in north and east, so the vehicle keeps
// its compass bearing to a moving target; with 0 it turns along the line of
// sight and keeps only the distance. Either way the nose points at the target.
TEST_F(FollowerTest, LockKeepsTheBearingOrOnlyTheDistance) {
    const struct {
        int32_t lock;
        float min_bearing;
        float max_bearing;
    } kCases[] = {{1, -0.02f, 0.02f}, {0, 0.9f, 1.5f}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.lock);
        set_parameter("FLW_LOCK", c.lock, true);
        set_parameter("FLW_FILT_TS", 0.1f, true);
        ideal_vehicle = true;
        vehicle = {0, 0, 30};
        vehicle_yaw = 0;
        target = {40, 0, 0};
        target_velocity = {0, 3, 0};
        ASSERT_EQ(start(), 0);
        run(30.0);
        EXPECT_EQ(follower.get_state(), Follower::FOLLOWING);
        EXPECT_NEAR(horizontal_distance(), 40.0, 1.0);
        EXPECT_NEAR(vehicle.up, 30.0, 0.01);
        const float bearing = bearing_to_target();
        EXPECT_GE(bearing, c.min_bearing);
        EXPECT_LE(bearing, c.max_bearing);
        EXPECT_NEAR(wrap(vehicle_yaw - bearing), 0.0f, 0.05f);
        // The offset kept its length and, unlocked, turned with the sight.
        EXPECT_NEAR(std::hypot(status.target_vector_sp[0], status.target_vector_sp[1]), 40.0f, 0.01f);
        EXPECT_NEAR(status.target_vector_sp[2], 30.0f, 0.01f);
        EXPECT_NEAR(std::atan2(status.target_vector_sp[1], status.target_vector_sp[0]), bearing, 0.02f);
        EXPECT_TRUE(texts.empty());
    }
}

// The sticks move the follow point in the frame of the bearing to the target
// (of the nose when within 10 m of it) at the multicopter control's pilot
// speeds; the throttle has a 0.2 dead band, yet 0.1 already counts as input.
TEST_F(FollowerTest, SticksMoveTheFollowPoint) {
    const double s = 0.99;  // seconds of motion: the entry cycle does not move
    const struct {
        const char* name;
        float sticks[4];
        Local start_target;
        float start_yaw;
        Follower::State want;
        Local move;
        float altitude_control;
    } kCases[] = {
        {"throttle 0.15", {0, 0, 0, 0.15f}, {40, 0, 0}, 0, Follower::MANUAL, {0, 0, 0}, 0},
        {"throttle -0.1", {0, 0, 0, -0.1f}, {40, 0, 0}, 0, Follower::MANUAL, {0, 0, 0}, 0},
        {"throttle 0.09", {0, 0, 0, 0.09f}, {40, 0, 0}, 0, Follower::HOLDING, {0, 0, 0}, 0},
        {"yaw stick", {0, 0, 0.8f, 0}, {40, 0, 0}, 0, Follower::HOLDING, {0, 0, 0}, 0},
        {"pitch 0.5 toward the target", {0, 0.5f, 0, 0}, {40, 0, 0}, 0, Follower::MANUAL, {2.5 * s, 0, 0}, 0},
        {"pitch 0.5, target east", {0, 0.5f, 0, 0}, {0, 40, 0}, 0, Follower::MANUAL, {0, 2.5 * s, 0}, 0},
        // Moving sideways turns the bearing, and the stick's frame with it.
        {"roll 0.5", {0.5f, 0, 0, 0}, {40, 0, 0}, 0, Follower::MANUAL, {0.077, 2.5 * s, 0}, 0},
        {"throttle 0.6 climbs", {0, 0, 0, 0.6f}, {40, 0, 0}, 0, Follower::MANUAL, {0, 0, 1.5 * s}, 0.5f},
        {"throttle -0.6 sinks", {0, 0, 0, -0.6f}, {40, 0, 0}, 0, Follower::MANUAL, {0, 0, -1.5 * s}, -0.5f},
        {"full pitch and throttle", {0, 1, 0, 1}, {40, 0, 0}, 0, Follower::MANUAL,
         {5 * s / std::sqrt(2.0), 0, 3 * s / std::sqrt(2.0)}, 1.0f},
        {"within 10 m: along the nose", {0, 0.5f, 0, 0}, {5, 0, 0}, PI / 2, Follower::MANUAL, {0, 2.5 * s, 0}, 0},
    };
    ideal_vehicle = true;
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        vehicle = {0, 0, 30};
        vehicle_yaw = c.start_yaw;
        target = c.start_target;
        ASSERT_EQ(start(), 0);
        run(0.2);
        const Local before = setpoint_position();
        set_sticks(c.sticks[0], c.sticks[1], c.sticks[2], c.sticks[3]);
        run(1.0);
        EXPECT_EQ(follower.get_state(), c.want);
        EXPECT_FLOAT_EQ(follower.get_altitude_control(), c.altitude_control);
        const Local after = setpoint_position();
        expect_near(Local{after.north - before.north, after.east - before.east, after.up - before.up}, c.move, 0.05);

        // Centred sticks hold the point where the pilot left it.
        set_sticks(0, 0, 0, 0);
        cycle();
        EXPECT_EQ(follower.get_state(), Follower::HOLDING);
        run(1.0);
        EXPECT_EQ(follower.get_state(), Follower::HOLDING);
        expect_near(setpoint_position(), after, 0.01);
        EXPECT_TRUE(texts.empty());
    }
}

// Within 10 m of the target horizontally the bearing is unsteady, so the yaw
// setpoint freezes at the heading the vehicle had; farther away it turns to
// the target.
TEST_F(FollowerTest, YawFreezesWithinTenMetres) {
    const struct {
        Local target;
        float want;
    } kCases[] = {{{9, 0, 0}, 0.3f}, {{0, -9.9, 0}, 0.3f}, {{11, 0, 0}, 0.0f}, {{0, -11, 0}, -PI / 2}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.target.north + c.target.east);
        vehicle = {0, 0, 30};
        vehicle_yaw = 0.3f;
        target = c.target;
        ASSERT_EQ(start(), 0);
        run(2.0);
        EXPECT_EQ(follower.get_state(), Follower::HOLDING);
        EXPECT_NEAR(setpoint.yaw, c.want, 1e-4f);
    }
}

// FOLLOW_STATUS carries the offset, the error from the vehicle to the
// desired point, the raw and the filtered target velocity, and the state.
TEST_F(FollowerTest, FollowStatusCarriesTheFollowersView) {
    set_parameter("FLW_LOCK", int32_t{1}, true);
    set_parameter("FLW_FILT_TS", 0.5f, true);
    target_velocity = {0, 3, 0};
    ASSERT_EQ(start(), 0);
    cycle();
    EXPECT_EQ(status.state, Follower::HOLDING);
    run(5.0);
    EXPECT_EQ(status.state, Follower::FOLLOWING);
    const float want_sp[3] = {40, 0, 30};
    const float want_err[3] = {0, static_cast<float>(published_target.east), 0};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_NEAR(status.target_vector_sp[i], want_sp[i], 0.01f);
        EXPECT_NEAR(status.target_vector_err[i], want_err[i], 0.01f);
        EXPECT_NEAR(status.target_vel[i], i == 1 ? 3.0f : 0.0f, 0.01f);
    }
    // Following started at 3.3 s from a filtered velocity of 0.
    EXPECT_GT(status.target_vel_filt[1], 2.0f);
    EXPECT_LT(status.target_vel_filt[1], 3.0f);
    EXPECT_NEAR(status.target_vel_filt[0], 0.0f, 1e-3f);
    EXPECT_NEAR(status.target_vel_filt[2], 0.0f, 1e-3f);
}

// FLW_FILT_TS is the time constant of the setpoint's velocity feed-forward:
// τ after following starts it has reached 1 - 1/e of the target's speed. A
// setting that is not positive is refused with a warning.
TEST_F(FollowerTest, VelocityFilterTimeConstant) {
    const struct {
        const char* name;
        float setting;
        float later;  // set while holding; 1 when none
        float tau;
    } kCases[] = {{"3.0", 3.0f, 1.0f, 3.0f}, {"0.5", 0.5f, 1.0f, 0.5f}, {"0.5, then -1", 0.5f, -1.0f, 0.5f}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        // A minute after the last case: nothing is left of its feed-forward.
        g_now += 60000000;
        set_parameter("FLW_FILT_TS", c.setting, true);
        target = {40, 0, 0};
        target_velocity = {0, 3, 0};
        ASSERT_EQ(start(), 0);
        run(1.0);
        if (c.later <= 0) {
            set_parameter("FLW_FILT_TS", c.later, true);
            const std::string out = test::capture_stdout([&] { cycle(); });
            EXPECT_NE(out.find("follower: WARNING: target velocity filter time constant must be a positive value\n"),
                      std::string::npos)
                << out;
        }
        while (follower.get_state() != Follower::FOLLOWING) {
            ASSERT_EQ(setpoint.vel[1], 0.0f);
            cycle();
        }
        run(c.tau);
        EXPECT_NEAR(setpoint.vel[1], 3.0f * (1.0f - std::exp(-1.0f)), 0.03f);
        EXPECT_NEAR(setpoint.vel[0], 0.0f, 1e-3f);
    }
}

// Holding → following beyond the hysteresis → holding again once within
// 1 m of the desired point with the target slower than 1 m/s; manual while
// the sticks move, holding when they are centred.
TEST_F(FollowerTest, StateMoves) {
    set_parameter("FLW_FILT_TS", 0.5f, true);
    ideal_vehicle = true;
    ASSERT_EQ(start(), 0);
    target_velocity = {3, 0, 0};
    run(6.0);
    target_velocity = {0, 0, 0};
    run(4.0);
    expect_near(vehicle, Local{18, 0, 30}, 1.0);
    set_sticks(0.3f, 0, 0, 0);
    run(1.0);
    set_sticks(0, 0, 0, 0);
    run(1.0);
    const std::vector<uint8_t> want = {Follower::HOLDING, Follower::FOLLOWING, Follower::HOLDING, Follower::MANUAL,
                                       Follower::HOLDING};
    EXPECT_EQ(states, want);
    EXPECT_FALSE(follower.has_error());
}

// The pilot speeds are found by name and read as float whatever their type;
// a type without a number reads 0.
TEST_F(FollowerTest, PilotSpeedsAreFoundByNameWhateverTheirType) {
    const struct {
        const char* name;
        std::function<std::shared_ptr<void>(const char*, float)> make;
        float want_horizontal;
        float want_vertical;
    } kCases[] = {
        {"int32", [](const char* n, float v) { return std::make_shared<Parameter<int32_t>>(n, int32_t(v)); }, 4, 2},
        {"float", [](const char* n, float v) { return std::make_shared<Parameter<float>>(n, v); }, 4.5f, 2.5f},
        {"double", [](const char* n, float v) { return std::make_shared<Parameter<double>>(n, double(v)); }, 4.5f,
         2.5f},
    };
    ideal_vehicle = true;
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        max_horizontal_speed.reset();
        max_vertical_speed.reset();
        const auto horizontal = c.make("MC_MAN_HVEL_MAX", 4.5f);
        const auto vertical = c.make("MC_MAN_VVEL_MAX", 2.5f);
        vehicle = {0, 0, 30};
        target = {40, 0, 0};
        ASSERT_EQ(start(), 0);
        cycle();
        // Full pitch and throttle: each axis gets 1/√2 of its speed.
        set_sticks(0, 1, 0, 1);
        run(1.0);
        const Local moved = setpoint_position();
        EXPECT_NEAR(moved.north, c.want_horizontal * 0.99 / std::sqrt(2.0), 0.05);
        EXPECT_NEAR(moved.up - 30, c.want_vertical * 0.99 / std::sqrt(2.0), 0.05);
        set_sticks(0, 0, 0, 0);
        cycle();
    }

    // A parameter of a type that holds no number.
    uint8_t value[4] = {0, 0, 0x80, 0x40};
    uint8_t fallback[4] = {};
    ParameterBase odd_horizontal("MC_MAN_HVEL_MAX", static_cast<ParameterType>(7), Slice<uint8_t>{value, 4, 4},
                                 Slice<uint8_t>{fallback, 4, 4});
    ParameterBase odd_vertical("MC_MAN_VVEL_MAX", static_cast<ParameterType>(7), Slice<uint8_t>{value, 4, 4},
                               Slice<uint8_t>{fallback, 4, 4});
    vehicle = {0, 0, 30};
    ASSERT_EQ(start(), 0);
    cycle();
    set_sticks(0, 1, 0, 1);
    run(1.0);
    EXPECT_EQ(follower.get_state(), Follower::MANUAL);
    expect_near(setpoint_position(), Local{0, 0, 30}, 1e-3);
}

// Without either pilot speed, or from a position that is not finite, init
// refuses and changes nothing: a follower that was never initialised keeps
// reporting the error, so the mode cannot be entered.
TEST_F(FollowerTest, InitRefuses) {
    const struct {
        const char* name;
        bool horizontal;
        bool vertical;
        Local target;
        Local vehicle;
    } kCases[] = {
        {"no MC_MAN_HVEL_MAX", false, true, {40, 0, 0}, {0, 0, 30}},
        {"no MC_MAN_VVEL_MAX", true, false, {40, 0, 0}, {0, 0, 30}},
        {"target not finite", true, true, {NaN, 0, 0}, {0, 0, 30}},
        {"vehicle not finite", true, true, {40, 0, 0}, {0, 0, NaN}},
    };
    EXPECT_TRUE(follower.has_error());
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<Parameter<float>> horizontal;
        std::unique_ptr<Parameter<float>> vertical;
        max_horizontal_speed.reset();
        max_vertical_speed.reset();
        if (c.horizontal) {
            horizontal = std::make_unique<Parameter<float>>("MC_MAN_HVEL_MAX", 5.0f);
        }
        if (c.vertical) {
            vertical = std::make_unique<Parameter<float>>("MC_MAN_VVEL_MAX", 3.0f);
        }
        EXPECT_EQ(follower.init(geodetic(c.target), geodetic(c.vehicle)), -1);
        EXPECT_TRUE(follower.has_error());
        EXPECT_EQ(follower.get_state(), Follower::STOPPED);
    }
}

}  // namespace
}  // namespace orvanta
