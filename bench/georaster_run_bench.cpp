// A whole georaster-cli run without a grid, from the point file to the LAS
// file (reading, referencing, writing), in ned and in wgs84, against a plain
// copy of the same size (BM_RunToLas); and the georaster-cli program on an
// hour's flight with a sample every millisecond, its peak memory and time
// beside the time of reading its file (BM_LongFlight, BM_ReadLongFlight).
//
// BM_RunToLas: the same input file read and as many bytes as the
// LAS file has written, both in 1 MiB blocks. The run syncs its file to the
// device before it renames it into place, so the copy syncs its file too:
// both are timed by the wall clock until their bytes are on the device
// (ratio_to_plain_copy). Beside it: the ratio to the same copy left in the
// page cache (ratio_to_unsynced_copy), and the ratio of the thread's CPU
// times of the run and the synced copy (cpu_ratio_to_plain_copy), which
// waiting for the device or for a core shared with other work leaves out.

#include <fcntl.h>
#include <time.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include "orvanta/cloud_tools/georaster/cloud_referencing.h"
#include "orvanta/cloud_tools/processing/las_writer.h"
#include "orvanta/lidar/olidar/olidar_writer.h"
#include "scratch_file.h"

namespace {

using orvanta::ConstSlice;
using orvanta::lidar::LidarPoint;
using orvanta::lidar::LidarStatus;

constexpr size_t kPoints = 10000000;
constexpr int64_t kPointStep = 5;       // 200 000 points a second
constexpr int64_t kSampleStep = 10000;  // 100 samples a second
constexpr size_t kBlock = 1 << 20;

// The sample at time `t` of a vehicle flying north at 5 m/s, level, nose
// north, `flown_us` into its flight.
LidarStatus flying_north(int64_t t, int64_t flown_us) {
    LidarStatus s{};
    s.timestamp = t;
    s.lat = 55.75 + 5.0 * static_cast<double>(flown_us) * 1e-6 / 6371000.0 * 57.29577951308232;
    s.lon = 37.61;
    s.alt_el = 150.0f;
    s.vel[0] = 5.0f;
    s.att_q[0] = 1.0f;
    s.var_h_pos = 0.0002f;
    s.var_v_pos = 0.0001f;
    return s;
}

// A flight of 10 M points over ground 30 m below, flying north at 5 m/s,
// with its attitude-position records.
bool write_flight(const std::string& path) {
    orvanta::lidar::OLidarWriter writer;
    if (!writer.open(path, {{"dev_model", "AVIA"}, {"dev_vendor", "Livox"}})) {
        return false;
    }
    std::vector<LidarPoint> batch(10000);
    int64_t next_sample = 0;
    for (size_t done = 0; done < kPoints; done += batch.size()) {
        for (size_t i = 0; i < batch.size(); ++i) {
            const size_t k = done + i;
            const float a = static_cast<float>(k % 3600) * 0.001745f;
            batch[i] = LidarPoint{kSampleStep + static_cast<int64_t>(k) * kPointStep, 15.0f * std::cos(a),
                                  15.0f * std::sin(a), 30.0f, 0, static_cast<uint8_t>(k), 1};
        }
        const int64_t until = batch.back().timestamp + 2 * kSampleStep;
        std::vector<LidarStatus> samples;
        for (; next_sample <= until; next_sample += kSampleStep) {
            samples.push_back(flying_north(next_sample, next_sample));
        }
        writer.write_samples(ConstSlice<LidarStatus>{samples.data(), samples.size()});
        writer.write_points(ConstSlice<LidarPoint>{batch.data(), batch.size()});
    }
    return writer.close();
}

const orvanta::bench::ScratchFile& flight() {
    static const orvanta::bench::ScratchFile f(orvanta::bench::scratch_path("georaster_bench_", ".olidar"),
                                              write_flight);
    return f;
}

double thread_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Wall-clock and CPU seconds of one call.
struct Timed {
    double wall = 0;
    double cpu = 0;
};
template <typename F>
Timed timed(F&& f) {
    const auto wall0 = std::chrono::steady_clock::now();
    const double cpu0 = thread_cpu_seconds();
    f();
    return {std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count(),
            thread_cpu_seconds() - cpu0};
}

// The program's run: the referencing of the point file into a LAS writer
// opened at the first batch, finalised at the end. The LAS file's size, or
// 0 when the run failed.
uint64_t run_to_las(const std::string& input, const std::string& output, orvanta::las::Mode mode) {
    orvanta::cloud_tools::GeorefReader reader;
    std::unique_ptr<orvanta::las::Writer> writer;
    const auto result = orvanta::cloud_tools::reference_clouds(
        reader, {input}, {}, false, [&](ConstSlice<orvanta::lidar::LidarPointCov> batch) {
            if (!writer) {
                writer = orvanta::las::Writer::open(output, mode, reader.get_crs(), [] { return int64_t{0}; });
            }
            return writer != nullptr && writer->add_points(batch);
        });
    if (result.stopped || !writer || !writer->finalize()) {
        return 0;
    }
    struct stat st {};
    return stat(output.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// The reference: the input read and `bytes` written, 1 MiB at a time, then
// synced when `sync` says so. False when a read, write or sync failed.
bool plain_copy(const std::string& input, const std::string& output, uint64_t bytes, bool sync) {
    std::vector<uint8_t> block(kBlock);
    const int in = open(input.c_str(), O_RDONLY | O_CLOEXEC);
    const int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool ok = in >= 0 && out >= 0;
    uint64_t written = 0;
    while (ok) {
        const ssize_t n = read(in, block.data(), block.size());
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        benchmark::DoNotOptimize(block.data());
        if (written < bytes) {
            const size_t w = static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(n), bytes - written));
            ok = write(out, block.data(), w) == static_cast<ssize_t>(w);
            written += w;
        }
    }
    // The LAS file may be larger than the input's blocks hold.
    while (ok && written < bytes) {
        const size_t w = static_cast<size_t>(std::min<uint64_t>(block.size(), bytes - written));
        ok = write(out, block.data(), w) == static_cast<ssize_t>(w);
        written += w;
    }
    ok = ok && (!sync || fsync(out) == 0);
    ok = (in < 0 || close(in) == 0) && ok;
    ok = (out < 0 || close(out) == 0) && ok;
    return ok;
}

// The run's reading and referencing alone, the points dropped. False when
// the run failed.
bool run_to_nothing(const std::string& input) {
    orvanta::cloud_tools::GeorefReader reader;
    size_t points = 0;
    orvanta::cloud_tools::reference_clouds(reader, {input}, {}, false,
                                           [&](ConstSlice<orvanta::lidar::LidarPointCov> batch) {
                                               points += batch.len;
                                               benchmark::DoNotOptimize(batch.data);
                                               return true;
                                           });
    return points > 0;
}

// Each iteration times the run and then the copies of the same size; the
// iteration time is the run's, the counters its ratios to the copies'. The
// reading and referencing are timed once more on their own, so that the
// run's time splits into them and the LAS file's conversion and writing.
void BM_RunToLas(benchmark::State& state, orvanta::las::Mode mode) {
    const std::string& input = flight().path();
    if (input.empty()) {
        state.SkipWithError("the point file could not be written");
        return;
    }
    const std::string output = orvanta::bench::scratch_path("georaster_bench_out_", ".las");
    const std::string copy = orvanta::bench::scratch_path("georaster_bench_copy_");
    spdlog::set_level(spdlog::level::warn);
    Timed run_s, copy_s;
    double unsynced_s = 0;
    double referencing_s = 0;
    uint64_t bytes = 0;
    for (auto _ : state) {
        const Timed run = timed([&] { bytes = run_to_las(input, output, mode); });
        bool copied = false;
        const Timed reference = timed([&] { copied = plain_copy(input, copy, bytes, true); });
        const Timed unsynced = timed([&] { copied = plain_copy(input, copy, bytes, false) && copied; });
        bool referenced = false;
        const Timed referencing = timed([&] { referenced = run_to_nothing(input); });
        if (bytes == 0 || !copied || !referenced) {
            state.SkipWithError("the run or the copy failed");
            break;
        }
        state.SetIterationTime(run.wall);
        run_s.wall += run.wall;
        run_s.cpu += run.cpu;
        copy_s.wall += reference.wall;
        copy_s.cpu += reference.cpu;
        unsynced_s += unsynced.wall;
        referencing_s += referencing.wall;
    }
    std::filesystem::remove(output);
    std::filesystem::remove(copy);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kPoints));
    state.counters["las_bytes"] = static_cast<double>(bytes);
    const double iterations = static_cast<double>(std::max<int64_t>(1, state.iterations()));
    state.counters["copy_ms"] = copy_s.wall * 1e3 / iterations;
    state.counters["unsynced_copy_ms"] = unsynced_s * 1e3 / iterations;
    state.counters["referencing_ms"] = referencing_s * 1e3 / iterations;
    state.counters["ratio_to_plain_copy"] = copy_s.wall > 0 ? run_s.wall / copy_s.wall : 0;
    state.counters["ratio_to_unsynced_copy"] = unsynced_s > 0 ? run_s.wall / unsynced_s : 0;
    state.counters["cpu_ratio_to_plain_copy"] = copy_s.cpu > 0 ? run_s.cpu / copy_s.cpu : 0;
}
BENCHMARK_CAPTURE(BM_RunToLas, ned, orvanta::las::Mode::NED)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(2);
BENCHMARK_CAPTURE(BM_RunToLas, wgs84, orvanta::las::Mode::WGS84)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(2);

