// The streamer factory: the pipelines it builds (read back by following the
// links from each appsrc), the encoder table with stand-ins of the target's
// encoders, and the configurations it refuses.

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gst/gst.h>
#include <gtest/gtest.h>

#include "camera_test_support.h"
#include "orvanta/camera_manager/streamer_service/encoder_objects.h"
#include "orvanta/camera_manager/streamer_service/streamer_factory.h"
#include "orvanta/camera_manager/streamer_service/streamer_service.h"
#include "orvanta/camera_manager/streamer_service/unavailable_service.h"
#include "service_fixture.h"
#include "stand_ins.h"
#include "support/capture_stdout.h"

namespace {

namespace cm = orvanta::camera_manager;
namespace ct = orvanta::camera_test;
using spdlog::level::level_enum;

struct FactoryOptions {
    uint8_t type = 1;
    bool machine_vision = false;
    bool gpu = false;
    cm::VideoParams stream{320, 240, 30, "I420"};
    std::string encoder = "vp8enc";
    cm::BitrateController::Config bitrates = ct::test_bitrates();
    bool debug_mode = false;  // recordings without a flight
};

std::unique_ptr<cm::StreamerFactory> factory(const FactoryOptions& o) {
    return std::make_unique<cm::StreamerFactory>(o.type, 0x0C01, false, 0.0, o.bitrates, "/tmp", o.machine_vision, o.gpu,
                                                 o.stream, 750000, o.encoder, o.debug_mode);
}

// A camera state asking for a stream to 127.0.0.1:9 and a recording of flight
// 42, as `stream` and `write` say.
orvanta::msgs::vorlan::camera_state asking(bool stream, bool write) {
    orvanta::msgs::vorlan::camera_state s;
    s.flight_id = 42;
    s.ornet_addr = 0x2A;
    s.gate_port = 9;
    s.stream_enabled = stream ? 1 : 0;
    s.write_enabled = write ? 1 : 0;
    const uint8_t loopback[4] = {127, 0, 0, 1};
    memcpy(s.video_gate_ip, loopback, 4);
    return s;
}

// A service built the way the video manager builds it.
// The service the factory makes, when it is of the kind asked for.
template <typename Service>
std::unique_ptr<Service> made_as(cm::StreamerFactory& f, const cm::CameraInfo& camera) {
    ct::ManagerEnd end;
    auto made = f.create_video_service(std::move(end.service_end), camera);
    if (dynamic_cast<Service*>(made.get()) == nullptr) {
        return nullptr;
    }
    return std::unique_ptr<Service>(static_cast<Service*>(made.release()));
}

std::unique_ptr<cm::StreamerService> service(cm::StreamerFactory& f, const cm::CameraInfo& camera) {
    return made_as<cm::StreamerService>(f, camera);
}

// The service of a camera that streams and records nothing.
std::unique_ptr<cm::UnavailableStreamerService> unavailable(cm::StreamerFactory& f, const cm::CameraInfo& camera) {
    return made_as<cm::UnavailableStreamerService>(f, camera);
}

GstElement* child(GstElement* bin, const std::string& name) {
    GstElement* e = gst_bin_get_by_name(GST_BIN(bin), name.c_str());
    if (e != nullptr) {
        gst_object_unref(e);  // the bin still holds it
    }
    return e;
}

struct ChainCase {
    const char* label;
    FactoryOptions options;
    cm::CameraInfo camera;
    std::vector<std::string> names;  // without the prefix
};

TEST(StreamerFactory, StreamPipelinesInTheirOrder) {
    FactoryOptions mv;
    mv.machine_vision = true;
    mv.stream = {320, 240, 30, "I420"};
    FactoryOptions other = mv;
    other.stream = {160, 120, 30, "I420"};
    const ChainCase cases[] = {
        {"machine vision, stream as the camera", mv, ct::camera("mvcam", 320, 240, 30, "I420"),
         {"stream-src", "stream-input-queue", "stream-encoder", "stream-appsink"}},
        {"another size", mv, ct::camera("mvcam", 640, 480, 30, "I420"),
         {"stream-src", "stream-input-queue", "stream-videoscale", "stream-scale-capsfilter", "stream-encoder",
          "stream-appsink"}},
        {"another format", mv, ct::camera("mvcam", 320, 240, 30, "YUY2"),
         {"stream-src", "stream-input-queue", "stream-videoconvert", "stream-videoconvert-capsfilter",
          "stream-encoder", "stream-appsink"}},
        {"both", other, ct::camera("mvcam", 320, 240, 30, "RGB"),
         {"stream-src", "stream-input-queue", "stream-videoscale", "stream-scale-capsfilter", "stream-videoconvert",
          "stream-videoconvert-capsfilter", "stream-encoder", "stream-appsink"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto f = factory(c.options);
        auto s = service(*f, c.camera);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(ct::chain_from(s->streamer().appsrc()), ct::prefixed("1-mvcam-", c.names));
        EXPECT_STREQ(GST_OBJECT_NAME(s->streamer().pipeline()), "1-mvcam-streaming-pipeline");
        EXPECT_STREQ(s->name, "1-mvcam-streamer-task");
        EXPECT_EQ(s->stabilizer(), nullptr);
    }
}

void gpu_chain() {
    // The target's encoder takes GPU memory; vp8enc does not.
    ct::register_stand_ins({"nvvidconv", "omxvp8enc"});
    FactoryOptions o;
    o.gpu = true;
    o.encoder = "omxvp8enc";
    auto f = factory(o);
    auto s = service(*f, ct::camera("csi", 640, 480, 30, "NV12"));
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(ct::chain_from(s->streamer().appsrc()),
              ct::prefixed("1-csi-", {"stream-src", "stream-input-queue", "stream-to-encoder-converter",
                                      "stream-to-encoder-capsfilter", "stream-encoder", "stream-appsink"}));
    GstCaps* caps = nullptr;
    g_object_get(s->streamer().appsrc(), "caps", &caps, nullptr);
    ASSERT_NE(caps, nullptr);
    EXPECT_TRUE(gst_caps_features_contains(gst_caps_get_features(caps, 0), "memory:NVMM"));
    int width = 0;
    gst_structure_get_int(gst_caps_get_structure(caps, 0), "width", &width);
    EXPECT_EQ(width, 640);
    gst_caps_unref(caps);
    GstElement* filter = child(s->streamer().pipeline(), "1-csi-stream-to-encoder-capsfilter");
    ASSERT_NE(filter, nullptr);
    g_object_get(filter, "caps", &caps, nullptr);
    EXPECT_TRUE(gst_caps_features_contains(gst_caps_get_features(caps, 0), "memory:NVMM"));
    gst_caps_unref(caps);
}

TEST(StreamerFactoryDeathTest, AGStreamerCameraInGpuMemoryGoesThroughNvvidconv) { EXPECT_IN_CHILD(gpu_chain()); }

TEST(StreamerFactory, TheWritersSixElementsAndItsBitrate) {
    auto f = factory({});
    auto s = service(*f, ct::camera("fpv", 320, 240, 25, "I420"));
    ASSERT_NE(s, nullptr);
    GstElement* pipeline = s->writer().pipeline();
    EXPECT_STREQ(GST_OBJECT_NAME(pipeline), "1-fpv-writer");
    GstElement* appsrc = child(pipeline, "1-fpv-storage-appsrc");
    ASSERT_NE(appsrc, nullptr);
    EXPECT_EQ(ct::chain_from(appsrc),
              ct::prefixed("1-fpv-", {"storage-appsrc", "storage-input-queue", "storage-to-encoder-converter",
                                      "writer-encoder", "storage-webmmux", "storage-filesink"}));
    // The camera's own geometry and rate, as its description gives them.
    GstCaps* caps = nullptr;
    g_object_get(appsrc, "caps", &caps, nullptr);
    GstCaps* want = gst_caps_from_string(
        "video/x-raw, width=(int)320, height=(int)240, framerate=(fraction)25/1, "
        "format=(string)I420");
    EXPECT_TRUE(gst_caps_is_strictly_equal(caps, want));
    gst_caps_unref(want);
    gst_caps_unref(caps);
    // The writer's encoder was set to the writer bitrate; the stream's to the
    // controller's minimum.
    gint writer_bitrate = 0;
    g_object_get(child(pipeline, "1-fpv-writer-encoder"), "target-bitrate", &writer_bitrate, nullptr);
    EXPECT_EQ(writer_bitrate, 750000);
    gint stream_bitrate = 0;
    g_object_get(child(s->streamer().pipeline(), "1-fpv-stream-encoder"), "target-bitrate", &stream_bitrate,
                 nullptr);
    EXPECT_EQ(stream_bitrate, 200000);
}

struct EncoderCase {
    const char* type;
    const char* rate_property;
    int rate_value;
    int bitrate_value;  // the element's bitrate property after set_bitrate(1999999)
    uint8_t video_format;
};

// The encoder object the table gives for the type, over the element.
std::unique_ptr<cm::VideoEncoderObject> object_for(const std::string& type, GstElement* encoder) {
    if (type == "vp8enc") {
        return std::make_unique<cm::VPxEncoder>(encoder);
    }
    if (type == "vaapivp8enc") {
        return std::make_unique<cm::VaapiVP8Encoder>(encoder);
    }
    return std::make_unique<cm::OmxVPxEncoder>(encoder);
}

TEST(StreamerFactory, EncoderTable) {
    ct::register_stand_ins({"omxvp8enc", "omxvp9enc", "vaapivp8enc"});
    const EncoderCase cases[] = {
        // vp8enc keeps whole kbit/s (and so do the stand-ins it carries).
        {"vp8enc", "end-usage", 1, 1999000, 1},
        {"omxvp8enc", "control-rate", 2, 1999000, 1},
        {"omxvp9enc", "control-rate", 2, 1999000, 2},
        {"vaapivp8enc", "rate-control", 2, 1999, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        FactoryOptions o;
        o.encoder = c.type;
        auto f = factory(o);
        auto s = service(*f, ct::camera("enc", 160, 120, 30, "I420"));
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(f->video_format(), c.video_format);
        GstElement* encoder = child(s->streamer().pipeline(), "1-enc-stream-encoder");
        ASSERT_NE(encoder, nullptr);
        GstElementFactory* made_by = gst_element_get_factory(encoder);
        EXPECT_STREQ(GST_OBJECT_NAME(made_by), c.type);
        gint rate = -1;
        g_object_get(encoder, c.rate_property, &rate, nullptr);
        EXPECT_EQ(rate, c.rate_value);
        object_for(c.type, encoder)->set_bitrate(1999999);
        const char* bitrate_property = std::string(c.type) == "vp8enc" ? "target-bitrate" : "bitrate";
        GValue value = G_VALUE_INIT;
        g_value_init(&value, G_TYPE_INT64);
        GValue read = G_VALUE_INIT;
        g_value_init(&read, g_object_class_find_property(G_OBJECT_GET_CLASS(encoder), bitrate_property)->value_type);
        g_object_get_property(G_OBJECT(encoder), bitrate_property, &read);
        ASSERT_TRUE(g_value_transform(&read, &value));
        EXPECT_EQ(g_value_get_int64(&value), c.bitrate_value);
        g_value_unset(&read);
        g_value_unset(&value);
    }
}

TEST(StreamerFactory, NumbersAreSetThroughThePropertysOwnTypeAndRange) {
    GstElement* vp8 = gst_element_factory_make("vp8enc", nullptr);
    gst_object_ref_sink(vp8);
    // target-bitrate is a signed int: a value beyond it is clamped, not
    // wrapped to a negative rate.
    EXPECT_TRUE(cm::set_numeric_property(vp8, "target-bitrate", 5000000000LL));
    gint target = 0;
    g_object_get(vp8, "target-bitrate", &target, nullptr);
    EXPECT_GT(target, 2000000000);
    const struct {
        int64_t given;
        gint kept;
    } cpu_used[] = {{100, 16}, {-100, -16}, {5, 5}};
    for (const auto& c : cpu_used) {
        EXPECT_TRUE(cm::set_numeric_property(vp8, "cpu-used", c.given));
        gint value = 0;
        g_object_get(vp8, "cpu-used", &value, nullptr);
        EXPECT_EQ(value, c.kept) << c.given;
    }
    // An enumeration takes its number; one it does not know is refused.
    EXPECT_TRUE(cm::set_numeric_property(vp8, "end-usage", 1));
    EXPECT_FALSE(cm::set_numeric_property(vp8, "end-usage", 77));
    EXPECT_FALSE(cm::set_numeric_property(vp8, "no-such-property", 1));
    gst_object_unref(vp8);
}

// An encoder that is not in the table or not installed: no stream and no
// recording, and a service that says so to the vehicle, with the reason; the
// factory foresees it before it makes the service, and the service refuses
// every stream and recording.
void missing_encoders() {
    const struct {
        const char* type;
        const char* line;
        const char* reason;
    } cases[] = {
        {"vp9enc", "Unsupported encoder type \"vp9enc\"", "the encoder type \"vp9enc\" is not supported"},
        {"x264enc", "Unsupported encoder type \"x264enc\"", "the encoder type \"x264enc\" is not supported"},
        {"omxvp8enc", "Failed to create gst encoder of type omxvp8enc", "the encoder \"omxvp8enc\" is not installed"},
        {"vaapivp8enc", "Failed to create gst encoder of type vaapivp8enc",
         "the encoder \"vaapivp8enc\" is not installed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        orvanta::test::LogCapture log;
        FactoryOptions o;
        o.encoder = c.type;
        auto f = factory(o);
        EXPECT_TRUE(f->refuses(asking(true, false)));
        EXPECT_TRUE(f->refuses(asking(false, true)));
        EXPECT_FALSE(f->refuses(asking(false, false)));
        EXPECT_EQ(f->create_video_encoder("e"), nullptr);
        EXPECT_TRUE(log.sink->has(level_enum::err, c.line));
        orvanta::test::ConsoleCapture console;
        std::unique_ptr<cm::UnavailableStreamerService> refusing;
        console.around([&] { refusing = unavailable(*f, ct::camera("noenc", 160, 120, 30, "I420")); });
        ASSERT_NE(refusing, nullptr);
        EXPECT_EQ(refusing->reason(), c.reason);
        EXPECT_NE(console.text().find(std::string("[error] Camera noenc streams and records nothing: ") + c.reason),
                  std::string::npos)
            << console.text();
        EXPECT_FALSE(refusing->is_active());
        for (const bool stream : {false, true}) {
            for (const bool write : {false, true}) {
                EXPECT_EQ(refusing->refuses(asking(stream, write)), stream || write) << stream << write;
            }
        }
        refusing.reset();
        EXPECT_EQ(spdlog::get("1-noenc-streamer-task"), nullptr) << "the service's logger goes with it";
    }
}

// In a process where no stand-in was registered.
TEST(StreamerFactoryDeathTest, EncodersThatAreNotThereLeaveAServiceThatSaysSo) { EXPECT_IN_CHILD(missing_encoders()); }

// Makes the element factory unknown to this process.
void uninstall(const char* element) {
    GstRegistry* registry = gst_registry_get();
    GstPluginFeature* feature = gst_registry_lookup_feature(registry, element);
    ASSERT_NE(feature, nullptr) << element;
    gst_registry_remove_feature(registry, feature);
    gst_object_unref(feature);
}

// An element that is not installed leaves the camera without a stream and
// a recording, after an error line naming it; its service says so to the
// vehicle, and the program goes on.
void missing_element(const char* element, const char* line) {
    uninstall(element);
    auto f = factory({});
    // The service's lines go to its own logger, on standard output.
    orvanta::test::ConsoleCapture console;
    std::unique_ptr<cm::UnavailableStreamerService> refusing;
    console.around([&] { refusing = unavailable(*f, ct::camera("cam", 320, 240, 30, "I420")); });
    ASSERT_NE(refusing, nullptr);
    EXPECT_EQ(refusing->reason(), line);
    EXPECT_NE(console.text().find(std::string("[error] ") + line), std::string::npos) << console.text();
    refusing.reset();
    EXPECT_EQ(spdlog::get("1-cam-streamer-task"), nullptr);
}

TEST(StreamerFactoryDeathTest, AnElementThatIsNotThereLeavesAServiceThatSaysSo) {
    EXPECT_IN_CHILD(missing_element("queue", "Failed to create 1-cam-stream-input-queue element"));
    EXPECT_IN_CHILD(missing_element("webmmux", "Failed to create 1-cam-storage-webmmux element"));
}

TEST(StreamerFactory, ConfigurationsTheStreamerCannotServeAreRefused) {
    FactoryOptions zero;
    zero.stream.rate = 0;
    FactoryOptions fast;
    fast.stream.rate = 69;
    FactoryOptions heavy;
    heavy.bitrates.bitrate_max = 24000001;
    FactoryOptions gpu;
    gpu.gpu = true;
    const struct {
        const char* label;
        FactoryOptions options;
        const char* line;
    } cases[] = {
        {"stream rate 0", zero, "Stream frame rate of 0 for camera cam is not supported"},
        {"69 frames/s", fast,
         "A stream of 69 frames/s at up to 2000000 bit/s is beyond what the streamer holds (68 frames/s, 24000000 "
         "bit/s)"},
        {"24000001 bit/s", heavy,
         "A stream of 30 frames/s at up to 24000001 bit/s is beyond what the streamer holds (68 frames/s, 24000000 "
         "bit/s)"},
        {"GPU memory without nvvidconv", gpu, "GPU memory for camera cam needs the nvvidconv element, which is missing"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        orvanta::test::LogCapture log;
        auto f = factory(c.options);
        EXPECT_TRUE(f->refuses(asking(true, true))) << "foreseen";
        orvanta::test::ConsoleCapture console;
        std::unique_ptr<cm::UnavailableStreamerService> refusing;
        console.around([&] { refusing = unavailable(*f, ct::camera("cam", 320, 240, 30, "I420")); });
        EXPECT_NE(refusing, nullptr) << "a service that streams and records nothing";
        EXPECT_TRUE(log.sink->has(level_enum::err, c.line));
    }
    // The limits themselves are served.
    FactoryOptions edge;
    edge.stream.rate = 68;
    edge.bitrates.bitrate_max = 24000000;
    auto f = factory(edge);
    EXPECT_FALSE(f->refuses(asking(true, true)));
    const auto served = service(*f, ct::camera("edge", 320, 240, 68, "I420"));
    ASSERT_NE(served, nullptr);
    EXPECT_FALSE(served->refuses(asking(true, true)));
}

// What a camera that streams and records still does not do of a camera
// state, as its service answers and as its factory foresees before the
// service is made: a stream to port 0, the unset address, a broadcast
// address or a multicast group, and a recording without a flight unless the debug mode allows one.
TEST(StreamerFactory, StatesAWorkingCameraRefuses) {
    struct Case {
        const char* label;
        std::function<void(orvanta::msgs::vorlan::camera_state&)> change;
        bool debug_mode;
        bool refused;
    };
    const Case cases[] = {
        {"stream and record", [](auto&) {}, false, false},
        {"stream to port 0", [](auto& s) { s.gate_port = 0; }, false, true},
        {"port 0, no stream asked", [](auto& s) { s.gate_port = 0, s.stream_enabled = 0; }, false, false},
        {"stream to the broadcast address", [](auto& s) { memset(s.video_gate_ip, 255, 4); }, false, true},
        {"stream to a multicast group", [](auto& s) { s.video_gate_ip[0] = 239; }, false, true},
        {"stream to the unset address", [](auto& s) { memset(s.video_gate_ip, 0, 4); }, false, true},
        {"stream to the loopback network's broadcast address",
         [](auto& s) {
             memset(s.video_gate_ip, 255, 4);
             s.video_gate_ip[0] = 127;
         },
         false, true},
        {"record flight 0", [](auto& s) { s.flight_id = 0; }, false, true},
        {"record flight 0 in debug mode", [](auto& s) { s.flight_id = 0; }, true, false},
        {"flight 0, no recording asked", [](auto& s) { s.flight_id = 0, s.write_enabled = 0; }, false, false},
    };
    for (const bool debug_mode : {false, true}) {
        FactoryOptions o;
        o.debug_mode = debug_mode;
        auto f = factory(o);
        const auto made = service(*f, ct::camera("cam", 320, 240, 30, "I420"));
        ASSERT_NE(made, nullptr);
        for (const Case& c : cases) {
            if (c.debug_mode != debug_mode) {
                continue;
            }
            SCOPED_TRACE(c.label);
            orvanta::msgs::vorlan::camera_state state = asking(true, true);
            c.change(state);
            EXPECT_EQ(f->refuses(state), c.refused);
            EXPECT_EQ(made->refuses(state), c.refused);
        }
    }
}

TEST(StreamerFactory, OnlyTheGimbalCameraGetsAStabiliser) {
    FactoryOptions gimbal;
    gimbal.type = 0;
    gimbal.stream = {320, 240, 30, "I420"};
    auto f = factory(gimbal);
    auto s = service(*f, ct::camera("gimbal", 640, 480, 30, "YUY2"));
    ASSERT_NE(s, nullptr);
    ASSERT_NE(s->stabilizer(), nullptr);
    int w = 0, h = 0;
    s->stabilizer()->get_original_frame_size(w, h);
    EXPECT_EQ(w, 640);
    EXPECT_EQ(h, 480);
    auto fpv = factory({});
    auto other = service(*fpv, ct::camera("fpv", 640, 480, 30, "YUY2"));
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(other->stabilizer(), nullptr);
}

}  // namespace
