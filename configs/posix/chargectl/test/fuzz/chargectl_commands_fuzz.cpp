// Types the input into chargectl's shell, as a user at its terminal would
// (the key that switches to command mode, command lines, "q" back to
// keypress mode), between frames from the charger that bring and take its
// battery and its parameters, and clock steps of the charger's driver. What
// the commands send is only counted.

#include <sys/select.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

#include "chargectl.h"
#include "orvanta/fuzz/fuzz_input.h"
#include "orvanta/input/test/fuzz/typed_input.h"
#include "orvanta/msgs/station_bus.h"

namespace {

using namespace orvanta;

[[noreturn]] void fail(const char* what) {
    fprintf(stderr, "chargectl commands: %s\n", what);
    abort();
}

constexpr uint8_t kCharger = 0x10;

// The station's bus as the tool sees it: what it sends is only counted.
class Bus : public net_device::NetDevice {
public:
    Bus() : NetDevice(msgs::ADDRESS_STATION) {}
    bool is_fd_set(fd_set*) override { return false; }
    void register_fd(fd_set*, fd_set*, fd_set*) override {}
    void on_event(uint8_t) override {}
    int send_raw(const net_device::Frame& frame) override {
        if (frame.data.len > 255) {
            fail("a frame longer than the bus carries");
        }
        ++sent;
        return 0;
    }
    size_t sent = 0;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    (void)fuzz::typing_end();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::FuzzInput in(data, size);
    int64_t now = 1'000'000'000;
    Bus bus;
    InputManager input;
    Chargectl tool(std::make_unique<drivers::ChargerDriver>(bus, kCharger, [&now] { return now; }), input, bus);
    while (!in.empty()) {
        const uint8_t op = in.take<uint8_t>();
        switch (op % 4) {
            case 0:
            case 1:
                // What the user types, read as the terminal would hand it.
                fuzz::type(in.take_sized_bytes(200));
                input.on_event(2);
                break;
            case 2: {
                const bool exact = (op & 0x80) == 0;
                const uint8_t protocol =
                    exact ? ((op & 0x40) == 0 ? msgs::PROTOCOL_CHARGER : msgs::PROTOCOL_BATMON) : in.take<uint8_t>();
                const uint8_t src = exact ? kCharger : in.take<uint8_t>();
                const std::span<const uint8_t> bytes = in.take_sized_bytes(255);
                const std::vector<uint8_t> copy(bytes.begin(), bytes.end());
                tool.driver().on_frame(bus, net_device::Frame{protocol, src, msgs::ADDRESS_STATION,
                                                              ConstSlice<uint8_t>{copy.data(), copy.size()}});
                break;
            }
            default:
                now += in.take<uint32_t>() % 10'000'000;
                tool.driver().update(now);
                break;
        }
    }
    return 0;
}
