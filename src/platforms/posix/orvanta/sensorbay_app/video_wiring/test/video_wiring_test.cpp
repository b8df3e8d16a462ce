#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "orvanta/guarantor/guarantor.h"
#include "orvanta/sensorbay_app/descriptions/test/descriptions_fixture.h"
#include "orvanta/sensorbay_app/video_wiring/video_wiring.h"

namespace orvanta::sensorbay_app {
namespace {

using nlohmann::json;
using test::literal;

class VideoWiringTest : public test::DescriptionsTest {
protected:
    guarantor::GuarantorHandler callbacks;
    guarantor::GuarantorAlloc<8, 64, 128, 512, 4, 4, 20> guarantor{&callbacks, nullptr};
};

TEST_F(VideoWiringTest, TheVideoManagerTakesTheWholeMicrosecondsOfThePhotoTimeOffset) {
    const json config = {{"encoder", "vp8enc"}, {"photo-time-offset", 1500.7}};
    const auto video_manager = create_video_manager(config, guarantor, dir);
    EXPECT_EQ(video_manager->get_photo_time_offset(), 1500);
    EXPECT_EXIT(create_video_manager({{"photo-time-offset", 0}}, guarantor, dir), ::testing::ExitedWithCode(1),
                literal("critical: missing \"encoder\" field"));
    EXPECT_EXIT(create_video_manager({{"encoder", 7}, {"photo-time-offset", 0}}, guarantor, dir),
                ::testing::ExitedWithCode(1), literal("critical: Failed to parse node with key \"encoder\". Error: "));
}

TEST_F(VideoWiringTest, BitrateControllerCoefficients) {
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
    json no_k_dec = node;
    no_k_dec.erase("k-dec");
    EXPECT_EXIT(parse_bitrate_controller_config(no_k_dec), ::testing::ExitedWithCode(1),
                literal("critical: missing \"k-dec\" field"));
}

TEST_F(VideoWiringTest, EnablingCameras) {
    camera_manager::VideoManager video_manager(guarantor, dir, 0);
    // Nothing listed, or null: nothing started, no error.
    enable_cameras(video_manager, {{"cameras", json::array()}}, "c.json");
    enable_cameras(video_manager, {{"cameras", nullptr}}, "c.json");
    struct Case {
        const char* name;
        json cameras;
        std::string message;
    };
    const Case cases[] = {
        {"no cameras", json(), literal("critical: Missing cameras node in sensorbay-config.json")},
        {"the product id is read before the type is mapped",
         json::array({{{"type", "Land"}, {"product-id", "zz"}}}),
         literal("critical: Wrong product id \"zz\" in \"product-id\" of \"cameras\" entry 0 of c.json")},
        {"an inexact type", json::array({{{"type", "Land"}, {"product-id", "0201"}}}),
         literal("critical: Unexpected camera_type=\"Land\" in camera manager config for product_id=0x0201")},
        {"no such camera", json::array({{{"type", "land"}, {"product-id", "0x201"}}}),
         literal("error: Failed to start camera: no camera with product_id=0x0201 found") + "\n" +
             literal("critical: Failed to enable camera, camera_type=2(land) product_id=0x0201")},
        {"type missing", json::array({{{"product-id", "0201"}}}), literal("critical: missing \"type\" field")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const json config = c.cameras.is_null() ? json::object() : json{{"cameras", c.cameras}};
        EXPECT_EXIT(enable_cameras(video_manager, config, "c.json"), ::testing::ExitedWithCode(1), c.message);
    }
}

}  // namespace
}  // namespace orvanta::sensorbay_app
