/*
 * Checks how configuration and camera descriptions become a video manager, its service factories
 * and its enabled cameras. Successful calls are checked through the getters of the objects they
 * build or register. Failing calls end the process, so they run under EXPECT_EXIT, which executes
 * the statement in a child process and compares its exit status and error output. What such a call
 * changes in the video manager is therefore not seen by the checks that follow it.
 */
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "orvanta/camera_manager/gst_video_source/gst_video_source.h"
#include "orvanta/camera_manager/streamer_service/streamer_factory.h"
#include "orvanta/guarantor/guarantor.h"
#include "orvanta/sensorbay_app/descriptions/test/descriptions_fixture.h"
#include "orvanta/sensorbay_app/video_wiring/video_wiring.h"
#include "orvanta/visual_marker/marker_analyzer/marker_analyzer.h"

namespace orvanta::sensorbay_app {
namespace {

using nlohmann::json;
using test::literal;

class VideoWiringTest : public test::DescriptionsTest {
protected:
    // Declared before `guarantor`, which is given its address: members are constructed in this
    // order and destroyed in reverse, so the handler outlives its user.
    guarantor::GuarantorHandler callbacks;
    guarantor::GuarantorAlloc<8, 64, 128, 512, 4, 4, 20> guarantor{&callbacks, nullptr};
};

// The photo time offset is a whole number of microseconds: 1500.7 is
// refused, not taken as 1500.
TEST_F(VideoWiringTest, ThePhotoTimeOffsetIsAWholeNumberOfMicroseconds) {
    // A floating-point JSON number is accepted as long as its value is whole.
    const json config = {{"encoder", "vp8enc"}, {"photo-time-offset", 1500.0}};
    const auto video_manager = create_video_manager(config, guarantor, dir);
    EXPECT_EQ(video_manager->get_photo_time_offset(), 1500);
    EXPECT_EXIT(create_video_manager({{"encoder", "vp8enc"}, {"photo-time-offset", 1500.7}}, guarantor, dir),
                ::testing::ExitedWithCode(1),
                literal("critical: Failed to parse node with key \"photo-time-offset\". Error: value 1500.7 is not a "
                        "whole number in [-9223372036854775808, 9223372036854775807]"));
    EXPECT_EXIT(create_video_manager({{"photo-time-offset", 0}}, guarantor, dir), ::testing::ExitedWithCode(1),
                literal("critical: missing \"encoder\" field"));
    // The encoder is present but a number, so this fails on its type and not as a missing field.
    // The expected text stops before the detail of the type error.
    EXPECT_EXIT(create_video_manager({{"encoder", 7}, {"photo-time-offset", 0}}, guarantor, dir),
                ::testing::ExitedWithCode(1), literal("critical: Failed to parse node with key \"encoder\". Error: "));
}

TEST_F(VideoWiringTest, BitrateControllerCoefficients) {
    // The bounds 7 and 8 are there to be ignored: the checks below expect the values that a
    // default Config holds.
    const json node = {{"roundtrip-min-i", 0.1}, {"roundtrip-max-i", 0.5}, {"k-inc", 1.05}, {"k-dec", 0.7},
                       {"k-missing", 0.9}, {"bitrate-min", 7}, {"bitrate-max", 8}};
    const auto c = parse_bitrate_controller_config(node);
    EXPECT_EQ(c.roundtrip_min_i, 0.1);
    EXPECT_EQ(c.roundtrip_max_i, 0.5);
    EXPECT_EQ(c.k_inc, 1.05);
    EXPECT_EQ(c.k_dec, 0.7);
    EXPECT_EQ(c.k_missing, 0.9);
    // The bounds never come from this node.
    EXPECT_EQ(c.bitrate_min, 500000u);
    EXPECT_EQ(c.bitrate_max, 5000000u);
    // Each coefficient is required; one missing key is enough to end the program.
    json no_k_dec = node;
    no_k_dec.erase("k-dec");
    EXPECT_EXIT(parse_bitrate_controller_config(no_k_dec), ::testing::ExitedWithCode(1),
                literal("critical: missing \"k-dec\" field"));
}

// A 1920x1080 camera at 30 frames per second. The bitrate bounds differ from the defaults of the
// controller configuration, so a test can tell which of the two was used, and the stream format
// differs from the camera's own format for the same reason. The product id also goes into the
// name, in decimal.
CameraDescription description(uint32_t product_id, const std::string& driver_type, uint8_t image_downscale,
                              uint8_t fps_downscale) {
    CameraDescription d;
    d.name = "camera " + std::to_string(product_id);
    d.product_id = product_id;
    d.image_width = 1920;
    d.image_height = 1080;
    d.video = {1920, 1080, 30, "I420"};
    d.stream_image_downscale = image_downscale;
    d.stream_fps_downscale = fps_downscale;
    d.stream_max_bitrate = 3000000;
    d.stream_min_bitrate = 250000;
    d.stream_format = "NV12";
    d.writer_bitrate = 6000000;
    d.gpu_memory = driver_type == "gst";
    d.driver_type = driver_type;
    return d;
}

// Holds what add_streamer_services reads: the encoder and the five coefficients. The failure cases
// below erase one key from a copy.
const json kConfig = {{"encoder", "vp8enc"},
                      {"bitrate-controller",
                       {{"roundtrip-min-i", 0.1}, {"roundtrip-max-i", 0.5}, {"k-inc", 1.05}, {"k-dec", 0.7},
                        {"k-missing", 0.9}}}};

TEST_F(VideoWiringTest, ServiceFactories) {
    struct GeometryCase {
        uint8_t image_downscale;
        uint8_t fps_downscale;
        uint16_t width;
        uint16_t height;
        uint8_t rate;
    };
    // Sizes are divided and then lowered to a multiple of 8; the rate is divided and truncated.
    // With a downscale of 7, 1920 / 7 = 274 becomes 272 and 1080 / 7 = 154 becomes 152. With a
    // frame rate downscale of 4, 30 / 4 gives 7.
    const GeometryCase cases[] = {{3, 2, 640, 360, 15}, {7, 1, 272, 152, 30}, {1, 4, 1920, 1080, 7}};
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.image_downscale));
        const auto factory = create_streamer_factory(parse_bitrate_controller_config(kConfig["bitrate-controller"]),
                                                     description(0x201, "gst", c.image_downscale, c.fps_downscale),
                                                     dir, "vp8enc", 2, true);
        const auto* streamer = dynamic_cast<const camera_manager::StreamerFactory*>(factory.get());
        // Fatal to the test, because the checks after it dereference the pointer.
        ASSERT_NE(streamer, nullptr);
        EXPECT_EQ(streamer->stream_params().width, c.width);
        EXPECT_EQ(streamer->stream_params().height, c.height);
        EXPECT_EQ(streamer->stream_params().rate, c.rate);
        EXPECT_EQ(streamer->stream_params().format, "NV12");
        // The bounds come from the description, the coefficients from the
        // configuration.
        EXPECT_EQ(streamer->bitrate_config().bitrate_min, 250000u);
        EXPECT_EQ(streamer->bitrate_config().bitrate_max, 3000000u);
        EXPECT_EQ(streamer->bitrate_config().k_dec, 0.7);
        EXPECT_EQ(streamer->writer_bitrate(), 6000000u);
        EXPECT_EQ(streamer->encoder_type(), "vp8enc");
        EXPECT_EQ(streamer->get_camera_type(), 2);
        EXPECT_EQ(streamer->get_product_id(), 0x201u);
        EXPECT_EQ(streamer->get_name(), "VideoStreamer");
    }

    // Two descriptions: six analyzer factories, then six streamer factories,
    // so every camera's frames reach its analyzer before its streamer.
    camera_manager::VideoManager video_manager(guarantor, dir, 0);
    CameraDescriptions two;
    two.emplace(0x105, description(0x105, "gxi", 2, 1));
    two.emplace(0x201, description(0x201, "gst", 2, 1));
    add_analyzer_services(video_manager, two, false, {dir + "/calibration", dir + "/markers"});
    add_streamer_services(video_manager, two, kConfig, dir, false);
    // Each type gets four factories in order of registration: the analyzers of 0x105 and 0x201,
    // then the streamers of 0x105 and 0x201. So an even index means 0x105, and an index below 2
    // means an analyzer.
    for (uint8_t type = 0; type < 3; ++type) {
        SCOPED_TRACE(static_cast<int>(type));
        const auto factories = video_manager.get_video_service_factories(type);
        // Must stop the test on a mismatch, since the loop below indexes four elements.
        ASSERT_EQ(factories.size(), 4u);
        for (size_t i = 0; i < 4; ++i) {
            EXPECT_EQ(factories[i]->get_product_id(), i % 2 == 0 ? 0x105u : 0x201u);
            EXPECT_EQ(factories[i]->get_camera_type(), type);
            const bool analyzer = dynamic_cast<const camera_manager::AnalyzerFactory*>(factories[i]) != nullptr;
            const bool streamer = dynamic_cast<const camera_manager::StreamerFactory*>(factories[i]) != nullptr;
            EXPECT_EQ(analyzer, i < 2);
            EXPECT_EQ(streamer, i >= 2);
            // Each says which service it makes.
            EXPECT_EQ(factories[i]->get_name(), analyzer ? "MarkerAnalyzer" : "VideoStreamer");
        }
    }

    // The encoder is still present, so the missing controller node is the sole cause of the exit.
    json no_controller = kConfig;
    no_controller.erase("bitrate-controller");
    EXPECT_EXIT(add_streamer_services(video_manager, two, no_controller, dir, false), ::testing::ExitedWithCode(1),
                literal("critical: Missing bitrate controller node in sensorbay-config.json"));
    json no_k_dec = kConfig;
    no_k_dec["bitrate-controller"].erase("k-dec");
    EXPECT_EXIT(add_streamer_services(video_manager, two, no_k_dec, dir, false), ::testing::ExitedWithCode(1),
                literal("critical: missing \"k-dec\" field"));
}

