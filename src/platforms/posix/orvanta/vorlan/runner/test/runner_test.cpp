// The runner task over real UDP devices on loopback, and its turns on a
// clock and a select the test drives.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orvanta/net_device_factory/net_device_factory.h"
#include "orvanta/net_device_udp/net_device_udp.h"
#include "orvanta/vorlan/runner/runner.h"

namespace orvanta {
namespace {

using net_device::Frame;
using net_device::NetDevice;

// Records what reaches it, in a log shared with the other handlers.
class CountingHandler : public RunnerHandler {
public:
    CountingHandler(int id_, std::vector<std::string>& log_, std::mutex& mutex_, std::condition_variable& changed_)
        : id(id_), log(log_), mutex(mutex_), changed(changed_) {}

    void on_frame(NetDevice&, const Frame& frame) override {
        std::lock_guard<std::mutex> lock(mutex);
        log.push_back("frame " + std::to_string(id) + " " + std::to_string(frame.data.len));
        changed.notify_all();
    }
    void update(const long& now) override {
        std::lock_guard<std::mutex> lock(mutex);
        ++updates;
        last_update = now;
        changed.notify_all();
    }

    int id;
    std::vector<std::string>& log;
    std::mutex& mutex;
    std::condition_variable& changed;
    int updates = 0;
    long last_update = 0;
};

uint16_t bound_port(NetDevice& device) {
    auto& udp = dynamic_cast<net_device::NetDeviceUDP&>(device);
    sockaddr_in address{};
    socklen_t len = sizeof(address);
    getsockname(udp.get_socket(), reinterpret_cast<sockaddr*>(&address), &len);
    return ntohs(address.sin_port);
}

class RunnerThreadTest : public ::testing::Test {
protected:
    // Tests stop the task themselves before their devices and handlers go;
    // this only catches a test that failed early.
    void TearDown() override { stop_task(task); }

    template <typename Pred>
    bool wait(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, limit, pred);
    }

