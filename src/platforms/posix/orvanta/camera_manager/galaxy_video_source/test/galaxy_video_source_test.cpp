#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gst/gst.h>
#include <gtest/gtest.h>

#include "camera_test_support.h"
#include "orvanta/camera_manager/galaxy_sdk/gx_sim.h"
#include "orvanta/camera_manager/galaxy_video_source/galaxy_video_source.h"
#include "orvanta/camera_manager/gst_helpers/gst_image.h"
#include "orvanta/tasks/tasks.h"

namespace {

namespace cm = orvanta::camera_manager;
namespace sim = orvanta::gx_sim;
namespace ct = orvanta::camera_test;
using spdlog::level::level_enum;

constexpr int64_t RG8 = 0x01080009;
constexpr int64_t RG12 = 0x01100011;
constexpr int64_t NOW = 50000000;
int64_t fixed_now() { return NOW; }

const char* kProfile = R"({"gamma": 2.2, "delta": 0.099, "black_point": [0.01, 0, 0]})";

sim::DeviceConfig device(int64_t format) {
    sim::DeviceConfig c;
    c.vendor = "Maker";
    c.model = "MV-9";
    c.serial = "SN7";
    c.pixel_formats = {format};
    c.width = 64;
    c.height = 48;
    c.exposure = 2000;
    c.gain = 4.25;
    c.buffers = 3;
    return c;
}

// What the handler saw of a frame, and the mosaic it came from.
struct Seen {
    int64_t timestamp;
    GstClockTime pts;
    uint64_t offset;
    std::string format;
    uint32_t width, height;
    std::vector<uint8_t> pixels;
    uint32_t counter;
};

class Handler final : public cm::VideoSourceHandler {
public:
    void on_video_frame(int64_t timestamp_us, orvanta::image::Image& image) override {
        auto* frame = dynamic_cast<cm::GstImage*>(&image);
        ASSERT_NE(frame, nullptr);
        Seen s{timestamp_us,
               GST_BUFFER_PTS(frame->gst_buffer()),
               GST_BUFFER_OFFSET(frame->gst_buffer()),
               image.format,
               image.header.width,
               image.header.height,
               {image.data, image.data + image.header.data_size},
               // The loop hands the frame over in the turn that dequeued it.
               sim::frames_made(3) - 1};
        std::lock_guard<std::mutex> lock(_mutex);
        _seen.push_back(std::move(s));
    }
    std::vector<Seen> seen() {
        std::lock_guard<std::mutex> lock(_mutex);
        return _seen;
    }
    size_t count() { return seen().size(); }

private:
    std::mutex _mutex;
    std::vector<Seen> _seen;
};

class GalaxySource : public ::testing::Test {
protected:
    void SetUp() override {
        sim::reset();
        orvanta::set_time_source(fixed_now);
    }
    void TearDown() override {
        if (source) {
            orvanta::stop_task(*source);
        }
        source.reset();
        orvanta::set_time_source(nullptr);
        sim::reset();
    }

    void make(int64_t format, int depth, double zoom = 1.5, const std::string& profile = kProfile) {
        sim::add_device(3, device(format));
        auto camera = std::make_shared<orvanta::CameraGalaxy>(3, 20000, 100);
        camera->set_depth(depth);
        // A high rate, so that the loop turns fast.
        handler = std::make_unique<Handler>();
        source = std::make_unique<cm::GalaxyVideoSource>(camera, cm::VideoParams{32, 24, 250, "RGB"},
                                                         orvanta::test::capture_logger("galaxy", sink), zoom, profile, 0, "mv");
        source->set_handler(handler.get());
    }

