// A whole node on loopback: the ORNet bridge on a factory-made UDP device,
// the parameters and configuration handlers, and the companions manager with
// the firmware configurator companion on an in-process companion bus, all
// configured from ornet.txt and serial.txt in a temporary directory. The
// ground server is played by the test on a UDP socket of its own, sealing
// and opening packets with OpenSSL; the node configurator (node 6) by a
// guarantor behind the companion bus.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include "orvanta/companions/companions_manager.h"
#include "orvanta/event_system/event_processor.h"
#include "orvanta/framework_topics/framework_topics.h"
#include "orvanta/guarantor/test/guarantor_test_util.h"
#include "orvanta/net_device/net_device_local.h"
#include "orvanta/net_device_factory/net_device_factory.h"
#include "orvanta/net_device_udp/net_device_udp.h"
#include "orvanta/node_config/firmware_config_handler.h"
#include "orvanta/node_config/firmware_configurator_companion.h"
#include "orvanta/node_config/test/node_config_wire.h"
#include "orvanta/ornet/ornet_bridge.h"
#include "orvanta/ornet/test/ground_peer/openssl_peer.h"
#include "orvanta/remote_parameters/parameters_handler.h"
#include "orvanta/tasks/tasks.h"
#include "orvanta/topics/subscription.h"

