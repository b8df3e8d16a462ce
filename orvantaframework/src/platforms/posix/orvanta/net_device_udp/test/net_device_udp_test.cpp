/*
 * Runs the plain and the serial UDP device over real loopback sockets. Typed tests cover what both
 * kinds share: exchange of frames, port sharing, dropped datagrams, read errors and batched
 * reading. The tests at the end cover one kind's datagram format. Most tests bind a device to a
 * port the system picks, attach a recording handler, send from a second device or a plain UdpPeer,
 * and then run an event loop or call on_event. Expected log lines are compared in full, so a
 * changed message in the device breaks tests here.
 */
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "orvanta/event_system/event_processor.h"
#include "orvanta/net_device_udp/net_device_udp.h"
#include "orvanta/net_device_udp/test/udp_peer.h"
#include "support/capture_stdout.h"
#include "orvanta/serial/test/serial_wire.h"

namespace orvanta::net_device {
namespace {

using serial_wire::frame_of;
using serial_wire::WireFrame;
using test::bound_port;
using test::capture_stdout;
using test::UdpPeer;
using Bytes = std::vector<uint8_t>;

// Five seconds, in microseconds, as the limit for one loop pass. It is generous because the tests
// put a datagram on the loopback socket before they run the loop.
constexpr long kPassLimitUs = 5000000;

// The terminating zero is not part of the payload.
Bytes text(const char* s) { return Bytes(s, s + strlen(s)); }

InetAddress loopback_address(uint16_t port) { return *InetAddress::from("127.0.0.1", port); }

// A device of kind D with its socket on the loopback address and a port the
// system chose.
template <typename D>
std::unique_ptr<D> bound_device(uint8_t address) {
    // The size fixes the numbers used below: a plain buffer holds 2048 + 3 = 2051 bytes, a serial
    // one 2 x 2048 + 3 = 4099.
    auto device = std::make_unique<D>(2048, address);
    // EXPECT is used because an ASSERT macro returns nothing and cannot stand in a function with a
    // return value.
    EXPECT_TRUE(device->create_socket(loopback_address(0)));
    return device;
}

uint16_t port_of(const NetDeviceUDP& device) { return bound_port(device.get_socket()); }

// Keeps a copy of every frame, and answers a "ping" with a "pong" on the
// device it came from.
class Node : public NetDeviceMessageHandlerI {
public:
    void on_frame(NetDevice& device, const Frame& frame) override {
        // The payload is copied, since the frame points into a receive buffer that later reads
        // overwrite.
        frames.push_back(WireFrame{frame.protocol, frame.src, frame.dst, Bytes(frame.data.begin(), frame.data.end())});
        if (frames.back().payload == text("ping")) {
            const Bytes pong = text("pong");
            // The answer goes to the frame's source with the device's own address as its source.
            // The payload needs to live just until send_raw returns, because the bytes have been
            // copied into the send buffer and sent by then.
            replies.push_back(device.send_raw(
                Frame{frame.protocol, device.get_address(), frame.src, ConstSlice<uint8_t>{pong.data(), pong.size()}}));
        }
    }
    std::vector<WireFrame> frames;
    std::vector<int> replies;
};

template <typename Done>
bool run_until(event_system::EventProcessor& loop, Done done) {
    // The condition is tested before a pass, so no pass is spent waiting once it holds. One pass
    // need not be enough, for example when a reply has to travel back, and the count keeps a
    // broken device from looping forever.
    for (int pass = 0; pass < 1000 && !done(); ++pass) {
        loop.process(kPassLimitUs);
    }
    return done();
}

// Whether a datagram still waits on the socket.
bool has_input(int fd) {
    uint8_t byte;
    // Peeking leaves the datagram for the device to read. An empty datagram gives 0 and still
    // counts as input, hence the comparison with >= 0.
    return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) >= 0;
}

template <typename D>
class UdpDevices : public testing::Test {};

using DeviceKinds = testing::Types<NetDeviceUDP, NetDeviceUDPSerial>;
// Each typed test below runs once for the plain device and once for the serial one.
TYPED_TEST_SUITE(UdpDevices, DeviceKinds);

TYPED_TEST(UdpDevices, TwoDevicesExchangeFramesThroughOneLoop) {
    auto a = bound_device<TypeParam>(1);
    auto b = bound_device<TypeParam>(2);
    a->set_destination_address(loopback_address(port_of(*b)));
    b->set_destination_address(loopback_address(port_of(*a)));
    Node node_a;
    Node node_b;
    a->set_handler(&node_a);
    b->set_handler(&node_b);
    event_system::EventProcessorAlloc<4> loop;
    loop.add_entry(a.get());
    loop.add_entry(b.get());

    const WireFrame ping{6, 1, 2, text("ping")};
    // Address 9 belongs to neither device. The frame reaches b's socket like the others, as the
    // destination is fixed, and b must filter it out.
    const WireFrame elsewhere{6, 1, 9, text("lost")};
    const WireFrame everyone{6, 1, 255, text("all")};
    ASSERT_EQ(a->send_raw(frame_of(ping)), 0);
    ASSERT_EQ(a->send_raw(frame_of(elsewhere)), 0);
    ASSERT_EQ(a->send_raw(frame_of(everyone)), 0);
    // The second condition waits for the pong, which a receives after b's handler has answered the
    // ping.
    ASSERT_TRUE(run_until(loop, [&] { return node_b.frames.size() == 2 && node_a.frames.size() == 1; }));

    EXPECT_EQ(node_b.frames, (std::vector<WireFrame>{ping, everyone}));
    // One reply with result 0 shows that just the ping was answered and that a handler may send
    // while its device is still reading.
    EXPECT_EQ(node_b.replies, std::vector<int>{0});
    EXPECT_EQ(node_a.frames, (std::vector<WireFrame>{{6, 2, 1, text("pong")}}));
    EXPECT_EQ(b->get_sender_inet_addr().to_s(), "127.0.0.1:" + std::to_string(port_of(*a)));
}

TYPED_TEST(UdpDevices, WithoutSocketOrDestinationEverySendFails) {
    const Bytes payload = {1, 2, 3};
    const Frame frame{6, 1, 2, ConstSlice<uint8_t>{payload.data(), payload.size()}};

    TypeParam unbound(2048, 1);
    EXPECT_EQ(unbound.get_socket(), -1);
    EXPECT_EQ(unbound.send_raw(frame), -1);

    auto device = bound_device<TypeParam>(1);
    // The failure has to last: a refused send must not leave state behind that lets a later one
    // through.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(device->send_raw(frame), -1);
    }
}

