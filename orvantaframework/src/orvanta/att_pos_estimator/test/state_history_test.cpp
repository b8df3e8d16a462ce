/*
 * Checks the ring of past estimator steps and the flags that say which estimates are usable.
 * Lookup cases push entries in time order and ask for the one belonging to a given time; a longer
 * run overfills the ring to check what survives the wrap. The validity cases feed variances step
 * by step into one set of flags, so each expected row depends on the rows before it. That is how
 * the gap between the setting and the dropping thresholds is tested.
 */
#include <cmath>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "orvanta/att_pos_estimator/att_pos_estimator.h"
#include "orvanta/att_pos_estimator/state_history.h"

namespace {

using orvanta::HistoryEntry;
using orvanta::StateHistory;

struct LookupCase {
    const char* what;
    std::vector<int64_t> times;  // pushed in this order
    int64_t t;
    int64_t want;  // time of the entry found; -1 for none
};

// The expected entries follow from counting back from the newest by (newest - t) / average
// spacing, rounded down. For 1000..4000 the spacing is 1000, so t = 2500 gives 1.5, one entry
// back: 3000. With 1000, 1100, 3000, 4000 the spacing is also 1000 and t = 2000 counts two back to
// 1100, although 3000 is no farther off than its neighbours suggest. Times closer than one
// microsecond per entry would give a spacing of 0, so those cases expect the newest.
const LookupCase kLookups[] = {
    {"empty ring", {}, 1000, -1},
    {"one entry, earlier", {5000}, 1000, 5000},
    {"one entry, later", {5000}, 9000, 5000},
    {"later than the newest", {1000, 2000, 3000}, 3500, 3000},
    {"exactly the newest", {1000, 2000, 3000}, 3000, 3000},
    {"exactly a middle entry", {1000, 2000, 3000, 4000}, 2000, 2000},
    {"between entries, truncated towards the newer", {1000, 2000, 3000, 4000}, 2500, 3000},
    {"just after the oldest", {1000, 2000, 3000, 4000}, 1001, 2000},
    {"exactly the oldest", {1000, 2000, 3000, 4000}, 1000, 1000},
    {"older than the oldest, within a spacing", {1000, 2000, 3000, 4000}, 10, 1000},
    {"far older than the oldest", {1000, 2000, 3000, 4000}, -100000, 1000},
    {"uneven spacing counts average spacings back", {1000, 1100, 3000, 4000}, 2000, 1100},
    {"all within count - 1 us", {7000, 7001, 7001}, 6000, 7001},
    {"all at one time", {7000, 7000}, 7000, 7000},
};

TEST(StateHistory, LookupCases) {
    for (const auto& c : kLookups) {
        SCOPED_TRACE(c.what);
        StateHistory history;
        for (const int64_t t : c.times) {
            HistoryEntry e;
            e.time = t;
            history.push(e);
        }
        const HistoryEntry* found = history.lookup(c.t);
        if (c.want < 0) {
            EXPECT_EQ(found, nullptr);
        } else {
            ASSERT_NE(found, nullptr);
            EXPECT_EQ(found->time, c.want);
        }
    }
}

TEST(StateHistory, KeepsTheLast128StepsAcrossTheWrap) {
    StateHistory history;
    EXPECT_TRUE(std::isnan(history.newest().pos.lat)) << "unfilled entries hold no position";
    // 300 pushes pass the end of the 128-entry ring twice. The survivors are steps 300 - 127 = 173
    // to 300.
    for (int64_t k = 1; k <= 300; ++k) {
        HistoryEntry e;
        e.time = 4000 * k;
        e.valid_pos = static_cast<uint8_t>(k & 1);
        history.push(e);
    }
    EXPECT_EQ(history.count(), 128u);
    EXPECT_EQ(history.newest().time, 4000 * 300);
    EXPECT_EQ(history.oldest().time, 4000 * 173);
    EXPECT_EQ(history.lookup(4000 * 250)->time, 4000 * 250);
    // 196001 us before the newest is 49 whole steps of 4000, so the result is step 300 - 49 = 251.
    EXPECT_EQ(history.lookup(4000 * 250 + 3999)->time, 4000 * 251);
    // Step 100 has been overwritten; the count back is limited to the oldest entry still held.
    EXPECT_EQ(history.lookup(4000 * 100)->time, 4000 * 173);
}

// Variances of one step and the flags expected after it.
struct ValidityStep {
    orvanta::StepVariances var;
    uint8_t valid_pos, valid_vel, valid_alt_baro;
};

struct ValidityCase {
    const char* what;
    std::vector<ValidityStep> steps;
};

// Variances: h_pos, v_pos, h_vel, v_vel, alt_baro.
const ValidityCase kValidity[] = {
    {"velocity between the thresholds keeps its flag",
     {
         {{100, 200, 1.5f, 0.4f, 10}, 0, 0, 0},  // h_vel not yet good
         {{100, 200, 0.9f, 0.4f, 10}, 0, 1, 0},
         {{100, 200, 1.9f, 0.4f, 10}, 0, 1, 0},  // kept
         {{100, 200, 2.1f, 0.4f, 10}, 0, 0, 0},  // dropped
         {{100, 200, 1.5f, 0.4f, 10}, 0, 0, 0},  // kept off
         {{100, 200, 0.9f, 0.6f, 10}, 0, 1, 0},  // vertical between 0.5 and 1 stays good
         {{100, 200, 0.9f, 1.1f, 10}, 0, 0, 0},
     }},
    {"position needs 25 and 50 to be set and holds until 50 or 100",
     {
         {{30, 40, 0.5f, 0.2f, 3}, 0, 1, 0},
         {{24, 49, 0.5f, 0.2f, 3}, 1, 1, 0},
         {{49, 99, 0.5f, 0.2f, 3}, 1, 1, 0},
         {{51, 40, 0.5f, 0.2f, 3}, 0, 1, 0},
         {{30, 40, 0.5f, 0.2f, 3}, 0, 1, 0},
         {{20, 40, 0.5f, 0.2f, 3}, 1, 1, 0},
         {{20, 101, 0.5f, 0.2f, 3}, 0, 1, 0},
     }},
    {"position drops with velocity",
     {
         {{10, 10, 0.5f, 0.2f, 1}, 1, 1, 1},
         {{10, 10, 2.5f, 0.2f, 1}, 0, 0, 1},
         {{10, 10, 0.5f, 0.2f, 1}, 1, 1, 1},
     }},
    {"barometric altitude: set below 2, held to 4, needs vertical velocity",
     {
         {{100, 200, 5, 0.2f, 1.9f}, 0, 0, 1},
         {{100, 200, 5, 0.2f, 3.9f}, 0, 0, 1},
         {{100, 200, 5, 0.2f, 4.1f}, 0, 0, 0},
         {{100, 200, 5, 0.2f, 3.0f}, 0, 0, 0},
         {{100, 200, 5, 0.2f, 1.0f}, 0, 0, 1},
         {{100, 200, 5, 1.2f, 1.0f}, 0, 0, 0},
     }},
};

TEST(Validity, HysteresisCases) {
    for (const auto& c : kValidity) {
        SCOPED_TRACE(c.what);
        // Fresh flags for each case, then carried through its steps. A variance between two
        // thresholds keeps the earlier answer: 1.5 for h_vel is not good at first, while 1.9 after
        // 0.9 still is.
        orvanta::Validity v;
        for (size_t k = 0; k < c.steps.size(); ++k) {
            SCOPED_TRACE(k);
            // Horizontal and vertical velocity keep separate memories, and valid_vel needs both.
            // In the first case a vertical variance of 0.6 stays good because 0.4 came before it,
            // so velocity is valid as soon as h_vel falls to 0.9.
            orvanta::update_validity(v, c.steps[k].var, orvanta::ValidityLimits{});
            EXPECT_EQ(v.valid_pos, c.steps[k].valid_pos);
            EXPECT_EQ(v.valid_vel, c.steps[k].valid_vel);
            EXPECT_EQ(v.valid_alt_baro, c.steps[k].valid_alt_baro);
        }
    }
}

}  // namespace
