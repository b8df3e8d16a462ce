/*
 * Scores the estimator's published position, velocity, attitude and landed state against the
 * simulator's truth. A test sets up a harness, adds the estimator and whatever stages or periodic
 * publishers stand in for the rest of the vehicle, waits with run_until for the estimate to become
 * usable, and then keeps the worst error seen while time runs on. Predicates that return false are
 * samplers: they make run_until last its full time limit. Angles in the published messages are
 * degrees while the truth is in radians, so kDeg appears at each crossing.
 */
#include <cmath>
#include <cstdio>

#include <gtest/gtest.h>

#include "orvanta/vorlan/flight_test/flight_harness.h"
#include "orvanta/vorlan/flight_test/test/commanded_flight.h"

// The estimator on the simulated vehicle, in the lock-step harness: at rest,
// in an open-loop hop, and learning a marker's bias.

namespace {

using orvanta::flight_test::FlightHarness;
using orvanta::flight_test::ned_difference;
namespace ap = orvanta::msgs::autopilot;
namespace topics = orvanta::topics;

using orvanta::flight_test::kDeg;

orvanta::LatLonAlt estimated_position(const ap::attitude_position& out) {
    return orvanta::LatLonAlt{out.lat / kDeg, out.lon / kDeg, out.alt_el};
}

// att_q holds w first, which is also the argument order of Eigen's constructor. Eigen stores the
// coefficients as x, y, z, w, so mapping the array directly would scramble the rotation.
Eigen::Quaternionf estimated_attitude(const ap::attitude_position& out) {
    return Eigen::Quaternionf(out.att_q[0], out.att_q[1], out.att_q[2], out.att_q[3]);
}

// The largest errors of the estimate against the truth over a run.
struct Errors {
    double horizontal = 0, vertical = 0, velocity = 0, attitude_deg = 0;

