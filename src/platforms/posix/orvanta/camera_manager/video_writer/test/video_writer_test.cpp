#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <numeric>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gst/gst.h>
#include <gtest/gtest.h>

#include "camera_test_support.h"
#include "orvanta/c_callbacks/c_callbacks.h"
#include "orvanta/camera_manager/gst_helpers/gst_helpers.h"
#include "orvanta/camera_manager/video_writer/video_writer.h"
#include "orvanta/camera_manager/video_writer/webm_file.h"
#include "orvanta/image/test/test_files.h"
#include "orvanta/resources/resources.h"
#include "orvanta/tasks/tasks.h"
#include "support/file_size_limit.h"
#include "support/sweep.h"
#include "webm_reading.h"

namespace {

namespace cm = orvanta::camera_manager;
namespace ct = orvanta::camera_test;
using orvanta::image::test::TempDir;
using spdlog::level::level_enum;

// The writer's clock: stepped by the tests, never waited for.
std::atomic<int64_t> g_now{5000000000};
int64_t fake_now() { return g_now.load(); }
constexpr int64_t FRAME_US = 33333;

// What went into the recording pipeline.
struct Pushed {
    uint64_t offset;
    GstClockTime pts;
    GstMemory* memory;
};

// A recording pipeline as the streamer factory builds it, a writer over it,
// and probes that see what the appsrc lets out and what reaches the encoder.
class Rig {
public:
    // Records under `root` (else a directory of its own).
    explicit Rig(uint8_t camera_type = 2, bool record_without_flight = false, bool drop_end_of_stream = false,
                 const std::string& root = "")
        : sink(std::make_shared<orvanta::test::CaptureSink>()), _drop_end_of_stream(drop_end_of_stream) {
        pipeline = gst_pipeline_new("writer");
        appsrc = gst_element_factory_make("appsrc", "storage-appsrc");
        g_object_set(appsrc, "is-live", TRUE, "format", GST_FORMAT_TIME, nullptr);
        // The camera's own rate, as the factory declares it.
        set_rate(30);
        queue = gst_element_factory_make("queue", "storage-input-queue");
        bound_queue();
        GstElement* convert = gst_element_factory_make("videoconvert", "storage-to-encoder-converter");
        GstElement* encoder = gst_element_factory_make("vp8enc", "writer-encoder");
        GstElement* mux = gst_element_factory_make("webmmux", "storage-webmmux");
        filesink = gst_element_factory_make("filesink", "storage-filesink");
        g_object_set(filesink, "buffer-mode", 2, "async", FALSE, nullptr);
        std::vector<GstElement*> elements{appsrc, queue, convert, encoder, mux, filesink};
        EXPECT_TRUE(cm::gst::link_pipeline(pipeline, elements).success);
        add_probe(appsrc, "src", GST_PAD_PROBE_TYPE_BUFFER, &Rig::appsrc_probe);
        add_probe(queue, "src", GST_PAD_PROBE_TYPE_BUFFER, &Rig::encoder_probe);
        if (drop_end_of_stream) {
            add_probe(filesink, "sink", GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, &Rig::drop_eos_probe);
        }
        orvanta::set_time_source(fake_now);
        writer = std::make_unique<cm::VideoWriter>(pipeline, appsrc, filesink, std::move(elements),
                                                   root.empty() ? dir.path() : root,
                                                   orvanta::test::capture_logger("writer", sink), camera_type,
                                                   record_without_flight);
    }
    ~Rig() {
        // Every recording ends as the program's stop ends it (unless the
        // test stopped its pipeline under the writer), and then reads whole.
        if (writer->is_writing() || writer->is_stopping()) {
            GstState state = GST_STATE_VOID_PENDING;
            gst_element_get_state(pipeline, &state, nullptr, 0);
            if (state != GST_STATE_NULL) {
                (void)writer->finish(_drop_end_of_stream ? 300000 : 10000000);
            }
        }
        writer.reset();
        orvanta::set_time_source(nullptr);
        ct::expect_recordings_read_whole(dir.path());
    }

    // The frame rate the recording declares (0: none), for the recordings
    // started from now on.
    void set_rate(int rate) {
        GstCaps* caps = cm::gst::create_caps(320, 240, rate, "I420", "video/x-raw");
        g_object_set(appsrc, "caps", caps, nullptr);
        gst_caps_unref(caps);
        bound_queue();
    }
    // The input queue's bounds, as the factory sets them for the caps.
    void bound_queue() {
        if (queue == nullptr) {
            return;
        }
        GstCaps* caps = nullptr;
        g_object_get(appsrc, "caps", &caps, nullptr);
        cm::VideoWriter::bound_input_queue(queue, caps);
        if (caps != nullptr) {
            gst_caps_unref(caps);
        }
    }

