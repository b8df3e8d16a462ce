/*
 * Exercises the camera loaders on JSON files written to a test directory, from parsing to what the
 * video manager ends up holding. Two valid sample cameras, one per driver type, are varied by
 * small helpers so that a case differs from a good file in one respect. Successful loads are
 * checked field by field. Start-up errors end the process, so they run as death tests: a child
 * process executes the statement, and its exit status and standard error are compared with the
 * expected ones. What the child registers is therefore not seen by later checks.
 */
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "orvanta/camera_manager/galaxy_video_source/galaxy_video_source.h"
#include "orvanta/camera_manager/gst_video_source/gst_video_source.h"
#include "orvanta/guarantor/guarantor.h"
#include "orvanta/sensorbay_app/descriptions/camera_descriptions.h"
#include "orvanta/sensorbay_app/descriptions/test/descriptions_fixture.h"

namespace orvanta::sensorbay_app {
namespace {

using nlohmann::json;
using test::literal;

// A description that loads as it stands. "video-width" and "video-height" are left out, so the
// image size applies: 1920x1080 divided by 3 streams at 640x360, and 30 frames/s divided by 2 at
// 15.
json gst_camera(const std::string& product_id = "0x0201") {
    return {{"name", "Landing"},
            {"product-id", product_id},
            {"image-width", 1920},
            {"image-height", 1080},
            {"driver-type", "gst"},
            {"gpu-memory", true},
            {"rate", 30},
            {"format", "I420"},
            {"defaults",
             {{"stream-image-downscale", 3},
              {"stream-fps-downscale", 2},
              {"stream-max-bitrate", 4000000},
              {"stream-min-bitrate", 300000},
              {"writer-bitrate", 8000000},
              {"stream-format", "I420"}}},
            {"driver", {{"force-fps", true}}}};
}

// Derived from the gst sample, so the "defaults" node is shared. "gpu-memory" is erased because
// this driver type does not read it, and "shutter-time" stays as the one required driver key. The
// width of 1938 is not a multiple of 8, which makes the rounding visible.
json gxi_camera(const std::string& product_id = "0x0105") {
    json j = gst_camera(product_id);
    j["name"] = "Gimbal";
    j["driver-type"] = "gxi";
    j.erase("gpu-memory");
    j["image-width"] = 1938;
    j["image-height"] = 1232;
    j["driver"] = {{"shutter-time", 2000}};
    return j;
}

// Takes its document by value, so calls can be nested and the source stays unchanged. It reaches
// top-level keys; cases that alter "defaults" edit a copy by hand.
json with(json j, const std::string& key, const json& value) {
    j[key] = value;
    return j;
}

// Erasing an absent key does nothing, so a misspelt key here would leave the sample valid.
json without(json j, const std::string& key) {
    j.erase(key);
    return j;
}

// A registry of camera descriptions in `dir`/cameras.
class CameraDescriptionsTest : public test::DescriptionsTest {
protected:
    // Gives a path without creating it; a test that needs the directory has to write into it or
    // create it.
    std::string cameras() const { return at("cameras"); }
    std::string profiles() const { return at("camera-profiles"); }

