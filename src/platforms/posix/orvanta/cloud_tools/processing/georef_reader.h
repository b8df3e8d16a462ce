#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "orvanta/cloud_tools/processing/sample_window.h"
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

// Why a point of a cloud was left out.
enum class LeftOut : uint8_t {
    INVALID,         // at the lidar itself, not a number, or beyond what a float of the cloud holds
    DISTANCE,        // nearer than the minimal or further than the maximal distance
    DAMAGED_TIME,    // a time far from the points around it, not another stretch of the recording
    BEFORE_SAMPLES,  // before the first attitude-position sample
    AFTER_SAMPLES,   // at or after the last one (or there is none)
    IN_GAPS,         // between samples further apart than MAX_SAMPLE_GAP_US
    AROUND_DAMAGE,   // where only samples left out (damaged, out of order) would have placed it
    VARIANCE,        // a position variance above the maximal one
    ORDER,           // read further than ORDER_WINDOW_US from the points of its time
};

// What became of the points of a cloud: how many the reader took from the
// point file, and how many of them it left out, by reason. The others were
// referenced.
struct PointTally {
    uint64_t points = 0;
    uint64_t invalid = 0;
    uint64_t distance = 0;
    uint64_t damaged_times = 0;
    uint64_t before_samples = 0;
    uint64_t after_samples = 0;
    uint64_t in_gaps = 0;
    uint64_t around_damage = 0;
    uint64_t variance = 0;
    uint64_t out_of_order = 0;
    int64_t order_latest_by_us = 0;  // how far from their place the points out of order were read, at most
    uint64_t samples = 0;            // attitude-position samples taken
    DamagedSamples damaged;

    uint64_t left_out() const {
        return invalid + distance + damaged_times + before_samples + after_samples + in_gaps + around_damage + variance +
               out_of_order;
    }
};

// Turns the raw points of one point file into points of the working frame:
// each point is placed in time between the two samples around its own time,
// the unit's position interpolated from the earlier one, the attitude taken
// from the nearer one; then sensor frame -> body frame -> north-east-down ->
// ECEF -> working frame. One reader serves a whole run; reset() starts each
// cloud.
//
// The samples are read as far as the points need them, damaged ones left out
// (SampleWindow), and a point is placed between the two samples around its
// own time, so points read up to ORDER_WINDOW_US away from the points of
// their time (packets that arrived late, records swapped or written twice)
// are placed as in the undamaged recording; the memory held is that of the
// window, whatever the flight's length. The recording's time follows the
// points read in order (two in a row); a run of up to MAX_TIME_RUN points
// further than the window from it that comes back is left out: as out of
// order when it holds at least MIN_ORDER_RUN points each within a second of
// the one before, going on in time and not before the recording began
// (another stretch of the recording), else as damaged times.
// A run that stays longer is where the recording went: one that went back (a
// recording appended to itself) reads the samples again from their start.
// Points too near, too far, not finite, too uncertain, outside the samples or
// in a gap of them are left out, each counted under its reason. One thread.
class GeorefReader {
public:
    static constexpr size_t BATCH = 8192;
    // Samples further apart than this leave the points between them out.
    static constexpr int64_t MAX_SAMPLE_GAP_US = 40000;
    // How far from the points of its time a point may be read and still be
    // placed: the samples', the same.
    static constexpr int64_t ORDER_WINDOW_US = SampleWindow::ORDER_WINDOW_US;
    // A run of points further than the window from the recording's time
    // that comes back within this many is left out; a longer one is taken.
    static constexpr size_t MAX_TIME_RUN = 4096;
    // The fewest points of a run left out that make it another stretch of
    // the recording, read out of order, rather than damaged times.
    static constexpr size_t MIN_ORDER_RUN = 16;
    // Points of one stretch follow each other within this.
    static constexpr int64_t POINT_STEP_US = 1000000;
    // A stretch out of order lies within this of the recording's time.
    static constexpr int64_t MAX_ORDER_US = 86400000000;
    // The first points of a cloud are taken once this many are in: the
    // times most of them lie near are the cloud's.
    static constexpr size_t START_POINTS = 64;

    // Told of each point left out, as it was read, and why.
    using LeftOutObserver = std::function<void(const lidar::LidarPoint&, LeftOut)>;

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
    // tally; the frame, the settings and the observer stay.
    void reset();

    void set_left_out_observer(LeftOutObserver observer) { _observer = std::move(observer); }

