#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "orvanta/camera_manager/camera_interfaces/camera_info.h"
#include "orvanta/image/image.h"
#include "orvanta/tasks/tasks.h"

namespace orvanta::camera_manager {

// Receives the live frames of a source, on the source's frame thread. The
// source may hold its own lock during the call: a handler never calls back
// into the source.
class VideoSourceHandler {
public:
    virtual void on_video_frame(int64_t timestamp_us, image::Image& image) = 0;
    // The source's task is ending: asked to stop, or its camera failed. No
    // frame comes after it; on the source's thread.
    virtual void on_source_end() {}

protected:
    ~VideoSourceHandler() = default;
};

// A camera's frames: a task whose run opens the camera and hands every frame
// to the handler while video is not paused. Frame and photo time stamps are
// monotonic microseconds of this computer.
class VideoSource : public Task<1024> {
public:
    VideoSource(const std::string& name, uint8_t camera_type);
    ~VideoSource() override = default;

    // Called once, before the task starts.
    virtual void set_handler(VideoSourceHandler* handler) = 0;
    // Still-image capture on or off; 0 on success. A source that takes no
    // still images answers -1.
    virtual int set_triggered_mode(bool on);
    // One still image in triggered mode, its time stamp in `timestamp_us`;
    // null on failure.
    virtual std::unique_ptr<image::Image> take_photo(int64_t& timestamp_us);
    virtual void pause_video() = 0;
    virtual void resume_video() = 0;
    // The source ended because its camera failed (it said why in a critical
    // line), not because it was asked to stop.
    bool failed() const { return _failed.load(); }

    const char* get_name() const { return _name; }
    uint8_t get_camera_type() const { return _camera_type; }

protected:
    char _name[CAMERA_NAME_CAPACITY];
    uint8_t _camera_type;
    std::atomic<bool> _failed{false};
};

// Makes the source of one camera model.
class VideoSourceFactory {
public:
    explicit VideoSourceFactory(CameraInfo camera_info) : _camera_info(std::move(camera_info)) {}
    virtual ~VideoSourceFactory() = default;
    VideoSourceFactory(const VideoSourceFactory&) = delete;
    VideoSourceFactory& operator=(const VideoSourceFactory&) = delete;

    // `instance` says which physical camera to open; null when no source can
    // be made.
    virtual std::unique_ptr<VideoSource> create_video_source(std::string instance, uint8_t camera_type) = 0;

    const CameraInfo& get_camera_info() const { return _camera_info; }

protected:
    CameraInfo _camera_info;
};

}  // namespace orvanta::camera_manager
