#pragma once

// The charger's own logic: its bus endpoint (IOControl), the battery side
// with the heater command (ChargerBatteryHandler), the charging decisions
// (Charger) and the constant-current / constant-voltage loop (ChargeControl).
// The parts talk through four topics of the charger's own.

#include <cstdint>
#include <functional>

#include "orvanta/containers/array_list.h"
#include "orvanta/msgs/batmon.h"
#include "orvanta/msgs/charger.h"
#include "orvanta/nestbay/charger_batmon/batmon_driver.h"
#include "orvanta/nestbay/sim/power_stage.h"
#include "orvanta/net_device/net_device.h"
#include "orvanta/topics/subscription.h"
#include "orvanta/topics/topic.h"

namespace orvanta::nestbay {

using Clock = std::function<int64_t()>;

using ChargerStatusTopic = Topic<msgs::charger::charger_status, 1, 0>;
using ChargerTargetTopic = Topic<msgs::charger::charger_target, 1, 0>;
using ChargerBatteryInfoTopic = Topic<msgs::charger::battery_all_info, 1, 0>;
using BatteryCommandTopic = Topic<msgs::charger::battery_command, 1, 0>;

// The charger application's bootloader handler: it answers nothing in the
// simulation.
class BootloaderAppHandler {
public:
    bool add_device(net_device::NetDevice& device) { return _devices.push_back(&device); }
    void on_frame(net_device::NetDevice&, const net_device::Frame&) {}
    void update() {}

private:
    ArrayListAlloc<net_device::NetDevice*, 4> _devices;
    // What a charger application answers with; this simulation answers nothing.
    [[maybe_unused]] uint8_t _buffer[128] = {};
};

// The charger's endpoint on the station's bus: targets in, its status at once
// and the battery's data every second out, to the station (address 5).
class IOControl : public net_device::NetDeviceMessageHandlerI {
public:
    static constexpr int64_t BATTERY_REPORT_PERIOD_US = 1000000;

    IOControl(ChargerTargetTopic& target, ChargerStatusTopic& status, ChargerBatteryInfoTopic& battery, Clock clock);

    // Makes the endpoint the device's handler; false when 4 devices are taken.
    bool add_control_device(net_device::NetDevice& device);
    // Publishes a charger_target addressed to this charger on ChargerTarget.
    void on_frame(net_device::NetDevice& device, const net_device::Frame& frame) override;
    void update();

private:
    template <typename M>
    void send_to_station(const M& message);

    ArrayListAlloc<net_device::NetDevice*, 4> _devices;
    uint8_t _buffer[512] = {};
    ChargerTargetTopic& _target;
    ChargerStatusTopic& _status;
    ChargerBatteryInfoTopic& _battery;
    RawSubscription _status_reader;
    RawSubscription _battery_reader;
    msgs::charger::battery_all_info _last_battery{};
    int64_t _last_battery_report = 0;
    BootloaderAppHandler _bootloader;
    Clock _clock;
};

// The battery side: polls the battery monitor over the charger's link,
// publishes what it says, and sends it the heater set point and the storage
// wish of the charger.
class ChargerBatteryHandler : public drivers::BatmonHandler {
public:
    static constexpr int64_t HEATER_PERIOD_US = 500000;
    static constexpr int64_t STORAGE_COMMAND_PERIOD_US = 500000;

    ChargerBatteryHandler(net_device::NetDevice& charger_end, ChargerBatteryInfoTopic& battery,
                          BatteryCommandTopic& command, Clock clock);

    void on_connected(const msgs::batmon::battery_info& info,
                      const msgs::batmon::battery_parameters& parameters) override;
    void on_updated(const msgs::batmon::battery_status& status) override;
    void on_disconnect() override;
    void update();

