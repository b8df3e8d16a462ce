#pragma once

// What every ORNet handler of a node does on the wire: send a message to the
// ground peer on the message's own data stream, and answer a request with a
// reply record.

#include <cstddef>
#include <cstdint>

#include "orvanta/containers/slice.h"
#include "orvanta/guarantor/guarantor.h"
#include "orvanta/msgcodec/msgcodec.h"
#include "orvanta/ornet/ornet_bridge.h"
#include "orvanta/ornet/packetizer.h"

namespace orvanta::ornet {

// The data stream of an ORNet message: 0x500 | id.
constexpr guarantor::StreamID ornet_stream(uint8_t id) { return ORNET_INNER_PROTOCOL << 8 | id; }

// Sends `message` as the next data record of its stream to the ground peer of
// the bridge's configuration. The stream's seq is used up even when the
// record does not fit the guarantor's buffer; false then, nothing is sent.
template <::msgcodec::Message M>
bool send_to_ground(ORNetBridge& bridge, const M& message) {
    return bridge.get_guarantor().send_data(bridge.get_config().utm_address, ornet_stream(M::ID),
                                            ORNET_INNER_PROTOCOL, message);
}

// Room a one-byte reply (ack, result) takes in a response: its 5-byte record
// header and the byte.
constexpr size_t ONE_BYTE_REPLY_SIZE = ::msgcodec::HEADER_SIZE + 1;

// Appends `message` as a record to a request's response; false, with nothing
// written, without room.
template <::msgcodec::Message M>
bool append_reply(Slice<uint8_t>& response, const M& message) {
    const int n = ::msgcodec::serialize(message, response.data + response.len, response.room());
    if (n < 0) {
        return false;
    }
    response.len += static_cast<size_t>(n);
    return true;
}

}  // namespace orvanta::ornet
