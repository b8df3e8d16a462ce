/*
 * Turns the vehicle's true state into the reports of the simulated sensors. The base class's
 * step() decides when a sample is due, records its time in last_attempt and calls fill_report(),
 * publishing the report only when that returns true. Most sensors just convert the current state;
 * the GNSS one also keeps the newest correction between samples, and its age decides which RTK
 * solution is reported.
 */
#include "orvanta/vorlan/simulation/simulator_sensors.h"

#include <cmath>
#include <limits>

#include "orvanta/vorlan/simulation/vehicle.h"

namespace orvanta {

namespace {

constexpr double DEG_PER_RAD = 57.29577951308232;
// Corrections younger than this keep an RTK fixed solution, younger than the
// second an RTK float one.
constexpr int64_t RTK_FIXED_AGE_US = 19999999;
constexpr int64_t RTK_FLOAT_AGE_US = 59999999;

void set_calibrated(msgs::autopilot::calibration_report& c) {
    c.calibrated = 1;
    c.calibration_step = -1;
}

void store(float (&out)[3], const Eigen::Vector3f& v) {
    out[0] = v.x();
    out[1] = v.y();
    out[2] = v.z();
}

}  // namespace

// A period of 0 gives a sample at every step whose time is later than the last attempt's; the
// base's second test stops a repeat at the same time.
SimulatorGyro::SimulatorGyro(const Vehicle& v)
    : SimulatorSensor(v, topics::gyro_report_group(), drivers::SENSOR_TYPE_GYRO, "GYRO_SIM", 0) {}

bool SimulatorGyro::fill_report() {
    store(report.value, vehicle.rates);
    set_calibrated(report.calibration_report);
    return true;
}

SimulatorAccel::SimulatorAccel(const Vehicle& v)
    : SimulatorSensor(v, topics::accel_report_group(), drivers::SENSOR_TYPE_ACCEL, "ACCEL_SIM", 0) {}

// The specific force: what an accelerometer feels is the acceleration less
// gravity, in the body frame.
bool SimulatorAccel::fill_report() {
    // The conjugate turns world axes into body axes, and is the inverse rotation only while the
    // attitude quaternion has unit length. Level and at rest, 0 less gravity's +9.80665 down gives
    // -9.80665 on the z axis.
    store(report.value, vehicle.attitude.conjugate() * (vehicle.acceleration - vehicle.simulator.gravity));
    set_calibrated(report.calibration_report);
    return true;
}

SimulatorMag::SimulatorMag(const Vehicle& v)
    : SimulatorSensor(v, topics::mag_report_group(), drivers::SENSOR_TYPE_MAG, "MAG_SIM", MAG_PERIOD_US) {}

bool SimulatorMag::fill_report() {
    store(report.value, vehicle.attitude.conjugate() * vehicle.mag_field);
    set_calibrated(report.calibration_report);
    return true;
}

SimulatorBaro::SimulatorBaro(const Vehicle& v)
    : SimulatorSensor(v, topics::baro_report_group(), drivers::SENSOR_TYPE_BARO, "BARO_SIM", BARO_PERIOD_US) {}

bool SimulatorBaro::fill_report() {
    // The vehicle's altitude includes the undulation that the GNSS report carries separately, so
    // it comes off here: 150 m with an undulation of 30 m reads 120 m.
    report.alt = vehicle.position.alt - vehicle.simulator.geo_und.get();
    set_calibrated(report.calibration_report);
    return true;
}

SimulatorRange::SimulatorRange(const Vehicle& v)
    : SimulatorSensor(v, topics::range_report_group(), drivers::SENSOR_TYPE_RANGE, "RANGE_SIM", RANGE_PERIOD_US) {}

bool SimulatorRange::fill_report() {
    // The cosine of the tilt between the body's down axis and the vertical. At 10 m above ground
    // and 60 degrees of tilt it is 0.5, which makes the slant range 20 m.
    const float down = vehicle.attitude.toRotationMatrix()(2, 2);
    if (down < 0.0f) {
        return false;
    }
    report.acc = 0.025f;
    report.range = (vehicle.position.alt - vehicle.simulator.ground_alt.get()) / down;
    // A zero or NaN slant factor fails this test too.
    return report.range < MAX_RANGE;
}

SimulatorGNSS::SimulatorGNSS(const Vehicle& v)
    : SimulatorSensor(v, topics::gnss_report_group(), drivers::SENSOR_TYPE_GNSS, "GNSS_SIM", GNSS_PERIOD_US),
      _corr(topics::gnss_corr()) {}

// Without a new message the last correction stays as it is, so its age keeps growing from sample
// to sample.
void SimulatorGNSS::read_corrections() {
    msgs::autopilot::gnss_corr msg;
    if (!_corr.update(msg)) {
        return;
    }
    corr_protocol = msg.protocol;
    // An oversized correction loses its data but still updates the time stamp and the seen flag
    // below, so it counts towards the RTK age like any other.
    if (msg.data.len <= MAX_CORRECTION) {
        std::copy(msg.data.begin(), msg.data.end(), corr_data);
        corr_len = msg.data.len;
    } else {
        corr_len = 0;
    }
    corr_time = _corr.get_timestamp();
    corr_seen = true;
}

bool SimulatorGNSS::fill_report() {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The time of this sample, the step's, whatever the scheduling.
    report.sol_time = last_attempt;
    report.fix = static_cast<uint8_t>(params.fix.get());
    if (report.fix <= 2 || !utc_valid()) {
        report.sats = 0;
        report.hpos_acc = report.vpos_acc = report.hvel_acc = report.vvel_acc = nan;
    } else {
        // A configured 5 or 6 is held to 4 here; only a recent enough correction raises it again
        // below.
        report.fix = std::min<uint8_t>(report.fix, 4);
        // Added to a stamp on the sample's clock, this offset gives UTC.
        report.utc_offs = time_utc_us(report.sol_time) - report.sol_time;
        report.lat = vehicle.position.lat * DEG_PER_RAD;
        report.lon = vehicle.position.lon * DEG_PER_RAD;
        report.alt_el = vehicle.position.alt;
        report.und = vehicle.simulator.geo_und.get();
        float accuracy = 2.0f;
        store(report.vel, vehicle.velocity);
        if (params.corr.get() != 0) {
            read_corrections();
            // An RTK solution needs corrections: none seen yet, none claimed.
            if (corr_seen) {
                // Read from the parameter again because report.fix has already been capped at 4.
                const int32_t best = params.fix.get();
                const int64_t t = corr_time;
                // With 6 configured, a correction 10 s old gives fix 6 and 0.02 m; at exactly 20 s
                // this test fails and the next gives 5 and 0.5 m; from 60 s on both fail, leaving
                // 4 and 2 m.
                if (best > 5 && t + RTK_FIXED_AGE_US >= report.sol_time) {
                    report.fix = 6;
                    accuracy = 0.02f;
                } else if (best >= 5 && t + RTK_FLOAT_AGE_US >= report.sol_time) {
                    report.fix = 5;
                    accuracy = 0.5f;
                }
            }
        }
        report.hpos_acc = report.vpos_acc = report.hvel_acc = report.vvel_acc = accuracy;
        report.sats = 10;
        report.att_mode = static_cast<uint8_t>(params.attmode.get());
        if (report.att_mode != 0) {
            // The antenna baseline lies along the body's right axis.
            store(report.att_vec, vehicle.attitude * Eigen::Vector3f::UnitY());
            report.att_acc = report.att_mode == 1 ? 0.5f : 0.02f;
        }
    }
    // Set outside the branches above, so the setting is reported even when there is no fix.
    report.corr_protocols = static_cast<uint8_t>(params.corr.get());
    return true;
}

}  // namespace orvanta
