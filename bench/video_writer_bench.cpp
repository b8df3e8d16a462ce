// 640x480 I420 frames of a 30-a-second camera through the recording writer
// (VideoWriter::push_frame: a buffer sharing the frame's memory, its place on
// the timeline, push-buffer into the appsrc) against a bare loop that makes
// the same buffer, stamps it with its arrival and pushes it into the same
// pipeline. Both count the CPU time of the whole process: the appsrc hands
// the frames to a fakesink on its own thread, where the recording's queue
// and encoder would take them.

#include <array>
#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <gst/gst.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include "orvanta/camera_manager/gst_helpers/gst_helpers.h"
#include "orvanta/camera_manager/video_writer/video_writer.h"
#include "orvanta/tasks/tasks.h"

namespace {

namespace cm = orvanta::camera_manager;

constexpr int kWidth = 640;
constexpr int kHeight = 480;
constexpr gsize kFrameBytes = kWidth * kHeight * 3 / 2;
constexpr int64_t kFrameUs = 33333;

std::atomic<int64_t> g_now{1000000};
int64_t fake_now() { return g_now.load(std::memory_order_relaxed); }

// appsrc ! fakesink, and a filesink beside them for the writer's file,
// which gets nothing. The appsrc holds a few frames and makes the pusher
// wait for room: every frame reaches the sink (the encoder's place), at the
// pace the machine takes them.
struct Pipeline {
    Pipeline() {
        gst_init(nullptr, nullptr);
        pipeline = gst_pipeline_new("bench-writer");
        appsrc = gst_element_factory_make("appsrc", "bench-appsrc");
        GstElement* sink = gst_element_factory_make("fakesink", "bench-sink");
        filesink = gst_element_factory_make("filesink", "bench-filesink");
        GstCaps* caps = cm::gst::create_caps(kWidth, kHeight, 30, "I420", "video/x-raw");
        g_object_set(appsrc, "is-live", TRUE, "format", GST_FORMAT_TIME, "caps", caps, "block", TRUE, "max-buffers",
                     static_cast<guint64>(4), nullptr);
        gst_caps_unref(caps);
        g_object_set(sink, "sync", FALSE, nullptr);
        g_object_set(filesink, "async", FALSE, nullptr);
        gst_bin_add_many(GST_BIN(pipeline), appsrc, sink, filesink, nullptr);
        gst_element_link(appsrc, sink);
        elements = {appsrc, sink, filesink};
    }
    GstElement* pipeline;
    GstElement* appsrc;
    GstElement* filesink;
    std::vector<GstElement*> elements;
};

// The camera's frames, each in a buffer of its own as a source hands them
// over, taken in turn: each is long through the pipeline when it comes again.
class CameraFrames {
public:
    CameraFrames() {
        for (GstBuffer*& frame : _frames) {
            frame = gst_buffer_new_allocate(nullptr, kFrameBytes, nullptr);
            gst_buffer_memset(frame, 0, 0x80, kFrameBytes);
        }
    }
    ~CameraFrames() {
        for (GstBuffer* frame : _frames) {
            gst_buffer_unref(frame);
        }
    }
    CameraFrames(const CameraFrames&) = delete;
    CameraFrames& operator=(const CameraFrames&) = delete;
    GstBuffer* next() { return _frames[_next++ % _frames.size()]; }

private:
    std::array<GstBuffer*, 256> _frames{};
    size_t _next = 0;
};

void BM_WriterPushFrame(benchmark::State& state) {
    orvanta::set_time_source(fake_now);
    const std::string root = (std::filesystem::temp_directory_path() / "video_writer_bench").string();
    std::filesystem::remove_all(root);
    Pipeline p;
    auto logger = std::make_shared<spdlog::logger>("bench", std::make_shared<spdlog::sinks::null_sink_mt>());
    cm::VideoWriter writer(p.pipeline, p.appsrc, p.filesink, std::move(p.elements), root, std::move(logger), 2, true);
    writer.set_writing(true, 0x2A, 1);
    CameraFrames frames;
    for (auto _ : state) {
        writer.push_frame(frames.next());
        g_now += kFrameUs;
    }
    (void)writer.finish(100000);  // the unlinked filesink never ends its stream
    orvanta::set_time_source(nullptr);
    std::filesystem::remove_all(root);
    state.SetItemsProcessed(state.iterations());
}

void BM_BareAppsrcPush(benchmark::State& state) {
    Pipeline p;
    g_object_set(p.filesink, "location", "/dev/null", nullptr);
    gst_element_set_state(p.pipeline, GST_STATE_PLAYING);
    CameraFrames frames;
    guint64 offset = 0;
    GstClockTime pts = 0;
    for (auto _ : state) {
        GstBuffer* pushed = gst_buffer_copy_region(
            frames.next(), static_cast<GstBufferCopyFlags>(GST_BUFFER_COPY_FLAGS | GST_BUFFER_COPY_MEMORY), 0,
            static_cast<gsize>(-1));
        GST_BUFFER_PTS(pushed) = pts;
        GST_BUFFER_DURATION(pushed) = kFrameUs * 1000;
        GST_BUFFER_OFFSET(pushed) = offset++;
        pts += kFrameUs * 1000;
        GstFlowReturn result = GST_FLOW_OK;
        g_signal_emit_by_name(p.appsrc, "push-buffer", pushed, &result);
        gst_buffer_unref(pushed);
    }
    gst_element_set_state(p.pipeline, GST_STATE_NULL);
    gst_object_unref(p.pipeline);
    state.SetItemsProcessed(state.iterations());
}

// The timeline's share of a frame: a steady camera at 30 a second whose
// frames come up to 3 ms late.
void BM_FrameTimelinePlace(benchmark::State& state) {
    cm::FrameTimeline timeline(30, 1);
    int64_t made = 0;
    uint32_t jitter = 12345;
    for (auto _ : state) {
        jitter = jitter * 1103515245u + 12345u;
        made += kFrameUs * 1000;
        benchmark::DoNotOptimize(timeline.place(made + (jitter >> 8) % 3000000));
    }
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_FrameTimelinePlace);
BENCHMARK(BM_WriterPushFrame)->MeasureProcessCPUTime();
BENCHMARK(BM_BareAppsrcPush)->MeasureProcessCPUTime();
