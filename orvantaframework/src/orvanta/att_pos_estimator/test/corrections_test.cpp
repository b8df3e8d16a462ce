/*
 * Checks how the estimator weighs, refuses or stores GNSS, range, marker and gyro offset
 * corrections, by driving a whole estimator and reading the position message it publishes. A
 * single test walks a table of rows and builds a fresh Rig for each, so filter state does not pass
 * from row to row. The rows rest on step counts: a step is 4 ms, and with GNSS enabled a fix comes
 * at steps 50, 100, 150 and so on. Several rows stop one step short of a fix, change the feed,
 * then step once to see the effect of that fix alone. Marker rows publish markers and their
 * definitions on the topics directly.
 */
#include <cmath>
#include <functional>

#include <gtest/gtest.h>

#include "estimator_rig.h"

// The measurement corrections on the synthetic feed, one case per row: each
// sets the feed up, runs, and checks what the filter made of it.

namespace {

using estimator_test::attitude;
using estimator_test::kDeg;
using estimator_test::kEarthRadius;
using estimator_test::Rig;
namespace ap = orvanta::msgs::autopilot;
namespace topics = orvanta::topics;

// Metres north and east of the feed's origin of a published position.
double north_of(const Rig& rig, double lat_deg) { return (lat_deg - rig.feed.origin_lat) / kDeg * kEarthRadius; }
// A degree of longitude shrinks with the cosine of the latitude. At 25 degrees the cosine is about
// 0.906, so without it a 40 m offset to the east would read as about 44 m.
double east_of(const Rig& rig, double lon_deg) {
    return (lon_deg - rig.feed.origin_lon) / kDeg * kEarthRadius * std::cos(rig.feed.origin_lat / kDeg);
}

// Replaces the whole set of definitions by a single marker, as count covers entry 0 alone. A later
// call therefore drops the marker defined before.
void publish_marker_definition(double lat, double lon, float alt, uint8_t id) {
    ap::marker_definitions defs;
    defs.count = 1;
    defs.markers[0].lat = lat;
    defs.markers[0].lon = lon;
    defs.markers[0].alt_el = alt;
    defs.markers[0].id = id;
    topics::marker_definitions()->publish(defs);
}

// With the level attitudes used here, a pos of (0, 0, 10) puts the marker ten metres straight
// below. The caller gives the stamp because the marker's age decides whether it counts; now() +
// 4000 is the time of the step about to run.
void publish_marker(uint8_t id, const Eigen::Vector3f& pos, int64_t stamp) {
    ap::marker m;
    m.id = id;
    m.marker_size = 1.0f;
    for (int i = 0; i < 3; ++i) {
        m.pos[i] = pos[i];
    }
    m.q[0] = 1.0f;
    topics::marker()->publish(m, stamp);
}

// Runs until the first GNSS fix has been taken and the position is valid.
void converge_on_gnss(Rig& rig) {
    // 500 steps are two seconds and ten fixes, the last of them on step 500 itself, so a caller
    // goes on counting from right after a fix.
    rig.feed.gnss_enabled = true;
    rig.run(500);
    ASSERT_EQ(rig.out.valid_pos, 1);
}

// After the position has converged, the receiver's solution jumps by
// `error` (north or east): the fix moves the estimate by the gain of the
// inflated variance floor, far less than the receiver's accuracy would.
void check_weighted_down(Rig& rig, const Eigen::Vector3d& error, double floor) {
    converge_on_gnss(rig);
    // Steps 501 to 549 bring no fix, so the error set below first shows in the fix of step 550.
    rig.run(49);
    const int axis = error.x() != 0.0 ? 0 : 1;
    auto offset = [&] { return axis == 0 ? north_of(rig, rig.out.lat) : east_of(rig, rig.out.lon); };
    // Read one step before the fix. That step's own prediction still changes P a little, which the
    // 10 % tolerance below leaves room for.
    const float p = rig.estimator.filter().P(axis, axis);
    const double before = offset();
    rig.feed.gnss_error = error;
    rig.run(1);
    const double moved = offset() - before;
    const double jump = error.norm();
    // The floor is a variance for both horizontal axes together, so one axis gets half of it. With
    // p = 0.5, a 10 m jump and the floor 9.0025, the gain is 0.5 / 5.00125 and the estimate moves
    // about 1.0 m; 40 m with the floor 50 gives 0.5 / 25.5, about 0.78 m.
    const double expected = jump * p / (p + 0.5 * floor);
    EXPECT_NEAR(moved, expected, 0.1 * expected) << "P " << p;
    // Catches a floor without effect: at a plain variance of 0.5 per axis, p = 0.5 would move the
    // estimate 5 m of 10, and the real move has to stay below half of that.
    EXPECT_LT(moved, 0.5 * jump * p / (p + 0.5));
}

// The run function does both the setup and the checks, because feed switches have to change in the
// middle of a row; what becomes the trace of a failure.
struct CorrectionCase {
    const char* what;
    estimator_test::Script script;
    std::function<void(Rig&)> run;
};

const CorrectionCase kCorrectionCases[] = {
    {"first 3D fix: the reference at the antenna moved back by its rotated offset",
     estimator_test::at_rest(attitude(0, 0, 40)),
     [](Rig& rig) {
         rig.feed.baro_enabled = false;
         rig.feed.gnss_enabled = true;
         rig.feed.hpos_acc = 1.0f;
         rig.feed.origin_alt = 5.0;  // the first vertical innovation stays below EST_GNSS_DIFF_THRESH
         // The z axis points down, so -0.2 puts the antenna 0.2 m above the reference. At 40
         // degrees of yaw the horizontal part turns into about 0.27 m north and 0.62 m east, far
         // more than the 0.01 m allowed below.
         rig.feed.antenna_offset = Eigen::Vector3d(0.6, 0.3, -0.2);
         rig.run(49);
         ASSERT_TRUE(std::isnan(rig.out.lat));
         rig.run(1);  // the first fix
         EXPECT_EQ(rig.out.var_h_pos, 4.0f) << "states 0 and 1 start at 0.5 * max(1 * 2^2, 0.0025) each";
         EXPECT_FLOAT_EQ(rig.out.var_v_pos, 0.8f * 0.8f * 4.0f);
         EXPECT_NEAR(north_of(rig, rig.out.lat), 0.0, 0.01);
         EXPECT_NEAR(east_of(rig, rig.out.lon), 0.0, 0.01);
         // Without a history entry to compare with, the vertical takes the
         // antenna's altitude as it is.
         EXPECT_NEAR(rig.out.alt_el, rig.feed.origin_alt + 0.2, 0.01);
     }},
    {"a 10 m innovation is weighted down by the floor 9.0025, not rejected",
     estimator_test::at_rest(attitude(0, 0, 0)),
     [](Rig& rig) { check_weighted_down(rig, Eigen::Vector3d(10, 0, 0), 9.0025); }},
    {"40 m: the floor is capped at 50",
     estimator_test::at_rest(attitude(0, 0, 0)),
     [](Rig& rig) { check_weighted_down(rig, Eigen::Vector3d(0, 40, 0), 50.0); }},
    {"hpos_acc 20: horizontal fix skipped, vertical used",
     estimator_test::at_rest(attitude(0, 0, 0)),
     [](Rig& rig) {
         rig.feed.gnss_enabled = true;
         rig.feed.hpos_acc = 20.0f;
         rig.run(300);
         EXPECT_TRUE(std::isnan(rig.out.lat));
         // Six fixes have come, yet the horizontal variance is exactly its starting value, so none
         // of them touched it. The vertical one started at 20000.
         EXPECT_EQ(rig.out.var_h_pos, 10000.0f);
         EXPECT_LT(rig.out.var_v_pos, 5.0f);
         EXPECT_NEAR(rig.out.alt_el, rig.feed.origin_alt, 0.05);
     }},
    {"a fix whose history entry had no valid position re-references",
     estimator_test::at_rest(attitude(0, 0, 0)),
     [](Rig& rig) {
         rig.feed.gnss_enabled = true;
         rig.run(99);  // the first fix, at step 50, made the position valid
         ASSERT_EQ(rig.out.valid_pos, 1);
         // Solved 250 ms ago, before that fix: the entry of that time has
         // valid_pos clear, so the fix sets the reference outright.
         rig.feed.gnss_delay_us = 250000;
         // Step 100 less 250 ms lies between steps 37 and 38, ahead of the fix at step 50. A
         // weighted correction would move only part of the 3 m, so a result within 1 mm of 3 shows
         // that the reference was replaced.
         rig.feed.gnss_error = Eigen::Vector3d(3, 0, 0);
         rig.run(1);
         EXPECT_NEAR(north_of(rig, rig.out.lat), 3.0, 0.001);
     }},
    {"range at 70° tilt is ignored; valid_alt_ground drops half a second later",
     estimator_test::roll_ramp(1.0, 1.0, 70.0),
     [](Rig& rig) {
         rig.feed.range_enabled = true;
         rig.feed.ground_alt = rig.feed.origin_alt - 12.0;
         rig.run(250);
         ASSERT_EQ(rig.out.valid_alt_ground, 1);
         EXPECT_NEAR(rig.out.alt_ground, 12.0f, 1e-3f);
         int64_t last_valid = 0;
         // Covers the script from 1 s to 3 s. The latest valid step is kept, so a flag that came
         // back later would break the upper bound.
         for (int i = 0; i < 500; ++i) {
             rig.step();
             if (rig.out.valid_alt_ground) {
                 last_valid = rig.feed.now();
             }
         }
         // 60° is passed 2.047 s in; the last range below it came at 2.0 s.
         const int64_t start = estimator_test::SyntheticFeed::START_US;
         // The flag outlives the last accepted range by 500 ms, and steps are 4 ms apart, so its
         // last valid step lies in a window one step wide.
         EXPECT_GE(last_valid, start + 2000000 + 496000);
         EXPECT_LE(last_valid, start + 2000000 + 500000);
     }},
    {"range filters at -1: alt_ground = R22 * range",
     estimator_test::at_rest(attitude(30, 0, 0)),
     [](Rig& rig) {
         rig.feed.range_enabled = true;
         // At 30 degrees of roll the slant range to ground 7.5 m below is 7.5 / 0.866 = 8.66 m,
         // and multiplying by R22 = 0.866 gives the height back.
         rig.feed.ground_alt = rig.feed.origin_alt - 7.5;
         for (int i = 0; i < 100; ++i) {
             rig.step();
             if (rig.out.valid_alt_ground) {
                 EXPECT_NEAR(rig.out.alt_ground, 7.5f, 1e-3f);
             }
         }
         // The check in the loop runs only on valid steps; this one makes sure there was at least
         // one.
         EXPECT_EQ(rig.out.valid_alt_ground, 1);
     }},
    {"marker 10 m straight below without GNSS: variances 0.01",
     estimator_test::at_rest(attitude(0, 0, 0)),
     [](Rig& rig) {
         rig.feed.baro_enabled = false;
         publish_marker_definition(rig.feed.origin_lat, rig.feed.origin_lon, 0.0f, 7);
         rig.run(10);
         publish_marker(7, Eigen::Vector3f(0, 0, 10), rig.feed.now() + 4000);
         rig.run(1);
         // The sum of two axes at 0.01 each, while the vertical below is a single 0.01.
         EXPECT_FLOAT_EQ(rig.out.var_h_pos, 0.02f);
         EXPECT_FLOAT_EQ(rig.out.var_v_pos, 0.01f);
         EXPECT_NEAR(north_of(rig, rig.out.lat), 0.0, 1e-3);
         EXPECT_NEAR(rig.out.alt_el, 10.0f, 1e-3f);
     }},
    {"marker id 255, unknown ids, no definitions or a stale marker change nothing",
     estimator_test::at_rest(attitude(0, 0, 0)),
     [](Rig& rig) {
         rig.feed.baro_enabled = false;
         rig.run(10);
         publish_marker(7, Eigen::Vector3f(0, 0, 10), rig.feed.now() + 4000);  // no definitions yet
         rig.run(1);
         publish_marker_definition(rig.feed.origin_lat, rig.feed.origin_lon, 0.0f, 7);
         publish_marker(255, Eigen::Vector3f(0, 0, 10), rig.feed.now() + 4000);
         rig.run(1);
         publish_marker(8, Eigen::Vector3f(0, 0, 10), rig.feed.now() + 4000);
         rig.run(1);
         // At the step that reads it this marker is 2.000001 s old, one microsecond past two
         // seconds. Its id is defined by now, so age is the only reason left to refuse it.
         publish_marker(7, Eigen::Vector3f(0, 0, 10), rig.feed.now() + 4000 - 2000001);
         rig.run(1);
         EXPECT_TRUE(std::isnan(rig.out.lat));
         EXPECT_EQ(rig.out.var_h_pos, 10000.0f);
         EXPECT_EQ(rig.out.var_v_pos, 20000.0f);
     }},
    {"a marker seen with fresh GNSS only learns the bias, which decays once markers stop",
     estimator_test::at_rest(attitude(0, 0, 0)),
     [](Rig& rig) {
         converge_on_gnss(rig);
         // The marker is defined 2 m north of where it is seen below.
         const double lat = rig.feed.origin_lat + 2.0 / kEarthRadius * kDeg;
         // The altitude is ten metres below the origin, matching the sighting, so the only
         // disagreement is the 2 m to the north.
         publish_marker_definition(lat, rig.feed.origin_lon, static_cast<float>(rig.feed.origin_alt) - 10.0f, 7);
         for (int i = 0; i < 100; ++i) {
             publish_marker(7, Eigen::Vector3f(0, 0, 10), rig.feed.now() + 4000);
             rig.run(1);
         }
         const Eigen::Vector3f bias = rig.estimator.marker_bias();
         EXPECT_NEAR(bias.x(), 2.0f, 0.05f);
         EXPECT_NEAR(north_of(rig, rig.out.lat), 0.0, 0.05) << "no state is corrected with fresh GNSS";
         // 501 steps are 2.004 s, so the last marker is over two seconds old and the decay is
         // running. One further step must then shrink the bias by the factor 0.9985, for example
         // from 2 to 1.997.
         rig.run(501);  // two seconds without a marker
         const float x0 = rig.estimator.marker_bias().x();
         rig.run(1);
         EXPECT_NEAR(rig.estimator.marker_bias().x(), x0 * (1.0f - 0.0015f), 1e-6f * x0);
     }},
    {"on the ground with small rates the gyro offsets converge to minus the raw rates",
     estimator_test::at_rest(attitude(0, 0, 0)),
     [](Rig& rig) {
         rig.feed.gnss_enabled = true;
         rig.feed.gyro_bias = Eigen::Vector3d(0.01, -0.008, 0.005);
         rig.run(2500);
         EXPECT_EQ(rig.out.landed_state, 1);
         const auto& x = rig.estimator.filter().x;
         // These states are added to the raw rates, hence the opposite sign: 0.01 + (-0.01) = 0.
         EXPECT_NEAR(x(14), -0.01f, 2e-4f);
         EXPECT_NEAR(x(15), 0.008f, 2e-4f);
         EXPECT_NEAR(x(16), -0.005f, 2e-4f);
     }},
    {"the declination turns the stored steps too, so a late GNSS heading does not turn it again",
     estimator_test::at_rest(attitude(0, 0, 50)),
     [](Rig& rig) {
         rig.feed.gnss_enabled = true;
         rig.feed.gnss_att_mode = 2;
         rig.feed.gnss_delay_us = 100000;
         rig.run(49);
         EXPECT_EQ(rig.lines_with("(AUTO)"), 0u);
         double worst = 0.0;
         // The first pass is step 50, the fix that brings the declination. Its heading is 25 steps
         // old and is compared with a stored step, so a history left unturned would add the
         // declination a second time and show in worst.
         for (int i = 0; i < 500; ++i) {
             rig.step();
             worst = std::max(worst, rig.estimate().angularDistance(rig.feed.truth().q) * kDeg);
         }
         EXPECT_EQ(rig.lines_with("(AUTO)"), 1u);
         EXPECT_LT(worst, 0.05);
     }},
    {"a GNSS heading with att_acc 0 leaves x and P finite",
     estimator_test::at_rest(attitude(0, 0, 30)),
     [](Rig& rig) {
         rig.feed.gnss_enabled = true;
         rig.feed.gnss_att_mode = 2;
         rig.feed.att_acc = 0.0f;
         rig.run(1500);
         EXPECT_TRUE(rig.estimator.filter().x.allFinite());
         EXPECT_TRUE(rig.estimator.filter().P.allFinite());
         // Shows that the zero accuracy really reached an update the filter had to refuse, so the
         // finite x and P are not just the result of no heading arriving.
         EXPECT_GT(rig.estimator.filter().skipped_updates, 0u);
         EXPECT_EQ(rig.out.valid_pos, 1);
     }},
};

TEST(EstimatorCorrections, Cases) {
    for (const auto& c : kCorrectionCases) {
        SCOPED_TRACE(c.what);
        // Building the Rig also resets the marker, definition and thrust topics, so a row does not
        // see what the one before published. A failed ASSERT leaves only the function it stands
        // in, and the loop goes on with the next row.
        Rig rig(c.script);
        c.run(rig);
    }
}

}  // namespace