// An hour of flight with a sample every millisecond (3.6 M samples) and a
// point every 2 ms (1.8 M points), as the recorder writes it: the memory a
// run holds grows with the samples if it grows with the flight at all.
constexpr int64_t kLongSeconds = 3600;
constexpr int64_t kLongSampleStep = 1000;
constexpr int64_t kLongPointStep = 2000;

bool write_long_flight(const std::string& path) {
    orvanta::lidar::OLidarWriter writer;
    if (!writer.open(path, {{"dev_model", "AVIA"}, {"dev_vendor", "Livox"}})) {
        return false;
    }
    constexpr int64_t kStart = 1000000;
    std::vector<LidarPoint> points;
    std::vector<LidarStatus> samples;
    int64_t next_sample = kStart - kLongSampleStep;
    for (int64_t t = kStart; t < kStart + kLongSeconds * 1000000; t += 1000000) {
        points.clear();
        samples.clear();
        for (int64_t p = t; p < t + 1000000; p += kLongPointStep) {
            const auto k = static_cast<size_t>((p - kStart) / kLongPointStep);
            const float a = static_cast<float>(k % 3600) * 0.001745f;
            points.push_back(LidarPoint{p, 15.0f * std::cos(a), 15.0f * std::sin(a), 30.0f, 0, static_cast<uint8_t>(k), 1});
        }
        for (; next_sample <= t + 1000000 + kLongSampleStep; next_sample += kLongSampleStep) {
            samples.push_back(flying_north(next_sample, next_sample - kStart));
        }
        writer.write_samples(ConstSlice<LidarStatus>{samples.data(), samples.size()});
        writer.write_points(ConstSlice<LidarPoint>{points.data(), points.size()});
    }
    return writer.close();
}

