// The simulated sensors: what each reports, when, and where it enrols.
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orvanta/drivers/sensors_register.h"
#include "simulation_fixture.h"

namespace orvanta::test {
namespace {

using namespace msgs::autopilot;

constexpr float PI = 3.14159265f;

Eigen::Quaternionf from_euler(float roll, float pitch, float yaw) {
    return Eigen::AngleAxisf(yaw, Eigen::Vector3f::UnitZ()) * Eigen::AngleAxisf(pitch, Eigen::Vector3f::UnitY()) *
           Eigen::AngleAxisf(roll, Eigen::Vector3f::UnitX());
}

Eigen::Vector3f vec(const float (&v)[3]) { return Eigen::Vector3f(v[0], v[1], v[2]); }

// At rest on the ground the inertial sensors read gravity alone; the
// magnetometer reads the field turned by the declination, seen from the
// body.
TEST_F(SimulationTest, AtRestTheSensorsReadGravityAndTheField) {
    const struct {
        const char* what;
        float declination_deg;
        float yaw;
        Eigen::Vector3f mag;
    } kCases[] = {
        {"level, no declination", 0, 0, {0.2f, 0, 0.4f}},
        {"level, 10 degrees east", 10, 0, {0.2f * std::cos(10 / 57.29578f), 0.2f * std::sin(10 / 57.29578f), 0.4f}},
        {"nose east", 0, PI / 2, {0, -0.2f, 0.4f}},
    };
    Subscription<TopicsGroup<accel_report, 1, 0>> accel(topics::accel_report_group());
    Subscription<TopicsGroup<gyro_report, 1, 0>> gyro(topics::gyro_report_group());
    Subscription<TopicsGroup<mag_report, 1, 0>> mag(topics::mag_report_group());
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        g_declination = c.declination_deg;
        start();
        quad.attitude = from_euler(0, 0, c.yaw);
        steps(10);
        accel_report a;
        gyro_report g;
        mag_report m;
        ASSERT_TRUE(accel.update(a));
        ASSERT_TRUE(gyro.update(g));
        ASSERT_TRUE(mag.update(m));
        EXPECT_TRUE(vec(a.value).isApprox(Eigen::Vector3f(0, 0, -9.80665f), 1e-5f)) << vec(a.value).transpose();
        EXPECT_TRUE(vec(g.value).isZero(1e-6f)) << vec(g.value).transpose();
        EXPECT_TRUE(vec(m.value).isApprox(c.mag, 1e-5f)) << vec(m.value).transpose();
        EXPECT_EQ(a.calibration_report.calibrated, 1);
        EXPECT_EQ(a.calibration_report.calibration_step, -1);
        EXPECT_EQ(accel.get_timestamp(), g_sim_now);
    }
}

// Slant range to flat ground along the body's down axis, below 40 m and
// never upside down; an attempt that reports nothing still counts.
TEST_F(SimulationTest, RangeFinder) {
    const struct {
        const char* what;
        float height;
        float roll_deg;
        bool reports;
        float range;
    } kCases[] = {
        {"10 m level", 10, 0, true, 10},
        {"10 m with 60 degrees of roll", 10, 60, true, 20},
        {"39 m level", 39, 0, true, 39},
        {"50 m level", 50, 0, false, 0},
        {"on its side", 10, 90, false, 0},
        {"upside down", 10, 180, false, 0},
    };
    Subscription<TopicsGroup<range_report, 1, 0>> range(topics::range_report_group());
    start();
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        place_in_air(c.height);
        quad.attitude = from_euler(c.roll_deg / 57.29578f, 0, 0);
        step(100000);
        EXPECT_EQ(quad.range.last_attempt, g_sim_now);
        range_report r;
        ASSERT_EQ(range.update(r), c.reports);
        if (c.reports) {
            EXPECT_NEAR(r.range, c.range, 1e-4f);
            EXPECT_EQ(r.acc, 0.025f);
        }
    }
}

