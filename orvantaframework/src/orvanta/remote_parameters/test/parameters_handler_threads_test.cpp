// Remote sets on the loop thread while the parameters saver writes the file
// on its own thread, as in a program that keeps its parameters in
// params.txt. Run under ThreadSanitizer by scripts/test.sh.

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "orvanta/file/parameter_file_storage.h"
#include "orvanta/file/parameter_saver.h"
#include "orvanta/parameters/parameters.h"
#include "orvanta/remote_parameters/parameters_handler.h"
#include "orvanta/remote_parameters/test/parameter_records.h"
#include "orvanta/tasks/tasks.h"
#include "support/temp_dir.h"

namespace orvanta::ornet {
namespace {

using namespace test;

TEST(ParametersHandlerThreads, RemoteSetsWhileTheSaverWritesEndUpInTheFile) {
    const std::string dir = orvanta::test::make_temp_dir("orvanta_remote_parameters_");
    ASSERT_FALSE(dir.empty());
    const std::string path = dir + "/params.txt";

    // The parameters are declared ahead of the handler and the saver, and so outlive both when the
    // test returns.
    Parameter<int32_t> count{"RT_COUNT", 0};
    Parameter<float> gain{"RT_GAIN", 0.0f};
    Parameter<double> offset{"RT_OFFSET", 0.0};
    ParameterFileStorage file("parameters", path.c_str());
    parameter_list()->set_storage(&file);
    ORNetBridge bridge{nullptr};
    ParametersHandler handler{bridge};
    ParameterSaver saver(1000);

    constexpr int kSets = 200;
    testing::internal::CaptureStdout();
    saver.start();
    for (int i = 1; i <= kSets; ++i) {
        // A fresh six-byte buffer each round, so the status read below cannot be left over from an
        // earlier reply.
        Bytes storage(6);
        Slice<uint8_t> reply{storage.data(), 0, storage.size()};
        // All three values derive from the round number. Half steps are exact in a float, so round
        // 200 gives exactly 200, 100.0 and -200.0, with no rounding in the text compared below.
        const Bytes payload = set_payload({int_entry("RT_COUNT", i), float_entry("RT_GAIN", 0.5f * static_cast<float>(i)),
                                           double_entry("RT_OFFSET", -1.0 * i)});
        const ::msgcodec::MessageInfo info{static_cast<uint32_t>(payload.size()), 18, payload.data()};
        ASSERT_TRUE(handler.handle_ornet_request(0, info, reply));
        ASSERT_EQ(read_ack(storage), 0);
    }
    // Stopping comes before the read: by then the file must hold the last round, whichever earlier
    // rounds were written on the way.
    stop_all_tasks();
    testing::internal::GetCapturedStdout();
    // The storage is a local of this test, so it is detached before it goes out of scope and
    // leaves the list with a dangling pointer.
    parameter_list()->set_storage(nullptr);

    std::stringstream text;
    // A file that cannot be opened leaves the text empty, so the comparison fails.
    text << std::ifstream(path).rdbuf();
    EXPECT_EQ(text.str(), "RT_COUNT\t0\t200\nRT_GAIN\t1\t100.000000\nRT_OFFSET\t2\t-200.000000\n");
    ASSERT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
}

}  // namespace
}  // namespace orvanta::ornet
