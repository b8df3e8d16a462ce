// Remote sets on the loop thread while another thread reads the values the
// way the parameters saver does after each announcement. Run under
// ThreadSanitizer by scripts/test.sh.

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "orvanta/framework_topics/framework_topics.h"
#include "orvanta/parameters/parameters.h"
#include "orvanta/remote_parameters/parameters_handler.h"
#include "orvanta/remote_parameters/test/parameter_records.h"
#include "orvanta/topics/subscription.h"

namespace orvanta::ornet {
namespace {

using namespace test;

TEST(ParametersHandlerThreads, ASaverThreadReadsEveryValueWhole) {
    Parameter<int32_t> count{"RT_COUNT", 0};
    Parameter<double> twice{"RT_TWICE", 0.0};
    ORNetBridge bridge{nullptr};
    ParametersHandler handler{bridge};

    std::atomic<bool> running{true};
    std::atomic<int> passes{0};
    std::atomic<int> torn{0};
    std::thread saver([&] {
        Subscription<Topic<msgs::autopilot::parameters_update, 1, 0>> announcements(topics::parameters_update());
        msgs::autopilot::parameters_update message;
        while (running.load()) {
            if (!announcements.wait(message)) {
                continue;
            }
            // As the file writer does: every registered value, formatted.
            char texts[2][32] = {};
            int i = 0;
            for (const ParameterBase* parameter : *parameter_list()) {
                parameter->format_value(texts[i++], sizeof(texts[0]));
            }
            // Each value is one of those written: a whole number, and the
            // double exactly twice some count.
            const double value = strtod(texts[1], nullptr);
            if (value != 2.0 * static_cast<int>(value / 2.0)) {
                torn.fetch_add(1);
            }
            passes.fetch_add(1);
        }
    });

    constexpr int kSets = 500;
    testing::internal::CaptureStdout();
    for (int i = 1; i <= kSets; ++i) {
        Bytes storage(6);
        Slice<uint8_t> reply{storage.data(), 0, storage.size()};
        const Bytes payload = set_payload({int_entry("RT_COUNT", i), double_entry("RT_TWICE", 2.0 * i)});
        const ::msgcodec::MessageInfo info{static_cast<uint32_t>(payload.size()), 18, payload.data()};
        ASSERT_TRUE(handler.handle_ornet_request(0, info, reply));
        ASSERT_EQ(read_ack(storage), 0);
    }
    running.store(false);
    parameter_list()->notify(false);  // wakes the reader for its last pass
    saver.join();
    testing::internal::GetCapturedStdout();

    EXPECT_GT(passes.load(), 0);
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(count.get(), kSets);
    EXPECT_EQ(twice.get(), 2.0 * kSets);
}

}  // namespace
}  // namespace orvanta::ornet
