// Hands frames to an ORNet bridge, unconfigured (plain packets from anyone)
// or configured with a key (sealed packets from the ground peer only): frames
// of any bytes, and packets sealed under the node's key around bytes of the
// input, so that both the cipher's refusals and the guarantor records behind
// a good tag are reached. A handler answers requests; every packet the bridge
// sends must open again under the same key.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>

#include "orvanta/containers/slice.h"
#include "orvanta/fuzz/fuzz_input.h"
#include "orvanta/net_device/net_device.h"
#include "orvanta/ornet/ornet_bridge.h"
#include "orvanta/ornet/ornet_handler.h"
#include "orvanta/ornet/packetizer.h"

namespace {

using namespace orvanta;
using namespace orvanta::net_device;

[[noreturn]] void fail(const char* what) {
    fprintf(stderr, "ORNet packets: %s\n", what);
    abort();
}

constexpr uint8_t kKey[ornet::PACKET_KEY_SIZE] = {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE,
                                                  0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
constexpr uint32_t kGround = 0x00C0FFEE;
constexpr uint32_t kNode = 0x0A0B0C0D;

// The ground's side: opens what the bridge sends with the node's key.
class GroundDevice : public NetDevice {
public:
    explicit GroundDevice(bool keyed)
        : NetDevice(MESSAGE_ADDR_BROADCAST), _packetizer(Slice<uint8_t>{_plain, 0, sizeof(_plain)}), _keyed(keyed) {
        if (keyed && !_packetizer.set_key(kKey)) {
            fail("the key was refused");
        }
    }

    bool is_fd_set(fd_set*) override { return false; }
    void register_fd(fd_set*, fd_set*, fd_set*) override {}
    void on_event(uint8_t) override {}
    int send_raw(const Frame& frame) override {
        if (frame.protocol != ornet::ORNET_FRAME_PROTOCOL || frame.data.len > ornet::ORNET_BUFFER_SIZE) {
            fail("the bridge sent a frame that is not an ORNet packet");
        }
        ornet::ORPacket packet;
        if (_packetizer.parse(frame.data, packet) != ornet::PACKETIZER_OK) {
            fail("a packet the bridge sent does not open");
        }
        if (_keyed && frame.data[9] == 0) {
            fail("a configured bridge sent a plain packet");
        }
        return 0;
    }

    // Seals `payload` as a packet from src to dst, as the ground would.
    ConstSlice<uint8_t> seal(uint32_t src, uint32_t dst, uint8_t protocol, std::span<const uint8_t> payload) {
        Slice<uint8_t> out{_sealed, 0, sizeof(_sealed)};
        _packetizer.set_encrypt(_keyed);
        const ornet::ORPacket packet{src, dst, protocol, 0, ConstSlice<uint8_t>{payload.data(), payload.size()}};
        if (_packetizer.serialize(packet, out) != ornet::PACKETIZER_OK) {
            out.len = 0;
        }
        return out.as_const();
    }

private:
    uint8_t _plain[ornet::ORNET_BUFFER_SIZE] = {};
    uint8_t _sealed[2 * ornet::ORNET_BUFFER_SIZE] = {};
    ornet::Packetizer _packetizer;
    bool _keyed;
};

// Answers every request with a record as long as the request's payload (cut
// to the room), so that responses of every size go out.
class EchoHandler : public ornet::ORNetHandler {
public:
    explicit EchoHandler(ORNetBridge& bridge) : ORNetHandler(bridge, 100000) {}

    bool handle_ornet_request(uint32_t, const ::msgcodec::MessageInfo& message, Slice<uint8_t>& response) override {
        if (response.len > response.capacity || response.capacity - response.len < ::msgcodec::HEADER_SIZE) {
            return false;
        }
        const size_t room = response.capacity - response.len - ::msgcodec::HEADER_SIZE;
        const ::msgcodec::MessageInfo echo{static_cast<uint32_t>(message.size < room ? message.size : room),
                                           message.id, message.data};
        response.len += static_cast<size_t>(
            guarantor::encode_record(echo, response.data + response.len, response.capacity - response.len));
        return true;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::FuzzInput in(data, size);
    const bool keyed = in.take_bool();
    // A small record of nonces: a whole default one per input would be most
    // of the run's time, and eviction is reached sooner.
    const auto bridge = std::make_unique<ORNetBridge>(nullptr, 64);
    GroundDevice ground(keyed);
    EchoHandler echo(*bridge);
    bridge->add_device(ornet::DeviceEntry{&ground, 1});
    if (keyed) {
        ornet::OrnetConfig config;
        config.utm_address = kGround;
        config.address = kNode;
        memcpy(config.key, kKey, sizeof(kKey));
        bridge->set_config(config);
    }
    long now = 0;
    bridge->get_guarantor().clock = [&now] { return static_cast<guarantor::Time>(now); };
    while (!in.empty()) {
        Frame frame;
        frame.protocol = ornet::ORNET_FRAME_PROTOCOL;
        frame.src = in.take<uint8_t>();
        frame.dst = MESSAGE_ADDR_BROADCAST;
        switch (in.take<uint8_t>() % 4) {
            case 0: {  // any bytes, on any frame protocol
                if (in.take_bool()) {
                    frame.protocol = in.take<uint8_t>();
                }
                const std::span<const uint8_t> bytes = in.take_sized_bytes(ornet::ORNET_BUFFER_SIZE + 16);
                const std::unique_ptr<uint8_t[]> copy(new uint8_t[bytes.size()]);
                if (!bytes.empty()) {
                    memcpy(copy.get(), bytes.data(), bytes.size());
                }
                frame.data = ConstSlice<uint8_t>{copy.get(), bytes.size()};
                bridge->on_frame(ground, frame);
                break;
            }
            case 1:
            case 2: {  // a packet sealed under the key, mostly from the ground
                const uint32_t src = in.take_bool() ? in.take<uint32_t>() : kGround;
                const uint8_t protocol = in.take_bool() ? in.take<uint8_t>() : ornet::ORNET_INNER_PROTOCOL;
                const std::span<const uint8_t> payload = in.take_sized_bytes(ornet::ORNET_PAYLOAD_MAX + 16);
                frame.data = ground.seal(src, kNode, protocol, payload);
                if (frame.data.len != 0) {
                    bridge->on_frame(ground, frame);
                }
                break;
            }
            default:
                now += in.take<uint32_t>() % 2000000;
                bridge->update(now);
                bridge->get_guarantor().update();
                break;
        }
    }
    return 0;
}
