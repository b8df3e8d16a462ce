/*
 * Exercises the estimator from the outside: start and restart of the attitude, magnetic
 * declination, commands, the byte layout of the published message, and the task that runs it. The
 * first group is a table of rows, each on a new Rig, which steps feed and estimator together and
 * compares the published result with the feed's truth. The later tests stand alone because they
 * need two runs, raw bytes, further topics or no Rig. Topics outlive a Rig, so tests that count
 * messages or verdicts first drain what earlier ones left. Step counts carry meaning: 250 steps
 * are one second, and GNSS fixes fall on multiples of 50.
 */
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orvanta/att_pos_estimator/att_pos_estimator.h"
#include "orvanta/geo_mag/geo_mag.h"
#include "estimator_rig.h"

namespace {

using estimator_test::angle_between_deg;
using estimator_test::Rig;
using estimator_test::set_parameter;
using estimator_test::attitude;
using estimator_test::kDeg;
using estimator_test::SyntheticFeed;
using orvanta::AttPosEstimator;
namespace ap = orvanta::msgs::autopilot;
namespace topics = orvanta::topics;

// Leaves out the newline, as the result is searched for as a substring. The two decimals belong to
// the match: 1.5 has to appear as "1.50 deg (MANUAL)".
std::string declination_line(double deg, const char* mode) {
    char line[96];
    snprintf(line, sizeof(line), "att_pos_estimator: set mag declination: %.2f deg (%s)", deg, mode);
    return line;
}

// The script is fixed once the Rig is built; whatever has to change during a row is changed by run
// through the feed's fields.
struct StepCase {
    const char* what;
    estimator_test::Script script;
    std::function<void(Rig&)> run;
};

// In degrees, computed by the model at the feed's origin instead of typed in, so the expected
// headings and printed lines follow the model if it changes.
const double kDecl = orvanta::get_mag_declination(25.13254f, 55.385139f);

const StepCase kStepCases[] = {
    {"first step: dt 0, attitude by mag, yaw less the declination",
     estimator_test::at_rest(attitude(10, -5, 40)),
     [](Rig& rig) {
         ASSERT_TRUE(rig.step());
         EXPECT_EQ(rig.lines_with("att_pos_estimator: init attitude by mag"), 1u);
         EXPECT_EQ(rig.lines_with(declination_line(0.0, "MANUAL")), 1u);
         // No time passed: no process noise; only the horizontal velocity's
         // bounding pseudo-measurement (variance 1250 per axis) acted.
         EXPECT_EQ(rig.out.var_v_vel, 10000.0f);
         // A scalar update turns a variance P into P * R / (P + R): 10000 * 1250 / 11250 = 1111.1
         // per axis, and the message carries the sum of both axes, 2222.2.
         EXPECT_FLOAT_EQ(rig.out.var_h_vel, 2.0f * (10000.0f * 1250.0f / 11250.0f));
         EXPECT_LT(angle_between_deg(rig.estimate(), rig.truth_yawed(-kDecl)), 0.1);
     }},
    {"declination: manual 0 first, the model's value at the first 3D fix",
     estimator_test::at_rest(attitude(3, 4, 40)),
     [](Rig& rig) {
         rig.feed.gnss_enabled = true;
         rig.feed.gnss_fix = 2;
         rig.run(120);  // two 2D fixes change nothing
         EXPECT_EQ(rig.lines_with("(AUTO)"), 0u);
         EXPECT_LT(angle_between_deg(rig.estimate(), rig.truth_yawed(-kDecl)), 0.1);
         rig.feed.gnss_fix = 3;
         // Ends on step 150, the first fix after the change to 3D, so the heading is checked right
         // after it was turned.
         rig.run(30);
         EXPECT_EQ(rig.lines_with(declination_line(kDecl, "AUTO")), 1u);
         // The turn is about the body's z axis, which the tilt sets apart
         // from the world's down axis.
         const Eigen::Quaterniond turned =
             rig.truth_yawed(-kDecl) * Eigen::Quaterniond(Eigen::AngleAxisd(kDecl / kDeg, Eigen::Vector3d::UnitZ()));
         EXPECT_LT(angle_between_deg(rig.estimate(), turned), 0.1);
         // The turn about the world's axis has to lie outside the tolerance, or the check above
         // could not tell the two axes apart.
         EXPECT_GT(angle_between_deg(rig.estimate(), rig.truth_yawed(0)), 0.1);
         rig.run(100);
         // The 100 steps bring the fixes of steps 200 and 250. Neither adds a line to the one
         // MANUAL and the one AUTO.
         EXPECT_EQ(rig.lines_with("set mag declination"), 2u) << "applied once in each mode";
     }},
    {"a 3D fix without a finite position sets no declination",
     estimator_test::at_rest(attitude(0, 0, 10)),
     [](Rig& rig) {
         rig.feed.gnss_enabled = true;
         rig.feed.origin_lat = std::nan("");
         // The fixes of steps 50 and 100 carry a NaN latitude. They must not use up the one
         // automatic setting, which the fix of step 150 still has to make.
         rig.run(110);
         EXPECT_EQ(rig.lines_with("(AUTO)"), 0u);
         rig.feed.origin_lat = 25.13254;
         rig.run(50);
         EXPECT_EQ(rig.lines_with(declination_line(kDecl, "AUTO")), 1u);
     }},
    {"EST_MAG_DECL_A from 1 to 0 and back to 1",
     estimator_test::at_rest(attitude(0, 0, -70)),
     [](Rig& rig) {
         rig.feed.gnss_enabled = true;
         rig.run(60);
         ASSERT_EQ(rig.lines_with("(AUTO)"), 1u);
         set_parameter<int32_t>("EST_MAG_DECL_A", 0);
         // Both parameters change between two steps, so no step sees the manual mode with the old
         // manual value.
         set_parameter<float>("EST_MAG_DECL", 1.5f);
         rig.run(1);
         EXPECT_EQ(rig.lines_with(declination_line(1.5, "MANUAL")), 1u);
         // The manual value takes the place of the automatic one instead of adding to it: the
         // heading was right, and is now off by 1.5 less the model's value.
         EXPECT_LT(angle_between_deg(rig.estimate(), rig.truth_yawed(1.5 - kDecl)), 0.1);
         rig.run(60);  // fixes arrive, but the manual value stays
         EXPECT_EQ(rig.lines_with("(AUTO)"), 1u);
         set_parameter<int32_t>("EST_MAG_DECL_A", 1);
         rig.run(25);  // steps 122 to 146 bring no fix
         EXPECT_EQ(rig.lines_with("(AUTO)"), 1u);
         // Reaches the fix of step 150. Going back to automatic waits for a fix and does not bring
         // back the value found at step 50.
         rig.run(25);
         EXPECT_EQ(rig.lines_with("(AUTO)"), 2u);
         EXPECT_LT(angle_between_deg(rig.estimate(), rig.truth_yawed(0)), 0.1);
     }},
    {"no position source: lat and lon NaN, var_h_pos 10000",
     estimator_test::at_rest(attitude(0, 0, 0)),
     [](Rig& rig) {
         rig.feed.baro_enabled = false;
         for (int i = 0; i < 250; ++i) {
             ASSERT_TRUE(rig.step());
             ASSERT_TRUE(std::isnan(rig.out.lat));
             ASSERT_TRUE(std::isnan(rig.out.lon));
             // Compared exactly in every step: without a position source the variances stay at
             // their starting values, although a second of process noise could have raised them.
             ASSERT_EQ(rig.out.var_h_pos, 10000.0f);
             ASSERT_EQ(rig.out.var_v_pos, 20000.0f);
             ASSERT_EQ(rig.out.var_alt_baro, 800.0f);
             ASSERT_EQ(rig.out.valid_pos, 0);
         }
     }},
    {"a gyro gap over 100 ms starts the attitude again at once",
     estimator_test::at_rest(attitude(5, 0, 20)),
     [](Rig& rig) {
         rig.run(50);
         EXPECT_EQ(rig.lines_with("init attitude by mag"), 1u);
         // A step adds its own 4 ms to the skipped time, so this is exactly the limit, which still
         // counts as a normal step. The 146000 below goes past it.
         rig.feed.skip(96000);  // 100 ms between samples: integrated across
         ASSERT_TRUE(rig.step());
         EXPECT_EQ(rig.lines_with("init attitude by mag"), 1u);
         rig.feed.skip(146000);  // 150 ms
         ASSERT_TRUE(rig.step()) << "published at the first sample after the gap";
         EXPECT_EQ(rig.lines_with("init attitude by mag"), 2u);
         // The restart drops the validity of position and barometer altitude along with the
         // attitude.
         EXPECT_EQ(rig.out.valid_pos, 0);
         EXPECT_EQ(rig.out.valid_alt_baro, 0);
         EXPECT_LT(angle_between_deg(rig.estimate(), rig.truth_yawed(-kDecl)), 0.1);
     }},
    {"a 10 s turn at 0.3 rad/s is followed by prediction alone",
     estimator_test::turning(attitude(5, 3, 10), 0.3),
     [](Rig& rig) {
         rig.run(2500);
         // The script has turned by 0.3 * 10 = 3 rad, about 172 degrees, so a small error in the
         // integration of each step would add up to more than the tolerance.
         EXPECT_LT(angle_between_deg(rig.estimate(), rig.truth_yawed(-kDecl)), 0.1);
         EXPECT_NEAR(rig.out.att_rates[2], 0.3f, 1e-6f);
     }},
    {"5 s of 1 m/s² north",
     estimator_test::constant_acceleration(attitude(0, 0, 30), Eigen::Vector3d(1, 0, 0), 1.0),
     [](Rig& rig) {
         rig.feed.declination_deg = 0.0;  // no declination to apply: the heading is right from the start
         rig.feed.gnss_enabled = true;
         // Thrust above EST_LAND_THR: not on the ground, where the velocity
         // would be held at zero.
         ap::actuator_controls controls;
         controls.controls[3] = 0.5f;
         // Has to come after the Rig is built, because its constructor publishes an empty
         // actuator_controls.
         topics::actuator_controls()->publish(controls);
         rig.run(250);
         EXPECT_NEAR(rig.out.vel[0], 0.0f, 0.01f);
         // The script accelerates after its first second, so these 1250 steps hold 5 s at 1 m/s²,
         // which makes 5 m/s.
         rig.run(1250);
         EXPECT_NEAR(rig.out.vel[0], 5.0f, 0.01f);
         EXPECT_NEAR(rig.out.vel[1], 0.0f, 0.01f);
         EXPECT_NEAR(rig.out.vel[2], 0.0f, 0.01f);
     }},
};

TEST(AttPosEstimator, StepCases) {
    for (const auto& c : kStepCases) {
        SCOPED_TRACE(c.what);
        // A new Rig also starts the feed's step count again, which the step numbers in the rows
        // rely on.
        Rig rig(c.script);
        c.run(rig);
    }
}

// Runs 40 steps of a slow turn, publishing the given commands before steps
// 10 and 20, and returns the outputs.
std::vector<ap::attitude_position> run_with_commands(const std::vector<int32_t>& yaws, size_t* lines) {
    // The list must be empty or hold two entries, as the second is read at step 20, and lines
    // needs room for two counts.
    Rig rig(estimator_test::turning(attitude(2, 2, 0), 0.1));
    std::vector<ap::attitude_position> outputs;
    for (int i = 0; i < 40; ++i) {
        if ((i == 10 || i == 20) && !yaws.empty()) {
            ap::system_command command;
            command.command = 7;
            // The yaw is in hundredths of a degree: 9000 is 90 degrees and prints as 1.57 rad,
            // while 27000 is 270 degrees and comes out wrapped as -1.57.
            command.param0 = yaws[i == 10 ? 0 : 1];
            command.param1 = 1;
            topics::system_command()->publish(command);
        }
        rig.step();
        // Stored after each step, so both runs give 40 entries that line up by index.
        outputs.push_back(rig.out);
    }
    lines[0] = rig.lines_with("att_pos_estimator: set init_yaw=1.57, reset_att=0\n");
    lines[1] = rig.lines_with("att_pos_estimator: set init_yaw=-1.57, reset_att=0\n");
    return outputs;
}

TEST(AttPosEstimator, Command7OnlyPrintsItsLine) {
    size_t lines[2];
    // The same script without commands. The feed is the same in both runs, so a difference in the
    // outputs can only come from the commands.
    const std::vector<ap::attitude_position> reference = run_with_commands({}, lines);
    EXPECT_EQ(lines[0], 0u);
    const std::vector<ap::attitude_position> commanded = run_with_commands({9000, 27000}, lines);
    EXPECT_EQ(lines[0], 1u);
    EXPECT_EQ(lines[1], 1u);
    ASSERT_EQ(commanded.size(), reference.size());
    // Compared as bytes: lat and lon are NaN, which never equal themselves.
    for (size_t i = 0; i < commanded.size(); ++i) {
        uint8_t a[166], b[166];
        // Checking the length first makes sure memcmp below compares filled bytes only.
        ASSERT_EQ(msgcodec::serialize_payload(commanded[i], a, sizeof(a)), 166);
        ASSERT_EQ(msgcodec::serialize_payload(reference[i], b, sizeof(b)), 166);
        EXPECT_EQ(memcmp(a, b, sizeof(a)), 0) << "step " << i;
    }
}

// Every command 7 is read, however many come between two steps, and each is
// done once noted; the others are not the estimator's.
TEST(AttPosEstimator, EachCommand7IsNotedAndDone) {
    Rig rig(estimator_test::turning(attitude(2, 2, 0), 0.1));
    // What earlier tests left on the process's topic is read first.
    rig.step();
    orvanta::CommandVerdict verdict;
    // The first step may have answered a command left on the topic. Its verdict has to go, since
    // the checks below expect exactly the two of this test.
    while (orvanta::command_verdicts()->pop(verdict)) {
    }
    // All three are published before the next step, so reading just the newest would lose the
    // 4500. That is 45 degrees, printed as 0.79, and 13500 is 135 degrees, printed as 2.36.
    for (const auto& [cmd, yaw] : {std::pair<uint8_t, int32_t>{7, 4500}, {5, 0}, {7, 13500}}) {
        ap::system_command command;
        command.command = cmd;
        command.param0 = yaw;
        topics::system_command()->publish(command);
    }
    rig.step();
    EXPECT_EQ(rig.lines_with("att_pos_estimator: set init_yaw=0.79, reset_att=0\n"), 1u);
    EXPECT_EQ(rig.lines_with("att_pos_estimator: set init_yaw=2.36, reset_att=0\n"), 1u);
    // Verdicts come out in the order the commands went in.
    for (const int32_t yaw : {4500, 13500}) {
        ASSERT_TRUE(orvanta::command_verdicts()->pop(verdict));
        EXPECT_EQ(verdict.command, 7);
        EXPECT_EQ(verdict.param0, yaw);
        EXPECT_EQ(verdict.result, orvanta::CommandVerdict::DONE);
    }
    // Command 5 leaves no verdict here.
    EXPECT_FALSE(orvanta::command_verdicts()->pop(verdict));
}

// An independent reader of the 166 bytes, field by field at their offsets.
struct WireReader {
    // Must point at a whole message, as offsets are not checked. Values are copied out with
    // memcpy, so the buffer needs no alignment, and are read in the machine's own byte order.
    const uint8_t* p;
    double f64(size_t at) const {
        double v;
        memcpy(&v, p + at, 8);
        return v;
    }
    float f32(size_t at) const {
        float v;
        memcpy(&v, p + at, 4);
        return v;
    }
};

TEST(AttPosEstimator, OutputBytesFollowTheLayout) {
    // Roll, pitch, yaw and turn rate are all nonzero, so that swapped fields show up as different
    // values.
    Rig rig(estimator_test::turning(attitude(20, -10, 60), 0.2));
    orvanta::RawSubscription raw(topics::attitude_position());
    rig.run(30);
    // Larger than the message, so that one longer than 166 bytes would show in len.
    uint8_t bytes[200];
    orvanta::Slice<uint8_t> out{bytes, 0, sizeof(bytes)};
    ASSERT_TRUE(raw.update(out));
    ASSERT_EQ(out.len, 166u);
    const WireReader r{bytes};
    const auto& x = rig.estimator.filter().x;
    const auto& P = rig.estimator.filter().P;

    EXPECT_TRUE(std::isnan(r.f64(0)));
    EXPECT_TRUE(std::isnan(r.f64(8)));
    // State 2 points down, the published altitude up.
    EXPECT_EQ(r.f32(16), -x(2));
    EXPECT_EQ(r.f32(20), 0.0f);  // und
    EXPECT_EQ(r.f32(24), x(9));
    EXPECT_EQ(r.f32(28), 0.0f);  // alt_ground
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(r.f32(32 + 4 * i), x(3 + i));
        EXPECT_EQ(r.f32(44 + 4 * i), 0.0f);  // local_pos
        // ω of the step: the gyro offset before this step's corrections.
        EXPECT_NEAR(r.f32(76 + 4 * i), static_cast<float>(rig.feed.truth().rates[i]) + x(14 + i), 1e-6f);
        EXPECT_EQ(r.f32(88 + 4 * i), x(6 + i));
        EXPECT_EQ(r.f32(148 + 4 * i), P(6 + i, 6 + i));
    }
    EXPECT_EQ(r.f32(56), 0.0f);  // local_yaw
    // Scalar part first.
    EXPECT_EQ(r.f32(60), x(13));
    // The filter keeps the vector part in states 10 to 12 and the scalar in 13, so the message
    // order is not the state order. The variances from offset 100 on are moved in the same way.
    EXPECT_EQ(r.f32(64), x(10));
    EXPECT_EQ(r.f32(68), x(11));
    EXPECT_EQ(r.f32(72), x(12));
    // Checks against the feed's truth instead of the filter's own state. The absolute values are
    // needed because q and -q are the same rotation.
    EXPECT_NEAR(std::fabs(r.f32(60)), std::fabs(rig.truth_yawed(-kDecl).w()), 1e-3);
    EXPECT_EQ(r.f32(100), P(13, 13));
    EXPECT_EQ(r.f32(104), P(10, 10));
    EXPECT_EQ(r.f32(108), P(11, 11));
    EXPECT_EQ(r.f32(112), P(12, 12));
    // Horizontal variances are sums over two axes, vertical ones a single entry; the velocity at
    // 124 and 128 follows the same pattern.
    EXPECT_EQ(r.f32(116), P(0, 0) + P(1, 1));
    EXPECT_EQ(r.f32(120), P(2, 2));
    EXPECT_EQ(r.f32(124), P(3, 3) + P(4, 4));
    EXPECT_EQ(r.f32(128), P(5, 5));
    EXPECT_EQ(r.f32(132), 0.0f);
    EXPECT_EQ(r.f32(136), 0.0f);
    EXPECT_EQ(r.f32(140), P(9, 9));
    EXPECT_EQ(r.f32(144), 0.25f);
    // The validity and state flags are single bytes and fill the message up to its end at 166.
    for (size_t at = 160; at < 166; ++at) {
        EXPECT_EQ(bytes[at], 0) << "flag at " << at;
    }
    const float qn = std::sqrt(r.f32(60) * r.f32(60) + r.f32(64) * r.f32(64) + r.f32(68) * r.f32(68) +
                               r.f32(72) * r.f32(72));
    EXPECT_NEAR(qn, 1.0f, 1e-6f);
}

