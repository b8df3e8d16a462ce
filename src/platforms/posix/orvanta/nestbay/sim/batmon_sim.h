#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "orvanta/msgs/batmon.h"
#include "orvanta/nestbay/sim/netdev_sender.h"
#include "orvanta/nestbay/sim/power_stage.h"
#include "orvanta/nestbay/sim/simulator.h"
#include "orvanta/net_device/net_device.h"

namespace orvanta::nestbay {

// A simulated battery with its battery monitor: it answers the monitor
// protocol on its charger's private link and models its charge, cell
// voltages and status flags from the current the charger drives into it.
class BatmonSim : public Entity, public net_device::NetDeviceMessageHandlerI {
public:
    // The battery's own drain is this part of its nominal capacity (in mA).
    static constexpr float DRAIN_FACTOR = 0.025f;
    // A model step integrates at least this much time.
    static constexpr int64_t STEP_US = 1000000;

    // `level` is the start level in percent; above 100 counts as 100.
    BatmonSim(Simulator& simulator, const char* serial, uint8_t level);
    ~BatmonSim() override = default;

    // Fills the monitor's records for a fresh, full-looking battery.
    bool init() override;
    // The model step; see the class comment.
    void update(long now) override;
    // Requests and commands from the charger's link.
    void on_frame(net_device::NetDevice& device, const net_device::Frame& frame) override;

    void handle_request(util::NetdevSender& sender, const msgs::batmon::request& request);

    // The charger's power stage: an output voltage (the current follows from
    // a 0.02 ohm internal resistance) or a current in mA.
    void set_charge_voltage(double volts);
    void set_charge_current(uint16_t milliamps);
    // The charger's power monitor, whose readings the battery writes.
    void set_power_monitor(std::optional<PowerMonitor*> monitor) { _power_monitor = monitor; }

    // Net current in A, pack voltage in V.
    double get_current() const { return _net_current / 1000.0; }
    double get_voltage() const;
    // The net current without, and during, a storage discharge (mA).
    int idle_current() const;
    int storage_current() const;

    int32_t charge_current() const { return _charge_current; }
    int32_t net_current() const { return _net_current; }
    int64_t stored_charge() const { return _charge; }

    msgs::batmon::battery_info info{};
    msgs::batmon::battery_parameters parameters{};
    msgs::batmon::battery_status status{};

private:
    void model_step(int64_t elapsed);

    std::string _serial;
    uint8_t _start_level;
    std::optional<PowerMonitor*> _power_monitor;
    uint8_t _send_buffer[1024] = {};
    int32_t _charge_current = 0;
    int32_t _net_current = 0;
    uint32_t _full_charge = 0;
    int64_t _charge = 0;
    bool _started = false;
    int64_t _last_update = 0;
    int64_t _accumulated = 0;
};

}  // namespace orvanta::nestbay
