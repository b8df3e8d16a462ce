/*
 * Runs the update service as a state machine: it waits for devices to announce themselves, flashes
 * the outdated ones, then idles until a received configuration or the periodic check starts node
 * configuration or package installation. start reads the settings, opens the bus device and
 * repeats turn, which makes one step, handles the status report and then waits for frames.
 * Announcements reaching on_frame fill the _devices table that step_flash_devices selects from,
 * while configuration messages go through the guarantor to handle_data_message and wait there for
 * step_idle. During a flash run, relay carries bootloader frames between the bus and the run's
 * pipe. init must come before the first turn, because it creates the guarantor and the firmware
 * map used by the steps.
 */
#include "fwpush_app.h"

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <string>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "orvanta/console/console.h"
#include "orvanta/file/file.h"
#include "orvanta/fwpush_core/firmware_tools/flasher.h"
#include "orvanta/json/json.h"
#include "orvanta/net_device_udp/inet_address.h"
#include "orvanta/node_config/node_config_file.h"

namespace orvanta {

namespace {

constexpr const char* kName = "FwPushSvc";
constexpr uint8_t kBootloaderProtocol = 4;
constexpr uint8_t kConfigProtocol = 8;
// Upper bound on the wait at the end of a turn, so that delays and periods measured by the clock
// still get their step when the bus is silent.
constexpr long kTurnWaitUs = 1000000;
constexpr uint8_t kConfiguratorAddress = 6;

using GuarantorTables = guarantor::GuarantorAlloc<8, 64, 128, 512, 4, 4, 20>;

// Adapts FwPush to the FlashRun interface, so that the state machine reaches a run through
// run_factory and the interface alone. step_flash_devices asks the factory for a new object for
// each attempt.
class FwPushRun : public FlashRun {
public:
    std::optional<fwpush_core::UpdateStatus> update_devices(std::vector<fwpush_core::DeviceInfo> devices,
                                                            fwpush_core::FirmwareMap map) override {
        return _run.update_devices(std::move(devices), std::move(map));
    }
    fwpush_core::UpdateStatus get_status() override { return _run.get_status(); }

private:
    fwpush_core::FwPush _run;
};

// A text field up to its NUL, never beyond the field.
std::string text_of(const uint8_t* field, size_t width) {
    return std::string(reinterpret_cast<const char*>(field), strnlen(reinterpret_cast<const char*>(field), width));
}

// A key of the configuration file with its JSON type; a missing key, like a
// value of another type, is reported with the key's name in words of this
// program's own (the library's text speaks to its developers).
template <typename T>
T config_value(const nlohmann::json& file, const char* key) {
    const nlohmann::json& value = json::required_member(file, key);
    // Every T other than bool is held to the string check, so this template serves just those two
    // types. A number needs its own checks, as load_config does for the check period.
    if constexpr (std::is_same_v<T, bool>) {
        if (!value.is_boolean()) {
            throw std::invalid_argument(std::string("\"") + key + "\" must be a boolean");
        }
    } else {
        if (!value.is_string()) {
            throw std::invalid_argument(std::string("\"") + key + "\" must be a string");
        }
    }
    return value.get<T>();
}

// The caller passes __LINE__ because expanding it in here would name this function's line. The
// call ends the process and does not return, which is what lets step_flash_devices dereference its
// status after the check.
void critical_error(int line) {
    debug_named(kName, "CRITICAL: unexpected error at %s:%d", __FILE__, line);
    exit(1);
}

}  // namespace

FwPushApp::FwPushApp()
    : Application("fwpush",
                  "The node's update service: flashes the devices on the node's bus whose firmware differs\n"
                  "from the packages of its firmware directory, configures a new node from the\n"
                  "configuration server and installs the node's package list, as its configuration file\n"
                  "(-c) says. It runs until it is stopped (SIGTERM, SIGINT or SIGHUP).\n",
                  true) {
    _options.add_options()("c,config", "Configuration file path",
                           cxxopts::value<std::string>()->default_value("/opt/orvanta/fwpush/fwpush-config.json"));
    // The steps create their clients and flash runs through these members instead of naming the
    // classes, so another implementation can be put in before the loop starts.
    config_api_factory = [](const std::string& server, const std::string& serial, const std::string& key) {
        return std::make_unique<firmware_configurator::API>(server, serial, key);
    };
    run_factory = [] { return std::make_unique<FwPushRun>(); };
}

FwPushApp::~FwPushApp() {
    // The run's pipe must not call into a half-destroyed object.
    if (_update.status.pipe != nullptr) {
        _update.status.pipe->set_handler(nullptr);
    }
}

// Turns the file into a Config or logs the reason and returns nothing. Problems found along the
// way are thrown and end in the one outer handler, so a Config is returned only after each key has
// been checked.
std::optional<FwPushApp::Config> FwPushApp::load_config(const std::string& path) {
    // A FIFO named as the configuration would hold the start for good: it
    // and every other path that is no regular file are refused.
    std::string text;
    std::string why;
    if (!filesystem::read_regular_file(path.c_str(), text, &why)) {
        debug("Failed to open configuration file: %s: %s", path.c_str(), why.c_str());
        debug_named(kName, "Failed to parse configuration file");
        return std::nullopt;
    }
    try {
        nlohmann::json j;
        try {
            // A syntax error is rethrown as a plain exception, so it is reported by the same outer
            // handler as a missing or mistyped key.
            j = nlohmann::json::parse(text);
        } catch (const nlohmann::json::parse_error& e) {
            throw std::invalid_argument("not JSON: " + json::library_reason(e));
        }
        if (!j.is_object()) {
            throw std::invalid_argument("the configuration must be a JSON object");
        }
        Config c;
        c.interface = config_value<std::string>(j, "interface");
        c.firmware_directory = config_value<std::string>(j, "firmware-directory");
        c.key_file = config_value<std::string>(j, "key-file");
        c.configuration_server = config_value<std::string>(j, "configuration-server");
        c.apt_directory = config_value<std::string>(j, "apt-directory");
        c.simulation = config_value<bool>(j, "sim-config");
        const nlohmann::json& period = json::required_member(j, "fw-check-period-ms");
        if (!period.is_number()) {
            throw std::invalid_argument("\"fw-check-period-ms\" must be a number");
        }
        // The upper bound keeps the multiplication by 1000 below from overflowing:
        // 9223372036854775 ms is the largest value accepted. An unsigned number above INT64_MAX
        // turns negative in get<int64_t> and fails the second test. A value such as 1.5 passes
        // is_number above but is refused here as not whole.
        if (!period.is_number_integer() || period.get<int64_t>() < 0 ||
            period.get<int64_t>() > INT64_MAX / 1000) {
            throw std::out_of_range("\"fw-check-period-ms\" must be a whole number of milliseconds, 0 or more");
        }
        // Kept in microseconds, the unit of the other periods: 60000 ms becomes 60000000. A value
        // of 0 is accepted and turns the periodic check in step_idle off.
        c.check_period_us = period.get<int64_t>() * 1000;
        c.use_https = config_value<bool>(j, "fwpush-use-https");
        return c;
    } catch (const std::exception& e) {
        // The file and what is wrong in it, so that the line can be acted on.
        debug("ERROR: %s: %s", path.c_str(), json::library_reason(e).c_str());
        debug_named(kName, "Failed to parse configuration file");
        return std::nullopt;
    }
}

// Whatever init needs is obtained first, and a failure in any of it ends the process with status 1
// before the loop begins.
void FwPushApp::start(const cxxopts::ParseResult& result) {
    const std::optional<Config> config = load_config(result["config"].as<std::string>());
    if (!config) {
        exit(1);
    }
    std::unique_ptr<net_device::NetDevice> device = _factory.make_net_device(config->interface);
    if (device == nullptr) {
        debug_named(kName, "Failed to create net device");
        exit(1);
    }
    std::string key_text;
    std::string why;
    if (!filesystem::read_regular_file(config->key_file.c_str(), key_text, &why)) {
        debug_named(kName, "ERROR: failed to load configuration server key file: %s: %s", config->key_file.c_str(),
                    why.c_str());
        exit(1);
    }
    std::string key;
    // Extraction stops at white space, so the key is the first word of the file: "abc" followed by
    // a newline gives "abc". A file holding nothing but blanks leaves the key empty and is refused
    // below.
    std::istringstream(key_text) >> key;
    if (key.empty()) {
        debug_named(kName, "ERROR: configuration server key file is empty: %s", config->key_file.c_str());
        exit(1);
    }
    init(*config, std::move(device), std::move(key));
    while (running()) {
        turn();
    }
}

// Takes ownership of the device and builds the parts that turn relies on. The wait for devices is
// counted from here.
void FwPushApp::init(const Config& config, std::unique_ptr<net_device::NetDevice> device, std::string key) {
    _config = config;
    _key = std::move(key);
    _device = std::move(device);
    _device->set_handler(this);
    // Nodes address their configuration records to 6 and take set_config
    // only from 6.
    if (_device->get_address() != kConfiguratorAddress) {
        debug_named(kName, "WARNING: the interface's address is %u, but nodes talk to the configurator at %u",
                    unsigned{_device->get_address()}, unsigned{kConfiguratorAddress});
    }
    // rfind with position 0 can match only at the start, so this tests for the prefix. Either
    // server being reached without https is enough for the warning, and the service carries on.
    if (!_config.use_https || _config.configuration_server.rfind("https://", 0) != 0) {
        debug_named(kName, "WARNING: a server is reached without https: its key travels in the clear");
    }
    // The order matters: the sender holds a pointer to the device, and the guarantor holds
    // pointers to the sender and to this object, so each is created after what it points to.
    _sender = std::make_unique<util::GuarantorSender>(_device.get());
    _guarantor = std::make_unique<GuarantorTables>(this, _sender.get());
    _guarantor->set_response_timeout(500000);
    _wait_start = clock();
    debug_named(kName, "Waiting for %u seconds for the devices", static_cast<unsigned>(INITIAL_WAIT_US / 1000000));
    // Built from the packages already on disk, so the first flashing pass can work before any
    // package server is known.
    _firmware_map = fwpush_core::create_firmware_map(_config.firmware_directory);
}

// One pass of the loop. The event list is rebuilt from empty each time because step may add the
// pipe of a flash run to it. A state change made by step takes effect in the next turn, after the
// wait.
void FwPushApp::turn() {
    _events.count = 0;
    _events.add_entry(_device.get());
    const int64_t now = clock();
    step(now);
    report_status(now);
    end_turn();
    _events.process(kTurnWaitUs);
    _guarantor->update();
}

void FwPushApp::switch_to(State state, const char* name) {
    debug_named(kName, "Switch to %s", name);
    _state = state;
}

// The check period restarts here, so it runs from the end of a job and not from its start: with a
// period of 60 s, a job ending at second 140 puts the next check at second 200. line_printed is
// true when the caller's own message already ends with the switch line.
void FwPushApp::go_idle(int64_t now, bool line_printed) {
    if (!line_printed) {
        debug_named(kName, "Switch to IDLE");
    }
    _last_check = now;
    _state = IDLE;
}

// Takes a copy of the server settings, since the API is created in a later turn and should use the
// configuration that led to this switch.
void FwPushApp::enter_prepare_installer() {
    switch_to(PREPARE_FIRMWARE_INSTALLER, "PREPARE_FIRMWARE_INSTALLER");
    _package_server_config = _stored_config.ornet_config;
}

void FwPushApp::step(int64_t now) {
    switch (_state) {
        case WAIT_DEVICES:
            // Devices that announce themselves during this time are already in the table when the
            // first selection is made.
            if (check_period_passed(_wait_start, INITIAL_WAIT_US, now)) {
                _wait_start = now;
                switch_to(FLASH_DEVICES, "FLASH_DEVICES");
            }
            break;
        case IDLE:
            step_idle(now);
            break;
        case FLASH_DEVICES:
            step_flash_devices(now);
            break;
        case WAIT_FLASH_RESULTS:
            step_wait_flash_results(now);
            break;
        case DELAY_BEFORE_REFLASH:
            if (check_period_passed(_delay_start, REFLASH_DELAY_US, now)) {
                _delay_start = now;
                switch_to(FLASH_DEVICES, "FLASH_DEVICES");
            }
            break;
        case PREPARE_FIRMWARE_INSTALLER: {
            std::unique_ptr<fwpush_core::APIInterface> api = update_api_factory(_package_server_config, _config.use_https);
            if (api == nullptr) {
                debug_named(kName, "Failed to create fwpush API");
                go_idle(now);
                break;
            }
            _installer = std::make_unique<fwpush_core::FirmwareInstaller>(std::move(api), _config.apt_directory);
            switch_to(INSTALL_NEW_FIRMWARE, "INSTALL_NEW_FIRMWARE");
            break;
        }
        case INSTALL_NEW_FIRMWARE: {
            // The installer is driven by repeated calls, one a turn, so the loop goes on serving
            // the bus and the status report until it says FINISHED.
            if (_installer->update(now) != fwpush_core::FirmwareInstaller::FINISHED) {
                break;
            }
            debug_named(kName, "Installation finished%s", _installer->error() ? " with error" : "");
            // Rebuilt even after an error, since the directory may have changed before the
            // installer stopped. The flashing pass that follows a success compares devices against
            // this new map.
            _firmware_map = fwpush_core::create_firmware_map(_config.firmware_directory);
            // The result outlives this state: it goes into the status reports and keeps step_idle
            // from setting _ready until an installation ends without error.
            _error = _installer->error();
            if (_error) {
                go_idle(now);
            } else {
                switch_to(FLASH_DEVICES, "FLASH_DEVICES");
            }
            break;
        }
        case CONFIGURING:
            if (_configurator->update() != firmware_configurator::FINISHED) {
                break;
            }
            debug_named(kName, "Configuration finished.\nSwitch to IDLE");
            // Dropped before idling, so handle_data_message, which also tests this pointer, has no
            // configurator to feed until step_idle creates the next one.
            _configurator.reset();
            go_idle(now, true);
            break;
        default:
            debug_named(kName, "CRITICAL: unknown state %d", static_cast<int>(_state));
            abort();
    }
}

// Compares the latest received configuration with the last one acted on. A new non-zero cfg_id
// starts node configuration, and a changed ornet configuration with a non-zero address starts an
// installation. With neither, the node may count as ready, and the periodic check gets its turn.
void FwPushApp::step_idle(int64_t now) {
    if (_new_config) {
        // Must be computed before either branch below overwrites _stored_config, or the two would
        // always compare equal.
        const bool same = firmware_configurator::check_device_config_same(_incoming_config, _stored_config);
        if (_incoming_config.cfg_id != 0 && _incoming_config.cfg_id != _stored_config.cfg_id) {
            // Storing the configuration before the serial is checked makes each cfg_id trigger
            // this branch once. With 0 stored and 7 received, 7 is stored and configuring starts;
            // back in IDLE, 7 equals 7 and the other branch runs. A bad serial is thus logged once
            // and not on each turn.
            _stored_config = _incoming_config;
            const std::string serial = text_of(_stored_config.device_serial, sizeof(_stored_config.device_serial));
            // An empty serial names no node in the configuration server's URL.
            if (!firmware_configurator::validate_serial(_stored_config) || serial.empty()) {
                debug_named(kName, "ERROR: invalid device serial");
            } else {
                _configurator = std::make_unique<firmware_configurator::Configurator>(
                    config_api_factory(_config.configuration_server, serial, _key), *_guarantor, _config_peer, clock);
                debug_named(kName, "Starting device configuration with serial: %s", serial.c_str());
                switch_to(CONFIGURING, "CONFIGURING");
                return;
            }
        } else {
            _stored_config = _incoming_config;
            // A zero address means there is no package server to ask, and an unchanged
            // configuration needs no new installation. In both cases nothing is left to do for it,
            // so the node is ready unless the last installation failed.
            if (_incoming_config.ornet_config.utm_ornet_addr == 0 || same) {
                if (!_error) {
                    _ready = true;
                }
            } else {
                debug_named(kName, "Ornet config changed.");
                enter_prepare_installer();
                return;
            }
        }
        // The node's companion sends its configuration every second: a turn
        // that leaves the state at IDLE still looks at the check period, or
        // the periodic check would never come.
    }
    if (_config.check_period_us != 0 && check_period_passed(_last_check, _config.check_period_us, now)) {
        // Restarted even when no server address is known, so the next look comes a full period
        // later.
        _last_check = now;
        if (_stored_config.ornet_config.utm_ornet_addr != 0) {
            enter_prepare_installer();
        }
    }
}

// Drops devices that have gone silent, selects those whose firmware needs an update and starts one
// run for all of them. An empty selection is the normal way out of the flashing cycle.
void FwPushApp::step_flash_devices(int64_t now) {
    // In simulation the pass ends before a run is created, so nothing is flashed or relayed.
    if (_config.simulation) {
        go_idle(now);
        return;
    }
    std::vector<fwpush_core::DeviceInfo> selection;
    for (auto it = _devices.begin(); it != _devices.end();) {
        DeviceInfo& entry = it->second;
        // Silent devices are removed here and not as time passes, so a stale entry can stay in the
        // table until the next pass. Removal also forgets a blacklist mark: a device that
        // announces itself later is entered as new.
        if (now - entry.last_seen > entry.timeout) {
            debug_named(kName, "Device timeout. Address: 0x%02x, serial: %s, hw_id: 0x%08x", unsigned{it->first},
                        text_of(entry.info.serial, sizeof(entry.info.serial)).c_str(), entry.info.hw_id);
            // erase returns the next element, so the loop must skip its own increment.
            it = _devices.erase(it);
            continue;
        }
        if (!entry.blacklisted && fwpush_core::check_fw_exists(entry.device, _firmware_map) &&
            fwpush_core::check_need_update(entry.info, _firmware_map)) {
            selection.push_back(entry.device);
        }
        ++it;
    }
    if (selection.empty()) {
        debug_named(kName, "No device to flash");
        go_idle(now);
        return;
    }
    // Each attempt gets a new run and a cleared status, so neither the pipe nor the failed list of
    // an earlier attempt carries over.
    _update.updater = run_factory();
    _update.status = fwpush_core::UpdateStatus{};
    debug_named(kName, "Start firmware update. Attempt: %u/%u, devices number: %u",
                static_cast<unsigned>(_update.attempt), static_cast<unsigned>(MAX_ATTEMPTS),
                static_cast<unsigned>(selection.size()));
    std::optional<fwpush_core::UpdateStatus> status = _update.updater->update_devices(selection, _firmware_map);
    if (!status) {
        critical_error(__LINE__);
    }
    _update.status = std::move(*status);
    switch_to(WAIT_FLASH_RESULTS, "WAIT_FLASH_RESULTS");
}

void FwPushApp::step_wait_flash_results(int64_t now) {
    // The status is fetched anew each turn and may bring the pipe only after some turns. turn has
    // emptied the event list, so the handler is set and the pipe added again as long as the run
    // lasts.
    _update.status = _update.updater->get_status();
    if (_update.status.in_progress) {
        if (_update.status.pipe != nullptr) {
            _update.status.pipe->set_handler(this);
            _events.add_entry(_update.status.pipe.get());
        }
        return;
    }
    if (_update.status.failed.empty()) {
        debug_named(kName, "Devices flashed successfully!\nSwitch to IDLE");
        _update.attempt = 0;
        go_idle(now, true);
        return;
    }
    debug_named(kName, "Failed to flash some of the devices");
    // A failure below the limit leads to a delay and a new selection. Devices flashed in the
    // meantime can drop out of that selection once their new announcement shows the new version.
    if (_update.attempt <= MAX_ATTEMPTS - 1) {
        ++_update.attempt;
        _delay_start = now;
        switch_to(DELAY_BEFORE_REFLASH, "DELAY_BEFORE_REFLASH");
        return;
    }
    for (const fwpush_core::FlashResult& failed : _update.status.failed) {
        debug_named(kName, "WARNING: failed to flash device with hw_id=0x%08x and addr=0x%02x. Blacklisting",
                    failed.device.hw_id, unsigned{failed.device.address});
        // The mark keeps the device out of later selections, so one that cannot be flashed does
        // not hold the service in the retry cycle.
        _devices[failed.device.address].blacklisted = true;
    }
    go_idle(now);
}

// Handles frames of both the bus device and the flash run's pipe, as this object is the handler of
// each. Configuration frames count only from the bus; bootloader frames are checked, used for
// discovery and then relayed. A malformed frame is dropped before the relay.
void FwPushApp::on_frame(net_device::NetDevice& device, const net_device::Frame& frame) {
    if (frame.protocol == kConfigProtocol) {
        if (&device == _device.get()) {
            _guarantor->handle_frame(frame.src, kConfigProtocol, frame.data);
        }
        return;
    }
    if (frame.protocol != kBootloaderProtocol) {
        return;
    }
    const size_t len = frame.data.len;
    // A message starts with one id byte and a four-byte payload size. The length test comes first,
    // as the size field occupies bytes 1 to 4 and must be present before it is read. The declared
    // size may be smaller than what follows the header, but not larger.
    if (len <= 4 || ::msgcodec::load<uint32_t>(frame.data.data + 1) > len - ::msgcodec::HEADER_SIZE) {
        debug_named(kName, "Error getting firmware info from bootloader frame. Src: %u, dst: %u", unsigned{frame.src},
                    unsigned{frame.dst});
        return;
    }
    if (frame.data.data[0] == msgs::bootloader::device_info::ID) {
        const uint32_t size = ::msgcodec::load<uint32_t>(frame.data.data + 1);
        msgs::bootloader::device_info info;
        // The fixed part must fit in the declared size before the payload is read. The check above
        // has already shown that this many bytes are in the frame.
        if (size < msgs::bootloader::device_info::FIXED_SIZE ||
            !info.read_payload(frame.data.data + ::msgcodec::HEADER_SIZE, size)) {
            debug_named(kName, "Error parsing device_info_msg. Src: %u, dst: %u", unsigned{frame.src},
                        unsigned{frame.dst});
            return;
        }
        discover(frame, info);
    }
    relay(device, frame);
}

// Adds the sender to the table or refreshes its entry; last_seen is what keeps it from timing out
// in step_flash_devices.
void FwPushApp::discover(const net_device::Frame& frame, const msgs::bootloader::device_info& info) {
    const uint8_t address = frame.src;
    const int64_t now = clock();
    // A true result means the serial is refused, not that it passed.
    if (firmware_tools::Flasher::check_serial(info)) {
        debug_named(kName, "Invalid serial for device with hw_id=0x%08x and addr=0x%02x", info.hw_id,
                    unsigned{address});
        return;
    }
    const auto known = _devices.find(address);
    if (known != _devices.end()) {
        // The comparison is bounded by the field, as a serial that fills it has no NUL, and bytes
        // after a NUL are ignored. With another serial at a known address the entry is left as it
        // was, last_seen included. It therefore times out, and the newcomer can be entered after a
        // flashing pass has removed it.
        if (strncmp(reinterpret_cast<const char*>(known->second.info.serial),
                    reinterpret_cast<const char*>(info.serial), sizeof(info.serial)) == 0) {
            known->second.info = info;
            known->second.last_seen = now;
        } else {
            debug_named(kName, "WARNING: device with hw_id=0x%08x and address 0x%02x serial number changed!. ",
                        info.hw_id, unsigned{address});
        }
        return;
    }
    const std::string serial = text_of(info.serial, sizeof(info.serial));
    // The version is printed with an explicit length because the field may lack a closing NUL.
    debug_named(kName, "Found new device with address=0x%02x, hw_id=0x%08x and serial=%s. Version: %.*s",
                unsigned{address}, info.hw_id, serial.c_str(),
                static_cast<int>(strnlen(reinterpret_cast<const char*>(info.version), sizeof(info.version))),
                reinterpret_cast<const char*>(info.version));
    DeviceInfo entry;
    entry.device = fwpush_core::DeviceInfo{info.hw_id, address};
    entry.info = info;
    entry.last_seen = now;
    _devices[address] = entry;
}

// Joins the run's pipe to the one device being flashed. With 6 as the bus address and 0x21 as the
// target, a frame from the pipe goes out as 6 to 0x21, and a bus frame from 0x21 goes into the
// pipe unchanged. Frames from other devices stay out of the run.
void FwPushApp::relay(net_device::NetDevice& device, const net_device::Frame& frame) {
    if (_state != WAIT_FLASH_RESULTS || !_update.status.in_progress || _update.status.pipe == nullptr) {
        return;
    }
    net_device::NetDevice& pipe = *_update.status.pipe;
    if (&device == &pipe) {
        _device->send_raw(net_device::Frame{frame.protocol, _device->get_address(), _update.status.address, frame.data});
    } else if (&device == _device.get() && frame.src == _update.status.address) {
        pipe.send_raw(frame);
    }
}

// Records the latest configuration and its sender whatever the state, leaving the decision to
// step_idle. While a node is being configured, the configurator is also given the message
// directly.
void FwPushApp::handle_data_message(guarantor::NodeAddressType peer, uint8_t protocol,
                                    const ::msgcodec::MessageInfo& message) {
    if (protocol != kConfigProtocol) {
        return;
    }
    device_config config;
    // No memory for texts: a non-empty generic_config_json does not read.
    const bool is_config = message.id == device_config::ID;
    const bool config_read = is_config && ::msgcodec::read_payload(config, message.data, message.size, nullptr);
    if (is_config) {
        // A configuration that does not read leaves the previous one in place, so the steps never
        // see a half-filled record.
        if (!config_read) {
            debug_named(kName, "ERROR: failed to parse device config!");
            return;
        }
        _incoming_config = config;
        _config_peer = static_cast<uint8_t>(peer);
        // No code here clears this flag: it means that a configuration has been received at all,
        // and report_status relies on it as well. Repeated copies are sorted out by comparison in
        // step_idle.
        _new_config = true;
    }
    if (_state != CONFIGURING || _configurator == nullptr) {
        return;
    }
    if (message.id == msgs::firmware_configurator::utm_status::ID) {
        msgs::firmware_configurator::utm_status status;
        if (status.read_payload(message.data, message.size)) {
            _configurator->set_node_link(status);
        }
    } else if (config_read) {
        _configurator->set_node_config(config);
    }
}

void FwPushApp::report_status(int64_t now) {
    // A finished report is dropped with its client; while one is in flight
    // no other starts, and the loop never waits for the server.
    if (_report.result.valid() && http::is_ready(_report.result)) {
        _report.result = {};
        _report.api.reset();
    }
    // Reports use the latest received configuration and not the stored one, so they can go out
    // during flashing or installing too. The valid() test allows one request at a time.
    if (!check_period_passed(_last_report, REPORT_PERIOD_US, now) || !_new_config ||
        _incoming_config.ornet_config.utm_ornet_addr == 0 || _report.result.valid()) {
        return;
    }
    std::unique_ptr<fwpush_core::APIInterface> api = update_api_factory(_incoming_config.ornet_config, _config.use_https);
    if (api == nullptr) {
        return;
    }
    _last_report = now;
    _report.result = api->set_update_status(_ready, _error);
    // The client is kept next to its pending result so that it lives as long as the request.
    // Moving the pointer does not move the client itself.
    _report.api = std::move(api);
}

// Builds the package server's client from the host in the node's configuration, or logs the reason
// and returns null. Callers treat null as no server: the installation step goes idle and the
// report is skipped.
std::unique_ptr<fwpush_core::APIInterface> FwPushApp::create_update_api(const ornet_config& config, bool use_https) {
    const std::string host = text_of(config.utm_inet_host, sizeof(config.utm_inet_host));
    if (host.empty()) {
        debug_named(kName, "ERROR: failed to create API object");
        return nullptr;
    }
    // Nothing that could reshape the URL: the node's configuration comes from
    // outside.
    if (!firmware_configurator::valid_inet_host(host)) {
        debug_named(kName, "ERROR: failed to create API object: utm_inet_host is not a host name or IP address");
        return nullptr;
    }
    // The node reports what it holds, perhaps from before the configuration
    // server's replies were checked: an address no server can have ("0" is
    // 0.0.0.0 to libcurl) is not asked.
    if (const char* why = not_a_peer_host(host)) {
        debug_named(kName, "ERROR: failed to create API object: utm_inet_host is no ground server's address: %s", why);
        return nullptr;
    }
    // The scheme and the port are chosen together: https with 443, http with 80. The host is put
    // into the URL only after the checks above.
    std::optional<HostPort> server =
        HostPort::from((use_https ? "https://" : "http://") + host, static_cast<uint16_t>(use_https ? 443 : 80));
    if (!server) {
        debug_named(kName, "ERROR: failed to create API object");
        return nullptr;
    }
    return std::make_unique<fwpush_core::API>(config, std::move(*server));
}

}  // namespace orvanta
