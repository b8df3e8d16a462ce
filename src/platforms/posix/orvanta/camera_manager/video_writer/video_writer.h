#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gst/gst.h>
#include <spdlog/spdlog.h>

#include "orvanta/camera_manager/gst_helpers/context_source.h"
#include "orvanta/camera_manager/video_writer/frame_timeline.h"
#include "orvanta/console/console.h"

namespace orvanta::camera_manager {

// Records one camera's video to WebM files, one per recording, under
//   <root>/<address %08X>/<flight>/video/<camera type>/<YYYYMMDD_HHMMSS>.webm
// through a recording pipeline (appsrc ... webmmux ! filesink) that the
// streaming service's factory builds.
//
// Threads: set_writing and finish on the streaming service's thread,
// push_frame on the camera's frame thread, the bus watch and the stop timer
// on whichever thread runs the default main context.
class VideoWriter {
public:
    // How long a stop may wait for its end-of-stream before the pipeline is
    // forced to the null state.
    static constexpr int64_t END_OF_STREAM_WAIT_US = 5000000;
    // The recording's input queue holds INPUT_QUEUE_NS of frames, and no
    // more than INPUT_QUEUE_MAX_BYTES: a bursty camera or a busy moment of
    // the encoder loses nothing; a frame is dropped (the oldest, counted)
    // only when the encoder falls that far behind.
    static constexpr int64_t INPUT_QUEUE_NS = 2000000000;
    static constexpr uint64_t INPUT_QUEUE_MAX_BYTES = 128u << 20;

    // Bounds a recording's leaky input queue for frames of `caps` (raw
    // video, as the recording's appsrc declares them).
    static void bound_input_queue(GstElement* queue, const GstCaps* caps);

    // Takes over the caller's reference to the pipeline (a floating one is
    // sunk); the elements belong to the pipeline, the list names them.
    // Watches the pipeline's bus on the default main context. Recordings of
    // this camera that an earlier run left unfinished are completed at
    // their last whole frame, or removed when they got none, and said.
    VideoWriter(GstElement* pipeline, GstElement* appsrc, GstElement* filesink, std::vector<GstElement*>&& elements,
                std::string root_directory, std::shared_ptr<spdlog::logger>&& logger, uint8_t camera_type,
                bool record_without_flight);
    ~VideoWriter();
    VideoWriter(const VideoWriter&) = delete;
    VideoWriter& operator=(const VideoWriter&) = delete;

    // Starts, keeps or stops the recording, as each camera state asks. While
    // the last recording is being finished, the call says what is to follow
    // it: the last such call is done once that recording is complete (a
    // vehicle that sends its state only when it changes asks only once).
    void set_writing(bool writing, uint32_t ornet_address, uint32_t flight_id);
    // Records one frame while writing; the buffer stays the caller's. Its
    // time is its arrival since the recording's start, on a tick of the rate
    // the recording declares (its appsrc's caps: the camera's own rate), as
    // FrameTimeline places it. Its duration is a frame period of that rate;
    // without one, the source's frame period, else the time since the frame
    // before: a recording of one frame lasts too.
    void push_frame(GstBuffer* buffer);
    bool is_writing() const { return _writing.load(); }
    // Whether a recording starts without a flight number (flight 0).
    bool records_without_flight() const { return _record_without_flight; }
    bool is_stopping() const { return _stopping.load(); }
    // A recording runs, or one is to start once the last is complete: the
    // camera's frames are wanted.
    bool wants_frames() const { return _writing.load() || _recording_wished.load(); }

    // Opens a new recording; false (nothing started) when its directory name
    // does not fit.
    bool on_write_start(uint32_t ornet_address, uint32_t flight_id);
    void create_video_directory(uint32_t ornet_address, uint32_t flight_id);
    // Sends end-of-stream: the muxer finishes the file, the bus watch then
    // resets the pipeline.
    void on_write_end();
    void cleanup_pipeline();

    // For shutdown: stops a running recording and waits at most `bound_us`
    // for its end-of-stream, reading the bus itself (the caller may be the
    // thread that would dispatch the bus watch); no recording starts
    // afterwards. True when the file was finished; the pipeline is in the
    // null state afterwards either way.
    bool finish(int64_t bound_us);

