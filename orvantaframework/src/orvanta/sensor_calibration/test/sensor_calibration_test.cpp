/*
 * Publishes scripted reports from test sensors, runs one update per cycle and compares the result,
 * the status record and the issued status texts. The report groups and the status text topic are
 * reached through global accessors, so the fixture first skips texts that are already there. Each
 * call of texts() then returns only what was issued since the previous call, which makes the order
 * of these calls part of the checks.
 */
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orvanta/framework_topics/framework_topics.h"
#include "orvanta/sensor_calibration/sensor_calibration.h"
#include "orvanta/status_text/status_text.h"
#include "orvanta/vehicle_topics/vehicle_topics.h"

// The supervision driven as the commander drives it, with test sensor
// instances in the report groups publishing scripted calibration reports.

namespace orvanta {
namespace {

using Progress = SensorCalibration::Progress;

// This and the next value are markers for publish_step(), chosen above the steps that the scripts
// use; neither is ever published as a step.
constexpr int NO_MESSAGE = 100;  // the member has published nothing
constexpr int SHORT = 101;       // a 13-byte report

using GyroMember = Topic<msgs::autopilot::gyro_report, 1, 0>;
using MagMember = Topic<msgs::autopilot::mag_report, 1, 0>;

// Publishes one report with the given step, or carries out one of the two markers. A negative step
// also sets the calibrated flag.
template <typename T>
void publish_step(Topic<T, 1, 0>& member, int step) {
    if (step == NO_MESSAGE) {
        return;
    }
    if (step == SHORT) {
        // All zero, so if such a report were accepted its step would read as 0 and keep the
        // calibration running. The cases below can therefore tell whether it was skipped.
        const uint8_t bytes[13] = {};
        {
            // The raw update is made with the member's mutex held; publish() below is called
            // without it.
            std::lock_guard<Mutex> lock(member.mutex);
            member.put_raw_update(ConstSlice<uint8_t>{bytes, sizeof(bytes)}, 1);
        }
        return;
    }
    T report{};
    report.calibration_report.calibrated = static_cast<uint8_t>(step < 0 ? 1 : 0);
    report.calibration_report.calibration_step = static_cast<int8_t>(step);
    member.publish(report, 1);
}

class SensorCalibrationTest : public ::testing::Test {
protected:
    // Moves the reader to the topic's latest revision, so that texts issued by earlier tests do
    // not show up in this one.
    SensorCalibrationTest() {
        auto* topic = topics::status_text();
        std::lock_guard<Mutex> lock(topic->mutex);
        text_sub.get_last_revision() = topic->get_last_revision();
    }

    // Drains the reader and returns the texts in the order read, checking that each has info
    // severity. Calling it without using the result discards what is pending.
    std::vector<std::string> texts() {
        std::vector<std::string> r;
        msgs::autopilot::status_text text;
        while (text_sub.update(text)) {
            EXPECT_EQ(text.severity, SEVERITY_INFO) << text.text;
            r.emplace_back(text.text);
        }
        return r;
    }

