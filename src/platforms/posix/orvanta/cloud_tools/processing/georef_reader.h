#pragma once

#include <cstddef>
#include <cmath>
#include <cstdint>
#include <limits>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "orvanta/cloud_tools/processing/sample_guard.h"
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

// What became of the points of a cloud: how many the reader took from the
// point file, and how many of them it left out, by reason. The others were
// referenced, or left out for their position's variance (or a position
// beyond what a float holds). The points after the last sample are never
// taken: the cloud ends there.
struct PointTally {
    uint64_t points = 0;
    uint64_t invalid = 0;         // at the lidar itself, or not a number
    uint64_t distance = 0;        // nearer than the minimal or further than the maximal distance
    uint64_t before_samples = 0;  // before the first attitude-position sample
    uint64_t in_gaps = 0;         // between samples further apart than MAX_SAMPLE_GAP_US
    // Between samples further apart than MAX_SAMPLE_GAP_US because damaged
    // samples between them were left out.
    uint64_t around_damage = 0;
    // A time far ahead of the points after it (MAX_POINT_JUMP_US).
    uint64_t damaged_times = 0;
    uint64_t samples = 0;  // attitude-position samples taken
    DamagedSamples damaged;
};

// Turns the raw points of one point file into points of the working frame:
// each point is placed in time between the two samples around it, the unit's
// position interpolated from the earlier one, the attitude taken from the
// nearer one; then sensor frame -> body frame -> north-east-down -> ECEF ->
// working frame. One reader serves a whole run; reset() starts each cloud.
//
// Points too near, too far, not finite, too uncertain, before the first
// sample or in a gap of the samples are dropped. Damaged samples are left
// out (SampleGuard): the points around one are placed from its neighbours
// when those lie within MAX_SAMPLE_GAP_US of each other. One thread.
class GeorefReader {
public:
    static constexpr size_t BATCH = 8192;
    // Samples further apart than this leave the points between them out.
    static constexpr int64_t MAX_SAMPLE_GAP_US = 40000;
    // A point whose time lies further than this ahead of both the latest
    // time met and the next point's time is left out as damaged.
    static constexpr uint64_t MAX_POINT_JUMP_US = 1000000;

    GeorefReader() = default;

    void set_sensor_translation(const Eigen::Vector3f& t) {
        _sensor_translation = t;
        _pair.ready = false;
    }
    void set_sensor_rotation(const Eigen::Quaternionf& q) {
        _sensor_rotation = q;
        _pair.ready = false;
    }
    void set_time_offset(int64_t offset_us) { _time_offset = offset_us; }
    void set_min_distance(double m) { _min_distance = m; }
    void set_max_distance(double m) { _max_distance = m; }
    void set_max_pos_variance(double m2) { _max_pos_variance = m2; }
    int64_t time_offset() const { return _time_offset; }
    double min_distance() const { return _min_distance; }
    double max_distance() const { return _max_distance; }

    // Fixes the working frame for the rest of the run.
    void set_crs(const CRS& crs);
    const CRS& get_crs() const { return _crs; }
    bool is_crs_set() const { return _crs_set; }

    // Per-cloud state back to its start: the point batch, the samples, the
    // latest time, the tally; the frame and the settings stay.
    void reset();

    // Of the cloud since reset(). Only the first point before the first
    // sample is named in a warning; the caller tells how many followed.
    PointTally tally() const {
        PointTally t = _tally;
        t.damaged = _guard.damaged();
        return t;
    }

    // Fills `out` from its start with up to its capacity of points; 0 when
    // the cloud is finished (no point left, or the samples have ended).
    size_t read_points(Slice<lidar::LidarPointCov>& out, lidar::LidarPointReader& points,
                       lidar::AttPosPointReader& samples);

private:
    // A point's time less the time offset, held at the ends of the range
    // where the offset would move it beyond.
    int64_t corrected_time(int64_t recorded) const;

    // The whole chain of one sample pair composed once for all the points
    // between the two samples: for the points that take either sample's
    // attitude, one matrix and offset from the sensor frame to the working
    // frame, the unit's move as a polynomial in the time since the earlier
    // sample, and the covariance as quadratic forms of the point. It gives
    // the full chain's coordinates to a few micrometres while the unit moves
    // less than kMaxFastMove rad of latitude or longitude between the
    // samples; a pair that moves more is referenced by the full chain.
    struct Pair {
        struct Half {
            Eigen::Matrix3d sensor_to_local;  // for the unit at the earlier sample
            Eigen::Vector3d offset;           // of the working frame's origin to that unit, and the mounting
            Eigen::Matrix3d sensor_to_ned;    // the attitude and the mounting, for the frame's turn
            Eigen::Vector3d mount_ned;
            // var_z = p' var_z_form p + 2 var_z_linear' p + var_z_constant
            Eigen::Matrix3d var_z_form;
            Eigen::Vector3d var_z_linear;
            double var_z_constant;
            // The covariance trace is at most trace_bound(|p|); points
            // beyond it are tested with the full covariance.
            double trace_quadratic, trace_linear, trace_constant;
            // Beyond this distance the frame's turn along the move counts.
            float turn_distance;
        };
        bool ready = false;
        bool fast = false;
        float half_accel_z = 0, vel_z = 0;  // the down move, in the float form of the full chain
        float alt = 0;
        Eigen::Vector3d move_linear, move_quadratic;  // of the north and east move
        Eigen::Vector3d height;                       // local per metre of height
        Eigen::Matrix3d ned_to_local;                 // at the earlier sample
        // The turn of the north-east-down frame along the move, as a rotation
        // vector: turn_linear * t + turn_quadratic * t^2.
        Eigen::Vector3d turn_linear, turn_quadratic;
        Half half[2];
    };

    // Points of the batch that passed the filters and wait for the composed
    // transform of the pair in hand, in columns, so that its arithmetic
    // runs over many points at once. They are placed before the batch is
    // refilled, the samples move on or the call returns.
    struct Pending {
        static constexpr size_t CAPACITY = 256;
        size_t n = 0;
        uint32_t index[CAPACITY];  // in the batch
        uint8_t nearer[CAPACITY];  // 1: the later sample's attitude
        float x[CAPACITY], y[CAPACITY], z[CAPACITY];
        float distance[CAPACITY];
        float dt0[CAPACITY];  // s since the earlier sample
        // Filled by transform_pending.
        double local[3][CAPACITY];
        double var_z[CAPACITY];
        double trace_bound[CAPACITY];
    };

    // Composes _pair for the samples in hand.
    void compose_pair();
    // The composed transform of pending points begin to end, which take
    // the attitude of one sample.
    void transform_pending(size_t begin, size_t end, const Pair::Half& h);
    // Appends the pending points that survive the transform and the
    // variance test to `out`, in order, and empties the pending list.
    void place_pending(Slice<lidar::LidarPointCov>& out);
    // Appends the point when it survives the transform and the variance
    // test, through the full chain.
    void georeference_exact(const lidar::LidarPoint& p, int64_t ts, Slice<lidar::LidarPointCov>& out);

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
    // Damaged samples were left out between the two.
    bool _pair_after_damage = false;
    SampleGuard _guard;
    int64_t _latest_time = 0;
    // Of the earlier sample's position, taken when that sample changes.
    LatLonAlt _trig_of{std::nan(""), std::nan(""), 0.0f};
    mathlib::LatLonSinCos _trig{};
    float _cos_lat_f = 1.0f;
    Pair _pair;
    Pending _pending;
    PointTally _tally;
};

}  // namespace cloud_tools
}  // namespace orvanta
