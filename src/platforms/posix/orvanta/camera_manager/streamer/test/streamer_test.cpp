// The streamer over real GStreamer pipelines built by the tests (appsrc !
// queue ! videoconvert ! vp8enc ! appsink, or appsrc ! appsink handing small
// "encoded" buffers straight through), a service thread that runs the default
// main context and calls update every turn, and the test video gate on
// loopback as the independent receiver.

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include "camera_test_support.h"
#include "orvanta/c_callbacks/c_callbacks.h"
#include "orvanta/camera_manager/gst_helpers/gst_helpers.h"
#include "orvanta/camera_manager/streamer/streamer.h"
#include "video_gate.h"

namespace {

using namespace orvanta;
using namespace orvanta::camera_manager;
using orvanta::test::capture_logger;
using orvanta::test::CaptureSink;
using orvanta::camera_test::pump_context_until;
using orvanta::camera_test::wait_until;
namespace video = orvanta::msgs::video;

constexpr int kWidth = 160;
constexpr int kHeight = 120;
constexpr uint32_t kMinBitrate = 100000;
constexpr uint32_t kMaxBitrate = 2000000;
const video_gate::Key kKey = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
const uint8_t kLoopback[4] = {127, 0, 0, 1};

// Sets vp8enc's "target-bitrate", in bit/s.
struct TestEncoder : VideoEncoderObject {
    GstElement* encoder;
    explicit TestEncoder(GstElement* e) : encoder(e) {}
    void set_bitrate(uint32_t bitrate) override { g_object_set(encoder, "target-bitrate", static_cast<gint>(bitrate), nullptr); }
};

// Records what a pipeline without encoder would have been told.
struct NullEncoder : VideoEncoderObject {
    void set_bitrate(uint32_t) override {}
};

GstElement* make(const char* factory, const char* name) {
    GstElement* e = gst_element_factory_make(factory, name);
    EXPECT_NE(e, nullptr) << factory;
    return e;
}

// A clock the test moves; it starts at one hour.
struct FakeClock {
    std::atomic<int64_t> now{3600000000};
    Streamer::Clock clock() {
        return [this] { return now.load(); };
    }
};

struct StreamerOptions {
    bool encoder = true;
    uint32_t decimation = 1;
    bool statistics = false;
    double drop = 0.0;
    std::string data_directory = "/tmp";
    Streamer::Clock clock;
};

// A streamer over its own pipeline, the encoder element and the counts of
// buffers that reached the appsink.
struct StreamerRig {
    std::shared_ptr<CaptureSink> sink = std::make_shared<CaptureSink>();
    GstElement* appsrc = nullptr;
    GstElement* vp8enc = nullptr;
    GstElement* pipeline = nullptr;
    std::atomic<int> encoded{0};
    std::mutex sizes_mutex;
    std::vector<size_t> encoded_sizes;
    std::unique_ptr<Streamer> streamer;

    explicit StreamerRig(const StreamerOptions& o) {
        pipeline = gst_pipeline_new("stream-pipeline");
        appsrc = make("appsrc", "stream-src");
        GstCaps* full = gst::create_caps(kWidth, kHeight, 30, "I420", "video/x-raw");
        GstCaps* cropped = gst::create_caps(kWidth / 2, kHeight / 2, 30, "I420", "video/x-raw");
        g_object_set(appsrc, "is-live", TRUE, "format", GST_FORMAT_TIME, "max-bytes", static_cast<guint64>(0),
                     nullptr);
        GstElement* appsink = make("appsink", "stream-appsink");
        g_object_set(appsink, "wait-on-eos", TRUE, "max-buffers", 1u, "drop", TRUE, "emit-signals", TRUE, "async",
                     TRUE, "sync", FALSE, nullptr);
        std::vector<GstElement*> elements;
        std::shared_ptr<VideoEncoderObject> encoder_object;
        if (o.encoder) {
            g_object_set(appsrc, "caps", full, nullptr);
            vp8enc = make("vp8enc", "stream-encoder");
            g_object_set(vp8enc, "deadline", static_cast<gint64>(1), "cpu-used", 8, nullptr);
            gst_util_set_object_arg(G_OBJECT(vp8enc), "end-usage", "cbr");
            elements = {appsrc, make("queue", "stream-queue"), make("videoconvert", "stream-convert"), vp8enc,
                        appsink};
            encoder_object = std::make_shared<TestEncoder>(vp8enc);
        } else {
            elements = {appsrc, appsink};
            encoder_object = std::make_shared<NullEncoder>();
        }
        EXPECT_TRUE(gst::link_pipeline(pipeline, elements).success);
        GstPad* pad = gst_element_get_static_pad(appsink, "sink");
        gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, count_buffer_static, this, nullptr);
        gst_object_unref(pad);
        // No decrease weight: on a loaded machine the roundtrip spread of
        // loopback varies, and every acknowledgement must raise the rate.
        auto controller = std::make_unique<BitrateController>(
            encoder_object, BitrateController::Config{0.1, 0.1, 0.2, 0.0, 0.5, kMinBitrate, kMaxBitrate});
        streamer = std::make_unique<Streamer>(nullptr, pipeline, appsrc, appsink, std::move(elements), full, cropped,
                                              std::move(controller), video::VIDEO_FORMAT_VP8, 2, o.decimation,
                                              o.statistics, o.drop, o.data_directory,
                                              capture_logger("2-test-VideoStreamer", sink), o.clock);
    }

    static GstPadProbeReturn count_buffer_static(GstPad*, GstPadProbeInfo* info, gpointer data) {
        auto* rig = static_cast<StreamerRig*>(data);
        std::lock_guard<std::mutex> lock(rig->sizes_mutex);
        rig->encoded_sizes.push_back(gst_buffer_get_size(GST_PAD_PROBE_INFO_BUFFER(info)));
        rig->encoded.fetch_add(1);
        return GST_PAD_PROBE_OK;
    }

    std::vector<size_t> sizes() {
        std::lock_guard<std::mutex> lock(sizes_mutex);
        return encoded_sizes;
    }

    gint target_bitrate() const {
        gint value = 0;
        g_object_get(vp8enc, "target-bitrate", &value, nullptr);
        return value;
    }
};

// The streaming service's thread: runs the default main context, calls
// update every turn and runs the work the test hands it.
class ServiceThread {
public:
    explicit ServiceThread(Streamer& streamer) : _streamer(streamer), _thread([this] { loop(); }) {}
    ~ServiceThread() { stop(); }

    // Runs `work` on the service thread and waits for it.
    void run(std::function<void()> work) {
        std::unique_lock<std::mutex> lock(_mutex);
        bool done = false;
        _work.push_back([&] {
            work();
            std::lock_guard<std::mutex> l(_mutex);
            done = true;
            _cv.notify_all();
        });
        _cv.wait(lock, [&] { return done; });
    }

    void stop() {
        if (_thread.joinable()) {
            _stop = true;
            _thread.join();
        }
    }

private:
    void loop() {
        while (!_stop) {
            while (g_main_context_iteration(nullptr, FALSE)) {
            }
            _streamer.update();
            std::deque<std::function<void()>> work;
            {
                std::lock_guard<std::mutex> lock(_mutex);
                work.swap(_work);
            }
            for (auto& w : work) {
                w();
            }
            std::this_thread::sleep_for(std::chrono::microseconds(500));  // the service's turns
        }
    }

    Streamer& _streamer;
    std::atomic<bool> _stop{false};
    std::mutex _mutex;
    std::condition_variable _cv;
    std::deque<std::function<void()>> _work;
    std::thread _thread;
};

