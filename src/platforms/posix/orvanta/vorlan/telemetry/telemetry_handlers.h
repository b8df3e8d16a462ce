#pragma once

// The vehicle's reports to its ground peer: one ORNet handler per report,
// each reading vehicle topics and sending one message at its period on the
// message's own data stream. They send only; nothing from the ground reaches
// them. All run on the runner thread, called by the bridge's update.
//
// Every handler keeps a copy of what it last read and of the outgoing
// message: a field keeps its value until its source publishes again, and
// every send puts the cached values on the wire. A topic message shorter than
// its type is never taken (the subscription refuses it).
//
// The topics default to the process's own; tests give their own.

#include <cstdint>

#include "orvanta/framework_topics/framework_topics.h"
#include "orvanta/msgs/autopilot.h"
#include "orvanta/msgs/ornet.h"
#include "orvanta/msgs/vorlan.h"
#include "orvanta/ornet/ornet_bridge.h"
#include "orvanta/ornet/ornet_handler.h"
#include "orvanta/parameters/parameters.h"
#include "orvanta/topics/subscription.h"
#include "orvanta/vehicle_topics/vehicle_topics.h"

namespace orvanta::ornet {

// The value vehicle_position carries for a coordinate or speed that is not
// known.
constexpr int32_t NO_VALUE = INT32_MAX;

// trunc(value), or NO_VALUE when that is no int32 (not a number, or out of
// range): a diverged estimate must not reach the wire as an undefined
// conversion.
int32_t to_int32_or_none(double value);
// trunc(value × 32767) clamped to an int16; 0 for not a number.
int16_t to_q15(float value);

using AttitudePositionTopic = Topic<msgs::autopilot::attitude_position, 1, 0>;
using SystemStatusTopic = Topic<msgs::autopilot::system_status, 1, 0>;
using PayloadStatusTopic = Topic<msgs::autopilot::payload_status, 1, 0>;
using BatteryDataTopic = Topic<msgs::autopilot::battery_data, 1, 0>;
using GnssReportGroup = TopicsGroup<msgs::autopilot::gnss_report, 1, 0>;
using GnssCorrTopic = Topic<msgs::autopilot::gnss_corr, 6, 512>;
using ActuatorControlsTopic = Topic<msgs::autopilot::actuator_controls, 1, 0>;
using StatusTextTopic = Topic<msgs::autopilot::status_text, topics::STATUS_TEXT_DEPTH, 0>;
using TelemetryStatsTopic = Topic<msgs::ornet::telemetry_stats, 1, 0>;
using GuarantorPeerStatsTopic = Topic<msgs::autopilot::guarantor_peer_stats, 1, 0>;
using GimbalCameraStatusTopic = Topic<msgs::autopilot::gimbal_camera_status, 1, 0>;
using CameraControlTopic = Topic<msgs::autopilot::camera_control, 1, 0>;
using GyroReportGroup = TopicsGroup<msgs::autopilot::gyro_report, 1, 0>;
using AccelReportGroup = TopicsGroup<msgs::autopilot::accel_report, 1, 0>;
using MagReportGroup = TopicsGroup<msgs::autopilot::mag_report, 1, 0>;
using PowmanOneStatusTopic = Topic<msgs::vorlan::powman_one_status, 1, 0>;
using PowmanTwoStatusTopic = Topic<msgs::vorlan::powman_two_status, 1, 0>;

// vehicle_position every 100 ms: the estimate in degrees × 1e7, millimetres
// and mm/s (NO_VALUE for what its valid flags deny), and the flight flags.
class VehiclePositionHandler : public ORNetHandler {
public:
    static constexpr long PERIOD_US = 100000;

    explicit VehiclePositionHandler(ORNetBridge& bridge,
                                    AttitudePositionTopic* attitude_position = topics::attitude_position(),
                                    SystemStatusTopic* system_status = topics::system_status());

    void send(const long& now) override;

    const msgs::ornet::vehicle_position& message() const { return _message; }

private:
    void take_attitude_position();

    Subscription<AttitudePositionTopic> _attitude_position;
    Subscription<SystemStatusTopic> _system_status;
    msgs::autopilot::attitude_position _attitude{};
    msgs::autopilot::system_status _status{};
    msgs::ornet::vehicle_position _message{};
};

// vehicle_info every 2 s: the vehicle type, the software version and the
// payload's product id and hardware version.
class VehicleInfoHandler : public ORNetHandler {
public:
    static constexpr long PERIOD_US = 2000000;

    explicit VehicleInfoHandler(ORNetBridge& bridge, PayloadStatusTopic* payload_status = topics::payload_status());

    void send(const long& now) override;

private:
    Subscription<PayloadStatusTopic> _payload_status;
    uint32_t _payload_hardware_id = 0;
};

// vehicle_status every 0.5 s: battery, GNSS, mode, error flags, throttle and
// payload readiness.
class VehicleStatusHandler : public ORNetHandler {
public:
    static constexpr long PERIOD_US = 500000;
    static constexpr int64_t CORRECTION_AGE_LIMIT_US = 60000000;
    static constexpr size_t MAX_CELLS = 12;

