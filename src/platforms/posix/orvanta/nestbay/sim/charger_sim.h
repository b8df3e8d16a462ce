#pragma once

#include <cstdint>
#include <memory>

#include "orvanta/nestbay/sim/batmon_sim.h"
#include "orvanta/nestbay/sim/charger_device.h"
#include "orvanta/nestbay/sim/power_stage.h"
#include "orvanta/nestbay/sim/simulator.h"
#include "orvanta/net_device/net_device_local.h"

namespace orvanta::nestbay {

// A simulated charger: the charger's own logic on its bus device, and a
// private link to the battery monitor of the battery in its slot.
class ChargerSim : public Entity {
public:
    // `bus_device` is the charger's device on the station's bus.
    ChargerSim(Simulator& simulator, net_device::NetDevice& bus_device);
    ~ChargerSim() override;

    bool init() override;
    void update(long now) override;

    // The battery end of the link gets the monitor as its handler, and the
    // monitor gets the charger's power monitor and power stage.
    void attach_batmon(std::shared_ptr<BatmonSim> batmon);
    // Hands the monitor back; the power stage lets go of it too.
    std::shared_ptr<BatmonSim> detach_batmon();
    bool is_batmon_attached() const { return _batmon != nullptr; }
    std::shared_ptr<BatmonSim> get_batmon() const { return _batmon; }

    // The battery's end of the private link, for a battery that is not a
    // BatmonSim (tests script one there).
    net_device::NetDevice& battery_end() { return _battery_link.end_b(); }
    Charger& charger() { return _charger; }
    ChargerTargetTopic& target_topic() { return _target_topic; }
    PowerMonitor& power_monitor() { return _power_monitor; }
    BuckBoost& buck_boost() { return _buck_boost; }

private:
    net_device::NetDevice& _bus_device;
    net_device::LocalP2PLink<30> _battery_link;
    ChargerStatusTopic _status_topic{"ChargerStatus"};
    ChargerTargetTopic _target_topic{"ChargerTarget"};
    ChargerBatteryInfoTopic _battery_topic{"ChargerBatteryInfo"};
    BatteryCommandTopic _command_topic{"BatteryCommand"};
    PowerMonitor _power_monitor;
    BuckBoost _buck_boost;
    PWMChannel _pwm;
    ChargerBatteryHandler _battery_handler;
    Charger _charger;
    IOControl _io_control;
    std::shared_ptr<BatmonSim> _batmon;
};

}  // namespace orvanta::nestbay
