#pragma once

// Test-side peers of the guarantor: the ground peer's byte helpers and record
// builders, written from the wire layout, a sender that keeps what it is
// given, and a handler that keeps what it is called with.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "orvanta/guarantor/guarantor.h"
#include "orvanta/ornet/test/ground_peer/wire_bytes.h"

namespace orvanta::guarantor::test {

using ground_peer::Bytes;
using ground_peer::concat;
using ground_peer::get_u16;
using ground_peer::get_u32;
using ground_peer::get_u64;
using ground_peer::message_record;
using ground_peer::put_text;
using ground_peer::put_u16;
using ground_peer::put_u32;
using ground_peer::put_u64;
using ground_peer::read_record;
using ground_peer::record;
using ground_peer::Record;

constexpr Time kSecond = 1000000;
// The guarantor's default response timeout.
constexpr Time kTimeout = 500000;
// The protocol number the tests' messages travel under.
constexpr uint8_t kProtocol = 6;

// The calls of one kind ('d', 'q', 'r', 'f', ...) from a log of calls that
// name their kind.
template <typename C>
std::vector<C> of_kind(const std::vector<C>& calls, char kind) {
    std::vector<C> out;
    for (const C& call : calls) {
        if (call.kind == kind) {
            out.push_back(call);
        }
    }
    return out;
}

// Appends one message record to a response a handler builds.
inline bool append_message(Slice<uint8_t>& out, uint8_t id, const Bytes& payload) {
    const Bytes bytes = message_record(id, payload);
    return out.append(bytes.data(), bytes.size());
}

inline ConstSlice<uint8_t> view(const Bytes& bytes) { return ConstSlice<uint8_t>{bytes.data(), bytes.size()}; }

inline msgcodec::MessageInfo message(uint8_t id, const Bytes& payload) {
    msgcodec::MessageInfo info{};
    info.size = static_cast<uint32_t>(payload.size());
    info.id = id;
    info.data = payload.data();
    return info;
}

inline Bytes payload_of(const msgcodec::MessageInfo& info) { return Bytes(info.data, info.data + info.size); }

struct Sent {
    NodeAddressType peer;
    StreamID stream;
    uint8_t protocol;
    Bytes bytes;
};

class SenderLog : public MessageSender {
public:
    void send_message(NodeAddressType peer, StreamID stream, uint8_t protocol,
                      const ConstSlice<uint8_t>& bytes) override {
        sent.push_back({peer, stream, protocol, Bytes(bytes.begin(), bytes.end())});
    }
    std::vector<Sent> sent;
};

struct Call {
    char kind;  // 'd' data, 'q' request, 'x' refused request, 'r' response, 'f' failure
    NodeAddressType peer;
    uint8_t protocol;
    uint8_t id;
    Bytes payload;
    uint16_t index;
};

// Keeps every callback. Requests are answered by `reply`; by default with the
// request's own message record echoed back.
class HandlerLog : public GuarantorHandler {
public:
    using Reply = std::function<bool(const msgcodec::MessageInfo&, Slice<uint8_t>&)>;

    static bool echo(const msgcodec::MessageInfo& request, Slice<uint8_t>& response) {
        const int n = encode_record(request, response.data + response.len, response.room());
        if (n < 0) {
            return false;
        }
        response.len += static_cast<size_t>(n);
        return true;
    }

    void handle_data_message(NodeAddressType peer, uint8_t protocol, const msgcodec::MessageInfo& m) override {
        calls.push_back({'d', peer, protocol, m.id, payload_of(m), 0});
    }
    bool handle_request(NodeAddressType peer, uint8_t protocol, const msgcodec::MessageInfo& m,
                        Slice<uint8_t>& response) override {
        calls.push_back({'q', peer, protocol, m.id, payload_of(m), 0});
        return reply(m, response);
    }
    bool refuse_request(NodeAddressType peer, uint8_t protocol, const msgcodec::MessageInfo& m,
                        Slice<uint8_t>& response) override {
        calls.push_back({'x', peer, protocol, m.id, payload_of(m), 0});
        return refuse(m, response);
    }
    void handle_request_failure(uint16_t index) override { calls.push_back({'f', 0, 0, 0, {}, index}); }
    void handle_response(NodeAddressType peer, uint16_t index, uint8_t protocol,
                         const msgcodec::MessageInfo& m) override {
        calls.push_back({'r', peer, protocol, m.id, payload_of(m), index});
    }

    std::vector<Call> of_kind(char kind) const { return test::of_kind(calls, kind); }

    // A refusal answers the request's message id with one byte 0xFF.
    static bool refused(const msgcodec::MessageInfo& request, Slice<uint8_t>& response) {
        return append_message(response, request.id, {0xFF});
    }

    Reply reply = &HandlerLog::echo;
    Reply refuse = &HandlerLog::refused;
    std::vector<Call> calls;
};

}  // namespace orvanta::guarantor::test