namespace orvanta {
namespace {

using ground_peer::Bytes;
using ground_peer::Key;
using guarantor::test::read_record;
using guarantor::test::Record;
// As used below, the arguments are the sequence number, the type (0 data, 1 request, with 2
// marking a response), the message id and the payload.
constexpr auto& guarantor_record = guarantor::test::record;

constexpr uint32_t kNode = 0x0A0B0C0D;
constexpr uint32_t kUtm = 0x00C0FFEE;
// The ground's own copy of the KEY line in kOrnetFile. A change to one of them alone makes every
// sealed exchange fail.
constexpr Key kKey = {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
// Must match the "/5" at the end of the device URL in SetUp().
constexpr uint8_t kDeviceAddress = 5;
constexpr uint8_t kGroundFrameAddress = 200;
constexpr uint8_t kOrnetFrameProtocol = 10;
constexpr uint8_t kGuarantorProtocol = 5;
constexpr size_t kLinkSlots = 32;
constexpr int kWaitMs = 5000;

// The comment line checks that the loader skips such lines. Port 7001 is not where the ground
// listens, since the device URL carries the real port; it only has to come back in the
// device_config.
const char* const kOrnetFile =
    "# written by the configurator\n"
    "ADDR 0A0B0C0D\n"
    "KEY 1032547698BADCFE0123456789ABCDEF\n"
    "UTM_ADDR 00C0FFEE\n"
    "UTM_INET_ADDR 127.0.0.1\n"
    "UTM_INET_PORT 7001\n";

// Both fields are 16 bits, low byte first: a count of 300 is 0x012C and goes out as 2C 01.
Bytes parameter_request(uint16_t offs, uint16_t count) {
    return Bytes{static_cast<uint8_t>(offs), static_cast<uint8_t>(offs >> 8), static_cast<uint8_t>(count),
                 static_cast<uint8_t>(count >> 8)};
}

// The ground server: a UDP socket on loopback that exchanges frames
// (protocol, src, dst, packet) with the node.
class GroundPeer {
public:
    // Port 0 lets the system choose a free port, which is then read back. If the socket or the
    // bind fails, port stays 0, and SetUp() stops on that.
    GroundPeer() {
        _fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        local.sin_port = 0;
        if (_fd < 0 || ::bind(_fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
            return;
        }
        socklen_t len = sizeof(local);
        ::getsockname(_fd, reinterpret_cast<sockaddr*>(&local), &len);
        port = ntohs(local.sin_port);
    }
    ~GroundPeer() {
        if (_fd >= 0) {
            ::close(_fd);
        }
    }

    // Has to run before the first send_packet(), which takes its destination from here. The node's
    // port is known only once its device is bound.
    void set_node_port(uint16_t node_port) {
        _node.sin_family = AF_INET;
        _node.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        _node.sin_port = htons(node_port);
    }

    bool send_packet(const Bytes& packet) {
        Bytes datagram{kOrnetFrameProtocol, kGroundFrameAddress, kDeviceAddress};
        datagram.insert(datagram.end(), packet.begin(), packet.end());
        return ::sendto(_fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&_node),
                        sizeof(_node)) == static_cast<ssize_t>(datagram.size());
    }

    // The next datagram's frame payload, if one is waiting or comes within
    // the wait.
    std::optional<Bytes> receive(int wait_ms) {
        pollfd p{_fd, POLLIN, 0};
        if (::poll(&p, 1, wait_ms) != 1) {
            return std::nullopt;
        }
        uint8_t buffer[2048];
        const ssize_t n = ::recv(_fd, buffer, sizeof(buffer), 0);
        // A short datagram, a failed read and a foreign protocol all look like a timeout to the
        // caller, but the datagram has been consumed.
        if (n < 3 || buffer[0] != kOrnetFrameProtocol) {
            return std::nullopt;
        }
        return Bytes(buffer + 3, buffer + n);
    }

    uint16_t port = 0;

private:
    int _fd = -1;
    sockaddr_in _node{};
};

// The names in a parameter_update's list: type, name length and name, value
// length and value, one after another.
std::vector<std::string> parameter_names(const Bytes& payload) {
    std::vector<std::string> names;
    if (payload.size() < 8) {
        return names;
    }
    // The list length sits at offset 4, after the two 16-bit fields, and the list itself starts at
    // offset 8.
    const uint32_t len = ground_peer::get_u32(payload.data() + 4);
    size_t at = 8;
    const size_t end = 8 + len;
    // An entry needs at least 5 bytes, one for the type and four for the name length. A list said
    // to be longer than the payload yields no names.
    while (at + 5 <= end && end <= payload.size()) {
        const uint32_t name_len = ground_peer::get_u32(payload.data() + at + 1);
        const size_t name_at = at + 5;
        if (name_at + name_len + 4 > end) {
            break;
        }
        names.emplace_back(reinterpret_cast<const char*>(payload.data() + name_at), name_len);
        const uint32_t value_len = ground_peer::get_u32(payload.data() + name_at + name_len);
        // The value is skipped unread, and a length that runs past the end stops the loop at its
        // condition. For CFG_RESET with its 4-byte value, the step is 1 + 4 + 9 + 4 + 4 = 22
        // bytes.
        at = name_at + name_len + 4 + value_len;
    }
    return names;
}

class NodeAcceptanceTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::write_file(dir.file("ornet.txt"), kOrnetFile);
        test::write_file(dir.file("serial.txt"), "MODEL station\nSERIAL NB-0001\n");
        ASSERT_NE(ground.port, 0);

        device = factory.make_net_device("udp://127.0.0.1:0:127.0.0.1:" + std::to_string(ground.port) + "/5");
        ASSERT_NE(device, nullptr);
        ASSERT_EQ(device->get_address(), kDeviceAddress);
        // The device was made with local port 0, so its real port has to be asked from the socket,
        // which only the UDP type gives access to.
        auto* udp = dynamic_cast<net_device::NetDeviceUDP*>(device.get());
        ASSERT_NE(udp, nullptr);
        sockaddr_in bound{};
        socklen_t len = sizeof(bound);
        ASSERT_EQ(::getsockname(udp->get_socket(), reinterpret_cast<sockaddr*>(&bound), &len), 0);
        ASSERT_NE(ntohs(bound.sin_port), 0);
        ground.set_node_port(ntohs(bound.sin_port));

        // The handlers below are built on the bridge. They are declared after it, so they are
        // destroyed before it.
        bridge = std::make_unique<ORNetBridge>();
        ASSERT_TRUE(bridge->add_device({device.get(), 1}));
        device->set_handler(bridge.get());
        parameters_handler = std::make_unique<ornet::ParametersHandler>(*bridge);
        config_handler = std::make_unique<ornet::FirmwareConfigHandler>(*bridge);

        ASSERT_TRUE(firmware_configurator::load_serial(dir.file("serial.txt"), serial));
        // No topic is passed to the companion, the bridge or the configuration handler, so they
        // meet on the default ones. That is how the configuration loaded here reaches the bridge.
        companion = std::make_unique<firmware_configurator::FirmwareConfiguratorCompanion>(ornet_path.c_str());
        companion->set_serial(serial);
        link.end_a().set_handler(&manager);
        ASSERT_TRUE(manager.add_companion(*companion));
        bus = std::make_unique<test::PeerBus>(link.end_b(), configurator_now);

        loop.add_entry(device.get());
        loop.add_entry(&link.end_a());
        loop.add_entry(&link.end_b());
    }

