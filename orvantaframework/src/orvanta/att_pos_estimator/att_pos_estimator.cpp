/*
 * Estimates attitude, position, velocity, sensor offsets and barometric altitude with a Kalman
 * filter that advances once per gyro sample. A step collects the newest data of the other sensors,
 * predicts with the gyro and accelerometer, corrects with whatever arrived, then judges validity
 * and landing and publishes. Each finished step also goes into a history, so that a late GNSS or
 * marker measurement is compared with the state at its own time. Horizontal position lives in a
 * double-precision reference into which the filter's small offsets are folded. The landing state
 * and validity flags found in one step steer the corrections of the next.
 */
#include "orvanta/att_pos_estimator/att_pos_estimator.h"

#include <cmath>
#include <limits>
#include <numbers>

#include "orvanta/console/console.h"
#include "orvanta/geo_mag/geo_mag.h"
#include "orvanta/mathlib/angles.h"

namespace orvanta {

namespace {

constexpr double RAD_TO_DEG = 57.29577951308232;
constexpr float DEG_TO_RAD_DIVISOR = 57.29578f;
constexpr float EARTH_RADIUS = 6371000.0f;
constexpr float GRAVITY = 9.80665f;
// In microseconds: a marker counts as fresh for 2 s after its arrival.
constexpr int64_t MARKER_FRESH_US = 2000000;

using namespace estimator;

}  // namespace

// Each flag has hysteresis so that it does not flicker at its limit: above the limit it falls,
// below half the limit it rises, and in between it keeps its value. With a limit of 4, a variance
// of 5 clears the flag, 1.9 sets it and 3 leaves it alone.
void update_validity(Validity& v, const StepVariances& var, const ValidityLimits& limits) {
    if (var.h_vel > limits.vel_h_var_max) {
        v.h_vel_good = false;
    } else if (var.h_vel < 0.5f * limits.vel_h_var_max) {
        v.h_vel_good = true;
    }
    if (var.v_vel > limits.vel_v_var_max) {
        v.v_vel_good = false;
    } else if (var.v_vel < 0.5f * limits.vel_v_var_max) {
        v.v_vel_good = true;
    }
    v.valid_vel = v.h_vel_good && v.v_vel_good ? 1 : 0;

    // Position depends on velocity: without a valid velocity it is invalid however small its own
    // variances are. A valid position survives up to the full limits, while an invalid one needs
    // both variances under half.
    if (!v.valid_vel) {
        v.valid_pos = 0;
    } else if (var.h_pos > limits.pos_h_var_max || var.v_pos > limits.pos_v_var_max) {
        v.valid_pos = 0;
    } else if (v.valid_pos == 1 ||
               (var.h_pos < 0.5f * limits.pos_h_var_max && var.v_pos < 0.5f * limits.pos_v_var_max)) {
        v.valid_pos = 1;
    } else {
        v.valid_pos = 0;
    }

    // Barometric altitude needs only the vertical velocity, so it can stay valid while horizontal
    // velocity and position are lost.
    if (!v.v_vel_good) {
        v.valid_alt_baro = 0;
    } else if (var.alt_baro > limits.alt_baro_var_max) {
        v.valid_alt_baro = 0;
    } else if (var.alt_baro < 0.5f * limits.alt_baro_var_max) {
        v.valid_alt_baro = 1;
    }
}

// The sensor noise and drift values are squared in update_parameters, so they are entered as
// standard deviations. Angles are in degrees, the landing and range cut-offs in hertz, and the
// landing time in seconds; a range cut-off of zero or less turns that direction's filter off.
AttPosEstimator::Parameters::Parameters()
    : var_gyro("EST_VAR_GYRO", 0.01f),
      drift_gyro("EST_DRIFT_GYRO", 0.0005f),
      var_acc("EST_VAR_ACC", 1.0f),
      var_vel_undef("EST_VAR_VEL_UNDEF", 50.0f),
      drift_acc("EST_DRIFT_ACC", 0.2f),
      acc_pos_x("EST_ACC_POS_X", 0.0f),
      acc_pos_y("EST_ACC_POS_Y", 0.0f),
      acc_pos_z("EST_ACC_POS_Z", 0.0f),
      var_mag("EST_VAR_MAG", 0.2f),
      var_magless("EST_VAR_MAGLESS", 0.5f),
      mag_decl("EST_MAG_DECL", 0.0f),
      mag_decl_auto("EST_MAG_DECL_A", 1),
      var_baro("EST_VAR_BARO", 2.0f),
      drift_baro("EST_DRIFT_BARO", 1.0f),
      var_k_gnss_h("EST_VAR_K_GNSS_H", 2.0f),
      var_k_gnss_v("EST_VAR_K_GNSS_V", 2.0f),
      gnss_yaw("EST_GNSS_YAW", 90.0f),
      gnss_vel_en("EST_GNSS_VEL_EN", 1),
      gnss_diff_thresh("EST_GNSS_DIFF_THRESH", 7.0f),
      w_mark_yaw("EST_W_MARK_YAW", 0.1f),
      k_mark_h("EST_K_MARK_H", 0.001f),
      k_mark_v("EST_K_MARK_V", 0.001f),
      k_marker_bias("EST_K_MARKER_BIAS", 0.15f),
      cutoff_range_up("EST_CUTOFF_RANGE_UP", -1.0f),
      cutoff_range_down("EST_CUTOFF_RANGE_DOWN", -1.0f),
      land_f1("EST_LAND_F1", 5.0f),
      land_f2("EST_LAND_F2", 1.0f),
      land_acc("EST_LAND_ACC", 1.0f),
      land_alt("EST_LAND_ALT", 0.5f),
      land_thr("EST_LAND_THR", 0.2f),
      land_time("EST_LAND_TIME", 1.0f) {}

// The freshness windows are twice the group's own time-out, so one late sample does not yet make a
// sensor stale.
AttPosEstimator::AttPosEstimator(GyroGroup& gyro, AccelGroup& accel)
    : _gyro_group(&gyro),
      _gyro_sub(&gyro, true),
      _accel_sub(&accel),
      _mag_sub(topics::mag_report_group()),
      _baro_sub(topics::baro_report_group()),
      _gnss_sub(topics::gnss_report_group()),
      _range_sub(topics::range_report_group()),
      _accel_window(2 * accel.timeout),
      _mag_window(2 * topics::mag_report_group()->timeout),
      _gnss_window(2 * topics::gnss_report_group()->timeout),
      _marker_defs_sub(topics::marker_definitions()),
      _marker_sub(topics::marker(), true),
      _controls_sub(topics::actuator_controls()),
      _command_sub(topics::system_command(), true),
      _att_pos_topic(topics::attitude_position()),
      _marker_debug_topic(topics::marker_debug()),
      _params_sub(topics::parameters_update()),
      _perf_update("att_pos_estimator_update"),
      _perf_loop("att_pos_estimator_loop") {
    // No position is known yet. NaN carries through to the published latitude and longitude until
    // a fix or a marker sets the reference.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    _pos_ref = LatLonAlt{nan, nan, 0.0f};
    init();
}

// Parameters come first because the starting variances use _var_limit. The quaternion is left at
// zero here; init_attitude fills it once an accelerometer and a heading source are present. The
// constructor calls this and the task calls it again when it starts.
void AttPosEstimator::init() {
    update_parameters();
    _kf.x.setZero();
    _kf.P.setZero();
    // States with a limit start at a multiple of it, as unknown; those marked -1 stay at zero
    // unless a loop below sets them.
    for (int i = 0; i < STATES; ++i) {
        if (_var_limit[i] > 0.0f) {
            _kf.P(i, i) = 2.0f * _var_limit_factor * _var_limit[i];
        }
    }
    for (int i = VEL_N; i <= VEL_D; ++i) {
        _kf.P(i, i) = _vel_var0;
    }
    for (int i = ACC_OFFSET; i < ACC_OFFSET + 3; ++i) {
        _kf.P(i, i) = _acc_offset_var0;
    }
    for (int i = GYRO_OFFSET; i < GYRO_OFFSET + 3; ++i) {
        _kf.P(i, i) = _gyro_offset_var0;
    }
    _w_prev.setZero();
}

// Turns the parameters into the squared, radian and microsecond values the steps use, and runs
// again after each parameter change. It leaves the filter's state and covariance alone, so a
// change in flight does not restart the estimate.
void AttPosEstimator::update_parameters() {
    const Parameters& p = _params;
    auto sq = [](float v) { return v * v; };
    _var_gyro2 = sq(p.var_gyro);
    _var_acc2 = sq(p.var_acc);
    _var_vel_undef2 = sq(p.var_vel_undef);
    _var_mag2 = sq(p.var_mag);
    _var_baro2 = sq(p.var_baro);
    _k_mark_h2 = sq(p.k_mark_h);
    _k_mark_v2 = sq(p.k_mark_v);
    _drift_gyro2 = sq(p.drift_gyro);
    _drift_acc2 = sq(p.drift_acc);
    _drift_baro2 = sq(p.drift_baro);
    _var_k_gnss_h2 = sq(p.var_k_gnss_h);
    _var_k_gnss_v2 = sq(p.var_k_gnss_v);
    _k_marker_bias = p.k_marker_bias;
    // The marker bias fades a hundred times slower than it is learned: the default 0.15 per marker
    // gives 0.0015 per step.
    _marker_bias_decay = 0.01f * p.k_marker_bias;
    // Unit vector between the GNSS antennas in the body frame. The default of 90 degrees turns the
    // X axis into (0, 1, 0), a baseline along body Y.
    _gnss_baseline = Eigen::AngleAxisf(p.gnss_yaw / DEG_TO_RAD_DIVISOR, Eigen::Vector3f::UnitZ()) *
                     Eigen::Vector3f::UnitX();
    _acc_pos = Eigen::Vector3f(p.acc_pos_x, p.acc_pos_y, p.acc_pos_z);
    // Hertz to radians per second: the defaults of 5 and 1 give about 31.4 and 6.28.
    const float w1 = 2.0f * p.land_f1 * std::numbers::pi_v<float>;
    const float w2 = 2.0f * p.land_f2 * std::numbers::pi_v<float>;
    for (AccelActivityFilter& filter : _activity) {
        filter.w1 = w1;
        filter.w2 = w2;
    }
    _landing.peak_decay = w2;
    _landing.acc2 = sq(p.land_acc);
    _landing.alt2 = sq(p.land_alt);
    _landing.thr = p.land_thr;
    _landing.land_time_us = static_cast<int64_t>(1000000.0f * p.land_time);
    _gnss_diff_thresh = p.gnss_diff_thresh;
    // The factor is 2 pi; -1 tells the range code to take readings unfiltered.
    _range_cutoff_up = p.cutoff_range_up > 0.0f ? 6.2831855f * p.cutoff_range_up : -1.0f;
    _range_cutoff_down = p.cutoff_range_down > 0.0f ? 6.2831855f * p.cutoff_range_down : -1.0f;

    // A limit of -1 means the state has none and can never be switched off; only the four set
    // below can.
    for (float& limit : _var_limit) {
        limit = -1.0f;
    }
    // North and east get half each because their variances are summed before being held against
    // the horizontal bound.
    _var_limit[POS_N] = 0.5f * _pos_h_var_max;
    _var_limit[POS_E] = 0.5f * _pos_h_var_max;
    _var_limit[POS_D] = _pos_v_var_max;
    _var_limit[ALT_BARO] = _alt_baro_var_max;
    _out.var_alt_ground = _alt_ground_var;
    // A changed EST_MAG_DECL takes effect at the next step.
    _decl_manual_applied = false;
}

// A timestamp of 0 means nothing was ever received and is never fresh. A sample exactly as old as
// the window still counts.
bool AttPosEstimator::group_fresh(int64_t last_timestamp, int64_t window, int64_t t) const {
    return last_timestamp > 0 && t - last_timestamp <= window;
}

// Waits for a gyro sample, whose time t becomes the time of the whole step, then brings the other
// inputs up to date. The updated flags hold for this step alone, while the fresh flags last for
// the sensor's window. Returns 0 when no gyro sample came, and then no other input has been
// touched.
int64_t AttPosEstimator::update_subscriptions(int64_t timeout_us) {
    msgs::autopilot::gyro_report gyro;
    const int64_t waiting_since = timeout_us > 0 ? time_us() : 0;
    const int64_t t = _gyro_sub.wait(gyro, timeout_us);
    if (t == 0) {
        // Only a silence of the time-out on time_us's clock: over a wait in
        // which the program's task clock stood still (a simulated world
        // held off) no sample was due.
        if (timeout_us > 0 && time_us() - waiting_since >= timeout_us) {
            debug_named(NAME, "%s topic timeout", _gyro_group->get_name());
        }
        return 0;
    }
    _gyro_raw = Eigen::Vector3f(gyro.value[0], gyro.value[1], gyro.value[2]);
    // The estimated offset is added, so it is the negative of the sensor's bias. A gyro reading
    // 0.01 at rest needs an offset of -0.01; correct_attitude relies on this sign.
    _w = _gyro_raw + _kf.x.segment<3>(GYRO_OFFSET);

    msgs::autopilot::accel_report accel;
    if (_accel_sub.take_newest(t, accel)) {
        _acc = Eigen::Vector3f(accel.value[0], accel.value[1], accel.value[2]) + _kf.x.segment<3>(ACC_OFFSET);
        for (int i = 0; i < 3; ++i) {
            _activity[i].run(_acc[i], t);
        }
    }
    _acc_fresh = group_fresh(_accel_sub.time(), _accel_window, t);
    // A filter measures its step from the sample before, so one left running through a silence
    // would treat the whole gap as a single step.
    if (!_acc_fresh) {
        for (AccelActivityFilter& filter : _activity) {
            filter.stop();
        }
    }

    msgs::autopilot::mag_report mag;
    _mag_updated = _mag_sub.take_newest(t, mag);
    if (_mag_updated) {
        _mag = Eigen::Vector3f(mag.value[0], mag.value[1], mag.value[2]);
    }
    _mag_fresh = group_fresh(_mag_sub.time(), _mag_window, t);

    // The fix is kept in a member because init_attitude may use its heading on a later step, as
    // long as it is still fresh.
    _gnss_updated = _gnss_sub.take_newest(t, _gnss);
    _gnss_fresh = group_fresh(_gnss_sub.time(), _gnss_window, t);

    msgs::autopilot::actuator_controls controls;
    if (_controls_sub.update(controls)) {
        // The fourth control is thrust; the landing detector works with the last value received.
        _thrust = controls.controls[3];
    }

    _marker_defs_sub.update(_marker_defs);

    msgs::autopilot::system_command command;
    // Drains the whole queue, so that a command for another receiver does not hold back one meant
    // for this task.
    while (_command_sub.update(command)) {
        if (command.command != COMMAND_INIT_YAW) {
            continue;
        }
        // The initial heading is only noted: the heading sources set it.
        const float yaw = wrap_pi(static_cast<float>(command.param0) / 100.0f / DEG_TO_RAD_DIVISOR);
        debug_named(NAME, "set init_yaw=%.2f, reset_att=%i", static_cast<double>(yaw), 0);
        _command_reader.give(command, CommandVerdict::DONE);
    }

    _marker_updated = _marker_sub.update(_marker);
    const int64_t marker_time = _marker_sub.get_timestamp();
    _marker_fresh = marker_time > 0 && t - marker_time <= MARKER_FRESH_US;

    msgs::autopilot::parameters_update update;
    // The subscription is read first, so an update is consumed even when the dirty flag is already
    // set.
    if (_params_sub.update(update) || _params_dirty) {
        _params_dirty = false;
        update_parameters();
    }
    return t;
}

// Runs one step for one gyro sample. Returns false only when no sample came; a sample that could
// not yet be used, for want of an attitude, also returns true but publishes nothing.
bool AttPosEstimator::update(int64_t timeout_us) {
    const int64_t t = update_subscriptions(timeout_us);
    if (t == 0) {
        return false;
    }
    _perf_loop.begin();
    // The very first sample has no predecessor and gets a step of 0, so it is not taken for a gap.
    const int64_t dt_us = _last_time > 0 ? t - _last_time : 0;
    _last_time = t;

    float dt = 0.0f;
    if (dt_us > 2 * _gyro_group->timeout) {
        // A gap in the gyro stream: the attitude is started again from the
        // sensors rather than integrated across it.
        _att_initialised = false;
        // The flags fall at once, since nothing was followed during the gap. dt stays 0 on this
        // path, so predict integrates nothing across it.
        _validity.valid_pos = 0;
        _validity.valid_alt_baro = 0;
        // No lever-arm correction here: a rate difference taken over the gap would not be an
        // angular acceleration.
        _acc_c = _acc;
        _w_prev = _w;
        if (!_acc_fresh || !init_attitude()) {
            // Nothing is published of this sample: the clock hears that it
            // is done with.
            task_clock_handled(t);
            _perf_loop.end();
            return true;
        }
        _att_initialised = true;
    } else {
        dt = static_cast<float>(dt_us) * 1e-6f;
        if (dt_us > 0) {
            // Move the specific force from the accelerometer's position to
            // the reference point: tangential and centripetal terms.
            const Eigen::Vector3f& r = _acc_pos;
            // Needs dt above zero, which the branch ensures. For a steady turn of 2 rad/s about Z
            // with the sensor 0.1 m ahead, the tangential term is 0 and the centripetal one is
            // (-0.4, 0, 0), so 0.4 is added back along X.
            const Eigen::Vector3f tangential = ((_w - _w_prev) / dt).cross(r);
            const Eigen::Vector3f centripetal = _w.dot(r) * _w - _w.squaredNorm() * r;
            _acc_c = _acc - (tangential + centripetal);
        } else {
            _acc_c = _acc;
        }
        _w_prev = _w;
        // Tried again on every sample until the accelerometer and a heading source are both there.
        if (!_att_initialised) {
            if (!_acc_fresh || !init_attitude()) {
                task_clock_handled(t);
                _perf_loop.end();
                return true;
            }
            _att_initialised = true;
        }
    }

    _perf_update.begin();
    // The declination comes before the prediction, so that any turn of the attitude is already in
    // when the acceleration is rotated and the sensors are compared.
    set_mag_declination();
    predict(dt);
    correct_position_velocity(t);
    correct_attitude();

    // Corrections add to the four components separately and predict uses a first-order turn, so
    // the length drifts from 1 and is restored each step. The test avoids dividing by zero.
    const float q_norm2 = _kf.x.segment<4>(QX).squaredNorm();
    if (q_norm2 > 0.0f) {
        _kf.x.segment<4>(QX) /= std::sqrt(q_norm2);
    }

    // The horizontal offset is folded into the reference position every
    // step, so states 0 and 1 stay near zero; the covariance is kept.
    const float dlat = _kf.x(POS_N) / EARTH_RADIUS;
    _pos_ref.lat = _pos_ref.lat + static_cast<double>(dlat);
    const float dlon = _kf.x(POS_E) / (EARTH_RADIUS * cosf(static_cast<float>(_pos_ref.lat)));
    _pos_ref.lon = _pos_ref.lon + static_cast<double>(dlon);
    _kf.x(POS_N) = 0.0f;
    _kf.x(POS_E) = 0.0f;
    _perf_update.end();

    // Must come before update_validity, which reads the variances from the output message; the
    // flags are then copied back into it.
    fill_output();
    update_validity(_validity,
                    StepVariances{_out.var_h_pos, _out.var_v_pos, _out.var_h_vel, _out.var_v_vel, _out.var_alt_baro},
                    ValidityLimits{_pos_h_var_max, _pos_v_var_max, _vel_h_var_max, _vel_v_var_max, _alt_baro_var_max});
    _out.valid_pos = _validity.valid_pos;
    _out.valid_vel = _validity.valid_vel;
    _out.valid_alt_baro = _validity.valid_alt_baro;

    // Stored after all corrections, with altitude positive up. The valid_pos copy tells later
    // measurements whether this step's position may serve as a reference.
    HistoryEntry entry;
    entry.time = t;
    entry.q = _kf.x.segment<4>(QX);
    entry.rates = _w;
    entry.pos = LatLonAlt{_pos_ref.lat, _pos_ref.lon, -_kf.x(POS_D)};
    entry.vel = _kf.x.segment<3>(VEL_N);
    entry.valid_pos = _validity.valid_pos;
    _history.push(entry);

    // Runs after update_validity because it needs this step's vertical velocity flag. The
    // corrections above therefore worked with the landing state of the step before.
    update_landed(t);
    _out.landed_state = _landing.state;

    _att_pos_topic->publish(_out, t);
    if (_marker_updated) {
        publish_marker_debug(t);
    }
    _perf_loop.end();
    return true;
}

// Copies the state and the diagonal of its covariance into the message, turning radians into
// degrees and down into up. Local position is not estimated: it is sent as zeros with its valid
// flag at 0.
void AttPosEstimator::fill_output() {
    const auto& x = _kf.x;
    const auto& P = _kf.P;
    _out.lat = _pos_ref.lat * RAD_TO_DEG;
    _out.lon = _pos_ref.lon * RAD_TO_DEG;
    _out.alt_el = -x(POS_D);
    _out.und = _undulation;
    _out.alt_baro = x(ALT_BARO);
    _out.alt_ground = _alt_ground;
    for (int i = 0; i < 3; ++i) {
        _out.vel[i] = x(VEL_N + i);
        _out.local_pos[i] = 0.0f;
        _out.att_rates[i] = _w[i];
        _out.acc_bias[i] = x(ACC_OFFSET + i);
        _out.var_acc_bias[i] = P(ACC_OFFSET + i, ACC_OFFSET + i);
    }
    _out.local_yaw = 0.0f;
    // The state holds the quaternion as x, y, z, w, while the message starts with w.
    _out.att_q[0] = x(QW);
    _out.att_q[1] = x(QX);
    _out.att_q[2] = x(QY);
    _out.att_q[3] = x(QZ);
    _out.var_att_q[0] = P(QW, QW);
    _out.var_att_q[1] = P(QX, QX);
    _out.var_att_q[2] = P(QY, QY);
    _out.var_att_q[3] = P(QZ, QZ);
    // The horizontal variances are sums of north and east, which is what the horizontal limits are
    // meant for.
    _out.var_h_pos = P(POS_N, POS_N) + P(POS_E, POS_E);
    _out.var_v_pos = P(POS_D, POS_D);
    _out.var_h_vel = P(VEL_N, VEL_N) + P(VEL_E, VEL_E);
    _out.var_v_vel = P(VEL_D, VEL_D);
    _out.var_h_local_pos = 0.0f;
    _out.var_v_local_pos = 0.0f;
    _out.var_alt_baro = P(ALT_BARO, ALT_BARO);
    _out.valid_local_pos = 0;
    _out.valid_alt_ground = _valid_alt_ground;
}

// Publishes the position shifted by the learned marker bias, which is how far GNSS appears to be
// off. The bias points north, east and down, so its third part is subtracted from the altitude.
void AttPosEstimator::publish_marker_debug(int64_t t) {
    const double lat = _pos_ref.lat + static_cast<double>(_marker_bias.x() / EARTH_RADIUS);
    const double lon =
        _pos_ref.lon + static_cast<double>(_marker_bias.y() / (EARTH_RADIUS * cosf(static_cast<float>(lat))));
    _marker_debug.lat = lat * RAD_TO_DEG;
    _marker_debug.lon = lon * RAD_TO_DEG;
    _marker_debug.alt_el = -_kf.x(POS_D) - _marker_bias.z();
    for (int i = 0; i < 3; ++i) {
        _marker_debug.gps_bias_ned[i] = _marker_bias[i];
    }
    _marker_debug_topic->publish(_marker_debug, t);
}

// Applies the declination once per change rather than at every step. In automatic mode the manual
// value serves until the first usable fix, and after that the automatic one is kept. Switching to
// manual applies the parameter and clears the automatic flag, so that switching back waits for a
// new fix.
void AttPosEstimator::set_mag_declination() {
    float declination = 0.0f;
    const char* mode = nullptr;
    if (_params.mag_decl_auto.get() != 0 && _decl_auto_applied) {
        return;
    }
    // Only a fix with a usable position sets the automatic declination: one
    // garbage first fix would otherwise hold for the rest of the run.
    if (_params.mag_decl_auto.get() != 0 && _gnss_updated && _gnss.fix > 2 && std::isfinite(_gnss.lat) &&
        std::isfinite(_gnss.lon)) {
        // The lookup works in degrees for both position and result; the filter needs radians.
        declination = get_mag_declination(static_cast<float>(_gnss.lat), static_cast<float>(_gnss.lon)) /
                      DEG_TO_RAD_DIVISOR;
        _decl_auto_applied = true;
        _decl_manual_applied = false;
        mode = "AUTO";
    } else {
        if (_decl_manual_applied) {
            return;
        }
        declination = _params.mag_decl.get() / DEG_TO_RAD_DIVISOR;
        _decl_manual_applied = true;
        _decl_auto_applied = false;
        mode = "MANUAL";
    }
    // The attitude already contains the old declination, so it is turned by the difference: going
    // from 3 to 5 degrees turns it by 2.
    const float delta = declination - _mag_decl;
    const Eigen::Quaternionf turn(Eigen::AngleAxisf(delta, Eigen::Vector3f::UnitZ()));
    auto q = quaternion();
    q = q * turn;
    // The stored steps are turned as well: a late heading or marker
    // measurement compared with an unturned one would apply the change a
    // second time.
    _history.turn_attitudes(turn);
    debug_named(NAME, "set mag declination: %.2f deg (%s)", static_cast<double>(declination * DEG_TO_RAD_DIVISOR),
                mode);
    _mag_decl = declination;
    const float c = std::cos(declination);
    const float s = std::sin(declination);
    // Turns a horizontal field vector back by the declination. With 10 degrees the undisturbed
    // field (cos 10, sin 10) becomes (1, 0), which correct_attitude reads as no heading error.
    _decl_rotation << c, s, -s, c;
}

// Sets the attitude outright from the present sensors: tilt from the accelerometer, yaw from the
// GNSS baseline or else the magnetometer. Returns false and leaves the filter untouched when the
// acceleration is zero or not finite, or when there is no heading source.
bool AttPosEstimator::init_attitude() {
    if (!_acc_c.allFinite() || !(_acc_c.squaredNorm() > 0.0f)) {
        return false;
    }
    // At rest and level the accelerometer reads about (0, 0, -9.8), whose negative already points
    // along Z and gives no tilt. The vehicle must not be accelerating much for this to hold.
    const Eigen::Quaternionf q_tilt = Eigen::Quaternionf::FromTwoVectors(-_acc_c, Eigen::Vector3f::UnitZ());
    float yaw = 0.0f;
    if (_gnss_fresh && _gnss.att_mode >= 2) {
        debug_named(NAME, "init attitude by GNSS att");
        const Eigen::Vector3f b = q_tilt * _gnss_baseline;
        const float vx = _gnss.att_vec[0];
        const float vy = _gnss.att_vec[1];
        // The signed angle from the levelled baseline to the measured vector. With the baseline at
        // (0, 1) and a measured (1, 0), the right side points north, so yaw is -90 degrees.
        yaw = std::atan2(b.x() * vy - b.y() * vx, vx * b.x() + vy * b.y());
    } else if (_mag_fresh) {
        debug_named(NAME, "init attitude by mag");
        const Eigen::Vector3f m = q_tilt * _mag;
        // Facing magnetic east, north lies to the left and the levelled field points along -Y; the
        // arctangent is -90 degrees and yaw becomes the declination plus 90.
        yaw = _mag_decl - std::atan2(m.y(), m.x());
    } else {
        return false;
    }
    // Tilt is applied first and yaw second, about the vertical; the other order would turn the
    // tilt direction with the heading.
    const Eigen::Quaternionf q = Eigen::Quaternionf(std::cos(yaw / 2), 0.0f, 0.0f, std::sin(yaw / 2)) * q_tilt;
    _kf.x.segment<4>(QX) = q.coeffs();
    // The old links between attitude and the other states describe an attitude that has just been
    // replaced, so they are cleared before the new uncertainty is added.
    _kf.P.middleRows<4>(QX).setZero();
    _kf.P.middleCols<4>(QX).setZero();
    add_q_covar(_yaw_var0);
    return true;
}

// Moves the state forward by dt, then the covariance, adds process noise and decides which limited
// states remain in use. With dt at 0 the state stays where it is.
void AttPosEstimator::predict(float dt) {
    auto& x = _kf.x;
    auto q = quaternion();
    const Eigen::Vector3f half = _w * (dt / 2.0f);
    // First-order turn by half the angle: 1 rad/s about Z over 0.004 s gives a z part of 0.002.
    // The result is not of unit length; update restores that at the end of the step.
    q = q * Eigen::Quaternionf(1.0f, half.x(), half.y(), half.z());

    Eigen::Vector3f a_n = q * _acc_c;
    // The accelerometer does not sense gravity itself, so it is added along down: at rest -9.80665
    // + 9.80665 leaves 0.
    a_n.z() += GRAVITY;

    if (_state_active[POS_N]) {
        // Must run before the velocity line below, since the formula takes the velocity at the
        // start of the step. A state that is switched off is not integrated.
        x(POS_N) += (0.5f * a_n.x() * dt + x(VEL_N)) * dt;
    }
    x(VEL_N) += a_n.x() * dt;
    if (_state_active[POS_E]) {
        x(POS_E) += (0.5f * a_n.y() * dt + x(VEL_E)) * dt;
    }
    x(VEL_E) += a_n.y() * dt;
    const float w = (0.5f * a_n.z() * dt + x(VEL_D)) * dt;
    if (_state_active[POS_D]) {
        x(POS_D) += w;
    }
    x(VEL_D) += a_n.z() * dt;
    if (_state_active[ALT_BARO]) {
        // Displacement w is positive down while barometric altitude is positive up, hence the
        // minus.
        x(ALT_BARO) -= w;
    }

    TransitionInputs in;
    in.w = _w;
    in.a = _acc_c;
    // Read after the turn above, so the covariance is moved with the predicted attitude.
    in.q = x.segment<4>(QX);
    in.dt = dt;
    in.active_n = _state_active[POS_N];
    in.active_e = _state_active[POS_E];
    in.active_d = _state_active[POS_D];
    in.active_baro = _state_active[ALT_BARO];
    predict_covariance(_kf.P, in);

    auto& P = _kf.P;
    const float s = dt * dt;
    add_q_covar(_var_gyro2 * s);
    // A is the velocity variance gained from acceleration noise and B the matching position
    // variance, from half a times dt squared. With a variance of 1 and dt of 0.01, A is 0.0001 and
    // B is 0.0000000025.
    const float A = _var_acc2 * s;
    const float B = 0.25f * A * s;
    for (int i = 0; i < 3; ++i) {
        P(VEL_N + i, VEL_N + i) += A;
        if (_state_active[POS_N + i]) {
            P(POS_N + i, POS_N + i) += B;
        }
        P(ACC_OFFSET + i, ACC_OFFSET + i) += _drift_acc2 * s;
        P(GYRO_OFFSET + i, GYRO_OFFSET + i) += _drift_gyro2 * s;
    }
    if (_state_active[ALT_BARO]) {
        P(ALT_BARO, ALT_BARO) += B + _drift_baro2 * s;
    }

    for (int i = 0; i < STATES; ++i) {
        const float limit = _var_limit[i];
        // A state whose variance has grown to 100 times its limit is switched off and comes back
        // below 50 times; in between it keeps its setting. With a limit of 2 that is off at 200
        // and on under 100. States without a limit are always on.
        if (limit > 0.0f && P(i, i) >= 100.0f * limit) {
            _state_active[i] = false;
        } else if (limit <= 0.0f || P(i, i) < 50.0f * limit) {
            _state_active[i] = true;
        }
    }
    predict_limit_cov();
}

void AttPosEstimator::add_q_covar(float s) { estimator::add_q_covar(_kf, s); }

void AttPosEstimator::predict_limit_cov() {
    estimator::predict_limit_cov(
        _kf, CovarianceLimits{_acc_offset_max, _acc_offset_var_max, _gyro_offset_max, _att_var_max});
}

// Measures how restless one acceleration axis is. A fast and a slower low-pass follow each other,
// and the square of their difference feeds a peak that decays with the fast rate; the first sample
// only seeds both filters. The gains are capped at 1 so that a long step cannot overshoot.
void AccelActivityFilter::run(float u, int64_t t) {
    if (time != 0) {
        const float h = static_cast<float>(t - time) * 1e-6f;
        const float k1 = std::fmin(1.0f, w1 * h);
        s1 = s1 + k1 * (previous_input - s1);
        const float e = s1 - s2;
        const float k2 = std::fmin(1.0f, w2 * h);
        s2 = s2 + k2 * e;
        // A long step can make the decayed value negative; the square on the other side keeps the
        // result at zero or more.
        activity = std::fmax(activity - h * w1 * activity, e * e);
    } else {
        s1 = u;
        s2 = u;
    }
    time = t;
    previous_input = u;
}

// Derives the landed state from thrust, vertical speed and acceleration activity. It runs every
// step and keeps a decaying peak of squared vertical speed, so a short pause in a movement does
// not count as rest. Without a good vertical velocity the state goes back to 0.
void LandingDetector::update(int64_t t, bool v_vel_good, float vel_down, float thrust, float land_alt,
                             const AccelActivityFilter (&filters)[3]) {
    if (!v_vel_good) {
        speed_peak = 0.0f;
        speed_peak_time = 0;
        state = 0;
        return;
    }
    if (speed_peak_time != 0) {
        speed_peak = speed_peak - static_cast<float>(t - speed_peak_time) * 1e-6f * peak_decay * speed_peak;
    }
    speed_peak = std::fmax(speed_peak, vel_down * vel_down);
    speed_peak_time = t;

    const float activity = filters[0].activity + filters[1].activity + filters[2].activity;
    // How far the smoothed acceleration's length is from gravity; a vehicle at rest gives nearly
    // 0.
    const float g_err = std::fabs(
        std::sqrt(filters[0].s1 * filters[0].s1 + filters[1].s1 * filters[1].s1 + filters[2].s1 * filters[2].s1) -
        GRAVITY);

    if (thrust < thr) {
        // With low thrust, quiet on all three measures starts a timer. With the default of 1 s,
        // state 0 or 2 becomes 4 after half a second, and any state becomes 1 after the full
        // second.
        const bool quiet = activity < acc2 && g_err < acc2 && speed_peak < alt2;
        if (quiet) {
            if (landing_candidate_time == 0) {
                landing_candidate_time = t;
            } else if (landing_candidate_time + land_time_us < t) {
                state = 1;
            } else if (landing_candidate_time + land_time_us / 2 < t && (state == 0 || state == 2)) {
                state = 4;
            }
        } else if (activity > 2.0f * acc2 || g_err > 2.0f * acc2 || speed_peak > 2.0f * alt2) {
            state = 2;
            landing_candidate_time = 0;
        }
    } else {
        landing_candidate_time = 0;
        // Down is positive, so this means climbing faster than land_alt, used here as a speed.
        // Thrust alone takes states 0 and 1 to 3 only, and leaves the others as they are.
        if (vel_down < -land_alt) {
            state = 2;
        } else if (state == 0 || state == 1) {
            state = 3;
        }
    }
}

void AttPosEstimator::update_landed(const int64_t& now) {
    _landing.update(now, _validity.v_vel_good, _kf.x(VEL_D), _thrust, _params.land_alt.get(), _activity);
}

// Corrects one state directly measured by z. A state that is switched off has no usable value to
// blend with, so a good enough finite measurement replaces it, its variance is taken over and its
// links to other states are cleared. A poor one is dropped and the state stays off.
void AttPosEstimator::measure(int i, float z, float variance) {
    if (_state_active[i]) {
        _kf.correct(static_cast<unsigned long>(i), z, variance);
    } else if (variance < 0.5f * _var_limit_factor * _var_limit[i] && std::isfinite(z)) {
        _kf.x(i) = z;
        _kf.P.row(i).setZero();
        _kf.P.col(i).setZero();
        _kf.P(i, i) = variance;
        _state_active[i] = true;
    }
}

// Pretends a weak measurement of zero speed, to keep horizontal velocity from running away when
// only markers give position.
void AttPosEstimator::horizontal_velocity_pseudo_measurement() {
    const float variance = 0.5f * _vel_h_var_max * _var_limit_factor;
    _kf.correct(VEL_N, 0.0f, variance);
    _kf.correct(VEL_E, 0.0f, variance);
}

namespace {

// Limits the extrapolation from a stored step to 10 ms either way: a lag of 25000 us is used as
// 0.01 s, and one of 5000 us as 0.005 s.
float clamp_lag(int64_t dt_us) { return std::fmin(std::fmax(static_cast<float>(dt_us) * 1e-6f, -0.01f), 0.01f); }

// Eigen's constructor takes w first, whereas the state and the history store x, y, z, w.
Eigen::Quaternionf quaternion_of(const Eigen::Vector4f& xyzw) { return Eigen::Quaternionf(xyzw[3], xyzw[0], xyzw[1], xyzw[2]); }

}  // namespace

// Applies the barometer, GNSS, range finder and marker in turn, each only when it has something
// new, and ends with zero-velocity corrections. The order matters for the marker, which uses the
// position as GNSS left it.
void AttPosEstimator::correct_position_velocity(const int64_t& now) {
    auto& x = _kf.x;

    msgs::autopilot::baro_report baro;
    // The barometer corrects its own altitude state and not the position, so its slow drift does
    // not pull the GNSS height.
    if (_baro_sub.take_newest(now, baro)) {
        measure(ALT_BARO, baro.alt, _var_baro2);
    }

    if (_gnss_fresh && _gnss_updated && _gnss.fix > 2) {
        _undulation = _gnss.und;
        const double lat_g = _gnss.lat / RAD_TO_DEG;
        const double lon_g = _gnss.lon / RAD_TO_DEG;
        const Eigen::Vector3f offs(_gnss.pos_offs[0], _gnss.pos_offs[1], _gnss.pos_offs[2]);
        // The fix describes the moment of its solution, not of its arrival, so it is compared with
        // the step stored for that time.
        const HistoryEntry* entry = _history.lookup(_gnss.sol_time);
        const bool referenced = entry != nullptr && entry->valid_pos != 0;

        float y_n = 0.0f, y_e = 0.0f, y_d = 0.0f, distance = 0.0f;
        if (referenced) {
            // Compare with where the antenna was at the fix's time.
            const float h = clamp_lag(_gnss.sol_time - entry->time);
            const Eigen::Vector3f r = quaternion_of(entry->q) * offs;
            // The subtraction is done in double and only the small difference becomes a float:
            // near 0.8 rad a float moves in steps of about 0.4 m on the ground.
            y_n = static_cast<float>(lat_g - entry->pos.lat) * EARTH_RADIUS - (r.x() + entry->vel.x() * h);
            y_e = cosf(static_cast<float>(lat_g)) * static_cast<float>(lon_g - entry->pos.lon) * EARTH_RADIUS -
                  (r.y() + entry->vel.y() * h);
            // Positive means the vehicle is lower than estimated: a fix 2 m above the stored
            // altitude gives -2 before the antenna and motion terms.
            y_d = entry->pos.alt - _gnss.alt_el - (r.z() + entry->vel.z() * h);
            distance = std::sqrt(y_n * y_n + y_e * y_e);
        } else {
            // Without a valid stored position the horizontal differences stay 0, because the
            // reference itself is moved to the fix below.
            y_d = -_gnss.alt_el - x(POS_D);
        }

        // The estimate holds its position to within its validity bound. In
        // the air a fix farther off than that bound and the fix's own
        // accuracy together allow shows the estimate lost (the vehicle went
        // where it did not follow it), not a jump of the fix to be followed
        // slowly: the position starts again from the next fix, and until
        // then it is not valid, so that the commander and the ground hear of
        // it.
        if (referenced && _landing.state != 1 && disagrees_beyond_bound(distance, y_d)) {
            lose_position(distance, y_d);
        } else {
            // A large innovation raises the variance floor rather than rejecting
            // the fix, so a jump in the solution is followed, slowly.
            float floor_h = _gnss_pos_var_min;
            if (distance > _gnss_diff_thresh) {
                const float excess = distance - _gnss_diff_thresh;
                // With the default threshold of 7 m, a distance of 10 m leaves an excess of 3 and
                // raises the floor by 9, up to the validity bound.
                floor_h = std::fmin(excess * excess + _gnss_pos_var_min, _pos_h_var_max);
            }
            if (std::isfinite(_gnss.hpos_acc) && std::isfinite(y_n) && std::isfinite(y_e)) {
                // Reported accuracy squared times the squared factor: 1.5 m with the default
                // factor of 2 gives 2.25 * 4 = 9.
                const float v_h = std::fmax(_gnss.hpos_acc * _gnss.hpos_acc * _var_k_gnss_h2, floor_h);
                if (v_h < _gnss_pos_var_max) {
                    if (!referenced) {
                        const Eigen::Vector3f r = quaternion() * offs;
                        // Puts the reference where the vehicle is, which is the fix less the
                        // antenna's offset turned into the earth frame.
                        _pos_ref.lat = lat_g - static_cast<double>(r.x() / EARTH_RADIUS);
                        _pos_ref.lon =
                            lon_g - static_cast<double>(r.y() / (cosf(static_cast<float>(lat_g)) * EARTH_RADIUS));
                    }
                    // The variance covers both horizontal directions, so each takes half.
                    measure(POS_N, x(POS_N) + y_n, 0.5f * v_h);
                    measure(POS_E, x(POS_E) + y_e, 0.5f * v_h);
                }
            }
            float floor_v = _gnss_pos_var_min;
            if (std::fabs(y_d) > _gnss_diff_thresh) {
                const float excess = std::fabs(y_d) - _gnss_diff_thresh;
                floor_v = std::fmin(excess * excess + _gnss_pos_var_min, _pos_v_var_max);
            }
            if (std::isfinite(_gnss.vpos_acc) && std::isfinite(y_d)) {
                const float v_v = std::fmax(_gnss.vpos_acc * _gnss.vpos_acc * _var_k_gnss_v2, floor_v);
                if (v_v < _gnss_pos_var_max) {
                    measure(POS_D, x(POS_D) + y_d, v_v);
                }
            }
        }

        // Runs even in a step that has just declared the position lost, since velocity does not
        // depend on the position reference.
        if (_params.gnss_vel_en.get() != 0) {
            const Eigen::Vector3f vel(_gnss.vel[0], _gnss.vel[1], _gnss.vel[2]);
            Eigen::Vector3f innovation;
            if (referenced) {
                // A turning vehicle swings the antenna around; that speed is not the vehicle's own
                // and is taken out of the innovation.
                const Eigen::Vector3f u = quaternion_of(entry->q) * entry->rates.cross(offs);
                innovation = vel - entry->vel - u;
            } else {
                const Eigen::Vector3f u = quaternion() * _w.cross(offs);
                innovation = vel - x.segment<3>(VEL_N) - u;
            }
            if (std::isfinite(_gnss.hvel_acc) && std::isfinite(innovation.x()) && std::isfinite(innovation.y())) {
                const float v = std::fmax(_gnss.hvel_acc * _gnss.hvel_acc * _var_k_gnss_h2, _gnss_vel_var_min);
                if (v < _gnss_vel_var_max) {
                    _kf.correct(VEL_N, x(VEL_N) + innovation.x(), 0.5f * v);
                    _kf.correct(VEL_E, x(VEL_E) + innovation.y(), 0.5f * v);
                }
            }
            if (std::isfinite(_gnss.vvel_acc) && std::isfinite(innovation.z())) {
                const float v = std::fmax(_gnss.vvel_acc * _gnss.vvel_acc * _var_k_gnss_v2, _gnss_vel_var_min);
                if (v < _gnss_vel_var_max) {
                    _kf.correct(VEL_D, x(VEL_D) + innovation.z(), v);
                }
            }
        }
    }

    msgs::autopilot::range_report range;
    if (_range_sub.take_newest(now, range)) {
        const float r22 = quaternion().toRotationMatrix()(2, 2);
        // r22 is the cosine of the tilt, so readings are used up to 60 degrees. A 10 m range at 30
        // degrees stands for 8.66 m of height.
        if (r22 > 0.5f) {
            const float d = r22 * range.range;
            if (_valid_alt_ground) {
                // Rising and falling readings have separate cut-offs, so a drop in height can be
                // followed faster than a rise, or the reverse.
                const float rate = d - _alt_ground_filtered > 0.0f ? _range_cutoff_up : _range_cutoff_down;
                const int64_t sample_time = _range_sub.time();
                if (rate <= 0.0f) {
                    _alt_ground_filtered = d;
                } else {
                    if (_range_filter_time > 0) {
                        // At 1 Hz and 0.05 s between samples the share is 0.05 * 6.28, about 0.31.
                        // The cap at 1 takes the new reading whole after a long pause.
                        const float k = static_cast<float>(sample_time - _range_filter_time) * 1e-6f * rate;
                        _alt_ground_filtered += std::fmin(1.0f, k) * (d - _alt_ground_filtered);
                    } else {
                        _alt_ground_filtered = d;
                    }
                    _range_filter_time = sample_time;
                }
                _alt_ground = _alt_ground_filtered;
            } else {
                _alt_ground = d;
            }
            _valid_alt_ground = 1;
            _range_accepted_time = now;
        }
    }
    // Only the flag falls on a time-out; the last height stays in the message.
    if (_range_accepted_time == 0 || now - _range_accepted_time > _range_timeout) {
        _valid_alt_ground = 0;
    }

    if (_marker_defs.count != 0 && _marker_updated && _marker_fresh && _marker.id != 255) {
        correct_position_marker(_marker, now);
    }
    if (!_marker_fresh) {
        // Without markers the learned GNSS offset grows stale and fades towards zero step by step.
        _marker_bias *= 1.0f - _marker_bias_decay;
    }

    if (_landing.state == 1) {
        // On the ground the vehicle does not move.
        _kf.correct(VEL_N, 0.0f, 0.5f * _still_vel_var);
        _kf.correct(VEL_E, 0.0f, 0.5f * _still_vel_var);
        // The bound below is meant for flight and is much weaker than the standstill just applied,
        // so it is skipped on the ground.
        return;
    }
    if (_kf.P(VEL_N, VEL_N) + _kf.P(VEL_E, VEL_E) > _vel_h_var_max) {
        // Nothing measures the horizontal velocity: keep it bounded.
        const float variance = 0.5f * _var_vel_undef2;
        _kf.correct(VEL_N, 0.0f, variance);
        _kf.correct(VEL_E, 0.0f, variance);
    }
}

// Compares squared distances with the sum of the position's bound and the fix's own variance. With
// a bound of 25 and a fix variance of 9, more than 5.8 m is too far. An accuracy that is not
// finite leaves its direction out of the test.
bool AttPosEstimator::disagrees_beyond_bound(float distance, float y_d) const {
    const float v_h = _gnss.hpos_acc * _gnss.hpos_acc * _var_k_gnss_h2;
    const float v_v = _gnss.vpos_acc * _gnss.vpos_acc * _var_k_gnss_v2;
    return (std::isfinite(v_h) && distance * distance > _pos_h_var_max + v_h) ||
           (std::isfinite(v_v) && y_d * y_d > _pos_v_var_max + v_v);
}

// Switches the three position states off with a large variance, so that measure takes the next
// good fix outright instead of blending it in.
void AttPosEstimator::lose_position(float distance, float y_d) {
    debug_named(NAME, "position estimate lost: the fix is %.1f m off horizontally, %.1f m vertically",
                static_cast<double>(distance), static_cast<double>(y_d));
    for (int i : {POS_N, POS_E, POS_D}) {
        _kf.P.row(i).setZero();
        _kf.P.col(i).setZero();
        _kf.P(i, i) = 2.0f * _var_limit_factor * _var_limit[i];
        _state_active[i] = false;
    }
    // Lowered by hand because update_validity raises a fallen position flag again only once the
    // variances are below half their limits.
    _validity.valid_pos = 0;
}

// Uses one sighting of a marker with a known place. While GNSS is fresh the difference only trains
// the marker bias; otherwise it corrects the position, less that bias. A sighting older than the
// history can answer for is dropped.
void AttPosEstimator::correct_position_marker(const msgs::autopilot::marker& marker, int64_t) {
    const int64_t t = _marker_sub.get_timestamp() - static_cast<int64_t>(marker.delay);
    const HistoryEntry* entry = _history.lookup(t);
    if (entry == nullptr) {
        return;
    }
    const Eigen::Vector3f pos(marker.pos[0], marker.pos[1], marker.pos[2]);
    // The sighting is in body axes and must be turned with the attitude held when it was taken,
    // not the present one.
    const Eigen::Vector3f marker_pos_ned = quaternion_of(entry->q) * pos;
    for (int i = 0; i < 3; ++i) {
        _marker_debug.marker_pos_ned[i] = marker_pos_ned[i];
    }
    // Capped at 4 whatever count the message claims, as it is used to index the definitions.
    const int count = std::min<int>(_marker_defs.count, 4);
    for (int k = 0; k < count; ++k) {
        const msgs::autopilot::marker_def& def = _marker_defs.markers[k];
        if (def.id != marker.id) {
            continue;
        }
        // The vehicle's position as the marker sees it.
        const float alt_m = marker_pos_ned.z() + def.alt_el;
        const double def_lat = def.lat / RAD_TO_DEG;
        const double lat_m = def_lat + static_cast<double>(-marker_pos_ned.x() / EARTH_RADIUS);
        const double lon_m = def.lon / RAD_TO_DEG +
                             static_cast<double>(-marker_pos_ned.y() / (cosf(static_cast<float>(def_lat)) * EARTH_RADIUS));
        Eigen::Vector3f pos_err;
        if (entry->valid_pos) {
            const float h = clamp_lag(t - entry->time);
            pos_err = Eigen::Vector3f(
                static_cast<float>(lat_m - entry->pos.lat) * EARTH_RADIUS - h * entry->vel.x(),
                static_cast<float>(lon_m - entry->pos.lon) * cosf(static_cast<float>(lat_m)) * EARTH_RADIUS -
                    h * entry->vel.y(),
                entry->pos.alt - alt_m - h * entry->vel.z());
        } else {
            // No valid position was stored for that moment, so the reference moves to the marker's
            // answer and only the height is left as an error.
            _pos_ref.lat = lat_m;
            _pos_ref.lon = lon_m;
            pos_err = Eigen::Vector3f(0.0f, 0.0f, -alt_m - _kf.x(POS_D));
        }
        for (int i = 0; i < 3; ++i) {
            _marker_debug.pos_err_ned[i] = pos_err[i];
        }
        if (_gnss_fresh) {
            // With GNSS the marker only learns how far GNSS is off.
            _marker_bias += _k_marker_bias * (pos_err - _marker_bias);
        } else {
            const float horizontal = std::sqrt(pos.x() * pos.x() + pos.y() * pos.y());
            const float theta = std::atan2(horizontal, pos.z());
            const float d = std::fmax(_marker_dist2_min, pos.squaredNorm());
            const float s2 = std::sin(theta) * std::sin(theta);
            const float c2 = std::cos(theta) * std::cos(theta);
            // The error grows with distance and depends on the angle off the body Z axis. A marker
            // 10 m straight along Z has d = 100 and, with the default 0.001, a horizontal variance
            // of 0.000001 * 100 * 100 = 0.01.
            const float v_h = _k_mark_v2 * d * s2 + _k_mark_h2 * d * d * c2;
            const float v_v = _k_mark_h2 * d * s2 + _k_mark_v2 * d * d * c2;
            if (std::isfinite(v_h) && std::isfinite(pos_err.x()) && std::isfinite(pos_err.y())) {
                measure(POS_N, pos_err.x() + _kf.x(POS_N) - _marker_bias.x(), v_h);
                measure(POS_E, pos_err.y() + _kf.x(POS_E) - _marker_bias.y(), v_h);
            }
            if (std::isfinite(v_v) && std::isfinite(pos_err.z())) {
                measure(POS_D, pos_err.z() + _kf.x(POS_D) - _marker_bias.z(), v_v);
            }
        }
        if (!_validity.h_vel_good) {
            horizontal_velocity_pseudo_measurement();
        }
    }
}

// Corrects the gyro offsets at standstill, then the heading from one source: a fresh GNSS attitude
// excludes the magnetometer, even on steps where no new fix came.
void AttPosEstimator::correct_attitude() {
    // Three times the variance because the squared length sums three axes. A vehicle being turned
    // by hand fails this test and does not spoil the offsets.
    if (_landing.state == 1 && _gyro_raw.squaredNorm() < 3.0f * _gyro_still_var) {
        // Still on the ground: the true rates are zero.
        for (int i = 0; i < 3; ++i) {
            _kf.correct(static_cast<unsigned long>(GYRO_OFFSET + i), -_gyro_raw[i], _gyro_still_var);
        }
    }

    if (_gnss_fresh && _gnss.att_mode >= 2) {
        const Eigen::Vector3f v(_gnss.att_vec[0], _gnss.att_vec[1], _gnss.att_vec[2]);
        // The vector should be of unit length, so a short one is refused. The history must hold a
        // step because the entry is used without a further check.
        if (!_gnss_updated || !std::isfinite(v.squaredNorm()) || !(v.squaredNorm() > 0.9f) ||
            !std::isfinite(_gnss.att_acc) || _history.empty()) {
            return;
        }
        const HistoryEntry* entry = _history.lookup(_gnss.sol_time);
        const Eigen::Vector4f& q = entry->q;
        const float qx = q[0], qy = q[1], qz = q[2], qw = q[3];
        const float bx = _gnss_baseline.x(), by = _gnss_baseline.y();
        const Eigen::Vector3f y = v - quaternion_of(q) * Eigen::Vector3f(bx, by, 0.0f);
        Eigen::Matrix<float, 3, 4> H;
        // The derivative of the rotated baseline by each quaternion component. Its columns must
        // stay in the state's order x, y, z, w; the baseline has no Z part, so none appears.
        H << 2 * (bx * qx + by * qy), 2 * (by * qx - bx * qy), -2 * (bx * qz + by * qw), 2 * (bx * qw - by * qz),
            2 * (bx * qy - by * qx), 2 * (bx * qx + by * qy), 2 * (bx * qw - by * qz), 2 * (bx * qz + by * qw),
            2 * (bx * qz + by * qw), 2 * (by * qz - bx * qw), 2 * (bx * qx + by * qy), 2 * (by * qx - bx * qy);
        const Eigen::Matrix3f variance = Eigen::Matrix3f::Identity() * (0.5f * _gnss.att_acc * _gnss.att_acc);
        _kf.correct_block_err<3, 4>(QX, y, H, variance);
        return;
    }

    // In flight with a valid position only the GNSS heading holds yaw: the
    // motors disturb the magnetometer.
    if (!_mag_updated || (_validity.valid_pos && _landing.state != 1)) {
        return;
    }
    const Eigen::Vector3f m_w = quaternion().toRotationMatrix() * _mag;
    const float norm = m_w.norm();
    // A field that is much too weak or too strong is disturbed; a norm that is not a number fails
    // as well.
    if (!(norm > 0.2f && norm < 0.75f)) {
        return;
    }
    const Eigen::Vector2f ne = _decl_rotation * m_w.head<2>();
    const float h = std::sqrt(ne.squaredNorm());
    // A nearly vertical field says nothing about heading, and h is a divisor below.
    if (!(h > 0.1f)) {
        return;
    }
    const float qx = _kf.x(QX), qy = _kf.x(QY), qz = _kf.x(QZ), qw = _kf.x(QW);
    // The sine of the angle between the field and north, negated; a field exactly north gives 0.
    const Eigen::Matrix<float, 1, 1> y(-ne.y() / h);
    const Eigen::Matrix<float, 1, 4> H(-qy, qx, qw, -qz);
    // The weaker the horizontal part, the less it counts: the default 0.2 squared is 0.04, and h
    // of 0.4 makes it 0.25.
    const Eigen::Matrix<float, 1, 1> variance(_var_mag2 / (h * h));
    _kf.correct_block_err<1, 4>(QX, y, H, variance);
}

AttPosEstimatorTask::AttPosEstimatorTask(AttPosEstimator::GyroGroup& gyro, AttPosEstimator::AccelGroup& accel)
    : Task(AttPosEstimator::NAME), estimator(gyro, accel) {}

void AttPosEstimatorTask::run() {
    estimator.init();
    while (running) {
        // The 0.5 s limit also bounds how long a stop request waits when the gyro is silent.
        estimator.update(500000);
    }
}

}  // namespace orvanta