    explicit VehicleStatusHandler(ORNetBridge& bridge, SystemStatusTopic* system_status = topics::system_status(),
                                  BatteryDataTopic* battery_data = topics::battery_data(),
                                  GnssReportGroup* gnss_report = topics::gnss_report_group(),
                                  GnssCorrTopic* gnss_corr = topics::gnss_corr(),
                                  ActuatorControlsTopic* actuator_controls = topics::actuator_controls(),
                                  PayloadStatusTopic* payload_status = topics::payload_status());

    void send(const long& now) override;

    const msgs::ornet::vehicle_status& message() const { return _message; }

private:
    void take_battery();
    void take_gnss();
    uint8_t correction_age();

    Subscription<SystemStatusTopic> _system_status;
    Subscription<BatteryDataTopic> _battery_data;
    GroupSubscription<GnssReportGroup> _gnss_report;
    GnssCorrTopic* _gnss_corr;
    Subscription<ActuatorControlsTopic> _actuator_controls;
    Subscription<PayloadStatusTopic> _payload_status;
    msgs::autopilot::system_status _status{};
    msgs::ornet::vehicle_status _message{};
};

// telemetry_stats every second: what the bridge's guarantor counted of the
// ground peer's data; the same counts also go to TELEMETRY_STATS and the
// peer's whole statistics to GUARANTOR_PEER_STATS.
class TelemetryStatsHandler : public ORNetHandler {
public:
    static constexpr long PERIOD_US = 1000000;

    explicit TelemetryStatsHandler(ORNetBridge& bridge, TelemetryStatsTopic* telemetry_stats = topics::telemetry_stats(),
                                   GuarantorPeerStatsTopic* peer_stats = topics::guarantor_peer_stats());

    void send(const long& now) override;

private:
    TelemetryStatsTopic* _telemetry_stats;
    GuarantorPeerStatsTopic* _peer_stats;
};

// status_text every 100 ms: every text issued since the last send, each as a
// message of its own, in the order they were issued; only texts beyond the
// topic's depth within one period are lost.
class StatusTextHandler : public ORNetHandler {
public:
    static constexpr long PERIOD_US = 100000;

    explicit StatusTextHandler(ORNetBridge& bridge, StatusTextTopic* status_text = topics::status_text());

    void send(const long& now) override;

private:
    Subscription<StatusTextTopic> _status_text;
};

// gimbal_camera_status every 200 ms while the gimbal reports: the camera
// set-point as pitch and yaw, with the gimbal's own attitude and state.
class CameraStatusHandler : public ORNetHandler {
public:
    static constexpr long PERIOD_US = 200000;

    explicit CameraStatusHandler(ORNetBridge& bridge,
                                 GimbalCameraStatusTopic* gimbal_camera_status = topics::gimbal_camera_status(),
                                 CameraControlTopic* camera_control = topics::camera_control());

    void send(const long& now) override;

private:
    Subscription<GimbalCameraStatusTopic> _gimbal_camera_status;
    Subscription<CameraControlTopic> _camera_control;
    msgs::autopilot::camera_control _control{};
    msgs::autopilot::gimbal_camera_status _gimbal{};
};

// The pitch and yaw of a camera set-point (w, x, y, z): the pitch clamped at
// the poles, the yaw of what remains once the pitch is taken out.
void setpoint_pitch_yaw(const float (&q)[4], float& pitch, float& yaw);

// imu_data at the period MNT_STR_IMUDATA (milliseconds, 0 = off): the means
// of the gyro, accelerometer and magnetometer samples seen at the bridge's
// updates since the last send.
class IMUDataHandler : public ORNetHandler {
public:
    explicit IMUDataHandler(ORNetBridge& bridge, GyroReportGroup* gyro = topics::gyro_report_group(),
                            AccelReportGroup* accel = topics::accel_report_group(),
                            MagReportGroup* mag = topics::mag_report_group());

    void update(const long& now) override;
    // Takes the period from MNT_STR_IMUDATA, in 64 bits: a value not above
    // 0 turns the stream off.
    void on_parameters_update() override;
    void send(const long& now) override;

    Parameter<int32_t> stream_period_ms{"MNT_STR_IMUDATA", 0};

private:
    struct Sums {
        float value[3] = {};
        int32_t count = 0;

        void add(const float (&sample)[3]);
        // The mean into `out` (zero without samples); the sums start again.
        void take_mean(float (&out)[3]);
    };

    GroupSubscription<GyroReportGroup> _gyro;
    GroupSubscription<AccelReportGroup> _accel;
    GroupSubscription<MagReportGroup> _mag;
    Sums _gyro_sums;
    Sums _accel_sums;
    Sums _mag_sums;
};

// vorlan_status every second on its own schedule: the power boards'
// connected voltage in whole volts, the battery lock and the door counter.
class VorlanStatusOrnetHandler : public ORNetHandler {
public:
    static constexpr long STATUS_PERIOD_US = 1000000;

    explicit VorlanStatusOrnetHandler(ORNetBridge& bridge,
                                      PowmanOneStatusTopic* powman_one = topics::powman_one_status(),
                                      PowmanTwoStatusTopic* powman_two = topics::powman_two_status());

    void update(const long& now) override;

private:
    Subscription<PowmanOneStatusTopic> _powman_one;
    Subscription<PowmanTwoStatusTopic> _powman_two;
    long _last_send = 0;
    float _voltage_connected = 0.0f;
    msgs::vorlan::powman_two_status _powman_two_status{};
};

}  // namespace orvanta::ornet
