// Reads the input as the reference cloud of georaster-cli's -a: either an
// origin on the globe or one of the reader's errors, never both, never
// neither.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <string>

#include "orvanta/cloud_tools/georaster/cloud_referencing.h"
#include "orvanta/fuzz/scratch_files.h"

namespace {

[[noreturn]] void fail(const char* what) {
    fprintf(stderr, "align reference: %s\n", what);
    abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using orvanta::cloud_tools::AlignError;
    const std::string path = orvanta::fuzz::write_scratch_file("reference.las", {data, size});
    AlignError error = AlignError::NONE;
    const auto origin = orvanta::cloud_tools::read_align_reference(path, error);
    if (!origin) {
        if (error == AlignError::NONE || error == AlignError::OPEN) {
            fail("a file that opened gave neither an origin nor a reason");
        }
        return 0;
    }
    if (error != AlignError::NONE) {
        fail("an origin with an error");
    }
    if (!(std::fabs(origin->lat) <= std::numbers::pi / 2 + 1e-12) || !(std::fabs(origin->lon) <= std::numbers::pi + 1e-12) ||
        !std::isfinite(origin->alt)) {
        fail("an origin off the globe");
    }
    return 0;
}
