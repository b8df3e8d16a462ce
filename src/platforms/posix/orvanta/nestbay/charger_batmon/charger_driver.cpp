/*
 * Follows one charger over the bus and keeps sending it the wanted charge mode and current.
 * on_frame picks out the charger's own frames and hands the payload to take_status or
 * take_battery_all_info, which store it and call the handler. A charger_status makes the charger
 * connected, and update ends that when the status stays away too long. set_target stores the
 * target and sends it at once if it can; update repeats it from the stored copy while the charger
 * is connected.
 */
#include "orvanta/nestbay/charger_batmon/charger_driver.h"

#include <utility>

#include "orvanta/msgcodec/msgcodec.h"

namespace orvanta::drivers {

namespace {

namespace charger = msgs::charger;
namespace batmon = msgs::batmon;

// Where the parts of a battery_all_info payload end: a shorter record fills
// the parts it holds whole.
constexpr size_t ALL_INFO_CONNECTED_END = 1;
constexpr size_t ALL_INFO_INFO_END = ALL_INFO_CONNECTED_END + batmon::battery_info::FIXED_SIZE;
constexpr size_t ALL_INFO_PARAMETERS_END = ALL_INFO_INFO_END + batmon::battery_parameters::FIXED_SIZE;
constexpr size_t ALL_INFO_STATUS_END = ALL_INFO_PARAMETERS_END + batmon::battery_status::FIXED_SIZE;
// Ties these offsets to the record's own size, so a part that changes on one side only stops the
// build.
static_assert(ALL_INFO_STATUS_END == charger::battery_all_info::FIXED_SIZE);

}  // namespace

// The id given to the handler is the low four bits of the address: 0x23 gives 3.
ChargerDriver::ChargerDriver(net_device::NetDevice& device, uint8_t charger_address, Clock clock)
    : address(charger_address), id(charger_address & 0x0F), _buffer{}, _device(device), _clock(std::move(clock)) {}

void ChargerDriver::on_frame(net_device::NetDevice& device, const net_device::Frame& frame) {
    (void)device;
    // Only the first record counts; the destination is not looked at.
    if (frame.protocol != msgs::PROTOCOL_CHARGER || frame.src != address || frame.data.len < msgcodec::HEADER_SIZE) {
        return;
    }
    const uint8_t* record = frame.data.data;
    // The record starts with its id in byte 0, followed by the payload size in four bytes.
    const uint32_t size = msgcodec::load<uint32_t>(record + 1);
    // The length was checked against HEADER_SIZE above, so this subtraction can't wrap, whereas
    // adding the header to a huge size could.
    if (size > frame.data.len - msgcodec::HEADER_SIZE) {
        return;
    }
    const uint8_t* payload = record + msgcodec::HEADER_SIZE;
    switch (record[0]) {
        case charger::charger_status::ID:
            take_status(payload, size);
            break;
        case charger::battery_all_info::ID:
            take_battery_all_info(payload, size);
            break;
        default:
            break;
    }
}

void ChargerDriver::take_status(const uint8_t* payload, uint32_t size) {
    if (size < charger::charger_status::FIXED_SIZE) {
        return;
    }
    charger_status.read_fixed(payload);
    last_status_time = _clock();
    // The first status causes two calls, connected and then status. Without a handler the charger
    // still becomes connected and the record is kept.
    if (!connected) {
        connected = true;
        if (handler == nullptr) {
            return;
        }
        handler->on_charger_connected(id);
    }
    if (connected && handler != nullptr) {
        handler->on_charger_status(charger_status, id);
    }
}

// A battery_all_info is no sign of life: only charger_status keeps the
// charger connected.
void ChargerDriver::take_battery_all_info(const uint8_t* payload, uint32_t size) {
    if (size < ALL_INFO_CONNECTED_END) {
        return;
    }
    const uint8_t* p = payload;
    msgcodec::take(p, battery_all_info.connected);
    // Each part is stored as soon as it is known to be whole. A record that ends inside the
    // parameters refreshes connected and info, leaves the older parameters and status, and calls
    // no handler.
    if (size < ALL_INFO_INFO_END) {
        return;
    }
    battery_all_info.info.read_fixed(p);
    if (size < ALL_INFO_PARAMETERS_END) {
        return;
    }
    battery_all_info.parameters.read_fixed(p);
    if (size < ALL_INFO_STATUS_END) {
        return;
    }
    battery_all_info.status.read_fixed(p);
    if (connected && handler != nullptr) {
        handler->on_battery_all_info(battery_all_info, id);
    }
}

void ChargerDriver::update(int64_t now) {
    // now has to come from the same time base as _clock, which stamped last_status_time.
    if (now - last_status_time > STATUS_TIMEOUT_US) {
        // The handler is called before the records are cleared, so it can still read the last
        // ones.
        if (connected && handler != nullptr) {
            handler->on_charger_disconnected(id);
        }
        connected = false;
        battery_all_info = {};
        charger_status = {};
    } else if (connected && now - last_target_time > TARGET_PERIOD_US) {
        // Set before sending, so a frame that fails is tried again after a full period and not on
        // every step.
        last_target_time = now;
        send_target();
    }
}

bool ChargerDriver::set_target(charger::ChargeMode mode, float max_current) {
    // An unchanged target is not sent again from here, so repeated calls add no traffic; update
    // does the repeating.
    if (target_mode == mode && target_max_current == max_current) {
        return true;
    }
    // Stored before the connection check, so a target set while the charger is away goes out from
    // update once it is connected.
    target_mode = mode;
    target_max_current = max_current;
    if (!connected) {
        return false;
    }
    last_target_time = _clock();
    return send_target();
}

bool ChargerDriver::send_target() {
    const charger::charger_target target{target_max_current, static_cast<uint8_t>(target_mode)};
    const int n = msgcodec::serialize(target, _buffer, sizeof(_buffer));
    if (n < 0) {
        return false;
    }
    // The frame only points into _buffer, which the next send_target overwrites.
    const net_device::Frame frame{msgs::PROTOCOL_CHARGER, _device.get_address(), address,
                                  ConstSlice<uint8_t>{_buffer, static_cast<size_t>(n)}};
    return _device.send_raw(frame) == 0;
}

}  // namespace orvanta::drivers
