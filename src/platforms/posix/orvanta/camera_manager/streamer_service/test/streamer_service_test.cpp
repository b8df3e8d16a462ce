// The streaming service driven from the test's thread: records down its
// pipe, raw frames in, idle turns run one at a time, the default main context
// pumped for the pipelines' bus watches and the streamer's socket, a fake
// clock for the state reports, and the test video gate on loopback.

#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gst/gst.h>
#include <gst/video/video.h>
#include <gtest/gtest.h>

#include "camera_test_support.h"
#include "orvanta/camera_manager/gst_helpers/gst_helpers.h"
#include "orvanta/camera_manager/streamer_service/streamer_factory.h"
#include "orvanta/camera_manager/streamer_service/streamer_service.h"
#include "orvanta/camera_manager/streamer_service/unavailable_service.h"
#include "orvanta/image/test/test_files.h"
#include "orvanta/tasks/tasks.h"
#include "service_fixture.h"
#include "stand_ins.h"
#include "support/sweep.h"
#include "webm_reading.h"

namespace {

namespace cm = orvanta::camera_manager;
namespace ct = orvanta::camera_test;
using orvanta::image::test::TempDir;
using spdlog::level::level_enum;

struct RigOptions {
    uint8_t type = 2;
    cm::CameraInfo camera = ct::camera("cam", 160, 120, 30, "I420");
    cm::VideoParams stream{160, 120, 30, "I420"};
    std::string encoder = "vp8enc";
};

// A service as the factory builds it, but with a clock of the test's, and
// the gate.
class Rig {
public:
    explicit Rig(const RigOptions& o = {})
        : options(o),
          sink(std::make_shared<orvanta::test::CaptureSink>()),
          factory(o.type, o.camera.product_id, false, 0.0, ct::test_bitrates(), dir.path(), false, false, o.stream,
                  500000, o.encoder, false),
          gate(gate_options()) {
        build();
    }
    ~Rig() {
        service->running = false;
        finish_recording();
        service.reset();
        ct::expect_recordings_read_whole(dir.path());
    }
    // A recording under way ends as the service's stop ends it.
    void finish_recording() {
        if (service->writer().is_writing() || service->writer().is_stopping()) {
            (void)service->writer().finish(10000000);
        }
    }

    // The camera launched again: a new service from the same factory, as
    // the video manager makes one at every launch.
    void relaunch() {
        service->running = false;
        finish_recording();
        to_streamer.reset();
        to_writer.reset();
        service.reset();
        end = std::make_unique<ct::ManagerEnd>();
        build();
    }
    void build() {
        const RigOptions& o = options;
        auto logger = orvanta::test::capture_logger("service", sink);
        GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
        const std::string prefix = cm::get_camera_prefix(o.camera.name, o.type);
        std::unique_ptr<cm::VideoStabilizer> stabilizer;
        int cw = 0, ch = 0;
        if (o.type == cm::CAMERA_TYPE_GIMBAL) {
            stabilizer = factory.create_stabilizer(logger, o.camera);
            if (stabilizer) {
                stabilizer->get_cropped_frame_size(cw, ch);
            }
        }
        auto streamer = factory.create_streamer(loop, prefix, logger, o.camera.video, cw, ch);
        auto writer = factory.create_writer(loop, prefix, logger, o.camera.video);
        EXPECT_TRUE(streamer && writer);
        service = std::make_unique<cm::StreamerService>(loop, std::move(streamer), std::move(writer),
                                                        std::move(stabilizer), std::move(end->service_end), "service",
                                                        logger, [this] { return now.load(); });
        to_streamer = std::make_unique<ct::BufferCounter>(service->streamer().appsrc());
        GstElement* storage = gst_bin_get_by_name(GST_BIN(service->writer().pipeline()),
                                                  (prefix + "storage-appsrc").c_str());
        to_writer = std::make_unique<ct::BufferCounter>(storage);
        gst_object_unref(storage);
    }

    static video_gate::Options gate_options() {
        video_gate::Options g;
        g.key = ct::kGateKey;
        return g;
    }
    // A camera-state record down the pipe, then one idle turn.
    void state(ct::StateOptions s) {
        s.gate_port = gate.gate.port();
        send(ct::camera_state(s));
    }
    void send(const std::vector<uint8_t>& payload) {
        end->send(0, payload);
        turn();
    }
    void turn() {
        service->on_idle();
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
    }
    // n raw frames, each followed by an idle turn (unless `turns` is false:
    // then nothing dispatches the pipelines' bus watches either).
    void push(int n, bool turns = true) {
        for (int i = 0; i < n; ++i) {
            GstBuffer* frame = ct::raw_frame(options.camera.video.format, options.camera.video.width,
                                             options.camera.video.height, frames_made++);
            service->push_frame(0, frame);
            gst_buffer_unref(frame);
            if (turns) {
                turn();
            }
        }
    }
    bool settle(const std::function<bool()>& done) {
        return ct::wait_until([&] {
            turn();
            return done();
        });
    }
    // The state reports the service sent up so far.
    std::vector<orvanta::msgs::vorlan::camera_state> reports() {
        end->poll();
        std::vector<orvanta::msgs::vorlan::camera_state> out;
        for (const auto& up : end->received) {
            EXPECT_EQ(up.protocol, 6);
            EXPECT_EQ(up.src, 255);
            EXPECT_EQ(up.dst, 255);
            EXPECT_EQ(up.bytes.size(), 38u);
            EXPECT_EQ(up.bytes[0], 7);
            orvanta::msgs::vorlan::camera_state s;
            EXPECT_TRUE(s.read_payload(up.bytes.data() + 5, up.bytes.size() - 5));
            out.push_back(s);
        }
        return out;
    }
    GstCaps* source_caps() {
        GstCaps* caps = nullptr;
        g_object_get(service->streamer().appsrc(), "caps", &caps, nullptr);
        return caps;
    }

