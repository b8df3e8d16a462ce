#include "orvanta/camera_manager/video_writer/video_writer.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <system_error>
#include <thread>

#include <gst/video/video.h>

#include "orvanta/c_callbacks/c_callbacks.h"
#include "orvanta/camera_manager/gst_helpers/gst_helpers.h"
#include "orvanta/camera_manager/video_writer/webm_file.h"
#include "orvanta/logging/limited_log.h"
#include "orvanta/resources/resources.h"
#include "orvanta/tasks/tasks.h"

namespace orvanta::camera_manager {

namespace {

// How often a stop is checked for an end-of-stream that never came.
constexpr guint STOP_CHECK_MS = 100;

// The recordings of this process that are under way: each is completed by
// its writer once its pipeline has stopped, or, when a pipeline never lets
// the program's stop get that far, by complete_unfinished_recordings.
std::mutex g_unfinished_mutex;
std::set<std::string>& unfinished_recordings() {
    static std::set<std::string> files;
    return files;
}

// A file that got no frame goes; one cut short is completed at its last
// whole frame, so that every reader opens it and sees its duration.
void complete_recording(const std::string& file, spdlog::logger& logger) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec)) {
        return;
    }
    // A recording that ended before anything reached its file (a full disk,
    // a directory that cannot be written, a camera whose pipeline never
    // ran) leaves no file; one cut short (a full disk, a file-size limit, a
    // stop without its end of stream) is completed at its last whole frame.
    if (std::filesystem::file_size(file, ec) == 0 && !ec) {
        std::filesystem::remove(file, ec);
        logger.info("Removed the empty recording {}", file);
        return;
    }
    std::string why;
    switch (finish_webm(file, &why)) {
        case WebmEnd::COMPLETE:
            break;
        case WebmEnd::FINISHED:
            logger.info("Completed the recording {} at its last whole frame", file);
            break;
        case WebmEnd::EMPTY:
            logger.info("Removed the empty recording {}", file);
            break;
        case WebmEnd::UNREADABLE:
            logger.warn("The recording {} could not be completed: {}", file, why);
            break;
    }
}

}  // namespace

void VideoWriter::complete_left_recordings() {
    // <root>/<address>/<flight>/video/<camera type>/*.webm: what an earlier
    // run of this camera left when it ended without finishing its file (a
    // crash, a power cut) is completed or removed before anything else is
    // recorded, and said.
    const std::string type = std::to_string(static_cast<unsigned>(_camera_type));
    std::vector<std::string> left;
    std::error_code ec;
    namespace fs = std::filesystem;
    for (fs::directory_iterator address(_root_directory, ec), end; !ec && address != end; address.increment(ec)) {
        std::error_code inner;
        for (fs::directory_iterator flight(address->path(), inner); !inner && flight != end;
             flight.increment(inner)) {
            const fs::path videos = flight->path() / "video" / type;
            std::error_code files_ec;
            for (fs::directory_iterator file(videos, files_ec); !files_ec && file != end; file.increment(files_ec)) {
                std::error_code kind;
                if (file->path().extension() == ".webm" && file->is_regular_file(kind)) {
                    left.push_back(file->path().string());
                }
            }
        }
    }
    std::sort(left.begin(), left.end());
    for (const std::string& file : left) {
        {
            // A recording of this process under way is its writer's to end.
            std::lock_guard<std::mutex> lock(g_unfinished_mutex);
            if (unfinished_recordings().count(file) != 0) {
                continue;
            }
        }
        complete_recording(file, *_logger);
    }
}

void VideoWriter::complete_unfinished_recordings(spdlog::logger& logger) {
    std::set<std::string> files;
    {
        std::lock_guard<std::mutex> lock(g_unfinished_mutex);
        files.swap(unfinished_recordings());
    }
    for (const std::string& file : files) {
        complete_recording(file, logger);
    }
}