const orvanta::bench::ScratchFile& long_flight() {
    static const orvanta::bench::ScratchFile f(orvanta::bench::scratch_path("georaster_long_", ".olidar"),
                                              write_long_flight);
    return f;
}

// The whole file read in 1 MiB blocks; false when a read failed.
bool read_whole(const std::string& path) {
    std::vector<uint8_t> block(kBlock);
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    ssize_t n = 0;
    while ((n = read(fd, block.data(), block.size())) > 0) {
        benchmark::DoNotOptimize(block.data());
    }
    close(fd);
    return n == 0;
}

// The peak resident memory (kB) of a process stopped by its tracer, from
// its VmHWM line; 0 when unknown.
long peak_of(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) {
            return std::strtol(line.c_str() + 6, nullptr, 10);
        }
    }
    return 0;
}

// The georaster-cli program on the long flight: its wall time, and its peak
// resident memory (kB), or a failure. The peak is read as the program
// exits, stopped there as a traced child: the peak that wait4 reports counts
// the memory this process held when it forked, which the program never used.
// Where tracing is refused, wait4's figure stands.
bool run_program(const std::string& input, const std::string& config, const std::string& output, double& seconds,
                 long& peak_kb) {
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid < 0) {
        return false;
    }
    if (pid == 0) {
        ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        execl(GEORASTER_CLI, GEORASTER_CLI, "-l", input.c_str(), "-o", output.c_str(), "-c", config.c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    long traced_peak = 0;
    bool execed = false;
    for (;;) {
        if (wait4(pid, &status, 0, &usage) != pid) {
            return false;
        }
        if (!WIFSTOPPED(status)) {
            break;
        }
        const int stop = WSTOPSIG(status);
        int deliver = 0;
        if (stop == SIGTRAP && (status >> 16) == PTRACE_EVENT_EXIT) {
            traced_peak = peak_of(pid);
        } else if (stop == SIGTRAP && !execed) {
            // Stopped at its exec: stop it again as it exits.
            execed = true;
            ptrace(PTRACE_SETOPTIONS, pid, nullptr, reinterpret_cast<void*>(PTRACE_O_TRACEEXIT));
        } else {
            deliver = stop;
        }
        ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void*>(static_cast<intptr_t>(deliver)));
    }
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    peak_kb = traced_peak > 0 ? traced_peak : usage.ru_maxrss;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_LongFlight(benchmark::State& state) {
    const std::string& input = long_flight().path();
    if (input.empty()) {
        state.SkipWithError("the point file could not be written");
        return;
    }
    const std::string config = orvanta::bench::scratch_path("georaster_long_config_", ".json");
    const std::string output = orvanta::bench::scratch_path("georaster_long_out_", ".las");
    const bool configured = orvanta::bench::write_file(config, [](int fd) {
        const std::string text = R"({"scf": {"x": 0, "y": 0, "z": 0, "R": [1, 0, 0, 0, 1, 0, 0, 0, 1]}, )"
                                 R"("scf-calib": [0, 1, 0, 0]})";
        return write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    });
    long peak_kb = 0;
    for (auto _ : state) {
        double seconds = 0;
        long peak = 0;
        if (!configured || !run_program(input, config, output, seconds, peak)) {
            state.SkipWithError("the run failed");
            break;
        }
        state.SetIterationTime(seconds);
        peak_kb = std::max(peak_kb, peak);
    }
    std::filesystem::remove(config);
    std::filesystem::remove(output);
    state.counters["peak_rss_mb"] = static_cast<double>(peak_kb) / 1024.0;
    state.counters["samples"] = static_cast<double>(kLongSeconds * 1000000 / kLongSampleStep);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kLongSeconds * 1000000 / kLongPointStep);
}
BENCHMARK(BM_LongFlight)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(2);

// The reference: the same file read, from the page cache as the run reads it.
void BM_ReadLongFlight(benchmark::State& state) {
    const std::string& input = long_flight().path();
    if (input.empty()) {
        state.SkipWithError("the point file could not be written");
        return;
    }
    for (auto _ : state) {
        if (!read_whole(input)) {
            state.SkipWithError("the read failed");
            break;
        }
    }
}
BENCHMARK(BM_ReadLongFlight)->Unit(benchmark::kMillisecond)->Iterations(4);

}  // namespace
