// Runs the GNSS receiver driver against a line whose bytes come from the
// input, in reads of changing size: the receiver's replies to the set-up
// commands and then its stream of blocks, as one byte stream. The driver's
// task loop runs until the line has given everything.
//
// Time is the target's own: the driver's clock is a counter that its pauses
// move forward (the target stands in for nanosleep on its own thread), so a
// run takes no real time and goes the same way every time.

#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <thread>

#include "orvanta/fuzz/fuzz_input.h"
#include "orvanta/nestbay/sbf/sbf.h"
#include "orvanta/parameters/parameters.h"
#include "orvanta/serial/serial_port.h"
#include "orvanta/tasks/tasks.h"

namespace {

using namespace orvanta;

std::atomic<int64_t> fake_now{1'000'000'000};
std::thread::id fuzzing_thread;

int64_t fake_clock() { return fake_now.load(std::memory_order_relaxed); }

// The receiver's side of the line: what the input holds, in pieces.
class ScriptedLine : public drivers::SerialPort {
public:
    long write(const uint8_t*, size_t len) override { return static_cast<long>(len); }
    long read(uint8_t* buf, size_t len) override {
        if (_pos == _stream.size()) {
            if (_driver != nullptr) {
                _driver->running = false;
            }
            return 0;
        }
        // A piece of size 0 is a read that finds nothing, never twice in a
        // row, so that the line always drains.
        size_t piece = _sizes.empty() ? len : _sizes[_turn++ % _sizes.size()];
        if (piece == 0 && !_paused) {
            _paused = true;
            return 0;
        }
        _paused = false;
        piece = piece == 0 ? len : piece;
        const size_t n = std::min({piece, len, _stream.size() - _pos});
        if (n != 0) {
            memcpy(buf, _stream.data() + _pos, n);
        }
        _pos += n;
        return static_cast<long>(n);
    }
    void close() override {}
    bool is_open() const override { return true; }

    void feed(std::span<const uint8_t> stream, std::span<const uint8_t> sizes, Task<1024>* driver) {
        _stream = stream;
        _sizes = sizes;
        _pos = 0;
        _turn = 0;
        _paused = false;
        _driver = driver;
    }

private:
    std::span<const uint8_t> _stream;
    std::span<const uint8_t> _sizes;
    size_t _pos = 0;
    size_t _turn = 0;
    bool _paused = false;
    Task<1024>* _driver = nullptr;
};

}  // namespace

// The driver's pauses move the target's clock instead of waiting; the
// fuzzer's own threads still sleep.
extern "C" int nanosleep(const timespec* request, timespec* remaining) {
    if (std::this_thread::get_id() == fuzzing_thread && request != nullptr) {
        fake_now.fetch_add(int64_t{request->tv_sec} * 1'000'000 + request->tv_nsec / 1000 + 1);
        return 0;
    }
    return static_cast<int>(syscall(SYS_nanosleep, request, remaining));
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzing_thread = std::this_thread::get_id();
    set_time_source(fake_clock);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static ScriptedLine line;
    static drivers::SBF driver("sbf", 0, line, 10, "USB1", 0);
    fuzz::FuzzInput in(data, size);
    parameter_list()->reset();
    const std::span<const uint8_t> sizes = in.take_sized_bytes(8);
    line.feed(in.take_rest(), sizes, &driver);
    driver.running = true;
    driver.run();
    return 0;
}