    std::shared_ptr<orvanta::test::CaptureSink> sink = std::make_shared<orvanta::test::CaptureSink>();
    std::unique_ptr<Handler> handler;
    std::unique_ptr<cm::GalaxyVideoSource> source;
};

// convert_fast run directly on the simulator's mosaic of that frame.
std::vector<uint8_t> expected_frame(int64_t format, int depth, uint32_t counter, double zoom) {
    std::vector<uint8_t> mosaic = sim::mosaic(64, 48, format, counter);
    orvanta::image::Image in;
    in.set_format("rggb");
    in.header.width = 64;
    in.header.height = 48;
    in.header.bit_depth = static_cast<uint8_t>(depth);
    in.header.data_size = static_cast<uint32_t>(mosaic.size());
    in.data = mosaic.data();
    orvanta::image::Image out;
    orvanta::image::Bayer2RGBConverter converter;
    converter.set_profile(kProfile);
    converter.convert_fast(in, out, 32, 24, zoom);
    in.data = nullptr;
    return {out.data, out.data + out.header.data_size};
}

TEST_F(GalaxySource, FramesAreTheDemosaicedMosaicStampedAndCounted) {
    const struct {
        int64_t format;
        int depth;
    } cases[] = {{RG8, 8}, {RG12, 12}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.depth);
        TearDown();
        SetUp();
        make(c.format, c.depth);
        source->resume_video();
        source->start();
        ASSERT_TRUE(ct::wait_until([&] { return handler->count() >= 3; }));
        orvanta::stop_task(*source);
        const auto seen = handler->seen();
        for (size_t i = 0; i < seen.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(seen[i].format, "RGB");
            EXPECT_EQ(seen[i].width, 32u);
            EXPECT_EQ(seen[i].height, 24u);
            EXPECT_EQ(seen[i].timestamp, NOW + 1050);
            EXPECT_EQ(seen[i].pts, static_cast<GstClockTime>(NOW + 1050) * 1000);
            EXPECT_EQ(seen[i].offset, i);
            EXPECT_EQ(seen[i].pixels, expected_frame(c.format, c.depth, seen[i].counter, 1.5));
        }
        EXPECT_EQ(sim::free_buffers(3), 3u);
    }
}

TEST_F(GalaxySource, PausedOrTriggeredNothingArrives) {
    make(RG8, 8);
    source->start();
    // Paused: frames are still taken and given back.
    ASSERT_TRUE(ct::wait_until([&] { return sim::frames_made(3) >= 3; }));
    EXPECT_EQ(handler->count(), 0u);
    ASSERT_TRUE(ct::wait_until([&] { return sim::free_buffers(3) == 3; }));

    // Triggered: the loop takes no frames at all.
    source->resume_video();
    ASSERT_EQ(source->set_triggered_mode(true), 0);
    const uint32_t made = sim::frames_made(3);
    const size_t delivered = handler->count();
    // Nothing is to happen: turns of the loop for a wrong frame to show.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(sim::frames_made(3), made);
    EXPECT_EQ(handler->count(), delivered);

    // A photo in triggered mode: its own trigger time and the camera's keys.
    int64_t ts = 0;
    std::unique_ptr<orvanta::image::Image> photo = source->take_photo(ts);
    ASSERT_NE(photo, nullptr);
    EXPECT_EQ(ts, NOW + 1050);
    EXPECT_EQ(sim::frames_made(3), made + 1);
    EXPECT_EQ(photo->format, "rggb");
    EXPECT_EQ(photo->header.bit_depth, 8);
    EXPECT_EQ(photo->header.width, 64u);
    EXPECT_EQ(photo->header.data_size, 64u * 48u);
    EXPECT_EQ(std::vector<uint8_t>(photo->data, photo->data + photo->header.data_size),
              sim::mosaic(64, 48, RG8, made));
    const nlohmann::json want = {{"analog_gain", 4.25}, {"exp_time", 2000.0}, {"dev_vendor", "Maker"},
                                 {"dev_model", "MV-9"}, {"dev_serial", "SN7"}};
    EXPECT_EQ(photo->metadata, want);
    // A held photo keeps one SDK buffer until it is destroyed.
    EXPECT_EQ(sim::free_buffers(3), 2u);
    photo.reset();
    EXPECT_EQ(sim::free_buffers(3), 3u);
    EXPECT_EQ(handler->count(), delivered);
}

