/*
 * Flies a stored mission, a landing or a return as a list of waypoints: a trajectory runs along
 * the list, and its target becomes the position setpoint. A mission is opened first and then
 * started; items are read in file order as the list has room, so a long mission need not fit in
 * memory. Landings and returns close the mission file and build their own list. All three share
 * the list, the trajectory, the state and an offset that turns list indexes into item numbers.
 * Estimate, arming and time come from the commander, and progress goes out as the mission status.
 */
#include "orvanta/commander/mission_executor.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "orvanta/commander/commander.h"
#include "orvanta/status_text/status_text.h"
#include "orvanta/tasks/tasks.h"

namespace orvanta {

namespace {

// Metres. Latitudes and longitudes are radians on a sphere here, so 0.001 rad of latitude is 6371
// m.
constexpr double EARTH_RADIUS = 6371000.0;
constexpr double RAD_TO_DEG = 57.29577951308232;
// Marks a waypoint that asks for no heading. NaN is unequal even to itself, so a test for it needs
// isnan, not ==.
constexpr float NO_YAW = std::numeric_limits<float>::quiet_NaN();

// The source file's own name, for the mission error texts.
const char* base_name(const char* path) {
    const char* slash = std::strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

// North and east metres from `from` to `to`, east at the cosine of `lat`.
void horizontal_offset(const LatLonAlt& from, double to_lat, double to_lon, double lat, float& north, float& east) {
    // The Earth is taken as flat between the two points, which holds for short distances. At
    // latitude 60 degrees the cosine is 0.5, so 0.001 rad of longitude is about 3186 m east.
    north = static_cast<float>((to_lat - from.lat) * EARTH_RADIUS);
    east = static_cast<float>((to_lon - from.lon) * std::cos(lat) * EARTH_RADIUS);
}

}  // namespace

// A macro, so that __LINE__ is the line of the failing check and the error text tells the failures
// apart.
#define MISSION_ERROR() mission_error(base_name(__FILE__), __LINE__)

MissionExecutor::MissionExecutor()
    : _mission_status_topic(topics::mission_status()),
      _trajectory(&_waypoints),
      _system_command_topic(topics::system_command()),
      _position_control_state_sub(topics::position_control_state()) {}

MissionExecutor::~MissionExecutor() { close_read(); }

// The mission runs on the time of the estimate it flies by, not on the
// machine's: a flight stack that answers samples behind the clock (a
// simulator making up the steps a stopped or starved process missed) then
// meets the target and the waits where they were at the time of its
// samples, instead of a target that ran on ahead of the vehicle. Before the
// first estimate, the machine's time.
int64_t MissionExecutor::now() const {
    // Zero covers both cases without an estimate: no commander set, and a commander that has
    // received none yet.
    const int64_t estimated = _commander != nullptr ? _commander->get_attitude_position_time() : 0;
    return estimated > 0 ? estimated : time_us();
}

LatLonAlt MissionExecutor::position() const { return _commander->get_position(); }

const float* MissionExecutor::velocity() const { return _commander->get_velocity(); }

float MissionExecutor::heading() const { return yaw_of(_commander->get_attitude_q()); }

bool MissionExecutor::is_on_ground() const { return _commander->get_attitude_position().landed_state == 1; }

bool MissionExecutor::is_landing() const {
    const size_t c = _trajectory.get_current_waypoint();
    // After the last waypoint the trajectory's index equals the list's size, so the bound is
    // checked before the list is read.
    return is_running() && c < _waypoints.size && _waypoints[c].type == Waypoint::LAND;
}

// Where the vehicle would come to rest if it braked now at acc_max. Flights that begin in the air
// start here, since a target at the present position would be overshot and flown back to.
LatLonAlt MissionExecutor::braking_point() const {
    const LatLonAlt p = position();
    const float* v = velocity();
    const float speed = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    const float acc = _parameters.acc_max.get();
    // Without a usable deceleration the vehicle stops where it is.
    const float t = acc > 0.0f && std::isfinite(speed) ? 0.5f * speed / acc : 0.0f;
    LatLonAlt b;
    // Stopping distance is v * v / (2 * acc), so each velocity component is multiplied by speed /
    // (2 * acc). At 10 m/s north and 5 m/s2, t is 1 s and the point lies 10 m ahead.
    b.lat = p.lat + static_cast<double>(v[0] * t) / EARTH_RADIUS;
    b.lon = p.lon + static_cast<double>(v[1] * t) / (std::cos(b.lat) * EARTH_RADIUS);
    // The velocity points down and the altitude up, hence the minus: a descent puts the point
    // lower.
    b.alt = p.alt - v[2] * t;
    return b;
}

Waypoint MissionExecutor::hover_at(const LatLonAlt& p, float speed, float yaw, float radius) const {
    Waypoint wp{};
    wp.lat = p.lat;
    wp.lon = p.lon;
    wp.alt = p.alt;
    wp.speed = speed;
    wp.yaw = yaw;
    wp.radius = radius;
    wp.wait = 0;
    wp.type = Waypoint::HOVER;
    return wp;
}

void MissionExecutor::add_start_point() { _waypoints.push_back(hover_at(braking_point(), 0.0f, NO_YAW, 1.0f)); }

// The reader belongs to the mission storage and is handed back there. Clearing the pointer makes
// repeated calls harmless, and a null pointer tells update_trajectory that there are no more items
// to load.
void MissionExecutor::close_read() {
    if (_read != nullptr) {
        mission_storage()->close_read(_read);
        _read = nullptr;
    }
}

void MissionExecutor::close_mission() { close_read(); }

bool MissionExecutor::disarm_if_on_ground() {
    if (!is_on_ground()) {
        return false;
    }
    _commander->set_armed(false, 0, now());
    return true;
}

// A second sign of standing on the ground, from height and vertical speed, for when the landed
// state does not say so. Without a valid height the answer is false. The speed limit keeps a
// vehicle that is low but still climbing or sinking from being disarmed.
bool MissionExecutor::resting_on_ground() const {
    const msgs::autopilot::attitude_position& a = _commander->get_attitude_position();
    return a.valid_alt_ground != 0 && a.alt_ground <= GROUND_HEIGHT_M && std::fabs(a.vel[2]) < RESTING_SPEED_M_S;
}

bool MissionExecutor::disarm_if_resting_on_ground() {
    if (!is_on_ground() && !resting_on_ground()) {
        return false;
    }
    _commander->set_armed(false, 0, now());
    return true;
}

void MissionExecutor::update_mission_status() {
    msgs::autopilot::mission_status status;
    // A landing or a return is no mission: the status of one flown after a
    // mission was given up names no mission, so that its landing is not
    // taken for that mission's end.
    status.hash = _flight == LAND_FLIGHT || _flight == RTH_FLIGHT ? 0 : id;
    status.curr_item = curr_item;
    status.state = state;
    // Stamped with the mission's time, so that the status and the estimate
    // it was decided on share one time line in the flight log.
    _mission_status_topic->publish(status, now());
}

void MissionExecutor::print_next_waypoint() {
    const size_t c = _trajectory.get_current_waypoint();
    // The offset is the item number of list index 0 and is negative while transition waypoints
    // precede item 0. With an offset of -2, indexes 0, 1 and 2 are items -2, -1 and 0.
    curr_item = static_cast<int16_t>(_item_offset + static_cast<int64_t>(c));
    if (c >= _waypoints.size) {
        return;
    }
    const Waypoint& wp = _waypoints[c];
    status_textf(SEVERITY_INFO, "Next waypoint: %i, type %i, alt %.2f, yaw %f", static_cast<int>(curr_item),
                 static_cast<int>(wp.type), static_cast<double>(wp.alt), static_cast<double>(wp.yaw));
}

// The list must not be empty: the trajectory begins at its first waypoint, with the vehicle's
// present heading.
void MissionExecutor::start_trajectory(const int64_t& t) {
    const Waypoint& first = _waypoints[0];
    _trajectory.init(t, LatLonAlt{first.lat, first.lon, first.alt}, heading());
}

void MissionExecutor::start_flight() {
    start_trajectory(now());
    // Sets curr_item, so it comes before the status that reports it.
    print_next_waypoint();
    state = RUNNING;
    update_mission_status();
}

int MissionExecutor::read_item(Waypoint& wp) {
    if (_read == nullptr || _read->get_next(wp) != 0) {
        return -1;
    }
    // A mission must end at a point where the vehicle can stay, so a last item that would only be
    // passed becomes a hover. has_next is asked after the read, when it tells whether this item
    // was the last.
    if (!_read->has_next() && wp.type == Waypoint::PASS) {
        wp.type = Waypoint::HOVER;
        wp.radius = 1.0f;
    }
    return 0;
}

// Fills the list up to MAX_WAYPOINTS and is called again after each waypoint reached, once old
// ones are discarded. Having nothing left to read is a success; -1 means an item that should be
// there could not be read.
int MissionExecutor::add_mission_waypoints() {
    while (_read != nullptr && _read->is_open() && _read->has_next() && _waypoints.size < MAX_WAYPOINTS) {
        Waypoint wp;
        if (read_item(wp) != 0) {
            return -1;
        }
        _waypoints.push_back(wp);
    }
    return 0;
}

int MissionExecutor::open_mission(uint64_t mission_id, int start_item) {
    // The id is taken before anything can fail, so that an error names the
    // mission that was asked for.
    id = mission_id;
    char text[17];
    Slice<char> out{text, 0, sizeof(text)};
    format_hash(mission_id, out);
    std::memcpy(_id_text, text, sizeof(_id_text));
    // Ends the text whatever format_hash wrote, since the log lines print it with %s.
    _id_text[sizeof(_id_text) - 1] = '\0';

    close_read();
    _read = mission_storage()->open_read(mission_id);
    if (_read == nullptr) {
        MISSION_ERROR();
        return -1;
    }
    // Items are read in order, so earlier ones are read and dropped: a start item of 3 drops 0, 1
    // and 2. A mission too short for that is an error.
    for (int i = 0; i < start_item; ++i) {
        Waypoint skipped;
        if (_read->get_next(skipped) != 0) {
            MISSION_ERROR();
            return -1;
        }
    }
    state = OPENED;
    curr_item = static_cast<int16_t>(start_item);
    _item_offset = start_item;
    return 0;
}

// Needs a successful open_mission before it, for the reader and the item offset. Transition
// waypoints are put before the first item to bring the vehicle to it from its present situation.
int MissionExecutor::start_mission() {
    _waypoints.reset();
    _flight = MISSION_FLIGHT;
    Waypoint first;
    if (_read == nullptr || read_item(first) != 0) {
        MISSION_ERROR();
        return -1;
    }
    status_textf(SEVERITY_INFO, "Mission %s: started", _id_text);

    const LatLonAlt p = position();
    size_t transitions = 0;
    // From the ground the vehicle first climbs straight up by alt_init. The climb is a PASS, so
    // the flight goes on to the first item without a stop.
    if (is_on_ground()) {
        _waypoints.push_back(hover_at(p, 0.0f, NO_YAW, 1.0f));
        Waypoint climb = hover_at(LatLonAlt{p.lat, p.lon, p.alt + _parameters.alt_init.get()},
                                  _parameters.v_spd.get(), NO_YAW, 2.0f);
        climb.type = Waypoint::PASS;
        _waypoints.push_back(climb);
        transitions = 2;
    } else if (first.type == Waypoint::LAND) {
        // A mission that begins with a landing goes over the landing place at the present altitude
        // first, so that the descent is vertical and not a slant from here.
        _waypoints.push_back(hover_at(LatLonAlt{first.lat, first.lon, p.alt}, first.speed, NO_YAW, 1.0f));
        transitions = 1;
    } else {
        add_start_point();
        transitions = 1;
    }
    // Moves the transitions before the start item: starting at item 0 from the ground gives -2,
    // and list index 2 is item 0 again.
    _item_offset -= static_cast<int64_t>(transitions);
    _waypoints.push_back(first);
    if (add_mission_waypoints() != 0) {
        status_text(SEVERITY_ERROR, "ERROR reading mission, stop");
        MISSION_ERROR();
        return -1;
    }
    start_flight();
    return 0;
}

void MissionExecutor::start_land() {
    close_read();
    const LatLonAlt b = braking_point();
    const float yaw = heading();
    _waypoints.reset();
    if (is_on_ground()) {
        _commander->set_armed(false, 0, now());
        return;
    }
    _waypoints.push_back(hover_at(b, 0.0f, NO_YAW, 1.0f));
    // The target lies 10 m below the braking point only to keep the vehicle sinking. Touchdown
    // ends the landing, not arrival at this point.
    Waypoint land = hover_at(LatLonAlt{b.lat, b.lon, b.alt - 10.0f}, _parameters.land_spd.get(), yaw, 1.0f);
    land.type = Waypoint::LAND;
    _waypoints.push_back(land);
    _item_offset = -1;
    _flight = LAND_FLIGHT;
    start_flight();
}

void MissionExecutor::start_rth(const LatLonAlt& target, float yaw) {
    close_read();
    _waypoints.reset();
    add_start_point();
    const Waypoint b = _waypoints[0];
    const Parameters& p = _parameters;
    float north = 0.0f;
    float east = 0.0f;
    horizontal_offset(LatLonAlt{b.lat, b.lon, b.alt}, target.lat, target.lon, target.lat, north, east);
    const float d = std::sqrt(north * north + east * east);
    const float return_alt = target.alt + p.rth_alt.get();

    // Close to the target the separate climb is left out: with rth_alt at 30 m it takes more than
    // 9 m of distance. The next waypoint is at the return altitude either way, so a lower vehicle
    // then rises on the way.
    if (return_alt > b.alt && d > 0.3f * p.rth_alt.get()) {
        Waypoint climb = hover_at(LatLonAlt{b.lat, b.lon, return_alt}, p.v_spd.get(), NO_YAW, 2.0f);
        climb.type = Waypoint::PASS;
        _waypoints.push_back(climb);
        status_text(SEVERITY_INFO, "RTH: started, climb to RTH altitude");
    } else {
        status_text(SEVERITY_INFO, "RTH: started, no climbing");
    }

    // The fastest speed along the way back that keeps within the vertical
    // and the horizontal limit in proportion.
    const Waypoint& last = _waypoints[_waypoints.size - 1];
    horizontal_offset(LatLonAlt{last.lat, last.lon, last.alt}, target.lat, target.lon, target.lat, north, east);
    const float down = last.alt - return_alt;
    // Times needed at each limit, scaled to a unit vector. With limits of 3 and 10 m/s, 30 m down
    // and 100 m across give 10 and 10, then 0.707 each, so 2.1 and 7.1 m/s, together about 7.4
    // m/s.
    float z = down / p.v_spd.get();
    float h = std::sqrt(north * north + east * east) / p.h_spd.get();
    const float f = z * z + h * h;
    if (f > 0.0f) {
        const float scale = 1.0f / std::sqrt(f);
        z *= scale;
        h *= scale;
    }
    const float speed = std::sqrt((p.v_spd.get() * z) * (p.v_spd.get() * z) + (p.h_spd.get() * h) * (p.h_spd.get() * h));

    // The return ends in three steps over the target: a wait at the return altitude, a descent to
    // land_alt, then the slow landing. Within auto_yaw_dist the present heading is kept.
    Waypoint above = hover_at(LatLonAlt{target.lat, target.lon, return_alt}, speed,
                              p.auto_yaw_dist.get() > d ? heading() : NO_YAW, 1.0f);
    above.wait = 1000000;
    _waypoints.push_back(above);
    _waypoints.push_back(
        hover_at(LatLonAlt{target.lat, target.lon, target.alt + p.land_alt.get()}, p.v_spd.get(), yaw, 1.0f));
    Waypoint land = hover_at(target, p.land_spd.get(), yaw, 0.0f);
    land.type = Waypoint::LAND;
    _waypoints.push_back(land);
    _item_offset = -1;
    _flight = RTH_FLIGHT;
    start_flight();
}

// Leaves the state and the item number alone; mission_error sets the state after it.
void MissionExecutor::hold_position() {
    _waypoints.reset();
    _waypoints.push_back(hover_at(braking_point(), 0.0f, heading(), 1.0f));
    start_trajectory(now());
}

void MissionExecutor::abandon() {
    if (!is_running()) {
        return;
    }
    if (_flight == MISSION_FLIGHT) {
        status_textf(SEVERITY_WARNING, "Mission %s abandoned at item %i", _id_text, static_cast<int>(curr_item));
    }
    close_read();
    state = ERROR;
    update_mission_status();
}

void MissionExecutor::mission_start(float yaw) {
    if (_waypoints.empty()) {
        return;
    }
    const Waypoint& first = _waypoints[0];
    _trajectory.init(now(), LatLonAlt{first.lat, first.lon, first.alt}, yaw);
    state = RUNNING;
    update_mission_status();
}

void MissionExecutor::reset() {
    _waypoints.reset();
    _flight = NO_FLIGHT;
    id = 0;
    curr_item = 0;
    state = OPENED;
    _item_offset = 0;
    update_mission_status();
}

void MissionExecutor::publish_command(uint8_t code) {
    // Arming and mode changes stay with the pilot and the ground: a mission
    // file must not be able to stop the motors in flight.
    if (code == 3 || code == 4) {
        status_textf(SEVERITY_WARNING, "Waypoint command %i not executed", static_cast<int>(code));
        return;
    }
    msgs::autopilot::system_command cmd;
    cmd.param0 = 0;
    cmd.param1 = 0;
    cmd.command = code;
    _system_command_topic->publish(cmd);
}

// Only a mission's last item done is that mission finished.
void MissionExecutor::mission_finish() {
    if (_flight == MISSION_FLIGHT) {
        status_textf(SEVERITY_INFO, "Mission %s finished", _id_text);
    }
    close_read();
    state = FINISHED;
    update_mission_status();
}

void MissionExecutor::mission_error(const char* file, int line) {
    const int64_t t = now();
    if (is_on_ground()) {
        _commander->set_armed(false, 0, t);
        status_textf(SEVERITY_INFO, "Mission %s error, disarm. File %s line %d", _id_text, file, line);
    } else {
        status_textf(SEVERITY_INFO, "Mission %s error, hover. File %s line %d", _id_text, file, line);
        // Replaces the waypoints, so nothing of the failed flight is left to fly.
        hold_position();
    }
    close_read();
    // The error is the mission's, whatever flight it ended.
    _flight = MISSION_FLIGHT;
    state = ERROR;
    update_mission_status();
}

void MissionExecutor::update_trajectory(const int64_t& t) {
    msgs::autopilot::position_control_state pcs;
    if (_position_control_state_sub.update(pcs)) {
        _position_control_state = pcs;
    }
    const LatLonAlt p = position();
    _trajectory.update(t, p, _position_control_state.limited != 0);

    // Checked before is_reached, because the landing target may lie below the ground and never be
    // reached.
    if (is_landing() && is_on_ground()) {
        landed(t);
        return;
    }
    if (!_trajectory.is_reached(t, p, velocity())) {
        return;
    }
    const Waypoint reached = _waypoints[_trajectory.get_current_waypoint()];
    for (uint8_t code : reached.commands) {
        if (code != 0) {
            publish_command(code);
        }
    }
    if (curr_item < 0) {
        status_textf(SEVERITY_INFO, "Transition waypoint reached: %i", static_cast<int>(curr_item));
    } else {
        status_textf(SEVERITY_INFO, "Waypoint reached: %i", static_cast<int>(curr_item));
    }
    _trajectory.switch_to_next();

    if (_trajectory.get_current_waypoint() >= _waypoints.size) {
        mission_finish();
        return;
    }
    print_next_waypoint();
    // Keeps item numbers steady when waypoints are dropped from the list: item 5 at index 2 with
    // offset 3 becomes index 1 with offset 4. It also makes the room that the refill below needs.
    _item_offset += static_cast<int64_t>(_trajectory.discard_tail());
    update_mission_status();
    if (_read != nullptr && add_mission_waypoints() != 0) {
        MISSION_ERROR();
    }
}

// Touchdown on a LAND waypoint ends the flight, even if the mission has items after it.
void MissionExecutor::landed(const int64_t& t) {
    _trajectory.switch_to_next();
    // A landing or a return (a failsafe's too) that touched down says so in
    // its own words: the mission it may have replaced did not finish.
    if (_flight == MISSION_FLIGHT) {
        status_textf(SEVERITY_INFO, "Mission %s finished (landed)", _id_text);
    } else if (_flight == RTH_FLIGHT) {
        status_text(SEVERITY_INFO, "RTH: landed");
    } else {
        status_text(SEVERITY_INFO, "LAND: landed");
    }
    _commander->set_armed(false, 0, t);
    mission_finish();
}

void MissionExecutor::update(msgs::autopilot::position_setpoint& sp) {
    if (is_running()) {
        update_trajectory(now());
    }
    // Written in every state, so after a finish or an error the setpoint still carries the
    // trajectory's last target. The angles go out in degrees.
    const LatLonAlt& target = _trajectory.get_target();
    sp.lat = target.lat * RAD_TO_DEG;
    sp.lon = target.lon * RAD_TO_DEG;
    sp.alt_el = target.alt;
    sp.vel[0] = 0.0f;
    sp.vel[1] = 0.0f;
    sp.vel[2] = 0.0f;
    sp.yaw = _trajectory.get_yaw_sp();
    sp.mode = 5;
}

}  // namespace orvanta
