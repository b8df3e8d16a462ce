// The georeferencing with in-memory point and sample sources.

#include "orvanta/cloud_tools/processing/georef_reader.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <numbers>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "orvanta/cloud_tools/processing/test/memory_sources.h"
#include "support/log_capture.h"
#include "orvanta/mathlib/geodesy.h"

namespace orvanta::cloud_tools {
namespace {

using lidar::AttitudePosition;
using lidar::LidarPoint;
using lidar::LidarPointCov;
using test::MemoryPoints;
using test::MemorySamples;
using test::point_at;
using test::sample_at;

constexpr double kLat = 0.9;
constexpr double kLon = 0.3;
constexpr float kAlt = 100.0f;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// A turn a multicopter makes in 20 ms.
const Eigen::Quaternionf kYaw(Eigen::AngleAxisf(0.2f, Eigen::Vector3f::UnitZ()));

struct Cloud {
    std::vector<LidarPointCov> points;
    std::vector<size_t> calls;  // what each call returned, the last one 0
};

Cloud run(GeorefReader& reader, MemoryPoints& points, MemorySamples& samples, size_t capacity = 1000) {
    Cloud out;
    std::vector<LidarPointCov> storage(capacity);
    Slice<LidarPointCov> slice{storage.data(), 0, capacity};
    for (int guard = 0; guard < 1000; ++guard) {
        const size_t n = reader.read_points(slice, points, samples);
        EXPECT_EQ(n, slice.len);
        out.calls.push_back(n);
        out.points.insert(out.points.end(), slice.begin(), slice.end());
        if (n == 0) {
            break;
        }
    }
    return out;
}

struct Expected {
    int64_t timestamp;
    Eigen::Vector3f ned;
};

struct Case {
    const char* name;
    std::vector<AttitudePosition> samples;
    std::vector<LidarPoint> points;
    std::vector<Expected> expected;
    double min_distance = 0;
    double max_distance = std::numeric_limits<double>::max();
};

AttitudePosition still(int64_t t, const Eigen::Quaternionf& q = Eigen::Quaternionf::Identity()) {
    return sample_at(t, kLat, kLon, kAlt, Eigen::Vector3f::Zero(), q);
}

AttitudePosition with_var_pos(AttitudePosition s, const Eigen::Vector3f& var_pos) {
    s.var_pos = var_pos;
    return s;
}

TEST(GeorefReader, PointsArePlacedBetweenTheSamplesAroundThem) {
    const Eigen::Vector3f x(1, 0, 0);
    const Eigen::Vector3f y = kYaw * x;
    const Case cases[] = {
        {"halfway takes the later attitude",
         {still(1000000), still(1020000, kYaw)},
         {point_at(1010000, 1, 0, 0)},
         {{1010000, y}}},
        {"just before halfway takes the earlier",
         {still(1000000), still(1020000, kYaw)},
         {point_at(1009999, 1, 0, 0)},
         {{1009999, x}}},
        {"at a sample's time that sample comes first",
         {still(1000000), still(1020000, kYaw), still(1040000)},
         {point_at(1020000, 1, 0, 0)},
         {{1020000, y}}},
        {"a gap of 40000 us", {still(1000000), still(1040000)}, {point_at(1020000, 1, 0, 0)}, {{1020000, x}}},
        {"a gap of 40001 us", {still(1000000), still(1040001)}, {point_at(1020000, 1, 0, 0)}, {}},
        {"before the first sample", {still(1000000), still(1020000)}, {point_at(999999, 1, 0, 0)}, {}},
        {"no return and not a number",
         {still(1000000), still(1020000)},
         {point_at(1000001, 0, 0, 0), point_at(1000002, 1e-5f, -1e-5f, 0), point_at(1000003, kNaN, 1, 1),
          point_at(1000004, 1, 1, kNaN), point_at(1000005, 2e-5f, 0, 0),
          point_at(1000006, std::numeric_limits<float>::infinity(), 0, 0)},
         {{1000005, Eigen::Vector3f(2e-5f, 0, 0)}}},
        {"distances at the limits pass",
         {still(1000000), still(1020000)},
         {point_at(1000001, 0.99f, 0, 0), point_at(1000002, 1, 0, 0), point_at(1000003, 0, 0, 10),
          point_at(1000004, 0, 10.01f, 0)},
         {{1000002, x}, {1000003, Eigen::Vector3f(0, 0, 10)}},
         1.0,
         10.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto reader = std::make_unique<GeorefReader>();
        reader->set_crs(crs_at({kLat, kLon, kAlt}));
        reader->set_min_distance(c.min_distance);
        reader->set_max_distance(c.max_distance);
        MemoryPoints points(c.points);
        MemorySamples samples(c.samples);
        const Cloud out = run(*reader, points, samples);
        ASSERT_EQ(out.points.size(), c.expected.size());
        for (size_t i = 0; i < c.expected.size(); ++i) {
            EXPECT_EQ(out.points[i].timestamp, c.expected[i].timestamp);
            EXPECT_NEAR(out.points[i].x, c.expected[i].ned.x(), 1e-6);
            EXPECT_NEAR(out.points[i].y, c.expected[i].ned.y(), 1e-6);
            EXPECT_NEAR(out.points[i].z, c.expected[i].ned.z(), 1e-6);
        }
    }
}

// Points that come out of order (packets that arrived late, chunks
// swapped) are placed at their own times, not at the latest time met.
TEST(GeorefReader, EachPointIsPlacedAtItsOwnTime) {
    // 100 m/s north, so that a millisecond is 10 cm.
    const Eigen::Vector3f north(100, 0, 0);
    auto reader = std::make_unique<GeorefReader>();
    reader->set_crs(crs_at({kLat, kLon, kAlt}));
    reader->set_time_offset(1000);
    MemoryPoints points({point_at(6000, 0, 0, 1), point_at(4000, 0, 0, 1), point_at(8000, 0, 0, 1)});
    MemorySamples samples({sample_at(1000, kLat, kLon, kAlt, north), sample_at(11000, kLat, kLon, kAlt, north)});
    const Cloud out = run(*reader, points, samples);
    ASSERT_EQ(out.points.size(), 3u);
    EXPECT_EQ(out.points[1].timestamp, 4000) << "the time as recorded, without the offset";
    EXPECT_NEAR(out.points[0].x, 0.4, 1e-3);
    EXPECT_NEAR(out.points[1].x, 0.2, 1e-3) << "placed at 3 ms";
    EXPECT_NEAR(out.points[2].x, 0.6, 1e-3);
}

// Time stamps of a damaged file and offsets at the configuration's limit:
// no arithmetic on them may overflow.
TEST(GeorefReader, TimesAtTheEndsOfTheRangeAreHandledWithoutOverflow) {
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    constexpr int64_t kLimit = int64_t{1} << 62;
    struct RangeCase {
        const char* name;
        int64_t offset;
        std::vector<LidarPoint> points;
        std::vector<AttitudePosition> samples;
        size_t want;
    };
    const RangeCase cases[] = {
        {"a point beyond the last time ends the cloud", -kLimit, {point_at(kMax - 5, 1, 0, 0)},
         {still(1000), still(1010)}, 0},
        {"a point before the first time is too old; the next one passes", kLimit,
         {point_at(kMin + 5, 1, 0, 0), point_at(kLimit + 1005, 1, 0, 0)}, {still(1000), still(1010)}, 1},
        {"samples at both ends of the range are too far apart", 0, {point_at(5, 1, 0, 0)},
         {still(kMin + 10), still(kMax - 10)}, 0},
    };
    for (const RangeCase& c : cases) {
        SCOPED_TRACE(c.name);
        orvanta::test::LogCapture log;
        auto reader = std::make_unique<GeorefReader>();
        reader->set_crs(crs_at({kLat, kLon, kAlt}));
        reader->set_time_offset(c.offset);
        MemoryPoints points(c.points);
        MemorySamples samples(c.samples);
        EXPECT_EQ(run(*reader, points, samples).points.size(), c.want);
    }
}

// Points with damaged times among points 50 us apart, 100 s into a clock:
// a point or a run of up to MAX_TIME_RUN points whose times jump further
// than the window away and come back is left out and counted as damaged
// times, the points around it placed as before; at the cloud's start the
// times most points agree on win. Packets a fraction of a second late are
// placed.
TEST(GeorefReader, PointTimesFarFromThePointsAroundThemAreLeftOut) {
    struct Case {
        const char* name;
        std::function<void(std::vector<LidarPoint>&)> damage;
        uint64_t damaged;
    };
    const auto far = [](std::vector<LidarPoint>& p, size_t from, size_t n) {
        for (size_t i = from; i < from + n; ++i) {
            p[i].timestamp ^= int64_t{0x7F} << 56;
        }
    };
    const auto same = [](std::vector<LidarPoint>& p, size_t from, size_t n, int64_t t) {
        for (size_t i = from; i < from + n; ++i) {
            p[i].timestamp = t;
        }
    };
    const Case cases[] = {
        {"the first point", [&](auto& p) { far(p, 0, 1); }, 1},
        {"the first two", [&](auto& p) { far(p, 0, 2); }, 2},
        {"one point", [&](auto& p) { far(p, 500, 1); }, 1},
        {"the last of a batch of 8192, told by the first of the next", [&](auto& p) { far(p, 8191, 1); }, 1},
        {"the first of a batch", [&](auto& p) { far(p, 8192, 1); }, 1},
        {"two in a row, alike", [&](auto& p) { same(p, 4000, 2, int64_t{1} << 40); }, 2},
        {"170 alike, as a burst of one byte gives them", [&](auto& p) { same(p, 4000, 170, 0x7F7F7F7F7F7F7F7F); }, 170},
        {"170 at time 0", [&](auto& p) { same(p, 4000, 170, 0); }, 170},
        {"the last point", [&](auto& p) { far(p, 9999, 1); }, 1},
        {"packets 0.9 s late", [&](auto& p) { std::rotate(p.begin() + 2000, p.begin() + 2096, p.begin() + 9000); }, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<LidarPoint> points;
        for (int64_t i = 0; i < 10000; ++i) {
            points.push_back(point_at(100000000 + i * 50, 1, 0, 0));
        }
        c.damage(points);
        std::vector<AttitudePosition> samples;
        for (int64_t t = 99990000; t <= 100520000; t += 10000) {
            samples.push_back(still(t));
        }
        auto reader = std::make_unique<GeorefReader>();
        reader->set_crs(crs_at({kLat, kLon, kAlt}));
        MemoryPoints source(points);
        MemorySamples sample_source(samples);
        const Cloud out = run(*reader, source, sample_source, 8192);
        EXPECT_EQ(out.points.size(), points.size() - c.damaged);
        EXPECT_EQ(reader->tally().damaged_times, c.damaged);
        EXPECT_EQ(reader->tally().left_out(), c.damaged);
    }
}

// The points between the samples in hand go to the pending ones in a run,
// as far as the room in the caller's slice and in the pending list goes,
// and stop at the first point that needs another way (filtered, a time far
// off, the next pair): the cloud and its tally are the same whatever the
// slice holds, one point or the whole cloud. The samples' attitude turns
// every other pair, so a point placed by the wrong pair lands metres away.
TEST(GeorefReader, TheCloudDoesNotDependOnTheRoomEachCallHas) {
    std::vector<LidarPoint> points;
    for (int64_t i = 0; i < 20000; ++i) {
        const float a = static_cast<float>(i % 360) * 0.0174533f;
        points.push_back(point_at(100000000 + i * 25, 10.0f * std::cos(a), 10.0f * std::sin(a), 5.0f));
    }
    // Every way out of the run, inside runs and at their edges.
    size_t marked = 0;
    for (size_t i = 255; i + 5 < points.size(); i += 997, ++marked) {
        points[i].x = points[i].y = points[i].z = 0.0f;  // at the lidar
        points[i + 1].y = kNaN;                           // not a number
        points[i + 2].x = 0.1f;                           // too near
        points[i + 2].y = points[i + 2].z = 0.0f;
        points[i + 3].z = 900.0f;                         // too far
        points[i + 5].timestamp ^= int64_t{0x7F} << 48;   // a damaged time
    }
    std::vector<AttitudePosition> samples;
    for (int64_t t = 99990000; t <= 100520000; t += 10000) {
        samples.push_back(still(t, t % 20000 == 0 ? kYaw : Eigen::Quaternionf::Identity()));
    }
    const auto cloud = [&](size_t capacity) {
        auto reader = std::make_unique<GeorefReader>();
        reader->set_crs(crs_at({kLat, kLon, kAlt}));
        reader->set_min_distance(1.0);
        reader->set_max_distance(500.0);
        MemoryPoints source(points);
        MemorySamples sample_source(samples);
        std::vector<LidarPointCov> got;
        std::vector<LidarPointCov> storage(capacity);
        Slice<LidarPointCov> slice{storage.data(), 0, capacity};
        for (size_t calls = 0; calls <= points.size() && reader->read_points(slice, source, sample_source) > 0; ++calls) {
            EXPECT_LE(slice.len, capacity);
            got.insert(got.end(), slice.begin(), slice.end());
        }
        return std::make_pair(got, reader->tally());
    };
    const auto [whole, tally] = cloud(points.size());
    EXPECT_EQ(tally.points, points.size());
    EXPECT_EQ(tally.invalid, 2 * marked);
    EXPECT_EQ(tally.distance, 2 * marked);
    EXPECT_EQ(tally.damaged_times, marked);
    EXPECT_EQ(whole.size(), points.size() - tally.left_out());
    for (const size_t capacity : {1, 2, 255, 256, 257, 1000}) {
        SCOPED_TRACE(capacity);
        const auto [got, got_tally] = cloud(capacity);
        ASSERT_EQ(got.size(), whole.size());
        // A pair's points placed in fewer calls go through its composed
        // chain rather than point by point: the same to micrometres.
        size_t apart = 0;
        for (size_t i = 0; i < whole.size(); ++i) {
            const bool same = got[i].timestamp == whole[i].timestamp && std::fabs(got[i].x - whole[i].x) < 1e-4f &&
                              std::fabs(got[i].y - whole[i].y) < 1e-4f && std::fabs(got[i].z - whole[i].z) < 1e-4f;
            apart += same ? 0 : 1;
        }
        EXPECT_EQ(apart, 0u);
        EXPECT_EQ(got_tally.points, tally.points);
        EXPECT_EQ(got_tally.left_out(), tally.left_out());
    }
}

// Whole records read away from their place: within the window they are
// placed exactly as in the recording's own order (records swapped 1.3 s
// apart, a record 5 s late, as fault reports showed); beyond it they are left
// out and counted as out of order, with how far; a recording appended to
// itself reads its samples again and places every point twice.
TEST(GeorefReader, RecordsOutOfOrderArePlacedWithinTheWindowAndCountedBeyondIt) {
    constexpr int64_t kStart = 100000000;
    constexpr int64_t kRecord = 2000;  // points, 2 s at one a millisecond
    constexpr double kEarthRadius = 6371000.0;
    std::vector<LidarPoint> flight;
    for (int64_t i = 0; i < 40000; ++i) {
        const int64_t t = kStart + i * 1000;
        flight.push_back(point_at(t, 10.0f, static_cast<float>(t % 7) - 3.0f, 30.0f));
    }
    // North at 10 m/s: a point placed from another time moves a centimetre
    // a millisecond.
    std::vector<AttitudePosition> samples;
    for (int64_t t = kStart - 10000; t <= kStart + 41000000; t += 10000) {
        const double north = 10.0 * static_cast<double>(t - kStart) * 1e-6;
        samples.push_back(sample_at(t, kLat + north / kEarthRadius, kLon, kAlt, Eigen::Vector3f(10, 0, 0)));
    }
    const auto place = [&](const std::vector<LidarPoint>& points, MemorySamples& sample_source, PointTally& tally) {
        orvanta::test::LogCapture log;
        auto reader = std::make_unique<GeorefReader>();
        reader->set_crs(crs_at({kLat, kLon, kAlt}));
        MemoryPoints source(points);
        const Cloud out = run(*reader, source, sample_source, 8192);
        tally = reader->tally();
        return out.points;
    };
    PointTally whole_tally;
    MemorySamples whole_samples(samples);
    const std::vector<LidarPointCov> whole = place(flight, whole_samples, whole_tally);
    ASSERT_EQ(whole.size(), flight.size());
    // Record k moved to stand after record `after` (by whole records).
    const auto moved = [&](int64_t k, int64_t after) {
        std::vector<LidarPoint> p = flight;
        const auto b = p.begin() + k * kRecord;
        if (after > k) {
            std::rotate(b, b + kRecord, p.begin() + (after + 1) * kRecord);
        } else {
            std::rotate(p.begin() + (after + 1) * kRecord, b, b + kRecord);
        }
        return p;
    };
    struct Case {
        const char* name;
        std::vector<LidarPoint> points;
        uint64_t out_of_order;
        int64_t by_s;  // the farthest, in whole seconds
        int copies;
        int rewinds;
    };
    std::vector<LidarPoint> twice = flight;
    twice.insert(twice.end(), flight.begin(), flight.end());
    const Case cases[] = {
        {"two records swapped 1.3 s apart", moved(3, 4), 0, 0, 1, 0},
        {"a record 5 s late", moved(3, 5), 0, 0, 1, 0},
        {"a record 9.9 s late", [&] {
             std::vector<LidarPoint> p = flight;
             std::rotate(p.begin() + 6000, p.begin() + 6100, p.begin() + 16000);
             return p;
         }(), 0, 0, 1, 0},
        {"a record 14 to 16 s late", moved(3, 10), static_cast<uint64_t>(kRecord), 15, 1, 0},
        {"a record 16 to 18 s early", moved(12, 3), static_cast<uint64_t>(kRecord), 18, 1, 0},
        {"the recording appended to itself", twice, 0, 0, 2, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PointTally tally;
        MemorySamples sample_source(samples);
        std::vector<LidarPointCov> got = place(c.points, sample_source, tally);
        EXPECT_EQ(tally.out_of_order, c.out_of_order);
        EXPECT_EQ(tally.order_latest_by_us / 1000000, c.by_s);
        EXPECT_EQ(tally.left_out(), c.out_of_order);
        EXPECT_EQ(tally.damaged_times, 0u);
        EXPECT_EQ(sample_source.rewinds, c.rewinds);
        EXPECT_EQ(got.size(), static_cast<size_t>(c.copies) * whole.size() - c.out_of_order);
        std::stable_sort(got.begin(), got.end(), [](const auto& a, const auto& b) { return a.timestamp < b.timestamp; });
        double worst = 0;
        size_t w = 0;
        for (const LidarPointCov& p : got) {
            while (w < whole.size() && whole[w].timestamp < p.timestamp) {
                ++w;
            }
            ASSERT_LT(w, whole.size());
            ASSERT_EQ(whole[w].timestamp, p.timestamp);
            worst = std::max(worst, Eigen::Vector3d(p.x - whole[w].x, p.y - whole[w].y, p.z - whole[w].z).norm());
        }
        EXPECT_LT(worst, 1e-6);
    }
}

TEST(GeorefReader, VarianceTraceAtTheLimitPassesAndAboveIsDropped) {
    struct VarCase {
        Eigen::Vector3f var_pos;
        bool passes;
    };
    for (const VarCase& c : {VarCase{{0.25f, 0.25f, 0.5f}, true}, VarCase{{0.25f, 0.25f, 0.5001f}, false}}) {
        auto reader = std::make_unique<GeorefReader>();
        reader->set_max_pos_variance(1.0);
        MemoryPoints points({point_at(1000001, 1, 0, 0)});
        MemorySamples samples({with_var_pos(still(1000000), c.var_pos), with_var_pos(still(1020000), c.var_pos)});
        const Cloud out = run(*reader, points, samples);
        ASSERT_EQ(out.points.size(), c.passes ? 1u : 0u);
        if (c.passes) {
            EXPECT_EQ(out.points[0].var_z, 0.5f);
        }
    }
}

TEST(GeorefReader, TheFirstUsablePointFixesTheFrameForTheWholeRun) {
    orvanta::test::LogCapture log;
    auto reader = std::make_unique<GeorefReader>();
    EXPECT_FALSE(reader->is_crs_set());
    {
        MemoryPoints points({point_at(999, 5, 0, 0), point_at(1000001, 1, 2, 3)});
        MemorySamples samples({still(1000000), still(1020000)});
        const Cloud out = run(*reader, points, samples);
        ASSERT_EQ(out.points.size(), 1u);
        EXPECT_NEAR(out.points[0].x, 1, 1e-6);
        EXPECT_NEAR(out.points[0].y, 2, 1e-6);
        EXPECT_NEAR(out.points[0].z, 3, 1e-6);
    }
    EXPECT_TRUE(reader->is_crs_set());
    EXPECT_EQ(log.count_containing("warning: Lidar point timestamp is too old: 999, first att_pos ts: 1000000"), 1u);
    EXPECT_EQ(log.count_containing("info: Set work CRS: WGS84 51.5662"), 1u);
    const CRS first = reader->get_crs();

    // A second cloud 20 m higher keeps the frame of the first.
    reader->reset();
    MemoryPoints points({point_at(2000001, 1, 0, 0)});
    MemorySamples samples({sample_at(2000000, kLat, kLon, kAlt + 20), sample_at(2020000, kLat, kLon, kAlt + 20)});
    const Cloud out = run(*reader, points, samples);
    ASSERT_EQ(out.points.size(), 1u);
    EXPECT_NEAR(out.points[0].x, 1, 1e-5);
    EXPECT_NEAR(out.points[0].z, -20, 1e-5);
    EXPECT_EQ(reader->get_crs().origin, first.origin);
    EXPECT_EQ(log.count_containing("Set work CRS"), 1u);
}

TEST(GeorefReader, TheCloudEndsWithTheSamples) {
    orvanta::test::LogCapture log;
    auto reader = std::make_unique<GeorefReader>();
    std::vector<LidarPoint> points;
    for (int i = 0; i < 100; ++i) {
        points.push_back(point_at(1000000 + i * 100, 1, 0, 0));
    }
    points.push_back(point_at(1030000, 1, 0, 0));  // after the last sample
    points.push_back(point_at(1030001, 1, 0, 0));
    MemoryPoints source(points);
    MemorySamples samples({still(1000000), still(1020000)});
    const Cloud out = run(*reader, source, samples, 1000);
    EXPECT_EQ(out.calls, (std::vector<size_t>{100, 0}));
    EXPECT_EQ(log.count("info: End of att_pos at 1020000"), 1u);
    std::vector<LidarPointCov> storage(10);
    Slice<LidarPointCov> slice{storage.data(), 0, storage.size()};
    EXPECT_EQ(reader->read_points(slice, source, samples), 0u) << "an ended cloud stays ended";
    EXPECT_EQ(source.at, source.points.size()) << "the batch read, nothing more";

    // A full slice comes back full, and the cloud goes on with the next call.
    reader->reset();
    MemoryPoints again(std::vector<LidarPoint>(points.begin(), points.begin() + 100));
    MemorySamples samples_again({still(1000000), still(1020000), still(1040000)});
    const Cloud full = run(*reader, again, samples_again, 40);
    EXPECT_EQ(full.calls, (std::vector<size_t>{40, 40, 20, 0}));
}

// q ⊗ v ⊗ q* with plain quaternion products, q not normalised.
Eigen::Vector3d conjugated(const Eigen::Vector4d& wxyz, const Eigen::Vector3d& v) {
    const Eigen::Quaterniond q(wxyz[0], wxyz[1], wxyz[2], wxyz[3]);
    const Eigen::Quaterniond p(0, v.x(), v.y(), v.z());
    return (q * p * q.conjugate()).vec();
}

TEST(GeorefReader, ATurnedMountingAndAttitudeAgreeWithAPlainComputation) {
    const Eigen::Quaternionf sensor_rotation(Eigen::AngleAxisf(0.3f, Eigen::Vector3f(1, 2, 3).normalized()));
    const Eigen::Vector3f sensor_translation(0.1f, -0.2f, 0.05f);
    const Eigen::Quaternionf attitude(Eigen::AngleAxisf(1.1f, Eigen::Vector3f(-0.2f, 0.5f, 1.0f).normalized()));
    AttitudePosition a = sample_at(1000000, kLat, kLon, kAlt, Eigen::Vector3f(3, -1, 0.5f), attitude);
    AttitudePosition b = sample_at(1020000, kLat + 1e-6, kLon, kAlt, Eigen::Vector3f(5, 1, -0.5f),
                                   Eigen::Quaternionf::Identity());
    a.var_att_q = {1e-4f, 2e-4f, 3e-4f, 4e-4f};
    a.var_pos = Eigen::Vector3f(0.01f, 0.02f, 0.03f);
    const LidarPoint p = point_at(1006000, 12.5f, -3.25f, 4.0f, 77, 2);

    auto reader = std::make_unique<GeorefReader>();
    reader->set_sensor_rotation(sensor_rotation);
    reader->set_sensor_translation(sensor_translation);
    const CRS crs = crs_at({kLat - 1e-5, kLon + 2e-5, 90.0f});
    reader->set_crs(crs);
    MemoryPoints points({p});
    MemorySamples samples({a, b});
    const Cloud out = run(*reader, points, samples);
    ASSERT_EQ(out.points.size(), 1u);
    const LidarPointCov& got = out.points[0];

    // The unit moved for 6 ms from sample a, accelerating towards b's
    // velocity; the nearer sample is a.
    const double dt = 0.006;
    const Eigen::Vector3d accel = (b.vel - a.vel).cast<double>() / 0.02;
    const Eigen::Vector3d moved = 0.5 * accel * dt * dt + a.vel.cast<double>() * dt;
    const LatLonAlt at{kLat + moved.x() / 6371000.0, kLon + moved.y() / (6371000.0 * std::cos(kLat)),
                       static_cast<float>(kAlt - moved.z())};
    const Eigen::Vector3d body =
        sensor_rotation.cast<double>() * Eigen::Vector3d(12.5, -3.25, 4.0) + sensor_translation.cast<double>();
    const Eigen::Vector3d ned = attitude.cast<double>() * body;
    const Eigen::Vector3d local = crs.rotation.transpose() * (mathlib::ned2ecef(at, ned) - crs.origin);
    EXPECT_NEAR(got.x, local.x(), 1e-4);
    EXPECT_NEAR(got.y, local.y(), 1e-4);
    EXPECT_NEAR(got.z, local.z(), 1e-4);

    // The down variance from a numerical derivative of the rotation.
    const Eigen::Vector4d q(attitude.w(), attitude.x(), attitude.y(), attitude.z());
    Eigen::Matrix<double, 3, 4> j;
    for (int k = 0; k < 4; ++k) {
        Eigen::Vector4d step = Eigen::Vector4d::Zero();
        step[k] = 1e-6;
        j.col(k) = (conjugated(q + step, body) - conjugated(q - step, body)) / 2e-6;
    }
    const Eigen::Vector4d var_q(1e-4, 2e-4, 3e-4, 4e-4);
    const Eigen::Matrix3d cov = j * var_q.asDiagonal() * j.transpose();
    EXPECT_NEAR(got.var_z, cov(2, 2) + 0.03, 1e-6 * cov(2, 2) + 1e-7);

    EXPECT_EQ(got.timestamp, 1006000);
    EXPECT_EQ(got.intensity, 77) << "the reflectivity, as the intensity";
    EXPECT_EQ(got.reflectivity, 77);
    EXPECT_EQ(got.return_number, 2);
}

// The whole chain point by point, as a reader of the chain would compute it:
// the move in float from the earlier sample, sensor -> body -> north-east-
// down in float (or, with `exact_rotations`, in double), ECEF and the
// working frame in double, the covariance by its 3x4 derivative. Nothing
// when the point has no place in the cloud.
struct Referenced {
    Eigen::Vector3d local;
    double var_z;
    double trace;
};
std::optional<Referenced> point_by_point(const AttitudePosition& a, const AttitudePosition& b, const LidarPoint& p,
                                         const Eigen::Quaternionf& sensor_rotation,
                                         const Eigen::Vector3f& sensor_translation, const CRS& crs,
                                         bool exact_rotations = false) {
    const float dt0 = static_cast<float>(p.timestamp - a.timestamp) * 1e-6f;
    const float dt1 = static_cast<float>(b.timestamp - p.timestamp) * 1e-6f;
    const float g = static_cast<float>(b.timestamp - a.timestamp) * 1e-6f;
    const Eigen::Vector3f accel = static_cast<double>(g) >= 1e-6 ? Eigen::Vector3f((b.vel - a.vel) / g)
                                                                  : Eigen::Vector3f::Zero();
    const Eigen::Vector3f moved = 0.5f * accel * dt0 * dt0 + a.vel * dt0;
    const LatLonAlt at{a.lla.lat + static_cast<double>(moved.x() / 6371000.0f),
                       a.lla.lon + static_cast<double>(moved.y() / (6371000.0f * std::cos(static_cast<float>(a.lla.lat)))),
                       a.lla.alt - moved.z()};
    const AttitudePosition& near = dt1 <= dt0 ? b : a;
    const Eigen::Vector3f body = sensor_rotation * Eigen::Vector3f(p.x, p.y, p.z) + sensor_translation;
    const Eigen::Vector3d ned =
        exact_rotations ? Eigen::Vector3d(near.att_q.cast<double>() *
                                          (sensor_rotation.cast<double>() * Eigen::Vector3d(p.x, p.y, p.z) +
                                           sensor_translation.cast<double>()))
                        : Eigen::Vector3d((near.att_q * body).cast<double>());
    const Eigen::Vector3d local = crs.rotation.transpose() * (mathlib::ned2ecef(at, ned) - crs.origin);
    if (!local.cast<float>().allFinite()) {
        return std::nullopt;
    }
    const double w = near.att_q.w(), x = near.att_q.x(), y = near.att_q.y(), z = near.att_q.z();
    const double b0 = body.x(), b1 = body.y(), b2 = body.z();
    Eigen::Matrix<double, 3, 4> j;
    j.col(0) << w * b0 - z * b1 + y * b2, z * b0 + w * b1 - x * b2, -y * b0 + x * b1 + w * b2;
    j.col(1) << x * b0 + y * b1 + z * b2, y * b0 - x * b1 - w * b2, z * b0 + w * b1 - x * b2;
    j.col(2) << -y * b0 + x * b1 + w * b2, x * b0 + y * b1 + z * b2, -w * b0 + z * b1 - y * b2;
    j.col(3) << -z * b0 - w * b1 + x * b2, w * b0 - z * b1 + y * b2, x * b0 + y * b1 + z * b2;
    j *= 2.0;
    const Eigen::Vector4d var_q(near.var_att_q[0], near.var_att_q[1], near.var_att_q[2], near.var_att_q[3]);
    const Eigen::Matrix3d c =
        j * var_q.asDiagonal() * j.transpose() + Eigen::Vector3d(near.var_pos.cast<double>()).asDiagonal().toDenseMatrix();
    return Referenced{local, c(2, 2), c.trace()};
}

// The chain is composed once per sample pair and applied to the pair's
// points together; it must give what the chain gives point by point, to far
// below the millimetre a cloud stores. Beyond the float rounding of the
// result: within 5 micrometres of the chain with its rotations in double,
// and within that plus four float steps at the point's range of the chain
// with its float rotations (whose own rounding that is); var_z to float
// rounding. A pair whose unit moves more than the composition covers is
// referenced point by point: to the float rounding of the result.
TEST(GeorefReader, TheComposedChainAgreesWithThePointByPointChain) {
    const Eigen::Quaternionf mounted(Eigen::AngleAxisf(0.3f, Eigen::Vector3f(1, 2, 3).normalized()));
    // Not normalised, as a mounting matrix read from a configuration gives it.
    const Eigen::Quaternionf unnormalised(1.02f, 0.1f, -0.2f, 0.05f);
    const Eigen::Quaternionf tilted(Eigen::AngleAxisf(1.1f, Eigen::Vector3f(-0.2f, 0.5f, 1.0f).normalized()));
    const Eigen::Quaternionf level(Eigen::AngleAxisf(-2.0f, Eigen::Vector3f::UnitZ()));
    struct PairCase {
        const char* name;
        double lat;
        float alt;
        Eigen::Vector3f vel_a, vel_b;
        int64_t gap;
        Eigen::Quaternionf q_a, q_b, mount;
        Eigen::Vector3f translation;
        double crs_north;  // the working frame's origin, north of sample a, m
        bool composed;
    };
    const PairCase cases[] = {
        {"level flight", 55.75, 150.0f, {5, 0, 0}, {5, 0, 0}, 10000, level, level, Eigen::Quaternionf::Identity(),
         {0, 0, 0}, 0, true},
        {"turning, accelerating, climbing", 55.75, 150.0f, {3, -1, 0.5f}, {5, 1, -0.5f}, 20000, tilted, level,
         mounted, {0.1f, -0.2f, 0.05f}, -300, true},
        {"an unnormalised mounting, 20 km from the frame", 30.0, 900.0f, {12, 9, 0}, {11, 10, 1}, 10000, level,
         tilted, unnormalised, {0.3f, 0, -0.1f}, 20000, true},
        {"high and fast, far north", 78.0, 9000.0f, {-8, 10, 0}, {-8, 10, 0}, 20000, tilted, tilted, mounted,
         {0, 0, 0}, 1000, true},
        {"faster than the composition covers, far north", 78.0, 9000.0f, {-20, 25, 0}, {-20, 25, 0}, 40000,
         tilted, tilted, mounted, {0, 0, 0}, 1000, false},
        {"south of the equator, a 1 us gap", -33.9, -50.0f, {1, 1, 1}, {2, 2, 2}, 1, level, tilted, mounted,
         {0, 0.5f, 0}, 0, true},
        {"moving 30 m between samples", 55.75, 150.0f, {750, 0, 0}, {750, 0, 0}, 40000, level, tilted, mounted,
         {0, 0, 0}, 0, false},
    };
    const float ranges[] = {0.5f, 3.0f, 30.0f, 120.0f, 500.0f, 1500.0f};
    for (const PairCase& c : cases) {
        SCOPED_TRACE(c.name);
        const double lat = c.lat / 57.29577951308232;
        const double lon = 0.65;
        AttitudePosition a = sample_at(1000000, lat, lon, c.alt, c.vel_a, c.q_a);
        AttitudePosition b = sample_at(1000000 + c.gap, lat + 1e-7, lon, c.alt, c.vel_b, c.q_b);
        a.var_att_q = {1e-6f, 2e-6f, 3e-6f, 4e-6f};
        b.var_att_q = {4e-6f, 1e-6f, 1e-6f, 2e-6f};
        a.var_pos = Eigen::Vector3f(0.01f, 0.02f, 0.03f);
        b.var_pos = Eigen::Vector3f(0.02f, 0.01f, 0.04f);
        std::vector<LidarPoint> points;
        // A pair's chain is composed for GeorefReader::COMPOSE_MIN points
        // or more: a short gap gets several at each time.
        const int per_time = c.gap < 37 ? 3 : 1;
        for (int64_t t = 1000000; t < a.timestamp + c.gap; t += std::max<int64_t>(1, c.gap / 37)) {
            for (int turn = 0; turn < per_time; ++turn) {
                for (size_t k = 0; k < std::size(ranges); ++k) {
                    const float phi =
                        static_cast<float>(t % 7919) * 0.01f + static_cast<float>(k) + 0.3f * static_cast<float>(turn);
                    const float r = ranges[k];
                    points.push_back(point_at(t, r * std::cos(phi) * 0.8f, r * std::sin(phi) * 0.6f, r * 0.2f + 1.0f,
                                              static_cast<uint8_t>(k), 1));
                }
            }
        }
        auto reader = std::make_unique<GeorefReader>();
        reader->set_sensor_rotation(c.mount);
        reader->set_sensor_translation(c.translation);
        reader->set_max_pos_variance(1e12);
        const CRS crs = crs_at({lat - c.crs_north / 6371000.0, lon, 100.0f});
        reader->set_crs(crs);
        MemoryPoints source(points);
        MemorySamples samples({a, b, sample_at(1000000 + c.gap + 10, lat, lon, c.alt)});
        const Cloud out = run(*reader, source, samples, 100);
        ASSERT_EQ(out.points.size(), points.size());
        for (size_t i = 0; i < points.size(); ++i) {
            const auto want = point_by_point(a, b, points[i], c.mount, c.translation, crs);
            const auto exact = point_by_point(a, b, points[i], c.mount, c.translation, crs, true);
            ASSERT_TRUE(want.has_value());
            ASSERT_TRUE(exact.has_value());
            const LidarPointCov& got = out.points[i];
            const Eigen::Vector3f g(got.x, got.y, got.z);
            const double range = Eigen::Vector3f(points[i].x, points[i].y, points[i].z).norm();
            const double float_steps = 4 * range * std::numeric_limits<float>::epsilon();
            for (int k = 0; k < 3; ++k) {
                // A float step at the coordinate: half of it is the result's
                // rounding, the other half the rounding of either chain.
                const double step = std::nextafter(std::fabs(g[k]), INFINITY) - std::fabs(g[k]);
                if (c.composed) {
                    EXPECT_LE(std::fabs(static_cast<double>(g[k]) - exact->local[k]), step + 5e-6)
                        << "point " << i << " axis " << k;
                    EXPECT_LE(std::fabs(static_cast<double>(g[k]) - want->local[k]), step + 5e-6 + float_steps)
                        << "point " << i << " axis " << k;
                } else {
                    EXPECT_LE(std::fabs(static_cast<double>(g[k]) - want->local[k]), step)
                        << "point " << i << " axis " << k;
                }
            }
            EXPECT_NEAR(got.var_z, want->var_z, 1e-6 * want->var_z) << "point " << i;
        }
    }
}

// Points whose covariance trace lies at the limit are tested as the chain
// computes it point by point: the same points pass.
TEST(GeorefReader, TheVarianceLimitDropsWhatThePointByPointChainDrops) {
    const Eigen::Quaternionf tilted(Eigen::AngleAxisf(0.7f, Eigen::Vector3f(0.3f, -0.5f, 1.0f).normalized()));
    AttitudePosition a = sample_at(1000000, kLat, kLon, kAlt, Eigen::Vector3f(4, 1, 0), tilted);
    AttitudePosition b = sample_at(1010000, kLat, kLon, kAlt, Eigen::Vector3f(4, 1, 0), tilted);
    for (AttitudePosition* s : {&a, &b}) {
        s->var_att_q = {1e-4f, 1e-4f, 2e-4f, 1e-4f};
        s->var_pos = Eigen::Vector3f(0.05f, 0.05f, 0.1f);
    }
    std::vector<LidarPoint> points;
    for (int i = 0; i < 400; ++i) {
        const float r = 5.0f + static_cast<float>(i) * 0.25f;
        points.push_back(point_at(1000000 + i * 20, r, 0.3f * r, -0.1f * r));
    }
    // A limit that half of the points pass, between two points' traces.
    const auto trace_of = [&](const LidarPoint& p) {
        return point_by_point(a, b, p, Eigen::Quaternionf::Identity(), Eigen::Vector3f::Zero(),
                              crs_at({kLat, kLon, kAlt}))
            ->trace;
    };
    const double limit = (trace_of(points[200]) + trace_of(points[201])) / 2;
    auto reader = std::make_unique<GeorefReader>();
    reader->set_crs(crs_at({kLat, kLon, kAlt}));
    reader->set_max_pos_variance(limit);
    MemoryPoints source(points);
    MemorySamples samples({a, b, sample_at(1020000, kLat, kLon, kAlt)});
    const Cloud out = run(*reader, source, samples);
    std::vector<int64_t> want;
    for (const LidarPoint& p : points) {
        const auto r = point_by_point(a, b, p, Eigen::Quaternionf::Identity(), Eigen::Vector3f::Zero(),
                                      crs_at({kLat, kLon, kAlt}));
        if (r->trace <= limit) {
            want.push_back(p.timestamp);
        }
    }
    std::vector<int64_t> got;
    for (const LidarPointCov& p : out.points) {
        got.push_back(p.timestamp);
    }
    EXPECT_EQ(got, want);
    EXPECT_GT(want.size(), 150u);
    EXPECT_LT(want.size(), 250u);
}

TEST(GeorefReader, ASampleWithoutAPositionGivesNoPoint) {
    auto reader = std::make_unique<GeorefReader>();
    reader->set_crs(crs_at({kLat, kLon, kAlt}));
    AttitudePosition blind = still(1000000);
    blind.lla = AttitudePosition{}.lla;
    MemoryPoints points({point_at(1000001, 1, 0, 0)});
    MemorySamples samples({blind, still(1020000)});
    EXPECT_TRUE(run(*reader, points, samples).points.empty());
}

}  // namespace
}  // namespace orvanta::cloud_tools
