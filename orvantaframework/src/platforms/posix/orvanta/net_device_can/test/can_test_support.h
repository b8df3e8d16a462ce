#pragma once

// Test support for the CAN transport: an in-memory bus whose frames a test can
// drop, duplicate, reorder or refuse, a device on it, a frame recorder and a
// capture of the console.

#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "orvanta/containers/ring_buffer.h"
#include "orvanta/net_device/test/frame_recorder.h"
#include "orvanta/net_device_can/net_device_can_base.h"
#include "support/capture_stdout.h"

namespace orvanta::net_device::test {

using orvanta::test::capture_stdout;

// The wire: every CAN frame a device wrote, in order. It refuses frames once
// it holds `limit` of them, as a full controller queue would.
struct MemCanBus {
    std::vector<CanFrame> wire;
    size_t limit = std::numeric_limits<size_t>::max();

    bool take(const CanFrame& f) {
        if (wire.size() >= limit) {
            return false;
        }
        wire.push_back(f);
        return true;
    }
};

struct HighPrioRing {
    RingBufferAlloc<CanFrame, 8> highprio_ring;
};

// A CAN device on the in-memory bus: R slots of B bytes, a ring of T frames,
// and optionally a high-priority ring of 8.
template <size_t R = 16, size_t B = 2048, size_t T = 512>
class MemCanDevice : private NetDeviceCanStorage<R, B, T>, private HighPrioRing, public NetDeviceCanBase {
public:
    MemCanDevice(MemCanBus& bus, device_address address, bool with_highprio = false)
        : NetDeviceCanBase(address, this->_can_receivers, this->_can_tx, with_highprio ? &this->highprio_ring : nullptr),
          _bus(bus) {}

    bool is_fd_set(fd_set*) override { return false; }
    void register_fd(fd_set*, fd_set*, fd_set*) override {}
    void on_event(uint8_t) override {}

    int apply_filters(const Slice<CanAcceptanceFilter>& f) override {
        filters.assign(f.begin(), f.end());
        return 0;
    }
    bool do_write_from_buffer(TxRing& ring) override {
        while (!ring.empty()) {
            if (!_bus.take(ring.front())) {
                return false;
            }
            ring.pop();
        }
        return true;
    }

    size_t queued() const { return this->_can_tx.size(); }
    size_t queued_highprio() const { return this->highprio_ring.size(); }

    std::vector<CanAcceptanceFilter> filters;

private:
    MemCanBus& _bus;
};

inline std::vector<uint8_t> pattern(size_t n, uint8_t seed = 0) {
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; ++i) {
        bytes[i] = static_cast<uint8_t>(i * 31 + seed);
    }
    return bytes;
}

// Every CAN frame of one transfer.
inline std::vector<CanFrame> encode_all(const Frame& frame, uint8_t counter, uint8_t priority = 1) {
    CanEncoder encoder(frame, counter, priority);
    std::vector<CanFrame> out;
    while (!encoder.finished()) {
        out.push_back(encoder.next());
    }
    return out;
}

inline void feed(NetDeviceCanBase& device, const std::vector<CanFrame>& frames) {
    for (const auto& f : frames) {
        device.handle_can_frame(f);
    }
}

}  // namespace orvanta::net_device::test
