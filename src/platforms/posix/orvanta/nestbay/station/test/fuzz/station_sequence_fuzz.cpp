// Loads the input as a station sequence file, between an empty init and
// epilogue, and runs what loads against motors that carry out every request
// at once, on a clock that moves 50 ms a pass. Loading refuses a bad line with
// its error and leaves the executor failed; a run is followed for a few
// minutes of its clock (a delay may be longer than that by design).

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "orvanta/fuzz/scratch_files.h"
#include "orvanta/nestbay/station/charger_handler.h"
#include "orvanta/nestbay/station/sequence_executor.h"
#include "orvanta/nestbay/station/sequence_parameters.h"
#include "orvanta/net_device/net_device_local.h"
#include "orvanta/ornet/ornet_bridge.h"

namespace {

using namespace orvanta;

[[noreturn]] void fail(const char* what) {
    fprintf(stderr, "station sequence: %s\n", what);
    abort();
}

// Motors that take every request and reach every set point at once.
class PromptMotors : public nestbay::MotorsInterface {
public:
    uint16_t send_motor_command(const msgs::motoctl::command& command) override {
        msgs::motoctl::state& s = _states[command.motor_id];
        s.motor_id = command.motor_id;
        s.setpoint = command.setpoint;
        s.position = command.setpoint;
        return take_id();
    }
    uint16_t send_motor_parameter(const msgs::motoctl::parameter&) override { return take_id(); }
    const msgs::motoctl::state& get_motor_state(uint8_t motor_id) override { return _states[motor_id]; }

    int32_t last_id() const { return _last; }
    void clear() { _states.clear(); }

private:
    uint16_t take_id() {
        _last = _next;
        _next = static_cast<uint16_t>((_next + 1) % 1000);
        return static_cast<uint16_t>(_last);
    }

    std::map<uint8_t, msgs::motoctl::state> _states;
    uint16_t _next = 0;
    int32_t _last = -1;
};

// What the station keeps for the whole run: the parameters that sequences
// read as variables, and a charger handler on a link that nobody answers.
struct Station {
    Station() : link(5, 200), bridge(nullptr), chargers(bridge, link.end_a(), [this] { return now; }) {
        chargers.add_charger(0);
        chargers.add_charger(1);
        const std::string& dir = fuzz::scratch_directory();
        fuzz::write_scratch_file("init.txt", {});
        fuzz::write_scratch_file("epilogue.txt", {});
        static const char stop[] = "disable 9\n";
        fuzz::write_scratch_file("stop.txt", {reinterpret_cast<const uint8_t*>(stop), sizeof(stop) - 1});
        directory = dir;
    }

    int64_t now = 1'000'000'000;
    net_device::LocalP2PLink<8> link;
    ORNetBridge bridge;
    nestbay::ChargerHandler chargers;
    nestbay::SequenceParameters parameters;
    PromptMotors motors;
    std::string directory;
};

// Five minutes of the clock: a wait fails after 60 s.
constexpr int kPassLimit = 6000;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Station station;
    parameter_list()->reset();
    station.motors.clear();
    fuzz::write_scratch_file("main.txt", {data, size});

    nestbay::SequenceExecutor executor(station.chargers, std::string(station.directory), [] { return station.now; });
    executor.set_motors(&station.motors);
    if (executor.execute("main") != 0) {
        if (executor.get_state() != nestbay::SequenceExecutor::STATE_FAILED) {
            fail("a sequence that did not load left the executor in another state than failed");
        }
        return 0;
    }
    for (int pass = 0; pass < kPassLimit; ++pass) {
        const uint32_t state = executor.process();
        if (state == nestbay::SequenceExecutor::STATE_FINISHED || state == nestbay::SequenceExecutor::STATE_FAILED) {
            return 0;
        }
        if (station.motors.last_id() >= 0) {
            executor.request_executed(static_cast<uint16_t>(station.motors.last_id()));
        }
        station.now += 50'000;
    }
    return 0;
}
