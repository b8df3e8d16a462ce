/*
 * Turns the vehicle's position, a reported target position and the pilot's sticks into a position,
 * velocity and yaw setpoint that keeps a stored offset to the target. After init has captured that
 * offset, each update call first takes new messages, then derives the desired point and its
 * distance from the vehicle, and then runs one step of a four-state machine. The states share the
 * follow point, the offset and the velocity filters, so each one continues from where the last one
 * left the setpoint. Angles are radians inside and degrees in the messages, and times are
 * microseconds. A stop lasts until init succeeds again.
 */
#include "orvanta/follower/follower.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "orvanta/console/console.h"
#include "orvanta/mathlib/angles.h"
#include "orvanta/status_text/status_text.h"

namespace orvanta {

namespace {

constexpr const char* LOG_NAME = "follower";

// The double radius is for stepping absolute latitudes and longitudes, the float one for short
// differences that are already taken.
constexpr double EARTH_RADIUS = 6371000.0;
constexpr float EARTH_RADIUS_F = 6371000.0f;
constexpr double RAD_TO_DEG = 57.29577951308232;

constexpr int64_t STALE_US = 5000000;
// Tracking messages closer together than this give no usable speed.
constexpr int64_t MIN_VELOCITY_INTERVAL_US = 1000;
constexpr float MAX_TARGET_SPEED = 8.3f;
// Metres in three dimensions between one usable tracking message and the next.
constexpr float MAX_TARGET_JUMP = 50.0f;
constexpr float MIN_HYSTERESIS = 10.0f;
// Nearer than this horizontally the bearing to the target is too unsteady to
// turn toward it.
constexpr float CLOSE_DISTANCE = 10.0f;
// Well below the hysteresis on purpose of stability: following starts beyond at least 10 m of
// error and ends only under 1 m, so the state does not flip back and forth around one threshold.
constexpr float ARRIVED_DISTANCE = 1.0f;
constexpr float SETTLED_TARGET_SPEED = 1.0f;
// Lower than the dead band, so a throttle of 0.15 counts as pilot input but commands no climb, and
// a throttle too small to count as input never moves the follow point.
constexpr float THROTTLE_INPUT = 0.1f;
constexpr float THROTTLE_DEAD_BAND = 0.2f;

constexpr float NaN = std::numeric_limits<float>::quiet_NaN();

// Metres north from `from` to `to`.
float north_between(const LatLonAlt& from, const LatLonAlt& to) {
    // The subtraction is done in double before narrowing. Floats just above 1 rad are about 1.2e-7
    // rad apart, which is some 0.76 m on the ground, so narrowing the coordinates first would make
    // short distances jump.
    return static_cast<float>(to.lat - from.lat) * EARTH_RADIUS_F;
}

// Metres east from `from` to `to`, measured at latitude `lat`.
float east_between(const LatLonAlt& from, const LatLonAlt& to, double lat) {
    return static_cast<float>(to.lon - from.lon) * std::cos(static_cast<float>(lat)) * EARTH_RADIUS_F;
}

bool is_finite(const LatLonAlt& p) { return std::isfinite(p.lat) && std::isfinite(p.lon) && std::isfinite(p.alt); }

float length3(const float v[3]) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }

// The value of a registered parameter as float, whatever its stored type; a
// type that holds no number reads 0, and so does a value that is not finite.
// False when no parameter has that name.
bool find_as_float(const char* name, float& out) {
    const ParameterBase* parameter = parameter_list()->find(name);
    if (parameter == nullptr) {
        return false;
    }
    uint8_t bytes[8] = {};
    const size_t len = parameter->get_value(bytes, sizeof(bytes));
    out = 0.0f;
    // The stored length must match the type as well, otherwise the zero set above stands. The
    // bytes are copied out with memcpy because the buffer has no alignment for the wider types.
    if (parameter->type == PARAM_TYPE_INT32 && len == sizeof(int32_t)) {
        int32_t v;
        memcpy(&v, bytes, sizeof(v));
        out = static_cast<float>(v);
    } else if (parameter->type == PARAM_TYPE_FLOAT && len == sizeof(float)) {
        memcpy(&out, bytes, sizeof(out));
    } else if (parameter->type == PARAM_TYPE_DOUBLE && len == sizeof(double)) {
        double v;
        memcpy(&v, bytes, sizeof(v));
        out = static_cast<float>(v);
    }
    if (!std::isfinite(out)) {
        out = 0.0f;
    }
    return true;
}

// The throttle stick past its dead band, rescaled to reach 1 at full stick.
float shape_throttle(float throttle) {
    // Subtracting the band before scaling keeps the output continuous at its edge: 0.2 gives 0,
    // 0.6 gives (0.6 - 0.2) / 0.8 = 0.5, and 1 gives 1.
    if (throttle > THROTTLE_DEAD_BAND) {
        return (throttle - THROTTLE_DEAD_BAND) / (1.0f - THROTTLE_DEAD_BAND);
    }
    if (throttle < -THROTTLE_DEAD_BAND) {
        return (throttle + THROTTLE_DEAD_BAND) / (1.0f - THROTTLE_DEAD_BAND);
    }
    return 0.0f;
}

// The first message of `subscription` that was taken but could not be read
// (shorter than its type) counts as bad input; nothing new is not.
template <typename Sub, typename T>
bool take_newest(Sub& subscription, T& msg, bool& unreadable) {
    // Must be read before update, which returns false both when nothing arrived and when a message
    // could not be read. Only a changed revision tells the two apart.
    const uint64_t seen = subscription.get_last_revision();
    if (subscription.update(msg)) {
        unreadable = false;
        return true;
    }
    unreadable = subscription.get_last_revision() != seen;
    return false;
}

}  // namespace