    // Declared ahead of the guarantor, which receives its address, and the guarantor ahead of the
    // video manager, which is built from it. Members are destroyed in reverse, so the order keeps
    // what is referred to alive longer.
    guarantor::GuarantorHandler callbacks;
    guarantor::GuarantorAlloc<8, 64, 128, 512, 4, 4, 20> guarantor{&callbacks, nullptr};
    camera_manager::VideoManager video_manager{guarantor, "/tmp", 0};
};

// One valid document and the expectations on the description it yields.
struct ParseCase {
    const char* name;
    json description;
    std::function<void(const CameraDescription&)> check;
};

// Each document takes the full path through a file and the directory walk, not a direct call of
// the parser.
TEST_F(CameraDescriptionsTest, DescriptionsParse) {
    const ParseCase cases[] = {
        {"product id with 0x", gst_camera("0x0201"), [](const CameraDescription& d) { EXPECT_EQ(d.product_id, 0x201u); }},
        {"product id without", gst_camera("201"), [](const CameraDescription& d) { EXPECT_EQ(d.product_id, 0x201u); }},
        {"product id with blanks around", gst_camera(" 0201 "),
         [](const CameraDescription& d) { EXPECT_EQ(d.product_id, 0x201u); }},
        {"the video size defaults to the image size, rounded down to 8", gxi_camera(),
         [](const CameraDescription& d) {
             // 1938 rounds down to 1936, which is 242 times 8; 1232 is already 154 times 8 and
             // stays.
             EXPECT_EQ(d.video.width, 1936);
             EXPECT_EQ(d.video.height, 1232);
         }},
        {"a given video size is rounded down to 8", with(with(gxi_camera(), "video-width", 1283), "video-height", 967),
         [](const CameraDescription& d) {
             // 967 lies between 960 and 968, and goes down to 960 although 968 is nearer.
             EXPECT_EQ(d.video.width, 1280);
             EXPECT_EQ(d.video.height, 960);
         }},
        {"gpu-memory is not read for gxi", with(gxi_camera(), "gpu-memory", "yes"),
         [](const CameraDescription& d) { EXPECT_FALSE(d.gpu_memory); }},
        {"GST is not gst: gpu-memory is not read", with(without(gst_camera(), "gpu-memory"), "driver-type", "GST"),
         [](const CameraDescription& d) {
             // The text is kept as written, case included. The load succeeds because the driver
             // type is not judged until a factory is built.
             EXPECT_EQ(d.driver_type, "GST");
             EXPECT_FALSE(d.gpu_memory);
         }},
        {"every field", gst_camera(),
         [](const CameraDescription& d) {
             EXPECT_EQ(d.name, "Landing");
             EXPECT_EQ(d.image_width, 1920);
             EXPECT_EQ(d.image_height, 1080);
             EXPECT_EQ(d.video.width, 1920);
             EXPECT_EQ(d.video.height, 1080);
             EXPECT_EQ(d.video.rate, 30);
             EXPECT_EQ(d.video.format, "I420");
             EXPECT_EQ(d.stream_image_downscale, 3);
             EXPECT_EQ(d.stream_fps_downscale, 2);
             EXPECT_EQ(d.stream_max_bitrate, 4000000u);
             EXPECT_EQ(d.stream_min_bitrate, 300000u);
             EXPECT_EQ(d.writer_bitrate, 8000000u);
             EXPECT_EQ(d.stream_format, "I420");
             EXPECT_TRUE(d.gpu_memory);
             // The driver node is carried over whole. The extra parentheses keep the comma inside
             // the braces from splitting the macro's arguments.
             EXPECT_EQ(d.driver, (json{{"force-fps", true}}));
         }},
    };
    // Bound by reference so that the address of `c` gives its index in the array below.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A directory per case, so the loader finds one file and nothing from the case before.
        const std::string dir_of_case = "case" + std::to_string(&c - cases);
        put(dir_of_case + "/camera.json", c.description);
        const auto descriptions = load_camera_descriptions(at(dir_of_case));
        // Stops the test on a wrong count, as begin() must not be dereferenced on an empty map.
        ASSERT_EQ(descriptions.size(), 1u);
        c.check(descriptions.begin()->second);
    }
}

// The directory has to be created: an absent one is fatal, an empty one is a valid set of no
// cameras.
TEST_F(CameraDescriptionsTest, AnEmptyDirectoryHoldsNoDescriptions) {
    std::filesystem::create_directories(cameras());
    EXPECT_TRUE(load_camera_descriptions(cameras()).empty());
}

// A file layout that must end the load, and what the child has to print before it exits.
struct FatalCase {
    const char* name;
    std::function<void(CameraDescriptionsTest&)> files;
    std::string message;  // the critical line, as a regular expression
};

// Rows start from a valid sample and break one thing, so the message tested is not hidden by an
// earlier failure. The product id rows cover the edges of the number reader: blanks around the
// digits are accepted elsewhere, but text after them is refused, and values of 33 and 65 bits are
// refused, not cut.
TEST_F(CameraDescriptionsTest, StartUpErrors) {
    const FatalCase cases[] = {
        {"product id as a number", [](auto& t) { t.put("cameras/a.json", with(gst_camera(), "product-id", 513)); },
         literal("critical: Failed to parse node with key \"product-id\". Error: ")},
        {"product id without a number", [](auto& t) { t.put("cameras/a.json", gst_camera("zz")); },
         literal("critical: Wrong product id \"zz\" in \"product-id\" of ") + ".*a\\.json"},
        {"product id with trailing text", [](auto& t) { t.put("cameras/a.json", gst_camera(" 0201 x")); },
         literal("critical: Wrong product id \" 0201 x\" in \"product-id\" of ") + ".*a\\.json: not a "
                 "hexadecimal number from 0 to FFFFFFFF"},
        {"product id beyond 64 bits", [](auto& t) { t.put("cameras/a.json", gst_camera("1FFFFFFFFFFFFFFFF")); },
         literal("critical: Wrong product id \"1FFFFFFFFFFFFFFFF\" in \"product-id\"")},
        {"product id beyond 32 bits", [](auto& t) { t.put("cameras/a.json", gst_camera("1FFFFFFFF")); },
         literal("critical: Wrong product id \"1FFFFFFFF\" in \"product-id\" of ") + ".*a\\.json: not a "
                 "hexadecimal number from 0 to FFFFFFFF"},
        {"gst without gpu-memory", [](auto& t) { t.put("cameras/a.json", without(gst_camera(), "gpu-memory")); },
         literal("critical: missing \"gpu-memory\" field")},
        {"no defaults", [](auto& t) { t.put("cameras/a.json", without(gst_camera(), "defaults")); },
         literal("critical: Missing defaults entry for camera Landing")},
        {"no driver", [](auto& t) { t.put("cameras/a.json", without(gst_camera(), "driver")); },
         literal("critical: Missing driver node")},
        {"a defaults key missing",
         [](auto& t) {
             // The key lies inside "defaults", out of reach of without(), so a copy of the sample
             // is edited.
             json j = gst_camera();
             j["defaults"].erase("writer-bitrate");
             t.put("cameras/a.json", j);
         },
         literal("critical: missing \"writer-bitrate\" field")},
        {"a downscale of 0",
         [](auto& t) {
             json j = gst_camera();
             // The zero is refused before the stream size is computed, which would divide by it.
             j["defaults"]["stream-fps-downscale"] = 0;
             t.put("cameras/a.json", j);
         },
         literal("critical: Wrong stream defaults for camera Landing: a downscale of 0")},
        {"an image downscale that leaves no stream",
         [](auto& t) {
             json j = gst_camera();
             // 1920 / 255 is 7 and 1080 / 255 is 4; both are below 8 and round down to 0.
             j["defaults"]["stream-image-downscale"] = 255;
             t.put("cameras/a.json", j);
         },
         literal("critical: Wrong stream defaults for camera Landing: stream-image-downscale 255 leaves a stream of "
                 "0x0 from 1920x1080")},
        {"a frame-rate downscale above the rate",
         [](auto& t) {
             json j = gst_camera();
             // 31 is the smallest downscale that brings 30 frames/s to 0; 30 would still leave 1.
             j["defaults"]["stream-fps-downscale"] = 31;
             t.put("cameras/a.json", j);
         },
         literal("critical: Wrong stream defaults for camera Landing: stream-fps-downscale 31 leaves a stream of 0 "
                 "frames/s from rate 30")},
        {"minimum bitrate above the maximum",
         [](auto& t) {
             json j = gst_camera();
             // Above the sample's maximum of 4000000, which is left as it is.
             j["defaults"]["stream-min-bitrate"] = 5000000;
             t.put("cameras/a.json", j);
         },
         literal("critical: Wrong stream defaults for camera Landing: stream-min-bitrate 5000000 above "
                 "stream-max-bitrate 4000000")},
        {"a width beyond 16 bits", [](auto& t) { t.put("cameras/a.json", with(gst_camera(), "image-width", 70000)); },
         literal("critical: Failed to parse node with key \"image-width\". Error: ")},
        {"two files for one product id",
         [](auto& t) {
             // Two spellings of one number. The message names the shared id and no file, so it
             // does not matter which file the walk meets first.
             t.put("cameras/a.json", gst_camera("0201"));
             t.put("cameras/b.json", gst_camera("0x201"));
         },
         literal("critical: Duplicate product id 513!")},
        {"a stray text file",
         [](auto& t) {
             // The valid file beside the stray one makes the result independent of the walk's
             // order: it loads, and the README still fails.
             t.put("cameras/a.json", gst_camera());
             t.put_text("cameras/README", "cameras of the payload\n");
         },
         literal("critical: Failed to parse json file ") + ".*README"},
        {"a subdirectory", [](auto& t) { t.put("cameras/more/a.json", gst_camera()); },
         "critical: Failed to (open|parse) json file .*more"},
        {"no cameras directory", [](auto&) {}, literal("critical: Cameras directory \"") + ".*cameras\" does not exist"},
        {"a cameras path that is a file", [](auto& t) { t.put_text("cameras", "x"); },
         literal("critical: Cameras directory \"") + ".*cameras\" is not a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what the previous case left, including a "cameras" that is a plain file. The case
        // without a directory depends on it.
        std::filesystem::remove_all(cameras());
        // The files are written by the test process; the child started below then reads them.
        c.files(*this);
        // The exit status has to be 1, so a crash would not pass. The pattern may match anywhere
        // in the child's standard error, so other log lines do not disturb it.
        EXPECT_EXIT(load_camera_descriptions(cameras()), ::testing::ExitedWithCode(1), c.message);
    }
}

// Gives null when the registered factory is of another class, so a non-null result also proves
// that the driver type chose the right one.
const camera_manager::GstVideoSourceFactory* gst_factory(const camera_manager::VideoManager& vm, uint32_t id) {
    return dynamic_cast<const camera_manager::GstVideoSourceFactory*>(vm.get_video_source_factory(id));
}

// The counterpart for the "gxi" driver type, null for a factory of another class.
const camera_manager::GalaxyVideoSourceFactory* gxi_factory(const camera_manager::VideoManager& vm, uint32_t id) {
    return dynamic_cast<const camera_manager::GalaxyVideoSourceFactory*>(vm.get_video_source_factory(id));
}

// Follows three cameras from their files to the registered factories: a gst one, a gxi one on its
// defaults, and a gxi one with each optional driver key set.
TEST_F(CameraDescriptionsTest, SourceFactories) {
    // Turned off here while the sample has it on, so the value seen in the factory must come from
    // the file.
    put("cameras/land.json", with(gst_camera("0201"), "gpu-memory", false));
    put("cameras/gimbal.json", gxi_camera("0105"));
    json zoomed = gxi_camera("0106");
    // 16777217 is the first whole number a float cannot hold, so the conversion of the exposure
    // limit shows in the result.
    zoomed["driver"] = {{"zoom", 2.5}, {"max-exp-time", 16777217}, {"shutter-time", 4000}, {"depth", 12},
                        {"profile", "warm.json"}};
    put("cameras/zoomed.json", zoomed);
    // The profile goes over byte for byte, whatever it holds.
    const std::string profile("{\"ccm\": [1, 0, 0]}\r\n\0tail", 25);
    // The explicit length of 25 keeps the NUL and the four characters after it; built from the
    // literal alone, the text would end after the 20 bytes before the NUL. The bytes past the
    // closing brace also show that the profile is not parsed as JSON on the way.
    put_text("camera-profiles/warm.json", profile);
    const auto descriptions = load_camera_descriptions(cameras());
    add_video_source_factories(video_manager, descriptions, profiles());

    // The text "0201" is hexadecimal, so the factory is found under 0x201, not decimal 201.
    const auto* land = gst_factory(video_manager, 0x201);
    ASSERT_NE(land, nullptr);
    EXPECT_TRUE(land->get_force_fps());
    EXPECT_FALSE(land->get_gpu_memory());
    EXPECT_EQ(land->get_camera_info().name, "Landing");
    EXPECT_EQ(land->get_camera_info().product_id, 0x201u);
    // The factory gets the capture width, not the 640 of the downscaled stream.
    EXPECT_EQ(land->get_camera_info().video.width, 1920);

    const auto* gimbal = gxi_factory(video_manager, 0x105);
    ASSERT_NE(gimbal, nullptr);
    // This camera's driver node holds just "shutter-time", so zoom, exposure limit, depth and
    // profile are the defaults.
    EXPECT_EQ(gimbal->get_zoom(), 1.0);
    EXPECT_EQ(gimbal->get_max_exposure_time(), 100000.0);
    EXPECT_EQ(gimbal->get_depth(), 8);
    EXPECT_EQ(gimbal->get_shutter_time(), 2000);
    EXPECT_EQ(gimbal->get_profile(), "");
    // The rounded video width and the untouched image width travel side by side in the same camera
    // info.
    EXPECT_EQ(gimbal->get_camera_info().video.width, 1936);
    EXPECT_EQ(gimbal->get_camera_info().image_width, 1938);

    const auto* warm = gxi_factory(video_manager, 0x106);
    ASSERT_NE(warm, nullptr);
    EXPECT_EQ(warm->get_zoom(), 2.5);
    EXPECT_EQ(warm->get_max_exposure_time(), 16777216.0);  // through single precision
    EXPECT_EQ(warm->get_depth(), 12);
    EXPECT_EQ(warm->get_shutter_time(), 4000);
    // std::string compares by length and content, so bytes lost after the NUL would fail here.
    EXPECT_EQ(warm->get_profile(), profile);
}

// Failures that appear when factories are built or registered, after the descriptions themselves
// have loaded. Directories differ per case, so nothing needs clearing in between.
TEST_F(CameraDescriptionsTest, SourceFactoryErrors) {
    json missing = gxi_camera("0105");
    missing["driver"]["profile"] = "cold.json";
    put("missing/gimbal.json", missing);
    // Two lines are expected in order: the builder logs why the profile could not be read and
    // gives null, then the caller ends the program naming the camera.
    EXPECT_EXIT(add_video_source_factories(video_manager, load_camera_descriptions(at("missing")), profiles()),
                ::testing::ExitedWithCode(1),
                literal("error: Error reading correction profile cold.json (" + profiles() +
                        "/cold.json) for camera Gimbal: No such file or directory") +
                    "\n" + literal("critical: Failed to create video source factory for camera Gimbal"));
    // A FIFO without a writer would hold the start for good.
    std::filesystem::create_directories(profiles());
    // Asserted, because without the FIFO the next case would fail for an absent file instead of
    // for its type.
    ASSERT_EQ(mkfifo((profiles() + "/fifo.json").c_str(), 0600), 0);
    json piped = gxi_camera("0105");
    piped["driver"]["profile"] = "fifo.json";
    put("piped/gimbal.json", piped);
    EXPECT_EXIT(add_video_source_factories(video_manager, load_camera_descriptions(at("piped")), profiles()),
                ::testing::ExitedWithCode(1),
                literal("error: Error reading correction profile fifo.json (" + profiles() +
                        "/fifo.json) for camera Gimbal: not a regular file"));

    // "gpu-memory" can be left out since the type is not exactly "gst". The description loads, and
    // the factory builder refuses the type.
    put("upper/land.json", with(without(gst_camera(), "gpu-memory"), "driver-type", "GST"));
    EXPECT_EXIT(add_video_source_factories(video_manager, load_camera_descriptions(at("upper")), profiles()),
                ::testing::ExitedWithCode(1), literal("critical: Unexpected driver type GST for camera Landing"));

    // An empty driver object satisfies the parser, which checks that the node is present; the
    // absent key comes to light in the builder.
    put("nofps/land.json", with(gst_camera(), "driver", json::object()));
    EXPECT_EXIT(add_video_source_factories(video_manager, load_camera_descriptions(at("nofps")), profiles()),
                ::testing::ExitedWithCode(1), literal("critical: missing \"force-fps\" field"));

    put("twice/land.json", gst_camera());
    const auto descriptions = load_camera_descriptions(at("twice"));
    // Runs in the test process and must succeed. The child below starts with this registration in
    // place, so its repeat meets a product id already held.
    add_video_source_factories(video_manager, descriptions, profiles());
    EXPECT_EXIT(add_video_source_factories(video_manager, descriptions, profiles()), ::testing::ExitedWithCode(1),
                literal("error: Duplicate product_id=0x0201") + "\n" +
                    literal("critical: Failed to add video source factory"));
}

// Covers the instances file from both sides: what the video manager holds after registration, and
// the records the loader gives on its own.
TEST_F(CameraDescriptionsTest, Instances) {
    put("cameras/land.json", gst_camera("0201"));
    add_video_source_factories(video_manager, load_camera_descriptions(cameras()), profiles());
    // One product id under two camera types is accepted.
    const json instances = json::array({
        {{"product-id", "0201"}, {"type", "land"}, {"instance", "videotestsrc is-live=true"}},
        {{"product-id", "0x201"}, {"type", "fpv"}, {"instance", "videotestsrc pattern=ball"}},
    });
    // put gives back the path of the file it wrote, which is what the loader takes.
    add_camera_instances(video_manager, put("instances.json", instances));
    const auto& held = video_manager.get_camera_instances();
    // Both spellings of the id fall under one key.
    ASSERT_EQ(held.count(0x201), 1u);
    // The outer key is the product id and the inner one the camera type, where "land" is 2 and
    // "fpv" is 1.
    EXPECT_EQ(held.at(0x201).at(2), "videotestsrc is-live=true");
    EXPECT_EQ(held.at(0x201).at(1), "videotestsrc pattern=ball");
    // Type 0, "gimbal", was not in the file and must not appear beside the other two.
    EXPECT_EQ(held.at(0x201).count(0), 0u);

    // Read again without the manager: the records keep the order of the file, so index 1 is the
    // "fpv" entry.
    const auto records = load_cameras_instances(at("instances.json"));
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1].camera_type, 1);
    EXPECT_EQ(records[1].product_id, 0x201u);
}

