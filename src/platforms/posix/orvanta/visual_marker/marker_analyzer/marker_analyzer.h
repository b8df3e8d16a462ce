#pragma once

// The marker analyzer: the video service of the land camera that runs the
// marker detector on its frames, stamps the frames for the video stream and
// sends the landing surface's pose to the autopilot.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <gst/gst.h>
#include <opencv2/core.hpp>

#include "orvanta/camera_manager/camera_interfaces/camera_info.h"
#include "orvanta/camera_manager/camera_interfaces/video_consumer.h"
#include "orvanta/visual_marker/marker_detector/marker_detector.h"

namespace orvanta::camera_manager {

class MarkerAnalyzer : public VideoConsumer {
public:
    MarkerAnalyzer(std::unique_ptr<visual_marker::MarkerDetector> detector, const VideoParams& frame_geometry,
                   std::unique_ptr<net_device::NetDevice>&& service_pipe, const std::string& name);
    ~MarkerAnalyzer() override;

    // Runs while the task's running flag is set; returns within about a
    // millisecond once it clears.
    void run() override;
    void push_frame(int64_t timestamp_us, GstBuffer* frame) override;
    bool is_active() const override { return true; }
    // The analyzer takes nothing from the vehicle: its end of the pipe is in
    // no loop, and what was sent to it would only fill the pipe.
    bool reads_its_pipe() const override { return false; }
    void on_frame(net_device::NetDevice& device, const net_device::Frame& frame) override;

    // A grey view of height x 3 / 2 rows over the mapped buffer: empty (and
    // the buffer not mapped) when it cannot be mapped or is too small.
    cv::Mat gstbuffer_raster_map(GstBuffer* buffer, GstMapInfo& map) const;

    // Whether a frame waits for or is in detection.
    bool busy() const { return _working_buffer.load(std::memory_order_acquire) != nullptr; }
    bool has_detector() const { return _detector != nullptr; }

private:
    // Maps the buffer as a raster, or logs (once) why it cannot.
    cv::Mat map_raster(GstBuffer* buffer, GstMapInfo& map);

    std::atomic<GstBuffer*> _working_buffer{nullptr};
    // Whether the task already dropped the reference of the frame in the
    // slot (the slot stays busy until the detection ends).
    std::atomic<bool> _working_released{false};
    std::atomic<int32_t> _overlay_countdown{0};
    bool _overlay_toggle = false;
    int64_t _working_timestamp = 0;
    int64_t _working_since = 0;
    std::mutex _result_mutex;
    std::vector<visual_marker::MarkerRasterInfo> _last_rasters;
    std::vector<visual_marker::ArucoPose> _last_aruco_poses;
    visual_marker::LandingSurfaceFmuPose _last_pose;
    std::unique_ptr<visual_marker::MarkerDetector> _detector;
    VideoParams _frame_geometry;
    std::atomic<bool> _unmappable_logged{false};
};

class AnalyzerFactory : public VideoConsumerFactory {
public:
    static constexpr const char* DEFAULT_CALIBRATION_DIR = "/home/nvidia/marker/imx219_calib/";
    static constexpr const char* DEFAULT_MARKER_DIR = "/home/nvidia/marker/multi_marker_ref/";

    AnalyzerFactory(uint8_t camera_type, uint32_t product_id, bool statistics, const VideoParams& frame_geometry,
                    bool debug, std::string calibration_dir = DEFAULT_CALIBRATION_DIR,
                    std::string marker_dir = DEFAULT_MARKER_DIR);

    // Throws std::runtime_error, naming the file, when the land camera's
    // calibration or marker description cannot be loaded.
    std::unique_ptr<VideoConsumer> create_video_service(std::unique_ptr<net_device::NetDevice>&& service_pipe,
                                                        const CameraInfo& camera) override;
    std::unique_ptr<visual_marker::MarkerDetector> create_marker_detector(std::shared_ptr<spdlog::logger> logger,
                                                                           const VideoParams& video);
    static GstElementFactory* find_factory(std::string_view name, bool required);

private:
    VideoParams _frame_geometry;
    std::string _calibration_dir;
    std::string _marker_dir;
};

}  // namespace orvanta::camera_manager