TEST(AttPosEstimator, MarkerDebugOnlyInStepsThatTookAMarker) {
    Rig rig(estimator_test::at_rest(attitude(0, 0, 0)));
    orvanta::Subscription<orvanta::Topic<ap::marker_debug, 1, 0>> debug(topics::marker_debug());
    rig.run(5);
    ap::marker_debug stale;
    // Takes away a message left by an earlier test, which would otherwise count as the output of
    // the first step below.
    debug.update(stale);
    for (int i = 0; i < 40; ++i) {
        // True for 3, 10, 17, 24, 31 and 38, so each step with a marker is followed by steps
        // without one, where a repeated debug message would show.
        const bool with_marker = i % 7 == 3;
        if (with_marker) {
            ap::marker m;
            m.id = 1;
            m.pos[2] = 5.0f;
            m.q[0] = 1.0f;
            topics::marker()->publish(m);
        }
        ASSERT_TRUE(rig.step());
        ap::marker_debug got;
        EXPECT_EQ(debug.update(got), with_marker) << "step " << i;
        if (with_marker) {
            EXPECT_EQ(debug.get_timestamp(), rig.feed.now());
            // The Rig published an empty set of definitions, so the marker is reported but there
            // is nothing to learn a bias from.
            EXPECT_EQ(got.gps_bias_ned[0], 0.0f);
        }
    }
}