TEST_F(SimulationTest, BarometerReadsAboveTheGeoid) {
    simulator.geo_und.set(30);
    Subscription<TopicsGroup<baro_report, 1, 0>> baro(topics::baro_report_group());
    start();
    place_in_air(100);
    step(20000);
    baro_report b;
    ASSERT_TRUE(baro.update(b));
    EXPECT_FLOAT_EQ(b.alt, 70.0f);
}

// Each report on its period, GNSS only after the vehicle's first 3 s.
TEST_F(SimulationTest, ReportsComeOnTheirPeriods) {
    Subscription<TopicsGroup<gyro_report, 1, 0>> gyro(topics::gyro_report_group());
    Subscription<TopicsGroup<mag_report, 1, 0>> mag(topics::mag_report_group());
    Subscription<TopicsGroup<baro_report, 1, 0>> baro(topics::baro_report_group());
    Subscription<TopicsGroup<range_report, 1, 0>> range(topics::range_report_group());
    Subscription<TopicsGroup<gnss_report, 1, 0>> gnss(topics::gnss_report_group());
    start();
    std::vector<int64_t> times[5];
    for (int i = 0; i < 900; ++i) {
        step();
        gyro_report g;
        mag_report m;
        baro_report b;
        range_report r;
        gnss_report n;
        if (gyro.update(g)) times[0].push_back(g_sim_now - START);
        if (mag.update(m)) times[1].push_back(g_sim_now - START);
        if (baro.update(b)) times[2].push_back(g_sim_now - START);
        if (range.update(r)) times[3].push_back(g_sim_now - START);
        if (gnss.update(n)) times[4].push_back(g_sim_now - START);
    }
    // Nothing in the first step, which only records the time.
    EXPECT_EQ(times[0].size(), 900u);
    EXPECT_EQ(times[0].front(), 4000);
    const struct {
        int sensor;
        int64_t first;
        int64_t period;
    } kSchedules[] = {{1, 4000, 12000}, {2, 4000, 20000}, {3, 4000, 100000}, {4, 3004000, 200000}};
    for (const auto& s : kSchedules) {
        SCOPED_TRACE(s.sensor);
        ASSERT_FALSE(times[s.sensor].empty());
        EXPECT_EQ(times[s.sensor].front(), s.first);
        for (size_t i = 1; i < times[s.sensor].size(); ++i) {
            EXPECT_EQ(times[s.sensor][i] - times[s.sensor][i - 1], s.period) << i;
        }
    }
    EXPECT_EQ(times[4].size(), 3u);
}

// One step publishes in the order accel, mag, baro, gyro, GNSS, range.
TEST_F(SimulationTest, SensorsPublishInStepOrder) {
    struct Order : TopicListener {
        void on_topic_update(TopicBase& topic) override { names.push_back(topic.get_name()); }
        std::vector<std::string> names;
    } order;
    for (TopicBase* t : std::initializer_list<TopicBase*>{&quad.gyro.topic, &quad.accel.topic, &quad.mag.topic,
                                                          &quad.baro.topic, &quad.gnss.topic, &quad.range.topic}) {
        ASSERT_TRUE(t->add_listener(order));
    }
    start();
    place_in_air(5);
    step(3100000);
    EXPECT_EQ(order.names, (std::vector<std::string>{"ACCEL_REPORT", "MAG_REPORT", "BARO_REPORT", "GYRO_REPORT",
                                                     "GNSS_REPORT", "RANGE_REPORT"}));
}

struct FixCase {
    const char* what;
    int32_t fix, corr;
    double corr_age_s;  // negative: publish no correction
    uint8_t want_fix;
    float want_acc;
};

// Cases run in order: a correction, once seen, stays the newest one.
const FixCase kFixes[] = {
    {"no correction yet: no RTK", 6, 2, -1, 4, 2.0f},
    {"fresh correction: RTK fixed", 6, 2, 5, 6, 0.02f},
    {"19.9 s old: still fixed", 6, 2, 19.9, 6, 0.02f},
    {"30 s old: RTK float", 6, 2, 30, 5, 0.5f},
    {"70 s old: differential", 6, 2, 70, 4, 2.0f},
    {"at most RTK float", 5, 2, 5, 5, 0.5f},
    {"3-D only", 3, 2, 5, 3, 2.0f},
    {"corrections not in use", 6, 0, 5, 4, 2.0f},
};

