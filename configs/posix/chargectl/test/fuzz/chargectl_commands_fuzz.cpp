// Types the input into chargectl's shell, as a user at its terminal would
// (the key that switches to command mode, command lines, "q" back to
// keypress mode), between frames from the charger that bring and take its
// battery and its parameters, and clock steps of the charger's driver. What
// the commands send is only checked and counted.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "chargectl.h"
#include "orvanta/fuzz/fuzz_input.h"
#include "orvanta/input/test/fuzz/typed_input.h"
#include "orvanta/nestbay/charger_batmon/test/fuzz/station_bus.h"

namespace {

using namespace orvanta;

constexpr uint8_t kCharger = 0x10;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    (void)fuzz::typing_end();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::FuzzInput in(data, size);
    int64_t now = 1'000'000'000;
    fuzz::StationBus bus;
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
                std::vector<uint8_t> bytes;
                tool.driver().on_frame(
                    bus, fuzz::take_station_frame(in, (op & 0x80) == 0,
                                                  (op & 0x40) == 0 ? msgs::PROTOCOL_CHARGER : msgs::PROTOCOL_BATMON,
                                                  kCharger, bytes));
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
