#pragma once

#include <cstdint>
#include <functional>

#include "orvanta/msgs/autopilot.h"
#include "orvanta/msgs/firmware_configurator.h"
#include "orvanta/ornet/ornet_bridge.h"
#include "orvanta/ornet/ornet_handler.h"
#include "orvanta/parameters/parameters.h"
#include "orvanta/topics/subscription.h"
#include "orvanta/topics/topic.h"

namespace orvanta {

using OrnetConfigTopic = Topic<msgs::firmware_configurator::ornet_config, 1, 0>;
using UtmStatusTopic = Topic<msgs::autopilot::utm_status, 1, 0>;

namespace ornet {

// The bridge's side of the node configuration: every new configuration on
// ORNET_CONFIG becomes the bridge's configuration (addresses and key), and
// the ground server's heartbeat becomes the ground's online state on
// UTM_STATUS, which goes offline once heartbeats stop for more than 5 s.
// UTM_STATUS carries a change of the state or the ground's address at once
// and is otherwise repeated at most once a second: every message travels on
// to node 6 over the node's local link and wakes its loop.
// With the parameter UTC_TIME_FROM_UTM set, the first heartbeat also sets the
// process's UTC offset.
//
// Runs on the bridge's loop thread.
class FirmwareConfigHandler : public ORNetHandler {
public:
    using Clock = std::function<int64_t()>;

    static constexpr long PERIOD_US = 1000000;
    static constexpr int64_t HEARTBEAT_TIMEOUT_US = 5000000;
    // UTM_STATUS without news comes at most this often.
    static constexpr int64_t STATUS_PERIOD_US = 1000000;
    static constexpr uint8_t HEARTBEAT_ID = msgs::ornet::heartbeat::ID;

    // Reads the process's ORNET_CONFIG and publishes on its UTM_STATUS. The
    // period is the owner's (the vehicle registers it with 2 s).
    explicit FirmwareConfigHandler(ORNetBridge& bridge, long period_us = PERIOD_US);
    FirmwareConfigHandler(ORNetBridge& bridge, OrnetConfigTopic* ornet_config, UtmStatusTopic* utm_status,
                          long period_us = PERIOD_US);

    // Applies a new configuration, then reports the ground offline while its
    // heartbeat is missing or stale.
    void update(const long& now) override;
    // Takes heartbeats from the ground server of the current configuration.
    void handle_ornet_data_message(uint32_t peer, const ::msgcodec::MessageInfo& message) override;

    // The process's time a heartbeat is taken at, for the UTC offset; time_us
    // unless a test puts its own. Its liveness is judged on the link's clock
    // (the bridge's guarantor's), the one update is given.
    void set_clock(Clock clock) { _clock = std::move(clock); }

    const msgs::firmware_configurator::ornet_config& get_config() const { return _config; }
    bool is_online() const { return _online != 0; }

private:
    // Publishes the kept values when they changed since the last message
    // or the last one is at least STATUS_PERIOD_US old.
    void publish_status(int64_t now);

    const char* _name = "firmware_config_handler";
    msgs::firmware_configurator::ornet_config _config;
    Subscription<OrnetConfigTopic> _config_subscription;
    UtmStatusTopic* _utm_status;
    uint64_t _time_utc = 0;
    uint32_t _ornet_addr = 0;
    uint8_t _online = 0;
    int64_t _last_heartbeat = 0;
    bool _status_published = false;
    uint32_t _published_addr = 0;
    uint8_t _published_online = 0;
    int64_t _last_status = 0;
    Parameter<int32_t> _utc_time_from_utm{"UTC_TIME_FROM_UTM", 0};
    bool _utc_offset_set = false;
    Clock _clock;
};

}  // namespace ornet
}  // namespace orvanta
