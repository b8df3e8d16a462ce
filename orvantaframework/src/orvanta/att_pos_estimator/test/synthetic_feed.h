#pragma once

#include <atomic>
#include <cmath>
#include <cstdint>
#include <functional>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "orvanta/geo_mag/geo_mag.h"
#include "orvanta/tasks/tasks.h"
#include "orvanta/vehicle_topics/vehicle_topics.h"

// Exact sensor reports from a scripted truth, published into members of the
// vehicle's report groups (id 0, priority 0) and stamped with the feed's own
// clock, which also drives time_us while the feed lives. Tests step the feed
// and the estimator in turn, so nothing waits on real time.
namespace estimator_test {

namespace ap = orvanta::msgs::autopilot;

constexpr double kEarthRadius = 6371000.0;
constexpr double kGravity = 9.80665;
constexpr double kDeg = 57.29577951308232;

struct Truth {
    Eigen::Quaterniond q = Eigen::Quaterniond::Identity();  // body to NED
    Eigen::Vector3d rates = Eigen::Vector3d::Zero();        // body, rad/s
    Eigen::Vector3d pos = Eigen::Vector3d::Zero();          // NED from the origin, m
    Eigen::Vector3d vel = Eigen::Vector3d::Zero();          // NED, m/s
    Eigen::Vector3d acc = Eigen::Vector3d::Zero();          // NED, m/s²
};

using Script = std::function<Truth(double seconds)>;

inline Eigen::Quaterniond attitude(double roll_deg, double pitch_deg, double yaw_deg) {
    return Eigen::AngleAxisd(yaw_deg / kDeg, Eigen::Vector3d::UnitZ()) *
           Eigen::AngleAxisd(pitch_deg / kDeg, Eigen::Vector3d::UnitY()) *
           Eigen::AngleAxisd(roll_deg / kDeg, Eigen::Vector3d::UnitX());
}

inline Script at_rest(const Eigen::Quaterniond& q) {
    return [q](double) {
        Truth t;
        t.q = q;
        return t;
    };
}

// At rest until `start` seconds, then a constant acceleration, with a fixed
// attitude. (An acceleration from the very first sample would read as tilt.)
inline Script constant_acceleration(const Eigen::Quaterniond& q, const Eigen::Vector3d& acc, double start) {
    return [q, acc, start](double s) {
        Truth t;
        t.q = q;
        if (s > start) {
            const double moving = s - start;
            t.acc = acc;
            t.vel = acc * moving;
            t.pos = 0.5 * acc * moving * moving;
        }
        return t;
    };
}

// Level and still until `start` seconds, then a roll at `rate` rad/s up to
// `max_deg`, held there.
inline Script roll_ramp(double start, double rate, double max_deg) {
    return [start, rate, max_deg](double s) {
        Truth t;
        const double end = start + max_deg / kDeg / rate;
        double roll = 0.0;
        if (s > start && s <= end) {
            roll = rate * (s - start);
            t.rates = Eigen::Vector3d(rate, 0, 0);
        } else if (s > end) {
            roll = max_deg / kDeg;
        }
        t.q = Eigen::Quaterniond(Eigen::AngleAxisd(roll, Eigen::Vector3d::UnitX()));
        return t;
    };
}

// A constant rate about the body z axis from the attitude q0.
inline Script turning(const Eigen::Quaterniond& q0, double yaw_rate) {
    return [q0, yaw_rate](double s) {
        Truth t;
        t.q = q0 * Eigen::Quaterniond(Eigen::AngleAxisd(yaw_rate * s, Eigen::Vector3d::UnitZ()));
        t.rates = Eigen::Vector3d(0, 0, yaw_rate);
        return t;
    };
}

// Atomic: an estimator task on another thread reads it through time_us.
inline std::atomic<int64_t>& feed_clock() {
    static std::atomic<int64_t> now{0};
    return now;
}
inline int64_t read_feed_clock() { return feed_clock().load(); }

class SyntheticFeed {
public:
    static constexpr int64_t START_US = 100000000;
    static constexpr int64_t STEP_US = 4000;

    explicit SyntheticFeed(Script truth_script) : script(std::move(truth_script)) {
        feed_clock() = START_US;
        orvanta::set_time_source(read_feed_clock);
        declination_deg = orvanta::get_mag_declination(static_cast<float>(origin_lat), static_cast<float>(origin_lon));
    }
    ~SyntheticFeed() { orvanta::set_time_source(nullptr); }
    SyntheticFeed(const SyntheticFeed&) = delete;
    SyntheticFeed& operator=(const SyntheticFeed&) = delete;

    int64_t now() const { return feed_clock().load(); }
    double seconds() const { return static_cast<double>(feed_clock().load() - START_US) * 1e-6; }
    const Truth& truth() const { return _truth; }

