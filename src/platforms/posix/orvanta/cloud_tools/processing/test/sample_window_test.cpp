// Damaged attitude-position samples: what is left out, why, and what it
// costs the points around them.

#include "orvanta/cloud_tools/processing/sample_window.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "orvanta/cloud_tools/processing/georef_reader.h"
#include "orvanta/cloud_tools/processing/test/memory_sources.h"
#include "support/log_capture.h"

namespace orvanta::cloud_tools::sample_window_test {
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
constexpr double kEarthRadius = 6371000.0;
constexpr int64_t kStart = 100000000;  // 100 s
constexpr int64_t kStep = 10000;
constexpr float kSpeed = 10.0f;  // north, m/s

// Sample i of a flight north at 10 m/s, every 10 ms.
AttitudePosition flown(int i) {
    const double north = static_cast<double>(kSpeed) * static_cast<double>(i * kStep) * 1e-6;
    return sample_at(kStart + i * kStep, kLat + north / kEarthRadius, kLon, kAlt, Eigen::Vector3f(kSpeed, 0, 0));
}

std::vector<AttitudePosition> flight(int n) {
    std::vector<AttitudePosition> out;
    for (int i = 0; i < n; ++i) {
        out.push_back(flown(i));
    }
    return out;
}

// The 64 bytes of a recording zeroed but its time: no position, no attitude.
void zero_all_but_time(AttitudePosition& s) {
    const int64_t t = s.timestamp;
    s = AttitudePosition{};
    s.timestamp = t;
    s.lla = LatLonAlt{0, 0, 0};
    s.att_q = Eigen::Quaternionf(0, 0, 0, 0);
}

// The highest byte of a time flipped, as a damaged card gives it.
void flip_time(AttitudePosition& s) { s.timestamp ^= int64_t{0x7F} << 56; }

// What a window keeps of a source read to its end, nothing let go.
struct Judged {
    std::vector<int64_t> kept;  // the times, in the window's order
    DamagedSamples damaged;
};

Judged load(const std::vector<AttitudePosition>& samples) {
    MemorySamples source(samples);
    SampleWindow window;
    window.start(source);
    window.reach(std::numeric_limits<int64_t>::max());
    Judged out;
    for (size_t i = window.first(); i < window.end(); ++i) {
        out.kept.push_back(window.time(i));
    }
    out.damaged = window.damaged();
    return out;
}

// A sample turned about the vertical by `angle` radians.
void turn(AttitudePosition& s, float angle) {
    s.att_q = Eigen::Quaternionf(Eigen::AngleAxisf(angle, Eigen::Vector3f::UnitZ()));
}

TEST(SampleWindow, DamagedSamplesAreLeftOutWithTheirReason) {
    struct Case {
        const char* name;
        std::function<void(std::vector<AttitudePosition>&)> damage;
        std::vector<int> left_out;  // sample numbers
        SampleDamage why;
    };
    const auto run = [](int from, int n) {
        std::vector<int> out;
        for (int i = from; i < from + n; ++i) {
            out.push_back(i);
        }
        return out;
    };
    const double east = 1.0 / (kEarthRadius * std::cos(kLat));  // rad of longitude per metre
    const Case cases[] = {
        {"zeroed but its time", [](auto& s) { zero_all_but_time(s[70]); }, {70}, SampleDamage::ATTITUDE},
        {"the position zeroed, the attitude kept",
         [](auto& s) {
             s[70].lla = LatLonAlt{0, 0, 0};
         },
         {70},
         SampleDamage::POSITION},
        {"only the height zeroed, 100 m up", [](auto& s) { s[70].lla.alt = 0; }, {70}, SampleDamage::POSITION},
        {"a zero attitude",
         [](auto& s) { s[70].att_q = Eigen::Quaternionf(0, 0, 0, 0); },
         {70},
         SampleDamage::ATTITUDE},
        {"an attitude of length 0.5",
         [](auto& s) { s[70].att_q = Eigen::Quaternionf(0.5f, 0, 0, 0); },
         {70},
         SampleDamage::ATTITUDE},
        {"a velocity that is not a number",
         [](auto& s) { s[70].vel.x() = std::numeric_limits<float>::quiet_NaN(); },
         {70},
         SampleDamage::VALUE},
        {"a negative variance", [](auto& s) { s[70].var_pos.z() = -1; }, {70}, SampleDamage::VALUE},
        {"a speed no vehicle flies", [](auto& s) { s[70].vel.x() = 3e4f; }, {70}, SampleDamage::POSITION},
        {"a velocity 50 m/s off its neighbours'", [](auto& s) { s[70].vel.y() = 50; }, {70}, SampleDamage::POSITION},
        {"turned about by a flipped sign", [](auto& s) { turn(s[70], 2.0f); }, {70}, SampleDamage::POSITION},
        {"a time far in the future", [](auto& s) { flip_time(s[70]); }, {70}, SampleDamage::TIME},
        {"a time 100 s in the past", [](auto& s) { s[70].timestamp = 5; }, {70}, SampleDamage::TIME},
        {"a time a second early, 10 m from where the vehicle was then",
         [](auto& s) { s[150].timestamp = s[50].timestamp + 5000; },
         {150},
         SampleDamage::POSITION},
        {"the first sample's time far in the future", [](auto& s) { flip_time(s[0]); }, {0}, SampleDamage::TIME},
        {"the first sample's position zeroed",
         [](auto& s) {
             s[0].lla = LatLonAlt{0, 0, 0};
         },
         {0},
         SampleDamage::POSITION},
        {"the last three positions zeroed",
         [](auto& s) {
             for (size_t i = s.size() - 3; i < s.size(); ++i) {
                 s[i].lla = LatLonAlt{0, 0, 0};
             }
         },
         run(197, 3), SampleDamage::POSITION},
        {"two in a row zeroed",
         [](auto& s) {
             s[70].lla = LatLonAlt{0, 0, 0};
             s[71].lla = LatLonAlt{0, 0, 0};
         },
         {70, 71},
         SampleDamage::POSITION},
        // As many as follow within a lookahead, and more: a fix thousands of
        // kilometres away and back is no flight, however many samples hold
        // it.
        {"twenty in a row zeroed",
         [](auto& s) {
             for (int i = 70; i < 90; ++i) {
                 s[static_cast<size_t>(i)].lla = LatLonAlt{0, 0, 0};
             }
         },
         run(70, 20), SampleDamage::POSITION},
        {"ten shifted 100 m east",
         [&](auto& s) {
             for (int i = 70; i < 80; ++i) {
                 s[static_cast<size_t>(i)].lla.lon += 100 * east;
             }
         },
         run(70, 10), SampleDamage::POSITION},
        {"a fix 50 m off for one sample", [&](auto& s) { s[70].lla.lon += 50 * east; }, {70}, SampleDamage::POSITION},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<AttitudePosition> samples = flight(200);
        c.damage(samples);
        const Judged judged = load(samples);
        std::vector<int64_t> want;
        for (int i = 0; i < 200; ++i) {
            if (std::find(c.left_out.begin(), c.left_out.end(), i) == c.left_out.end()) {
                want.push_back(flown(i).timestamp);
            }
        }
        EXPECT_EQ(judged.kept, want);
        EXPECT_EQ(judged.damaged.total(), c.left_out.size());
        EXPECT_EQ(judged.damaged.count[static_cast<size_t>(c.why)], c.left_out.size());
    }
}

// What a flight may do is kept: a fix that jumps and stays there, a pause in
// the recording, a repeated time, a quick turn; records that came late,
// swapped or twice take their place in time.
TEST(SampleWindow, WhatAFlightMayDoIsKept) {
    struct Case {
        const char* name;
        std::function<void(std::vector<AttitudePosition>&)> change;
    };
    const Case cases[] = {
        {"a fix that jumps 50 m and stays",
         [](auto& s) {
             for (size_t i = 7; i < s.size(); ++i) {
                 s[i].lla.lon += 50.0 / (kEarthRadius * std::cos(kLat));
             }
         }},
        {"a pause of 2 s",
         [](auto& s) {
             for (size_t i = 7; i < s.size(); ++i) {
                 s[i].timestamp += 2000000;
                 s[i].lla.lat += 20.0 / kEarthRadius;
             }
         }},
        {"a repeated time", [](auto& s) { s[7].timestamp = s[6].timestamp; }},
        {"an attitude a float rounds", [](auto& s) { s[7].att_q = Eigen::Quaternionf(1.004f, 0, 0, 0); }},
        {"a zero variance",
         [](auto& s) {
             s[7].var_att_q = {0, 0, 0, 0};
         }},
        {"a turn at 10 rad/s",
         [](auto& s) {
             for (size_t i = 0; i < s.size(); ++i) {
                 turn(s[i], 0.1f * static_cast<float>(i));
             }
         }},
        {"samples that came late", [](auto& s) { std::rotate(s.begin() + 5, s.begin() + 6, s.begin() + 9); }},
        {"two runs swapped", [](auto& s) { std::rotate(s.begin() + 4, s.begin() + 10, s.begin() + 16); }},
        {"samples written twice", [](auto& s) { s.insert(s.begin() + 12, s.begin() + 8, s.begin() + 12); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<AttitudePosition> samples = flight(20);
        c.change(samples);
        const Judged judged = load(samples);
        std::vector<int64_t> want;
        for (const AttitudePosition& s : samples) {
            want.push_back(s.timestamp);
        }
        std::sort(want.begin(), want.end());
        EXPECT_EQ(judged.kept, want);
        EXPECT_EQ(judged.damaged.total(), 0u);
    }
}

// Samples read out of their time order within the window take their place,
// however far their records moved in the source; read later than the
// window allows they are left out as out of order, with how late, and
// those of a time before the recording began as damaged times. Samples that
// came early beyond the window wait until the recording reaches them.
TEST(SampleWindow, OrderIsRestoredWithinTheWindow) {
    struct Case {
        const char* name;
        int from, n, to;  // samples [from, from + n) read after sample `to`
        uint64_t order, time;
        int64_t late_by_s;
    };
    const Case cases[] = {
        // The first of them furthest from the recording's time.
        {"a second's samples up to 5 s late", 1000, 100, 1500, 0, 0, 0},
        {"a second's samples up to 9.8 s late", 1000, 100, 1980, 0, 0, 0},
        {"a second's samples 12 to 13 s late", 1000, 100, 2300, 100, 0, 12},
        {"a second's samples 13 s early", 2300, 100, 1000, 0, 0, 0},
        {"samples of no time the recording had, 12 to 13 s late", 1000, 100, 2300, 0, 100, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<AttitudePosition> samples = flight(3000);  // 30 s
        if (c.time > 0) {
            for (int i = c.from; i < c.from + c.n; ++i) {
                samples[static_cast<size_t>(i)].timestamp = 1000 + i;
            }
        }
        const std::vector<AttitudePosition> moved(samples.begin() + c.from, samples.begin() + c.from + c.n);
        std::vector<AttitudePosition> read;
        for (int i = 0; i < 3000; ++i) {
            if (i < c.from || i >= c.from + c.n) {
                read.push_back(samples[static_cast<size_t>(i)]);
            }
            if (i == c.to) {
                read.insert(read.end(), moved.begin(), moved.end());
            }
        }
        const Judged judged = load(read);
        const uint64_t left = c.order + c.time;
        EXPECT_EQ(judged.kept.size(), 3000 - left);
        EXPECT_TRUE(std::is_sorted(judged.kept.begin(), judged.kept.end()));
        EXPECT_EQ(judged.damaged.count[static_cast<size_t>(SampleDamage::ORDER)], c.order);
        EXPECT_EQ(judged.damaged.count[static_cast<size_t>(SampleDamage::TIME)], c.time);
        EXPECT_EQ(judged.damaged.latest_by_us / 1000000, c.late_by_s);
    }
}

// Samples read from a source that counts them out one by one, never held
// whole.
class FlownSamples : public lidar::AttPosPointReader {
public:
    explicit FlownSamples(int n) : _n(n) {}
    bool next_point(AttitudePosition& sample) override {
        if (_i >= _n) {
            return false;
        }
        const double north = static_cast<double>(kSpeed) * static_cast<double>(_i) * 1e-3;
        sample = sample_at(kStart + int64_t{_i} * 1000, kLat + north / kEarthRadius, kLon, kAlt,
                           Eigen::Vector3f(kSpeed, 0, 0));
        ++_i;
        return true;
    }

private:
    int _n;
    int _i = 0;
};

// The samples held are those of the window, not of the flight: two and a
// half minutes of samples a millisecond apart are read as the points' time
// moves on, and the window never holds more than about 35 s of them (the
// order window behind and ahead, and the excursion a judgement waits for),
// every sample kept on the way.
TEST(SampleWindow, TheSamplesHeldAreThoseOfTheWindowNotOfTheFlight) {
    constexpr int kSamples = 150000;
    FlownSamples source(kSamples);
    SampleWindow window;
    window.start(source);
    int64_t last = 0;
    for (int64_t t = kStart; t < kStart + int64_t{kSamples - 2} * 1000; t += 50000) {
        window.forget_before(t - SampleWindow::ORDER_WINDOW_US);
        window.reach(t);
        const size_t i = window.at_or_before(t);
        ASSERT_NE(i, SampleWindow::NONE);
        ASSERT_EQ(window.time(i), t);
        ASSERT_LT(i + 1, window.end());
        last = t;
    }
    window.reach(std::numeric_limits<int64_t>::max());
    EXPECT_GT(last, kStart + 140000000);
    EXPECT_EQ(window.kept_count(), static_cast<uint64_t>(kSamples));
    EXPECT_LE(window.held_high_water(), 35000u);
}

struct Cloud {
    std::vector<LidarPointCov> points;
    PointTally tally;
};

// Points every 50 us from the second sample to the last but two, 10 m ahead
// and to the side of the unit.
Cloud reference(const std::vector<AttitudePosition>& samples) {
    std::vector<LidarPoint> points;
    for (int64_t t = kStart + kStep; t < samples.back().timestamp - 2 * kStep; t += 50) {
        points.push_back(point_at(t, 10.0f, static_cast<float>(t % 7) - 3.0f, 30.0f));
    }
    GeorefReader reader;
    reader.set_crs(crs_at({kLat, kLon, kAlt}));
    MemoryPoints source(points);
    MemorySamples sample_source(samples);
    Cloud out;
    std::vector<LidarPointCov> storage(1000);
    Slice<LidarPointCov> slice{storage.data(), 0, storage.size()};
    while (reader.read_points(slice, source, sample_source) > 0) {
        out.points.insert(out.points.end(), slice.begin(), slice.end());
    }
    out.tally = reader.tally();
    return out;
}

// A damaged sample costs only the points it alone brackets: with its
// neighbours 20 ms apart, none; every point within a millimetre of where the
// undamaged samples put it. Where the neighbours are further apart than the
// gap allowed, the points between them are left out and counted as the
// damage's.
TEST(SampleWindow, ADamagedSampleCostsOnlyThePointsItAloneBrackets) {
    orvanta::test::LogCapture log;
    const Cloud whole = reference(flight(400));
    ASSERT_EQ(whole.points.size(), 79200u);
    struct Case {
        const char* name;
        std::function<void(std::vector<AttitudePosition>&)> damage;
        uint64_t lost;
    };
    const Case cases[] = {
        {"one zeroed", [](auto& s) { zero_all_but_time(s[150]); }, 0},
        {"one time far in the future", [](auto& s) { flip_time(s[150]); }, 0},
        {"three in a row zeroed, 40 ms between the neighbours",
         [](auto& s) {
             for (int i : {150, 151, 152}) {
                 zero_all_but_time(s[i]);
             }
         },
         0},
        {"four in a row with a time far in the future, 50 ms between the neighbours",
         [](auto& s) {
             for (int i : {150, 151, 152, 153}) {
                 flip_time(s[i]);
             }
         },
         1000},
        {"five in a row zeroed, 60 ms between the neighbours",
         [](auto& s) {
             for (int i = 150; i < 155; ++i) {
                 s[static_cast<size_t>(i)].lla = LatLonAlt{0, 0, 0};
             }
         },
         1200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<AttitudePosition> samples = flight(400);
        c.damage(samples);
        const Cloud damaged = reference(samples);
        EXPECT_EQ(damaged.tally.around_damage, c.lost);
        EXPECT_EQ(damaged.tally.in_gaps, 0u);
        ASSERT_EQ(damaged.points.size(), whole.points.size() - c.lost);
        size_t w = 0;
        double worst = 0;
        for (const LidarPointCov& p : damaged.points) {
            // One point to a time stamp.
            while (w < whole.points.size() && whole.points[w].timestamp != p.timestamp) {
                ++w;
            }
            ASSERT_LT(w, whole.points.size());
            const LidarPointCov& q = whole.points[w];
            worst = std::max(worst, Eigen::Vector3d(p.x - q.x, p.y - q.y, p.z - q.z).norm());
        }
        EXPECT_LT(worst, 1e-3);
        EXPECT_GT(damaged.tally.damaged.total(), 0u);
    }
}

TEST(SampleWindow, TheDamageIsDescribedByReason) {
    DamagedSamples d;
    d.count[static_cast<size_t>(SampleDamage::TIME)] = 2;
    d.first_time[static_cast<size_t>(SampleDamage::TIME)] = 9151314442817847360;
    d.first_after[static_cast<size_t>(SampleDamage::TIME)] = 1490000;
    d.count[static_cast<size_t>(SampleDamage::ATTITUDE)] = 1;
    d.first_time[static_cast<size_t>(SampleDamage::ATTITUDE)] = 990000;
    EXPECT_EQ(d.describe(),
              "2 at a time far from the other samples (the first at 9151314442817847360 us, after 1490000 us), 1 "
              "with a zero or non-unit attitude (the first at 990000 us, the first sample)");
}

}  // namespace
}  // namespace orvanta::cloud_tools::sample_window_test
