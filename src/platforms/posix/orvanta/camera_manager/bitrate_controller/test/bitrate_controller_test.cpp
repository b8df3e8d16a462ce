// The controller against its own arithmetic, step by step, with an encoder
// object that records every bitrate it is given.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "orvanta/camera_manager/bitrate_controller/bitrate_controller.h"

namespace {

using orvanta::camera_manager::BitrateController;
using orvanta::camera_manager::VideoEncoderObject;

// Keeps the bitrates in call order; entry 0 comes from the controller's constructor.
struct RecordingEncoder : VideoEncoderObject {
    std::vector<uint32_t> set;
    void set_bitrate(uint32_t bitrate) override { set.push_back(bitrate); }
};

// The values are filled in by position, so the argument order has to match the field order of
// Config.
BitrateController::Config config(double min_i, double max_i, double k_inc, double k_dec, double k_missing,
                                  uint32_t lo = 500000, uint32_t hi = 5000000) {
    return BitrateController::Config{min_i, max_i, k_inc, k_dec, k_missing, lo, hi};
}

TEST(BitrateController, ConstructionAppliesTheMinimum) {
    auto encoder = std::make_shared<RecordingEncoder>();
    BitrateController c(encoder, config(0.1, 0.1, 0.1, 0.2, 0.5, 700000, 900000));
    // Comparing the whole vector also shows that construction calls the encoder exactly once.
    EXPECT_EQ(encoder->set, std::vector<uint32_t>{700000});
    EXPECT_EQ(c.bitrate(), 700000.0);
    // The minimum starts high and the maximum at zero, so a first roundtrip between the two
    // replaces both.
    EXPECT_EQ(c.roundtrip_min(), 1000000.0);
    EXPECT_EQ(c.roundtrip_max(), 0.0);
}

BitrateController::Config default_limits() { return BitrateController::Config{}; }

TEST(BitrateController, DefaultLimits) {
    EXPECT_EQ(default_limits().bitrate_min, 500000u);
    EXPECT_EQ(default_limits().bitrate_max, 5000000u);
}

// One step: an acknowledgement (t >= 0) or a retransmission cut (t < 0) of a
// frame of n fragments, and what the controller holds afterwards.
struct Step {
    double t;
    double n;
    double m;
    double M;
    double bitrate;
};

struct ControllerCase {
    const char* name;
    BitrateController::Config cfg;
    // Run in order on one controller, so each expectation builds on the state the step before it
    // left.
    std::vector<Step> steps;
};

TEST(BitrateController, Cases) {
    // Worked by hand from the update rules. Minimum rising: 1000 + 0.5 * min(2000, 1000) / 4 =
    // 1125. Maximum falling: 8000 + (4000 - 8000) * 0.5 / 2 = 7000. Clamped at the minimum: a
    // spread of 5 gives the factor 1 - 4 * 10 = -39, so the negative product is raised to 500000.
    // Cut: 1 - 0.5 / 2 = 0.75 takes 1000000 to 750000 and then to 562500.
    const ControllerCase kCases[] = {
        {"first acknowledgement raises by 10 percent",
         config(0.1, 0.1, 0.1, 0.2, 0.5),
         {{40000, 1, 40000, 40000, 550000}}},
        {"a roundtrip four times the minimum triples it, not more",
         config(1.0, 0.1, 0.0, 0.0, 0.5),
         {{1000, 1, 1000, 1000, 500000}, {4000, 1, 3000, 4000, 500000}}},
        {"a spread of two gives c = 0.9",
         config(0.0, 0.0, 0.1, 0.2, 0.5, 100000, 10000000),
         {{2000, 1, 2000, 2000, 110000}, {2000, 1, 2000, 2000, 121000}, {1000, 1, 1000, 2000, 108900}}},
        {"the maximum follows smaller roundtrips by max_i / n",
         config(0.0, 0.5, 0.0, 0.0, 0.5),
         {{8000, 1, 8000, 8000, 500000}, {4000, 2, 4000, 7000, 500000}}},
        {"the minimum follows larger roundtrips by min_i / n",
         config(0.5, 0.0, 0.0, 0.0, 0.5),
         {{1000, 1, 1000, 1000, 500000}, {2000, 4, 1125, 2000, 500000}}},
        {"clamped exactly at the maximum",
         config(0.1, 0.1, 5.0, 0.0, 0.5, 500000, 600000),
         {{40000, 1, 40000, 40000, 600000}}},
        {"clamped exactly at the minimum",
         config(0.0, 0.0, 0.0, 10.0, 0.5, 500000, 600000),
         {{1000, 1, 1000, 1000, 500000}, {5000, 1, 1000, 5000, 500000}}},
        {"a cut multiplies by 1 - k_missing / n",
         config(0.1, 0.1, 1.0, 0.0, 0.5, 500000, 5000000),
         {{40000, 1, 40000, 40000, 1000000}, {-1, 2, 40000, 40000, 750000}, {-1, 2, 40000, 40000, 562500}}},
        {"equal limits fix the bitrate",
         config(0.1, 0.1, 1.0, 0.0, 0.9, 800000, 800000),
         {{40000, 1, 40000, 40000, 800000}, {-1, 1, 40000, 40000, 800000}, {90000, 3, 40000 + 5000.0 / 3, 90000, 800000}}},
        {"a 0 us roundtrip keeps the minimum at 1 us",
         config(0.1, 0.1, 0.1, 0.0, 0.5),
         {{0, 1, 1, 0, 550000}}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        auto encoder = std::make_shared<RecordingEncoder>();
        BitrateController ctl(encoder, c.cfg);
        for (size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE(i);
            const Step& s = c.steps[i];
            // Zero counts as an acknowledgement, which lets the 0 us case reach acknowledged.
            if (s.t >= 0) {
                ctl.acknowledged(s.t, s.n);
            } else {
                ctl.retransmission_cut(s.n);
            }
            EXPECT_DOUBLE_EQ(ctl.roundtrip_min(), s.m);
            EXPECT_DOUBLE_EQ(ctl.roundtrip_max(), s.M);
            // The products pick up floating-point rounding from step to step, hence a tolerance
            // instead of equality.
            EXPECT_NEAR(ctl.bitrate(), s.bitrate, 1e-6);
            // One entry from construction plus one per step: the encoder is called on every
            // feedback, even when the clamped bitrate has not changed.
            ASSERT_EQ(encoder->set.size(), i + 2);
            EXPECT_EQ(encoder->set.back(), static_cast<uint32_t>(ctl.bitrate()));
        }
    }
}

// The encoder gets the bitrate truncated toward zero.
TEST(BitrateController, AppliesTheTruncatedBitrate) {
    auto encoder = std::make_shared<RecordingEncoder>();
    // With the other gains at zero the acknowledgement has the factor 1. The cut then asks for
    // 500000 * 2 / 3 = 333333.3, which the clamp raises back to 500000.
    BitrateController ctl(encoder, config(0.0, 0.0, 0.0, 0.0, 1.0 / 3.0, 500000, 5000000));
    ctl.acknowledged(1000, 1);
    ctl.retransmission_cut(1);  // never below the minimum
    EXPECT_EQ(encoder->set.back(), 500000u);
    // Shares the recorder with the first controller, and its constructor appends another 500000
    // before the value under test. Rounding to nearest would give 500002 instead of 500001.
    BitrateController up(encoder, config(0.0, 0.0, 0.0000037, 0.0, 0.0, 500000, 5000000));
    up.acknowledged(1000, 1);  // 500000 * 1.0000037 = 500001.85
    EXPECT_EQ(encoder->set.back(), 500001u);
}

// The acknowledgement's line goes to the process's default logger at trace
// level; a cut logs nothing.
TEST(BitrateController, LogsEachAcknowledgementAtTraceLevel) {
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(8);
    // Level and message only, so that the text holds no time or logger name and can be compared
    // exactly.
    sink->set_pattern("%l %v");
    auto previous = spdlog::default_logger();
    auto logger = std::make_shared<spdlog::logger>("bitrate_test", sink);
    // A new spdlog logger starts at info level and would drop the trace line.
    logger->set_level(spdlog::level::trace);
    spdlog::set_default_logger(logger);
    auto encoder = std::make_shared<RecordingEncoder>();
    BitrateController ctl(encoder, config(0.1, 0.1, 0.1, 0.2, 0.5));
    ctl.acknowledged(40000, 1);
    // Had the cut logged anything, the sink, with room for eight entries, would return a second
    // string below.
    ctl.retransmission_cut(2);
    // The default logger is shared by the whole process, so the previous one goes back before
    // later tests run.
    spdlog::set_default_logger(previous);
    EXPECT_EQ(sink->last_formatted(),
              (std::vector<std::string>{"trace bitrate=550.0kbit/s roundtrip_last/min/max=40.0/40.0/40.0ms "
                                        "change_rate=1.1000 frags_num=1\n"}));
}

TEST(BitrateControllerDeathTest, MaximumBelowMinimumEndsTheProgram) {
    // Runs the statement in a freshly started copy of the test program instead of a plain fork, so
    // threads already running here do not matter.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto construct = [] {
        // The default logger writes to standard output; the death test reads
        // standard error.
        spdlog::set_default_logger(spdlog::stderr_logger_st("stderr"));
        // Limits that differ by just 1 show that the check has no tolerance; equal limits are
        // accepted by the table above.
        BitrateController(std::make_shared<RecordingEncoder>(), config(0, 0, 0, 0, 0, 600000, 599999));
    };
    // Checks both the exit status and the logged line; the bracketed level comes from spdlog's
    // default pattern.
    EXPECT_EXIT(construct(), testing::ExitedWithCode(1), "\\[critical\\] Min bitrate is larger than max bitrate!");
}

}  // namespace