TEST_F(GalaxySource, ACameraThatDoesNotOpenEndsItsTaskAndTakesNoPhoto) {
    make(RG8, 8);
    sim::inject_status("GXOpenDeviceByIndex", orvanta::gx::GX_STATUS_NOT_FOUND_DEVICE);
    source->start();
    ASSERT_TRUE(ct::wait_until([&] { return source->finished.load(); }));
    // The camera stops (its manager hears of the end), the program goes on.
    EXPECT_TRUE(sink->has(level_enum::critical, "Failed to open galaxy camera!"));
    EXPECT_TRUE(source->failed());
    int64_t ts = 0;
    EXPECT_EQ(source->take_photo(ts), nullptr);
    EXPECT_TRUE(sink->has(level_enum::err, "Failed to take camera photo."));
}

// A machine-vision camera at its real frame size triggers its frames on the
// ticks of its rate, whatever a turn (a trigger, a 640x480 demosaic) takes
// and however late the loop wakes: each frame's trigger a whole number of
// frame periods after the first one's, late only by its own wake-up, never
// by the turns before it, and a turn that overran a tick leaves that tick
// out. (A loop that slept a period after each turn ran at
// 1 / (period + turn).) The loop's clock is the test's, so that neither the
// machine's speed nor its load changes what is checked: each turn costs 20
// to 100 ms of it (the period is 66.7 ms), and each wake-up is late by up to
// a tenth of a period, one in eight by up to half of one.
TEST_F(GalaxySource, FramesComeOnTheTicksOfTheRateAtTheRealFrameSize) {
    sim::DeviceConfig config = device(RG8);
    config.width = 1280;
    config.height = 960;
    sim::add_device(3, config);
    auto camera = std::make_shared<orvanta::CameraGalaxy>(3, 20000, 100);
    camera->set_depth(8);
    constexpr int kRate = 15;
    constexpr int64_t kPeriodNs = 1000000000 / kRate;
    source = std::make_unique<cm::GalaxyVideoSource>(camera, cm::VideoParams{640, 480, kRate, "RGB"},
                                                     orvanta::test::capture_logger("galaxy", sink), 1.0, kProfile, 0,
                                                     "mv");
    // Written by the loop's thread only, read once it has stopped.
    constexpr int64_t kStart = 1000000000;
    std::atomic<int64_t> clock_ns{kStart};
    std::mt19937_64 rng(20261218);
    int64_t late = 0;
    struct Frame {
        int64_t at;
        int64_t late;  // how late the wake-up before it was
    };
    std::vector<Frame> frames;
    std::atomic<size_t> count{0};
    class Paced final : public cm::VideoSourceHandler {
    public:
        explicit Paced(std::function<void()> on_frame) : _on_frame(std::move(on_frame)) {}
        void on_video_frame(int64_t, orvanta::image::Image&) override { _on_frame(); }

    private:
        std::function<void()> _on_frame;
    };
    Paced paced([&] {
        frames.push_back({clock_ns.load(), late});
        clock_ns += std::uniform_int_distribution<int64_t>(20000000, 100000000)(rng);
        count.fetch_add(1);
    });
    source->set_pacer({[&] { return clock_ns.load(); },
                       [&](int64_t until) {
                           const int64_t most = rng() % 8 == 0 ? kPeriodNs / 2 : kPeriodNs / 10;
                           late = std::uniform_int_distribution<int64_t>(0, most)(rng);
                           clock_ns = std::max(clock_ns.load(), until) + late;
                       }});
    source->set_handler(&paced);
    source->resume_video();
    source->start();
    constexpr size_t kFrames = 40;
    ASSERT_TRUE(ct::wait_until([&] { return count.load() >= kFrames; }, std::chrono::seconds(60)));
    orvanta::stop_task(*source);
    ASSERT_GE(frames.size(), kFrames);
    EXPECT_EQ(frames[0].at, kStart);
    int64_t last_tick = 0;
    bool overran = false;
    for (size_t i = 1; i < frames.size(); ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        const int64_t on_tick = frames[i].at - frames[i].late - kStart;
        const int64_t k = (on_tick * kRate + 500000000) / 1000000000;
        EXPECT_EQ(on_tick, k * 1000000000 / kRate) << "not on a tick: " << on_tick << " ns";
        EXPECT_GT(k, last_tick);
        overran = overran || k > last_tick + 1;
        last_tick = k;
    }
    EXPECT_TRUE(overran) << "no turn overran a tick";
}

