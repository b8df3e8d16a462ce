#include "orvanta/trajectory/trajectory.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "orvanta/mathlib/angles.h"

namespace orvanta {

namespace {

// Below this elevation a path is too steep to give a heading: 5 degrees.
constexpr float MIN_ELEVATION = 0.08726646f;
constexpr float MIN_HORIZONTAL = 1.0f;

// North, east, down from `from` to `to`; east scaled by the cosine of
// `lat_for_east`.
void offset(const LatLonAlt& from, double to_lat, double to_lon, float to_alt, double lat_for_east, float out[3]) {
    out[0] = static_cast<float>((to_lat - from.lat) * Trajectory::EARTH_RADIUS);
    out[1] = static_cast<float>((to_lon - from.lon) * std::cos(lat_for_east) * Trajectory::EARTH_RADIUS);
    out[2] = from.alt - to_alt;
}

LatLonAlt position_of(const Waypoint& wp) { return LatLonAlt{wp.lat, wp.lon, wp.alt}; }

float squared(const float v[3]) { return v[0] * v[0] + v[1] * v[1] + v[2] * v[2]; }

// A broken index invariant is a programming error: like assert, but in
// every build.
void require(bool ok, const char* text) {
    if (!ok) {
        fprintf(stderr, "trajectory: assertion failed: %s\n", text);
        abort();
    }
}

}  // namespace

Trajectory::Trajectory(ArrayList<Waypoint>* waypoints)
    : _marker_debug_sub(topics::marker_debug()), _waypoints(waypoints) {}

void Trajectory::check_indices() const {
    require(_current_waypoint > 0, "_current_waypoint > 0");
    require(_target_waypoint > 0, "_target_waypoint > 0");
    require(_current_waypoint <= count(), "_current_waypoint <= _waypoints->size()");
}

bool Trajectory::init(const Time& now, const LatLonAlt& start, float yaw) {
    if (_waypoints == nullptr || count() == 0) {
        return false;
    }
    _current_waypoint = 1;
    _target_waypoint = 1;
    _segment_time = 0;
    _wait_start = 0;
    _last_update = now;
    _target = start;
    _yaw_sp = yaw;
    update_target_t_total();
    return true;
}

void Trajectory::update_target_t_total() {
    const size_t k = _target_waypoint;
    if (k >= count() || (*_waypoints)[k].speed == 0.0f) {
        _segment_duration = 0;
        return;
    }
    const Waypoint& end = (*_waypoints)[k];
    float v[3];
    offset(position_of((*_waypoints)[k - 1]), end.lat, end.lon, end.alt, end.lat, v);
    _segment_duration = static_cast<Time>(std::sqrt(squared(v)) * 1000000.0f / end.speed);
}

bool Trajectory::set_yaw_sp(const float v[3], const Time& dt) {
    const float horizontal = std::hypot(v[0], v[1]);
    if (!(horizontal >= MIN_HORIZONTAL) || std::atan2(horizontal, std::fabs(v[2])) < MIN_ELEVATION) {
        return false;
    }
    // A first-order turn with a 1 s time constant; a long pause turns all
    // the way, never past the heading.
    const float alpha = std::min(static_cast<float>(dt) * 1e-6f, 1.0f);
    _yaw_sp += wrap_pi(std::atan2(v[1], v[0]) - _yaw_sp) * alpha;
    return true;
}

void Trajectory::move_target(const Time& dt, const LatLonAlt& position, bool limited) {
    const size_t n = count();
    if (_target_waypoint >= n) {
        return;
    }
    const Waypoint& end = (*_waypoints)[_target_waypoint];
    if (end.type == Waypoint::LAND) {
        _segment_time += dt;
        return;
    }
    if (limited) {
        return;
    }
    _segment_time += dt;
    if (_segment_time <= _segment_duration) {
        return;
    }
    bool go_on = true;
    if (end.type == Waypoint::HOVER) {
        // The target waits until the vehicle has been switched past it.
        go_on = _target_waypoint < _current_waypoint;
    } else if (end.type == Waypoint::PASS) {
        float d[3];
        offset(position, end.lat, end.lon, end.alt, position.lat, d);
        go_on = !(end.radius > 0.0f) || end.radius * end.radius > squared(d);
    }
    if (go_on) {
        _segment_time = 0;
        ++_target_waypoint;
        update_target_t_total();
    } else {
        _segment_time = _segment_duration;
    }
}

void Trajectory::update(const Time& now, const LatLonAlt& position, bool limited) {
    check_indices();
    const Time dt = now - _last_update;
    _last_update = now;
    move_target(dt, position, limited);

    const size_t n = count();
    const size_t k = _target_waypoint;
    const Waypoint& end = (*_waypoints)[k < n ? k : n - 1];
    const Waypoint& start = (*_waypoints)[std::min(k - 1, n - 1)];

    if (end.type == Waypoint::LAND) {
        float bias[3] = {0.0f, 0.0f, 0.0f};
        msgs::autopilot::marker_debug msg;
        if (_marker_debug_sub.update(msg)) {
            _marker_debug = msg;
            _marker_debug_time = _marker_debug_sub.get_timestamp();
        }
        if (enable_marker.get() > 0 && _marker_debug_time > 0 &&
            _marker_debug_time + MARKER_BIAS_MAX_AGE_US >= now) {
            std::copy(std::begin(_marker_debug.gps_bias_ned), std::end(_marker_debug.gps_bias_ned), bias);
        } else {
            std::fill(std::begin(_marker_debug.gps_bias_ned), std::end(_marker_debug.gps_bias_ned), 0.0f);
        }
        // Straight down from the previous waypoint, at the land speed, for as
        // long as it takes: the executor ends the descent at touchdown.
        _target.lat = start.lat - bias[0] / EARTH_RADIUS;
        _target.lon = start.lon - bias[1] / (std::cos(start.lat) * EARTH_RADIUS);
        _target.alt = start.alt + bias[2] - static_cast<float>(_segment_time) * 1e-6f * end.speed;
    } else {
        const double m = _segment_duration > _segment_time
                             ? static_cast<double>(_segment_time) / static_cast<double>(_segment_duration)
                             : 1.0;
        _target.lat = (1 - m) * start.lat + m * end.lat;
        _target.lon = (1 - m) * start.lon + m * end.lon;
        _target.alt = static_cast<float>((1 - m) * start.alt + m * end.alt);
    }

    if (_current_waypoint < n) {
        const Waypoint& c = (*_waypoints)[_current_waypoint];
        if (std::isfinite(c.yaw)) {
            _yaw_sp = c.yaw;
        } else {
            const Waypoint& previous = (*_waypoints)[_current_waypoint - 1];
            float path[3];
            offset(position_of(previous), c.lat, c.lon, c.alt, c.lat, path);
            float to_target[3];
            offset(position, _target.lat, _target.lon, _target.alt, _target.lat, to_target);
            if (_current_waypoint >= _target_waypoint) {
                set_yaw_sp(path, dt);
            } else if (set_yaw_sp(to_target, dt)) {
                set_yaw_sp(path, dt);
            }
        }
    }
}

bool Trajectory::is_reached(const Time& now, const LatLonAlt& position, const float velocity[3]) {
    check_indices();
    const size_t n = count();
    if (_current_waypoint >= n || _target_waypoint < _current_waypoint) {
        return false;
    }
    const Waypoint& c = (*_waypoints)[_current_waypoint];
    // The target may have gone past the last waypoint; it then stays there.
    const Waypoint& t = (*_waypoints)[std::min(_target_waypoint, n - 1)];
    const float speed = std::sqrt(squared(velocity));

    switch (c.type) {
        case Waypoint::PASS: {
            float to_t[3];
            offset(position, t.lat, t.lon, t.alt, position.lat, to_t);
            if (t.type == Waypoint::HOVER && std::sqrt(squared(to_t)) <= t.radius && speed <= REACHED_MAX_SPEED) {
                return true;
            }
            // Reached once the vehicle lies between the pass and the next
            // waypoint. A land's descent sinks from the waypoint before it,
            // wherever the land item lies, so before a land the pass is also
            // reached once the vehicle lies between it and the descent's
            // target: a land item at or above the vehicle (given at the
            // pass's height, or above a ground lower than the mission's)
            // would otherwise never let the pass be reached, and the
            // touchdown would not end the flight.
            float a[3];
            float b[3];
            offset(position, c.lat, c.lon, c.alt, c.lat, a);
            offset(position, t.lat, t.lon, t.alt, t.lat, b);
            if (a[0] * b[0] + a[1] * b[1] + a[2] * b[2] < 0.0f) {
                return true;
            }
            if (t.type != Waypoint::LAND) {
                return false;
            }
            offset(position, _target.lat, _target.lon, _target.alt, _target.lat, b);
            return a[0] * b[0] + a[1] * b[1] + a[2] * b[2] < 0.0f;
        }
        case Waypoint::LAND:
            return false;
        case Waypoint::HOVER: {
            float d[3];
            offset(position, c.lat, c.lon, c.alt, position.lat, d);
            if (std::sqrt(squared(d)) > c.radius || speed > REACHED_MAX_SPEED) {
                return false;
            }
            if (c.wait <= 0) {
                return true;
            }
            if (_wait_start == 0) {
                _wait_start = now;
                return false;
            }
            return now >= _wait_start + c.wait;
        }
        default:
            return true;
    }
}

void Trajectory::switch_to_next() {
    if (_current_waypoint < count()) {
        _wait_start = 0;
        ++_current_waypoint;
    }
    check_indices();
}

size_t Trajectory::discard_tail() {
    size_t removed = 0;
    if (_current_waypoint >= 2) {
        while (_target_waypoint > 1 && _current_waypoint > 1) {
            _waypoints->remove(0);
            --_target_waypoint;
            --_current_waypoint;
            ++removed;
        }
    }
    check_indices();
    return removed;
}

}  // namespace orvanta
