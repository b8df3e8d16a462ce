/*
 * Models a battery as a charge in mA·s that a net current fills or drains, and answers the monitor
 * protocol from the records kept in step with it. The setters turn the charger's drive into
 * _charge_current and derive _net_current; update() collects elapsed time and passes it to
 * model_step(), which turns the new charge into level, cell voltages and flags. Those voltages
 * feed back into the current that the next set_charge_voltage() computes. init() has to run first,
 * because it sets the capacity, the start charge and _full_charge, by which model_step() divides.
 */
#include "orvanta/nestbay/sim/batmon_sim.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "orvanta/msgs/station_bus.h"

namespace orvanta::nestbay {

namespace {

namespace batmon = msgs::batmon;

constexpr uint32_t CAPACITY_MAH = 22000;
// The battery's internal resistance, which turns a charger's output voltage
// into a charge current.
constexpr double INTERNAL_RESISTANCE_OHM = 0.02;

// Bounds each loop over status.voltage, so a cell count above MAX_CELLS cannot index past the
// array.
int cell_count(const batmon::battery_info& info) {
    return std::min<int>(info.cells_number, batmon::MAX_CELLS);
}

// A current in mA as an int32, truncated towards zero; values beyond the
// range saturate so that no voltage makes the conversion undefined.
int32_t milliamps(double value) {
    // NaN passes through std::clamp unchanged, and converting it to an integer is undefined, so it
    // is caught first.
    if (std::isnan(value)) {
        return 0;
    }
    constexpr double LOW = std::numeric_limits<int32_t>::min();
    constexpr double HIGH = std::numeric_limits<int32_t>::max();
    return static_cast<int32_t>(std::clamp(std::trunc(value), LOW, HIGH));
}

}  // namespace

BatmonSim::BatmonSim(Simulator& simulator, const char* serial, uint8_t level)
    : Entity(simulator), _serial(serial != nullptr ? serial : ""), _start_level(level > 100 ? 100 : level) {}

bool BatmonSim::init() {
    info = {};
    info.capacity_nominal = CAPACITY_MAH;
    info.cell_v_nominal = 4200;
    info.shunt_resistance = 0.5f;
    info.balancing_r = 4.0f;
    // info was zeroed above, so a short serial ends up padded with zeros; one that fills the field
    // has no terminating NUL, and a longer one is cut.
    memcpy(info.serial, _serial.data(), std::min(_serial.size(), sizeof(info.serial)));
    info.chemistry = static_cast<uint8_t>(batmon::Chemistry::LI_PO);
    info.cells_number = 6;

    parameters = {};
    parameters.charge_rate = 1.0f;
    parameters.cell_v_full = 4200;
    parameters.cell_v_balancing = 3900;
    parameters.cell_v_storage = 3850;
    parameters.cell_v_empty = 3500;
    parameters.cell_v_full_est = 3850;
    parameters.cell_v_empty_est = 3700;
    parameters.cell_ir_default = 5000;
    parameters.temp_min = 2000;
    parameters.temp_max = 4000;
    parameters.auto_storage_delay = 72;
    parameters.temp_ready = 2500;

    status = {};
    // Capacity, voltages and the FULL flag start out full whatever the start level is; only level
    // and _charge follow it. The first model step brings the rest into line: a start at 50 % shows
    // 4200 mV per cell until then and about 3850 mV afterwards.
    status.capacity_full = CAPACITY_MAH;
    status.capacity_remaining = CAPACITY_MAH;
    status.temp1 = 2500;
    status.temp2 = 2500;
    status.status_flags = batmon::STATUS_FULL;
    for (int i = 0; i < cell_count(info); ++i) {
        status.voltage[i] = 4200;
    }
    status.charge_voltage_max = 25200;
    status.charge_current_max = 2200;
    status.level = _start_level;

    _charge_current = 0;
    // idle_current() reads both _charge_current and info.capacity_nominal, so both must be set
    // before this.
    _net_current = idle_current();
    // Full charge in mA·s: 22000 mAh * 3600 = 79,200,000, which fits in 32 bits. A start level of
    // 50 gives a _charge of 39,600,000.
    _full_charge = CAPACITY_MAH * 3600;
    _charge = static_cast<int64_t>(std::trunc(_start_level / 100.0 * _full_charge));
    return true;
}

double BatmonSim::get_voltage() const {
    double volts = 0.0;
    for (int i = 0; i < cell_count(info); ++i) {
        volts += status.voltage[i] / 1000.0;
    }
    return volts;
}

// The drain factor is held in single precision, so the drain is a little
// above 2.5 % and a positive net current truncates one mA lower.
int BatmonSim::idle_current() const {
    // With no charge current this gives -550 mA for 22000 mAh; with 1000 mA it gives 449, not 450,
    // for the reason above.
    return milliamps(_charge_current - static_cast<double>(DRAIN_FACTOR) * info.capacity_nominal);
}

int BatmonSim::storage_current() const {
    // A storage discharge draws the nominal capacity within an hour: -22000 mA when the charger
    // supplies nothing.
    return milliamps(static_cast<double>(_charge_current) - info.capacity_nominal);
}

void BatmonSim::on_frame(net_device::NetDevice& device, const net_device::Frame& frame) {
    if (frame.protocol != msgs::PROTOCOL_BATMON) {
        return;
    }
    // One frame may carry several messages. Each is handled only if it holds at least its fixed
    // part, since read_fixed() and p[0] read without a check of their own here.
    msgcodec::for_each_message(frame.data.data, frame.data.len, [&](const msgcodec::MessageInfo& record) {
        const uint8_t* p = record.data;
        switch (record.id) {
            case batmon::request::ID:
                if (record.size >= batmon::request::FIXED_SIZE) {
                    batmon::request request;
                    request.read_fixed(p);
                    util::NetdevSender sender(device, Slice<uint8_t>{_send_buffer, 0, sizeof(_send_buffer)});
                    handle_request(sender, request);
                }
                break;
            case batmon::set_storage::ID:
                if (record.size >= batmon::set_storage::FIXED_SIZE) {
                    if (p[0] != 0) {
                        status.status_flags |= batmon::STATUS_STORAGE;
                        // The flag and the net current change together: the model integrates
                        // _net_current and does not look at the flag to find the discharge rate.
                        _net_current = storage_current();
                    } else {
                        status.status_flags &= static_cast<uint16_t>(~batmon::STATUS_STORAGE);
                        _net_current = idle_current();
                    }
                }
                break;
            case batmon::set_battery_status::ID:
                if (record.size >= batmon::set_battery_status::FIXED_SIZE) {
                    batmon::set_battery_status values;
                    values.read_fixed(p);
                    // These values do not touch _charge. The next model step recomputes the
                    // remaining and discharged capacity from it, while capacity_full stays and
                    // becomes the scale for both.
                    status.capacity_remaining = values.capacity_remaining;
                    status.capacity_discharged = values.capacity_discharged;
                    status.capacity_full = values.capacity_full;
                }
                break;
            default:
                break;
        }
    });
}

void BatmonSim::handle_request(util::NetdevSender& sender, const batmon::request& request) {
    switch (static_cast<batmon::RequestType>(request.request_type)) {
        case batmon::RequestType::BATTERY_INFO:
            sender.send(info, msgs::PROTOCOL_BATMON, msgs::ADDRESS_BROADCAST);
            break;
        case batmon::RequestType::BATTERY_PARAMETERS:
            sender.send(parameters, msgs::PROTOCOL_BATMON, msgs::ADDRESS_BROADCAST);
            break;
        case batmon::RequestType::BATTERY_STATUS:
            // The record carries the current in units of 10 mA, so -550 mA is sent as -55. It is
            // refreshed here, just before sending, and not whenever _net_current changes.
            status.current = static_cast<int16_t>(_net_current / 10);
            sender.send(status, msgs::PROTOCOL_BATMON, msgs::ADDRESS_BROADCAST);
            break;
        default:
            break;
    }
}

void BatmonSim::set_charge_voltage(double volts) {
    // A full battery takes no charge current: model_step() has set it to 0, and a voltage from the
    // charger must not bring it back until the drain has lowered the level.
    if (status.level == 100) {
        return;
    }
    // An output 0.1 V above the pack voltage gives about 0.1 / 0.02 = 5 A, or 5000 mA. An output
    // below the pack voltage gives a negative current, which discharges the battery.
    _charge_current = milliamps((volts - get_voltage()) / INTERNAL_RESISTANCE_OHM * 1000.0);
    _net_current = idle_current();
}

void BatmonSim::set_charge_current(uint16_t ma) {
    _charge_current = ma;
    _net_current = idle_current();
}

void BatmonSim::update(long now) {
    if (_started) {
        // At either end the model has nowhere to go, so the time is dropped; otherwise it would
        // later be integrated at a current that did not flow then. The level is truncated, so 0
        // already covers any charge below 1 %.
        const bool stuck = (status.level == 100 && _net_current > 0) || (status.level == 0 && _net_current < 0);
        if (stuck) {
            _accumulated = 0;
        } else {
            // The first call skips this and only notes the time, as there is no earlier call to
            // measure from.
            _accumulated += now - _last_update;
            if (_accumulated > STEP_US) {
                model_step(_accumulated);
                // The whole accumulated time was integrated.
                _accumulated = 0;
            }
        }
    }
    _started = true;
    _last_update = now;
    // The optional may be empty or may hold a null pointer, so both are tested. The readings are
    // written on every call, also between model steps, so a new current shows at once while the
    // voltage changes only with a step.
    if (_power_monitor.has_value() && *_power_monitor != nullptr) {
        PowerMonitor& monitor = **_power_monitor;
        monitor.v_in = 24.0f;
        monitor.v_out = static_cast<float>(get_voltage());
        monitor.i_out = static_cast<float>(_net_current / 1000.0);
        monitor.temp = 25.0f;
    }
}

void BatmonSim::model_step(int64_t elapsed) {
    // The cast makes the product 64 bits wide: 22000 mA over 1,000,000 us is 2.2e10, too large for
    // 32 bits. Multiplying before dividing keeps the fraction of a second beyond STEP_US.
    _charge += static_cast<int64_t>(_net_current) * elapsed / STEP_US;
    _charge = std::clamp<int64_t>(_charge, 0, _full_charge);
    const double f = static_cast<double>(_charge) / _full_charge;
    status.level = static_cast<uint8_t>(std::trunc(100.0 * f));
    status.capacity_remaining = static_cast<uint16_t>(std::trunc(status.capacity_full * f));
    status.capacity_discharged = static_cast<uint16_t>(status.capacity_full - status.capacity_remaining);
    // Once full, the charge current is cut and only the drain remains. The net current is then
    // negative, so update() does not count the battery as stuck, and the following steps lower the
    // level until charging is accepted again.
    if (status.level == 100) {
        _charge_current = 0;
        _net_current = idle_current();
    }

    const int full = parameters.cell_v_full;
    const int empty = parameters.cell_v_empty;
    const int storage = parameters.cell_v_storage;
    // Cell voltage is linear in the charge and the same for all cells: with 3500 mV empty and 4200
    // mV full, half a charge gives 0.5 * 700 + 3500 = 3850 mV.
    const int u = static_cast<int>(std::trunc(f * (full - empty) + empty));
    for (int i = 0; i < cell_count(info); ++i) {
        status.voltage[i] = static_cast<uint16_t>(u);
    }

    uint16_t& flags = status.status_flags;
    // Between its on and off conditions a bit keeps its value, so it does not flicker around a
    // limit. With 4200 mV as full, FULL is set at 4200, kept down to 4151 and cleared at 4150.
    // STORAGE_READY, with 3850 mV as storage, is set from 3850 to 3900 and cleared below 3801 or
    // above 3949.
    const auto set = [&flags](uint16_t bit, bool on, bool off) {
        if (on) {
            flags |= bit;
        } else if (off) {
            flags &= static_cast<uint16_t>(~bit);
        }
    };
    set(batmon::STATUS_EMPTY, u <= empty, u > empty + 49);
    set(batmon::STATUS_FULL, u >= full, u < full - 49);
    set(batmon::STATUS_STORAGE_READY, u >= storage && u <= storage + 50, u > storage + 99 || u < storage - 49);
    // A storage discharge ends at the storage level.
    if ((flags & batmon::STATUS_STORAGE_READY) != 0 && (flags & batmon::STATUS_STORAGE) != 0) {
        flags &= static_cast<uint16_t>(~batmon::STATUS_STORAGE);
        // Clearing the flag alone would leave the discharge current running. Coming down from
        // full, this happens at about 3900 mV, the top of the band that sets STORAGE_READY.
        _net_current = idle_current();
    }
}

}  // namespace orvanta::nestbay