// An I420 picture with a moving bar, or `size` bytes of anything.
GstBuffer* raw_frame(int index) {
    const size_t size = kWidth * kHeight * 3 / 2;
    GstBuffer* buf = gst_buffer_new_allocate(nullptr, size, nullptr);
    GstMapInfo map;
    gst_buffer_map(buf, &map, GST_MAP_WRITE);
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            map.data[y * kWidth + x] = static_cast<uint8_t>(((x + index * 4) / 16 % 2) ? 220 : 30 + y);
        }
    }
    memset(map.data + kWidth * kHeight, 128, size - kWidth * kHeight);
    gst_buffer_unmap(buf, &map);
    GST_BUFFER_PTS(buf) = static_cast<GstClockTime>(index) * GST_SECOND / 30;
    GST_BUFFER_DURATION(buf) = GST_SECOND / 30;
    return buf;
}

GstBuffer* bytes_frame(size_t size, int index, bool keyframe = true) {
    GstBuffer* buf = gst_buffer_new_allocate(nullptr, size, nullptr);
    if (size != 0) {
        gst_buffer_memset(buf, 0, static_cast<guint8>(index), size);
    }
    GST_BUFFER_PTS(buf) = static_cast<GstClockTime>(index + 1) * GST_SECOND / 30;
    if (!keyframe) {
        GST_BUFFER_FLAG_SET(buf, GST_BUFFER_FLAG_DELTA_UNIT);
    }
    return buf;
}

void push(Streamer& streamer, GstBuffer* buf, std::vector<video::detection_item> detections = {}) {
    streamer.push_frame(buf, detections);
    gst_buffer_unref(buf);  // "push-buffer" leaves the buffer with the caller
}

video_gate::Options gate_options() {
    video_gate::Options o;
    o.key = kKey;
    return o;
}

// A gate that asks for every fragment it misses, and knows where to ask
// before the first datagram comes.
video_gate::Options asking_gate_options(Streamer& streamer) {
    video_gate::Options o = gate_options();
    o.request_missing = true;
    o.peer = "127.0.0.1:" + std::to_string(streamer.local_port());
    return o;
}

// Key, gate address and streaming on, on the service thread.
void start_stream(ServiceThread& service, Streamer& streamer, uint16_t gate_port, uint32_t ornet = 0x00ABCDEF,
                  uint32_t flight = 7) {
    service.run([&] {
        streamer.set_key(kKey.data());
        streamer.set_video_gate_address(kLoopback, gate_port);
        streamer.set_streaming(true, ornet, flight);
    });
}

// A gate played by the test: it reads datagrams and sends replies itself.
using RawGate = video_gate::UdpPeer;

// Options of a streamer over appsrc ! appsink, whose "encoded" frames are
// the buffers the test pushes.
StreamerOptions pass_through(Streamer::Clock clock = nullptr) {
    StreamerOptions o;
    o.encoder = false;
    o.clock = std::move(clock);
    return o;
}

// A pass-through streamer with its service thread, streaming to a raw gate.
struct Streaming {
    StreamerRig rig;
    ServiceThread service;
    RawGate gate;

    explicit Streaming(Streamer::Clock clock = nullptr) : rig(pass_through(std::move(clock))), service(*rig.streamer) {
        start_stream(service, *rig.streamer, gate.port);
    }
};

std::vector<uint32_t> pending_numbers(ServiceThread& service, Streamer& streamer) {
    std::vector<uint32_t> out;
    service.run([&] {
        for (const Frame* f : streamer.pending().frames()) {
            out.push_back(f->sequence_number);
        }
    });
    return out;
}

size_t pending_count(ServiceThread& service, Streamer& streamer) {
    size_t n = 0;
    service.run([&] { n = streamer.pending().size(); });
    return n;
}

// ---------------------------------------------------------------------------

TEST(Streamer, StreamsDecodableVideoToTheGate) {
    video_gate::GateThread gate(gate_options());
    StreamerRig rig(StreamerOptions{});
    ServiceThread service(*rig.streamer);
    start_stream(service, *rig.streamer, gate.gate.port());
    // Each frame goes in once the gate holds the one before: however slowly
    // the machine encodes and sends, every frame is streamed.
    constexpr int kFrames = 40;
    for (int i = 0; i < kFrames; ++i) {
        push(*rig.streamer, raw_frame(i));
        ASSERT_TRUE(wait_until([&] { return gate.gate.frames_complete() >= static_cast<uint64_t>(i + 1); }));
    }
    service.stop();
    const auto summary = gate.finish();
    EXPECT_EQ(summary.frames_complete, static_cast<uint64_t>(kFrames));
    EXPECT_EQ(summary.frames_decoded, static_cast<uint64_t>(kFrames));
    EXPECT_EQ(summary.first_frame, 0u);
    EXPECT_TRUE(summary.control_counter_rose);
    EXPECT_LE(summary.max_datagram, 1493u);
    EXPECT_EQ(summary.refused, 0u);
    EXPECT_EQ(summary.inconsistent, 0u) << summary.first_inconsistency;
    EXPECT_EQ(summary.codec, "vp8");
    EXPECT_EQ(summary.width, kWidth);
    EXPECT_EQ(rig.sink->count_containing("Randomly dropping"), 0u);
    EXPECT_TRUE(rig.sink->has(spdlog::level::info, "Start streaming to 127.0.0.1:" + std::to_string(gate.gate.port()) + "!"));
}

// An encoder that falls behind (held here) makes the stream's leaky input
// queue drop raw frames: each is counted, the first said at once, and the
// stream goes on once the encoder takes frames again.
TEST(Streamer, RawFramesTheEncoderCannotTakeAreCountedAndSaid) {
    video_gate::GateThread gate(gate_options());
    FakeClock clock;
    StreamerOptions options;
    options.clock = clock.clock();
    StreamerRig rig(options);
    ServiceThread service(*rig.streamer);
    start_stream(service, *rig.streamer, gate.gate.port());
    push(*rig.streamer, raw_frame(0));
    ASSERT_TRUE(wait_until([&] { return gate.gate.frames_complete() >= 1; }));
    GstElement* queue = gst_bin_get_by_name(GST_BIN(rig.pipeline), "stream-queue");
    ASSERT_NE(queue, nullptr);
    // As the factory makes it: three frames, the oldest dropped when full.
    g_object_set(queue, "leaky", 2, "max-size-buffers", 3u, nullptr);
    GstPad* pad = gst_element_get_static_pad(queue, "src");
    const gulong hold = gst_pad_add_probe(
        pad, GST_PAD_PROBE_TYPE_BLOCK_DOWNSTREAM, [](GstPad*, GstPadProbeInfo*, gpointer) { return GST_PAD_PROBE_OK; },
        nullptr, nullptr);
    for (int i = 1; i <= 12; ++i) {
        push(*rig.streamer, raw_frame(i));
    }
    ASSERT_TRUE(wait_until([&] { return rig.streamer->input_dropped() >= 8; }));
    gst_pad_remove_probe(pad, hold);
    gst_object_unref(pad);
    gst_object_unref(queue);
    EXPECT_TRUE(rig.sink->has(spdlog::level::warn, "The stream's encoder is behind: a frame dropped (1 in all)"));
    EXPECT_EQ(rig.sink->count_containing("The stream's encoder is behind"), 1u);
    push(*rig.streamer, raw_frame(13));
    const uint64_t before = gate.gate.frames_complete();
    ASSERT_TRUE(wait_until([&] { return gate.gate.frames_complete() > before; }));
    service.stop();
}

