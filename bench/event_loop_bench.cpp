// The cost of one select-loop pass over a realistic set of entries (32 idle
// descriptors and one ready pipe) against a bare select() on the same set:
// the difference is what the loop's bookkeeping and virtual calls add.
#include <benchmark/benchmark.h>
#include <sys/select.h>
#include <unistd.h>

#include <vector>

#include "orvanta/event_system/event_processor.h"

namespace {

using orvanta::event_system::EventLoopEntry;
using orvanta::event_system::EventProcessorAlloc;

class PipeEntry : public EventLoopEntry {
public:
    explicit PipeEntry(int fd) : _fd(fd) {}
    bool is_fd_set(fd_set* set) override { return FD_ISSET(_fd, set); }
    void register_fd(fd_set* read, fd_set*, fd_set*) override { FD_SET(_fd, read); }
    void on_event(uint8_t flags) override { events += flags; }
    int events = 0;

private:
    int _fd;
};

struct Pipes {
    Pipes() {
        for (int i = 0; i < 33; ++i) {
            int fds[2];
            if (pipe(fds) != 0) {
                break;
            }
            read_ends.push_back(fds[0]);
            write_ends.push_back(fds[1]);
        }
        // The last pipe holds a byte that nobody reads: it is ready on every pass.
        const char byte = 1;
        (void)!write(write_ends.back(), &byte, 1);
    }
    ~Pipes() {
        for (int fd : read_ends) close(fd);
        for (int fd : write_ends) close(fd);
    }
    std::vector<int> read_ends;
    std::vector<int> write_ends;
};

void BM_ProcessPass(benchmark::State& state) {
    Pipes pipes;
    std::vector<PipeEntry> entries;
    entries.reserve(pipes.read_ends.size());
    EventProcessorAlloc<40> loop;
    for (int fd : pipes.read_ends) {
        entries.emplace_back(fd);
        loop.add_entry(&entries.back());
    }
    for (auto _ : state) {
        loop.process(0);
    }
    benchmark::DoNotOptimize(entries.back().events);
}

void BM_BareSelect(benchmark::State& state) {
    Pipes pipes;
    for (auto _ : state) {
        fd_set read_set;
        FD_ZERO(&read_set);
        for (int fd : pipes.read_ends) FD_SET(fd, &read_set);
        timeval wait{};
        benchmark::DoNotOptimize(select(FD_SETSIZE, &read_set, nullptr, nullptr, &wait));
    }
}

}  // namespace

BENCHMARK(BM_ProcessPass);
BENCHMARK(BM_BareSelect);
