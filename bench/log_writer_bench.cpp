// What the flight log costs the vehicle:
// - one pass of the writer with every recorded topic fresh (42 topics and 8
//   groups of two members, of the vehicle's message sizes), against memcpy
//   of the same bytes twice, the copying of a plain pass (each message into
//   a record buffer under the topic's lock, then the record, header and
//   message, into the ring; the writer assembles most records in place in
//   the ring and copies them once). Giving every topic a new revision is
//   the publishers' work, not the pass's: it happens outside the timing, once
//   for several writers that each make their pass, so that stopping the
//   clock costs next to nothing per pass;
// - the same pass with a burst of 16 status texts queued on STATUS_TEXT
//   (a failsafe's), every one of which the pass records, against the same
//   copies with the texts';
// - the drain: 128 KiB writes with a sync after every 10th, against plain
//   write and fsync of the same chunks to the same file system.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "orvanta/log/logger/log_writer.h"
#include "orvanta/msgs/autopilot.h"

namespace {

using namespace orvanta;
namespace ap = msgs::autopilot;

constexpr size_t TOPICS = 42;
constexpr size_t GROUPS = 8;

// Topics of the vehicle's message types, cycled to 42, and groups of the
// sensor report types.
struct Recorded {
    std::vector<std::unique_ptr<TopicBase>> topics;
    std::vector<std::unique_ptr<TopicsGroupBase>> groups;
    std::vector<TopicBase*> members;
    size_t bytes_per_pass = 0;

    template <typename T>
    void add_topic() {
        auto topic = std::make_unique<Topic<T, 1, 0>>("BENCH", -1, 0, false);
        topic->publish(T{});
        bytes_per_pass += topic->entries[0].size;
        topics.push_back(std::move(topic));
    }

    // STATUS_TEXT as the vehicle has it: 16 texts deep, all of them new
    // at every pass of the burst benchmarks.
    void add_status_texts() {
        auto topic = std::make_unique<Topic<ap::status_text, 16, 0>>("BENCH_TEXTS", -1, 0, false);
        ap::status_text text{};
        snprintf(text.text, sizeof(text.text), "RTH: started, no climbing");
        for (size_t i = 0; i < topic->queue_len; ++i) {
            topic->publish(text);
        }
        status_texts = topic.get();
        topics.push_back(std::move(topic));
    }

    template <typename T>
    void add_group() {
        auto group = std::make_unique<TopicsGroup<T, 1, 0>>("BENCH_GROUP", 1000000);
        for (int id = 0; id < 2; ++id) {
            auto member = std::make_unique<Topic<T, 1, 0>>(*group, id, id);
            member->publish(T{});
            bytes_per_pass += member->entries[0].size;
            members.push_back(member.get());
            topics.push_back(std::move(member));
        }
        groups.push_back(std::move(group));
    }

    // A new revision of every topic without serialising anything again;
    // the status texts a new burst of a whole queue.
    void refresh() {
        for (auto& t : topics) {
            std::lock_guard<Mutex> lock(t->mutex);
            t->revision += t->queue_len;
        }
    }

