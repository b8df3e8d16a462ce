/*
 * Holds the single instance behind each of the vehicle's topic and topic-group accessors, so that
 * code which publishes and code which reads meet at the same object without passing pointers
 * around. A topic's template arguments are its message type, the number of messages kept and the
 * bytes reserved for a variable-length part; its constructor takes the name. A group's constructor
 * also takes a freshness window in microseconds. No accessor calls another, so they may be first
 * called in any order. The pointer returned is never null and belongs to this code: callers may
 * keep it but must not delete it.
 */
#include "orvanta/vehicle_topics/vehicle_topics.h"

namespace orvanta::topics {

Topic<msgs::autopilot::attitude_position, 1, 0>* attitude_position() {
    // C++ runs this initialization once, even when several threads arrive together: the others
    // wait until the constructor has finished. The name is a string literal, so it lives as long
    // as the program.
    static Topic<msgs::autopilot::attitude_position, 1, 0> topic("ATTITUDE_POSITION");
    return &topic;
}

Topic<msgs::autopilot::actuator_controls, 1, 0>* actuator_controls() {
    // The template arguments here must equal those of the return type: a different depth or
    // reserve makes another class, whose address does not convert, so the build stops.
    static Topic<msgs::autopilot::actuator_controls, 1, 0> topic("ACTUATOR_CONTROLS");
    return &topic;
}

Topic<msgs::autopilot::actuator_outputs, 1, 0>* actuator_outputs() {
    static Topic<msgs::autopilot::actuator_outputs, 1, 0> topic("ACTUATOR_OUTPUTS");
    return &topic;
}

Topic<msgs::autopilot::attitude_setpoint, 1, 0>* attitude_setpoint() {
    static Topic<msgs::autopilot::attitude_setpoint, 1, 0> topic("ATTITUDE_SETPOINT");
    return &topic;
}

Topic<msgs::autopilot::attitude_control_state, 1, 0>* attitude_control_state() {
    static Topic<msgs::autopilot::attitude_control_state, 1, 0> topic("ATTITUDE_CONTROL_STATE");
    return &topic;
}

Topic<msgs::autopilot::position_control_state, 1, 0>* position_control_state() {
    static Topic<msgs::autopilot::position_control_state, 1, 0> topic("POSITION_CONTROL_STATE");
    return &topic;
}

Topic<msgs::autopilot::position_setpoint, 1, 0>* position_setpoint() {
    static Topic<msgs::autopilot::position_setpoint, 1, 0> topic("POSITION_SETPOINT");
    return &topic;
}

Topic<msgs::autopilot::marker, 1, 0>* marker() {
    static Topic<msgs::autopilot::marker, 1, 0> topic("MARKER");
    return &topic;
}

Topic<msgs::autopilot::marker_definitions, 1, 0>* marker_definitions() {
    static Topic<msgs::autopilot::marker_definitions, 1, 0> topic("MARKER_DEFINITIONS");
    return &topic;
}

Topic<msgs::autopilot::marker_debug, 1, 0>* marker_debug() {
    static Topic<msgs::autopilot::marker_debug, 1, 0> topic("MARKER_DEBUG");
    return &topic;
}

Topic<msgs::ornet::mission_start, 1, 0>* mission_start() {
    // The message type comes from the ornet set, unlike its neighbours here, which use the
    // autopilot set.
    static Topic<msgs::ornet::mission_start, 1, 0> topic("MISSION_START");
    return &topic;
}

Topic<msgs::autopilot::mission_status, MISSION_STATUS_DEPTH, 0>* mission_status() {
    // The depth comes from the header's constant, so declaration and definition change together.
    // With 16 kept, a reader that falls behind by two states from one cycle can still find both; a
    // depth of 1 would leave just the second.
    static Topic<msgs::autopilot::mission_status, MISSION_STATUS_DEPTH, 0> topic("MISSION_STATUS");
    return &topic;
}

Topic<msgs::autopilot::follow_status, 1, 0>* follow_status() {
    static Topic<msgs::autopilot::follow_status, 1, 0> topic("FOLLOW_STATUS");
    return &topic;
}

Topic<msgs::autopilot::tracking_status, 1, 0>* tracking_status() {
    static Topic<msgs::autopilot::tracking_status, 1, 0> topic("TRACKING_STATUS");
    return &topic;
}

Topic<msgs::ornet::emergency_landing_spot_list, 1, 256>* emergency_landing_spot_list() {
    // 14 spots of 18 bytes take 252 of the 256 bytes; a fifteenth would need 270. A longer list
    // needs a larger reserve both here and in the header.
    static Topic<msgs::ornet::emergency_landing_spot_list, 1, 256> topic("EMERGENCY_LANDING_SPOT_LIST");
    return &topic;
}

Topic<msgs::autopilot::battery_data, 1, 0>* battery_data() {
    static Topic<msgs::autopilot::battery_data, 1, 0> topic("BATTERY_DATA");
    return &topic;
}

Topic<msgs::autopilot::rpm_report, 1, 0>* rpm_report() {
    static Topic<msgs::autopilot::rpm_report, 1, 0> topic("RPM_REPORT");
    return &topic;
}

Topic<msgs::autopilot::led_control, 6, 0>* led_control() {
    // With a depth of 1, commands for several LEDs issued in a row would replace one another
    // before a reader saw them. Six are kept, so a seventh unread command displaces the oldest.
    static Topic<msgs::autopilot::led_control, 6, 0> topic("LED_CONTROL");
    return &topic;
}

Topic<msgs::autopilot::buzzer_control, 1, 0>* buzzer_control() {
    static Topic<msgs::autopilot::buzzer_control, 1, 0> topic("BUZZER_CONTROL");
    return &topic;
}

Topic<msgs::autopilot::marker_def, 1, 0>* marker_def() {
    static Topic<msgs::autopilot::marker_def, 1, 0> topic("MARKER_DEF");
    return &topic;
}

Topic<msgs::autopilot::rc_channels, 1, 0>* rc_channels() {
    static Topic<msgs::autopilot::rc_channels, 1, 0> topic("RC_CHANNELS");
    return &topic;
}

Topic<msgs::autopilot::mc_debug, 1, 0>* mc_debug() {
    static Topic<msgs::autopilot::mc_debug, 1, 0> topic("MC_DEBUG");
    return &topic;
}

Topic<msgs::autopilot::camera_control, 1, 0>* camera_control() {
    static Topic<msgs::autopilot::camera_control, 1, 0> topic("CAMERA_CONTROL");
    return &topic;
}

Topic<msgs::autopilot::gimbal_camera_status, 1, 0>* gimbal_camera_status() {
    static Topic<msgs::autopilot::gimbal_camera_status, 1, 0> topic("GIMBAL_CAMERA_STATUS");
    return &topic;
}

Topic<msgs::autopilot::data_vector, 1, 512>* gimbal_data_vector() {
    // The message type is the general data_vector; the gimbal appears just in the accessor's and
    // the topic's names. Another stream of the same type would need its own accessor and name.
    static Topic<msgs::autopilot::data_vector, 1, 512> topic("GIMBAL_DATA_VECTOR");
    return &topic;
}

Topic<msgs::autopilot::payload_status, 1, 0>* payload_status() {
    static Topic<msgs::autopilot::payload_status, 1, 0> topic("PAYLOAD_STATUS");
    return &topic;
}

Topic<msgs::vorlan::camera_set_stream, 1, 64>* camera_set_stream() {
    static Topic<msgs::vorlan::camera_set_stream, 1, 64> topic("CAMERA_SET_STREAM");
    return &topic;
}

Topic<msgs::ornet::vehicle_video_state, 1, 64>* vehicle_video_state() {
    // 21 states of 3 bytes take 63 of the 64 bytes; one more would need 66.
    static Topic<msgs::ornet::vehicle_video_state, 1, 64> topic("VEHICLE_VIDEO_STATE");
    return &topic;
}

Topic<msgs::vorlan::network_status, 1, 512>* network_status() {
    // Interfaces and addresses share this one reserve, so more of the one leaves less room for the
    // other.
    static Topic<msgs::vorlan::network_status, 1, 512> topic("NETWORK_STATUS");
    return &topic;
}

Topic<msgs::vorlan::jetson_alive, 1, 0>* jetson_alive() {
    static Topic<msgs::vorlan::jetson_alive, 1, 0> topic("JETSON_ALIVE");
    return &topic;
}

Topic<msgs::vorlan::powman_one_status, 1, 0>* powman_one_status() {
    static Topic<msgs::vorlan::powman_one_status, 1, 0> topic("POWMAN_ONE_STATUS");
    return &topic;
}

Topic<msgs::vorlan::powman_two_status, 1, 0>* powman_two_status() {
    static Topic<msgs::vorlan::powman_two_status, 1, 0> topic("POWMAN_TWO_STATUS");
    return &topic;
}

TopicsGroup<msgs::autopilot::gyro_report, 1, 0>* gyro_report_group() {
    // The window is in microseconds: 50000 is 50 ms. A gyro source last heard 60 ms ago is outside
    // it, while a magnetometer source equally old is still inside its 100 ms.
    static TopicsGroup<msgs::autopilot::gyro_report, 1, 0> group("GYRO_REPORT", 50000);
    return &group;
}

TopicsGroup<msgs::autopilot::accel_report, 1, 0>* accel_report_group() {
    static TopicsGroup<msgs::autopilot::accel_report, 1, 0> group("ACCEL_REPORT", 50000);
    return &group;
}

TopicsGroup<msgs::autopilot::mag_report, 1, 0>* mag_report_group() {
    static TopicsGroup<msgs::autopilot::mag_report, 1, 0> group("MAG_REPORT", 100000);
    return &group;
}

TopicsGroup<msgs::autopilot::baro_report, 1, 0>* baro_report_group() {
    static TopicsGroup<msgs::autopilot::baro_report, 1, 0> group("BARO_REPORT", 100000);
    return &group;
}

TopicsGroup<msgs::autopilot::range_report, 1, 0>* range_report_group() {
    // At 500 ms, range sources may report ten times more slowly than gyro sources before they
    // count as stale.
    static TopicsGroup<msgs::autopilot::range_report, 1, 0> group("RANGE_REPORT", 500000);
    return &group;
}

TopicsGroup<msgs::autopilot::diff_press_report, 1, 0>* diff_press_report_group() {
    static TopicsGroup<msgs::autopilot::diff_press_report, 1, 0> group("DIFF_PRESS_REPORT", 100000);
    return &group;
}

TopicsGroup<msgs::autopilot::manual_control, 1, 0>* manual_control_group() {
    // One second, the longest window here, shared with the camera's manual control below; the two
    // groups are separate objects, so input to one does not refresh the other.
    static TopicsGroup<msgs::autopilot::manual_control, 1, 0> group("MANUAL_CONTROL", 1000000);
    return &group;
}

TopicsGroup<msgs::ornet::camera_manual_control, 1, 0>* camera_manual_control_group() {
    static TopicsGroup<msgs::ornet::camera_manual_control, 1, 0> group("CAMERA_MANUAL_CONTROL", 1000000);
    return &group;
}

}  // namespace orvanta::topics
