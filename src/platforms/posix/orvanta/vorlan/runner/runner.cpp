#include "orvanta/vorlan/runner/runner.h"

#include <algorithm>

namespace orvanta {

void Runner::on_frame(net_device::NetDevice& device, const net_device::Frame& frame) {
    for (RunnerHandler* handler : handlers) {
        handler->on_frame(device, frame);
    }
}

RunnerTask::RunnerTask(const char* task_name, int64_t period_us)
    : Task<2048>(task_name), runner(period_us), processor(nullptr, 0) {}

bool RunnerTask::add_device(net_device::NetDevice& device) {
    if (!devices.push_back(&device)) {
        return false;
    }
    device.set_handler(&runner);
    return true;
}

void RunnerTask::attach_devices() {
    processor.entries = devices.items;
    processor.count = devices.size;
    processor.capacity = devices.size;
}

void RunnerTask::turn() {
    // Paced on the machine's clock: the links it serves keep their pace
    // while a program's task clock stands still, and their handlers' periods
    // and time-outs run on it too (a peer's resends and a delay on the link
    // are the machine's time).
    int64_t now = machine_time_us();
    if (runner.next_deadline == 0) {
        runner.next_deadline = now;
    }
    do {
        processor.process(static_cast<long>(std::max<int64_t>(runner.next_deadline - now, 0)));
        now = machine_time_us();
    } while (now < runner.next_deadline);
    // From the old deadline, so that a late turn does not shift the period.
    runner.next_deadline += runner.period;
    for (RunnerHandler* handler : runner.handlers) {
        handler->update(now);
    }
}

void RunnerTask::run() {
    attach_devices();
    while (running) {
        turn();
    }
}

}  // namespace orvanta
