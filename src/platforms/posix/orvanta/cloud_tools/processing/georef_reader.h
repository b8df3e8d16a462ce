#pragma once

#include <cstddef>
#include <cmath>
#include <cstdint>
#include <limits>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "orvanta/containers/slice.h"
#include "orvanta/lidar/olidar/olidar_types.h"
#include "orvanta/lidar/olidar/point_readers.h"
#include "orvanta/mathlib/geodesy.h"

namespace orvanta {

namespace lidar {

// A georeferenced point: the layout of LidarPoint, coordinates in the
// working frame, and the variance of its down coordinate.
struct LidarPointCov {
    int64_t timestamp;  // microseconds, as the point was recorded
    float x;
    float y;
    float z;
    uint16_t intensity;
    uint8_t reflectivity;
    uint8_t return_number;  // low 3 bits
    float var_z;            // m², in the north-east-down axes of the lidar unit
};
static_assert(sizeof(LidarPointCov) == 32);
static_assert(offsetof(LidarPointCov, intensity) == offsetof(LidarPoint, intensity));
static_assert(offsetof(LidarPointCov, return_number) == offsetof(LidarPoint, return_number));

}  // namespace lidar

namespace cloud_tools {

// The working frame: its origin in ECEF and the rotation from the
// north-east-down frame at the origin to ECEF.
struct CRS {
    Eigen::Vector3d origin = Eigen::Vector3d::Zero();
    Eigen::Matrix3d rotation = Eigen::Matrix3d::Identity();
};

// The north-east-down frame at `origin`.
CRS crs_at(const LatLonAlt& origin);

// Turns the raw points of one point file into points of the working frame:
// each point is placed in time between the two samples around it, the unit's
// position interpolated from the earlier one, the attitude taken from the
// nearer one; then sensor frame -> body frame -> north-east-down -> ECEF ->
// working frame. One reader serves a whole run; reset() starts each cloud.
//
// Points too near, too far, not finite, too uncertain, before the first
// sample or in a gap of the samples are dropped. One thread.
class GeorefReader {
public:
    static constexpr size_t BATCH = 8192;
    // Samples further apart than this leave the points between them out.
    static constexpr int64_t MAX_SAMPLE_GAP_US = 40000;

    GeorefReader() = default;

    void set_sensor_translation(const Eigen::Vector3f& t) { _sensor_translation = t; }
    void set_sensor_rotation(const Eigen::Quaternionf& q) { _sensor_rotation = q; }
    void set_time_offset(int64_t offset_us) { _time_offset = offset_us; }
    void set_min_distance(double m) { _min_distance = m; }
    void set_max_distance(double m) { _max_distance = m; }
    void set_max_pos_variance(double m2) { _max_pos_variance = m2; }

    // Fixes the working frame for the rest of the run.
    void set_crs(const CRS& crs);
    const CRS& get_crs() const { return _crs; }
    bool is_crs_set() const { return _crs_set; }

    // Per-cloud state back to its start: the point batch, the samples, the
    // latest time; the frame and the settings stay.
    void reset();

    // Fills `out` from its start with up to its capacity of points; 0 when
    // the cloud is finished (no point left, or the samples have ended).
    size_t read_points(Slice<lidar::LidarPointCov>& out, lidar::LidarPointReader& points,
                       lidar::AttPosPointReader& samples);

private:
    // Appends the point when it survives the transform and the variance
    // test.
    void georeference(const lidar::LidarPoint& p, int64_t ts, Slice<lidar::LidarPointCov>& out);

    Eigen::Vector3f _sensor_translation = Eigen::Vector3f::Zero();
    Eigen::Quaternionf _sensor_rotation = Eigen::Quaternionf::Identity();
    CRS _crs;
    bool _crs_set = false;
    int64_t _time_offset = 0;
    double _min_distance = 0;
    double _max_distance = std::numeric_limits<double>::max();
    double _max_pos_variance = 1.0;
    SliceAlloc<lidar::LidarPoint, BATCH> _batch;
    size_t _batch_index = 0;
    bool _running = true;
    lidar::AttitudePosition _att_pos_lr[2];
    int64_t _latest_time = 0;
    // Of the earlier sample's position, taken when that sample changes.
    LatLonAlt _trig_of{std::nan(""), std::nan(""), 0.0f};
    mathlib::LatLonSinCos _trig{};
    float _cos_lat_f = 1.0f;
};

}  // namespace cloud_tools
}  // namespace orvanta
