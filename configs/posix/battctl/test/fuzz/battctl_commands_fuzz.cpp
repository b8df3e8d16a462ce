// Types the input into battctl's shell, as a user at its terminal would
// (the key that switches to command mode, command lines, "q" back to
// keypress mode), between frames from the battery monitor that bring its
// info, parameters and status, and turns of the tool's loop. What the
// commands send is only counted.

#include <sys/select.h>

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

#include "battctl.h"
#include "orvanta/fuzz/fuzz_input.h"
#include "orvanta/input/test/fuzz/typed_input.h"
#include "orvanta/msgs/station_bus.h"

namespace {

using namespace orvanta;

[[noreturn]] void fail(const char* what) {
    fprintf(stderr, "battctl commands: %s\n", what);
    abort();
}

constexpr uint8_t kMonitor = 0x00;
constexpr int kSignals[] = {SIGINT, SIGTERM, SIGABRT, SIGQUIT, SIGHUP};

// The monitor's serial line as the tool sees it: what it sends is only
// counted.
class Line : public net_device::NetDevice {
public:
    Line() : NetDevice(msgs::ADDRESS_STATION) {}
    bool is_fd_set(fd_set*) override { return false; }
    void register_fd(fd_set*, fd_set*, fd_set*) override {}
    void on_event(uint8_t) override {}
    int send_raw(const net_device::Frame& frame) override {
        if (frame.data.len > 255) {
            fail("a frame longer than the line carries");
        }
        return 0;
    }
};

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
    auto line = std::make_unique<Line>();
    Line& device = *line;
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
                const bool exact = (op & 0x80) == 0;
                const uint8_t protocol = exact ? msgs::PROTOCOL_BATMON : in.take<uint8_t>();
                const uint8_t src = exact ? kMonitor : in.take<uint8_t>();
                const std::span<const uint8_t> bytes = in.take_sized_bytes(255);
                const std::vector<uint8_t> copy(bytes.begin(), bytes.end());
                tool.driver().on_frame(device, net_device::Frame{protocol, src, msgs::ADDRESS_STATION,
                                                                 ConstSlice<uint8_t>{copy.data(), copy.size()}});
                break;
            }
            default:
                tool.turn(0);
                break;
        }
    }
    return 0;
}
