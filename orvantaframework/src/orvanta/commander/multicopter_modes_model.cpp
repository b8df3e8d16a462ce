/*
 * Turns requests from the switches, the ground and the failsafe into one flight mode and one
 * position setpoint per cycle. A request passes through select_mode(), which picks a mode that can
 * be flown now, then apply_mode(), which ends a flight that no longer fits and runs the entry
 * action, then update_sp(), which fills and publishes the setpoint. A mission start is the
 * exception: it sets the mode itself, past apply_mode(). The steps share _mode and
 * _armed_at_last_setpoint, so their order matters. The commander pointer is used unchecked and
 * must be set before any of them runs.
 */
#include "orvanta/commander/multicopter_modes_model.h"

#include <cmath>

#include "orvanta/commander/commander.h"
#include "orvanta/mathlib/angles.h"
#include "orvanta/status_text/status_text.h"

namespace orvanta {

namespace {

constexpr double RAD_TO_DEG = 57.29577951308232;
// In metres, so an angle in radians times this is a distance in metres.
constexpr float EARTH_RADIUS = 6371000.0f;

}  // namespace

MulticopterModesModel::MulticopterModesModel()
    : _spot_list_sub(topics::emergency_landing_spot_list()),
      _camera_manual_control_sub(topics::camera_manual_control_group()),
      _position_setpoint_topic(topics::position_setpoint()) {}

void MulticopterModesModel::set_commander(Commander* commander) {
    _commander = commander;
    _mission_executor.set_commander(commander);
}

// The range check matters because select_mode() also reports requests outside the enumeration: 12
// is named "<UNKNOWN>" instead of reading past the table.
const char* MulticopterModesModel::get_mode_name(Mode mode) const {
    const int m = static_cast<int>(mode);
    return m >= 0 && m < MODES ? _mode_names[m] : "<UNKNOWN>";
}

// Relies on MANUAL, ALTCTL, POSCTL and ACRO being numbered 1 to 4 without a gap. Following a
// target counts as manual too, so that update() takes the vehicle out of it when the sticks are
// lost.
bool MulticopterModesModel::is_manual_mode() const {
    return (_mode >= MANUAL && _mode <= ACRO) || _mode == FOLLOW_TARGET;
}

// A descent counts as a landing from its start to its end; in the executor's modes the executor
// decides, as they also have legs that are not landings.
bool MulticopterModesModel::is_landing() const {
    if (_commander->get_status().armed == 0) {
        return false;
    }
    if (_mode == DESCEND) {
        return true;
    }
    return (_mode == LAND || _mode == RTH || _mode == MISSION) && _mission_executor.is_landing();
}

// No flight maps to NONE, so that apply_mode() can compare the result directly with the mode it is
// about to enter.
MulticopterModesModel::Mode MulticopterModesModel::mode_of(MissionExecutor::Flight flight) {
    switch (flight) {
        case MissionExecutor::MISSION_FLIGHT:
            return MISSION;
        case MissionExecutor::LAND_FLIGHT:
            return LAND;
        case MissionExecutor::RTH_FLIGHT:
            return RTH;
        default:
            return NONE;
    }
}

bool MulticopterModesModel::on_ground() const { return _commander->get_attitude_position().landed_state == 1; }

float MulticopterModesModel::current_yaw() const { return yaw_of(_commander->get_attitude_q()); }

// One time stamp serves all modes and reasons, so a chain of refusals in one cycle is heard once,
// by its first. POSCTL without position or altitude says "No position estimate"; the ALTCTL
// refusal that follows it at the same `now` is dropped.
void MulticopterModesModel::print_mode_reject(const int64_t& now, Mode mode, const char* reason) {
    if (now <= _last_reject + REJECT_INTERVAL_US) {
        return;
    }
    _last_reject = now;
    status_textf(SEVERITY_WARNING, "Rejected %s: %s", get_mode_name(mode), reason);
    _commander->notify_event(EventNotificator::ERROR);
}

// Changes no mode, it only chooses one and reports refusals. update() also sends the current mode
// through here when no switch asks for another, so a mode under way is given up as soon as its
// estimate is lost.
MulticopterModesModel::Mode MulticopterModesModel::select_mode(Mode requested, const int64_t& now) {
    const msgs::autopilot::system_status& status = _commander->get_status();
    Mode mode = requested;
    // An unknown request keeps the current mode, which still has to pass the checks below.
    if (static_cast<int>(mode) < 0 || static_cast<int>(mode) >= MODES) {
        print_mode_reject(now, mode, "Unhandled mode");
        mode = static_cast<Mode>(_mode);
    }
    switch (mode) {
        case RTH:
        case MISSION:
            // On the ground a missing home or position gives DESCEND, without a message, and that
            // mode disarms there. In the air a missing home still allows POSCTL, while a missing
            // position leaves ALTCTL or MANUAL.
            if (status.valid_pos != 0) {
                if (status.valid_home != 0) {
                    return mode;
                }
                if (on_ground()) {
                    return DESCEND;
                }
                print_mode_reject(now, mode, "No home position set");
                return POSCTL;
            }
            if (on_ground()) {
                return DESCEND;
            }
            print_mode_reject(now, mode, "No position estimate");
            break;
        case FOLLOW_TARGET:
            if (on_ground()) {
                return DESCEND;
            }
            // With a follower error the request becomes POSCTL, whose case checks the position
            // itself.
            if (!_follower.has_error()) {
                return mode;
            }
            [[fallthrough]];
        case POSCTL:
            if (status.valid_pos != 0) {
                return POSCTL;
            }
            print_mode_reject(now, POSCTL, "No position estimate");
            break;
        case LAND:
            if (status.valid_pos != 0) {
                return LAND;
            }
            print_mode_reject(now, LAND, "No position estimate");
            // DESCEND rather than the altitude control below: whoever asked for a landing still
            // gets one, without needing sticks.
            return DESCEND;
        case ALTCTL:
            break;
        default:
            return mode;
    }
    // What is left asks for altitude control at least.
    if (status.valid_alt_baro != 0) {
        return ALTCTL;
    }
    print_mode_reject(now, ALTCTL, "No altitude estimate");
    return MANUAL;
}

// The old flight is abandoned before the entry action, because start_land() and init_rth() put a
// new flight into the same executor.
void MulticopterModesModel::apply_mode(Mode mode, const int64_t&) {
    const int previous = _mode;
    _mode = mode;
    const bool armed = _commander->get_status().armed != 0;
    // A flight of the executor goes on only in the mode that flies it, armed;
    // left, it ends at once, not finished.
    if (_mission_executor.is_running() && (!armed || mode != mode_of(_mission_executor.flight()))) {
        _mission_executor.abandon();
    }
    // Entry actions run on a change of mode, and also when the vehicle was armed since the last
    // setpoint. LAND chosen while disarmed starts nothing; after arming, the mode is unchanged but
    // _armed_at_last_setpoint is still false, so the landing starts then.
    if (armed && (mode != previous || !_armed_at_last_setpoint)) {
        switch (mode) {
            case LAND:
                _mission_executor.start_land();
                break;
            case RTH:
                init_rth();
                break;
            case DESCEND:
                // Taken once at entry; update_sp() repeats it, so the vehicle keeps this heading
                // all the way down.
                _hold_yaw = current_yaw();
                break;
            case MISSION:
                // Without a mission the vehicle stops and waits for one,
                // rather than flying to wherever an old flight left the
                // trajectory.
                if (!_mission_executor.is_running()) {
                    status_text(SEVERITY_WARNING, "MISSION: no mission running, hold position");
                    _mission_executor.hold_position();
                }
                break;
            default:
                break;
        }
    }
    if (!armed || mode != MISSION) {
        _mission_executor.close_mission();
    }
}

void MulticopterModesModel::set_mode(Mode mode, const int64_t& now) {
    _commander->reset_manual_control(now);
    apply_mode(select_mode(mode, now), now);
    update_sp(now);
}

// Traced in the air with a position but no home: RTH gives POSCTL, which needs a pilot, so LAND is
// tried and flown. Without a position, RTH gives ALTCTL or MANUAL, and LAND then gives DESCEND.
void MulticopterModesModel::set_failsafe_mode(const int64_t& now) {
    _commander->reset_manual_control(now);
    _last_reject = 0;
    Mode mode = select_mode(RTH, now);
    if (needs_pilot(mode)) {
        mode = select_mode(LAND, now);
    }
    apply_mode(mode, now);
    update_sp(now);
}

void MulticopterModesModel::update(const int64_t& now) {
    const msgs::autopilot::system_status& status = _commander->get_status();
    Mode requested = static_cast<Mode>(_mode);
    if (status.valid_manual_control != 0) {
        const uint8_t* sw = _commander->get_manual_control().switches;
        // The order is the priority: return beats mission, mission beats acro, and the
        // three-position switch counts last. With none of them set the current mode is requested
        // again.
        if (sw[1] == 1) {
            requested = RTH;
        } else if (sw[2] == 1) {
            requested = MISSION;
        } else if (sw[3] == 1) {
            requested = ACRO;
        } else if (sw[0] == 1) {
            requested = POSCTL;
        } else if (sw[0] == 2) {
            requested = ALTCTL;
        } else if (sw[0] == 3) {
            requested = MANUAL;
        }
    } else if (status.armed != 0 && is_manual_mode()) {
        // The sticks are gone while a manual mode flies. Landed states 0 and 2 ask for POSCTL,
        // which select_mode() may still lower; the others descend, which disarms on the ground.
        const uint8_t landed = _commander->get_attitude_position().landed_state;
        requested = landed == 0 || landed == 2 ? POSCTL : DESCEND;
    }
    // A switch left in place repeats its request each cycle; apply_mode() sees no change of mode,
    // so a landing or return is not started anew.
    apply_mode(select_mode(requested, now), now);
    update_sp(now);
}

// Steers by the camera's change of yaw, not by its absolute yaw. It needs the yaw that the flight
// has just put into `sp`, so it runs after the mode has filled the setpoint.
void MulticopterModesModel::steer_by_camera(msgs::autopilot::position_setpoint& sp) {
    const msgs::autopilot::system_status& status = _commander->get_status();
    const bool steering = status.camera_manual_control != 0 && status.armed != 0 &&
                          (_mode == LAND || _mode == RTH || _mode == MISSION) && !_mission_executor.is_landing();
    if (!steering) {
        // The next steering captures a new offset and so begins without a jump in yaw.
        _camera_yaw_capture = true;
        return;
    }
    const int64_t stamp = _camera_manual_control_sub.get_timestamp();
    const int64_t window = 2 * topics::camera_manual_control_group()->timeout;
    // With the camera silent for longer than two timeouts, the flight's own yaw stays. The offset
    // is kept for when messages return.
    if (_camera_manual_control_sub.get_last_active() < 0 || stamp == 0 || stamp + window < time_us()) {
        return;
    }
    if (_camera_yaw_capture) {
        _camera_yaw_capture = false;
        // With the camera at 1.0 and the setpoint at 0.4 the offset is 0.6, so the first result is
        // again 0.4; a camera turned to 1.2 then gives 0.6.
        _camera_yaw_offset = wrap_pi(_camera_manual_control.yaw - sp.yaw);
    }
    sp.yaw = wrap_pi(_camera_manual_control.yaw - _camera_yaw_offset);
}

void MulticopterModesModel::update_sp(const int64_t& now) {
    // Zeroed first, so fields a mode does not fill go out as zero. The setpoint's mode numbers are
    // not those of Mode: ACRO is 4 there and 1 here.
    msgs::autopilot::position_setpoint sp{};
    switch (_mode) {
        case NONE:
            sp.mode = 0;
            break;
        case MANUAL:
            sp.mode = 2;
            break;
        case ALTCTL:
            sp.mode = 3;
            break;
        case POSCTL:
            sp.mode = 4;
            break;
        case ACRO:
            sp.mode = 1;
            break;
        case DESCEND:
            _mission_executor.disarm_if_on_ground();
            sp.vel[2] = _mission_executor.get_land_speed();
            sp.yaw = _hold_yaw;
            sp.mode = 6;
            break;
        case LAND:
        case RTH:
        case MISSION:
            _mission_executor.update(sp);
            break;
        case FOLLOW_TARGET:
            _follower.update(sp, now);
            break;
        default:
            break;
    }
    msgs::ornet::camera_manual_control camera;
    // Read in all modes, so the latest message is at hand when steering begins.
    if (_camera_manual_control_sub.update(camera)) {
        _camera_manual_control = camera;
    }
    steer_by_camera(sp);
    // Taken after the mode's own code, which may have disarmed the vehicle; apply_mode() compares
    // against it to notice a new arming.
    _armed_at_last_setpoint = _commander->get_status().armed != 0;
    _position_setpoint_topic->publish(sp, now);
}

void MulticopterModesModel::start_mission(const msgs::ornet::mission_start& msg, const int64_t& now) {
    // A new start replaces the flight under way, which did not finish.
    _mission_executor.abandon();
    _mission_executor.close_mission();
    if (_mission_executor.open_mission(msg.hash, msg.start_item) != 0) {
        return;
    }
    if (select_mode(MISSION, now) != MISSION) {
        return;
    }
    // Set directly because apply_mode() would find MISSION entered with no flight running yet, and
    // would hold the position instead.
    _mode = MISSION;
    _mission_executor.start_mission();
    update_sp(now);
}

void MulticopterModesModel::start_following(const msgs::autopilot::tracking_status& tracking, const int64_t& now) {
    const msgs::autopilot::system_status& status = _commander->get_status();
    if (tracking.status != 1) {
        print_mode_reject(now, FOLLOW_TARGET, "Camera tracking is inactive");
        return;
    }
    if (status.valid_pos == 0) {
        print_mode_reject(now, FOLLOW_TARGET, "Invalid vehicle position");
        return;
    }
    if (status.valid_home == 0) {
        print_mode_reject(now, FOLLOW_TARGET, "Invalid home position");
        return;
    }
    const LatLonAlt& vehicle = _commander->get_position();
    // The height is taken from home, not from the terrain below: with home at 100 m, 119 m is
    // refused and 120 m accepted. Written as a negated >= so that a NaN altitude is refused too.
    if (!(vehicle.alt - _commander->get_home_position().alt >= 20.0f)) {
        print_mode_reject(now, FOLLOW_TARGET, "Low altitude above ground");
        return;
    }
    const LatLonAlt target{tracking.target_lat / RAD_TO_DEG, tracking.target_lon / RAD_TO_DEG, tracking.target_alt_el};
    // Must succeed before select_mode() below, which turns the request into POSCTL when the
    // follower has an error.
    if (_follower.init(target, vehicle) != 0) {
        status_text(SEVERITY_ERROR, "Follower: initialization failed");
        return;
    }
    status_text(SEVERITY_INFO, "Follower: initialized");
    _commander->reset_manual_control(now);
    apply_mode(select_mode(FOLLOW_TARGET, now), now);
    update_sp(now);
}

void MulticopterModesModel::take_spot_list() {
    msgs::ornet::emergency_landing_spot_list list;
    // Without a new message the list taken earlier stays in use; a new empty one clears it, and
    // the return goes home.
    if (!_spot_list_sub.update(list)) {
        return;
    }
    // The store holds 12 spots; a longer list is taken as its first 12.
    _spot_count = std::min<size_t>(list.spots.size(), MAX_SPOTS);
    for (size_t i = 0; i < _spot_count; ++i) {
        _spots[i] = list.spots[i];
    }
}

void MulticopterModesModel::init_rth() {
    // Checked first, so that a vehicle standing on the ground is disarmed rather than sent off on
    // a return.
    if (_mission_executor.disarm_if_resting_on_ground()) {
        status_text(SEVERITY_INFO, "RTH: already on ground, disarm");
        return;
    }
    take_spot_list();
    LatLonAlt target = _commander->get_home_position();
    float yaw = _commander->get_home_yaw();
    if (_spot_count == 0) {
        status_text(SEVERITY_INFO, "Init RTH: go to takeoff position");
    } else {
        const LatLonAlt& vehicle = _commander->get_position();
        size_t best = 0;
        float best_distance = 0.0f;
        for (size_t i = 0; i < _spot_count; ++i) {
            const double lat = _spots[i].lat * 1e-7 / RAD_TO_DEG;
            const double lon = _spots[i].lon * 1e-7 / RAD_TO_DEG;
            // Subtracted in double and narrowed afterwards: near 0.8 rad a float steps by about
            // 6e-8, which is some 0.4 m on the ground.
            const float dn = static_cast<float>(lat - vehicle.lat) * EARTH_RADIUS;
            // A degree of longitude shrinks with the cosine of the latitude. This flat
            // approximation is enough to rank spots by distance.
            const float de = static_cast<float>(lon - vehicle.lon) * static_cast<float>(std::cos(lat)) * EARTH_RADIUS;
            const float distance = std::sqrt(dn * dn + de * de);
            // The first spot sets the mark; of two equally near, the earlier in the list wins.
            if (i == 0 || distance < best_distance) {
                best = i;
                best_distance = distance;
            }
        }
        const msgs::ornet::emergency_landing_spot& spot = _spots[best];
        // Latitude and longitude come in 1e-7 degrees and altitude in millimetres: 474000000 is
        // 47.4 degrees or 0.827 rad, and 120000 is 120 m. The yaw below is in hundredths of a
        // degree, so 9000 becomes 1.571 rad.
        target = LatLonAlt{spot.lat * 1e-7 / RAD_TO_DEG, spot.lon * 1e-7 / RAD_TO_DEG, static_cast<float>(spot.alt_el) * 0.001f};
        yaw = spot.yaw * 0.01f / 57.29578f;
        status_textf(SEVERITY_INFO, "Init RTH: go to ELS id=%u lat=%.7f lon=%.7f alt_el=%.1f", spot.id,
                     spot.lat * 1e-7, spot.lon * 1e-7, static_cast<double>(target.alt));
    }
    _mission_executor.start_rth(target, yaw);
}

}  // namespace orvanta
