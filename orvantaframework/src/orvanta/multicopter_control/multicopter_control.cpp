/*
 * Runs the multicopter's control loop once per attitude estimate. MulticopterControlTask calls
 * update, which loads changed parameters, takes the newest estimate and inputs, and lets the mode
 * choose how sticks or a position setpoint become an attitude setpoint and thrust. attitude_step
 * then hands both to the attitude controller. Yaw, altitude and position setpoints persist between
 * passes, and the reset flags tell a later mode whether to take them afresh from the vehicle, so a
 * mode must leave the flags right for whichever mode follows.
 */
#include "orvanta/multicopter_control/multicopter_control.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "orvanta/console/console.h"
#include "orvanta/mathlib/angles.h"

namespace orvanta {

namespace {

constexpr float DEG = 57.29578f;
constexpr double RAD_TO_DEG = 57.29577951308232;
constexpr double EARTH_RADIUS = 6371000.0;
constexpr float NAN_F = std::numeric_limits<float>::quiet_NaN();

// Heading from a unit quaternion, in radians within ±pi.
float yaw_of(const Eigen::Quaternionf& q) {
    return std::atan2(2.0f * (q.w() * q.z() + q.x() * q.y()), 1.0f - 2.0f * (q.y() * q.y() + q.z() * q.z()));
}

Eigen::Quaternionf about_z(float angle) { return Eigen::Quaternionf(Eigen::AngleAxisf(angle, Eigen::Vector3f::UnitZ())); }

}  // namespace

// Camera input counts as fresh for twice its topic's time-out.
MulticopterControl::MulticopterControl()
    : _attitude_position_sub(topics::attitude_position()),
      _position_setpoint_sub(topics::position_setpoint()),
      _system_status_sub(topics::system_status()),
      _manual_control_sub(topics::manual_control_group()),
      _camera_manual_control_sub(topics::camera_manual_control_group()),
      _camera_window(2 * topics::camera_manual_control_group()->timeout),
      _parameters_update_sub(topics::parameters_update()) {
    // Until the first estimate the positions are NaN, so they cannot pass for a real place at
    // latitude and longitude 0.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    _position = LatLonAlt{nan, nan, NAN_F};
    _pos_sp = LatLonAlt{nan, nan, NAN_F};
}

// Converts the angle and rate parameters from degrees to radians and refreshes both controllers,
// so one call brings the whole cascade up to date.
void MulticopterControl::update_parameters() {
    _att_control.update_parameters();
    _pos_control.update_parameters();
    const Parameters& p = _params;
    _roll_max = p.man_roll_max / DEG;
    _pitch_max = p.man_pitch_max / DEG;
    _man_yaw_rate = p.man_yawrate / DEG;
    _man_roll_rate = p.man_rollrate / DEG;
    _man_pitch_rate = p.man_pitchrate / DEG;
    // The same parameter feeds two rates: _man_yaw_rate moves the yaw setpoint, _rate_yaw_rate
    // turns the attitude setpoint of mode 1.
    _rate_yaw_rate = p.man_yawrate / DEG;
    _roll_ff = p.man_roll_ff;
    _pitch_ff = p.man_pitch_ff;
    _yaw_ff = p.man_yaw_ff;
    _hvel_max_x = p.man_hvel_max;
    _hvel_max_y = p.man_hvel_max;
    _vvel_max = p.man_vvel_max;
    _pos_ff = p.man_pos_ff;
    _thr_scale = p.man_thr_max;
    const float offset = p.pitch_offs / DEG;
    // A turn about the pitch axis, built from half the angle: an offset of 10 degrees gives about
    // (0.996, 0, 0.087, 0).
    _q_po = Eigen::Quaternionf(std::cos(offset / 2.0f), 0.0f, std::sin(offset / 2.0f), 0.0f);
    _takeoff_th = p.pos_takeoff_th;
    _takeoff_i = p.pos_takeoff_i;
}

// Returns the timestamp of a new estimate, or 0 when there is none. A zero time-out polls, a
// negative one waits without a limit, a positive one waits that many microseconds. The estimate
// paces the loop: the other topics are polled only after it has arrived and keep their last values
// if nothing is new.
int64_t MulticopterControl::update_subscriptions(long timeout_us) {
    bool taken = false;
    if (timeout_us == 0) {
        taken = _attitude_position_sub.update(_attitude_position);
    } else if (timeout_us < 0) {
        taken = _attitude_position_sub.wait(_attitude_position);
    } else {
        const int64_t waiting_since = time_us();
        taken = _attitude_position_sub.wait(_attitude_position, timeout_us);
        // Only a silence of the time-out on time_us's clock: over a wait in
        // which the program's task clock stood still no estimate was due.
        if (!taken && time_us() - waiting_since >= timeout_us) {
            debug_named(NAME, "%s topic timeout", topics::attitude_position()->get_name());
        }
    }
    if (!taken) {
        return 0;
    }
    const msgs::autopilot::attitude_position& ap = _attitude_position;
    _q = Eigen::Quaternionf(ap.att_q[0], ap.att_q[1], ap.att_q[2], ap.att_q[3]);
    _rates = Eigen::Vector3f(ap.att_rates[0], ap.att_rates[1], ap.att_rates[2]);
    // Latitude and longitude arrive in degrees and are kept in radians, in double, because a float
    // would lose metres.
    _position = LatLonAlt{ap.lat / RAD_TO_DEG, ap.lon / RAD_TO_DEG, ap.alt_el};
    _alt_baro = ap.alt_baro;
    _velocity = Eigen::Vector3f(ap.vel[0], ap.vel[1], ap.vel[2]);
    const int64_t ts = _attitude_position_sub.get_timestamp();

    _position_setpoint_sub.update(_position_setpoint);
    _manual_control_sub.update(_manual_control);
    _camera_manual_control_sub.update(_camera_manual_control);
    _system_status_sub.update(_system_status);
    return ts;
}

// Reads _thrust_sp, so each mode has to settle the thrust, including the zero for a disarmed
// vehicle, before calling this.
void MulticopterControl::attitude_step(const int64_t& ts, float dt, const Eigen::Quaternionf& q_sp,
                                       const Eigen::Vector3f& rates_ff) {
    _att_control.control_attitude(ts, dt, _q, _rates, q_sp, rates_ff, _thrust_sp);
}

// Makes the next mode that holds altitude, position or camera yaw start from current values
// instead of an outdated setpoint.
void MulticopterControl::set_reset_flags() {
    _alt_sp_reset = true;
    _pos_sp_reset = true;
    _cam_ref_reset = true;
}

// Setpoint minus vehicle in metres north, east and down. Latitudes are subtracted in double before
// the cast, which keeps small distances. The down part is reversed because altitude counts
// upwards: a setpoint of 105 m seen from 100 m gives -5.
Eigen::Vector3f MulticopterControl::position_error(const LatLonAlt& sp) const {
    return Eigen::Vector3f(static_cast<float>((sp.lat - _position.lat) * EARTH_RADIUS),
                           static_cast<float>((sp.lon - _position.lon) * std::cos(sp.lat) * EARTH_RADIUS),
                           _position.alt - sp.alt);
}

void MulticopterControl::update(long timeout_us) {
    msgs::autopilot::parameters_update parameters_update;
    // The subscription is read first, so a waiting message is taken even while the pending flag is
    // set; the flag alone also forces a load.
    if (_parameters_update_sub.update(parameters_update) || _parameters_pending) {
        _parameters_pending = false;
        _parameters_saved = parameters_update.saved;
        update_parameters();
    }

    const int64_t ts = update_subscriptions(timeout_us);
    if (ts == 0) {
        return;
    }
    _loop_perf.begin();

    // The step is held between 1 and 20 ms: after a gap of 0.5 s the laws integrate over 0.02 s,
    // and a timestamp that runs backwards gives 0.001 s. The first pass has no predecessor and
    // uses 1 ms.
    float dt = 0.001f;
    if (_last_time != 0) {
        dt = std::fmin(std::fmax(static_cast<float>(ts - _last_time) * 1e-6f, 0.001f), 0.02f);
    }
    _last_time = ts;

    Eigen::Vector3f rates_ff = Eigen::Vector3f::Zero();
    Eigen::Vector3f vel_ff = Eigen::Vector3f::Zero();

    const bool armed = _system_status.armed != 0;
    const uint8_t landed = _attitude_position.landed_state;
    // On the ground, taking off or landing, nothing may wind up.
    _reset = !armed || (landed != 0 && landed != 2);
    if (_reset) {
        _att_control.reset_integral();
        _pos_control.reset_integral_xy();
    }

    // Position hold without a valid position falls back to altitude hold, or to manual thrust when
    // the barometric altitude is invalid too. Only the local copy changes, so position hold
    // resumes once the position is valid again.
    int mode = _position_setpoint.mode;
    if (mode == 4 && !_attitude_position.valid_pos) {
        mode = _attitude_position.valid_alt_baro ? 3 : 2;
    }

    for (int i = 0; i < 4; ++i) {
        _sticks[i] = _manual_control.controls[i];
    }
    // Without valid manual control the sticks are centred, which in the air means level flight
    // and, in modes 3 and 4, no climb. On the ground the throttle goes to -1 instead, since a
    // centred one would give half of _thr_scale in modes 1 and 2.
    if (!_system_status.valid_manual_control) {
        for (float& stick : _sticks) {
            stick = 0.0f;
        }
        if (_reset) {
            _sticks[3] = -1.0f;
        }
    }
    const float alt_ground = _attitude_position.valid_alt_ground ? _attitude_position.alt_ground : NAN_F;
    // The attitude setpoint is kept: rate mode turns it step by step.
    Eigen::Quaternionf& q_sp = _att_sp;

    switch (mode) {
        case 0:
            // With the present attitude as its own setpoint the attitude error is zero; the rate
            // law still works against any rotation.
            _thrust_sp = 0.0f;
            _yaw_sp = yaw_of(_q);
            q_sp = _q;
            attitude_step(ts, dt, q_sp, Eigen::Vector3f::Zero());
            set_reset_flags();
            // Seeds the vertical integral with the present thrust, so that a change to an
            // altitude-holding mode starts from it without a jump.
            _pos_control.reset_integral_z(_thrust_sp);
            _pos_control.reset_integral_xy();
            break;
        case 1:
            get_manual_thrust();
            // Below this thrust the setpoint follows the vehicle; otherwise stick input on the
            // ground would add up to a large error before lift-off.
            if (armed && _thrust_sp > 0.1f) {
                set_att_setpoint_rates(dt, _att_sp, rates_ff);
                _yaw_sp = yaw_of(_att_sp);
            } else {
                _att_sp = _q;
                _yaw_sp = yaw_of(_q);
            }
            attitude_step(ts, dt, _att_sp, rates_ff);
            set_reset_flags();
            _pos_control.reset_integral_z(_thrust_sp);
            _pos_control.reset_integral_xy();
            break;
        case 2:
            get_manual_thrust();
            // Yaw comes first because set_roll_pitch_setpoint builds on _yaw_sp.
            set_yaw_setpoint(ts, dt, rates_ff);
            set_roll_pitch_setpoint(q_sp);
            attitude_step(ts, dt, q_sp, rates_ff);
            // The camera reference is left out here because set_yaw_setpoint looks after it.
            _alt_sp_reset = true;
            _pos_sp_reset = true;
            _pos_control.reset_integral_z(_thrust_sp);
            _pos_control.reset_integral_xy();
            break;
        case 3: {
            set_yaw_setpoint(ts, dt, rates_ff);
            set_roll_pitch_setpoint(q_sp);
            set_altitude_baro_setpoint(dt, vel_ff);
            // Positive means too high, as the z axis points down: at 10 m with a setpoint of 12 m
            // the error is -2. Both terms must come from the same altitude source, which
            // set_altitude_baro_setpoint has just chosen.
            const float z_error = _use_alt_ground ? alt_ground - _alt_ground_sp : _alt_baro - _alt_baro_sp;
            _pos_control.control_altitude(dt, z_error, _velocity.z(), vel_ff, q_sp, _thrust_sp, _use_alt_ground);
            if (!armed) {
                _thrust_sp = 0.0f;
            }
            attitude_step(ts, dt, q_sp, rates_ff);
            // _alt_sp_reset stays false on purpose: mode 4 recognises by it that an altitude was
            // being held.
            _pos_sp_reset = true;
            _pos_control.reset_integral_xy();
            break;
        }
        case 4:
            set_yaw_setpoint(ts, dt, rates_ff);
            if (_reset) {
                // While on the ground the setpoint moves with the vehicle, so no position error is
                // waiting at lift-off.
                _pos_sp = _position;
                q_sp = quaternion_from_euler(Eigen::Vector3f(0.0f, 0.0f, _yaw_sp));
                if (_takeoff_th < _sticks[3]) {
                    // Taking off by throttle: start from the thrust that
                    // nearly lifts the vehicle.
                    _pos_control.reset_integral_z(_takeoff_i);
                    const Eigen::Vector3f zero = Eigen::Vector3f::Zero();
                    _pos_control.control_position(ts, dt, zero, zero, zero, _yaw_sp, true, _thrust_sp, q_sp,
                                                  alt_ground);
                } else {
                    // Throttle below the take-off threshold keeps the thrust at zero, with the
                    // level attitude set above.
                    _thrust_sp = 0.0f;
                    _pos_control.reset_integral_xy();
                    _pos_control.reset_integral_z(0.0f);
                }
            } else {
                set_position_setpoint(dt, _pos_sp_reset, _position, _velocity, _pos_sp, vel_ff);
                if (!_alt_sp_reset) {
                    // Coming from altitude hold: keep its altitude.
                    const float current = _use_alt_ground ? alt_ground : _alt_baro;
                    const float target = _use_alt_ground ? _alt_ground_sp : _alt_baro_sp;
                    // Carries the remaining height error over to the position's altitude: 50 m
                    // held, 48 m now and a position altitude of 120 m give 122 m. It must follow
                    // set_position_setpoint, which may just have overwritten _pos_sp with the
                    // present position.
                    _pos_sp.alt = target - current + _position.alt;
                }
                _pos_control.control_position(ts, dt, position_error(_pos_sp), _velocity, vel_ff, _yaw_sp, false,
                                              _thrust_sp, q_sp, alt_ground);
            }
            // Multiplying on the right tilts about the setpoint's own pitch axis. Modes 2 and 3
            // get this offset inside set_roll_pitch_setpoint.
            q_sp = q_sp * _q_po;
            if (!armed) {
                _thrust_sp = 0.0f;
            }
            attitude_step(ts, dt, q_sp, rates_ff);
            // Ends the hand-over from altitude hold, so the altitude is carried over only once.
            _alt_sp_reset = true;
            break;
        case 5: {
            const msgs::autopilot::position_setpoint& sp = _position_setpoint;
            _pos_sp = LatLonAlt{sp.lat / RAD_TO_DEG, sp.lon / RAD_TO_DEG, sp.alt_el};
            vel_ff = Eigen::Vector3f(sp.vel[0], sp.vel[1], sp.vel[2]);
            // On the ground the heading follows the vehicle, so it does not try to turn while
            // standing.
            _yaw_sp = _reset ? yaw_of(_q) : sp.yaw;
            // The setpoint moves on at its velocity while it ages. One made
            // after the estimate (a simulator making up held-off steps
            // answers older samples) has not aged yet.
            const float age =
                static_cast<float>(std::max<int64_t>(0, ts - _position_setpoint_sub.get_timestamp())) * 1e-6f;
            // With a velocity of 2 m/s and a setpoint 0.1 s old, the target has moved on by 0.2 m.
            Eigen::Vector3f error = position_error(_pos_sp) + vel_ff * age;
            // Horizontal error is dropped on the ground so that a distant target does not tilt the
            // vehicle; the vertical error stays.
            if (_reset) {
                error.x() = 0.0f;
                error.y() = 0.0f;
            }
            _pos_control.control_position(ts, dt, error, _velocity, vel_ff, _yaw_sp, _reset, _thrust_sp, q_sp,
                                          alt_ground);
            q_sp = q_sp * _q_po;
            if (!armed) {
                _thrust_sp = 0.0f;
            }
            attitude_step(ts, dt, q_sp, rates_ff);
            // _pos_sp_reset is left as it is: if already cleared, mode 4 carries on from the
            // _pos_sp written here.
            _alt_sp_reset = true;
            _cam_ref_reset = true;
            break;
        }
        case 6: {
            const msgs::autopilot::position_setpoint& sp = _position_setpoint;
            vel_ff = Eigen::Vector3f(sp.vel[0], sp.vel[1], sp.vel[2]);
            _yaw_sp = _reset ? yaw_of(_q) : sp.yaw;
            if (_system_status.valid_pos) {
                // Follows velocity alone: the position error is zero and the ground altitude is
                // withheld as NaN.
                _pos_control.control_position(ts, dt, Eigen::Vector3f::Zero(), _velocity, vel_ff, _yaw_sp, _reset,
                                              _thrust_sp, q_sp, NAN_F);
                q_sp = q_sp * _q_po;
            } else {
                // Without a valid position the vehicle stays level and only the vertical velocity
                // is followed.
                q_sp = about_z(_yaw_sp);
                _pos_control.control_altitude(dt, 0.0f, _velocity.z(), vel_ff, q_sp, _thrust_sp, false);
            }
            if (!armed) {
                _thrust_sp = 0.0f;
            }
            attitude_step(ts, dt, q_sp, rates_ff);
            set_reset_flags();
            break;
        }
        default:
            // An unknown mode commands nothing (the commander's motor
            // calibration drives the controls itself): nothing is published
            // of this estimate, and the clock hears that it is done with.
            _thrust_sp = 0.0f;
            _yaw_sp = yaw_of(_q);
            set_reset_flags();
            _pos_control.reset_integral_z(0.0f);
            _pos_control.reset_integral_xy();
            task_clock_handled(ts);
            break;
    }
    _loop_perf.end();
}

// Throttle stick as a climb command from -1 to 1, zero inside the dead zone. The rest is stretched
// so that it starts at 0 at the edge: with a dead zone of 0.2, a stick at 0.6 gives 0.4 / 0.8 =
// 0.5. The dead zone must be below 1.
float MulticopterControl::get_altitude_control() const {
    const float t = _sticks[3];
    if (t > _throttle_deadzone) {
        return (t - _throttle_deadzone) / (1.0f - _throttle_deadzone);
    }
    if (t < -_throttle_deadzone) {
        return (t + _throttle_deadzone) / (1.0f - _throttle_deadzone);
    }
    return 0.0f;
}

// Maps the stick from -1..1 to 0.._thr_scale: with a scale of 0.8, a stick at 0.5 gives 0.6. The
// callers here use the stored _thrust_sp, not the return value.
float MulticopterControl::get_manual_thrust() {
    _thrust_sp = _system_status.armed ? (1.0f + _sticks[3]) * 0.5f * _thr_scale : 0.0f;
    return _thrust_sp;
}

// Advances _yaw_sp by the yaw stick and by the camera's turn. rates_ff is written only once armed
// and off the ground; before that the caller's zero stands.
void MulticopterControl::set_yaw_setpoint(const int64_t& now, float dt, Eigen::Vector3f& rates_ff) {
    if (!_system_status.armed || _reset) {
        _yaw_sp = yaw_of(_q);
        _cam_ref_reset = true;
        return;
    }
    const float r = _man_yaw_rate * _sticks[2];
    _yaw_rate_cmd = r;
    _yaw_sp = wrap_pi(_yaw_sp + r * dt);
    rates_ff.z() = r * _yaw_ff;

    if (!_system_status.camera_manual_control) {
        _cam_ref_reset = true;
        return;
    }
    const int64_t camera_time = _camera_manual_control_sub.get_timestamp();
    // A stale camera message is not applied, but the reference is kept, so the first one after a
    // gap also brings the yaw turned in between.
    if (_camera_manual_control_sub.get_last_active() < 0 || now - camera_time > _camera_window) {
        return;
    }
    // The operator turns the camera and the vehicle turns with it.
    if (_cam_ref_reset) {
        // The first sample only sets the reference; applying it as a difference would make the
        // vehicle jump. Later a camera yaw going from 0.30 to 0.35 adds 0.05 rad.
        _cam_ref_reset = false;
    } else {
        _yaw_sp = wrap_pi(_yaw_sp + _camera_manual_control.yaw - _last_cam_yaw);
    }
    _last_cam_yaw = _camera_manual_control.yaw;
}

// Applied in the order yaw, pitch, roll, offset. A forward stick is positive and pitches the nose
// down, hence the minus sign.
void MulticopterControl::set_roll_pitch_setpoint(Eigen::Quaternionf& q_sp) {
    q_sp = about_z(_yaw_sp) *
           Eigen::Quaternionf(Eigen::AngleAxisf(-_sticks[1] * _pitch_max, Eigen::Vector3f::UnitY())) *
           Eigen::Quaternionf(Eigen::AngleAxisf(_sticks[0] * _roll_max, Eigen::Vector3f::UnitX())) * _q_po;
}

// Integrates the stick rates into the attitude setpoint, turning about its own axes: 2 rad/s over
// 0.005 s is 0.01 rad.
void MulticopterControl::set_att_setpoint_rates(float dt, Eigen::Quaternionf& q_sp, Eigen::Vector3f& rates_ff) {
    const Eigen::Vector3f w(_man_roll_rate * _sticks[0], -_sticks[1] * _man_pitch_rate, _rate_yaw_rate * _sticks[2]);
    const float norm = w.norm();
    // Centred sticks have no axis to turn about, and the division by norm would give NaN.
    if (norm > 0.0f) {
        q_sp = q_sp * Eigen::Quaternionf(Eigen::AngleAxisf(dt * norm, w / norm));
    }
    // Rotated out of the body axes because control_attitude expects the feed-forward in NED.
    rates_ff = q_sp * Eigen::Vector3f(w.x() * _roll_ff, w.y() * _pitch_ff, w.z() * _yaw_ff);
}

// Holds the altitude setpoint against the ground distance when that is valid, else against the
// barometer, and moves it with the throttle stick. Switching source shifts the setpoint by the
// difference of the two readings, so the height error stays the same.
void MulticopterControl::set_altitude_baro_setpoint(float dt, Eigen::Vector3f& vel_ff) {
    const msgs::autopilot::attitude_position& ap = _attitude_position;
    if (_alt_sp_reset) {
        _alt_sp_reset = false;
        // From position hold the altitude it held is kept.
        _alt_baro_sp = _pos_sp_reset ? ap.alt_baro : _pos_sp.alt - ap.alt_el + ap.alt_baro;
        _use_alt_ground = false;
        if (ap.valid_alt_ground) {
            _alt_ground_sp = _alt_baro_sp + ap.alt_ground - ap.alt_baro;
            _use_alt_ground = true;
        }
    } else if (ap.valid_alt_ground && !_use_alt_ground) {
        // A setpoint of 52 m at 50 m barometric, with the ground 8 m below, becomes 10 m: still 2
        // m to climb.
        _alt_ground_sp = _alt_baro_sp + ap.alt_ground - ap.alt_baro;
        _use_alt_ground = true;
    } else if (!ap.valid_alt_ground && _use_alt_ground) {
        _alt_baro_sp = _alt_ground_sp + ap.alt_baro - ap.alt_ground;
        _use_alt_ground = false;
    }
    const float t = _sticks[3];
    // v counts downwards: full throttle with a _vvel_max of 2 gives -2 m/s, and subtracting dt * v
    // raises the setpoint by 0.02 m in 0.01 s.
    float v = -0.0f;
    if (t > _throttle_deadzone) {
        v = -(t - _throttle_deadzone) / (1.0f - _throttle_deadzone);
    } else if (t < -_throttle_deadzone) {
        v = -(t + _throttle_deadzone) / (1.0f - _throttle_deadzone);
    }
    v *= _vvel_max;
    if (_use_alt_ground) {
        _alt_ground_sp -= dt * v;
    } else {
        _alt_baro_sp -= dt * v;
    }
    vel_ff.z() = v * _pos_ff;
}

// Moves the position setpoint at the velocity the sticks ask for. vel_ff is set even when the
// setpoint itself is held back. On a reset, or while disarmed or not airborne, the setpoint first
// returns to the present position.
template <typename Position>
void MulticopterControl::set_position_setpoint(float dt, bool& reset, const Position& current,
                                               const Eigen::Vector3f& velocity, Position& sp,
                                               Eigen::Vector3f& vel_ff) {
    const uint8_t landed = _attitude_position.landed_state;
    const bool airborne = landed == 0 || landed == 2;
    if (reset || !_system_status.armed || !airborne) {
        sp = current;
        reset = false;
    }
    const float c = -get_altitude_control();
    // The three commands share one unit sphere, so a full diagonal stick (0, 1, 1) becomes about
    // 0.71 on each axis and does not exceed the speed limits.
    Eigen::Vector3f s(c, _sticks[0], _sticks[1]);
    if (s.norm() > 1.0f) {
        s /= s.norm();
    }
    const float yaw = _yaw_sp;
    const float roll = s.y(), pitch = s.z();
    // Turns stick axes into north and east: at a yaw of 90 degrees a forward stick moves the
    // setpoint east.
    const Eigen::Vector3f v((std::cos(yaw) * pitch - std::sin(yaw) * roll) * _hvel_max_x,
                            (std::sin(yaw) * pitch + std::cos(yaw) * roll) * _hvel_max_y, s.x() * _vvel_max);
    vel_ff = _pos_ff * v;

    const Eigen::Vector3f e = position_error(sp);
    // A setpoint the vehicle cannot keep up with is not pushed further away.
    if (_pos_control.is_limited(e, velocity, vel_ff) && _system_status.armed && airborne &&
        !((e + v * dt).norm() < e.norm())) {
        return;
    }
    // The down velocity is subtracted from an upward altitude. The metres are turned back into
    // radians as the reverse of position_error, with the cosine widening the longitude step away
    // from the equator.
    sp.alt -= v.z() * dt;
    sp.lat += static_cast<double>(v.x() * dt) / EARTH_RADIUS;
    sp.lon += static_cast<double>(v.y() * dt) / (std::cos(sp.lat) * EARTH_RADIUS);
}

// The template body exists only in this source file, so the LatLonAlt version is instantiated here
// for callers elsewhere to link against.
template void MulticopterControl::set_position_setpoint<LatLonAlt>(float, bool&, const LatLonAlt&,
                                                                   const Eigen::Vector3f&, LatLonAlt&,
                                                                   Eigen::Vector3f&);

MulticopterControlTask::MulticopterControlTask() : Task(MulticopterControl::NAME) {}

void MulticopterControlTask::run() {
    while (running) {
        // The wait ends after half a second without an estimate, so that a cleared running flag is
        // noticed even when the topic is silent.
        control.update(500000);
    }
}

}  // namespace orvanta
