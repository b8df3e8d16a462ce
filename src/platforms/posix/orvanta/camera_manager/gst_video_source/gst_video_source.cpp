/*
 * Runs a camera as a GStreamer pipeline built from launch text and hands its frames on as images.
 * The factory composes the text, and run launches it, blocks in a main loop and tears everything
 * down when the loop quits. A pad probe learns the image size from the caps event that precedes
 * the frames; each new sample is then wrapped as an image and either kept as the pending photo or
 * given to the handler. Streaming threads, the loop's callbacks and callers of take_photo meet
 * here, with _mutex guarding the triggered mode and the pending photo.
 */
#include "orvanta/camera_manager/gst_video_source/gst_video_source.h"

#include <chrono>
#include <exception>

#include <gst/app/gstappsink.h>

#include "orvanta/c_callbacks/c_callbacks.h"
#include "orvanta/camera_manager/camera_interfaces/camera_log.h"
#include "orvanta/camera_manager/gst_helpers/gst_helpers.h"
#include "orvanta/logging/limited_log.h"
#include "orvanta/tasks/tasks.h"

namespace orvanta::camera_manager {

// The description must contain an appsink named appsink_name, because run_pipeline looks it up by
// that name. Nothing is launched before run.
GstVideoSource::GstVideoSource(std::string description, std::string appsink_name, std::string format,
                               const std::string& camera_name, uint8_t camera_type,
                               std::shared_ptr<spdlog::logger> logger)
    : VideoSource(camera_name, camera_type),
      _description(std::move(description)),
      _appsink_name(std::move(appsink_name)),
      _format(std::move(format)),
      _logger(std::move(logger)) {}

GstVideoSource::~GstVideoSource() { drop_camera_logger(_logger); }

// Blocks for the life of the camera. The handler hears of the end however run_pipeline returned,
// also after a failed launch.
void GstVideoSource::run() {
    run_pipeline();
    if (VideoSourceHandler* handler = _handler.load()) {
        handler->on_source_end();
    }
}

// Each early return releases exactly what was acquired up to that point. The order matters: the
// probe and callbacks are in place before the pipeline plays, and streaming is stopped before they
// are taken away.
void GstVideoSource::run_pipeline() {
    _logger->info("Launching camera: {}", name);
    _logger->info("Pipeline:\n\t{}", _description);

    // A null context means the default one, shared with other users in the process; this is why
    // another thread may dispatch this source's callbacks.
    _main_loop = g_main_loop_new(nullptr, FALSE);
    if (_main_loop == nullptr) {
        fail("Failed to create main loop");
        return;
    }
    // Clears the pointer as well, since on_idle and bus_watch take null to mean that there is no
    // loop to quit.
    const auto release_loop = [this] {
        g_main_loop_unref(_main_loop);
        _main_loop = nullptr;
    };
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(_description.c_str(), &error);
    if (error != nullptr || pipeline == nullptr) {
        // A description naming an element that is not installed gives an
        // error beside a partly built pipeline.
        fail("{}", error != nullptr ? error->message : "Failed to parse pipeline");
        g_clear_error(&error);
        if (pipeline != nullptr) {
            gst_object_unref(pipeline);
        }
        release_loop();
        return;
    }
    // Returns a new reference, so the appsink is released separately from the pipeline on every
    // path below.
    GstElement* appsink = gst_bin_get_by_name(GST_BIN(pipeline), _appsink_name.c_str());
    if (appsink == nullptr) {
        fail("Internal error. Failed to get appsink with name {}", _appsink_name);
        gst_object_unref(pipeline);
        release_loop();
        return;
    }
    if (!gst::pipeline_bus_usable(pipeline)) {
        fail("The camera's pipeline cannot deliver its messages (no file descriptor left?)");
        gst_object_unref(appsink);
        gst_object_unref(pipeline);
        release_loop();
        return;
    }
    // Has to come before the pipeline plays, because each thread is equipped as it starts.
    gst::guard_streaming_threads(pipeline);

    GstPad* pad = gst_element_get_static_pad(appsink, "sink");
    if (pad != nullptr) {
        // The caps event passes this pad before the first buffer, so the size is stored by the
        // time a sample is wrapped.
        gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_EVENT_BOTH, appsink_pad_cb_static, this, nullptr);
        gst_object_unref(pad);
    }
    // The appsink emits this signal only with emit-signals=true, which the factory writes into the
    // description.
    g_signal_connect(appsink, "new-sample", G_CALLBACK(new_sample_cb_static), this);
    // The loop ends once the running flag is seen clear or the camera has
    // failed; looking every 100 ms keeps the shared context from spinning,
    // and catches a failure whose quit came before this loop ran.
    auto running_check = gst::ContextSource::timeout(
        RUNNING_CHECK_MS, [this] { on_idle(); }, "camera running check");
    _bus = gst_element_get_bus(pipeline);
    // Can be null when the bus cannot be watched, hence the check before detaching.
    auto bus_source = gst::ContextSource::bus_watch(
        _bus, [this](GstMessage* message) { bus_watch(message); }, "camera bus watch");

    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    g_main_loop_run(_main_loop);

