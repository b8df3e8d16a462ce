/*
 * Serves point batches and single samples from vectors held in memory, each reader moving a public
 * cursor, `at`, forward through its own vector, while two free functions build the elements to
 * fill them with.
 */
#pragma once

// In-memory point and sample sources for the georeferencing's tests and
// benchmark.

#include <algorithm>
#include <cstddef>
#include <vector>

#include "orvanta/lidar/olidar/point_readers.h"

namespace orvanta::cloud_tools::test {

class MemoryPoints : public lidar::LidarPointReader {
public:
    explicit MemoryPoints(std::vector<lidar::LidarPoint> initial = {}) : points(std::move(initial)) {}

    nlohmann::json get_metadata() const override { return nlohmann::json::object(); }
    size_t read_lidar_points(Slice<lidar::LidarPoint>& out) override {
        out.len = 0;
        // The subtraction is unsigned, so `at` must not pass `points.size()`; shrinking `points`
        // midway would wrap it. With 5 points and a capacity of 2, successive calls return 2, 2,
        // 1, then 0, which marks the end.
        const size_t n = std::min(out.capacity, points.size() - at);
        out.append(points.data() + at, n);
        at += n;
        return n;
    }
    // Total held, not what is left to read.
    uint64_t get_points_count() const override { return points.size(); }

    std::vector<lidar::LidarPoint> points;
    size_t at = 0;
};

class MemorySamples : public lidar::AttPosPointReader {
public:
    explicit MemorySamples(std::vector<lidar::AttitudePosition> initial = {}) : samples(std::move(initial)) {}

    bool next_point(lidar::AttitudePosition& sample) override {
        // At the end `sample` is left untouched, and further calls keep returning false until a
        // rewind.
        if (at >= samples.size()) {
            return false;
        }
        sample = samples[at++];
        return true;
    }
    bool rewind() override {
        at = 0;
        // Counts every call, even one made with the cursor already at the start.
        rewinds++;
        return true;
    }

    std::vector<lidar::AttitudePosition> samples;
    size_t at = 0;
    int rewinds = 0;
};

inline lidar::LidarPoint point_at(int64_t timestamp, float x, float y, float z, uint8_t reflectivity = 0,
                                  uint8_t return_number = 1) {
    return lidar::LidarPoint{timestamp, x, y, z, 0, reflectivity, return_number};
}

// By default the sample is motionless and unrotated, so only its position matters.
inline lidar::AttitudePosition sample_at(int64_t timestamp, double lat, double lon, float alt,
                                         const Eigen::Vector3f& vel = Eigen::Vector3f::Zero(),
                                         const Eigen::Quaternionf& att_q = Eigen::Quaternionf::Identity()) {
    lidar::AttitudePosition s;
    s.timestamp = timestamp;
    s.lla = LatLonAlt{lat, lon, alt};
    s.vel = vel;
    s.att_q = att_q;
    return s;
}

}  // namespace orvanta::cloud_tools::test
