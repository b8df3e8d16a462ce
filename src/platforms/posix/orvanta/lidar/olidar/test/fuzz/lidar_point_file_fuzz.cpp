// Reads the input as a lidar point file: its metadata, every point in
// batches of changing size, and every attitude-position sample. No walk may
// deliver more items than the file can hold.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "orvanta/containers/slice.h"
#include "orvanta/fuzz/scratch_files.h"
#include "orvanta/lidar/olidar/olidar_reader.h"

namespace {

using namespace orvanta;
using namespace orvanta::lidar;

[[noreturn]] void fail(const char* what) {
    fprintf(stderr, "lidar point file: %s\n", what);
    abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = fuzz::write_scratch_file("points.olidar", {data, size});
    const std::shared_ptr<OLidarReader> reader = OLidarReader::create(path);
    if (!reader) {
        return 0;
    }
    (void)reader->get_metadata().dump();

    constexpr size_t kBatches[] = {1, 7, 1000};
    // Made once: the input, not the target, should cost the time.
    static std::vector<LidarPoint> storage(1000);
    size_t points = 0;
    for (size_t turn = 0;; ++turn) {
        Slice<LidarPoint> batch{storage.data(), 0, kBatches[turn % 3]};
        const size_t n = reader->read_lidar_points(batch);
        if (n != batch.len || n > batch.capacity) {
            fail("a batch's count disagrees with its length");
        }
        points += n;
        if (points > size / sizeof(LidarPoint)) {
            fail("more points than the file can hold");
        }
        if (n == 0 && turn > 3) {
            break;
        }
    }
    AttitudePosition sample;
    size_t samples = 0;
    while (reader->next_point(sample)) {
        if (++samples > size / sizeof(LidarStatus)) {
            fail("more samples than the file can hold");
        }
    }
    return 0;
}