// A photo asked for while the camera is still opening (or before its task
// has started) waits for it, and is taken; one asked of a camera that never
// opens is refused once the wait is over, with a line.
TEST_F(GalaxySource, APhotoAskedAsTheCameraStartsWaitsForIt) {
    make(RG8, 8);
    std::unique_ptr<orvanta::image::Image> photo;
    int64_t ts = 0;
    std::thread asker([&] { photo = source->take_photo(ts); });
    // The photo is asked before the camera's task has started.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    source->start();
    asker.join();
    ASSERT_NE(photo, nullptr);
    EXPECT_EQ(photo->header.width, 64u);
    EXPECT_EQ(ts, NOW + 1050);
    EXPECT_FALSE(sink->has(level_enum::err, "Failed to take camera photo."));
    photo.reset();

    TearDown();
    SetUp();
    make(RG8, 8);
    source->set_open_wait_us(100000);
    EXPECT_EQ(source->take_photo(ts), nullptr);
    EXPECT_TRUE(sink->has(level_enum::err, "Failed to take camera photo: the camera did not open within 100 ms"));
}

TEST_F(GalaxySource, AFrameErrorIsLoggedAndTheLoopGoesOn) {
    make(RG8, 8);
    source->resume_video();
    sim::inject_frame_status(orvanta::gx::GX_FRAME_STATUS_INCOMPLETE);
    source->start();
    ASSERT_TRUE(ct::wait_until([&] { return handler->count() >= 2; }));
    EXPECT_TRUE(sink->has(level_enum::err, "Error reading frame: -1"));
    // The incomplete frame took no offset.
    EXPECT_EQ(handler->seen()[0].offset, 0u);
    EXPECT_EQ(handler->seen()[1].offset, 1u);
}

TEST_F(GalaxySource, AMachineVisionFrameAsAGstBufferIsACopy) {
    sim::add_device(3, device(RG8));
    auto camera = std::make_shared<orvanta::CameraGalaxy>(3, 20000, 0);
    orvanta::test::LogCapture quiet;
    ASSERT_EQ(camera->open(), 0);
    int64_t ts = 0;
    orvanta::GX_FRAME_BUFFER* frame = nullptr;
    ASSERT_EQ(camera->get_frame(ts, frame), 0);
    cm::GalaxyImage image(camera, frame, 1234, 5);
    EXPECT_EQ(image.timestamp(), 1234);
    EXPECT_EQ(image.buffer_offset(), 5u);
    GstBuffer* a = cm::gst::image_as_gst_buffer(image);
    GstBuffer* b = cm::gst::image_as_gst_buffer(image);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    EXPECT_EQ(GST_BUFFER_PTS(a), 1234000u);
    EXPECT_EQ(GST_BUFFER_OFFSET(a), 5u);
    GstMapInfo map;
    ASSERT_TRUE(gst_buffer_map(a, &map, GST_MAP_READ));
    EXPECT_NE(map.data, image.data);
    EXPECT_EQ(std::vector<uint8_t>(map.data, map.data + map.size),
              std::vector<uint8_t>(image.data, image.data + image.header.data_size));
    gst_buffer_unmap(a, &map);
    gst_buffer_unref(a);
    gst_buffer_unref(b);
}

cm::CameraInfo mv_camera(const std::string& name, uint8_t rate = 30) {
    cm::CameraInfo info;
    info.name = name;
    info.image_width = 64;
    info.image_height = 48;
    info.video = {32, 24, rate, "RGB"};
    info.product_id = 0x0A11;
    return info;
}