    // The null state joins GStreamer's streaming threads: once it is reached
    // no sample callback can reach the handler any more.
    running_check->detach();
    if (bus_source) {
        bus_source->detach();
    }
    gst_element_set_state(pipeline, GST_STATE_NULL);
    // Done after the null state, when no streaming thread is left that could be inside the
    // callback.
    g_signal_handlers_disconnect_by_data(appsink, this);
    gst_object_unref(appsink);
    gst_object_unref(_bus);
    _bus = nullptr;
    gst_object_unref(pipeline);
    release_loop();
}

// Turning the mode off discards a photo nobody took, so that a later photo is not an old frame.
// While the mode is on, no frame goes to the handler as video.
int GstVideoSource::set_triggered_mode(bool on) {
    std::lock_guard<std::mutex> lock(_mutex);
    _triggered = on;
    if (!on) {
        _pending_photo.reset();
    }
    return 0;
}

// Waits for new_sample_cb to leave a frame in _pending_photo and takes it over, which makes room
// for the next. Returns null outside the triggered mode or when no frame comes in time;
// timestamp_us is then left untouched.
std::unique_ptr<image::Image> GstVideoSource::take_photo(int64_t& timestamp_us) {
    std::unique_lock<std::mutex> lock(_mutex);
    if (!_triggered) {
        return nullptr;
    }
    // Fixed once before the loop, so wake-ups without a photo do not lengthen the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(_photo_wait_us);
    while (!_pending_photo) {
        // The photo is looked at again after a timeout, since a frame may have arrived just as the
        // time ran out. Waiting releases the mutex, which new_sample_cb needs to store the frame.
        if (_photo_ready.wait_until(lock, deadline) == std::cv_status::timeout && !_pending_photo) {
            _logger->warn("No sample for the photo within {} ms", _photo_wait_us / 1000);
            return nullptr;
        }
    }
    std::unique_ptr<image::Image> photo = std::move(_pending_photo);
    // The time of handing the photo over, not a time carried by the buffer.
    timestamp_us = time_us();
    return photo;
}

// GStreamer's streaming thread calls these: nothing may be thrown into it.
// A frame whose handling fails (no memory for it, a service's failure) is
// dropped with a line, at most once a second, and the camera goes on; a caps
// event whose reading fails passes on unread.
GstFlowReturn GstVideoSource::new_sample_cb_static(GstElement* appsink, gpointer user_data) {
    auto* self = static_cast<GstVideoSource*>(user_data);
    return c_callbacks::guarded(
        "camera new-sample", GST_FLOW_OK, [&] { return self->new_sample_cb(appsink); },
        [self](const char* what) { self->callback_failed(self->_frame_failure_log, "A frame dropped", what); });
}

GstPadProbeReturn GstVideoSource::appsink_pad_cb_static(GstPad* pad, GstPadProbeInfo* info, gpointer user_data) {
    auto* self = static_cast<GstVideoSource*>(user_data);
    return c_callbacks::guarded(
        "camera pad probe", GST_PAD_PROBE_OK, [&] { return self->appsink_pad_cb(pad, info); },
        [self](const char* what) { self->callback_failed(self->_event_failure_log, "An event passed unread", what); });
}