    // One turn of the node's main loop, waiting at most `limit_us` for input.
    void turn(long limit_us = 0) {
        loop.process(limit_us);
        // Read after the wait in process(), so both updates work with the current time and not
        // with one up to limit_us old.
        const long now = time_us();
        configurator_now = now;
        manager.update(now);
        bridge->update(now);
        bridge->get_guarantor().update();
    }

    // Runs the node until the ground has a frame, at most kWaitMs.
    std::optional<Bytes> ground_receives() {
        // Up to 500 turns of at most 10 ms each. A turn ends early when input arrives, so the
        // whole wait can be shorter than kWaitMs. The ground's socket is polled without waiting,
        // since the turn has already waited.
        for (int i = 0; i < kWaitMs / 10; ++i) {
            turn(10000);
            if (auto packet = ground.receive(0)) {
                return packet;
            }
        }
        return std::nullopt;
    }

    // The next record from the node that is a response, opened with the key.
    std::optional<Record> next_response() {
        // The node also sends records that are not responses. They are passed over, but each must
        // still open with the key and carry the right addresses, and 16 packets without a response
        // end the search.
        for (int i = 0; i < 16; ++i) {
            const auto packet = ground_receives();
            if (!packet) {
                return std::nullopt;
            }
            const auto opened = ground_peer::peer_open(kKey, *packet);
            EXPECT_TRUE(opened.has_value()) << "every packet of a configured node is sealed with its key";
            if (!opened) {
                return std::nullopt;
            }
            EXPECT_EQ((*opened).flag, 1);
            EXPECT_EQ((*opened).src, kNode);
            EXPECT_EQ((*opened).dst, kUtm);
            EXPECT_EQ((*opened).protocol, kGuarantorProtocol);
            auto record = read_record((*opened).payload);
            if (record && record->type == 2) {
                return record;
            }
        }
        return std::nullopt;
    }

    // Addressed from the ground to the node; next_response() expects the two addresses the other
    // way round.
    Bytes sealed(const Bytes& record) { return ground_peer::peer_seal(kKey, kUtm, kNode, kGuarantorProtocol, record); }