TEST_F(GalaxySource, FactoryInstancesAndRefusals) {
    sim::add_device(3, device(RG8));
    sim::add_device(7, device(RG8));
    const struct {
        const char* instance;
        int index;  // -1: no source
    } cases[] = {{"3", 3},   {" 7 ", 7},  {"259", -1}, {"  7 (left)", -1}, {"3x", -1},
                 {"abc", -1}, {"", -1},    {"-3", -1},  {"3.0", -1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.instance);
        orvanta::test::LogCapture log;
        cm::GalaxyVideoSourceFactory factory(mv_camera("mv"), 8, 20000, "", 1.0, 0);
        auto made = factory.create_video_source(c.instance, 2);
        if (c.index < 0) {
            EXPECT_EQ(made, nullptr);
            EXPECT_TRUE(log.sink->has(level_enum::err, std::string("Instance \"") + c.instance +
                                                           "\" for galaxy camera mv must be a whole number from 0 to "
                                                           "255 wrapped in string"));
            EXPECT_EQ(spdlog::get("17-mv-GalaxyVideoSource"), nullptr);
            continue;
        }
        ASSERT_NE(made, nullptr);
        EXPECT_STREQ(made->name, "mv");
        EXPECT_EQ(made->get_camera_type(), 2);
        // The logger is named after the product id's low byte, not the type.
        EXPECT_NE(spdlog::get("17-mv-GalaxyVideoSource"), nullptr);
        sim::clear_calls();
        made->start();
        ASSERT_TRUE(ct::wait_until([&] {
            for (const auto& call : sim::calls()) {
                if (call.call == "GXOpenDeviceByIndex") {
                    return true;
                }
            }
            return false;
        }));
        orvanta::stop_task(*made);
        for (const auto& call : sim::calls()) {
            if (call.call == "GXOpenDeviceByIndex") {
                EXPECT_EQ(call.value, c.index);
            }
        }
        made.reset();
        spdlog::drop("17-mv-GalaxyVideoSource");
        sim::reset();
        sim::add_device(3, device(RG8));
        sim::add_device(7, device(RG8));
    }

    // One product id on two camera types: the logger names clash.
    orvanta::test::LogCapture log;
    cm::GalaxyVideoSourceFactory factory(mv_camera("twice"), 8, 20000, "", 1.0, 0);
    auto first = factory.create_video_source("3", 0);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(factory.create_video_source("3", 2), nullptr);
    EXPECT_EQ(log.sink->count_containing("Allocation error: "), 1u);
    first.reset();
    spdlog::drop("17-twice-GalaxyVideoSource");

    // An invalid profile is an allocation error too, and leaves no logger.
    cm::GalaxyVideoSourceFactory broken(mv_camera("broken"), 8, 20000, "{\"gamma\": ", 1.0, 0);
    EXPECT_EQ(broken.create_video_source("3", 0), nullptr);
    EXPECT_EQ(log.sink->count_containing("Allocation error: "), 2u);
    EXPECT_EQ(spdlog::get("17-broken-GalaxyVideoSource"), nullptr);
}

TEST_F(GalaxySource, FactoryRefusesARateOfZeroAndAZoomThatIsNoPositiveNumber) {
    const struct {
        const char* label;
        uint8_t rate;
        double zoom;
        const char* line;
    } cases[] = {
        {"rate 0", 0, 1.0, "Stream rate of galaxy camera mv must be at least 1"},
        {"zoom 0", 30, 0.0, "Zoom of galaxy camera mv must be a positive number"},
        {"zoom -1", 30, -1.0, "Zoom of galaxy camera mv must be a positive number"},
        {"zoom NaN", 30, std::nan(""), "Zoom of galaxy camera mv must be a positive number"},
        {"zoom infinite", 30, HUGE_VAL, "Zoom of galaxy camera mv must be a positive number"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        orvanta::test::LogCapture log;
        cm::GalaxyVideoSourceFactory factory(mv_camera("mv", c.rate), 8, 20000, "", c.zoom, 0);
        EXPECT_EQ(factory.create_video_source("3", 0), nullptr);
        EXPECT_TRUE(log.sink->has(level_enum::err, c.line));
        EXPECT_EQ(spdlog::get("17-mv-GalaxyVideoSource"), nullptr);
    }
}

}  // namespace