// A gate restarted on a new port gets a key frame first: every frame it
// receives whole decodes, though the encoder would make its next key frame
// of its own only after 128 frames.
TEST(Streamer, ANewGateAddressStartsWithAKeyFrame) {
    video_gate::GateThread first(gate_options());
    StreamerRig rig(StreamerOptions{});
    g_object_set(rig.vp8enc, "keyframe-max-dist", 1000, nullptr);
    ServiceThread service(*rig.streamer);
    start_stream(service, *rig.streamer, first.gate.port());
    // Each frame goes in once the gate holds the one before, so that none is
    // still on its way to the first gate when the second takes over.
    int pushed = 0;
    const auto push_until = [&](video_gate::GateThread& gate, uint64_t frames) {
        while (gate.gate.frames_complete() < frames) {
            const uint64_t held = gate.gate.frames_complete();
            push(*rig.streamer, raw_frame(pushed++));
            if (!wait_until([&] { return gate.gate.frames_complete() > held; })) {
                return false;
            }
        }
        return true;
    };
    ASSERT_TRUE(push_until(first, 10));
    EXPECT_EQ(first.gate.frames_complete(), static_cast<uint64_t>(pushed));
    const auto before = first.finish();
    EXPECT_EQ(before.frames_decoded, before.frames_complete);

    video_gate::GateThread second(gate_options());
    service.run([&] { rig.streamer->set_video_gate_address(kLoopback, second.gate.port()); });
    ASSERT_TRUE(push_until(second, 20));
    service.stop();
    const auto after = second.finish();
    EXPECT_GT(after.first_frame, 0u);
    EXPECT_GE(after.frames_complete, 20u);
    EXPECT_EQ(after.frames_decoded, after.frames_complete);
    EXPECT_EQ(rig.sink->count_containing("Asked the encoder for a key frame"), 2u);
}

TEST(Streamer, BitrateEstimateIsEightTimesTheBytesOfTheLastSecond) {
    FakeClock clock;
    Streaming s(clock.clock());
    auto& rig = s.rig;
    auto& service = s.service;
    auto& gate = s.gate;
    const auto push_at = [&](int64_t offset_us, size_t size, int index) {
        clock.now = 3600000000 + offset_us;
        const int before = rig.encoded.load();
        push(*rig.streamer, bytes_frame(size, index));
        ASSERT_TRUE(wait_until([&] { return rig.encoded.load() > before; }));
        // The streaming thread counts the frame after the probe saw it.
        ASSERT_TRUE(wait_until([&] { return pending_count(service, *rig.streamer) == static_cast<size_t>(index + 1); }));
    };
    push_at(0, 1000, 0);
    EXPECT_EQ(rig.streamer->bitrate_est(), 8000u);
    push_at(500000, 300, 1);
    EXPECT_EQ(rig.streamer->bitrate_est(), 8 * 1300u);
    push_at(1000000, 200, 2);  // exactly a second after the first: still inside
    EXPECT_EQ(rig.streamer->bitrate_est(), 8 * 1500u);
    push_at(1000001, 100, 3);  // the first is now older than a second
    EXPECT_EQ(rig.streamer->bitrate_est(), 8 * 600u);
    push_at(3000000, 50, 4);
    EXPECT_EQ(rig.streamer->bitrate_est(), 8 * 50u);
    // The gate sees the estimate in the control block.
    video_gate::Datagram d;
    std::vector<uint8_t> last;
    for (auto bytes = gate.receive(500); !bytes.empty(); bytes = gate.receive(50)) {
        last = bytes;
    }
    ASSERT_EQ(video_gate::open_datagram(kKey, last.data(), last.size(), d), video_gate::OpenResult::ok);
    EXPECT_EQ(d.bitrate_est, 400u);
    EXPECT_EQ(d.flight_id, 7);
    EXPECT_EQ(d.ornet_addr, 0x00ABCDEFu);
    EXPECT_EQ(d.camera_type, 2);
}

TEST(Streamer, DecimationAndIdlePushes) {
    StreamerOptions o = pass_through();
    o.decimation = 2;
    StreamerRig rig(o);
    ServiceThread service(*rig.streamer);
    RawGate gate;
    // Not streaming: nothing is pushed and the decimation count stays.
    for (int i = 0; i < 3; ++i) {
        push(*rig.streamer, bytes_frame(10 + i, i));
    }
    start_stream(service, *rig.streamer, gate.port);
    for (int i = 0; i < 6; ++i) {
        push(*rig.streamer, bytes_frame(100 + i, i));
    }
    ASSERT_TRUE(wait_until([&] { return rig.encoded.load() >= 3; }));
    // Nothing more is to come: a moment for a wrong frame to show.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(rig.sizes(), (std::vector<size_t>{101, 103, 105}));
}

TEST(Streamer, FramesCompleteThroughRetransmissionsAlone) {
    StreamerOptions o = pass_through();
    o.drop = 1.0;
    StreamerRig rig(o);
    ServiceThread service(*rig.streamer);
    video_gate::GateThread gate(asking_gate_options(*rig.streamer));
    start_stream(service, *rig.streamer, gate.gate.port());
    for (int i = 0; i < 5; ++i) {
        push(*rig.streamer, bytes_frame(2000 + i, i));
    }
    ASSERT_TRUE(wait_until([&] { return gate.gate.frames_complete() >= 5; }));
    service.stop();
    const auto summary = gate.finish();
    EXPECT_EQ(summary.frames_complete, 5u);
    // Every fragment arrived as an answer to a request (some more than once,
    // when the gate asked again before the answer came).
    EXPECT_EQ(summary.fragments, 10u);
    EXPECT_GE(summary.retransmissions_received, summary.fragments);
    EXPECT_EQ(summary.refused, 0u);
    EXPECT_EQ(rig.sink->count_containing("Randomly dropping fragment"), 10u);  // two fragments a frame
    EXPECT_GE(rig.sink->count_containing("Retransmitting seq"), 10u);
}

// Without loss, a gate that asks for every fragment it misses asks for
// almost nothing: a frame's grace starts with its first fragment, and frames
// the streamer has not sent yet are not asked for.
TEST(Streamer, AtNoLossTheAskingGateAsksForAlmostNothing) {
    StreamerRig rig(StreamerOptions{});
    ServiceThread service(*rig.streamer);
    // The gate's own patience is generous, so that a busy machine holding
    // the streamer's thread off for a moment is not taken for a loss.
    video_gate::Options options = asking_gate_options(*rig.streamer);
    options.grace_us = 2000000;
    options.quiet_min_us = 3000000;
    video_gate::GateThread gate(options);
    start_stream(service, *rig.streamer, gate.gate.port());
    // A camera at 30 frames a second; the counts are taken while frames flow,
    // after the first second and right after the last frame.
    int index = 0;
    const auto camera = [&](int frames) {
        for (int i = 0; i < frames; ++i) {
            push(*rig.streamer, raw_frame(index++));
            std::this_thread::sleep_for(std::chrono::milliseconds(33));
        }
    };
    camera(30);
    ASSERT_TRUE(wait_until([&] { return gate.gate.frames_complete() >= 10; }, std::chrono::seconds(30)));
    const uint64_t requests = gate.gate.requests_sent();
    const uint64_t fragments = gate.gate.fragments();
    camera(300);
    const uint64_t asked = gate.gate.requests_sent() - requests;
    const uint64_t taken = gate.gate.fragments() - fragments;
    RecordProperty("requests_for_fragments", std::to_string(asked) + "/" + std::to_string(taken));
    EXPECT_GT(taken, 200u);
    EXPECT_LT(asked * 100, taken) << asked << " requests for " << taken << " fragments";
    service.stop();
    gate.finish();
}

