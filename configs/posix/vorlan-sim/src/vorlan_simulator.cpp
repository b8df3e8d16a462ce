#include "vorlan_simulator.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "orvanta/application/version.h"
#include "orvanta/console/console.h"
#include "orvanta/containers/text.h"
#include "orvanta/drivers/devices_register.h"
#include "orvanta/file/directory_lock.h"
#include "orvanta/file/file.h"
#include "orvanta/geo_mag/geo_mag.h"
#include "orvanta/node_config/node_config_file.h"
#include "orvanta/parameters/parameters.h"
#include "orvanta/status_text/status_text.h"
#include "orvanta/vehicle_topics/vehicle_topics.h"
#include "orvanta/vorlan/simulation/default_parameters.h"

namespace orvanta {

namespace {

constexpr int64_t POWER_BOARD_TIMEOUT_US = 2000000;

// The main loop waits on no descriptor: a signal's interruption is simply
// the end of the wait, not an error to print.
int select_waiting(int nfds, fd_set* read, fd_set* write, fd_set* except, timeval* wait) {
    const int result = ::select(nfds, read, write, except, wait);
    return result < 0 && errno == EINTR ? 0 : result;
}

}  // namespace

VorlanSimulator::VorlanSimulator(const std::string& name)
    : Application(name,
                  "The vehicle simulator: flies a simulated quadcopter with the vehicle's flight stack and\n"
                  "serves its ground link and on-board nodes through the gate device (-g). It reads from\n"
                  "the working directory serial.txt (--serial), ornet.txt, params.txt and the missions\n"
                  "misn_<hash>.dat, and writes params.txt and the missions there; flight logs go under\n"
                  "--log. It runs until SIGINT, SIGTERM or SIGHUP.\n",
                  true),
      ornet_devices(_options),
      quadcopter(simulator, get_mag_declination) {
    parameter_list()->set_storage(&parameter_storage);
    // The ground and the gimbal must reach this vehicle and no other: a port
    // that another program (a simulator in another directory) holds is
    // refused, not shared.
    ornet_devices.factory.set_exclusive_udp_ports(true);
    factory.set_exclusive_udp_ports(true);
    main_processor.select_fn = select_waiting;
    _options.add_options()("gimbal-port", "Gimbal port", cxxopts::value<std::string>())(
        "log", "Directory name for logging, if not specified logging disabled",
        cxxopts::value<std::string>()->default_value(""))(
        "payload-hw-id", "Simulated payload hardware ID", cxxopts::value<std::string>()->default_value(""))(
        "serial", "Path to serial.txt file", cxxopts::value<std::string>()->default_value("serial.txt"))(
        "local-serial", "Serial device of the local link (target tracker, simulated gimbal); empty for none",
        cxxopts::value<std::string>()->default_value(LOCAL_SERIAL_PORT));
    drivers::DevicesRegister::add({topics::powman_one_status(), "PowMan1_sim", POWER_BOARD_TIMEOUT_US});
    drivers::DevicesRegister::add({topics::powman_two_status(), "PowMan2_sim", POWER_BOARD_TIMEOUT_US});
}

void VorlanSimulator::set_default_parameters() { orvanta::set_default_parameters(quadcopter); }

void VorlanSimulator::set_log_directory(const cxxopts::ParseResult& result) {
    const std::string dir = result["log"].as<std::string>();
    if (dir.empty()) {
        apps.logger_enabled = false;
        return;
    }
    if (!filesystem::file_exists(dir.c_str()) || !filesystem::is_dir(dir.c_str())) {
        debug_named("arguments", "ERROR: log dir %s doesn't exist", dir.c_str());
        exit(255);
    }
    if (!apps.logger.storage.set_root(dir.c_str())) {
        // Set from construction: without clearing it a logger would start on
        // an empty root.
        apps.logger_enabled = false;
        debug_named("arguments", "ERROR: logger set_path() error");
        return;
    }
    apps.logger_enabled = true;
    log_buffer = std::make_unique<uint8_t[]>(LOG_BUFFER_SIZE);
    apps.logger.set_log_buffer(Slice<uint8_t>{log_buffer.get(), LOG_BUFFER_SIZE, LOG_BUFFER_SIZE});
    // The world waits for the logger's passes, and they for a disk that
    // stalls: a world making up a hold-off at once fills the ring faster
    // than the flight does, and no record of it is dropped.
    apps.logger.wait_for_disk = true;
}

// The device the option names, or none when it names none. A device that
// cannot be had gets the port's one line naming it and why; the link then
// stays silent and the program runs on.
void VorlanSimulator::open_local_serial_link(const cxxopts::ParseResult& result) {
    const std::string device = result["local-serial"].as<std::string>();
    if (!device.empty() && local_port.open(device.c_str()) == 0) {
        local_port.configure(LOCAL_SERIAL_BAUD, drivers::SerialPort::Parity::None,
                             drivers::SerialPort::StopBits::One);
    }
    local_device =
        std::make_unique<net_device::NetDeviceSerialAlloc<64, 512>>(local_port, net_device::MESSAGE_ADDR_BROADCAST);
}

// The orderly stop of SIGINT, SIGTERM and SIGHUP. The ORNet side stops
// first, so that nothing is acknowledged after the parameters are saved;
// then a parameter set still waiting for its autosave is written, and the
// flight log is closed. The signal then ends the process as it would have.
// A set that could not be saved, or records of the log that the disk did
// not take, are lost: the ground hears it before the program ends, and the
// program ends with status 1 instead of by the signal, so that whoever
// stopped it learns it too.
void VorlanSimulator::stop_by_signal() {
    simulator.say_lag();
    stop_task(apps.runner);
    const bool parameters_kept = save_pending_parameters();
    if (!parameters_kept) {
        // Published before the log's close, which records it.
        status_text(SEVERITY_ERROR, PARAMETERS_LOST_TEXT);
    }
    stop_task(apps.logger);
    const bool log_kept = apps.logger.stop_kept_log();
    if (!log_kept) {
        status_text(SEVERITY_ERROR, FLIGHT_LOG_LOST_TEXT);
    }
    if (!parameters_kept || !log_kept) {
        // The runner's thread has ended: its status text handler is driven
        // from here, once, and sends the texts on the gate device.
        apps.status_text_handler.send(time_us());
        fflush(stdout);
        // The other tasks still run: nothing is destroyed on the way out.
        _exit(STOP_LOST_STATUS);
    }
    Application::end_by_signal();
}

bool VorlanSimulator::save_pending_parameters() {
    if (apps.commander.parameters().param_autosave.get() == 0 || !parameter_list()->unsaved_changes()) {
        return true;
    }
    debug_named("parameters", "save before the stop");
    if (parameter_list()->save() != 0) {
        debug_named("parameters", "ERROR saving");
        return false;
    }
    return true;
}

// Before any device is opened: what a save or a mission upload cut short left
// behind goes, and a node configuration file that exists but cannot be used
// ends the program (status 1) rather than letting the node talk in the clear.
void VorlanSimulator::check_stored_files() {
    filesystem::remove_stale_temporaries(parameter_storage.path);
    filesystem::remove_stale_temporaries(Vorlan::ORNET_CONFIG_PATH);
    filesystem::remove_stale_temporaries(".", "misn_*.dat");
    if (!firmware_configurator::check_ornet_config_file(Vorlan::ORNET_CONFIG_PATH)) {
        exit(1);
    }
}

void VorlanSimulator::start(const cxxopts::ParseResult& result) {
    // First of all, before the banner: a second simulator here would undo
    // this one's settings and missions, and its refusal is its one line.
    if (!filesystem::lock_working_directory(directory_lock)) {
        exit(1);
    }
    Application::record_stop_signals();
    // The vehicle's tasks, and everything they publish, run on the simulated
    // world's time: the flight then follows the world's steps, not the
    // machine's pace. Only the links to other programs keep the machine's
    // clock (the guarantors', below, and the runner's pace).
    set_task_clock(&simulator.clock);
    {
        std::lock_guard<std::mutex> lock(stdout_mutex);
        printf("===== ORVANTA %s %s, hw: %s =====\n", version::SYSTEM_CONFIG, version::SOFTWARE, version::HARDWARE);
    }
    set_log_directory(result);
    check_stored_files();
    ornet_devices.start(result);
    bridge_ornet_devices(ornet_devices.devices, apps.ornet_bridge, apps.runner);
    // The ground's requests are repeated, answered again and kept in order
    // on the machine's clock, whatever the simulated world's pace.
    apps.ornet_bridge.get_guarantor().clock = machine_time_us;

    set_default_parameters();
    parameter_list()->load();

    open_local_serial_link(result);
    start_vorlan(result);
    start_gimbal(result, *local_device);

    start_flight_task(simulator);
    apps.runner.add_handler(apps.ornet_bridge);
    apps.logger.writer.writer.add_all_topics();
    start_flight_task(apps.estimator);
    start_flight_task(apps.control);
    start_flight_task(apps.commander);
    start_flight_task(apps.actuator);
    start_flight_task(apps.runner);
    if (apps.logger_enabled) {
        // A flight log covers the payload's lidar until it stops, on the
        // machine's clock that stamps its points.
        apps.logger.payload_stopped_since = [this](int64_t since) {
            return vorlan->sensorbay.lidar_stopped_since(since);
        };
        // A logger that cannot run keeps the vehicle on the ground (the
        // component set's detector); the flight stack stays up.
        (void)apps.logger.start_tasks();
    }

    for (;;) {
        main_loop_turn();
    }
}

// Without one of the flight stack's own tasks there is no vehicle to fly:
// once the task's line has named it, the start ends (status 1), the tasks
// started so far first.
void VorlanSimulator::start_flight_task(TaskBase& task) {
    if (!task.start()) {
        stop_all_tasks();
        exit(1);
    }
}

void VorlanSimulator::start_vorlan(const cxxopts::ParseResult& result) {
    if (ornet_devices.devices.empty() || !ornet_devices.devices.front()) {
        debug("ERROR: no ornet gate device");
        exit(1);
    }
    payload_ap = std::make_unique<PayloadAP>();
    if (result.count("payload-hw-id") != 0) {
        const std::string text = result["payload-hw-id"].as<std::string>();
        // A hardware id is 32 bits: cut to them it would be another payload's.
        const Number<uint32_t> value = read_number<uint32_t>(text, 0, UINT32_MAX, NumberBase::HEXADECIMAL);
        if (!value) {
            debug("ERROR: payload-hw-id is not a hexadecimal number from 0 to FFFFFFFF: %s", text.c_str());
            exit(1);
        }
        const uint32_t id = value.value;
        debug("PayloadAP simulator hardware ID set: 0x%x (%d)", id, static_cast<int>(id));
        payload_ap->hardware_id = id;
    }
    vorlan = std::make_unique<Vorlan>(apps.ornet_bridge, *ornet_devices.devices.front(), *payload_ap);
    // The on-board nodes' link, like the ground's, on the machine's clock.
    vorlan->companions_manager.get_guarantor().clock = machine_time_us;

    const std::string serial_path = result["serial"].as<std::string>();
    if (firmware_configurator::load_serial(serial_path, serial)) {
        debug("Load serial: %s", serial);
        vorlan->configurator.set_serial(serial);
    } else {
        debug("Failed to load serial from file: %s", serial_path.c_str());
        // The node configuration is loaded only for a node that knows its
        // serial number.
        debug("No serial number: ORNet stays unconfigured and unencrypted");
    }

    const auto& companions = vorlan->companions_manager.companions();
    if (companions.capacity - companions.size < Vorlan::COMPANIONS) {
        debug_named("Vorlan", "ERROR: not enough space for companions");
        return;
    }
    const auto& handlers = apps.runner.runner.handlers;
    if (handlers.capacity - handlers.size < RUNNER_HANDLERS_NEEDED) {
        debug_named("Vorlan", "ERROR: not enough space for runner handlers");
        return;
    }
    if (!apps.commander.add_error_detector(vorlan->error_detector)) {
        debug_named("Vorlan", "ERROR: failed to add error detector");
        return;
    }
    (void)apps.runner.add_handler(vorlan->companions_manager);
    vorlan->register_companions();
    apply_stored_ornet_config();
    vorlan->mount_cameras();
    vorlan->camera_control.start();
    if (vorlan->threads_profiler_ms.get() > 0) {
        vorlan->threads_profiler.start();
    }
}

// A node that has a key sends nothing in the clear. In the runner's first
// turn the bridge would run the reports before the configuration handler, so
// the stored configuration is loaded, and taken by the bridge, before the
// runner starts.
void VorlanSimulator::apply_stored_ornet_config() {
    vorlan->configurator.start();
    apps.firmware_config_handler.update(time_us());
}

void VorlanSimulator::start_gimbal(const cxxopts::ParseResult& result, net_device::NetDevice& serial_device) {
    if (result.count("gimbal-port") == 0) {
        gimbal_sim = std::make_unique<GimbalDriverSim>(serial_device);
        gimbal_sim->start();
        return;
    }
    gimbal_device = factory.make_net_device(result["gimbal-port"].as<std::string>(), 1);
    if (!gimbal_device) {
        debug("ERROR: create gimbal device");
        // The companion host's tasks run already: they end first, so that
        // none of them meets the topics that the exit destroys.
        stop_all_tasks();
        exit(1);
    }
    gimbal_task = std::make_unique<drivers::GimbalAPTask>(*gimbal_device);
    drivers::DevicesRegister::add({topics::gimbal_camera_status(), "Camera", GIMBAL_TIMEOUT_US});
    gimbal_task->start();
}

void VorlanSimulator::main_loop_turn() {
    main_processor.process(MAIN_LOOP_WAIT_US);
    if (Application::stop_signal() != 0) {
        stop_by_signal();
    }
    // Outside the world's and the flight stack's threads: what holds them
    // is told while it does.
    simulator.tell_lag(machine_time_us());
    publish_power_boards();
}

// The vehicle's two power boards, which the simulation does not model
// otherwise.
void VorlanSimulator::publish_power_boards() {
    msgs::vorlan::powman_two_status two;
    two.battery_locked = 1;
    two.door_switch_counter = 0;
    topics::powman_two_status()->publish(two);
    msgs::vorlan::powman_one_status one;
    one.voltage_connected = 24.0f;
    topics::powman_one_status()->publish(one);
}

}  // namespace orvanta
