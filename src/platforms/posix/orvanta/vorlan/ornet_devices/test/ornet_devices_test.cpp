/*
 * Checks how ornet devices go from command-line options to a polled bridge. Constructing
 * ORNetDevices registers its options, so each test does that before it parses; make_devices then
 * builds the gate and the additional devices from the parse result, and bridge_ornet_devices
 * shares them between an ORNetBridge and a RunnerTask. UDP descriptions that should succeed listen
 * on port 0, which lets the system pick a free port, and a pseudo-terminal takes the place of
 * serial hardware. The runner is never started, so the last test looks only at what was
 * registered.
 */
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/capture_stdout.h"
#include "orvanta/net_device_udp/net_device_udp.h"
#include "orvanta/serial/net_device_serial.h"
#include "orvanta/vorlan/ornet_devices/ornet_devices.h"

namespace orvanta {
namespace {

using orvanta::test::capture_stdout;

// Takes the arguments by value because argv needs writable strings that live through the call. The
// program name goes in before any pointer is taken, since an insert can move the strings and leave
// earlier pointers dangling.
cxxopts::ParseResult parse(cxxopts::Options& options, std::vector<std::string> args) {
    args.insert(args.begin(), "vorlan-sim");
    std::vector<char*> argv;
    for (std::string& a : args) {
        argv.push_back(a.data());
    }
    return options.parse(static_cast<int>(argv.size()), argv.data());
}

// A pseudo-terminal whose other end stands in for a serial port.
struct Pty {
    // The path stays empty if any step fails, and the test asserts on that. grantpt and unlockpt
    // must succeed before the other end can be opened, and O_NOCTTY keeps the terminal from
    // becoming the test process's controlling one.
    Pty() {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0) {
            path = ptsname(master);
        }
    }
    ~Pty() {
        if (master >= 0) {
            close(master);
        }
    }
    int master = -1;
    std::string path;
};

// Tries the udpserial cast before the udp one, so a device that satisfies both is named udpserial.
// A null pointer fails every cast and gives "?".
const char* kind(net_device::NetDevice* device) {
    if (dynamic_cast<net_device::NetDeviceUDPSerial*>(device) != nullptr) {
        return "udpserial";
    }
    if (dynamic_cast<net_device::NetDeviceUDP*>(device) != nullptr) {
        return "udp";
    }
    if (dynamic_cast<net_device::NetDeviceSerial*>(device) != nullptr) {
        return "serial";
    }
    return "?";
}

TEST(ORNetDevices, OptionsAndTheirDefaults) {
    cxxopts::Options options("vorlan-sim");
    ORNetDevices devices(options);
    const cxxopts::ParseResult result = parse(options, {});
    EXPECT_EQ(result["ornet-gate-interface"].as<std::string>(), "udp://127.0.0.1:7001:127.0.0.1:7100");
    EXPECT_EQ(result.count("ornet-interface"), 0u);
    const std::string help = options.help();
    EXPECT_NE(help.find("-g, --ornet-gate-interface"), std::string::npos) << help;
    // The gate option must be listed first. The shorter name is no substring of the longer one, so
    // the two searches cannot hit the same line.
    EXPECT_LT(help.find("--ornet-gate-interface"), help.find("--ornet-interface"));
    // The help wraps long texts; their starts stand on the options' lines.
    EXPECT_NE(help.find("Ornet gate interface in form"), std::string::npos) << help;
    EXPECT_NE(help.find("One or more additional ornet"), std::string::npos) << help;
}

// Every device gets address 1, whatever its description names; a
// description that cannot be made is left out with its lines.
TEST(ORNetDevices, GateAndAdditionalDevicesInOrder) {
    cxxopts::Options options("vorlan-sim");
    ORNetDevices devices(options);
    // The last -m holds two descriptions separated by a comma, so the three -m arguments name four
    // additional devices. One has the port "x" and fails, which leaves the gate and three others:
    // four in all.
    const cxxopts::ParseResult result =
        parse(options, {"-g", "udp://127.0.0.1:0:127.0.0.1:9/5", "-m", "udpserial://127.0.0.1:0", "-m",
                        "udp://127.0.0.1:x", "-m", "udp://127.0.0.1:0:127.0.0.1:9,udp://127.0.0.1:0/7"});
    bool made = false;
    const std::string out = capture_stdout([&] { made = devices.make_devices(result); });
    ASSERT_TRUE(made);
    EXPECT_NE(out.find("ERROR: parse listen port x"), std::string::npos) << out;
    EXPECT_NE(out.find("ERROR: create ornet device udp://127.0.0.1:x\n"), std::string::npos) << out;
    ASSERT_EQ(devices.devices.size(), 4u);
    const char* kKinds[] = {"udp", "udpserial", "udp", "udp"};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_STREQ(kind(devices.devices[i].get()), kKinds[i]) << i;
        EXPECT_EQ(devices.devices[i]->get_address(), 1) << i;
    }
}

