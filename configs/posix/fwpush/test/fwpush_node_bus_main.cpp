// fwpush-node-bus: plays a node's bus for the update service on one UDP
// socket, for the fwpush scene; kAbout says how it is run.

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <cxxopts.hpp>

#include "orvanta/companions/companions_manager.h"
#include "orvanta/containers/text.h"
#include "orvanta/event_system/event_processor.h"
#include "orvanta/framework_topics/framework_topics.h"
#include "orvanta/fwpush_core/firmware_tools/test/sim_bootloader.h"
#include "orvanta/net_device/net_device_local.h"
#include "orvanta/net_device_factory/net_device_factory.h"
#include "orvanta/net_device_udp/net_device_udp.h"
#include "orvanta/node_config/firmware_configurator_companion.h"
#include "orvanta/tasks/tasks.h"
#include "support/peer_help.h"

namespace {

using namespace orvanta;
using firmware_tools::test::SimBus;

// Frames carrying this protocol number take the companion's path in Bridge::on_frame; any other
// number takes the simulated devices' path.
constexpr uint8_t kConfigProtocol = 8;
// Used twice, and the two must agree: as the destination of the node's outgoing frames and as the
// address of the bridge's end of the local link.
constexpr uint8_t kService = 6;

// The socket's frames by protocol: 8 into the node's link, 4 to the devices;
// the node's frames out on the socket with the node's address.
class Bridge : public net_device::NetDeviceMessageHandlerI {
public:
    Bridge(net_device::NetDevice& udp, net_device::NetDevice& link_end, SimBus& sims, uint8_t node)
        : _udp(udp), _link_end(link_end), _sims(sims), _node(node) {}

    // One handler serves both the UDP socket and the bridge's link end, so the direction is told
    // by comparing the device's address with _link_end. A frame from the link is rebuilt with the
    // node as source and the service as destination, keeping its protocol and data.
    void on_frame(net_device::NetDevice& device, const net_device::Frame& frame) override {
        if (&device == &_link_end) {
            _udp.send_raw(net_device::Frame{frame.protocol, _node, kService, frame.data});
        } else if (frame.protocol == kConfigProtocol) {
            // A configuration frame for another address is dropped here. With node 0x21, one sent
            // to 0x21 or to the broadcast address passes, one sent to 0x30 does not.
            if (frame.dst == _node || frame.dst == net_device::MESSAGE_ADDR_BROADCAST) {
                _link_end.send_raw(frame);
            }
        } else {
            // Reached by every protocol except 8, not only 4, and without a check of the
            // destination.
            _sims.on_frame(device, frame);
        }
    }

private:
    // The bridge owns none of these, so run() declares it after the socket, the link and the
    // devices, which then outlive it.
    net_device::NetDevice& _udp;
    net_device::NetDevice& _link_end;
    SimBus& _sims;
    uint8_t _node;
};

// The help test searches the printed help for phrases such as 'prints "port N" first', so
// rewording this text can break it.
constexpr const char* kAbout = R"(Plays a node's bus for the update service (fwpush) on one UDP socket: the
node's own configuration companion, which takes the service's set_config
and writes the node's ORNet configuration to --ornet-file, and one
simulated bootloader device per --device. It prints "port N" first, the UDP
port it listens on, and runs until it is killed. Give -i a listen port of
0 for a free one and the service's port as its destination; the service's
"interface" then sends to N. Frames of protocol 8 go to the companion and
leave with the node's address (--node) as their source; frames of protocol
4 go to the devices. With a non-zero --utm-addr the node reports itself
online (utm_status) with that ground-server address, as a node that reached
its ground server does.

Example, with fwpush's "interface" "udp://127.0.0.1:7600:127.0.0.1:N/6":
  fwpush-node-bus -i udp://127.0.0.1:0:127.0.0.1:7600/255 --node 0x21 \
      --serial SN-0001 --ornet-file ornet.txt \
      --device "addr=0x30 hw=0xA1 version=v1.0.0 serial=DEV-0030 period=500"

)";

