// sim-bootloader: plays one or more simulated bootloader devices on one frame
// device, for tests and the demonstration; kAbout says how it is run.

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <cxxopts.hpp>

#include "orvanta/console/console.h"
#include "orvanta/drivers/data_port.h"
#include "orvanta/event_system/event_processor.h"
#include "orvanta/fwpush_core/firmware_tools/test/sim_bootloader.h"
#include "orvanta/net_device_factory/net_device_factory.h"
#include "orvanta/net_device_udp/net_device_udp.h"
#include "orvanta/serial/net_device_serial.h"
#include "support/peer_help.h"
#include "support/pty_pair.h"
#include "orvanta/tasks/tasks.h"

namespace {

using namespace orvanta;
using firmware_tools::test::SimBus;

// The master side of a pseudo-terminal as a byte port. The slave stays open
// here too, so that the line does not hang up between hosts.
class PtyMaster : public drivers::DataPort {
public:
    // run calls this before it builds the serial device on this port; a false result ends the
    // program there.
    bool open_pair() { return _pty.hold_slave(); }
    // A short write is passed on as its count, so the result can be less than len; -1 stands for
    // every error.
    long write(const uint8_t* data, size_t len) override {
        const ssize_t n = ::write(_pty.fd, data, len);
        return n < 0 ? -1 : n;
    }
    long read(uint8_t* buf, size_t len) override {
        const ssize_t n = ::read(_pty.fd, buf, len);
        if (n < 0) {
            // EAGAIN only means that no byte is waiting, so an idle line reads as 0 bytes; any
            // other error becomes -1.
            return errno == EAGAIN ? 0 : -1;
        }
        return n;
    }
    void close() override { _pty.close_master(); }
    bool is_open() const override { return _pty.fd >= 0; }
    int get_fd() const override { return _pty.fd; }

    const std::string& slave_path() const { return _pty.slave_path; }

private:
    test::PtyPair _pty;
};

// Ends in a blank line because run puts SIM_DEVICE_HELP straight behind it for the help text.
constexpr const char* kAbout = R"(Plays one simulated bootloader device per --device on one frame device and
runs until it is killed. With -i (a UDP description: the listen host and
port, 0 for a free one, then the host's address and port) it prints
"port N" first, the UDP port it listens on; with --pty it makes a
pseudo-terminal, speaks the serial framing on it and prints "pty PATH", the
line a host opens. With --state FILE the devices' state (a JSON list: each
device's address, bootloader flag, version, flash and the commands it got)
is written there before every reply.

Example, on flashtool's default interface:
  sim-bootloader -i udp://127.0.0.1:7100:127.0.0.1:7106/255 \
      --device "addr=0x30 hw=0xAB01 version=v1.0.0 serial=DEV-0030 period=200"

)";

// Returns 0 after help and 1 when the start fails; once the loop at the end is reached it does not
// return. Errors thrown on the way, such as cxxopts' for an unknown option, are left to main.
int run(int argc, char** argv) {
    cxxopts::Options options("sim-bootloader", "Simulated bootloader devices");
    options.custom_help("(-i DESCRIPTION | --pty) --device SPEC... [--state FILE]");
    options.add_options()("i,interface", "frame device description", cxxopts::value<std::string>())(
        "pty", "serve on a new pseudo-terminal")("device", "device description (SPEC, below)",
                                                 cxxopts::value<std::vector<std::string>>())(
        "state", "state file", cxxopts::value<std::string>());
    test::add_help_option(options);
    const cxxopts::ParseResult args = options.parse(argc, argv);
    // Asked before the check of required options, so that --help works alone.
    if (test::help_asked(options, args, (std::string(kAbout) + firmware_tools::test::SIM_DEVICE_HELP).c_str())) {
        return 0;
    }
    if (args.count("device") == 0 || (args.count("interface") == 0 && args.count("pty") == 0)) {
        fprintf(stderr, "usage: sim-bootloader (-i DESCRIPTION | --pty) --device SPEC... [--state FILE]\n");
        return 1;
    }

    // The port is declared before the device, and so destroyed after it, because the serial device
    // works through pty.
    net_device::NetDeviceFactory factory;
    PtyMaster pty;
    std::unique_ptr<net_device::NetDevice> device;
    // With both --pty and -i given, --pty is taken and the description is not read.
    if (args.count("pty") != 0) {
        if (!pty.open_pair()) {
            fprintf(stderr, "sim-bootloader: no pseudo-terminal\n");
            return 1;
        }
        device = std::make_unique<net_device::NetDeviceSerialAlloc<2048, 2048>>(pty, 255);
        printf("pty %s\n", pty.slave_path().c_str());
    } else {
        device = factory.make_net_device(args["interface"].as<std::string>());
        if (device == nullptr) {
            return 1;
        }
        // Only a UDP device has a port to announce; for another kind of interface nothing is
        // printed.
        if (auto* udp = dynamic_cast<net_device::NetDeviceUDP*>(device.get())) {
            sockaddr_in bound{};
            socklen_t len = sizeof(bound);
            // The kernel is asked because a description with port 0 leaves the choice to it; the
            // number is known only after the bind.
            getsockname(udp->get_socket(), reinterpret_cast<sockaddr*>(&bound), &len);
            printf("port %u\n", unsigned{ntohs(bound.sin_port)});
        }
    }
    // Into a pipe stdout is fully buffered, and the program runs until it is killed: without the
    // flush, a parent waiting for the port or pty line would wait forever.
    fflush(stdout);

    SimBus bus;
    const std::string state = args.count("state") != 0 ? args["state"].as<std::string>() : "";
    std::string refused;
    if (!bus.make_devices(*device, args["device"].as<std::vector<std::string>>(), state, refused)) {
        fprintf(stderr, "sim-bootloader: bad device description %s\n", refused.c_str());
        return 1;
    }
    // Set after the devices exist, so that the first frame handled finds them on the bus.
    device->set_handler(&bus);

    event_system::EventProcessorAlloc<1> events;
    events.add_entry(device.get());
    for (;;) {
        const int64_t next = bus.next_event_time();
        const int64_t now = time_us();
        long wait = 50000;
        if (next != 0) {
            // The wait ends at the next due event but never lasts over 50000 µs: an event 12000 µs
            // away gives 12000, one 200000 µs away gives 50000, and an overdue one gives 0. When
            // next is 0 the full 50000 stays.
            wait = static_cast<long>(std::clamp<int64_t>(next - now, 0, wait));
        }
        events.process(wait);
        // Runs on each turn, whether a frame came or the wait ran out, since due device_info
        // frames and late acks go out from here.
        bus.poll();
    }
}

}  // namespace

int main(int argc, char** argv) {
    // cxxopts reports bad arguments by throwing; caught here, they become one line on stderr and
    // exit status 1.
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        fprintf(stderr, "%s\n", test::peer_error_line("sim-bootloader", e).c_str());
        return 1;
    }
}