TEST_F(SimulationTest, GnssFixByCorrectionAge) {
    Subscription<TopicsGroup<gnss_report, 1, 0>> gnss(topics::gnss_report_group());
    start();
    step(3100000);
    for (const FixCase& c : kFixes) {
        SCOPED_TRACE(c.what);
        place_in_air(20);
        quad.velocity = Eigen::Vector3f(1, 2, 0);
        quad.gnss.params.fix.set(c.fix);
        quad.gnss.params.corr.set(c.corr);
        if (c.corr_age_s >= 0) {
            gnss_corr corr;
            const uint8_t data[] = {0xD3, 0x00, 0x13};
            corr.protocol = 3;
            corr.data = {data, 3};
            topics::gnss_corr()->publish(corr, g_sim_now + 200000 - static_cast<int64_t>(c.corr_age_s * 1e6));
        }
        const LatLonAlt at = quad.position;
        step(200000);
        gnss_report r;
        ASSERT_TRUE(gnss.update(r));
        EXPECT_EQ(r.fix, c.want_fix);
        EXPECT_EQ(r.hpos_acc, c.want_acc);
        EXPECT_EQ(r.vvel_acc, c.want_acc);
        EXPECT_EQ(r.sats, 10);
        EXPECT_EQ(r.corr_protocols, c.corr);
        EXPECT_EQ(r.sol_time, g_sim_now);
        EXPECT_NEAR(r.lat, quad.position.lat * 57.29577951308232, 1e-9);
        EXPECT_NE(r.lat, at.lat * 57.29577951308232);
        EXPECT_FLOAT_EQ(r.alt_el, quad.position.alt);
        EXPECT_TRUE(vec(r.vel).isApprox(quad.velocity, 1e-6f));
        // The dual-antenna heading mode is off by default.
        EXPECT_EQ(r.att_mode, 0);
    }
    EXPECT_EQ(quad.gnss.corr_protocol, 3);
    EXPECT_EQ(quad.gnss.corr_len, 3u);
}

// The receiver ages a correction on the world's clock, which keeps the
// machine's: a world that fell behind (a flight stack at half the machine's
// pace for 10 s, then the whole program stopped for 5 s) makes the time up,
// so that a correction sent 19 s before is 19 s old to the receiver (RTK
// fixed) and one sent 21 s before is 21 s old (RTK float): its age grows
// with the ground's time, not with a world left behind. The correction is
// stamped as the ground link stamps it, on the task clock.
TEST_F(SimulationTest, ACorrectionAgesWithTheMachinesTimeThroughHoldOffs) {
    set_task_clock(&simulator.clock);
    quad.gnss.params.fix.set(6);
    quad.gnss.params.corr.set(2);
    simulator.init(g_sim_now);
    const auto run_until = [&](int64_t until) {
        while (g_sim_now < until) {
            g_sim_now += STEP;
            simulator.advance(g_sim_now);
        }
    };
    run_until(g_sim_now + 5000000);
    gnss_corr corr;
    const uint8_t data[] = {0xD3, 0x00, 0x13};
    corr.protocol = 3;
    corr.data = {data, 3};
    topics::gnss_corr()->publish(corr);
    const int64_t sent = g_sim_now;
    for (int i = 0; i < 2500; ++i) {
        g_sim_now += STEP;
        if (i % 2 == 0) {
            simulator.advance_one(g_sim_now);
        }
    }
    EXPECT_GE(g_sim_now - simulator.clock.now(), 4900000) << "the world did not fall behind";
    g_sim_now += 5000000;
    run_until(sent + 19000000);
    EXPECT_EQ(simulator.clock.now(), g_sim_now) << "the world did not make the time up";
    EXPECT_EQ(quad.gnss.report.fix, 6);
    run_until(sent + 21000000);
    EXPECT_EQ(quad.gnss.report.fix, 5);
    set_task_clock(nullptr);
}

