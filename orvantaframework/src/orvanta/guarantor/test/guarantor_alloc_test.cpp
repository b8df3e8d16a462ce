// Counts calls of the global allocation functions while frames and guarantor
// records flow, to show that the per-frame path allocates nothing. This
// program replaces operator new and delete, so it is a test program of its own.

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>

#include <gtest/gtest.h>

#include "orvanta/event_system/event_processor.h"
#include "orvanta/guarantor/guarantor.h"
#include "orvanta/guarantor/guarantor_sender.h"
#include "orvanta/net_device/net_device_local.h"

namespace {

std::atomic<bool> counting{false};
std::atomic<long> allocations{0};

void* allocate(size_t size) {
    if (counting.load(std::memory_order_relaxed)) {
        allocations.fetch_add(1, std::memory_order_relaxed);
    }
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    return p;
}

void* allocate_aligned(size_t size, std::align_val_t align) {
    if (counting.load(std::memory_order_relaxed)) {
        allocations.fetch_add(1, std::memory_order_relaxed);
    }
    const size_t a = static_cast<size_t>(align);
    void* p = std::aligned_alloc(a, (size + a - 1) / a * a);
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    return p;
}

}  // namespace

void* operator new(size_t size) { return allocate(size); }
void* operator new[](size_t size) { return allocate(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new(size_t size, std::align_val_t align) { return allocate_aligned(size, align); }
void* operator new[](size_t size, std::align_val_t align) { return allocate_aligned(size, align); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { std::free(p); }

namespace orvanta::guarantor {
namespace {

using Sized = GuarantorAlloc<8, 64, 128, 512, 4, 4, 20>;

int64_t fake_now = 1000LL * 1000000;

// Answers requests with their own record, except that a request marked 0xEE
// is refused the first time it comes, so that it is resent.
class Counter : public GuarantorHandler {
public:
    void handle_data_message(NodeAddressType, uint8_t, const ::msgcodec::MessageInfo&) override { ++data; }
    bool handle_request(NodeAddressType, uint8_t, const ::msgcodec::MessageInfo& m,
                        Slice<uint8_t>& response) override {
        ++requests;
        if (m.size > 1 && m.data[1] == 0xEE) {
            refused_last = !refused_last;
            if (refused_last) {
                return false;
            }
        }
        const int n = encode_record(m, response.data, response.room());
        if (n < 0) {
            return false;
        }
        response.len = static_cast<size_t>(n);
        return true;
    }
    void handle_response(NodeAddressType, uint16_t, uint8_t, const ::msgcodec::MessageInfo&) override {
        ++responses;
    }
    void handle_request_failure(uint16_t) override { ++failures; }
    long data = 0, requests = 0, responses = 0, failures = 0;
    bool refused_last = false;
};

class Node : public net_device::NetDeviceMessageHandlerI {
public:
    explicit Node(net_device::NetDevice& device)
        : sender(&device), guarantor(std::make_unique<Sized>(&handler, &sender)) {
        guarantor->clock = [] { return fake_now; };
        guarantor->set_response_timeout(500000);
        // Requests go through the request order too, as on every link.
        guarantor->set_request_order_window(5000000, 1024);
        device.set_handler(this);
    }
    void on_frame(net_device::NetDevice&, const net_device::Frame& frame) override {
        guarantor->handle_frame(frame.src, frame.protocol, frame.data);
    }
    Counter handler;
    util::GuarantorSender sender;
    std::unique_ptr<Sized> guarantor;
};

TEST(GuarantorHotPath, ThousandFramesAndRecordsAllocateNothing) {
    auto link = std::make_unique<net_device::LocalP2PLink<50>>(1, 50);
    Node a(link->end_a());
    Node b(link->end_b());
    auto loop = std::make_unique<event_system::EventProcessorAlloc<2>>();
    ASSERT_TRUE(loop->add_entry(&link->end_a()));
    ASSERT_TRUE(loop->add_entry(&link->end_b()));
    uint8_t payload[64] = {};
    int refused_sends = 0;

    // Each round carries a data record each way and every tenth a request;
    // a few requests are refused once and resent, and one goes to an address
    // that nobody accepts, so it is resent five times and then fails. Round 0
    // runs before counting, so that what the process sets up on first use is
    // not counted.
    auto round = [&](int i) {
        payload[0] = static_cast<uint8_t>(i);
        payload[1] = 0;
        ::msgcodec::MessageInfo m{sizeof(payload), 11, payload};
        a.guarantor->send_data(50, 0x60B, 6, m);
        b.guarantor->send_data(1, 0x606, 6, m);
        if (i % 10 == 0) {
            refused_sends += a.guarantor->send_request(50, 6, m) < 0;
        }
        if (i % 250 == 50) {
            payload[1] = 0xEE;
            refused_sends += a.guarantor->send_request(50, 6, m) < 0;
        }
        if (i == 1) {
            refused_sends += a.guarantor->send_request(51, 6, m) < 0;
        }
        a.guarantor->update();
        loop->process(0);
        loop->process(0);
        fake_now += 4000;
    };
    round(0);

    counting = true;
    for (int i = 1; i <= 1000; ++i) {
        round(i);
    }
    counting = false;

    EXPECT_EQ(allocations.load(), 0);
    EXPECT_EQ(refused_sends, 0);
    EXPECT_EQ(b.handler.data, 1001);
    EXPECT_EQ(a.handler.data, 1001);
    EXPECT_EQ(b.handler.requests, 101 + 2 * 4);
    EXPECT_EQ(a.handler.responses, 101 + 4);
    EXPECT_EQ(a.handler.failures, 1);
    EXPECT_EQ(a.guarantor->get_stats(50)->request_retransmissions, 4u);
    EXPECT_EQ(a.guarantor->get_stats(51)->request_retransmissions, 5u);
    EXPECT_EQ(link->free_slots(), 50u);
}

// The counter itself works: otherwise a zero above proves nothing.
TEST(GuarantorHotPath, CounterSeesAllocations) {
    counting = true;
    const long before = allocations.load();
    auto p = std::make_unique<int>(5);
    counting = false;
    EXPECT_EQ(allocations.load(), before + 1);
}

}  // namespace
}  // namespace orvanta::guarantor