Follower::Follower()
    : _parameters_update_sub(topics::parameters_update()),
      _attitude_sub(topics::attitude_position()),
      _tracking_sub(topics::tracking_status()),
      _manual_sub(topics::manual_control_group()),
      _status_topic(topics::follow_status()),
      _vehicle{NaN, NaN, NaN},
      _follow_point{NaN, NaN, NaN},
      _target{NaN, NaN, NaN},
      _previous_target{NaN, NaN, NaN},
      _smoothed_point{NaN, NaN, NaN},
      _desired_point{NaN, NaN, NaN} {
    // These constants serve until update_parameters replaces them, and stay in force if the
    // settings are not positive.
    for (auto* filter : {&_target_velocity_filter[0], &_target_velocity_filter[1], &_target_velocity_filter[2],
                         &_setpoint_velocity_filter[0], &_setpoint_velocity_filter[1],
                         &_setpoint_velocity_filter[2], &_smoothing}) {
        filter->time_constant = 3.0f;
    }
    _yaw_filter.time_constant = 1.0f;
}

int Follower::init(const LatLonAlt& target, const LatLonAlt& vehicle) {
    float max_horizontal_speed = 0.0f;
    float max_vertical_speed = 0.0f;
    // Every check comes before the first assignment, so a failed call leaves an earlier
    // following's state untouched.
    if (!find_as_float("MC_MAN_HVEL_MAX", max_horizontal_speed) ||
        !find_as_float("MC_MAN_VVEL_MAX", max_vertical_speed) || !is_finite(target) || !is_finite(vehicle)) {
        return -1;
    }
    _target = target;
    _previous_target = target;
    _vehicle = vehicle;
    _follow_point = vehicle;
    _offset[0] = static_cast<float>((target.lat - vehicle.lat) * EARTH_RADIUS);
    // Scaled by the cosine of the target's latitude, the same one update divides by when it
    // rebuilds the desired point. Using another latitude in one of the two places would shift that
    // point away from the vehicle.
    _offset[1] = static_cast<float>((target.lon - vehicle.lon) * std::cos(target.lat) * EARTH_RADIUS);
    _offset[2] = vehicle.alt - target.alt;
    _error = false;
    _max_north_speed = max_horizontal_speed;
    _max_east_speed = max_horizontal_speed;
    _max_down_speed = max_vertical_speed;
    _state = HOLDING;
    // Deliberately different from the state, so that the first update runs the entry step of
    // HOLDING and works out whether the target is close.
    _previous_state = FOLLOWING;
    _yaw_from_vehicle = true;
    return 0;
}

