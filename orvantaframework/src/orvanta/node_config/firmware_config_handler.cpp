#include "orvanta/node_config/firmware_config_handler.h"

#include <cstring>
#include <limits>

#include "orvanta/console/console.h"
#include "orvanta/framework_topics/framework_topics.h"
#include "orvanta/tasks/tasks.h"

namespace orvanta::ornet {

// Braces, so that ORNET_CONFIG is created before UTM_STATUS: the order of
// creation is the order in which flight logs announce topics.
FirmwareConfigHandler::FirmwareConfigHandler(ORNetBridge& bridge, long period_us)
    : FirmwareConfigHandler{bridge, topics::ornet_config(), topics::utm_status(), period_us} {}

FirmwareConfigHandler::FirmwareConfigHandler(ORNetBridge& bridge, OrnetConfigTopic* ornet_config,
                                             UtmStatusTopic* utm_status, long period_us)
    : ORNetHandler(bridge, period_us), _config_subscription(ornet_config), _utm_status(utm_status), _clock(time_us) {}

void FirmwareConfigHandler::update(const long& now) {
    ORNetHandler::update(now);

    // The topic holds only configurations without a JSON text: one with a
    // text does not read here and is skipped.
    msgs::firmware_configurator::ornet_config config;
    if (_config_subscription.update(config)) {
        _config = config;
        OrnetConfig bridge_config;
        bridge_config.utm_address = config.utm_ornet_addr;
        bridge_config.address = config.node_ornet_addr;
        memcpy(bridge_config.key, config.node_ornet_key, sizeof(bridge_config.key));
        _bridge.set_config(bridge_config);
        explicit_bzero(bridge_config.key, sizeof(bridge_config.key));
        explicit_bzero(config.node_ornet_key, sizeof(config.node_ornet_key));
    }

    if (_last_heartbeat == 0 || now - _last_heartbeat > HEARTBEAT_TIMEOUT_US) {
        _online = 0;
        publish_status(now);
    }
}

void FirmwareConfigHandler::handle_ornet_data_message(uint32_t peer, const ::msgcodec::MessageInfo& message) {
    msgs::ornet::heartbeat heartbeat;
    if (message.id != HEARTBEAT_ID || !heartbeat.read_payload(message.data, message.size) ||
        peer != _config.utm_ornet_addr) {
        return;
    }
    // Heard on the link's clock, the one the time given to update is on;
    // the UTC offset is the process's clock's, which UTC times are read on.
    const int64_t heard = _bridge.get_guarantor().clock();
    const int64_t taken = _clock();
    _time_utc = heartbeat.time;
    _ornet_addr = peer;
    _online = 1;
    publish_status(heard);
    _last_heartbeat = heard;

    if (_utc_time_from_utm.get() != 0 && !_utc_offset_set) {
        // A time beyond the signed range is no UTC time; the next heartbeat
        // may still set the offset.
        if (heartbeat.time > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) || taken < 0) {
            debug_named(_name, "UTC time from UTM out of range");
            return;
        }
        const long offset = static_cast<long>(heartbeat.time) - static_cast<long>(taken);
        set_utc_offset(offset);
        debug_named(_name, "Set UTC offset from UTM: %d", static_cast<int32_t>(offset));
        _utc_offset_set = true;
    }
}

void FirmwareConfigHandler::publish_status(int64_t now) {
    const bool news = !_status_published || _online != _published_online || _ornet_addr != _published_addr;
    if (!news && now - _last_status < STATUS_PERIOD_US) {
        return;
    }
    _status_published = true;
    _published_online = _online;
    _published_addr = _ornet_addr;
    _last_status = now;
    msgs::autopilot::utm_status status;
    status.time_utc = _time_utc;
    status.ornet_addr = _ornet_addr;
    status.online = _online;
    _utm_status->publish(status);
}

}  // namespace orvanta::ornet
