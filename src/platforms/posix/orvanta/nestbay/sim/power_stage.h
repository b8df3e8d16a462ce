#pragma once

// A charger's power hardware as the simulation has it: data holders that the
// charger logic reads and drives and that the simulated battery fills in. A
// build for real hardware supplies its own.

#include <cstdint>
#include <memory>

#include "orvanta/event_system/event_loop_entry.h"
#include "orvanta/msgs/charger.h"

namespace orvanta::nestbay {

class BatmonSim;

// Told when the power monitor sees a failure of the power stage.
class PowerMonitorHandler {
public:
    virtual void on_power_fail(uint8_t error_flags) = 0;

protected:
    ~PowerMonitorHandler() = default;
};

// An event-loop entry that waits on nothing.
class IdleEntry : public event_system::EventLoopEntry {
public:
    bool is_fd_set(fd_set*) override { return false; }
    void register_fd(fd_set*, fd_set*, fd_set*) override {}
    void on_event(uint8_t) override {}
};

// The charger's input and output measurements.
class PowerMonitor : public IdleEntry {
public:
    msgs::charger::power_info info() const { return msgs::charger::power_info{v_in, v_out, i_out, temp}; }

    float v_in = 24.0f;
    float v_out = 25.2f;
    float i_out = 0.0f;
    float temp = 0.0f;
    // Not owned.
    PowerMonitorHandler* handler = nullptr;
    // An indicator level the charger ramps; it drives nothing here.
    int16_t level = -1;
};

// The converter that charges the battery in the slot.
class BuckBoost : public IdleEntry {
public:
    static constexpr uint16_t MODE_OFF = 0;
    static constexpr uint16_t MODE_ON = 2;

    float voltage = 24.0f;
    uint16_t mode = MODE_OFF;
    // The attached battery, or none.
    std::shared_ptr<BatmonSim> battery;
};

// A PWM output: period and duty.
struct PWMChannel {
    uint32_t period = 1000;
    uint32_t duty = 1000;
};

}  // namespace orvanta::nestbay
