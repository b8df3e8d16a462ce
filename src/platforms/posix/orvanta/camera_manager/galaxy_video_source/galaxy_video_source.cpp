#include "orvanta/camera_manager/galaxy_video_source/galaxy_video_source.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstring>
#include <exception>
#include <optional>
#include <thread>

#include "orvanta/camera_manager/camera_interfaces/camera_log.h"
#include "orvanta/camera_manager/gst_helpers/gst_image.h"
#include "orvanta/containers/text.h"
#include "orvanta/tasks/tasks.h"

namespace orvanta::camera_manager {

GalaxyImage::GalaxyImage(std::shared_ptr<CameraGalaxy> camera, GX_FRAME_BUFFER* frame, int64_t timestamp,
                         uint64_t buffer_offset)
    : _camera(std::move(camera)), _frame(frame), _timestamp(timestamp), _buffer_offset(buffer_offset) {
    set_format(_camera->get_pixel_format());
    memcpy(header.magic, "ORW1", 4);
    header.data_size = static_cast<uint32_t>(frame->image_size);
    header.width = static_cast<uint32_t>(frame->width);
    header.height = static_cast<uint32_t>(frame->height);
    header.metadata_length = 0;
    header.bit_depth = static_cast<uint8_t>(_camera->get_depth());
    data = static_cast<uint8_t*>(frame->image_data);
}

// The buffer goes back before the image's share of the camera is dropped.
GalaxyImage::~GalaxyImage() {
    data = nullptr;
    (void)_camera->release_frame(_frame);
}

GstBuffer* GalaxyImage::as_gst_buffer() {
    return gst::create_live_buffer(header.data_size, static_cast<GstClockTime>(_timestamp) * 1000, _buffer_offset,
                                   data);
}

GalaxyVideoSource::GalaxyVideoSource(std::shared_ptr<CameraGalaxy> camera, VideoParams video,
                                     std::shared_ptr<spdlog::logger> logger, double zoom, const std::string& profile,
                                     uint8_t camera_type, const std::string& camera_name)
    : VideoSource(camera_name, camera_type),
      _camera(std::move(camera)),
      _video(std::move(video)),
      _logger(std::move(logger)),
      _zoom(zoom) {
    if (!profile.empty()) {
        _converter.set_profile(profile);
    }
    using Clock = std::chrono::steady_clock;
    _pacer.now_ns = [] {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
    };
    _pacer.sleep_until_ns = [](int64_t t) {
        std::this_thread::sleep_until(Clock::time_point(std::chrono::duration_cast<Clock::duration>(
            std::chrono::nanoseconds(t))));
    };
}

GalaxyVideoSource::~GalaxyVideoSource() { drop_camera_logger(_logger); }

int GalaxyVideoSource::set_triggered_mode(bool on) {
    std::lock_guard<std::mutex> lock(_mutex);
    _triggered = on;
    return 0;
}

void GalaxyVideoSource::run() {
    int status = 0;
    {
        // A photo asked for meanwhile waits for the camera.
        std::lock_guard<std::mutex> lock(_mutex);
        status = _camera->open();
        _open_state = status == 0 ? OpenState::OPEN : OpenState::FAILED;
    }
    _opened.notify_all();
    if (status != 0) {
        // The camera stops; the program and the other cameras go on.
        _logger->critical("Failed to open galaxy camera!");
        _failed.store(true);
    } else {
        // Frames are triggered on the ticks of the rate, whatever a turn
        // takes: the recording declares that rate. A turn that overran a
        // tick leaves it out rather than triggering late frames in a burst.
        // The camera keeps to the machine's time, whatever clock stamps the
        // frames. Rates of 0 are refused by the factory.
        constexpr int64_t kSecondNs = 1000000000;
        constexpr int64_t kSliceNs = 100000000;
        const int64_t rate = std::max<int64_t>(_video.rate, 1);
        const auto tick = [&](int64_t k) { return k * kSecondNs / rate; };
        const int64_t start = _pacer.now_ns();
        int64_t k = 0;
        while (running.load()) {
            turn();
            ++k;
            const int64_t now = _pacer.now_ns();
            if (start + tick(k) <= now) {
                k = (now - start) * rate / kSecondNs + 1;
            }
            // In slices, so that a stop is seen within one.
            for (const int64_t next = start + tick(k); running.load() && _pacer.now_ns() < next;) {
                _pacer.sleep_until_ns(std::min(next, _pacer.now_ns() + kSliceNs));
            }
        }
    }
    if (VideoSourceHandler* handler = _handler.load()) {
        handler->on_source_end();
    }
}

void GalaxyVideoSource::turn() {
    // The lock covers the whole turn, so a photo waits for it to end.
    std::lock_guard<std::mutex> lock(_mutex);
    if (_triggered) {
        return;
    }
    int64_t frame_time = 0;
    GX_FRAME_BUFFER* frame = nullptr;
    const int status = _camera->get_frame(frame_time, frame);
    if (status != 0) {
        _logger->error("Error reading frame: {}", status);
        return;
    }
    GalaxyImage raw(_camera, frame, 0, 0);
    VideoSourceHandler* handler = _handler.load();
    if (_video_enabled.load() && handler != nullptr) {
        deliver(raw, frame_time, *handler);
    }
}

void GalaxyVideoSource::deliver(GalaxyImage& raw, int64_t frame_time, VideoSourceHandler& handler) {
    // Offsets count the frames handed out, so a dropped frame takes none.
    const uint64_t n = _frame_counter;
    const size_t size = static_cast<size_t>(_video.width) * _video.height * 3;
    GstBuffer* buffer = gst::create_live_buffer(size, static_cast<GstClockTime>(frame_time) * 1000, n, nullptr);
    if (buffer == nullptr) {
        _logger->error("Failed to allocate a video frame of {} bytes", size);
        return;
    }
    // Nothing may leave the loop as an exception: a frame that cannot be made
    // is dropped.
    try {
        GstImage frame(buffer, "RGB", _video.width, _video.height, static_cast<uint8_t>(_camera->get_depth()),
                       GST_MAP_READWRITE);
        gst_buffer_unref(buffer);
        buffer = nullptr;
        const uint8_t* pixels = frame.data;
        _converter.convert_fast(raw, frame, _video.width, _video.height, _zoom);
        if (frame.data != pixels) {
            _logger->error("Demosaicing did not write into the video frame; frame dropped");
            return;
        }
        ++_frame_counter;
        handler.on_video_frame(frame_time, frame);
    } catch (const std::exception& e) {
        if (buffer != nullptr) {
            gst_buffer_unref(buffer);
        }
        _logger->error("Frame dropped: {}", e.what());
    }
}

std::unique_ptr<image::Image> GalaxyVideoSource::take_photo(int64_t& timestamp_us) {
    std::unique_lock<std::mutex> lock(_mutex);
    // A photo asked for as the camera starts waits for it to open.
    if (!_opened.wait_for(lock, std::chrono::microseconds(_open_wait_us),
                          [&] { return _open_state != OpenState::NOT_OPEN; })) {
        _logger->error("Failed to take camera photo: the camera did not open within {} ms", _open_wait_us / 1000);
        return nullptr;
    }
    GX_FRAME_BUFFER* frame = nullptr;
    if (_camera->get_frame(timestamp_us, frame) != 0) {
        _logger->error("Failed to take camera photo.");
        return nullptr;
    }
    return make_image(frame);
}

std::unique_ptr<image::Image> GalaxyVideoSource::make_image(GX_FRAME_BUFFER* frame) {
    auto photo = std::make_unique<GalaxyImage>(_camera, frame, 0, 0);
    namespace meta = image::metadata;
    photo->metadata[meta::ANALOG_GAIN] = _camera->get_gain();
    photo->metadata[meta::EXP_TIME] = _camera->get_exp_time();
    photo->metadata[meta::DEV_VENDOR] = _camera->get_vendor();
    photo->metadata[meta::DEV_MODEL] = _camera->get_model();
    photo->metadata[meta::DEV_SERIAL] = _camera->get_device_serial();
    return photo;
}

namespace {

// The device index of an instance, a whole decimal number that a byte holds:
// read as far as it goes, or cut to its low byte, it would open another
// camera.
constexpr int MAX_DEVICE_INDEX = 255;

}  // namespace

std::unique_ptr<VideoSource> GalaxyVideoSourceFactory::create_video_source(std::string instance, uint8_t camera_type) {
    spdlog::logger& log = *spdlog::default_logger_raw();
    const CameraInfo& camera = _camera_info;
    // The loop divides by the rate, and the demosaicing refuses such a zoom
    // on every frame.
    if (camera.video.rate == 0) {
        log.error("Stream rate of galaxy camera {} must be at least 1", camera.name);
        return nullptr;
    }
    if (!(_zoom > 0.0) || !std::isfinite(_zoom)) {
        log.error("Zoom of galaxy camera {} must be a positive number", camera.name);
        return nullptr;
    }
    const std::string logger_name =
        gst::get_element_name("GalaxyVideoSource", camera.name, static_cast<uint8_t>(camera.product_id & 0xFF));
    return make_with_camera_logger<VideoSource>(
        logger_name, [&](std::shared_ptr<spdlog::logger> logger) -> std::unique_ptr<VideoSource> {
            const Number<int> index = read_number<int>(instance, 0, MAX_DEVICE_INDEX);
            if (!index) {
                log.error("Instance \"{}\" for galaxy camera {} must be a whole number from 0 to {} wrapped in string",
                          instance, camera.name, MAX_DEVICE_INDEX);
                return nullptr;
            }
            auto driver = std::make_shared<CameraGalaxy>(index.value, _max_exposure_time, _shutter_time);
            driver->set_depth(_depth);
            return std::make_unique<GalaxyVideoSource>(std::move(driver), camera.video, std::move(logger), _zoom,
                                                       _profile, camera_type, camera.name);
        });
}

}  // namespace orvanta::camera_manager
