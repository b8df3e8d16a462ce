#pragma once

// Records from the ground for the targets of a node's ORNet handlers: the
// bridge gets them as the guarantor delivers them once a packet opened, a
// request with a response of any room left after earlier records. The
// record's id is mostly one of the ids the handlers serve.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

#include "orvanta/fuzz/fuzz_input.h"
#include "orvanta/ornet/ornet_bridge.h"
#include "orvanta/ornet/packetizer.h"

namespace orvanta::fuzz {

// Hands the next record of `in` to the bridge's handlers, from `ground` or
// from a peer of the input. A handler must write only inside the response's
// room.
inline void deliver_ground_record(ORNetBridge& bridge, FuzzInput& in, std::span<const uint8_t> ids, uint32_t ground,
                                  bool request) {
    constexpr size_t kGuard = 16;
    const uint8_t pick = in.take<uint8_t>();
    const uint8_t id = pick < 0xF0 && !ids.empty() ? ids[pick % ids.size()] : in.take<uint8_t>();
    const uint32_t peer = in.take_bool() ? in.take<uint32_t>() : ground;
    const std::span<const uint8_t> bytes = in.take_sized_bytes(ornet::ORNET_PAYLOAD_MAX);
    const std::vector<uint8_t> payload(bytes.begin(), bytes.end());
    const ::msgcodec::MessageInfo message{static_cast<uint32_t>(payload.size()), id, payload.data()};
    if (!request) {
        bridge.handle_data_message(peer, ornet::ORNET_INNER_PROTOCOL, message);
        return;
    }
    const size_t capacity = in.take_in_range(0, ornet::ORNET_PAYLOAD_MAX);
    const size_t used = in.take_in_range(0, capacity);
    std::vector<uint8_t> memory(capacity + kGuard, 0xA5);
    Slice<uint8_t> response{memory.data(), used, capacity};
    (void)bridge.handle_request(peer, ornet::ORNET_INNER_PROTOCOL, message, response);
    bool inside = response.len <= capacity;
    for (size_t i = capacity; i < memory.size(); ++i) {
        inside = inside && memory[i] == 0xA5;
    }
    if (!inside) {
        fprintf(stderr, "ground records: a handler wrote past the response's room (record %u)\n", id);
        abort();
    }
}

}  // namespace orvanta::fuzz