    std::vector<std::string> log;
    std::mutex mutex;
    std::condition_variable changed;
    net_device::NetDeviceFactory factory;
    // A period far longer than a frame's way on loopback, so that an update
    // cannot carry a frame; stopping waits for the deadline, at most this.
    RunnerTask task{"runner", 1000000};
};

// A frame goes to every handler in list order as soon as it arrives, not at
// the next deadline.
TEST_F(RunnerThreadTest, FramesReachEveryHandlerAtOnce) {
    std::unique_ptr<NetDevice> device = factory.make_net_device("udp://127.0.0.1:0/1");
    ASSERT_NE(device, nullptr);
    CountingHandler first(1, log, mutex, changed);
    CountingHandler second(2, log, mutex, changed);
    ASSERT_TRUE(task.add_device(*device));
    ASSERT_TRUE(task.add_handler(first));
    ASSERT_TRUE(task.add_handler(second));
    EXPECT_EQ(device->get_handler(), &task.runner);
    task.start();
    ASSERT_TRUE(wait([&] { return first.updates == 1; }));

    std::unique_ptr<NetDevice> sender = factory.make_net_device(
        "udp://127.0.0.1:0:127.0.0.1:" + std::to_string(bound_port(*device)) + "/2");
    ASSERT_NE(sender, nullptr);
    const uint8_t payload[3] = {7, 8, 9};
    Frame frame;
    frame.protocol = 10;
    frame.src = 2;
    frame.dst = 1;
    frame.data = ConstSlice<uint8_t>{payload, sizeof(payload)};
    ASSERT_EQ(sender->send_raw(frame), 0);
    ASSERT_TRUE(wait([&] { return log.size() == 2; }));
    EXPECT_EQ(log, (std::vector<std::string>{"frame 1 3", "frame 2 3"}));
    EXPECT_EQ(first.updates, 1);
    // The thread uses the devices and handlers of this test.
    stop_task(task);
}

// Without devices the task still updates at its period.
TEST_F(RunnerThreadTest, WithoutDevicesItStillUpdates) {
    RunnerTask fast("runner", 2000);
    CountingHandler handler(1, log, mutex, changed);
    fast.add_handler(handler);
    fast.start();
    EXPECT_TRUE(wait([&] { return handler.updates >= 5; }));
    stop_task(fast);
}

// The device list is read when the task starts.
TEST_F(RunnerThreadTest, DevicesAddedAfterStartAreNotPolled) {
    CountingHandler handler(1, log, mutex, changed);
    task.add_handler(handler);
    task.start();
    ASSERT_TRUE(wait([&] { return handler.updates == 1; }));
    std::unique_ptr<NetDevice> late = factory.make_net_device("udp://127.0.0.1:0/1");
    ASSERT_NE(late, nullptr);
    task.add_device(*late);
    std::unique_ptr<NetDevice> sender =
        factory.make_net_device("udp://127.0.0.1:0:127.0.0.1:" + std::to_string(bound_port(*late)) + "/2");
    const uint8_t payload[1] = {1};
    Frame frame;
    frame.protocol = 10;
    frame.dst = 1;
    frame.data = ConstSlice<uint8_t>{payload, 1};
    ASSERT_EQ(sender->send_raw(frame), 0);
    EXPECT_FALSE(wait([&] { return !log.empty(); }, std::chrono::milliseconds(300)));
    EXPECT_EQ(task.processor.count, 0u);
    stop_task(task);
}

// ---------------------------------------------------------------------------
// Turns on a clock and a select the test drives: the select "waits" by
// moving the clock on by its time-out.

int64_t g_now = 0;
std::vector<long> g_timeouts;
int64_t fake_clock() { return g_now; }
int fake_select(int, fd_set*, fd_set*, fd_set*, timeval* wait) {
    const long us = wait != nullptr ? wait->tv_sec * 1000000L + wait->tv_usec : -1;
    g_timeouts.push_back(us);
    if (us > 0) {
        g_now += us;
    }
    return 0;
}

class StallingHandler : public RunnerHandler {
public:
    void on_frame(NetDevice&, const Frame&) override {}
    void update(const long& now) override {
        updates.push_back(now);
        if (stall_at == updates.size()) {
            g_now += 35000;
        }
    }
    std::vector<long> updates;
    size_t stall_at = 0;
};

// One update that stalls 35 ms at a 10 ms period: the next three turns
// poll without waiting, the fourth waits again, and the deadlines keep their
// grid.
TEST(RunnerTurns, MissedPeriodsAreCaughtUpNotSkipped) {
    g_now = 1000000;
    g_timeouts.clear();
    set_time_source(fake_clock);
    RunnerTask task("runner", 10000);
    task.processor.clock = fake_clock;
    task.processor.select_fn = fake_select;
    StallingHandler handler;
    handler.stall_at = 2;
    task.add_handler(handler);
    task.attach_devices();
    for (int i = 0; i < 7; ++i) {
        task.turn();
    }
    set_time_source(nullptr);
    EXPECT_EQ(g_timeouts, (std::vector<long>{0, 10000, 0, 0, 0, 5000, 10000}));
    EXPECT_EQ(handler.updates,
              (std::vector<long>{1000000, 1010000, 1045000, 1045000, 1045000, 1050000, 1060000}));
    EXPECT_EQ(task.runner.next_deadline, 1070000);
}

// A program's task clock that stands still (a simulated world waiting).
class StillClock : public TaskClock {
public:
    int64_t now() override { return 777; }
    void sleep_until(TaskBase&, int64_t) override {}
    void leave(TaskBase&) override {}
    void handled(int64_t) override {}
};

class TimeHandler : public RunnerHandler {
public:
    void on_frame(NetDevice&, const Frame&) override {}
    void update(const long& now) override { updates.push_back(now); }
    std::vector<long> updates;
};

// The runner keeps its pace on the machine's clock whatever the program's
// task clock does (the links it serves go on), and hands its handlers the
// machine's time: their periods and time-outs go on too.
TEST(RunnerTurns, PacedOnTheMachineClockWhileTheTaskClockStandsStill) {
    g_now = 1000000;
    g_timeouts.clear();
    set_time_source(fake_clock);
    StillClock still;
    set_task_clock(&still);
    RunnerTask task("runner", 10000);
    task.processor.clock = fake_clock;
    task.processor.select_fn = fake_select;
    TimeHandler handler;
    task.add_handler(handler);
    task.attach_devices();
    for (int i = 0; i < 4; ++i) {
        task.turn();
    }
    set_task_clock(nullptr);
    set_time_source(nullptr);
    EXPECT_EQ(g_timeouts, (std::vector<long>{0, 10000, 10000, 10000}));
    EXPECT_EQ(handler.updates, (std::vector<long>{1000000, 1010000, 1020000, 1030000}));
    EXPECT_EQ(task.runner.next_deadline, 1040000);
}

}  // namespace
}  // namespace orvanta
