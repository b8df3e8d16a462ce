/*
 * Passes camera frames one at a time to a detection task, and stamps the frames that go by in the
 * meantime. push_frame parks a frame in the single slot _working_buffer when the slot is empty;
 * otherwise it marks the frame at once with the last result. run polls the slot, copies the luma,
 * detects on the copy, publishes the result under _result_mutex, and sends a record before it
 * empties the slot again. The slot pointer therefore doubles as the busy flag between the two
 * sides. The factory gives a detector to land cameras only; without one, both push_frame and run
 * return at once.
 */
#include "orvanta/visual_marker/marker_analyzer/marker_analyzer.h"

#include <exception>
#include <stdexcept>

#include <opencv2/imgcodecs.hpp>
#include <spdlog/spdlog.h>

#include "orvanta/camera_manager/camera_interfaces/camera_log.h"
#include "orvanta/camera_manager/gst_helpers/gst_helpers.h"
#include "orvanta/msgcodec/msgcodec.h"
#include "orvanta/msgs/autopilot.h"
#include "orvanta/tasks/tasks.h"

namespace orvanta::camera_manager {

namespace {

constexpr uint8_t AUTOPILOT_PROTOCOL = 9;
// Overlays granted per successful detection. They alternate with plain frames, so 3 overlays
// spread over five passing frames.
constexpr int OVERLAY_FRAMES = 3;

}  // namespace

MarkerAnalyzer::MarkerAnalyzer(std::unique_ptr<visual_marker::MarkerDetector> detector,
                               const VideoParams& frame_geometry,
                               std::unique_ptr<net_device::NetDevice>&& service_pipe,
                               const std::string& analyzer_name)
    : VideoConsumer(std::move(service_pipe), analyzer_name), _detector(std::move(detector)), _frame_geometry(frame_geometry) {}

MarkerAnalyzer::~MarkerAnalyzer() {
    // A frame still parked when the analyzer goes away holds the reference taken in push_frame. It
    // is dropped here only if run has not dropped it already, since the pointer stays in the slot
    // after that.
    GstBuffer* left = _working_buffer.exchange(nullptr);
    if (left != nullptr && !_working_released.load()) {
        gst_buffer_unref(left);
    }
}

cv::Mat MarkerAnalyzer::gstbuffer_raster_map(GstBuffer* buffer, GstMapInfo& map) const {
    const int width = _frame_geometry.width;
    // A 4:2:0 frame seen as one grey picture: the luma rows, then the chroma bytes as half as many
    // rows again. For 1920x1080 that is 1620 rows, or 3110400 bytes.
    const int rows = _frame_geometry.height * 3 / 2;
    if (buffer == nullptr || width == 0 || !gst_buffer_map(buffer, &map, GST_MAP_READ)) {
        return cv::Mat();
    }
    if (map.size < static_cast<size_t>(width) * static_cast<size_t>(rows)) {
        gst_buffer_unmap(buffer, &map);
        return cv::Mat();
    }
    // The returned view owns no pixels and is valid only while the buffer stays mapped. A
    // non-empty result obliges the caller to unmap, an empty one forbids it.
    return cv::Mat(rows, width, CV_8UC1, map.data, static_cast<size_t>(width));
}

cv::Mat MarkerAnalyzer::map_raster(GstBuffer* buffer, GstMapInfo& map) {
    cv::Mat raster = gstbuffer_raster_map(buffer, map);
    // An RGB or GPU-memory land camera gives buffers this view cannot read.
    if (raster.empty() && !_unmappable_logged.exchange(true)) {
        spdlog::error("MarkerAnalyzer: frame buffer cannot be read as a {}x{} 4:2:0 frame; frames are skipped",
                      _frame_geometry.width, _frame_geometry.height);
    }
    return raster;
}

void MarkerAnalyzer::push_frame(int64_t timestamp_us, GstBuffer* frame) {
    if (!_detector || frame == nullptr) {
        return;
    }
    // This reference is the analyzer's own, so a parked frame outlives the call. Each path below
    // either drops it or leaves it to the slot.
    gst_buffer_ref(frame);
    GstMapInfo map;
    // The acquire pairs with the release in run that empties the slot. Once null is seen here, the
    // task has finished reading _working_timestamp and _working_since, and they may be
    // overwritten.
    if (_working_buffer.load(std::memory_order_acquire) == nullptr) {
        _working_timestamp = timestamp_us;
        _working_since = time_us();
        spdlog::debug("MarkerAnalyzer: marker detection REQUEST! Set up _working_buffer variable");
        cv::Mat raster = map_raster(frame, map);
        if (raster.empty()) {
            gst_buffer_unref(frame);
            return;
        }
        _detector->osd_draw_timestamp(raster, timestamp_us);
        gst_buffer_unmap(frame, &map);
        // Reset before the pointer is published. The other way round, a quick task could set the
        // flag to true and have it overwritten here, and the destructor would drop the reference a
        // second time.
        _working_released.store(false);
        _working_buffer.store(frame, std::memory_order_release);
        return;
    }
    bool overlay = false;
    // The toggle puts a plain frame after each overlay. From a countdown of 3 the passing frames
    // go overlay, plain, overlay, plain, overlay, and then stay plain.
    if (_overlay_countdown.load() > 0 && !_overlay_toggle) {
        _overlay_toggle = true;
        _overlay_countdown.fetch_sub(1);
        overlay = true;
    } else {
        _overlay_toggle = false;
    }
    cv::Mat raster = map_raster(frame, map);
    if (raster.empty()) {
        gst_buffer_unref(frame);
        return;
    }
    std::vector<visual_marker::MarkerRasterInfo> rasters;
    visual_marker::LandingSurfaceFmuPose pose;
    int64_t working_timestamp = 0;
    // The result is copied under the lock and drawn after it, so the drawing never holds up the
    // task when it publishes the next result.
    if (overlay) {
        std::lock_guard<std::mutex> lock(_result_mutex);
        pose = _last_pose;
        rasters = _last_rasters;
        working_timestamp = _working_timestamp;
    }
    // An id of 255 means nothing was found. This happens while overlays are left over from an
    // earlier success and a later frame showed no surface; the frame then gets the plain stamp.
    if (!overlay || pose.id == 255) {
        _detector->osd_put_stamp(raster, 0);
    } else {
        _detector->osd_put_stamp(raster, 1);
        // Two thirds of the raster's rows give back the luma height, for example 1620 * 2 / 3 =
        // 1080.
        _detector->osd_draw_markers(raster, std::move(rasters), cv::Scalar(0, 0, 0, 0), 3, pose, working_timestamp,
                                    raster.cols, raster.rows * 2 / 3);
    }
    _detector->osd_draw_timestamp(raster, timestamp_us);
    gst_buffer_unmap(frame, &map);
    gst_buffer_unref(frame);
}

void MarkerAnalyzer::run() {
    if (!_detector) {
        spdlog::debug("MarkerAnalyzer RUN_CYCLE NOT STARTED, no marker detector for this cam");
        return;
    }
    spdlog::debug("MarkerAnalyzer RUN_CYCLE: STARTED");
    while (running.load()) {
        GstBuffer* buffer = _working_buffer.load(std::memory_order_acquire);
        if (buffer == nullptr) {
            sleep_us(1000);
            continue;
        }
        spdlog::debug("MarkerAnalyzer RUN_CYCLE: GO PROCESS REQUESTED FRAME!");
        GstMapInfo map;
        cv::Mat raster = map_raster(buffer, map);
        cv::Mat grey;
        if (!raster.empty()) {
            const cv::Mat luma = raster(cv::Rect(0, 0, _frame_geometry.width, _frame_geometry.height));
            spdlog::debug("MarkerAnalyzer RUN_CYCLE: GRAY w={:d} h={:d}", luma.cols, luma.rows);
            // A deep copy, because the buffer is unmapped and released before the long detection
            // starts.
            grey = luma.clone();
            gst_buffer_unmap(buffer, &map);
        }
        // From here on the slot's pointer serves only as the busy mark and must not be
        // dereferenced.
        _working_released.store(true);
        gst_buffer_unref(buffer);
        // An unreadable frame frees the slot straight away, so that the next one can be parked.
        if (grey.empty()) {
            _working_buffer.store(nullptr, std::memory_order_release);
            continue;
        }
        std::vector<visual_marker::MarkerRasterInfo> rasters;
        std::vector<visual_marker::ArucoPose> poses;
        visual_marker::LandingSurfaceFmuPose result;
        try {
            result = _detector->detect_landing_surface(grey, rasters, poses);
        } catch (const std::exception& e) {
            // An assertion of the image library on this frame: nothing found.
            spdlog::error("MarkerAnalyzer: detection failed: {}", e.what());
            result = visual_marker::LandingSurfaceFmuPose{};
            rasters.clear();
            poses.clear();
        }
        {
            // Pose and rasters change together under the lock, so an overlay cannot mix two
            // detections.
            std::lock_guard<std::mutex> lock(_result_mutex);
            _last_pose = result;
            _last_rasters.swap(rasters);
            _last_aruco_poses.swap(poses);
        }
        spdlog::debug("MarkerAnalyzer RUN_CYCLE FOUND MARKERS:                                       {}",
                      _last_rasters.size());
        if (result.id == 255) {
            spdlog::debug("MarkerAnalyzer RUN_CYCLE: NOT FOUND");
        } else {
            spdlog::debug("MarkerAnalyzer RUN_CYCLE: marker_id={:d} q_orientation={:f}, {:f}, {:f}, {:f} "
                          "pos={:f}, {:f}, {:f}",
                          result.id, result.q[0], result.q[1], result.q[2], result.q[3], result.pos[0], result.pos[1],
                          result.pos[2]);
        }
        msgs::autopilot::marker record;
        record.timestamp = static_cast<uint64_t>(_working_timestamp);
        record.marker_size = _detector->_millimeter_size / 1000.0f;
        // Counted from the moment the frame was parked, so it includes the wait until the task
        // noticed it.
        record.delay = static_cast<uint32_t>(time_us() - _working_since);
        for (int i = 0; i < 3; ++i) {
            record.pos[i] = result.pos[i];
        }
        for (int i = 0; i < 4; ++i) {
            record.q[i] = result.q[i];
        }
        record.id = result.id;
        // Emptied only after the record has taken its timestamp and delay, because push_frame
        // rewrites both source fields as soon as it sees null.
        _working_buffer.store(nullptr, std::memory_order_release);
        if (result.id != 255) {
            spdlog::debug("MarkerAnalyzer RUN_CYCLE: check_valid_detection");
            // A far detection withholds the record but still renews the overlays below.
            if (!_detector->_far_detection.load()) {
                spdlog::debug("MarkerAnalyzer RUN_CYCLE: send_message");
                send_message(AUTOPILOT_PROTOCOL, record);
            }
            _overlay_countdown.store(OVERLAY_FRAMES);
        }
        spdlog::debug("MarkerAnalyzer RUN_CYCLE: frame analyzed");
        sleep_us(1000);
    }
}

void MarkerAnalyzer::on_frame(net_device::NetDevice&, const net_device::Frame& frame) {
    // Walks the messages with an empty handler, so their content has no effect.
    msgcodec::for_each_message(frame.data.data, frame.data.len, [](const msgcodec::MessageInfo&) {});
}

AnalyzerFactory::AnalyzerFactory(uint8_t camera_type, uint32_t product_id, bool statistics,
                                 const VideoParams& frame_geometry, bool debug, std::string calibration_dir,
                                 std::string marker_dir)
    // Its own name: a line about the analyzer must not read as one about
    // the camera's stream.
    : VideoConsumerFactory(camera_type, product_id, "MarkerAnalyzer", debug, statistics),
      _frame_geometry(frame_geometry),
      _calibration_dir(std::move(calibration_dir)),
      _marker_dir(std::move(marker_dir)) {
    if (camera_type == CAMERA_TYPE_LAND) {
        // The image readers that load the markers are set up now, at the
        // program's start, while memory is plenty: one of them (GDAL's), set
        // up when the land camera is launched under an address-space limit
        // that the other cameras have nearly used up, crashes the program
        // when it finds no memory.
        static const bool image_readers = cv::haveImageWriter(".png");
        (void)image_readers;
    }
}

// Throws when the land camera's detector cannot be set up. Other camera types still get an
// analyzer, but one that leaves their frames untouched.
std::unique_ptr<VideoConsumer> AnalyzerFactory::create_video_service(
    std::unique_ptr<net_device::NetDevice>&& service_pipe, const CameraInfo& camera) {
    const std::string name = "Analyze_" + get_camera_prefix(camera.name, get_camera_type());
    spdlog::debug("Creating analyzer service \"{}\"", name);
    std::shared_ptr<spdlog::logger> logger = spdlog::get(name);
    if (!logger) {
        logger = make_camera_logger(name);
    }
    std::unique_ptr<visual_marker::MarkerDetector> detector;
    if (get_camera_type() == CAMERA_TYPE_LAND) {
        spdlog::debug("Create marker analyzer for camera {} CAMERA_LAND", get_camera_type());
        try {
            detector = create_marker_detector(logger, camera.video);
        } catch (const visual_marker::MarkerSetupError& e) {
            // The camera was asked for while the program runs: it goes on
            // without its analyzer, the video manager says why.
            throw std::runtime_error(std::string("Failed to create marker analyzer: ") + e.what());
        }
        if (!detector) {
            spdlog::error("Failed to create marker analyzer");
            return nullptr;
        }
    } else {
        spdlog::error("Skip marker analyzer for camera {}", get_camera_type());
    }
    return std::make_unique<MarkerAnalyzer>(std::move(detector), _frame_geometry, std::move(service_pipe), name);
}

std::unique_ptr<visual_marker::MarkerDetector> AnalyzerFactory::create_marker_detector(
    std::shared_ptr<spdlog::logger> logger, const VideoParams& video) {
    return std::make_unique<visual_marker::MarkerDetector>(video.width, video.height, _calibration_dir, _marker_dir,
                                                           std::move(logger));
}

GstElementFactory* AnalyzerFactory::find_factory(std::string_view name, bool required) {
    // The string copy supplies the terminating zero that a string_view does not guarantee. The
    // factory found comes with a reference that belongs to the caller; an optional element that is
    // absent gives null.
    GstElementFactory* factory = gst_element_factory_find(std::string(name).c_str());
    if (factory == nullptr && required) {
        fatal(*spdlog::default_logger(), "No {} element!", name);
    }
    return factory;
}

}  // namespace orvanta::camera_manager