TEST_F(SimulationTest, GnssHeadingAndNoFixReports) {
    Subscription<TopicsGroup<gnss_report, 1, 0>> gnss(topics::gnss_report_group());
    start();
    place_in_air(20);
    quad.gnss.params.attmode.set(2);
    quad.attitude = from_euler(0, 0, PI / 2);
    step(3100000);
    gnss_report r;
    ASSERT_TRUE(gnss.update(r));
    EXPECT_EQ(r.att_mode, 2);
    EXPECT_EQ(r.att_acc, 0.02f);
    // Nose east: the right-hand antenna lies to the south.
    EXPECT_TRUE(vec(r.att_vec).isApprox(Eigen::Vector3f(-1, 0, 0), 1e-5f));
    const double lat = r.lat;

    const struct {
        const char* what;
        int32_t fix;
        bool utc;
    } kNoFix[] = {{"fix 2", 2, true}, {"no UTC time", 3, false}};
    for (const auto& c : kNoFix) {
        SCOPED_TRACE(c.what);
        quad.gnss.params.fix.set(c.fix);
        quad.gnss.utc_valid = c.utc ? time_utc_valid : +[] { return false; };
        quad.position.lat += 0.001;
        step(200000);
        ASSERT_TRUE(gnss.update(r));
        EXPECT_EQ(r.sats, 0);
        EXPECT_TRUE(std::isnan(r.hpos_acc) && std::isnan(r.vpos_acc) && std::isnan(r.hvel_acc) &&
                    std::isnan(r.vvel_acc));
        EXPECT_EQ(r.lat, lat);
        EXPECT_EQ(r.fix, c.fix);
    }
}

// Each sensor's member topic joins its group under the group's name and
// becomes active with its first report; six entries in the register.
TEST_F(SimulationTest, SensorsJoinTheirGroupsAndTheRegister) {
    start();
    place_in_air(5);
    step(3100000);
    const struct {
        TopicBase* topic;
        TopicsGroupBase* group;
        const char* name;
        uint8_t type;
        const char* register_name;
    } kSensors[] = {
        {&quad.gyro.topic, topics::gyro_report_group(), "GYRO_REPORT", 1, "GYRO_SIM"},
        {&quad.accel.topic, topics::accel_report_group(), "ACCEL_REPORT", 2, "ACCEL_SIM"},
        {&quad.mag.topic, topics::mag_report_group(), "MAG_REPORT", 3, "MAG_SIM"},
        {&quad.baro.topic, topics::baro_report_group(), "BARO_REPORT", 4, "BARO_SIM"},
        {&quad.gnss.topic, topics::gnss_report_group(), "GNSS_REPORT", 7, "GNSS_SIM"},
        {&quad.range.topic, topics::range_report_group(), "RANGE_REPORT", 6, "RANGE_SIM"},
    };
    const ArrayList<drivers::SensorsRegister::Entry>& entries = drivers::SensorsRegister::sensors();
    ASSERT_EQ(entries.size, 6u);
    for (size_t i = 0; i < 6; ++i) {
        const auto& s = kSensors[i];
        SCOPED_TRACE(s.name);
        EXPECT_STREQ(s.topic->get_name(), s.name);
        EXPECT_STREQ(s.group->get_name(), s.name);
        EXPECT_EQ(s.topic->get_id(), 0);
        EXPECT_EQ(s.topic->priority, 0);
        ASSERT_EQ(s.group->topics.size, 1u);
        EXPECT_EQ(s.group->topics[0], s.topic);
        EXPECT_EQ(s.group->get_active(), 0);
        {
            std::lock_guard<Mutex> lock(topics_registry_mutex());
            for (TopicBase* listed : *topics_list()) {
                EXPECT_NE(listed, s.topic);
            }
        }
        EXPECT_EQ(entries[i].id, 0);
        EXPECT_EQ(entries[i].type, s.type);
        EXPECT_EQ(entries[i].topic, s.topic);
        EXPECT_EQ(entries[i].group, s.group);
        EXPECT_EQ(entries[i].priority, 0);
        EXPECT_STREQ(entries[i].name, s.register_name);
    }
}

}  // namespace
}  // namespace orvanta::test
