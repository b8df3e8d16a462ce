#pragma once

// battctl: the service shell of one battery monitor. The battery's info and
// parameters when it connects, its status live in keypress mode; commands
// for parameters, capacity counters, storage mode and the watchdog counter.

#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include <cxxopts.hpp>

#include "orvanta/application/application.h"
#include "orvanta/containers/text.h"
#include "orvanta/event_system/event_processor.h"
#include "orvanta/input/input_manager.h"
#include "orvanta/input/shell.h"
#include "orvanta/msgs/batmon.h"
#include "orvanta/nestbay/charger_batmon/batmon_driver.h"
#include "orvanta/net_device/net_device.h"
#include "orvanta/net_device_factory/net_device_factory.h"

namespace orvanta {

class Battctl : public Application, public drivers::BatmonHandler, public ShellHandler {
public:
    enum CapacityType { REMAINING = 0, FULL = 1, DISCHARGED = 2, ALL = 3 };

    Battctl();

    // Runs until a signal clears the running flag, then returns: destroying
    // the object restores the terminal.
    void start(const cxxopts::ParseResult& result) override;
    // Talks to the battery monitor through `device`: the driver on it
    // (polling unless on a CAN bus), its frames to the driver and the
    // driver's reports here; then the shell starts in keypress mode.
    void attach(std::unique_ptr<net_device::NetDevice> device);
    // One turn of the loop: standard input and the device, waiting at most
    // `wait_us` for them, then the driver's update.
    void turn(long wait_us);
    drivers::BatmonDriver& driver() { return *_driver; }

    void on_connected(const msgs::batmon::battery_info& info,
                      const msgs::batmon::battery_parameters& parameters) override;
    void on_updated(const msgs::batmon::battery_status& status) override;
    void on_disconnect() override;
    void on_switch_input_mode(InputMode mode) override;

    void on_get_params(std::deque<std::string>&& args);
    void reset_wdg_cnt(std::deque<std::string>&& args);
    void set_storage(std::deque<std::string>&& args);
    void on_set_param(std::deque<std::string>&& args);
    void on_set_capacities(std::deque<std::string>&& args);
    void on_set_discharged_capacity(std::deque<std::string>&& args);
    void on_set_full_capacity(std::deque<std::string>&& args);
    void on_set_remaining_capacity(std::deque<std::string>&& args);

    void print_params();
    void update_capacity(CapacityType type, std::deque<std::string>&& args);
    // The whole text a whole number of mAh from 0 to 65535 (read_number):
    // "4.5" is no 4 and "12abc" no 12.
    static Number<uint16_t> parse_capacity(const std::string& text);

    // The driver polls the monitor unless it is on a CAN bus.
    static bool polls_on(net_device::NetDevice& device);

private:
    ShellMap make_commands();

    ShellMap _commands;
    InputManager _input_manager;
    Shell _shell;
    net_device::NetDeviceFactory _factory;
    std::unique_ptr<net_device::NetDevice> _device;
    std::unique_ptr<drivers::BatmonDriver> _driver;
    event_system::EventProcessorAlloc<2> _events;
    msgs::batmon::set_battery_status _pending{};
    bool _status_received = false;
    char _text_buffer[1024] = {};
    bool _status_output_enabled = true;
    const char* _invalid_arguments = "Invalid number of arguments";
    const char* _wrong_capacity = "Wrong capacity format";
    const char* _no_status = "No status received from batmon yet";
};

}  // namespace orvanta
