// sim-bootloader: plays one or more simulated bootloader devices on one frame
// device, for tests and the demonstration.
//
//   sim-bootloader -i udp://127.0.0.1:0:127.0.0.1:<host port>/255 --device SPEC...
//   sim-bootloader --pty --device SPEC...
//
// With -i it prints "port <n>", the UDP port it listens on; with --pty it
// makes a pseudo-terminal, speaks the serial framing on its master side and
// prints "pty <path>", the side a host opens. SPEC is parse_sim_config's text.
// With --state FILE the devices' state (JSON) is written there before every
// reply, through a temporary file and a rename. It runs until it is killed.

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
#include "support/pty_pair.h"
#include "orvanta/tasks/tasks.h"

namespace {

using namespace orvanta;
using firmware_tools::test::SimBus;

// The master side of a pseudo-terminal as a byte port. The slave stays open
// here too, so that the line does not hang up between hosts.
class PtyMaster : public drivers::DataPort {
public:
    bool open_pair() { return _pty.hold_slave(); }
    long write(const uint8_t* data, size_t len) override {
        const ssize_t n = ::write(_pty.fd, data, len);
        return n < 0 ? -1 : n;
    }
    long read(uint8_t* buf, size_t len) override {
        const ssize_t n = ::read(_pty.fd, buf, len);
        if (n < 0) {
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

int run(int argc, char** argv) {
    cxxopts::Options options("sim-bootloader", "Simulated bootloader devices");
    options.add_options()("i,interface", "frame device description", cxxopts::value<std::string>())(
        "pty", "serve on a new pseudo-terminal")("device", "device description",
                                                 cxxopts::value<std::vector<std::string>>())(
        "state", "state file", cxxopts::value<std::string>());
    const cxxopts::ParseResult args = options.parse(argc, argv);
    if (args.count("device") == 0 || (args.count("interface") == 0 && args.count("pty") == 0)) {
        fprintf(stderr, "usage: sim-bootloader (-i DESCRIPTION | --pty) --device SPEC... [--state FILE]\n");
        return 1;
    }

    net_device::NetDeviceFactory factory;
    PtyMaster pty;
    std::unique_ptr<net_device::NetDevice> device;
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
        if (auto* udp = dynamic_cast<net_device::NetDeviceUDP*>(device.get())) {
            sockaddr_in bound{};
            socklen_t len = sizeof(bound);
            getsockname(udp->get_socket(), reinterpret_cast<sockaddr*>(&bound), &len);
            printf("port %u\n", unsigned{ntohs(bound.sin_port)});
        }
    }
    fflush(stdout);

    SimBus bus;
    const std::string state = args.count("state") != 0 ? args["state"].as<std::string>() : "";
    std::string refused;
    if (!bus.make_devices(*device, args["device"].as<std::vector<std::string>>(), state, refused)) {
        fprintf(stderr, "sim-bootloader: bad device description %s\n", refused.c_str());
        return 1;
    }
    device->set_handler(&bus);

    event_system::EventProcessorAlloc<1> events;
    events.add_entry(device.get());
    for (;;) {
        const int64_t next = bus.next_event_time();
        const int64_t now = time_us();
        long wait = 50000;
        if (next != 0) {
            wait = static_cast<long>(std::clamp<int64_t>(next - now, 0, wait));
        }
        events.process(wait);
        bus.poll();
    }
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        fprintf(stderr, "sim-bootloader: %s\n", e.what());
        return 1;
    }
}
