// Hands frames of guarantor records from several peers to a guarantor with
// small tables, between own requests and data, resends on a clock the input
// moves, and forgotten peers. Every record handed on must lie within its
// frame, every response must come from the handler's room, and nothing sent
// may exceed the buffers.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>

#include "orvanta/containers/slice.h"
#include "orvanta/fuzz/fuzz_input.h"
#include "orvanta/guarantor/guarantor.h"

namespace {

using namespace orvanta;
using namespace orvanta::guarantor;

[[noreturn]] void fail(const char* what) {
    fprintf(stderr, "guarantor records: %s\n", what);
    abort();
}

constexpr size_t kPeers = 3;
constexpr size_t kBufferSize = 96;
constexpr size_t kPending = 3;
using SmallGuarantor = GuarantorAlloc<kPeers, 4, 4, kBufferSize, kPending, 2, 4>;

class Handler : public GuarantorHandler, public MessageSender {
public:
    void handle_data_message(NodeAddressType, uint8_t, const ::msgcodec::MessageInfo& message) override {
        check_in_frame(message);
    }
    // Answers with a record whose size follows the request's, so that some
    // answers fill or overflow the room.
    bool handle_request(NodeAddressType, uint8_t, const ::msgcodec::MessageInfo& message,
                        Slice<uint8_t>& response) override {
        check_in_frame(message);
        const size_t size = message.size % (kBufferSize + 8);
        if (response.len > response.capacity || response.capacity - response.len < ::msgcodec::HEADER_SIZE + size) {
            return (message.size & 1) != 0;  // an answer that does not fit may still be "sent" empty
        }
        const ::msgcodec::MessageInfo answer{static_cast<uint32_t>(size), message.id, _answer_bytes};
        response.len += static_cast<size_t>(
            encode_record(answer, response.data + response.len, response.capacity - response.len));
        return true;
    }
    void handle_request_failure(uint16_t index) override {
        if (index >= kPending) {
            fail("a failure of a request that does not exist");
        }
    }
    void handle_response(NodeAddressType, uint16_t index, uint8_t, const ::msgcodec::MessageInfo& message) override {
        if (index >= kPending) {
            fail("a response to a request that does not exist");
        }
        check_in_frame(message);
    }
    void send_message(NodeAddressType, StreamID, uint8_t, const ConstSlice<uint8_t>& record) override {
        if (record.len > kBufferSize) {
            fail("a record longer than the buffers was sent");
        }
        for (size_t i = 0; i < record.len; ++i) {
            _sent_sum += record.data[i];
        }
    }

    std::span<const uint8_t> frame;

private:
    void check_in_frame(const ::msgcodec::MessageInfo& message) const {
        if (message.data < frame.data() || message.size > frame.size() ||
            static_cast<size_t>(message.data - frame.data()) > frame.size() - message.size) {
            fail("a record outside its frame");
        }
    }

    uint8_t _answer_bytes[kBufferSize + 8] = {};
    unsigned _sent_sum = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::FuzzInput in(data, size);
    Handler handler;
    const auto guarantor = std::make_unique<SmallGuarantor>(&handler, &handler);
    Time now = 1;
    guarantor->clock = [&now] { return now; };
    guarantor->set_response_timeout(500000);
    // Requests are kept in order, as on every link; a small memory, so that
    // numbers share their places and push each other out.
    guarantor->set_request_order_window(5000000, 64);
    // One more address than the peer table holds.
    const auto peer = [&in] { return static_cast<NodeAddressType>(in.take<uint8_t>() % (kPeers + 1)); };
    while (!in.empty()) {
        switch (in.take<uint8_t>() % 8) {
            case 0:
            case 1:
            case 2: {
                const NodeAddressType from = peer();
                const uint8_t protocol = in.take<uint8_t>();
                const std::span<const uint8_t> bytes = in.take_sized_bytes(3 * kBufferSize);
                // An exact copy, so that a read past the frame is seen.
                const std::unique_ptr<uint8_t[]> frame(new uint8_t[bytes.size()]);
                if (!bytes.empty()) {
                    memcpy(frame.get(), bytes.data(), bytes.size());
                }
                handler.frame = std::span<const uint8_t>(frame.get(), bytes.size());
                (void)guarantor->handle_frame(from, protocol, ConstSlice<uint8_t>{frame.get(), bytes.size()});
                break;
            }
            case 3:
                now += in.take<uint32_t>() % 2000000;
                guarantor->update();
                break;
            case 4:
            case 5: {
                const NodeAddressType to = peer();
                const uint8_t protocol = in.take<uint8_t>();
                const std::span<const uint8_t> payload = in.take_sized_bytes(kBufferSize);
                const ::msgcodec::MessageInfo message{static_cast<uint32_t>(payload.size()), in.take<uint8_t>(),
                                                      payload.data()};
                if (in.take_bool()) {
                    (void)guarantor->send_request(to, protocol, message);
                } else {
                    (void)guarantor->send_data(to, in.take<uint16_t>(), protocol, message);
                }
                break;
            }
            case 6:
                guarantor->set_response_timeout(in.take<uint32_t>() % 10000000);
                break;
            default:
                if (in.take<uint8_t>() == 0) {
                    guarantor->clear_peers();
                }
                break;
        }
        if (guarantor->peers.size > kPeers) {
            fail("more peers than the table holds");
        }
    }
    return 0;
}
