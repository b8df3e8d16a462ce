#include "orvanta/cloud_tools/processing/georef_reader.h"

#include <array>
#include <cmath>
#include <limits>

#include <spdlog/spdlog.h>

#include "orvanta/mathlib/geodesy.h"

namespace orvanta::cloud_tools {
namespace {

constexpr double kDegrees = 57.29577951308232;
constexpr float kEarthRadius = 6371000.0f;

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

}  // namespace

CRS crs_at(const LatLonAlt& origin) {
    CRS crs;
    crs.origin = mathlib::lla2ecef_wgs84(origin);
    crs.rotation = mathlib::ned2ecef_rot(origin);
    return crs;
}

void GeorefReader::set_crs(const CRS& crs) {
    _crs = crs;
    _crs_set = true;
    const LatLonAlt lla = mathlib::ecef2lla(crs.origin, 10);
    spdlog::info("Set work CRS: WGS84 {},{},{} ECEF {},{},{}", lla.lat * kDegrees, lla.lon * kDegrees, lla.alt,
                 crs.origin.x(), crs.origin.y(), crs.origin.z());
}

void GeorefReader::reset() {
    _batch.len = 0;
    _batch_index = 0;
    _running = true;
    _att_pos_lr[0].timestamp = 0;
    _att_pos_lr[1].timestamp = 0;
    _latest_time = 0;
}

size_t GeorefReader::read_points(Slice<lidar::LidarPointCov>& out, lidar::LidarPointReader& points,
                                 lidar::AttPosPointReader& samples) {
    out.len = 0;
    if (!_running) {
        return 0;
    }
    while (out.len < out.capacity) {
        if (_batch_index >= _batch.len) {
            _batch_index = 0;
            if (points.read_lidar_points(_batch) == 0) {
                return out.len;
            }
        }
        const lidar::LidarPoint& p = _batch[_batch_index++];

        if (std::fabs(p.x) <= 1e-5f && std::fabs(p.y) <= 1e-5f && std::fabs(p.z) <= 1e-5f) {
            continue;
        }
        if (std::isnan(p.x) || std::isnan(p.y) || std::isnan(p.z)) {
            continue;
        }
        const float d = std::sqrt(p.x * p.x + p.y * p.y + p.z * p.z);
        if (d < _min_distance || d > _max_distance) {
            continue;
        }

        // Points are placed at the latest corrected time met so far, so time
        // never runs backwards within a cloud. A time stamp that the offset
        // would move beyond the 64-bit range is no time of this flight: it
        // is held at the end of the range.
        int64_t ts = 0;
        if (__builtin_sub_overflow(p.timestamp, _time_offset, &ts)) {
            ts = _time_offset > 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
        }
        if (ts >= _latest_time) {
            _latest_time = ts;
        } else {
            ts = _latest_time;
        }

        while (_att_pos_lr[1].timestamp <= ts) {
            _att_pos_lr[0] = _att_pos_lr[1];
            if (!samples.next_point(_att_pos_lr[1])) {
                _running = false;
                spdlog::info("End of att_pos at {}", _att_pos_lr[0].timestamp);
                return out.len;
            }
        }
        if (_att_pos_lr[0].timestamp == 0) {
            spdlog::warn("Lidar point timestamp is too old: {}, first att_pos ts: {}", ts, _att_pos_lr[1].timestamp);
            continue;
        }
        // The later sample is after the earlier one: their difference,
        // taken without sign, is exact even where the signed one overflows.
        if (static_cast<uint64_t>(_att_pos_lr[1].timestamp) - static_cast<uint64_t>(_att_pos_lr[0].timestamp) >
            static_cast<uint64_t>(MAX_SAMPLE_GAP_US)) {
            continue;
        }
        if (!_crs_set) {
            set_crs(crs_at(_att_pos_lr[0].lla));
        }
        georeference(p, ts, out);
    }
    return out.len;
}

void GeorefReader::georeference(const lidar::LidarPoint& p, int64_t ts, Slice<lidar::LidarPointCov>& out) {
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
        return;
    }

    double diagonal[3];
    covariance_diagonal(near.att_q, body, near.var_att_q, near.var_pos, diagonal);
    if (!(diagonal[0] + diagonal[1] + diagonal[2] <= _max_pos_variance)) {
        return;
    }

    lidar::LidarPointCov& q = out.data[out.len++];
    q.timestamp = p.timestamp;
    q.x = local.x();
    q.y = local.y();
    q.z = local.z();
    q.intensity = p.reflectivity;
    q.reflectivity = p.reflectivity;
    q.return_number = p.return_number;
    q.var_z = static_cast<float>(diagonal[2]);
}

}  // namespace orvanta::cloud_tools
