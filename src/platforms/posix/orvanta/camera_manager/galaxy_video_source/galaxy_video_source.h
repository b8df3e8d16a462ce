#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <spdlog/spdlog.h>

#include "orvanta/camera_manager/camera_galaxy/camera_galaxy.h"
#include "orvanta/camera_manager/camera_interfaces/video_source.h"
#include "orvanta/camera_manager/gst_helpers/gst_helpers.h"
#include "orvanta/image/bayer2rgb.h"
#include "orvanta/image/image.h"

namespace orvanta::camera_manager {

// One frame of a machine-vision camera, held in the SDK's buffer without a
// copy: the raw Bayer samples. Destroying it gives the buffer back to the
// camera, which lives as long as its last image.
class GalaxyImage : public image::Image, public GstBufferProvider {
public:
    GalaxyImage(std::shared_ptr<CameraGalaxy> camera, GX_FRAME_BUFFER* frame, int64_t timestamp,
                uint64_t buffer_offset);
    ~GalaxyImage() override;
    GalaxyImage(const GalaxyImage&) = delete;
    GalaxyImage& operator=(const GalaxyImage&) = delete;

    // A new live buffer with a copy of the frame, its presentation time the
    // time stamp in nanoseconds.
    GstBuffer* as_gst_buffer() override;
    int64_t timestamp() const { return _timestamp; }
    uint64_t buffer_offset() const { return _buffer_offset; }

private:
    std::shared_ptr<CameraGalaxy> _camera;
    GX_FRAME_BUFFER* _frame;
    int64_t _timestamp;
    uint64_t _buffer_offset;
};

// The source of a machine-vision camera: its task triggers one frame per
// turn, demosaics it straight into a new buffer for the handler while video
// is enabled, and takes raw photos on request.
class GalaxyVideoSource : public VideoSource {
public:
    // Throws what the profile's parser throws for an invalid profile.
    GalaxyVideoSource(std::shared_ptr<CameraGalaxy> camera, VideoParams video, std::shared_ptr<spdlog::logger> logger,
                      double zoom, const std::string& profile, uint8_t camera_type, const std::string& camera_name);
    // Its logger leaves the registry.
    ~GalaxyVideoSource() override;

    // How long a photo asked for before the camera has opened waits for it.
    static constexpr int64_t OPEN_WAIT_US = 5000000;

    // Opens the camera, then turns (below) on the ticks of the rate until
    // the running flag is cleared.
    void run() override;
    // One turn of the loop without its pause: unless triggered, one frame,
    // demosaiced for the handler while video is enabled.
    void turn();
    void set_handler(VideoSourceHandler* handler) override { _handler.store(handler); }
    // 0: in triggered mode the loop takes no frames.
    int set_triggered_mode(bool on) override;
    // One frame as a raw photo with its camera metadata; in either mode.
    // Before the camera has opened, waits for it (at most the open wait).
    std::unique_ptr<image::Image> take_photo(int64_t& timestamp_us) override;
    void set_open_wait_us(int64_t wait_us) { _open_wait_us = wait_us; }
    void pause_video() override { _video_enabled.store(false); }
    void resume_video() override { _video_enabled.store(true); }

    std::unique_ptr<image::Image> make_image(GX_FRAME_BUFFER* frame);

    // The loop's clock (nanoseconds) and its sleep until a time on it: the
    // machine's steady clock unless set before start(). A test's own makes
    // what a turn costs and how late the loop wakes its own choice, not the
    // machine's.
    struct Pacer {
        std::function<int64_t()> now_ns;
        std::function<void(int64_t)> sleep_until_ns;
    };
    void set_pacer(Pacer pacer) { _pacer = std::move(pacer); }

private:
    // Demosaics one frame into a new buffer and hands it to the handler, or
    // drops it with an error line.
    void deliver(GalaxyImage& raw, int64_t frame_time, VideoSourceHandler& handler);

    std::shared_ptr<CameraGalaxy> _camera;
    VideoParams _video;
    std::shared_ptr<spdlog::logger> _logger;
    double _zoom;
    std::atomic<VideoSourceHandler*> _handler{nullptr};
    enum class OpenState { NOT_OPEN, OPEN, FAILED };

    bool _triggered = false;
    std::mutex _mutex;
    // Under the mutex.
    OpenState _open_state = OpenState::NOT_OPEN;
    std::condition_variable _opened;
    int64_t _open_wait_us = OPEN_WAIT_US;
    image::Bayer2RGBConverter _converter;
    std::atomic<bool> _video_enabled{false};
    uint64_t _frame_counter = 0;
    Pacer _pacer;
};

// Builds a machine-vision source from an instance string holding the
// camera's device index.
class GalaxyVideoSourceFactory : public VideoSourceFactory {
public:
    GalaxyVideoSourceFactory(CameraInfo camera_info, uint32_t depth, double max_exposure_time, std::string profile,
                             double zoom, int64_t shutter_time)
        : VideoSourceFactory(std::move(camera_info)),
          _depth(static_cast<int>(depth)),
          _max_exposure_time(max_exposure_time),
          _profile(std::move(profile)),
          _zoom(zoom),
          _shutter_time(shutter_time) {}

    std::unique_ptr<VideoSource> create_video_source(std::string instance, uint8_t camera_type) override;

    int get_depth() const { return _depth; }
    double get_max_exposure_time() const { return _max_exposure_time; }
    const std::string& get_profile() const { return _profile; }
    double get_zoom() const { return _zoom; }
    int64_t get_shutter_time() const { return _shutter_time; }

private:
    int _depth;
    double _max_exposure_time;
    std::string _profile;
    double _zoom;
    int64_t _shutter_time;
};

}  // namespace orvanta::camera_manager
