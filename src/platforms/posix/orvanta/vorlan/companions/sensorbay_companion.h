#pragma once

// The vehicle's peer of the payload manager (node 50): its clock kept in
// monotonic time, where the payload is (camera payload) or whether and for
// which flight the lidar records (lidar payload), which payload is fitted
// and ready (PAYLOAD_STATUS), and the camera traffic through the camera
// controller.

#include <atomic>
#include <cstdint>

#include "orvanta/companions/companion.h"
#include "orvanta/framework_topics/framework_topics.h"
#include "orvanta/guarantor/guarantor.h"
#include "orvanta/msgs/autopilot.h"
#include "orvanta/msgs/vehicle_bus.h"
#include "orvanta/msgs/vorlan.h"
#include "orvanta/ornet/ornet_bridge.h"
#include "orvanta/topics/subscription.h"
#include "orvanta/vehicle_topics/vehicle_topics.h"
#include "orvanta/vorlan/camera/camera_controller.h"

namespace orvanta {

// The simulated payload's hardware id: bits 16 to 23 its kind (1 camera, 3
// lidar), bits 8 to 23 its product id.
struct PayloadAP {
    uint32_t hardware_id = 0;
};

using GimbalCameraStatusTopic = Topic<msgs::autopilot::gimbal_camera_status, 1, 0>;
using AttitudePositionTopic = Topic<msgs::autopilot::attitude_position, 1, 0>;
using PayloadStatusTopic = Topic<msgs::autopilot::payload_status, 1, 0>;

// The payload's position from the vehicle's estimate, the gimbal's report
// and the gimbal camera's mounting frame: the offset rotated by the vehicle's
// attitude, added in single precision to the double-precision position.
msgs::vorlan::payload_attitude_position payload_position(const msgs::autopilot::attitude_position& vehicle,
                                                         int64_t timestamp,
                                                         const msgs::autopilot::gimbal_camera_status& gimbal,
                                                         const kdl::Frame& mounting);

class SensorbayCompanion : public Companion {
public:
    static constexpr uint8_t KIND_CAMERA = 1;
    static constexpr uint8_t KIND_LIDAR = 3;
    static constexpr int64_t POSITION_PERIOD_US = 25000;
    static constexpr int64_t TIME_SYNC_PERIOD_US = 100000;
    static constexpr int64_t LIDAR_TARGET_PERIOD_US = 1000000;
    static constexpr size_t SCRATCH_SIZE = 128;

    // Hands its scratch to the controller.
    SensorbayCompanion(CameraController& controller, ORNetBridge& bridge, PayloadAP& payload,
                       GimbalCameraStatusTopic* gimbal_camera_status = topics::gimbal_camera_status(),
                       AttitudePositionTopic* attitude_position = topics::attitude_position(),
                       PayloadStatusTopic* payload_status = topics::payload_status(),
                       SystemStatusTopic* system_status = topics::system_status());

    uint32_t get_address() const override { return msgs::ADDRESS_PAYLOAD_MANAGER; }
    const char* get_name() const override { return "Sensorbay"; }
    uint8_t get_protocol() const override { return msgs::PROTOCOL_VORLAN; }
    // Also the camera controller's.
    void set_guarantor(guarantor::Guarantor& guarantor) override;
    void handle_data_message(guarantor::NodeAddressType peer, uint8_t protocol,
                             const ::msgcodec::MessageInfo& message) override;
    // The answers to the camera controller's photo requests, and their
    // failures.
    void handle_response(guarantor::NodeAddressType peer, uint16_t request, uint8_t protocol,
                         const ::msgcodec::MessageInfo& message) override;
    void handle_request_failure(uint16_t request) override;
    void update(const long& now) override;

    bool is_lidar_ready() const { return _lidar_ready; }
    // Whether the lidar has said, in a state heard after `since` (the
    // machine's clock), that it does not record; also true when no lidar
    // has ever said its state (none recorded). Any thread: the flight log
    // waits on it to cover the lidar's stop, whose points are stamped on the
    // machine's clock.
    bool lidar_stopped_since(int64_t since) const;

private:
    const char* _name = "Sensorbay";

    template <typename M>
    void send(const M& message);
    void update_camera_payload(const long& now);
    void update_lidar_payload(const long& now);
    void handle_camera_message(const ::msgcodec::MessageInfo& message);

    CameraController& _controller;
    Subscription<GimbalCameraStatusTopic> _gimbal_camera_status;
    Subscription<AttitudePositionTopic> _attitude_position;
    PayloadStatusTopic* _payload_status;
    Subscription<SystemStatusTopic> _system_status;
    msgs::autopilot::system_status _status{};
    msgs::autopilot::gimbal_camera_status _gimbal{};
    msgs::vorlan::payload_attitude_position _position{};
    uint32_t _payload_hardware_id = 0;
    bool _lidar_ready = false;
    // The lidar's last state, and when it was heard (the machine's clock; 0
    // before the first): the state is stored first.
    std::atomic<bool> _lidar_recording{false};
    std::atomic<int64_t> _lidar_state_heard_at{0};
    long _last_position = 0;
    long _last_time_sync = 0;
    long _last_lidar_target = 0;
    // The lidar's target as last sent.
    msgs::vorlan::lidar_target_state _lidar_target{};
    ORNetBridge& _bridge;
    alignas(8) uint8_t _scratch_storage[SCRATCH_SIZE] = {};
    Slice<uint8_t> _scratch{_scratch_storage, 0, SCRATCH_SIZE};
    PayloadAP& _payload;
    uint32_t _current_hardware_id = 0;
    uint8_t _kind = 0;
    bool _lidar_announced = false;
    guarantor::Guarantor* _guarantor = nullptr;
};

}  // namespace orvanta
