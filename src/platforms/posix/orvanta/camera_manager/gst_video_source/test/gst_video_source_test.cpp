/*
 * Tests a GStreamer camera source in two stages: the launch description its factory composes, then
 * real test-pattern pipelines run to delivery, photo, failure and stop. Running sources call a
 * recording handler from GStreamer's streaming thread while the test thread polls it, so the
 * recorded frames sit behind a mutex and the counters are atomic. Frame delivery starts switched
 * off, so a test starts the source, waits for the caps where it needs them, and calls resume_video
 * before it expects frames. Loggers made by the factory live in spdlog's process-wide registry, so
 * a test that makes one also drops it.
 */
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <gst/gst.h>
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "camera_test_support.h"
#include "orvanta/c_callbacks/c_callbacks.h"
#include "orvanta/camera_manager/gst_helpers/gst_image.h"
#include "orvanta/camera_manager/gst_video_source/gst_video_source.h"

namespace {

namespace cm = orvanta::camera_manager;
using orvanta::camera_test::wait_until;
using orvanta::test::capture_logger;
using orvanta::test::CaptureSink;
using orvanta::test::LogCapture;
using spdlog::level::level_enum;

// Image and stream get the same size, so the factory's size check passes until a test changes
// info.video afterwards. The rate 30 and the format I420 are the values the expected descriptions
// and log lines repeat.
cm::CameraInfo camera(const std::string& name, uint16_t width = 640, uint16_t height = 480) {
    cm::CameraInfo info;
    info.name = name;
    info.image_width = width;
    info.image_height = height;
    info.video = {width, height, 30, "I420"};
    info.product_id = 0x1234;
    return info;
}

// Compared character by character with the tail of the factory's description, and also used to
// build a working pipeline in the last test. emit-signals lets the appsink announce samples by
// signal; max-buffers=1 with drop=true keeps just the newest sample when the reader is slow, and
// sync=false hands samples over without waiting for the clock.
const char* kAppsink =
    "appsink name=\"src-appsink\" wait-on-eos=false max-buffers=1 drop=true emit-signals=true async=true sync=false";

// One pair of factory flags and what it changes: the capsfilter part of the description, and the
// log lines expected on top of the two that every case must produce.
struct DescriptionCase {
    const char* label;
    bool force_fps;
    bool gpu_memory;
    std::string capsfilter;
    std::vector<std::pair<level_enum, std::string>> lines;
};

TEST(GstVideoSourceFactory, Descriptions) {
    const DescriptionCase cases[] = {
        {"plain", false, false, "capsfilter name=src-capsfilter caps=\"video/x-raw, width=640, height=480, format=I420\"",
         {}},
        {"GPU memory", false, true,
         "capsfilter name=src-capsfilter caps=\"video/x-raw(memory:NVMM), width=640, height=480, format=I420\"",
         {{level_enum::info, "Creating video source with GPU memory"}}},
        {"forced rate", true, false,
         "capsfilter name=src-capsfilter caps=\"video/x-raw, width=640, height=480, format=I420, rate=30\"",
         {{level_enum::warn,
           "Forcing framerate of videosource. Some cameras based on KEVRA may not negotiate without error!"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        LogCapture log;
        cm::GstVideoSourceFactory factory(camera("desc"), c.force_fps, c.gpu_memory);
        auto source = factory.create_video_source("videotestsrc", 2);
        ASSERT_NE(source, nullptr);
        auto* gst_source = dynamic_cast<cm::GstVideoSource*>(source.get());
        ASSERT_NE(gst_source, nullptr);
        // The instance string comes first and the parts are joined with " ! ", so the plain case
        // reads videotestsrc, then the capsfilter, then the appsink. The comparison is exact, so
        // any change of spacing or property order in the factory shows up here.
        EXPECT_EQ(gst_source->get_description(), "videotestsrc ! " + c.capsfilter + " ! " + kAppsink);
        EXPECT_EQ(gst_source->get_appsink_name(), "src-appsink");
        EXPECT_EQ(gst_source->get_format(), "I420");
        EXPECT_STREQ(source->name, "desc");
        EXPECT_EQ(source->get_camera_type(), 2);
        EXPECT_TRUE(log.sink->has(level_enum::info,
                                  "Creating GST video source for camera \"desc\" and camera type \"land\" with the "
                                  "following params:\n\tWidth: 640, Height: 480, Rate: 30, Format: I420.\n\tCamera "
                                  "instance: \"videotestsrc\""));
        // The logger name joins the camera type, the camera name and the class: type 2 and "desc"
        // give 2-desc-GstVideoSource.
        EXPECT_TRUE(log.sink->has(level_enum::info, "Creating logger: \"2-desc-GstVideoSource\""));
        for (const auto& [level, text] : c.lines) {
            EXPECT_TRUE(log.sink->has(level, text)) << text;
        }
        ASSERT_NE(spdlog::get("2-desc-GstVideoSource"), nullptr);
        // All cases use the same camera name and type. Without this drop the next case would find
        // the name taken and get a null source.
        spdlog::drop("2-desc-GstVideoSource");
    }
}

// The row that differs in both dimensions fixes the order of the checks: 320x240 against 640x480
// must report the width, and nothing about the height.
TEST(GstVideoSourceFactory, RefusesAStreamSizeOtherThanTheImageSize) {
    const struct {
        const char* label;
        uint16_t video_width;
        uint16_t video_height;
        const char* line;
    } cases[] = {
        {"width", 320, 480,
         "Video width does not match image width for GST camera size. Such mode not supported."},
        {"both: width first", 320, 240,
         "Video width does not match image width for GST camera size. Such mode not supported."},
        {"height", 640, 240,
         "Video height does not match image height for GST camera size. Such mode not supported."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        LogCapture log;
        cm::CameraInfo info = camera("size");
        info.video.width = c.video_width;
        info.video.height = c.video_height;
        cm::GstVideoSourceFactory factory(info, false, false);
        EXPECT_EQ(factory.create_video_source("videotestsrc", 0), nullptr);
        EXPECT_TRUE(log.sink->has(level_enum::err, c.line));
        // A single line means the refusal comes before the line that announces the new source; the
        // next check shows that no logger was registered either.
        EXPECT_EQ(log.sink->lines().size(), 1u);
        EXPECT_EQ(spdlog::get("0-size-GstVideoSource"), nullptr);
    }
}

// spdlog throws when a name is registered twice. The factory must turn that into a null result and
// one log line rather than let the exception out.
TEST(GstVideoSourceFactory, ASecondLoggerOfTheSameNameIsAnAllocationError) {
    LogCapture log;
    cm::GstVideoSourceFactory factory(camera("twice"), false, false);
    auto first = factory.create_video_source("videotestsrc", 1);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(factory.create_video_source("videotestsrc", 1), nullptr);
    EXPECT_EQ(log.sink->count_containing("Allocation error: "), 1u);
    // The first source keeps its logger.
    EXPECT_NE(spdlog::get("1-twice-GstVideoSource"), nullptr);
    spdlog::drop("1-twice-GstVideoSource");
}

// Records what the source hands over.
class FakeHandler : public cm::VideoSourceHandler {
public:
    // Plain values copied out of the image during the callback, so the test thread can check them
    // later without touching a GStreamer buffer. For the test-pattern source the buffer offset is
    // a running frame number, which lets tests tell which frame they got.
    struct Seen {
        int64_t timestamp;
        bool is_gst_image;
        std::string format;
        uint32_t width, height, data_size;
        uint8_t depth;
        uint64_t offset;
    };

    void on_video_frame(int64_t timestamp_us, orvanta::image::Image& image) override {
        // The load comes first so that the counter is not pushed below zero by ordinary frames,
        // and the value returned by fetch_sub decides when two callers race. With fail_next at 2,
        // the first call takes it to 1 and throws, the second takes it to 0 and throws, and the
        // third records its frame. A frame that throws is never counted.
        if (fail_next.load() > 0 && fail_next.fetch_sub(1) > 0) {
            throw std::bad_alloc();  // a service found no memory for the frame
        }
        auto* gst_image = dynamic_cast<cm::GstImage*>(&image);
        std::lock_guard<std::mutex> lock(_mutex);
        _seen.push_back({timestamp_us, gst_image != nullptr, image.format, image.header.width, image.header.height,
                         image.header.data_size, image.header.bit_depth,
                         gst_image != nullptr ? GST_BUFFER_OFFSET(gst_image->gst_buffer()) : 0});
    }
    // Returns a copy taken under the lock, so a test can walk the frames while more arrive.
    std::vector<Seen> seen() {
        std::lock_guard<std::mutex> lock(_mutex);
        return _seen;
    }
    size_t count() { return seen().size(); }
    void on_source_end() override { ++ends; }

    std::atomic<int> ends{0};
    // Frames whose handling throws, from now on.
    std::atomic<int> fail_next{0};

private:
    std::mutex _mutex;
    std::vector<Seen> _seen;
};

// UINT64_MAX stands for an image that is not a GstImage; it exceeds the upper bound that the
// first-sample test sets, so a wrong image type fails there.
uint64_t offset_of(const orvanta::image::Image& image) {
    auto* gst_image = dynamic_cast<const cm::GstImage*>(&image);
    return gst_image != nullptr ? GST_BUFFER_OFFSET(gst_image->gst_buffer()) : UINT64_MAX;
}

// A live test-pattern camera run by a source whose lines a test reads back.
class LiveSource : public ::testing::Test {
protected:
    // The factory is used just for its description. The source under test is then built directly,
    // because the constructor accepts a logger and so its lines can be sent to this fixture's
    // sink.
    void SetUp() override {
        LogCapture quiet;
        cm::GstVideoSourceFactory factory(camera("live"), false, false);
        auto made = factory.create_video_source("videotestsrc is-live=true", 0);
        ASSERT_NE(made, nullptr);
        // Frees the name for the next test's SetUp. It removes just the registry entry; a logger
        // that is still held elsewhere stays alive.
        spdlog::drop("0-live-GstVideoSource");
        const std::string description = dynamic_cast<cm::GstVideoSource&>(*made).get_description();
        source = std::make_unique<cm::GstVideoSource>(description, "src-appsink", "I420", "live", 0,
                                                      capture_logger("live", sink));
        source->set_handler(&handler);
    }
    // The source thread must end before the handler and sink it uses are destroyed. The null check
    // covers a SetUp that stopped at a failed assertion.
    void TearDown() override {
        if (source) {
            orvanta::stop_task(*source);
        }
    }

    // The width stays 0 until the stream's caps have been read, so a non-zero value shows that the
    // pipeline is negotiated. Video is still disabled at this point, so the handler has received
    // nothing.
    void start_and_wait_for_caps() {
        source->start();
        ASSERT_TRUE(wait_until([&] { return source->get_width() != 0; }));
    }

    // Members are destroyed in reverse order, so the source goes first, while the handler and the
    // sink still exist.
    std::shared_ptr<CaptureSink> sink = std::make_shared<CaptureSink>();
    FakeHandler handler;
    std::unique_ptr<cm::GstVideoSource> source;
};

TEST_F(LiveSource, FramesArriveAsGstImagesWithRisingStamps) {
    start_and_wait_for_caps();
    source->resume_video();
    ASSERT_TRUE(wait_until([&] { return handler.count() >= 4; }));
    const auto seen = handler.seen();
    for (size_t i = 0; i < seen.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(seen[i].is_gst_image);
        EXPECT_EQ(seen[i].format, "I420");
        EXPECT_EQ(seen[i].width, 640u);
        EXPECT_EQ(seen[i].height, 480u);
        EXPECT_EQ(seen[i].depth, 8);
        // I420 holds a full luma plane and two quarter-size chroma planes: 307200 + 76800 + 76800
        // = 460800 bytes.
        EXPECT_EQ(seen[i].data_size, 640u * 480u * 3u / 2u);
        if (i > 0) {
            EXPECT_GT(seen[i].timestamp, seen[i - 1].timestamp);
        }
    }
    EXPECT_TRUE(sink->has(level_enum::info, "Image size: 640x480"));
    EXPECT_TRUE(sink->has(level_enum::info, "Launching camera: live"));
}

TEST_F(LiveSource, NothingArrivesWhilePaused) {
    start_and_wait_for_caps();
    // A photo in triggered mode shows that samples flow meanwhile.
    ASSERT_EQ(source->set_triggered_mode(true), 0);
    int64_t ts = 0;
    EXPECT_NE(source->take_photo(ts), nullptr);
    source->set_triggered_mode(false);
    EXPECT_EQ(handler.count(), 0u);

    source->resume_video();
    ASSERT_TRUE(wait_until([&] { return handler.count() >= 2; }));
    source->pause_video();
    // Switching modes takes the source's lock, so a delivery in progress
    // has ended: from here on nothing may arrive.
    source->set_triggered_mode(true);
    const size_t after_pause = handler.count();
    EXPECT_NE(source->take_photo(ts), nullptr);
    // Off and on again drops a photo kept since the first take, so the second photo must be a
    // sample that came after the switch. It proves that samples went on flowing while the
    // handler's count stood still.
    source->set_triggered_mode(false);
    source->set_triggered_mode(true);
    EXPECT_NE(source->take_photo(ts), nullptr);
    source->set_triggered_mode(false);
    EXPECT_EQ(handler.count(), after_pause);
}

TEST_F(LiveSource, TriggeredModeKeepsTheFirstSampleAndDeliversNothing) {
    start_and_wait_for_caps();
    source->resume_video();
    ASSERT_TRUE(wait_until([&] { return handler.count() >= 1; }));
    ASSERT_EQ(source->set_triggered_mode(true), 0);
    // Read after the switch has returned, so no delivery is still in progress and the last entry
    // really is the last frame before triggered mode.
    const auto before = handler.seen();
    // Let several samples arrive while the photo waits to be taken (pacing:
    // the checks hold for any number of them).
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    // Read after the pause on purpose. At 30 frames a second the kept sample arrived roughly 100
    // ms earlier, so a stamp taken at its arrival would be less than this and fail the check
    // below.
    const int64_t asked = orvanta::time_us();
    int64_t ts = 0;
    auto photo = source->take_photo(ts);
    ASSERT_NE(photo, nullptr);
    EXPECT_GE(ts, asked);
    EXPECT_EQ(handler.count(), before.size());
    // The first sample after the switch, not the latest (the appsink may
    // have dropped one on a loaded machine).
    EXPECT_GT(offset_of(*photo), before.back().offset);
    // If the last delivered frame was 10, the photo should be 11, and 12 is accepted for one lost
    // sample. After 150 ms the newest sample would be about 14, so keeping the latest instead of
    // the first would fail.
    EXPECT_LE(offset_of(*photo), before.back().offset + 2);
    EXPECT_EQ(photo->format, "I420");
    ASSERT_EQ(source->set_triggered_mode(false), 0);
    // The samples after the kept one were dropped, not queued.
    ASSERT_TRUE(wait_until([&] { return handler.count() > before.size(); }));
    // The index picks the first frame delivered after the mode was switched off. With photo 11, a
    // queued sample would show up as 12; requiring more than 12 proves that it was dropped.
    EXPECT_GT(handler.seen()[before.size()].offset, offset_of(*photo) + 1);
}

TEST_F(LiveSource, SwitchingTriggeredModeOffDropsAnUntakenPhoto) {
    start_and_wait_for_caps();
    ASSERT_EQ(source->set_triggered_mode(true), 0);
    // Pacing: samples may come and be kept meanwhile, or not.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(source->set_triggered_mode(false), 0);
    int64_t ts = 0;
    // Outside triggered mode there is no photo, at once: not after a wait
    // for a sample, made an hour long here.
    source->set_photo_wait_us(3600LL * 1000000);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(source->take_photo(ts), nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(60));
    source->set_photo_wait_us(cm::GstVideoSource::PHOTO_WAIT_US);

    source->resume_video();
    ASSERT_TRUE(wait_until([&] { return handler.count() >= 1; }));
    ASSERT_EQ(source->set_triggered_mode(true), 0);
    // The newest frame the handler got before the switch. A photo with a higher offset cannot be
    // one left over from the earlier triggered spell.
    const uint64_t delivered = handler.seen().back().offset;
    auto photo = source->take_photo(ts);
    ASSERT_NE(photo, nullptr);
    EXPECT_GT(offset_of(*photo), delivered);
}

// GStreamer's streaming thread calls the source: a frame or event whose
// handling throws (no memory for it, in the source or in a service) is
// dropped or passed on with a line, and the camera goes on.
TEST_F(LiveSource, AFrameWhoseHandlingFailsIsDroppedAndTheCameraGoesOn) {
    // Set before the start, because the pad probe already sees events while the pipeline is coming
    // up. One failed event must not keep the caps from being read, or the wait below would time
    // out.
    orvanta::c_callbacks::inject_bad_alloc("camera pad probe", 1);
    orvanta::c_callbacks::inject_bad_alloc("camera new-sample", 3);
    start_and_wait_for_caps();
    EXPECT_EQ(orvanta::c_callbacks::injected("camera pad probe"), 1);
    // Set while video is still disabled, so the first two frames that reach the handler are the
    // ones that throw. Together with the three failures injected in the source, five must pass
    // before normal delivery settles.
    handler.fail_next = 2;
    source->resume_video();
    ASSERT_TRUE(wait_until([&] { return handler.count() >= 4; }));
    EXPECT_EQ(orvanta::c_callbacks::injected("camera new-sample"), 3);
    EXPECT_LE(handler.fail_next.load(), 0);
    // Injections outlive the test body, so they are cleared once their counters have been read.
    orvanta::c_callbacks::clear_injections();
    EXPECT_EQ(sink->count_containing("An event passed unread: std::bad_alloc"), 1u);
    // The number of lines is not fixed: failures are logged at most once a second, so five close
    // together may give one line and a slow machine more.
    EXPECT_GE(sink->count_containing("A frame dropped: std::bad_alloc"), 1u);
    EXPECT_FALSE(source->failed());
    orvanta::stop_task(*source);
    EXPECT_EQ(handler.ends.load(), 1);
}

// The source is never started, so no sample can come and take_photo has to run into its limit. The
// wait is set in microseconds and reported in milliseconds: 20000 becomes 20 ms.
TEST(GstVideoSource, APhotoWaitIsBounded) {
    auto sink = std::make_shared<CaptureSink>();
    cm::GstVideoSource source("videotestsrc ! appsink name=src-appsink", "src-appsink", "I420", "idle", 0,
                              capture_logger("idle", sink));
    source.set_photo_wait_us(20000);
    ASSERT_EQ(source.set_triggered_mode(true), 0);
    int64_t ts = 0;
    EXPECT_EQ(source.take_photo(ts), nullptr);
    EXPECT_EQ(sink->count_containing("No sample for the photo within 20 ms"), 1u);
    EXPECT_EQ(sink->lines().at(0).level, level_enum::warn);
}

struct FailureCase {
    const char* description;
    const char* line;  // the one critical line
};

// A camera that fails ends its own source, with one critical line, and
// nothing else: the program and the other cameras go on.
TEST(GstVideoSource, AFailingCameraEndsItsSourceWithOneCriticalLine) {
    // The cases fail at different stages: a description that does not parse, a pipeline without
    // the named appsink, audio caps that carry no image size, a file that cannot be opened, and an
    // element that fails after a few buffers of a running stream.
    const FailureCase cases[] = {
        {"videotestsrc ! nosuchelement ! appsink name=src-appsink", "no element \"nosuchelement\""},
        {"videotestsrc ! fakesink", "Internal error. Failed to get appsink with name src-appsink"},
        {"audiotestsrc ! appsink name=src-appsink", "ERROR: Get image size"},
        // The element and GStreamer's reason after its text.
        {"filesrc location=/nonexistent/orvanta-camera.raw ! appsink name=src-appsink",
         "Error: Resource not found. (element filesrc0: No such file \"/nonexistent/orvanta-camera.raw\")\n"},
        {"videotestsrc is-live=true ! identity error-after=5 name=failing ! appsink name=src-appsink",
         "Error: Failed after iterations as requested. (element failing)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.description);
        auto sink = std::make_shared<CaptureSink>();
        cm::GstVideoSource source(c.description, "src-appsink", "I420", "doomed", 1, capture_logger("doomed", sink));
        FakeHandler handler;
        source.set_handler(&handler);
        source.resume_video();
        source.start();
        // Nobody has asked the source to stop yet, so finished becoming true shows that the
        // failure alone ended the run. stop_task comes after it, and the handler must still have
        // heard of the end exactly once.
        ASSERT_TRUE(wait_until([&] { return source.finished.load(); }));
        orvanta::stop_task(source);
        EXPECT_TRUE(source.failed());
        EXPECT_EQ(handler.ends.load(), 1);
        size_t critical = 0;
        std::string said;
        // Counts the critical lines and gathers all the text, so that a mismatch prints what the
        // source really said.
        for (const auto& line : sink->lines()) {
            critical += line.level == level_enum::critical ? 1 : 0;
            said += line.text;
        }
        EXPECT_EQ(critical, 1u);
        EXPECT_TRUE(sink->has(level_enum::critical, c.line)) << c.line << "\nsaid: " << said;
    }
}

// The counterpart of the failure cases: a run ended from outside tells the handler of its end in
// the same way, once, but must leave failed() false and log no error.
TEST(GstVideoSource, AStoppedSourceHasNotFailed) {
    auto sink = std::make_shared<CaptureSink>();
    cm::GstVideoSource source(std::string("videotestsrc is-live=true ! ") + kAppsink, "src-appsink", "I420", "fine", 1,
                              capture_logger("fine", sink));
    FakeHandler handler;
    source.set_handler(&handler);
    source.resume_video();
    source.start();
    ASSERT_TRUE(wait_until([&] { return handler.count() >= 2; }));
    orvanta::stop_task(source);
    EXPECT_FALSE(source.failed());
    EXPECT_EQ(handler.ends.load(), 1);
    EXPECT_EQ(sink->count_containing("Error"), 0u);
}

}  // namespace
