#include "orvanta/node_config/firmware_configurator_companion.h"

#include <cstring>

#include "orvanta/console/console.h"
#include "orvanta/file/file.h"
#include "orvanta/framework_topics/framework_topics.h"
#include "orvanta/tasks/tasks.h"

namespace orvanta::firmware_configurator {

namespace {

namespace msg = msgs::firmware_configurator;

// Where the length of generic_config_json lies in a set_config payload.
constexpr size_t SET_CONFIG_JSON_LENGTH_AT = msg::set_config::FIXED_SIZE - 4;
constexpr size_t SET_CONFIG_HOST_AT = SET_CONFIG_JSON_LENGTH_AT - HOST_SIZE;

}  // namespace

FirmwareConfiguratorCompanion::FirmwareConfiguratorCompanion(const char* path)
    : FirmwareConfiguratorCompanion(path, topics::ornet_config(), topics::utm_status(), topics::parameters_update()) {}

FirmwareConfiguratorCompanion::FirmwareConfiguratorCompanion(const char* path, OrnetConfigTopic* ornet_config_topic,
                                                             UtmStatusTopic* utm_status,
                                                             ParametersUpdateTopic* parameters_update)
    : _path(path),
      _parameters_update(parameters_update),
      _ornet_config(ornet_config_topic),
      _utm_status_subscription(utm_status) {}

void FirmwareConfiguratorCompanion::update(const long& now) {
    // The ground server's online state goes to node 6 on every change, and
    // again every 3 s so that a restarted configurator learns it.
    msgs::autopilot::utm_status status;
    if (_utm_status_subscription.update(status)) {
        _utm_address = status.ornet_addr;
        _utm_online = status.online;
        send_utm_status(now);
    } else if (!_utm_status_sent || now - _last_utm_status > UTM_STATUS_PERIOD_US) {
        send_utm_status(now);
    }

    if (_serial != nullptr) {
        memset(_device_config.device_serial, 0, sizeof(_device_config.device_serial));
        memcpy(_device_config.device_serial, *_serial, strnlen(*_serial, SERIAL_SIZE - 1));
    }

    switch (_state) {
        case STATE_INITIAL:
            start();
            if (_state == STATE_NO_SERIAL) {
                _config_received = false;
                return;
            }
            break;
        case STATE_CONFIGURING:
            _device_config.cfg_id = _attempt;
            if (_config_received) {
                publish_config();
                if (_finalize) {
                    debug_named(get_name(), "Got final config. Device configured");
                    if (!save_ornet_config(_path.c_str(), _device_config.ornet_config)) {
                        debug_named(get_name(), "Failed to save configuration file");
                    }
                    _device_config.cfg_id = 0;
                    ++_attempt;
                    reset_cfg_reset_parameter();
                    _state = STATE_CONFIGURED;
                }
            }
            break;
        case STATE_CONFIGURED:
        case STATE_NO_SERIAL:
            if (_cfg_reset.get() == 1) {
                debug_named(get_name(), "Reset configuration parameter set. Reconfiguring");
                // The file a link leads to goes with its key; the link stays
                // for the next save, which writes through it.
                filesystem::delete_file_behind_links(_path.c_str());
                _device_config.ornet_config = ornet_config{};
                _finalize = false;
                _state = STATE_CONFIGURING;
            } else if (_state == STATE_NO_SERIAL) {
                _config_received = false;
                return;
            }
            break;
    }

    if (!_device_config_sent || now - _last_device_config > DEVICE_CONFIG_PERIOD_US) {
        send_device_config();
        _device_config_sent = true;
        _last_device_config = now;
    } else if (_config_received) {
        // The configurator sees its set_config echoed at once.
        send_device_config();
    }
    _config_received = false;
}

void FirmwareConfiguratorCompanion::start() {
    if (_state != STATE_INITIAL) {
        return;
    }
    if (_serial == nullptr) {
        debug_named(get_name(), "ERROR: no serial number set");
        _state = STATE_NO_SERIAL;
        return;
    }
    // A file that is present but invalid still gives what it holds, which
    // device_config reports until a set_config replaces it.
    if (load_ornet_config(_path.c_str(), _device_config.ornet_config)) {
        debug_named(get_name(), "Loaded config. Device configured");
        publish_config();
        _state = STATE_CONFIGURED;
    } else {
        debug_named(get_name(), "Starting device configuration");
        _finalize = false;
        _state = STATE_CONFIGURING;
    }
}

void FirmwareConfiguratorCompanion::handle_data_message(uint32_t source, uint8_t protocol,
                                                        const ::msgcodec::MessageInfo& message) {
    // Only the configurator may configure the node, and only while it is
    // being configured.
    if (_state != STATE_CONFIGURING || protocol != PROTOCOL || message.id != msg::set_config::ID ||
        (source & 0xFF) != ADDRESS) {
        return;
    }
    // The generic JSON text has no place in the file or on ORNET_CONFIG, and
    // a host without its NUL would be saved as a file that never loads again.
    msg::set_config config;
    if (message.size < msg::set_config::FIXED_SIZE ||
        ::msgcodec::load<uint32_t>(message.data + SET_CONFIG_JSON_LENGTH_AT) != 0 ||
        memchr(message.data + SET_CONFIG_HOST_AT, 0, HOST_SIZE) == nullptr ||
        !config.read_payload(message.data, message.size)) {
        debug_named(get_name(), "Failed to parse set config message");
        return;
    }
    memcpy(_device_config.hash, config.hash, sizeof(_device_config.hash));
    _device_config.ornet_config = config.ornet_config;
    _device_config.ornet_config.generic_config_json = {};
    _finalize = config.finalize != 0;
    _config_received = true;
    explicit_bzero(config.ornet_config.node_ornet_key, sizeof(config.ornet_config.node_ornet_key));
}

void FirmwareConfiguratorCompanion::publish_config() { _ornet_config->publish(_device_config.ornet_config); }

void FirmwareConfiguratorCompanion::send_utm_status(int64_t now) {
    if (_guarantor != nullptr) {
        msg::utm_status status;
        status.ornet_addr = _utm_address;
        status.online = _utm_online;
        (void)_guarantor->send_data(ADDRESS, UTM_STATUS_STREAM, PROTOCOL, status);
    }
    _utm_status_sent = true;
    _last_utm_status = now;
}

void FirmwareConfiguratorCompanion::send_device_config() {
    if (_guarantor != nullptr) {
        (void)_guarantor->send_data(ADDRESS, DEVICE_CONFIG_STREAM, PROTOCOL, _device_config);
    }
}

void FirmwareConfiguratorCompanion::reset_cfg_reset_parameter() {
    _cfg_reset.set(0);
    _cfg_reset.changed = true;
    char text[16] = {};
    _cfg_reset.format_value(text, sizeof(text));
    debug_named(parameter_list()->name, "set: %s = %s", _cfg_reset.name, static_cast<const char*>(text));
    msgs::autopilot::parameters_update update;
    update.saved = 0;
    _parameters_update->publish(update);
}

}  // namespace orvanta::firmware_configurator