    // For a program's stop that cannot wait any longer for a pipeline (one
    // that never lets its camera stop): every recording of this process
    // still under way is completed at its last whole frame, or removed when
    // it got none, as its writer would once its pipeline stopped; their
    // writers leave them as they are afterwards. Any thread.
    static void complete_unfinished_recordings(spdlog::logger& logger);

    void set_end_of_stream_wait_us(int64_t wait_us) { _end_of_stream_wait_us = wait_us; }
    // Frames the input queue dropped because the encoder was behind.
    uint64_t input_dropped() const { return _input_dropped.load(); }
    // The file of the running or last recording.
    std::string current_file() const;
    // The recording pipeline, still the writer's.
    GstElement* pipeline() const { return _pipeline; }

private:
    // What a camera state asked while the last recording was being finished.
    struct Wish {
        bool writing = false;
        uint32_t ornet_address = 0;
        uint32_t flight_id = 0;
    };

    // Completes, or removes when they got no frame, the recordings of this
    // camera that an earlier run left unfinished (a crash), saying so.
    void complete_left_recordings();
    // The frame rate the appsrc's caps declare; 0/1 for none.
    std::pair<int, int> declared_rate() const;
    // With the state mutex held.
    bool start_locked(uint32_t ornet_address, uint32_t flight_id);
    void end_locked();
    // The pipeline has stopped (end-of-stream, error, the wait ran out): the
    // file is completed, and a recording asked for meanwhile starts.
    void stopped_locked();
    static void input_overrun_static(GstElement* queue, gpointer user_data);
    void input_overrun();
    void bus_watch(GstMessage* message);
    // End-of-stream or an error, from the bus watch or from finish.
    void handle_bus_message(GstMessage* message);
    void stop_timed_out();
    // With the state mutex held, the pipeline in the null state: a file
    // that got no frame goes, one cut short is completed.
    void complete_file();
    // With the state mutex held: the message came before the running
    // recording started.
    bool stale(GstMessage* message) const;
    std::string unique_file_name(const std::string& directory);

    GstElement* _pipeline;
    GstElement* _appsrc;
    GstElement* _filesink;
    std::vector<GstElement*> _elements;
    std::string _root_directory;
    std::shared_ptr<spdlog::logger> _logger;
    uint8_t _camera_type;
    bool _record_without_flight;
    GstBus* _bus = nullptr;
    std::atomic<bool> _writing{false};
    std::atomic<bool> _stopping{false};
    uint32_t _flight_id = 0;
    std::filesystem::path _video_directory;
    int64_t _start_time = 0;
    uint64_t _next_offset = 0;
    bool _memory_inspected = false;
    // The time stamp of the frame pushed last (camera's frame thread).
    std::optional<GstClockTime> _last_pts;
    // Where the running recording's frames go.
    FrameTimeline _timeline;
    LogLimiter _off_ticks_log;
    uint64_t _off_ticks = 0;

    // Under the state mutex.
    std::optional<Wish> _wish;
    bool _finishing = false;
    std::atomic<bool> _recording_wished{false};
    // Serialises frames into the appsrc with the pipeline's state changes, so
    // that no frame goes into a pipeline that is being stopped.
    std::mutex _push_mutex;
    LogLimiter _push_failed_log;
    LogLimiter _wish_log;
    GstElement* _input_queue = nullptr;
    std::atomic<uint64_t> _input_dropped{0};
    LogLimiter _input_dropped_log;

    int64_t _end_of_stream_wait_us = END_OF_STREAM_WAIT_US;
    int64_t _stop_started = 0;
    bool _finished_cleanly = false;
    // Serialises the end of a recording between the bus watch, the stop
    // check and finish.
    mutable std::mutex _state_mutex;
    std::string _file;
    // The first message number of the running recording.
    guint32 _recording_seqnum = 0;
    std::unique_ptr<gst::ContextSource> _bus_source;
    // Looks for a stop whose end-of-stream has not come within the wait.
    std::unique_ptr<gst::ContextSource> _stop_timer;
};

}  // namespace orvanta::camera_manager
