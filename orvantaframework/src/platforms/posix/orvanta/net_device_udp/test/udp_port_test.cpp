/*
 * Runs UDPPort over real loopback sockets, with UdpPeer objects as the far end. The tests check
 * which address a write goes to, how short address texts resolve, what a failed open prints and
 * returns, and that the serial device can exchange framed messages through the port. Sockets are
 * bound to port 0 and the number the kernel chose is read back, so no fixed port has to be free.
 */
#include <cstdint>
#include <string>
#include <vector>

#include <netdb.h>
#include <poll.h>

#include <gtest/gtest.h>

#include "orvanta/event_system/event_processor.h"
#include "orvanta/net_device_udp/test/udp_peer.h"
#include "orvanta/net_device_udp/udp_port.h"
#include "orvanta/serial/net_device_serial.h"
#include "support/capture_stdout.h"
#include "orvanta/serial/test/serial_wire.h"

namespace orvanta::drivers {
namespace {

using serial_wire::WireFrame;
using test::bound_port;
using test::capture_stdout;
using test::UdpPeer;
using Bytes = std::vector<uint8_t>;

std::string loopback_text(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// Needed between a peer's send and a read on the port: the port is non-blocking, so a read that
// came too early would return 0 and look like silence.
bool wait_readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 5000) > 0;
}

TEST(UDPPort, WritesToTheRemoteAndAnswersTheLastSender) {
    UdpPeer first;
    UdpPeer second;
    UDPPort port;
    ASSERT_EQ(port.open("127.0.0.1:0", loopback_text(first.port).c_str()), 0);
    ASSERT_TRUE(port.is_open());
    // The number comes from the socket, because local_address() still holds the requested port 0
    // after the bind.
    const uint16_t own = bound_port(port.get_fd());

    const Bytes hello = {1, 2, 3};
    EXPECT_EQ(port.write(hello.data(), hello.size()), 3);
    uint16_t from = 0;
    EXPECT_EQ(first.receive(5000, &from), hello);
    EXPECT_EQ(from, own);

    uint8_t buf[64];
    EXPECT_EQ(port.read(buf, sizeof(buf)), 0) << "nothing waiting";

    const Bytes question = {9, 8};
    ASSERT_TRUE(second.send_to(own, question));
    ASSERT_TRUE(wait_readable(port.get_fd()));
    // This read also makes `second` the remote address, which is why the next write reaches it and
    // not the address given to open().
    ASSERT_EQ(port.read(buf, sizeof(buf)), 2);
    EXPECT_EQ(Bytes(buf, buf + 2), question);

    const Bytes answer = {7};
    EXPECT_EQ(port.write(answer.data(), answer.size()), 1);
    EXPECT_EQ(second.receive(), answer);
    // The earlier hello was already taken from `first`, so anything found here would be a
    // misdirected answer; a wait of 0 only polls.
    EXPECT_FALSE(first.receive(0).has_value());

    port.close();
    EXPECT_FALSE(port.is_open());
    EXPECT_EQ(port.get_fd(), -1);
    // A closed port gives -1, which callers can tell from the 0 of an open port that would block.
    EXPECT_EQ(port.write(answer.data(), answer.size()), -1);
    EXPECT_EQ(port.read(buf, sizeof(buf)), -1);
}

TEST(UDPPort, PortAloneMeansTheLoopbackAddress) {
    UdpPeer peer;
    UDPPort port;
    ASSERT_EQ(port.open("0", std::to_string(peer.port).c_str()), 0);
    EXPECT_EQ(port.local_address().sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(port.remote_address().sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(ntohs(port.remote_address().sin_port), peer.port);
    const Bytes hello = {0x42};
    EXPECT_EQ(port.write(hello.data(), hello.size()), 1);
    EXPECT_EQ(peer.receive(), hello);
}

struct OpenFailureCase {
    std::string local;
    std::string line;
};

TEST(UDPPort, OpenFailuresGiveOneLineAndAClosedPort) {
    // One character over MAX_HOST_LEN (63), so the length check rejects it before any lookup.
    const std::string long_host(64, 'a');
    const OpenFailureCase cases[] = {
        {"127.0.0.1:no-such-service-orvanta",
         std::string("UDPPort: ERROR: getaddrinfo for 127.0.0.1:no-such-service-orvanta: ") + gai_strerror(EAI_SERVICE) +
             "\n"},
        {long_host + ":7000",
         "UDPPort: ERROR: host part of \"" + long_host + ":7000\" is longer than 63 characters\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.local);
        UDPPort port;
        int result = 0;
        // The valid remote is never resolved, since open() stops at the failed local text; that
        // keeps the output to one line.
        const std::string out = capture_stdout([&] { result = port.open(c.local.c_str(), "127.0.0.1:9"); });
        EXPECT_EQ(result, -1);
        EXPECT_EQ(out, c.line);
        EXPECT_FALSE(port.is_open());
    }
}

class Recorder : public net_device::NetDeviceMessageHandlerI {
public:
    void on_frame(net_device::NetDevice&, const net_device::Frame& frame) override {
        // The payload is copied because the frame only refers to bytes held elsewhere, while the
        // test compares it after the loop has returned.
        frames.push_back(WireFrame{frame.protocol, frame.src, frame.dst, Bytes(frame.data.begin(), frame.data.end())});
    }
    std::vector<WireFrame> frames;
};

// The serial device runs over any byte port: here, framed messages in UDP
// datagrams through a UDPPort.
TEST(UDPPort, CarriesTheSerialDevice) {
    UdpPeer peer;
    UDPPort port;
    ASSERT_EQ(port.open("127.0.0.1:0", loopback_text(peer.port).c_str()), 0);
    // Declared after the port, so it is destroyed first; the device keeps a reference to the port.
    net_device::NetDeviceSerialAlloc<2048, 2048> device(port, 5);
    Recorder rx;
    device.set_handler(&rx);
    event_system::EventProcessorAlloc<1> loop;
    loop.add_entry(&device);

    // Protocol 6 from address 1 to address 5, the device's own address, so the decoded message is
    // delivered to the handler.
    const WireFrame in{6, 1, 5, {0x42, 0x55, 0x00}};
    ASSERT_TRUE(peer.send_to(bound_port(port.get_fd()), serial_wire::encode(in)));
    loop.process(5000000);
    EXPECT_EQ(rx.frames, std::vector<WireFrame>{in});

    const WireFrame out{6, 5, 1, {0x10}};
    const Bytes payload = out.payload;
    // send_raw() offers the encoded bytes to the port at once, so the peer can receive them
    // without another turn of the loop.
    ASSERT_EQ(device.send_raw(net_device::Frame{6, 5, 1, ConstSlice<uint8_t>{payload.data(), payload.size()}}), 0);
    const auto got = peer.receive();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(serial_wire::decode_stream(*got), std::vector<WireFrame>{out});
}

}  // namespace
}  // namespace orvanta::drivers