void Follower::update_parameters() {
    float hysteresis = _parameters.hyst_meters.get();
    if (hysteresis < MIN_HYSTERESIS) {
        debug_named(LOG_NAME, "WARNING: Minimum following hysteresis is %.1f meters",
                    static_cast<double>(MIN_HYSTERESIS));
        // The raised value is written back and marked as changed, so the parameter shows the limit
        // that is really in use; the line logged below reports it.
        _parameters.hyst_meters.set(MIN_HYSTERESIS);
        _parameters.hyst_meters.changed = true;
        char text[16] = {};
        _parameters.hyst_meters.format_value(text, sizeof(text));
        debug_named(parameter_list()->name, "set: %s = %s", _parameters.hyst_meters.name,
                    static_cast<const char*>(text));
        hysteresis = MIN_HYSTERESIS;
    }
    _hysteresis = hysteresis;

    const float filter_ts = _parameters.filt_ts.get();
    if (filter_ts > 0.0f) {
        // One constant serves all seven filters, so the target velocity, the velocity setpoint and
        // the smoothed position lag alike. A setting of zero or less keeps the previous constant.
        const float time_constant = mathlib::FirstOrderFilter::time_constant_of(6.2831855f * filter_ts);
        for (int i = 0; i < 3; ++i) {
            _target_velocity_filter[i].time_constant = time_constant;
            _setpoint_velocity_filter[i].time_constant = time_constant;
        }
        _smoothing.time_constant = time_constant;
    } else {
        debug_named(LOG_NAME, "WARNING: target velocity filter time constant must be a positive value");
    }

    const float yaw_ts = _parameters.filt_yaw_ts.get();
    if (yaw_ts > 0.0f) {
        // The setting is a quarter turn's worth of the yaw filter's period,
        // not its time constant: 1 s gives 0.1013 s.
        const float product = 1.5707964f * yaw_ts;
        // A larger setting gives a shorter time constant and so a quicker turn: 2 s gives 0.1592 /
        // 3.1416, about 0.051 s.
        _yaw_filter.time_constant = product > 0.0f ? 0.15915494f / product : -1.0f;
    } else {
        debug_named(LOG_NAME, "WARNING: yaw filter time constant must be a positive value");
    }

    // Nonzero keeps the offset fixed in north and east; zero lets step_following swing it onto the
    // line of sight.
    _lock = _parameters.lock.get() != 0;
}

// Works in a fixed order: parameters, attitude, tracking, sticks. An unusable attitude returns
// early, so neither tracking nor sticks are taken in that cycle and their last values remain.
int64_t Follower::update_subscriptions(int64_t now) {
    // Cleared on each call, so a jump counts only in the cycle that took the message showing it.
    _jump_distance = 0.0f;

    msgs::autopilot::parameters_update parameters_update;
    if (_parameters_update_sub.update(parameters_update)) {
        _parameters_saved = parameters_update.saved;
        _parameters_pending = false;
        update_parameters();
    } else if (_parameters_pending) {
        // The flag starts true, which applies the settings in the first cycle even if no parameter
        // message has arrived.
        _parameters_pending = false;
        update_parameters();
    }

    msgs::autopilot::attitude_position attitude;
    bool unreadable = false;
    if (take_newest(_attitude_sub, attitude, unreadable)) {
        const float* q = attitude.att_q;  // w, x, y, z
        _attitude_usable = attitude.valid_pos != 0 && std::isfinite(attitude.lat) && std::isfinite(attitude.lon) &&
                           std::isfinite(attitude.alt_el) && std::isfinite(q[0]) && std::isfinite(q[1]) &&
                           std::isfinite(q[2]) && std::isfinite(q[3]);
        if (_attitude_usable) {
            _vehicle = LatLonAlt{attitude.lat / RAD_TO_DEG, attitude.lon / RAD_TO_DEG, attitude.alt_el};
            // Heading from the quaternion, clockwise from north. With w = z = 0.7071 and x = y = 0
            // this is atan2(1, 0), a quarter turn to the east.
            _vehicle_yaw = std::atan2(2.0f * (q[0] * q[3] + q[1] * q[2]), 1.0f - 2.0f * (q[2] * q[2] + q[3] * q[3]));
        }
    } else if (unreadable) {
        _attitude_usable = false;
    }
    // The flag holds the verdict on the last message taken and persists while nothing new comes,
    // so the age has to be tested separately.
    if (!_attitude_usable || !_attitude_sub.is_valid(now, STALE_US)) {
        return 0;
    }

    msgs::autopilot::tracking_status tracking;
    if (take_newest(_tracking_sub, tracking, unreadable)) {
        // Copied before the coordinates are checked, so a lost status is still seen when it comes
        // with non-finite numbers.
        _tracking.status = tracking.status;
        _tracking_usable = std::isfinite(tracking.target_lat) && std::isfinite(tracking.target_lon) &&
                           std::isfinite(tracking.target_alt_el) && std::isfinite(tracking.local_yaw);
        if (_tracking_usable) {
            _tracking = tracking;
            const int64_t stamp = _tracking_sub.get_timestamp();
            const int64_t interval = stamp - _previous_tracking_time;
            _previous_tracking_time = stamp;
            _target = LatLonAlt{tracking.target_lat / RAD_TO_DEG, tracking.target_lon / RAD_TO_DEG,
                                tracking.target_alt_el};
            // The first message after init is compared with the target given to init, so a large
            // gap between those two also counts as a jump.
            const float north = north_between(_previous_target, _target);
            const float east = east_between(_previous_target, _target, _target.lat);
            const float down = _previous_target.alt - _target.alt;
            // For a shorter interval the earlier velocity is kept, while the previous target still
            // moves on below.
            if (interval > MIN_VELOCITY_INTERVAL_US) {
                const float dt = static_cast<float>(interval) * 1e-6f;
                _target_velocity[0] = north / dt;
                _target_velocity[1] = east / dt;
                _target_velocity[2] = down / dt;
                const float speed = length3(_target_velocity);
                if (speed > MAX_TARGET_SPEED) {
                    for (float& v : _target_velocity) {
                        // Scales all three components together, which keeps the direction: a
                        // measured 16.6 m/s is halved to 8.3.
                        v *= MAX_TARGET_SPEED / speed;
                    }
                }
                for (int i = 0; i < 3; ++i) {
                    _target_velocity_filter[i].update(_target_velocity[i], stamp);
                }
            }
            // Taken from the raw displacement, so the speed limit above cannot hide a jump.
            _jump_distance = std::sqrt(down * down + east * east + north * north);
            _previous_target = _target;
        }
    } else if (unreadable) {
        _tracking_usable = false;
    }
    if (!_tracking_usable || !_tracking_sub.is_valid(now, STALE_US)) {
        return 0;
    }

    msgs::autopilot::manual_control manual;
    // A message with a non-finite control is dropped whole and the last good sticks stay in use.
    if (_manual_sub.update(manual) && std::isfinite(manual.controls[0]) && std::isfinite(manual.controls[1]) &&
        std::isfinite(manual.controls[2]) && std::isfinite(manual.controls[3])) {
        _manual = manual;
    }

    return _tracking_sub.get_timestamp();
}