void VideoWriter::bound_input_queue(GstElement* queue, const GstCaps* caps) {
    GstVideoInfo info;
    uint64_t bytes = INPUT_QUEUE_MAX_BYTES;
    if (caps != nullptr && gst_video_info_from_caps(&info, caps) && GST_VIDEO_INFO_SIZE(&info) > 0) {
        // Two seconds of frames at the declared rate (30 a second without
        // one), within the byte bound.
        const uint64_t frame = GST_VIDEO_INFO_SIZE(&info);
        const int num = GST_VIDEO_INFO_FPS_N(&info);
        const int den = GST_VIDEO_INFO_FPS_D(&info);
        const uint64_t frames = num > 0 && den > 0 ? static_cast<uint64_t>((2LL * num + den - 1) / den) : 60;
        bytes = std::min<uint64_t>(bytes, std::max<uint64_t>(frames, 1) * frame);
    }
    g_object_set(queue, "leaky", 2, "max-size-buffers", 0u, "max-size-time", static_cast<guint64>(INPUT_QUEUE_NS),
                 "max-size-bytes", static_cast<guint>(bytes), nullptr);
}

VideoWriter::VideoWriter(GstElement* pipeline, GstElement* appsrc, GstElement* filesink,
                         std::vector<GstElement*>&& elements, std::string root_directory,
                         std::shared_ptr<spdlog::logger>&& logger, uint8_t camera_type, bool record_without_flight)
    : _pipeline(pipeline),
      _appsrc(appsrc),
      _filesink(filesink),
      _elements(std::move(elements)),
      _root_directory(std::move(root_directory)),
      _logger(std::move(logger)),
      _camera_type(camera_type),
      _record_without_flight(record_without_flight) {
    if (g_object_is_floating(_pipeline)) {
        gst_object_ref_sink(_pipeline);
    }
    _bus = gst_element_get_bus(_pipeline);
    // A stop whose end-of-stream the watch could not take (no memory for
    // it) is still ended by the stop check, and its file completed.
    _bus_source = gst::ContextSource::bus_watch(
        _bus, [this](GstMessage* message) { bus_watch(message); }, "recording bus watch");
    _stop_timer = gst::ContextSource::timeout(
        STOP_CHECK_MS, [this] { stop_timed_out(); }, "recording stop check");
    // The frames the encoder could not keep up with are dropped by the
    // leaky input queue: counted and said.
    _input_queue = gst::find_queue(_elements);
    if (_input_queue != nullptr) {
        g_signal_connect(_input_queue, "overrun", G_CALLBACK(input_overrun_static), this);
    }
    complete_left_recordings();
}

VideoWriter::~VideoWriter() {
    _bus_source.reset();
    _stop_timer.reset();
    if (_pipeline != nullptr) {
        gst_element_set_state(_pipeline, GST_STATE_NULL);
    }
    // The null state has joined the streaming threads: no overrun comes now.
    if (_input_queue != nullptr) {
        g_signal_handlers_disconnect_by_data(_input_queue, this);
    }
    if (_bus != nullptr) {
        gst_object_unref(_bus);
    }
    cleanup_pipeline();
}

void VideoWriter::set_writing(bool writing, uint32_t ornet_address, uint32_t flight_id) {
    std::lock_guard<std::mutex> lock(_state_mutex);
    if (_finishing) {
        return;
    }
    if (_stopping.load()) {
        // The last recording is still being finished: what is asked now is
        // done once it is complete.
        if (writing && !_recording_wished.load()) {
            log_limited(*_logger, _wish_log, time_us(), spdlog::level::info,
                        "Recording asked while the last one is being finished: it starts once that one is complete");
        }
        _wish = Wish{writing, ornet_address, flight_id};
        _recording_wished.store(writing);
        return;
    }
    if (_writing.load()) {
        if (writing && flight_id == _flight_id) {
            return;
        }
        _logger->info("Stop writing!");
        end_locked();
        if (writing) {
            // A new flight: its file starts once this one is complete.
            _wish = Wish{true, ornet_address, flight_id};
            _recording_wished.store(true);
        }
        return;
    }
    if (writing && (flight_id != 0 || _record_without_flight)) {
        _logger->info("Start writing!");
        (void)start_locked(ornet_address, flight_id);
    }
}

bool VideoWriter::on_write_start(uint32_t ornet_address, uint32_t flight_id) {
    std::lock_guard<std::mutex> lock(_state_mutex);
    return start_locked(ornet_address, flight_id);
}