TEST_F(VideoWiringTest, EnablingCameras) {
    camera_manager::VideoManager video_manager(guarantor, dir, 0);
    // Nothing listed, or null: nothing started, no error.
    enable_cameras(video_manager, {{"cameras", json::array()}}, "c.json");
    enable_cameras(video_manager, {{"cameras", nullptr}}, "c.json");
    // One camera is made known to the manager, product 0x105 as type 2 (land). The two-camera case
    // needs it: its first entry has to be enabled before the second can be refused as a duplicate.
    camera_manager::CameraInfo land;
    land.name = "land";
    land.product_id = 0x105;
    ASSERT_TRUE(video_manager.add_video_source_factory(
        std::make_unique<camera_manager::GstVideoSourceFactory>(land, false, false)));
    ASSERT_TRUE(video_manager.add_camera_instance(2, 0x105, "videotestsrc"));
    // `message` is matched against the error output of the exiting process; a null `cameras`
    // leaves the key out of the configuration altogether.
    struct Case {
        const char* name;
        json cameras;
        std::string message;
    };
    // Some entries hold two errors to fix the order of the checks: with "Land" and "zz" both
    // wrong, the product id is the one reported. Type names are case-sensitive, so "Land" is
    // refused where "land" is known. Product ids are hexadecimal with or without the prefix:
    // "0201" and "0x201" both come out as 0x0201.
    const Case cases[] = {
        {"no cameras", json(), literal("critical: Missing cameras node in sensorbay-config.json")},
        {"the product id is read before the type is mapped", json::array({{{"type", "Land"}, {"product-id", "zz"}}}),
         literal("critical: Wrong product id \"zz\" in \"product-id\" of \"cameras\" entry 0 of c.json")},
        {"an inexact type", json::array({{{"type", "Land"}, {"product-id", "0201"}}}),
         literal("critical: Unexpected camera_type=\"Land\" in camera manager config for product_id=0x0201")},
        {"no such camera", json::array({{{"type", "land"}, {"product-id", "0x201"}}}),
         literal("error: Failed to start camera: no camera with product_id=0x0201 found") + "\n" +
             literal("critical: Failed to enable camera, camera_type=2(land) product_id=0x0201")},
        {"type missing", json::array({{{"product-id", "0201"}}}), literal("critical: missing \"type\" field")},
        {"two cameras of one type",
         json::array({{{"type", "land"}, {"product-id", "0105"}}, {{"type", "land"}, {"product-id", "0105"}}}),
         literal("critical: Failed to enable camera, camera_type=2(land) product_id=0x0105: \"cameras\" entry 1 of "
                 "c.json is the second land camera after entry 0, and one camera of each type runs")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A "cameras" key holding null is accepted, as checked above, so the missing key needs an
        // object without it.
        const json config = c.cameras.is_null() ? json::object() : json{{"cameras", c.cameras}};
        // The child process keeps the enabled camera of the last case to itself, so the cases
        // share one manager without affecting each other.
        EXPECT_EXIT(enable_cameras(video_manager, config, "c.json"), ::testing::ExitedWithCode(1), c.message);
    }
}

}  // namespace
}  // namespace orvanta::sensorbay_app
