#pragma once

#include <array>
#include <cstdint>

#include <Eigen/Geometry>

#include "orvanta/commander/error_detector.h"
#include "orvanta/commander/multicopter_modes_model.h"
#include "orvanta/commander/stick_action.h"
#include "orvanta/containers/array_list.h"
#include "orvanta/drivers/sensors_register.h"
#include "orvanta/event_notificator/event_notificator.h"
#include "orvanta/framework_topics/framework_topics.h"
#include "orvanta/mathlib/geodesy.h"
#include "orvanta/parameters/parameters.h"
#include "orvanta/sensor_calibration/sensor_calibration.h"
#include "orvanta/tasks/tasks.h"
#include "orvanta/topics/subscription.h"
#include "orvanta/vehicle_topics/command_verdicts.h"
#include "orvanta/vehicle_topics/vehicle_topics.h"

namespace orvanta {

// The heading of an attitude quaternion, radians.
float yaw_of(const Eigen::Quaternionf& q);

// The system commands the commander acts on; the others are other readers'.
constexpr std::array<uint8_t, 6> COMMANDER_COMMANDS = {1, 2, 3, 4, 13, 15};
constexpr bool is_commander_command(uint8_t command) {
    for (const uint8_t own : COMMANDER_COMMANDS) {
        if (own == command) {
            return true;
        }
    }
    return false;
}

// The vehicle's supervisor: arming, the flight mode, the failsafes, sensor
// calibrations and the parameters file. It reads the ground's commands and
// missions, the estimate, the pilot's sticks, the battery and the tracker,
// and publishes SYSTEM_STATUS. The modes model (with the mission executor
// and the follower) runs inside its cycle.
class Commander : public Task<4096> {
public:
    static constexpr const char* NAME = "commander";
    static constexpr size_t MAX_ERROR_DETECTORS = 4;
    static constexpr size_t STICK_ACTIONS = 6;
    // The stick gestures, in the order they are evaluated.
    enum StickGesture : size_t {
        GESTURE_ARM,
        GESTURE_DISARM,
        GESTURE_GYRO_CALIBRATION,
        GESTURE_ACCEL_CALIBRATION,
        GESTURE_MAG_CALIBRATION,
        GESTURE_ESC_CALIBRATION,
    };
    static constexpr int64_t STATUS_PERIOD_US = 500000;
    static constexpr int64_t AUTOSAVE_DELAY_US = 3000000;
    static constexpr int64_t RPM_CHECK_DELAY_US = 3000000;
    static constexpr int64_t CYCLE_US = 10000;

    // Registered before main runs, so it is the first of the program's
    // parameters; the vehicle-info sender reads it.
    static Parameter<int32_t> param_vehicle_type;

    struct Parameters {
        Parameter<int32_t> param_autosave{"SYS_PARAM_ASAVE", 1};
        Parameter<float> manual_timeout{"FS_MANUAL_TO", 2.0f};
        Parameter<float> rth_timeout{"FS_RTH_TO", 30.0f};
        Parameter<float> rpm_check_min{"RPM_CHECK_MIN", 0.0f};
        Parameter<float> rpm_check_max{"RPM_CHECK_MAX", 0.0f};
        Parameter<double> marker_lat{"COM_MARKER_LAT", 0.0};
        Parameter<double> marker_lon{"COM_MARKER_LON", 0.0};
        Parameter<double> marker_alt{"COM_MARKER_ALT", 0.0};
    };

    Commander();
    ~Commander() override;

    // Cycles every CYCLE_US of time_us's clock until the running flag clears.
    void run() override;
    // One cycle at `now`: commands, inputs, errors, calibration, failsafes
    // and modes, gestures, notificator, status, autosave.
    void run_cycle(const int64_t& now);

    // False when MAX_ERROR_DETECTORS are registered already.
    bool add_error_detector(ErrorDetector& detector);
    void set_armed(bool armed, int flight_id, const int64_t& now);
    void notify_event(EventNotificator::Event event);
    void update_notificator(const int64_t& now);
    void reset_manual_control(const int64_t& now);

    void set_home_position();
    void update_parameters() {}
    void parameters_load();
    void parameters_save();
    void parameters_clear();
    void parameters_reset();

    void start_sensor_calibration(drivers::SensorType type, int8_t sensor_id, const int64_t& now);
    void handle_stick_actions(const int64_t& now);
    static const char* get_sensor_type_str(drivers::SensorType type);

