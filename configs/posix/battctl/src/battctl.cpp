/*
 * Connects an interactive terminal shell to one battery monitor: typed commands become calls on
 * the driver, and the driver's callbacks become printed text. start() makes the device, attach()
 * wires it up, and turn() then runs repeatedly, so input, received frames and the driver's update
 * are served in one loop. Two flags tie the callbacks to the commands: one says whether a status
 * has come since the last disconnect, which the capacity commands need, the other whether live
 * status may be printed. The formatted reports share one text buffer, so each is printed before
 * the next is built. attach() must come before turn() and before the commands that use the driver.
 */
#include "battctl.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "orvanta/nestbay/charger_batmon/batmon_text.h"
#include "orvanta/net_device_can/net_device_can_base.h"
#include "orvanta/tasks/tasks.h"

namespace orvanta {

namespace {

// The longest wait for input in one turn, 10 ms: with nothing to read, the driver is still updated
// and the running flag checked about a hundred times a second.
constexpr long kLoopWaitUs = 10000;

}  // namespace

ShellMap Battctl::make_commands() {
    // Wraps a member function as a shell command. The callback captures this object's address, so
    // the map must not be used after the object is gone.
    auto bind = [this](void (Battctl::*handler)(std::deque<std::string>&&)) {
        return std::make_shared<CallbackCommand>(
            [this, handler](std::deque<std::string>&& args) { (this->*handler)(std::move(args)); });
    };
    ShellMap commands;
    commands["gp"] = ShellCommand{"Get parameters", bind(&Battctl::on_get_params)};
    commands["rwc"] = ShellCommand{"Reset watchdog counter", bind(&Battctl::reset_wdg_cnt)};
    commands["sc"] = ShellCommand{"Set all capacities: sc <full> <remaining> <discharged>",
                                  bind(&Battctl::on_set_capacities)};
    commands["scd"] =
        ShellCommand{"Set discharged capacity: scd <discharged>", bind(&Battctl::on_set_discharged_capacity)};
    commands["scf"] = ShellCommand{"Set full capacity: scf <full>", bind(&Battctl::on_set_full_capacity)};
    commands["scr"] = ShellCommand{"Set remaining capacity: scr <remaining>", bind(&Battctl::on_set_remaining_capacity)};
    commands["sp"] = ShellCommand{"Set parameter: sp <param_idx> <value>", bind(&Battctl::on_set_param)};
    commands["ssm"] = ShellCommand{"Set storage: <on|off> ", bind(&Battctl::set_storage)};
    return commands;
}

// The framework's signal handlers are on, and Ctrl-\ (SIGQUIT) and a
// hang-up are handled like Ctrl-C: the running flag clears, the loop ends and
// the terminal is restored, which the default action of any of them would
// leave raw, with standard input non-blocking.
Battctl::Battctl()
    : Application("battctl",
                  "The service shell of one battery monitor, interactive: run it on a terminal. It shows\n"
                  "the battery's information and parameters when the monitor connects and its status\n"
                  "live; Enter switches to command mode (prompt \"> \"), the line \"q\" back, Ctrl-C ends\n"
                  "it. Commands: gp (parameters), sp IDX VALUE (write one parameter), scr, scf or scd\n"
                  "MAH (remaining, full or discharged capacity), sc FULL REMAINING DISCHARGED, ssm on|off\n"
                  "(storage mode), rwc (reset the watchdog counter), h (help).\n",
                  false),
      _commands(make_commands()),
      _shell(_input_manager, _commands, '\n', "Enter", "q") {
    stop_on_signal(SIGQUIT);
    stop_on_signal(SIGHUP);
    _options.add_options()("i,interface", "The monitor's link, TYPE://PARAMETERS/ADDR (ADDR: this tool's own address)",
                           cxxopts::value<std::string>()->default_value("serial:///dev/ttyUSB0:9600/0x00"));
    // The first of two event sources; attach() adds the device as the second.
    _events.add_entry(&_input_manager);
    // Handlers run in a chain: the input manager feeds the shell, and the shell reports mode
    // changes to on_switch_input_mode() here.
    _input_manager.set_handler(&_shell);
    _shell.set_handler(this);
}

bool Battctl::polls_on(net_device::NetDevice& device) {
    // A pointer dynamic_cast gives null for a device of another type instead of throwing, so
    // serial and UDP devices are polled.
    return dynamic_cast<net_device::NetDeviceCanBase*>(&device) == nullptr;
}

void Battctl::start(const cxxopts::ParseResult& result) {
    const std::string interface = result["interface"].as<std::string>();
    std::unique_ptr<net_device::NetDevice> device = _factory.make_net_device(interface);
    // Checked before attach(), which dereferences the device.
    if (device == nullptr) {
        printf("ERROR creating net device: %s\n", interface.c_str());
        exit(1);
    }
    _shell.show_help();
    attach(std::move(device));
    while (running()) {
        turn(kLoopWaitUs);
    }
}

void Battctl::attach(std::unique_ptr<net_device::NetDevice> device) {
    // The device is stored first because the driver is built on it. In the class the driver is
    // declared after the device, so it is destroyed first.
    _device = std::move(device);
    _driver = std::make_unique<drivers::BatmonDriver>(*_device, polls_on(*_device));
    // The device gets its handler before it joins the event loop, so a frame that is read has
    // somewhere to go.
    _device->set_handler(_driver.get());
    _events.add_entry(_device.get());
    _driver->set_handler(this);
    _shell.start(KEYPRESS_MODE);
}

void Battctl::turn(long wait_us) {
    // Events come before the update, so the driver's update already sees the frames read in this
    // turn.
    _events.process(wait_us);
    _driver->update();
}

void Battctl::on_connected(const msgs::batmon::battery_info& info, const msgs::batmon::battery_parameters&) {
    printf("Battery connected\n");
    _shell.show_command_prefix();
    batmon::format_battery_info(info, _text_buffer, sizeof(_text_buffer));
    printf("%s\n", _text_buffer);
    _shell.show_command_prefix();
    // Prints from the driver's own copy of the parameters, the one gp shows, which is why the
    // second argument is unused.
    print_params();
}

void Battctl::on_updated(const msgs::batmon::battery_status& status) {
    // Set before the mode check: in command mode the status is not shown, yet the capacity
    // commands must know that one has arrived.
    _status_received = true;
    if (!_status_output_enabled) {
        return;
    }
    batmon::format_battery_status(_driver->info, status, _text_buffer, sizeof(_text_buffer));
    printf("%s\n", _text_buffer);
    _shell.show_command_prefix();
}

void Battctl::on_disconnect() {
    printf("Battery disconnected\n");
    _shell.show_command_prefix();
    // After a reconnect the capacity commands are refused again until a new status comes, so
    // counters from before the gap are not sent back.
    _status_received = false;
}

// Live status is held back in command mode, where it would break into the line being typed.
void Battctl::on_switch_input_mode(InputMode mode) { _status_output_enabled = mode == KEYPRESS_MODE; }

void Battctl::print_params() {
    // The null test covers a call made before attach() has created the driver.
    if (_driver != nullptr && _driver->is_connected()) {
        batmon::format_battery_parameters(_driver->parameters, _text_buffer, sizeof(_text_buffer));
        printf("%s", _text_buffer);
    } else {
        printf("Battery not connected");
    }
    printf("\n");
    _shell.show_command_prefix();
}

void Battctl::on_get_params(std::deque<std::string>&&) { print_params(); }

void Battctl::reset_wdg_cnt(std::deque<std::string>&&) {
    if (_driver->is_connected()) {
        _driver->reset_wdg_cnt();
        return;
    }
    printf("Battery not connected\n");
    _shell.show_command_prefix();
}

void Battctl::set_storage(std::deque<std::string>&& args) {
    // Only the exact lower-case words count, so "ssm ON" is refused. An accepted command prints
    // nothing and, unlike rwc, does not ask whether a battery is connected.
    if (args.size() != 1) {
        printf("%s\n", _invalid_arguments);
    } else if (args[0] == "on") {
        _driver->set_storage(true);
    } else if (args[0] == "off") {
        _driver->set_storage(false);
    } else {
        printf("ERROR: invalid argument, on/off expected\n");
    }
}

void Battctl::on_set_param(std::deque<std::string>&& args) {
    // The driver's copy holds what was written before, so that this write
    // does not undo it; it is the battery's own only while one is connected.
    msgs::batmon::battery_parameters parameters = _driver->parameters;
    // Changes the local copy and fills the buffer with either the confirmation or the error. The
    // driver gets the copy only when the result is true, so a refused write leaves its parameters
    // alone.
    const bool write = batmon::parameter_write_command(parameters, _driver->is_connected(), args, _text_buffer,
                                                       sizeof(_text_buffer));
    printf("%s\n", _text_buffer);
    if (write) {
        _driver->set_battery_parameters(parameters);
    }
}

void Battctl::on_set_capacities(std::deque<std::string>&& args) { update_capacity(ALL, std::move(args)); }
void Battctl::on_set_discharged_capacity(std::deque<std::string>&& args) {
    update_capacity(DISCHARGED, std::move(args));
}
void Battctl::on_set_full_capacity(std::deque<std::string>&& args) { update_capacity(FULL, std::move(args)); }
void Battctl::on_set_remaining_capacity(std::deque<std::string>&& args) {
    update_capacity(REMAINING, std::move(args));
}

Number<uint16_t> Battctl::parse_capacity(const std::string& text) { return read_number<uint16_t>(text); }

void Battctl::update_capacity(CapacityType type, std::deque<std::string>&& args) {
    // The count is tested before the status, so a bare "scf" gets the argument error even when no
    // status has arrived. It also guards the args indexing below.
    if (args.size() != (type == ALL ? 3u : 1u)) {
        printf("%s\n", _invalid_arguments);
        return;
    }
    if (!_status_received) {
        printf("%s\n", _no_status);
        return;
    }
    // One line for the first value that is no capacity, and nothing sent.
    auto read = [this](const char* name, const std::string& text, uint16_t& value) {
        // On failure `value` keeps what it had, and the caller must stop.
        const Number<uint16_t> number = parse_capacity(text);
        if (!number) {
            printf("%s: %s=%s is not a whole number from 0 to 65535 [mAh]\n", _wrong_capacity, name, text.c_str());
            return false;
        }
        value = number.value;
        return true;
    };
    if (type == ALL) {
        uint16_t full = 0;
        uint16_t discharged = 0;
        uint16_t remaining = 0;
        // The arguments come as full, remaining, discharged but are checked as full, discharged,
        // remaining. With "sc 1000 x y" the one error line therefore names discharged=y. All three
        // must pass before _pending is touched.
        if (!read("full", args[0], full) || !read("discharged", args[2], discharged) ||
            !read("remaining", args[1], remaining)) {
            return;
        }
        _pending.capacity_full = full;
        _pending.capacity_remaining = remaining;
        _pending.capacity_discharged = discharged;
        printf("OK. full=%u[mAh], remaining=%u[mAh],discharged=%u[mAh]\n", unsigned{full}, unsigned{remaining},
               unsigned{discharged});
    } else {
        const char* name = type == REMAINING ? "remaining" : type == FULL ? "full" : "discharged";
        uint16_t value = 0;
        if (!read(name, args[0], value)) {
            return;
        }
        // The record carries all three counters, so the two not named are filled from the last
        // reported status. With 3100 remaining, 1900 discharged and 5000 full, "scf 21000" sends
        // 3100, 1900 and 21000.
        _pending.capacity_remaining = _driver->status.capacity_remaining;
        _pending.capacity_discharged = _driver->status.capacity_discharged;
        _pending.capacity_full = _driver->status.capacity_full;
        if (type == REMAINING) {
            _pending.capacity_remaining = value;
        } else if (type == FULL) {
            _pending.capacity_full = value;
        } else {
            _pending.capacity_discharged = value;
        }
        printf("OK. %s=%u[mAh]\n", name, unsigned{value});
    }
    // Reached only with all three fields of _pending freshly set. The OK printed above means the
    // values were accepted here, not that the battery has confirmed them.
    _driver->set_battery_status(_pending);
}

}  // namespace orvanta