    // Folds one sample into the running maxima. The fields start at zero and take magnitudes, so
    // one bad step stays visible however good the later ones are.
    void take(const FlightHarness& h) {
        const ap::attitude_position& out = h.attitude_position();
        const FlightHarness::Truth truth = h.truth();
        const Eigen::Vector3d d = ned_difference(truth.position, estimated_position(out));
        horizontal = std::max(horizontal, d.head<2>().norm());
        vertical = std::max(vertical, std::fabs(d.z()));
        const Eigen::Vector3f v(out.vel[0], out.vel[1], out.vel[2]);
        velocity = std::max(velocity, static_cast<double>((v - truth.velocity).norm()));
        // angularDistance gives the same angle for q and -q, so the estimator may publish either
        // sign.
        attitude_deg = std::max(
            attitude_deg, estimated_attitude(out).cast<double>().angularDistance(truth.attitude.cast<double>()) * kDeg);
    }
    void print(const char* what) const {
        printf("%s: horizontal %.3f m, vertical %.3f m, velocity %.3f m/s, attitude %.3f deg\n", what, horizontal,
               vertical, velocity, attitude_deg);
    }
};

TEST(FlightEstimator, AtRestTheEstimateSettlesOnTheTruth) {
    FlightHarness h;
    h.add_estimator();
    const bool settled = h.run_until(
        [&] {
            const ap::attitude_position& out = h.attitude_position();
            return out.valid_pos && out.valid_vel && out.valid_alt_baro && out.landed_state == 1;
        },
        6000000);
    printf("valid and on the ground after %.3f s\n", static_cast<double>(h.elapsed()) * 1e-6);
    ASSERT_TRUE(settled);
    // The declination comes with the GNSS fix; compare the heading after it.
    h.run_for(1000000);

    Errors errors;
    float gyro_offset = 0, acc_offset = 0;
    // 5000 simulator steps of 4 ms make the 20 s named in the printed label.
    for (int i = 0; i < 5000; ++i) {
        h.run_for(FlightHarness::SIMULATOR_PERIOD_US);
        errors.take(h);
        // The offsets are read straight from the filter's state vector: three gyro values from
        // index 14 and three accelerometer values from index 6. A change in the state's layout
        // must be carried over here.
        const auto& x = h.estimator->filter().x;
        gyro_offset = std::max(gyro_offset, x.segment<3>(14).cwiseAbs().maxCoeff());
        acc_offset = std::max(acc_offset, x.segment<3>(6).cwiseAbs().maxCoeff());
    }
    errors.print("20 s at rest");
    printf("offsets: gyro %.5f rad/s, accel %.4f m/s^2\n", gyro_offset, acc_offset);
    EXPECT_LT(errors.horizontal, 0.3);
    EXPECT_LT(errors.vertical, 0.3);
    EXPECT_LT(errors.velocity, 0.05);
    EXPECT_LT(errors.attitude_deg, 0.5);
    EXPECT_LT(gyro_offset, 0.002f);
    EXPECT_LT(acc_offset, 0.05f);
    EXPECT_EQ(h.attitude_position().landed_state, 1);
}

TEST(FlightEstimator, OpenLoopHop) {
    FlightHarness h;
    h.add_estimator();
    h.add_actuator();
    // The stage below captures thrust and armed by reference, so assigning them later in the test
    // changes what the next pass publishes.
    float thrust = 0.0f;
    bool armed = false;
    // What the control cascade and the commander would publish each pass.
    h.add_stage([&] {
        ap::system_status status;
        status.armed = armed ? 1 : 0;
        topics::system_status()->publish(status);
        ap::actuator_controls controls;
        // Only the thrust channel is written. No controller closes the loop, so the hop relies on
        // the vehicle staying level by itself.
        controls.controls[3] = thrust;
        topics::actuator_controls()->publish(controls);
    });
    ASSERT_TRUE(h.run_until([&] { return h.attitude_position().landed_state == 1; }, 8000000));
    h.run_for(2000000);

    armed = true;
    thrust = 0.5f;
    // Seeded with the present state, so states.back() is valid from the first sample and states[0]
    // is the state before take-off. Only changes are appended: samples 1, 1, 3, 3, 2 are stored as
    // 1, 3, 2.
    std::vector<uint8_t> states{h.attitude_position().landed_state};
    Errors errors;
    bool on_ground_while_high = false;
    float highest = 0.0f;
    auto watch = [&] {
        errors.take(h);
        const uint8_t state = h.attitude_position().landed_state;
        if (state != states.back()) {
            states.push_back(state);
        }
        highest = std::max(highest, h.truth().height);
        on_ground_while_high = on_ground_while_high || (state == 1 && h.truth().height > 0.5f);
        return false;
    };
    h.run_until(watch, 1000000);
    thrust = 0.40f;
    // watch() stands first in the condition, so it samples at each call and, being false, never
    // ends the run. Velocity is positive downward, so the second part cannot hold while the
    // vehicle is climbing.
    h.run_until([&] { return watch() || (h.truth().height < 0.05f && h.truth().velocity.z() >= 0.0f); }, 10000000);
    ASSERT_LT(h.truth().height, 0.05f) << "back on the ground";
    thrust = 0.0f;
    const int64_t cut = h.elapsed();
    h.run_until([&] { watch(); return h.attitude_position().landed_state == 1; }, 3000000);
    const double settle_s = static_cast<double>(h.elapsed() - cut) * 1e-6;
    // One more second of sampling, so that a landed state that flips after touchdown enters the
    // list and fails the check on its last entry.
    h.run_until(watch, 1000000);

    errors.print("hop");
    printf("highest %.2f m; on the ground again %.3f s after the cut; states", highest, settle_s);
    for (uint8_t s : states) {
        printf(" %u", s);
    }
    printf("\n");
    EXPECT_GT(highest, 1.0f);
    EXPECT_LT(errors.horizontal, 1.0);
    EXPECT_LT(errors.vertical, 1.0);
    EXPECT_LT(errors.velocity, 0.3);
    EXPECT_LT(errors.attitude_deg, 1.0);
    // An assertion rather than an expectation, because the indexed checks below need these entries
    // to exist. Further states may lie between the third and the last.
    ASSERT_GE(states.size(), 4u);
    EXPECT_EQ(states[0], 1);
    EXPECT_EQ(states[1], 3);
    EXPECT_EQ(states[2], 2);
    EXPECT_EQ(states.back(), 1);
    EXPECT_LE(settle_s, 3.0);
    EXPECT_FALSE(on_ground_while_high);
}

TEST(FlightEstimator, AGroundMarkerTeachesTheGnssBias) {
    FlightHarness h;
    h.add_estimator();
    ASSERT_TRUE(h.run_until([&] { return h.attitude_position().valid_pos == 1; }, 8000000));
    h.run_for(2000000);

    // A marker on the ground 3 m north-east of the vehicle, defined 2 m north
    // of where it lies.
    const FlightHarness::Truth start = h.truth();
    // North, east and down from the vehicle's starting point. Down is positive, so the vehicle's
    // height above ground puts the marker on the ground.
    const Eigen::Vector3d marker_ned(3.0, 1.0, static_cast<double>(start.height));
    const double r = 6371000.0;
    ap::marker_definitions defs;
    defs.count = 1;
    // Metres over the radius are radians, scaled to degrees for the message. The marker lies 3 m
    // north but is defined at 5 m, about 0.000045 degrees, so the expected bias is +2 m north and
    // zero on the other axes.
    defs.markers[0].lat = (start.position.lat + (marker_ned.x() + 2.0) / r) * kDeg;
    defs.markers[0].lon = (start.position.lon + marker_ned.y() / (r * std::cos(start.position.lat))) * kDeg;
    defs.markers[0].alt_el = h.simulator.ground_alt.get();
    // The sightings published below carry the same id, which ties them to this definition.
    defs.markers[0].id = 3;
    topics::marker_definitions()->publish(defs);

    orvanta::Subscription<orvanta::Topic<ap::marker_debug, 1, 0>> debug(topics::marker_debug());
    ap::marker_debug last{};
    h.add_periodic(100000, [&](int64_t now) {
        const FlightHarness::Truth truth = h.truth();
        // The marker seen from where the vehicle is now: a drift of 0.1 m north since the start
        // leaves 2.9 m to go. The conjugate of the attitude then turns this offset into body axes.
        const Eigen::Vector3d offset = marker_ned - ned_difference(start.position, truth.position);
        const Eigen::Vector3f body = truth.attitude.conjugate() * offset.cast<float>();
        ap::marker m;
        m.timestamp = static_cast<uint64_t>(now);
        m.marker_size = 0.5f;
        m.id = 3;
        for (int i = 0; i < 3; ++i) {
            m.pos[i] = body[i];
        }
        m.q[0] = 1.0f;
        topics::marker()->publish(m);
    });
    // Taken before the first sighting. The 2 m disagreement has to end up in the bias, and a
    // position estimate that followed the marker instead would show in moved.
    const orvanta::LatLonAlt before = estimated_position(h.attitude_position());
    double moved = 0.0;
    h.run_until(
        [&] {
            debug.update(last);
            moved = std::max(moved, ned_difference(before, estimated_position(h.attitude_position())).norm());
            return false;
        },
        5000000);
    printf("bias (%.3f, %.3f, %.3f) m, the estimate moved %.3f m\n", last.gps_bias_ned[0], last.gps_bias_ned[1],
           last.gps_bias_ned[2], moved);
    EXPECT_NEAR(last.gps_bias_ned[0], 2.0f, 0.05f);
    EXPECT_NEAR(last.gps_bias_ned[1], 0.0f, 0.05f);
    EXPECT_NEAR(last.gps_bias_ned[2], 0.0f, 0.05f);
    EXPECT_LT(moved, 0.1);
}

}  // namespace