    drivers::BatmonDriver& driver() { return _driver; }

private:
    drivers::BatmonDriver _driver;
    msgs::charger::battery_all_info _battery{};
    ChargerBatteryInfoTopic& _battery_topic;
    BatteryCommandTopic& _command_topic;
    RawSubscription _command_reader;
    int16_t _heater_set_point = 0;
    uint8_t _autostorage = 0;
    bool _heater_sent = false;
    int64_t _last_heater = 0;
    int64_t _last_storage = 0;
    uint8_t _buffer[32] = {};
    Clock _clock;
};

// A voltage target per cell (V) and a current target (A).
struct ControlParams {
    float cell_voltage = 0.0f;
    float current = 0.0f;
};

// The constant-current / constant-voltage loop over the buck-boost's output
// voltage. It drives only an attached battery. Its gains are per step: the
// charger steps it once every Charger::CONTROL_PERIOD_US.
class ChargeControl {
public:
    explicit ChargeControl(BuckBoost& buck_boost) : _buck_boost(buck_boost) {}

    void enable(float v_in, float v_out);
    void disable();
    // One step with the highest cell voltage and the measured output current.
    void update(float v, float i, const ControlParams& params);
    // 0 disabled, 1 constant current, 2 constant voltage.
    uint8_t get_phase() const;
    bool is_enabled() const { return _enabled; }
    float output_voltage() const { return _output_voltage; }

private:
    void apply();

    BuckBoost& _buck_boost;
    float _reference = 0.0f;
    float _output_voltage = 0.0f;
    bool _enabled = false;
    bool _cv = false;
};

// The charging decisions: mode and current from the station's target and the
// battery's data, errors latched from the battery's flags, the heater set
// point and the storage wish, and the status reported once a second.
class Charger : public PowerMonitorHandler {
public:
    static constexpr int64_t TARGET_TIMEOUT_US = 5000000;
    static constexpr int64_t STATUS_PERIOD_US = 1000000;
    // No charge starts within this time of a battery's connection.
    static constexpr int64_t SETTLE_US = 100000;
    static constexpr float MAX_CURRENT_A = 23.0f;
    // The charge loop and the current offset take one step per period, so
    // that how often the station's loop turns changes neither the loop's
    // gains nor where the current settles.
    static constexpr int64_t CONTROL_PERIOD_US = 1000;

    Charger(PowerMonitor& monitor, BuckBoost& buck_boost, PWMChannel& pwm, ChargerStatusTopic& status,
            ChargerTargetTopic& target, ChargerBatteryInfoTopic& battery, BatteryCommandTopic& command,
            Clock clock);

    // Becomes the power monitor's handler and starts the level at 5.
    void init();
    void update();
    void on_power_fail(uint8_t error_flags) override;

    const msgs::charger::charger_status& status() const { return _status; }
    const msgs::charger::battery_command& command() const { return _command; }
    float current_offset() const { return _current_offset; }
    bool is_charging() const { return _control.is_enabled(); }

private:
    void take_battery_data(int64_t now);
    void take_target(int64_t now);
    // True once per CONTROL_PERIOD_US: this update takes the control step.
    bool control_step_due(int64_t now);
    void control_charge(int64_t now, bool control_step);
    void control_batt_temp();
    void stop_charge_finished();
    void set_autostorage(uint8_t wish);

    PowerMonitor& _monitor;
    BuckBoost& _buck_boost;
    ChargeControl _control;
    PWMChannel& _pwm;
    ChargerStatusTopic& _status_topic;
    msgs::charger::charger_status _status{};
    RawSubscription _target_reader;
    RawSubscription _battery_reader;
    uint8_t _connected = 0;
    msgs::batmon::battery_info _battery_info{};
    msgs::batmon::battery_parameters _battery_parameters{};
    msgs::batmon::battery_status _battery_status{};
    BatteryCommandTopic& _command_topic;
    msgs::charger::battery_command _command{};
    uint8_t _previous_connected = 0;
    int64_t _connected_time = 0;
    float _station_limit = 0.0f;
    ControlParams _targets;
    int64_t _last_status_report = 0;
    bool _control_started = false;
    int64_t _last_control_step = 0;
    float _current_offset = 0.0f;
    float _level_value = 5.0f;
    msgs::charger::power_info _power_info{};
    Clock _clock;
};

}  // namespace orvanta::nestbay
