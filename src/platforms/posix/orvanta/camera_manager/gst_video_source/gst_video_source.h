#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <gst/gst.h>
#include <spdlog/spdlog.h>

#include "orvanta/camera_manager/camera_interfaces/video_source.h"
#include "orvanta/camera_manager/gst_helpers/context_source.h"
#include "orvanta/camera_manager/gst_helpers/gst_image.h"
#include "orvanta/console/console.h"

namespace orvanta::camera_manager {

// A camera that GStreamer opens itself: a pipeline from a launch description
// ending in an appsink, whose samples become GstImages for the handler, or a
// photo in triggered mode.
class GstVideoSource : public VideoSource {
public:
    // How often the loop looks at the task's running flag.
    static constexpr guint RUNNING_CHECK_MS = 100;
    // How long take_photo waits for a sample by default.
    static constexpr int64_t PHOTO_WAIT_US = 3000000;

    GstVideoSource(std::string description, std::string appsink_name, std::string format, const std::string& camera_name,
                   uint8_t camera_type, std::shared_ptr<spdlog::logger> logger);
    ~GstVideoSource() override;

    // Builds and plays the pipeline and runs a GLib loop on the default main
    // context until the running flag is cleared or the camera fails (a
    // pipeline that does not build, an error on its bus, caps without a
    // size: one critical line, then failed()); then stops and releases the
    // pipeline, so no sample reaches the handler once run has returned, and
    // tells the handler that the source ended.
    void run() override;
    void set_handler(VideoSourceHandler* handler) override { _handler.store(handler); }
    // 0; switching off drops a photo that nobody took.
    int set_triggered_mode(bool on) override;
    // The next sample in triggered mode, its time stamp the moment it is
    // taken; null outside triggered mode, or with a warning when no sample
    // comes within the photo wait.
    std::unique_ptr<image::Image> take_photo(int64_t& timestamp_us) override;
    void pause_video() override { _video_enabled.store(false); }
    void resume_video() override { _video_enabled.store(true); }

    void set_photo_wait_us(int64_t wait_us) { _photo_wait_us = wait_us; }

    const std::string& get_description() const { return _description; }
    const std::string& get_appsink_name() const { return _appsink_name; }
    const std::string& get_format() const { return _format; }
    int get_width() const { return _width.load(); }

private:
    static GstFlowReturn new_sample_cb_static(GstElement* appsink, gpointer user_data);
    static GstPadProbeReturn appsink_pad_cb_static(GstPad* pad, GstPadProbeInfo* info, gpointer user_data);

    // A callback from GStreamer failed: one line a second at most.
    void callback_failed(LogLimiter& limiter, const char* what_happened, const char* why);
    GstFlowReturn new_sample_cb(GstElement* appsink);
    GstPadProbeReturn appsink_pad_cb(GstPad* pad, GstPadProbeInfo* info);
    void bus_watch(GstMessage* message);
    void on_idle();
    // The pipeline's whole life; run adds the handler's news of the end.
    void run_pipeline();
    // The camera failed: one critical line, and the loop ends at its next
    // check.
    template <typename... Args>
    void fail(spdlog::format_string_t<Args...> fmt, Args&&... args) {
        _logger->critical(fmt, std::forward<Args>(args)...);
        _failed.store(true);
    }

    std::string _description;
    std::string _appsink_name;
    std::string _format;
    std::shared_ptr<spdlog::logger> _logger;
    GMainLoop* _main_loop = nullptr;
    std::atomic<VideoSourceHandler*> _handler{nullptr};
    std::atomic<int> _width{0};
    std::atomic<int> _height{0};
    std::atomic<bool> _video_enabled{false};
    bool _triggered = false;
    std::mutex _mutex;
    std::condition_variable_any _photo_ready;
    std::unique_ptr<GstImage> _pending_photo;
    GstBus* _bus = nullptr;
    int64_t _photo_wait_us = PHOTO_WAIT_US;
    LogLimiter _frame_failure_log;
    LogLimiter _event_failure_log;
};

// Builds the launch description of a camera from its stream parameters and
// the instance string (the source part of a description).
class GstVideoSourceFactory : public VideoSourceFactory {
public:
    GstVideoSourceFactory(CameraInfo camera_info, bool force_fps, bool gpu_memory)
        : VideoSourceFactory(std::move(camera_info)), _force_fps(force_fps), _gpu_memory(gpu_memory) {}

    std::unique_ptr<VideoSource> create_video_source(std::string instance, uint8_t camera_type) override;

    bool get_force_fps() const { return _force_fps; }
    bool get_gpu_memory() const { return _gpu_memory; }

private:
    bool _force_fps;
    bool _gpu_memory;
};

}  // namespace orvanta::camera_manager
