#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include "orvanta/lidar/lidar_handler/lidar_handler.h"

namespace {

using orvanta::ConstSlice;
using orvanta::lidar::LidarHandler;
using orvanta::lidar::LidarPoint;
using orvanta::lidar::OLidarWriter;

// A driver's batch (one Livox packet of 96 returns), and three full buffers.
constexpr size_t kBatch = 96;
constexpr size_t kPoints = 3 * OLidarWriter::POINT_CAPACITY;

class Drop : public orvanta::guarantor::MessageSender {
public:
    void send_message(orvanta::guarantor::NodeAddressType, orvanta::guarantor::StreamID, uint8_t,
                      const ConstSlice<uint8_t>&) override {}
};

std::string make_dir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "lidar_bench_XXXXXX").string();
    return mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
}

std::vector<uint8_t> target(uint8_t write) {
    // hardware id 0x00030200, flight 1, node 0xABCD, write flag
    return {0x00, 0x02, 0x03, 0x00, 1, 0, 0, 0, 0xCD, 0xAB, 0, 0, write};
}

// One recording of 3 x 1 048 576 points per iteration, handed over in
// batches of 96. `max_call_us` is the longest on_data_points call: the time
// its lock is held, flush included, on the driver's thread.
void BM_HandlerRecording(benchmark::State& state) {
    const std::string dir = make_dir();
    Drop drop;
    auto guarantor = std::make_shared<orvanta::guarantor::GuarantorAlloc<8, 64, 128, 512, 4, 4, 20>>(nullptr, &drop);
    LidarHandler handler(dir, guarantor, [] { return int64_t{1706745599} * 1000000; });
    handler.on_init("Livox", "AVIA");
    handler.on_time_sync_change(true);
    std::vector<LidarPoint> batch(kBatch, LidarPoint{1, 1.0f, 2.0f, 3.0f, 0, 5, 1});
    const auto start = target(1);
    const auto stop = target(0);
    double max_call_us = 0;
    for (auto _ : state) {
        handler.handle_lidar_target_state(msgcodec::MessageInfo{13, 29, start.data()});
        for (size_t done = 0; done < kPoints; done += kBatch) {
            const auto t0 = std::chrono::steady_clock::now();
            handler.on_data_points(ConstSlice<LidarPoint>{batch.data(), batch.size()});
            const auto t1 = std::chrono::steady_clock::now();
            max_call_us = std::max(max_call_us, std::chrono::duration<double, std::micro>(t1 - t0).count());
        }
        handler.handle_lidar_target_state(msgcodec::MessageInfo{13, 29, stop.data()});
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPoints * sizeof(LidarPoint)));
    state.counters["max_call_us"] = max_call_us;
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_HandlerRecording)->Unit(benchmark::kMillisecond)->UseRealTime();

// The reference: the same bytes with one write() per full buffer to a file
// in the same file system.
void BM_WriteSameBytes(benchmark::State& state) {
    const std::string dir = make_dir();
    const std::string path = dir + "/reference.bin";
    std::vector<LidarPoint> buffer(OLidarWriter::POINT_CAPACITY, LidarPoint{1, 1.0f, 2.0f, 3.0f, 0, 5, 1});
    for (auto _ : state) {
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        for (size_t done = 0; done < kPoints; done += buffer.size()) {
            const size_t bytes = buffer.size() * sizeof(LidarPoint);
            if (write(fd, buffer.data(), bytes) != static_cast<ssize_t>(bytes)) {
                state.SkipWithError("short write");
            }
        }
        close(fd);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPoints * sizeof(LidarPoint)));
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_WriteSameBytes)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
