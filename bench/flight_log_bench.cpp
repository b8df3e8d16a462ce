// The flight log reader over a file of about 200 MB of attitude and position
// records, against read(2) of the same file through a buffer of the reader's
// size.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "orvanta/cloud_tools/flight_log/log_reader.h"
#include "orvanta/console/console.h"
#include "orvanta/msgs/autopilot.h"
#include "scratch_file.h"

namespace {

constexpr size_t kMessage = 166;
// A record is the 4 bytes of put_header, 11 bytes ahead of the message (two zero bytes, 0x80 and
// an 8-byte timestamp) and the message: 4 + 11 + 166 = 181 bytes. write_records must append
// exactly this much, since kRecords is derived from it.
constexpr size_t kRecord = 4 + 11 + kMessage;
constexpr size_t kBlockRecords = 4096;
// Rounded down to whole blocks, because the file is written a block at a time: 200,000,000 / 181
// gives 1,104,972 records, which hold 269 full blocks, so 1,101,824 records or about 199.4 MB.
constexpr size_t kRecords = 200 * 1000 * 1000 / kRecord / kBlockRecords * kBlockRecords;

// The size goes out low byte first and leaves out these four header bytes: a data record's 11 +
// 166 = 177 becomes 0xB1 0x00. Two bytes hold at most 65535; higher bits would be dropped.
void put_header(std::vector<uint8_t>& out, char kind, size_t size) {
    out.push_back(0x3E);
    out.push_back(static_cast<uint8_t>(kind));
    out.push_back(static_cast<uint8_t>(size));
    out.push_back(static_cast<uint8_t>(size >> 8));
}

// About 200 MB of ATTITUDE_POSITION records behind one announcement.
bool write_records(int fd) {
    std::vector<uint8_t> head = {'U', 'L', 'G', '2'};
    const std::string text = "ATTITUDE_POSITION:attitude_position";
    put_header(head, 'A', 2 + text.size());
    head.push_back(0);
    head.push_back(0);
    head.insert(head.end(), text.begin(), text.end());
    std::vector<uint8_t> block;
    for (size_t i = 0; i < kBlockRecords; ++i) {
        put_header(block, 'D', 11 + kMessage);
        block.push_back(0);
        block.push_back(0);
        block.push_back(0x80);
        // Timestamps step by 20000 inside the block and start again at 0 with each copy of it, so
        // they do not rise across the whole file.
        const int64_t t = static_cast<int64_t>(i) * 20000;
        const auto* tb = reinterpret_cast<const uint8_t*>(&t);
        block.insert(block.end(), tb, tb + 8);
        block.resize(block.size() + kMessage, static_cast<uint8_t>(i));
    }
    bool ok = write(fd, head.data(), head.size()) == static_cast<ssize_t>(head.size());
    // One prepared block is written 269 times, which keeps the fixture cheap to build. A short
    // write counts as a failure and ends the loop.
    for (size_t done = 0; done < kRecords && ok; done += kBlockRecords) {
        ok = write(fd, block.data(), block.size()) == static_cast<ssize_t>(block.size());
    }
    return ok;
}

const std::string& fixture() {
    // The static is initialised on the first call only, so both benchmarks read the same file and
    // its writing stays outside their timed loops. They take an empty path as a failed write.
    static const orvanta::bench::ScratchFile file(orvanta::bench::scratch_path("flight_log_bench_"),
                                                 [](const std::string& path) {
                                                     return orvanta::bench::write_file(path, write_records);
                                                 });
    return file.path();
}

void BM_LogReaderRead(benchmark::State& state) {
    const std::string& path = fixture();
    if (path.empty()) {
        state.SkipWithError("the log file could not be written");
        return;
    }
    orvanta::Topic<orvanta::msgs::autopilot::attitude_position, 1, 0> topic("ATTITUDE_POSITION", -1, 0, false);
    size_t records = 0;
    for (auto _ : state) {
        // A new reader in each iteration starts at the head of the file, so its construction and
        // opening are part of the measured time.
        orvanta::log::LogReader reader(false);
        reader.add_topic(&topic);
        // The reader's few lines (topic map, end of file) go nowhere.
        fflush(stdout);
        const int saved = dup(STDOUT_FILENO);
        const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        dup2(null, STDOUT_FILENO);
        reader.open(path.c_str());
        int64_t t = 0;
        while (reader.read(t) == 0) {
            benchmark::DoNotOptimize(t);
            ++records;
        }
        // The reader's buffered lines must be flushed while stdout still points to /dev/null;
        // after the dup2 back they would land in the benchmark's report.
        fflush(stdout);
        dup2(saved, STDOUT_FILENO);
        close(saved);
        close(null);
    }
    // A reader that stops early would look fast, so the count has to be exact: 3 iterations of
    // 1,101,824 records make 3,305,472.
    if (records != static_cast<size_t>(state.iterations()) * kRecords) {
        state.SkipWithError("records were lost");
    }
    state.SetItemsProcessed(static_cast<int64_t>(records));
}
// Wall time is used because waiting for the file does not show in CPU time.
BENCHMARK(BM_LogReaderRead)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The reference: read(2) of the same file through a buffer of the reader's
// size.
void BM_ReadSameFile(benchmark::State& state) {
    const std::string& path = fixture();
    if (path.empty()) {
        state.SkipWithError("the log file could not be written");
        return;
    }
    std::vector<uint8_t> buffer(orvanta::log::LogReader::BUFFER_SIZE);
    size_t bytes = 0;
    for (auto _ : state) {
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            state.SkipWithError("the log file could not be opened");
            // SkipWithError does not leave a range-based loop by itself.
            break;
        }
        ssize_t n;
        while ((n = read(fd, buffer.data(), buffer.size())) > 0) {
            benchmark::DoNotOptimize(buffer.data());
            bytes += static_cast<size_t>(n);
        }
        close(fd);
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_ReadSameFile)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
