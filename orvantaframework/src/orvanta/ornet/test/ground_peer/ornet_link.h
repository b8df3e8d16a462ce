#pragma once

// The ground server for tests that run a node's ORNet bridge in-process: it
// sits on the far end of the in-process link that is the node's ORNet device.
// Packets are sealed and opened with OpenSSL and guarantor records written
// and read from the wire layout, so nothing of the bridge's own code checks
// the bridge.

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "orvanta/net_device/net_device.h"
#include "orvanta/ornet/test/ground_peer/openssl_peer.h"
#include "orvanta/ornet/test/ground_peer/wire_bytes.h"

namespace orvanta::ground_peer {

// One guarantor record the node sent.
struct GroundRecord {
    int64_t at;
    uint8_t type;  // 0 data, 1 request, 2 response
    uint32_t seq;
    uint8_t id;
    Bytes payload;
};

class OrnetLink : public net_device::NetDeviceMessageHandlerI {
public:
    static constexpr uint8_t ORNET_FRAME = 10;
    static constexpr uint8_t INNER_PROTOCOL = 5;
    static constexpr uint8_t ACK = 46;

    // The node at `node_address` talks to the ground at `ground_address`
    // under `key`; packets from other addresses count as unreadable.
    OrnetLink(net_device::NetDevice& end, const int64_t& now, Key key, uint32_t ground_address,
              uint32_t node_address)
        : _end(end), _now(now), _key(key), _ground(ground_address), _node(node_address) {
        end.set_handler(this);
    }

    void on_frame(net_device::NetDevice&, const net_device::Frame& frame) override {
        if (frame.protocol != ORNET_FRAME) {
            return;
        }
        const Bytes bytes(frame.data.begin(), frame.data.end());
        const auto packet = peer_open(_key, bytes);
        if (!packet || packet->flag != 1 || packet->src != _node || packet->dst != _ground ||
            packet->protocol != INNER_PROTOCOL) {
            ++unreadable;
            return;
        }
        const auto record = read_record(packet->payload);
        if (!record) {
            ++unreadable;
            return;
        }
        records.push_back({_now, record->type, record->seq, record->id, record->payload});
    }

    // Sends a request sealed under the key (or plain) and returns its seq.
    uint32_t request(uint8_t id, const Bytes& payload, bool sealed = true) {
        const uint32_t seq = _next_request_seq++;
        send_record(record(seq, 1, id, payload), sealed);
        return seq;
    }

    // Sends request `seq` again, sealed anew, as the ground repeats a request
    // it has no answer to.
    void repeat_request(uint32_t seq, uint8_t id, const Bytes& payload) {
        send_record(record(seq, 1, id, payload), true);
    }

    // Sends a data message on the ground's own stream of that id.
    void send_data(uint8_t id, const Bytes& payload, bool sealed = true) {
        send_record(record(_data_seqs[id]++, 0, id, payload), sealed);
    }

    // The response answering request `seq`, if it came.
    std::optional<GroundRecord> response_of(uint32_t seq) const {
        for (const GroundRecord& r : records) {
            if (r.type == 2 && r.seq == seq) {
                return r;
            }
        }
        return std::nullopt;
    }

    // The error byte of the ack answering request `seq`, if it came (0xEE for
    // a response that is no ack).
    std::optional<uint8_t> ack_of(uint32_t seq) const {
        const auto r = response_of(seq);
        if (!r) {
            return std::nullopt;
        }
        if (r->id != ACK || r->payload.size() != 1) {
            return 0xEE;
        }
        return r->payload[0];
    }

    // The data records of one message id, in arrival order.
    std::vector<GroundRecord> data(uint8_t id) const {
        std::vector<GroundRecord> out;
        for (const GroundRecord& r : records) {
            if (r.type == 0 && r.id == id) {
                out.push_back(r);
            }
        }
        return out;
    }

    // Sends packet bytes as they are (a captured packet, again).
    void send_packet(const Bytes& packet) {
        net_device::Frame frame;
        frame.protocol = ORNET_FRAME;
        frame.dst = 255;
        frame.data = ConstSlice<uint8_t>{packet.data(), packet.size()};
        (void)_end.send_raw(frame);
    }

    std::vector<GroundRecord> records;
    int unreadable = 0;
    // The last packet sent, as an eavesdropper would have captured it.
    Bytes last_packet;

private:
    void send_record(const Bytes& guarantor_record, bool sealed) {
        const Bytes packet = sealed ? peer_seal(_key, _ground, _node, INNER_PROTOCOL, guarantor_record)
                                    : peer_plain(_ground, _node, INNER_PROTOCOL, guarantor_record);
        last_packet = packet;
        send_packet(packet);
    }

    net_device::NetDevice& _end;
    const int64_t& _now;
    Key _key;
    uint32_t _ground;
    uint32_t _node;
    uint32_t _next_request_seq = 1;
    std::map<uint8_t, uint32_t> _data_seqs;
};

}  // namespace orvanta::ground_peer
