/*
 * Checks the clock offset arithmetic and the GPIO file writes. The filter tests feed an old offset
 * and a pair of local and vehicle times to filter_time_offset, then check how the resulting
 * fractional offset becomes whole microseconds in camera_time_offset and blink_at_time. The GPIO
 * tests run against a temporary directory in place of the sysfs tree and read back the files the
 * object leaves there.
 */
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "support/log_capture.h"
#include "orvanta/sensorbay_app/time_sync/blinker.h"
#include "orvanta/sensorbay_app/time_sync/gpio.h"

namespace orvanta::sensorbay_app {
namespace {

using LogCapture = orvanta::test::LogCapture;

// `offset` is the filter's previous result and `want` its next one; the raw difference is local
// minus vehicle.
struct FilterCase {
    const char* name;
    double offset;
    int64_t local;
    int64_t vehicle;
    double want;
};

TEST(TimeOffsetFilter, Cases) {
    constexpr int64_t kLocal = 5000000000;
    // The step is the raw difference minus the old offset. In "+100" it is 350 - 250 = 100, and a
    // gain of about 0.02 adds 2; in "-100" it is 150 - 250, and the larger gain of about 0.05 for
    // negative steps takes off 5. A step beyond 1000000 either way replaces the offset: 1000011 -
    // 10 = 1000001 gives 1000011.
    const FilterCase cases[] = {
        {"first message, raw difference beyond 1 s: taken whole", 0.0, kLocal, 1000, static_cast<double>(kLocal - 1000)},
        {"a negative jump", 0.0, 1000, 3000000, -2999000.0},
        {"exactly 1 000 000 is filtered", 0.0, kLocal, kLocal - 1000000, 1000000 * 0.019999999552965164},
        {"-1 000 000 is filtered too", 0.0, kLocal, kLocal + 1000000, -1000000 * 0.05000000074505806},
        {"+100", 250.0, kLocal, kLocal - 350, 250.0 + 1.9999999552965164},
        {"-100", 250.0, kLocal, kLocal - 150, 250.0 - 5.000000074505806},
        {"0", 250.0, kLocal, kLocal - 250, 250.0},
        {"1 000 001 jumps", 10.0, kLocal, kLocal - 1000011, 1000011.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_DOUBLE_EQ(filter_time_offset(c.offset, c.local, c.vehicle), c.want);
    }
    // The gains are the single-precision constants widened.
    EXPECT_EQ(filter_time_offset(0.0, 100, 0), 100 * static_cast<double>(0.02f));
}

TEST(TimeOffsetFilter, RoundingAndTruncation) {
    struct Case {
        double offset;
        int64_t camera;
        int64_t subtracted;  // by blink_at
    };
    // The camera offset rounds halves away from zero while the blink time truncates towards zero,
    // so -2.5 gives -3 for one and -2 for the other.
    const Case cases[] = {{2.5, 3, 2}, {-2.5, -3, -2}, {2.4, 2, 2}, {-0.6, -1, 0}, {1000000.5, 1000001, 1000000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offset);
        EXPECT_EQ(camera_time_offset(c.offset), c.camera);
        EXPECT_EQ(blink_at_time(10000000, c.offset, 0), 10000000 - c.subtracted);
        EXPECT_EQ(blink_at_time(10000000, c.offset, 1500), 10000000 - c.subtracted + 1500);
    }
}

// A vehicle time from the wire may lie anywhere in 64 bits: the filter and
// the offsets derived from it stay defined and end at the type's limits.
TEST(TimeOffsetFilter, ClocksFarApartStayWithinRange) {
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    // 1000000000 - kMin does not fit in 64 bits, so the expected difference is worked out in
    // double.
    EXPECT_DOUBLE_EQ(filter_time_offset(0.0, 1000000000, kMin), 1e9 + 9223372036854775808.0);
    EXPECT_DOUBLE_EQ(filter_time_offset(0.0, -5, kMax), -5.0 - 9223372036854775807.0);
    EXPECT_DOUBLE_EQ(filter_time_offset(-1e19, 0, kMax), -9223372036854775807.0);

    EXPECT_EQ(camera_time_offset(1e19), kMax);
    EXPECT_EQ(camera_time_offset(-1e19), kMin);
    // 2^63 is one past kMax, and also the double that kMax itself rounds to, so a plain cast here
    // would be undefined.
    EXPECT_EQ(camera_time_offset(9223372036854775808.0), kMax);
    EXPECT_EQ(blink_at_time(10000000, -1e19, 0), kMax);
    EXPECT_EQ(blink_at_time(10000000, 1e19, 0), kMin);
    // The offset itself is small here; it is the sum, kMax - 5 + 100, that passes the limit.
    EXPECT_EQ(blink_at_time(kMax - 5, -100.0, 0), kMax);
    EXPECT_EQ(blink_at_time(kMin + 5, 100.0, -100), kMin);
}

class GpioTest : public orvanta::test::TempDir {};

TEST_F(GpioTest, ExportLevelsUnexport) {
    // Opening an entry creates a missing file but not a missing directory, so the line's directory
    // must exist first.
    std::filesystem::create_directories(at("gpio17"));
    {
        drivers::GPIO gpio(17, dir);
        EXPECT_EQ(read("export"), "17");
        gpio.set(true);
        EXPECT_EQ(read("gpio17/value"), "1");
        gpio.set(false);
        EXPECT_EQ(read("gpio17/value"), "0");
        EXPECT_FALSE(std::filesystem::exists(at("unexport")));
    }
    EXPECT_EQ(read("unexport"), "17");
}

TEST_F(GpioTest, NoLineWritesNothing) {
    {
        drivers::GPIO gpio(-1, dir);
        gpio.set(true);
    }
    // Looked at after the object is gone, so the destructor's unexport is covered too.
    EXPECT_TRUE(names().empty());
}

TEST_F(GpioTest, AnEntryThatCannotBeWrittenIsLoggedOnce) {
    LogCapture log;
    // No gpio9/ directory: the line's entries cannot be opened.
    drivers::GPIO gpio(9, dir);
    EXPECT_EQ(gpio.sysfs_write_string(gpio.entry("value"), "1"), -1);
    // Both calls fail on the path already logged above, so neither adds a line.
    gpio.set(true);
    gpio.set(false);
    EXPECT_EQ(gpio.sysfs_write_string("export", "9"), 0);
    EXPECT_EQ(log.count_containing("error: GPIO: Failed to write " + dir + "/gpio9/value: "), 1u);
    EXPECT_EQ(log.lines().size(), 1u);
}

}  // namespace
}  // namespace orvanta::sensorbay_app