TEST(AttPosEstimator, NothingIsPublishedWithoutAHeadingSource) {
    Rig rig(estimator_test::at_rest(attitude(0, 0, 0)));
    rig.feed.mag_enabled = false;
    for (int i = 0; i < 20; ++i) {
        EXPECT_FALSE(rig.step());
    }
    rig.feed.mag_enabled = true;
    // One step with the magnetometer is enough: the steps without a heading leave nothing to wait
    // for.
    EXPECT_TRUE(rig.step());
}

TEST(AttPosEstimator, ASilentGyroGroupTimesOutWithItsLine) {
    // No feed runs here, so no sample arrives after the estimator is made, and samples left by
    // earlier tests must not satisfy it.
    AttPosEstimator estimator(*topics::gyro_report_group(), *topics::accel_report_group());
    orvanta::test::ConsoleCapture console;
    EXPECT_FALSE(console.around([&] { return estimator.update(20000); }));
    const std::string text = console.text();
    EXPECT_NE(text.find("att_pos_estimator: GYRO_REPORT topic timeout\n"), std::string::npos) << text;
    EXPECT_FALSE(estimator.update(0)) << "a single attempt finds nothing either";
}

TEST(AttPosEstimatorTask, StepsOnEveryGyroSampleAndStops) {
    SyntheticFeed feed(estimator_test::at_rest(attitude(0, 0, 45)));
    auto task = std::make_unique<orvanta::AttPosEstimatorTask>(*topics::gyro_report_group(),
                                                               *topics::accel_report_group());
    EXPECT_STREQ(task->name, "att_pos_estimator");
    orvanta::Subscription<orvanta::Topic<ap::attitude_position, 1, 0>> reader(topics::attitude_position());
    ap::attitude_position out;
    // Drains an older message, so that the first wait below can only be met by the task's own
    // output.
    reader.update(out);
    task->start(0);
    int published = 0;
    for (int i = 0; i < 20; ++i) {
        feed.step();
        // Waiting for the answer before the next sample keeps feed and task in step; the time
        // limit keeps a stuck task from hanging the test.
        if (reader.wait(out, 5000000)) {
            EXPECT_EQ(reader.get_timestamp(), feed.now());
            ++published;
        }
    }
    EXPECT_EQ(published, 20);
    // The task is waiting for the next sample: one more lets it see the flag.
    task->running = false;
    // The flag has to be cleared before this sample is published, or the task could take the
    // sample and go back to waiting.
    feed.step();
    orvanta::stop_task(*task);
    EXPECT_TRUE(task->finished);
}

}  // namespace