bool VideoWriter::start_locked(uint32_t ornet_address, uint32_t flight_id) {
    create_video_directory(ornet_address, flight_id);
    if (_video_directory.empty()) {
        return false;
    }
    const std::string file = unique_file_name(_video_directory.string());
    spdlog::info("Video file: {}", file);
    _file = file;
    {
        std::lock_guard<std::mutex> lock(g_unfinished_mutex);
        unfinished_recordings().insert(file);
    }
    // Messages made before this point belong to an earlier recording.
    _recording_seqnum = gst_util_seqnum_next();
    // The location can change only while the pipeline is in the null state,
    // where every recording ends.
    g_object_set(_filesink, "location", file.c_str(), nullptr);
    std::lock_guard<std::mutex> push(_push_mutex);
    gst_element_set_state(_pipeline, GST_STATE_PLAYING);
    _start_time = time_us();
    _next_offset = 0;
    _memory_inspected = false;
    _last_pts.reset();
    const auto [num, den] = declared_rate();
    _timeline = FrameTimeline(num, den);
    _off_ticks = 0;
    _flight_id = flight_id;
    // Frames are taken from here on: after the start time is set.
    _writing.store(true);
    return true;
}

void VideoWriter::create_video_directory(uint32_t ornet_address, uint32_t flight_id) {
    char flight[128];
    const size_t n =
        resources::get_flight_directory(flight, sizeof(flight), ornet_address, flight_id, _root_directory.c_str());
    _video_directory = std::filesystem::path(flight) / "video" / std::to_string(static_cast<unsigned>(_camera_type));
    if (n >= sizeof(flight)) {
        // A cut directory would put the file somewhere else: no recording.
        _logger->error("Failed to create video directory {}", _video_directory.string());
        _video_directory.clear();
        return;
    }
    std::error_code ec;
    if (std::filesystem::is_directory(_video_directory, ec)) {
        return;
    }
    _logger->info("Creating video directory: {}", _video_directory.string());
    ec.clear();
    std::filesystem::create_directories(_video_directory, ec);
    if (ec || !std::filesystem::is_directory(_video_directory, ec)) {
        _logger->error("Failed to create video directory {}", _video_directory.string());
    }
}

std::string VideoWriter::unique_file_name(const std::string& directory) {
    char name[128];
    resources::get_resource_name(name, sizeof(name), "webm", 0, "");
    const std::string path = directory + name;
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) {
        return path;
    }
    // A recording started in the same second as an earlier one of this
    // directory must not overwrite it.
    const std::string stem = path.substr(0, path.size() - std::string(".webm").size());
    for (int i = 1;; ++i) {
        const std::string candidate = stem + "_" + std::to_string(i) + ".webm";
        if (!std::filesystem::exists(candidate, ec)) {
            return candidate;
        }
    }
}

std::pair<int, int> VideoWriter::declared_rate() const {
    GstCaps* caps = nullptr;
    g_object_get(_appsrc, "caps", &caps, nullptr);
    int num = 0;
    int den = 1;
    if (caps != nullptr) {
        const GstStructure* structure = gst_caps_get_size(caps) > 0 ? gst_caps_get_structure(caps, 0) : nullptr;
        if (structure == nullptr || !gst_structure_get_fraction(structure, "framerate", &num, &den)) {
            num = 0;
            den = 1;
        }
        gst_caps_unref(caps);
    }
    return {num, den};
}

void VideoWriter::on_write_end() {
    std::lock_guard<std::mutex> lock(_state_mutex);
    end_locked();
}

void VideoWriter::end_locked() {
    {
        // Frames are refused before the end-of-stream goes in, so none is
        // pushed behind it.
        std::lock_guard<std::mutex> push(_push_mutex);
        _writing.store(false);
    }
    _stopping.store(true);
    _finished_cleanly = false;
    _stop_started = time_us();
    // End-of-stream through the appsrc goes behind the frames it still
    // queues, so the file ends with the last frame pushed; an event sent to
    // the pipeline would cut them off.
    GstFlowReturn result = GST_FLOW_OK;
    g_signal_emit_by_name(_appsrc, "end-of-stream", &result);
    if (result != GST_FLOW_OK) {
        gst_element_send_event(_pipeline, gst_event_new_eos());
    }
}

