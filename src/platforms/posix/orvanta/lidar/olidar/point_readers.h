#pragma once

// The two sources the georeferencing pulls from: lidar points in batches, and
// attitude-position samples of the lidar unit one at a time. A lidar point
// file offers both; flight logs offer samples.

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <nlohmann/json.hpp>

#include "orvanta/containers/slice.h"
#include "orvanta/lidar/olidar/olidar_types.h"
#include "orvanta/mathlib/geodesy.h"

namespace orvanta::lidar {

// One attitude-position sample of the lidar unit.
struct AttitudePosition {
    // Microseconds; 0 means "no sample" to the georeferencing.
    int64_t timestamp = 0;
    // North, east, down, m/s.
    Eigen::Vector3f vel = Eigen::Vector3f::Zero();
    // From the unit's body frame to north-east-down.
    Eigen::Quaternionf att_q = Eigen::Quaternionf::Identity();
    // Variances of the quaternion's components, w, x, y, z.
    std::array<float, 4> var_att_q{};
    LatLonAlt lla{std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::quiet_NaN(),
                  std::numeric_limits<float>::quiet_NaN()};
    // Position variances north, east, down, m².
    Eigen::Vector3f var_pos = Eigen::Vector3f::Zero();
};

class LidarPointReader {
public:
    virtual ~LidarPointReader() = default;
    // The file's metadata.
    virtual nlohmann::json get_metadata() const = 0;
    // Refills `points` from its start, at most its capacity; the number
    // placed (also its new length), 0 when no point is left.
    virtual size_t read_lidar_points(Slice<LidarPoint>& points) = 0;
    // The point count the source declares, as declared.
    virtual uint64_t get_points_count() const = 0;
};

class AttPosPointReader {
public:
    virtual ~AttPosPointReader() = default;
    // The next sample in source order; false, leaving `sample` as it was,
    // when there is none.
    virtual bool next_point(AttitudePosition& sample) = 0;
    // Starts again at the first sample; false when the source cannot.
    virtual bool rewind() { return false; }
};

}  // namespace orvanta::lidar