    const msgs::autopilot::system_status& get_status() const { return _status; }
    const msgs::autopilot::manual_control& get_manual_control() const { return _manual_control; }
    const msgs::autopilot::attitude_position& get_attitude_position() const { return _attitude_position; }
    // The time stamp of that estimate (the time of the samples it was made
    // from), 0 before the first.
    int64_t get_attitude_position_time() const { return _attitude_position_time; }
    Eigen::Quaternionf get_attitude_q() const;
    const LatLonAlt& get_position() const { return _position; }
    const LatLonAlt& get_home_position() const { return _home_position; }
    // North, east, down in m/s.
    const float* get_velocity() const { return _velocity; }
    float get_home_yaw() const { return _home_yaw; }
    Parameters& parameters() { return _parameters; }
    MulticopterModesModel& multicopterModesModel() { return _modes_model; }
    const EventNotificator& notificator() const { return _notificator; }
    bool parameters_load_failed() const { return _parameters_load_failed; }
    StickAction& stick_action(size_t i) { return _stick_actions[i]; }

private:
    void handle_commands(const int64_t& now);
    // What it did, as a CommandVerdict result.
    uint8_t handle_command(const msgs::autopilot::system_command& cmd, const int64_t& now);
    void update_subscriptions(const int64_t& now);
    void update_manual_control(const int64_t& now);
    void update_attitude_position();
    void update_clock();
    void update_errors(const int64_t& now);
    void check_rpm(const int64_t& now);
    void apply_failsafes(const int64_t& now);
    void publish_status(const int64_t& now);
    void autosave(const int64_t& now);
    // "save parameters", then the save with its event.
    void save_parameters_now();
    void update_sensor_calibration(const int64_t& now);
    void start_esc_calibration(const int64_t& now);
    void update_esc_calibration(const int64_t& now);

    Subscription<Topic<msgs::autopilot::system_command, 4, 0>> _system_command_sub;
    Subscription<Topic<msgs::ornet::mission_start, 1, 0>> _mission_start_sub;
    Subscription<Topic<msgs::autopilot::parameters_update, 1, 0>> _parameters_update_sub;
    Subscription<Topic<msgs::autopilot::attitude_position, 1, 0>> _attitude_position_sub;
    Subscription<Topic<msgs::autopilot::battery_data, 1, 0>> _battery_data_sub;
    Subscription<Topic<msgs::autopilot::rpm_report, 1, 0>> _rpm_report_sub;
    Subscription<Topic<msgs::autopilot::tracking_status, 1, 0>> _tracking_status_sub;
    Subscription<TopicsGroup<msgs::autopilot::manual_control, 1, 0>> _manual_control_sub;
    Subscription<TopicsGroup<msgs::autopilot::gnss_report, 1, 0>> _gnss_report_sub;
    // Reads every member of GYRO_REPORT, ACCEL_REPORT and MAG_REPORT during a
    // calibration.
    SensorCalibration _calibration;
    Topic<msgs::autopilot::system_status, 1, 0>* _system_status_topic;
    Topic<msgs::autopilot::position_setpoint, 1, 0>* _position_setpoint_topic;
    Topic<msgs::autopilot::actuator_controls, 1, 0>* _actuator_controls_topic;
    Topic<msgs::autopilot::marker_definitions, 1, 0>* _marker_definitions_topic;

    msgs::autopilot::manual_control _manual_control{};
    msgs::autopilot::attitude_position _attitude_position{};
    int64_t _attitude_position_time = 0;
    msgs::autopilot::battery_data _battery_data{};
    msgs::autopilot::tracking_status _tracking_status{};
    msgs::autopilot::system_status _status{};

    LatLonAlt _home_position;
    float _home_yaw = 0.0f;
    LatLonAlt _position;
    float _velocity[3] = {};

    int64_t _last_status_time = 0;
    int64_t _last_manual_control_time = 0;
    int64_t _last_command_time = 0;
    int64_t _parameters_change_time = 0;
    int64_t _arming_time = 0;

    bool _status_changed = true;
    bool _parameters_load_failed = false;
    bool _clock_set = false;
    bool _esc_calibration = false;
    uint8_t _last_landed_state = 0;

    StickAction _stick_actions[STICK_ACTIONS];
    ArrayListAlloc<ErrorDetector*, MAX_ERROR_DETECTORS> _error_detectors;
    EventNotificator _notificator;

    Parameters _parameters;
    MulticopterModesModel _modes_model;
    // Its commands, whose verdicts the ground's answers wait for.
    CommandReader _command_reader{COMMANDER_COMMANDS};
};

}  // namespace orvanta
