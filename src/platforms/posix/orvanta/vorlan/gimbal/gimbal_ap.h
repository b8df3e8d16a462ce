#pragma once

// The vehicle's two gimbal back ends. With a gimbal link, `GimbalAP` bridges
// the vehicle's topics and the gimbal through its driver, inside the runner
// task "gimbal_ap" that owns the link. Without one, `GimbalDriverSim` plays a
// gimbal that holds the commanded attitude at once and a tracked target that
// comes on the local serial link or, until then, follows a scripted course.

#include <cstdint>
#include <functional>

#include "orvanta/event_system/event_processor.h"
#include "orvanta/framework_topics/framework_topics.h"
#include "orvanta/msgs/autopilot.h"
#include "orvanta/net_device/net_device.h"
#include "orvanta/net_device/runner_handler.h"
#include "orvanta/parameters/parameters.h"
#include "orvanta/tasks/tasks.h"
#include "orvanta/topics/subscription.h"
#include "orvanta/vehicle_topics/command_verdicts.h"
#include "orvanta/vehicle_topics/vehicle_topics.h"
#include "orvanta/vorlan/gimbal/gimbal_driver.h"
#include "orvanta/vorlan/runner/runner.h"

namespace orvanta {

namespace drivers {

using CameraControlTopic = Topic<msgs::autopilot::camera_control, 1, 0>;
using AttitudePositionTopic = Topic<msgs::autopilot::attitude_position, 1, 0>;
using SystemCommandTopic = Topic<msgs::autopilot::system_command, 4, 0>;
using SystemStatusTopic = Topic<msgs::autopilot::system_status, 1, 0>;
using GimbalCameraStatusTopic = Topic<msgs::autopilot::gimbal_camera_status, 1, 0>;
using GimbalDataVectorTopic = Topic<msgs::autopilot::data_vector, 1, 512>;

// The topics of a gimbal back end; the process's own unless a test gives
// its own.
struct GimbalTopics {
    CameraControlTopic* camera_control = topics::camera_control();
    AttitudePositionTopic* attitude_position = topics::attitude_position();
    SystemCommandTopic* system_command = topics::system_command();
    SystemStatusTopic* system_status = topics::system_status();
    GimbalCameraStatusTopic* gimbal_camera_status = topics::gimbal_camera_status();
    GimbalDataVectorTopic* gimbal_data_vector = topics::gimbal_data_vector();
    TrackingStatusTopic* tracking_status = topics::tracking_status();
    ParametersUpdateTopic* parameters_update = topics::parameters_update();
    CommandVerdicts* verdicts = command_verdicts();
};

// The gimbal link's bridge: one control set-point with the vehicle's state
// per new estimate, camera commands (system command 8: done when sent to a
// connected gimbal, declined, and not sent, while it is not connected), and
// the gimbal's status and data vectors onto their topics.
class GimbalAP : public RunnerHandler, public GimbalHandler {
public:
    static constexpr uint8_t COMMAND_CAMERA = 8;
    static constexpr uint8_t FLAG_LOG_ALWAYS = 0x40;
    static constexpr size_t DUMP_TEXT_SIZE = 2048;

    explicit GimbalAP(net_device::NetDevice& device, const GimbalTopics& topics = GimbalTopics{});

    void on_frame(net_device::NetDevice& device, const net_device::Frame& frame) override;
    void update(const long& now) override;
    void on_camera_status(const msgs::autopilot::gimbal_camera_status& status) override;
    void on_data_vector(const msgs::autopilot::data_vector& data_vector) override;

    GimbalDriver driver;
    Parameter<int32_t> log_always{"GBL_LOG_ALWAYS", 0};
    Parameter<int32_t> dump_data_vector{"GBL_DUMP_DV", 0};

private:
    Subscription<CameraControlTopic> _camera_control;
    msgs::autopilot::camera_control _control_copy{};
    Subscription<AttitudePositionTopic> _attitude_position;
    msgs::autopilot::attitude_position _attitude{};
    // Queued, like every reader of SYSTEM_COMMAND in the vehicle.
    Subscription<SystemCommandTopic> _system_command;
    GimbalCameraStatusTopic* _gimbal_camera_status;
    msgs::autopilot::gimbal_camera_control _control{};
    GimbalDataVectorTopic* _gimbal_data_vector;
    msgs::autopilot::system_status _status{};
    Subscription<SystemStatusTopic> _system_status;
    CommandReader _command_reader;
    char _text[DUMP_TEXT_SIZE] = {};
};

// The runner task "gimbal_ap" over the gimbal link, with its bridge.
class GimbalAPTask : public RunnerTask {
public:
    static constexpr int64_t PERIOD_US = 5000;

    explicit GimbalAPTask(net_device::NetDevice& device, const GimbalTopics& topics = GimbalTopics{});

    GimbalAP gimbal_ap;
};

}  // namespace drivers

// The simulated gimbal and tracked target. Its phase and publication timers
// are shared by every instance: only one simulator exists in a program.
class GimbalDriverSim : public Task<1024>, public net_device::NetDeviceMessageHandlerI {
public:
    static constexpr uint32_t HARDWARE_ID = 0x10500;
    static constexpr long WAIT_US = 10000;

    // The simulator becomes the serial device's frame handler.
    explicit GimbalDriverSim(net_device::NetDevice& serial_device,
                             const drivers::GimbalTopics& topics = drivers::GimbalTopics{});

    void run() override;
    // One cycle without the serial wait: status, then the target.
    void cycle();
    void on_frame(net_device::NetDevice& device, const net_device::Frame& frame) override;
    void update_tracking_status();

    // The time of the course and the publications; time_us unless a test
    // gives its clock.
    std::function<int64_t()> clock{[] { return time_us(); }};
    event_system::EventProcessorAlloc<1> processor;

private:
    const char* _name = "gimbal_driver_sim";

    Subscription<drivers::CameraControlTopic> _camera_control;
    msgs::autopilot::camera_control _control{};
    drivers::GimbalCameraStatusTopic* _gimbal_camera_status;
    msgs::autopilot::gimbal_camera_status _status{};
    msgs::autopilot::attitude_position _attitude{};
    Subscription<drivers::AttitudePositionTopic> _attitude_position;
    bool _origin_set = false;
    msgs::autopilot::tracking_status _tracking{};
    drivers::TrackingStatusTopic* _tracking_status;
    double _target_lat;
    double _target_lon;
    float _target_alt;
    int64_t _last_cycle = 0;
    // The course's timers belong to the instance: a new simulated gimbal
    // starts its course from the beginning.
    int64_t _phase_changed_at = 0;
    int64_t _phase_duration = 10000000;
    int64_t _published_at = 0;
    int32_t _phase = -1;
    int32_t _announced_phase = 5;
    bool _serial_target = false;
};

}  // namespace orvanta
