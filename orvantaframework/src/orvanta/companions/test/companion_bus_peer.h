#pragma once

// The test's side of a companion bus: the nodes beside a program (payload
// manager, file-synchronisation node, Linux monitor, ...), each with a
// guarantor of its own, all behind the far end of an in-process link. Frames
// reach the node they are addressed to; each node sends with its own address
// as the source.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "orvanta/guarantor/guarantor.h"
#include "orvanta/guarantor/test/guarantor_test_util.h"
#include "orvanta/net_device/net_device_local.h"

namespace orvanta::test {

using guarantor::test::Bytes;
using guarantor::test::get_u16;
using guarantor::test::get_u32;
using guarantor::test::get_u64;
using guarantor::test::message;
using guarantor::test::put_text;
using guarantor::test::put_u16;
using guarantor::test::put_u32;
using guarantor::test::put_u64;

struct NodeCall {
    char kind;  // 'd' data, 'q' request, 'r' response, 'f' failure
    uint8_t protocol;
    uint8_t id;
    uint16_t request_index;
    Bytes payload;
};

// One node played by the test.
class PeerNode : public guarantor::GuarantorHandler, public guarantor::MessageSender {
public:
    using Guarantor = guarantor::GuarantorAlloc<8, 64, 128, 1024, 4, 4, 20>;
    using Reply = std::function<bool(const msgcodec::MessageInfo&, Slice<uint8_t>&)>;

    PeerNode(net_device::NetDeviceLocal& end, uint8_t address, const int64_t& now)
        : _end(end), _address(address), guarantor(this, this) {
        guarantor.clock = [&now] { return now; };
        guarantor.set_response_timeout(500000);
    }

    void handle_data_message(guarantor::NodeAddressType, uint8_t protocol, const msgcodec::MessageInfo& m) override {
        calls.push_back({'d', protocol, m.id, 0, Bytes(m.data, m.data + m.size)});
    }
    bool handle_request(guarantor::NodeAddressType, uint8_t protocol, const msgcodec::MessageInfo& m,
                        Slice<uint8_t>& response) override {
        calls.push_back({'q', protocol, m.id, 0, Bytes(m.data, m.data + m.size)});
        return reply ? reply(m, response) : false;
    }
    void handle_request_failure(uint16_t index) override { calls.push_back({'f', 0, 0, index, {}}); }
    void handle_response(guarantor::NodeAddressType, uint16_t index, uint8_t protocol,
                         const msgcodec::MessageInfo& m) override {
        calls.push_back({'r', protocol, m.id, index, Bytes(m.data, m.data + m.size)});
    }

    // The far end accepts every destination; while a frame is queued it
    // carries this node's address, which the link writes as the source.
    void send_message(guarantor::NodeAddressType peer, guarantor::StreamID, uint8_t protocol,
                      const ConstSlice<uint8_t>& record) override {
        net_device::Frame frame;
        frame.protocol = protocol;
        frame.dst = static_cast<uint8_t>(peer);
        frame.data = record;
        const net_device::device_address own = _end.get_address();
        _end.set_address(_address);
        (void)_end.send_raw(frame);
        _end.set_address(own);
    }

    std::vector<NodeCall> of_kind(char kind) const { return guarantor::test::of_kind(calls, kind); }

private:
    net_device::NetDeviceLocal& _end;
    uint8_t _address;

public:
    Guarantor guarantor;
    Reply reply;
    std::vector<NodeCall> calls;
};

// A frame as it crossed the link: its protocol, addresses and payload bytes.
struct BusFrame {
    uint8_t protocol;
    uint8_t src;
    uint8_t dst;
    Bytes payload;
};

// The far end of the bus link with the nodes behind it.
class PeerBus : public net_device::NetDeviceMessageHandlerI {
public:
    PeerBus(net_device::NetDeviceLocal& end, const int64_t& now) : _end(end), _now(now) {
        _end.set_address(net_device::MESSAGE_ADDR_BROADCAST);
        _end.set_handler(this);
    }

    PeerNode& node(uint8_t address) {
        auto& slot = _nodes[address];
        if (!slot) {
            slot = std::make_unique<PeerNode>(_end, address, _now);
        }
        return *slot;
    }

    void on_frame(net_device::NetDevice&, const net_device::Frame& frame) override {
        ++frames;
        log.push_back({frame.protocol, frame.src, frame.dst, Bytes(frame.data.begin(), frame.data.end())});
        node(frame.dst).guarantor.handle_frame(frame.src, frame.protocol, frame.data);
    }

    int frames = 0;
    // Every frame that reached the nodes, in order.
    std::vector<BusFrame> log;

private:
    net_device::NetDeviceLocal& _end;
    const int64_t& _now;
    std::map<uint8_t, std::unique_ptr<PeerNode>> _nodes;
};

}  // namespace orvanta::test
