#pragma once

// Test-side peers of the guarantor: little-endian byte helpers and record
// builders written from the wire layout (the other networking tests build
// their records with them too), a sender that keeps what it is given, and a
// handler that keeps what it is called with.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "orvanta/guarantor/guarantor.h"

namespace orvanta::guarantor::test {

using Bytes = std::vector<uint8_t>;

inline void put_u16(Bytes& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

inline void put_u32(Bytes& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
}

inline void put_u64(Bytes& out, uint64_t v) {
    put_u32(out, static_cast<uint32_t>(v));
    put_u32(out, static_cast<uint32_t>(v >> 32));
}

// A string or byte list of the message format: 4-byte count, then the bytes.
inline void put_text(Bytes& out, const std::string& text) {
    put_u32(out, static_cast<uint32_t>(text.size()));
    out.insert(out.end(), text.begin(), text.end());
}

inline uint16_t get_u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

inline uint32_t get_u32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

inline uint64_t get_u64(const uint8_t* p) { return get_u32(p) | static_cast<uint64_t>(get_u32(p + 4)) << 32; }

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

// A frame payload holding exactly one guarantor record, read back.
struct Record {
    uint32_t seq;
    uint8_t type;
    uint8_t id;
    Bytes payload;
};

inline std::optional<Record> read_record(const Bytes& bytes) {
    if (bytes.size() < 10 || bytes.size() != 10 + get_u32(bytes.data() + 6)) {
        return std::nullopt;
    }
    return Record{get_u32(bytes.data()), bytes[4], bytes[5], Bytes(bytes.begin() + 10, bytes.end())};
}

// Appends one message record to a response a handler builds.
inline bool append_message(Slice<uint8_t>& out, uint8_t id, const Bytes& payload) {
    const Bytes bytes = message_record(id, payload);
    return out.append(bytes.data(), bytes.size());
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

    std::vector<Call> of_kind(char kind) const { return test::of_kind(calls, kind); }

    Reply reply = &HandlerLog::echo;
    std::vector<Call> calls;
};

}  // namespace orvanta::guarantor::test
