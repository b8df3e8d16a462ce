#pragma once

// The vehicle's side of the payload cameras. `CameraController` keeps one slot
// per camera type of the payload manager (node 50), turns the ground's
// system commands into photo requests and camera settings, sends each active
// camera's wanted state, takes the payload manager's reported states and
// marker poses, and drops a camera whose reports stop. Its verdict on each
// system command it takes: refused for a camera type the vehicle has not,
// declined for a camera that is not active, done once the setting is made or
// once the payload manager has acknowledged the photo request (declined when
// it cannot be sent or is never acknowledged); the same on each stream
// setting. `CameraControl` steers
// the gimbal camera (CAMERA_CONTROL) from the ground's manual control or a
// default view.

#include <array>
#include <cstdint>
#include <functional>

#include "orvanta/containers/array_list.h"
#include "orvanta/containers/slice.h"
#include "orvanta/framework_topics/framework_topics.h"
#include "orvanta/guarantor/guarantor.h"
#include "orvanta/msgs/autopilot.h"
#include "orvanta/msgs/ornet.h"
#include "orvanta/msgs/vehicle_bus.h"
#include "orvanta/msgs/vorlan.h"
#include "orvanta/ornet/ornet_bridge.h"
#include "orvanta/parameters/parameters.h"
#include "orvanta/tasks/tasks.h"
#include "orvanta/topics/subscription.h"
#include "orvanta/vehicle_topics/command_verdicts.h"
#include "orvanta/vehicle_topics/vehicle_topics.h"

namespace orvanta {

namespace kdl {

// Where a camera sits on the vehicle: its position in the body frame
// (metres) and its rotation, stored x, y, z, w.
struct Frame {
    float position[3] = {0.0f, 0.0f, 0.0f};
    float rotation[4] = {0.0f, 0.0f, 0.0f, 1.0f};
};

}  // namespace kdl

// A camera's product id towards the payload manager.
using ProductID = uint16_t;

using CameraSetStreamTopic = Topic<msgs::vorlan::camera_set_stream, 1, 64>;
using SystemCommandTopic = Topic<msgs::autopilot::system_command, 4, 0>;
using VehicleVideoStateTopic = Topic<msgs::ornet::vehicle_video_state, 1, 64>;
using MarkerTopic = Topic<msgs::autopilot::marker, 1, 0>;

// One camera slot.
struct CameraContext {
    static constexpr int64_t STATE_PERIOD_US = 500000;
    static constexpr int64_t STATE_TIMEOUT_US = 3000000;

    uint8_t camera_type = 0;
    ProductID product_id = 0;
    kdl::Frame frame;
    bool active = false;
    // The wanted state goes out at the next pass regardless of the period.
    bool state_changed = false;
    // A report arrived or the slot was activated: VEHICLE_VIDEO_STATE is due.
    bool state_received = false;
    int64_t last_state_sent = 0;
    int64_t last_state_received = 0;
    uint32_t photo_counter = 0;
    // What the vehicle asks of the camera; its key travels to node 50 but is
    // never printed.
    msgs::vorlan::camera_state wanted_state{};
    // What the payload manager last reported.
    msgs::vorlan::camera_state reported_state{};
};

class CameraController {
public:
    static constexpr size_t SLOTS = 4;
    static constexpr uint8_t COMMAND_TAKE_PHOTO = 5;
    static constexpr uint8_t COMMAND_VIDEO_WRITING = 10;
    static constexpr uint8_t COMMAND_VIDEO_STABILIZATION = 16;

    // The bridge gives only the vehicle's own ORNet address.
    CameraController(const ORNetBridge& bridge, CameraSetStreamTopic& camera_set_stream,
                     SystemCommandTopic& system_command, VehicleVideoStateTopic& video_state,
                     MarkerTopic& marker = *topics::marker(), CommandVerdicts* verdicts = command_verdicts());

    void set_guarantor(guarantor::Guarantor& guarantor) { _guarantor = &guarantor; }
    // The scratch in which inner records are built; shared with the
    // sensorbay companion on the runner thread.
    void set_msgcodec_memory(const Slice<uint8_t>& memory) { _memory = memory; }

    // Activates slot [type] with `product_id` unless it is active; false for
    // a type above 3.
    bool set_camera_active(uint8_t type, ProductID product_id);
    CameraContext* set_camera_active_and_get_ctx(uint8_t type, ProductID product_id);
    // The first active slot of the type, or null.
    CameraContext* get_active_camera_context(uint8_t type);
    void set_camera_frame(uint8_t type, const kdl::Frame& frame);
    // The mounting frame of the first active slot of the type, or null.
    const kdl::Frame* get_camera_frame(uint8_t type);

    // A new flight id restarts photo numbers and resends every slot's state.
    void update_system_status(const msgs::autopilot::system_status& status);
    // The records inside a camera message from node 50.
    void handle_camera_message(const msgs::vorlan::camera_manager_message& message);
    // Set-stream commands, system commands, then the states due.
    void update(const int64_t& now);
    // The payload manager's answer to a request of the companions'
    // guarantor, and a request that got none: a photo request's verdict.
    void handle_response(guarantor::NodeAddressType peer, uint16_t request, const ::msgcodec::MessageInfo& message);
    void handle_request_failure(uint16_t request);

