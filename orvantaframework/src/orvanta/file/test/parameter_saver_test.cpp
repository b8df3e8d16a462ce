#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "counting_storage.h"
#include "orvanta/file/parameter_file_storage.h"
#include "orvanta/file/parameter_saver.h"
#include "orvanta/tasks/tasks.h"
#include "parameters_file_fixture.h"

namespace {

using orvanta::Parameter;
using orvanta::ParameterFileStorage;
using orvanta::ParameterSaver;
using orvanta::parameter_list;
using orvanta::test::CountingStorage;

// The announcement topic is process-wide and keeps its last message, so each
// test announces before it starts a saver: the saver's first pass then finds
// exactly one announcement, whatever earlier tests left.
using ParameterSaverTest = orvanta::test::ParametersFileFixture;

// Announces a change and starts the saver; returns once it has saved.
void announce_and_start(ParameterSaver& saver, CountingStorage& storage) {
    parameter_list()->notify(false);
    saver.start();
    storage.wait_for_saves(1);
}

TEST_F(ParameterSaverTest, EachAnnouncementLeadsToOneSave) {
    CountingStorage storage;
    parameter_list()->set_storage(&storage);
    ParameterSaver saver(1000);

    testing::internal::CaptureStdout();
    announce_and_start(saver, storage);
    parameter_list()->notify(true);
    storage.wait_for_saves(2);
    orvanta::stop_all_tasks();
    const std::string out = testing::internal::GetCapturedStdout();

    EXPECT_EQ(storage.saves(), 2);
    EXPECT_TRUE(saver.finished);
    EXPECT_EQ(out, "parameters: save\nparameters: save\n");
}

TEST_F(ParameterSaverTest, AFailedSaveIsReported) {
    CountingStorage storage(nullptr, -1);
    parameter_list()->set_storage(&storage);
    ParameterSaver saver(1000);

    testing::internal::CaptureStdout();
    announce_and_start(saver, storage);
    orvanta::stop_all_tasks();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "parameters: save\nparameters: ERROR saving\n");
}

TEST_F(ParameterSaverTest, StopsWhileWaiting) {
    CountingStorage storage;
    parameter_list()->set_storage(&storage);
    ParameterSaver saver(1000);
    // Catch up with any earlier announcement, so the saver has nothing to do.
    saver.subscription.update(saver.message);

    saver.start();
    orvanta::stop_all_tasks();
    EXPECT_TRUE(saver.finished);
    EXPECT_EQ(storage.saves(), 0);
}

TEST_F(ParameterSaverTest, AChangeAnnouncedWhileStoppingIsStillSaved) {
    CountingStorage storage;
    parameter_list()->set_storage(&storage);
    ParameterSaver saver(1000);
    parameter_list()->notify(false);

    // Run as a stopped task's last pass: the loop does not run, the pending
    // announcement is still saved.
    saver.running = false;
    testing::internal::CaptureStdout();
    saver.run();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "parameters: save\n");
    EXPECT_EQ(storage.saves(), 1);
}

TEST_F(ParameterSaverTest, StartUpRewritesTheFileAtOnce) {
    Parameter<int32_t> utc("UTC_TIME_FROM_UTM", 0);
    Parameter<float> gain("T_GAIN", 1.5f);
    Parameter<double> offset("T_OFFSET", 0.25);
    write("params.txt", "T_GAIN\t1\t3.25\nNO_LONGER_THERE\t0\t7\n");

    ParameterFileStorage file("parameters", path.c_str());
    CountingStorage storage(&file);
    parameter_list()->set_storage(&storage);
    ParameterSaver saver(1000);

    testing::internal::CaptureStdout();
    ASSERT_EQ(parameter_list()->load(), 0);
    saver.start();
    storage.wait_for_saves(1);
    orvanta::stop_all_tasks();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "parameters: set: T_GAIN = 3.250000\nparameters: WARNING: " + path +
                  ": line 2: no parameter is named NO_LONGER_THERE; the line stays in the file\nparameters: save\n");

    // The file's lines where they were, a name no parameter has among them,
    // then the parameters it did not give.
    EXPECT_EQ(read("params.txt"),
              "T_GAIN\t1\t3.250000\nNO_LONGER_THERE\t0\t7\nUTC_TIME_FROM_UTM\t0\t0\nT_OFFSET\t2\t0.250000\n");
    EXPECT_EQ(names(), std::vector<std::string>{"params.txt"});
}

// Values change on this thread while the saver writes them on its own; after
// the last change is announced and the saver stopped, the file holds the
// final values. Run under ThreadSanitizer, this shows the values are shared
// safely.
TEST_F(ParameterSaverTest, ValuesChangedWhileSavingEndUpInTheFile) {
    Parameter<int32_t> count("T_COUNT", 0);
    Parameter<float> gain("T_GAIN", 0.0f);
    Parameter<double> offset("T_OFFSET", 0.0);
    ParameterFileStorage file("parameters", path.c_str());
    CountingStorage storage(&file);
    parameter_list()->set_storage(&storage);
    ParameterSaver saver(1000);

    testing::internal::CaptureStdout();
    announce_and_start(saver, storage);
    for (int32_t i = 1; i <= 200; ++i) {
        count.set(i);
        gain.set(static_cast<float>(i) * 0.5f);
        offset.set(-static_cast<double>(i));
        parameter_list()->notify(false);
    }
    orvanta::stop_all_tasks();
    testing::internal::GetCapturedStdout();

    EXPECT_GE(storage.saves(), 2);
    EXPECT_EQ(read("params.txt"), "T_COUNT\t0\t200\nT_GAIN\t1\t100.000000\nT_OFFSET\t2\t-200.000000\n");
}

}  // namespace
