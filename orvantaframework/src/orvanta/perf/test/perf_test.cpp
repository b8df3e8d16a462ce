/*
 * Tests the event, rate and duration counters and the registry that lists them. Most timing tests
 * drive a hand-moved clock, run events or sections, and then compare the live values and the
 * results before and after a window closes, whether the owner or an outside reader closes it.
 * Other tests run an owner and a reader on two threads, or create counters on several threads
 * while the list is walked. The registry is shared by the process, so its tests compare sizes with
 * the number found at their start.
 */
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "orvanta/perf/perf.h"
#include "support/capture_stdout.h"

namespace {

using orvanta::Perf;
using orvanta::PerfCount;
using orvanta::PerfRate;
using orvanta::PerfTime;

constexpr int64_t kSecond = 1000000;

// A clock the test moves by hand; it starts away from 0 because a window
// start of 0 means "no event yet".
struct FakeClock {
    int64_t now = 5 * kSecond;
    // The returned function keeps a pointer to this object, so the clock must outlive the counter
    // that uses it; the tests declare it first.
    orvanta::PerfClock clock() {
        return [this] { return now; };
    }
};

// Searches by address under the registry's mutex, so counters with equal names are still told
// apart.
bool listed(const Perf* counter) {
    std::lock_guard<orvanta::Mutex> lock(orvanta::perf_list_mutex());
    const auto& list = orvanta::perf_list();
    return std::find(list.begin(), list.end(), counter) != list.end();
}

size_t listed_count() {
    std::lock_guard<orvanta::Mutex> lock(orvanta::perf_list_mutex());
    return orvanta::perf_list().size;
}

using orvanta::test::capture_stdout;

TEST(PerfRate, TenEventsOverOneAndAHalfSeconds) {
    FakeClock t;
    const int64_t start = t.now;
    PerfRate rate("rate", kSecond, t.clock());
    // One event every 150 ms: 0 ... 900 ms fall in the first window; the
    // event at 1050 ms closes it with the seven events before it.
    for (int i = 0; i < 7; ++i) {
        t.now = start + i * 150000;
        rate.count();
    }
    EXPECT_EQ(rate.events, 7u);
    EXPECT_EQ(rate.window_start, start);
    EXPECT_FLOAT_EQ(rate.rate, 0.0f);

    // 1050 ms is past the window of 1000 ms, so this event closes it: 7 events in 1.05 s make
    // about 6.67 Hz, and the count starts again at 1.
    t.now = start + 1050000;
    rate.count();
    EXPECT_FLOAT_EQ(rate.rate, 7 * 1e6f / 1050000.0f);
    EXPECT_EQ(rate.events, 1u);
    EXPECT_EQ(rate.window_start, start + 1050000);

    // The events at 1200 and 1350 ms join the one that opened the window at 1050 ms, which makes
    // three. The rate stays that of the closed window until this one closes too.
    for (int i = 8; i < 10; ++i) {
        t.now = start + i * 150000;
        rate.count();
    }
    EXPECT_EQ(rate.events, 3u);
    EXPECT_FLOAT_EQ(rate.rate, 7 * 1e6f / 1050000.0f);
}

TEST(PerfRate, AnEventExactlyAtTheWindowsEndStaysInIt) {
    FakeClock t;
    PerfRate rate("rate", kSecond, t.clock());
    rate.count();
    // Now equals start plus interval, which is not yet past the end. One microsecond more closes
    // the window, with two events over 1000001 us.
    t.now += kSecond;
    rate.count();
    EXPECT_EQ(rate.events, 2u);
    t.now += 1;
    rate.count();
    EXPECT_EQ(rate.events, 1u);
    EXPECT_FLOAT_EQ(rate.rate, 2 * 1e6f / (kSecond + 1));
}

TEST(PerfRate, FormatResultClosesOnlyAnExpiredWindow) {
    FakeClock t;
    const int64_t start = t.now;
    PerfRate rate("rate", kSecond, t.clock());
    for (int i = 0; i < 4; ++i) {
        rate.count();
    }
    rate.format_result(start + kSecond);
    EXPECT_EQ(rate.events, 4u);
    EXPECT_EQ(rate.window_start, start);

    // The rate uses the time that really passed and not the nominal interval: 4 events over 2 s
    // give 2 Hz.
    rate.format_result(start + 2 * kSecond);
    EXPECT_FLOAT_EQ(rate.rate, 2.0f);
    EXPECT_EQ(rate.events, 0u);
    EXPECT_EQ(rate.window_start, start + 2 * kSecond);

    // A window without events gives a rate of 0.
    rate.format_result(start + 4 * kSecond);
    EXPECT_FLOAT_EQ(rate.rate, 0.0f);
}

TEST(PerfRate, UsesTheMonotonicClockByDefault) {
    PerfRate rate("rate");
    EXPECT_EQ(rate.interval_us, kSecond);
    // Reading the clock before and after the event brackets the window start without depending on
    // how fast the test runs.
    const int64_t before = orvanta::time_us();
    rate.count();
    EXPECT_GE(rate.window_start, before);
    EXPECT_LE(rate.window_start, orvanta::time_us());
}

// Runs a section of `duration` microseconds on the fake clock.
void section(PerfTime& timer, FakeClock& t, int64_t duration) {
    timer.begin();
    t.now += duration;
    timer.end();
}

TEST(PerfTime, EndClosesTheWindowWithItsSectionsAndOpensANewOne) {
    FakeClock t;
    const int64_t start = t.now;
    PerfTime timer("timer", kSecond, t.clock());
    section(timer, t, 30);
    t.now += 100000;
    section(timer, t, 10);
    t.now += 100000;
    section(timer, t, 50);
    EXPECT_EQ(timer.count, 3u);
    EXPECT_EQ(timer.min, 10);
    EXPECT_EQ(timer.max, 50);
    // 30 + 10 + 50 = 90, which later gives an average of 90 / 3 = 30.
    EXPECT_EQ(timer.total, 90);
    EXPECT_EQ(timer.result_avg, 0) << "no window closed yet";

    // The section begins 2 s after the start and ends 20 us later. The old window closes at that
    // end, so it lasts 2000020 us and holds three sections, while the one of 20 us opens the next
    // window.
    t.now = start + 2 * kSecond;
    section(timer, t, 20);
    EXPECT_EQ(timer.result_min, 10);
    EXPECT_EQ(timer.result_max, 50);
    EXPECT_EQ(timer.result_avg, 30);
    EXPECT_FLOAT_EQ(timer.result_rate, 3 * 1e6f / (2 * kSecond + 20));
    EXPECT_EQ(timer.window_start, start + 2 * kSecond + 20);
    EXPECT_EQ(timer.count, 1u);
    EXPECT_EQ(timer.min, 20);
    EXPECT_EQ(timer.max, 20);
    EXPECT_EQ(timer.total, 20);
}

TEST(PerfTime, AverageIsIntegerDivision) {
    FakeClock t;
    PerfTime timer("timer", kSecond, t.clock());
    section(timer, t, 10);
    section(timer, t, 11);
    // The reader passes its own time, so the window can be closed without moving the clock. 21 us
    // over 2 sections are cut to 10.
    timer.format_result(t.now + 2 * kSecond);
    EXPECT_EQ(timer.result_avg, 10);
}

TEST(PerfTime, FormatResultClosesOnlyAnExpiredWindowAndEmptiesIt) {
    FakeClock t;
    const int64_t start = t.now;
    PerfTime timer("timer", kSecond, t.clock());
    section(timer, t, 40);
    section(timer, t, 60);

    // Exactly at the end the window stays open, so the live values remain and the results are
    // still 0.
    timer.format_result(start + kSecond);
    EXPECT_EQ(timer.count, 2u);
    EXPECT_EQ(timer.result_max, 0);

    timer.format_result(start + 4 * kSecond);
    EXPECT_EQ(timer.result_min, 40);
    EXPECT_EQ(timer.result_avg, 50);
    EXPECT_EQ(timer.result_max, 60);
    // 2 sections over the 4 s since the window opened, although its interval is only 1 s.
    EXPECT_FLOAT_EQ(timer.result_rate, 0.5f);
    EXPECT_EQ(timer.count, 0u);
    EXPECT_EQ(timer.total, 0);
    EXPECT_EQ(timer.window_start, start + 4 * kSecond);
}

TEST(PerfTime, EndClosingAWindowThatAReaderEmptiedStoresZeros) {
    FakeClock t;
    const int64_t start = t.now;
    PerfTime timer("timer", kSecond, t.clock());
    section(timer, t, 40);
    // Empties the live window and starts a new one at 2 s; the closed section leaves an average of
    // 40.
    timer.format_result(start + 2 * kSecond);
    ASSERT_EQ(timer.result_avg, 40);

    // A section begun before the reader's close and ended a window later.
    t.now = start + 2 * kSecond + 500000;
    timer.begin();
    t.now = start + 3 * kSecond + 500;
    // The end comes 1000500 us after the window started, so it closes a window that holds no
    // section and the results become 0. The section itself lasted 500500 us and is the first of
    // the new window.
    timer.end();
    EXPECT_EQ(timer.result_min, 0);
    EXPECT_EQ(timer.result_avg, 0);
    EXPECT_EQ(timer.result_max, 0);
    EXPECT_FLOAT_EQ(timer.result_rate, 0.0f);
    EXPECT_EQ(timer.count, 1u);
    EXPECT_EQ(timer.min, 1000500 - 500000);
}

TEST(PerfTime, SectionsWithinOneWindowTrackMinAndMaxFromAnEmptyWindow) {
    FakeClock t;
    PerfTime timer("timer", kSecond, t.clock());
    section(timer, t, 5);
    timer.format_result(t.now + 2 * kSecond);
    t.now += 2 * kSecond;
    // The window was emptied: the next section sets both ends, even when it is
    // longer than the old minimum and shorter than the old maximum.
    section(timer, t, 7);
    EXPECT_EQ(timer.min, 7);
    EXPECT_EQ(timer.max, 7);
    section(timer, t, 3);
    EXPECT_EQ(timer.min, 3);
    EXPECT_EQ(timer.max, 7);
}

// The owner times sections while the logger's thread closes windows, with
// no lock between them (a race detector build checks that this is sound).
TEST(PerfTime, OwnerAndReaderOnTwoThreads) {
    // Atomic because the owner moves this clock while the main thread reads it.
    std::atomic<int64_t> now{5 * kSecond};
    // The sections last 1 to 7 us and add up to about 80000 us, so an interval of 1000 us makes
    // windows expire many times while both threads run.
    PerfTime timer("timer", 1000, [&now] { return now.load(); });
    std::atomic<bool> done{false};
    std::thread owner([&] {
        for (int i = 0; i < 20000; ++i) {
            timer.begin();
            now += 1 + i % 7;
            timer.end();
        }
        done = true;
    });
    while (!done) {
        timer.format_result(now.load());
    }
    owner.join();
    // A reader may have closed a window in the middle of a section's update,
    // leaving it inconsistent; the next window is whole again.
    now += 2000;
    timer.format_result(now.load());
    timer.begin();
    now += 3;
    timer.end();
    timer.format_result(now.load() + 2000);
    EXPECT_EQ(timer.result_min, 3);
    EXPECT_EQ(timer.result_avg, 3);
    EXPECT_EQ(timer.result_max, 3);
}

TEST(Perf, PrintWritesOneLinePerCounter) {
    FakeClock t;
    PerfCount count("frames");
    count.count = 5000000000LL;  // beyond 32 bits
    PerfRate rate("", kSecond, t.clock());
    snprintf(rate.name, sizeof(rate.name), "%s_rate", "sbf");
    // The results are written directly, so the expected text does not depend on time. The values
    // also show the rounding to two decimals, with 99.999 printed as 100.00.
    rate.rate = 12.345f;
    PerfTime timer("loop", kSecond, t.clock());
    timer.result_min = 3;
    // Too large for a signed 32-bit number, as the negative maximum below is for an unsigned one;
    // both must print unchanged as 64-bit values.
    timer.result_avg = 4000000000LL;
    timer.result_max = -1;
    timer.result_rate = 99.999f;
    const std::string out = capture_stdout([&] {
        count.print();
        rate.print();
        timer.print();
    });
    EXPECT_EQ(out,
              "frames: 5000000000\n"
              "sbf_rate: 12.35 Hz\n"
              "loop: min 3 us, avg 4000000000 us, max -1 us, rate 100.00 Hz\n");
}

TEST(Perf, NameIsCutTo31CharactersAndTypeIsSet) {
    PerfCount count("a_rather_long_counter_name_that_goes_on");
    EXPECT_STREQ(count.name, "a_rather_long_counter_name_that");
    EXPECT_EQ(count.type, Perf::TYPE_COUNT);
    // A null name is accepted and becomes an empty string.
    PerfRate rate(nullptr);
    EXPECT_STREQ(rate.name, "");
    EXPECT_EQ(rate.type, Perf::TYPE_RATE);
    PerfTime timer("t");
    EXPECT_EQ(timer.type, Perf::TYPE_TIME);
}

TEST(PerfList, CountersAreListedWhileTheyLive) {
    // Other counters may already be listed in this process, so the sizes are compared with this
    // number and not with 0.
    const size_t before = listed_count();
    {
        PerfCount a("a");
        PerfTime b("b");
        EXPECT_TRUE(listed(&a));
        EXPECT_TRUE(listed(&b));
        EXPECT_EQ(listed_count(), before + 2);
    }
    EXPECT_EQ(listed_count(), before);
}

TEST(PerfList, The129thCounterIsNotListedAndSetsOverflow) {
    const size_t before = listed_count();
    std::vector<std::unique_ptr<PerfCount>> counters;
    // Adds just enough counters to reach 128, however many were there before.
    for (size_t i = before; i < 128; ++i) {
        counters.push_back(std::make_unique<PerfCount>("c"));
    }
    // A list that is exactly full has not overflowed. The flag belongs to the whole process, so
    // this also expects that no earlier test went past the limit.
    EXPECT_FALSE(orvanta::perf_list().overflow);
    EXPECT_EQ(listed_count(), 128u);
    {
        PerfCount extra("extra");
        EXPECT_FALSE(listed(&extra));
        EXPECT_TRUE(orvanta::perf_list().overflow);
        EXPECT_EQ(listed_count(), 128u);
    }
    // Destroying the unlisted counter leaves the others listed.
    EXPECT_EQ(listed_count(), 128u);
    // Destroys only the first counter. The vector moves its pointers, but the other counters stay
    // at their addresses and so remain listed.
    counters.erase(counters.begin());
    EXPECT_EQ(listed_count(), 127u);
    EXPECT_TRUE(listed(counters.front().get()));
}

TEST(PerfList, CountersMadeOnManyThreadsAreEachListedOnce) {
    const size_t before = listed_count();
    constexpr int kThreads = 4;
    constexpr int kRounds = 200;
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([] {
            for (int r = 0; r < kRounds; ++r) {
                // At most two counters per thread live at once, eight in total, so these threads
                // add little to the 128 places.
                PerfTime a("a");
                PerfRate b("b");
                if (!listed(&a) || !listed(&b)) {
                    ADD_FAILURE() << "counter not listed";
                    return;
                }
            }
        });
    }
    // Meanwhile a reader walks the list as the flight logger does.
    for (int r = 0; r < kRounds; ++r) {
        std::lock_guard<orvanta::Mutex> lock(orvanta::perf_list_mutex());
        for (Perf* p : orvanta::perf_list()) {
            // format_result() is not part of the base class, so the type value decides whether the
            // cast is valid. The counter cannot vanish meanwhile, because its destructor needs the
            // mutex held here to leave the list.
            if (p->type == Perf::TYPE_TIME) {
                static_cast<PerfTime*>(p)->format_result(orvanta::time_us());
            }
        }
    }
    for (auto& th : threads) {
        th.join();
    }
    // After the joins the threads' counters have been destroyed, so a larger number would mean
    // that one was listed twice or not removed.
    EXPECT_EQ(listed_count(), before);
}

}  // namespace
