// The rasterizer and its file-backed grid, with pools of a few blocks so that
// blocks go to the file and come back.

#include "orvanta/cloud_tools/processing/rasterizer.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <random>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "support/log_capture.h"

namespace orvanta::cloud_tools {
namespace {

using lidar::LidarPoint;
using lidar::LidarPointCov;

LidarPointCov cov_point(float x, float y, float z = 0, float var_z = 1, uint16_t intensity = 0, uint8_t reflectivity = 0) {
    return LidarPointCov{0, x, y, z, intensity, reflectivity, 1, var_z};
}

std::vector<LidarPoint> rasterize(Rasterizer& r, const std::vector<LidarPointCov>& points, bool display = false,
                                  std::vector<size_t>* batches = nullptr) {
    EXPECT_TRUE(r.ok());
    EXPECT_TRUE(r.add_points(ConstSlice<LidarPointCov>{points.data(), points.size()}));
    std::vector<LidarPoint> out;
    EXPECT_TRUE(r.rasterize_cloud(
        [&](ConstSlice<LidarPoint> batch) {
            out.insert(out.end(), batch.begin(), batch.end());
            if (batches != nullptr) {
                batches->push_back(batch.len);
            }
            return true;
        },
        display));
    return out;
}

// The temporary raster files go to the test's own directory.
class RasterizerTest : public orvanta::test::TempDir {
protected:
    void SetUp() override {
        TempDir::SetUp();
        const char* old = getenv("TMPDIR");
        saved_tmpdir = old != nullptr ? old : "";
        had_tmpdir = old != nullptr;
        setenv("TMPDIR", dir.c_str(), 1);
    }
    void TearDown() override {
        if (had_tmpdir) {
            setenv("TMPDIR", saved_tmpdir.c_str(), 1);
        } else {
            unsetenv("TMPDIR");
        }
        TempDir::TearDown();
    }
    bool dir_empty() const { return std::filesystem::is_empty(dir); }

