#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "orvanta/sensorbay_app/time_sync/blinker.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace orvanta::sensorbay_app {
namespace {

constexpr int64_t kStart = 1000000000;

using orvanta::test::wait_until;

// A line in a temporary sysfs tree and a Blinker on a stepped clock. Each
// wait towards an instant steps the clock to the instant and notes the
// line's level just before the Blinker writes the next one.
class BlinkerTest : public orvanta::test::TempDir {
protected:
    void SetUp() override {
        TempDir::SetUp();
        std::filesystem::create_directories(at("gpio17"));
        gpio = std::make_unique<drivers::GPIO>(17, dir);
        blinker = std::make_unique<Blinker>(
            *gpio, [this] { return now.load(); },
            [this](int64_t us) {
                now += us;
                std::lock_guard<std::mutex> lock(mutex);
                seen.push_back(level());
                sleeps.push_back(us);
            });
    }
    void TearDown() override {
        blinker.reset();
        gpio.reset();
        TempDir::TearDown();
    }

    std::string level() {
        std::ifstream in(at("gpio17/value"));
        std::string text;
        in >> text;
        return text;
    }
    size_t fired() {
        std::lock_guard<std::mutex> lock(mutex);
        return sleeps.size();
    }

    std::atomic<int64_t> now{kStart};
    std::unique_ptr<drivers::GPIO> gpio;
    std::unique_ptr<Blinker> blinker;
    std::mutex mutex;
    std::vector<std::string> seen;
    std::vector<int64_t> sleeps;
};

TEST_F(BlinkerTest, LevelsZeroOneZero) {
    blinker->start();
    ASSERT_TRUE(wait_until([this] { return read("gpio17/direction") == "out"; }));
    for (int i = 1; i <= 3; ++i) {
        ASSERT_TRUE(blinker->queue(now + 1000000));
        ASSERT_TRUE(wait_until([this, i] { return fired() == static_cast<size_t>(i); }));
    }
    // The third level (0) is written once the third wait has returned; a stop
    // before that write would rightly drop it, so it is awaited first.
    ASSERT_TRUE(wait_until([this] { return level() == "0"; }));
    blinker->stop();
    // Before each wait the line held: the initial 0, then the first level
    // (0: no edge), then the second (1).
    EXPECT_EQ(seen, (std::vector<std::string>{"0", "0", "1"}));
    EXPECT_EQ(level(), "0");
    EXPECT_EQ(sleeps, (std::vector<int64_t>{1000000, 1000000, 1000000}));
}

TEST_F(BlinkerTest, InstantsDueOrTooFarAheadAreDropped) {
    // Queued before the task starts, so all are pending together.
    EXPECT_TRUE(blinker->queue(kStart));            // due now
    EXPECT_TRUE(blinker->queue(kStart + 5000000));  // 5 s ahead
    EXPECT_TRUE(blinker->queue(kStart + 4999999));  // fires
    EXPECT_TRUE(blinker->queue(kStart - 1));        // already past by then
    orvanta::test::LogCapture log;
    EXPECT_FALSE(blinker->queue(kStart + 1000));  // a fifth: dropped, and said
    EXPECT_FALSE(blinker->queue(kStart + 2000));  // within the second: counted
    now += 1000001;
    EXPECT_FALSE(blinker->queue(kStart + 3000));
    EXPECT_EQ(
        log.lines(),
        (std::vector<std::string>{
            "warning: Blinker: 4 instants are pending: one more is dropped (1 dropped in all)",
            "warning: Blinker: 4 instants are pending: one more is dropped (3 dropped in all) (1 similar lines not "
            "printed)"}));
    now -= 1000001;
    blinker->start();
    ASSERT_TRUE(wait_until([this] { return fired() == 1; }));
    // The rest of the queue is taken within an idle wait or two, and nothing
    // more may fire meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(fired(), 1u);
    EXPECT_EQ(sleeps, std::vector<int64_t>{4999999});
    EXPECT_TRUE(blinker->queue(now + 10));
    ASSERT_TRUE(wait_until([this] { return fired() == 2; }));
}

TEST_F(BlinkerTest, StopsWithinTheIdleWait) {
    blinker->start();
    ASSERT_TRUE(wait_until([this] { return read("gpio17/direction") == "out"; }));
    const auto start = std::chrono::steady_clock::now();
    blinker->stop();
    EXPECT_TRUE(blinker->finished);
    // The idle wait is 100 ms; the rest is slack for a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

TEST(BlinkerWait, StopCutsTheWaitTowardsAnInstantShort) {
    drivers::GPIO none(-1);
    Blinker blinker(none);  // the monotonic clock and the default wait
    blinker.start();
    // The farthest instant it waits for (just within its 5 s horizon): a
    // stop that waited for it would take over 4.5 s, the bound leaves the
    // rest to a loaded machine.
    ASSERT_TRUE(blinker.queue(time_us() + Blinker::HORIZON_US - 100000));
    // Pacing: by then the blinker is most likely in its wait towards the instant.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto start = std::chrono::steady_clock::now();
    blinker.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

}  // namespace
}  // namespace orvanta::sensorbay_app
