// What a topic costs over the bare mechanism it is built on:
// - publishing a 166-byte estimate and reading it back, uncontended, against
//   a std::mutex around two memcpy of the same bytes;
// - a publication waking a blocked reader on another thread, measured as a
//   ping-pong round trip over two topics, against the same ping-pong over a
//   bare std::condition_variable.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "orvanta/msgs/topics_bench.h"
#include "orvanta/topics/subscription.h"
#include "orvanta/topics/topic.h"

namespace {

using Estimate = orvanta::msgs::topics_bench::estimate;
using EstimateTopic = orvanta::Topic<Estimate, 1, 0>;

Estimate make_estimate() {
    Estimate e;
    e.lat = 47.1;
    e.lon = 8.5;
    for (int i = 0; i < 36; ++i) {
        e.values[i] = static_cast<float>(i) * 0.5f;
    }
    return e;
}

void BM_TopicPublishAndUpdate(benchmark::State& state) {
    EstimateTopic topic("ESTIMATE", -1, 0, false);
    orvanta::Subscription<EstimateTopic> sub(&topic);
    Estimate out = make_estimate();
    Estimate in;
    for (auto _ : state) {
        out.lat += 1e-9;
        topic.publish(out);
        const bool got = sub.update(in);
        benchmark::DoNotOptimize(got);
        benchmark::DoNotOptimize(in);
    }
}
BENCHMARK(BM_TopicPublishAndUpdate);

void BM_MutexMemcpyReference(benchmark::State& state) {
    std::mutex mutex;
    uint8_t slot[166];
    uint8_t out[166] = {1};
    uint8_t in[166];
    for (auto _ : state) {
        out[0] += 1;
        {
            std::lock_guard<std::mutex> lock(mutex);
            memcpy(slot, out, sizeof(slot));
        }
        {
            std::lock_guard<std::mutex> lock(mutex);
            memcpy(in, slot, sizeof(in));
        }
        benchmark::DoNotOptimize(in);
    }
}
BENCHMARK(BM_MutexMemcpyReference);

// The echo thread waits on `ping` and answers every message on `pong`.
void BM_TopicWakeUpRoundTrip(benchmark::State& state) {
    EstimateTopic ping("PING", -1, 0, false);
    EstimateTopic pong("PONG", -1, 0, false);
    std::thread echo([&] {
        orvanta::Subscription<EstimateTopic> sub(&ping);
        Estimate msg;
        for (;;) {
            sub.wait(msg);
            pong.publish(msg);
            if (msg.flags[0] == 1) {
                return;
            }
        }
    });
    orvanta::Subscription<EstimateTopic> sub(&pong);
    Estimate msg = make_estimate();
    Estimate back;
    for (auto _ : state) {
        ping.publish(msg);
        sub.wait(back);
    }
    msg.flags[0] = 1;
    ping.publish(msg);
    echo.join();
}
BENCHMARK(BM_TopicWakeUpRoundTrip)->UseRealTime();

void BM_ConditionVariableRoundTripReference(benchmark::State& state) {
    std::mutex mutex;
    std::condition_variable cv;
    uint64_t pinged = 0;
    uint64_t ponged = 0;
    bool stop = false;
    std::thread echo([&] {
        std::unique_lock<std::mutex> lock(mutex);
        uint64_t seen = 0;
        for (;;) {
            cv.wait(lock, [&] { return pinged != seen || stop; });
            if (stop) {
                return;
            }
            seen = pinged;
            ponged = seen;
            cv.notify_all();
        }
    });
    for (auto _ : state) {
        std::unique_lock<std::mutex> lock(mutex);
        const uint64_t n = ++pinged;
        cv.notify_all();
        cv.wait(lock, [&] { return ponged == n; });
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        stop = true;
    }
    cv.notify_all();
    echo.join();
}
BENCHMARK(BM_ConditionVariableRoundTripReference)->UseRealTime();

}  // namespace