    // Of the cloud since reset(). Only the first point before the first
    // sample is named in a warning; the caller tells how many followed.
    PointTally tally() const;

    // Told of each position jump of the samples that the cloud takes.
    void set_jump_observer(SampleWindow::JumpObserver observer) { _window.set_jump_observer(std::move(observer)); }
    // The most samples the cloud held at once.
    size_t samples_held() const { return _window.held_high_water(); }

    // Fills `out` from its start with up to its capacity of points; 0 when
    // the cloud is finished (no point left). `samples` is read as far as the
    // points need it.
    size_t read_points(Slice<lidar::LidarPointCov>& out, lidar::LidarPointReader& points,
                       lidar::AttPosPointReader& samples);

private:
    // Counts a point left out and tells the observer.
    void leave_out(const lidar::LidarPoint& p, LeftOut why);
    // A point out of order by `by_us`.
    void leave_out_of_order(const lidar::LidarPoint& p, int64_t by_us);
    // Takes a point whose distance passed: held while its time is in doubt,
    // then ready or left out.
    void judge_time(const lidar::LidarPoint& p);
    // A point whose time is taken: ready, and the recording's time.
    void take_time(const lidar::LidarPoint& p);
    // The run held came back: left out, out of order or damaged.
    void leave_run();
    // The run held stays: the recording went there.
    void take_run();
    // The samples the points may still need, from the recording's time.
    void forget_samples();
    // At the end of the points: the held run is ready, or left out.
    void judge_end();
    // The points held at the cloud's start: those near the middle time are
    // ready, the others left out.
    void settle_start();
    void push_ready(const lidar::LidarPoint& p);
    // Places a point whose time is taken (`d`: its distance): pending for the
    // pair around it, or into `out` through the full chain, or left out.
    void place(const lidar::LidarPoint& p, Slice<lidar::LidarPointCov>& out, float d);
    // Makes the samples i and i + 1 of the table the pair in hand.
    void take_pair(size_t i, Slice<lidar::LidarPointCov>& out);
    // Adds a point between the samples in hand (at `ts`, after the offset;
    // `d` its distance) to the pending ones.
    void pend(const lidar::LidarPoint& p, int64_t ts, float d);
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

    // Points that passed the filters and wait for the composed transform of
    // the pair in hand, in columns, so that its arithmetic runs over many
    // points at once. They are placed before the pair changes or the call
    // returns full.
    struct Pending {
        static constexpr size_t CAPACITY = 256;
        size_t n = 0;
        lidar::LidarPoint point[CAPACITY];
        uint8_t nearer[CAPACITY];  // 1: the later sample's attitude
        float x[CAPACITY], y[CAPACITY], z[CAPACITY];
        float distance[CAPACITY];
        float dt0[CAPACITY];  // s since the earlier sample
        // Filled by transform_pending.
        double local[3][CAPACITY];
        double var_z[CAPACITY];
        double trace_bound[CAPACITY];
    };

    // The fewest points of a pair that are worth composing its chain for;
    // fewer are placed through the full chain one by one.
    static constexpr size_t COMPOSE_MIN = 16;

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
    bool _points_ended = false;
    bool _finished = false;
    SampleWindow _window;
    lidar::AttPosPointReader* _samples = nullptr;
    bool _rewind = false;  // the recording went back: the samples are read again
    // The pair in hand: samples _pair_at and _pair_at + 1 of the window, copied.
    static constexpr size_t NO_PAIR = ~size_t{0};
    size_t _pair_at = NO_PAIR;
    // The pair in hand takes points (its gap is short, the frame is set).
    bool _pair_open = false;
    lidar::AttitudePosition _att_pos_lr[2];
    bool _end_said = false;
    // The recording's time (moved by two points in a row), the point taken
    // last, and the run of points held while their times are in doubt (they
    // jumped away from it).
    bool _have_track = false;
    int64_t _began = 0;  // the earliest time of the recording's points, less the window
    int64_t _track_time = 0;
    int64_t _last_taken = 0;
    std::array<lidar::LidarPoint, MAX_TIME_RUN> _run;
    size_t _run_len = 0;
    int64_t _run_time = 0;
    bool _run_steady = true;  // each point within POINT_STEP_US of the one before
    // Points taken, waiting to be placed (a ring of a power of two).
    std::array<lidar::LidarPoint, 2 * MAX_TIME_RUN> _ready;
    size_t _ready_head = 0;
    size_t _ready_len = 0;
    LeftOutObserver _observer;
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