int run(int argc, char** argv) {
    cxxopts::Options options("fwpush-node-bus", "A node's bus for the update service");
    options.custom_help("-i DESCRIPTION --serial S --ornet-file F [--node ADDR] [--utm-addr N] [--device SPEC]... "
                        "[--state FILE]");
    options.add_options()("i,interface", "UDP device description", cxxopts::value<std::string>())(
        "node", "the node's address", cxxopts::value<std::string>()->default_value("0x21"))(
        "serial", "the node's serial number", cxxopts::value<std::string>())(
        "ornet-file", "the node's ORNet configuration file", cxxopts::value<std::string>())(
        "utm-addr", "the ground server's ORNet address in UTM_STATUS", cxxopts::value<uint32_t>()->default_value("0"))(
        "device", "a simulated bootloader device", cxxopts::value<std::vector<std::string>>())(
        "state", "the devices' state file", cxxopts::value<std::string>());
    test::add_help_option(options);
    const cxxopts::ParseResult args = options.parse(argc, argv);
    // Help is answered before the required options are checked, so --help works alone. The joined
    // string is a temporary that lives until the call returns, which keeps its c_str() valid.
    if (test::help_asked(options, args, (std::string(kAbout) + firmware_tools::test::SIM_DEVICE_HELP).c_str())) {
        return 0;
    }
    if (args.count("interface") == 0 || args.count("serial") == 0 || args.count("ornet-file") == 0) {
        fprintf(stderr, "usage: fwpush-node-bus -i DESCRIPTION --serial S --ornet-file F [--device SPEC]...\n");
        return 1;
    }
    // Read whole: 0x121 is no node 0x21.
    const std::string node_text = args["node"].as<std::string>();
    const Number<uint8_t> node_number = read_number<uint8_t>(node_text, 0, 255, NumberBase::DECIMAL_OR_HEXADECIMAL);
    // Refused before the socket is opened and the port line printed: the test compares the whole
    // output, stdout and stderr together, with this one message.
    if (!node_number) {
        fprintf(stderr, "fwpush-node-bus: Argument '%s' of --node is not a device address, 0 to 255 (0x00 to 0xFF)\n",
                node_text.c_str());
        return 1;
    }
    const uint8_t node = node_number.value;

    net_device::NetDeviceFactory factory;
    std::unique_ptr<net_device::NetDevice> udp = factory.make_net_device(args["interface"].as<std::string>());
    // The cast yields null both when the factory returned no device and when the device is not a
    // UDP one, so a single check covers both.
    auto* socket = dynamic_cast<net_device::NetDeviceUDP*>(udp.get());
    if (socket == nullptr) {
        return 1;
    }
    sockaddr_in bound{};
    socklen_t len = sizeof(bound);
    // With a listen port of 0 the system picks the port at bind time, so the real number has to be
    // asked of the socket.
    getsockname(socket->get_socket(), reinterpret_cast<sockaddr*>(&bound), &len);
    printf("port %u\n", unsigned{ntohs(bound.sin_port)});
    // Stdout is block-buffered when it goes to a pipe or file, and the loop below never ends;
    // without the flush, a program waiting for the port could wait forever.
    fflush(stdout);

    // The node's side of the link is the node's address, the bridge's side
    // the configurator's: the companion takes set_config only from 6.
    net_device::LocalP2PLink<32> link(node, kService);
    CompanionsManagerAlloc<8, 24, 128> manager(link.end_a());
    link.end_a().set_handler(&manager);
    char serial[firmware_configurator::SERIAL_SIZE] = {};
    const std::string serial_text = args["serial"].as<std::string>();
    // Copies at most one byte less than the buffer, which starts zeroed, so the text stays
    // terminated; a longer serial is cut.
    memcpy(serial, serial_text.data(), std::min(serial_text.size(), sizeof(serial) - 1));
    const std::string ornet_file = args["ornet-file"].as<std::string>();
    // ornet_file is a named local declared before the companion, so the pointer given here stays
    // valid for the companion's whole life.
    firmware_configurator::FirmwareConfiguratorCompanion companion(ornet_file.c_str());
    companion.set_serial(serial);
    manager.add_companion(companion);
    const uint32_t utm = args["utm-addr"].as<uint32_t>();
    if (utm != 0) {
        topics::utm_status()->publish(msgs::autopilot::utm_status{0, utm, 1});
    }

    SimBus sims;
    const std::string state = args.count("state") != 0 ? args["state"].as<std::string>() : "";
    const std::vector<std::string> specs =
        args.count("device") != 0 ? args["device"].as<std::vector<std::string>>() : std::vector<std::string>{};
    std::string refused;
    // On failure, refused holds the text to print. The port line is already out by then, so a bad
    // description ends the program with status 1 after it.
    if (!sims.make_devices(*udp, specs, state, refused)) {
        fprintf(stderr, "fwpush-node-bus: bad device description %s\n", refused.c_str());
        return 1;
    }

    Bridge bridge(*udp, link.end_b(), sims, node);
    udp->set_handler(&bridge);
    // The bridge listens on both sides: what it sends into end_b reaches the manager at end_a, and
    // what the companion sends from end_a comes back to the bridge and leaves on the socket.
    link.end_b().set_handler(&bridge);
    event_system::EventProcessorAlloc<3> events;
    events.add_entry(udp.get());
    events.add_entry(&link.end_a());
    events.add_entry(&link.end_b());
    int64_t last_update = 0;
    for (;;) {
        events.process(10000);
        const int64_t now = time_us();
        sims.poll();
        // Devices are polled on every pass, but the manager is updated at most once per 50000
        // microseconds. After an update at 1000000, a pass at 1010000 skips it and one at 1050000
        // runs it. Storing now, not the due time, means a late pass delays later updates instead
        // of causing a burst.
        if (now - last_update >= 50000) {
            manager.update(now);
            last_update = now;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    // cxxopts reports unknown options and unreadable values by throwing, so a bad command line
    // ends here as one line on stderr and status 1.
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        fprintf(stderr, "%s\n", test::peer_error_line("fwpush-node-bus", e).c_str());
        return 1;
    }
}
