#include <atomic>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "orvanta/tasks/tasks.h"

namespace {

using orvanta::TaskBase;

// Loops until asked to stop; records whether the other task had already been
// asked to stop when this one saw its own request.
class LoopTask : public orvanta::Task<1024> {
public:
    explicit LoopTask(const char* name) : Task(name) {}
    void run() override {
        while (running) {
            orvanta::sleep_us(100);
        }
        if (peer != nullptr) {
            peer_stopped_first = !peer->running;
        }
    }
    LoopTask* peer = nullptr;
    std::atomic<bool> peer_stopped_first{false};
};

class OneShotTask : public orvanta::Task<128> {
public:
    OneShotTask() : Task("one_shot") {}
    void run() override { ++runs; }
    std::atomic<int> runs{0};
};

TEST(Tasks, EmptyListsReturnAtOnce) {
    orvanta::stop_all_tasks();
    orvanta::wait_all_tasks();
}

TEST(Tasks, StopClearsEveryFlagBeforeTheFirstJoin) {
    LoopTask a("a");
    LoopTask b("b");
    a.peer = &b;
    b.peer = &a;
    a.start(0);
    b.start(0);
    orvanta::stop_all_tasks();
    EXPECT_TRUE(a.finished);
    EXPECT_TRUE(b.finished);
    EXPECT_TRUE(a.peer_stopped_first) << "a was joined while b still ran";
    EXPECT_TRUE(b.peer_stopped_first);
    EXPECT_EQ(a.thread, nullptr);
}

TEST(Tasks, ATaskDestroyedWithoutAStopLeavesTheList) {
    {
        OneShotTask task;
        task.start(0);
        while (!task.finished) {
            std::this_thread::yield();
        }
    }
    // Under AddressSanitizer a stale list entry shows here as a use after free.
    orvanta::stop_all_tasks();
}

TEST(Tasks, WaitJoinsTasksThatEndByThemselvesAndATaskCanRestart) {
    OneShotTask task;
    task.start(0);
    orvanta::wait_all_tasks();
    EXPECT_TRUE(task.finished);
    EXPECT_EQ(task.runs, 1);
    task.start(0);
    orvanta::wait_all_tasks();
    EXPECT_EQ(task.runs, 2);
}

TEST(Tasks, ConcurrentStartsFromManyThreadsAreAllJoined) {
    std::vector<std::unique_ptr<OneShotTask>> tasks;
    for (int i = 0; i < 64; ++i) {
        tasks.push_back(std::make_unique<OneShotTask>());
    }
    std::vector<std::thread> starters;
    for (int t = 0; t < 4; ++t) {
        starters.emplace_back([&, t] {
            for (int i = t; i < 64; i += 4) {
                tasks[static_cast<size_t>(i)]->start(0);
            }
        });
    }
    for (auto& s : starters) {
        s.join();
    }
    orvanta::stop_all_tasks();
    for (const auto& task : tasks) {
        EXPECT_TRUE(task->finished);
        EXPECT_EQ(task->thread, nullptr);
    }
}

TEST(Time, UtcOfNowMatchesTheUtcClock) {
    const int64_t before = orvanta::time_utc_us();
    const int64_t converted = orvanta::time_utc_us(orvanta::time_us());
    const int64_t after = orvanta::time_utc_us();
    EXPECT_GE(converted, before - 1000);
    EXPECT_LE(converted, after + 1000);
}

TEST(Time, MonotonicClockDoesNotGoBack) {
    int64_t last = orvanta::time_us();
    for (int i = 0; i < 1000; ++i) {
        const int64_t now = orvanta::time_us();
        EXPECT_GE(now, last);
        last = now;
    }
    EXPECT_EQ(orvanta::time_us_irq() >= last, true);
}

TEST(Time, DateTimeConversions) {
    struct Case {
        orvanta::DateTime dt;
        int64_t want;
    };
    const Case cases[] = {
        {{500000, 1970, 1, 1, 0, 0, 1}, 1500000},
        {{0, 1970, 1, 1, 0, 0, 0}, 0},
        {{0, 2024, 2, 29, 12, 0, 0}, 1709208000LL * 1000000},
        {{999999, 2038, 1, 19, 3, 14, 8}, 2147483648LL * 1000000 + 999999},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.dt.to_us(), c.want);
    }
}

TEST(Time, OffsetsAndRtcSettingsChangeNothing) {
    orvanta::set_utc_offset(3600000000L);
    orvanta::drivers::set_rtc_time_us(1000L);
    const int64_t utc = orvanta::time_utc_us();
    const int64_t rtc = orvanta::drivers::get_rtc_time_us();
    EXPECT_LT(std::llabs(utc - rtc), 1000000);
    EXPECT_GT(utc, 1700000000LL * 1000000);
    EXPECT_TRUE(orvanta::time_utc_valid());
}

TEST(Time, NegativeSleepReturnsAtOnce) {
    const int64_t start = orvanta::time_us();
    orvanta::sleep_us(-5000000);
    orvanta::sleep_us(0);
    EXPECT_LT(orvanta::time_us() - start, 1000000);
}

}  // namespace
