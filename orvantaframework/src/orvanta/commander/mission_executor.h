#pragma once

#include <cstdint>

#include "orvanta/containers/array_list.h"
#include "orvanta/mathlib/geodesy.h"
#include "orvanta/mission/mission_storage.h"
#include "orvanta/parameters/parameters.h"
#include "orvanta/topics/subscription.h"
#include "orvanta/trajectory/trajectory.h"
#include "orvanta/vehicle_topics/vehicle_topics.h"

namespace orvanta {

class Commander;

// Flies the automatic flights: a mission from a mission file, a landing where
// the vehicle is, and a return to a target with a landing there. Each builds
// a short list of waypoints for the trajectory, whose target becomes the
// position setpoint; mission items are fed into the list as earlier
// waypoints pass. Runs inside the commander's cycle, on its thread.
class MissionExecutor {
public:
    enum State : uint8_t { OPENED = 0, RUNNING = 1, FINISHED = 2, ERROR = 3 };
    // What the list being flown is: a mission's items, or a landing or a
    // return that the vehicle flies of itself (a mode, a failsafe).
    enum Flight : uint8_t { NO_FLIGHT = 0, MISSION_FLIGHT, LAND_FLIGHT, RTH_FLIGHT };
    static constexpr size_t MAX_WAYPOINTS = 16;

    struct Parameters {
        Parameter<float> acc_max{"MISN_ACC_MAX", 3.0f};
        Parameter<float> alt_init{"MISN_ALT_INIT", 10.0f};
        Parameter<float> v_spd{"MISN_V_SPD", 5.0f};
        Parameter<float> land_spd{"RTH_LAND_SPD", 1.0f};
        Parameter<float> rth_alt{"RTH_ALT", 30.0f};
        Parameter<float> land_alt{"RTH_LAND_ALT", 15.0f};
        Parameter<float> h_spd{"RTH_H_SPD", 10.0f};
        Parameter<float> auto_yaw_dist{"RTH_AUTO_YAW_DIST_M", 10.0f};
    };

    MissionExecutor();
    // Leaves the storage's read context free for the next reader.
    ~MissionExecutor();
    MissionExecutor(const MissionExecutor&) = delete;
    MissionExecutor& operator=(const MissionExecutor&) = delete;

    void set_commander(Commander* commander) { _commander = commander; }

    // Opens the mission `id` and skips `start_item` items: 0, or -1 after a
    // mission error.
    int open_mission(uint64_t id, int start_item);
    // Builds the list of the opened mission and starts flying it: 0 or -1.
    int start_mission();
    // Lands where the vehicle is; disarms at once when it is on the ground.
    void start_land();
    // Flies to `target`, at the return altitude, and lands there facing `yaw`.
    void start_rth(const LatLonAlt& target, float yaw);
    // Stops at the braking point without starting a flight: the state stays
    // as it is, so nothing counts as running.
    void hold_position();
    // Ends a running flight that the vehicle no longer follows (a mode
    // change, a failsafe, a lost estimate, a disarm, a new start): its
    // status says at once, with its own hash, that it did not finish, at the
    // item it was flying to (that item's commands and the later ones were
    // never carried out). Nothing when no flight runs.
    void abandon();
    // Advances a running flight, then writes the trajectory's target into
    // `sp` (mode 5, no feed-forward).
    void update(msgs::autopilot::position_setpoint& sp);
    void close_mission();
    bool disarm_if_on_ground();
    // The same, and also when the vehicle rests on the ground by its
    // measured height (resting_on_ground): for a return, which starts from
    // any mode.
    bool disarm_if_resting_on_ground();
    bool is_running() const { return state == RUNNING; }
    bool is_landing() const;
    bool is_on_ground() const;
    // The range finder's height above the ground at most GROUND_HEIGHT_M
    // and hardly a vertical speed. A hold mode that put the vehicle down
    // keeps its hover thrust, which the ground then carries, and the landing
    // detector goes on saying "in air".
    bool resting_on_ground() const;
    static constexpr float GROUND_HEIGHT_M = 0.25f;
    static constexpr float RESTING_SPEED_M_S = 0.3f;
    float get_land_speed() const { return _parameters.land_spd.get(); }
    void mission_start(float yaw);
    void reset();
    Parameters& parameters() { return _parameters; }

    Flight flight() const { return _flight; }
    const ArrayList<Waypoint>& waypoints() const { return _waypoints; }
    const Trajectory& trajectory() const { return _trajectory; }
    int64_t item_offset() const { return _item_offset; }

    uint64_t id = 0;
    int16_t curr_item = 0;
    uint8_t state = OPENED;

private:
    int64_t now() const;
    LatLonAlt position() const;
    const float* velocity() const;
    float heading() const;
    LatLonAlt braking_point() const;
    Waypoint hover_at(const LatLonAlt& p, float speed, float yaw, float radius) const;
    void add_start_point();
    int add_mission_waypoints();
    // Reads the next item; a last pass becomes a hover of radius 1 m, so that
    // the vehicle stops at the end.
    int read_item(Waypoint& wp);
    void start_trajectory(const int64_t& now);
    // Flies the list from its first entry: the trajectory, the first
    // "Next waypoint", state running and its status.
    void start_flight();
    void print_next_waypoint();
    void update_mission_status();
    void update_trajectory(const int64_t& now);
    // Touchdown on a land waypoint: says so, disarms and finishes.
    void landed(const int64_t& now);
    void mission_finish();
    void mission_error(const char* file, int line);
    void close_read();
    void publish_command(uint8_t code);

    Topic<msgs::autopilot::mission_status, topics::MISSION_STATUS_DEPTH, 0>* _mission_status_topic;
    MissionReadContext* _read = nullptr;
    char _id_text[17] = "0000000000000000";
    Flight _flight = NO_FLIGHT;
    ArrayListAlloc<Waypoint, MAX_WAYPOINTS> _waypoints;
    // Built before the parameters below, so TRAJ_ENABLE_MARKER comes first.
    Trajectory _trajectory;
    int64_t _item_offset = 0;
    Parameters _parameters;
    Commander* _commander = nullptr;
    Topic<msgs::autopilot::system_command, 4, 0>* _system_command_topic;
    Subscription<Topic<msgs::autopilot::position_control_state, 1, 0>> _position_control_state_sub;
    msgs::autopilot::position_control_state _position_control_state{};
};

}  // namespace orvanta
