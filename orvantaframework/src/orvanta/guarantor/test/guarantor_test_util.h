#pragma once

// Test-side peers of the guarantor: record builders written from the wire
// layout, a sender that keeps what it is given, and a handler that keeps what
// it is called with.

#include <cstdint>
#include <functional>
#include <vector>

#include "orvanta/guarantor/guarantor.h"

namespace orvanta::guarantor::test {

using Bytes = std::vector<uint8_t>;

inline void put_u32(Bytes& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
}

// One message record of the message format: id, little-endian size, payload.
inline Bytes message_record(uint8_t id, const Bytes& payload) {
    Bytes out{id};
    put_u32(out, static_cast<uint32_t>(payload.size()));
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// One guarantor record: seq, type, then the message record.
inline Bytes record(uint32_t seq, uint8_t type, uint8_t id, const Bytes& payload) {
    Bytes out;
    put_u32(out, seq);
    out.push_back(type);
    const Bytes inner = message_record(id, payload);
    out.insert(out.end(), inner.begin(), inner.end());
    return out;
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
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
    char kind;  // 'd' data, 'q' request, 'r' response, 'f' failure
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
    void handle_request_failure(uint16_t index) override { calls.push_back({'f', 0, 0, 0, {}, index}); }
    void handle_response(NodeAddressType peer, uint16_t index, uint8_t protocol,
                         const msgcodec::MessageInfo& m) override {
        calls.push_back({'r', peer, protocol, m.id, payload_of(m), index});
    }

    std::vector<Call> of_kind(char kind) const {
        std::vector<Call> out;
        for (const Call& c : calls) {
            if (c.kind == kind) {
                out.push_back(c);
            }
        }
        return out;
    }

    Reply reply = &HandlerLog::echo;
    std::vector<Call> calls;
};

}  // namespace orvanta::guarantor::test
