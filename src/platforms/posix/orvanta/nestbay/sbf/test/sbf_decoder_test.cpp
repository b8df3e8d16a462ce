/*
 * Checks the four block decoders on their own, with no port or task: each test builds a body from
 * field values, passes it to a static SBF function and compares the report it fills. One report is
 * often handed through several calls. Values marked as unusable have to come out as NaN or a
 * substitute without counting as errors, while a body that is too short has to be refused and
 * counted.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "orvanta/nestbay/sbf/sbf.h"
#include "orvanta/nestbay/sbf/test/sbf_blocks.h"

namespace orvanta::drivers {
namespace {

using msgs::autopilot::gnss_report;
using namespace sbf_test;

// Borrows the vector's memory: for a temporary body the slice lasts only until the full expression
// of the call ends.
ConstSlice<uint8_t> view(const Bytes& b) { return {b.data(), b.size()}; }

TEST(SbfDecoders, ModeToFix) {
    // The last two cases set higher bits that must be ignored: 0x44 reads as 4 and 0x10 as 0.
    const std::pair<uint8_t, uint8_t> cases[] = {{1, 3}, {3, 3}, {10, 3}, {2, 4}, {6, 4}, {4, 6},  {7, 6},
                                                 {5, 5}, {8, 5}, {0, 0},  {9, 0},  {0x44, 6}, {0x10, 0}};
    for (const auto& [mode, fix] : cases) {
        SCOPED_TRACE(int(mode));
        PvtFields f;
        f.mode = mode;
        PerfCount errors;
        gnss_report r{};
        r.lat = 99;
        EXPECT_TRUE(SBF::get_pvt_geo(view(pvt_body(f)), errors, r, 1'000'000'000));
        EXPECT_EQ(r.fix, fix);
        EXPECT_EQ(r.corr_protocols, 2);
        // Without a fix the whole report is cleared.
        EXPECT_EQ(r.lat, fix == 0 ? 0.0 : 0.8 * 57.29577951308232);
        EXPECT_EQ(errors.count, 0);
    }
}

TEST(SbfDecoders, PositionFields) {
    PvtFields f;
    f.error = 3;
    PerfCount errors;
    gnss_report r{};
    const int64_t now = 1'000'000'000;
    ASSERT_TRUE(SBF::get_pvt_geo(view(pvt_body(f)), errors, r, now));
    EXPECT_DOUBLE_EQ(r.lat, 0.8 * 57.29577951308232);
    EXPECT_DOUBLE_EQ(r.lon, 0.2 * 57.29577951308232);
    EXPECT_FLOAT_EQ(r.alt_el, 123.25f);
    // Undulation and up velocity change sign in the report: 45.5 becomes -45.5, and 0.75 up
    // becomes -0.75.
    EXPECT_FLOAT_EQ(r.und, -45.5f);
    EXPECT_FLOAT_EQ(r.vel[0], 1.5f);
    EXPECT_FLOAT_EQ(r.vel[1], -2.5f);
    EXPECT_FLOAT_EQ(r.vel[2], -0.75f);
    EXPECT_FLOAT_EQ(r.clock_drift, 0.125f);
    EXPECT_EQ(r.sats, 23);
    EXPECT_EQ(r.error, 3);
    // Raw accuracies scale by 0.005: 150 gives 0.75 and 300 gives 1.5.
    EXPECT_FLOAT_EQ(r.hpos_acc, 0.75f);
    EXPECT_FLOAT_EQ(r.vpos_acc, 1.5f);
    // Latency counts in steps of 100 us, so 25 moves the solution back by 2500 us.
    EXPECT_EQ(r.sol_time, now - 2500);
    // Week 2300 and 345600000 ms make 1391385600 s; the constant brings that to 1707350382 s, from
    // which the solution time is taken off.
    EXPECT_EQ(r.utc_offs, int64_t{2300} * 604800000000 + int64_t{345600000} * 1000 - (now - 2500) + 315964782000000);
}

TEST(SbfDecoders, DoNotUseValues) {
    PvtFields f;
    f.lat = DNU_D;
    f.lon = DNU_D;
    f.height = DNU_D;
    f.undulation = DNU_F;
    f.vn = DNU_F;
    f.vu = DNU_F;
    f.clock_drift = DNU_F;
    f.h_accuracy = 65535;
    f.v_accuracy = 65535;
    f.latency = 65535;
    f.wnc = 65535;
    PerfCount errors;
    gnss_report r{};
    const int64_t now = 2'000'000'000;
    ASSERT_TRUE(SBF::get_pvt_geo(view(pvt_body(f)), errors, r, now));
    EXPECT_TRUE(std::isnan(r.lat));
    EXPECT_TRUE(std::isnan(r.lon));
    EXPECT_TRUE(std::isnan(r.alt_el));
    EXPECT_TRUE(std::isnan(r.und));
    // The sign bit shows that the NaN went through the same negation as a real value; vel[0] is
    // not negated and keeps it clear.
    EXPECT_TRUE(std::signbit(r.und));
    EXPECT_TRUE(std::isnan(r.vel[0]));
    EXPECT_FALSE(std::signbit(r.vel[0]));
    EXPECT_FLOAT_EQ(r.vel[1], -2.5f);
    EXPECT_TRUE(std::isnan(r.vel[2]));
    EXPECT_TRUE(std::signbit(r.vel[2]));
    EXPECT_TRUE(std::isnan(r.clock_drift));
    EXPECT_TRUE(std::isnan(r.hpos_acc));
    EXPECT_TRUE(std::isnan(r.vpos_acc));
    EXPECT_EQ(r.sol_time, now);
    EXPECT_EQ(r.utc_offs, std::numeric_limits<int64_t>::max());

    f = PvtFields{};
    f.tow = 4294967295u;
    ASSERT_TRUE(SBF::get_pvt_geo(view(pvt_body(f)), errors, r, now));
    EXPECT_EQ(r.utc_offs, std::numeric_limits<int64_t>::max());
    // -1.8e10 is a value, -2e10 is not.
    f = PvtFields{};
    f.height = -1.8e10;
    ASSERT_TRUE(SBF::get_pvt_geo(view(pvt_body(f)), errors, r, now));
    EXPECT_FLOAT_EQ(r.alt_el, -1.8e10f);
}

TEST(SbfDecoders, VelocityAndAttitude) {
    PerfCount errors;
    gnss_report r{};
    ASSERT_TRUE(SBF::get_vel_cov_geo(view(vel_cov_body(4, 0.09f, 0.16f, 0.04f)), errors, r));
    // The square root of the summed north and east variances: 0.09 + 0.16 = 0.25 gives 0.5.
    EXPECT_FLOAT_EQ(r.hvel_acc, 0.5f);
    EXPECT_FLOAT_EQ(r.vvel_acc, 0.2f);
    ASSERT_TRUE(SBF::get_vel_cov_geo(view(vel_cov_body(0, 0.09f, 0.16f, 0.04f)), errors, r));
    EXPECT_TRUE(std::isnan(r.hvel_acc));
    EXPECT_TRUE(std::isnan(r.vvel_acc));
    ASSERT_TRUE(SBF::get_vel_cov_geo(view(vel_cov_body(8, DNU_F, 0.16f, 0.04f)), errors, r));
    EXPECT_TRUE(std::isnan(r.hvel_acc));
    EXPECT_FLOAT_EQ(r.vvel_acc, 0.2f);

    // Unlike in the position mode, the high bits count here: 0x8001 is not taken as 1.
    const std::pair<uint16_t, uint8_t> modes[] = {{0, 0}, {1, 1}, {3, 1}, {2, 2}, {4, 2}, {5, 0}, {0x8001, 0}};
    for (const auto& [mode, att_mode] : modes) {
        ASSERT_TRUE(SBF::get_att_euler(view(att_euler_body(mode, 90.0f, 0.0f)), errors, r));
        EXPECT_EQ(r.att_mode, att_mode) << mode;
    }
    ASSERT_TRUE(SBF::get_att_euler(view(att_euler_body(2, 90.0f, 30.0f)), errors, r));
    // Heading 90 and pitch 30 give cos 30 = 0.866 on the second axis and -sin 30 on the third.
    // Without a heading, the third still follows from pitch alone.
    EXPECT_NEAR(r.att_vec[0], 0.0f, 1e-6);
    EXPECT_NEAR(r.att_vec[1], std::cos(M_PI / 6), 1e-6);
    EXPECT_NEAR(r.att_vec[2], -0.5f, 1e-6);
    ASSERT_TRUE(SBF::get_att_euler(view(att_euler_body(2, DNU_F, 30.0f)), errors, r));
    EXPECT_TRUE(std::isnan(r.att_vec[0]));
    EXPECT_TRUE(std::isnan(r.att_vec[1]));
    EXPECT_NEAR(r.att_vec[2], -0.5f, 1e-6);

    ASSERT_TRUE(SBF::get_att_cov_euler(view(att_cov_body(3.0f, 1.0f)), errors, r));
    EXPECT_FLOAT_EQ(r.att_acc, 2.0f / 57.29578f);
    ASSERT_TRUE(SBF::get_att_cov_euler(view(att_cov_body(DNU_F, 1.0f)), errors, r));
    EXPECT_TRUE(std::isnan(r.att_acc));
    EXPECT_EQ(errors.count, 0);
}

// A block shorter than its minimum body counts one error and is not taken.
TEST(SbfDecoders, ShortBodies) {
    PerfCount errors;
    gnss_report r{};
    r.sats = 7;
    // Even the accuracy at offset 84 fits in 86 bytes, yet the body is refused; `sats` keeping its
    // 7 shows that the report is left alone.
    EXPECT_FALSE(SBF::get_pvt_geo(view(pvt_body({}, 86)), errors, r, 0));
    EXPECT_FALSE(SBF::get_vel_cov_geo(view(vel_cov_body(4, 1, 1, 1, 47)), errors, r));
    EXPECT_FALSE(SBF::get_att_euler(view(att_euler_body(1, 1, 1, 35)), errors, r));
    EXPECT_FALSE(SBF::get_att_cov_euler(view(att_cov_body(1, 1, 31)), errors, r));
    EXPECT_EQ(errors.count, 4);
    EXPECT_EQ(r.sats, 7);
}

}  // namespace
}  // namespace orvanta::drivers
