#pragma once

#include <cstddef>
#include <cstdint>

#include "orvanta/containers/array_list.h"
#include "orvanta/mathlib/geodesy.h"
#include "orvanta/mission/mission_storage.h"
#include "orvanta/parameters/parameters.h"
#include "orvanta/topics/subscription.h"
#include "orvanta/vehicle_topics/vehicle_topics.h"

namespace orvanta {

// Moves a target point along a list of waypoints in time for the position
// controller to follow, decides when the vehicle has reached each waypoint,
// and gives the yaw setpoint. The target travels each segment at its end
// waypoint's speed, waits at a hover until the vehicle has arrived, rounds a
// pass once the vehicle is within its radius, and sinks at a land at the
// land speed, shifted by the landing marker's GNSS bias when that is enabled.
//
// Index 0 of the list is where the flight starts; `current` is the waypoint
// the vehicle flies to, `target` the end of the segment the target moves on.
class Trajectory {
public:
    using Time = int64_t;

    static constexpr double EARTH_RADIUS = 6371000.0;
    static constexpr int64_t MARKER_BIAS_MAX_AGE_US = 60000000;
    static constexpr float REACHED_MAX_SPEED = 1.0f;

    // `waypoints` belongs to the caller and outlives the trajectory.
    explicit Trajectory(ArrayList<Waypoint>* waypoints);

    // False (nothing changed) without a list or with an empty one.
    bool init(const Time& now, const LatLonAlt& start, float yaw);
    // `limited`: the position controller is saturated; the target then holds,
    // except in a land descent.
    void update(const Time& now, const LatLonAlt& position, bool limited);
    // `velocity`: north, east, down in m/s.
    bool is_reached(const Time& now, const LatLonAlt& position, const float velocity[3]);
    void switch_to_next();
    // Removes passed waypoints from the front of the list; returns how many.
    size_t discard_tail();

    size_t get_current_waypoint() const { return _current_waypoint; }
    size_t get_target_waypoint() const { return _target_waypoint; }
    const LatLonAlt& get_target() const { return _target; }
    float get_yaw_sp() const { return _yaw_sp; }
    Time get_segment_duration() const { return _segment_duration; }

    Parameter<int32_t> enable_marker{"TRAJ_ENABLE_MARKER", 0};

private:
    void move_target(const Time& dt, const LatLonAlt& position, bool limited);
    void update_target_t_total();
    // Turns the yaw setpoint toward the heading of `v` (north, east, down);
    // false when `v` is too short or too steep to give one.
    bool set_yaw_sp(const float v[3], const Time& dt);
    void check_indices() const;
    size_t count() const { return _waypoints->size; }

    Subscription<Topic<msgs::autopilot::marker_debug, 1, 0>> _marker_debug_sub;
    msgs::autopilot::marker_debug _marker_debug{};
    int64_t _marker_debug_time = 0;
    ArrayList<Waypoint>* _waypoints;
    size_t _current_waypoint = 1;
    size_t _target_waypoint = 1;
    Time _segment_time = 0;
    Time _segment_duration = 0;
    Time _last_update = 0;
    Time _wait_start = 0;
    LatLonAlt _target{};
    float _yaw_sp = 0.0f;
};

}  // namespace orvanta