void VideoWriter::push_frame(GstBuffer* buffer) {
    if (!_writing.load()) {
        return;
    }
    std::lock_guard<std::mutex> push(_push_mutex);
    if (!_writing.load()) {
        return;
    }
    if (!_memory_inspected) {
        for (guint i = 0; i < gst_buffer_n_memory(buffer); ++i) {
            if (GST_MEMORY_FLAG_IS_SET(gst_buffer_peek_memory(buffer, i), GST_MEMORY_FLAG_NO_SHARE)) {
                _logger->warn("Buffer memory has NO_SHARE flag set! Copy will be performed in writer!");
                break;
            }
        }
        _memory_inspected = true;
    }
    GstBuffer* recorded = gst_buffer_copy_region(
        buffer, static_cast<GstBufferCopyFlags>(GST_BUFFER_COPY_FLAGS | GST_BUFFER_COPY_MEMORY), 0,
        static_cast<gsize>(-1));
    if (recorded == nullptr) {
        log_limited(*_logger, _push_failed_log, time_us(), spdlog::level::err,
                    "Failed to push buffer into appsrc. Reason: {}", "copy failed");
        return;
    }
    // The file's timeline starts at the recording's start and follows the
    // arrival of the frames, on the ticks of the declared rate.
    const GstClockTime pts = _timeline.place((time_us() - _start_time) * 1000);
    if (_timeline.last_off_ticks()) {
        ++_off_ticks;
        log_limited(*_logger, _off_ticks_log, time_us(), spdlog::level::warn,
                    "Frames come faster than the camera's rate: a frame recorded off the ticks of its {:.3f} ms "
                    "frame period ({} in this recording)",
                    static_cast<double>(_timeline.period_ns()) / 1e6, _off_ticks);
    }
    // Each frame is shown for a while: a frame period of the declared rate,
    // else the source's where it gives one, else the time since the frame
    // before (the rate the camera runs at), at least the file's resolution.
    // The muxer counts a recording's duration to its last frame's end; a
    // recording of one frame without one would get a duration of 0, which
    // the muxer writes as a void element one byte short, and no reader opens
    // the file.
    GstClockTime duration = _timeline.period_ns();
    if (duration == 0) {
        duration = GST_BUFFER_DURATION(buffer);
    }
    if (!GST_CLOCK_TIME_IS_VALID(duration) || duration == 0) {
        duration = _last_pts ? pts - *_last_pts : GST_MSECOND;
    }
    _last_pts = pts;
    GST_BUFFER_DTS(recorded) = GST_CLOCK_TIME_NONE;
    GST_BUFFER_PTS(recorded) = pts;
    GST_BUFFER_DURATION(recorded) = duration;
    GST_BUFFER_OFFSET(recorded) = _next_offset++;
    GstFlowReturn result = GST_FLOW_OK;
    g_signal_emit_by_name(_appsrc, "push-buffer", recorded, &result);
    if (result != GST_FLOW_OK) {
        log_limited(*_logger, _push_failed_log, time_us(), spdlog::level::err,
                    "Failed to push buffer into appsrc. Reason: {}", gst_flow_get_name(result));
    }
    gst_buffer_unref(recorded);
}

void VideoWriter::input_overrun_static(GstElement*, gpointer user_data) {
    // The appsrc's streaming thread calls this: nothing may be thrown into it.
    auto* self = static_cast<VideoWriter*>(user_data);
    c_callbacks::guarded(
        "recording queue overrun", [self] { self->input_overrun(); },
        [self](const char* what) {
            log_limited(*self->_logger, self->_input_dropped_log, time_us(), spdlog::level::err,
                        "The recording's queue overrun could not be counted: {}", what);
        });
}

void VideoWriter::input_overrun() {
    const uint64_t dropped = ++_input_dropped;
    log_limited(*_logger, _input_dropped_log, time_us(), spdlog::level::warn,
                "The recording's encoder is behind: a frame dropped ({} in all)", dropped);
}

void VideoWriter::bus_watch(GstMessage* message) { handle_bus_message(message); }

