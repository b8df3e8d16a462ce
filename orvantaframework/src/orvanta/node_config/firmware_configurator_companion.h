#pragma once

#include <cstdint>
#include <string>

#include "orvanta/companions/companion.h"
#include "orvanta/msgs/autopilot.h"
#include "orvanta/msgs/firmware_configurator.h"
#include "orvanta/node_config/firmware_config_handler.h"
#include "orvanta/node_config/node_config_file.h"
#include "orvanta/parameters/parameters.h"
#include "orvanta/topics/subscription.h"
#include "orvanta/topics/topic.h"

namespace orvanta::firmware_configurator {

using ParametersUpdateTopic = Topic<msgs::autopilot::parameters_update, 1, 0>;

// The node's side of its configuration by the node configurator of the
// firmware update service (node 6, frame protocol 8).
//
// At its start (the first update, or earlier when the owner asks) the node
// loads its ORNet configuration file; when that fails it announces itself with device_config once a second and waits for
// set_config records, publishing each on ORNET_CONFIG and saving the final
// one. Setting the parameter CFG_RESET to 1 deletes the file and starts
// over. Without a serial number the node stays silent but for utm_status,
// which forwards the ground server's online state from UTM_STATUS to node 6
// at once on every change and every 3 s otherwise.
//
// Runs on the companions manager's thread.
class FirmwareConfiguratorCompanion : public Companion {
public:
    enum State : uint8_t {
        STATE_INITIAL = 0,
        STATE_CONFIGURING = 1,
        STATE_CONFIGURED = 2,
        STATE_NO_SERIAL = 3,
    };

    static constexpr uint32_t ADDRESS = 6;
    static constexpr uint8_t PROTOCOL = 8;
    static constexpr int64_t DEVICE_CONFIG_PERIOD_US = 1000000;
    static constexpr int64_t UTM_STATUS_PERIOD_US = 3000000;
    static constexpr guarantor::StreamID DEVICE_CONFIG_STREAM =
        (PROTOCOL << 8) | msgs::firmware_configurator::device_config::ID;
    static constexpr guarantor::StreamID UTM_STATUS_STREAM =
        (PROTOCOL << 8) | msgs::firmware_configurator::utm_status::ID;

    // Uses the process's ORNET_CONFIG, UTM_STATUS and PARAMETERS_UPDATE.
    explicit FirmwareConfiguratorCompanion(const char* path);
    FirmwareConfiguratorCompanion(const char* path, OrnetConfigTopic* ornet_config, UtmStatusTopic* utm_status,
                                  ParametersUpdateTopic* parameters_update);

    // Keeps a reference to the owner's serial number text, which must outlive
    // the companion.
    void set_serial(const char (&serial)[SERIAL_SIZE]) { _serial = &serial; }

    // The start of the configuration, taken by the first update unless the
    // owner took it before: with a serial number the configuration file is
    // loaded and published on ORNET_CONFIG, or else the exchange begins;
    // without one the node stays unconfigured. An owner that starts the
    // companion before its ORNet side first sends has a stored key in use
    // from the first packet. Nothing is sent here.
    void start();

    uint32_t get_address() const override { return ADDRESS; }
    const char* get_name() const override { return "FirmwareConfiguratorCompanion"; }
    uint8_t get_protocol() const override { return PROTOCOL; }
    void set_guarantor(guarantor::Guarantor& guarantor) override { _guarantor = &guarantor; }
    void update(const long& now) override;
    // Takes set_config from the configurator while configuring.
    void handle_data_message(uint32_t source, uint8_t protocol, const ::msgcodec::MessageInfo& message) override;

    // The current configuration on ORNET_CONFIG, stamped now.
    void publish_config();
    // One utm_status with the kept ground state to node 6.
    void send_utm_status(int64_t now);

    State get_state() const { return _state; }

private:
    void send_device_config();
    void reset_cfg_reset_parameter();

    std::string _path;
    const char (*_serial)[SERIAL_SIZE] = nullptr;
    device_config _device_config;
    State _state = STATE_INITIAL;
    bool _finalize = false;
    uint8_t _attempt = 1;
    bool _config_received = false;
    guarantor::Guarantor* _guarantor = nullptr;
    bool _device_config_sent = false;
    int64_t _last_device_config = 0;
    Parameter<int32_t> _cfg_reset{"CFG_RESET", 0};
    ParametersUpdateTopic* _parameters_update;
    OrnetConfigTopic* _ornet_config;
    Subscription<UtmStatusTopic> _utm_status_subscription;
    uint32_t _utm_address = 0;
    uint8_t _utm_online = 0;
    bool _utm_status_sent = false;
    int64_t _last_utm_status = 0;
};

}  // namespace orvanta::firmware_configurator
