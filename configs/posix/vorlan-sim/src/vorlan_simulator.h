#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <cxxopts.hpp>

#include "orvanta/application/application.h"
#include "orvanta/event_system/event_processor.h"
#include "orvanta/file/directory_lock.h"
#include "orvanta/file/parameter_file_storage.h"
#include "orvanta/mixer/mixer.h"
#include "orvanta/net_device_factory/net_device_factory.h"
#include "orvanta/serial/net_device_serial.h"
#include "orvanta/serial/serial_port.h"
#include "orvanta/vorlan/companion_host/vorlan.h"
#include "orvanta/vorlan/companions/sensorbay_companion.h"
#include "orvanta/vorlan/component_sets/multicopter_apps.h"
#include "orvanta/vorlan/gimbal/gimbal_ap.h"
#include "orvanta/vorlan/ornet_devices/ornet_devices.h"
#include "orvanta/vorlan/simulation/multicopter.h"

namespace orvanta {

// The vehicle simulator: the flight stack, the ORNet devices and the
// simulated quadcopter in one process. `start` builds and wires everything,
// starts the tasks and never returns.
class VorlanSimulator : public Application {
public:
    static constexpr size_t LOG_BUFFER_SIZE = 1024 * 1024;
    static constexpr long MAIN_LOOP_WAIT_US = 500000;
    // The local serial link's device unless "local-serial" names another.
    static constexpr const char* LOCAL_SERIAL_PORT = "/dev/ttyUSB0";
    static constexpr uint32_t LOCAL_SERIAL_BAUD = 115200;
    static constexpr int64_t GIMBAL_TIMEOUT_US = 2000000;
    // The companion manager and the bridge, and one to spare.
    static constexpr size_t RUNNER_HANDLERS_NEEDED = 3;
    // An orderly stop that could not save a parameter set the ground saw
    // acknowledged: the text the ground hears, and the exit status.
    static constexpr const char* PARAMETERS_LOST_TEXT = "error saving parameters at the stop: changes lost";
    static constexpr int STOP_LOST_STATUS = 1;

    explicit VorlanSimulator(const std::string& name);

    void start(const cxxopts::ParseResult& result) override;
    void start_vorlan(const cxxopts::ParseResult& result);
    void start_gimbal(const cxxopts::ParseResult& result, net_device::NetDevice& serial_device);
    void set_default_parameters();

    // One turn of the main loop: half a second of waiting, then the two
    // power-board reports; after SIGINT, SIGTERM or SIGHUP the parameters
    // still to be autosaved are saved, the open flight log is closed and
    // the signal takes its default course (a save that failed: the ground
    // is told, and the program ends with status 1).
    void main_loop_turn();
    void publish_power_boards();

    component_sets::MulticopterApps<VorlanMixer> apps;
    net_device::NetDeviceFactory factory;
    ParameterFileStorage parameter_storage{"parameters", "params.txt"};
    ORNetDevices ornet_devices;
    Simulator simulator;
    Quadcopter quadcopter;
    std::unique_ptr<net_device::NetDevice> gimbal_device;
    std::unique_ptr<drivers::GimbalAPTask> gimbal_task;
    std::unique_ptr<GimbalDriverSim> gimbal_sim;
    std::unique_ptr<PayloadAP> payload_ap;
    std::unique_ptr<Vorlan> vorlan;
    char serial[32] = {};

    // The flight logger's ring buffer, for the life of the process.
    std::unique_ptr<uint8_t[]> log_buffer;

    // The local serial link, open for the life of the process (closed when
    // no device was named or it could not be had).
    drivers::SerialPort local_port;
    std::unique_ptr<net_device::NetDeviceSerialAlloc<64, 512>> local_device;

    event_system::EventProcessor main_processor{nullptr, 0};

    // Held for the program's life: one simulator per working directory.
    filesystem::DirectoryLock directory_lock;

private:
    void set_log_directory(const cxxopts::ParseResult& result);
    void check_stored_files();
    void open_local_serial_link(const cxxopts::ParseResult& result);
    void apply_stored_ornet_config();
    [[noreturn]] void stop_by_signal();
    // With autosave on, writes a change announced since the last save, so
    // that a set the ground saw acknowledged is kept; false when it could
    // not be written.
    bool save_pending_parameters();
    void start_flight_task(TaskBase& task);
};

}  // namespace orvanta