    const CameraContext& slot(uint8_t type) const { return _slots[type]; }

    // When a camera's report arrived: on the machine's clock, that of the
    // link the reports come on and of the time update is given, unless a
    // test gives its clock. A program clock that stands behind it (a
    // simulated world) does not make a reporting camera time out.
    std::function<int64_t()> clock{[] { return machine_time_us(); }};

private:
    const char* _name = "CameraController";

    void update_set_stream_command();
    // One stream setting of the type's active camera, sent at the next pass;
    // its verdict.
    uint8_t set_stream(const msgs::vorlan::camera_set_stream& command);
    void update_system_command();
    void send_states(const int64_t& now);
    // The photo request's index in the guarantor, or -1 when none went out.
    int take_photo(CameraContext& ctx);
    // The verdict on the photo request `request`, if it is one.
    void end_photo(uint16_t request, uint8_t result);
    // Commands 10 and 16: one flag of the wanted state of the type's active
    // camera, sent at the next pass; the command's verdict.
    uint8_t set_wanted_flag(uint8_t type, uint8_t msgs::vorlan::camera_state::*flag, int32_t value,
                            const char* state_name, const char* flag_name);
    void send_state(CameraContext& ctx);
    void handle_camera_state(const msgs::vorlan::camera_manager_message& envelope,
                             const ::msgcodec::MessageInfo& record);
    void handle_marker(const msgs::vorlan::camera_manager_message& envelope, const ::msgcodec::MessageInfo& record);
    void publish_video_state();
    // The envelope's product id for a slot: 0 towards all cameras.
    ProductID envelope_product_id(const CameraContext& ctx) const;
    // Writes `inner` as a record at the start of the scratch; its bytes, or
    // an empty array when it does not fit.
    template <typename M>
    ::msgcodec::Array<uint8_t> build_inner(const M& inner);

    const ORNetBridge& _bridge;
    guarantor::Guarantor* _guarantor = nullptr;
    // Queued: each setting gets its verdict.
    Subscription<CameraSetStreamTopic> _camera_set_stream;
    // Queued: two photo commands in one period give two photos, and a
    // waypoint's commands published back to back all arrive.
    Subscription<SystemCommandTopic> _system_command;
    VehicleVideoStateTopic& _video_state;
    MarkerTopic& _marker;
    uint32_t _flight_id = 0;
    Slice<uint8_t> _memory;
    CameraContext _slots[SLOTS];
    ArrayListAlloc<msgs::ornet::camera_state, SLOTS> _camera_list;
    CommandReader _command_reader;
    // Photo requests awaiting the payload manager's acknowledgement, with the
    // commands they came from; as many as the guarantor keeps pending.
    struct PendingPhoto {
        bool active = false;
        uint16_t request = 0;
        msgs::autopilot::system_command command{};
    };
    std::array<PendingPhoto, 8> _photos{};
};

using AttitudeSetpointTopic = Topic<msgs::autopilot::attitude_setpoint, 1, 0>;
using CameraManualControlGroup = TopicsGroup<msgs::ornet::camera_manual_control, 1, 0>;
using CameraControlTopic = Topic<msgs::autopilot::camera_control, 1, 0>;
using SystemStatusTopic = Topic<msgs::autopilot::system_status, 1, 0>;

// The gimbal camera's set-point about 100 times a second: the ground's
// manual control while the commander enables it, else straight down while
// landing or the default pitch, always at the vehicle's yaw set-point.
class CameraControl : public Task<1024> {
public:
    static constexpr int64_t CYCLE_US = 10000;
    static constexpr uint8_t FLAG_ARMED = 0x40;
    static constexpr uint8_t FLAG_ON_GROUND = 0x80;
    static constexpr uint16_t AUTO_ZOOM = 100;

    CameraControl(SystemStatusTopic* system_status = topics::system_status(),
                  AttitudeSetpointTopic* attitude_setpoint = topics::attitude_setpoint(),
                  CameraManualControlGroup* manual = topics::camera_manual_control_group(),
                  CameraControlTopic* camera_control = topics::camera_control());

    void run() override;
    // One cycle at `t`: read the inputs, publish the set-point.
    void cycle(int64_t t);

    Parameter<float> default_pitch{"CAM_DEF_PITCH", 0.0f};

private:
    msgs::autopilot::system_status _status{};
    Subscription<SystemStatusTopic> _system_status;
    msgs::autopilot::attitude_setpoint _setpoint{};
    Subscription<AttitudeSetpointTopic> _attitude_setpoint;
    msgs::ornet::camera_manual_control _manual{};
    GroupSubscription<CameraManualControlGroup> _manual_control;
    msgs::autopilot::camera_control _message{};
    CameraControlTopic* _camera_control;
    float _yaw = 0.0f;
    float _pitch = 0.0f;
    uint16_t _zoom = 0;
    uint16_t _focus = 0;
    uint8_t _flags = 0;
};

}  // namespace orvanta