    std::string saved_tmpdir;
    bool had_tmpdir = false;
};

TEST_F(RasterizerTest, CellsOfTheEdgeCases) {
    struct Out {
        float x, y, z;
        uint16_t intensity;
    };
    struct Case {
        const char* name;
        std::vector<LidarPointCov> points;
        std::vector<Out> want;
    };
    const Case cases[] = {
        {"both sides of zero share cell 0", {cov_point(0.4f, 0.4f, 5), cov_point(-0.4f, 0.2f, 5)}, {{0, 0, 5, 0}}},
        {"-0.6 is the last column of block -1", {cov_point(-0.6f, 0)}, {{-1, 0, 0, 0}}},
        {"127.6 is the first column of block 1", {cov_point(127.6f, 0)}, {{128, 0, 0, 0}}},
        {"weighted by the inverse variance", {cov_point(3, 3, 1.0f, 1.0f), cov_point(3, 3, 2.0f, 0.25f)}, {{3, 3, 1.8f, 0}}},
        {"intensities truncated", {cov_point(0, 0, 0, 1, 10), cov_point(0, 0, 0, 1, 13)}, {{0, 0, 0, 11}}},
        {"a zero variance leaves the cell unset", {cov_point(7, 7, 1, 0.0f), cov_point(8, 8, 2, 1)}, {{8, 8, 2, 0}}},
        {"blocks in key order", {cov_point(0, -3 * 128), cov_point(-128, 5 * 128)}, {{-128, 640, 0, 0}, {0, -384, 0, 0}}},
        {"columns outer, rows inner", {cov_point(1, 0), cov_point(0, 1)}, {{0, 1, 0, 0}, {1, 0, 0, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rasterizer r(1.0, 4);
        const std::vector<LidarPoint> out = rasterize(r, c.points);
        ASSERT_EQ(out.size(), c.want.size());
        for (size_t i = 0; i < out.size(); ++i) {
            EXPECT_EQ(out[i].x, c.want[i].x) << i;
            EXPECT_EQ(out[i].y, c.want[i].y) << i;
            EXPECT_FLOAT_EQ(out[i].z, c.want[i].z) << i;
            EXPECT_EQ(out[i].intensity, c.want[i].intensity) << i;
            EXPECT_EQ(out[i].timestamp, 0);
            EXPECT_EQ(out[i].return_number, 0);
        }
    }
}

TEST_F(RasterizerTest, DisplayReportsTheCellVariances) {
    orvanta::test::LogCapture log;
    {
        Rasterizer r(1.0, 4);
        std::vector<size_t> batches;
        EXPECT_TRUE(rasterize(r, {}, true, &batches).empty());
        EXPECT_TRUE(batches.empty()) << "nothing is handed to the sink";
        EXPECT_EQ(log.count("info: Average Z axis variance among all cells: nan [m2]"), 1u);
    }
    log.clear();
    {
        std::vector<LidarPointCov> points;
        for (int i = 0; i < 250; ++i) {
            points.push_back(cov_point(static_cast<float>(i % 16), static_cast<float>(i / 16), 1.0f));
            points.push_back(cov_point(static_cast<float>(i % 16), static_cast<float>(i / 16), 3.0f));
        }
        points.push_back(cov_point(100, 100, 1.0f, 0.0f));
        Rasterizer r(1.0, 4);
        EXPECT_EQ(rasterize(r, points, true).size(), 250u);
    }
    EXPECT_EQ(log.count("info: Cell Z axis variance: 1 [m2]"), 3u) << "cells 1, 101 and 201";
    EXPECT_EQ(log.count("info: Average Z axis variance among all cells: 1 [m2]"), 1u);
    EXPECT_EQ(log.count("warning: NaN/INF covariance detected"), 1u);
}

// The value of the first "Cell Z axis variance" line.
double first_cell_variance(orvanta::test::LogCapture& log) {
    const std::string prefix = "info: Cell Z axis variance: ";
    for (const std::string& line : log.lines()) {
        if (line.rfind(prefix, 0) == 0) {
            return std::stod(line.substr(prefix.size()));
        }
    }
    ADD_FAILURE() << "no cell variance logged";
    return std::nan("");
}

TEST_F(RasterizerTest, CellVariancesAreNeverNegativeAndHoldOnHighGround) {
    // Heights that the sum of squares in single precision turns into
    // negative or grossly wrong variances.
    struct Case {
        const char* name;
        std::vector<float> heights;
        double want;
        double tolerance;
    };
    const Case cases[] = {
        {"flat ground at 30.1 m, 7 points", std::vector<float>(7, 30.1f), 0.0, 0.0},
        {"flat ground at 30.1 m, 100 points", std::vector<float>(100, 30.1f), 0.0, 0.0},
        {"flat ground at 152.3 m, 1000 points", std::vector<float>(1000, 152.3f), 0.0, 0.0},
        {"10 cm apart at 100 m", {100.0f, 100.1f}, 0.0025, 1e-6},
        {"1 m and 3 m", {1.0f, 3.0f}, 1.0, 0.0},
        // As floats these heights are 2000 m and 2000 m +- 2^-10 m: the
        // variance is 2^-21 m2.
        {"a millimetre of noise at 2000 m", {2000.0f, 2000.001f, 1999.999f, 2000.0f}, std::ldexp(1.0, -21), 1e-15},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        orvanta::test::LogCapture log;
        std::vector<LidarPointCov> points;
        for (float z : c.heights) {
            points.push_back(cov_point(0.2f, -0.3f, z));
        }
        Rasterizer r(1.0, 4);
        ASSERT_EQ(rasterize(r, points, true).size(), 1u);
        const double got = first_cell_variance(log);
        EXPECT_GE(got, 0.0);
        EXPECT_NEAR(got, c.want, c.tolerance);
    }
}

TEST_F(RasterizerTest, BatchesOfAtMost8192Points) {
    std::vector<LidarPointCov> points;
    for (int i = 0; i < 9000; ++i) {
        points.push_back(cov_point(static_cast<float>(i % 100), static_cast<float>(i / 100)));
    }
    Rasterizer r(1.0, 4);
    std::vector<size_t> batches;
    EXPECT_EQ(rasterize(r, points, false, &batches).size(), 9000u);
    EXPECT_EQ(batches, (std::vector<size_t>{8192, 808}));
}

// The cells by (bx, by, cx, cy), as a plain map accumulates them: weights
// and heights in double, intensities as whole numbers.
std::vector<LidarPoint> reference(const std::vector<LidarPointCov>& points, double cell) {
    struct Sums {
        double wz = 0, w = 0;
        uint64_t intensity = 0, reflectivity = 0;
        uint32_t count = 0;
    };
    std::map<std::tuple<int64_t, int64_t, int64_t, int64_t>, Sums> cells;
    for (const LidarPointCov& p : points) {
        const int64_t j = std::lround(p.x / cell);
        const int64_t k = std::lround(p.y / cell);
        const int64_t bx = static_cast<int64_t>(std::floor(static_cast<double>(j) / 128.0));
        const int64_t by = static_cast<int64_t>(std::floor(static_cast<double>(k) / 128.0));
        Sums& s = cells[{bx, by, j - 128 * bx, k - 128 * by}];
        const double w = 1.0 / p.var_z;
        s.wz += p.z * w;
        s.w += w;
        s.intensity += p.intensity;
        s.reflectivity += p.reflectivity;
        s.count++;
    }
    std::vector<LidarPoint> out;
    for (const auto& [key, s] : cells) {
        const auto [bx, by, cx, cy] = key;
        out.push_back(LidarPoint{0, static_cast<float>(static_cast<double>(bx * 128 + cx) * cell),
                                 static_cast<float>(static_cast<double>(by * 128 + cy) * cell),
                                 static_cast<float>(s.wz / s.w), static_cast<uint16_t>(s.intensity / s.count),
                                 static_cast<uint8_t>(s.reflectivity / s.count), 0});
    }
    return out;
}

// The rasterizer's cloud is `want`, cell for cell and bit for bit.
void expect_cloud(Rasterizer& r, const std::vector<LidarPoint>& want) {
    std::vector<LidarPoint> got;
    ASSERT_TRUE(r.rasterize_cloud(
        [&](ConstSlice<LidarPoint> batch) {
            got.insert(got.end(), batch.begin(), batch.end());
            return true;
        },
        false));
    ASSERT_EQ(got.size(), want.size());
    size_t differ = 0;
    for (size_t i = 0; i < got.size(); ++i) {
        differ += memcmp(&got[i], &want[i], sizeof(LidarPoint)) != 0;
    }
    EXPECT_EQ(differ, 0u);
}

// Memory for a few cells only: the cells go to the file in sorted runs,
// hundreds of them, a cell's points spread over many; the walk merges them
// into what an unlimited memory and a plain map give. The file holds no
// more than a record per point.
TEST_F(RasterizerTest, ASmallPoolGivesWhatAnUnlimitedOneAndAPlainMapGive) {
    // Six blocks visited in turn, twelve times, so that cells that went to
    // the file get points again.
    std::mt19937 random(7);
    std::uniform_real_distribution<float> inside(0.0f, 320.0f);  // a block is 128 cells of 2.5 m
    std::uniform_real_distribution<float> height(-5.0f, 30.0f);
    std::uniform_real_distribution<float> variance(0.01f, 2.0f);
    std::vector<LidarPointCov> points;
    for (int round = 0; round < 12; ++round) {
        for (int b = 0; b < 6; ++b) {
            const float x0 = static_cast<float>(b % 3 - 1) * 320.0f;
            const float y0 = static_cast<float>(b / 3 - 1) * 320.0f;
            for (int i = 0; i < 150; ++i) {
                // Every third point in a cell of a few.
                const float x = i % 3 == 0 ? x0 + static_cast<float>(i % 9) * 2.5f : x0 + inside(random);
                const float y = i % 3 == 0 ? y0 : y0 + inside(random);
                points.push_back(cov_point(x, y, height(random), variance(random), static_cast<uint16_t>(i * 7),
                                           static_cast<uint8_t>(round * 20 + b)));
            }
        }
    }
    const std::vector<LidarPoint> want = reference(points, 2.5);
    for (size_t pool : {size_t{1}, size_t{7}, size_t{1000}, size_t{1} << 20}) {
        SCOPED_TRACE(pool);
        Rasterizer r(2.5, pool);
        // Several batches, so that cells in the file get points again.
        for (size_t from = 0; from < points.size(); from += 1000) {
            const size_t n = std::min<size_t>(1000, points.size() - from);
            ASSERT_TRUE(r.add_points(ConstSlice<LidarPointCov>{points.data() + from, n}));
        }
        if (pool >= want.size()) {
            EXPECT_EQ(r.file_bytes(), 0u) << "what fits in memory stays there";
        } else {
            EXPECT_GT(r.file_bytes(), 0u);
        }
        EXPECT_LE(r.file_bytes(), points.size() * CellGrid::RUN_RECORD);
        expect_cloud(r, want);
        EXPECT_TRUE(dir_empty());
    }
}

// A flight's 300 000 points on a millimetre grid: each its own cell, kept
// as itself, not as the 128 x 128 cells around it. Memory for 100 000
// cells: three runs in the file and the rest, no more than a record per
// point, merged in walking order.
TEST_F(RasterizerTest, AMillimetreGridKeepsOnlyTheCellsItsPointsFallInto) {
    std::vector<LidarPointCov> points;
    for (int i = 0; i < 300000; ++i) {
        // 75 m along a strip 20 m wide, as a lidar sweeps it.
        const float along = static_cast<float>(i) * 0.00025f;
        const float across = static_cast<float>((i * 37) % 2000) * 0.01f - 10.0f;
        points.push_back(cov_point(along, across, static_cast<float>(i % 50) * 0.01f, 0.01f,
                                   static_cast<uint16_t>(i % 200), static_cast<uint8_t>(i % 100)));
    }
    const std::vector<LidarPoint> want = reference(points, 0.001);
    ASSERT_GT(want.size(), 290000u);
    Rasterizer r(0.001, 100000);
    for (size_t from = 0; from < points.size(); from += 8192) {
        ASSERT_TRUE(r.add_points(
            ConstSlice<LidarPointCov>{points.data() + from, std::min<size_t>(8192, points.size() - from)}));
    }
    EXPECT_GT(r.file_bytes(), 0u);
    EXPECT_LE(r.file_bytes(), points.size() * CellGrid::RUN_RECORD);
    expect_cloud(r, want);
    EXPECT_TRUE(dir_empty());
}

TEST_F(RasterizerTest, PointsBeyondTheGridAreDroppedAndCounted) {
    orvanta::test::LogCapture log;
    Rasterizer r(0.001, 4);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<LidarPoint> out = rasterize(r, {cov_point(3e6f, 0), cov_point(0, -3e6f), cov_point(nan, 1), cov_point(1, 1, 0, 1)});
    EXPECT_EQ(out.size(), 1u);
    EXPECT_EQ(r.dropped(), 3u);
    EXPECT_EQ(log.count("warning: Dropped 3 points outside the raster's range"), 1u);
}

// Points whose height variance gives no weight are left out of their cells
// with one line for the first and one counting them all, however many.
TEST_F(RasterizerTest, PointsWithoutAWeightAreSaidOnceAndCounted) {
    orvanta::test::LogCapture log;
    Rasterizer r(1.0, 4);
    std::vector<LidarPointCov> points(3000, cov_point(1, 1, 1.0f, 0.0f));
    points.push_back(cov_point(2, 2, 1.0f, std::numeric_limits<float>::quiet_NaN()));
    points.push_back(cov_point(3, 3));
    EXPECT_EQ(rasterize(r, points).size(), 1u);
    EXPECT_EQ(r.without_weight(), 3001u);
    EXPECT_EQ(log.count("warning: NaN/INF covariance detected"), 1u);
    EXPECT_EQ(log.count("warning: Left out 3001 points with a NaN/INF covariance"), 1u);
}

TEST_F(RasterizerTest, TheTemporaryFileIsPrivateAndAlwaysRemoved) {
    orvanta::test::LogCapture log;
    {
        Rasterizer r(1.0, 4);
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r.tmp_path().rfind(dir + "/", 0), 0u) << r.tmp_path();
        struct stat st {};
        ASSERT_EQ(stat(r.tmp_path().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(log.count("debug: Using raster tmp file: " + r.tmp_path()), 1u);
        rasterize(r, {cov_point(1, 1)});
        EXPECT_TRUE(dir_empty()) << "after rasterize_cloud";
    }
    {
        Rasterizer r(1.0, 4);
        const std::vector<LidarPointCov> points = {cov_point(1, 1)};
        ASSERT_TRUE(r.add_points(ConstSlice<LidarPointCov>{points.data(), points.size()}));
    }
    EXPECT_TRUE(dir_empty()) << "after a destruction without rasterize_cloud";
}

TEST_F(RasterizerTest, StaleFilesOfKilledRunsAreRemovedAndNoOther) {
    orvanta::test::LogCapture log;
    write("georaster_raster_AbC123", "left by a killed run");
    write("georaster_raster_x", "not a name of the pattern");
    write("georaster_raster_ab-123", "not a name of the pattern");
    write("raster_AbC123", "another program's");
    ASSERT_EQ(mkdir(at("georaster_raster_Dir123").c_str(), 0700), 0);
    write("target", "a symbolic link's target");
    ASSERT_EQ(symlink(at("target").c_str(), at("georaster_raster_Lnk123").c_str()), 0);
    // A file in use: the run that made it holds it.
    Rasterizer running(1.0, 4);
    ASSERT_TRUE(running.ok());
    const std::string in_use = running.tmp_path().substr(dir.size() + 1);

    Rasterizer::remove_stale_files();
    std::vector<std::string> kept = {"georaster_raster_Dir123", "georaster_raster_Lnk123", in_use,
                                     "georaster_raster_ab-123", "georaster_raster_x", "raster_AbC123", "target"};
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(names(), kept);
    EXPECT_EQ(read("target"), "a symbolic link's target");
    EXPECT_EQ(log.count("info: Removed stale raster tmp file " + at("georaster_raster_AbC123")), 1u);
}

TEST_F(RasterizerTest, AFailedWriteEndsTheRunAndRemovesTheFile) {
    orvanta::test::LogCapture log;
    // Files of this process may not grow beyond 100 KB for a moment: the
    // first run of 4096 cells (229 KB) cannot be written.
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction previous {};
    sigaction(SIGXFSZ, &ignore, &previous);
    Rasterizer r(1.0, 4096);
    const std::string tmp = r.tmp_path();
    rlimit small = saved;
    small.rlim_cur = 100000;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    std::vector<LidarPointCov> points;
    for (int i = 0; i < 5000; ++i) {
        points.push_back(cov_point(static_cast<float>(i % 100), static_cast<float>(i / 100)));
    }
    const bool added = r.add_points(ConstSlice<LidarPointCov>{points.data(), points.size()});
    setrlimit(RLIMIT_FSIZE, &saved);
    sigaction(SIGXFSZ, &previous, nullptr);
    EXPECT_FALSE(added);
    EXPECT_EQ(log.count("error: Failed to write raster tmp file " + tmp + ": File too large"), 1u);
    EXPECT_TRUE(dir_empty());
}

}  // namespace
}  // namespace orvanta::cloud_tools
