/*
 * Runs a simulated charger as three parts that share data through topics. IOControl publishes the
 * station's targets and sends status and battery records back; ChargerBatteryHandler publishes
 * what the battery driver reports and carries out heater and storage commands. Charger::update()
 * reads targets and battery data, decides whether to charge, and publishes its status and those
 * commands. ChargeControl, which it owns, regulates the output voltage that drives the battery,
 * and the resulting current and voltage return through the power monitor and the battery's own
 * status.
 */
#include "orvanta/nestbay/sim/charger_device.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "orvanta/console/console.h"
#include "orvanta/msgs/powerconn.h"
#include "orvanta/msgs/station_bus.h"
#include "orvanta/nestbay/charger_batmon/batmon_text.h"
#include "orvanta/nestbay/sim/batmon_sim.h"

namespace orvanta::nestbay {

namespace {

namespace charger = msgs::charger;
namespace batmon = msgs::batmon;
using charger::ChargeMode;

constexpr const char* kCharger = "charger";

// Where the parts of a battery_all_info payload end: a shorter record leaves
// the parts it does not hold whole as they were.
constexpr size_t INFO_END = 1 + batmon::battery_info::FIXED_SIZE;
constexpr size_t PARAMETERS_END = INFO_END + batmon::battery_parameters::FIXED_SIZE;
constexpr size_t STATUS_END = PARAMETERS_END + batmon::battery_status::FIXED_SIZE;

// Copies the parts of a stored battery_all_info payload that it holds whole.
void copy_battery_parts(const TopicBase::MessageEntry& entry, uint8_t& connected, batmon::battery_info& info,
                        batmon::battery_parameters& parameters, batmon::battery_status& status) {
    if (entry.size < 1) {
        return;
    }
    const uint8_t* p = entry.data;
    connected = *p++;
    // Each read continues where the one before left p, so the order must be that of the payload.
    // The ends grow, so a later part is read only when the earlier ones were.
    if (entry.size >= INFO_END) {
        info.read_fixed(p);
    }
    if (entry.size >= PARAMETERS_END) {
        parameters.read_fixed(p);
    }
    if (entry.size >= STATUS_END) {
        status.read_fixed(p);
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// IOControl

IOControl::IOControl(ChargerTargetTopic& target, ChargerStatusTopic& status, ChargerBatteryInfoTopic& battery,
                     Clock clock)
    : _target(target),
      _status(status),
      _battery(battery),
      _status_reader(&status),
      _battery_reader(&battery),
      _clock(std::move(clock)) {}

bool IOControl::add_control_device(net_device::NetDevice& device) {
    // Checked before anything is changed, so a refused device keeps its handler and is not given
    // to the bootloader.
    if (_devices.full()) {
        return false;
    }
    device.set_handler(this);
    _bootloader.add_device(device);
    return _devices.push_back(&device);
}

void IOControl::on_frame(net_device::NetDevice& device, const net_device::Frame& frame) {
    (void)device;
    if (frame.data.len < msgcodec::HEADER_SIZE) {
        return;
    }
    // The header is a one-byte id followed by the 32-bit payload size.
    const uint32_t size = msgcodec::load<uint32_t>(frame.data.data + 1);
    // The header is subtracted from the frame length, which the check above keeps from wrapping;
    // adding it to size instead could overflow for a huge size.
    if (size > frame.data.len - msgcodec::HEADER_SIZE) {
        return;
    }
    // Only the first message of a frame is considered. A payload longer than the fixed part is
    // accepted and its tail ignored.
    if (frame.protocol != msgs::PROTOCOL_CHARGER || frame.data[0] != charger::charger_target::ID ||
        size < charger::charger_target::FIXED_SIZE) {
        return;
    }
    const uint8_t* p = frame.data.data + msgcodec::HEADER_SIZE;
    charger::charger_target target;
    target.read_fixed(p);
    // The time stamp matters: Charger::take_target() falls back to idle when the latest one gets
    // too old, so repeating an unchanged target still has an effect.
    _target.publish(target, _clock());
}

template <typename M>
void IOControl::send_to_station(const M& message) {
    // The message is serialized once and the same bytes go out on every device, each frame with
    // that device's address as source. A message that does not serialize is dropped.
    const int n = msgcodec::serialize(message, _buffer, sizeof(_buffer));
    if (n < 0) {
        return;
    }
    for (net_device::NetDevice* device : _devices) {
        const net_device::Frame frame{msgs::PROTOCOL_CHARGER, device->get_address(), msgs::ADDRESS_STATION,
                                      ConstSlice<uint8_t>{_buffer, static_cast<size_t>(n)}};
        (void)device->send_raw(frame);
    }
}

void IOControl::update() {
    charger::charger_status status;
    const bool fresh_status = _status_reader.read([&status](const TopicBase::MessageEntry& entry) {
        if (entry.size < charger::charger_status::FIXED_SIZE) {
            return false;
        }
        const uint8_t* p = entry.data;
        status.read_fixed(p);
        return true;
    });
    if (fresh_status) {
        send_to_station(status);
    }

    const int64_t now = _clock();
    // The status is passed on when a new one appears, but the battery record is sent every period
    // even if nothing new was published. _last_battery therefore keeps its contents between
    // reports, including parts that a short entry lacks.
    if (now - _last_battery_report > BATTERY_REPORT_PERIOD_US) {
        _battery_reader.read([this](const TopicBase::MessageEntry& entry) {
            copy_battery_parts(entry, _last_battery.connected, _last_battery.info, _last_battery.parameters,
                               _last_battery.status);
            return true;
        });
        send_to_station(_last_battery);
        _last_battery_report = now;
    }
    _bootloader.update();
}

// ---------------------------------------------------------------------------
// ChargerBatteryHandler

ChargerBatteryHandler::ChargerBatteryHandler(net_device::NetDevice& charger_end, ChargerBatteryInfoTopic& battery,
                                             BatteryCommandTopic& command, Clock clock)
    : _driver(charger_end, true, clock),
      _battery_topic(battery),
      _command_topic(command),
      _command_reader(&command),
      _clock(std::move(clock)) {
    // Frames from the battery link go to the driver, and the driver reports back here through
    // on_connected(), on_updated() and on_disconnect().
    _driver.set_handler(this);
    charger_end.set_handler(&_driver);
}

// Nothing is published yet: the record goes out with the first on_updated(), so readers do not see
// a connected battery without its status.
void ChargerBatteryHandler::on_connected(const batmon::battery_info& info, const batmon::battery_parameters& p) {
    // The serial need not end with a NUL within its 32 bytes.
    const char* serial = reinterpret_cast<const char*>(info.serial);
    debug("battery connected, serial = %.*s", static_cast<int>(strnlen(serial, sizeof(info.serial))), serial);
    _battery.connected = 1;
    _battery.info = info;
    _battery.parameters = p;
}

void ChargerBatteryHandler::on_updated(const batmon::battery_status& status) {
    _battery.status = status;
    _battery_topic.publish(_battery, _clock());
}

void ChargerBatteryHandler::on_disconnect() {
    debug("battery disconnected");
    // An all-zero record also clears the connected byte; on reading it, Charger goes idle and sets
    // its current limit to 0.
    _battery = {};
    _battery_topic.publish(_battery, _clock());
}

void ChargerBatteryHandler::update() {
    // The driver runs first, since its callbacks may change _battery, which decides whether the
    // rest is done at all.
    _driver.update();
    if (_battery.connected == 0) {
        return;
    }
    _command_reader.read([this](const TopicBase::MessageEntry& entry) {
        if (entry.size < charger::battery_command::FIXED_SIZE) {
            return false;
        }
        const uint8_t* p = entry.data;
        charger::battery_command command;
        command.read_fixed(p);
        // The values are kept in members because the code below needs them on every pass, not only
        // when a new command arrives.
        _heater_set_point = command.heater_temp_sp;
        _autostorage = command.autostorage_enable;
        return true;
    });

    const int64_t now = _clock();
    // The heater message is repeated every period, changed or not. _heater_sent lets the first one
    // go out at once; a later change of set point waits for the next period.
    if (!_heater_sent || now - _last_heater > HEATER_PERIOD_US) {
        const msgs::powerconn::set_heater heater{_heater_set_point};
        const int n = msgcodec::serialize(heater, _buffer, sizeof(_buffer));
        if (n >= 0) {
            net_device::NetDevice& end = _driver.get_netdev();
            const net_device::Frame frame{msgs::PROTOCOL_POWERCONN, end.get_address(), msgs::ADDRESS_BROADCAST,
                                          ConstSlice<uint8_t>{_buffer, static_cast<size_t>(n)}};
            (void)end.send_raw(frame);
        }
        _heater_sent = true;
        _last_heater = now;
    }

    const bool wish = _autostorage != 0;
    const bool storage = (_battery.status.status_flags & batmon::STATUS_STORAGE) != 0;
    // The wish is compared with the flag the battery reports, not with what was last sent. A
    // command that was lost is thus repeated, and the period leaves the battery time to report the
    // change.
    if (wish != storage && now - _last_storage > STORAGE_COMMAND_PERIOD_US) {
        _driver.set_storage(wish);
        _last_storage = now;
    }
}

// ---------------------------------------------------------------------------
// ChargeControl

void ChargeControl::apply() {
    if (_buck_boost.battery != nullptr) {
        _buck_boost.battery->set_charge_voltage(_output_voltage);
    }
}

void ChargeControl::enable(float v_in, float v_out) {
    (void)v_in;
    if (_enabled) {
        return;
    }
    // The current reference starts at zero and the output at the measured voltage, so charging
    // begins with little current and ramps up from there. The early return above keeps repeated
    // calls from restarting the ramp.
    _reference = 0.0f;
    _output_voltage = v_out;
    _buck_boost.mode = BuckBoost::MODE_ON;
    apply();
    _enabled = true;
    _cv = false;
}

void ChargeControl::disable() {
    if (!_enabled) {
        return;
    }
    _buck_boost.mode = BuckBoost::MODE_OFF;
    if (_buck_boost.battery != nullptr) {
        // With the converter off the battery is left with its own drain; _output_voltage may go
        // stale, because enable() sets it anew.
        _buck_boost.battery->set_charge_current(0);
    }
    _enabled = false;
}

void ChargeControl::update(float v, float i, const ControlParams& params) {
    if (!_enabled) {
        return;
    }
    float delta = 0.0f;
    bool cc_step = false;
    if (_cv) {
        // Constant voltage gives way to constant current when the current exceeds the target by
        // more than 10 %: for a 10 A target, above 11 A. The margin keeps the two phases from
        // alternating on small changes.
        if (i > 1.1f * params.current) {
            _cv = false;
            cc_step = true;
        } else {
            delta = 0.01f * (params.cell_voltage - v);
        }
    } else if (v > params.cell_voltage) {
        // The voltage correction applies in the same step that enters constant voltage, so the
        // output starts to fall at once. A cell 10 mV too high lowers it by 0.01 * 0.01 = 0.0001 V
        // per step.
        _cv = true;
        delta = 0.01f * (params.cell_voltage - v);
    } else {
        cc_step = true;
    }
    if (cc_step) {
        // The reference closes 0.02 % of its gap per step: towards 10 A the first step gives 0.002
        // A, and about 5000 steps give 63 %. It stands still during constant voltage and goes on
        // from the same value afterwards.
        _reference += 0.0002f * (params.current - _reference);
        delta = (_reference - i) * 0.001f;
    }
    // The output voltage is itself the integrator, so this clamp also keeps a lasting error from
    // winding it up.
    _output_voltage = std::clamp(_output_voltage + delta, 1.0f, 60.0f);
    apply();
}

uint8_t ChargeControl::get_phase() const {
    if (!_enabled) {
        return static_cast<uint8_t>(charger::ChargePhase::NONE);
    }
    return static_cast<uint8_t>(_cv ? charger::ChargePhase::CV : charger::ChargePhase::CC);
}

// ---------------------------------------------------------------------------
// Charger

Charger::Charger(PowerMonitor& monitor, BuckBoost& buck_boost, PWMChannel& pwm, ChargerStatusTopic& status,
                 ChargerTargetTopic& target, ChargerBatteryInfoTopic& battery, BatteryCommandTopic& command,
                 Clock clock)
    : _monitor(monitor),
      _buck_boost(buck_boost),
      _control(buck_boost),
      _pwm(pwm),
      _status_topic(status),
      _target_reader(&target),
      _battery_reader(&battery),
      _command_topic(command),
      _clock(std::move(clock)) {}

void Charger::init() {
    _monitor.handler = this;
    // _level_value is the float copy of the monitor's integer level; it holds the fractions while
    // control_charge() lowers it in steps of 0.1.
    _level_value = 5.0f;
    _monitor.level = 5;
}

// Errors add up and stay until take_target() sees an idle target.
void Charger::on_power_fail(uint8_t error_flags) { _status.error_flags |= error_flags; }

void Charger::take_battery_data(int64_t now) {
    const bool fresh = _battery_reader.read([this](const TopicBase::MessageEntry& entry) {
        copy_battery_parts(entry, _connected, _battery_info, _battery_parameters, _battery_status);
        return true;
    });
    if (!fresh) {
        return;
    }
    _status.v_total = 0.0f;
    // NaN stands for no cell voltage. It compares false, so the overvoltage check in
    // control_charge() does not trigger on it.
    _status.v_cell_max = NAN;
    _status.v_cell_min = NAN;
    if (_connected != 0) {
        // Only the change to connected starts the settling time; later records of the same battery
        // must not restart it.
        if (_previous_connected == 0) {
            _connected_time = now;
        }
        const int cells = std::min<int>(_battery_info.cells_number, batmon::MAX_CELLS);
        for (int i = 0; i < cells; ++i) {
            const float v = _battery_status.voltage[i] / 1000.0f;
            _status.v_total += v;
            // The NaN test lets the first cell set the maximum, because v > NaN is false; the
            // minimum works the same way.
            if (std::isnan(_status.v_cell_max) || v > _status.v_cell_max) {
                _status.v_cell_max = v;
            }
            if (std::isnan(_status.v_cell_min) || v < _status.v_cell_min) {
                _status.v_cell_min = v;
            }
        }
    } else {
        _status.mode = static_cast<uint8_t>(ChargeMode::IDLE);
        _station_limit = 0.0f;
    }
    _previous_connected = _connected;
}

void Charger::take_target(int64_t now) {
    charger::charger_target target;
    const bool fresh = _target_reader.read([&target](const TopicBase::MessageEntry& entry) {
        if (entry.size < charger::charger_target::FIXED_SIZE) {
            return false;
        }
        const uint8_t* p = entry.data;
        target.read_fixed(p);
        return true;
    });
    if (fresh) {
        // An idle target acknowledges errors, with or without a battery. A cause that still holds
        // sets its flag again in control_charge() during the same pass.
        if (target.mode == static_cast<uint8_t>(ChargeMode::IDLE)) {
            _status.error_flags = 0;
        }
        // Without a battery the mode is not taken over; one that is connected later gets it from
        // the station's next repeat.
        if (_connected != 0) {
            _status.mode = target.mode;
            _station_limit = target.max_current;
        }
    }
    // The station must repeat its target: a silent station means idle.
    const int64_t stamp = _target_reader.timestamp;
    // Runs on every pass, not only with a fresh target, as the point is to notice that none
    // arrived. A zero stamp means there has not been one yet.
    if (stamp == 0 || now - stamp > TARGET_TIMEOUT_US) {
        _status.mode = static_cast<uint8_t>(ChargeMode::IDLE);
        _station_limit = 0.0f;
    }
}

bool Charger::control_step_due(int64_t now) {
    if (_control_started && now - _last_control_step < CONTROL_PERIOD_US) {
        return false;
    }
    // Steps keep their period on average when the loop turns faster; a loop
    // that fell behind takes one step and starts the period anew.
    const bool on_time = _control_started && now - _last_control_step < 2 * CONTROL_PERIOD_US;
    // With a period P and the last step at 0, a call at 1.3 P books the step at P, so the next is
    // due at 2 P, not 2.3 P. A call at 2.5 P books 2.5 P.
    _last_control_step = on_time ? _last_control_step + CONTROL_PERIOD_US : now;
    _control_started = true;
    return true;
}

void Charger::update() {
    const int64_t now = _clock();
    const bool control_step = control_step_due(now);
    // Battery data comes before the target because take_target() depends on _connected, and both
    // come before control_charge(), which acts on the resulting mode and limit.
    take_battery_data(now);
    take_target(now);

    _status.v_in = _monitor.v_in;
    _status.v_out = _monitor.v_out;
    _status.i_out = _monitor.i_out;
    _power_info = _monitor.info();

    if (_connected == 0) {
        _status.flags = 0;
    } else {
        _status.flags = charger::FLAG_DATA_CONNECTED;
        // The battery is on the output: the output current's offset follows
        // the battery's own reading.
        if (_status.v_total - 2.0f <= _status.v_out && _status.v_out <= _status.v_total + 2.0f) {
            _status.flags |= charger::FLAG_POWER_CONNECTED;
            // The filter moves only with control steps, so its speed does not depend on how often
            // update() runs. For a 0.2 A difference and a zero offset, one step adds 0.0005 * 0.2
            // = 0.0001 A.
            if (control_step) {
                const float battery_current = ::orvanta::batmon::current2float(_battery_status.current);
                _current_offset += 0.0005f * ((battery_current - _status.i_out) - _current_offset);
                _current_offset = std::clamp(_current_offset, -3.0f, 3.0f);
            }
        }
    }

    control_charge(now, control_step);
    control_batt_temp();

    // Reported after the control code, so the status holds the mode, phase and errors decided in
    // this pass.
    if (now - _last_status_report > STATUS_PERIOD_US) {
        _status_topic.publish(_status, now);
        _last_status_report = now;
    }
}

void Charger::set_autostorage(uint8_t wish) {
    // Published only on a change. The command also holds the heater set point, so each publication
    // carries the current value of both.
    if (_command.autostorage_enable != wish) {
        _command.autostorage_enable = wish;
        _command_topic.publish(_command, _clock());
    }
}

void Charger::stop_charge_finished() {
    debug_named(kCharger, "finished charge, bat_status_flags=0x%04X v_cell_max=%.3f v_comp=%.3f",
                unsigned{_battery_status.status_flags}, static_cast<double>(_status.v_cell_max),
                _battery_status.voltage_comp * 0.001);
    debug_named(kCharger, "stop charge");
    _control.disable();
}

// Updates the error flags, then decides whether to charge and up to which cell voltage, and last
// starts, steers or stops the control. The decision is made afresh on every pass; only the
// control's enabled state and the commands carry over.
void Charger::control_charge(int64_t now, bool control_step) {
    const uint16_t battery_flags = _battery_status.status_flags;
    if ((battery_flags & (batmon::STATUS_ERROR | batmon::STATUS_AFE_TIMEOUT)) != 0) {
        _status.error_flags |= charger::ERROR_BATTERY;
    }
    // For 4200 mV cells the limit is 4.25 V. Like the battery error above, this flag stays set
    // after its cause is gone.
    if (_status.v_cell_max > _battery_parameters.cell_v_full * 0.001f + 0.05f) {
        _status.error_flags |= charger::ERROR_CELL_OVERVOLTAGE;
    }
    if ((battery_flags & batmon::STATUS_HOT) != 0) {
        _status.error_flags |= charger::ERROR_BATTERY_HOT;
    } else {
        // The hot flag alone follows the battery, so charging may resume after cooling without an
        // idle target, once the station repeats its mode.
        _status.error_flags &= static_cast<uint8_t>(~charger::ERROR_BATTERY_HOT);
    }

    bool charge = false;
    float cell_target = 0.0f;
    const bool settled = now - _connected_time > SETTLE_US;
    if (_status.error_flags != 0) {
        // The mode is forced on every pass, because each target the station repeats writes its own
        // mode again.
        _status.mode = static_cast<uint8_t>(ChargeMode::IDLE);
        if (_control.is_enabled()) {
            debug_named(kCharger, "ERROR, stop charging, error_flags=0x%02X", unsigned{_status.error_flags});
            debug_named(kCharger, "stop charge");
            _control.disable();
        }
        if (_command.autostorage_enable != 0) {
            // This zeroes the heater set point too; control_batt_temp() sets it anew later in the
            // same pass.
            _command = {0, 0};
            _command_topic.publish(_command, _clock());
        }
    } else {
        bool storage_reached = false;
        switch (static_cast<ChargeMode>(_status.mode)) {
            case ChargeMode::FULL:
                // The battery's own flag ends the charge, and also decides when a full battery
                // that has drained is charged again.
                if ((battery_flags & batmon::STATUS_FULL) == 0 && settled) {
                    charge = true;
                    cell_target = _battery_parameters.cell_v_full * 0.001f;
                }
                break;
            case ChargeMode::STORAGE:
                // With STORAGE_READY set there is neither a charge nor storage_reached, so
                // set_autostorage() below withdraws the storage command.
                if ((battery_flags & batmon::STATUS_STORAGE_READY) == 0) {
                    const float v_comp = _battery_status.voltage_comp * 0.001f + _status.v_cell_max;
                    // For a 3850 mV storage level a charge starts below 3.875 V, and one already
                    // running goes on up to 3.900 V. While the battery discharges itself the start
                    // limit is 3.850 V. The gaps keep charging and storage discharge from taking
                    // turns around one voltage.
                    float threshold = _battery_parameters.cell_v_storage * 0.001f + 0.025f;
                    if (_control.is_enabled()) {
                        threshold += 0.025f;
                    }
                    if (_command.autostorage_enable != 0) {
                        threshold -= 0.025f;
                    }
                    if (v_comp < threshold) {
                        if (settled) {
                            charge = true;
                            cell_target = _battery_parameters.cell_v_storage * 0.001f;
                        }
                    } else {
                        storage_reached = true;
                    }
                }
                break;
            default:
                break;
        }
        // Reached when idle, when the charge is complete and while a new battery settles. The
        // check for an enabled control limits the log and the stop to the first such pass.
        if (!charge) {
            if (_control.is_enabled()) {
                stop_charge_finished();
            }
            // At the storage level the battery brings itself down the rest.
            set_autostorage(storage_reached ? 1 : 0);
        }
    }

    if (charge) {
        // charge_current_max is unsigned, in 0.01 A.
        const float allowed = _battery_status.charge_current_max * 0.01f;
        // The smallest limit wins: a charge_current_max of 2200 allows 22 A, but a station limit
        // of 10 A still holds the target to 10 A or less.
        const float current = std::min({allowed, _station_limit, MAX_CURRENT_A});
        // Only the first pass of a charge enables the control, starting from the output voltage
        // measured in this update.
        if (!_control.is_enabled()) {
            debug_named(kCharger, "start charge");
            _level_value = 25.0f;
            _monitor.level = 25;
            _control.enable(_status.v_in, _status.v_out);
        }
        // Refreshed on every pass, so that a new limit is ready for the next control step. The
        // values remain after a charge ends, and max_current in the status goes on showing the
        // last one.
        _targets = ControlParams{cell_target, current};
        if (control_step) {
            // The offset corrects the charger's reading towards the
            // battery's, which comes up to a poll period late. It may show
            // more current than the charger measures, never less: the
            // charger's own output stays within the target too.
            const float measured = _status.i_out + std::max(_current_offset, 0.0f);
            // The highest cell is regulated, so the others stay at or below the target voltage
            // while it is held.
            _control.update(_status.v_cell_max, measured, _targets);
        }
        // The battery must not discharge itself for storage while it is being charged.
        set_autostorage(0);
    }

    if (!_control.is_enabled()) {
        // After a charge the level sinks from 25 to 5 by 0.1 per update() call, which takes about
        // 200 calls; it depends on the loop rate, not on control steps.
        if (_level_value > 5.0f) {
            _level_value = std::max(5.0f, _level_value - 0.1f);
        }
        _monitor.level = static_cast<int16_t>(_level_value);
    }

    _status.charge_phase = _control.get_phase();
    _status.max_current = _targets.current;
    if (_control.is_enabled()) {
        // update() rebuilds the flags before it calls this method, so the bit has to be added here
        // on every pass.
        _status.flags |= charger::FLAG_CHARGING;
    }
}

void Charger::control_batt_temp() {
    int16_t set_point = 0;
    if (_connected != 0) {
        const auto mode = static_cast<ChargeMode>(_status.mode);
        // An error comes before the mode. FULL asks for temp_ready even before the control is
        // enabled, so the battery warms up while it settles; without a battery the set point is 0.
        if (_status.error_flags != 0) {
            set_point = static_cast<int16_t>(_battery_parameters.temp_min);
        } else if (_control.is_enabled() || mode == ChargeMode::FULL) {
            set_point = static_cast<int16_t>(_battery_parameters.temp_ready);
        } else if (mode == ChargeMode::IDLE || mode == ChargeMode::STORAGE) {
            set_point = static_cast<int16_t>(_battery_parameters.temp_min);
        }
    }
    // Published only on a change; ChargerBatteryHandler repeats the set point to the battery by
    // itself.
    if (set_point != _command.heater_temp_sp) {
        _command.heater_temp_sp = set_point;
        _command_topic.publish(_command, _clock());
    }
}

}  // namespace orvanta::nestbay
