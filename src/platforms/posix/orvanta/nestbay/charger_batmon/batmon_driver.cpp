/*
 * Keeps the state of one battery monitor from the records it sends and, when polling, asks for
 * them. Each record of a frame goes through take_record, which stores it and raises a received
 * flag; update reads those flags to choose the next request and to declare the battery gone after
 * silence. Requests go from info alone, to parameters and status together, then to status alone.
 * The two paths meet in the flags and the time of the last record, so update has to run regularly
 * even without polling, or a loss goes unnoticed.
 */
#include "orvanta/nestbay/charger_batmon/batmon_driver.h"

#include <utility>

#include "orvanta/console/console.h"
#include "orvanta/msgcodec/msgcodec.h"

namespace orvanta::drivers {

namespace batmon = msgs::batmon;

BatmonDriver::BatmonDriver(net_device::NetDevice& device, bool poll, Clock clock)
    : _poll(poll), _buffer{}, _device(device), _clock(std::move(clock)) {}

void BatmonDriver::on_frame(net_device::NetDevice& device, const net_device::Frame& frame) {
    (void)device;
    if (frame.protocol != msgs::PROTOCOL_BATMON) {
        return;
    }
    msgcodec::for_each_message(frame.data.data, frame.data.len,
                               [this](const msgcodec::MessageInfo& record) { take_record(record); });
}

void BatmonDriver::take_record(const msgcodec::MessageInfo& record) {
    const uint8_t* p = record.data;
    switch (record.id) {
        case batmon::battery_info::ID:
            // A record shorter than its fixed part is skipped, as read_fixed would read past its
            // end; the old copy and the flag stay as they were.
            if (record.size >= batmon::battery_info::FIXED_SIZE) {
                info.read_fixed(p);
                _info_received = true;
            }
            break;
        case batmon::battery_parameters::ID:
            if (record.size >= batmon::battery_parameters::FIXED_SIZE) {
                parameters.read_fixed(p);
                _parameters_received = true;
            }
            break;
        case batmon::battery_status::ID:
            if (record.size >= batmon::battery_status::FIXED_SIZE) {
                status.read_fixed(p);
                _status_received = true;
                // A status that comes before the info or the parameters is stored but not
                // reported. The first one after both causes two calls, on_connected and then
                // on_updated.
                if (_info_received && _parameters_received) {
                    if (!_connected) {
                        _connected = true;
                        if (_handler != nullptr) {
                            _handler->on_connected(info, parameters);
                        }
                    }
                    if (_handler != nullptr) {
                        _handler->on_updated(status);
                    }
                }
            }
            break;
        default:
            debug("batmon: ERROR unknown message");
            break;
    }
    // Any record, even one that was too short or unknown, shows the monitor is there.
    _last_frame_time = _clock();
}

void BatmonDriver::update() {
    const int64_t now = _clock();
    if (_info_received) {
        // With the last record at 5.000000 s, a step at 6.000000 s still finds the monitor
        // present, and a step one microsecond later resets.
        if (now - _last_frame_time <= SILENCE_TIMEOUT_US) {
            if (_poll && now - _last_request_time > STATUS_PERIOD_US) {
                _last_request_time = now;
                if (!_parameters_received) {
                    send_request(batmon::RequestType::BATTERY_PARAMETERS);
                }
                send_request(batmon::RequestType::BATTERY_STATUS);
            }
            return;
        }
        // The step then goes on to the info request below, so a polling driver starts searching
        // again without waiting for the next step.
        reset_packet_flags();
    }
    if (_poll && now - _last_request_time > INFO_PERIOD_US) {
        _last_request_time = now;
        send_request(batmon::RequestType::BATTERY_INFO);
    }
}

void BatmonDriver::reset_packet_flags() {
    // The handler is called before the flags are cleared, so is_connected() is still true inside
    // on_disconnect.
    if (_connected && _handler != nullptr) {
        _handler->on_disconnect();
    }
    _info_received = false;
    _status_received = false;
    _parameters_received = false;
    _connected = false;
}

template <typename T>
bool BatmonDriver::send(const T& message) {
    const int n = msgcodec::serialize(message, _buffer, sizeof(_buffer));
    // Checked before the cast to size_t below, which would turn a negative result into a huge
    // length.
    if (n < 0) {
        return false;
    }
    const net_device::Frame frame{msgs::PROTOCOL_BATMON, _device.get_address(), msgs::ADDRESS_BROADCAST,
                                  ConstSlice<uint8_t>{_buffer, static_cast<size_t>(n)}};
    return _device.send_raw(frame) == 0;
}

// The result is dropped because update asks again a period later.
void BatmonDriver::send_request(batmon::RequestType type) {
    (void)send(batmon::request{static_cast<uint8_t>(type)});
}

void BatmonDriver::set_storage(bool enable) {
    (void)send(batmon::set_storage{static_cast<uint8_t>(enable ? 1 : 0)});
}

// The parameters are asked for only until they first come, so the copy would
// go on showing the old values: from a write on, the monitor holds the
// written ones, and the next write built on the copy must not undo this one.
void BatmonDriver::set_battery_parameters(const batmon::battery_parameters& values) {
    if (send(values)) {
        parameters = values;
    }
}

void BatmonDriver::set_battery_status(const batmon::set_battery_status& values) {
    (void)send(values);
}

void BatmonDriver::reset_wdg_cnt() {
    (void)send(batmon::reset_wdg_cnt{});
}

}  // namespace orvanta::drivers
