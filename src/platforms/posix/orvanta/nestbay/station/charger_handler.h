#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include "orvanta/console/console.h"
#include "orvanta/guarantor/guarantor.h"
#include "orvanta/msgs/charger.h"
#include "orvanta/msgs/station_bus.h"
#include "orvanta/nestbay/charger_batmon/charger_driver.h"
#include "orvanta/net_device/net_device.h"
#include "orvanta/ornet/ornet_bridge.h"
#include "orvanta/ornet/ornet_handler.h"
#include "orvanta/parameters/parameters.h"
#include "orvanta/tasks/tasks.h"

namespace orvanta::nestbay {

// Runs the station's chargers: one driver per charger slot, automatic
// charging every 2 s (the batteries nearest to full charged to full, the
// others held at storage charge, the chargers sharing a current budget),
// reports of chargers and batteries to the ground server every 500 ms, and
// the ground server's charger requests. A request to clear a charger's
// errors is answered once the charger has reported again: ack 0 when a
// report after the request shows no error, 0xFF when two reports still show
// one or the charger is lost. Loop thread only.
class ChargerHandler : public ornet::ORNetHandler, public drivers::ChargerHandler {
public:
    using Clock = std::function<int64_t()>;

    struct ChargerContext {
        std::shared_ptr<drivers::ChargerDriver> driver;
        bool managed = true;
    };

    static constexpr long REPORT_PERIOD_US = 500000;
    static constexpr int64_t MANAGE_PERIOD_US = 2000000;
    // Error clearings that may wait for their chargers' reports at once;
    // more are left to the ground's repeats.
    static constexpr size_t MAX_PENDING_CLEARS = 4;
    // The charger's reports after a clearing's target that must all show the
    // error before it counts as not cleared: the first may have been on its
    // way before the charger had the target.
    static constexpr uint8_t CLEAR_REPORTS = 2;

    // All chargers' drivers send on `station_device`.
    ChargerHandler(ORNetBridge& bridge, net_device::NetDevice& station_device, Clock clock = time_us);
    ~ChargerHandler() override = default;

    // A managed charger of node address id | 0x10 (id 0..15); an id already
    // there keeps its driver.
    void add_charger(uint8_t id);
    // A frame of the charger protocol from the station's bus.
    void on_can_frame(net_device::NetDevice& device, const net_device::Frame& frame);

    // Used by the sequence executor and by request 13.
    bool set_charger_management(uint8_t id, bool enabled);
    bool set_idle(drivers::ChargerDriver& driver);
    bool set_full(drivers::ChargerDriver& driver, float current);
    bool set_storage(drivers::ChargerDriver& driver, float current);

    // Drivers' periodic steps, automatic charging every 2 s, reports.
    void update(const long& now) override;
    void send(const long& now) override;
    bool handle_ornet_request(uint32_t peer, const ::msgcodec::MessageInfo& message,
                              Slice<uint8_t>& response) override;
    bool refuse_ornet_request(uint32_t peer, const ::msgcodec::MessageInfo& message,
                              Slice<uint8_t>& response) override;
    void manage_batteries(int64_t now);

    void send_charger_station_charger_state(bool present, bool managed, const msgs::charger::charger_status& status,
                                            uint8_t id);
    void send_battery_info(const msgs::charger::battery_all_info& info, uint8_t id);

    void on_charger_connected(uint8_t id) override;
    void on_charger_disconnected(uint8_t id) override;
    // Judges the error clearings that wait for this charger.
    void on_charger_status(const msgs::charger::charger_status& status, uint8_t id) override;

    const std::map<uint8_t, ChargerContext>& chargers() const { return _chargers; }
    uint8_t keep_charged() const { return _keep_charged; }

private:
    uint8_t handle_management_request(const ::msgcodec::MessageInfo& message);
    // Writes the answer, or defers it until the charger's reports.
    bool handle_clear_error_request(const ::msgcodec::MessageInfo& message, Slice<uint8_t>& response);
    void answer_clear(size_t pending, uint8_t error, LogLimiter* lines, const char* why);
    uint8_t handle_keep_charged_request(const ::msgcodec::MessageInfo& message);

    net_device::NetDevice& _device;
    std::map<uint8_t, ChargerContext> _chargers;
    int64_t _last_manage = 0;
    uint8_t _keep_charged = 0;
    Parameter<float> _total_current{"CHG_C_TOTAL", 60.0f};
    Parameter<float> _current_limit{"CHG_C_LIMIT", 25.0f};
    Clock _clock;

    struct PendingClear {
        bool active = false;
        uint8_t id = 0;
        uint8_t reports = 0;
        guarantor::Guarantor::DeferredResponse request;
    };
    std::array<PendingClear, MAX_PENDING_CLEARS> _clears{};
    // One per reason a clearing is refused.
    LogLimiter _unconnected_lines;
    LogLimiter _kept_error_lines;
    LogLimiter _lost_lines;
    // Whose request set each charger's management and the slots kept
    // charged last: the request order lets an older request through behind
    // a newer one, whose wish stands.
    static constexpr uint64_t KEEP_CHARGED_SETTING = 0x100;
    guarantor::SettingOrder<16> _settings;
    LogLimiter _superseded_management_lines;
    LogLimiter _superseded_keep_lines;
};

}  // namespace orvanta::nestbay
