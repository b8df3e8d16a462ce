/*
 * Turns command lines typed in a shell into charger targets and battery parameter writes, and
 * prints what the charger reports. Reports arrive through the driver's callbacks, which print live
 * status in keypress mode and keep a local copy of the battery's parameters. Commands answer from
 * that copy or from the driver's latest battery record. A charge target goes out through the
 * driver, while a parameter write is serialized here and sent straight to the device. The
 * callbacks and commands share one text buffer, so each text is printed before the next is
 * formatted.
 */
#include "chargectl.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "orvanta/console/console.h"
#include "orvanta/containers/text.h"
#include "orvanta/msgcodec/msgcodec_wrapper.h"
#include "orvanta/msgs/batmon.h"
#include "orvanta/msgs/station_bus.h"
#include "orvanta/nestbay/charger_batmon/batmon_text.h"
#include "orvanta/nestbay/charger_batmon/charger_text.h"

namespace orvanta {

namespace {

constexpr uint8_t kStationAddress = 5;
constexpr uint8_t kBatmonProtocol = 0;
constexpr float kMaxCurrent = drivers::ChargerDriver::MAX_CURRENT_A;

// A target beyond what a charger drives means nothing a charger does; a
// battery's limit of 0xFFFF (655.35 A) is no limit to charge at.
bool current_in_range(float current) { return std::isfinite(current) && current >= 0.0f && current <= kMaxCurrent; }

// The whole text as a current within range: not "nan", "inf", a negative
// number, nor the number at the start of "2.5x".
bool read_current(const std::string& text, float& current) {
    const Number<float> value = read_number<float>(text, 0.0f, kMaxCurrent);
    if (!value) {
        return false;
    }
    current = value.value;
    return true;
}

}  // namespace

int apply_charger_filters(net_device::NetDeviceCanBase& device) {
    net_device::CanAcceptanceFilter filters[2] = {
        net_device::make_acceptance_filter(kStationAddress, net_device::MESSAGE_ADDR_BROADCAST),
        net_device::make_acceptance_filter(net_device::MESSAGE_ADDR_BROADCAST, net_device::MESSAGE_ADDR_BROADCAST),
    };
    if (device.apply_filters(Slice<net_device::CanAcceptanceFilter>{filters, 2, 2}) != 0) {
        // Kept because printing may change errno, which the caller is promised on a -1 return.
        const int error = errno;
        debug("Failed to apply CAN filters: %s", strerror(error));
        errno = error;
        return -1;
    }
    return 0;
}

// Each command captures this object's address, so the object must stay where it was built for as
// long as the commands can run. The map is filled before the driver and shell members exist, which
// works because the handlers are only bound here, not called.
ShellMap Chargectl::make_commands() {
    auto bind = [this](void (Chargectl::*handler)(std::deque<std::string>&&)) {
        return std::make_shared<CallbackCommand>(
            [this, handler](std::deque<std::string>&& args) { (this->*handler)(std::move(args)); });
    };
    ShellMap commands;
    commands["gbi"] = ShellCommand{"Get battery info", bind(&Chargectl::on_get_battery_info)};
    commands["gbp"] = ShellCommand{"Get battery parameters", bind(&Chargectl::on_get_battery_params)};
    commands["sbp"] = ShellCommand{"Set battery parameter: idx value", bind(&Chargectl::on_set_battery_param)};
    commands["sc"] = ShellCommand{"Set charging mode: i|s|f [max_current]", bind(&Chargectl::on_set_charge_mode)};
    return commands;
}

// Members are initialized in their declared order, so the command map is complete when the shell
// is constructed with it. The device is held by reference and must outlive this object. The body
// uses _driver, since the driver parameter has been moved from by then.
Chargectl::Chargectl(std::unique_ptr<drivers::ChargerDriver> driver, InputManager& input_manager,
                     net_device::NetDevice& device)
    : _commands(make_commands()),
      _driver(std::move(driver)),
      _device(device),
      _shell(input_manager, _commands, '\n', "Enter", "q") {
    _device.set_handler(_driver.get());
    _driver->handler = this;
    input_manager.set_handler(&_shell);
    _shell.set_handler(this);
    _shell.show_help();
    _shell.start(KEYPRESS_MODE);
}

void Chargectl::on_switch_input_mode(InputMode mode) { _status_output_enabled = mode == KEYPRESS_MODE; }

// Forgetting the parameters makes the next report with a battery replace the local copy, even if
// it equals the last one seen.
void Chargectl::on_charger_disconnected(uint8_t) { _parameters_known = false; }

void Chargectl::on_battery_all_info(const msgs::charger::battery_all_info& info, uint8_t) {
    if (info.connected == 0) {
        _parameters_known = false;
        return;
    }
    // For example, a report of 4200 mV is stored in both copies, and a write of 4150 then changes
    // only _parameters. The next report of 4200 equals _reported_parameters, so 4150 stays; a
    // report of 4100 would replace both.
    if (!_parameters_known || info.parameters != _reported_parameters) {
        _parameters = info.parameters;
        _reported_parameters = info.parameters;
        _parameters_known = true;
    }
}

void Chargectl::on_charger_status(const msgs::charger::charger_status& status, uint8_t) {
    if (!_status_output_enabled) {
        return;
    }
    format(status, _text_buffer, sizeof(_text_buffer));
    printf("\n%s\n", _text_buffer);
    _shell.show_command_prefix();
    // The battery part comes from the driver's stored record, not from this status message, so it
    // is left out while that record shows no battery.
    const msgs::charger::battery_all_info& battery = _driver->battery_all_info;
    if (battery.connected != 0) {
        batmon::format_battery_status(battery.info, battery.status, _text_buffer, sizeof(_text_buffer));
        printf("%s\n", _text_buffer);
        _shell.show_command_prefix();
    }
}

bool Chargectl::battery_not_read_yet() const {
    // The charger's status comes ten times a second, its battery's
    // information once a second: a battery whose data connection the status
    // already shows (data_conn=1) is there, only not read yet.
    return _driver->battery_all_info.connected == 0 && _driver->connected && (_driver->charger_status.flags & 1u) != 0;
}

const char* Chargectl::no_battery_text() const {
    return battery_not_read_yet()
               ? "no battery information from the charger yet (its status shows a battery, data_conn=1): try again"
               : "battery not connected";
}

void Chargectl::on_get_battery_info(std::deque<std::string>&&) {
    const msgs::charger::battery_all_info& battery = _driver->battery_all_info;
    if (battery.connected != 0) {
        batmon::format_battery_info(battery.info, _text_buffer, sizeof(_text_buffer));
        printf("%s", _text_buffer);
    } else {
        printf("ERROR: %s", no_battery_text());
    }
    printf("\n");
}

void Chargectl::on_get_battery_params(std::deque<std::string>&&) {
    // Prints the local copy, so values written since the last accepted report are included.
    if (_parameters_known) {
        batmon::format_battery_parameters(_parameters, _text_buffer, sizeof(_text_buffer));
        printf("%s", _text_buffer);
    } else {
        printf("ERROR: %s", no_battery_text());
    }
    printf("\n");
}

void Chargectl::on_set_battery_param(std::deque<std::string>&& args) {
    // The edit is made on a scratch copy, so a refused command or a failed send leaves _parameters
    // as it was.
    msgs::batmon::battery_parameters parameters = _parameters;
    const bool write =
        batmon::parameter_write_command(parameters, _parameters_known, args, _text_buffer, sizeof(_text_buffer));
    printf("%s\n", _text_buffer);
    if (!write) {
        return;
    }
    SliceAlloc<uint8_t, 64> record;
    // A record that did not serialize is never sent, as the size is tested first.
    if (msgcodec_wrapper::serialize(parameters, record) > 0 &&
        _device.send_raw(net_device::Frame{kBatmonProtocol, _device.get_address(), _driver->address,
                                           record.as_const()}) == 0) {
        // The whole record is sent for one changed value, so the next write must start from this
        // one or it would put the old value back.
        _parameters = parameters;
    }
}

// Every refusal returns before set_target, leaving the driver's target as it was. Mode "i" ignores
// further arguments: "sc i 7" sets IDLE with 0 A.
void Chargectl::on_set_charge_mode(std::deque<std::string>&& args) {
    if (args.empty()) {
        printf("ERROR: invalid arguments count\n");
        return;
    }
    using msgs::charger::ChargeMode;
    ChargeMode mode = ChargeMode::IDLE;
    float max_current = 0.0f;
    if (args[0] == "i") {
        printf("Set charge mode: %s\n", charge_mode_string(mode));
    } else if (args[0] == "s" || args[0] == "f") {
        mode = args[0] == "s" ? ChargeMode::STORAGE : ChargeMode::FULL;
        if (args.size() < 2 && _driver->battery_all_info.connected == 0) {
            // There is no battery's limit to charge at: the charger would be
            // sent 0 A.
            printf("ERROR: %s to take the max current from: sc %s <max_current>\n",
                   battery_not_read_yet() ? "no battery information from the charger yet (its status shows a "
                                            "battery, data_conn=1)"
                                          : "no battery connected",
                   args[0].c_str());
            return;
        }
        if (args.size() < 2) {
            printf("Max current not specified, using value from battery\n");
            // The battery's limit counts in hundredths of an ampere: 320 becomes 3.20 A, while
            // 65535 becomes 655.35 A and is refused by the range check below.
            max_current = static_cast<float>(_driver->battery_all_info.status.charge_current_max) * 0.01f;
            if (!current_in_range(max_current)) {
                printf("ERROR: invalid max current from battery: %.2f (from 0 to %.2f A)\n",
                       static_cast<double>(max_current), static_cast<double>(kMaxCurrent));
                return;
            }
        } else if (!read_current(args[1], max_current)) {
            printf("ERROR: invalid max current: %s (from 0 to %.2f A)\n", args[1].c_str(),
                   static_cast<double>(kMaxCurrent));
            return;
        }
        printf("Set charge mode: %s max_current=%.2f\n", charge_mode_string(mode), static_cast<double>(max_current));
    } else {
        printf("ERROR: invalid argument, supported modes: i=IDLE, s=STORAGE, f=FULL\n");
        return;
    }
    _driver->set_target(mode, max_current);
}

}  // namespace orvanta