void VideoWriter::handle_bus_message(GstMessage* message) {
    switch (GST_MESSAGE_TYPE(message)) {
        case GST_MESSAGE_EOS: {
            {
                std::lock_guard<std::mutex> lock(_state_mutex);
                if (stale(message)) {
                    break;
                }
                _finished_cleanly = true;
                _logger->info("Terminated writing pipeline");
                stopped_locked();
            }
            break;
        }
        case GST_MESSAGE_ERROR: {
            const gst::BusMessageText error = gst::parse_bus_error(message);
            std::lock_guard<std::mutex> lock(_state_mutex);
            if (stale(message) || (!_writing.load() && !_stopping.load())) {
                break;  // the recording ended on an error before this one
            }
            // The element, the file and the system's reason, which
            // GStreamer keeps in the last line of its debug text.
            const std::string reason = error.reason();
            _logger->critical("Error: {} ({}recording {}{})\n", error.text,
                              error.element.empty() ? "" : "element " + error.element + ", ", _file,
                              reason.empty() ? "" : ": " + reason);
            if (error.debug) {
                _logger->debug("{}", *error.debug);
            }
            // The recording ends; the payload manager goes on, and the next
            // camera state may start a new recording.
            {
                std::lock_guard<std::mutex> push(_push_mutex);
                _writing.store(false);
            }
            stopped_locked();
            break;
        }
        default:
            break;
    }
}

void VideoWriter::stop_timed_out() {
    std::lock_guard<std::mutex> lock(_state_mutex);
    if (!_stopping.load() || time_us() - _stop_started <= _end_of_stream_wait_us) {
        return;
    }
    _logger->warn("No end of stream within {} ms: writing pipeline stopped", _end_of_stream_wait_us / 1000);
    stopped_locked();
}

void VideoWriter::stopped_locked() {
    {
        std::lock_guard<std::mutex> push(_push_mutex);
        gst_element_set_state(_pipeline, GST_STATE_NULL);
    }
    _stopping.store(false);
    complete_file();
    const std::optional<Wish> wish = _wish;
    _wish.reset();
    _recording_wished.store(false);
    if (wish && wish->writing && !_finishing && (wish->flight_id != 0 || _record_without_flight)) {
        _logger->info("Start writing!");
        (void)start_locked(wish->ornet_address, wish->flight_id);
    }
}

bool VideoWriter::finish(int64_t bound_us) {
    {
        std::lock_guard<std::mutex> lock(_state_mutex);
        // The program ends: nothing starts after this recording.
        _finishing = true;
        _wish.reset();
        _recording_wished.store(false);
        if (_writing.load()) {
            _logger->info("Stop writing!");
            end_locked();
        } else if (!_stopping.load()) {
            return true;
        }
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::microseconds(bound_us);
    while (_stopping.load() && std::chrono::steady_clock::now() < end) {
        GstMessage* message = gst_bus_timed_pop_filtered(
            _bus, 10 * GST_MSECOND, static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
        if (message != nullptr) {
            handle_bus_message(message);
            gst_message_unref(message);
        }
    }
    std::lock_guard<std::mutex> lock(_state_mutex);
    if (_stopping.load()) {
        _logger->warn("No end of stream within {} ms: writing pipeline stopped", bound_us / 1000);
        stopped_locked();
        return false;
    }
    return _finished_cleanly;
}

void VideoWriter::cleanup_pipeline() {
    _elements.clear();
    if (_pipeline != nullptr) {
        gst_object_unref(_pipeline);
    }
    _pipeline = nullptr;
    _appsrc = nullptr;
    _filesink = nullptr;
}

bool VideoWriter::stale(GstMessage* message) const {
    // The watch may have taken a message of the last recording off the bus
    // just before its end, and hand it over only now, when the next one runs.
    return gst_util_seqnum_compare(GST_MESSAGE_SEQNUM(message), _recording_seqnum) < 0;
}

void VideoWriter::complete_file() {
    {
        // Already completed when the program's stop could not wait for it.
        std::lock_guard<std::mutex> lock(g_unfinished_mutex);
        if (unfinished_recordings().erase(_file) == 0) {
            return;
        }
    }
    complete_recording(_file, *_logger);
}

std::string VideoWriter::current_file() const {
    std::lock_guard<std::mutex> lock(_state_mutex);
    return _file;
}

}  // namespace orvanta::camera_manager
