/*
 * Fills the detector with what identification and pose work from: the two calibration matrices
 * and, for each listed sub-marker, four turned rasters with masks and its place relative to the
 * virtual object. The full constructor and init_multi_scaled_marker run the same two loads,
 * calibration first; the other constructors store only a clock. A description entry passes through
 * the size check and normalize_loaded_reference before it is appended to _submarker_refs, where
 * its index later serves as the marker id. The checks made here report a failure by throwing
 * MarkerSetupError.
 */
#include "orvanta/visual_marker/marker_detector/marker_detector.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <spdlog/spdlog.h>

#include "orvanta/console/console.h"
#include "orvanta/json/json.h"
#include "orvanta/tasks/tasks.h"

namespace orvanta::visual_marker {

namespace {

template <typename... Args>
[[noreturn]] void fail_setup(fmt::format_string<Args...> fmt, Args&&... args) {
    throw MarkerSetupError(fmt::format(fmt, std::forward<Args>(args)...));
}

// Leaves the named matrix in out or throws. A missing node yields the empty default and a node
// that fails to parse is reset to empty, so both end in the one emptiness check at the bottom.
void read_calibration_node(const std::string& path, const char* node, cv::Mat& out) {
    // Checked first so that the library adds no line of its own.
    if (!std::ifstream(path).is_open()) {
        fail_setup("Failed to open camera calibration file {}", path);
    }
    cv::FileStorage storage;
    try {
        storage.open(path, cv::FileStorage::READ);
    } catch (const cv::Exception&) {
        fail_setup("Camera calibration file {} cannot be read", path);
    }
    if (!storage.isOpened()) {
        fail_setup("Failed to open camera calibration file {}", path);
    }
    try {
        cv::read(storage[node], out, cv::Mat());
    } catch (const cv::Exception&) {
        out = cv::Mat();
    }
    storage.release();
    // Undistortion and pose estimation cannot work without the matrix.
    if (out.empty()) {
        fail_setup("Camera calibration file {} has no \"{}\" matrix", path, node);
    }
}

// A required member of the marker description, or why not.
template <typename T>
T description_value(const nlohmann::json& object, const std::string& key) {
    T out{};
    std::string error;
    if (!json::read_json_value(object, key, out, error)) {
        throw MarkerSetupError(error);
    }
    return out;
}

}  // namespace

MarkerDetector::MarkerDetector() : _clock(time_us) {}

// Calling an empty std::function throws, so an empty clock is replaced by time_us here and _clock
// can be called without a test.
MarkerDetector::MarkerDetector(Clock clock) : _clock(clock ? std::move(clock) : Clock(time_us)) {}

MarkerDetector::MarkerDetector(int width, int height, std::string calibration_dir, std::string marker_dir,
                               std::shared_ptr<spdlog::logger>&& logger, Clock clock)
    : _width(width), _height(height), _logger(std::move(logger)), _clock(clock ? std::move(clock) : Clock(time_us)) {
    _load_camera_parameters(calibration_dir);
    load_submarker_refs(std::move(marker_dir), 11);
}

void MarkerDetector::init_multi_scaled_marker(std::string calibration_dir, std::string marker_dir) {
    _load_camera_parameters(calibration_dir);
    load_submarker_refs(std::move(marker_dir), 11);
}

void MarkerDetector::_load_camera_parameters(const std::string& calibration_dir) {
    read_calibration_node(calibration_dir + "/cam_matrix.ext", "cam_matrix", _cam_matrix);
    read_calibration_node(calibration_dir + "/dist_coeffs.ext", "dist_coeffs", _dist_coeffs);
}

// Appends to _submarker_refs and does not clear it, so entries of a second load are numbered after
// those of the first. The argument levels does not set how many rasters are made, which is four;
// it only limits the turning, and a value of 4 or more gives four different turns.
void MarkerDetector::load_submarker_refs(std::string marker_dir, int levels) {
    nlohmann::json desc;
    std::string error;
    if (!json::read_json_file(marker_dir + "/marker_desc.json", desc, error)) {
        throw MarkerSetupError(error);
    }
    // The sizes and places are lengths the detector works with as floats:
    // read as integers, 350.9 mm would become 350 without a word.
    _millimeter_size = description_value<float>(desc, "millimeter-size");
    const auto virtual_object = desc.find("virtual-object");
    if (virtual_object == desc.end()) {
        fail_setup("Missing marker virtual object description");
    }
    const float vy = description_value<float>(*virtual_object, "y");
    const float vx = description_value<float>(*virtual_object, "x");
    const float vh = description_value<float>(*virtual_object, "h");
    const float vw = description_value<float>(*virtual_object, "w");
    const auto markers = desc.find("markers");
    if (markers == desc.end()) {
        fail_setup("Missing sub-markers description");
    }
    // Identification needs entries 0 to 11 whatever the file holds.
    if (!markers->is_array() || markers->size() + _submarker_refs.size() < MIN_SUBMARKERS) {
        fail_setup("Marker description lists {} sub-markers, at least {} are needed",
                   markers->is_array() ? markers->size() : 0, MIN_SUBMARKERS);
    }
    // The order of the list matters: an entry's position becomes the id that decode_marker_id
    // reports.
    for (const auto& entry : *markers) {
        const float my = description_value<float>(entry, "y");
        const float mx = description_value<float>(entry, "x");
        const float mh = description_value<float>(entry, "h");
        const float mw = description_value<float>(entry, "w");
        SubMarkerReference ref;
        // Dividing by the sub-marker's own size gives its units. With vx = 0, vw = 400, mx = 50
        // and mw = 100 the scale is 4 and the offset (200 - 100) / 100 = 1: the object's centre
        // lies one sub-marker width to the right.
        ref.surface_scale = cv::Point2f(vw / mw, vh / mh);
        ref.surface_offset.x = (vx + vw * 0.5f - (mw * 0.5f + mx)) / mw;
        ref.surface_offset.y = (vh * 0.5f + vy - (0.5f * mh + my)) / mh;

        const std::string path = marker_dir + "/" + description_value<std::string>(entry, "name");
        cv::Mat picture = cv::imread(path, cv::IMREAD_GRAYSCALE);
        // The comparisons need rasters of the raster size; anything else
        // would be found out only by a crash at the first candidate.
        if (picture.empty()) {
            fail_setup("Failed to load marker reference picture {}", path);
        }
        if (picture.cols != _raster_size || picture.rows != _raster_size) {
            fail_setup("Marker reference picture {} is {} x {}, not {} x {}", path, picture.cols, picture.rows,
                       _raster_size, _raster_size);
        }
        const size_t index = _submarker_refs.size();
        for (int k = 0; k < 4; ++k) {
            // Declared inside the loop because copying a cv::Mat shares its pixels: reused headers
            // would make the four stored turns point at one buffer.
            cv::Mat level;
            cv::Mat mask;
            normalize_loaded_reference(picture, level, mask);
            ref.ref_levels.push_back(level);
            ref.ref_masks.push_back(mask);
            if (k < levels - 1) {
                // The turns accumulate in picture, so pass k sees it turned k times.
                cv::rotate(picture, picture, cv::ROTATE_90_CLOCKWISE);
            }
            if (_debug) {
                const std::string dir = ensure_debug_directory(_debug_dir + "/__references/");
                // Adding 100 and cutting the first digit pads with a zero: index 7 in its first
                // turn gives "07r0".
                const std::string tag = std::to_string(100 + index).substr(1) + "r" + std::to_string(k);
                cv::imwrite(dir + "ref_level_" + tag + ".png", level);
                cv::imwrite(dir + "ref_mask_" + tag + ".png", mask);
            }
        }
        // Stored only once its four turns are complete, so a failure within an entry leaves no
        // partial record behind.
        _submarker_refs.push_back(std::move(ref));
    }
}

// Splits the grey range at 63 and 191: a pixel of 30 becomes 0, one of 100 becomes 128 and one of
// 200 becomes 255.
void MarkerDetector::normalize_loaded_reference(const cv::Mat& picture, cv::Mat& level, cv::Mat& mask) {
    cv::Mat hi;
    cv::Mat lo;
    cv::threshold(picture, hi, 191, 255, cv::THRESH_BINARY);
    cv::threshold(picture, lo, 63, 255, cv::THRESH_BINARY);
    // One 8-bit step, rounded half to even: 127.5 becomes 128.
    level = lo / 2 + hi / 2;
    // The comparison yields 255 at grey pixels, so the mask is 0 there and 1 at black and white
    // ones. Grey areas of a picture thus do not count against its own reference.
    mask = 1 - (level == 128) / 255;
}

}  // namespace orvanta::visual_marker