    // Pushes n frames of 320x240 I420, one frame period apart on the
    // writer's clock; `pause_ms` lets the encoder keep up.
    void push(int n, int pause_ms = 0) {
        for (int i = 0; i < n; ++i) {
            GstBuffer* frame = gst_buffer_new_allocate(nullptr, 320 * 240 * 3 / 2, nullptr);
            gst_buffer_memset(frame, 0, static_cast<uint8_t>(16 + i * 7), 320 * 240 * 3 / 2);
            writer->push_frame(frame);
            gst_buffer_unref(frame);
            g_now += FRAME_US;
            if (pause_ms > 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
            }
        }
    }
    // Frames one after another at the source's pace, each `step_us` after
    // the last on the writer's clock: each goes in once the one before has
    // reached the encoder, so that the recording's leaky queue never drops
    // one, however slowly the machine encodes.
    void push_paced(const std::vector<int64_t>& steps_us) {
        for (const int64_t step : steps_us) {
            const int before = to_encoder.load();
            g_now += step;
            GstBuffer* frame = gst_buffer_new_allocate(nullptr, 320 * 240 * 3 / 2, nullptr);
            gst_buffer_memset(frame, 0, static_cast<uint8_t>(16 + before * 7), 320 * 240 * 3 / 2);
            GST_BUFFER_DURATION(frame) = source_period;
            writer->push_frame(frame);
            gst_buffer_unref(frame);
            EXPECT_TRUE(ct::wait_until([&] { return to_encoder.load() > before; })) << "frame " << before;
        }
    }
    void push_paced(int n) { push_paced(std::vector<int64_t>(static_cast<size_t>(n), FRAME_US)); }
    bool ended() {
        return ct::pump_context_until([&] { return !writer->is_stopping(); });
    }
    std::vector<Pushed> pushed() {
        std::lock_guard<std::mutex> lock(_mutex);
        return _pushed;
    }
    std::vector<std::string> files() {
        std::vector<std::string> out;
        std::error_code ec;
        for (auto it = std::filesystem::recursive_directory_iterator(dir.path(), ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
            if (it->is_regular_file() && it->path().extension() == ".webm") {
                out.push_back(it->path().string());
            }
        }
        std::sort(out.begin(), out.end());
        return out;
    }

    TempDir dir;
    std::shared_ptr<orvanta::test::CaptureSink> sink;
    GstElement* pipeline;
    GstElement* appsrc;
    GstElement* queue = nullptr;
    GstElement* filesink;
    std::unique_ptr<cm::VideoWriter> writer;
    std::atomic<int> to_encoder{0};
    // The frame period push_paced's frames carry from their source.
    GstClockTime source_period = GST_CLOCK_TIME_NONE;

private:
    using Probe = GstPadProbeReturn (*)(GstPad*, GstPadProbeInfo*, gpointer);
    void add_probe(GstElement* element, const char* pad_name, GstPadProbeType type, Probe probe) {
        GstPad* pad = gst_element_get_static_pad(element, pad_name);
        gst_pad_add_probe(pad, type, probe, this, nullptr);
        gst_object_unref(pad);
    }
    static GstPadProbeReturn appsrc_probe(GstPad*, GstPadProbeInfo* info, gpointer data) {
        auto* rig = static_cast<Rig*>(data);
        GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
        std::lock_guard<std::mutex> lock(rig->_mutex);
        rig->_pushed.push_back({GST_BUFFER_OFFSET(buffer), GST_BUFFER_PTS(buffer), gst_buffer_peek_memory(buffer, 0)});
        return GST_PAD_PROBE_OK;
    }
    static GstPadProbeReturn encoder_probe(GstPad*, GstPadProbeInfo* info, gpointer data) {
        auto* rig = static_cast<Rig*>(data);
        rig->to_encoder.fetch_add(1);
        std::lock_guard<std::mutex> lock(rig->_mutex);
        rig->_encoded_pts.push_back(GST_BUFFER_PTS(GST_PAD_PROBE_INFO_BUFFER(info)));
        return GST_PAD_PROBE_OK;
    }
    static GstPadProbeReturn drop_eos_probe(GstPad*, GstPadProbeInfo* info, gpointer) {
        GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
        return GST_EVENT_TYPE(event) == GST_EVENT_EOS ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
    }

    bool _drop_end_of_stream;
    std::mutex _mutex;
    std::vector<Pushed> _pushed;
    std::vector<GstClockTime> _encoded_pts;

public:
    // Presentation times of the frames that reached the encoder.
    std::vector<GstClockTime> encoded_pts() {
        std::lock_guard<std::mutex> lock(_mutex);
        return _encoded_pts;
    }
};

std::string field(const std::string& text, const std::string& key) {
    std::smatch m;
    if (std::regex_search(text, m, std::regex(key + R"(\s*[:=]\s*([^\n]+))"))) {
        return m[1];
    }
    return "";
}

// "H:MM:SS.nnnnnnnnn" in seconds.
double clock_seconds(const std::string& text) {
    int h = 0, m = 0;
    double s = 0;
    if (sscanf(text.c_str(), "%d:%d:%lf", &h, &m, &s) != 3) {
        return -1;
    }
    return h * 3600 + m * 60 + s;
}

TEST(VideoWriter, ARecordingIsACompleteWebmFile) {
    orvanta::test::LogCapture log;
    Rig rig;
    rig.writer->set_writing(true, 0x2A, 42);
    ASSERT_TRUE(rig.writer->is_writing());
    const std::string file = rig.writer->current_file();
    EXPECT_TRUE(std::regex_match(file, std::regex(rig.dir.path() + R"(/0000002A/42/video/2/\d{8}_\d{6}\.webm)")))
        << file;
    EXPECT_TRUE(log.sink->has(level_enum::info, "Video file: " + file));
    rig.push(30, 5);
    rig.writer->set_writing(false, 0x2A, 42);
    EXPECT_TRUE(rig.writer->is_stopping());
    ASSERT_TRUE(rig.ended());
    EXPECT_TRUE(rig.sink->has(level_enum::info, "Terminated writing pipeline"));
    EXPECT_FALSE(rig.writer->is_writing());

    const auto discovered = orvanta::test::run_capture({"gst-discoverer-1.0", file});
    ASSERT_EQ(discovered.status, 0) << discovered.out;
    EXPECT_NE(discovered.out.find("container #0: WebM"), std::string::npos) << discovered.out;
    EXPECT_NE(discovered.out.find("video #1: VP8"), std::string::npos) << discovered.out;
    EXPECT_EQ(field(discovered.out, "Width"), "320");
    EXPECT_EQ(field(discovered.out, "Height"), "240");
    // The camera's own rate.
    EXPECT_EQ(field(discovered.out, "Frame rate"), "30/1");
    const auto pushed = rig.pushed();
    ASSERT_EQ(pushed.size(), 30u);
    // The file spans the frames that reached the encoder (the leaky queue
    // may drop the first ones while the encoder starts), within one frame.
    const auto encoded = rig.encoded_pts();
    ASSERT_FALSE(encoded.empty());
    EXPECT_EQ(encoded.back(), pushed.back().pts) << "the last frame pushed is in the file";
    const double span = static_cast<double>(encoded.back() - encoded.front()) / 1e9;
    // WebM time stamps are whole milliseconds.
    EXPECT_NEAR(clock_seconds(field(discovered.out, "Duration")), span, FRAME_US / 1e6 + 1e-3) << discovered.out;

    const auto probed = orvanta::test::run_capture({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                                         "-show_entries", "stream=nb_read_frames", "-of", "default=nw=1", file});
    ASSERT_EQ(probed.status, 0);
    // Frames the leaky queue dropped never reached the encoder.
    EXPECT_EQ(field(probed.out, "nb_read_frames"), std::to_string(rig.to_encoder.load()));
    EXPECT_GT(rig.to_encoder.load(), 0);
}

TEST(VideoWriter, States) {
    Rig rig(2, false);
    // Before any start nothing is recorded and nothing logged.
    rig.push(2);
    rig.writer->set_writing(true, 0x2A, 0);
    EXPECT_FALSE(rig.writer->is_writing()) << "flight 0 without record-without-flight";
    EXPECT_TRUE(rig.sink->lines().empty());

    rig.writer->set_writing(true, 0x2A, 7);
    ASSERT_TRUE(rig.writer->is_writing());
    const std::string first = rig.writer->current_file();
    rig.writer->set_writing(true, 0x2A, 7);
    EXPECT_EQ(rig.writer->current_file(), first);
    EXPECT_TRUE(rig.writer->is_writing());
    rig.push(3, 5);

    // A new flight ends the file; while stopping, frames record nothing, and
    // what the last call asks is done once the file is complete: here,
    // nothing.
    rig.writer->set_writing(true, 0x2A, 8);
    EXPECT_FALSE(rig.writer->is_writing());
    ASSERT_TRUE(rig.writer->is_stopping());
    rig.writer->set_writing(true, 0x2A, 8);
    rig.writer->set_writing(false, 0x2A, 8);
    rig.push(2);
    EXPECT_FALSE(rig.writer->is_writing());
    ASSERT_TRUE(rig.ended());
    EXPECT_FALSE(rig.writer->is_writing());
    // Only the three frames of the recording went in.
    EXPECT_EQ(rig.pushed().size(), 3u);

    // The next call starts the new flight's file.
    rig.writer->set_writing(true, 0x2A, 8);
    ASSERT_TRUE(rig.writer->is_writing());
    EXPECT_NE(rig.writer->current_file().find("/0000002A/8/video/2/"), std::string::npos);
    EXPECT_NE(first.find("/0000002A/7/video/2/"), std::string::npos);

    // With record-without-flight set, flight 0 records under flight 0.
    Rig anyway(1, true);
    anyway.writer->set_writing(true, 0x2A, 0);
    ASSERT_TRUE(anyway.writer->is_writing());
    EXPECT_NE(anyway.writer->current_file().find("/0000002A/0/video/1/"), std::string::npos);
}

// A vehicle that sends its camera state only when it changes asks once: a
// recording asked while the last one is being finished starts as soon as
// that one is complete (its end-of-stream came, its wait ran out, or it
// failed), in a file of its own, unless a later call took the wish back.
// A stop for the program's end takes no recording up again.
TEST(VideoWriter, ARecordingAskedWhileTheLastIsFinishingStartsOnceItIsComplete) {
    struct Call {
        bool writing;
        uint32_t flight;
    };
    const struct {
        const char* name;
        std::vector<Call> while_stopping;  // after the stop of a recording of flight 7
        bool end_of_stream_lost;           // the stop ends on its wait running out
        bool shutdown;                     // the stop is the program's end (finish)
        bool recording_after;
        uint32_t flight_after;
    } cases[] = {
        {"on again", {{true, 7}}, false, false, true, 7},
        {"a new flight", {{true, 8}}, false, false, true, 8},
        {"on, then off again", {{true, 7}, {false, 7}}, false, false, false, 0},
        {"off, then on", {{false, 7}, {true, 7}}, false, false, true, 7},
        {"on again, the end-of-stream lost", {{true, 7}}, true, false, true, 7},
        {"on again, then the program ends", {{true, 7}}, false, true, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(2, false, c.end_of_stream_lost);
        rig.writer->set_end_of_stream_wait_us(2000000);
        rig.writer->set_writing(true, 0x2A, 7);
        const std::string first = rig.writer->current_file();
        rig.push_paced(3);
        if (c.shutdown) {
            rig.writer->set_writing(false, 0x2A, 7);
            for (const Call& call : c.while_stopping) {
                rig.writer->set_writing(call.writing, 0x2A, call.flight);
            }
            EXPECT_TRUE(rig.writer->finish(5000000));
        } else {
            rig.writer->set_writing(false, 0x2A, 7);
            ASSERT_TRUE(rig.writer->is_stopping());
            for (const Call& call : c.while_stopping) {
                rig.writer->set_writing(call.writing, 0x2A, call.flight);
                EXPECT_FALSE(rig.writer->is_writing()) << "not before the last one is complete";
            }
            if (c.end_of_stream_lost) {
                g_now += 2500000;
            }
            ASSERT_TRUE(rig.ended());
        }
        ASSERT_EQ(rig.writer->is_writing(), c.recording_after);
        if (!c.recording_after) {
            EXPECT_EQ(rig.writer->current_file(), first);
            continue;
        }
        const std::string second = rig.writer->current_file();
        EXPECT_NE(second, first);
        EXPECT_NE(second.find("/0000002A/" + std::to_string(c.flight_after) + "/video/2/"), std::string::npos)
            << second;
        // The new recording takes frames and ends as any other.
        const size_t before = rig.pushed().size();
        rig.push_paced(3);
        EXPECT_EQ(rig.pushed().size(), before + 3);
        rig.writer->set_writing(false, 0x2A, c.flight_after);
        if (c.end_of_stream_lost) {
            g_now += 2500000;
        }
        ASSERT_TRUE(rig.ended());
        if (!c.end_of_stream_lost) {
            const ct::WebmReading read = ct::read_webm(second);
            EXPECT_TRUE(read.whole) << read.said;
            EXPECT_EQ(read.frames, 3) << read.said;
        }
    }
}

// When a camera's frames reach the writer on a machine under load. The
// camera makes a frame every period of its rate (or a little slower), now
// and then one it loses or a pause it makes none in; a faster camera than
// its description makes more. The machine hands them over late: a little
// (jitter), more in busy spells, in batches (a bursty camera), and after a
// stall of up to several seconds, the frames held meanwhile together, a few
// milliseconds apart or within one, or as a backlog drained a little faster
// than the rate. The frames come in order.
struct Arrivals {
    int rate = 30;                  // the rate the recording declares, frames/s
    bool faster = false;            // the source runs faster than that
    bool steady = false;            // at exactly the rate, none lost, no pause
    double speed = 1.0;             // the camera's rate over the declared one
    std::vector<int64_t> steps_us;  // from one frame to the next (the first: from the start)
    std::vector<int64_t> made_us;   // when the camera made each frame
    std::vector<int64_t> lost;      // the camera's frames left out before each
};

Arrivals draw_arrivals(std::mt19937_64& rng, bool may_be_faster, int64_t least_frames, int64_t most_frames,
                       int64_t longest_stall_us) {
    using orvanta::test::draw;
    using orvanta::test::draw_chance;
    using orvanta::test::draw_real;
    Arrivals a;
    a.rate = static_cast<int>(draw(rng, 10, 60));
    a.faster = may_be_faster && draw_chance(rng, 0.25);
    a.steady = !a.faster && draw_chance(rng, 0.5);
    a.speed = a.faster ? draw_real(rng, 1.005, 2.0) : a.steady ? 1.0 : draw_real(rng, 0.95, 1.0);
    const double period = 1e6 / (a.rate * a.speed);
    const double lose = a.steady ? 0.0 : draw_real(rng, 0.0, 0.05);
    const double pause = a.steady ? 0.0 : draw_real(rng, 0.0, 0.01);
    const int64_t jitter = draw(rng, 0, static_cast<int64_t>(period / 4));
    const double busy = draw_real(rng, 0.0, 0.02);
    const double stall = draw_real(rng, 0.0, 0.01);
    const int batch = draw_chance(rng, 0.3) ? static_cast<int>(draw(rng, 2, cm::FrameTimeline::BURST_FRAMES)) : 1;
    const int frames = static_cast<int>(draw(rng, least_frames, most_frames));
    const int64_t first = draw(rng, 0, static_cast<int64_t>(period));

    // When each frame is made and would reach the writer but for stalls.
    std::vector<int64_t> ready;
    int64_t busy_until = -1;
    int64_t made_index = 0;
    while (static_cast<int>(a.made_us.size()) < frames + batch) {
        int64_t left_out = 0;
        if (draw_chance(rng, pause)) {
            left_out += draw(rng, 2, 3 * a.rate);
        }
        while (draw_chance(rng, lose)) {
            ++left_out;
        }
        made_index += left_out;
        const int64_t made = first + static_cast<int64_t>(static_cast<double>(made_index) * period);
        ++made_index;
        if (made > busy_until && draw_chance(rng, busy)) {
            // Busy spells are short: a loaded machine's scheduler turns.
            busy_until = made + draw(rng, 20000, 200000);
        }
        const int64_t late = made <= busy_until ? draw(rng, 0, static_cast<int64_t>(3 * period)) : draw(rng, 0, jitter);
        a.made_us.push_back(made);
        a.lost.push_back(left_out);
        ready.push_back(made + late);
    }
    // A bursty camera hands its frames over `batch` at a time, with the last.
    // The recording starts on a calm machine: its first frame comes alone,
    // right after it was made.
    ready[0] = a.made_us[0];
    for (size_t i = 1; i + static_cast<size_t>(batch) <= ready.size(); i += static_cast<size_t>(batch)) {
        const int64_t last = ready[i + static_cast<size_t>(batch) - 1];
        for (size_t k = i; k < i + static_cast<size_t>(batch); ++k) {
            ready[k] = std::max(ready[k], last);
        }
    }
    a.made_us.resize(static_cast<size_t>(frames));
    a.lost.resize(static_cast<size_t>(frames));
    ready.resize(static_cast<size_t>(frames));

    int64_t last = 0;
    int64_t spacing = 0;  // between frames handed over after a stall
    for (size_t i = 0; i < ready.size(); ++i) {
        int64_t when = std::max(ready[i], last);
        if (i > 0 && draw_chance(rng, stall)) {
            // Nothing for a while, then what was held.
            when = std::max(when, last + draw(rng, 100000, longest_stall_us));
            const int kind = static_cast<int>(draw(rng, 0, 2));
            spacing = kind == 0   ? draw(rng, 0, 999)
                      : kind == 1 ? draw(rng, 2000, 8000)
                                  : static_cast<int64_t>(period / draw_real(rng, 1.1, 3.0));
        } else if (spacing > 0 && ready[i] >= last + spacing) {
            spacing = 0;  // caught up
        }
        if (i > 0) {
            when = std::max(when, last + spacing);
        }
        a.steps_us.push_back(when - last);
        last = when;
    }
    return a;
}

// Where a reader that times the frames by the declared rate puts a frame
// the file holds at `seconds`: its tick.
int64_t reader_tick(double seconds, int rate) { return std::llrint(seconds * rate); }

// Whatever the pace of the frames' arrival, every frame goes later than the
// one before, in whole milliseconds, and never more than AHEAD_TICKS frame
// periods after its arrival. From a camera at its rate (or slower) every
// frame has a tick of the declared rate of its own, so that a reader that
// times the frames by that rate takes each at its own time, and none is
// said to come too fast; from one at exactly its rate that loses nothing,
// every frame sits on the tick it was made on, however long it was held:
// one tick after the frame before. The timeline catches up with the camera
// once it settles after leaving ticks out. From a faster camera, the frames
// that find no tick are said.
TEST(FrameTimeline, SweepArrivalPaces) {
    const orvanta::test::Sweep sweep("frame timeline arrival paces", 300, 20000);
    for (int index = 0; index < sweep.cases(); ++index) {
        SCOPED_TRACE(sweep.describe(index));
        std::mt19937_64 rng = sweep.rng(index);
        Arrivals arrivals = draw_arrivals(rng, true, 100, 2000, 6000000);
        // A settled second at the end: the camera's pace alone.
        const int64_t settle =
            arrivals.rate + cm::FrameTimeline(arrivals.rate, 1).catch_up_window_ns() * arrivals.rate / 1000000000;
        const double made_period = arrivals.made_us.size() > 1
                                       ? static_cast<double>(arrivals.made_us.back() - arrivals.made_us[0]) /
                                             static_cast<double>(arrivals.made_us.size() - 1 +
                                                                 static_cast<size_t>(std::accumulate(
                                                                     arrivals.lost.begin() + 1, arrivals.lost.end(),
                                                                     int64_t{0})))
                                       : 1e6 / arrivals.rate;
        int64_t arrival_us = 0;
        for (const int64_t step : arrivals.steps_us) {
            arrival_us += step;
        }
        // What was still held drains first, at twice the rate.
        for (int64_t i = 0; i < settle;) {
            const int64_t made = arrivals.made_us.back() + static_cast<int64_t>(made_period);
            const int64_t when =
                made < arrival_us ? arrival_us + static_cast<int64_t>(made_period / 2) : (++i, made + 100);
            arrivals.made_us.push_back(made);
            arrivals.lost.push_back(0);
            arrivals.steps_us.push_back(when - arrival_us);
            arrival_us = when;
        }

        cm::FrameTimeline timeline(arrivals.rate, 1);
        const int64_t period_ns = 1000000000 / arrivals.rate;
        int64_t arrival_ns = 0;
        int64_t last_ms = -1;
        int64_t last_tick = -1;
        int64_t first_tick_made = 0;
        int off_ticks = 0;
        int64_t run_off_ticks = 0;
        for (size_t i = 0; i < arrivals.steps_us.size(); ++i) {
            arrival_ns += arrivals.steps_us[i] * 1000;
            const uint64_t at = timeline.place(arrival_ns);
            ASSERT_EQ(at % 1000000, 0u) << "frame " << i;
            const int64_t ms = static_cast<int64_t>(at / 1000000);
            ASSERT_GT(ms, last_ms) << "frame " << i;
            // Off the ticks, a frame of a batch goes a millisecond after the
            // one before, however close behind it came.
            run_off_ticks = timeline.last_off_ticks() ? run_off_ticks + 1 : 0;
            ASSERT_LE(static_cast<int64_t>(at) - arrival_ns,
                      cm::FrameTimeline::AHEAD_TICKS * period_ns + (run_off_ticks + 1) * 1000000)
                << "frame " << i;
            off_ticks += timeline.last_off_ticks() ? 1 : 0;
            const int64_t tick = reader_tick(static_cast<double>(ms) / 1000, arrivals.rate);
            if (!arrivals.faster) {
                ASSERT_FALSE(timeline.last_off_ticks()) << "frame " << i;
                ASSERT_GT(tick, last_tick) << "frame " << i;
            }
            if (arrivals.steady) {
                // The camera's ticks, counted from the first frame's.
                const int64_t made_tick = std::llrint(static_cast<double>(arrivals.made_us[i] - arrivals.made_us[0]) *
                                                      arrivals.rate / 1e6);
                if (i == 0) {
                    first_tick_made = tick;
                }
                ASSERT_EQ(tick - first_tick_made, made_tick) << "frame " << i;
            }
            if (!arrivals.faster && i + 1 == arrivals.steps_us.size()) {
                // Settled: the last frame within three ticks of its arrival
                // (a frame comes up to a period after its tick, and the
                // jitter's more; the timeline moves on only for what lies
                // half a period beyond), and what a slower camera's frames
                // drift over two catch-up windows, whatever pauses and
                // losses came before.
                const double drift =
                    2.0 * static_cast<double>(timeline.catch_up_window_ns()) * (1 / arrivals.speed - 1);
                EXPECT_LE(static_cast<double>(arrival_ns - static_cast<int64_t>(at)),
                          3.0 * static_cast<double>(period_ns) + drift);
            }
            last_ms = ms;
            last_tick = tick;
        }
        if (!arrivals.faster) {
            EXPECT_EQ(off_ticks, 0);
        }
    }
}

// Frames held back and handed over together go back to the ticks they were
// made on; without a declared rate, each at its arrival and a millisecond
// after the one before at least.
TEST(FrameTimeline, BurstsGoBackToTheirTicks) {
    cm::FrameTimeline timeline(25, 1);
    EXPECT_EQ(timeline.period_ns(), 40000000u);
    std::vector<uint64_t> at;
    // Frames 0 and 1 on time, 2 to 5 held until 5's time and handed over
    // 3 ms apart, 6 on time.
    for (const int64_t arrival_ms : {0, 41, 201, 204, 207, 210, 241}) {
        at.push_back(timeline.place(arrival_ms * 1000000) / 1000000);
    }
    EXPECT_EQ(at, (std::vector<uint64_t>{0, 40, 80, 120, 160, 200, 240}));

    cm::FrameTimeline none;
    EXPECT_FALSE(none.has_rate());
    at.clear();
    for (const int64_t arrival_us : {0, 300, 5000, 5100, 40000}) {
        at.push_back(none.place(arrival_us * 1000) / 1000000);
    }
    EXPECT_EQ(at, (std::vector<uint64_t>{0, 1, 5, 6, 40}));
}

// A stall of seconds at 30 frames a second: the frames held meanwhile,
// handed over together, go on the ticks they were made on, one after the
// other, and the frames after it on theirs, with nothing off the ticks. A
// camera that makes nothing for a second: its frames after the pause go a
// second later, once the timeline has seen them come at the rate.
TEST(FrameTimeline, AStallOfSecondsKeepsEveryFrameOnItsTick) {
    struct Case {
        const char* name;
        int64_t stall_ms;  // no frame handed over for that long
        bool made;         // the camera made frames meanwhile (held), or none (paused)
    };
    for (const Case& c : {Case{"held 1 s", 1000, true}, Case{"held 4 s", 4000, true},
                          Case{"paused 1 s", 1000, false}, Case{"paused 3 s", 3000, false}}) {
        SCOPED_TRACE(c.name);
        cm::FrameTimeline timeline(30, 1);
        const int64_t period_ns = 1000000000 / 30;
        std::vector<int64_t> ticks;
        int64_t made = 5;  // the camera's tick
        const auto hand_over = [&](int64_t arrival_ns) {
            const uint64_t at = timeline.place(arrival_ns);
            EXPECT_FALSE(timeline.last_off_ticks()) << "frame " << ticks.size();
            ticks.push_back(reader_tick(static_cast<double>(at) / 1e9, 30));
        };
        for (; made < 35; ++made) {
            hand_over(made * period_ns + 2000000);
        }
        const int64_t resumed = made * period_ns + c.stall_ms * 1000000;
        if (c.made) {
            for (int k = 0; made * period_ns < resumed; ++made, ++k) {
                hand_over(resumed + k * 300000);
            }
        } else {
            made += c.stall_ms * 30 / 1000;
        }
        const int64_t first_after = made;
        for (; made < first_after + 60; ++made) {
            hand_over(std::max(made * period_ns + 2000000, resumed + 40000000));
        }
        if (c.made) {
            for (size_t i = 0; i < ticks.size(); ++i) {
                ASSERT_EQ(ticks[i], 5 + static_cast<int64_t>(i)) << "frame " << i;
            }
        } else {
            // The last frames sit on their own ticks again.
            EXPECT_EQ(ticks.back(), made - 1);
            for (size_t i = 1; i < ticks.size(); ++i) {
                ASSERT_GT(ticks[i], ticks[i - 1]) << "frame " << i;
            }
        }
    }
}

// Frames handed over closer together than a frame period, even within the
// file's resolution of a millisecond, as a busy camera thread hands over a
// late frame right before the next one: each keeps a tick of its own, so
// that every reader plays the recording in order and ffmpeg, which times
// the frames by the declared rate, reads it without a warning.
TEST(VideoWriter, FramesCloserThanAFramePeriodKeepTicksOfTheirOwn) {
    Rig rig;
    rig.writer->set_writing(true, 0x2A, 42);
    const std::string file = rig.writer->current_file();
    // Every sixth frame on, one comes 31.8 ms late (1.5 ms before the next),
    // and three frames later one 33.2 ms late (0.1 ms before the next).
    const int64_t late[6] = {0, 31800, 0, 0, 33200, 0};
    std::vector<int64_t> steps;
    int64_t last = 0;
    for (int i = 1; i <= 60; ++i) {
        const int64_t arrival = i * FRAME_US + late[i % 6];
        steps.push_back(arrival - last);
        last = arrival;
    }
    rig.push_paced(steps);
    rig.writer->set_writing(false, 0x2A, 42);
    ASSERT_TRUE(rig.ended());
    const ct::WebmReading read = ct::read_webm(file);
    EXPECT_TRUE(read.at_its_rate) << read.said;
    EXPECT_EQ(read.rate, "30/1") << read.said;
    const ct::PacketTimes times = ct::packet_times(file);
    ASSERT_EQ(times.pts.size(), steps.size());
    EXPECT_TRUE(ct::strictly_rising(times.pts));
    EXPECT_TRUE(ct::strictly_rising(times.dts));
    EXPECT_EQ(ct::remux_complaints(file), "");
    for (size_t i = 0; i < times.pts.size(); ++i) {
        // One frame a tick: the camera made them so.
        EXPECT_EQ(reader_tick(times.pts[i], 30), reader_tick(times.pts[0], 30) + static_cast<int64_t>(i)) << i;
    }
    // The timeline still follows the frames' arrival: the last frame within
    // a frame period of it.
    int64_t arrival = 0;
    for (const int64_t step : steps) {
        arrival += step;
    }
    EXPECT_NEAR(times.pts.back(), static_cast<double>(arrival) / 1e6, FRAME_US / 1e6 + 0.001);
}

// Whatever the pace of the frames' arrival from a camera at its rate, a
// stall of seconds included, a recording reads as ordinary video: ffprobe
// reads it whole with the camera's rate, ffmpeg decodes and copies it
// without a warning (it times the frames by that rate), every frame is in
// it on a tick of its own (from a camera that loses none, the tick it was
// made on), no frame sits more than AHEAD_TICKS frame periods after its
// arrival, and nothing says the camera is too fast.
TEST(VideoWriter, SweepArrivalPaces) {
    const orvanta::test::Sweep sweep("recording arrival paces", 3, 60);
    Rig rig;
    for (int index = 0; index < sweep.cases(); ++index) {
        SCOPED_TRACE(sweep.describe(index));
        std::mt19937_64 rng = sweep.rng(index);
        const Arrivals arrivals = draw_arrivals(rng, false, 60, 240, 3000000);
        rig.source_period = orvanta::test::draw_chance(rng, 0.5) ? GST_SECOND / arrivals.rate : GST_CLOCK_TIME_NONE;
        rig.set_rate(arrivals.rate);
        rig.sink->clear();
        rig.writer->set_writing(true, 0x2A, 42);
        const std::string file = rig.writer->current_file();
        rig.push_paced(arrivals.steps_us);
        rig.writer->set_writing(false, 0x2A, 42);
        ASSERT_TRUE(rig.ended());

        EXPECT_EQ(rig.sink->count_containing("faster than the camera's rate"), 0u);
        const ct::WebmReading read = ct::read_webm(file);
        EXPECT_TRUE(read.whole) << read.said;
        EXPECT_TRUE(read.at_its_rate) << read.said;
        EXPECT_EQ(read.rate, std::to_string(arrivals.rate) + "/1") << read.said;
        EXPECT_EQ(read.frames, static_cast<int>(arrivals.steps_us.size())) << read.said;
        EXPECT_EQ(ct::remux_complaints(file), "");
        const ct::PacketTimes times = ct::packet_times(file);
        ASSERT_EQ(times.pts.size(), arrivals.steps_us.size());
        EXPECT_TRUE(ct::strictly_rising(times.pts));
        EXPECT_TRUE(ct::strictly_rising(times.dts));
        const double period = 1.0 / arrivals.rate;
        double arrival = 0;  // seconds since the start
        for (size_t i = 0; i < times.pts.size(); ++i) {
            arrival += static_cast<double>(arrivals.steps_us[i]) / 1e6;
            const int64_t tick = reader_tick(times.pts[i], arrivals.rate);
            if (i != 0) {
                ASSERT_GT(tick, reader_tick(times.pts[i - 1], arrivals.rate)) << "frame " << i;
            }
            if (arrivals.steady) {
                const int64_t made_tick =
                    std::llrint(static_cast<double>(arrivals.made_us[i] - arrivals.made_us[0]) * arrivals.rate / 1e6);
                ASSERT_EQ(tick - reader_tick(times.pts[0], arrivals.rate), made_tick) << "frame " << i;
            }
            ASSERT_LE(times.pts[i] - arrival, cm::FrameTimeline::AHEAD_TICKS * period + 0.001) << "frame " << i;
        }
    }
}

// Recordings switched on and off quickly, each with a few frames: every one
// is a whole file that another reader opens, with each frame, rising times
// and a duration to its last frame's end: each frame lasts a frame period of
// the declared rate; without one, the source's frame period where it gives
// one, else the time since the frame before. One frame alone lasts too (its
// duration is no void element that a reader stumbles on).
TEST(VideoWriter, ShortRecordingsReadWhole) {
    Rig rig;
    const double period = 1.0 / 30;
    const struct {
        int rate;
        int frames;
        GstClockTime source_period;
        double duration;  // seconds
    } cases[] = {
        {30, 1, 100 * GST_MSECOND, period},
        {30, 5, 40 * GST_MSECOND, 5 * period},
        {0, 1, GST_CLOCK_TIME_NONE, 0.001},
        {0, 1, 100 * GST_MSECOND, 0.1},
        {0, 5, GST_CLOCK_TIME_NONE, 5 * FRAME_US / 1e6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.frames) + " frames at rate " + std::to_string(c.rate) + ", source period " +
                     (GST_CLOCK_TIME_IS_VALID(c.source_period) ? std::to_string(c.source_period) + " ns" : "none"));
        rig.set_rate(c.rate);
        rig.source_period = c.source_period;
        rig.writer->set_writing(true, 0x2A, 42);
        const std::string file = rig.writer->current_file();
        rig.push_paced(c.frames);
        rig.writer->set_writing(false, 0x2A, 42);
        ASSERT_TRUE(rig.ended());
        const ct::WebmReading read = ct::read_webm(file);
        EXPECT_TRUE(read.at_its_rate) << read.said;
        EXPECT_EQ(read.frames, c.frames) << read.said;
        // The file counts in milliseconds.
        EXPECT_NEAR(read.duration, c.duration, 0.0015) << read.said;
        EXPECT_TRUE(ct::strictly_rising(ct::packet_times(file).dts));
        EXPECT_EQ(ct::remux_complaints(file), "");
    }
}

TEST(VideoWriter, TheRecordedBufferSharesTheFramesMemoryFromOffsetZero) {
    Rig rig;
    for (int recording = 0; recording < 2; ++recording) {
        SCOPED_TRACE(recording);
        rig.sink->clear();
        rig.writer->set_writing(true, 0x2A, 42);
        const size_t before = rig.pushed().size();
        GstBuffer* shared = gst_buffer_new_allocate(nullptr, 320 * 240 * 3 / 2, nullptr);
        rig.writer->push_frame(shared);
        g_now += FRAME_US;
        // Memory that may not be shared is copied, with one warning.
        GstMemory* private_memory = gst_allocator_alloc(nullptr, 320 * 240 * 3 / 2, nullptr);
        GST_MINI_OBJECT_FLAG_SET(private_memory, GST_MEMORY_FLAG_NO_SHARE);
        GstBuffer* unshared = gst_buffer_new();
        gst_buffer_append_memory(unshared, private_memory);
        rig.writer->push_frame(unshared);
        rig.writer->push_frame(unshared);
        ASSERT_TRUE(ct::wait_until([&] { return rig.pushed().size() >= before + 3; }));
        const auto pushed = rig.pushed();
        EXPECT_EQ(pushed[before].offset, 0u);
        EXPECT_EQ(pushed[before].pts, 0u);
        EXPECT_EQ(pushed[before].memory, gst_buffer_peek_memory(shared, 0));
        EXPECT_EQ(pushed[before + 1].offset, 1u);
        // The next tick of the camera's 30 frames/s, in the file's whole
        // milliseconds.
        EXPECT_EQ(pushed[before + 1].pts, 33 * GST_MSECOND);
        EXPECT_NE(pushed[before + 1].memory, private_memory);
        EXPECT_EQ(pushed[before + 2].offset, 2u);
        // The first frame of a recording is looked at, once: the no-share
        // memory came second, so no warning.
        EXPECT_EQ(rig.sink->count_containing("NO_SHARE"), 0u);
        gst_buffer_unref(shared);
        rig.writer->set_writing(false, 0x2A, 42);
        ASSERT_TRUE(rig.ended());

        rig.writer->set_writing(true, 0x2A, 42);
        rig.writer->push_frame(unshared);
        rig.writer->push_frame(unshared);
        EXPECT_EQ(rig.sink->count_containing("Buffer memory has NO_SHARE flag set! Copy will be performed in writer!"),
                  1u);
        gst_buffer_unref(unshared);
        rig.writer->set_writing(false, 0x2A, 42);
        ASSERT_TRUE(rig.ended());
    }
}

TEST(VideoWriter, ASecondRecordingReusesThePipelineAndGetsItsOwnName) {
    Rig rig;
    rig.writer->set_writing(true, 0x2A, 42);
    const std::string first = rig.writer->current_file();
    rig.push(10, 5);
    rig.writer->set_writing(false, 0x2A, 42);
    ASSERT_TRUE(rig.ended());
    // Whichever second the next start falls in, a file of that name exists.
    char now[64];
    orvanta::resources::get_resource_name(now, sizeof(now), "webm", 0, "");
    char next[64];
    orvanta::resources::get_resource_name(next, sizeof(next), "webm", orvanta::time_utc_us() + 1000000, "");
    const std::string directory = std::filesystem::path(first).parent_path().string();
    for (const char* name : {now, next}) {
        if (directory + name != first) {
            std::ofstream(directory + name) << "not a recording";
        }
    }
    rig.writer->set_writing(true, 0x2A, 42);
    const std::string second = rig.writer->current_file();
    EXPECT_TRUE(std::regex_match(second, std::regex(directory + R"(/\d{8}_\d{6}_1\.webm)"))) << second;
    rig.push(10, 5);
    rig.writer->set_writing(false, 0x2A, 42);
    ASSERT_TRUE(rig.ended());
    for (const std::string& file : {first, second}) {
        const auto discovered = orvanta::test::run_capture({"gst-discoverer-1.0", file});
        EXPECT_EQ(discovered.status, 0) << file;
        EXPECT_NE(discovered.out.find("video #1: VP8"), std::string::npos) << discovered.out;
    }
}

TEST(VideoWriter, AnErrorOnTheBusEndsTheRecordingNotTheProgram) {
    Rig rig;
    // A file where the flight directory should be.
    std::ofstream(rig.dir.path() + "/0000002A") << "in the way";
    rig.writer->set_writing(true, 0x2A, 42);
    EXPECT_EQ(rig.sink->count_containing("Failed to create video directory " + rig.dir.path() + "/0000002A/42/video/2"),
              1u);
    ASSERT_TRUE(ct::pump_context_until([&] { return !rig.writer->is_writing(); }));
    EXPECT_EQ(rig.sink->count_containing("Error: "), 1u);
    for (const auto& line : rig.sink->lines()) {
        if (line.text.rfind("Error: ", 0) == 0) {
            EXPECT_EQ(line.level, level_enum::critical) << line.text;
        }
    }
    EXPECT_FALSE(rig.writer->is_stopping());
    GstState state = GST_STATE_VOID_PENDING;
    gst_element_get_state(rig.pipeline, &state, nullptr, 0);
    EXPECT_EQ(state, GST_STATE_NULL);

    // The next camera state starts a new recording.
    std::filesystem::remove(rig.dir.path() + "/0000002A");
    rig.writer->set_writing(true, 0x2A, 42);
    EXPECT_TRUE(rig.writer->is_writing());
    rig.push(3, 5);
    rig.writer->set_writing(false, 0x2A, 42);
    ASSERT_TRUE(rig.ended());
    EXPECT_EQ(rig.files().size(), 1u);
}

// A write that fails (a full disk, a file-size limit) ends the recording
// with one critical line naming the file and the system's reason; a file that
// got nothing (or only the muxer's header) goes, a cut one is completed at its
// last whole frame and read whole, with its duration, by another reader.
TEST(VideoWriter, AFailedWriteNamesTheFileAndCompletesIt) {
    struct LimitCase {
        rlim_t bytes;
        bool kept;
    };
    for (const LimitCase c : {LimitCase{0, false}, LimitCase{300, false}, LimitCase{20000, true}}) {
        SCOPED_TRACE(c.bytes);
        Rig rig;
        std::string file;
        {
            orvanta::test::FileSizeLimit limit(c.bytes);
            rig.writer->set_writing(true, 0x2A, 42);
            file = rig.writer->current_file();
            ASSERT_TRUE(ct::pump_context_until([&] {
                rig.push(1);
                return !rig.writer->is_writing();
            }));
        }
        size_t named = 0;
        for (const auto& line : rig.sink->lines()) {
            if (line.level == level_enum::critical && line.text.rfind("Error: ", 0) == 0) {
                named += line.text.find("(element storage-filesink, recording " + file + ": ") != std::string::npos &&
                                 line.text.find("File too large") != std::string::npos
                             ? 1
                             : 0;
            }
        }
        EXPECT_EQ(named, 1u);
        EXPECT_EQ(rig.sink->count_containing("Error: "), 1u);
        EXPECT_EQ(std::filesystem::exists(file), c.kept);
        EXPECT_EQ(rig.sink->count_containing("Removed the empty recording " + file), c.kept ? 0u : 1u);
        if (c.kept) {
            EXPECT_LE(std::filesystem::file_size(file), c.bytes);
            EXPECT_EQ(rig.sink->count_containing("Completed the recording " + file + " at its last whole frame"), 1u);
            const ct::WebmReading read = ct::read_webm(file);
            EXPECT_TRUE(read.whole) << read.said;
            EXPECT_GT(read.duration, 0) << read.said;
            EXPECT_GT(read.frames, 0) << read.said;
        }
        // The next camera state starts a new recording.
        rig.writer->set_writing(true, 0x2A, 43);
        EXPECT_TRUE(rig.writer->is_writing());
    }
}

// A recording cut anywhere (as a full disk or a power cut leaves it) is
// completed at its last whole frame, or removed when no frame is whole; a
// finished one, or a file that is no WebM, is left as it is.
TEST(WebmFile, ACutRecordingIsCompletedAtItsLastWholeFrame) {
    Rig rig;
    rig.writer->set_writing(true, 0x2A, 42);
    const std::string file = rig.writer->current_file();
    // Three seconds of video, every frame in the file.
    rig.push_paced(90);
    rig.writer->set_writing(false, 0x2A, 42);
    ASSERT_TRUE(rig.ended());
    const ct::WebmReading full = ct::read_webm(file);
    ASSERT_TRUE(full.whole) << full.said;
    ASSERT_EQ(full.frames, 90) << full.said;
    std::ifstream in(file, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const size_t cluster = bytes.find("\x1F\x43\xB6\x75");
    ASSERT_NE(cluster, std::string::npos);

    EXPECT_EQ(cm::finish_webm(file), cm::WebmEnd::COMPLETE);
    std::ifstream again(file, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(again), std::istreambuf_iterator<char>()), bytes);

    struct CutCase {
        const char* label;
        size_t length;
        cm::WebmEnd want;
    };
    const CutCase cases[] = {
        {"inside the header", 100, cm::WebmEnd::EMPTY},
        {"before the first cluster", cluster, cm::WebmEnd::EMPTY},
        {"inside the first cluster's header", cluster + 6, cm::WebmEnd::EMPTY},
        {"a third in", bytes.size() / 3, cm::WebmEnd::FINISHED},
        {"two thirds in", bytes.size() * 2 / 3, cm::WebmEnd::FINISHED},
        {"a byte short", bytes.size() - 1, cm::WebmEnd::FINISHED},
    };
    double last_duration = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string cut = rig.dir.path() + "/cut.webm";
        std::ofstream(cut, std::ios::binary | std::ios::trunc)
            .write(bytes.data(), static_cast<std::streamsize>(c.length));
        EXPECT_EQ(cm::finish_webm(cut), c.want);
        if (c.want == cm::WebmEnd::EMPTY) {
            EXPECT_FALSE(std::filesystem::exists(cut));
            continue;
        }
        EXPECT_LE(std::filesystem::file_size(cut), c.length);
        const ct::WebmReading read = ct::read_webm(cut);
        EXPECT_TRUE(read.whole) << read.said;
        EXPECT_GT(read.frames, 0) << read.said;
        EXPECT_LE(read.frames, full.frames) << read.said;
        EXPECT_GT(read.duration, last_duration) << read.said;
        // Within a frame of the muxer's own count.
        EXPECT_LE(read.duration, full.duration + FRAME_US / 1e6) << read.said;
        last_duration = read.duration;
        EXPECT_EQ(cm::finish_webm(cut), cm::WebmEnd::COMPLETE) << "a completed file stays as it is";
    }

