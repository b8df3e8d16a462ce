#pragma once

// A flasher and a simulated device in one thread on a fake clock. The two are
// joined by an in-process link (whose ends one thread must serve); the
// flasher's event processor gets a select of the harness's own, which lets
// the device read and answer, and moves the fake clock to the end of the
// wait, or to the device's next scheduled send, when nothing is ready. The
// Part's time-outs keep their real values and nobody waits through them.

#include <sys/select.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <memory>
#include <vector>

#include "orvanta/event_system/event_processor.h"
#include "orvanta/fwpush_core/firmware_tools/flasher.h"
#include "orvanta/fwpush_core/firmware_tools/test/sim_bootloader.h"
#include "orvanta/net_device/net_device_local.h"

namespace orvanta::firmware_tools::test {

class FlasherHarness {
public:
    static constexpr uint8_t HOST_ADDRESS = 6;
    static constexpr int64_t START_US = 1000000000;

    explicit FlasherHarness(const SimConfig& config)
        : _link(HOST_ADDRESS, config.address), device(_link.end_b(), config, [this] { return now; }) {
        _sims.add(&device);
        _link.end_b().set_handler(&_sims);
        _device_events.add_entry(&_link.end_b());
        current() = this;
    }
    ~FlasherHarness() { current() = nullptr; }

    // A flasher on the host end, waiting through the harness.
    std::unique_ptr<Flasher> make_flasher() {
        auto flasher = std::make_unique<Flasher>(&_link.end_a(), device.config().address, [this] { return now; },
                                                 [this](long us) { advance(us); });
        flasher->init();
        flasher->event_processor().select_fn = &fake_select;
        return flasher;
    }

    // The host end, for frames the test sends as if it were the device.
    net_device::NetDevice& device_end() { return _link.end_b(); }

    // The device's transmissions of commands, as ids in order.
    std::vector<uint8_t> command_ids() const {
        std::vector<uint8_t> ids;
        for (const SimCommand& c : device.commands()) {
            ids.push_back(c.id);
        }
        return ids;
    }

    // Time on the fake clock since the harness started, in µs.
    int64_t elapsed() const { return now - START_US; }

private:
    net_device::LocalP2PLink<32> _link;

public:
    int64_t now = START_US;
    SimBootloaderDevice device;

private:
    static FlasherHarness*& current() {
        static FlasherHarness* harness = nullptr;
        return harness;
    }

    void serve_device() {
        _device_events.process(0);
        device.poll();
    }

    // Lets time pass with the device running, as a sleep of the host.
    void advance(long us) {
        const int64_t target = now + us;
        for (;;) {
            serve_device();
            const int64_t next = device.next_event_time();
            if (next != 0 && next <= target && next > now) {
                now = next;
                continue;
            }
            now = target;
            serve_device();
            return;
        }
    }

    static int fake_select(int nfds, fd_set* read, fd_set* write, fd_set*, timeval* wait) {
        FlasherHarness& h = *current();
        const int64_t end = wait == nullptr ? INT64_MAX : h.now + wait->tv_sec * 1000000 + wait->tv_usec;
        const fd_set read_asked = read != nullptr ? *read : fd_set{};
        const fd_set write_asked = write != nullptr ? *write : fd_set{};
        for (;;) {
            h.serve_device();
            fd_set r = read_asked;
            fd_set w = write_asked;
            timeval zero{};
            const int n = ::select(nfds, &r, &w, nullptr, &zero);
            if (n != 0) {
                if (read != nullptr) {
                    *read = r;
                }
                if (write != nullptr) {
                    *write = w;
                }
                return n;
            }
            const int64_t next = h.device.next_event_time();
            if (next != 0 && next <= end && next > h.now) {
                h.now = next;
                continue;
            }
            if (end == INT64_MAX) {
                return 0;  // nothing will ever come: the caller sees an empty pass
            }
            h.now = std::max(h.now, end);
            if (read != nullptr) {
                FD_ZERO(read);
            }
            if (write != nullptr) {
                FD_ZERO(write);
            }
            return 0;
        }
    }

    SimBus _sims;
    event_system::EventProcessorAlloc<1> _device_events;
};

}  // namespace orvanta::firmware_tools::test
