/*
 * Checks the grammar of device descriptions and the devices made from them. Two tables feed text
 * straight to the parsers. The later tests hand whole descriptions to a factory, most of them
 * capturing what it prints, and tell the result apart by its dynamic type. Real endpoints stand
 * behind the devices: loopback UDP sockets, a pseudo-terminal and, where the machine has one, a
 * virtual CAN interface. Each factory test makes its own factory, because the list of serial ports
 * it keeps grows with every serial device made and is checked at the end of some tests.
 */
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/can.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "orvanta/net_device_can/net_device_can.h"
#include "orvanta/net_device_factory/net_device_factory.h"
#include "orvanta/net_device_udp/net_device_udp.h"
#include "orvanta/serial/net_device_serial.h"
#include "orvanta/serial/serial_port.h"
#include "support/capture_stdout.h"

namespace orvanta::net_device {
namespace {

using orvanta::test::capture_stdout;

enum class Kind { None, Udp, UdpSerial, Serial, Can };

// Names the concrete type behind the base pointer by trying casts in turn. The order matters: the
// UDPSerial cast comes before the plain UDP one, so a device that passes both is reported as
// UdpSerial.
Kind kind_of(const NetDevice* device) {
    if (device == nullptr) {
        // A refused description gives a null device, so the tables can expect Kind::None for it
        // without a separate null check.
        return Kind::None;
    }
    if (dynamic_cast<const NetDeviceUDPSerial*>(device) != nullptr) {
        return Kind::UdpSerial;
    }
    if (dynamic_cast<const NetDeviceUDP*>(device) != nullptr) {
        return Kind::Udp;
    }
    if (dynamic_cast<const NetDeviceSerial*>(device) != nullptr) {
        return Kind::Serial;
    }
    if (dynamic_cast<const NetDeviceCan*>(device) != nullptr) {
        return Kind::Can;
    }
    // A device that exists but is none of the four types also ends up as None, which fails any row
    // that expects a device.
    return Kind::None;
}

// ---- the description grammar ----

struct AddressCase {
    const char* text;
    // An int rather than a uint8_t, so that -1 lies outside the 0 to 255 an address can take.
    int value;  // -1: refused
};

// The address is the whole text, a number from 0 to 255: taken as far as it
// goes, or cut to 8 bits, it would be another node's.
TEST(ParseDeviceAddress, Table) {
    // Decimal is the default and only "0x" switches to hexadecimal: "0x1A" is 16 + 10 = 26, while
    // "010" is 10 and not the octal 8. A leading blank or plus sign is accepted, but a bare "0x"
    // has no digits and is refused. The range edges are covered on both sides by 255 and 256, and
    // 2147483648 is one more than a signed 32-bit int can hold.
    const AddressCase cases[] = {
        {"5", 5},         {"0x05", 5},      {"0x1A", 26},     {"0x1a", 26},   {" 0x1A", 26},  {"010", 10},
        {"+7", 7},        {"255", 255},     {"0xFF", 255},    {"0", 0},       {"256", -1},    {"262", -1},
        {"300", -1},      {"0x106", -1},    {"-1", -1},       {"6x", -1},     {"12abc", -1},  {"x5", -1},
        {"", -1},         {"0x", -1},       {"0xg", -1},      {"1.5", -1},    {"2147483648", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const Number<uint8_t> got = parse_device_address(c.text);
        EXPECT_EQ(static_cast<bool>(got), c.value >= 0);
        // The value means something only when the parse succeeded, so refused rows stop at the
        // check above.
        if (c.value >= 0) {
            EXPECT_EQ(got.value, c.value);
        }
    }
}

// One row for the parser. Where result is -1, the type, params and address are fillers that are
// never compared.
struct DescCase {
    const char* text;
    int result;
    const char* type;
    std::vector<std::string> params;
    uint8_t address;
};

TEST(ParseInterfaceDesc, Table) {
    const DescCase cases[] = {
        {"can://can0/5", 0, "can", {"can0"}, 5},
        {"udp://0.0.0.0:7002:127.0.0.1:7100/0x05", 0, "udp", {"0.0.0.0", "7002", "127.0.0.1", "7100"}, 5},
        {"serial:///dev/ttyUSB0:115200/5", 0, "serial", {"/dev/ttyUSB0", "115200"}, 5},
        {"serial:///dev/serial/by-id/x:9600:2/0x10", 0, "serial", {"/dev/serial/by-id/x", "9600", "2"}, 16},
        {"udp://0.0.0.0:7002/255", 0, "udp", {"0.0.0.0", "7002"}, 255},
        {"udp://0.0.0.0:7002/300", -1, "", {}, 0},
        {"udp://0.0.0.0:7002:127.0.0.1:7100/5/1", 0, "udp", {"0.0.0.0", "7002", "127.0.0.1", "7100/5"}, 1},
        {"udp://a::b:/1", 0, "udp", {"a", "", "b"}, 1},  // empty inner field kept, trailing ':' adds none
        {"x://y/-1", -1, "", {}, 0},
        {"tcp://a:1/1", 0, "tcp", {"a", "1"}, 1},
        {"can://can0", -1, "", {}, 0},      // no address
        {"can://5", -1, "", {}, 0},         // an address but no parameters
        {"udp:///5", -1, "", {}, 0},        // empty parameter text
        {"can0/5", -1, "", {}, 0},          // no "://"
        {"can:/can0/5", -1, "", {}, 0},
        {"udp://0.0.0.0:7002/x5", -1, "", {}, 0},
        {"udp://0.0.0.0:7002/", -1, "", {}, 0},
        {"udp://0.0.0.0:7002/99999999999", -1, "", {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Made anew for each row, so no field can carry over from the row before.
        NetDeviceFactory::InterfaceDescription desc;
        // Called without the optional reason string, which also covers the parser's path for a
        // null pointer. ASSERT ends the test on a mismatch, so an unfilled description is never
        // compared.
        ASSERT_EQ(NetDeviceFactory::parse_interface_desc(c.text, desc), c.result);
        if (c.result == 0) {
            EXPECT_EQ(desc.type, c.type);
            EXPECT_EQ(desc.params, c.params);
            EXPECT_EQ(desc.address, c.address);
        }
    }
}

// ---- making devices ----

struct MakeCase {
    std::string text;
    Kind kind;
    // Compared only when a device was made; refused rows carry 0 as a filler.
    uint8_t address;
    std::string lines;  // exactly what the factory prints
};

// Accepted rows listen on port 0, which lets the system pick a free port, so they cannot clash
// with one in use. Rows that name a fixed listen port are refused by the grammar or the parameter
// count, both of which come before any socket is created.
TEST(NetDeviceFactory, DescriptionsToDevices) {
    const std::string bad_port = ": not a whole number from 0 to 65535\n";
    const std::string numeric_only =
        "the host must be a numeric IPv4 address such as 127.0.0.1 (a name is not looked up)\n";
    // The quoted address is put together from three pieces: this one stops before the opening
    // quote, the row adds the quote and the text, and address_range starts with the closing quote.
    // For "/300" that gives: node address "300" is not a whole number and so on.
    const std::string bad_address = "ERROR: invalid interface description: node address ";
    const std::string address_range = "\" is not a whole number from 0 to 255 (0x00 to 0xFF)\n";
    const std::string no_address =
        "ERROR: invalid interface description: no \"/ADDR\" at the end, the program's own node address on the link "
        "(0 to 255)\n";
    // The expected line also pins the order of the factory's checks: description, type, parameter
    // count, listen port, listen host, socket, destination port, destination host. A row wrong in
    // one place must therefore be sound in all the earlier ones to reach its own message.
    const MakeCase cases[] = {
        {"udp://127.0.0.1:0/5", Kind::Udp, 5, ""},
        {"udp://127.0.0.1:0/0x05", Kind::Udp, 5, ""},
        {"udp://127.0.0.1:0:127.0.0.1:9/0xFF", Kind::Udp, 255, ""},
        // An address that is not wholly a number from 0 to 255 makes no
        // device: /0x106 and /262 would be node 6 cut to 8 bits, /6x node 6
        // read as far as it goes.
        {"udp://127.0.0.1:0:127.0.0.1:9/300", Kind::None, 0, bad_address + "\"300" + address_range},
        {"udp://127.0.0.1:0:127.0.0.1:9/0x106", Kind::None, 0, bad_address + "\"0x106" + address_range},
        {"udp://127.0.0.1:0:127.0.0.1:9/262", Kind::None, 0, bad_address + "\"262" + address_range},
        {"udp://127.0.0.1:0:127.0.0.1:9/6x", Kind::None, 0, bad_address + "\"6x" + address_range},
        {"udp://127.0.0.1:0:127.0.0.1:9/", Kind::None, 0, bad_address + "\"" + address_range},
        {"udpserial://127.0.0.1:0/0x1A", Kind::UdpSerial, 26, ""},
        {"udpserial://127.0.0.1:0:127.0.0.1:9/7", Kind::UdpSerial, 7, ""},
        {"udp://127.0.0.1:0/x5", Kind::None, 0, bad_address + "\"x5" + address_range},
        // A description that is not whole says what it lacks.
        {"can://can0", Kind::None, 0, no_address},
        {"udp://127.0.0.1:7106:127.0.0.1:7100", Kind::None, 0, no_address},
        {"serial:///dev/ttyUSB0:115200", Kind::None, 0, no_address},
        {"udp127.0.0.1:0/5", Kind::None, 0,
         "ERROR: invalid interface description: no \"://\" after the type (TYPE://PARAMETERS/ADDR)\n"},
        {"udp:///5", Kind::None, 0,
         "ERROR: invalid interface description: no parameters between \"://\" and \"/ADDR\"\n"},
        {"tcp://a:1/1", Kind::None, 0,
         "ERROR: unsupported interface type \"tcp\", supported types: serial, can, udp, udpserial\n"},
        {"udp://0.0.0.0:7002:127.0.0.1/1", Kind::None, 0, "ERROR: udp interface takes 2 or 4 parameters, got 3\n"},
        {"udpserial://0.0.0.0/1", Kind::None, 0, "ERROR: udpserial interface takes 2 or 4 parameters, got 1\n"},
        {"can://a:b/1", Kind::None, 0, "ERROR: can interface takes 1 parameters, got 2\n"},
        {"serial:///dev/null/1", Kind::None, 0, "ERROR: serial interface takes 2 or 3 parameters, got 1\n"},
        {"udp://127.0.0.1:abc/1", Kind::None, 0, "ERROR: parse listen port abc" + bad_port},
        {"udp://127.0.0.1:0:127.0.0.1:abc/1", Kind::None, 0, "ERROR: parse destination port abc" + bad_port},
        {"udp://127.0.0.1:0:127.0.0.1:7100x/1", Kind::None, 0, "ERROR: parse destination port 7100x" + bad_port},
        {"udp://127.0.0.1:0:127.0.0.1:7100/5/1", Kind::None, 0, "ERROR: parse destination port 7100/5" + bad_port},
        // Hosts are numeric IPv4 addresses, and the line says so.
        {"udp://name.invalid:0/1", Kind::None, 0,
         "ERROR: failed to create inet address from host/port. name.invalid : 0: " + numeric_only},
        {"udp://localhost:0/1", Kind::None, 0,
         "ERROR: failed to create inet address from host/port. localhost : 0: " + numeric_only},
        {"udp://:0/1", Kind::None, 0, "ERROR: failed to create inet address from host/port.  : 0: " + numeric_only},
        {"udp://127.0.0.1:0:name.invalid:7100/1", Kind::None, 0,
         "ERROR: failed to create destination address from name.invalid : 7100: " + numeric_only},
        {"udp://127.0.0.1:0:localhost:7100/1", Kind::None, 0,
         "ERROR: failed to create destination address from localhost : 7100: " + numeric_only},
        {"udp://127.0.0.1:70000/1", Kind::None, 0, "ERROR: parse listen port 70000" + bad_port},
        {"udp://127.0.0.1:0:127.0.0.1:65536/1", Kind::None, 0, "ERROR: parse destination port 65536" + bad_port},
        {"udpserial://127.0.0.1:-1/1", Kind::None, 0, "ERROR: parse listen port -1" + bad_port},
        {"udp://127.0.0.1:0:127.0.0.1:65535/1", Kind::Udp, 1, ""},
    };
    NetDeviceFactory factory;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::unique_ptr<NetDevice> device;
        // The device is declared outside the lambda and assigned by reference, so it outlives the
        // capture and can be examined afterwards.
        const std::string out = capture_stdout([&] { device = factory.make_net_device(c.text); });
        // The whole output is compared, so an accepted description must also print nothing.
        EXPECT_EQ(out, c.lines);
        EXPECT_EQ(kind_of(device.get()), c.kind);
        if (device) {
            EXPECT_EQ(device->get_address(), c.address);
        }
    }
    // The serial rows in the table are refused before a port is opened, so nothing may have been
    // recorded.
    EXPECT_TRUE(factory.serial_ports().empty());
}

TEST(NetDeviceFactory, ListenSocketThatCannotBindGivesNoDevice) {
    // 192.0.2.1 is a documentation address no interface here has: binding to
    // it fails at once and nothing is sent anywhere.
    NetDeviceFactory factory;
    std::unique_ptr<NetDevice> device;
    const std::string out = capture_stdout([&] { device = factory.make_net_device("udp://192.0.2.1:0/1"); });
    EXPECT_EQ(device, nullptr);
    // The device prints its own line about the bind first. Only a piece of it is looked for, while
    // the factory's closing line is compared in full below.
    EXPECT_NE(out.find("NetDeviceUDP: ERROR binding to"), std::string::npos) << out;
    const std::string last = "ERROR: create socket on address 192.0.2.1:0\n";
    // Must come before the substr: with a shorter output the unsigned subtraction would wrap
    // around and substr would throw instead of the test failing with a message.
    ASSERT_GE(out.size(), last.size());
    EXPECT_EQ(out.substr(out.size() - last.size()), last);
}

// A UDP socket on an ephemeral loopback port, standing in for the peer.
struct UdpPeer {
    int fd = -1;
    uint16_t port = 0;
    // The address is zeroed, so the port asked for is 0 and the system chooses one; getsockname
    // then reads back which. The port is kept in host byte order, ready to be written into a
    // description. Failures are reported with EXPECT because gtest's ASSERT macros cannot be used
    // in a constructor.
    UdpPeer() {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
        // Read and written by getsockname: it must hold the size of the buffer before the call.
        socklen_t len = sizeof(addr);
        EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
        port = ntohs(addr.sin_port);
        timeval tv{5, 0};  // a safety net only: the datagram is already queued when read
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    }
    ~UdpPeer() { close(fd); }
    // Takes one datagram per call, since recv keeps UDP message boundaries. An error or the
    // timeout gives an empty vector, which then fails the caller's comparison.
    std::vector<uint8_t> receive() {
        uint8_t buf[4096];
        const ssize_t n = recv(fd, buf, sizeof(buf), 0);
        return n > 0 ? std::vector<uint8_t>(buf, buf + n) : std::vector<uint8_t>{};
    }
};

// All three spellings must end as the same description with "/1" at the end: the first has it
// appended, while "/5" and "/0x05" are cut off and replaced. Had the written address stayed in
// place, the text would end in "/5/1" and the destination port would not parse.
TEST(NetDeviceFactory, AddressFormAppendsTheAddress) {
    UdpPeer peer;
    const std::string dest = "127.0.0.1:" + std::to_string(peer.port);
    // An address already written gives way to the program's own.
    const std::string descriptions[] = {"udp://127.0.0.1:0:" + dest, "udp://127.0.0.1:0:" + dest + "/5",
                                        "udp://127.0.0.1:0:" + dest + "/0x05"};
    NetDeviceFactory factory;
    for (const auto& d : descriptions) {
        SCOPED_TRACE(d);
        std::unique_ptr<NetDevice> device;
        const std::string out = capture_stdout([&] { device = factory.make_net_device(d, 1); });
        EXPECT_EQ(out, "");
        ASSERT_EQ(kind_of(device.get()), Kind::Udp);
        EXPECT_EQ(device->get_address(), 1);
        const uint8_t payload[] = {0xCA, 0xFE};
        ASSERT_EQ(device->send_raw(Frame{6, 1, 9, ConstSlice<uint8_t>{payload, 2}}), 0);
        // The frame on the wire is protocol, source and destination, one byte each, then the
        // payload. Reading it in each pass also empties the peer's queue for the next description.
        EXPECT_EQ(peer.receive(), (std::vector<uint8_t>{6, 1, 9, 0xCA, 0xFE}));
    }
}

// Where the program adds its own address, a written one that is no address
// makes nothing, and the line names it as the address it was meant to be,
// not as part of the port before it ("7100/0x6x").
TEST(NetDeviceFactory, AddressFormRefusesAWrittenTextThatIsNoAddress) {
    NetDeviceFactory factory;
    // The first four begin with a digit and hold no ':', so they count as an attempt at an
    // address. The empty one stands for a description that ends in '/', which is refused too and
    // not quietly completed.
    for (const char* written : {"6x", "0x6x", "0x106", "262", ""}) {
        SCOPED_TRACE(written);
        // The refusal comes before the type and parameters are looked at, so all three forms print
        // the same line and open no socket.
        for (const std::string& form : {std::string("udp://127.0.0.1:0:127.0.0.1:7100/"),
                                         std::string("udp://127.0.0.1:0/"), std::string("udpserial://127.0.0.1:0/")}) {
            std::unique_ptr<NetDevice> device;
            const std::string out = capture_stdout([&] { device = factory.make_net_device(form + written, 1); });
            EXPECT_EQ(device, nullptr);
            EXPECT_EQ(out, std::string("ERROR: invalid interface description: node address \"") + written +
                               "\" is not a whole number from 0 to 255 (0x00 to 0xFF)\n");
        }
    }
    // A serial path's last part is no address: the description is taken
    // with the program's address after it.
    std::unique_ptr<NetDevice> device;
    // The text after the last '/' is "ttyUSB0:115200", which starts with a letter, so "/1" is
    // appended after it. The parser then gets the path "/nonexistent/ttyUSB0" and the rate 115200.
    const std::string out =
        capture_stdout([&] { device = factory.make_net_device("serial:///nonexistent/ttyUSB0:115200", 1); });
    EXPECT_EQ(device, nullptr);
    // The path cannot be opened, and the full path in this message shows that it was split
    // correctly. The output is searched, not compared whole, which leaves room for lines from the
    // port itself.
    EXPECT_NE(out.find("ERROR: open serial port: /nonexistent/ttyUSB0\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("node address"), std::string::npos) << out;
}

// Without the second host and port the factory sets no destination, so sending must fail with -1
// although the listen socket is open.
TEST(NetDeviceFactory, TwoParameterUdpDeviceListensOnly) {
    NetDeviceFactory factory;
    auto listener = factory.make_net_device("udp://127.0.0.1:0/3");
    ASSERT_EQ(kind_of(listener.get()), Kind::Udp);
    const uint8_t payload[] = {1};
    EXPECT_EQ(listener->send_raw(Frame{0, 3, 4, ConstSlice<uint8_t>{payload, 1}}), -1);
    // The static_cast relies on the kind asserted above.
    EXPECT_GE(static_cast<NetDeviceUDP&>(*listener).get_socket(), 0);
}

// ---- serial descriptions over a pseudo-terminal ----

struct Pty {
    int master = -1;
    std::string slave;
    // The order is fixed by the pseudo-terminal interface: the slave side can be opened only after
    // grantpt and unlockpt on the master. The slave's path then goes into serial descriptions as
    // if it were a real port.
    Pty() {
        // O_NOCTTY keeps the terminal from becoming the controlling one of the test process.
        // O_NONBLOCK makes a read with nothing waiting return at once, so a device that wrote
        // nothing fails the test instead of hanging it.
        master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
        EXPECT_GE(master, 0);
        EXPECT_EQ(grantpt(master), 0);
        EXPECT_EQ(unlockpt(master), 0);
        char name[128];
        EXPECT_EQ(ptsname_r(master, name, sizeof(name)), 0);
        slave = name;
    }
    ~Pty() { close(master); }
};

TEST(NetDeviceFactory, SerialDeviceOnAPseudoTerminal) {
    // Declared before the factory, so it is destroyed after it: the master side stays open until
    // the factory has let go of its ports.
    Pty pty;
    NetDeviceFactory factory;
    // The first form leaves out the stop bits and must get the default of 1; the second gives 2
    // and writes the address in hexadecimal.
    for (const char* params : {":115200/3", ":9600:2/0x03"}) {
        SCOPED_TRACE(params);
        // The device works on a port owned by the factory. Being local to the loop body, it is
        // gone before the factory is.
        std::unique_ptr<NetDevice> device;
        const std::string out = capture_stdout([&] { device = factory.make_net_device("serial://" + pty.slave + params); });
        EXPECT_EQ(out, "");
        ASSERT_EQ(kind_of(device.get()), Kind::Serial);
        EXPECT_EQ(device->get_address(), 3);
        // A frame written by the device reaches the other side of the line.
        const uint8_t payload[] = {0x42};
        ASSERT_EQ(device->send_raw(Frame{1, 3, 4, ConstSlice<uint8_t>{payload, 1}}), 0);
        uint8_t buf[64];
        const ssize_t n = read(pty.master, buf, sizeof(buf));
        // Needed before the checks on buf: with n at 0 or -1, buf[n - 1] would lie outside the
        // array. Only the two ends of what arrived are checked, not the framing between them.
        ASSERT_GT(n, 0);
        EXPECT_EQ(buf[0], 0x42);
        EXPECT_EQ(buf[n - 1], 0x42);
    }
    // Both passes used the same path, yet there are two entries: the factory appends one per
    // device made, in order, and does not merge them.
    ASSERT_EQ(factory.serial_ports().size(), 2u);
    EXPECT_EQ(factory.serial_ports()[0].device_path, pty.slave);
    EXPECT_EQ(factory.serial_ports()[0].baudrate, 115200);
    EXPECT_EQ(factory.serial_ports()[0].stop_bits, 1);
    EXPECT_EQ(factory.serial_ports()[1].baudrate, 9600);
    EXPECT_EQ(factory.serial_ports()[1].stop_bits, 2);
    // The device of the first pass is already destroyed; its port is still open because the
    // factory's list shares ownership of it.
    EXPECT_TRUE(factory.serial_ports()[0].port->is_open());
}

// The factory reads the stop bits first, then the rate, and opens the port only when both are
// good. The number rows therefore never touch the terminal; the two unusable paths fail at
// opening, and 12345 fails at configuring a port that did open.
TEST(NetDeviceFactory, SerialFailuresGiveNoDevice) {
    Pty pty;
    const std::string bad_rate = ": not a whole number from 0 to 4294967295";
    // Covers the same wrap-around for stop bits: 4294967297 is 2^32 + 1, which cut to 32 bits
    // would pass as 1.
    const std::string bad_stop_bits = ": not a whole number from 1 to 2";
    struct Case {
        std::string text;
        std::string last_line;  // the factory's own line, after any line of the port
    };
    // Rates and stop bits are read whole: 9600x is no rate, and 4294976896
    // (2^32 + 9600) must not wrap around to 9600.
    const Case cases[] = {
        {"serial://" + pty.slave + ":fast/3", "ERROR: parse serial baudrate fast" + bad_rate},
        {"serial://" + pty.slave + ":9600x/3", "ERROR: parse serial baudrate 9600x" + bad_rate},
        {"serial://" + pty.slave + ":4294976896/3", "ERROR: parse serial baudrate 4294976896" + bad_rate},
        {"serial://" + pty.slave + ":-9600/3", "ERROR: parse serial baudrate -9600" + bad_rate},
        {"serial://" + pty.slave + ":9600:two/3", "ERROR: parse serial stop bits two" + bad_stop_bits},
        {"serial://" + pty.slave + ":9600:1x/3", "ERROR: parse serial stop bits 1x" + bad_stop_bits},
        {"serial://" + pty.slave + ":9600:3/3", "ERROR: parse serial stop bits 3" + bad_stop_bits},
        {"serial://" + pty.slave + ":9600:4294967297/3", "ERROR: parse serial stop bits 4294967297" + bad_stop_bits},
        {"serial:///dev/nosuch_tty_for_test:115200/3", "ERROR: open serial port: /dev/nosuch_tty_for_test"},
        {"serial:///dev/null:115200/3", "ERROR: open serial port: /dev/null"},  // not a terminal
        {"serial://" + pty.slave + ":12345/3", "ERROR: set serial port baudrate to 12345 and stop bits to 1"},
    };
    NetDeviceFactory factory;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::unique_ptr<NetDevice> device;
        const std::string out = capture_stdout([&] { device = factory.make_net_device(c.text); });
        EXPECT_EQ(device, nullptr);
        // Neither the table nor the shared endings carry the newline, so it is added here. With it
        // at the end, the match must be the very last line printed.
        const std::string want = c.last_line + "\n";
        ASSERT_GE(out.size(), want.size()) << out;
        EXPECT_EQ(out.substr(out.size() - want.size()), want) << out;
    }
    // A port is recorded only after it was both opened and configured, so even the row refused for
    // its rate leaves no entry.
    EXPECT_TRUE(factory.serial_ports().empty());
}

// ---- CAN descriptions ----

TEST(NetDeviceFactory, CanDeviceThatCannotOpen) {
    NetDeviceFactory factory;
    std::unique_ptr<NetDevice> device;
    const std::string out = capture_stdout([&] { device = factory.make_net_device("can://nosuch0/5"); });
    EXPECT_EQ(device, nullptr);
    // The device's own line (its errno depends on the kernel), then the factory's.
    const std::string creating = "ERROR: creating CAN socket: ";
    // Comparing from position 0 cannot throw, even on an empty output: a shorter text just
    // compares unequal.
    ASSERT_EQ(out.compare(0, creating.size(), creating), 0) << out;
    const std::string last = "ERROR: failed to open CAN device: nosuch0\n";
    ASSERT_GE(out.size(), last.size());
    EXPECT_EQ(out.substr(out.size() - last.size()), last);
    // Exactly two line ends, so nothing else is printed between the device's line and the
    // factory's.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2);
}

TEST(NetDeviceFactory, CanDeviceOnVcan0) {
    const int fd = socket(PF_CAN, SOCK_RAW, CAN_RAW);
    // Skipping returns from the test, so a machine without CAN support is not counted as a
    // failure. The socket is only a probe: the device opens its own later, and this one is closed
    // as soon as it has answered.
    if (fd < 0) {
        GTEST_SKIP() << "no SocketCAN on this machine: socket(PF_CAN, SOCK_RAW, CAN_RAW) failed: " << strerror(errno);
    }
    close(fd);
    // if_nametoindex returns 0 when there is no interface of that name, as real indexes start at
    // 1.
    if (if_nametoindex("vcan0") == 0) {
        GTEST_SKIP() << "no vcan0 interface";
    }
    NetDeviceFactory factory;
    auto device = factory.make_net_device("can://vcan0/5");
    ASSERT_EQ(kind_of(device.get()), Kind::Can);
    EXPECT_EQ(device->get_address(), 5);
    EXPECT_EQ(static_cast<NetDeviceCan&>(*device).get_interface_name(), "vcan0");
}

}  // namespace
}  // namespace orvanta::net_device