TEST(Streamer, RestartNumbersFromZeroAndExpireTheOldFrames) {
    FakeClock clock;
    Streaming s(clock.clock());
    auto& rig = s.rig;
    auto& service = s.service;
    const size_t frames_free = rig.streamer->free_frames();
    const size_t fragments_free = rig.streamer->free_fragments();
    for (int i = 0; i < 3; ++i) {
        push(*rig.streamer, bytes_frame(1500, i));  // two fragments each
    }
    ASSERT_TRUE(wait_until([&] { return pending_count(service, *rig.streamer) == 3; }));
    service.run([&] { rig.streamer->set_streaming(false, 0, 0); });
    ASSERT_TRUE(wait_until([&] { return !rig.streamer->terminating_stream(); }));
    clock.now += 5000000;
    service.run([&] { rig.streamer->set_streaming(true, 0x00ABCDEF, 8); });
    for (int i = 0; i < 2; ++i) {
        push(*rig.streamer, bytes_frame(100, 10 + i));
    }
    ASSERT_TRUE(wait_until([&] { return pending_count(service, *rig.streamer) == 5; }));
    EXPECT_EQ(pending_numbers(service, *rig.streamer), (std::vector<uint32_t>{0, 1, 2, 0, 1}));
    EXPECT_EQ(rig.streamer->free_frames(), frames_free - 5);
    EXPECT_EQ(rig.streamer->free_fragments(), fragments_free - 8);

    // Ten seconds after the restart the first three are over 15 s old; the
    // next turn with a new frame lets them go.
    clock.now += 10000001;
    push(*rig.streamer, bytes_frame(100, 20));
    ASSERT_TRUE(wait_until([&] { return pending_count(service, *rig.streamer) == 3; }));
    EXPECT_EQ(pending_numbers(service, *rig.streamer), (std::vector<uint32_t>{0, 1, 2}));
    EXPECT_EQ(rig.streamer->free_frames(), frames_free - 3);
    EXPECT_EQ(rig.streamer->free_fragments(), fragments_free - 3);
}

TEST(Streamer, AFullSampleQueueDropsItsOldestAndAnEmptyFrameTakesANumber) {
    StreamerRig rig(pass_through());
    RawGate gate;
    // No service thread yet: the frames wait in the sample queue.
    rig.streamer->set_key(kKey.data());
    rig.streamer->set_video_gate_address(kLoopback, gate.port);
    rig.streamer->set_streaming(true, 1, 1);
    const size_t frames_free = rig.streamer->free_frames();
    const size_t fragments_free = rig.streamer->free_fragments();
    for (int i = 0; i < 13; ++i) {
        push(*rig.streamer, bytes_frame(i == 5 ? 0 : 1500, i));
    }
    ASSERT_TRUE(wait_until([&] { return rig.encoded.load() == 13; }));
    ASSERT_TRUE(wait_until([&] { return rig.streamer->free_frames() == frames_free - 12; }));
    // Frame 0 went back with its two fragments; frame 5 has none.
    EXPECT_EQ(rig.streamer->free_fragments(), fragments_free - 2 * 11);
    EXPECT_TRUE(rig.sink->has(spdlog::level::warn, "Frames to send are 12 behind! Dropped frame 0 (1 dropped in all)"));
    ServiceThread service(*rig.streamer);
    ASSERT_TRUE(wait_until([&] { return pending_count(service, *rig.streamer) == 12; }));
    const auto numbers = pending_numbers(service, *rig.streamer);
    EXPECT_EQ(numbers.front(), 1u);
    EXPECT_EQ(numbers.back(), 12u);
    size_t datagrams = 0;
    while (!gate.receive(200).empty()) {
        ++datagrams;
    }
    EXPECT_EQ(datagrams, 22u);
    service.run([&] {
        const Frame* empty = rig.streamer->pending().find_frame_by_seq(5);
        ASSERT_NE(empty, nullptr);
        EXPECT_TRUE(empty->fragments.empty());
    });
}

// GStreamer's streaming thread calls the streamer with each encoded frame:
// one whose handling throws (no memory for it) is dropped with a line,
// nothing of it is kept, and the stream goes on.
TEST(Streamer, AnEncodedFrameWhoseHandlingFailsIsDroppedAndTheStreamGoesOn) {
    Streaming s;
    Streamer& streamer = *s.rig.streamer;
    const size_t frames_free = streamer.free_frames();
    const size_t fragments_free = streamer.free_fragments();
    orvanta::c_callbacks::inject_bad_alloc("stream new-sample", 2, 1);
    for (int i = 0; i < 5; ++i) {
        push(streamer, bytes_frame(1500, i));
    }
    ASSERT_TRUE(wait_until([&] { return s.rig.encoded.load() == 5; }));
    ASSERT_TRUE(wait_until([&] { return pending_count(s.service, streamer) == 3; }));
    EXPECT_EQ(orvanta::c_callbacks::injected("stream new-sample"), 2);
    orvanta::c_callbacks::clear_injections();
    EXPECT_EQ(pending_numbers(s.service, streamer), (std::vector<uint32_t>{0, 1, 2}));
    EXPECT_EQ(streamer.free_frames(), frames_free - 3);
    EXPECT_EQ(streamer.free_fragments(), fragments_free - 2 * 3);
    EXPECT_EQ(s.rig.sink->count_containing("An encoded frame dropped: std::bad_alloc"), 1u);
    size_t datagrams = 0;
    while (!s.gate.receive(200).empty()) {
        ++datagrams;
    }
    EXPECT_EQ(datagrams, 6u);
}

TEST(Streamer, GateAddress) {
    StreamerRig rig(pass_through());
    ServiceThread service(*rig.streamer);
    RawGate first;
    RawGate second;
    service.run([&] {
        rig.streamer->set_streaming(true, 1, 1);  // no gate yet
    });
    EXPECT_TRUE(rig.sink->has(spdlog::level::err, "Video address not set. Failed to start streaming"));
    EXPECT_FALSE(rig.streamer->streaming());
    start_stream(service, *rig.streamer, first.port);
    rig.sink->clear();
    service.run([&] { rig.streamer->set_video_gate_address(kLoopback, first.port); });
    EXPECT_TRUE(rig.sink->lines().empty());  // the same address again

    push(*rig.streamer, bytes_frame(100, 0));
    EXPECT_FALSE(first.receive(2000).empty());
    service.run([&] { rig.streamer->set_video_gate_address(kLoopback, second.port); });
    EXPECT_TRUE(rig.sink->has(spdlog::level::info, "Updated video server address to 127.0.0.1:" +
                                                       std::to_string(second.port)));
    push(*rig.streamer, bytes_frame(100, 1));
    EXPECT_FALSE(second.receive(2000).empty());
    // A request for frame 0, sent to the first gate, is answered at the new one.
    second.send_to(rig.streamer->local_port(), video_gate::retransmit_record(0, 0));
    const auto again = second.receive(2000);
    video_gate::Datagram d;
    ASSERT_EQ(video_gate::open_datagram(kKey, again.data(), again.size(), d), video_gate::OpenResult::ok);
    EXPECT_EQ(d.frame, 0u);
    EXPECT_TRUE(first.receive(100).empty());
}

// The descriptor of this process's UDP socket bound to `port`, or -1.
int socket_bound_to(uint16_t port) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::atoi(entry.path().filename().c_str());
        sockaddr_in address{};
        socklen_t length = sizeof(address);
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 && address.sin_family == AF_INET &&
            ntohs(address.sin_port) == port) {
            return fd;
        }
    }
    return -1;
}

