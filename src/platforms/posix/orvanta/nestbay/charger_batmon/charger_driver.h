#pragma once

#include <cstdint>
#include <functional>

#include "orvanta/msgs/charger.h"
#include "orvanta/msgs/station_bus.h"
#include "orvanta/net_device/net_device.h"
#include "orvanta/tasks/tasks.h"

namespace orvanta::drivers {

// What a charger driver tells its owner. Every callback is optional.
class ChargerHandler {
public:
    virtual void on_charger_connected(uint8_t id) { (void)id; }
    virtual void on_charger_disconnected(uint8_t id) { (void)id; }
    virtual void on_battery_all_info(const msgs::charger::battery_all_info& info, uint8_t id) {
        (void)info;
        (void)id;
    }
    virtual void on_charger_status(const msgs::charger::charger_status& status, uint8_t id) {
        (void)status;
        (void)id;
    }

protected:
    ~ChargerHandler() = default;
};

// The host's client of one charger on the station's bus: it keeps the
// charger's last reports, notices when the charger falls silent and keeps the
// charger's target refreshed. Used from one thread only.
class ChargerDriver : public net_device::NetDeviceMessageHandlerI {
public:
    using Clock = std::function<int64_t()>;

    // A charger silent for longer than this is dropped.
    static constexpr int64_t STATUS_TIMEOUT_US = 4000000;
    // A connected charger gets its target again at least this often.
    static constexpr int64_t TARGET_PERIOD_US = 500000;
    // The most current a charger drives, whatever its target asks (A).
    static constexpr float MAX_CURRENT_A = 23.0f;

    // `address` is the charger's node address; its id is the low four bits.
    // The clock stamps received reports and sent targets.
    ChargerDriver(net_device::NetDevice& device, uint8_t address, Clock clock = time_us);
    ~ChargerDriver() override = default;
    ChargerDriver(const ChargerDriver&) = delete;
    ChargerDriver& operator=(const ChargerDriver&) = delete;

    // Reads the first record of a charger frame from this charger.
    void on_frame(net_device::NetDevice& device, const net_device::Frame& frame) override;
    // Drops a silent charger, refreshes the target of a connected one.
    void update(int64_t now);
    // Stores the target and sends it now when the charger is connected: true
    // when it went out or was already the target; false when it is only
    // stored (not connected, refused by the device). A stored target goes out
    // with the periodic refresh once the charger reports.
    bool set_target(msgs::charger::ChargeMode mode, float max_current);

    uint8_t address;
    uint8_t id;
    bool connected = false;
    int64_t last_status_time = 0;
    int64_t last_target_time = 0;
    msgs::charger::battery_all_info battery_all_info{};
    msgs::charger::charger_status charger_status{};
    float target_max_current = 0.0f;
    msgs::charger::ChargeMode target_mode = msgs::charger::ChargeMode::IDLE;
    // Not owned; the owner assigns it.
    ChargerHandler* handler = nullptr;

private:
    bool send_target();
    void take_status(const uint8_t* payload, uint32_t size);
    void take_battery_all_info(const uint8_t* payload, uint32_t size);

    uint8_t _buffer[128];
    net_device::NetDevice& _device;
    Clock _clock;
};

}  // namespace orvanta::drivers
