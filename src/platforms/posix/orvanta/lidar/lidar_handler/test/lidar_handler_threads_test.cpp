#include <atomic>
#include <map>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "orvanta/lidar/lidar_handler/test/lidar_handler_rig.h"
#include "orvanta/lidar/olidar/test/olidar_reader.h"

namespace orvanta::lidar {
namespace {

constexpr int kDrivers = 4;
constexpr int kBatches = 300;
constexpr int kBatch = 96;
constexpr int64_t kDriverSpan = int64_t{kBatch} * 10000000;  // timestamps of driver d start at d * kDriverSpan

class LidarHandlerThreads : public orvanta::test::TempDir {};

// Four driver threads hand over batches while the main thread starts and
// stops recordings and feeds samples. The drivers hold a shared gate while
// they call in, and the main thread takes it whole around each stop and
// start, so no batch falls between two recordings: every point must land in
// exactly one file, its batch whole, and every file must count what it holds.
TEST_F(LidarHandlerThreads, EveryPointLandsInExactlyOneFile) {
    test::HandlerRig rig(dir);
    rig.handler->on_init("Livox", "AVIA");
    rig.handler->on_time_sync_change(true);
    rig.target(0x00030200, 1, 0xABCD, 1);

    std::shared_mutex gate;
    std::atomic<int> done_batches{0};
    std::vector<std::thread> drivers;
    for (int d = 0; d < kDrivers; ++d) {
        drivers.emplace_back([&, d] {
            for (int b = 0; b < kBatches; ++b) {
                const auto points = test::batch(kBatch, d * kDriverSpan + int64_t{b} * kBatch);
                std::shared_lock<std::shared_mutex> lock(gate);
                rig.handler->on_data_points(ConstSlice<LidarPoint>{points.data(), points.size()});
                done_batches.fetch_add(1);
            }
        });
    }
    uint32_t flight = 1;
    int sample = 0;
    const int total = kDrivers * kBatches;
    for (int quarter = 1; quarter <= 3; ++quarter) {
        while (done_batches.load() < total * quarter / 4) {
            rig.status(sample++);
            std::this_thread::yield();
        }
        std::unique_lock<std::shared_mutex> lock(gate);
        rig.target(0x00030200, flight, 0xABCD, 0);
        rig.target(0x00030200, ++flight, 0xABCD, 1);
    }
    for (auto& t : drivers) {
        t.join();
    }
    rig.target(0x00030200, flight, 0xABCD, 0);

    const auto files = test::point_files(dir);
    ASSERT_EQ(files.size(), 4u);
    std::set<int64_t> seen;
    size_t points = 0;
    int samples = 0;
    for (const auto& f : files) {
        SCOPED_TRACE(f);
        const auto d = test::read_olidar(f, "--timestamps");
        ASSERT_TRUE(d.ok);
        EXPECT_EQ(d.file["header_points"], d.file["point_count"]);
        EXPECT_EQ(d.file["header_samples"], d.file["sample_count"]);
        samples += d.file["sample_count"].get<int>();
        const auto stamps = d.file["timestamps"].get<std::vector<int64_t>>();
        EXPECT_EQ(stamps.size() % kBatch, 0u);
        // Each batch whole and in place; each driver's batches in order.
        std::map<int64_t, int64_t> last_of_driver;
        for (size_t i = 0; i < stamps.size(); i += kBatch) {
            const int64_t first = stamps[i];
            ASSERT_EQ(first % kBatch, 0);
            for (size_t k = 0; k < static_cast<size_t>(kBatch); ++k) {
                ASSERT_EQ(stamps[i + k], first + static_cast<int64_t>(k));
            }
            const int64_t driver = first / kDriverSpan;
            if (last_of_driver.count(driver) != 0) {
                EXPECT_GT(first, last_of_driver[driver]);
            }
            last_of_driver[driver] = first;
        }
        for (int64_t t : stamps) {
            EXPECT_TRUE(seen.insert(t).second) << "point " << t << " recorded twice";
        }
        points += stamps.size();
    }
    EXPECT_EQ(points, size_t{kDrivers} * kBatches * kBatch);
    EXPECT_EQ(samples, sample);
}

}  // namespace
}  // namespace orvanta::lidar
