#pragma once

#include <cstddef>
#include <cstdint>

#include "orvanta/containers/array_list.h"
#include "orvanta/event_system/event_processor.h"
#include "orvanta/net_device/net_device.h"
#include "orvanta/net_device/runner_handler.h"
#include "orvanta/tasks/tasks.h"

namespace orvanta {

// The frame handler of a runner task's devices: every frame goes to every
// handler, in list order.
class Runner : public net_device::NetDeviceMessageHandlerI {
public:
    static constexpr size_t MAX_HANDLERS = 32;

    explicit Runner(int64_t period_us) : period(period_us) {}

    void on_frame(net_device::NetDevice& device, const net_device::Frame& frame) override;

    int64_t period;
    // machine_time_us of the next update; 0 until the task first runs.
    int64_t next_deadline = 0;
    ArrayListAlloc<RunnerHandler*, MAX_HANDLERS> handlers;
};

// A thread that waits on its devices with the select loop, hands every frame
// to every handler at once, and calls every handler's update at a fixed
// period. Missed periods are caught up, not skipped: while behind, each turn
// polls without waiting and updates once.
//
// Devices and handlers are not owned and must be registered before start:
// the device list is read once when the task starts.
class RunnerTask : public Task<2048> {
public:
    static constexpr size_t MAX_DEVICES = 32;

    RunnerTask(const char* name, int64_t period_us);

    // Appends the device and makes the runner its frame handler; false when
    // the list is full.
    bool add_device(net_device::NetDevice& device);
    bool add_handler(RunnerHandler& handler) { return runner.handlers.push_back(&handler); }

    // Points the select loop at the devices registered so far, then turns
    // until the running flag clears.
    void run() override;
    // The start of run without its loop, for callers that turn by hand.
    void attach_devices();
    // One turn: waits (select passes over the devices) until the next
    // deadline, then updates every handler.
    void turn();

    Runner runner;
    event_system::EventProcessor processor;
    ArrayListAlloc<event_system::EventLoopEntry*, MAX_DEVICES> devices;
};

}  // namespace orvanta