bool Follower::target_close() const {
    // Horizontal only and strictly nearer: 6 m north and 8 m east is exactly 10 m and not close.
    // Relies on the distances update has refreshed in the same cycle.
    return std::sqrt(_target_north * _target_north + _target_east * _target_east) < CLOSE_DISTANCE;
}

void Follower::decay_setpoint_velocity(int64_t now) {
    for (auto& filter : _setpoint_velocity_filter) {
        // Fades the velocity feed-forward through the filter instead of cutting it to zero in one
        // step.
        filter.update(0.0f, now);
    }
}

void Follower::update(msgs::autopilot::position_setpoint& setpoint, int64_t now) {
    const int64_t tracking_time = update_subscriptions(now);
    const bool manual_input = _manual.controls[0] != 0.0f || _manual.controls[1] != 0.0f ||
                              std::fabs(_manual.controls[3]) >= THROTTLE_INPUT;

    // Stopped is final until the next init: the modes model leaves the mode
    // on the error, and each reason is reported once.
    if (_state != STOPPED) {
        // Pilot input is applied first and the stop reasons after it, so moving the sticks cannot
        // override a stop. Several reasons may be reported in the same cycle.
        if (manual_input) {
            _state = MANUAL;
        }
        if (tracking_time == 0) {
            status_text(SEVERITY_ERROR, "Following is terminated due to invalid subscriptions");
            _state = STOPPED;
        }
        if (_tracking.status != 1) {
            status_text(SEVERITY_WARNING, "Following is terminated due to a lost tracking status");
            _state = STOPPED;
        }
        if (_jump_distance > MAX_TARGET_JUMP) {
            status_text(SEVERITY_ERROR, "Following is terminated due to a target jump");
            _state = STOPPED;
        }
    }
    if (_yaw_from_vehicle && _attitude_usable) {
        _yaw_setpoint = _vehicle_yaw;
        _yaw_filter.value = _vehicle_yaw;
        // Restarting the clock as well keeps the time since an earlier following out of the
        // filter's first step.
        _yaw_filter.last_time = now;
        _yaw_from_vehicle = false;
    }

    _target_north = north_between(_vehicle, _target);
    _target_east = east_between(_vehicle, _target, _target.lat);
    _height_above_target = _vehicle.alt - _target.alt;
    // Undoes the offset taken in init, so as long as the target has not moved the desired point
    // falls on the vehicle's starting position.
    _desired_point.lat = _target.lat - _offset[0] / EARTH_RADIUS;
    _desired_point.lon = _target.lon - _offset[1] / (std::cos(_target.lat) * EARTH_RADIUS);
    _desired_point.alt = _target.alt + _offset[2];
    _error_vector[0] = north_between(_vehicle, _desired_point);
    _error_vector[1] = east_between(_vehicle, _desired_point, _desired_point.lat);
    _error_vector[2] = _vehicle.alt - _desired_point.alt;
    _desired_distance = length3(_error_vector);

    // A state chosen inside a case takes effect in the next cycle, although the status published
    // below already shows it.
    switch (_state) {
        case FOLLOWING:
            step_following(now);
            break;
        case HOLDING:
            if (_previous_state != HOLDING) {
                _previous_state = HOLDING;
                _close = target_close();
            }
            decay_setpoint_velocity(now);
            update_yaw_setpoint(now);
            if (_desired_distance > _hysteresis) {
                _state = FOLLOWING;
            }
            break;
        case MANUAL:
            if (_previous_state != MANUAL) {
                _previous_state = MANUAL;
                _last_manual_step = now;
                _close = target_close();
            }
            update_manual_setpoint(setpoint, now);
            // Once close, the yaw step is skipped and nothing here recomputes the flag, so it
            // stays set for the rest of this manual spell. The stick axes therefore do not swing
            // round as the target is passed.
            if (!_close) {
                update_yaw_setpoint(now);
            }
            // The cycle that sees the sticks released still ran the manual step above with no
            // motion commanded. That step stored the offset of the final follow point, which
            // HOLDING then keeps.
            if (!manual_input) {
                _state = HOLDING;
            }
            break;
        case STOPPED:
            _error = true;
            if (is_finite(_vehicle)) {
                // Keeps the setpoint on the last known vehicle position, so a stopped follower
                // does not pull toward the old follow point.
                _follow_point = _vehicle;
            }
            decay_setpoint_velocity(now);
            break;
    }

    setpoint.mode = 5;
    setpoint.lat = _follow_point.lat * RAD_TO_DEG;
    setpoint.lon = _follow_point.lon * RAD_TO_DEG;
    setpoint.alt_el = _follow_point.alt;
    for (int i = 0; i < 3; ++i) {
        setpoint.vel[i] = _setpoint_velocity_filter[i].value;
    }
    setpoint.yaw = _yaw_setpoint;

    msgs::autopilot::follow_status status;
    for (int i = 0; i < 3; ++i) {
        status.target_vector_sp[i] = _offset[i];
        status.target_vector_err[i] = _error_vector[i];
        status.target_vel[i] = _target_velocity[i];
        status.target_vel_filt[i] = _target_velocity_filter[i].value;
    }
    status.state = _state;
    _status_topic->publish(status);
}

