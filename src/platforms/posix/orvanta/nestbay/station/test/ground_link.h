#pragma once

// The ground server for the station's tests, on the far end of the in-process
// link that is the station's ORNet device. Packets are sealed and opened with
// OpenSSL and guarantor records written and read from the wire layout, so
// nothing of the bridge's own code checks the bridge.

#include <cstdint>
#include <optional>
#include <vector>

#include "orvanta/net_device/net_device.h"
#include "orvanta/ornet/test/ground_peer/openssl_peer.h"
#include "orvanta/ornet/test/ground_peer/wire_bytes.h"

namespace orvanta::station_test {

using ground_peer::Bytes;
using ground_peer::Key;

constexpr Key GROUND_KEY = {0x3A, 0x11, 0x90, 0x5C, 0xE2, 0x07, 0x6B, 0xD4,
                            0x18, 0xA5, 0x72, 0x0F, 0xC9, 0x36, 0x8E, 0x51};
constexpr uint32_t GROUND_ADDRESS = 0x00010001;
constexpr uint32_t STATION_ORNET_ADDRESS = 0x00020005;
constexpr uint8_t ORNET_FRAME = 10;
constexpr uint8_t INNER_PROTOCOL = 5;
constexpr uint8_t ACK = 46;

// One guarantor record the station sent.
struct GroundRecord {
    int64_t at;
    uint8_t type;  // 0 data, 1 request, 2 response
    uint32_t seq;
    uint8_t id;
    Bytes payload;
};

class GroundLink : public net_device::NetDeviceMessageHandlerI {
public:
    GroundLink(net_device::NetDevice& end, const int64_t& now, Key key = GROUND_KEY)
        : _end(end), _now(now), _key(key) {
        end.set_handler(this);
    }

    void on_frame(net_device::NetDevice&, const net_device::Frame& frame) override {
        if (frame.protocol != ORNET_FRAME) {
            return;
        }
        const Bytes bytes(frame.data.begin(), frame.data.end());
        const auto packet = ground_peer::peer_open(_key, bytes);
        if (!packet || packet->flag != 1 || packet->src != STATION_ORNET_ADDRESS || packet->dst != GROUND_ADDRESS ||
            packet->protocol != INNER_PROTOCOL) {
            ++unreadable;
            return;
        }
        const auto record = ground_peer::read_record(packet->payload);
        if (!record) {
            ++unreadable;
            return;
        }
        records.push_back({_now, record->type, record->seq, record->id, record->payload});
    }

    // Sends a request sealed under the key (or plain) and returns its seq.
    uint32_t request(uint8_t id, const Bytes& payload, bool sealed = true) {
        const uint32_t seq = _next_seq++;
        const Bytes record = ground_peer::record(seq, 1, id, payload);
        const Bytes packet = sealed ? ground_peer::peer_seal(_key, GROUND_ADDRESS, STATION_ORNET_ADDRESS,
                                                             INNER_PROTOCOL, record)
                                    : ground_peer::peer_plain(GROUND_ADDRESS, STATION_ORNET_ADDRESS,
                                                              INNER_PROTOCOL, record);
        net_device::Frame frame;
        frame.protocol = ORNET_FRAME;
        frame.dst = 255;
        frame.data = ConstSlice<uint8_t>{packet.data(), packet.size()};
        (void)_end.send_raw(frame);
        return seq;
    }

    // The error byte of the ack answering request `seq`, if it came.
    std::optional<uint8_t> ack_of(uint32_t seq) const {
        for (const GroundRecord& r : records) {
            if (r.type == 2 && r.seq == seq) {
                if (r.id != ACK || r.payload.size() != 1) {
                    return 0xEE;
                }
                return r.payload[0];
            }
        }
        return std::nullopt;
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

    std::vector<GroundRecord> records;
    int unreadable = 0;

private:
    net_device::NetDevice& _end;
    const int64_t& _now;
    Key _key;
    uint32_t _next_seq = 1;
};

}  // namespace orvanta::station_test
