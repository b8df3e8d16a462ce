// Frames from the payload manager (node 50) on the vehicle's local bus, into
// the companions manager and its payload manager's companion with the camera
// controller behind it: records node 50's own guarantor sends (blink_at,
// camera messages with their inner records, lidar_state, and records of any
// id), raw frames in node 50's name, runner turns, and changes of what the
// vehicle knows (the fitted payload, flight and arming, estimate, gimbal).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "orvanta/fuzz/fuzz_input.h"
#include "orvanta/msgs/autopilot.h"
#include "orvanta/msgs/vehicle_bus.h"
#include "orvanta/msgs/vorlan.h"
#include "orvanta/topics/subscription.h"
#include "orvanta/vorlan/companions/sensorbay_companion.h"
#include "orvanta/vorlan/test_support/vehicle_bus_rig.h"

namespace {

using namespace orvanta;

constexpr uint8_t kNode = msgs::ADDRESS_PAYLOAD_MANAGER;
// The camera message is listed twice so that two picks in five land on it, the record with the
// most nested parsing behind it.
constexpr uint8_t kIds[] = {msgs::vorlan::camera_manager_message::ID, msgs::vorlan::camera_manager_message::ID,
                            msgs::vorlan::lidar_state::ID, msgs::vorlan::blink_at::ID, msgs::vorlan::heartbeat::ID};

// One vehicle bus with the companion under test attached. The companion and the controller hold
// references to the members above them, so the topics, the bridge and the payload must stay
// declared before their users. Publishing to a topic or changing the payload is then enough to
// reach the companion on a later turn.
struct Vehicle {
    Vehicle() {
        rig.manager.add_companion(companion);
        // The controller takes its time from the rig, so the same input replays the same way. The
        // lambda captures this, so a Vehicle must not move once it is built.
        controller.clock = [this] { return rig.now; };
    }

    vorlan_test::VehicleBusRig rig;
    ORNetBridge bridge{nullptr};
    CameraSetStreamTopic set_stream{"FUZZ_CAMERA_SET_STREAM", -1, 0, false};
    SystemCommandTopic commands{"FUZZ_SYSTEM_COMMAND", -1, 0, false};
    VehicleVideoStateTopic video_state{"FUZZ_VEHICLE_VIDEO_STATE", -1, 0, false};
    MarkerTopic marker{"FUZZ_MARKER", -1, 0, false};
    CameraController controller{bridge, set_stream, commands, video_state, marker};
    PayloadAP payload;
    GimbalCameraStatusTopic gimbal{"FUZZ_GIMBAL_CAMERA_STATUS", -1, 0, false};
    AttitudePositionTopic attitude{"FUZZ_ATTITUDE_POSITION", -1, 0, false};
    PayloadStatusTopic payload_status{"FUZZ_PAYLOAD_STATUS", -1, 0, false};
    SystemStatusTopic system_status{"FUZZ_SYSTEM_STATUS", -1, 0, false};
    SensorbayCompanion companion{controller, bridge, payload, &gimbal, &attitude, &payload_status, &system_status};
};

}  // namespace

