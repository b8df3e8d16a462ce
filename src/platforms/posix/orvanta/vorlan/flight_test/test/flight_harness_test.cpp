#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orvanta/status_text/status_text.h"
#include "orvanta/vorlan/flight_test/flight_harness.h"

// The harness itself: its clock and order of work, the texts it collects,
// its working directory.

namespace {

using orvanta::flight_test::FlightHarness;

// Periodic work runs, as a task sleeping on the world's clock does, at the
// first step of its time, before the step is made and the stages run.
TEST(FlightHarness, RunsPassesAndPeriodicWorkInTimeOrder) {
    std::vector<std::string> log;
    {
        FlightHarness h;
        EXPECT_EQ(orvanta::time_us(), FlightHarness::START_US);
        h.add_stage([&] { log.push_back("pass " + std::to_string(h.elapsed())); });
        h.add_periodic(10000, [&](int64_t now) { log.push_back("cycle " + std::to_string(now - FlightHarness::START_US)); });
        h.add_periodic(6000, [&](int64_t now) { log.push_back("six " + std::to_string(now - FlightHarness::START_US)); });
        h.run_for(13000);
        EXPECT_EQ(orvanta::time_us(), h.now());
    }
    const std::vector<std::string> want = {"cycle 0",   "six 0",       "pass 0",    "pass 4000", "six 8000",
                                           "pass 8000", "cycle 12000", "six 12000", "pass 12000"};
    EXPECT_EQ(log, want);
    EXPECT_NE(orvanta::time_us(), FlightHarness::START_US + 12000) << "the process clock is back";
}

TEST(FlightHarness, CollectsEveryStatusTextInOrder) {
    FlightHarness h;
    h.add_stage([&] {
        if (h.elapsed() == 8000) {
            for (int i = 0; i < 6; ++i) {
                orvanta::status_textf(orvanta::SEVERITY_INFO, "text %i", i);
            }
        }
    });
    h.run_for(20000);
    const std::vector<std::string> want = {"text 0", "text 1", "text 2", "text 3", "text 4", "text 5"};
    EXPECT_EQ(h.status_texts(), want);
}

TEST(FlightHarness, WorksInAFreshDirectoryAndRemovesIt) {
    std::string directory;
    {
        FlightHarness h;
        directory = h.working_directory();
        ASSERT_FALSE(directory.empty());
        EXPECT_EQ(std::filesystem::current_path().string(), directory);
        EXPECT_TRUE(std::filesystem::is_empty(directory));
        std::ofstream("params.txt") << "written by a test\n";
    }
    EXPECT_FALSE(std::filesystem::exists(directory));
    EXPECT_NE(std::filesystem::current_path().string(), directory);
}

}  // namespace