    const std::string other = rig.dir.path() + "/other.webm";
    std::ofstream(other) << "not a recording";
    std::string why;
    EXPECT_EQ(cm::finish_webm(other, &why), cm::WebmEnd::UNREADABLE);
    EXPECT_EQ(why, "not a WebM file");
    EXPECT_TRUE(std::filesystem::exists(other));
}

TEST(VideoWriter, AStopWithoutEndOfStreamIsForcedAfterTheBound) {
    Rig rig(2, false, true);
    rig.writer->set_end_of_stream_wait_us(2000000);
    rig.writer->set_writing(true, 0x2A, 42);
    rig.push(3, 5);
    rig.writer->set_writing(false, 0x2A, 42);
    ASSERT_TRUE(rig.writer->is_stopping());
    // Within the bound the stop waits...
    g_now += 1000000;
    EXPECT_FALSE(ct::pump_context_until([&] { return !rig.writer->is_stopping(); }, std::chrono::milliseconds(300)));
    // ...beyond it the pipeline is forced to the null state.
    g_now += 1500000;
    ASSERT_TRUE(rig.ended());
    EXPECT_EQ(rig.sink->count_containing("No end of stream within 2000 ms: writing pipeline stopped"), 1u);
    GstState state = GST_STATE_VOID_PENDING;
    gst_element_get_state(rig.pipeline, &state, nullptr, 0);
    EXPECT_EQ(state, GST_STATE_NULL);
    // Commands are taken again.
    rig.writer->set_writing(true, 0x2A, 43);
    EXPECT_TRUE(rig.writer->is_writing());
}

// An encoder that falls behind (held here) makes the recording's leaky
// input queue drop frames: each is counted, the first said at once and the
// rest at most once a second, and every frame pushed either reaches the
// encoder or is counted.
TEST(VideoWriter, FramesTheEncoderCannotTakeAreCountedAndSaid) {
    Rig rig;
    rig.writer->set_writing(true, 0x2A, 42);
    const std::string file = rig.writer->current_file();
    rig.push_paced(2);
    GstPad* pad = gst_element_get_static_pad(rig.queue, "src");
    const gulong hold = gst_pad_add_probe(
        pad, GST_PAD_PROBE_TYPE_BLOCK_DOWNSTREAM, [](GstPad*, GstPadProbeInfo*, gpointer) { return GST_PAD_PROBE_OK; },
        nullptr, nullptr);
    // Two seconds of frames (the queue's bound) and twelve more.
    rig.push(72);
    ASSERT_TRUE(ct::wait_until([&] { return rig.pushed().size() == 74u; }));
    gst_pad_remove_probe(pad, hold);
    gst_object_unref(pad);
    rig.writer->set_writing(false, 0x2A, 42);
    ASSERT_TRUE(rig.ended());
    EXPECT_GE(rig.writer->input_dropped(), 1u);
    EXPECT_TRUE(rig.sink->has(level_enum::warn, "The recording's encoder is behind: a frame dropped (1 in all)"));
    EXPECT_EQ(rig.sink->count_containing("The recording's encoder is behind"), 1u);
    const ct::WebmReading read = ct::read_webm(file);
    EXPECT_TRUE(read.whole) << read.said;
    EXPECT_EQ(rig.writer->input_dropped() + static_cast<uint64_t>(read.frames), 74u) << read.said;
    // The queue held its two seconds of frames before it dropped any.
    EXPECT_LE(rig.writer->input_dropped(), 12u);
}

// What a crash left of this camera's recordings (an empty file, one cut
// short, one with nothing but the muxer's header, in any flight) is
// completed at its last whole frame or removed when the next run's writer
// starts, each said; a finished recording, another camera's files and
// other files are left as they are.
TEST(VideoWriter, RecordingsACrashLeftAreCompletedOrRemovedAtTheNextStart) {
    TempDir root;
    std::string finished;
    {
        Rig rig(2, false, false, root.path());
        rig.writer->set_writing(true, 0x2A, 42);
        finished = rig.writer->current_file();
        rig.push_paced(30);
        rig.writer->set_writing(false, 0x2A, 42);
        ASSERT_TRUE(rig.ended());
    }
    std::ifstream in(finished, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const size_t cluster = bytes.find("\x1F\x43\xB6\x75");
    ASSERT_NE(cluster, std::string::npos);
    const std::string videos = std::filesystem::path(finished).parent_path().string();
    const auto write = [](const std::string& path, const std::string& content) {
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::ofstream(path, std::ios::binary | std::ios::trunc)
            .write(content.data(), static_cast<std::streamsize>(content.size()));
    };
    const std::string cut = videos + "/20260101_000001.webm";
    const std::string empty = videos + "/20260101_000002.webm";
    const std::string header_only = videos + "/20260101_000003.webm";
    const std::string other_flight = root.path() + "/0000002A/43/video/2/20260101_000004.webm";
    const std::string other_camera = root.path() + "/0000002A/42/video/3/20260101_000005.webm";
    const std::string notes = videos + "/notes.txt";
    write(cut, bytes.substr(0, bytes.size() * 2 / 3));
    write(empty, "");
    write(header_only, bytes.substr(0, cluster));
    write(other_flight, "");
    write(other_camera, "");
    write(notes, "");

    Rig next(2, false, false, root.path());
    std::ifstream again(finished, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(again), std::istreambuf_iterator<char>()), bytes);
    const ct::WebmReading read = ct::read_webm(cut);
    EXPECT_TRUE(read.whole) << read.said;
    EXPECT_GT(read.frames, 0) << read.said;
    EXPECT_TRUE(next.sink->has(level_enum::info, "Completed the recording " + cut + " at its last whole frame"));
    for (const std::string& gone : {empty, header_only, other_flight}) {
        EXPECT_FALSE(std::filesystem::exists(gone)) << gone;
        EXPECT_TRUE(next.sink->has(level_enum::info, "Removed the empty recording " + gone)) << gone;
    }
    EXPECT_TRUE(std::filesystem::exists(other_camera));
    EXPECT_TRUE(std::filesystem::exists(notes));
    EXPECT_EQ(next.sink->count_containing(finished), 0u);
}

// A bursty camera (five frames at once, 30 a second on average) whose
// encoder keeps up on average loses no frame: the recording's input queue
// holds the bursts; nothing is counted or said.
TEST(VideoWriter, ABurstyCameraWhoseEncoderKeepsUpLosesNoFrame) {
    Rig rig;
    rig.writer->set_writing(true, 0x2A, 42);
    const std::string file = rig.writer->current_file();
    constexpr int kBursts = 18;
    constexpr int kBurst = 5;
    const auto start = std::chrono::steady_clock::now();
    for (int b = 0; b < kBursts; ++b) {
        std::this_thread::sleep_until(start + std::chrono::microseconds(b * kBurst * FRAME_US));
        for (int k = 0; k < kBurst; ++k) {
            GstBuffer* frame = gst_buffer_new_allocate(nullptr, 320 * 240 * 3 / 2, nullptr);
            gst_buffer_memset(frame, 0, static_cast<uint8_t>(16 + (b * kBurst + k) * 7), 320 * 240 * 3 / 2);
            rig.writer->push_frame(frame);
            gst_buffer_unref(frame);
            g_now += 300;
        }
        g_now += kBurst * FRAME_US - kBurst * 300;
    }
    rig.writer->set_writing(false, 0x2A, 42);
    ASSERT_TRUE(rig.ended());
    EXPECT_EQ(rig.writer->input_dropped(), 0u);
    EXPECT_EQ(rig.sink->count_containing("The recording's encoder is behind"), 0u);
    const ct::WebmReading read = ct::read_webm(file);
    EXPECT_TRUE(read.whole) << read.said;
    EXPECT_EQ(read.frames, kBursts * kBurst) << read.said;
    EXPECT_TRUE(read.at_its_rate) << read.said;
}

// GLib calls the recording's bus watch: a stop whose messages the watch
// cannot take (no memory for them) still ends by the bound, its file whole,
// and the writer takes commands again.
TEST(VideoWriter, AStopWhoseBusWatchFailsStillEndsWithTheFileWhole) {
    orvanta::test::LogCapture log;
    Rig rig;
    rig.writer->set_end_of_stream_wait_us(2000000);
    rig.writer->set_writing(true, 0x2A, 42);
    const std::string file = rig.writer->current_file();
    rig.push_paced(10);
    orvanta::c_callbacks::inject_bad_alloc("recording bus watch", 1000000);
    rig.writer->set_writing(false, 0x2A, 42);
    ASSERT_TRUE(rig.writer->is_stopping());
    // The end-of-stream reaches the file; its message fails in the watch.
    ASSERT_TRUE(ct::pump_context_until([&] { return orvanta::c_callbacks::injected("recording bus watch") > 0; }));
    g_now += 2500000;
    ASSERT_TRUE(rig.ended());
    orvanta::c_callbacks::clear_injections();
    EXPECT_TRUE(log.has("error: The recording bus watch failed and goes on: std::bad_alloc"));
    EXPECT_EQ(rig.sink->count_containing("No end of stream within 2000 ms: writing pipeline stopped"), 1u);
    const ct::WebmReading read = ct::read_webm(file);
    EXPECT_TRUE(read.whole) << read.said;
    EXPECT_GT(read.duration, 0) << read.said;
    EXPECT_GE(read.frames, 1) << read.said;
    rig.writer->set_writing(true, 0x2A, 43);
    EXPECT_TRUE(rig.writer->is_writing());
}

// A program's stop that cannot wait for a pipeline any longer completes
// every recording under way, whatever its writer's course: one whose
// pipeline stopped before its writer could end it is completed at its last
// whole frame, one that got no frame is removed; their writers then leave
// them as they are.
TEST(VideoWriter, AStopThatCannotWaitCompletesTheRecordingsUnderWay) {
    Rig recorded(0);
    Rig empty(1);
    recorded.writer->set_writing(true, 0x2A, 42);
    empty.writer->set_writing(true, 0x2A, 42);
    const std::string with_frames = recorded.writer->current_file();
    const std::string without = empty.writer->current_file();
    recorded.push_paced(5);
    // The muxer has written a frame: then the pipeline stops under the
    // writer, as one whose camera never stops leaves it.
    ASSERT_TRUE(ct::wait_until([&] {
        std::error_code ec;
        return std::filesystem::file_size(with_frames, ec) > 1000 && !ec;
    }));
    gst_element_set_state(recorded.pipeline, GST_STATE_NULL);
    ASSERT_TRUE(std::filesystem::exists(without));
    EXPECT_LT(ct::read_webm(with_frames).duration, 0) << "no duration before";

    const auto sink = std::make_shared<orvanta::test::CaptureSink>();
    const auto logger = orvanta::test::capture_logger("stop", sink);
    cm::VideoWriter::complete_unfinished_recordings(*logger);
    const ct::WebmReading read = ct::read_webm(with_frames);
    EXPECT_TRUE(read.whole) << read.said;
    EXPECT_GT(read.duration, 0) << read.said;
    EXPECT_GE(read.frames, 1) << read.said;
    EXPECT_LE(read.frames, 5) << read.said;
    EXPECT_EQ(sink->count_containing("Completed the recording " + with_frames + " at its last whole frame"), 1u);
    EXPECT_FALSE(std::filesystem::exists(without));
    EXPECT_EQ(sink->count_containing("Removed the empty recording " + without), 1u);

    // The writer's own end afterwards leaves the file as it is.
    std::ofstream(without) << "another's";
    empty.writer->set_writing(false, 0x2A, 42);
    ASSERT_TRUE(empty.ended());
    EXPECT_TRUE(std::filesystem::exists(without));
    EXPECT_EQ(empty.sink->count_containing("Removed the empty recording"), 0u);
}

TEST(VideoWriter, FinishLeavesACompleteFileWithoutTheMainContext) {
    Rig rig;
    rig.writer->set_writing(true, 0x2A, 42);
    const std::string file = rig.writer->current_file();
    rig.push(15, 5);
    // Nothing dispatches the default context here, as in a service's own
    // idle turn: finish reads the bus itself.
    EXPECT_TRUE(rig.writer->finish(5000000));
    EXPECT_FALSE(rig.writer->is_writing());
    EXPECT_FALSE(rig.writer->is_stopping());
    EXPECT_TRUE(rig.writer->finish(5000000)) << "nothing to finish";
    const auto probed = orvanta::test::run_capture(
        {"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "default=nw=1", file});
    ASSERT_EQ(probed.status, 0);
    const std::string duration = field(probed.out, "duration");
    EXPECT_NE(duration, "N/A");
    const auto encoded = rig.encoded_pts();
    ASSERT_FALSE(encoded.empty());
    EXPECT_NEAR(std::atof(duration.c_str()), static_cast<double>(encoded.back() - encoded.front()) / 1e9,
                FRAME_US / 1e6 + 1e-3);
}

}  // namespace