// Each kind of callback passes its own limiter, so a run of dropped frames does not hide a failed
// event.
void GstVideoSource::callback_failed(LogLimiter& limiter, const char* what_happened, const char* why) {
    log_limited(*_logger, limiter, time_us(), spdlog::level::err, "{}: {}", what_happened, why);
}

// Runs on the streaming thread for each sample. Problems with a single frame are logged and
// answered with GST_FLOW_OK, because an error result would stop the stream.
GstFlowReturn GstVideoSource::new_sample_cb(GstElement* appsink) {
    VideoSourceHandler* handler = _handler.load();
    if (handler == nullptr) {
        // Left in the appsink, which keeps one buffer and drops older ones.
        return GST_FLOW_OK;
    }
    // Released on every way out, an exception's included.
    const std::unique_ptr<GstSample, decltype(&gst_sample_unref)> sample(
        gst_app_sink_pull_sample(GST_APP_SINK(appsink)), &gst_sample_unref);
    if (!sample) {
        _logger->warn("Pulled null sample!");
        return GST_FLOW_OK;
    }
    // The buffer belongs to the sample and is not released here. GstImage adds its own reference,
    // which lets a pending photo outlive the sample.
    GstBuffer* buffer = gst_sample_get_buffer(sample.get());
    if (buffer == nullptr) {
        _logger->error("Failed to get buffer from gst sample!");
        return GST_FLOW_OK;
    }
    std::unique_ptr<GstImage> image;
    try {
        image = std::make_unique<GstImage>(buffer, _format, _width.load(), _height.load(), 8);
    } catch (const std::exception& e) {
        // An image the buffer cannot describe: the frame is dropped.
        _logger->error("{}", e.what());
        return GST_FLOW_OK;
    }
    {
        // Held during on_video_frame too: the handler must not call take_photo or
        // set_triggered_mode from there, as both lock the same mutex. A slow handler also delays
        // them.
        std::lock_guard<std::mutex> lock(_mutex);
        if (_triggered) {
            // The first frame is kept until it is taken; frames arriving meanwhile are dropped.
            if (!_pending_photo) {
                _pending_photo = std::move(image);
                _photo_ready.notify_all();
            }
        } else if (_video_enabled.load()) {
            handler->on_video_frame(time_us(), *image);
        }
    }
    // Unmaps the buffer before the sample is released. After a move into _pending_photo the
    // pointer is already null and this does nothing.
    image.reset();
    return GST_FLOW_OK;
}

// Sees events in both directions and lets all but caps events through unread. A later caps event
// updates the size for the frames after it.
GstPadProbeReturn GstVideoSource::appsink_pad_cb(GstPad*, GstPadProbeInfo* info) {
    GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
    if (event == nullptr || GST_EVENT_TYPE(event) != GST_EVENT_CAPS) {
        return GST_PAD_PROBE_OK;
    }
    GstCaps* caps = nullptr;
    gst_event_parse_caps(event, &caps);
    // Empty caps have no first structure, so the size is checked before asking for one.
    const GstStructure* s = caps != nullptr && gst_caps_get_size(caps) > 0 ? gst_caps_get_structure(caps, 0) : nullptr;
    int width = 0;
    int height = 0;
    const bool has_width = s != nullptr && gst_structure_get_int(s, "width", &width);
    const bool has_height = s != nullptr && gst_structure_get_int(s, "height", &height);
    if (!has_width && !has_height) {
        // Frames of no known size cannot become images: the camera fails.
        fail("ERROR: Get image size");
        return GST_PAD_PROBE_DROP;
    }
    if (has_width) {
        _width.store(width);
    }
    if (has_height) {
        _height.store(height);
    }
    _logger->info("Image size: {}x{}", _width.load(), _height.load());
    return GST_PAD_PROBE_OK;
}

