/*
 * Checks a one-shot timer built on a Linux timer descriptor, both through an event loop and by
 * calling its handlers directly. The fixture hooks a counting callback to the timer and adds the
 * timer to the loop, so `calls` shows how many expiries were delivered. Tests enable the timer and
 * set a period before arming it, because `start_timer` refuses otherwise.
 */
#include <cstdint>

#include <poll.h>
#include <sys/select.h>

#include <gtest/gtest.h>

#include "orvanta/event_system/event_processor.h"
#include "orvanta/timer/timer.h"

namespace {

using orvanta::Timer;
using orvanta::event_system::EventProcessorAlloc;

void count_call(void* user) { ++*static_cast<int*>(user); }

// Waits (bounded) until the timer descriptor is readable, i.e. has expired.
bool wait_expired(const Timer& timer) {
    // Polling does not read the expiry count, so the expiry is still pending for the code under
    // test.
    pollfd p{timer.fd(), POLLIN, 0};
    return poll(&p, 1, 2000) == 1;
}

class TimerLoop : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_GE(timer.fd(), 0);
        timer.set_callback(&count_call, &calls);
        ASSERT_TRUE(loop.add_entry(&timer));
    }
    Timer timer;
    int calls = 0;
    // Declared after the timer so that it is destroyed first and never outlives the entry it was
    // given.
    EventProcessorAlloc<1> loop;
};

TEST_F(TimerLoop, StartsIdleWithNoDeadline) {
    EXPECT_EQ(timer.deadline, 0);
    loop.process(0);
    EXPECT_EQ(calls, 0);
}

TEST_F(TimerLoop, StartRefusedWhenDisabledOrWithoutPeriod) {
    timer.set_period_us(1000);
    EXPECT_FALSE(timer.start_timer()) << "not enabled";
    timer.set_enabled(true);
    timer.set_period_us(0);
    EXPECT_FALSE(timer.start_timer()) << "a zero expiry would disarm, not arm";
    timer.set_period_us(-5);
    EXPECT_FALSE(timer.start_timer());
}

TEST_F(TimerLoop, FiresOncePerExpiry) {
    timer.set_enabled(true);
    timer.set_period_us(1000);
    ASSERT_TRUE(timer.start_timer());
    loop.process(2000000);
    EXPECT_EQ(calls, 1);
    // The expiry was consumed: a later pass sees nothing ready.
    loop.process(0);
    loop.process(0);
    EXPECT_EQ(calls, 1);
    // The timer has no repeat interval, so a second call needs a new start.
    ASSERT_TRUE(timer.start_timer());
    loop.process(2000000);
    EXPECT_EQ(calls, 2);
}

TEST_F(TimerLoop, PeriodAboveOneSecondArms) {
    timer.set_enabled(true);
    // Split into 1 s and 500000000 ns; the kernel rejects a nanosecond field of a full second or
    // more.
    timer.set_period_us(1500000);
    ASSERT_TRUE(timer.start_timer());
    loop.process(0);
    EXPECT_EQ(calls, 0);
    timer.stop_timer();
}

TEST_F(TimerLoop, StopDisarmsAnExpiredTimer) {
    timer.set_enabled(true);
    timer.set_period_us(1);
    ASSERT_TRUE(timer.start_timer());
    ASSERT_TRUE(wait_expired(timer));
    // Setting a zero expiry also discards the unread one, so the descriptor stops being readable.
    timer.stop_timer();
    loop.process(0);
    EXPECT_EQ(calls, 0);
}

TEST_F(TimerLoop, OnlyTheReadableFlagCallsBack) {
    timer.on_event(1);
    timer.on_event(4);
    timer.on_event(2);  // nothing expired: no expiry count to read
    EXPECT_EQ(calls, 0);
    timer.set_enabled(true);
    timer.set_period_us(1);
    ASSERT_TRUE(timer.start_timer());
    ASSERT_TRUE(wait_expired(timer));
    // Flags are tested as a mask, so an extra bit neither blocks nor repeats the callback.
    timer.on_event(2 | 1);
    EXPECT_EQ(calls, 1);
}

TEST_F(TimerLoop, RegistersOnlyForReading) {
    fd_set read;
    fd_set write;
    fd_set except;
    FD_ZERO(&read);
    FD_ZERO(&write);
    FD_ZERO(&except);
    timer.register_fd(&read, &write, &except);
    EXPECT_TRUE(timer.is_fd_set(&read));
    EXPECT_FALSE(timer.is_fd_set(&write));
    EXPECT_FALSE(timer.is_fd_set(&except));
}

}  // namespace