    msgs::autopilot::system_status status{};
    SensorCalibration calibration;
    Subscription<Topic<msgs::autopilot::status_text, topics::STATUS_TEXT_DEPTH, 0>> text_sub{topics::status_text(), true};
};

TEST(SensorTypeName, Cases) {
    const struct {
        uint8_t type;
        const char* name;
    } cases[] = {{1, "gyro"}, {2, "accel"}, {3, "mag"}, {0, "<unknown sensor>"}, {4, "<unknown sensor>"},
                 {255, "<unknown sensor>"}};
    for (const auto& c : cases) {
        // The cast prints a number on failure; a uint8_t would be streamed as a character.
        EXPECT_STREQ(SensorCalibration::get_sensor_type_str(c.type), c.name) << int(c.type);
    }
}

TEST_F(SensorCalibrationTest, StartSetsTheProgressAndReplacesARunningOne) {
    SensorCalibration::start(status, 1, -1);
    EXPECT_EQ(texts(), std::vector<std::string>{"gyro calibration started"});
    EXPECT_EQ(status.calibration_sensor_type, 1);
    EXPECT_EQ(status.calibration_sensor_id, -1);
    EXPECT_EQ(status.calibration_step, 1);

    // Pretends that the running calibration has advanced, so that the second start must visibly
    // put the step back to 1.
    status.calibration_step = 3;
    SensorCalibration::start(status, 3, 1);
    EXPECT_EQ(texts(), std::vector<std::string>{"mag calibration started"});
    EXPECT_EQ(status.calibration_sensor_type, 3);
    EXPECT_EQ(status.calibration_sensor_id, 1);
    EXPECT_EQ(status.calibration_step, 1);
}

// One cycle of the commander's step 5 per entry of `cycles`: the steps the
// gyro members with ids 0 and 1 report before it, what it found, the step
// after it and the texts it issued.
struct Cycle {
    // A step, or one of the two markers; the same holds for the second member.
    int gyro0;
    int gyro1;
    Progress want;
    int want_step;
    std::vector<std::string> want_texts;
};

// A calibration to start and the cycles that follow it. The cycles build on each other: the status
// left by one is the starting point of the next.
struct ProgressCase {
    const char* name;
    uint8_t type;
    // A negative id takes in both gyro members; otherwise only the member with this id counts.
    int8_t id;
    std::vector<Cycle> cycles;
};

const char* const FINISHED = "gyro calibration finished";

// The lowest step of at least 1 among the busy members decides: 2 and 3 raise the step from 1 to
// 2, and the same reports again change nothing. Step 0 marks a member as busy but is left out of
// the minimum, so 0 and 4 raise to 4. When no selected member reports a step of 0 or more, the
// calibration ends, also if none was found at all.
const ProgressCase PROGRESS_CASES[] = {
    {"steps 2 and 3 raise to 2, once",
     1,
     -1,
     {{2, 3, Progress::PROGRESS_STEP_RAISED, 2, {"gyro calibration step: 2"}},
      {2, 3, Progress::PROGRESS_NONE, 2, {}},
      {3, 3, Progress::PROGRESS_STEP_RAISED, 3, {"gyro calibration step: 3"}},
      {-1, -1, Progress::PROGRESS_FINISHED, 0, {FINISHED}}}},
    {"step 0 keeps it running without raising",
     1,
     -1,
     {{0, 0, Progress::PROGRESS_NONE, 1, {}},
      {0, -1, Progress::PROGRESS_NONE, 1, {}},
      {0, 4, Progress::PROGRESS_STEP_RAISED, 4, {"gyro calibration step: 4"}}}},
    // Without the reset of the read positions the second cycle would find
    // nothing new and finish.
    {"members are read afresh each cycle",
     1,
     -1,
     {{0, -1, Progress::PROGRESS_NONE, 1, {}},
      {NO_MESSAGE, NO_MESSAGE, Progress::PROGRESS_NONE, 1, {}},
      {-1, NO_MESSAGE, Progress::PROGRESS_FINISHED, 0, {FINISHED}}}},
    {"-1 counts as done", 1, -1, {{-1, -1, Progress::PROGRESS_FINISHED, 0, {FINISHED}}}},
    {"a lower step does not lower it",
     1,
     -1,
     {{3, 3, Progress::PROGRESS_STEP_RAISED, 3, {"gyro calibration step: 3"}},
      {2, 3, Progress::PROGRESS_NONE, 3, {}}}},
    {"only the member with the id", 1, 1, {{0, -1, Progress::PROGRESS_FINISHED, 0, {FINISHED}}}},
    {"the member with the id raises the step",
     1,
     0,
     {{5, -1, Progress::PROGRESS_STEP_RAISED, 5, {"gyro calibration step: 5"}}}},
    {"an id of no member finishes at once", 1, 7, {{0, 0, Progress::PROGRESS_FINISHED, 0, {FINISHED}}}},
    {"a group without members finishes at once",
     2,
     -1,
     {{0, 0, Progress::PROGRESS_FINISHED, 0, {"accel calibration finished"}}}},
    {"short reports and silent members are skipped",
     1,
     -1,
     {{SHORT, NO_MESSAGE, Progress::PROGRESS_FINISHED, 0, {FINISHED}}}},
    {"a short report is not a step", 1, -1, {{SHORT, 0, Progress::PROGRESS_NONE, 1, {}}}},
};

TEST_F(SensorCalibrationTest, ProgressFromTheMembersReports) {
    for (const ProgressCase& c : PROGRESS_CASES) {
        SCOPED_TRACE(c.name);
        // Created anew for each case, so that a case is not fed by the last reports of the one
        // before.
        GyroMember gyro0(*topics::gyro_report_group(), 0, 0);
        GyroMember gyro1(*topics::gyro_report_group(), 1, 1);
        // Overwrites all three progress fields, so a case that ends with its calibration still
        // running does not affect the next.
        SensorCalibration::start(status, c.type, c.id);
        // Discards the "started" text, which would otherwise appear in the first cycle's
        // comparison.
        texts();
        for (size_t i = 0; i < c.cycles.size(); ++i) {
            SCOPED_TRACE(testing::Message() << "cycle " << i);
            const Cycle& cycle = c.cycles[i];
            publish_step(gyro0, cycle.gyro0);
            publish_step(gyro1, cycle.gyro1);
            EXPECT_EQ(calibration.update(status), cycle.want);
            EXPECT_EQ(status.calibration_step, cycle.want_step);
            EXPECT_EQ(texts(), cycle.want_texts);
            // Finishing clears the type and the id along with the step; any other outcome must
            // leave both as they were started.
            if (cycle.want == Progress::PROGRESS_FINISHED) {
                EXPECT_EQ(status.calibration_sensor_type, 0);
                EXPECT_EQ(status.calibration_sensor_id, 0);
            } else {
                EXPECT_EQ(status.calibration_sensor_type, c.type);
                EXPECT_EQ(status.calibration_sensor_id, c.id);
            }
        }
    }
}

// Each group acts only for its own type; the others leave a running
// calibration alone.
TEST_F(SensorCalibrationTest, OnlyTheGroupOfTheTypeActs) {
    GyroMember gyro(*topics::gyro_report_group(), 0, 0);
    MagMember mag(*topics::mag_report_group(), 0, 0);
    // The gyro reports that it is done. If its group acted on a mag calibration, the update would
    // finish instead of raising the step to 2.
    publish_step(gyro, -1);
    publish_step(mag, 2);
    SensorCalibration::start(status, 3, -1);
    texts();
    EXPECT_EQ(calibration.update(status), Progress::PROGRESS_STEP_RAISED);
    EXPECT_EQ(texts(), std::vector<std::string>{"mag calibration step: 2"});
    EXPECT_EQ(status.calibration_sensor_type, 3);

    // The gyro's report stays as it was; only the mag's own -1 ends the calibration.
    publish_step(mag, -1);
    EXPECT_EQ(calibration.update(status), Progress::PROGRESS_FINISHED);
    EXPECT_EQ(texts(), std::vector<std::string>{"mag calibration finished"});

    // Nothing runs: nothing is read, nothing is said.
    EXPECT_EQ(calibration.update(status), Progress::PROGRESS_NONE);
    // The step is 0 again, so each group returns before touching its reader, and no second
    // "finished" text may appear.
    EXPECT_TRUE(texts().empty());
}

}  // namespace
}  // namespace orvanta