// A disarmed vehicle on the ground, knocked as by a touchdown: whatever way it
// faces, the ground levels it again and the landed state stays "on ground".
// Facing south or west it used to rock ever harder until the estimator said
// "in air".
TEST(FlightEstimator, AKnockedVehicleOnTheGroundSettlesWhateverItsHeading) {
    const float kHeadings[] = {0.0f, 90.0f, 180.0f, -135.0f};
    for (const float heading : kHeadings) {
        SCOPED_TRACE(heading);
        FlightHarness h;
        // Set before the estimator is added, so it meets the vehicle already facing this way.
        h.quad.attitude = Eigen::Quaternionf(Eigen::AngleAxisf(heading / static_cast<float>(kDeg), Eigen::Vector3f::UnitZ()));
        h.add_estimator();
        ASSERT_TRUE(h.run_until([&] { return h.attitude_position().landed_state == 1; }, 8000000));
        h.run_for(1000000);

        // The knock: rotation about the two horizontal body axes and none about the vertical, so
        // the heading should survive it.
        h.quad.rates = Eigen::Vector3f(0.3f, -0.2f, 0.0f);
        double largest_tilt = 0.0;
        bool left_ground_state = false;
        h.run_until(
            [&] {
                const Eigen::Vector3f down = h.truth().attitude.conjugate() * Eigen::Vector3f::UnitZ();
                // The z part of the down direction in body axes is the cosine of the tilt.
                // Rounding can push it just above 1, where acos returns NaN, hence the min.
                largest_tilt = std::max(largest_tilt, std::acos(std::min(1.0, static_cast<double>(down.z()))) * kDeg);
                left_ground_state = left_ground_state || h.attitude_position().landed_state != 1;
                return false;
            },
            5000000);
        const Eigen::Vector3f down = h.truth().attitude.conjugate() * Eigen::Vector3f::UnitZ();
        const double final_tilt = std::acos(std::min(1.0, static_cast<double>(down.z()))) * kDeg;
        const Eigen::Vector3f yaw_axis = h.truth().attitude * Eigen::Vector3f::UnitX();
        const double final_heading = std::atan2(yaw_axis.y(), yaw_axis.x()) * kDeg;
        printf("heading %.0f deg: largest tilt %.3f deg, after 5 s %.4f deg, facing %.2f deg\n", heading, largest_tilt,
               final_tilt, final_heading);
        EXPECT_LT(largest_tilt, 2.0);
        EXPECT_LT(final_tilt, 0.01);
        // remainder folds the difference into -180 to 180 degrees. For a heading of 180 and a
        // final -179.9, the raw -359.9 becomes 0.1.
        EXPECT_NEAR(std::remainder(final_heading - heading, 360.0), 0.0, 1.0);
        EXPECT_FALSE(left_ground_state);
    }
}