    test::ConfigDir dir;
    std::string ornet_path = dir.file("ornet.txt");
    char serial[firmware_configurator::SERIAL_SIZE] = {};
    GroundPeer ground;
    net_device::NetDeviceFactory factory;
    std::unique_ptr<net_device::NetDevice> device;
    std::unique_ptr<ORNetBridge> bridge;
    std::unique_ptr<ornet::ParametersHandler> parameters_handler;
    std::unique_ptr<ornet::FirmwareConfigHandler> config_handler;
    net_device::LocalP2PLink<kLinkSlots> link{1, 0};
    CompanionsManagerAlloc<8, 24, 128> manager{link.end_a()};
    std::unique_ptr<firmware_configurator::FirmwareConfiguratorCompanion> companion;
    // Set in every turn() and handed to bus as its clock, so it is declared before bus.
    int64_t configurator_now = 0;
    std::unique_ptr<test::PeerBus> bus;
    event_system::EventProcessorAlloc<4> loop;
};

TEST_F(NodeAcceptanceTest, TheGroundReadsParametersWithTheFileKeyAndTheNodeFollowsItsHeartbeat) {
    // Covers the whole test, so the search for the key at the end sees everything printed on
    // stdout.
    testing::internal::CaptureStdout();
    turn();
    turn();
    ASSERT_EQ(companion->get_state(), firmware_configurator::FirmwareConfiguratorCompanion::STATE_CONFIGURED);
    ASSERT_TRUE(bridge->is_configured());
    EXPECT_EQ(bridge->get_address(), kNode);

    // An encrypted listing request from the ground is answered under the key.
    ASSERT_TRUE(ground.send_packet(sealed(guarantor_record(0, 1, 16, parameter_request(0, 300)))));
    auto response = next_response();
    ASSERT_TRUE(response.has_value());
    // A response repeats the sequence number of its request, which is how the test tells below
    // which request was answered.
    EXPECT_EQ(response->seq, 0u);
    EXPECT_EQ(response->id, 18) << "parameter_update";
    ASSERT_GE(response->payload.size(), 8u);
    // The first four bytes read as one number, low byte first: offs in the lower 16 bits,
    // total_count in the upper 16.
    EXPECT_EQ(ground_peer::get_u32(response->payload.data()) & 0xFFFF, 0u) << "offs";
    EXPECT_EQ(ground_peer::get_u32(response->payload.data()) >> 16, parameter_list()->size()) << "total_count";
    const std::vector<std::string> names = parameter_names(response->payload);
    EXPECT_NE(std::find(names.begin(), names.end(), "CFG_RESET"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "UTC_TIME_FROM_UTM"), names.end());

    // The same request in plain gets no answer: the next answer the ground
    // sees is the one to the sealed request sent after it.
    ASSERT_TRUE(ground.send_packet(ground_peer::peer_plain(kUtm, kNode, kGuarantorProtocol,
                                                           guarantor_record(1, 1, 16, parameter_request(0, 300)))));
    ASSERT_TRUE(ground.send_packet(sealed(guarantor_record(2, 1, 16, parameter_request(0, 1)))));
    response = next_response();
    ASSERT_TRUE(response.has_value());
    // An answer to the plain request would carry 1 and would arrive first.
    EXPECT_EQ(response->seq, 2u);

    // A heartbeat from the ground server's address makes it online, and node 6
    // hears of it.
    Subscription<Topic<msgs::autopilot::utm_status, 1, 0>> utm_status(topics::utm_status());
    // The subscription is made before the heartbeat leaves, so the status it causes cannot be
    // missed.
    ASSERT_TRUE(ground.send_packet(sealed(guarantor_record(1, 0, 1, Bytes{1, 2, 3, 4, 5, 6, 7, 8}))));
    bool online = false;
    for (int i = 0; i < kWaitMs / 10 && !online; ++i) {
        turn(10000);
        msgs::autopilot::utm_status status;
        // A turn may publish more than one status, so the topic is drained and only an online one
        // counts.
        while (utm_status.update(status)) {
            if (status.online == 1) {
                online = true;
                EXPECT_EQ(status.ornet_addr, kUtm);
                // The eight payload bytes 1 to 8, read low byte first.
                EXPECT_EQ(status.time_utc, 0x0807060504030201u);
            }
        }
    }
    EXPECT_TRUE(online);
    // In a turn the link is served before the manager's update, so a record the manager has just
    // sent reaches node 6 only in the next turn.
    turn();
    bool forwarded = false;
    // The list holds everything since the start, including ground states sent before the
    // heartbeat, so the online one has to be searched for.
    for (const test::NodeCall& call : bus->node(6).calls) {
        if (call.id == 25 && call.payload == (ground_peer::Bytes{0xEE, 0xFF, 0xC0, 0x00, 1})) {
            forwarded = true;
        }
    }
    EXPECT_TRUE(forwarded) << "utm_status online to the configurator";

    // Node 6 was told the loaded configuration, as configured (cfg_id 0).
    std::optional<test::WireDeviceConfig> device_config;
    for (const test::NodeCall& call : bus->node(6).calls) {
        if (call.id == 4) {
            // Later records overwrite earlier ones, so the last device_config is the one checked.
            device_config = test::read_device_config(call.payload);
        }
    }
    ASSERT_TRUE(device_config.has_value());
    EXPECT_EQ(device_config->serial, "NB-0001");
    EXPECT_EQ(device_config->cfg_id, 0);
    EXPECT_EQ(device_config->config.node, kNode);
    EXPECT_EQ(device_config->config.utm, kUtm);
    EXPECT_EQ(device_config->config.host, "127.0.0.1");
    EXPECT_EQ(device_config->config.port, 7001);

    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find("Loaded config. Device configured"), std::string::npos);
    // Bytes 5 to 8 of the key. They contain letters, so upper and lower case are searched for
    // separately.
    EXPECT_EQ(printed.find("98BADCFE"), std::string::npos) << "the key is never printed";
    EXPECT_EQ(printed.find("98badcfe"), std::string::npos);
}

}  // namespace
}  // namespace orvanta
