#include "orvanta/cloud_tools/processing/georef_reader.h"

#include <array>
#include <algorithm>
#include <cmath>
#include <limits>

#include <spdlog/spdlog.h>

#include "orvanta/mathlib/geodesy.h"

namespace orvanta::cloud_tools {
namespace {

constexpr double kDegrees = 57.29577951308232;
constexpr float kEarthRadius = 6371000.0f;
// WGS 84, for the radii of curvature along the unit's move.
constexpr double kSemiMajorAxis = 6378137.0;
constexpr double kE2 = 0.006694379990197619;
// A pair whose unit moves at most this much latitude or longitude (1.9 m)
// between its samples is composed: the unit's position is then linear in
// the move to 0.6 micrometre, and the frame's turn linear in it to far less.
constexpr double kMaxFastMove = 3e-7;
// Below this the turn of the north-east-down frame along the move is left
// out for a point; beyond the distance where it could reach it, the turn
// is applied.
constexpr double kTurnTolerance = 2e-6;  // m

// The diagonal of C = J diag(var_q) J^T + diag(var_pos), J the 3x4
// derivative of q ⊗ b ⊗ q* by the quaternion's components w, x, y, z: of C
// only the trace and the last element are used. In scalars, since a matrix
// built element by element costs more than the arithmetic here.
void covariance_diagonal(const Eigen::Quaternionf& qf, const Eigen::Vector3f& bf, const std::array<float, 4>& var_q,
                         const Eigen::Vector3f& var_pos, double out[3]) {
    const double w = qf.w(), x = qf.x(), y = qf.y(), z = qf.z();
    const double b0 = bf.x(), b1 = bf.y(), b2 = bf.z();
    const double v0 = var_q[0], v1 = var_q[1], v2 = var_q[2], v3 = var_q[3];
    // Entries of J / 2, row by row; many repeat across the rows.
    const double xyz = x * b0 + y * b1 + z * b2;
    const double wzy = w * b0 - z * b1 + y * b2;
    const double zwx = z * b0 + w * b1 - x * b2;
    const double yxw = -y * b0 + x * b1 + w * b2;
    const double zwx_minus = -z * b0 - w * b1 + x * b2;
    const double yxw_minus = y * b0 - x * b1 - w * b2;
    const double wzy_minus = -w * b0 + z * b1 - y * b2;
    const double rows[3][4] = {{wzy, xyz, yxw, zwx_minus}, {zwx, yxw_minus, xyz, wzy}, {yxw, zwx, wzy_minus, xyz}};
    const double v[4] = {v0, v1, v2, v3};
    for (int i = 0; i < 3; ++i) {
        double c = 0;
        for (int k = 0; k < 4; ++k) {
            const double jik = 2.0 * rows[i][k];
            c += jik * v[k] * jik;
        }
        out[i] = c + static_cast<double>(var_pos[i]);
    }
}

// sin(a + d) and cos(a + d) from those of a, for |d| at most 1e-4 rad:
// the series of sin d and cos d are exact to double precision there.
void turn(double& s, double& c, double d) {
    const double d2 = d * d;
    const double sin_d = d - d * d2 / 6.0;
    const double cos_d = 1.0 - d2 / 2.0 + d2 * d2 / 24.0;
    const double s0 = s;
    s = s0 * cos_d + c * sin_d;
    c = c * cos_d - s0 * sin_d;
}
constexpr double kMaxTurn = 1e-4;

// The referenced point as the cloud takes it: the time as recorded, the
// reflectivity also as the intensity.
void append(Slice<lidar::LidarPointCov>& out, const lidar::LidarPoint& p, const Eigen::Vector3f& local, double var_z) {
    lidar::LidarPointCov& q = out.data[out.len++];
    q.timestamp = p.timestamp;
    q.x = local.x();
    q.y = local.y();
    q.z = local.z();
    q.intensity = p.reflectivity;
    q.reflectivity = p.reflectivity;
    q.return_number = p.return_number;
    q.var_z = static_cast<float>(var_z);
}

// The linear map of Eigen's quaternion-vector product, v + 2w (u x v) +
// 2 u x (u x v), which the full chain applies; it is that for any
// quaternion, normalised or not.
Eigen::Matrix3d linear_map(const Eigen::Quaternionf& q) { return q.cast<double>().toRotationMatrix(); }

// 4 sum_k v_k r_k r_k' over the rows r_k of one line of J / 2 (the
// coefficients of b in covariance_diagonal's entries), so that that line's
// diagonal element of J diag(v) J' is b' Q b.
Eigen::Matrix3d covariance_form(const Eigen::Quaternionf& qf, const std::array<float, 4>& var_q, int line) {
    const double w = qf.w(), x = qf.x(), y = qf.y(), z = qf.z();
    const Eigen::Vector3d xyz(x, y, z), wzy(w, -z, y), zwx(z, w, -x), yxw(-y, x, w);
    const Eigen::Vector3d lines[3][4] = {{wzy, xyz, yxw, zwx}, {zwx, yxw, xyz, wzy}, {yxw, zwx, wzy, xyz}};
    Eigen::Matrix3d q = Eigen::Matrix3d::Zero();
    for (int k = 0; k < 4; ++k) {
        q += 4.0 * static_cast<double>(var_q[static_cast<size_t>(k)]) * lines[line][k] * lines[line][k].transpose();
    }
    return q;
}

}  // namespace

int64_t GeorefReader::corrected_time(int64_t recorded) const {
    int64_t ts = 0;
    if (__builtin_sub_overflow(recorded, _time_offset, &ts)) {
        ts = _time_offset > 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    }
    return ts;
}

CRS crs_at(const LatLonAlt& origin) {
    CRS crs;
    crs.origin = mathlib::lla2ecef_wgs84(origin);
    crs.rotation = mathlib::ned2ecef_rot(origin);
    return crs;
}

void GeorefReader::set_crs(const CRS& crs) {
    _crs = crs;
    _crs_set = true;
    _pair.ready = false;
    const LatLonAlt lla = mathlib::ecef2lla(crs.origin, 10);
    spdlog::info("Set work CRS: WGS84 {},{},{} ECEF {},{},{}", lla.lat * kDegrees, lla.lon * kDegrees, lla.alt,
                 crs.origin.x(), crs.origin.y(), crs.origin.z());
}

void GeorefReader::reset() {
    _batch.len = 0;
    _batch_index = 0;
    _points_ended = false;
    _finished = false;
    _samples = nullptr;
    _rewind = false;
    _pair_at = NO_PAIR;
    _pair_open = false;
    _att_pos_lr[0].timestamp = 0;
    _att_pos_lr[1].timestamp = 0;
    _end_said = false;
    _have_track = false;
    _run_len = 0;
    _ready_head = 0;
    _ready_len = 0;
    _pair.ready = false;
    _pending.n = 0;
    _tally = PointTally{};
}

PointTally GeorefReader::tally() const {
    PointTally t = _tally;
    if (_samples != nullptr) {
        t.samples = _window.kept_count();
        t.damaged = _window.damaged();
    }
    return t;
}

void GeorefReader::leave_out(const lidar::LidarPoint& p, LeftOut why) {
    switch (why) {
        case LeftOut::INVALID:
            _tally.invalid++;
            break;
        case LeftOut::DISTANCE:
            _tally.distance++;
            break;
        case LeftOut::DAMAGED_TIME:
            _tally.damaged_times++;
            break;
        case LeftOut::BEFORE_SAMPLES:
            _tally.before_samples++;
            break;
        case LeftOut::AFTER_SAMPLES:
            _tally.after_samples++;
            break;
        case LeftOut::IN_GAPS:
            _tally.in_gaps++;
            break;
        case LeftOut::AROUND_DAMAGE:
            _tally.around_damage++;
            break;
        case LeftOut::VARIANCE:
            _tally.variance++;
            break;
        case LeftOut::ORDER:
            _tally.out_of_order++;
            break;
    }
    if (_observer) {
        _observer(p, why);
    }
}

void GeorefReader::leave_out_of_order(const lidar::LidarPoint& p, int64_t by_us) {
    _tally.order_latest_by_us = std::max(_tally.order_latest_by_us, by_us);
    leave_out(p, LeftOut::ORDER);
}

void GeorefReader::push_ready(const lidar::LidarPoint& p) {
    _ready[(_ready_head + _ready_len) & (_ready.size() - 1)] = p;
    _ready_len++;
}

namespace {

// Whether two times lie within `limit` of each other; taken without sign,
// the difference of two damaged times cannot overflow.
bool within(int64_t a, int64_t b, uint64_t limit) {
    const uint64_t d = a > b ? static_cast<uint64_t>(a) - static_cast<uint64_t>(b)
                             : static_cast<uint64_t>(b) - static_cast<uint64_t>(a);
    return d <= limit;
}

// |a - b|, held at the largest int64.
int64_t distance_us(int64_t a, int64_t b) {
    const uint64_t d = a > b ? static_cast<uint64_t>(a) - static_cast<uint64_t>(b)
                             : static_cast<uint64_t>(b) - static_cast<uint64_t>(a);
    return d > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                         : static_cast<int64_t>(d);
}

constexpr uint64_t kWindow = static_cast<uint64_t>(GeorefReader::ORDER_WINDOW_US);

}  // namespace

void GeorefReader::take_time(const lidar::LidarPoint& p) {
    push_ready(p);
    // The recording's time moves with two points in a row: one damaged time
    // within the window does not move it.
    const int64_t confirmed = std::min(p.timestamp, _last_taken);
    _track_time = std::max(_track_time, confirmed);
    _last_taken = p.timestamp;
}

void GeorefReader::settle_start() {
    // The points of the cloud's start whose times most of them lie near:
    // those of a damaged time among them are the odd ones.
    std::array<int64_t, START_POINTS> times{};
    for (size_t i = 0; i < _run_len; ++i) {
        times[i] = _run[i].timestamp;
    }
    std::nth_element(times.begin(), times.begin() + static_cast<ptrdiff_t>(_run_len / 2),
                     times.begin() + static_cast<ptrdiff_t>(_run_len));
    const int64_t middle = times[_run_len / 2];
    int64_t began = 0;
    _began = __builtin_sub_overflow(middle, ORDER_WINDOW_US, &began) ? std::numeric_limits<int64_t>::min() : began;
    _have_track = true;
    _track_time = middle;
    _last_taken = middle;
    for (size_t i = 0; i < _run_len; ++i) {
        if (within(_run[i].timestamp, middle, kWindow)) {
            take_time(_run[i]);
        } else {
            leave_out(_run[i], LeftOut::DAMAGED_TIME);
        }
    }
    _run_len = 0;
}

void GeorefReader::leave_run() {
    // Many points whose times go on from each other, not before the
    // recording began, within reach of its time: another stretch of it, read
    // out of its order. Else damaged times (a burst of one byte repeats one
    // time).
    const bool stretch = _run_len >= MIN_ORDER_RUN && _run_steady && _run[_run_len - 1].timestamp > _run[0].timestamp &&
                         _run[0].timestamp >= _began && within(_run_time, _track_time, static_cast<uint64_t>(MAX_ORDER_US));
    for (size_t i = 0; i < _run_len; ++i) {
        if (stretch) {
            leave_out_of_order(_run[i], distance_us(_run[i].timestamp, _track_time));
        } else {
            leave_out(_run[i], LeftOut::DAMAGED_TIME);
        }
    }
    _run_len = 0;
}

void GeorefReader::take_run() {
    // The recording jumped and stays there (a recording appended to
    // itself, a clock set). Gone back, it needs the samples of its start
    // again.
    if (_run_time < _track_time) {
        _rewind = true;
        // The recording began before its first points read.
        int64_t began = 0;
        if (!__builtin_sub_overflow(_run[0].timestamp, ORDER_WINDOW_US, &began)) {
            _began = std::min(_began, began);
        }
    }
    _track_time = _run_time;
    _last_taken = _run_time;
    for (size_t i = 0; i < _run_len; ++i) {
        push_ready(_run[i]);
    }
    _run_len = 0;
}

void GeorefReader::judge_time(const lidar::LidarPoint& p) {
    const int64_t t = p.timestamp;
    if (!_have_track) {
        _run[_run_len++] = p;
        if (_run_len == START_POINTS) {
            settle_start();
        }
        return;
    }
    if (within(t, _track_time, kWindow)) {
        // Back where the points were: a run held between was not the
        // recording's way.
        if (_run_len > 0) {
            leave_run();
        }
        take_time(p);
        return;
    }
    if (_run_len > 0 && within(t, _run_time, kWindow)) {
        _run_steady = _run_steady && within(t, _run_time, static_cast<uint64_t>(POINT_STEP_US));
        _run[_run_len++] = p;
        _run_time = t;
        if (_run_len == _run.size()) {
            take_run();
        }
        return;
    }
    // Away from both: the run held was not the recording's way, this one
    // may start another.
    if (_run_len > 0) {
        leave_run();
    }
    _run[0] = p;
    _run_len = 1;
    _run_time = t;
    _run_steady = true;
}

void GeorefReader::judge_end() {
    if (!_have_track) {
        if (_run_len > 0) {
            settle_start();
        }
        return;
    }
    // A run at the end that never came back.
    if (_run_len > 0) {
        leave_run();
    }
}

void GeorefReader::forget_samples() {
    // No point read from now on is placed before the recording's time less
    // the window.
    int64_t earliest = 0;
    if (_have_track && !__builtin_sub_overflow(_track_time, ORDER_WINDOW_US, &earliest)) {
        _window.forget_before(corrected_time(earliest));
    }
}

void GeorefReader::take_pair(size_t i, Slice<lidar::LidarPointCov>& out) {
    if (i == _pair_at) {
        return;
    }
    // The pending points belong to the pair in hand.
    place_pending(out);
    _pair_at = i;
    _att_pos_lr[0] = _window[i];
    _att_pos_lr[1] = _window[i + 1];
    _pair.ready = false;
    _pair_open = false;
}

void GeorefReader::place(const lidar::LidarPoint& p, Slice<lidar::LidarPointCov>& out, float d) {
    // The samples' time: a time stamp that the offset would move beyond the
    // 64-bit range is held at the end of the range.
    const int64_t ts = corrected_time(p.timestamp);
    size_t i = _pair_at;
    // Most often the point falls in the pair in hand.
    if (!(i != NO_PAIR && _att_pos_lr[0].timestamp <= ts && ts < _att_pos_lr[1].timestamp)) {
        forget_samples();
        _window.reach(ts);
        i = _window.at_or_before(ts);
    }
    if (_window.empty()) {
        leave_out(p, LeftOut::AFTER_SAMPLES);
        return;
    }
    if (i == SampleWindow::NONE) {
        if (_window.forgot()) {
            // Its samples were let go: it was read too far from the points of
            // its time.
            leave_out_of_order(p, distance_us(p.timestamp, _track_time));
            return;
        }
        if (_window.lost_to_damage(ts, i, MAX_SAMPLE_GAP_US)) {
            leave_out(p, LeftOut::AROUND_DAMAGE);
            return;
        }
        // A time offset that misses the samples puts every point here:
        // one line names the first, the caller counts the rest.
        if (_tally.before_samples == 0) {
            spdlog::warn("Lidar point timestamp is too old: {}, first att_pos ts: {}", ts,
                         _window.time(_window.first()));
        }
        leave_out(p, LeftOut::BEFORE_SAMPLES);
        return;
    }
    if (i + 1 == _window.end()) {
        if (_window.lost_to_damage(ts, i, MAX_SAMPLE_GAP_US)) {
            leave_out(p, LeftOut::AROUND_DAMAGE);
            return;
        }
        if (!_end_said) {
            _end_said = true;
            spdlog::info("End of att_pos at {}", _window.time(i));
        }
        leave_out(p, LeftOut::AFTER_SAMPLES);
        return;
    }
    // The later sample is after the earlier one: their difference, taken
    // without sign, is exact even where the signed one overflows.
    if (static_cast<uint64_t>(_window.time(i + 1)) - static_cast<uint64_t>(_window.time(i)) >
        static_cast<uint64_t>(MAX_SAMPLE_GAP_US)) {
        leave_out(p, _window.lost_to_damage(ts, i, MAX_SAMPLE_GAP_US) ? LeftOut::AROUND_DAMAGE : LeftOut::IN_GAPS);
        return;
    }
    take_pair(i, out);
    if (!_crs_set) {
        set_crs(crs_at(_att_pos_lr[0].lla));
    }
    // Points between these samples now go straight to the pending ones.
    _pair_open = true;
    if (_pair.ready && !_pair.fast) {
        georeference_exact(p, ts, out);
        return;
    }
    pend(p, ts, d);
}

void GeorefReader::pend(const lidar::LidarPoint& p, int64_t ts, float d) {
    const float dt0 = static_cast<float>(ts - _att_pos_lr[0].timestamp) * 1e-6f;
    const float dt1 = static_cast<float>(_att_pos_lr[1].timestamp - ts) * 1e-6f;
    Pending& pending = _pending;
    const size_t k = pending.n++;
    pending.point[k] = p;
    // A point exactly halfway takes the later sample.
    pending.nearer[k] = dt1 <= dt0 ? 1 : 0;
    pending.x[k] = p.x;
    pending.y[k] = p.y;
    pending.z[k] = p.z;
    pending.distance[k] = d;
    pending.dt0[k] = dt0;
}

size_t GeorefReader::read_points(Slice<lidar::LidarPointCov>& out, lidar::LidarPointReader& points,
                                 lidar::AttPosPointReader& samples) {
    out.len = 0;
    if (_finished) {
        return 0;
    }
    if (_samples == nullptr) {
        _samples = &samples;
        _window.start(samples);
    }
    Pending& pending = _pending;
    while (true) {
        while (_ready_len > 0) {
            // Each pending point gives at most one point of `out`, and the
            // next one may need a place too.
            if (out.len + pending.n >= out.capacity || pending.n == Pending::CAPACITY) {
                place_pending(out);
                if (out.len >= out.capacity) {
                    return out.len;
                }
            }
            if (_rewind) {
                // The recording went back beyond the samples held: they are
                // read again from their start (the pair in hand goes first).
                _rewind = false;
                place_pending(out);
                _pair_at = NO_PAIR;
                _pair_open = false;
                _pair.ready = false;
                if (_window.rewind()) {
                    spdlog::info("The points' times went back to {} us and stay there: the attitude-position "
                                 "samples are read again from their start",
                                 _track_time);
                }
            }
            const lidar::LidarPoint p = _ready[_ready_head];
            _ready_head = (_ready_head + 1) & (_ready.size() - 1);
            _ready_len--;
            place(p, out, std::sqrt(p.x * p.x + p.y * p.y + p.z * p.z));
        }
        // Room for the pending points and one more.
        if (out.len + pending.n >= out.capacity || pending.n == Pending::CAPACITY) {
            place_pending(out);
            if (out.len >= out.capacity) {
                return out.len;
            }
        }
        if (_batch_index >= _batch.len) {
            _batch_index = 0;
            _batch.len = 0;
            if (_points_ended || points.read_lidar_points(_batch) == 0) {
                if (!_points_ended) {
                    _points_ended = true;
                    judge_end();
                    if (_ready_len > 0) {
                        continue;
                    }
                }
                place_pending(out);
                _finished = true;
                return out.len;
            }
        }
        if (_run_len == 0 && _have_track && _pair_open && (!_pair.ready || _pair.fast)) {
            // The common way, point after point: a point that passes the
            // filters, near the ones before it and between the samples in
            // hand, goes straight to the pending ones. What it moves is held
            // here and written back before any other way is taken.
            size_t index = _batch_index;
            int64_t track = _track_time;
            int64_t last = _last_taken;
            const int64_t earlier = _att_pos_lr[0].timestamp;
            const int64_t later = _att_pos_lr[1].timestamp;
            const size_t limit = std::min(Pending::CAPACITY, out.capacity - out.len);
            while (index < _batch.len && pending.n < limit) {
                const lidar::LidarPoint& p = _batch[index];
                if ((std::fabs(p.x) <= 1e-5f && std::fabs(p.y) <= 1e-5f && std::fabs(p.z) <= 1e-5f) ||
                    std::isnan(p.x) || std::isnan(p.y) || std::isnan(p.z)) {
                    break;
                }
                const float d = std::sqrt(p.x * p.x + p.y * p.y + p.z * p.z);
                if (d < _min_distance || d > _max_distance || !within(p.timestamp, track, kWindow)) {
                    break;
                }
                const int64_t ts = corrected_time(p.timestamp);
                if (ts < earlier || ts >= later) {
                    break;
                }
                track = std::max(track, std::min(p.timestamp, last));
                last = p.timestamp;
                index++;
                pend(p, ts, d);
            }
            _tally.points += index - _batch_index;
            const bool moved = index != _batch_index;
            _batch_index = index;
            _track_time = track;
            _last_taken = last;
            if (moved) {
                continue;
            }
        }
        const lidar::LidarPoint& p = _batch[_batch_index++];
        _tally.points++;
        if (std::fabs(p.x) <= 1e-5f && std::fabs(p.y) <= 1e-5f && std::fabs(p.z) <= 1e-5f) {
            leave_out(p, LeftOut::INVALID);
            continue;
        }
        if (std::isnan(p.x) || std::isnan(p.y) || std::isnan(p.z)) {
            leave_out(p, LeftOut::INVALID);
            continue;
        }
        const float d = std::sqrt(p.x * p.x + p.y * p.y + p.z * p.z);
        if (d < _min_distance || d > _max_distance) {
            leave_out(p, LeftOut::DISTANCE);
            continue;
        }
        if (_run_len == 0 && _have_track && within(p.timestamp, _track_time, kWindow)) {
            // The common way: a point near the ones before it is placed at
            // once (the room for it was made above), most often between the
            // samples in hand, whose chain is composed or to be.
            _track_time = std::max(_track_time, std::min(p.timestamp, _last_taken));
            _last_taken = p.timestamp;
            const int64_t ts = corrected_time(p.timestamp);
            if (_pair_open && ts >= _att_pos_lr[0].timestamp && ts < _att_pos_lr[1].timestamp &&
                (!_pair.ready || _pair.fast)) {
                pend(p, ts, d);
            } else {
                place(p, out, d);
            }
            continue;
        }
        judge_time(p);
    }
}

void GeorefReader::compose_pair() {
    Pair& pair = _pair;
    pair.ready = true;
    pair.fast = false;
    const lidar::AttitudePosition& a = _att_pos_lr[0];
    const lidar::AttitudePosition& b = _att_pos_lr[1];
    // The full chain's float arithmetic for the move.
    const float g = static_cast<float>(b.timestamp - a.timestamp) * 1e-6f;
    Eigen::Vector3f accel = Eigen::Vector3f::Zero();
    if (static_cast<double>(g) >= 1e-6) {
        accel = (b.vel - a.vel) / g;
    }
    const Eigen::Vector3f half_accel = 0.5f * accel;
    const float cos_lat_f = std::cos(static_cast<float>(a.lla.lat));
    pair.half_accel_z = half_accel.z();
    pair.vel_z = a.vel.z();
    pair.alt = a.lla.alt;

    // The most latitude and longitude the unit moves between the samples.
    const double gd = static_cast<double>(g);
    const double north = std::fabs(a.vel.x()) * gd + std::fabs(half_accel.x()) * gd * gd;
    const double east = std::fabs(a.vel.y()) * gd + std::fabs(half_accel.y()) * gd * gd;
    const double lat_move = north / kEarthRadius;
    const double lon_move = east / (static_cast<double>(kEarthRadius) * cos_lat_f);
    if (!(lat_move <= kMaxFastMove && lon_move <= kMaxFastMove && cos_lat_f > 0.0f)) {
        return;
    }

    const double sin_lat = std::sin(a.lla.lat);
    const double cos_lat = std::cos(a.lla.lat);
    const Eigen::Matrix3d to_local = _crs.rotation.transpose();
    pair.ned_to_local = to_local * mathlib::ned2ecef_rot(a.lla);
    const Eigen::Vector3d unit = to_local * (mathlib::lla2ecef_wgs84(a.lla) - _crs.origin);

    // d(ECEF)/d(lat) is (M + h) north, d(ECEF)/d(lon) (N + h) cos(lat)
    // east, with the meridian and prime vertical radii M and N; the move is
    // taken as the full chain takes it, north / R and east / (R cos(lat)).
    const double w2 = 1.0 - kE2 * sin_lat * sin_lat;
    const double prime = kSemiMajorAxis / std::sqrt(w2);
    const double meridian = prime * (1.0 - kE2) / w2;
    const double h0 = static_cast<double>(a.lla.alt);
    const double k_north = (meridian + h0) / kEarthRadius;
    const double k_east = (prime + h0) * cos_lat / (static_cast<double>(kEarthRadius) * cos_lat_f);
    pair.move_linear = pair.ned_to_local * Eigen::Vector3d(k_north * a.vel.x(), k_east * a.vel.y(), 0.0);
    pair.move_quadratic =
        pair.ned_to_local * Eigen::Vector3d(k_north * half_accel.x(), k_east * half_accel.y(), 0.0);
    pair.height = -pair.ned_to_local.col(2);

    // Moving by (dlat, dlon) turns the north-east-down frame by the rotation
    // vector (dlon cos(lat), -dlat, -dlon sin(lat)) in its own axes.
    const double r = kEarthRadius;
    const double r_cos = static_cast<double>(kEarthRadius) * cos_lat_f;
    pair.turn_linear = Eigen::Vector3d(a.vel.y() / r_cos * cos_lat, -a.vel.x() / r, -a.vel.y() / r_cos * sin_lat);
    pair.turn_quadratic =
        Eigen::Vector3d(half_accel.y() / r_cos * cos_lat, -half_accel.x() / r, -half_accel.y() / r_cos * sin_lat);
    const double turn_max = (pair.turn_linear.norm() + pair.turn_quadratic.norm() * gd) * gd;

    const Eigen::Matrix3d mount = linear_map(_sensor_rotation);
    const Eigen::Vector3d t = _sensor_translation.cast<double>();
    bool finite = unit.allFinite() && pair.ned_to_local.allFinite() && pair.move_linear.allFinite() &&
                  pair.move_quadratic.allFinite() && pair.turn_linear.allFinite() &&
                  pair.turn_quadratic.allFinite();
    for (int i = 0; i < 2; ++i) {
        const lidar::AttitudePosition& near = i == 0 ? a : b;
        Pair::Half& h = pair.half[i];
        const Eigen::Matrix3d attitude = linear_map(near.att_q);
        h.sensor_to_ned = attitude * mount;
        h.mount_ned = attitude * t;
        h.sensor_to_local = pair.ned_to_local * h.sensor_to_ned;
        h.offset = unit + pair.ned_to_local * h.mount_ned;
        // |turn x n| <= turn_max (|sensor_to_ned| |p| + |mount_ned|).
        const double reach = kTurnTolerance / turn_max - h.mount_ned.norm();
        const double turn_distance = turn_max > 0.0 ? reach / h.sensor_to_ned.norm() : HUGE_VAL;
        h.turn_distance = turn_distance >= static_cast<double>(std::numeric_limits<float>::max())
                              ? std::numeric_limits<float>::max()
                              : static_cast<float>(std::max(0.0, turn_distance));

        // b = mount p + t: b' Q b = p' (M'QM) p + 2 (M'Qt)' p + t'Qt.
        const Eigen::Vector3d var_pos = near.var_pos.cast<double>();
        const Eigen::Matrix3d q_down = covariance_form(near.att_q, near.var_att_q, 2);
        h.var_z_form = mount.transpose() * q_down * mount;
        h.var_z_linear = mount.transpose() * q_down * t;
        h.var_z_constant = t.dot(q_down * t) + var_pos.z();
        const Eigen::Matrix3d q_trace =
            covariance_form(near.att_q, near.var_att_q, 0) + covariance_form(near.att_q, near.var_att_q, 1) + q_down;
        const Eigen::Matrix3d trace_form = mount.transpose() * q_trace * mount;
        // The largest eigenvalue is at most the largest row sum of
        // magnitudes. The margins cover the full chain's float body and
        // float distance (relative errors of a few 1e-7).
        const double largest = trace_form.cwiseAbs().rowwise().sum().maxCoeff();
        constexpr double kMargin = 1.0 + 1e-5;
        h.trace_quadratic = largest * kMargin * kMargin;
        h.trace_linear = 2.0 * (mount.transpose() * q_trace * t).norm() * kMargin;
        h.trace_constant = (t.dot(q_trace * t) + var_pos.x() + var_pos.y() + var_pos.z()) * kMargin;
        finite = finite && h.sensor_to_local.allFinite() && h.offset.allFinite() && h.sensor_to_ned.allFinite() &&
                 h.mount_ned.allFinite() && h.var_z_form.allFinite() && h.var_z_linear.allFinite() &&
                 std::isfinite(h.var_z_constant) && std::isfinite(h.trace_quadratic) &&
                 std::isfinite(h.trace_linear) && std::isfinite(h.trace_constant);
    }
    pair.fast = finite;
}

void GeorefReader::transform_pending(size_t begin, size_t end, const Pair::Half& h) {
    // The coefficients in locals, which the columns written below cannot
    // alias, so that the loop runs two points at a time.
    const Eigen::Matrix3d m = h.sensor_to_local;
    const double m00 = m(0, 0), m01 = m(0, 1), m02 = m(0, 2);
    const double m10 = m(1, 0), m11 = m(1, 1), m12 = m(1, 2);
    const double m20 = m(2, 0), m21 = m(2, 1), m22 = m(2, 2);
    const double o0 = h.offset.x(), o1 = h.offset.y(), o2 = h.offset.z();
    const double l0 = _pair.move_linear.x(), l1 = _pair.move_linear.y(), l2 = _pair.move_linear.z();
    const double q0 = _pair.move_quadratic.x(), q1 = _pair.move_quadratic.y(), q2 = _pair.move_quadratic.z();
    const double h0 = _pair.height.x(), h1 = _pair.height.y(), h2 = _pair.height.z();
    const float half_accel_z = _pair.half_accel_z, vel_z = _pair.vel_z, alt = _pair.alt;
    const double alt_d = alt;
    const Eigen::Matrix3d& f = h.var_z_form;
    const double f00 = f(0, 0), f01 = 2.0 * f(0, 1), f02 = 2.0 * f(0, 2), f11 = f(1, 1), f12 = 2.0 * f(1, 2),
                 f22 = f(2, 2);
    const double g0 = 2.0 * h.var_z_linear.x(), g1 = 2.0 * h.var_z_linear.y(), g2 = 2.0 * h.var_z_linear.z();
    const double c = h.var_z_constant;
    const double tq = h.trace_quadratic, tl = h.trace_linear, tc = h.trace_constant;

    Pending& pn = _pending;
    const float* __restrict px = pn.x;
    const float* __restrict py = pn.y;
    const float* __restrict pz = pn.z;
    const float* __restrict pd = pn.distance;
    const float* __restrict pt = pn.dt0;
    double* __restrict lx = pn.local[0];
    double* __restrict ly = pn.local[1];
    double* __restrict lz = pn.local[2];
    double* __restrict var = pn.var_z;
    double* __restrict bound = pn.trace_bound;
    for (size_t i = begin; i < end; ++i) {
        const double x = px[i], y = py[i], z = pz[i];
        const float t = pt[i];
        // The height as the full chain has it, a float.
        const float moved_z = half_accel_z * t * t + vel_z * t;
        const double dh = static_cast<double>(alt - moved_z) - alt_d;
        const double s = t;
        lx[i] = m00 * x + m01 * y + m02 * z + o0 + s * (l0 + s * q0) + h0 * dh;
        ly[i] = m10 * x + m11 * y + m12 * z + o1 + s * (l1 + s * q1) + h1 * dh;
        lz[i] = m20 * x + m21 * y + m22 * z + o2 + s * (l2 + s * q2) + h2 * dh;
        var[i] = x * (f00 * x + f01 * y + f02 * z + g0) + y * (f11 * y + f12 * z + g1) + z * (f22 * z + g2) + c;
        const double d = pd[i];
        bound[i] = (tq * d + tl) * d + tc;
    }
}

void GeorefReader::place_pending(Slice<lidar::LidarPointCov>& out) {
    Pending& pn = _pending;
    if (pn.n == 0) {
        return;
    }
    if (!_pair.ready && pn.n >= COMPOSE_MIN) {
        compose_pair();
    }
    if (!_pair.ready || !_pair.fast) {
        // Few points between two samples (samples close together, a sparse
        // lidar) cost less one by one than a composed chain.
        for (size_t i = 0; i < pn.n; ++i) {
            georeference_exact(pn.point[i], corrected_time(pn.point[i].timestamp), out);
        }
        pn.n = 0;
        return;
    }
    for (size_t begin = 0; begin < pn.n;) {
        size_t end = begin + 1;
        while (end < pn.n && pn.nearer[end] == pn.nearer[begin]) {
            ++end;
        }
        transform_pending(begin, end, _pair.half[pn.nearer[begin]]);
        begin = end;
    }
    for (size_t i = 0; i < pn.n; ++i) {
        const Pair::Half& h = _pair.half[pn.nearer[i]];
        const lidar::LidarPoint& p = pn.point[i];
        Eigen::Vector3d local(pn.local[0][i], pn.local[1][i], pn.local[2][i]);
        if (pn.distance[i] > h.turn_distance) {
            const double s = pn.dt0[i];
            const Eigen::Vector3d turn = s * (_pair.turn_linear + s * _pair.turn_quadratic);
            local += _pair.ned_to_local *
                     turn.cross(h.sensor_to_ned * Eigen::Vector3d(p.x, p.y, p.z) + h.mount_ned);
        }
        const Eigen::Vector3f point = local.cast<float>();
        if (!point.allFinite()) {
            // A position or coordinate beyond what a float holds has no
            // place in a cloud.
            leave_out(p, LeftOut::INVALID);
            continue;
        }
        double var_z = pn.var_z[i];
        if (!(pn.trace_bound[i] <= _max_pos_variance)) {
            // Near the limit the point is tested as the full chain tests it.
            const lidar::AttitudePosition& near = _att_pos_lr[pn.nearer[i]];
            const Eigen::Vector3f body = _sensor_rotation * Eigen::Vector3f(p.x, p.y, p.z) + _sensor_translation;
            double diagonal[3];
            covariance_diagonal(near.att_q, body, near.var_att_q, near.var_pos, diagonal);
            if (!(diagonal[0] + diagonal[1] + diagonal[2] <= _max_pos_variance)) {
                leave_out(p, LeftOut::VARIANCE);
                continue;
            }
            var_z = diagonal[2];
        }
        append(out, p, point, var_z);
    }
    pn.n = 0;
}

void GeorefReader::georeference_exact(const lidar::LidarPoint& p, int64_t ts, Slice<lidar::LidarPointCov>& out) {
    const lidar::AttitudePosition& a = _att_pos_lr[0];
    const lidar::AttitudePosition& b = _att_pos_lr[1];
    const int64_t gap = b.timestamp - a.timestamp;
    const float dt0 = static_cast<float>(ts - a.timestamp) * 1e-6f;
    const float dt1 = static_cast<float>(b.timestamp - ts) * 1e-6f;
    const float g = static_cast<float>(gap) * 1e-6f;

    Eigen::Vector3f accel = Eigen::Vector3f::Zero();
    if (static_cast<double>(g) >= 1e-6) {
        accel = (b.vel - a.vel) / g;
    }
    const Eigen::Vector3f moved = 0.5f * accel * dt0 * dt0 + a.vel * dt0;
    // The sample's sines and cosines serve all the points until the next
    // sample; each point turns them by its small move.
    if (!(a.lla.lat == _trig_of.lat && a.lla.lon == _trig_of.lon)) {
        _trig_of = a.lla;
        _trig = mathlib::lat_lon_sin_cos(a.lla);
        _cos_lat_f = std::cos(static_cast<float>(a.lla.lat));
    }
    const double dlat = static_cast<double>(moved.x() / kEarthRadius);
    const double dlon = static_cast<double>(moved.y() / (kEarthRadius * _cos_lat_f));
    const float alt = a.lla.alt - moved.z();
    mathlib::LatLonSinCos at = _trig;
    if (std::fabs(dlat) <= kMaxTurn && std::fabs(dlon) <= kMaxTurn) {
        turn(at.sin_lat, at.cos_lat, dlat);
        turn(at.sin_lon, at.cos_lon, dlon);
    } else {
        at = mathlib::lat_lon_sin_cos(LatLonAlt{a.lla.lat + dlat, a.lla.lon + dlon, alt});
    }

    // A point exactly halfway takes the later sample.
    const lidar::AttitudePosition& near = dt1 <= dt0 ? b : a;

    const Eigen::Vector3f body = _sensor_rotation * Eigen::Vector3f(p.x, p.y, p.z) + _sensor_translation;
    const Eigen::Vector3d ned = (near.att_q * body).cast<double>();
    const Eigen::Vector3d ecef = mathlib::ned2ecef(at, alt, ned);
    const Eigen::Vector3f local = (_crs.rotation.transpose() * (ecef - _crs.origin)).cast<float>();
    if (!local.allFinite()) {
        // A position or coordinate beyond what a float holds has no place
        // in a cloud.
        leave_out(p, LeftOut::INVALID);
        return;
    }

    double diagonal[3];
    covariance_diagonal(near.att_q, body, near.var_att_q, near.var_pos, diagonal);
    if (!(diagonal[0] + diagonal[1] + diagonal[2] <= _max_pos_variance)) {
        leave_out(p, LeftOut::VARIANCE);
        return;
    }

    append(out, p, local, diagonal[2]);
}

}  // namespace orvanta::cloud_tools
