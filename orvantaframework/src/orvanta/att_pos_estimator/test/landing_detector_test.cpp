/*
 * Feeds the landing detector scripted samples and checks the state and quiet-period start it
 * reports at chosen times. The phases of a case run back to back at 4 ms on a made-up clock, and
 * the output after every update is recorded, then looked up by time. The detector lives through a
 * whole case, so the order of its phases matters. A second test runs the activity filter alone
 * through its first sample, one worked step and a stop with restart.
 */
#include <algorithm>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "orvanta/att_pos_estimator/att_pos_estimator.h"

// The landing detector on scripted filter states, vertical speeds and thrust.

namespace {

using orvanta::AccelActivityFilter;
using orvanta::LandingDetector;

constexpr float kG = 9.80665f;
constexpr int64_t T0 = 100000000;
constexpr int64_t STEP = 4000;

// The three axis filters as the detector reads them: stage-1 specific force
// and activity.
struct Filters {
    AccelActivityFilter f[3];
    Filters(float gravity_error, float activity) {
        // A level vehicle at rest reads minus one g on this axis, so an error of 0 gives -9.80665
        // and 1.5 gives -11.30665.
        f[2].s1 = -(kG + gravity_error);
        f[0].activity = activity;
    }
};

// Inputs held constant for `steps` samples. Sample n, counted over all phases of a case, falls at
// n * 4000 us: 300 steps end at 1196000 and the next phase begins at 1200000.
struct Phase {
    int steps;
    float thrust;
    float vel_down;
    float gravity_error;
    float activity;
    bool v_vel_good;
};

struct Expect {
    int64_t after_us;  // time since T0 at which it is read
    uint8_t state;
    int64_t candidate;  // -1: do not check
};

struct DetectorCase {
    const char* what;
    float land_acc;
    std::vector<Phase> phases;
    std::vector<Expect> expects;
};

const DetectorCase kDetectorCases[] = {
    {"still with thrust 0.1: landing after half the time, on ground after the whole",
     1.0f,
     {{400, 0.1f, 0.0f, 0.0f, 0.0f, true}},
     {{500000, 0, T0}, {504000, 4, T0}, {1000000, 4, T0}, {1004000, 1, T0}}},
    {"thrust 0.2 gives takeoff, a climb over 0.5 m/s in air",
     1.0f,
     {{300, 0.0f, 0.0f, 0.0f, 0.0f, true}, {1, 0.2f, 0.0f, 0.0f, 0.0f, true}, {1, 0.2f, -0.4f, 0.0f, 0.0f, true},
      {1, 0.2f, -0.6f, 0.0f, 0.0f, true}},
     {{1196000, 1, -1}, {1200000, 3, 0}, {1204000, 3, 0}, {1208000, 2, 0}}},
    {"activity between the thresholds keeps the state and the quiet period's start",
     1.0f,
     {{150, 0.0f, 0.0f, 0.0f, 0.0f, true}, {50, 0.0f, 0.0f, 0.0f, 1.5f, true}, {100, 0.0f, 0.0f, 0.0f, 0.0f, true}},
     {{596000, 4, T0}, {796000, 4, T0}, {1004000, 1, T0}}},
    {"gravity error between 1 and 2 m/s² keeps it too; above 2 it is in air",
     1.0f,
     {{150, 0.0f, 0.0f, 0.0f, 0.0f, true}, {10, 0.0f, 0.0f, 1.5f, 0.0f, true}, {1, 0.0f, 0.0f, 2.1f, 0.0f, true}},
     {{636000, 4, T0}, {640000, 2, 0}}},
    {"EST_LAND_ACC is compared squared with the gravity error",
     1.2f,  // limits 1.44 and 2.88
     {{300, 0.0f, 0.0f, 1.3f, 0.0f, true}, {1, 0.0f, 0.0f, 2.5f, 0.0f, true}, {1, 0.0f, 0.0f, 2.9f, 0.0f, true}},
     {{1196000, 1, T0}, {1200000, 1, T0}, {1204000, 2, 0}}},
    {"a vertical speed peak keeps it in air until it decays",
     1.0f,
     {{1, 0.0f, 0.8f, 0.0f, 0.0f, true}, {400, 0.0f, 0.0f, 0.0f, 0.0f, true}},
     {{0, 2, 0}, {300000, 2, -1}, {700000, 4, -1}}},
    {"vertical velocity not good: undefined, the quiet period kept",
     1.0f,
     {{100, 0.0f, 0.0f, 0.0f, 0.0f, true}, {1, 0.0f, 0.0f, 0.0f, 0.0f, false}},
     {{396000, 0, T0}, {400000, 0, T0}}},
};

TEST(LandingDetector, Cases) {
    for (const auto& c : kDetectorCases) {
        SCOPED_TRACE(c.what);
        LandingDetector detector;
        detector.acc2 = c.land_acc * c.land_acc;
        // The square of 0.5 m/s: in the table a climb of 0.4 (0.16) stays in takeoff, one of 0.6
        // (0.36) is in air.
        detector.alt2 = 0.25f;
        detector.thr = 0.2f;
        detector.land_time_us = 1000000;
        detector.peak_decay = 2.0f * 3.14159265f;
        std::vector<std::pair<int64_t, std::pair<uint8_t, int64_t>>> seen;
        int64_t t = T0;
        for (const Phase& phase : c.phases) {
            const Filters filters(phase.gravity_error, phase.activity);
            for (int i = 0; i < phase.steps; ++i) {
                detector.update(t, phase.v_vel_good, phase.vel_down, phase.thrust, 0.5f, filters.f);
                seen.push_back({t - T0, {detector.state, detector.landing_candidate_time}});
                t += STEP;
            }
        }
        for (const Expect& e : c.expects) {
            SCOPED_TRACE(testing::Message() << "at " << e.after_us << " us");
            // Times must match exactly, so an expected time has to be a multiple of STEP within
            // the script. If none matches, the assert below ends the whole test and later cases do
            // not run.
            const auto it = std::find_if(seen.begin(), seen.end(), [&](const auto& s) { return s.first == e.after_us; });
            ASSERT_NE(it, seen.end());
            EXPECT_EQ(it->second.first, e.state);
            if (e.candidate >= 0) {
                EXPECT_EQ(it->second.second, e.candidate);
            }
        }
    }
}

TEST(AccelActivityFilter, StartsFromItsInputAndKeepsActivityAcrossAStop) {
    AccelActivityFilter f;
    f.w1 = 2.0f * 3.14159265f * 5.0f;
    f.w2 = 2.0f * 3.14159265f * 1.0f;
    // Both stages are loaded with the first input; filtering up from 0 would show a jump of 9.8
    // m/s² as activity.
    f.run(-9.8f, T0);
    EXPECT_EQ(f.s1, -9.8f);
    EXPECT_EQ(f.s2, -9.8f);
    EXPECT_EQ(f.activity, 0.0f);
    // The first stage takes the previous sample's input.
    f.run(-7.8f, T0 + STEP);
    EXPECT_FLOAT_EQ(f.s1, -9.8f);
    f.run(-7.8f, T0 + 2 * STEP);
    // One step closes w1 * dt of the gap to the input: 0.1257 * 2.0 = 0.251, so s1 goes from -9.8
    // to about -9.549.
    const float k1 = 2.0f * 3.14159265f * 5.0f * 0.004f;
    EXPECT_NEAR(f.s1, -9.8f + k1 * 2.0f, 1e-5f);
    for (int i = 3; i < 40; ++i) {
        f.run(i % 2 ? -5.0f : -14.0f, T0 + i * STEP);
    }
    const float activity = f.activity;
    EXPECT_GT(activity, 0.1f);
    // A 0.2 s outage: the intake stops the filter; it restarts from the next
    // input and keeps its activity.
    f.stop();
    // The last sample was number 39, so the gap is 51 steps, 204 ms. The exact comparisons below
    // hold only if the stages are reloaded rather than filtered towards -9.0.
    f.run(-9.0f, T0 + 90 * STEP);
    EXPECT_EQ(f.s1, -9.0f);
    EXPECT_EQ(f.s2, -9.0f);
    EXPECT_EQ(f.activity, activity);
}

}  // namespace