// Each pass takes one op byte and lets it choose an action, until the input is used up. Frames,
// turns and state changes can therefore come in any order against one vehicle.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::FuzzInput in(data, size);
    // A new vehicle for each input keeps bus and companion state from leaking into the next one,
    // so a finding reproduces from its input alone.
    const auto vehicle = std::make_unique<Vehicle>();
    auto& rig = vehicle->rig;
    while (!in.empty()) {
        const uint8_t op = in.take<uint8_t>();
        // The remainder picks the action while bits 0x40 and 0x80 of the same byte steer the first
        // one. For example 0x05 sends data, 0x41 (65) sends a request, and 0x82 (130) sends data
        // under a protocol taken from the input; all three are 0 modulo 5.
        switch (op % 5) {
            case 0:
            case 1: {
                const uint8_t pick = in.take<uint8_t>();
                // The 240 values below 0xF0 split evenly, 48 for each of the five entries. The
                // other 16 take an id straight from the input, which reaches ids without a
                // handler.
                const uint8_t id = pick < 0xF0 ? kIds[pick % std::size(kIds)] : in.take<uint8_t>();
                const uint8_t protocol = (op & 0x80) == 0 ? msgs::PROTOCOL_VORLAN : in.take<uint8_t>();
                const std::span<const uint8_t> bytes = in.take_sized_bytes(300);
                // The copy is exactly as long as the record, so a sanitizer sees a read past its
                // end. In the span such a read would land in the rest of the input.
                const std::vector<uint8_t> payload(bytes.begin(), bytes.end());
                const ::msgcodec::MessageInfo message{static_cast<uint32_t>(payload.size()), id, payload.data()};
                auto& node = rig.nodes.node(kNode).guarantor;
                if ((op & 0x40) == 0) {
                    (void)node.send_data(1, msgs::vorlan_stream(id), protocol, message);
                } else {
                    (void)node.send_request(1, protocol, message);
                }
                rig.pump();
                break;
            }
            case 2: {
                // A frame in node 50's name that its guarantor did not make.
                const uint8_t protocol = in.take<uint8_t>();
                const std::span<const uint8_t> bytes = in.take_sized_bytes(255);
                const std::vector<uint8_t> copy(bytes.begin(), bytes.end());
                net_device::Frame frame;
                frame.protocol = protocol;
                frame.dst = vorlan_test::VehicleBusRig::VEHICLE_BUS_ADDRESS;
                frame.data = ConstSlice<uint8_t>{copy.data(), copy.size()};
                auto& end = rig.link.end_b();
                // The frame has no source field set here; the sender is the address of the link
                // end. It is borrowed for one send and put back, or later traffic from this end
                // would also go out as node 50.
                const net_device::device_address own = end.get_address();
                end.set_address(kNode);
                (void)end.send_raw(frame);
                end.set_address(own);
                rig.pump();
                break;
            }
            case 3:
                // Gives 1 to 32 turns: 0 gives 1, 31 gives 32 and 32 gives 1 again. The bound
                // keeps the running time in step with the input's length.
                for (uint8_t turns = in.take<uint8_t>() % 32 + 1; turns > 0; --turns) {
                    rig.turn();
                }
                break;
            default:
                switch (in.take<uint8_t>() % 4) {
                    case 0:
                        vehicle->payload.hardware_id = in.take<uint32_t>();
                        break;
                    case 1: {
                        msgs::autopilot::system_status status;
                        status.flight_id = in.take<int32_t>();
                        // Any byte value, not just 0 and 1, and the same goes for the validity
                        // flags below.
                        status.armed = in.take<uint8_t>();
                        vehicle->system_status.publish(status);
                        break;
                    }
                    case 2: {
                        msgs::autopilot::attitude_position estimate;
                        // Raw bytes go into the floating-point fields, so NaN, infinities and
                        // quaternions that are not of unit length reach the position arithmetic.
                        in.fill(&estimate.lat, sizeof(estimate.lat));
                        in.fill(&estimate.lon, sizeof(estimate.lon));
                        in.fill(&estimate.alt_el, sizeof(estimate.alt_el));
                        in.fill(estimate.att_q, sizeof(estimate.att_q));
                        in.fill(estimate.vel, sizeof(estimate.vel));
                        estimate.valid_pos = in.take<uint8_t>();
                        estimate.valid_vel = in.take<uint8_t>();
                        vehicle->attitude.publish(estimate);
                        break;
                    }
                    default: {
                        msgs::autopilot::gimbal_camera_status gimbal;
                        in.fill(gimbal.local_pos, sizeof(gimbal.local_pos));
                        in.fill(gimbal.att_q, sizeof(gimbal.att_q));
                        vehicle->gimbal.publish(gimbal);
                        break;
                    }
                }
                break;
        }
    }
    // Zero is libFuzzer's normal result. Nothing is compared here; a failure shows only as a
    // crash, a hang or a sanitizer report.
    return 0;
}
