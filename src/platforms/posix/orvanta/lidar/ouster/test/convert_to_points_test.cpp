/*
 * Checks the conversion of a scan into lidar points: which pixels are kept, in which order, and
 * with which time and values. A small scan is filled with values that tell its pixels apart, each
 * case alters it and names the (column, pixel) pairs that should come out, and the expected points
 * are computed from the altered input. Separate tests cover the epoch and coordinates whose size
 * does not match the scan.
 */
#include <cmath>
#include <functional>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "orvanta/lidar/ouster/ouster_lidar_manager.h"

namespace orvanta::ouster_lidar {
namespace {

using ouster::LidarScan;
using Point = lidar::LidarPoint;

constexpr size_t kColumns = 8;
constexpr size_t kPixelsPerColumn = 2;
// 100 years with 25 leap days are 36525 days, times 86400 s, in microseconds. Written out here so
// that the test does not lean on the constant it checks.
constexpr int64_t kEpoch = 3155760000000000;

// A scan whose every pixel has a distinct, non-zero coordinate (x = row + 1)
// and whose column c is stamped (epoch + 1000 c + 7) us, in nanoseconds,
// plus 999 ns that the conversion drops.
struct Input {
    LidarScan scan{kColumns, kPixelsPerColumn};
    LidarScan::Points xyz = LidarScan::Points::Zero(kColumns * kPixelsPerColumn, 3);
    ouster::sensor::sensor_info info;