// Sends that fail are logged (a line a second); every fragment of the frame
// still counts as sent and the gate may ask for any of them again.
TEST(Streamer, AFailedSendLeavesTheFragmentToBeAskedFor) {
    StreamerRig rig(pass_through());
    ServiceThread service(*rig.streamer);
    RawGate gate;
    service.run([&] {
        rig.streamer->set_key(kKey.data());
        rig.streamer->set_video_gate_address(kLoopback, gate.port);
        rig.streamer->set_streaming(true, 0x00ABCDEF, 7);
    });
    // For the frame's sends, the streamer's socket is a local socket, which
    // refuses every datagram for an IPv4 address.
    const int fd = socket_bound_to(rig.streamer->local_port());
    ASSERT_GE(fd, 0);
    const int saved = dup(fd);
    const int local = socket(AF_UNIX, SOCK_DGRAM, 0);
    ASSERT_GE(local, 0);
    ASSERT_EQ(dup2(local, fd), fd);
    close(local);
    push(*rig.streamer, bytes_frame(3000, 0));  // three fragments
    ASSERT_TRUE(wait_until([&] { return pending_count(service, *rig.streamer) == 1; }));
    ASSERT_EQ(dup2(saved, fd), fd);
    close(saved);
    // One line for the three refused sends. Other lines may follow it (the
    // key-frame request waits for the pipeline to play), so it is found by
    // its level and text, not by being last.
    std::vector<std::string> errors;
    for (const auto& line : rig.sink->lines()) {
        if (line.level == spdlog::level::err) {
            errors.push_back(line.text);
        }
    }
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("Invalid argument"), std::string::npos) << errors[0];
    EXPECT_TRUE(gate.receive(100).empty());
    for (const uint16_t fragment : {uint16_t{2}, uint16_t{0}}) {
        gate.send_to(rig.streamer->local_port(), video_gate::retransmit_record(0, fragment));
        const auto d = gate.receive(2000);
        video_gate::Datagram got;
        ASSERT_EQ(video_gate::open_datagram(kKey, d.data(), d.size(), got), video_gate::OpenResult::ok);
        EXPECT_EQ(got.frame, 0u);
        EXPECT_EQ(got.fragment_id, fragment);
        EXPECT_EQ(got.fragments_number, 3);
    }
}

TEST(Streamer, RepliesFromAnotherAddressAreDropped) {
    Streaming s;
    auto& rig = s.rig;
    auto& gate = s.gate;
    RawGate stranger(0, "127.0.0.2");
    push(*rig.streamer, bytes_frame(100, 0));
    ASSERT_FALSE(gate.receive(2000).empty());
    stranger.send_to(rig.streamer->local_port(), video_gate::retransmit_record(0, 0));
    stranger.send_to(rig.streamer->local_port(), video_gate::retransmit_record(0, 0));
    ASSERT_TRUE(wait_until([&] { return rig.sink->count_containing("did not come from the video gate") == 1; }));
    EXPECT_TRUE(gate.receive(100).empty());
    // From the gate's address, any port.
    RawGate other_port;
    other_port.send_to(rig.streamer->local_port(), video_gate::retransmit_record(0, 0));
    EXPECT_FALSE(gate.receive(2000).empty());
}

TEST(Streamer, QuickAcknowledgementsRaiseTheBitrateAndRequestsCutIt) {
    StreamerRig rig(StreamerOptions{});
    EXPECT_EQ(rig.target_bitrate(), static_cast<gint>(kMinBitrate));
    ServiceThread service(*rig.streamer);
    video_gate::GateThread gate(gate_options());
    start_stream(service, *rig.streamer, gate.gate.port());
    // The encoder's leaky queue drops frames on a loaded machine: frames go
    // in until twenty have come through whole.
    int index = 0;
    for (; index < 1000 && gate.gate.frames_complete() < 20; ++index) {
        push(*rig.streamer, raw_frame(index));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_GE(gate.gate.frames_complete(), 20u);

    // A gate that acknowledges nothing and asks for every fragment again,
    // at another address: once it is the gate, the first one's
    // acknowledgements still on their way (a loaded machine delays them by
    // seconds) are replies from another address, so the bitrate read now is
    // the last that acknowledgements raised.
    const uint8_t second_loopback[4] = {127, 0, 0, 2};
    RawGate asking(0, "127.0.0.2");
    service.run([&] { rig.streamer->set_video_gate_address(second_loopback, asking.port); });
    const gint raised = rig.target_bitrate();
    EXPECT_GT(raised, static_cast<gint>(kMinBitrate));
    EXPECT_LE(raised, static_cast<gint>(kMaxBitrate));
    push(*rig.streamer, raw_frame(index++));
    const auto d = asking.receive(2000);
    video_gate::Datagram got;
    ASSERT_EQ(video_gate::open_datagram(kKey, d.data(), d.size(), got), video_gate::OpenResult::ok);
    // The fragment sent again is the sign that the request was handled (the
    // cut comes first). Any datagram is not: frames the encoder still owed
    // from before the switch come to this gate too, and on a loaded machine
    // they came before the streamer had read a request.
    const auto sent_again = [&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            const auto again = asking.receive(1000);
            video_gate::Datagram a;
            if (video_gate::open_datagram(kKey, again.data(), again.size(), a) == video_gate::OpenResult::ok &&
                a.frame == got.frame && a.fragment_id == 0) {
                return true;
            }
        }
        return false;
    };
    for (int i = 0; i < 3; ++i) {
        asking.send_to(rig.streamer->local_port(), video_gate::retransmit_record(got.frame, 0));
        ASSERT_TRUE(sent_again()) << "request " << i;
    }
    EXPECT_LT(rig.target_bitrate(), raised);
}

TEST(Streamer, StatisticsFileHoldsABlockPerAcknowledgement) {
    const auto dir = std::filesystem::temp_directory_path() / ("streamer_stats_" + std::to_string(getpid()));
    std::filesystem::remove_all(dir);
    StreamerOptions o = pass_through();
    o.statistics = true;
    o.data_directory = dir.string();
    StreamerRig rig(o);
    ServiceThread service(*rig.streamer);
    video_gate::GateThread gate(gate_options());
    start_stream(service, *rig.streamer, gate.gate.port(), 0x00ABCDEF, 42);
    for (int i = 0; i < 3; ++i) {
        push(*rig.streamer, bytes_frame(1500, i));  // two fragments each
    }
    ASSERT_TRUE(wait_until([&] { return gate.gate.frames_complete() == 3; }));
    // Six acknowledgements reach the streamer: each frame went back to the
    // rings with its last one (the service thread handles replies only after
    // the frame it sent is kept). The file is flushed when the streamer lets
    // its statistics logger go.
    ASSERT_TRUE(wait_until([&] { return pending_count(service, *rig.streamer) == 0; }, std::chrono::seconds(30)));
    gate.finish();
    service.stop();
    rig.streamer.reset();
    const auto logs = dir / "00ABCDEF" / "42" / "logs" / "2";
    ASSERT_TRUE(std::filesystem::is_directory(logs));
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(logs)) {
        files.push_back(entry.path());
    }
    ASSERT_EQ(files.size(), 1u);
    const std::string name = files[0].filename().string();
    // YYYYMMDD_HHMMSS..stats
    EXPECT_EQ(name.size(), 15u + 7u) << name;
    EXPECT_EQ(name.substr(15), "..stats");
    EXPECT_EQ(name[8], '_');
    std::ifstream in(files[0]);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t blocks = 0;
    for (size_t at = text.find("Stats:"); at != std::string::npos; at = text.find("Stats:", at + 1)) {
        ++blocks;
    }
    EXPECT_EQ(blocks, 6u);
    for (const char* part : {"\nStats:\n\tMissing frames: 0\n\tRT last: ", " us\n\tBitrate: ", " bit/s\n\tRT min: ",
                             " us\n\tRT max: ", " us\n\tRTR num: 0\n"}) {
        EXPECT_NE(text.find(part), std::string::npos) << part;
    }
    std::filesystem::remove_all(dir);
}

