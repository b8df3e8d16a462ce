/*
 * Runs the vehicle's top-level state in a periodic task: arming, flight mode, home position,
 * calibrations, failsafes and parameter storage. A cycle takes in commands first, then the latest
 * sensor and stick messages, then the error flags, and only after that the failsafes, the modes
 * and the stick gestures, so later steps see what earlier ones changed. `_status` is the state
 * they share; steps that alter it set `_status_changed`, and the cycle publishes it near its end.
 * Commands and gestures both arm through `set_armed`, and commands and mission starts leave
 * verdicts for the handler that answers the ground.
 */
#include "orvanta/commander/commander.h"

#include <cmath>
#include <ctime>
#include <limits>

#include "orvanta/console/console.h"
#include "orvanta/status_text/status_text.h"

namespace orvanta {

namespace {

constexpr double RAD_TO_DEG = 57.29577951308232;

const char* landed_state_name(uint8_t state) {
    switch (state) {
        case 0:
            return "UNDEFINED";
        case 1:
            return "ON GROUND";
        case 2:
            return "IN AIR";
        case 3:
            return "TAKEOFF";
        case 4:
            return "LANDING";
        default:
            return "???";
    }
}

constexpr float STICK_HIGH = 0.9f;
constexpr float STICK_LOW = -0.9f;
constexpr int32_t AT_LEAST = 1;
constexpr int32_t AT_MOST = -1;

// One row of the table below, copied into a StickAction by the constructor. Only the first
// `conditions` entries of the array are used, so the count must match the entries filled in. The
// rows must stay in the order of the GESTURE_ indexes, with the gyro, accelerometer and
// magnetometer rows next to each other, because `handle_stick_actions` reaches them by adding 0 to
// 2 to the first.
struct Gesture {
    int64_t hold_time;
    int conditions;
    StickAction::Condition condition[4];
};

// Axes: 0 roll, 1 pitch, 2 yaw, 3 throttle. Every gesture but arming keeps the
// throttle down and the yaw stick left.
const Gesture GESTURES[Commander::STICK_ACTIONS] = {
    {2000000, 2, {{2, STICK_HIGH, AT_LEAST}, {3, STICK_LOW, AT_MOST}}},
    {2000000, 2, {{2, STICK_LOW, AT_MOST}, {3, STICK_LOW, AT_MOST}}},
    {3000000,
     4,
     {{2, STICK_LOW, AT_MOST}, {3, STICK_LOW, AT_MOST}, {0, STICK_HIGH, AT_LEAST}, {1, STICK_HIGH, AT_LEAST}}},
    {3000000,
     4,
     {{2, STICK_LOW, AT_MOST}, {3, STICK_LOW, AT_MOST}, {0, STICK_HIGH, AT_LEAST}, {1, STICK_LOW, AT_MOST}}},
    {3000000,
     4,
     {{2, STICK_LOW, AT_MOST}, {3, STICK_LOW, AT_MOST}, {0, STICK_LOW, AT_MOST}, {1, STICK_HIGH, AT_LEAST}}},
    {3000000,
     4,
     {{0, STICK_LOW, AT_MOST}, {1, STICK_LOW, AT_MOST}, {2, STICK_LOW, AT_MOST}, {3, STICK_LOW, AT_MOST}}},
};

// The thrust channel of ACTUATOR_CONTROLS, at full during the ESC calibration.
constexpr int ESC_THRUST_CHANNEL = 3;

}  // namespace

// Heading in radians, from -pi to pi, of a unit quaternion. For w = z = 0.7071 and x = y = 0 it is
// atan2(1, 0), a quarter turn.
float yaw_of(const Eigen::Quaternionf& q) {
    return std::atan2(2.0f * (q.w() * q.z() + q.x() * q.y()), 1.0f - 2.0f * (q.y() * q.y() + q.z() * q.z()));
}

Parameter<int32_t> Commander::param_vehicle_type{"SYS_VEHICLE_TYPE", 0};

Commander::Commander()
    : Task<4096>(NAME),
      _system_command_sub(topics::system_command(), true),
      _mission_start_sub(topics::mission_start(), true),
      _parameters_update_sub(topics::parameters_update()),
      _attitude_position_sub(topics::attitude_position()),
      _battery_data_sub(topics::battery_data()),
      _rpm_report_sub(topics::rpm_report()),
      _tracking_status_sub(topics::tracking_status()),
      _manual_control_sub(topics::manual_control_group()),
      _gnss_report_sub(topics::gnss_report_group()),
      _system_status_topic(topics::system_status()),
      _position_setpoint_topic(topics::position_setpoint()),
      _actuator_controls_topic(topics::actuator_controls()),
      _marker_definitions_topic(topics::marker_definitions()) {
    // NaN marks a position that is not known yet: anything computed from it stays NaN, where a
    // zero would pass for a real place on the equator.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const float nan_f = std::numeric_limits<float>::quiet_NaN();
    _home_position = LatLonAlt{nan, nan, nan_f};
    _position = LatLonAlt{nan, nan, nan_f};
    for (size_t i = 0; i < STICK_ACTIONS; ++i) {
        StickAction& action = _stick_actions[i];
        // The action keeps looking at this array, so `_manual_control` has to be overwritten in
        // place, as the updates do, and this object must not move.
        action.sticks = _manual_control.controls;
        action.hold_time = GESTURES[i].hold_time;
        for (int k = 0; k < GESTURES[i].conditions; ++k) {
            action.conditions.push_back(GESTURES[i].condition[k]);
        }
    }
    _modes_model.set_commander(this);
}

Commander::~Commander() = default;

void Commander::run() {
    int64_t next = time_us();
    while (running.load()) {
        const int64_t now = time_us();
        run_cycle(now);
        // On the program's task clock: in vorlan-sim the simulated world
        // makes no step past a cycle's time before the cycle has run.
        next += CYCLE_US;
        // The deadline normally advances by a fixed period, so small delays do not add up. After a
        // long stall it starts again from now: if a cycle due at 0 takes 2.5 periods, the next one
        // starts at 2.5 and its successor is due at 3.5, not at 2, so missed cycles are not made
        // up in a burst.
        if (next <= now) {
            next = now + CYCLE_US;
        }
        sleep_until_us(*this, next);
    }
    leave_task_clock(*this);
}

void Commander::run_cycle(const int64_t& now) {
    // Commands come before the new messages, so they are judged by the position, error flags and
    // landed state that the last cycle left behind.
    handle_commands(now);
    update_subscriptions(now);
    update_errors(now);
    if (_status.calibration_step != 0) {
        update_sensor_calibration(now);
    }
    // Failsafes and modes rest during the ESC calibration and the RPM check. `update_errors` above
    // may have just ended the check, in which case the modes resume in this same cycle.
    if (!_esc_calibration && _status.rpm_check == 0) {
        // Before the modes' update, so that a failsafe mode chosen here is already the one updated
        // in this cycle.
        apply_failsafes(now);
        _modes_model.update(now);
        const int mode = _modes_model.get_mode();
        // Compared after the update, so one place announces every change, whether it came from a
        // command, a failsafe or the modes themselves.
        if (mode != _status.mode) {
            status_textf(SEVERITY_INFO, "Mode: %s", _modes_model.get_mode_name(_modes_model.get_mode()));
            _status.mode = static_cast<uint8_t>(mode);
            _status_changed = true;
            notify_event(EventNotificator::ACKNOWLEDGE);
        }
    }
    if (_status.valid_manual_control != 0 && _manual_control.source == 0) {
        handle_stick_actions(now);
    } else {
        // Gestures count only while the sticks are heard and their source is 0; in all other
        // cycles they are reset, so that a hold does not carry on across a gap.
        for (StickAction& action : _stick_actions) {
            action.reset();
        }
    }
    // Runs whether or not the sticks are still heard, so that the rotors'
    // command never goes stale while the calibration is on.
    if (_esc_calibration) {
        update_esc_calibration(now);
    }
    update_notificator(now);
    // A change goes out in the cycle it happened; without changes the status is still repeated
    // once a period.
    if (_status_changed || now > _last_status_time + STATUS_PERIOD_US) {
        publish_status(now);
        _status_changed = false;
    }
    autosave(now);
}

// Only the pointer is kept, and it is called in every cycle, so the detector must live as long as
// the commander runs.
bool Commander::add_error_detector(ErrorDetector& detector) { return _error_detectors.push_back(&detector); }

Eigen::Quaternionf Commander::get_attitude_q() const {
    const float* q = _attitude_position.att_q;
    // The message holds w first, and this Eigen constructor takes w first too, although Eigen
    // stores its coefficients as x, y, z, w.
    return Eigen::Quaternionf(q[0], q[1], q[2], q[3]);
}

void Commander::handle_commands(const int64_t& now) {
    msgs::autopilot::system_command cmd;
    // A short message fails to read and ends the reading for this cycle.
    while (_system_command_sub.update(cmd)) {
        // Feeds the mission failsafe. The maximum keeps the time from going back, since
        // `apply_failsafes` may also have raised it to the storage's last write time.
        _last_command_time = std::max(_last_command_time, now);
        _command_reader.give(cmd, handle_command(cmd, now));
    }
    msgs::ornet::mission_start start;
    while (_mission_start_sub.update(start)) {
        _last_command_time = std::max(_last_command_time, now);
        _modes_model.start_mission(start, now);
        CommandVerdict verdict;
        verdict.kind = CommandVerdict::MISSION_START;
        verdict.hash = start.hash;
        verdict.start_item = start.start_item;
        // The verdict is read from the state after the attempt: a start that left the vehicle in
        // another mode, or in MISSION without a running mission, counts as declined.
        const bool started =
            _modes_model.get_mode() == MulticopterModesModel::MISSION && _modes_model.is_mission_running();
        verdict.result = started ? CommandVerdict::DONE : CommandVerdict::DECLINED;
        _command_reader.verdicts().push(verdict);
    }
}

// Carries out one command and returns its verdict. The commands handled here are the ones
// `is_commander_command` lists, and the two must change together: a command known only there would
// be answered as refused.
uint8_t Commander::handle_command(const msgs::autopilot::system_command& cmd, const int64_t& now) {
    switch (cmd.command) {
        case 1:
            if (cmd.param0 == 0) {
                parameters_load();
                return _parameters_load_failed ? CommandVerdict::DECLINED : CommandVerdict::DONE;
            }
            if (cmd.param0 == 1) {
                save_parameters_now();
                return CommandVerdict::DONE;
            }
            return CommandVerdict::REFUSED;
        case 2:
            // Sensors are calibrated at rest, and only the three types that
            // report a calibration can ever finish one.
            if (_status.armed != 0) {
                status_text(SEVERITY_WARNING, "Calibration rejected: vehicle armed");
                return CommandVerdict::DECLINED;
            }
            if (cmd.param0 < drivers::SENSOR_TYPE_GYRO || cmd.param0 > drivers::SENSOR_TYPE_MAG) {
                status_textf(SEVERITY_WARNING, "Calibration rejected: unknown sensor type %i", cmd.param0);
                return CommandVerdict::REFUSED;
            }
            start_sensor_calibration(static_cast<drivers::SensorType>(cmd.param0), static_cast<int8_t>(cmd.param1),
                                     now);
            return CommandVerdict::DONE;
        case 3: {
            // Only 1 arms; any other value disarms. The verdict compares the state reached with
            // the state asked for, so arming an armed vehicle is done, while arming with error
            // flags set is declined.
            const bool arm = cmd.param0 == 1;
            if (arm && _status.armed == 0) {
                _modes_model.set_mode(MulticopterModesModel::NONE, now);
            }
            set_armed(arm, cmd.param1, now);
            return (_status.armed != 0) == arm ? CommandVerdict::DONE : CommandVerdict::DECLINED;
        }
        case 4:
            // The modes are not updated during the check, and arming has put the vehicle in NONE
            // until the check is over.
            if (_status.rpm_check != 0) {
                debug_named(NAME, "command SET_MODE %i rejected during RPM check", cmd.param0);
                return CommandVerdict::DECLINED;
            }
            if (cmd.param0 == MulticopterModesModel::FOLLOW_TARGET) {
                // Following needs the target's latest tracking status, which a plain `set_mode`
                // does not carry.
                _modes_model.start_following(_tracking_status, now);
            } else {
                debug_named(NAME, "command SET_MODE: %i", cmd.param0);
                _modes_model.set_mode(static_cast<MulticopterModesModel::Mode>(cmd.param0), now);
                if (cmd.param0 < 0 || cmd.param0 >= MulticopterModesModel::MODES) {
                    return CommandVerdict::REFUSED;
                }
            }
            // A mode that cannot be flown now gives way to another.
            return static_cast<int32_t>(_modes_model.get_mode()) == cmd.param0 ? CommandVerdict::DONE
                                                                               : CommandVerdict::DECLINED;
        case 13:
            debug_named(NAME, "command SET_CAMERA_CONTROL_MODE: %i", cmd.param0);
            _status.camera_manual_control = cmd.param0 != 0 ? 1 : 0;
            _status_changed = true;
            return CommandVerdict::DONE;
        case 15:
            debug_named(NAME, "command COMMAND_RESET_PARAMETERS");
            parameters_clear();
            parameters_reset();
            return CommandVerdict::DONE;
        default:
            return CommandVerdict::REFUSED;
    }
}

void Commander::parameters_load() {
    status_text(SEVERITY_INFO, "load parameters");
    if (parameter_list()->load() == 0) {
        _parameters_load_failed = false;
        // The values now match the store, so a pending autosave is dropped. After a failed load it
        // stays pending, and the failure flag keeps feeding the notificator until a load succeeds.
        _parameters_change_time = 0;
    } else {
        _parameters_load_failed = true;
        status_text(SEVERITY_ERROR, "error loading parameters");
        notify_event(EventNotificator::ERROR);
    }
}

void Commander::parameters_save() {
    if (parameter_list()->save() == 0) {
        notify_event(EventNotificator::ACKNOWLEDGE);
    } else {
        status_text(SEVERITY_ERROR, "error saving parameters");
        notify_event(EventNotificator::ERROR);
    }
}

void Commander::parameters_clear() {
    status_text(SEVERITY_INFO, "clear parameters");
    // An autosave still pending would fill the store again soon after it was cleared.
    _parameters_change_time = 0;
    if (parameter_list()->clear() == 0) {
        notify_event(EventNotificator::ACKNOWLEDGE);
    } else {
        status_text(SEVERITY_ERROR, "error clearing parameters");
        notify_event(EventNotificator::ERROR);
    }
}

void Commander::parameters_reset() {
    status_text(SEVERITY_INFO, "reset parameters");
    parameter_list()->reset();
    notify_event(EventNotificator::ACKNOWLEDGE);
}

void Commander::set_home_position() {
    const msgs::autopilot::attitude_position& ap = _attitude_position;
    // The message gives degrees and the home position is kept in radians, so 57.2958 degrees
    // becomes 1.0; the altitude is taken as it is. The caller checks that the position estimate is
    // valid, as `set_armed` does.
    _home_position = LatLonAlt{ap.lat / RAD_TO_DEG, ap.lon / RAD_TO_DEG, ap.alt_el};
    _home_yaw = yaw_of(get_attitude_q());
    status_text(SEVERITY_INFO, "Home position set");
    _status.valid_home = 1;
}

// The one place where the armed state changes, for commands, gestures, the RPM check and the ESC
// calibration. Asking for the present state does nothing, so the notices and the flight id change
// only with a real transition. Arming can fail and returns nothing: a caller that needs to know
// must look at `_status.armed` afterwards.
void Commander::set_armed(bool armed, int flight_id, const int64_t& now) {
    if (armed == (_status.armed != 0)) {
        return;
    }
    // Bit 0 alone never prevents arming: flags of 1 become 0 and the vehicle arms, flags of 5
    // become 4 and it does not. `update_errors` rebuilds the flags, so the bit returns if a
    // detector still reports it.
    _status.error_flags &= ~1u;
    if (armed && _status.error_flags != 0) {
        status_text(SEVERITY_INFO, "ARMING FAILED: error flags are not zero!");
        _status_changed = true;
        return;
    }
    _status.armed = armed ? 1 : 0;
    _status.flight_id = flight_id;
    if (armed) {
        if (_status.valid_pos != 0) {
            set_home_position();
        }
        // Starts the delay after which `update_errors` lets the RPM check read the rotors.
        _arming_time = now;
        const Parameters& p = _parameters;
        // A zero in any of the three stands for a marker that is not configured, so nothing is
        // published then.
        if (p.marker_lat.get() != 0.0 && p.marker_lon.get() != 0.0 && static_cast<float>(p.marker_alt.get()) != 0.0f) {
            msgs::autopilot::marker_definitions defs{};
            defs.count = 1;
            defs.markers[0].lat = p.marker_lat.get();
            defs.markers[0].lon = p.marker_lon.get();
            defs.markers[0].alt_el = static_cast<float>(p.marker_alt.get()) - 0.265f;
            defs.markers[0].id = 0;
            _marker_definitions_topic->publish(defs);
        }
        // A minimum of zero or less turns the check off. Otherwise the vehicle waits in NONE, with
        // failsafes and modes suspended, until `check_rpm` either passes it or disarms it.
        if (p.rpm_check_min.get() > 0.0f) {
            _status.rpm_check = 1;
            _modes_model.set_mode(MulticopterModesModel::NONE, now);
        } else {
            _status.rpm_check = 0;
        }
    } else {
        // The check belongs to an armed vehicle: a disarmed one (after a
        // failed check too) would otherwise never run its modes again.
        _status.rpm_check = 0;
    }
    status_text(SEVERITY_INFO, armed ? "ARMED" : "DISARMED");
    _status_changed = true;
    _notificator.set_armed(armed);
}

void Commander::notify_event(EventNotificator::Event event) { _notificator.notify_event(event); }

void Commander::update_notificator(const int64_t& now) {
    _notificator.update(now, EventNotificator::background_state(_parameters_load_failed, _status.calibration_step,
                                                                _battery_data.level, _status.valid_pos != 0));
}

// Only marks the calibration in `_status`; the work is done by `update_sensor_calibration`, which
// the cycle calls while `calibration_step` is not zero.
void Commander::start_sensor_calibration(drivers::SensorType type, int8_t sensor_id, const int64_t&) {
    SensorCalibration::start(_status, type, sensor_id);
    _status_changed = true;
    notify_event(EventNotificator::CALIBRATION);
}

void Commander::update_sensor_calibration(const int64_t& now) {
    switch (_calibration.update(_status)) {
        case SensorCalibration::PROGRESS_STEP_RAISED:
            // Published at once, before the notice, so each step goes out as its own status and is
            // not merged with later changes of the cycle.
            publish_status(now);
            notify_event(EventNotificator::CALIBRATION);
            break;
        case SensorCalibration::PROGRESS_FINISHED:
            publish_status(now);
            // Saved directly and not through the autosave, so a finished calibration is kept even
            // when autosave is turned off.
            save_parameters_now();
            break;
        case SensorCalibration::PROGRESS_NONE:
            break;
    }
}

void Commander::handle_stick_actions(const int64_t& now) {
    if (_stick_actions[GESTURE_ARM].check(now, _modes_model.allow_manual_arm())) {
        set_armed(true, 0, now);
    }
    if (_stick_actions[GESTURE_DISARM].check(now, _modes_model.allow_manual_disarm())) {
        set_armed(false, 0, now);
    }
    // In the order of the three calibration gestures, which are indexed by the same `i`.
    const drivers::SensorType types[3] = {drivers::SENSOR_TYPE_GYRO, drivers::SENSOR_TYPE_ACCEL,
                                          drivers::SENSOR_TYPE_MAG};
    for (size_t i = 0; i < 3; ++i) {
        // The gesture is checked first so that it is evaluated in every cycle, even while a
        // calibration runs and its outcome is ignored. Swapping the operands would skip the check.
        if (_stick_actions[GESTURE_GYRO_CALIBRATION + i].check(now, _status.armed == 0) &&
            _status.calibration_step == 0) {
            start_sensor_calibration(types[i], -1, now);
        }
    }
    // Full thrust on every rotor with the failsafes and the modes suspended:
    // only for a disarmed vehicle standing on the ground.
    const bool esc_allowed = _status.armed == 0 && _status.on_ground != 0;
    if (_stick_actions[GESTURE_ESC_CALIBRATION].check(now, esc_allowed) && !_esc_calibration) {
        start_esc_calibration(now);
    }
}

void Commander::start_esc_calibration(const int64_t& now) {
    status_text(SEVERITY_INFO, "ESC calibration: attach batt and give full thrust after beep");
    _esc_calibration = true;
    // Mode 255: the control commands nothing while the rotors take the
    // calibration's commands.
    msgs::autopilot::position_setpoint sp{};
    sp.mode = 255;
    // Sent before arming, so the control has already been told to stay silent when the vehicle
    // becomes armed.
    _position_setpoint_topic->publish(sp, now);
    set_armed(true, 0, now);
}

void Commander::update_esc_calibration(const int64_t& now) {
    // The gesture that starts the calibration needs the throttle at -0.9 or below, so it cannot
    // end in the cycle it began; the pilot has to raise the stick first. The cycle that ends it
    // returns before another thrust command is sent.
    if (_manual_control.controls[3] > 0.9f) {
        status_text(SEVERITY_INFO, "ESC calibration finished");
        _esc_calibration = false;
        set_armed(false, 0, now);
        return;
    }
    msgs::autopilot::actuator_controls controls{};
    controls.controls[ESC_THRUST_CHANNEL] = 1.0f;
    _actuator_controls_topic->publish(controls, now);
}

const char* Commander::get_sensor_type_str(drivers::SensorType type) {
    return SensorCalibration::get_sensor_type_str(type);
}

// Counts the sticks as heard from now on without a message, for one more timeout. If they were
// lost, the old values are replaced by a default message so that they do not come back to life; if
// they are still valid, only the time moves.
void Commander::reset_manual_control(const int64_t& now) {
    if (_status.valid_manual_control == 0) {
        _manual_control = msgs::autopilot::manual_control{};
        _status.valid_manual_control = 1;
        _status_changed = true;
    }
    _last_manual_control_time = now;
}

void Commander::update_manual_control(const int64_t& now) {
    msgs::autopilot::manual_control msg;
    if (_manual_control_sub.update(msg)) {
        _manual_control = msg;
        // The message's own time is used, and the maximum keeps an older message from undoing a
        // later time set by `reset_manual_control`.
        _last_manual_control_time = std::max(_last_manual_control_time, _manual_control_sub.get_timestamp());
    }
    const int64_t timeout = static_cast<int64_t>(_parameters.manual_timeout.get() * 1e6f);
    // A time of 0 means the sticks were never heard. With a timeout of 0.5 s and a last message at
    // 1000000, the sticks are valid up to 1499999 and lost at 1500000.
    const bool valid = _last_manual_control_time != 0 && now < _last_manual_control_time + timeout;
    if (valid != (_status.valid_manual_control != 0)) {
        _status.valid_manual_control = valid ? 1 : 0;
        _status_changed = true;
        if (valid) {
            status_text(SEVERITY_INFO, "Manual control signal regained");
        } else {
            status_text(SEVERITY_WARNING, "Manual control signal lost");
        }
    }
}

void Commander::update_attitude_position() {
    msgs::autopilot::attitude_position msg;
    if (!_attitude_position_sub.update(msg)) {
        return;
    }
    _attitude_position = msg;
    _attitude_position_time = _attitude_position_sub.get_timestamp();
    _position = LatLonAlt{msg.lat / RAD_TO_DEG, msg.lon / RAD_TO_DEG, msg.alt_el};
    for (int i = 0; i < 3; ++i) {
        _velocity[i] = msg.vel[i];
    }
    if (msg.valid_alt_baro != _status.valid_alt_baro) {
        _status.valid_alt_baro = msg.valid_alt_baro;
        _status_changed = true;
        if (msg.valid_alt_baro != 0) {
            status_text(SEVERITY_INFO, "Altitude estimate regained");
        } else {
            status_text(SEVERITY_WARNING, "Altitude estimate lost");
            notify_event(EventNotificator::ERROR);
        }
    }
    if (msg.valid_pos != _status.valid_pos) {
        _status.valid_pos = msg.valid_pos;
        _status_changed = true;
        if (msg.valid_pos != 0) {
            status_text(SEVERITY_INFO, "Position estimate regained");
            notify_event(EventNotificator::ACKNOWLEDGE);
        } else {
            status_text(SEVERITY_WARNING, "Position estimate lost");
            notify_event(EventNotificator::ERROR);
        }
    }
    if (msg.landed_state != _last_landed_state) {
        _last_landed_state = msg.landed_state;
        // State 1 alone counts as on the ground; takeoff and landing do not, which also rules out
        // the ESC calibration during them.
        _status.on_ground = msg.landed_state == 1 ? 1 : 0;
        _status_changed = true;
        status_textf(SEVERITY_INFO, "Landed state: %s", landed_state_name(msg.landed_state));
    }
}

void Commander::update_clock() {
    // The clock is set once, and only while disarmed, so the UTC time does not jump during a
    // flight.
    if (_status.armed != 0 || _clock_set) {
        return;
    }
    msgs::autopilot::gnss_report gnss;
    // The largest int64 value marks a report without an offset.
    if (!_gnss_report_sub.update(gnss) || gnss.fix == 0 || gnss.utc_offs == std::numeric_limits<int64_t>::max()) {
        return;
    }
    // An offset that would overflow the UTC time is no time at all.
    int64_t utc_us = 0;
    if (__builtin_add_overflow(gnss.utc_offs, time_us(), &utc_us)) {
        return;
    }
    set_utc_offset(static_cast<long>(gnss.utc_offs));
    // The offset is what must be added to `time_us` to get UTC in microseconds: 1700000000000000
    // with 5000000 on the task clock gives 1700000005 seconds.
    const time_t seconds = static_cast<time_t>(utc_us / 1000000);
    struct tm utc {};
    gmtime_r(&seconds, &utc);
    status_textf(SEVERITY_INFO, "Clock set: %04i-%02i-%02i %02i:%02i:%02i UTC", utc.tm_year + 1900, utc.tm_mon + 1,
                 utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
    _clock_set = true;
}

void Commander::update_subscriptions(const int64_t& now) {
    update_manual_control(now);
    update_attitude_position();

    msgs::autopilot::battery_data battery;
    if (_battery_data_sub.update(battery)) {
        _battery_data = battery;
    }
    msgs::autopilot::tracking_status tracking;
    if (_tracking_status_sub.update(tracking)) {
        _tracking_status = tracking;
    }
    const int64_t tracking_time = _tracking_status_sub.get_timestamp();
    // A target not heard of for more than five seconds is treated as not tracked: a status stamped
    // 10000000 is dropped once now passes 15000000. The other fields keep their last values.
    if (tracking_time <= 0 || tracking_time + 5000000 < now) {
        _tracking_status.status = 0;
    }

    update_clock();

    msgs::autopilot::parameters_update update;
    if (_parameters_update_sub.update(update) && update.saved == 0) {
        // Every unsaved change restarts the autosave delay, so a run of changes ends in one save
        // after the last of them.
        _parameters_change_time = now;
    }
}

void Commander::update_errors(const int64_t& now) {
    // Built from zero in each cycle, so a flag lasts only as long as some detector reports it.
    uint32_t flags = 0;
    for (ErrorDetector* detector : _error_detectors) {
        flags |= detector->check_errors();
    }
    if (flags != _status.error_flags) {
        _status.error_flags = flags;
        _status_changed = true;
    }
    if (_status.armed != 0 && _status.rpm_check != 0 && now > _arming_time + RPM_CHECK_DELAY_US) {
        check_rpm(now);
    }
}

// Decides the check in a single call: it either clears `rpm_check`, and the modes may run, or
// disarms. Missing or late reports count as failure, because an armed vehicle must not fly on
// rotors nobody has measured.
void Commander::check_rpm(const int64_t& now) {
    msgs::autopilot::rpm_report report;
    bool failed = false;
    // The report must be new since the last read and at most 749999 microseconds old.
    if (!_rpm_report_sub.update(report) || _rpm_report_sub.get_timestamp() + 749999 < now) {
        status_text(SEVERITY_ERROR, "ERROR: RPM report timeout");
        failed = true;
    } else {
        const float low = _parameters.rpm_check_min.get();
        const float high = _parameters.rpm_check_max.get();
        // The loop does not stop at the first bad rotor, so the ground hears of each one.
        for (int i = 0; i < 4; ++i) {
            const float rpm = report.rpm[i];
            // A NaN speed is out of range too.
            if (!(rpm >= low && rpm <= high)) {
                status_textf(SEVERITY_ERROR, "RPM out of range for rotor %i: %.2f", i, static_cast<double>(rpm));
                failed = true;
            }
        }
    }
    if (failed) {
        set_armed(false, 0, now);
        return;
    }
    status_text(SEVERITY_INFO, "RPM check passed");
    _status.rpm_check = 0;
    _status_changed = true;
}

// Watches the link the present mode depends on: the sticks in manual modes and NONE, the ground's
// commands in a mission. In other modes neither silence triggers anything here. The limit is
// `rth_timeout`, separate from `manual_timeout`, which only decides when the sticks are reported
// lost.
void Commander::apply_failsafes(const int64_t& now) {
    if (_status.armed == 0) {
        return;
    }
    const float timeout_s = _parameters.rth_timeout.get();
    const int64_t timeout = static_cast<int64_t>(timeout_s * 1e6f);
    const MulticopterModesModel::Mode mode = _modes_model.get_mode();
    if (_modes_model.is_manual_mode() || mode == MulticopterModesModel::NONE) {
        if (_last_manual_control_time == 0 || _last_manual_control_time + timeout < now) {
            status_textf(SEVERITY_WARNING, "No manual control for %.1fs, failsafe activated",
                         static_cast<double>(timeout_s));
            _modes_model.set_failsafe_mode(now);
        }
    } else if (mode == MulticopterModesModel::MISSION) {
        if (_modes_model.is_mission_running()) {
            // A running mission needs no commands. Moving the time along makes the timeout count
            // from the moment it stops: with 10 s, a mission that stops at 60 s leads to the
            // failsafe just after 70 s.
            _last_command_time = now;
        } else {
            // Writing a mission to the storage counts as a sign of life from the ground, so an
            // upload in progress is not cut off by the failsafe.
            _last_command_time = std::max(_last_command_time, mission_storage()->get_last_write_time());
            if (_last_command_time == 0 || _last_command_time + timeout < now) {
                status_textf(SEVERITY_WARNING, "No commands for %.1fs, failsafe activated",
                             static_cast<double>(timeout_s));
                _modes_model.set_failsafe_mode(now);
            }
        }
    }
}

void Commander::publish_status(const int64_t& now) {
    _last_status_time = now;
    // Read from the modes only here, so a change in landing alone does not trigger a status; it
    // goes out with the next one.
    _status.landing = _modes_model.is_landing() ? 1 : 0;
    _system_status_topic->publish(_status, now);
}

void Commander::autosave(const int64_t& now) {
    // A change time of 0 means that nothing is waiting to be saved.
    if (_parameters.param_autosave.get() == 0 || _parameters_change_time == 0 ||
        now <= _parameters_change_time + AUTOSAVE_DELAY_US) {
        return;
    }
    save_parameters_now();
}

void Commander::save_parameters_now() {
    status_text(SEVERITY_INFO, "save parameters");
    // Cleared before the attempt, so a failed save is not repeated in every cycle; the next
    // unsaved change schedules another.
    _parameters_change_time = 0;
    parameters_save();
}

}  // namespace orvanta
