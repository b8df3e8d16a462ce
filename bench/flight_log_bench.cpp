#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "orvanta/cloud_tools/flight_log/log_reader.h"
#include "orvanta/console/console.h"
#include "orvanta/msgs/autopilot.h"

namespace {

constexpr size_t kMessage = 166;
constexpr size_t kRecord = 4 + 11 + kMessage;
constexpr size_t kRecords = 200 * 1000 * 1000 / kRecord;

void put_header(std::vector<uint8_t>& out, char kind, size_t size) {
    out.push_back(0x3E);
    out.push_back(static_cast<uint8_t>(kind));
    out.push_back(static_cast<uint8_t>(size));
    out.push_back(static_cast<uint8_t>(size >> 8));
}

// About 200 MB of ATTITUDE_POSITION records behind one announcement.
std::string fixture() {
    static std::string path;
    if (!path.empty()) {
        return path;
    }
    path = (std::filesystem::temp_directory_path() / ("flight_log_bench_" + std::to_string(getpid()))).string();
    std::vector<uint8_t> head = {'U', 'L', 'G', '2'};
    const std::string text = "ATTITUDE_POSITION:attitude_position";
    put_header(head, 'A', 2 + text.size());
    head.push_back(0);
    head.push_back(0);
    head.insert(head.end(), text.begin(), text.end());
    std::vector<uint8_t> block;
    for (size_t i = 0; i < 4096; ++i) {
        put_header(block, 'D', 11 + kMessage);
        block.push_back(0);
        block.push_back(0);
        block.push_back(0x80);
        const int64_t t = static_cast<int64_t>(i) * 20000;
        const auto* tb = reinterpret_cast<const uint8_t*>(&t);
        block.insert(block.end(), tb, tb + 8);
        block.resize(block.size() + kMessage, static_cast<uint8_t>(i));
    }
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool ok = write(fd, head.data(), head.size()) == static_cast<ssize_t>(head.size());
    for (size_t done = 0; done < kRecords && ok; done += 4096) {
        ok = write(fd, block.data(), block.size()) == static_cast<ssize_t>(block.size());
    }
    close(fd);
    return path;
}

double plain_read(const std::string& path) {
    std::vector<uint8_t> buffer(8192);
    const auto t0 = std::chrono::steady_clock::now();
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    while (read(fd, buffer.data(), buffer.size()) > 0) {
    }
    close(fd);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_LogReaderRead(benchmark::State& state) {
    const std::string path = fixture();
    orvanta::Topic<orvanta::msgs::autopilot::attitude_position, 1, 0> topic("ATTITUDE_POSITION", -1, 0, false);
    double read_s = 0;
    size_t records = 0;
    for (auto _ : state) {
        orvanta::log::LogReader reader(false);
        reader.add_topic(&topic);
        // The reader's few lines (topic map, end of file) go nowhere.
        const int saved = dup(STDOUT_FILENO);
        const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        dup2(null, STDOUT_FILENO);
        const auto t0 = std::chrono::steady_clock::now();
        reader.open(path.c_str());
        int64_t t = 0;
        while (reader.read(t) == 0) {
            ++records;
        }
        read_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        fflush(stdout);
        dup2(saved, STDOUT_FILENO);
        close(saved);
        close(null);
    }
    state.SetItemsProcessed(static_cast<int64_t>(records));
    state.counters["ratio_to_plain_read"] = read_s / static_cast<double>(state.iterations()) / plain_read(path);
    std::filesystem::remove(path);
}
BENCHMARK(BM_LogReaderRead)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