// Both sockets set SO_REUSEADDR and SO_REUSEPORT before binding, and the port is shared because
// neither side left them out.
TYPED_TEST(UdpDevices, TwoDevicesCanShareOnePort) {
    auto first = bound_device<TypeParam>(1);
    TypeParam second(2048, 2);
    EXPECT_TRUE(second.create_socket(loopback_address(port_of(*first))));
    EXPECT_EQ(port_of(second), port_of(*first));
}

// An exclusive device holds its port alone: it is refused a port that a
// sharing device holds, and a sharing device is refused its port, on the
// same address or the wildcard one.
TYPED_TEST(UdpDevices, AnExclusiveDeviceNeitherTakesNorGivesASharedPort) {
    // The kernel shares a port just when both sockets asked for it, so one exclusive side is
    // enough for a refusal. The last row shows that the wildcard address collides with a specific
    // one on the same port.
    const struct {
        const char* what;
        bool first_exclusive;
        bool second_exclusive;
        const char* second_host;
    } kCases[] = {
        {"exclusive after sharing", false, true, "127.0.0.1"},
        {"sharing after exclusive", true, false, "127.0.0.1"},
        {"exclusive after exclusive", true, true, "127.0.0.1"},
        {"the wildcard address after exclusive", true, false, "0.0.0.0"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        TypeParam first(2048, 1);
        first.set_exclusive(c.first_exclusive);
        ASSERT_TRUE(first.create_socket(loopback_address(0)));
        const uint16_t port = port_of(first);
        TypeParam second(2048, 2);
        second.set_exclusive(c.second_exclusive);
        // Starts as true, so a false afterwards must come from create_socket.
        bool created = true;
        const std::string out =
            capture_stdout([&] { created = second.create_socket(*InetAddress::from(c.second_host, port)); });
        EXPECT_FALSE(created);
        EXPECT_EQ(second.get_socket(), -1);
        // The serial device logs under the plain name here too, because create_socket belongs to
        // the base class and uses its name.
        EXPECT_EQ(out, "NetDeviceUDP: ERROR binding to " + std::string(c.second_host) + ":" + std::to_string(port) +
                           ": Address already in use\n");
    }
}

TYPED_TEST(UdpDevices, PortTakenWithoutSharingFailsWithALine) {
    UdpPeer holder;  // bound without SO_REUSEPORT
    TypeParam device(2048, 1);
    bool created = true;
    const std::string out = capture_stdout([&] { created = device.create_socket(loopback_address(holder.port)); });
    EXPECT_FALSE(created);
    // The descriptor made before the failed bind is closed and not kept, so the device still
    // reports no socket.
    EXPECT_EQ(device.get_socket(), -1);
    EXPECT_EQ(out, "NetDeviceUDP: ERROR binding to 127.0.0.1:" + std::to_string(holder.port) +
                       ": Address already in use\n");
}

// A datagram that does not fit the receive buffer would otherwise arrive cut
// and be taken for a whole one.
TYPED_TEST(UdpDevices, DatagramLongerThanTheBufferIsDroppedWhole) {
    const bool serial = std::is_same_v<TypeParam, NetDeviceUDPSerial>;
    // The size of one receive slot: 4099 bytes for the serial device and 2051 for the plain one.
    const size_t buffer = serial ? 2 * 2048 + 3 : 2048 + 3;
    auto device = bound_device<TypeParam>(5);
    Node node;
    device->set_handler(&node);
    event_system::EventProcessorAlloc<1> loop;
    loop.add_entry(device.get());
    UdpPeer peer;

    // The payload is chosen to nearly fill the buffer: 4099 - 3 - 20 = 4076 bytes for serial,
    // where 20 bytes are left for the framing, and 2051 - 3 = 2048 for plain.
    const WireFrame big{6, 1, 5, Bytes(buffer - 3 - (serial ? 20 : 0), 0x11)};
    Bytes datagram = serial ? serial_wire::encode(big) : Bytes{6, 1, 5};
    if (!serial) {
        datagram.insert(datagram.end(), big.payload.begin(), big.payload.end());
    }
    // Exactly one byte over the slot, the smallest datagram that has to be dropped. Its front is a
    // real message, so a device that accepted the cut datagram would deliver a frame and fail the
    // test.
    datagram.resize(buffer + 1, 0x11);
    ASSERT_TRUE(peer.send_to(port_of(*device), datagram));
    const std::string out = capture_stdout([&] { loop.process(kPassLimitUs); });
    EXPECT_TRUE(node.frames.empty());
    EXPECT_EQ(out, std::string(serial ? "NetDeviceUDPSerial" : "NetDeviceUDP") + ": ERROR: datagram of " +
                       std::to_string(buffer + 1) + " bytes from 127.0.0.1:" + std::to_string(peer.port) +
                       " dropped, buffer holds " + std::to_string(buffer) + "\n");

    // A good datagram afterwards shows that the drop left no state that blocks the next read.
    const WireFrame small{6, 1, 5, {0x01, 0x02}};
    ASSERT_TRUE(peer.send_to(port_of(*device), serial ? serial_wire::encode(small) : Bytes{6, 1, 5, 0x01, 0x02}));
    ASSERT_TRUE(run_until(loop, [&] { return !node.frames.empty(); }));
    EXPECT_EQ(node.frames.back(), small);
}

// A refused datagram comes back as an ICMP error, which a socket asking for
// errors (IP_RECVERR) reports on its next read.
TYPED_TEST(UdpDevices, ReceiveErrorGivesOneLineAndTheDeviceGoesOn) {
    const bool serial = std::is_same_v<TypeParam, NetDeviceUDPSerial>;
    auto device = bound_device<TypeParam>(5);
    const int on = 1;
    ASSERT_EQ(setsockopt(device->get_socket(), IPPROTO_IP, IP_RECVERR, &on, sizeof(on)), 0);
    // The peer is destroyed at the end of the block while its port number is kept, which gives a
    // port that nobody listens on.
    uint16_t closed_port = 0;
    {
        UdpPeer gone;
        closed_port = gone.port;
    }
    device->set_destination_address(loopback_address(closed_port));
    Node node;
    device->set_handler(&node);
    event_system::EventProcessorAlloc<1> loop;
    loop.add_entry(device.get());

    const Bytes payload = {1};
    // The send itself succeeds, since the refusal comes back later. The pending error then makes
    // the socket readable, and the next receive fails with ECONNREFUSED.
    ASSERT_EQ(device->send_raw(Frame{6, 5, 1, ConstSlice<uint8_t>{payload.data(), payload.size()}}), 0);
    const std::string out = capture_stdout([&] { loop.process(kPassLimitUs); });
    // The two kinds word their line differently: the serial one has an extra "ERROR: " in front.
    EXPECT_EQ(out, std::string(serial ? "NetDeviceUDPSerial: ERROR: " : "NetDeviceUDP: ") + "read failed with error: " +
                       strerror(ECONNREFUSED) + "\n");

    UdpPeer peer;
    const WireFrame after{6, 1, 5, {0x07}};
    ASSERT_TRUE(peer.send_to(port_of(*device), serial ? serial_wire::encode(after) : Bytes{6, 1, 5, 0x07}));
    // The error is used up by the failed read, so the same socket goes on receiving without being
    // made again.
    ASSERT_TRUE(run_until(loop, [&] { return !node.frames.empty(); }));
    EXPECT_EQ(node.frames, std::vector<WireFrame>{after});
}

// The frame and who sent it, as the handler sees them while the frame is
// handed on.
class SenderLog : public NetDeviceMessageHandlerI {
public:
    void on_frame(NetDevice& device, const Frame& frame) override {
        frames.push_back(WireFrame{frame.protocol, frame.src, frame.dst, Bytes(frame.data.begin(), frame.data.end())});
        // The sender is read inside the handler because the device keeps just the latest one,
        // which the next datagram may replace. The cast holds as long as this handler is attached
        // to UDP devices alone.
        senders.push_back(static_cast<NetDeviceUDP&>(device).get_sender_inet_addr().port);
    }
    std::vector<WireFrame> frames;
    std::vector<uint16_t> senders;
};

// Datagrams that wait together are read in batches at one readable event;
// every frame still comes out alone, in order, with its own sender, and a
// datagram that is dropped or carries no frame is skipped where it stands.
TYPED_TEST(UdpDevices, WaitingDatagramsAreReadAtOneEventInOrder) {
    const bool serial = std::is_same_v<TypeParam, NetDeviceUDPSerial>;
    const size_t buffer = serial ? 2 * 2048 + 3 : 2048 + 3;
    auto device = bound_device<TypeParam>(5);
    SenderLog log;
    device->set_handler(&log);
    event_system::EventProcessorAlloc<1> loop;
    loop.add_entry(device.get());
    UdpPeer first;
    UdpPeer second;
    // Builds what the device under test expects on the wire: the serial framing, or the three
    // header bytes followed by the payload.
    const auto datagram_of = [&](const WireFrame& f) {
        if (serial) {
            return serial_wire::encode(f);
        }
        Bytes d{f.protocol, f.src, f.dst};
        d.insert(d.end(), f.payload.begin(), f.payload.end());
        return d;
    };

    // That is 2 x 8 + 3 = 19 datagrams: two full batches and a short one that ends the drain.
    const size_t count = 2 * NetDeviceUDP::RECEIVE_BATCH + 3;
    std::vector<WireFrame> want;
    std::vector<uint16_t> want_senders;
    for (size_t i = 0; i < count; ++i) {
        // Datagrams 0, 3, 6 and so on come from the second peer, so the sender changes back and
        // forth within a batch and a stale remembered address would show.
        const UdpPeer& peer = i % 3 == 0 ? second : first;
        // Too long by one byte, in the middle of the first batch. As 4 % 3 is 1 it comes from the
        // first peer, which is the port expected in the log line.
        if (i == 4) {
            ASSERT_TRUE(peer.send_to(port_of(*device), Bytes(buffer + 1, 0x11)));
            continue;
        }
        // An empty datagram in the second batch. It is received with length 0 and skipped, and
        // must not be mistaken for the end of the input.
        if (i == 9) {
            ASSERT_TRUE(peer.send_to(port_of(*device), {}));
            continue;
        }
        // The length grows with i, from 1 to 19 bytes, and the source and content carry i, so a
        // mixed-up slot or a length left over from another datagram shows in the comparison.
        const WireFrame f{6, static_cast<uint8_t>(i), 5, Bytes(1 + i, static_cast<uint8_t>(i))};
        ASSERT_TRUE(peer.send_to(port_of(*device), datagram_of(f)));
        want.push_back(f);
        want_senders.push_back(peer.port);
    }
    // A single pass must deliver all 17 good frames; there is no retry loop here on purpose.
    const std::string out = capture_stdout([&] { loop.process(kPassLimitUs); });
    EXPECT_EQ(log.frames, want);
    EXPECT_EQ(log.senders, want_senders);
    EXPECT_FALSE(has_input(device->get_socket()));
    EXPECT_EQ(out, std::string(serial ? "NetDeviceUDPSerial" : "NetDeviceUDP") + ": ERROR: datagram of " +
                       std::to_string(buffer + 1) + " bytes from 127.0.0.1:" + std::to_string(first.port) +
                       " dropped, buffer holds " + std::to_string(buffer) + "\n");
}

// A flooded socket gives the loop back after a bounded number of batches;
// the rest waits for the next event.
TEST(NetDeviceUDP, OneEventReadsABoundedNumberOfBatches) {
    auto device = bound_device<NetDeviceUDP>(5);
    Node node;
    device->set_handler(&node);
    // Asks for one MiB, so that the kernel does not drop part of the 69 datagrams queued before
    // the first read.
    const int size = 1 << 20;
    ASSERT_EQ(setsockopt(device->get_socket(), SOL_SOCKET, SO_RCVBUF, &size, sizeof(size)), 0);
    UdpPeer peer;
    // 8 datagrams times 8 batches, so one event reads at most 64.
    const size_t bound = NetDeviceUDP::RECEIVE_BATCH * NetDeviceUDP::BATCHES_PER_EVENT;
    for (size_t i = 0; i < bound + 5; ++i) {
        ASSERT_TRUE(peer.send_to(port_of(*device), {6, 1, 5, static_cast<uint8_t>(i)}));
    }
    // The event is raised by hand, which keeps the count exact: the loop could otherwise call the
    // device again. The first event leaves 5 of the 69 datagrams on the socket, and the second
    // takes them.
    device->on_event(EVENT_READABLE);
    ASSERT_EQ(node.frames.size(), bound);
    EXPECT_TRUE(has_input(device->get_socket()));
    device->on_event(EVENT_READABLE);
    ASSERT_EQ(node.frames.size(), bound + 5);
    for (size_t i = 0; i < node.frames.size(); ++i) {
        // The payload is the index, at most 68, so it fits a byte; order across the two events is
        // checked as well.
        EXPECT_EQ(node.frames[i].payload, Bytes{static_cast<uint8_t>(i)});
    }
}

// A handler that loses the socket while a batch is handed on (here a new
// socket that cannot bind) ends the drain quietly: the batch already read
// still comes out, and no further read is tried on the closed socket.
TEST(NetDeviceUDP, HandlerClosingTheSocketEndsTheDrain) {
    auto device = bound_device<NetDeviceUDP>(5);
    UdpPeer holder;  // bound without SO_REUSEPORT
    Node node;
    struct Rebind : NetDeviceMessageHandlerI {
        void on_frame(NetDevice& d, const Frame& frame) override {
            inner->on_frame(d, frame);
            // The inner handler has stored the frame already, so the size is 1 during the first
            // frame and the socket is replaced once. create_socket closes the old socket before it
            // tries the port that the holder occupies, so the device ends up with none.
            if (inner->frames.size() == 1) {
                static_cast<NetDeviceUDP&>(d).create_socket(loopback_address(port));
            }
        }
        Node* inner;
        uint16_t port;
    } rebind;
    rebind.inner = &node;
    rebind.port = holder.port;
    device->set_handler(&rebind);
    UdpPeer peer;
    // Ten datagrams: eight make up the batch already in memory, and the other two are lost with
    // the closed socket.
    for (size_t i = 0; i < NetDeviceUDP::RECEIVE_BATCH + 2; ++i) {
        ASSERT_TRUE(peer.send_to(port_of(*device), {6, 1, 5, static_cast<uint8_t>(i)}));
    }
    const std::string out = capture_stdout([&] { device->on_event(EVENT_READABLE); });
    EXPECT_EQ(device->get_socket(), -1);
    EXPECT_EQ(node.frames.size(), NetDeviceUDP::RECEIVE_BATCH);
    // The bind line must be the whole output. A read tried on descriptor -1 would have added a
    // "read failed" line.
    EXPECT_EQ(out, "NetDeviceUDP: ERROR binding to 127.0.0.1:" + std::to_string(holder.port) +
                       ": Address already in use\n");
}

// The raw bytes of one datagram and whether the handler should see a frame from it.
struct DatagramCase {
    const char* name;
    Bytes datagram;
    bool delivered;
};

// Hand-built datagrams to a device with own address 5.
const DatagramCase kDatagrams[] = {
    {"empty", {}, false},
    {"one byte", {6}, false},
    {"two bytes", {6, 1}, false},
    {"header alone", {6, 1, 5}, false},
    {"one payload byte", {6, 1, 5, 0xAA}, true},
    {"broadcast", {9, 3, 255, 0x42, 0x55, 0x00}, true},
    {"for another node", {9, 3, 7, 0x01}, false},
    {"source is taken as sent", {10, 200, 5, 0x01, 0x02}, true},
};

TEST(NetDeviceUDP, DatagramsFromAPlainSocket) {
    auto device = bound_device<NetDeviceUDP>(5);
    Node node;
    device->set_handler(&node);
    event_system::EventProcessorAlloc<1> loop;
    loop.add_entry(device.get());
    UdpPeer peer;

    for (const auto& c : kDatagrams) {
        SCOPED_TRACE(c.name);
        // The node is shared by all rows, so frames from an earlier row must not count for this
        // one.
        node.frames.clear();
        ASSERT_TRUE(peer.send_to(port_of(*device), c.datagram));
        loop.process(kPassLimitUs);  // one readable event reads one datagram
        EXPECT_FALSE(has_input(device->get_socket()));
        if (c.delivered) {
            const WireFrame want{c.datagram[0], c.datagram[1], c.datagram[2],
                                 Bytes(c.datagram.begin() + 3, c.datagram.end())};
            EXPECT_EQ(node.frames, std::vector<WireFrame>{want});
        } else {
            EXPECT_TRUE(node.frames.empty());
        }
        // The sender is recorded before the content is judged, so it is known even for datagrams
        // that give no frame, such as the empty one in the first row.
        EXPECT_EQ(device->get_sender_inet_addr().to_s(), "127.0.0.1:" + std::to_string(peer.port));
    }
}

TEST(NetDeviceUDP, SentDatagramIsTheHeaderAsGivenAndThePayload) {
    auto device = bound_device<NetDeviceUDP>(5);
    UdpPeer peer;
    device->set_destination_address(loopback_address(peer.port));

    Bytes payload(2048);
    for (size_t i = 0; i < payload.size(); ++i) {
        // Since 13 is odd, the low byte runs through all 256 values before it repeats (i = 20
        // gives 260, stored as 4), so shifted or missing bytes would be noticed.
        payload[i] = static_cast<uint8_t>(i * 13);
    }
    // The source is the frame's, not the device's own address.
    ASSERT_EQ(device->send_raw(Frame{6, 77, 3, ConstSlice<uint8_t>{payload.data(), payload.size()}}), 0);
    uint16_t from = 0;
    const auto got = peer.receive(5000, &from);
    ASSERT_TRUE(got.has_value());
    // 3 header bytes and 2048 of payload, the largest datagram this device sends.
    ASSERT_EQ(got->size(), 2051u);
    EXPECT_EQ((*got)[0], 6);
    EXPECT_EQ((*got)[1], 77);
    EXPECT_EQ((*got)[2], 3);
    EXPECT_EQ(Bytes(got->begin() + 3, got->end()), payload);
    EXPECT_EQ(from, port_of(*device));

    // One byte more than the buffer size. send_raw refuses it before calling sendto, so the peer
    // must find nothing waiting, not a shortened datagram.
    payload.push_back(0);
    EXPECT_EQ(device->send_raw(Frame{6, 77, 3, ConstSlice<uint8_t>{payload.data(), payload.size()}}), -1);
    EXPECT_FALSE(peer.receive(0).has_value());
}

TEST(NetDeviceUDPSerial, DatagramWithTwoMessagesGivesTwoFrames) {
    auto device = bound_device<NetDeviceUDPSerial>(5);
    Node node;
    device->set_handler(&node);
    event_system::EventProcessorAlloc<1> loop;
    loop.add_entry(device.get());
    UdpPeer peer;

    const WireFrame a{6, 1, 5, {0x42, 0x55}};
    const WireFrame b{9, 2, 255, Bytes(1500, 0x42)};
    Bytes datagram = serial_wire::encode(a);
    const Bytes second = serial_wire::encode(b);
    datagram.insert(datagram.end(), second.begin(), second.end());
    ASSERT_TRUE(peer.send_to(port_of(*device), datagram));
    // One pass reads one datagram, and the decoder calls on_frame twice while it works through it,
    // so both frames share one sender.
    loop.process(kPassLimitUs);
    EXPECT_EQ(node.frames, (std::vector<WireFrame>{a, b}));
    EXPECT_EQ(device->get_sender_inet_addr().to_s(), "127.0.0.1:" + std::to_string(peer.port));

    node.frames.clear();
    Bytes damaged = serial_wire::encode({6, 1, 5, {0x10, 0x20}});
    // Flips one bit near the end of the message. The receiver must notice it by the checksum,
    // deliver nothing and count one mismatch.
    damaged[damaged.size() - 2] ^= 0x01;
    ASSERT_TRUE(peer.send_to(port_of(*device), damaged));
    loop.process(kPassLimitUs);
    EXPECT_TRUE(node.frames.empty());
    EXPECT_EQ(device->get_error_stats().crc_not_match, 1u);

    // Decoding goes on with the next datagram.
    ASSERT_TRUE(peer.send_to(port_of(*device), serial_wire::encode(a)));
    loop.process(kPassLimitUs);
    EXPECT_EQ(node.frames, std::vector<WireFrame>{a});
}

TEST(NetDeviceUDPSerial, SentDatagramIsOneFramedMessage) {
    auto device = bound_device<NetDeviceUDPSerial>(5);
    UdpPeer peer;
    device->set_destination_address(loopback_address(peer.port));

    const WireFrame f{6, 77, 3, Bytes(2040, 0x55)};  // the largest a peer of this size takes
    ASSERT_EQ(device->send_raw(frame_of(f)), 0);
    const auto got = peer.receive();
    ASSERT_TRUE(got.has_value());
    // Decoding the whole datagram must give exactly this one frame, which also shows that the
    // source 77 went out as given and was not replaced by the device's address 5.
    EXPECT_EQ(serial_wire::decode_stream(*got), std::vector<WireFrame>{f});

    // The send buffer holds 4099 bytes, so 4096 of payload leave 3 for the framing, fewer than the
    // four bytes of a CRC-32 alone.
    const WireFrame too_big{6, 5, 3, Bytes(4096, 0x42)};
    int result = 0;
    const std::string out = capture_stdout([&] { result = device->send_raw(frame_of(too_big)); });
    EXPECT_EQ(result, -1);
    EXPECT_EQ(out, "NetDeviceUDPSerial: ERROR: encoding frame, payload_size=4096, buffer+size=4099\n");
    // The overflow is counted as well as logged, and the refused frame must not reach the peer
    // even in part.
    EXPECT_EQ(device->get_error_stats().encode_buffer_overflow, 1u);
    EXPECT_FALSE(peer.receive(0).has_value());
}

}  // namespace
}  // namespace orvanta::net_device
