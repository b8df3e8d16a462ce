// The simulator runs a turn every millisecond, so one Simulator::update(0)
// of the whole station (bus, four chargers, three batteries, three motor
// controllers, bridge, companions and station object) is the program's idle
// cost. Beside it, one select pass over the same number of idle in-process
// device ends: what the event processor costs alone.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <vector>

#include "orvanta/event_system/event_processor.h"
#include "orvanta/nestbay/station_sim/nestbay_sim.h"
#include "orvanta/net_device/net_device_local.h"

namespace {

using namespace orvanta;
using namespace orvanta::nestbay;

// The station's console lines go nowhere while it runs.
class QuietStdout {
public:
    QuietStdout() : _saved(dup(STDOUT_FILENO)) {
        fflush(stdout);
        const int null_fd = open("/dev/null", O_WRONLY);
        dup2(null_fd, STDOUT_FILENO);
        close(null_fd);
    }
    ~QuietStdout() {
        fflush(stdout);
        dup2(_saved, STDOUT_FILENO);
        close(_saved);
    }

private:
    int _saved;
};

void BM_StationTurn(benchmark::State& state) {
    QuietStdout quiet;
    const std::string dir = std::filesystem::temp_directory_path() / "orvanta_station_bench";
    std::filesystem::create_directories(dir + "/sequences");
    Simulator sim;
    net_device::LocalP2PLink<50> ornet(5, 200);
    auto station = std::make_shared<NestbaySim>(sim, ornet.end_a(), dir + "/ornet.txt", dir + "/serial.txt",
                                                dir + "/sequences", nullptr);
    sim.register_entity(station);
    for (uint8_t id = 0; id < 4; ++id) {
        station->create_charger(id);
    }
    for (uint8_t id = 0; id < 3; ++id) {
        station->create_motoctl(id);
        auto batmon = std::make_shared<BatmonSim>(sim, "OR001-bench", 80);
        sim.register_entity(batmon);
        station->attach_batmon(batmon, id);
    }
    for (auto _ : state) {
        sim.update(0);
    }
    state.counters["entries"] = static_cast<double>(sim.get_event_processor()->count);
    sim.delete_entity(station.get());
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_StationTurn);

void BM_IdleEntriesPass(benchmark::State& state) {
    const size_t n = static_cast<size_t>(state.range(0));
    std::vector<std::unique_ptr<net_device::LocalP2PLink<1>>> links;
    event_system::EventProcessorAlloc<64> events;
    while (events.count < n) {
        links.push_back(std::make_unique<net_device::LocalP2PLink<1>>(1, 2));
        events.add_entry(&links.back()->end_a());
        if (events.count < n) {
            events.add_entry(&links.back()->end_b());
        }
    }
    for (auto _ : state) {
        events.process(0);
    }
}
// The station's event processor holds 29 entries.
BENCHMARK(BM_IdleEntriesPass)->Arg(29);

}  // namespace