void Follower::step_following(int64_t now) {
    if (_previous_state != FOLLOWING) {
        // Smoothing starts from the point already being commanded, and the filter clocks restart,
        // so entering this state causes no step in the position setpoint.
        _smoothed_point = _follow_point;
        _smoothing.last_time = now;
        for (auto& filter : _target_velocity_filter) {
            filter.last_time = now;
            filter.value = 0.0f;
        }
        _previous_state = FOLLOWING;
        _close = target_close();
    }

    if (!_lock) {
        // Keep the distance but look along the current line of sight.
        const float horizontal = std::sqrt(_offset[0] * _offset[0] + _offset[1] * _offset[1]);
        const float sight = std::sqrt(_target_north * _target_north + _target_east * _target_east);
        // With the target straight below there is no direction to take, and the old offset stays.
        // Otherwise only the direction changes: an offset of (30, 40) with the target due east
        // becomes (0, 50). The desired point was computed before this, so the new offset shows in
        // the next cycle.
        if (sight > 0.0f) {
            _offset[0] = horizontal * _target_north / sight;
            _offset[1] = horizontal * _target_east / sight;
        }
    }

    // A filter resting at 0 stepped toward 1 gives the fraction of the way
    // this cycle's step covers, with the flight stack's one filter rule.
    _smoothing.value = 0.0f;
    _smoothing.update(1.0f, now);
    const double fraction = _smoothing.value;
    // Closes the same share of the gap on each axis: a fraction of 0.1 moves a point 20 m behind
    // by 2 m.
    _smoothed_point.lat += fraction * (_desired_point.lat - _smoothed_point.lat);
    _smoothed_point.lon += fraction * (_desired_point.lon - _smoothed_point.lon);
    _smoothed_point.alt += static_cast<float>(fraction) * (_desired_point.alt - _smoothed_point.alt);
    _follow_point = _smoothed_point;

    for (int i = 0; i < 3; ++i) {
        // Fed with the speed-limited velocity rather than the filtered one, which would be
        // smoothed twice.
        _setpoint_velocity_filter[i].update(_target_velocity[i], now);
    }
    update_yaw_setpoint(now);

    const float filtered_speed =
        std::sqrt(_target_velocity_filter[0].value * _target_velocity_filter[0].value +
                  _target_velocity_filter[1].value * _target_velocity_filter[1].value +
                  _target_velocity_filter[2].value * _target_velocity_filter[2].value);
    // Both are needed: while the target still moves, being near the desired point is only
    // momentary.
    if (_desired_distance < ARRIVED_DISTANCE && filtered_speed < SETTLED_TARGET_SPEED) {
        _state = HOLDING;
    }
}