    RigOptions options;
    TempDir dir;
    std::shared_ptr<orvanta::test::CaptureSink> sink;
    std::atomic<int64_t> now{7200000000};
    cm::StreamerFactory factory;
    std::unique_ptr<ct::ManagerEnd> end = std::make_unique<ct::ManagerEnd>();
    video_gate::GateThread gate;
    std::unique_ptr<cm::StreamerService> service;
    std::unique_ptr<ct::BufferCounter> to_streamer;
    std::unique_ptr<ct::BufferCounter> to_writer;
    int frames_made = 0;
};

std::vector<uint8_t> record(uint8_t id, size_t size) {
    std::vector<uint8_t> r(5 + size, 0);
    r[0] = id;
    ::msgcodec::store<uint32_t>(r.data() + 1, static_cast<uint32_t>(size));
    return r;
}

TEST(StreamerService, CameraStateRecords) {
    Rig rig;
    ct::StateOptions recording;
    recording.flight = 5;
    recording.write = true;
    recording.gate_port = rig.gate.gate.port();
    // Another record, a short camera state and a long one, in one frame.
    std::vector<uint8_t> frame = record(9, 8);
    const auto short_state = record(7, 32);
    frame.insert(frame.end(), short_state.begin(), short_state.end());
    const auto long_state = ct::camera_state(recording, 7);
    ASSERT_EQ(long_state.size(), 45u);
    frame.insert(frame.end(), long_state.begin(), long_state.end());
    rig.send(frame);
    EXPECT_EQ(rig.sink->count_containing("Failed to parse streamer control message!"), 1u);
    // The 40-byte record was read from its first 33.
    EXPECT_TRUE(rig.service->writer().is_writing());
    EXPECT_NE(rig.service->writer().current_file().find("/0000002A/5/video/2/"), std::string::npos);
    EXPECT_TRUE(rig.sink->has(level_enum::info, "Updated video server address to 127.0.0.1:" +
                                                    std::to_string(rig.gate.gate.port())));
    EXPECT_FALSE(rig.service->streamer().streaming());
    // Records of other ids are skipped.
    const size_t lines = rig.sink->lines().size();
    rig.send(record(8, 57));
    EXPECT_EQ(rig.sink->lines().size(), lines);
}

TEST(StreamerService, TheFirstTwoFramesAfterAStartOrRestartReachOnlyTheWriter) {
    Rig rig;
    ct::StateOptions both;
    both.stream = true;
    both.write = true;
    rig.state(both);
    ASSERT_TRUE(rig.service->streamer().streaming());
    rig.push(5);
    ASSERT_TRUE(rig.settle([&] { return rig.to_writer->count() == 5 && rig.to_streamer->count() == 3; }));
    EXPECT_EQ(rig.sink->count_containing("Skip 1st and 2nd frames after restart pipeline"), 2u);
    GstCaps* full = rig.source_caps();

    // A stabilisation switch on a camera without stabiliser restarts the
    // stream with cropped caps equal to the full ones.
    both.stabilization = true;
    rig.state(both);
    EXPECT_TRUE(rig.sink->has(level_enum::info, "UTM stabilization ON"));
    rig.push(12);  // 17 since the start: the switch is asked for
    EXPECT_EQ(rig.sink->count_containing("Requested terminating stream pipeline for STAB switch"), 1u);
    rig.push(1);
    EXPECT_EQ(rig.sink->count_containing("Pipeline stop for STAB resolution change"), 1u);
    ASSERT_TRUE(rig.settle([&] { return !rig.service->streamer().terminating_stream(); }));
    ASSERT_TRUE(rig.settle([&] { return rig.service->stabilization_applied(); }));
    EXPECT_TRUE(rig.sink->has(level_enum::info, "Setup new STAB resolution"));
    GstCaps* restarted = rig.source_caps();
    EXPECT_TRUE(gst_caps_is_strictly_equal(full, restarted));
    gst_caps_unref(full);
    gst_caps_unref(restarted);
    const int streamed = rig.to_streamer->count();
    const int written = rig.to_writer->count();
    rig.push(5);
    ASSERT_TRUE(rig.settle([&] { return rig.to_writer->count() == written + 5; }));
    ASSERT_TRUE(rig.settle([&] { return rig.to_streamer->count() == streamed + 3; }));
    EXPECT_EQ(rig.sink->count_containing("Skip 1st and 2nd frames after restart pipeline"), 4u);
}

// Each camera state that makes the service want frames, or no more, tells
// the camera manager at once (its activity listener), so that the camera's
// source runs from the stream's or the recording's first moment.
TEST(StreamerService, ActiveWhileStreamingOrRecording) {
    Rig rig;
    std::atomic<int> told{0};
    std::atomic<bool> active_when_told{false};
    rig.service->set_activity_listener([&] {
        active_when_told = rig.service->is_active();
        ++told;
    });
    EXPECT_FALSE(rig.service->is_active());
    ct::StateOptions s;
    s.write = true;
    rig.state(s);
    EXPECT_TRUE(rig.service->is_active()) << "recording only";
    EXPECT_GE(told.load(), 1);
    EXPECT_TRUE(active_when_told.load());
    s.write = false;
    rig.state(s);
    EXPECT_FALSE(rig.service->is_active());
    EXPECT_FALSE(active_when_told.load());
    s.stream = true;
    const int told_before = told.load();
    rig.state(s);
    EXPECT_TRUE(rig.service->is_active()) << "streaming only";
    EXPECT_GT(told.load(), told_before);
    EXPECT_TRUE(active_when_told.load());

    // Recording off and on again before the file is complete: the camera's
    // frames stay wanted, and the recording starts once the last is done.
    s.stream = false;
    s.write = true;
    rig.state(s);
    rig.push(3);
    s.write = false;
    rig.end->send(0, ct::camera_state([&] {
                      ct::StateOptions off = s;
                      off.gate_port = rig.gate.gate.port();
                      return off;
                  }()));
    rig.service->on_idle();
    ASSERT_TRUE(rig.service->writer().is_stopping());
    s.write = true;
    rig.end->send(0, ct::camera_state([&] {
                      ct::StateOptions on = s;
                      on.gate_port = rig.gate.gate.port();
                      return on;
                  }()));
    rig.service->on_idle();
    EXPECT_TRUE(rig.service->is_active()) << "a recording is to follow";
    ASSERT_TRUE(rig.settle([&] { return rig.service->writer().is_writing(); }));
}

TEST(StreamerService, OneStateReportASecond) {
    Rig rig;
    rig.turn();
    ASSERT_EQ(rig.reports().size(), 1u) << "the first turn reports";
    rig.now += 500000;
    rig.turn();
    rig.now += 500000;
    rig.turn();
    EXPECT_EQ(rig.reports().size(), 1u) << "not before more than a second";
    ct::StateOptions s;
    s.flight = 9;
    s.address = 0x1234;
    s.stream = true;
    s.write = true;
    rig.state(s);
    rig.now += 1;
    rig.turn();
    const auto reports = rig.reports();
    ASSERT_EQ(reports.size(), 2u);
    const auto& r = reports[1];
    EXPECT_EQ(r.flight_id, 9u);
    EXPECT_EQ(r.ornet_addr, 0x1234u);
    EXPECT_EQ(r.gate_port, 0);
    EXPECT_EQ(r.stream_enabled, 1);
    EXPECT_EQ(r.write_enabled, 1);
    EXPECT_EQ(r.stabilization_enabled, 0);
    for (uint8_t b : r.video_gate_ip) {
        EXPECT_EQ(b, 0);
    }
    for (uint8_t b : r.key) {
        EXPECT_EQ(b, 0);
    }
}

TEST(StreamerService, StreamingOffDuringARestartWaitsForTheRestart) {
    Rig rig;
    ct::StateOptions s;
    s.stream = true;
    s.stabilization = true;
    rig.state(s);
    rig.push(17);
    // The next frame stops the pipeline; nothing dispatches its end-of-stream
    // until the test pumps the context again.
    rig.push(1, false);
    ASSERT_TRUE(rig.service->streamer().terminating_stream()) << "the switch stopped the pipeline";
    // Stop streaming while the restart's end-of-stream travels: the record
    // does not reach the streamer, and the report still says streaming.
    s.stream = false;
    rig.end->send(0, ct::camera_state([&] {
        ct::StateOptions off = s;
        off.gate_port = rig.gate.gate.port();
        return off;
    }()));
    rig.now += 2000000;
    rig.service->on_idle();
    EXPECT_TRUE(rig.service->streamer().streaming());
    EXPECT_EQ(rig.reports().back().stream_enabled, 1);
    ASSERT_TRUE(rig.settle([&] { return rig.service->stabilization_applied(); }));
    // The next camera state, after the restart, stops the stream.
    rig.state(s);
    EXPECT_FALSE(rig.service->streamer().streaming());
    rig.now += 2000000;
    rig.turn();
    EXPECT_EQ(rig.reports().back().stream_enabled, 0);
}

// The vehicle stops the stream while a stabilisation switch is under way, at
// one of the two points where the stream's pipeline is back in the null state
// with no end-of-stream left to come: after the switch's own end-of-stream,
// before the next turn restarts the pipeline; or after the switch was asked
// for, when the record's stop has ended the pipeline before the frame that
// would have stopped it for the switch. The stream stops at once, the switch
// is over, and the next start streams with what the vehicle asks then.
TEST(StreamerService, StreamingOffDuringASwitchLeavesTheStreamFreeToStartAgain) {
    const struct {
        const char* name;
        bool after_the_switch_stop;
        bool stabilization;  // in the record that stops the stream
    } cases[] = {
        {"after the switch's end-of-stream", true, true},
        {"after the switch's end-of-stream, stabilisation off again", true, false},
        {"before the switch's stop", false, true},
        {"before the switch's stop, stabilisation off again", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        cm::Streamer& streamer = rig.service->streamer();
        ct::StateOptions s;
        s.stream = true;
        s.stabilization = true;
        rig.state(s);
        rig.push(17);
        ASSERT_EQ(rig.sink->count_containing("Requested terminating stream pipeline for STAB switch"), 1u);
        ct::StateOptions off = s;
        off.stream = false;
        off.stabilization = c.stabilization;
        if (c.after_the_switch_stop) {
            rig.push(1, false);
            ASSERT_TRUE(streamer.terminating_stream());
            // The bus watch takes the switch's end-of-stream; no turn has
            // restarted the pipeline yet, and the next turn reads the pipe
            // before it would.
            ASSERT_TRUE(ct::pump_context_until([&] { return !streamer.terminating_stream(); }));
            ASSERT_TRUE(streamer.streaming());
            rig.state(off);
        } else {
            rig.state(off);
            ASSERT_TRUE(ct::pump_context_until([&] { return !streamer.terminating_stream(); }));
            // A frame comes before the next turn, with the switch's stop due.
            rig.push(1, false);
        }
        EXPECT_FALSE(streamer.streaming());
        ASSERT_FALSE(streamer.terminating_stream());
        rig.turn();
        EXPECT_FALSE(rig.service->is_active());
        EXPECT_EQ(rig.service->stabilization_applied(), c.stabilization);

        // The new stream numbers its frames from 0 again: a gate of its own
        // counts them.
        video_gate::GateThread next_gate(Rig::gate_options());
        s.stabilization = c.stabilization;
        s.gate_port = next_gate.gate.port();
        rig.send(ct::camera_state(s));
        ASSERT_TRUE(streamer.streaming());
        rig.push(20);
        ASSERT_TRUE(rig.settle([&] { return next_gate.gate.frames_complete() >= 3; }));
        EXPECT_EQ(rig.service->stabilization_applied(), c.stabilization);
        EXPECT_EQ(rig.sink->count_containing("Requested terminating stream pipeline for STAB switch"), 1u)
            << "no switch left over for the new stream";
        EXPECT_FALSE(streamer.terminating_stream());
    }
}

TEST(StreamerService, HalfTheCamerasRateStreamsEverySecondFrame) {
    RigOptions o;
    o.camera = ct::camera("cam", 160, 120, 30, "I420");
    o.stream = {160, 120, 15, "I420"};
    Rig rig(o);
    ct::StateOptions s;
    s.stream = true;
    rig.state(s);
    rig.push(20);
    // Frames 3 to 20 reach the streamer, which pushes every second one.
    ASSERT_TRUE(rig.settle([&] { return rig.to_streamer->count() == 9; }));
    rig.push(2);
    ASSERT_TRUE(rig.settle([&] { return rig.to_streamer->count() == 10; }));
}

// The gimbal camera at 640x480 YUY2, streamed at 320x240 I420 (a stream
// downscale of 2): stabilised frames are the 320x240 window, and the gate
// decodes 320x240 before, during and after.
TEST(StreamerService, StabilisationCropsTheStreamedFrames) {
    RigOptions o;
    o.type = 0;
    o.camera = ct::camera("gimbal", 640, 480, 30, "YUY2");
    o.stream = {320, 240, 30, "I420"};
    Rig rig(o);
    EXPECT_EQ(ct::chain_from(rig.service->streamer().appsrc()),
              ct::prefixed("0-gimbal-", {"stream-src", "stream-input-queue", "stream-videoscale",
                                         "stream-scale-capsfilter", "stream-videoconvert",
                                         "stream-videoconvert-capsfilter", "stream-encoder", "stream-appsink"}));
    ct::StateOptions s;
    s.stream = true;
    rig.state(s);
    rig.push(10);
    ASSERT_TRUE(rig.settle([&] { return rig.gate.gate.frames_complete() >= 3; }));
    const uint64_t before = rig.gate.gate.frames_complete();

    s.stabilization = true;
    rig.state(s);
    rig.push(14);
    ASSERT_TRUE(rig.settle([&] { return !rig.service->streamer().terminating_stream(); }));
    ASSERT_TRUE(rig.settle([&] { return rig.service->stabilization_applied(); }));
    GstCaps* cropped = rig.source_caps();
    int width = 0, height = 0;
    gst_structure_get_int(gst_caps_get_structure(cropped, 0), "width", &width);
    gst_structure_get_int(gst_caps_get_structure(cropped, 0), "height", &height);
    EXPECT_EQ(width, 320);
    EXPECT_EQ(height, 240);
    gst_caps_unref(cropped);
    rig.push(10);
    ASSERT_TRUE(rig.settle([&] { return rig.gate.gate.frames_complete() >= before + 3; }));

    s.stabilization = false;
    rig.state(s);
    rig.push(25);
    ASSERT_TRUE(rig.settle([&] { return !rig.service->stabilization_applied(); }));
    GstCaps* full = rig.source_caps();
    gst_structure_get_int(gst_caps_get_structure(full, 0), "width", &width);
    EXPECT_EQ(width, 640);
    gst_caps_unref(full);

    const video_gate::Summary summary = rig.gate.finish();
    EXPECT_EQ(summary.refused, 0u);
    EXPECT_EQ(summary.codec, "vp8");
    EXPECT_EQ(summary.width, 320);
    EXPECT_EQ(summary.height, 240);
    EXPECT_GE(summary.frames_decoded, 6u);
}

// The service of a camera that cannot stream or record: every state that
// asks for either is refused with the reason (a line a second at most, with
// the count held back), and the vehicle hears once a second, and once more
// at the stop, that the camera neither streams nor records, for the flight
// it named last.
TEST(StreamerService, WithoutItsStreamEveryAskIsRefusedAndReported) {
    auto sink = std::make_shared<orvanta::test::CaptureSink>();
    std::atomic<int64_t> now{7200000000};
    ct::ManagerEnd end;
    cm::UnavailableStreamerService service(std::move(end.service_end), "service", "cam",
                                           "the encoder \"omxvp8enc\" is not installed",
                                           orvanta::test::capture_logger("service", sink), [&] { return now.load(); });
    const auto reports = [&] {
        end.poll();
        std::vector<orvanta::msgs::vorlan::camera_state> out;
        for (const auto& up : end.received) {
            orvanta::msgs::vorlan::camera_state s;
            EXPECT_EQ(up.protocol, 6);
            EXPECT_TRUE(up.bytes.size() == 38 && s.read_payload(up.bytes.data() + 5, 33));
            out.push_back(s);
        }
        return out;
    };
    const std::string refusal = "Camera cam cannot stream or record: the encoder \"omxvp8enc\" is not installed";
    ct::StateOptions s;
    s.flight = 9;
    s.stream = true;
    s.write = true;
    for (int i = 0; i < 6; ++i) {
        end.send(0, ct::camera_state(s));
        service.turn(0);
    }
    EXPECT_EQ(sink->count_containing(refusal), 1u);
    ASSERT_EQ(reports().size(), 1u);
    EXPECT_EQ(reports().back().flight_id, 9u);
    EXPECT_EQ(reports().back().stream_enabled, 0);
    EXPECT_EQ(reports().back().write_enabled, 0);
    EXPECT_FALSE(service.is_active());

    now += 1100000;
    s.flight = 10;
    end.send(0, ct::camera_state(s));
    service.turn(0);
    EXPECT_TRUE(sink->has(level_enum::err, refusal + " (5 similar lines not printed)"));
    ASSERT_EQ(reports().size(), 2u);
    EXPECT_EQ(reports().back().flight_id, 10u);
    // Neither asked: nothing to refuse.
    now += 1100000;
    s.stream = false;
    s.write = false;
    end.send(0, ct::camera_state(s));
    service.turn(0);
    EXPECT_EQ(sink->count_containing(refusal), 2u);
    EXPECT_EQ(reports().size(), 3u);

    service.running = false;
    service.run();
    EXPECT_EQ(reports().size(), 4u) << "a last report at the stop";
}

// What the encoder's side of the stream sees: every buffer that leaves the
// input queue (and goes on to the scaler and the encoder) against the caps it
// travels under. A buffer of the other size would be read past its end.
class CapsWatch {
public:
    explicit CapsWatch(GstElement* queue) {
        GstPad* pad = gst_element_get_static_pad(queue, "src");
        gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, check_static, this, nullptr);
        gst_object_unref(pad);
    }
    int buffers() const { return _buffers.load(); }
    int mismatched() const { return _mismatched.load(); }

private:
    static GstPadProbeReturn check_static(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
        auto* self = static_cast<CapsWatch*>(data);
        GstCaps* caps = gst_pad_get_current_caps(pad);
        GstVideoInfo video;
        const bool known = caps != nullptr && gst_video_info_from_caps(&video, caps);
        if (caps != nullptr) {
            gst_caps_unref(caps);
        }
        self->_buffers.fetch_add(1);
        if (!known || gst_buffer_get_size(GST_PAD_PROBE_INFO_BUFFER(info)) != GST_VIDEO_INFO_SIZE(&video)) {
            self->_mismatched.fetch_add(1);
        }
        return GST_PAD_PROBE_OK;
    }
    std::atomic<int> _buffers{0};
    std::atomic<int> _mismatched{0};
};

// The gimbal camera as the program runs it: its frames come on a thread of
// their own, the service runs its loop on another, and the vehicle flips
// stabilisation at random moments, often in the middle of a restart.
// Hundreds of switches and dozens of restarts on the real encoder:
// the stream's encoder never gets a buffer of a size it is not set up for,
// nothing is pushed into a pipeline that is being torn down, the stream goes
// on with the last state asked for, and the recording made all along reads
// whole.
TEST(StreamerService, HundredsOfStabilisationSwitchesAtRandomMoments) {
    constexpr int kFlips = 200;
    constexpr size_t kRestarts = 50;
    RigOptions o;
    o.type = 0;
    o.camera = ct::camera("gimbal", 160, 120, 30, "I420");
    o.stream = {160, 120, 30, "I420"};
    Rig rig(o);
    ASSERT_NE(rig.service->stabilizer(), nullptr);
    GstElement* queue = gst_bin_get_by_name(GST_BIN(rig.service->streamer().pipeline()), "0-gimbal-stream-input-queue");
    ASSERT_NE(queue, nullptr);
    CapsWatch watch(queue);
    gst_object_unref(queue);

    const std::random_device::result_type seed = std::random_device{}();
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    std::mt19937 random(seed);

    // The service's loop, as its task runs it.
    std::thread service_thread([&] { rig.service->run(); });
    // A fast source: a frame every millisecond, so that a switch takes a few
    // dozen ms.
    std::atomic<bool> source_on{true};
    std::thread source_thread([&] {
        for (int n = 0; source_on.load(); ++n) {
            GstBuffer* frame = ct::raw_frame("I420", 160, 120, n);
            rig.service->push_frame(0, frame);
            gst_buffer_unref(frame);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    const auto stop_threads = [&] {
        source_on = false;
        source_thread.join();
        rig.service->running = false;
        service_thread.join();
    };

    ct::StateOptions s;
    s.stream = true;
    s.write = true;
    s.gate_port = rig.gate.gate.port();
    rig.end->send(0, ct::camera_state(s));
    // Flips 1 to 60 ms apart: many land while a switch is under way.
    std::uniform_int_distribution<int> pause_ms(1, 60);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    int flips = 0;
    while ((flips < kFlips || rig.sink->count_containing("Setup new STAB resolution") < kRestarts) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms(random)));
        s.stabilization = !s.stabilization;
        rig.end->send(0, ct::camera_state(s));
        ++flips;
    }
    const size_t restarts = rig.sink->count_containing("Setup new STAB resolution");
    // The last state holds: the stream runs with it and goes on.
    const bool settled = ct::wait_until([&] {
        return rig.service->stabilization_applied() == s.stabilization && !rig.service->streamer().terminating_stream();
    });
    const uint64_t complete = rig.gate.gate.frames_complete();
    const bool goes_on = ct::wait_until([&] { return rig.gate.gate.frames_complete() >= complete + 10; });
    s.stream = false;
    s.write = false;
    rig.end->send(0, ct::camera_state(s));
    const bool recorded =
        ct::wait_until([&] { return !rig.service->writer().is_writing() && !rig.service->writer().is_stopping(); });
    const std::string file = rig.service->writer().current_file();
    stop_threads();

    EXPECT_GE(restarts, kRestarts) << flips << " flips";
    // The restart's stop is repeated while its end-of-stream travels, said
    // once a second at most.
    EXPECT_LE(rig.sink->count_containing("Forced pipeline termination for STAB switch"), restarts);
    EXPECT_TRUE(settled);
    EXPECT_TRUE(goes_on);
    EXPECT_GT(watch.buffers(), 0);
    EXPECT_EQ(watch.mismatched(), 0) << "of " << watch.buffers() << " buffers";
    EXPECT_EQ(rig.sink->count_containing("Failed to push buffer into appsrc"), 0u);
    EXPECT_EQ(rig.sink->count_containing("Error"), 0u);
    ASSERT_TRUE(recorded);
    const ct::WebmReading read = ct::read_webm(file);
    EXPECT_TRUE(read.whole) << read.said;
    EXPECT_GT(read.frames, 0) << read.said;
    EXPECT_TRUE(ct::strictly_rising(ct::packet_times(file).dts));
    const video_gate::Summary summary = rig.gate.finish();
    EXPECT_EQ(summary.refused, 0u);
    EXPECT_EQ(summary.inconsistent, 0u) << summary.first_inconsistency;
    EXPECT_EQ(summary.width, 160);
    EXPECT_EQ(summary.height, 120);
}

// A camera's frames as a busy machine hands them over, in real time: a 30
// frames/s camera whose frames come in bursts, 2 to 8 ms apart, while the
// service streams and records. The recording reads without a warning and its
// times rise.
TEST(StreamerService, SweepBurstyFramesRecordedInRealTime) {
    const orvanta::test::Sweep sweep("bursty frames recorded in real time", 1, 10);
    for (int index = 0; index < sweep.cases(); ++index) {
        SCOPED_TRACE(sweep.describe(index));
        std::mt19937_64 rng = sweep.rng(index);
        Rig rig;
        std::thread service_thread([&] { rig.service->run(); });
        ct::StateOptions s;
        s.stream = true;
        s.write = true;
        s.gate_port = rig.gate.gate.port();
        rig.end->send(0, ct::camera_state(s));
        ASSERT_TRUE(ct::wait_until([&] { return rig.service->writer().is_writing(); }));
        const std::string file = rig.service->writer().current_file();
        int pushed = 0;
        for (int burst = 0; burst < 20; ++burst) {
            const int frames = static_cast<int>(orvanta::test::draw(rng, 1, 5));
            const int64_t gap_us = orvanta::test::draw(rng, 2000, 8000);
            for (int k = 0; k < frames; ++k) {
                GstBuffer* frame = ct::raw_frame("I420", 160, 120, pushed++);
                rig.service->push_frame(0, frame);
                gst_buffer_unref(frame);
                std::this_thread::sleep_for(std::chrono::microseconds(k + 1 < frames ? gap_us : 0));
            }
            // The camera's own pace over the burst: 30 frames a second.
            std::this_thread::sleep_for(std::chrono::microseconds(frames * 33333 - (frames - 1) * gap_us));
        }
        s.stream = false;
        s.write = false;
        rig.end->send(0, ct::camera_state(s));
        const bool recorded = ct::wait_until(
            [&] { return !rig.service->writer().is_writing() && !rig.service->writer().is_stopping(); });
        rig.service->running = false;
        service_thread.join();
        ASSERT_TRUE(recorded);
        const ct::WebmReading read = ct::read_webm(file);
        EXPECT_TRUE(read.at_its_rate) << read.said;
        EXPECT_GT(read.frames, 0) << read.said;
        const ct::PacketTimes times = ct::packet_times(file);
        EXPECT_TRUE(ct::strictly_rising(times.pts));
        EXPECT_TRUE(ct::strictly_rising(times.dts));
    }
}

// The size of the frames the encoder takes now.
std::pair<int, int> encoder_input_size(cm::StreamerService& service, const std::string& prefix) {
    GstElement* encoder =
        gst_bin_get_by_name(GST_BIN(service.streamer().pipeline()), (prefix + "stream-encoder").c_str());
    GstPad* pad = gst_element_get_static_pad(encoder, "sink");
    GstCaps* caps = gst_pad_get_current_caps(pad);
    std::pair<int, int> size{0, 0};
    if (caps != nullptr) {
        gst_structure_get_int(gst_caps_get_structure(caps, 0), "width", &size.first);
        gst_structure_get_int(gst_caps_get_structure(caps, 0), "height", &size.second);
        gst_caps_unref(caps);
    }
    gst_object_unref(pad);
    gst_object_unref(encoder);
    return size;
}

// The gimbal camera's formats at every downscale: the stabilised window
// reaches the encoder at the stream's size, the stream goes on while
// stabilisation is on and after it is off again, and nothing fails.
TEST(StreamerService, StabilisationAtEveryDownscaleAndFormat) {
    const struct {
        const char* format;
        int downscale;
    } cases[] = {{"YUY2", 1}, {"YUY2", 2}, {"I420", 1}, {"I420", 2}, {"NV12", 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.format << " downscale " << c.downscale);
        RigOptions o;
        o.type = 0;
        o.camera = ct::camera("gimbal", 320, 240, 30, c.format);
        const int width = 320 / c.downscale;
        const int height = 240 / c.downscale;
        o.stream = {static_cast<uint16_t>(width), static_cast<uint16_t>(height), 30, "I420"};
        Rig rig(o);
        ASSERT_NE(rig.service->stabilizer(), nullptr);
        // One raw frame a turn until `done`.
        const auto feed_until = [&](const std::function<bool()>& done) {
            return ct::wait_until(
                [&] {
                    rig.push(1);
                    return done();
                },
                std::chrono::seconds(60));
        };
        ct::StateOptions s;
        s.stream = true;
        rig.state(s);
        ASSERT_TRUE(feed_until([&] { return rig.gate.gate.frames_complete() >= 3; }));

        s.stabilization = true;
        rig.state(s);
        ASSERT_TRUE(feed_until([&] {
            return rig.service->stabilization_applied() && !rig.service->streamer().terminating_stream();
        }));
        const int streamed = rig.to_streamer->count();
        const uint64_t complete = rig.gate.gate.frames_complete();
        ASSERT_TRUE(feed_until([&] {
            return rig.gate.gate.frames_complete() >= complete + 5;
        }));
        // The stabilised windows went on to the encoder at the stream size.
        EXPECT_GE(rig.to_streamer->count(), streamed + 5);
        EXPECT_EQ(encoder_input_size(*rig.service, "0-gimbal-"), std::make_pair(width, height));

        s.stabilization = false;
        rig.state(s);
        ASSERT_TRUE(feed_until([&] {
            return !rig.service->stabilization_applied() && !rig.service->streamer().terminating_stream();
        }));
        const uint64_t after = rig.gate.gate.frames_complete();
        ASSERT_TRUE(feed_until([&] {
            return rig.gate.gate.frames_complete() >= after + 3;
        }));
        EXPECT_TRUE(rig.service->streamer().streaming());
        EXPECT_EQ(rig.sink->count_containing("Error"), 0u);
        const video_gate::Summary summary = rig.gate.finish();
        EXPECT_EQ(summary.width, width);
        EXPECT_EQ(summary.height, height);
        EXPECT_EQ(summary.refused, 0u);
        EXPECT_EQ(summary.inconsistent, 0u) << summary.first_inconsistency;
    }
}

std::atomic<int64_t> g_writer_clock{9000000000};
int64_t writer_clock() { return g_writer_clock.load(); }

// A camera described at 15 frames a second whose source delivers 30: the
// recording declares the described rate and holds every frame, in order,
// each within FrameTimeline::AHEAD_TICKS frame periods of its arrival; the
// frames that find no tick of their own are said. (A reader that times the
// frames by the declared rate finds two on some ticks, as the description is
// wrong: the file is removed before the fixture's reading.)
TEST(StreamerService, ARecordingOfASourceFasterThanItsDescriptionKeepsEveryFrame) {
    RigOptions o;
    o.camera = ct::camera("cam", 160, 120, 15, "I420");
    o.stream = {160, 120, 7, "I420"};
    Rig rig(o);
    orvanta::set_time_source(writer_clock);
    struct RealTime {
        ~RealTime() { orvanta::set_time_source(nullptr); }
    } real_time;
    ct::StateOptions s;
    s.write = true;
    rig.state(s);
    ASSERT_TRUE(rig.service->writer().is_writing());
    const std::string file = rig.service->writer().current_file();
    GstElement* converter =
        gst_bin_get_by_name(GST_BIN(rig.service->writer().pipeline()), "2-cam-storage-to-encoder-converter");
    ASSERT_NE(converter, nullptr);
    ct::BufferCounter to_encoder(converter);
    gst_object_unref(converter);
    constexpr int kFrames = 60;
    for (int i = 0; i < kFrames; ++i) {
        g_writer_clock += 33333;
        rig.push(1);
        // Each frame reaches the encoder before the next comes, so that the
        // leaky queue in front of it never drops one.
        ASSERT_TRUE(ct::wait_until(
            [&] {
                rig.turn();
                return to_encoder.count() == i + 1;
            },
            std::chrono::seconds(30)));
    }
    s.write = false;
    rig.state(s);
    ASSERT_TRUE(rig.settle([&] { return !rig.service->writer().is_stopping(); }));

    const ct::PacketTimes times = ct::packet_times(file);
    ASSERT_EQ(times.pts.size(), static_cast<size_t>(kFrames));
    EXPECT_TRUE(ct::strictly_rising(times.pts));
    for (size_t i = 0; i < times.pts.size(); ++i) {
        const double arrival = static_cast<double>(i + 1) * 0.033333;
        EXPECT_NEAR(times.pts[i], arrival, cm::FrameTimeline::AHEAD_TICKS / 15.0 + 0.002) << i;
    }
    const ct::WebmReading read = ct::read_webm(file);
    EXPECT_EQ(read.rate, "15/1") << read.said;
    EXPECT_EQ(read.frames, kFrames) << read.said;
    EXPECT_GT(rig.sink->count_containing("Frames come faster than the camera's rate"), 0u);
    std::filesystem::remove(file);
}

// A camera launched again streams through a new service from the same
// factory: a gate that runs through the relaunch sees the control sequence
// go on rising, and counts the new stream as a session of its own.
TEST(StreamerService, TheControlSequenceGoesOnAcrossALaunchAgain) {
    Rig rig;
    ct::StateOptions s;
    s.stream = true;
    rig.state(s);
    rig.push(12);
    ASSERT_TRUE(rig.settle([&] { return rig.gate.gate.frames_complete() >= 3; }));
    const uint64_t before = rig.gate.gate.frames_complete();
    rig.relaunch();
    rig.state(s);
    rig.push(12);
    ASSERT_TRUE(rig.settle([&] { return rig.gate.gate.frames_complete() >= before + 3; }));
    const video_gate::Summary summary = rig.gate.finish();
    EXPECT_TRUE(summary.control_counter_rose);
    EXPECT_EQ(summary.sessions, 2u);
    EXPECT_EQ(summary.duplicates, 0u);
    EXPECT_EQ(summary.refused, 0u);
}

TEST(StreamerService, TheGateSeesTheEncodersVideoFormat) {
    ct::register_stand_ins({"omxvp9enc"});
    const struct {
        const char* encoder;
        const char* codec;
    } cases[] = {{"vp8enc", "vp8"}, {"omxvp9enc", "vp9"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.encoder);
        RigOptions o;
        o.encoder = c.encoder;
        Rig rig(o);
        ct::StateOptions s;
        s.stream = true;
        rig.state(s);
        rig.push(12);
        ASSERT_TRUE(rig.settle([&] { return rig.gate.gate.frames_complete() >= 3; }));
        const video_gate::Summary summary = rig.gate.finish();
        EXPECT_EQ(summary.codec, c.codec);
        EXPECT_GE(summary.frames_decoded, 3u);
        EXPECT_EQ(summary.refused, 0u);
    }
}

}  // namespace
