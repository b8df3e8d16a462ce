/*
 * Couples the vehicle's topics to a camera gimbal, over a real link or a simulated one. In
 * GimbalAP the latest camera set-point is latched in _control and goes out when a new attitude
 * estimate arrives, so the estimate paces the link; replies travel through on_frame and the driver
 * to the handler callbacks, which publish them. GimbalDriverSim takes set-points from the same
 * topic, reports them back as status on each cycle and then updates a tracked target. It keeps the
 * scripted target in radians and converts to degrees for the message. Neither class locks its
 * state, so each relies on its calls coming from one task.
 */
#include "orvanta/vorlan/gimbal/gimbal_ap.h"

#include <cmath>
#include <cstdio>
#include <limits>

#include "orvanta/console/console.h"

namespace orvanta {

namespace drivers {

// The driver keeps the pointer given to set_handler, so the object must stay at one address while
// the driver is in use. NaN marks the vehicle position as unknown and 1, 0, 0, 0 is the identity
// rotation; both are sent as they stand if an estimate arrives before any camera set-point or
// usable position.
GimbalAP::GimbalAP(net_device::NetDevice& device, const GimbalTopics& topics)
    : driver(device, topics.parameters_update, topics.tracking_status),
      _camera_control(topics.camera_control),
      _attitude_position(topics.attitude_position),
      _system_command(topics.system_command, true),
      _gimbal_camera_status(topics.gimbal_camera_status),
      _gimbal_data_vector(topics.gimbal_data_vector),
      _system_status(topics.system_status),
      _command_reader({COMMAND_CAMERA}, topics.verdicts) {
    driver.set_handler(this);
    const double none = std::numeric_limits<double>::quiet_NaN();
    _control.veh_lat = none;
    _control.veh_lon = none;
    _control.veh_alt_el = std::numeric_limits<float>::quiet_NaN();
    _control.cam_att_q_sp[0] = 1.0f;
}

void GimbalAP::on_frame(net_device::NetDevice& device, const net_device::Frame& frame) {
    driver.on_frame(device, frame);
}

void GimbalAP::update(const long&) {
    // Runs first so that a link that has just timed out is already marked disconnected when the
    // camera commands below ask is_connected().
    driver.update();
    // A set-point is only stored here. Without a new attitude estimate nothing is sent, and with
    // one the last stored set-point is repeated.
    if (_camera_control.update(_control_copy)) {
        for (int i = 0; i < 4; ++i) {
            _control.cam_att_q_sp[i] = _control_copy.cam_q_sp[i];
        }
        _control.zoom = _control_copy.zoom;
        _control.focus = _control_copy.focus;
        _control.flags = _control_copy.flags;
    }
    if (_attitude_position.update(_attitude)) {
        for (int i = 0; i < 3; ++i) {
            _control.veh_vel[i] = _attitude.vel[i];
        }
        for (int i = 0; i < 4; ++i) {
            _control.veh_att_q[i] = _attitude.att_q[i];
        }
        _control.var_veh_h_vel = _attitude.var_h_vel;
        _control.var_veh_v_vel = _attitude.var_v_vel;
        (void)_system_status.update(_status);
        // The gimbal learns where the vehicle is only while it flies.
        if (_attitude.valid_pos != 0 && _status.armed != 0) {
            _control.veh_lat = _attitude.lat;
            _control.veh_lon = _attitude.lon;
            _control.veh_alt_el = _attitude.alt_el;
        } else {
            // NaN is written back rather than leaving the fields alone, since _control persists
            // between calls and would otherwise keep sending the last position from before
            // disarming or losing the fix.
            _control.veh_lat = std::numeric_limits<double>::quiet_NaN();
            _control.veh_lon = std::numeric_limits<double>::quiet_NaN();
            _control.veh_alt_el = std::numeric_limits<float>::quiet_NaN();
        }
        // The bit is added just before sending because each new camera set-point overwrites the
        // whole flags field.
        if (log_always.get() != 0) {
            _control.flags |= FLAG_LOG_ALWAYS;
        }
        driver.send_control(_control);
    }
    msgs::autopilot::system_command command;
    // Drains the queue, so several commands that arrived between two calls are handled in order
    // within one call. Commands with another number are passed over without a verdict from here.
    while (_system_command.update(command)) {
        if (command.command != COMMAND_CAMERA) {
            continue;
        }
        // A command sent to a gimbal that is not there is not carried out.
        const bool sent =
            driver.is_connected() && driver.send_command(msgs::autopilot::camera_command{
                                         static_cast<uint32_t>(command.param1), static_cast<uint8_t>(command.param0)});
        // Each camera command gets exactly one verdict. DONE means that the device accepted the
        // frame, not that the gimbal acted on it; a message that could not be serialized or sent
        // is declined, like one for a disconnected gimbal.
        _command_reader.give(command, sent ? CommandVerdict::DONE : CommandVerdict::DECLINED);
    }
}

void GimbalAP::on_camera_status(const msgs::autopilot::gimbal_camera_status& status) {
    _gimbal_camera_status->publish(status);
}

void GimbalAP::on_data_vector(const msgs::autopilot::data_vector& data_vector) {
    // Larger than the topic holds: not published.
    _gimbal_data_vector->publish(data_vector);
    if (dump_data_vector.get() == 0) {
        return;
    }
    // Bounded writes: the line stops at 2047 characters.
    size_t len = 0;
    // snprintf returns the length the full text would have had, even when it cut it, so len is
    // clamped to the terminator's place. With len at 2045, writing "-12;" returns 4 and gives
    // 2049, which becomes 2047; two characters fitted and the loop below then stops. A negative
    // return leaves len unchanged.
    auto append = [&](int written) {
        if (written > 0) {
            len += static_cast<size_t>(written);
            if (len > sizeof(_text) - 1) {
                len = sizeof(_text) - 1;
            }
        }
    };
    append(snprintf(_text, sizeof(_text), "DATA %d %f %f %f %f ", static_cast<int>(data_vector.meas_type),
                    static_cast<double>(data_vector.data_scale), static_cast<double>(data_vector.data_offs),
                    static_cast<double>(data_vector.idx_step), static_cast<double>(data_vector.idx_offs)));
    // Elements are printed as raw integers; the scale and offset needed to interpret them stand at
    // the front of the line.
    for (uint32_t i = 0; i < data_vector.data.len && len < sizeof(_text) - 1; ++i) {
        append(snprintf(_text + len, sizeof(_text) - len, "%d;", static_cast<int>(data_vector.data[i])));
    }
    debug("%s", _text);
}

// The registrations are in the body because the RunnerTask base is constructed before gimbal_ap,
// which has to exist before it is handed over.
GimbalAPTask::GimbalAPTask(net_device::NetDevice& device, const GimbalTopics& topics)
    : RunnerTask("gimbal_ap", PERIOD_US), gimbal_ap(device, topics) {
    add_device(device);
    add_handler(gimbal_ap);
}

}  // namespace drivers

namespace {

// Degrees per radian: dividing by it gives radians, multiplying gives degrees.
constexpr double K = 57.29577951308232;
constexpr double EARTH_RADIUS = 6371000.0;
constexpr float EARTH_RADIUS_F = 6371000.0f;
// 10 m of latitude in radians.
constexpr double TEN_METRES_NORTH = 1.569612322782632e-6;

constexpr int64_t TRACKING_PUBLICATION_PERIOD_US = 100000;

// A phase of the scripted course: its text, its duration and the target's
// speed north and east (m/s).
struct Phase {
    const char* text;
    int64_t duration;
    float north;
    float east;
};

// Indexed by _phase, so the order matters and the wrap limit in update_tracking_status must follow
// the table's last index. Durations are in microseconds. Phase 0 runs once and phases 1 to 6
// repeat without resetting the target: a lap adds 3 * 20 + 2 * 40 = 140 m north and 6 * 20 = 120 m
// west.
const Phase PHASES[] = {
    {"Phase 0", 10000000, 0.0f, 0.0f},
    {"Phase 1: stationary position", 10000000, 0.0f, 0.0f},
    {"Phase 2: moving north", 20000000, 3.0f, 0.0f},
    {"Phase 3: stationary position", 10000000, 0.0f, 0.0f},
    {"Phase 4: moving west", 20000000, 0.0f, -6.0f},
    {"Phase 5: stationary position", 10000000, 0.0f, 0.0f},
    {"Phase 6: moving north (slowly)", 40000000, 2.0f, 0.0f},
};

}  // namespace

// The target stays NaN until the first valid vehicle position gives it an origin. The device and
// the processor both refer to this object or its device afterwards, so those have to outlive their
// use.
GimbalDriverSim::GimbalDriverSim(net_device::NetDevice& serial_device, const drivers::GimbalTopics& topics)
    : Task<1024>("gimbal_sim"),
      _camera_control(topics.camera_control),
      _gimbal_camera_status(topics.gimbal_camera_status),
      _attitude_position(topics.attitude_position),
      _tracking_status(topics.tracking_status),
      _target_lat(std::numeric_limits<double>::quiet_NaN()),
      _target_lon(std::numeric_limits<double>::quiet_NaN()),
      _target_alt(std::numeric_limits<float>::quiet_NaN()) {
    _status.hardware_id = HARDWARE_ID;
    serial_device.set_handler(this);
    processor.add_entry(&serial_device);
}

void GimbalDriverSim::run() {
    while (running) {
        // The wait for serial input, given as 10 ms, also paces the loop. Handling frames and
        // running the cycle in turn on this task is what lets them share _tracking without a lock.
        processor.process(WAIT_US);
        cycle();
    }
}

// The simulated gimbal holds the commanded attitude at once.
void GimbalDriverSim::cycle() {
    (void)_camera_control.update(_control);
    for (int i = 0; i < 4; ++i) {
        _status.att_q[i] = _control.cam_q_sp[i];
    }
    _status.zoom = _control.zoom;
    _status.focus = _control.focus;
    _status.flags = _control.flags;
    _gimbal_camera_status->publish(_status);
    update_tracking_status();
}

void GimbalDriverSim::on_frame(net_device::NetDevice&, const net_device::Frame& frame) {
    const ConstSlice<uint8_t>& data = frame.data;
    // The length test comes first: it keeps the load at offset 1 inside the frame and the unsigned
    // subtraction from wrapping. Byte 0 is the message id and the next four bytes are the payload
    // length; bytes after that payload are ignored.
    if (data.len < ::msgcodec::HEADER_SIZE ||
        ::msgcodec::load<uint32_t>(data.data + 1) > data.len - ::msgcodec::HEADER_SIZE) {
        debug_named(_name, "Failed to get message info");
        return;
    }
    const ::msgcodec::MessageInfo record{::msgcodec::load<uint32_t>(data.data + 1), data.data[0],
                                         data.data + ::msgcodec::HEADER_SIZE};
    msgs::autopilot::tracking_status tracking;
    if (!::msgcodec::deserialize(record, tracking)) {
        debug_named(_name, "Failed to parse target att_pos");
        return;
    }
    // Parsed into a local first, so a bad message leaves the previous target in place.
    _tracking = tracking;
    if (!_serial_target) {
        debug_named(_name, "Received tracking_status on serial port");
        // One-way switch: nothing sets it back, so after the first good message the scripted
        // course stops for this instance.
        _serial_target = true;
    }
}

void GimbalDriverSim::update_tracking_status() {
    const bool fresh = _attitude_position.update(_attitude);
    const double vehicle_lat = _attitude.lat / K;
    const double vehicle_lon = _attitude.lon / K;
    // Nothing is tracked or published until a new estimate with a valid position arrives.
    if (!_origin_set) {
        if (!fresh || _attitude.valid_pos == 0) {
            return;
        }
        _origin_set = true;
        _target_lat = vehicle_lat;
        _target_lon = vehicle_lon;
        _target_alt = _attitude.alt_el;
    }
    const int64_t now = clock();
    // The first step is measured from zero and can be huge, which does no harm to the course
    // because phase 0, the first to run, has no speed.
    const auto dt = static_cast<float>(static_cast<double>(now - _last_cycle) * 1e-6);
    _last_cycle = now;
    const float(&q)[4] = _attitude.att_q;
    // Yaw from a quaternion stored with its scalar part first. The identity gives atan2(0, 1) = 0,
    // and 0.7071, 0, 0, 0.7071 gives atan2(1, 0), a quarter turn.
    const float yaw = std::atan2(2.0f * (q[0] * q[3] + q[1] * q[2]), 1.0f - 2.0f * (q[2] * q[2] + q[3] * q[3]));

    if (!_serial_target) {
        // _phase starts at -1, so the first pass advances it to 0; later a phase ends once its
        // duration has been exceeded, and 6 is followed by 1.
        if (_phase_changed_at == 0 || now - _phase_changed_at > _phase_duration) {
            _phase_changed_at = now;
            if (++_phase > 6) {
                _phase = 1;
            }
        }
        const Phase& phase = PHASES[_phase];
        // True once per phase. _announced_phase starts at 5, which differs from 0, so phase 0 is
        // announced and placed too.
        if (_phase != _announced_phase) {
            debug_named(_name, "%s", phase.text);
            _phase_duration = phase.duration;
            _announced_phase = _phase;
            if (_phase == 0) {
                _tracking.status = 0;
                _target_lat = vehicle_lat + TEN_METRES_NORTH;
                // Circles of latitude shrink with the cosine, so the same 10 m takes more radians
                // of longitude away from the equator: at 60 degrees, twice as many.
                _target_lon = vehicle_lon + 10.0 / (EARTH_RADIUS * std::cos(vehicle_lat));
                _target_alt = _attitude.alt_el;
            }
        }
        if (_phase == 1) {
            _tracking.status = 1;
        }
        if (phase.north != 0.0f) {
            // The step is added to a double because a float would lose it: 3 m/s over 10 ms is
            // 0.03 m or about 4.7e-9 rad, below the resolution of a float near 0.8 rad.
            _target_lat += static_cast<double>(phase.north * dt / EARTH_RADIUS_F);
        }
        if (phase.east != 0.0f) {
            _target_lon += static_cast<double>(phase.east * dt /
                                               (EARTH_RADIUS_F * std::cos(static_cast<float>(_target_lat))));
        }
    }

    // The target moves on every cycle but is published only when more than 100 ms have passed;
    // zero means not published yet.
    if (_published_at != 0 && now - _published_at <= TRACKING_PUBLICATION_PERIOD_US) {
        return;
    }
    _published_at = now;
    double target_lat = _target_lat;
    double target_lon = _target_lon;
    if (_serial_target) {
        target_lat = _tracking.target_lat / K;
        target_lon = _tracking.target_lon / K;
    } else {
        _tracking.target_lat = _target_lat * K;
        _tracking.target_lon = _target_lon * K;
        _tracking.target_alt_el = _target_alt;
    }
    const auto north = static_cast<float>((target_lat - vehicle_lat) * EARTH_RADIUS);
    const auto east = static_cast<float>((target_lon - vehicle_lon) * std::cos(target_lat) * EARTH_RADIUS);
    // Bearing to the target relative to the vehicle's heading, also replacing the value of a
    // serial target. For 10 m north and 10 m east the bearing is 0.785; with a yaw of 1.571 the
    // result is -0.785.
    _tracking.local_yaw = std::atan2(east, north) - yaw;
    _tracking_status->publish(_tracking);
}

}  // namespace orvanta
