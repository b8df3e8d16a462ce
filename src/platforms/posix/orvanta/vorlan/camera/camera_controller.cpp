/*
 * Keeps a slot of state for each camera type and exchanges it with the payload manager. Incoming
 * camera messages activate slots and refresh their reported state, while queued commands only edit
 * the wanted state, which send_states later sends out on a change or on a fixed period. Photo
 * requests take a longer path: the command is parked in _photos until handle_response or
 * handle_request_failure settles its verdict through end_photo. Nothing is sent before
 * set_guarantor has been called. A separate task, sharing none of this, turns yaw, manual input
 * and vehicle status into the gimbal camera's set-point.
 */
#include "orvanta/vorlan/camera/camera_controller.h"

#include <cmath>
#include <cstring>

#include "orvanta/console/console.h"

namespace orvanta {

namespace {

// Doubles as the highest index into _slots, so it must stay below SLOTS: every bounds check here
// compares against it.
constexpr uint8_t LAST_TYPE = msgs::vorlan::CAMERA_ALL;
constexpr float DEGREES_PER_RADIAN = 57.29578f;
constexpr float STRAIGHT_DOWN = -1.5707964f;

// a × b
void cross(const float (&a)[3], const float (&b)[3], float (&out)[3]) {
    // `out` must not be the same array as `a` or `b`, because out[0] is written before a[0] and
    // b[0] are read.
    out[0] = a[1] * b[2] - a[2] * b[1];
    out[1] = a[2] * b[0] - a[0] * b[2];
    out[2] = a[0] * b[1] - a[1] * b[0];
}

}  // namespace

CameraController::CameraController(const ORNetBridge& bridge, CameraSetStreamTopic& camera_set_stream,
                                   SystemCommandTopic& system_command, VehicleVideoStateTopic& video_state,
                                   MarkerTopic& marker, CommandVerdicts* verdicts)
    : _bridge(bridge),
      _camera_set_stream(&camera_set_stream, true),
      _system_command(&system_command, true),
      _video_state(video_state),
      _marker(marker),
      _command_reader({COMMAND_TAKE_PHOTO, COMMAND_VIDEO_WRITING, COMMAND_VIDEO_STABILIZATION}, verdicts) {
    // Each slot's type equals its index from here on. Direct indexing by type and the search in
    // get_active_camera_context agree only because of that.
    for (uint8_t type = 0; type < SLOTS; ++type) {
        _slots[type].camera_type = type;
    }
}

// Returns null only for a type out of range. A slot that is already active comes back untouched,
// so a different product id is ignored until the slot has been dropped and activated again.
CameraContext* CameraController::set_camera_active_and_get_ctx(uint8_t type, ProductID product_id) {
    if (type > LAST_TYPE) {
        return nullptr;
    }
    CameraContext& ctx = _slots[type];
    if (ctx.active) {
        return &ctx;
    }
    // Gate, key and stabilisation stay as they were.
    ctx.product_id = product_id;
    // No change needs flagging, since the zero last_state_sent below makes the next pass send the
    // state anyway.
    ctx.state_changed = false;
    ctx.state_received = true;
    ctx.wanted_state.flight_id = _flight_id;
    ctx.wanted_state.ornet_addr = _bridge.get_address();
    ctx.active = true;
    // A camera that comes back after a timeout starts with streaming and writing off, whatever was
    // asked of it before. The photo counter is not reset, so numbering continues within the
    // flight.
    ctx.wanted_state.stream_enabled = 0;
    ctx.wanted_state.write_enabled = 0;
    ctx.last_state_sent = 0;
    // Zero counts as timed out in send_states. Except for the gimbal camera, a slot therefore
    // needs a report before the next update or it is dropped there; handle_camera_state stamps the
    // time right after activation.
    ctx.last_state_received = 0;
    return &ctx;
}

bool CameraController::set_camera_active(uint8_t type, ProductID product_id) {
    return set_camera_active_and_get_ctx(type, product_id) != nullptr;
}

// A type out of range matches no slot and gives null, so callers need no bounds check of their own
// before calling.
CameraContext* CameraController::get_active_camera_context(uint8_t type) {
    for (CameraContext& ctx : _slots) {
        if (ctx.active && ctx.camera_type == type) {
            return &ctx;
        }
    }
    return nullptr;
}

// Works on inactive slots too, and activation leaves the frame alone, so mountings can be set
// before any camera reports.
void CameraController::set_camera_frame(uint8_t type, const kdl::Frame& frame) {
    if (type <= LAST_TYPE) {
        _slots[type].frame = frame;
    }
}

// The pointer leads into the slot itself, so a later set_camera_frame changes what it shows. An
// inactive slot gives null even if its frame has been set.
const kdl::Frame* CameraController::get_camera_frame(uint8_t type) {
    const CameraContext* ctx = get_active_camera_context(type);
    return ctx != nullptr ? &ctx->frame : nullptr;
}

void CameraController::update_system_status(const msgs::autopilot::system_status& status) {
    const auto flight_id = static_cast<uint32_t>(status.flight_id);
    // _flight_id starts at 0, so a first status with flight id 0 counts as no change.
    if (flight_id == _flight_id) {
        return;
    }
    _flight_id = flight_id;
    // Inactive slots are renumbered as well, so a camera that returns later does not carry on with
    // the previous flight's photo numbers.
    for (CameraContext& ctx : _slots) {
        ctx.photo_counter = 0;
        ctx.wanted_state.flight_id = flight_id;
        ctx.state_changed = true;
    }
}

void CameraController::handle_camera_message(const msgs::vorlan::camera_manager_message& message) {
    ::msgcodec::for_each_message(message.message.data, message.message.len, [&](const ::msgcodec::MessageInfo& r) {
        switch (r.id) {
            case msgs::vorlan::camera_state::ID:
                handle_camera_state(message, r);
                break;
            case msgs::autopilot::marker::ID:
                handle_marker(message, r);
                break;
            default:
                debug_named(_name, "Unexpected camera message type: %u", static_cast<unsigned>(r.id));
                break;
        }
    });
}

void CameraController::handle_camera_state(const msgs::vorlan::camera_manager_message& envelope,
                                           const ::msgcodec::MessageInfo& record) {
    msgs::vorlan::camera_state state;
    if (!::msgcodec::deserialize(record, state)) {
        debug_named(_name, "Failed to parse camera state message!");
        return;
    }
    // Must come before the activation below, which returns null for such a type and whose result
    // is used unchecked.
    if (envelope.camera_type > LAST_TYPE) {
        debug_named(_name, "Failed to add camera %u with id %u", static_cast<unsigned>(envelope.camera_type),
                    static_cast<unsigned>(envelope.camera_product_id));
        return;
    }
    CameraContext* ctx =
        set_camera_active_and_get_ctx(envelope.camera_type, static_cast<ProductID>(envelope.camera_product_id));
    ctx->reported_state = state;
    // Activation sets this only for a slot that was inactive; a report from an active camera has
    // to set it here to get the video state published.
    ctx->state_received = true;
    // send_states subtracts this from the `now` given to update, so both must come from the same
    // time base.
    ctx->last_state_received = clock();
}

// The marker's pose as the payload manager saw it from the camera, moved
// into the vehicle's frame by the camera's mounting.
void CameraController::handle_marker(const msgs::vorlan::camera_manager_message& envelope,
                                     const ::msgcodec::MessageInfo& record) {
    msgs::autopilot::marker marker;
    if (!::msgcodec::deserialize(record, marker)) {
        debug_named(_name, "Failed to parse marker message!");
        return;
    }
    // The mounting is read from the slot, so a marker is dropped unless its camera is active,
    // which takes an earlier report or set_camera_active.
    const CameraContext* ctx = get_active_camera_context(envelope.camera_type);
    if (ctx == nullptr) {
        debug_named(_name, "Failed to find camera %u context with id %u", static_cast<unsigned>(envelope.camera_type),
                    static_cast<unsigned>(envelope.camera_product_id));
        return;
    }
    // Rotates the position without building a matrix: with k = 2(u × p), the result is p + w·k + u
    // × k, which holds for a unit quaternion. For a quarter turn about z, u = (0, 0, 0.7071), w =
    // 0.7071 and p = (1, 0, 0) give k = (0, 1.4142, 0) and u × k = (-1, 0, 0), so the rotated
    // point is (0, 1, 0).
    const float(&m)[4] = ctx->frame.rotation;  // x, y, z, w
    const float u[3] = {m[0], m[1], m[2]};
    const float w = m[3];
    float k[3];
    cross(u, marker.pos, k);
    for (float& v : k) {
        v *= 2.0f;
    }
    float uk[3];
    cross(u, k, uk);
    float pos[3];
    for (int i = 0; i < 3; ++i) {
        // The mounting position is added after the rotation, as it is already in body axes.
        pos[i] = marker.pos[i] + w * k[i] + uk[i] + ctx->frame.position[i];
    }
    // q := m ⊗ q, the marker's q stored w, x, y, z.
    const float qw = marker.q[0];
    const float qx = marker.q[1];
    const float qy = marker.q[2];
    const float qz = marker.q[3];
    // All four old components feed each new one, hence the copies above. A marker with no rotation
    // of its own, (1, 0, 0, 0), comes out with the camera's mounting rotation (w, u).
    marker.q[0] = w * qw - u[0] * qx - u[1] * qy - u[2] * qz;
    marker.q[1] = w * qx + u[0] * qw + u[1] * qz - u[2] * qy;
    marker.q[2] = w * qy - u[0] * qz + u[1] * qw + u[2] * qx;
    marker.q[3] = w * qz + u[0] * qy - u[1] * qx + u[2] * qw;
    memcpy(marker.pos, pos, sizeof(pos));
    _marker.publish(marker);
}

// Commands are handled before the states, so a setting taken in this pass also goes out in it.
void CameraController::update(const int64_t& now) {
    update_set_stream_command();
    update_system_command();
    send_states(now);
}

void CameraController::update_set_stream_command() {
    msgs::vorlan::camera_set_stream command;
    while (_camera_set_stream.update(command)) {
        _command_reader.verdicts().push(setting_verdict(command, set_stream(command)));
    }
}

uint8_t CameraController::set_stream(const msgs::vorlan::camera_set_stream& command) {
    CameraContext* ctx = get_active_camera_context(command.camera_type);
    if (ctx == nullptr) {
        debug_named(_name, "Failed to set video streaming state. Camera %u not found",
                    static_cast<unsigned>(command.camera_type));
        // Refused means the type can never exist here, such as 4; declined means a valid type,
        // such as 2, whose slot is not active now.
        return command.camera_type > LAST_TYPE ? CommandVerdict::REFUSED : CommandVerdict::DECLINED;
    }
    debug_named(_name, "Set camera %u stream enabled %u", static_cast<unsigned>(command.camera_type),
                static_cast<unsigned>(command.enabled));
    msgs::vorlan::camera_state& wanted = ctx->wanted_state;
    wanted.stream_enabled = command.enabled;
    // The sizes are those of the wanted state's fields, so the command's fields must be at least
    // as long. Gate and key are stored even when the command switches streaming off.
    memcpy(wanted.video_gate_ip, command.video_gate_ip, sizeof(wanted.video_gate_ip));
    memcpy(wanted.key, command.key, sizeof(wanted.key));
    wanted.gate_port = command.gate_port;
    ctx->state_changed = true;
    debug_named(_name, "Set video gate to %u.%u.%u.%u:%u", static_cast<unsigned>(wanted.video_gate_ip[0]),
                static_cast<unsigned>(wanted.video_gate_ip[1]), static_cast<unsigned>(wanted.video_gate_ip[2]),
                static_cast<unsigned>(wanted.video_gate_ip[3]), static_cast<unsigned>(wanted.gate_port));
    return CommandVerdict::DONE;
}

void CameraController::update_system_command() {
    msgs::autopilot::system_command command;
    // In the switch, `break` leads to the verdict at the bottom of the loop, while `continue`
    // skips it. A new command must take one of the two on purpose, or it gets a verdict twice or
    // not at all.
    while (_system_command.update(command)) {
        const auto type = static_cast<uint8_t>(command.param0);
        const unsigned shown = type;
        uint8_t result = CommandVerdict::DONE;
        switch (command.command) {
            case COMMAND_TAKE_PHOTO: {
                CameraContext* ctx = get_active_camera_context(type);
                if (ctx == nullptr) {
                    debug_named(_name, "Failed to take photo. Camera %u not found", shown);
                    result = type > LAST_TYPE ? CommandVerdict::REFUSED : CommandVerdict::DECLINED;
                    break;
                }
                debug_named(_name, "Send take photo command for camera %u", shown);
                const int request = take_photo(*ctx);
                if (request < 0) {
                    result = CommandVerdict::DECLINED;
                    break;
                }
                // Done once the payload manager has it. (There are more
                // entries than the guarantor keeps requests pending.)
                for (PendingPhoto& photo : _photos) {
                    if (!photo.active) {
                        photo = PendingPhoto{true, static_cast<uint16_t>(request), command};
                        break;
                    }
                }
                // No verdict yet: end_photo gives it with the stored command once the request is
                // answered or fails.
                continue;
            }
            case COMMAND_VIDEO_WRITING:
                result = set_wanted_flag(type, &msgs::vorlan::camera_state::write_enabled, command.param1, "writing",
                                         "write");
                break;
            case COMMAND_VIDEO_STABILIZATION:
                result = set_wanted_flag(type, &msgs::vorlan::camera_state::stabilization_enabled, command.param1,
                                         "stabilization", "stabilization");
                break;
            default:
                continue;
        }
        _command_reader.give(command, result);
    }
}

void CameraController::handle_response(guarantor::NodeAddressType peer, uint16_t request,
                                       const ::msgcodec::MessageInfo& message) {
    // Request numbers are matched without their peer in end_photo, so answers from other nodes
    // have to be turned away here.
    if (peer != msgs::ADDRESS_PAYLOAD_MANAGER) {
        return;
    }
    msgs::vorlan::ack ack;
    // An answer that does not parse as an ack counts as a failure, just like a nonzero result.
    const bool taken = ::msgcodec::deserialize(message, ack) && ack.result == 0;
    end_photo(request, taken ? CommandVerdict::DONE : CommandVerdict::DECLINED);
}

void CameraController::handle_request_failure(uint16_t request) { end_photo(request, CommandVerdict::DECLINED); }

// A number that matches no active entry does nothing, so answers to requests other than photos may
// be passed in.
void CameraController::end_photo(uint16_t request, uint8_t result) {
    for (PendingPhoto& photo : _photos) {
        if (photo.active && photo.request == request) {
            // Frees the entry for another photo and keeps a later request with the same number
            // from settling this command again.
            photo.active = false;
            _command_reader.give(photo.command, result);
        }
    }
}

ProductID CameraController::envelope_product_id(const CameraContext& ctx) const {
    return ctx.camera_type == msgs::vorlan::CAMERA_ALL ? 0 : ctx.product_id;
}

// The returned array points into the shared scratch, so it holds only until the next record is
// built there. Callers wrap and send it at once.
template <typename M>
::msgcodec::Array<uint8_t> CameraController::build_inner(const M& inner) {
    const int n = ::msgcodec::serialize(inner, _memory.data, _memory.capacity);
    if (n < 0) {
        return {};
    }
    return ::msgcodec::Array<uint8_t>{_memory.data, static_cast<uint32_t>(n)};
}

// `flag` selects the member to change, so writing and stabilisation share the same lookup,
// verdicts and resend.
uint8_t CameraController::set_wanted_flag(uint8_t type, uint8_t msgs::vorlan::camera_state::*flag, int32_t value,
                                          const char* state_name, const char* flag_name) {
    const unsigned shown = type;
    CameraContext* ctx = get_active_camera_context(type);
    if (ctx == nullptr) {
        debug_named(_name, "Failed to set video %s state. Camera %u not found", state_name, shown);
        return type > LAST_TYPE ? CommandVerdict::REFUSED : CommandVerdict::DECLINED;
    }
    // Any nonzero value becomes 1: a param1 of 5 or -1 is stored as 1.
    ctx->wanted_state.*flag = value != 0 ? 1 : 0;
    ctx->state_changed = true;
    debug_named(_name, "Set camera %u %s enabled %u", shown, flag_name, static_cast<unsigned>(ctx->wanted_state.*flag));
    return CommandVerdict::DONE;
}

// The photo number is used up even when the request cannot be sent.
int CameraController::take_photo(CameraContext& ctx) {
    msgs::vorlan::take_photo photo;
    // Numbers start at 0 in each flight, and the first photo after a new flight id is 0 again.
    photo.photo_id = ctx.photo_counter++;
    photo.ornet_addr = _bridge.get_address();
    photo.flight_id = _flight_id;
    const ::msgcodec::Array<uint8_t> inner = build_inner(photo);
    if (inner.len == 0 || _guarantor == nullptr) {
        return -1;
    }
    msgs::vorlan::camera_manager_message message;
    message.camera_product_id = envelope_product_id(ctx);
    message.camera_type = ctx.camera_type;
    message.message = inner;
    return _guarantor->send_request(msgs::ADDRESS_PAYLOAD_MANAGER, msgs::PROTOCOL_VORLAN, message);
}

void CameraController::send_state(CameraContext& ctx) {
    // Taken afresh for each send, so the state carries the bridge's present address rather than
    // the one from activation.
    ctx.wanted_state.ornet_addr = _bridge.get_address();
    const ::msgcodec::Array<uint8_t> inner = build_inner(ctx.wanted_state);
    // The caller clears state_changed regardless, so a state that could not be built or sent waits
    // for the next periodic send.
    if (inner.len == 0 || _guarantor == nullptr) {
        return;
    }
    msgs::vorlan::camera_manager_message message;
    message.camera_product_id = envelope_product_id(ctx);
    message.camera_type = ctx.camera_type;
    message.message = inner;
    (void)_guarantor->send_data(msgs::ADDRESS_PAYLOAD_MANAGER,
                                msgs::vorlan_stream(msgs::vorlan::camera_manager_message::ID), msgs::PROTOCOL_VORLAN,
                                message);
}

void CameraController::send_states(const int64_t& now) {
    bool video_state_due = false;
    for (CameraContext& ctx : _slots) {
        if (!ctx.active) {
            continue;
        }
        // The limit itself still passes: a report at 1,000,000 µs keeps the camera at 4,000,000
        // and drops it at 4,000,001. A report stamped later than `now` gives a negative age and
        // does not time out.
        if (ctx.last_state_received == 0 || now - ctx.last_state_received > CameraContext::STATE_TIMEOUT_US) {
            // For the gimbal camera this starts a new timeout window and the pass goes on; for the
            // others the slot is closed and activation resets the time.
            ctx.last_state_received = now;
            // The gimbal camera is the vehicle's own: it never times out.
            if (ctx.camera_type != msgs::vorlan::CAMERA_GIMBAL) {
                debug_named(_name, "Camera timeout. Type %u, product id: 0x%04x",
                            static_cast<unsigned>(ctx.camera_type), static_cast<unsigned>(ctx.product_id));
                ctx.active = false;
                continue;
            }
        }
        if (ctx.state_received) {
            ctx.state_received = false;
            video_state_due = true;
        }
        bool send = ctx.state_changed;
        // A send caused by a change does not restart the period. With the last periodic send at
        // 1,000,000 µs, a change at 1,200,000 goes out at once, and the periodic one still falls
        // due just after 1,500,000.
        if (ctx.last_state_sent == 0 || now - ctx.last_state_sent > CameraContext::STATE_PERIOD_US) {
            ctx.last_state_sent = now;
            send = true;
        }
        if (send) {
            send_state(ctx);
        }
        ctx.state_changed = false;
    }
    // Waits until the loop is over, so several reports give one message and cameras dropped in
    // this pass are already left out.
    if (video_state_due) {
        publish_video_state();
    }
}

void CameraController::publish_video_state() {
    _camera_list.reset();
    for (const CameraContext& ctx : _slots) {
        if (ctx.active) {
            // Shows what the camera reported, not what was asked of it. The list has room for
            // SLOTS entries and each slot adds at most one, so it cannot overflow.
            _camera_list.push_back({ctx.camera_type, ctx.reported_state.write_enabled,
                                    ctx.reported_state.stabilization_enabled});
        }
    }
    msgs::ornet::vehicle_video_state state;
    state.camera_states = {_camera_list.begin(), static_cast<uint32_t>(_camera_list.size)};
    _video_state.publish(state);
}

// --- camera control

CameraControl::CameraControl(SystemStatusTopic* system_status, AttitudeSetpointTopic* attitude_setpoint,
                             CameraManualControlGroup* manual, CameraControlTopic* camera_control)
    : Task<1024>("camera_control"),
      _system_status(system_status),
      _attitude_setpoint(attitude_setpoint),
      _manual_control(manual),
      _camera_control(camera_control) {}

void CameraControl::run() {
    while (running) {
        cycle(time_us());
        // The sleep comes on top of the time the cycle takes, so the real period is somewhat
        // longer than CYCLE_US.
        sleep_us(CYCLE_US);
    }
}

// Inputs without a new message keep their last values. Until a first status arrives, the zeroed
// _status selects the automatic view.
void CameraControl::cycle(int64_t t) {
    (void)_system_status.update(_status);
    if (_attitude_setpoint.update(_setpoint)) {
        const float(&q)[4] = _setpoint.q;
        // Yaw of a quaternion stored w, x, y, z. For q = (0.7071, 0, 0, 0.7071) this is atan2(1,
        // 0), or 1.5708, a quarter turn.
        _yaw = std::atan2(2.0f * (q[0] * q[3] + q[1] * q[2]), 1.0f - 2.0f * (q[2] * q[2] + q[3] * q[3]));
    }
    // Read in automatic mode too, so input that arrived meanwhile is used up and not applied
    // later. After a switch to manual, the automatic view holds until the next manual message.
    const bool manual_message = _manual_control.update(_manual);
    if (_status.camera_manual_control != 0) {
        if (manual_message) {
            _pitch = _manual.pitch;
            _zoom = _manual.zoom;
            _focus = _manual.focus;
            _flags = _manual.flags;
        }
    } else {
        _zoom = AUTO_ZOOM;
        _focus = 0;
        _flags = 0;
        // The parameter is in degrees and is read in each cycle, so a change takes effect at once:
        // -45 gives -0.7854 rad. Landing overrides it.
        _pitch = _status.landing != 0 ? STRAIGHT_DOWN : default_pitch.get() / DEGREES_PER_RADIAN;
    }
    // Yaw about z after pitch about y, no roll.
    const float cy = std::cos(_yaw / 2.0f);
    const float sy = std::sin(_yaw / 2.0f);
    const float cp = std::cos(_pitch / 2.0f);
    const float sp = std::sin(_pitch / 2.0f);
    // The product of the yaw and pitch quaternions, stored w, x, y, z. Yaw 0 with the camera
    // straight down gives (0.7071, 0, -0.7071, 0).
    _message.cam_q_sp[0] = cy * cp;
    _message.cam_q_sp[1] = -sy * sp;
    _message.cam_q_sp[2] = cy * sp;
    _message.cam_q_sp[3] = sy * cp;
    _message.zoom = _zoom;
    _message.focus = _focus;
    // Works on a copy because _flags lasts between manual messages; setting the bits there would
    // leave them on after disarming or take-off.
    uint8_t flags = _flags;
    if (_status.armed != 0) {
        flags |= FLAG_ARMED;
    }
    if (_status.on_ground != 0) {
        flags |= FLAG_ON_GROUND;
    }
    _message.flags = flags;
    _camera_control->publish(_message, t);
}

}  // namespace orvanta
