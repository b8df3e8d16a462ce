/*
 * Checks the guard around C callbacks and the fault plans that make it fail on demand. The
 * fixture's `write` has the shape of a library's write callback: it returns the byte count or 0
 * and records each reported failure in `told`, so a test can compare both the value the library
 * would see and the text of the report. The plans live in one map for the whole process, which is
 * why the fixture clears them after each test.
 */
#include <atomic>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "orvanta/c_callbacks/c_callbacks.h"

namespace orvanta::c_callbacks {
namespace {

class CCallbacksTest : public ::testing::Test {
protected:
    void TearDown() override { clear_injections(); }

    // A write callback's shape: the bytes taken, or 0 when it failed.
    size_t write(
        size_t n, const std::function<void()>& work = [] {}) {
        return guarded(
            "test write", size_t{0},
            [&] {
                work();
                return n;
            },
            [this](const char* what) { told.push_back(what); });
    }

    std::vector<std::string> told;
};

// Not derived from std::exception, so it passes the first handler in `guarded` and reaches the
// catch-all, which has no message of its own to hand on.
struct NotAnException {};

TEST_F(CCallbacksTest, WhatTheBodyThrowsBecomesTheFailureValue) {
    struct Case {
        const char* name;
        std::function<void()> work;
        size_t want;
        std::vector<std::string> told;
    };
    const Case cases[] = {
        {"no exception", [] {}, 7, {}},
        {"bad_alloc", [] { throw std::bad_alloc(); }, 0, {"std::bad_alloc"}},
        {"runtime_error", [] { throw std::runtime_error("reply too odd"); }, 0, {"reply too odd"}},
        {"not a std::exception", [] { throw NotAnException{}; }, 0, {"an exception of unknown type"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one fixture, so an earlier case's report would otherwise spoil the next
        // comparison.
        told.clear();
        EXPECT_EQ(write(7, c.work), c.want);
        EXPECT_EQ(told, c.told);
    }
}

TEST_F(CCallbacksTest, AFailingReportIsSwallowedToo) {
    int calls = 0;
    const int got = guarded(
        "test", -1, []() -> int { throw std::bad_alloc(); },
        [&](const char*) {
            ++calls;
            throw std::bad_alloc();  // the line could not be formatted either
        });
    EXPECT_EQ(got, -1);
    EXPECT_EQ(calls, 1);

    // The void overload has no failure value; what can be seen is that the body ran and what was
    // reported.
    bool ran = false;
    guarded(
        "test void",
        [&] {
            ran = true;
            throw std::length_error("too long");
        },
        [&](const char* what) { told.push_back(what); });
    EXPECT_TRUE(ran);
    EXPECT_EQ(told, std::vector<std::string>{"too long"});
}

TEST_F(CCallbacksTest, InjectedFaultsFollowTheirPlan) {
    // Two calls pass, the next three fail, then calls pass again; another
    // callback's name is never touched.
    inject_bad_alloc("test write", 3, 2);
    std::vector<size_t> got;
    for (int i = 0; i < 7; ++i) {
        got.push_back(write(5));
    }
    EXPECT_EQ(got, (std::vector<size_t>{5, 5, 0, 0, 0, 5, 5}));
    EXPECT_EQ(told, std::vector<std::string>(3, "std::bad_alloc"));
    EXPECT_EQ(injected("test write"), 3);
    EXPECT_EQ(guarded(
                  "another", 1, [] { return 2; }, [](const char*) {}),
              2);
    EXPECT_EQ(injected("another"), 0);

    // A new plan replaces the old one and its count; clearing ends them all.
    inject_bad_alloc("test write");
    EXPECT_EQ(injected("test write"), 0);
    // With the default count of 1 and skip of 0, the first call fails and the second passes.
    EXPECT_EQ(write(5), 0u);
    EXPECT_EQ(write(5), 5u);
    inject_bad_alloc("test write", 100);
    clear_injections();
    EXPECT_EQ(write(5), 5u);
    EXPECT_EQ(injected("test write"), 0);
}

TEST_F(CCallbacksTest, APlanIsSharedByEveryThread) {
    constexpr int kFaults = 1000;
    inject_bad_alloc("test threads", kFaults);
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            // Four threads make 4000 calls for 1000 faults, so the plan is used up however the
            // threads interleave; the mutex around the plan is what makes the total exact.
            for (int i = 0; i < kFaults; ++i) {
                if (!guarded(
                        "test threads", false, [] { return true; }, [](const char*) {})) {
                    ++failed;
                }
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(failed.load(), kFaults);
    EXPECT_EQ(injected("test threads"), kFaults);
}

}  // namespace
}  // namespace orvanta::c_callbacks
