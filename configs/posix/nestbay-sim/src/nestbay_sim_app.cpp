#include "nestbay_sim_app.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "orvanta/console/console.h"
#include "orvanta/file/directory_lock.h"
#include "orvanta/file/file.h"
#include "orvanta/file/parameter_file_storage.h"
#include "orvanta/file/parameter_saver.h"
#include "orvanta/framework_topics/framework_topics.h"
#include "orvanta/msgs/ornet.h"
#include "orvanta/msgs/station_bus.h"
#include "orvanta/node_config/node_config_file.h"
#include "orvanta/parameters/parameters.h"
#include "orvanta/tasks/tasks.h"

namespace orvanta::nestbay {

namespace {

constexpr int SEQUENCE_STARTED = 1;
constexpr int SEQUENCE_FINISHED = 2;
constexpr uint8_t CHARGERS = 4;
constexpr uint8_t BATTERIES = 3;
constexpr uint8_t CONTROLLERS = 3;
constexpr const char* PARAMETERS_PATH = "params.txt";

// The tasks started so far end first, so that none of them meets what the
// exit destroys.
[[noreturn]] void fail(const char* line) {
    debug(line);
    stop_all_tasks();
    exit(1);
}

}  // namespace

NestbaySimApp::NestbaySimApp()
    : Application("nestbay-sim",
                  "The docking-station simulator: the station's control logic on a simulated station bus,\n"
                  "talking ORNet to the ground server through -i. It reads from the working directory\n"
                  "serial.txt (--serial-config), ornet.txt (--ornet-config), params.txt (written back on\n"
                  "every update) and the sequence files (--sequence-dir). It runs until SIGINT, SIGTERM\n"
                  "or SIGHUP.\n",
                  true),
      _seq_status(topics::station_seq_status(), false) {
    _options.add_options()(
        "i,interface", "ORNet interface in format: [udp|serial|can]://[:param0][:param1]...[:paramn][/address]",
        cxxopts::value<std::string>()->default_value("udp://0.0.0.0:7002:127.0.0.1:7100"))(
        "ornet-config", "Ornet node config file path", cxxopts::value<std::string>()->default_value("ornet.txt"))(
        "serial-config", "Node serial number config file path",
        cxxopts::value<std::string>()->default_value("serial.txt"))(
        "sequence-dir", "Sequences directory", cxxopts::value<std::string>()->default_value("sequences"))(
        "serial", "Serial port for meteo station, e.g. /dev/ttyUSB0 ",
        cxxopts::value<std::string>()->default_value(""));
}

std::unique_ptr<MeteoStation> NestbaySimApp::make_station(const std::string& port) {
    if (port.empty()) {
        return nullptr;
    }
    auto station = std::make_unique<MeteoStation>(port);
    if (!station->start()) {
        return nullptr;
    }
    return station;
}

std::shared_ptr<BatmonSim> NestbaySimApp::create_and_attach_batmon(const std::shared_ptr<NestbaySim>& station,
                                                                    uint8_t slot) {
    char serial[32];
    snprintf(serial, sizeof(serial), "OR%03i-test", static_cast<int>(slot));
    // rand() is never seeded: a run always draws the same levels.
    const auto level = static_cast<uint8_t>(100 - rand() % 20);
    Simulator& simulator = station->simulator();
    auto batmon = std::make_shared<BatmonSim>(simulator, serial, level);
    if (!simulator.register_entity(batmon)) {
        debug("ERROR: Failed to register batmon sim");
        return nullptr;
    }
    if (!station->attach_batmon(batmon, slot)) {
        debug("ERROR: Failed to attach batmon to nestbay");
        simulator.delete_entity(batmon.get());
        return nullptr;
    }
    return batmon;
}

void NestbaySimApp::start(const cxxopts::ParseResult& result) {
    try {
        // First of all: a second simulator here would undo this one's
        // settings and share its port.
        if (!filesystem::lock_working_directory(_directory_lock)) {
            exit(1);
        }
        record_stop_signals();
        const std::string interface = result["interface"].as<std::string>();
        const std::string sequence_dir = result["sequence-dir"].as<std::string>();
        const std::string ornet_config = result["ornet-config"].as<std::string>();
        // Before the device exists: what a save cut short left behind goes,
        // and a node configuration file that exists but cannot be used ends
        // the program rather than letting the station talk in the clear.
        filesystem::remove_stale_temporaries(PARAMETERS_PATH);
        filesystem::remove_stale_temporaries(ornet_config.c_str());
        if (!firmware_configurator::check_ornet_config_file(ornet_config.c_str())) {
            exit(1);
        }
        // The ground must reach this station and no other: a port that
        // another program (a simulator in another directory) holds is
        // refused, not shared.
        _factory.set_exclusive_udp_ports(true);
        std::unique_ptr<net_device::NetDevice> device = _factory.make_net_device(interface, msgs::ADDRESS_STATION);
        if (device == nullptr) {
            fail("ERROR: Failed to create nestbay2server dev");
        }
        auto simulator = std::make_shared<Simulator>();
        _meteo = make_station(result["serial"].as<std::string>());
        const std::string serial_config = result["serial-config"].as<std::string>();

        auto station = std::make_shared<NestbaySim>(*simulator, *device, ornet_config, serial_config, sequence_dir,
                                                    std::move(_meteo));
        if (!simulator->register_entity(station)) {
            fail("ERROR: Failed to register nestbay sim");
        }
        for (uint8_t id = 0; id < CHARGERS; ++id) {
            if (!station->create_charger(id)) {
                fail("ERROR: Failed to create charger");
            }
        }
        for (uint8_t slot = 0; slot < BATTERIES; ++slot) {
            if (create_and_attach_batmon(station, slot) == nullptr) {
                exit(1);
            }
        }
        for (uint8_t id = 0; id < CONTROLLERS; ++id) {
            if (!station->create_motoctl(id)) {
                fail("ERROR: Failed to create motoctl");
            }
        }

        ParameterFileStorage storage("parameters", PARAMETERS_PATH);
        parameter_list()->set_storage(&storage);
        parameter_list()->load();
        ParameterSaver saver;
        if (!saver.start()) {
            // A station that could not save what the ground sets is not
            // started: the task's line has named it.
            stop_all_tasks();
            exit(1);
        }

        while (stop_signal() == 0) {
            simulator->update(1000);
            swap_batteries(station);
        }
        // An orderly stop: the saver writes what was announced and not yet
        // saved, and the motors' threads end, before the signal ends the
        // program as it would have.
        stop_all_tasks();
        end_by_signal();
    } catch (const std::exception& e) {
        debug("%s", e.what());
        exit(1);
    }
}

void NestbaySimApp::swap_batteries(const std::shared_ptr<NestbaySim>& station) {
    if (!_seq_status.check()) {
        return;
    }
    debug("Got seq_status update");
    uint8_t storage[64];
    Slice<uint8_t> bytes{storage, 0, sizeof(storage)};
    if (!_seq_status.update(bytes) || bytes.len < msgs::ornet::station_seq_status::FIXED_SIZE) {
        return;
    }
    msgs::ornet::station_seq_status status;
    const uint8_t* p = bytes.data;
    status.read_fixed(p);
    const std::string name(status.seq_name, strnlen(status.seq_name, sizeof(status.seq_name)));

    // A ground request must not end the simulator: a swap that cannot be
    // made is refused when its sequence starts, and the sequence fails.
    MotoctlHandler& motors = station->station().motors();
    const auto load = station->load_map().find(name);
    if (load != station->load_map().end()) {
        if (status.status != SEQUENCE_STARTED) {
            return;
        }
        if (station->detach_batmon(load->second)) {
            debug("Load was called, detached batmon");
            return;
        }
        debug("ERROR: failed to detach batmon");
        (void)motors.fail_sequence(status.cmd_id,
                                   name + ": no battery in slot " + std::to_string(load->second) + " to load");
        return;
    }
    const auto unload = station->unload_map().find(name);
    if (unload == station->unload_map().end()) {
        return;
    }
    if (status.status == SEQUENCE_STARTED && !station->can_attach_batmon(unload->second)) {
        debug("ERROR: Failed to attach batmon to nestbay");
        (void)motors.fail_sequence(status.cmd_id,
                                   name + ": slot " + std::to_string(unload->second) + " already holds a battery");
    } else if (status.status == SEQUENCE_FINISHED && create_and_attach_batmon(station, unload->second) != nullptr) {
        debug("Unload was called, attached new batmon");
    }
}

}  // namespace orvanta::nestbay
