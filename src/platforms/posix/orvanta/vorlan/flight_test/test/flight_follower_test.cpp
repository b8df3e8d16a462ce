/*
 * Drives a whole commanded flight against a synthetic moving target and checks the follower's
 * distance, heading, mode changes and operator texts. Target gives a position for any time; a 10
 * Hz periodic job turns it into tracking reports, and the checks evaluate the same function, so
 * both share one truth. The reports must already be flowing when FOLLOW_TARGET is commanded, and
 * clearing the target's status later plays the loss of tracking.
 */
#include <algorithm>
#include <cmath>
#include <cstdio>

#include <gtest/gtest.h>

#include "orvanta/vorlan/flight_test/test/commanded_flight.h"

// Following a target that the test's camera tracker reports: the vehicle
// climbs in POSCTL, the ground asks for FOLLOW_TARGET, and the follower keeps
// it at its distance with the nose on the target until the tracking is lost.

namespace orvanta::flight_test {
namespace {

using Mode = MulticopterModesModel::Mode;

constexpr double R = 6371000.0;
constexpr double DEG = 57.29577951308232;
constexpr double PI = 3.14159265358979;

// Heading from a w, x, y, z quaternion, in radians from north toward east. For (0.7071, 0, 0,
// 0.7071) it is atan2(1, 0), a quarter turn.
double yaw_of(const Eigen::Quaternionf& q) {
    return std::atan2(2.0 * (q.w() * q.z() + q.x() * q.y()), 1.0 - 2.0 * (q.y() * q.y() + q.z() * q.z()));
}

// Brings an angle into -pi to pi, so that 350 degrees becomes -10 and heading errors compare
// correctly across south.
double wrap(double angle) { return std::atan2(std::sin(angle), std::cos(angle)); }

// A target on the ground moving at a constant velocity, and the tracker that
// reports it at 10 Hz with its bearing relative to the vehicle's nose.
struct Target {
    LatLonAlt start;
    double north_speed = 0;
    double east_speed = 0;
    int64_t start_time = 0;
    uint8_t status = 1;

    // Computed from the elapsed time instead of being stepped, so callers at different rates
    // agree: 10 s at 3 m/s east is 30 m. Latitude and longitude are radians.
    LatLonAlt at(int64_t now) const {
        const double t = static_cast<double>(now - start_time) * 1e-6;
        return LatLonAlt{start.lat + north_speed * t / R, start.lon + east_speed * t / (R * std::cos(start.lat)),
                         start.alt};
    }
};

// North and east metres from `from` to `to`.
Eigen::Vector2d horizontal(const LatLonAlt& from, const LatLonAlt& to) {
    return ned_difference(from, to).head<2>();
}

TEST(FlightFollower, FollowsAMovingTargetThenHoldsWhenTrackingIsLost) {
    CommandedFlight f;
    set_parameter("FLW_FILT_TS", 0.5f);
    // An assertion that fails returns from the test at once. The destructor still runs then and
    // puts the parameter back for later tests.
    struct Restore {
        ~Restore() { set_parameter("FLW_FILT_TS", 3.0f); }
    } restore;

    f.pilot = true;
    f.command(3, 1, 5);
    f.h.run_for(200000);
    ASSERT_TRUE(f.armed());
    f.command(4, 3);
    f.manual.controls[3] = 0.9f;
    // The stick is released a metre early, leaving room for the climb to brake near 30 m.
    ASSERT_TRUE(f.h.run_until([&] { return f.height() >= 29.0; }, 60000000));
    f.manual.controls[3] = 0.0f;
    f.h.run_for(8000000);
    EXPECT_NEAR(f.height(), 30.0, 1.5);

    Target target;
    const LatLonAlt here = f.h.truth().position;
    target.start = LatLonAlt{here.lat + 40.0 / R, here.lon, f.home.alt};
    target.east_speed = 3.0;
    target.start_time = f.h.now();
    // target is captured by reference, so a status changed later in the test goes out with the
    // next report.
    f.h.add_periodic(100000, [&](int64_t now) {
        const LatLonAlt p = target.at(now);
        const LatLonAlt v = f.h.truth().position;
        const Eigen::Vector2d d = horizontal(v, p);
        ap::tracking_status msg;
        msg.target_lat = p.lat * DEG;
        msg.target_lon = p.lon * DEG;
        msg.target_alt_el = p.alt;
        msg.ground_alt = p.alt;
        // World bearing minus the vehicle's yaw. A bearing of 170 degrees seen at a yaw of -170
        // gives 340, wrapped to -20.
        msg.local_yaw = static_cast<float>(wrap(std::atan2(d.y(), d.x()) - yaw_of(f.h.truth().attitude)));
        msg.status = target.status;
        topics::tracking_status()->publish(msg, now);
    });
    f.h.run_for(300000);

    const size_t start = f.h.status_texts().size();
    f.command(4, 9);
    f.h.run_for(100000);
    const auto texts = f.texts_since(start);
    const auto initialized = std::find(texts.begin(), texts.end(), "Follower: initialized");
    ASSERT_NE(initialized, texts.end());
    // Guards the dereference below, which requires the mode text to come directly after the
    // follower's own.
    ASSERT_NE(initialized + 1, texts.end());
    EXPECT_EQ(*(initialized + 1), "Mode: FOLLOW_TARGET");
    EXPECT_EQ(f.mode(), Mode::FOLLOW_TARGET);

    // Lets the chase reach a steady state before distances count.
    f.h.run_for(30000000);
    double min_distance = 1e9;
    double max_distance = 0;
    double worst_heading = 0;
    f.h.run_until(
        [&] {
            const FlightHarness::Truth t = f.h.truth();
            // Horizontal distance only, so the 30 m of height plays no part in the 37 to 43 m
            // limits.
            const Eigen::Vector2d d = horizontal(t.position, target.at(f.h.now()));
            min_distance = std::min(min_distance, d.norm());
            max_distance = std::max(max_distance, d.norm());
            const double heading = std::fabs(wrap(std::atan2(d.y(), d.x()) - yaw_of(t.attitude)));
            worst_heading = std::max(worst_heading, heading);
            return false;
        },
        10000000);
    printf("following a 3 m/s target: distance %.2f to %.2f m, heading within %.2f deg\n", min_distance,
           max_distance, worst_heading * 180.0 / PI);
    EXPECT_EQ(f.mode(), Mode::FOLLOW_TARGET);
    EXPECT_GT(min_distance, 37.0);
    EXPECT_LT(max_distance, 43.0);
    EXPECT_LT(worst_heading, 10.0 * PI / 180.0);

    // Marked before the status changes, so the searches below cannot match an older text.
    const size_t lost = f.h.status_texts().size();
    target.status = 0;
    ASSERT_TRUE(f.run_until_said("Following is terminated due to a lost tracking status", 300000, lost));
    f.h.run_for(100000);
    EXPECT_EQ(f.mode(), Mode::POSCTL);
    EXPECT_TRUE(f.said("Mode: POSCTL", lost));
    // Time to stop from the chase before the drift is measured.
    f.h.run_for(3000000);
    const double worst = f.worst_drift(10000000);
    printf("after the tracking was lost: POSCTL held within %.3f m for 10 s\n", worst);
    EXPECT_LT(worst, 1.0);
    EXPECT_EQ(f.mode(), Mode::POSCTL);
}

}  // namespace
}  // namespace orvanta::flight_test