// An error ends the camera by quitting the loop, whereas a warning is only logged and the pipeline
// goes on.
void GstVideoSource::bus_watch(GstMessage* message) {
    switch (GST_MESSAGE_TYPE(message)) {
        case GST_MESSAGE_ERROR: {
            if (_failed.load()) {
                break;  // one line for the camera's failure
            }
            const gst::BusMessageText error = gst::parse_bus_error(message);
            fail("Error: {}\n", error.described());
            if (error.debug) {
                _logger->debug("{}", *error.debug);
            }
            // Any thread may dispatch the watch; the quit ends this source's
            // loop wherever it waits.
            if (_main_loop != nullptr) {
                g_main_loop_quit(_main_loop);
            }
            break;
        }
        case GST_MESSAGE_WARNING: {
            const gst::BusMessageText warning = gst::parse_bus_warning(message);
            _logger->error("Error: {}\n", warning.described());
            if (warning.debug) {
                _logger->warn("{}", *warning.debug);
            }
            break;
        }
        default:
            break;
    }
}

// Called every RUNNING_CHECK_MS by the timer that run_pipeline sets up.
void GstVideoSource::on_idle() {
    // Quits on every call once the flag is clear, not only the first: the
    // call may come from another thread before this task's loop has started.
    if ((!running.load() || _failed.load()) && _main_loop != nullptr) {
        g_main_loop_quit(_main_loop);
    }
}

// Builds the text "<instance> ! <capsfilter> ! <appsink>", where instance is the launch text of
// the camera's own elements. Returns null when image and video sizes differ, because nothing in
// this chain scales the frames.
std::unique_ptr<VideoSource> GstVideoSourceFactory::create_video_source(std::string instance, uint8_t camera_type) {
    spdlog::logger& log = *spdlog::default_logger_raw();
    const CameraInfo& camera = _camera_info;
    if (camera.image_width != camera.video.width) {
        log.error("Video width does not match image width for GST camera {}. Such mode not supported.", camera.name);
        return nullptr;
    }
    if (camera.image_height != camera.video.height) {
        log.error("Video height does not match image height for GST camera {}. Such mode not supported.", camera.name);
        return nullptr;
    }
    log.info(
        "Creating GST video source for camera \"{}\" and camera type \"{}\" with the following params:\n\tWidth: {}, "
        "Height: {}, Rate: {}, Format: {}.\n\tCamera instance: \"{}\"",
        camera.name, camera_type2str(camera_type), camera.video.width, camera.video.height, camera.video.rate,
        camera.video.format, instance);

    std::string media_type = "video/x-raw";
    if (_gpu_memory) {
        log.info("Creating video source with GPU memory");
        // The memory feature travels inside the media type, in the form caps text accepts, so the
        // capsfilter helpers need no separate argument.
        media_type = "video/x-raw(memory:NVMM)";
    }
    std::string capsfilter;
    if (_force_fps) {
        log.warn("Forcing framerate of videosource. Some cameras based on KEVRA may not negotiate without error!");
        capsfilter = gst::create_capsfilter_str("src-capsfilter", camera.video.width, camera.video.height,
                                                camera.video.rate, camera.video.format, media_type);
    } else {
        capsfilter = gst::create_capsfilter_no_framerate_str("src-capsfilter", camera.video.width,
                                                             camera.video.height, camera.video.format, media_type);
    }
    const std::string appsink_name = "src-appsink";
    // One buffer with drop=true keeps the newest frame when the consumer is slow, and sync=false
    // delivers it without waiting for its clock time.
    const std::string appsink = "appsink name=\"" + appsink_name + "\" " +
                                "wait-on-eos=false max-buffers=1 drop=true emit-signals=true async=true sync=false";
    std::string description = instance + " ! " + capsfilter + " ! " + appsink;

    // Camera "land" of type 2 gets the logger "2-land-GstVideoSource".
    const std::string logger_name = gst::get_element_name("GstVideoSource", camera.name, camera_type);
    log.info("Creating logger: \"{}\"", logger_name);
    // The lambda moves the description into the source, so it is good for a single call.
    return make_with_camera_logger<VideoSource>(logger_name, [&](std::shared_ptr<spdlog::logger> logger) {
        return std::make_unique<GstVideoSource>(std::move(description), appsink_name, camera.video.format, camera.name,
                                                camera_type, std::move(logger));
    });
}

}  // namespace orvanta::camera_manager