void Follower::update_yaw_setpoint(int64_t now) {
    _close = target_close();
    if (_close) {
        // Leaves the filter and the setpoint as they are, so the nose holds its last commanded
        // heading.
        return;
    }
    // The tracker's yaw is relative to the vehicle's nose, hence the sum.
    const float wanted = _vehicle_yaw + _tracking.local_yaw;
    // Stepped on the angle's shortest way round, so that the filter never
    // turns the long way across ±π.
    _yaw_filter.update(_yaw_filter.value + wrap_pi(wanted - _yaw_filter.value), now);
    _yaw_filter.value = wrap_pi(_yaw_filter.value);
    _yaw_setpoint = _yaw_filter.value;
}

void Follower::update_manual_setpoint(msgs::autopilot::position_setpoint&, int64_t now) {
    const float climb = get_altitude_control();
    float down_command = -climb;
    float right = _manual.controls[0];
    float forward = _manual.controls[1];
    const float stick = std::sqrt(right * right + climb * climb + forward * forward);
    // Limits the combined stick to length 1, so a diagonal is no faster than a single axis: (1, 1)
    // becomes about (0.71, 0.71).
    if (stick > 1.0f) {
        right /= stick;
        forward /= stick;
        down_command /= stick;
    }

    // The offset is taken again from the follow point on each step, so the place the pilot flies
    // to becomes the one to keep.
    _offset[0] = north_between(_follow_point, _target);
    _offset[1] = east_between(_follow_point, _target, _target.lat);
    _offset[2] = _follow_point.alt - _target.alt;

    // Forward is toward the target, or along the nose when too close to
    // tell the bearing.
    const float heading = _close ? _vehicle_yaw : std::atan2(_offset[1], _offset[0]);
    const float c = std::cos(heading);
    const float s = std::sin(heading);
    // Rotates the stick from the heading into north and east. With the target due east, full
    // forward gives only east and full right gives south.
    const float north = (forward * c - right * s) * _max_north_speed;
    const float east = (right * c + forward * s) * _max_east_speed;
    const float down = down_command * _max_down_speed;

    // Entering MANUAL sets the last step to now, so the first step has zero length and time spent
    // in other states never moves the point.
    const float dt = static_cast<float>(now - _last_manual_step) * 1e-6f;
    _last_manual_step = now;
    _follow_point.lat += static_cast<double>(north * dt) / EARTH_RADIUS;
    // A radian of longitude shrinks with the cosine of latitude, so at 60 degrees one metre east
    // takes twice the angle it does at the equator.
    _follow_point.lon += static_cast<double>(east * dt) / (std::cos(_follow_point.lat) * EARTH_RADIUS);
    _follow_point.alt -= down * dt;

    // Manual motion is carried by the position setpoint alone while the remaining feed-forward
    // fades out.
    decay_setpoint_velocity(now);
}

float Follower::get_altitude_control() const { return shape_throttle(_manual.controls[3]); }

}  // namespace orvanta
