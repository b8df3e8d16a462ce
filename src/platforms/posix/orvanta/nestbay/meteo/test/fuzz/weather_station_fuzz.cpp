// Feeds the input to the weather station's frame parser in reads of at most
// a frame's length (the sizes come from the input's first bytes), as the
// station's loop reads its serial line. Every call must use at least one
// byte and no more than it was given; the last reading prints.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "orvanta/fuzz/fuzz_input.h"
#include "orvanta/nestbay/meteo/meteo_station.h"

namespace {

[[noreturn]] void fail(const char* what) {
    fprintf(stderr, "weather station: %s\n", what);
    abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    orvanta::fuzz::FuzzInput in(data, size);
    const std::span<const uint8_t> sizes = in.take_sized_bytes(8);
    const std::span<const uint8_t> line = in.take_rest();
    orvanta::MeteoStation station("/nonexistent/weather");
    size_t pos = 0;
    for (size_t turn = 0; pos < line.size(); ++turn) {
        const size_t piece = sizes.empty() ? orvanta::MeteoStation::FRAME_SIZE
                                           : sizes[turn % sizes.size()] % orvanta::MeteoStation::FRAME_SIZE + 1;
        const size_t n = std::min(piece, line.size() - pos);
        size_t used = 0;
        while (used < n) {
            const size_t step = station.parse_meteo(line.data() + pos + used, n - used);
            if (step == 0 || step > n - used) {
                fail("the parser used no bytes, or more than it was given");
            }
            used += step;
        }
        pos += n;
    }
    station.print_parsed();
    return 0;
}