// The first rows are refused while the file is read, the unknown camera and the repeated type by
// the video manager, which logs its own error ahead of the critical line.
TEST_F(CameraDescriptionsTest, InstanceErrors) {
    struct InstanceCase {
        const char* name;
        json instances;
        std::string message;
    };
    // nlohmann reads a brace list of pairs that start with a string as an object. The first row
    // relies on that to get something that is not an array; the others use json::array to force
    // one.
    const InstanceCase cases[] = {
        {"not an array", {{"product-id", "0201"}}, literal("critical: Wrong instances config format")},
        {"every key is read before the type is mapped", json::array({{{"product-id", "0201"}, {"type", "rear"}}}),
         literal("critical: missing \"instance\" field")},
        {"an unknown type", json::array({{{"product-id", "0201"}, {"type", "Land"}, {"instance", "x"}}}),
         literal("critical: Unexpected camera_type=\"Land\" in instances file for product_id=0x0201")},
        {"a product id without description",
         json::array({{{"product-id", "0301"}, {"type", "land"}, {"instance", "videotestsrc"}}}),
         literal("error: No camera with product_id=0x0301 found for instance videotestsrc") + "\n" +
             literal("critical: Failed to add instance")},
        {"one camera type twice",
         json::array({{{"product-id", "0201"}, {"type", "land"}, {"instance", "a"}},
                      {{"product-id", "0201"}, {"type", "land"}, {"instance", "b"}}}),
         literal("error: Duplicate instance: camera_type=2(land) product_id=0x0201") + "\n" +
             literal("critical: Failed to add instance")},
        {"a product id that is no number", json::array({{{"product-id", "x1"}, {"type", "land"}, {"instance", "a"}}}),
         literal("critical: Wrong product id \"x1\" in \"product-id\" of ") + ".*instances\\.json entry 0"},
    };
    // Registers the one camera that the rows refer to. Without it, even the first entry of the
    // repeated-type row would be refused as unknown.
    put("cameras/land.json", gst_camera("0201"));
    add_video_source_factories(video_manager, load_camera_descriptions(cameras()), profiles());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = put("instances.json", c.instances);
        // Registration happens in the child, so the test's own manager holds no instances when the
        // next row starts. In the repeated-type row the first entry is accepted and the second one
        // ends the program.
        EXPECT_EXIT(add_camera_instances(video_manager, path), ::testing::ExitedWithCode(1), c.message);
    }
}

}  // namespace
}  // namespace orvanta::sensorbay_app
