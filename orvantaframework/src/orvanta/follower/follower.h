#pragma once

#include <cstdint>

#include "orvanta/mathlib/first_order_filter.h"
#include "orvanta/mathlib/geodesy.h"
#include "orvanta/parameters/parameters.h"
#include "orvanta/topics/subscription.h"
#include "orvanta/vehicle_topics/vehicle_topics.h"

namespace orvanta {

// Flies the vehicle after a target that the camera tracker reports on
// TRACKING_STATUS: it keeps the vehicle at a fixed offset from the target,
// turns it toward the target, lets the pilot move the offset with the sticks,
// and stops for good when its inputs become unusable or the tracking is lost.
// The flight modes model owns it, calls `init` when following starts and
// `update` once per commander cycle while the mode is FOLLOW_TARGET. Besides
// the setpoint it publishes FOLLOW_STATUS. Used on the commander's thread only.
class Follower {
public:
    enum State : uint8_t {
        HOLDING = 0,
        FOLLOWING = 1,
        MANUAL = 2,
        STOPPED = 3,
    };

    Follower();
    Follower(const Follower&) = delete;
    Follower& operator=(const Follower&) = delete;

    // Starts following `target` from the vehicle's position (both radians and
    // metres above the ellipsoid): the offset between them is kept, so the
    // first setpoint is the vehicle itself. Returns 0; -1, changing nothing,
    // when "MC_MAN_HVEL_MAX" or "MC_MAN_VVEL_MAX" is not registered or a
    // position is not finite.
    int init(const LatLonAlt& target, const LatLonAlt& vehicle);
    // One cycle: reads the inputs, moves the state and fills `setpoint`
    // (mode 5, position with velocity feed-forward and yaw), then publishes
    // FOLLOW_STATUS.
    void update(msgs::autopilot::position_setpoint& setpoint, int64_t now);
    // True once following has stopped, until the next successful `init`; also
    // true before the first one, so that the mode cannot be entered without it.
    bool has_error() const { return _error; }

    void update_parameters();
    // The time stamp of the tracking message in use, or 0 when the inputs are
    // not usable (stale, short, non-finite, or a position marked invalid).
    int64_t update_subscriptions(int64_t now);
    void update_yaw_setpoint(int64_t now);
    void update_manual_setpoint(msgs::autopilot::position_setpoint& setpoint, int64_t now);
    // The throttle stick shaped with its dead band, as the vertical command
    // uses it (positive up).
    float get_altitude_control() const;
    void debug_state() {}

    State get_state() const { return _state; }

private:
    struct Parameters {
        Parameter<float> hyst_meters{"FLW_HYST_METERS", 10.0f};
        Parameter<float> filt_ts{"FLW_FILT_TS", 3.0f};
        Parameter<float> filt_yaw_ts{"FLW_FILT_YAW_TS", 1.0f};
        Parameter<int32_t> lock{"FLW_LOCK", 0};
    };

    void step_following(int64_t now);
    void decay_setpoint_velocity(int64_t now);
    bool target_close() const;

    Parameters _parameters;

    State _state = STOPPED;
    State _previous_state = STOPPED;
    bool _error = true;

    float _hysteresis = 10.0f;
    float _max_north_speed = 0.0f;
    float _max_east_speed = 0.0f;
    float _max_down_speed = 0.0f;
    bool _lock = false;
    bool _parameters_pending = true;
    uint8_t _parameters_saved = 0;

    // From the follow point to the target, metres north, east and down (down
    // is the follow point's altitude minus the target's: positive above it).
    float _offset[3] = {};

    Subscription<Topic<msgs::autopilot::parameters_update, 1, 0>> _parameters_update_sub;
    Subscription<Topic<msgs::autopilot::attitude_position, 1, 0>> _attitude_sub;
    Subscription<Topic<msgs::autopilot::tracking_status, 1, 0>> _tracking_sub;
    Subscription<TopicsGroup<msgs::autopilot::manual_control, 1, 0>> _manual_sub;
    Topic<msgs::autopilot::follow_status, 1, 0>* _status_topic;
    msgs::autopilot::tracking_status _tracking{};
    msgs::autopilot::manual_control _manual{};
    // Whether the last message taken from each input could be used; a short
    // or non-finite one cannot, and neither can a position marked invalid.
    bool _attitude_usable = false;
    bool _tracking_usable = false;

    LatLonAlt _vehicle;
    LatLonAlt _follow_point;
    LatLonAlt _target;
    LatLonAlt _previous_target;
    LatLonAlt _smoothed_point;
    // Drives the smoothing of the desired point: only its time and the
    // fraction of a step are used, since the point itself is geodetic.
    mathlib::FirstOrderFilter _smoothing;

    float _vehicle_yaw = 0.0f;
    // From the vehicle to the target, and the vehicle's height above it.
    float _target_north = 0.0f;
    float _target_east = 0.0f;
    float _height_above_target = 0.0f;
    // From the vehicle to the desired point, north, east, down.
    float _error_vector[3] = {};
    float _desired_distance = 0.0f;
    LatLonAlt _desired_point;
    float _jump_distance = 0.0f;

    mathlib::FirstOrderFilter _target_velocity_filter[3];
    mathlib::FirstOrderFilter _setpoint_velocity_filter[3];
    mathlib::FirstOrderFilter _yaw_filter;
    float _target_velocity[3] = {};
    int64_t _previous_tracking_time = 0;
    int64_t _last_manual_step = 0;
    bool _close = false;
    float _yaw_setpoint = 0.0f;
    // Set by init: the first cycle with a usable attitude starts the yaw
    // setpoint and its filter from the vehicle's own heading, rather than
    // from whatever an earlier following left there, so that the turn toward
    // the target is smooth and a target within 10 m keeps the nose still.
    bool _yaw_from_vehicle = false;
};

}  // namespace orvanta