    // Advances one gyro period and publishes what is due, the gyro last.
    void step() {
        feed_clock() += STEP_US;
        const int64_t t = feed_clock().load();
        _truth = script(seconds());
        ++_steps;
        const Eigen::Matrix3d to_body = _truth.q.toRotationMatrix().transpose();

        ap::accel_report accel;
        const Eigen::Vector3d f = to_body * (_truth.acc - Eigen::Vector3d(0, 0, kGravity));
        for (int i = 0; i < 3; ++i) {
            accel.value[i] = static_cast<float>(f[i]);
        }
        if (accel_enabled) {
            accel_topic.publish(accel, t);
        }

        if (mag_enabled) {
            ap::mag_report mag;
            const Eigen::Vector3d m = to_body * field_ned();
            for (int i = 0; i < 3; ++i) {
                mag.value[i] = static_cast<float>(m[i]);
            }
            mag_topic.publish(mag, t);
        }
        if (baro_enabled && _steps % 5 == 0) {
            ap::baro_report baro;
            baro.alt = static_cast<float>(origin_alt - _truth.pos.z());
            baro_topic.publish(baro, t);
        }
        if (gnss_enabled && _steps % 50 == 0) {
            gnss_topic.publish(gnss_report(t), t);
        }

        if (range_enabled && _steps % 25 == 0) {
            ap::range_report range;
            const double r22 = _truth.q.toRotationMatrix()(2, 2);
            const double height = origin_alt - _truth.pos.z() - ground_alt;
            range.range = r22 > 0.0 ? static_cast<float>(height / r22) : 50.0f;
            range_topic.publish(range, t);
        }

        ap::gyro_report gyro;
        for (int i = 0; i < 3; ++i) {
            gyro.value[i] = static_cast<float>(_truth.rates[i] + gyro_bias[i]);
        }
        gyro_topic.publish(gyro, t);
    }

    // Lets time pass with nothing published.
    void skip(int64_t us) { feed_clock() += us; }

    // The magnetic field in NED: horizontal part towards magnetic north,
    // which lies `declination_deg` east of true north.
    Eigen::Vector3d field_ned() const {
        const double d = declination_deg / kDeg;
        return Eigen::Vector3d(field_h * std::cos(d), field_h * std::sin(d), field_z);
    }

    // The receiver's report: the antenna's position (the vehicle's plus the
    // rotated antenna offset, plus `gnss_error`), solved `gnss_delay_us`
    // before it is published.
    ap::gnss_report gnss_report(int64_t t) const {
        ap::gnss_report r;
        r.sol_time = t - gnss_delay_us;
        const Eigen::Vector3d antenna = _truth.pos + _truth.q * antenna_offset + gnss_error;
        r.lat = origin_lat + antenna.x() / kEarthRadius * kDeg;
        r.lon = origin_lon + antenna.y() / (kEarthRadius * std::cos(origin_lat / kDeg)) * kDeg;
        r.alt_el = static_cast<float>(origin_alt - antenna.z());
        for (int i = 0; i < 3; ++i) {
            r.pos_offs[i] = static_cast<float>(antenna_offset[i]);
        }
        r.hpos_acc = hpos_acc;
        r.vpos_acc = 0.8f;
        r.hvel_acc = 0.1f;
        r.vvel_acc = 0.1f;
        for (int i = 0; i < 3; ++i) {
            r.vel[i] = static_cast<float>(_truth.vel[i]);
        }
        const Eigen::Vector3d baseline = _truth.q * antenna_baseline;
        for (int i = 0; i < 3; ++i) {
            r.att_vec[i] = static_cast<float>(baseline[i]);
        }
        r.att_acc = att_acc;
        r.fix = gnss_fix;
        r.sats = 20;
        r.att_mode = gnss_att_mode;
        return r;
    }

    Script script;
    double origin_lat = 25.13254;
    double origin_lon = 55.385139;
    double origin_alt = 10.0;
    double declination_deg = 0.0;
    double field_h = 0.3;
    double field_z = 0.35;
    double ground_alt = 0.0;
    bool accel_enabled = true;
    bool mag_enabled = true;
    bool baro_enabled = true;
    bool gnss_enabled = false;
    bool range_enabled = false;
    float hpos_acc = 0.5f;
    float att_acc = 0.01f;
    int64_t gnss_delay_us = 0;
    Eigen::Vector3d gnss_error = Eigen::Vector3d::Zero();
    Eigen::Vector3d antenna_offset = Eigen::Vector3d::Zero();
    Eigen::Vector3d gyro_bias = Eigen::Vector3d::Zero();
    uint8_t gnss_fix = 3;
    uint8_t gnss_att_mode = 0;
    Eigen::Vector3d antenna_baseline = Eigen::Vector3d::UnitY();

    orvanta::Topic<ap::gyro_report, 1, 0> gyro_topic{*orvanta::topics::gyro_report_group(), 0, 0};
    orvanta::Topic<ap::accel_report, 1, 0> accel_topic{*orvanta::topics::accel_report_group(), 0, 0};
    orvanta::Topic<ap::mag_report, 1, 0> mag_topic{*orvanta::topics::mag_report_group(), 0, 0};
    orvanta::Topic<ap::baro_report, 1, 0> baro_topic{*orvanta::topics::baro_report_group(), 0, 0};
    orvanta::Topic<ap::gnss_report, 1, 0> gnss_topic{*orvanta::topics::gnss_report_group(), 0, 0};
    orvanta::Topic<ap::range_report, 1, 0> range_topic{*orvanta::topics::range_report_group(), 0, 0};

private:
    Truth _truth;
    uint64_t _steps = 0;
};

// The angle between two attitudes, in degrees.
inline double angle_between_deg(const Eigen::Quaterniond& a, const Eigen::Quaterniond& b) {
    return a.angularDistance(b) * kDeg;
}

}  // namespace estimator_test
