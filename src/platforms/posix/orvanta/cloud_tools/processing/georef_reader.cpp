#include "orvanta/cloud_tools/processing/georef_reader.h"

#include <cmath>
#include <limits>

#include <spdlog/spdlog.h>

#include "orvanta/mathlib/geodesy.h"

namespace orvanta::cloud_tools {
namespace {

constexpr double kDegrees = 57.29577951308232;
constexpr float kEarthRadius = 6371000.0f;

// The 3x4 derivative of q ⊗ b ⊗ q* by the quaternion's components w, x, y, z.
Eigen::Matrix<double, 3, 4> rotation_jacobian(const Eigen::Quaterniond& q, const Eigen::Vector3d& b) {
    const double w = q.w(), x = q.x(), y = q.y(), z = q.z();
    const double b0 = b.x(), b1 = b.y(), b2 = b.z();
    Eigen::Matrix<double, 3, 4> j;
    j.col(0) << w * b0 - z * b1 + y * b2, z * b0 + w * b1 - x * b2, -y * b0 + x * b1 + w * b2;
    j.col(1) << x * b0 + y * b1 + z * b2, y * b0 - x * b1 - w * b2, z * b0 + w * b1 - x * b2;
    j.col(2) << -y * b0 + x * b1 + w * b2, x * b0 + y * b1 + z * b2, -w * b0 + z * b1 - y * b2;
    j.col(3) << -z * b0 - w * b1 + x * b2, w * b0 - z * b1 + y * b2, x * b0 + y * b1 + z * b2;
    return 2.0 * j;
}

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
    LatLonAlt at = a.lla;
    at.lat = a.lla.lat + static_cast<double>(moved.x() / kEarthRadius);
    at.lon = a.lla.lon + static_cast<double>(moved.y() / (kEarthRadius * std::cos(static_cast<float>(a.lla.lat))));
    at.alt = a.lla.alt - moved.z();

    // A point exactly halfway takes the later sample.
    const lidar::AttitudePosition& near = dt1 <= dt0 ? b : a;

    const Eigen::Vector3f body = _sensor_rotation * Eigen::Vector3f(p.x, p.y, p.z) + _sensor_translation;
    const Eigen::Vector3d ned = (near.att_q * body).cast<double>();
    const Eigen::Vector3d ecef = mathlib::ned2ecef(at, ned);
    const Eigen::Vector3f local = (_crs.rotation.transpose() * (ecef - _crs.origin)).cast<float>();
    if (!local.allFinite()) {
        // A position or coordinate beyond what a float holds has no place
        // in a cloud.
        return;
    }

    const Eigen::Matrix<double, 3, 4> j = rotation_jacobian(near.att_q.cast<double>(), body.cast<double>());
    Eigen::Vector4d var_q;
    var_q << near.var_att_q[0], near.var_att_q[1], near.var_att_q[2], near.var_att_q[3];
    const Eigen::Matrix3d cov =
        j * var_q.asDiagonal() * j.transpose() + Eigen::Matrix3d(near.var_pos.cast<double>().asDiagonal());
    if (!(cov.trace() <= _max_pos_variance)) {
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
    q.var_z = static_cast<float>(cov(2, 2));
}

}  // namespace orvanta::cloud_tools
