// chargectl's own main: options, the device, the charger driver, and the loop
// that runs until SIGINT, SIGTERM, SIGQUIT or SIGHUP.

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <cxxopts.hpp>

#include "chargectl.h"
#include "orvanta/application/application.h"
#include "orvanta/application/version.h"
#include "orvanta/console/console.h"
#include "orvanta/containers/text.h"
#include "orvanta/event_system/event_processor.h"
#include "orvanta/file/file.h"
#include "orvanta/net_device_factory/net_device_factory.h"

namespace {

// Built before main (standard input becomes non-blocking then) and destroyed
// at exit, which restores the terminal.
orvanta::InputManager input_manager;

volatile sig_atomic_t running = 1;

// "Caught signal N" with write(2): printf is not safe in a signal handler.
void on_signal(int signal) {
    char line[32] = "Caught signal ";
    size_t len = strlen(line);
    char digits[12];
    size_t n = 0;
    unsigned value = static_cast<unsigned>(signal);
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (n > 0) {
        line[len++] = digits[--n];
    }
    line[len++] = '\n';
    const int saved_errno = errno;
    ssize_t ignored = write(STDOUT_FILENO, line, len);
    (void)ignored;
    errno = saved_errno;
    running = 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Before anything is opened: a device, socket or file must never take
    // the number of a closed standard output or error, or the printout
    // would go down the device's line or into the file.
    orvanta::filesystem::hold_standard_descriptors();
    orvanta::Application::ignore_output_signals();
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    // Every signal that would end it ends the loop instead, so that the
    // terminal and standard input's flags are restored: the default action
    // of any of them would leave the terminal raw.
    for (int number : {SIGINT, SIGTERM, SIGQUIT, SIGHUP}) {
        sigaction(number, &action, nullptr);
    }

    cxxopts::Options options(
        "chargectl",
        "The service shell of one charger, interactive: run it on a terminal. It shows the\n"
        "charger's and the battery's status live; Enter switches to command mode (prompt \"> \"),\n"
        "the line \"q\" back, Ctrl-C ends it. Commands: gbi (battery info), gbp (battery\n"
        "parameters), sbp IDX VALUE (write one battery parameter), sc i|s|f [MAX_CURRENT] (charge\n"
        "mode IDLE, STORAGE or FULL, the current in A), h (help).\n");
    options.add_options()("h,help", "Show help")("version", "Print version")(
        "i,interface", "The charger's link, TYPE://PARAMETERS/ADDR (ADDR: this tool's own address)",
        cxxopts::value<std::string>()->default_value("can://can1/0x05"))(
        "d,dst-addr", "Target device address", cxxopts::value<std::string>()->default_value("0x10"));
    std::string interface;
    std::string destination_text;
    try {
        const cxxopts::ParseResult result = options.parse(argc, argv);
        if (result.count("help") != 0) {
            orvanta::debug("%s", options.help().c_str());
            return 0;
        }
        // As every other program prints it, so that a service report names
        // one build for all the tools.
        if (result.count("version") != 0) {
            orvanta::debug("%s", version::SOFTWARE);
            return 0;
        }
        interface = result["interface"].as<std::string>();
        destination_text = result["dst-addr"].as<std::string>();
    } catch (const cxxopts::exceptions::exception& e) {
        orvanta::debug("%s", orvanta::option_error_line(options.program(), e.what()).c_str());
        return 1;
    }
    // Read here, whole: the option library would cut 300 to 44.
    const orvanta::Number<uint8_t> destination =
        orvanta::read_number<uint8_t>(destination_text, 0, 255, orvanta::NumberBase::DECIMAL_OR_HEXADECIMAL);
    if (!destination) {
        orvanta::debug("Argument '%s' of --dst-addr is not a device address, 0 to 255 (0x00 to 0xFF)",
                       destination_text.c_str());
        return 1;
    }

    orvanta::net_device::NetDeviceFactory factory;
    std::unique_ptr<orvanta::net_device::NetDevice> device = factory.make_net_device(interface);
    if (device == nullptr) {
        orvanta::debug("ERROR creating net device: %s", interface.c_str());
        return 1;
    }
    if (auto* can = dynamic_cast<orvanta::net_device::NetDeviceCanBase*>(device.get())) {
        if (orvanta::apply_charger_filters(*can) != 0) {
            return 1;
        }
    }

    {
        orvanta::Chargectl tool(std::make_unique<orvanta::drivers::ChargerDriver>(*device, destination.value),
                                input_manager, *device);
        orvanta::event_system::EventProcessorAlloc<2> events;
        events.add_entry(device.get());
        events.add_entry(&input_manager);
        while (running != 0) {
            events.process(100000);
            tool.driver().update(orvanta::time_us());
        }
    }
    device.reset();
    return 0;
}