TEST(Streamer, UncreatableStatisticsDirectoryStillStreams) {
    const auto file = std::filesystem::temp_directory_path() / ("streamer_not_a_dir_" + std::to_string(getpid()));
    std::ofstream(file) << "x";
    StreamerOptions o = pass_through();
    o.statistics = true;
    o.data_directory = file.string();
    StreamerRig rig(o);
    ServiceThread service(*rig.streamer);
    video_gate::GateThread gate(gate_options());
    start_stream(service, *rig.streamer, gate.gate.port());
    EXPECT_EQ(rig.sink->count_containing("Failed to create video directory"), 1u);
    EXPECT_TRUE(rig.streamer->streaming());
    push(*rig.streamer, bytes_frame(100, 0));
    ASSERT_TRUE(wait_until([&] { return gate.gate.frames_complete() == 1; }));
    ASSERT_TRUE(wait_until([&] { return rig.sink->count_containing("Statistics enabled but stats logger is null!") == 1; }));
    std::filesystem::remove(file);
}

TEST(Streamer, TerminatingEndsThePipelineAndIgnoresStreamingChanges) {
    Streaming s;
    auto& rig = s.rig;
    auto& service = s.service;
    auto& gate = s.gate;
    push(*rig.streamer, bytes_frame(100, 0));
    ASSERT_FALSE(gate.receive(2000).empty());
    service.run([&] {
        rig.streamer->set_streaming(false, 0, 0);
        EXPECT_TRUE(rig.streamer->terminating_stream());
        EXPECT_FALSE(rig.streamer->streaming());
        rig.streamer->set_streaming(true, 1, 1);  // ignored while terminating
        EXPECT_FALSE(rig.streamer->streaming());
    });
    ASSERT_TRUE(wait_until([&] { return rig.sink->has(spdlog::level::info, "Terminated stream pipeline"); }));
    EXPECT_FALSE(rig.streamer->terminating_stream());
    GstState state = GST_STATE_VOID_PENDING;
    gst_element_get_state(rig.pipeline, &state, nullptr, GST_SECOND);
    EXPECT_EQ(state, GST_STATE_NULL);

    // pipeline_stop leaves the streaming flag set; pipeline_start plays again.
    service.run([&] { rig.streamer->set_streaming(true, 1, 1); });
    EXPECT_TRUE(rig.streamer->streaming());
    rig.sink->clear();
    service.run([&] { rig.streamer->pipeline_stop(); });
    EXPECT_TRUE(rig.streamer->streaming());
    ASSERT_TRUE(wait_until([&] { return rig.sink->has(spdlog::level::info, "Terminated stream pipeline"); }));
    service.run([&] { rig.streamer->pipeline_start(); });
    push(*rig.streamer, bytes_frame(100, 1));
    EXPECT_FALSE(gate.receive(2000).empty());
}

TEST(Streamer, NewSampleCallbackRefusesNullUserData) {
    EXPECT_EQ(Streamer::new_sample_callback_static(nullptr, nullptr), GST_FLOW_ERROR);
}

// A pipeline of appsrc ! appsink under a streamer whose lines the test reads.
struct BareStreamer {
    GstElement* pipeline = gst_pipeline_new("bare");
    GstElement* src = make("appsrc", "bare-src");
    GstElement* sink = make("appsink", "bare-sink");
    std::shared_ptr<CaptureSink> log = std::make_shared<CaptureSink>();
    std::unique_ptr<Streamer> streamer;

    explicit BareStreamer(Streamer::Clock clock = nullptr) {
        g_object_set(src, "format", GST_FORMAT_TIME, nullptr);
        g_object_set(sink, "emit-signals", TRUE, "sync", FALSE, nullptr);
        gst::link_pipeline(pipeline, {src, sink});
        streamer = std::make_unique<Streamer>(
            nullptr, pipeline, src, sink, std::vector<GstElement*>{src, sink}, nullptr, nullptr,
            std::make_unique<BitrateController>(std::make_shared<NullEncoder>(), BitrateController::Config{}),
            video::VIDEO_FORMAT_VP8, 0, 1, false, 0.0, "/tmp", capture_logger("2-bare-VideoStreamer", log),
            std::move(clock));
    }
};

GstState pipeline_state(GstElement* pipeline, GstState* pending = nullptr) {
    GstState state = GST_STATE_VOID_PENDING;
    gst_element_get_state(pipeline, &state, pending, 0);
    return state;
}

// A stop ends what its pipeline carries: a pipeline that has been set going,
// prerolled or not, terminates until its end-of-stream comes back; one that
// is not going (never started, or already ended for a stabilisation switch
// that has not restarted it) sends none, so it stops at once instead of
// leaving the streamer terminating for good. Either way the stream can start
// again. The bare pipeline is not live, so it prerolls on its first frame.
// One streamer serves the cases in turn (its pools take a while to make):
// each case ends with the pipeline back in the null state.
TEST(Streamer, AStopWaitsOnlyForAnEndOfStreamThatWillCome) {
    struct StopCase {
        const char* name;
        std::function<void(BareStreamer&)> before;
        bool terminates;
    };
    const auto start = [](BareStreamer& bare) { bare.streamer->set_streaming(true, 1, 1); };
    const StopCase cases[] = {
        {"never started", [](BareStreamer&) {}, false},
        {"set playing, not yet prerolled",
         [&](BareStreamer& bare) {
             start(bare);
             GstState pending = GST_STATE_VOID_PENDING;
             EXPECT_NE(pipeline_state(bare.pipeline, &pending), GST_STATE_PLAYING);
             EXPECT_EQ(pending, GST_STATE_PLAYING);
         },
         true},
        {"playing",
         [&](BareStreamer& bare) {
             start(bare);
             push(*bare.streamer, bytes_frame(8, 0));
             ASSERT_TRUE(pump_context_until([&] { return pipeline_state(bare.pipeline) == GST_STATE_PLAYING; }));
         },
         true},
        {"ended for a stabilisation switch, not yet restarted",
         [&](BareStreamer& bare) {
             start(bare);
             push(*bare.streamer, bytes_frame(8, 0));
             bare.streamer->pipeline_stop();
             ASSERT_TRUE(pump_context_until([&] { return !bare.streamer->terminating_stream(); }));
             ASSERT_TRUE(bare.streamer->streaming());
             ASSERT_EQ(pipeline_state(bare.pipeline), GST_STATE_NULL);
         },
         false},
    };
    FakeClock clock;
    BareStreamer bare(clock.clock());
    Streamer& streamer = *bare.streamer;
    streamer.set_key(kKey.data());
    streamer.set_video_gate_address(kLoopback, 9);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.before(bare);
        if (streamer.streaming()) {
            streamer.set_streaming(false, 0, 0);
        } else {
            streamer.pipeline_stop();
        }
        ASSERT_EQ(streamer.terminating_stream(), c.terminates);
        EXPECT_FALSE(streamer.streaming());
        ASSERT_TRUE(pump_context_until([&] { return !streamer.terminating_stream(); }));
        EXPECT_EQ(pipeline_state(bare.pipeline), GST_STATE_NULL);

        streamer.update();  // what came before the stop
        const size_t pending = streamer.pending().size();
        streamer.set_streaming(true, 1, 2);
        EXPECT_TRUE(streamer.streaming());
        push(streamer, bytes_frame(8, 1));
        EXPECT_TRUE(pump_context_until([&] {
            streamer.update();
            return streamer.pending().size() == pending + 1;
        }));
        streamer.set_streaming(false, 0, 0);
        ASSERT_TRUE(pump_context_until([&] { return !streamer.terminating_stream(); }));
    }
}

