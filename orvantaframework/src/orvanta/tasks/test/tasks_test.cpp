#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "orvanta/tasks/tasks.h"
#include "support/capture_stdout.h"
#include "support/no_new_threads.h"

namespace {

using orvanta::TaskBase;

// Loops until asked to stop; records whether the other task had already been
// asked to stop when this one saw its own request.
class LoopTask : public orvanta::Task<1024> {
public:
    explicit LoopTask(const char* task_name) : Task(task_name) {}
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

// Sleeps on a condition of its own until work comes, as a motor waits for
// its next command; its stop request wakes it.
class WaitingTask : public orvanta::Task<512> {
public:
    WaitingTask() : Task("waiting") {}
    void run() override {
        std::unique_lock<std::mutex> lock(_mutex);
        _waiting = true;
        _condition.notify_all();
        _condition.wait(lock, [this] { return !running; });
    }
    void request_stop() override {
        std::lock_guard<std::mutex> lock(_mutex);
        running = false;
        _condition.notify_all();
    }
    void wait_until_waiting() {
        std::unique_lock<std::mutex> lock(_mutex);
        _condition.wait(lock, [this] { return _waiting; });
    }

private:
    std::mutex _mutex;
    std::condition_variable _condition;
    bool _waiting = false;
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

// Both stops go through the task's own request, so that a task asleep on
// its own condition is woken rather than joined for ever.
TEST(Tasks, StopsWakeATaskWaitingOnItsOwnCondition) {
    WaitingTask all;
    WaitingTask one;
    all.start(0);
    one.start(0);
    all.wait_until_waiting();
    one.wait_until_waiting();
    orvanta::stop_task(one);
    EXPECT_TRUE(one.finished);
    orvanta::stop_all_tasks();
    EXPECT_TRUE(all.finished);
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

TEST(Tasks, StopTaskStopsOnlyThatTaskAndASecondCallIsHarmless) {
    LoopTask stopped("stopped");
    LoopTask other("other");
    stopped.start(0);
    other.start(0);
    orvanta::stop_task(stopped);
    EXPECT_TRUE(stopped.finished);
    EXPECT_EQ(stopped.thread, nullptr);
    EXPECT_TRUE(other.running);
    EXPECT_FALSE(other.finished);
    orvanta::stop_task(stopped);
    // stop_all_tasks must no longer reach the stopped task: a listed entry
    // would be joined a second time.
    orvanta::stop_all_tasks();
    EXPECT_TRUE(other.finished);
    EXPECT_EQ(other.thread, nullptr);
}

TEST(Tasks, StopTaskOnATaskNeverStartedOrAlreadyJoinedChangesNothingElse) {
    LoopTask idle("idle");
    orvanta::stop_task(idle);
    EXPECT_FALSE(idle.running);
    EXPECT_FALSE(idle.finished);

    OneShotTask once;
    once.start(0);
    orvanta::wait_all_tasks();
    orvanta::stop_task(once);
    EXPECT_EQ(once.runs, 1);
    // A stopped task can start again and is listed again.
    once.start(0);
    orvanta::stop_task(once);
    EXPECT_EQ(once.runs, 2);
    EXPECT_EQ(once.thread, nullptr);
}

// A task whose thread cannot be made says so in one line that names it,
// is left unlisted and not running, and starts once threads can be made
// again.
TEST(Tasks, ATaskWhoseThreadCannotBeMadeSaysSoAndIsNotListed) {
    OneShotTask task;
    bool started = true;
    const std::string out = orvanta::test::capture_stdout([&] {
        orvanta::test::NoNewThreads no_threads;
        started = task.start(0);
    });
    EXPECT_FALSE(started);
    EXPECT_EQ(out, "tasks: ERROR: cannot start task \"one_shot\": Resource temporarily unavailable\n");
    EXPECT_FALSE(task.running);
    EXPECT_TRUE(task.finished);
    EXPECT_TRUE(task.start_failed);
    EXPECT_EQ(task.thread, nullptr);
    // Not listed: nothing is joined for it, and a stop changes nothing.
    orvanta::stop_all_tasks();
    orvanta::stop_task(task);
    EXPECT_EQ(task.runs, 0);

    EXPECT_TRUE(task.start(0));
    EXPECT_FALSE(task.start_failed);
    orvanta::wait_all_tasks();
    EXPECT_EQ(task.runs, 1);
}

// A task that ends on an exception (no memory for its work) ends alone,
// with a line that names it, finished and no longer running; the program
// goes on, and the task can start again.
TEST(Tasks, ATaskThatEndsOnAnExceptionEndsAloneWithALine) {
    class ThrowingTask : public orvanta::Task<128> {
    public:
        ThrowingTask() : Task("throwing") {}
        void run() override {
            if (++runs == 1) {
                throw std::bad_alloc();
            }
        }
        std::atomic<int> runs{0};
    };
    ThrowingTask task;
    const std::string out = orvanta::test::capture_stdout([&] {
        ASSERT_TRUE(task.start(0));
        orvanta::wait_all_tasks();
    });
    EXPECT_EQ(out, "tasks: ERROR: task \"throwing\" ended on an exception: std::bad_alloc\n");
    EXPECT_TRUE(task.finished);
    EXPECT_FALSE(task.running);
    EXPECT_TRUE(task.start(0));
    orvanta::wait_all_tasks();
    EXPECT_EQ(task.runs, 2);
}

int64_t fake_now = 0;
int64_t fake_clock() { return fake_now; }

TEST(Time, ATimeSourceReplacesTheMonotonicClockUntilCleared) {
    fake_now = 42;
    orvanta::set_time_source(fake_clock);
    EXPECT_EQ(orvanta::time_us(), 42);
    fake_now = 1000000;
    EXPECT_EQ(orvanta::time_us(), 1000000);
    EXPECT_EQ(orvanta::time_us_irq(), 1000000);
    // UTC conversions follow the source: its "now" maps to the UTC clock.
    const int64_t utc = orvanta::time_utc_us(fake_now);
    EXPECT_LT(std::llabs(utc - orvanta::time_utc_us()), 1000000);
    orvanta::set_time_source(nullptr);
    const int64_t real = orvanta::time_us();
    EXPECT_GT(orvanta::time_us(), 0);
    EXPECT_GE(orvanta::time_us(), real);
    EXPECT_NE(real, 1000000);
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