TEST(ORNetDevices, AGateThatCannotBeMadeIsReported) {
    // A port above 65535, a serial path that does not exist and a scheme no device is made for.
    const char* kGates[] = {"udp://127.0.0.1:70000", "serial:///dev/orvanta-no-such-port:115200", "tcp://x:1"};
    for (const char* gate : kGates) {
        SCOPED_TRACE(gate);
        cxxopts::Options options("vorlan-sim");
        ORNetDevices devices(options);
        const cxxopts::ParseResult result = parse(options, {"-g", gate});
        // Starts as true so that the check below proves make_devices returned false.
        bool made = true;
        const std::string out = capture_stdout([&] { made = devices.make_devices(result); });
        EXPECT_FALSE(made);
        EXPECT_TRUE(devices.devices.empty());
        const std::string last = "ERROR: create ornet gate interface\n";
        // Something must be printed before the closing line, and the check also keeps the
        // subtraction below from wrapping around.
        ASSERT_GT(out.size(), last.size()) << out;
        EXPECT_EQ(out.substr(out.size() - last.size()), last);
    }
}

// UDP kinds with decimation 1, others 2; the bridge takes four devices, and
// only those are polled by the runner.
TEST(ORNetDevices, BridgedAndPolledDevices) {
    // Declared before the devices so that it is destroyed after them: the serial path works only
    // while the master end is open.
    Pty pty;
    ASSERT_FALSE(pty.path.empty());
    cxxopts::Options options("vorlan-sim");
    ORNetDevices devices(options);
    const cxxopts::ParseResult result =
        parse(options, {"-g", "udp://127.0.0.1:0", "-m", "udpserial://127.0.0.1:0", "-m", "serial://" + pty.path + ":115200",
                        "-m", "udp://127.0.0.1:0", "-m", "udp://127.0.0.1:0"});
    ASSERT_TRUE(devices.make_devices(result));
    ASSERT_EQ(devices.devices.size(), 5u);
    ORNetBridge bridge;
    RunnerTask runner("runner", 10000);
    EXPECT_EQ(bridge_ornet_devices(devices.devices, bridge, runner), 4u);
    ASSERT_EQ(bridge.devices().size, 4u);
    // Index 2 is the serial device, the only one here that is not a UDP kind.
    const uint8_t kDecimations[] = {1, 1, 2, 1};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(bridge.devices()[i].device, devices.devices[i].get()) << i;
        EXPECT_EQ(bridge.devices()[i].decimation, kDecimations[i]) << i;
        EXPECT_EQ(devices.devices[i]->get_handler(), &runner.runner) << i;
    }
    EXPECT_EQ(runner.devices.size, 4u);
    // The fifth device was made but never reached add_device, which would have set its handler.
    EXPECT_EQ(devices.devices[4]->get_handler(), nullptr);
}

}  // namespace
}  // namespace orvanta