// An error on the stream's pipeline (an encoder that breaks, caps that do not
// fit) stops this stream with a critical line; the program goes on, and the
// next start streams again.
TEST(Streamer, AnErrorOnTheBusStopsOnlyTheStream) {
    BareStreamer bare;
    Streamer& streamer = *bare.streamer;
    streamer.set_key(kKey.data());
    RawGate gate;
    streamer.set_video_gate_address(kLoopback, gate.port);
    streamer.set_streaming(true, 1, 1);
    push(streamer, bytes_frame(8, 0));
    ASSERT_TRUE(pump_context_until([&] { return pipeline_state(bare.pipeline) == GST_STATE_PLAYING; }));
    // The first frame through before the error, however slow the machine.
    ASSERT_TRUE(pump_context_until([&] {
        streamer.update();
        return streamer.pending_count() == 1;
    }));

    GstBus* bus = gst_element_get_bus(bare.pipeline);
    // GStreamer's generic text, with its reason in the debug text's last
    // line: the line names the element and says why.
    GError* error = g_error_new_literal(GST_STREAM_ERROR, GST_STREAM_ERROR_FAILED, "Internal data stream error.");
    gst_bus_post(bus, gst_message_new_error(GST_OBJECT(bare.src), error,
                                            "../libs/gst/base/gstbasesrc.c(3132): gst_base_src_loop ():\n"
                                            "streaming stopped, reason not-negotiated (-4)"));
    g_error_free(error);
    gst_object_unref(bus);
    ASSERT_TRUE(pump_context_until([&] { return !streamer.streaming(); }, std::chrono::seconds(30)));
    EXPECT_TRUE(bare.log->has(spdlog::level::critical, "Error: Internal data stream error. (element " +
                                                           std::string(GST_OBJECT_NAME(bare.src)) +
                                                           ": streaming stopped, reason not-negotiated (-4))\n"));
    EXPECT_FALSE(streamer.terminating_stream());
    EXPECT_EQ(pipeline_state(bare.pipeline), GST_STATE_NULL);

    // The next camera state starts the stream again, and frames flow.
    streamer.set_streaming(true, 1, 1);
    ASSERT_TRUE(streamer.streaming());
    push(streamer, bytes_frame(8, 1));
    ASSERT_TRUE(pump_context_until([&] {
        streamer.update();
        return streamer.pending_count() == 2;
    }, std::chrono::seconds(30)));
    EXPECT_FALSE(gate.receive(2000).empty());
}

// A source faster than its description with a gate that acknowledges
// nothing: frames are kept until the ring of 1024 runs dry, then the oldest
// kept frame makes room for each new one, counted in one line a second.
TEST(Streamer, AFullFrameRingDropsTheOldestPendingFrame) {
    FakeClock clock;  // nothing ever expires, and the log's second never ends
    BareStreamer bare(clock.clock());
    Streamer& streamer = *bare.streamer;
    streamer.set_key(kKey.data());
    RawGate gate;
    streamer.set_video_gate_address(kLoopback, gate.port);
    streamer.set_streaming(true, 1, 1);
    constexpr int kFrames = 1100;
    for (int i = 0; i < kFrames; ++i) {
        push(streamer, bytes_frame(8, i));
        // Each frame reaches the pending list before the next comes, so the
        // sample queue never drops one.
        ASSERT_TRUE(pump_context_until([&] {
            streamer.update();
            return streamer.pending_count() == std::min<size_t>(i + 1, FRAME_POOL_SIZE) &&
                   streamer.frames_dropped() == static_cast<uint64_t>(std::max(0, i + 1 - 1024));
        }, std::chrono::seconds(30))) << i;
    }
    EXPECT_EQ(streamer.frames_dropped(), static_cast<uint64_t>(kFrames - 1024));
    EXPECT_EQ(streamer.free_frames(), 0u);
    // The oldest went: the frames kept are the last 1024.
    const auto& kept = streamer.pending().frames();
    EXPECT_EQ(kept.front()->sequence_number, static_cast<uint32_t>(kFrames - 1024));
    EXPECT_EQ(kept.back()->sequence_number, static_cast<uint32_t>(kFrames - 1));
    EXPECT_EQ(bare.log->count_containing("No free frames left!"), 1u);
    EXPECT_TRUE(bare.log->has(spdlog::level::warn, "No free frames left! Dropped frame 0 to make room (1 dropped in all)"));
    // A second later the next line tells how many went meanwhile, and the
    // new frame still goes to the gate.
    while (!gate.receive(10).empty()) {
    }
    clock.now += 1000000;
    push(streamer, bytes_frame(8, kFrames));
    ASSERT_TRUE(pump_context_until([&] {
        streamer.update();
        return streamer.frames_dropped() == kFrames - 1024 + 1;
    }));
    EXPECT_TRUE(bare.log->has(spdlog::level::warn, "No free frames left! Dropped frame 76 to make room (77 dropped "
                                                   "in all) (75 similar lines not printed)"));
    // Its datagram goes out from the streamer's own work, which a busy
    // machine may leave for a later turn than the one that took the frame.
    std::vector<uint8_t> d;
    ASSERT_TRUE(pump_context_until([&] {
        streamer.update();
        d = gate.receive(1);
        return !d.empty();
    }));
    video_gate::Datagram got;
    ASSERT_EQ(video_gate::open_datagram(kKey, d.data(), d.size(), got), video_gate::OpenResult::ok);
    EXPECT_EQ(got.frame, static_cast<uint32_t>(kFrames));
}

// A frame the gate acknowledged whole goes back to the rings at once, not
// 15 s later: a stream at the pools' full rate keeps most of them free.
TEST(Streamer, AcknowledgedFramesReturnToTheRingsAtOnce) {
    FakeClock clock;  // nothing expires
    StreamerRig rig(pass_through(clock.clock()));
    ServiceThread service(*rig.streamer);
    video_gate::GateThread gate(gate_options());
    start_stream(service, *rig.streamer, gate.gate.port());
    const size_t frames_free = rig.streamer->free_frames();
    const size_t fragments_free = rig.streamer->free_fragments();
    // Fewer than the sample queue holds, so that none is dropped before the
    // service thread takes them.
    for (int i = 0; i < 10; ++i) {
        push(*rig.streamer, bytes_frame(3000, i));  // three fragments each
    }
    ASSERT_TRUE(wait_until([&] { return gate.gate.frames_complete() == 10; }, std::chrono::seconds(30)));
    ASSERT_TRUE(wait_until([&] { return rig.streamer->pending_count() == 0; }, std::chrono::seconds(30)));
    EXPECT_EQ(rig.streamer->free_frames(), frames_free);
    EXPECT_EQ(rig.streamer->free_fragments(), fragments_free);
    // A late duplicate finds nothing, and says so once.
    RawGate late;
    for (int i = 0; i < 3; ++i) {
        late.send_to(rig.streamer->local_port(), video_gate::stats_record(0, 4, 0));
    }
    ASSERT_TRUE(wait_until([&] { return rig.sink->count_containing("Failed to find frame with seq 4") == 1; }));
    service.run([] {});
    EXPECT_EQ(rig.sink->count_containing("Failed to find frame with seq"), 1u);
}

