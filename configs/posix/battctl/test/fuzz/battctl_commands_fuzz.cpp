// Types the input into battctl's shell, as a user at its terminal would
// (the key that switches to command mode, command lines, "q" back to
// keypress mode), between frames from the battery monitor that bring its
// info, parameters and status, and turns of the tool's loop. What the
// commands send is only counted.

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "battctl.h"
#include "orvanta/fuzz/fuzz_input.h"
#include "orvanta/input/test/fuzz/typed_input.h"
#include "orvanta/nestbay/charger_batmon/test/fuzz/station_bus.h"

namespace {

using namespace orvanta;

constexpr uint8_t kMonitor = 0x00;
constexpr int kSignals[] = {SIGINT, SIGTERM, SIGABRT, SIGQUIT, SIGHUP};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    (void)fuzz::typing_end();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::FuzzInput in(data, size);
    // The tool takes the stopping signals, and with them the fuzzer's
    // handling of an abort: they are given back once it is made.
    struct sigaction saved[std::size(kSignals)];
    for (size_t i = 0; i < std::size(kSignals); ++i) {
        sigaction(kSignals[i], nullptr, &saved[i]);
    }
    Battctl tool;
    for (size_t i = 0; i < std::size(kSignals); ++i) {
        sigaction(kSignals[i], &saved[i], nullptr);
    }
    auto line = std::make_unique<fuzz::StationBus>();
    fuzz::StationBus& device = *line;
    tool.attach(std::move(line));
    while (!in.empty()) {
        const uint8_t op = in.take<uint8_t>();
        switch (op % 4) {
            case 0:
            case 1:
                // What the user types, read in the tool's next turn.
                fuzz::type(in.take_sized_bytes(200));
                tool.turn(0);
                break;
            case 2: {
                std::vector<uint8_t> bytes;
                tool.driver().on_frame(
                    device, fuzz::take_station_frame(in, (op & 0x80) == 0, msgs::PROTOCOL_BATMON, kMonitor, bytes));
                break;
            }
            default:
                tool.turn(0);
                break;
        }
    }
    return 0;
}