    Input() {
        for (size_t c = 0; c < kColumns; ++c) {
            // Column 3 is stamped 3155760000003007999 ns, which has to come out as 3007 us after
            // the epoch.
            scan.timestamp()[static_cast<Eigen::Index>(c)] = static_cast<uint64_t>(kEpoch + 1000 * c + 7) * 1000 + 999;
            for (size_t p = 0; p < kPixelsPerColumn; ++p) {
                // Pixel 1 of column 3 gets signal 103 and reflectivity 13, so swapped indices show
                // up as wrong values.
                scan.field<uint16_t>("SIGNAL")(p, c) = static_cast<uint16_t>(100 * p + c);
                scan.field<uint16_t>("REFLECTIVITY")(p, c) = static_cast<uint16_t>(10 * p + c);
            }
        }
        for (Eigen::Index i = 0; i < xyz.rows(); ++i) {
            xyz(i, 0) = static_cast<double>(i + 1);
            xyz(i, 1) = -0.5;
            xyz(i, 2) = 0.25;
        }
        info.format.columns_per_frame = kColumns;
        info.format.pixels_per_column = kPixelsPerColumn;
    }
};

// Reads the input after the case has changed it, so an altered coordinate or field is expected as
// altered. Pixel 1 of column 3 is row 11, hence x = 12.
Point expected(const Input& in, size_t c, size_t p) {
    const Eigen::Index i = static_cast<Eigen::Index>(c + p * kColumns);
    return Point{static_cast<int64_t>(1000 * c + 7),
                 static_cast<float>(in.xyz(i, 0)),
                 static_cast<float>(in.xyz(i, 1)),
                 static_cast<float>(in.xyz(i, 2)),
                 in.scan.field<uint16_t>("SIGNAL")(p, c),
                 static_cast<uint8_t>(in.scan.field<uint16_t>("REFLECTIVITY")(p, c) & 0xFF),
                 1};
}

struct ConvertCase {
    const char* name;
    std::pair<int, int> window;
    std::function<void(Input&)> change;
    // (column, pixel) of the expected points, in order.
    std::vector<std::pair<size_t, size_t>> points;
};

TEST(OusterConvertToPoints, Cases) {
    const ConvertCase cases[] = {
        {"first column in, last column out", {2, 4}, [](Input&) {}, {{2, 0}, {2, 1}, {3, 0}, {3, 1}}},
        {"first equal to last", {3, 3}, [](Input&) {}, {}},
        {"first after last (across the end)", {6, 1}, [](Input&) {}, {}},
        {"pixels within 1e-5 are skipped, NaN is kept",
         {0, 2},
         [](Input& in) {
             // As floats these equal the limit, which still counts as no return; 2e-5 on a single
             // axis in the next row is enough to keep a point.
             in.xyz.row(0) << 1e-5, -1e-5, 0.0;  // (0, 0): no return
             in.xyz.row(1) << 2e-5, 0.0, 0.0;    // (1, 0): a return
             in.xyz.row(8) << 0.0, std::numeric_limits<double>::quiet_NaN(), 0.0;  // (0, 1)
             in.xyz.row(9) << 0.0, 0.0, -1e-5;                                      // (1, 1): none
         },
         {{0, 1}, {1, 0}}},
        {"reflectivity keeps its low byte",
         {5, 6},
         [](Input& in) {
             // 300 is 256 + 44, so 44 is expected; the largest signal below has to pass
             // unshortened.
             in.scan.field<uint16_t>("REFLECTIVITY")(0, 5) = 300;
             in.scan.field<uint16_t>("SIGNAL")(1, 5) = 65535;
         },
         {{5, 0}, {5, 1}}},
        {"a hand-made window outside the scan stays inside it", {-3, 50}, [](Input&) {},
         {{0, 0}, {0, 1}, {1, 0}, {1, 1}, {2, 0}, {2, 1}, {3, 0}, {3, 1},
          {4, 0}, {4, 1}, {5, 0}, {5, 1}, {6, 0}, {6, 1}, {7, 0}, {7, 1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Input in;
        in.info.format.column_window = c.window;
        c.change(in);
        const auto points = OusterLidarManager::convert_to_points(in.xyz, in.scan, in.info);
        // Asserted rather than expected: the loop indexes both lists with the same k.
        ASSERT_EQ(points.size(), c.points.size());
        for (size_t k = 0; k < points.size(); ++k) {
            SCOPED_TRACE(k);
            const Point want = expected(in, c.points[k].first, c.points[k].second);
            EXPECT_EQ(points[k].timestamp, want.timestamp);
            // NaN is unequal to itself, so EXPECT_EQ would fail even on the right result.
            if (std::isnan(want.y)) {
                EXPECT_TRUE(std::isnan(points[k].y));
            } else {
                EXPECT_EQ(points[k].y, want.y);
            }
            EXPECT_EQ(points[k].x, want.x);
            EXPECT_EQ(points[k].z, want.z);
            EXPECT_EQ(points[k].intensity, want.intensity);
            EXPECT_EQ(points[k].reflectivity, want.reflectivity);
            EXPECT_EQ(points[k].return_number, 1);
        }
    }
}

TEST(OusterConvertToPoints, EpochIs2070) {
    EXPECT_EQ(OusterLidarManager::SENSOR_EPOCH_US, kEpoch);
    Input in;
    in.info.format.column_window = {0, 1};
    in.scan.timestamp()[0] = 0;  // before the epoch: a negative time
    const auto points = OusterLidarManager::convert_to_points(in.xyz, in.scan, in.info);
    ASSERT_EQ(points.size(), 2u);
    // Zero minus the epoch: the result has to be signed, not wrapped.
    EXPECT_EQ(points[0].timestamp, -kEpoch);
}

TEST(OusterConvertToPoints, CoordinatesOfAnotherSizeGiveNothing) {
    Input in;
    in.info.format.column_window = {0, 4};
    // 4 rows where the scan has 16 pixels. They are ones, not zeros, so an empty result comes from
    // the size check and not from skipping pixels without a return.
    const LidarScan::Points small = LidarScan::Points::Ones(4, 3);
    EXPECT_TRUE(OusterLidarManager::convert_to_points(small, in.scan, in.info).empty());
}

}  // namespace
}  // namespace orvanta::ouster_lidar