// The broadcast address of a network of this computer, when it is on one
// that has broadcasts.
std::optional<std::array<uint8_t, 4>> a_broadcast_address_here() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        return std::nullopt;
    }
    std::optional<std::array<uint8_t, 4>> found;
    for (const ifaddrs* a = list; a != nullptr && !found; a = a->ifa_next) {
        if ((a->ifa_flags & IFF_BROADCAST) != 0 && a->ifa_broadaddr != nullptr &&
            a->ifa_broadaddr->sa_family == AF_INET) {
            std::array<uint8_t, 4> ip{};
            memcpy(ip.data(), &reinterpret_cast<const sockaddr_in*>(a->ifa_broadaddr)->sin_addr.s_addr, 4);
            found = ip;
        }
    }
    freeifaddrs(list);
    return found;
}

// What can be a ground receiver and what cannot: port 0, the unset address
// (which reaches this computer) and the rest of its block, every broadcast
// address this computer can send to and the multicast groups are refused;
// any other address is a receiver the vehicle may name, on this computer
// (the loopback network) or off it, where a .255 or .0 may well be a host.
TEST(Streamer, WhatCanBeAGroundReceiver) {
    struct Case {
        std::array<uint8_t, 4> ip;
        uint16_t port;
        const char* reason;  // null: a receiver
    };
    std::vector<Case> cases = {
        {{127, 0, 0, 1}, 0, "port 0"},
        {{0, 0, 0, 0}, 5000, "the unset address"},
        {{0, 1, 2, 3}, 5000, "an address of 0.0.0.0/8, which names no host"},
        {{255, 255, 255, 255}, 5600, "the broadcast address"},
        {{127, 255, 255, 255}, 5600, "the loopback network's broadcast address"},
        {{224, 0, 0, 1}, 5600, "a multicast group"},
        {{239, 255, 255, 255}, 5600, "a multicast group"},
        {{127, 0, 0, 1}, 5600, nullptr},
        {{127, 1, 2, 3}, 5600, nullptr},
        {{1, 0, 0, 0}, 5600, nullptr},
        {{10, 20, 0, 255}, 5600, nullptr},
        {{172, 16, 255, 0}, 5600, nullptr},
        {{223, 255, 255, 255}, 5600, nullptr},
        {{240, 0, 0, 1}, 5600, nullptr},
        {{254, 255, 255, 255}, 1, nullptr},
    };
    if (const auto broadcast = a_broadcast_address_here()) {
        cases.push_back({*broadcast, 5600, "the broadcast address of a network of this computer"});
    } else {
        printf("No network of this computer has broadcasts: that refusal is not tried\n");
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.ip[0]) + "." + std::to_string(c.ip[1]) + "." + std::to_string(c.ip[2]) + "." +
                     std::to_string(c.ip[3]) + ":" + std::to_string(c.port));
        const char* reason = Streamer::refusal_reason(c.ip.data(), c.port);
        if (c.reason == nullptr) {
            EXPECT_EQ(reason, nullptr) << reason;
        } else {
            ASSERT_NE(reason, nullptr);
            EXPECT_STREQ(reason, c.reason);
        }
    }
}

// A gate no stream may go to: one line, however many camera states ask for
// it, and the stream stays off; a good address starts it, and a bad one
// stops a running stream.
TEST(Streamer, GateAddressesThatCannotBeStreamedToAreRefused) {
    const struct {
        const char* name;
        uint8_t ip[4];
        uint16_t port;
        const char* line;
    } cases[] = {
        {"port 0", {127, 0, 0, 1}, 0, "Refused video gate address 127.0.0.1:0 (port 0): the stream stays off"},
        {"unset",
         {0, 0, 0, 0},
         5000,
         "Refused video gate address 0.0.0.0:5000 (the unset address): the stream stays off"},
        {"broadcast",
         {255, 255, 255, 255},
         5600,
         "Refused video gate address 255.255.255.255:5600 (the broadcast address): the stream stays off"},
        {"loopback broadcast",
         {127, 255, 255, 255},
         5600,
         "Refused video gate address 127.255.255.255:5600 (the loopback network's broadcast address): the stream "
         "stays off"},
        {"multicast",
         {239, 1, 2, 3},
         5600,
         "Refused video gate address 239.1.2.3:5600 (a multicast group): the stream stays off"},
    };
    StreamerRig rig(pass_through());
    ServiceThread service(*rig.streamer);
    RawGate gate;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rig.sink->clear();
        for (int i = 0; i < 3; ++i) {
            service.run([&] {
                rig.streamer->set_key(kKey.data());
                rig.streamer->set_video_gate_address(c.ip, c.port);
                rig.streamer->set_streaming(true, 1, 1);
            });
        }
        EXPECT_FALSE(rig.streamer->streaming());
        ASSERT_EQ(rig.sink->lines().size(), 1u);
        EXPECT_TRUE(rig.sink->has(spdlog::level::err, c.line));

        // A good address streams; the bad one again stops it.
        start_stream(service, *rig.streamer, gate.port);
        ASSERT_TRUE(rig.streamer->streaming());
        push(*rig.streamer, bytes_frame(100, 0));
        EXPECT_FALSE(gate.receive(2000).empty());
        rig.sink->clear();
        service.run([&] {
            rig.streamer->set_video_gate_address(c.ip, c.port);
            rig.streamer->set_streaming(true, 1, 1);
        });
        EXPECT_FALSE(rig.streamer->streaming());
        EXPECT_TRUE(rig.sink->has(spdlog::level::err, c.line));
        EXPECT_TRUE(rig.sink->has(spdlog::level::info, "Stop streaming!"));
        ASSERT_TRUE(wait_until([&] { return !rig.streamer->terminating_stream(); }, std::chrono::seconds(30)));
        while (!gate.receive(100).empty()) {
        }
    }
}

// A flood of malformed and stale replies from the gate's address: a line of
// each kind a second, and the good replies among them still count.
TEST(Streamer, AFloodOfBadRepliesIsLoggedOnceASecondAKind) {
    Streaming s;
    auto& rig = s.rig;
    auto& gate = s.gate;
    push(*rig.streamer, bytes_frame(100, 0));
    ASSERT_FALSE(gate.receive(2000).empty());
    const std::vector<uint8_t> short_stats = {13, 11, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    const std::vector<uint8_t> unknown = {99, 1, 0, 0, 0, 0x42};
    constexpr int kReplies = 2000;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kReplies; ++i) {
        gate.send_to(rig.streamer->local_port(), short_stats);
        gate.send_to(rig.streamer->local_port(), unknown);
        gate.send_to(rig.streamer->local_port(), video_gate::retransmit_record(5000 + i, 0));
    }
    // A good request last: once it is answered, the flood before it was read
    // (or lost where the socket's buffer overflowed, so it is asked again).
    std::vector<uint8_t> answer;
    for (int tries = 0; tries < 120 && answer.empty(); ++tries) {
        gate.send_to(rig.streamer->local_port(), video_gate::retransmit_record(0, 0));
        answer = gate.receive(500);
    }
    video_gate::Datagram got;
    ASSERT_EQ(video_gate::open_datagram(kKey, answer.data(), answer.size(), got), video_gate::OpenResult::ok);
    EXPECT_EQ(got.frame, 0u);
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
    for (const char* kind : {"Failed to parse stats message!", "Got unexpected video message!",
                             "but it is not in pending frames"}) {
        SCOPED_TRACE(kind);
        const size_t lines = rig.sink->count_containing(kind);
        EXPECT_GE(lines, 1u);
        EXPECT_LE(lines, static_cast<size_t>(seconds) + 2);
    }
}

}  // namespace
