#pragma once

// What every station handler does on ORNet: answer a request with `ack` and
// send a report to the ground server on the report's own data stream.

#include <cstdint>
#include <initializer_list>

#include "orvanta/containers/slice.h"
#include "orvanta/msgcodec/msgcodec.h"
#include "orvanta/msgs/ornet.h"
#include "orvanta/ornet/ornet_bridge.h"
#include "orvanta/ornet/ornet_send.h"

namespace orvanta::nestbay {

constexpr uint8_t ACK_ACCEPTED = 0;
constexpr uint8_t ACK_REFUSED = 0xFF;

// Room an ack record takes in a response: the 5-byte record header and its byte.
constexpr size_t ACK_RECORD_SIZE = ornet::ONE_BYTE_REPLY_SIZE;

// Whether a response has room for an ack; a request that cannot be answered
// is not handled.
inline bool has_room_for_ack(const Slice<uint8_t>& response) { return response.room() >= ACK_RECORD_SIZE; }

// Appends ack {error}; false, nothing written, without room.
inline bool write_ack(Slice<uint8_t>& response, uint8_t error) {
    return ornet::append_reply(response, msgs::ornet::ack{error});
}

// The answer to a request of one of `ids` that the request order does not
// carry out: ack 0xFF, as for any request the station does not carry out.
inline bool refuse_ack(const ::msgcodec::MessageInfo& message, std::initializer_list<uint8_t> ids,
                       Slice<uint8_t>& response) {
    for (uint8_t id : ids) {
        if (message.id == id) {
            return write_ack(response, ACK_REFUSED);
        }
    }
    return false;
}

// Sends a station report as the next data record of its stream (0x500 | id)
// to the ground server of the bridge's configuration. Dropped when the
// bridge's guarantor has no room.
template <msgcodec::Message M>
bool send_report(ORNetBridge& bridge, const M& message) {
    return ornet::send_to_ground(bridge, message);
}

}  // namespace orvanta::nestbay