    TopicBase* status_texts = nullptr;
};

Recorded& recorded() {
    static Recorded* r = [] {
        auto* out = new Recorded;
        for (size_t i = 0; out->topics.size() < TOPICS; ++i) {
            switch (i % 7) {
                case 0: out->add_topic<ap::attitude_position>(); break;
                case 1: out->add_topic<ap::actuator_controls>(); break;
                case 2: out->add_topic<ap::actuator_outputs>(); break;
                case 3: out->add_topic<ap::attitude_setpoint>(); break;
                case 4: out->add_topic<ap::position_control_state>(); break;
                case 5: out->add_topic<ap::battery_data>(); break;
                default: out->add_topic<ap::system_status>(); break;
            }
        }
        out->add_group<ap::gyro_report>();
        out->add_group<ap::accel_report>();
        out->add_group<ap::mag_report>();
        out->add_group<ap::baro_report>();
        out->add_group<ap::gnss_report>();
        out->add_group<ap::range_report>();
        out->add_group<ap::diff_press_report>();
        out->add_group<ap::rpm_report>();
        out->add_status_texts();
        return out;
    }();
    return *r;
}

std::string temp_path(const char* name) {
    const char* dir = getenv("TMPDIR");
    return std::string(dir != nullptr ? dir : "/tmp") + "/" + name;
}

// Writers per refresh of the topics, each with its share of the owner's
// 1 MiB ring, so that together they touch as much memory as one writer does.
// Enough of them that stopping the clock for the refresh stays small beside
// their passes: on a virtual machine a stop and a start cost about 2 us (each
// reads the thread's CPU clock through a system call), a quarter of the time
// of 8 passes.
constexpr size_t WRITERS = 32;
constexpr size_t RING_SHARE = (1 << 20) / WRITERS;

// Passes of WRITERS writers over every recorded topic, all fresh; with
// `burst` the writers record STATUS_TEXT too, with its 16 new texts.
void write_update_passes(benchmark::State& state, bool burst) {
    Recorded& r = recorded();
    static std::vector<uint8_t> ring(1 << 20);
    std::vector<std::unique_ptr<log::LogWriter>> writers;
    std::vector<std::string> paths;
    for (size_t w = 0; w < WRITERS; ++w) {
        auto writer = std::make_unique<log::LogWriter>("log_writer");
        writer->set_buffer(Slice<uint8_t>{ring.data() + w * RING_SHARE, 0, RING_SHARE});
        for (size_t i = 0; i < TOPICS; ++i) {
            writer->add_topic(*r.topics[i]);
        }
        if (burst) {
            writer->add_topic(*r.status_texts);
        }
        for (auto& g : r.groups) {
            writer->add_topics_group(*g);
        }
        paths.push_back(temp_path(("log_writer_bench_" + std::to_string(w) + ".ulg").c_str()));
        if (!writer->open(paths.back().c_str(), 0, 1)) {
            state.SkipWithError("cannot open the log file");
            for (size_t opened = 0; opened < writers.size(); ++opened) {
                writers[opened]->close();
                unlink(paths[opened].c_str());
            }
            return;
        }
        writer->write_update(2, false);
        writer->mark_written(writer->get_used());
        writers.push_back(std::move(writer));
    }
    int64_t now = 10;
    size_t bytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        r.refresh();
        state.ResumeTiming();
        ++now;
        for (auto& writer : writers) {
            benchmark::DoNotOptimize(writer->write_update(now, false));
            bytes += writer->get_used();
            writer->mark_written(writer->get_used());
        }
        benchmark::ClobberMemory();
    }
    for (size_t w = 0; w < WRITERS; ++w) {
        writers[w]->close();
        unlink(paths[w].c_str());
    }
    const double passes = static_cast<double>(state.iterations() * WRITERS);
    state.counters["bytes_per_pass"] = static_cast<double>(bytes) / passes;
    state.counters["time_per_pass"] = benchmark::Counter(passes, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void BM_WriteUpdateAllFresh(benchmark::State& state) { write_update_passes(state, false); }
BENCHMARK(BM_WriteUpdateAllFresh);

void BM_WriteUpdateStatusBurst(benchmark::State& state) { write_update_passes(state, true); }
BENCHMARK(BM_WriteUpdateStatusBurst);

// The same passes' copies: every message into a record buffer behind the
// header's place, and the record into the writer's ring share, wrapping.
void memcpy_twice(benchmark::State& state, bool burst) {
    Recorded& r = recorded();
    std::vector<uint8_t> record(log::LogWriter::RECORD_SIZE);
    static std::vector<uint8_t> ring(1 << 20);
    size_t head[WRITERS] = {};
    size_t bytes = 0;
    auto copy_twice = [&](uint8_t* share, size_t w, const TopicBase::MessageEntry& entry) {
        const size_t n = entry.size;
        memcpy(record.data() + log::LogWriter::DATA_HEADER_SIZE, entry.data, n);
        const size_t len = log::LogWriter::DATA_HEADER_SIZE + n;
        const size_t first = std::min(len, RING_SHARE - head[w]);
        memcpy(share + head[w], record.data(), first);
        memcpy(share, record.data() + first, len - first);
        head[w] = (head[w] + len) % RING_SHARE;
        bytes += len;
    };
    for (auto _ : state) {
        for (size_t w = 0; w < WRITERS; ++w) {
            uint8_t* share = ring.data() + w * RING_SHARE;
            for (auto& t : r.topics) {
                if (t.get() == r.status_texts) {
                    if (burst) {
                        for (size_t i = 0; i < t->queue_len; ++i) {
                            copy_twice(share, w, t->entries[i]);
                        }
                    }
                    continue;
                }
                copy_twice(share, w, t->entries[0]);
            }
        }
        benchmark::ClobberMemory();
    }
    const double passes = static_cast<double>(state.iterations() * WRITERS);
    state.counters["bytes_per_pass"] = static_cast<double>(bytes) / passes;
    state.counters["time_per_pass"] = benchmark::Counter(passes, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void BM_MemcpyTwiceReference(benchmark::State& state) { memcpy_twice(state, false); }
BENCHMARK(BM_MemcpyTwiceReference);

void BM_MemcpyTwiceStatusBurstReference(benchmark::State& state) { memcpy_twice(state, true); }
BENCHMARK(BM_MemcpyTwiceStatusBurstReference);

constexpr size_t CHUNK = 128 * 1024;
constexpr int DRAIN_ITERATIONS = 200;

void BM_DrainChunks(benchmark::State& state) {
    static std::vector<uint8_t> ring(1 << 20);
    log::LogWriter writer("log_writer");
    writer.set_buffer(Slice<uint8_t>{ring.data(), 0, ring.size()});
    const std::string path = temp_path("log_writer_drain_bench.ulg");
    if (!writer.open(path.c_str(), 0, 1)) {
        state.SkipWithError("cannot open the log file");
        return;
    }
    writer.flush();
    std::vector<uint8_t> chunk(CHUNK, 0x5A);
    for (auto _ : state) {
        if (writer.do_flush(ConstSlice<uint8_t>{chunk.data(), chunk.size()}) != static_cast<long>(CHUNK)) {
            state.SkipWithError("write failed");
            break;
        }
    }
    writer.close();
    unlink(path.c_str());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * CHUNK));
}
BENCHMARK(BM_DrainChunks)->Iterations(DRAIN_ITERATIONS);

void BM_WriteFsyncReference(benchmark::State& state) {
    const std::string path = temp_path("log_writer_drain_reference.ulg");
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<uint8_t> chunk(CHUNK, 0x5A);
    int writes = 0;
    for (auto _ : state) {
        if (write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(CHUNK)) {
            state.SkipWithError("write failed");
            break;
        }
        if (++writes == 10) {
            writes = 0;
            fsync(fd);
        }
    }
    close(fd);
    unlink(path.c_str());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * CHUNK));
}
BENCHMARK(BM_WriteFsyncReference)->Iterations(DRAIN_ITERATIONS);

}  // namespace
