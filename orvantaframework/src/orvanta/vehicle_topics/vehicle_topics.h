#pragma once

#include "orvanta/framework_topics/framework_topics.h"
#include "orvanta/msgs/autopilot.h"
#include "orvanta/msgs/ornet.h"
#include "orvanta/msgs/vorlan.h"
#include "orvanta/topics/topic.h"

// The topics and topic groups through which the vehicle's tasks exchange
// data, one accessor each, in the framework's form: the first call, from any
// thread, creates and registers a function-local object; later calls return
// it. An accessor that is never called creates nothing, so its topic is
// neither listed nor logged. The framework's own accessors (SYSTEM_COMMAND,
// SYSTEM_STATUS, GNSS_REPORT and the rest) come from framework_topics.h.

namespace orvanta::topics {

// Flight control chain.
Topic<msgs::autopilot::attitude_position, 1, 0>* attitude_position();
Topic<msgs::autopilot::actuator_controls, 1, 0>* actuator_controls();
Topic<msgs::autopilot::actuator_outputs, 1, 0>* actuator_outputs();
Topic<msgs::autopilot::attitude_setpoint, 1, 0>* attitude_setpoint();
Topic<msgs::autopilot::attitude_control_state, 1, 0>* attitude_control_state();
Topic<msgs::autopilot::position_control_state, 1, 0>* position_control_state();
Topic<msgs::autopilot::position_setpoint, 1, 0>* position_setpoint();
Topic<msgs::autopilot::marker, 1, 0>* marker();
Topic<msgs::autopilot::marker_definitions, 1, 0>* marker_definitions();
Topic<msgs::autopilot::marker_debug, 1, 0>* marker_debug();
Topic<msgs::ornet::mission_start, 1, 0>* mission_start();
// Keeps the last 16: a mission given up and the landing that replaces it
// come in one cycle, and the ground and the log hear every state.
inline constexpr size_t MISSION_STATUS_DEPTH = 16;
Topic<msgs::autopilot::mission_status, MISSION_STATUS_DEPTH, 0>* mission_status();
Topic<msgs::autopilot::follow_status, 1, 0>* follow_status();
Topic<msgs::autopilot::tracking_status, 1, 0>* tracking_status();
// Room for 14 spots of 18 bytes.
Topic<msgs::ornet::emergency_landing_spot_list, 1, 256>* emergency_landing_spot_list();
Topic<msgs::autopilot::battery_data, 1, 0>* battery_data();
Topic<msgs::autopilot::rpm_report, 1, 0>* rpm_report();
// Keeps the last 6 commands, one per LED at most.
Topic<msgs::autopilot::led_control, 6, 0>* led_control();
Topic<msgs::autopilot::buzzer_control, 1, 0>* buzzer_control();
// Listed with the rest, though no component of the vehicle calls these three.
Topic<msgs::autopilot::marker_def, 1, 0>* marker_def();
Topic<msgs::autopilot::rc_channels, 1, 0>* rc_channels();
Topic<msgs::autopilot::mc_debug, 1, 0>* mc_debug();

// Payload, gimbal, camera, power and companion side.
Topic<msgs::autopilot::camera_control, 1, 0>* camera_control();
Topic<msgs::autopilot::gimbal_camera_status, 1, 0>* gimbal_camera_status();
// Room for 512 bytes of samples.
Topic<msgs::autopilot::data_vector, 1, 512>* gimbal_data_vector();
Topic<msgs::autopilot::payload_status, 1, 0>* payload_status();
// Only fixed fields; the reserve is never used.
Topic<msgs::vorlan::camera_set_stream, 1, 64>* camera_set_stream();
// Room for 21 camera states of 3 bytes.
Topic<msgs::ornet::vehicle_video_state, 1, 64>* vehicle_video_state();
// Room for 512 bytes of interfaces and addresses.
Topic<msgs::vorlan::network_status, 1, 512>* network_status();
Topic<msgs::vorlan::jetson_alive, 1, 0>* jetson_alive();
Topic<msgs::vorlan::powman_one_status, 1, 0>* powman_one_status();
Topic<msgs::vorlan::powman_two_status, 1, 0>* powman_two_status();

// Groups of redundant sources. Freshness windows: gyro and accel 50 ms; mag,
// baro and differential pressure 100 ms; range 500 ms; both manual-control
// groups 1 s. Nothing feeds DIFF_PRESS_REPORT.
TopicsGroup<msgs::autopilot::gyro_report, 1, 0>* gyro_report_group();
TopicsGroup<msgs::autopilot::accel_report, 1, 0>* accel_report_group();
TopicsGroup<msgs::autopilot::mag_report, 1, 0>* mag_report_group();
TopicsGroup<msgs::autopilot::baro_report, 1, 0>* baro_report_group();
TopicsGroup<msgs::autopilot::range_report, 1, 0>* range_report_group();
TopicsGroup<msgs::autopilot::diff_press_report, 1, 0>* diff_press_report_group();
TopicsGroup<msgs::autopilot::manual_control, 1, 0>* manual_control_group();
TopicsGroup<msgs::ornet::camera_manual_control, 1, 0>* camera_manual_control_group();

}  // namespace orvanta::topics
