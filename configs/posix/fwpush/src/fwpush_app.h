#pragma once

// fwpush, the node's update service: discovers the bus's devices, flashes
// those whose package is newer, installs the node's package list through
// APT, configures a new node from the configuration server and reports its
// status to the package server. One state machine, advanced once per turn of
// the main loop.

#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <cxxopts.hpp>

#include "orvanta/application/application.h"
#include "orvanta/event_system/event_processor.h"
#include "orvanta/firmware_configurator/configurator/configurator.h"
#include "orvanta/fwpush_core/firmware_map/firmware_map.h"
#include "orvanta/fwpush_core/installer/firmware_installer.h"
#include "orvanta/fwpush_core/package_server/package_server.h"
#include "orvanta/fwpush_core/updater/fwpush.h"
#include "orvanta/guarantor/guarantor.h"
#include "orvanta/guarantor/guarantor_sender.h"
#include "orvanta/msgs/bootloader.h"
#include "orvanta/msgs/firmware_configurator.h"
#include "orvanta/net_device/net_device.h"
#include "orvanta/net_device_factory/net_device_factory.h"

namespace orvanta {

// What the state machine needs of a flashing run: fwpush_core::FwPush, or a
// stand-in of a test.
class FlashRun {
public:
    virtual ~FlashRun() = default;
    virtual std::optional<fwpush_core::UpdateStatus> update_devices(std::vector<fwpush_core::DeviceInfo> devices,
                                                                    fwpush_core::FirmwareMap map) = 0;
    virtual fwpush_core::UpdateStatus get_status() = 0;
};

class FwPushApp : public Application,
                  public net_device::NetDeviceMessageHandlerI,
                  public guarantor::GuarantorHandler {
public:
    enum State : int32_t {
        WAIT_DEVICES = 0,
        IDLE = 1,
        FLASH_DEVICES = 2,
        WAIT_FLASH_RESULTS = 3,
        DELAY_BEFORE_REFLASH = 4,
        PREPARE_FIRMWARE_INSTALLER = 5,
        INSTALL_NEW_FIRMWARE = 6,
        CONFIGURING = 7,
    };

    struct Config {
        std::string interface;
        std::string firmware_directory;
        std::string key_file;
        std::string configuration_server;
        std::string apt_directory;
        bool simulation = false;
        int64_t check_period_us = 0;
        bool use_https = false;
    };

    struct DeviceInfo {
        fwpush_core::DeviceInfo device;
        msgs::bootloader::device_info info;
        int64_t last_seen = 0;
        int64_t timeout = 5000000;
        bool blacklisted = false;
    };

    struct UpdateCtx {
        std::unique_ptr<FlashRun> updater;
        fwpush_core::UpdateStatus status;
        uint64_t attempt = 0;
    };

    using ornet_config = msgs::firmware_configurator::ornet_config;
    using device_config = msgs::firmware_configurator::device_config;

    static constexpr int64_t INITIAL_WAIT_US = 5000000;
    static constexpr int64_t REFLASH_DELAY_US = 5000000;
    static constexpr int64_t REPORT_PERIOD_US = 1000000;
    static constexpr uint64_t MAX_ATTEMPTS = 3;

    FwPushApp();
    ~FwPushApp() override;

    void start(const cxxopts::ParseResult& result) override;
    void on_frame(net_device::NetDevice& device, const net_device::Frame& frame) override;
    void handle_data_message(guarantor::NodeAddressType peer, uint8_t protocol,
                             const ::msgcodec::MessageInfo& message) override;

    // The package-server client for a node's ORNet configuration, or none
    // after "ERROR: failed to create API object".
    static std::unique_ptr<fwpush_core::APIInterface> create_update_api(const ornet_config& config, bool use_https);

    // Reads the configuration file; none after its lines.
    static std::optional<Config> load_config(const std::string& path);
    // Start-up after the configuration: the device (its handler becomes this
    // object), the key, the guarantor, the initial wait and the packages.
    void init(const Config& config, std::unique_ptr<net_device::NetDevice> device, std::string key);

    // One turn of the main loop.
    void turn();
    // The parts of a turn, for tests that drive the clock.
    void step(int64_t now);
    void report_status(int64_t now);
    void end_turn() { _new_config = false; }

    // Replaceable parts (tests give their own).
    std::function<int64_t()> clock = time_us;
    std::function<std::unique_ptr<fwpush_core::APIInterface>(const ornet_config&, bool)> update_api_factory =
        &FwPushApp::create_update_api;
    std::function<std::unique_ptr<firmware_configurator::APIInterface>(const std::string&, const std::string&,
                                                                       const std::string&)>
        config_api_factory;
    std::function<std::unique_ptr<FlashRun>()> run_factory;

    // Read-only views for tests.
    State state() const { return _state; }
    bool ready() const { return _ready; }
    bool error() const { return _error; }
    uint64_t attempt() const { return _update.attempt; }
    const std::map<uint8_t, DeviceInfo>& devices() const { return _devices; }
    const fwpush_core::FirmwareMap& firmware_map() const { return _firmware_map; }
    bool report_in_flight() const { return _report.result.valid(); }

private:
    // A status report in flight: the request's future ends before its client.
    struct Report {
        std::unique_ptr<fwpush_core::APIInterface> api;
        std::future<std::optional<bool>> result;
    };

    void switch_to(State state, const char* name);
    void go_idle(int64_t now, bool line_printed = false);
    void enter_prepare_installer();
    void step_idle(int64_t now);
    void step_flash_devices(int64_t now);
    void step_wait_flash_results(int64_t now);
    void discover(const net_device::Frame& frame, const msgs::bootloader::device_info& info);
    void relay(net_device::NetDevice& device, const net_device::Frame& frame);
    bool check_period_passed(int64_t start, int64_t period, int64_t now) const {
        return start == 0 || now - start > period;
    }

    State _state = WAIT_DEVICES;
    int64_t _wait_start = 0;
    device_config _stored_config{};
    int64_t _last_check = 0;
    UpdateCtx _update;
    std::unique_ptr<firmware_configurator::Configurator> _configurator;
    int64_t _delay_start = 0;
    ornet_config _package_server_config{};
    std::unique_ptr<fwpush_core::FirmwareInstaller> _installer;
    bool _new_config = false;
    Config _config;
    std::string _key;
    net_device::NetDeviceFactory _factory;
    std::unique_ptr<net_device::NetDevice> _device;
    std::unique_ptr<util::GuarantorSender> _sender;
    std::unique_ptr<guarantor::Guarantor> _guarantor;
    device_config _incoming_config{};
    uint8_t _config_peer = 0;
    std::map<uint8_t, DeviceInfo> _devices;
    fwpush_core::FirmwareMap _firmware_map;
    event_system::EventProcessorAlloc<4> _events;
    int64_t _last_report = 0;
    Report _report;
    bool _ready = false;
    bool _error = false;
};

}  // namespace orvanta
