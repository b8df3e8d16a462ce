/*
 * Keeps the payload manager supplied with what the fitted payload needs and takes in its reports.
 * Each update refreshes the system status, picks the camera or lidar branch from the hardware id,
 * runs the camera controller and then sends the time when due. _kind remembers the branch last
 * taken, so the steps for a newly fitted payload run once. Incoming lidar states are stored for
 * later updates and for lidar_stopped_since, while camera messages go straight on to the
 * controller.
 */
#include "orvanta/vorlan/companions/sensorbay_companion.h"

#include <cmath>

#include "orvanta/console/console.h"
#include "orvanta/tasks/tasks.h"

namespace orvanta {

namespace {

constexpr double DEGREES_PER_RADIAN = 57.29577951308232;
constexpr float EARTH_RADIUS = 6371000.0f;
constexpr uint8_t LIDAR_STATE_READY = 2;
constexpr uint8_t LIDAR_STATE_RECORDING = 3;

// For 0x00012A05 the kind is 1, a camera, and the product is 0x012A: the product id includes the
// kind as its upper byte.
uint8_t kind_of(uint32_t hardware_id) { return static_cast<uint8_t>(hardware_id >> 16); }
ProductID product_of(uint32_t hardware_id) { return static_cast<ProductID>(hardware_id >> 8); }

}  // namespace

// Works on a spherical Earth: the offset in vehicle axes is turned into north, east and down, then
// north goes to latitude, east to longitude and down comes off the altitude. Velocity is the
// vehicle's, attitude the gimbal's.
msgs::vorlan::payload_attitude_position payload_position(const msgs::autopilot::attitude_position& a,
                                                         int64_t timestamp,
                                                         const msgs::autopilot::gimbal_camera_status& g,
                                                         const kdl::Frame& f) {
    float d[3];
    for (int i = 0; i < 3; ++i) {
        d[i] = g.local_pos[i] + f.position[i];
    }
    // r = R(q) d: k = 2 (u × d), r = d + w k + u × k.
    const float w = a.att_q[0];
    const float u[3] = {a.att_q[1], a.att_q[2], a.att_q[3]};
    const float k[3] = {2.0f * (u[1] * d[2] - u[2] * d[1]), 2.0f * (u[2] * d[0] - u[0] * d[2]),
                        2.0f * (u[0] * d[1] - u[1] * d[0])};
    const float r[3] = {d[0] + w * k[0] + (u[1] * k[2] - u[2] * k[1]), d[1] + w * k[1] + (u[2] * k[0] - u[0] * k[2]),
                        d[2] + w * k[2] + (u[0] * k[1] - u[1] * k[0])};

    msgs::vorlan::payload_attitude_position p;
    p.position_timestamp = timestamp;
    const double lat_rad = a.lat / DEGREES_PER_RADIAN;
    // Metres over the radius are radians: 10 m north adds about 0.00009 degrees.
    p.lat = (lat_rad + static_cast<double>(r[0] / EARTH_RADIUS)) * DEGREES_PER_RADIAN;
    // Circles of latitude shrink with the cosine, so at 60 degrees 10 m east adds about 0.00018
    // degrees of longitude, twice the step in latitude.
    const float cos_lat = std::cos(static_cast<float>(lat_rad));
    p.lon = (a.lon / DEGREES_PER_RADIAN + static_cast<double>(r[1] / (cos_lat * EARTH_RADIUS))) * DEGREES_PER_RADIAN;
    p.alt_el = a.alt_el - r[2];
    for (int i = 0; i < 3; ++i) {
        p.vel[i] = a.vel[i];
    }
    for (int i = 0; i < 4; ++i) {
        p.att_q[i] = g.att_q[i];
    }
    p.fix_flags = 0;
    return p;
}

SensorbayCompanion::SensorbayCompanion(CameraController& controller, ORNetBridge& bridge, PayloadAP& payload,
                                       GimbalCameraStatusTopic* gimbal_camera_status,
                                       AttitudePositionTopic* attitude_position, PayloadStatusTopic* payload_status,
                                       SystemStatusTopic* system_status)
    : _controller(controller),
      _gimbal_camera_status(gimbal_camera_status),
      _attitude_position(attitude_position),
      _payload_status(payload_status),
      _system_status(system_status),
      _bridge(bridge),
      _payload(payload) {
    // The controller gets the same storage that handle_camera_message decodes into.
    _controller.set_msgcodec_memory(_scratch);
}

void SensorbayCompanion::set_guarantor(guarantor::Guarantor& guarantor) {
    _guarantor = &guarantor;
    _controller.set_guarantor(guarantor);
}

// This companion itself sends only data, never requests, so every answer or failure belongs to the
// controller.
void SensorbayCompanion::handle_response(guarantor::NodeAddressType peer, uint16_t request, uint8_t,
                                         const ::msgcodec::MessageInfo& message) {
    _controller.handle_response(peer, request, message);
}

void SensorbayCompanion::handle_request_failure(uint16_t request) { _controller.handle_request_failure(request); }

template <typename M>
void SensorbayCompanion::send(const M& message) {
    // Without a guarantor the message is dropped and the caller is not told; its timer moves on as
    // if it had been sent.
    if (_guarantor != nullptr) {
        (void)_guarantor->send_data(msgs::ADDRESS_PAYLOAD_MANAGER, msgs::vorlan_stream(M::ID), msgs::PROTOCOL_VORLAN,
                                    message);
    }
}

void SensorbayCompanion::update(const long& now) {
    // Comes before the payload branches, so the lidar target sees a change in arming or flight in
    // the same update.
    if (_system_status.update(_status)) {
        _controller.update_system_status(_status);
    }
    // Read once here, so all steps of this update work with the same id.
    _current_hardware_id = _payload.hardware_id;
    const uint8_t kind = kind_of(_current_hardware_id);
    if (kind == KIND_CAMERA) {
        update_camera_payload(now);
    } else if (kind == KIND_LIDAR) {
        update_lidar_payload(now);
    } else {
        // Noting another kind lets a camera that is removed and fitted again be set active and
        // announced again.
        _kind = kind;
    }
    // Runs after the branches, so a newly fitted camera is already active at the controller's
    // first update for it.
    _controller.update(now);
    if (_last_time_sync == 0 || now - _last_time_sync > TIME_SYNC_PERIOD_US) {
        _last_time_sync = now;
        // The payload manager keeps monotonic time (the Linux monitor, UTC):
        // the machine's, which the vehicle's clock keeps. A simulated
        // world's clock may stand behind it for a while and then make the
        // time up; a payload that took that for the vehicle's time would
        // stamp its points and photos seconds off the flight log's samples,
        // stale until its next sync pulse.
        send(msgs::vorlan::time_sync{machine_time_us()});
    }
}

void SensorbayCompanion::update_camera_payload(const long& now) {
    if (_kind != KIND_CAMERA) {
        _payload_hardware_id = _current_hardware_id;
        _controller.set_camera_active(msgs::vorlan::CAMERA_GIMBAL, product_of(_current_hardware_id));
        _payload_status->publish(msgs::autopilot::payload_status{_current_hardware_id, 1});
        _kind = KIND_CAMERA;
    }
    // With the last position sent at 1000000, an update at 1025000 still returns and one at
    // 1025001 goes on.
    if (_last_position != 0 && now - _last_position <= POSITION_PERIOD_US) {
        return;
    }
    // Without a valid estimate and an active gimbal camera the position
    // stays due.
    msgs::autopilot::attitude_position vehicle;
    if (!_attitude_position.update(vehicle) || vehicle.valid_pos == 0 || vehicle.valid_vel == 0) {
        return;
    }
    const kdl::Frame* frame = _controller.get_camera_frame(msgs::vorlan::CAMERA_GIMBAL);
    if (frame == nullptr) {
        return;
    }
    (void)_gimbal_camera_status.update(_gimbal);
    // Carries the estimate's own timestamp, not now, so the position stays tied to when it held.
    _position = payload_position(vehicle, _attitude_position.get_timestamp(), _gimbal, *frame);
    send(_position);
    _last_position = now;
}

void SensorbayCompanion::update_lidar_payload(const long& now) {
    if (_kind != KIND_LIDAR) {
        _payload_hardware_id = _current_hardware_id;
        _kind = KIND_LIDAR;
    }
    // Unlike a camera, announced as soon as its id is seen, a lidar must first have reported
    // itself ready or recording.
    if (_lidar_ready && !_lidar_announced) {
        debug_named(_name, "LiDAR payload is ready!");
        _payload_status->publish(msgs::autopilot::payload_status{_payload_hardware_id, 1});
        _lidar_announced = true;
    }
    msgs::vorlan::lidar_target_state target;
    target.hardware_id = _current_hardware_id;
    target.flight_id = static_cast<uint32_t>(_status.flight_id);
    target.ornet_addr = _bridge.get_address();
    // Flight 7 armed gives 1; flight 7 disarmed, or flight 0, gives 0.
    target.write_enabled = _status.flight_id != 0 && _status.armed != 0 ? 1 : 0;
    // A change goes at once: a recording that started or stopped a period
    // late would hold points the flight's log does not cover, or lack those
    // it does.
    const bool changed = target.hardware_id != _lidar_target.hardware_id ||
                         target.flight_id != _lidar_target.flight_id ||
                         target.write_enabled != _lidar_target.write_enabled;
    // An unchanged target is still repeated once more than a second has passed, so a lost message
    // is made good by the next one.
    if (!changed && _last_lidar_target != 0 && now - _last_lidar_target <= LIDAR_TARGET_PERIOD_US) {
        return;
    }
    _last_lidar_target = now;
    _lidar_target = target;
    send(target);
}

void SensorbayCompanion::handle_data_message(guarantor::NodeAddressType peer, uint8_t,
                                             const ::msgcodec::MessageInfo& message) {
    // Only the payload manager's own node speaks for the payload.
    if (peer != msgs::ADDRESS_PAYLOAD_MANAGER) {
        return;
    }
    switch (message.id) {
        case msgs::vorlan::blink_at::ID:
            debug_named(_name, "Got blink_at command, but blinker is disabled");
            break;
        case msgs::vorlan::camera_manager_message::ID:
            handle_camera_message(message);
            break;
        case msgs::vorlan::lidar_state::ID: {
            msgs::vorlan::lidar_state state;
            if (::msgcodec::deserialize(message, state)) {
                // A recording lidar counts as ready too, so one first heard while recording is
                // still announced.
                _lidar_ready = state.state == LIDAR_STATE_READY || state.state == LIDAR_STATE_RECORDING;
                _lidar_recording = state.state == LIDAR_STATE_RECORDING;
                _lidar_state_heard_at = machine_time_us();
            }
            break;
        }
        default:
            break;
    }
}

bool SensorbayCompanion::lidar_stopped_since(int64_t since) const {
    // The time is loaded before the state, the reverse of the order they are stored in, so a new
    // time is never paired with an older state. With since = 500, a recording state heard at 400
    // gives false, and a ready state heard at 600 gives true.
    const int64_t heard_at = _lidar_state_heard_at.load();
    return heard_at == 0 || (heard_at > since && !_lidar_recording.load());
}

// The inner bytes are copied into the scratch (at most its 128 bytes), which
// the controller reads while it walks them.
void SensorbayCompanion::handle_camera_message(const ::msgcodec::MessageInfo& message) {
    // A fresh slice of length 0 starts each message at the beginning of the scratch, so one
    // envelope's bytes last only until the next is decoded.
    Slice<uint8_t> memory{_scratch_storage, 0, SCRATCH_SIZE};
    msgs::vorlan::camera_manager_message envelope;
    if (!::msgcodec::deserialize(message, envelope, memory)) {
        debug_named(_name, "Failed to parse camera message!");
        return;
    }
    _controller.handle_camera_message(envelope);
}

}  // namespace orvanta
