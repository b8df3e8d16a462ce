/*
 * Building a MarkerFiles writes a calibration and marker set to disk, and load_detector hands the
 * two paths to a new MarkerDetector. To test a changed description, edit the JSON from
 * description() and store it with write_description() before loading.
 */
#pragma once

// Shared by the detector's tests: a temporary directory with the fixture's
// marker files and calibration, and a detector loaded from it.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include "marker_fixture.h"
#include "orvanta/visual_marker/marker_detector/marker_detector.h"

namespace detector_testing {

struct MarkerFiles {
    std::filesystem::path root;
    std::string calibration;
    std::string markers;

    explicit MarkerFiles(const std::string& name) {
        static int serial = 0;
        // The process id separates test programs running at once and the counter separates objects
        // within one: process 70 naming two "a" gets a_70_0 and a_70_1.
        root = std::filesystem::temp_directory_path() /
               (name + "_" + std::to_string(getpid()) + "_" + std::to_string(serial++));
        // Process ids are reused, so a killed run may have left files under this name.
        std::filesystem::remove_all(root);
        calibration = (root / "calib").string();
        markers = (root / "markers").string();
        std::filesystem::create_directories(calibration);
        std::filesystem::create_directories(markers);
        marker_fixture::write_calibration(calibration);
        marker_fixture::write_marker_files(markers);
    }
    // Also removes whatever a test added under root, such as debug output.
    ~MarkerFiles() { std::filesystem::remove_all(root); }

    nlohmann::json description() const {
        // A missing file reads as empty input, on which parse throws.
        std::ifstream in(markers + "/marker_desc.json");
        return nlohmann::json::parse(in);
    }
    void write_description(const nlohmann::json& desc) const {
        // The temporary stream closes with this statement, so the text is written out before
        // returning.
        std::ofstream(markers + "/marker_desc.json") << desc.dump(2);
    }
};

inline std::shared_ptr<spdlog::logger> quiet_logger() {
    // Built directly and not registered with spdlog, so repeated calls can reuse the name.
    return std::make_shared<spdlog::logger>("marker_test", std::make_shared<spdlog::sinks::null_sink_mt>());
}

inline std::unique_ptr<orvanta::visual_marker::MarkerDetector> load_detector(
    const MarkerFiles& files, orvanta::visual_marker::MarkerDetector::Clock clock = nullptr) {
    return std::make_unique<orvanta::visual_marker::MarkerDetector>(1920, 1080, files.calibration, files.markers,
                                                                    quiet_logger(), std::move(clock));
}

}  // namespace detector_testing
