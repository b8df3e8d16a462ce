/*
 * Runs the vehicle's end of the gimbal link: it splits frames into records, dispatches them by id,
 * watches the connection and mirrors the parameters. Only a status record counts as a sign of
 * life, and update() has to be called regularly to notice its absence and to repeat unanswered
 * parameter messages. Each mirrored parameter carries a read and a written flag; sending does not
 * set them, only an answer does, so a lost message is simply sent again. Reading goes before
 * writing, which lets the gimbal's values win after a reconnection while later local changes are
 * pushed to it.
 */
#include "orvanta/vorlan/gimbal/gimbal_driver.h"

#include <cstring>

#include "orvanta/console/console.h"

namespace orvanta {

namespace gimbal {

GimbalParameters::GimbalParameters() {
    // The casts give the braced list one element type, as the float and integer parameters are
    // different classes. A new parameter must be added here and to COUNT, or the driver will not
    // mirror it. The list points into this object, which is why copying is deleted.
    for (ParameterBase* p : {static_cast<ParameterBase*>(&pwr_max), static_cast<ParameterBase*>(&pwr_cal),
                             static_cast<ParameterBase*>(&gain_p), static_cast<ParameterBase*>(&gain_rate_p),
                             static_cast<ParameterBase*>(&gain_rate_i), static_cast<ParameterBase*>(&i_limit),
                             static_cast<ParameterBase*>(&acc_max), static_cast<ParameterBase*>(&test_src),
                             static_cast<ParameterBase*>(&test_dst), static_cast<ParameterBase*>(&test_mag),
                             static_cast<ParameterBase*>(&test_freq), static_cast<ParameterBase*>(&test_mode),
                             static_cast<ParameterBase*>(&est_var_gyro), static_cast<ParameterBase*>(&est_var_acc),
                             static_cast<ParameterBase*>(&est_drift_gyro), static_cast<ParameterBase*>(&est_var_enc),
                             static_cast<ParameterBase*>(&autostart), static_cast<ParameterBase*>(&filter_taps),
                             static_cast<ParameterBase*>(&pwm_freq), static_cast<ParameterBase*>(&delay_veh),
                             static_cast<ParameterBase*>(&ctl_lpf)}) {
        list.push_back(p);
    }
}

}  // namespace gimbal

namespace drivers {

namespace {

const char* const PARAMETERS_NAME = "parameters";

}  // namespace

void ParameterSynced::set_gimbal_value(const uint8_t* data, size_t len) {
    // Longer values are cut to the 8 bytes of storage. An empty value skips memcpy, as its data
    // pointer may be null, and leaves value_len at 0, which can never match a local value.
    value_len = len < VALUE_SIZE ? len : VALUE_SIZE;
    if (value_len != 0) {
        memcpy(value, data, value_len);
    }
}

bool ParameterSynced::matches_local() const {
    uint8_t local[VALUE_SIZE];
    // The length checks come before memcmp, so stale bytes left in value by an earlier, longer
    // answer are not compared. An entry that has had no answer has length 0 and does not match.
    const size_t width = parameter_value_width(parameter->type);
    return width != 0 && value_len == width && parameter->get_value(local, sizeof(local)) == width &&
           memcmp(local, value, width) == 0;
}

GimbalDriver::GimbalDriver(net_device::NetDevice& device, ParametersUpdateTopic* parameters_update,
                           TrackingStatusTopic* tracking_status)
    : _device(device), _parameters_update(parameters_update), _tracking_status(tracking_status) {
    // Entries follow the order of the parameter list, which is therefore the order of
    // synchronisation. Both flags start false, so each parameter is requested before anything is
    // written.
    for (ParameterBase* p : _parameters.list) {
        ParameterSynced entry;
        entry.parameter = p;
        _synced.push_back(entry);
    }
}

void GimbalDriver::on_frame(net_device::NetDevice&, const net_device::Frame& frame) {
    if (frame.protocol != PROTOCOL) {
        return;
    }
    // Read once, so all records of a frame share one arrival time.
    const int64_t t = clock();
    ::msgcodec::for_each_message(frame.data.data, frame.data.len,
                                 [&](const ::msgcodec::MessageInfo& record) { handle_record(record, t); });
}

void GimbalDriver::handle_record(const ::msgcodec::MessageInfo& record, int64_t t) {
    switch (record.id) {
        case msgs::autopilot::gimbal_camera_status::ID:
            handle_status(record, t);
            break;
        case msgs::autopilot::parameter_value::ID:
            handle_parameter_value(record, t);
            break;
        case msgs::autopilot::data_vector::ID:
            handle_data_vector(record);
            break;
        case msgs::autopilot::tracking_status::ID:
            handle_tracking_status(record);
            break;
        default:
            debug_named(_name, "ERROR unknown message: %d", static_cast<int>(record.id));
            break;
    }
}

void GimbalDriver::handle_status(const ::msgcodec::MessageInfo& record, int64_t t) {
    // A status that fails to parse is dropped before _last_status is touched and so does not keep
    // the connection alive.
    if (!::msgcodec::deserialize(record, _status)) {
        return;
    }
    if (!_connected) {
        debug_named(_name, "connected");
        // The gimbal is the authority after a connection: every value is read
        // from it again.
        for (ParameterSynced& entry : _synced) {
            entry.read = false;
            // Cancels pending writes, including changes made while the link was down. If the
            // vehicle's GBL_GAIN_P was set to 12 meanwhile and the gimbal holds 10, the value is
            // requested and the vehicle ends up with 10.
            entry.written = true;
        }
        _all_synced = false;
        _connected = true;
        if (_handler != nullptr) {
            _handler->on_connected();
        }
    }
    _last_status = t;
    const bool internal_camera = (_status.flags & FLAG_INTERNAL_CAMERA) != 0;
    // Logged only on a change of the flag, not with each status.
    if (internal_camera != _internal_camera) {
        debug_named(_name, "Internal Camera %s", internal_camera ? "connected" : "disconnected");
        _internal_camera = internal_camera;
    }
    if (_handler != nullptr) {
        _handler->on_camera_status(_status);
    }
}

// Linear search over the mirrored parameters; null for a name that is not among them. The name
// must be terminated, which is why the caller copies it out of the message.
ParameterSynced* GimbalDriver::find(const char* name) {
    for (ParameterSynced& entry : _synced) {
        if (strcmp(entry.parameter->name, name) == 0) {
            return &entry;
        }
    }
    return nullptr;
}

void GimbalDriver::handle_parameter_value(const ::msgcodec::MessageInfo& record, int64_t t) {
    Slice<uint8_t> memory{_scratch, 0, sizeof(_scratch)};
    msgs::autopilot::parameter_value message;
    // The length is checked before the copy below: a name of 32 bytes still leaves the zeroed last
    // byte of the 33-byte buffer as terminator.
    if (!::msgcodec::deserialize(record, message, memory) || message.name.len > MAX_NAME) {
        return;
    }
    // The wire's name has no terminator of its own.
    char name[MAX_NAME + 1] = {};
    if (message.name.len != 0) {
        memcpy(name, message.name.data, message.name.len);
    }
    debug_named(_name, "parameter_value: %s", name);
    ParameterSynced* entry = find(name);
    if (entry == nullptr) {
        return;
    }
    ParameterBase& parameter = *entry->parameter;
    // The answer must be of the local type, whatever size its own type has.
    const bool as_expected = message.value_type == parameter.type &&
                             message.value.len == parameter_value_width(parameter.type) && message.value.len != 0;
    if (as_expected) {
        // Only the first answer after a connection or a read reset changes the vehicle's value.
        // Once read is set, an answer only updates the stored copy, so a late or repeated one
        // cannot undo a newer local change. The test has to stay ahead of the assignment to read
        // below.
        if (!entry->read && parameter.set_value(message.value.data, message.value.len)) {
            parameter.changed = true;
            char text[32] = {};
            parameter.format_value(text, sizeof(text));
            debug_named(PARAMETERS_NAME, "set: %s = %s", parameter.name, text);
        }
    } else if (message.value.len != 0) {
        debug_named(_name, "parameter size mismatch: %s", name);
    } else {
        debug_named(_name, "parameter not found: %s", name);
    }
    entry->set_gimbal_value(message.value.data, message.value.len);
    // Set for a mismatched or empty answer as well. Synchronisation takes the first unfinished
    // entry, so one parameter the gimbal does not have would otherwise be requested forever and
    // hold up those behind it.
    entry->read = true;
    entry->written = true;
    // An answer triggers the next step at once, so a full exchange is not slowed to one parameter
    // per 100 ms; that interval only applies when an answer fails to come.
    if (!_all_synced && _sync_enabled) {
        sync_parameters(t);
    }
}

void GimbalDriver::handle_data_vector(const ::msgcodec::MessageInfo& record) {
    Slice<uint8_t> memory{_scratch, 0, sizeof(_scratch)};
    if (!::msgcodec::deserialize(record, _data_vector, memory)) {
        return;
    }
    if (_handler != nullptr) {
        // The vector's array refers to memory it does not own, and _scratch is reused by later
        // messages, so the handler must copy whatever it wants to keep beyond this call.
        _handler->on_data_vector(_data_vector);
    }
}

void GimbalDriver::handle_tracking_status(const ::msgcodec::MessageInfo& record) {
    msgs::autopilot::tracking_status tracking;
    if (!::msgcodec::deserialize(record, tracking)) {
        return;
    }
    // The coordinates are rounded to float for the log only; the message is published unchanged,
    // directly to the topic and not through the handler.
    debug_named(_name, "Got tracking status: %u, %f, %f, %f, %f", static_cast<unsigned>(tracking.status),
                static_cast<double>(static_cast<float>(tracking.target_lat)),
                static_cast<double>(static_cast<float>(tracking.target_lon)),
                static_cast<double>(tracking.target_alt_el), static_cast<double>(tracking.local_yaw));
    _tracking_status->publish(tracking);
}

void GimbalDriver::update() {
    const int64_t now = clock();
    msgs::autopilot::parameters_update changed;
    // The subscription is asked first, so a waiting update is consumed even while the initial
    // check is pending, and both lead to a single comparison. Clearing the last send time lets a
    // changed value go out without waiting for the rest of the interval.
    if (_parameters_update.update(changed) || _write_check_pending) {
        _write_check_pending = false;
        reset_params_sync_write();
        _last_sync_message = 0;
    }
    if (!_connected) {
        return;
    }
    // Strictly more than 500 ms: with the last status at 1000000, the link is still up at 1500000
    // and down at 1500001. The parameter flags are left alone here and reset when the next status
    // arrives.
    if (_last_status + STATUS_TIMEOUT_US < now) {
        debug_named(_name, "disconnected");
        _connected = false;
    } else if (_sync_enabled && now > _last_sync_message + SYNC_INTERVAL_US && !_all_synced) {
        sync_parameters(now);
    }
}

void GimbalDriver::sync_parameters(const int64_t& now) {
    // Assumed finished until the search finds an entry still to be read or written. One message at
    // most goes out per call.
    _all_synced = true;
    ParameterSynced* next = nullptr;
    for (ParameterSynced& entry : _synced) {
        if (!entry.read || !entry.written) {
            next = &entry;
            break;
        }
    }
    if (next == nullptr) {
        return;
    }
    _all_synced = false;
    _last_sync_message = now;
    ParameterBase& parameter = *next->parameter;
    const ::msgcodec::Array<uint8_t> name{reinterpret_cast<const uint8_t*>(parameter.name),
                                          static_cast<uint32_t>(strlen(parameter.name))};
    // An unread entry is requested even if a write is pending too, and the answer then settles
    // both flags.
    if (!next->read) {
        debug_named(_name, "request param %s", parameter.name);
        msgs::autopilot::parameter_request request;
        request.name = name;
        send(request);
    } else {
        debug_named(_name, "send param %s", parameter.name);
        uint8_t value[ParameterSynced::VALUE_SIZE] = {};
        msgs::autopilot::parameter_value message;
        message.value_type = parameter.type;
        message.name = name;
        message.value = {value, static_cast<uint32_t>(parameter.get_value(value, sizeof(value)))};
        // A failed send needs no handling: the entry keeps its flag and update() tries again after
        // the interval.
        send(message);
    }
}

// Leaves only reads outstanding, as after a new connection, so the gimbal's values replace the
// vehicle's when the answers come.
void GimbalDriver::reset_params_sync_read() {
    _all_synced = false;
    for (ParameterSynced& entry : _synced) {
        entry.read = false;
        entry.written = true;
    }
}

void GimbalDriver::reset_params_sync_write() {
    _all_synced = false;
    for (ParameterSynced& entry : _synced) {
        // Only clears flags, so a write that is already waiting stays so. If the gimbal last
        // reported 10 and the vehicle now holds 12, the bytes differ and a later step sends 12.
        // Equal values cause no traffic.
        if (!entry.matches_local()) {
            entry.written = false;
        }
    }
}

// The result is dropped because set-points are sent repeatedly and the next one replaces a lost
// one. send_command returns it, since a command is sent once and its sender needs a verdict.
void GimbalDriver::send_control(const msgs::autopilot::gimbal_camera_control& control) { (void)send(control); }

bool GimbalDriver::send_command(const msgs::autopilot::camera_command& command) { return send(command); }

// One record at the start of the send buffer, as one frame to the gimbal; a
// message the buffer cannot hold is dropped.
template <typename M>
bool GimbalDriver::send(const M& message) {
    const int n = ::msgcodec::serialize(message, _send_buffer, sizeof(_send_buffer));
    if (n < 0) {
        return false;
    }
    net_device::Frame frame;
    frame.protocol = PROTOCOL;
    frame.src = _device.get_address();
    frame.dst = GIMBAL_ADDRESS;
    // The frame points into _send_buffer, which the next message overwrites, so sends must stay on
    // the thread that owns the link.
    frame.data = ConstSlice<uint8_t>{_send_buffer, static_cast<size_t>(n)};
    return _device.send_raw(frame) == 0;
}

}  // namespace drivers

}  // namespace orvanta
