// Loading the calibration, the marker description and the reference rasters.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "detector_fixture.h"
#include "support/help_check.h"

namespace {

using namespace orvanta::visual_marker;
using detector_testing::load_detector;
using detector_testing::MarkerFiles;

// Expected sizes and values are checked on the detector's own fields after one ordinary load. The
// counts use ASSERT, because the code below indexes sub-markers 3 and 4 and turns 0 to 3, and a
// short list would otherwise be read past its end.
TEST(MarkerSetup, LoadsTheFixture) {
    MarkerFiles files("marker_setup");
    auto d = load_detector(files);
    EXPECT_EQ(d->_width, 1920);
    EXPECT_EQ(d->_height, 1080);
    EXPECT_EQ(d->_millimeter_size, 700.0f);
    ASSERT_EQ(d->_submarker_refs.size(), 12u);
    // The infinity norm is the largest single difference, so 0.0 demands that each element
    // survives the calibration file exactly, with no tolerance for rounding.
    EXPECT_EQ(cv::norm(d->_cam_matrix, marker_fixture::camera_matrix(), cv::NORM_INF), 0.0);
    EXPECT_EQ(d->_dist_coeffs.total(), 5u);
    // Each sub-marker carries one level raster and one mask per quarter-turn, at the 108 x 108
    // size of the reference pictures.
    for (const auto& ref : d->_submarker_refs) {
        ASSERT_EQ(ref.ref_levels.size(), 4u);
        ASSERT_EQ(ref.ref_masks.size(), 4u);
        for (int k = 0; k < 4; ++k) {
            EXPECT_EQ(ref.ref_levels[k].size(), cv::Size(108, 108));
            EXPECT_EQ(ref.ref_levels[k].type(), CV_8UC1);
        }
    }
    // Sub-marker 4 sits in the middle of the surface: offset 0, scale 5.
    EXPECT_FLOAT_EQ(d->_submarker_refs[4].surface_offset.x, 0.0f);
    EXPECT_FLOAT_EQ(d->_submarker_refs[4].surface_offset.y, 0.0f);
    EXPECT_FLOAT_EQ(d->_submarker_refs[4].surface_scale.x, 5.0f);
    // Entry k of the levels is the picture turned k quarter-turns clockwise.
    for (int k = 0; k < 4; ++k) {
        // The picture is fetched anew for each k, so turns do not add up from one entry to the
        // next: k = 0 compares it unturned, k = 3 after three turns.
        cv::Mat turned = marker_fixture::reference_picture(3);
        for (int i = 0; i < k; ++i) {
            cv::rotate(turned, turned, cv::ROTATE_90_CLOCKWISE);
        }
        // The comparison is with the picture as supplied, so its grey values must come through
        // loading unchanged as well as in the right orientation.
        EXPECT_EQ(cv::norm(d->_submarker_refs[3].ref_levels[k], turned, cv::NORM_INF), 0.0) << k;
    }
    // The half-turn quaternions keep the float value of cos(pi / 2).
    EXPECT_EQ(d->_flip_x.w(), -4.371139e-8f);
    EXPECT_EQ(d->_flip_z.z(), 1.0f);
    EXPECT_DOUBLE_EQ(d->_params->minMarkerDistanceRate, 0.05);
}

// Two rectangles in description units and what they must give. The offset is the object's centre
// minus the marker's centre, divided by the marker's size; the scale is the object's size divided
// by the marker's. For the worked example, (200 - 125) / 50 = 1.5 and 400 / 50 = 8. In the last
// case y gives (50 - 90) / 20 = -2, so an object centre above the marker's is negative.
struct RectCase {
    const char* name;
    nlohmann::json virtual_object;
    nlohmann::json marker;
    cv::Point2f offset;
    cv::Point2f scale;
};

TEST(MarkerSetup, SurfaceOffsetAndScale) {
    const RectCase kCases[] = {
        {"worked example", {{"x", 0}, {"y", 0}, {"w", 400}, {"h", 400}}, {{"x", 100}, {"y", 100}, {"w", 50}, {"h", 50}},
         {1.5f, 1.5f}, {8.0f, 8.0f}},
        {"the virtual object itself", {{"x", 10}, {"y", 20}, {"w", 300}, {"h", 200}},
         {{"x", 10}, {"y", 20}, {"w", 300}, {"h", 200}}, {0.0f, 0.0f}, {1.0f, 1.0f}},
        {"left of and below the centre", {{"x", 0}, {"y", 0}, {"w", 100}, {"h", 100}},
         {{"x", 0}, {"y", 80}, {"w", 20}, {"h", 20}}, {2.0f, -2.0f}, {5.0f, 5.0f}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        // A fresh set of files per case keeps one case's rectangles out of the next.
        MarkerFiles files("marker_rect");
        auto desc = files.description();
        desc["virtual-object"] = c.virtual_object;
        // The four keys are replaced one at a time so that the entry's other fields, such as its
        // name, stay. The remaining entries stay too, since a description with fewer than twelve
        // is refused.
        for (const char* key : {"x", "y", "w", "h"}) {
            desc["markers"][0][key] = c.marker[key];
        }
        files.write_description(desc);
        auto d = load_detector(files);
        EXPECT_FLOAT_EQ(d->_submarker_refs[0].surface_offset.x, c.offset.x);
        EXPECT_FLOAT_EQ(d->_submarker_refs[0].surface_offset.y, c.offset.y);
        EXPECT_FLOAT_EQ(d->_submarker_refs[0].surface_scale.x, c.scale.x);
        EXPECT_FLOAT_EQ(d->_submarker_refs[0].surface_scale.y, c.scale.y);
    }
}

// A fractional size is the size, not its whole millimetres.
TEST(MarkerSetup, AFractionalMillimetreSizeIsKept) {
    MarkerFiles files("marker_mm");
    auto desc = files.description();
    desc["millimeter-size"] = 350.9;
    files.write_description(desc);
    // Cutting to whole millimetres would give 350. The literal is a float because the field holds
    // the double from the JSON narrowed to single precision.
    EXPECT_EQ(load_detector(files)->_millimeter_size, 350.9f);
}

// The samples sit on both sides of each boundary: 63 becomes 0 but 64 becomes 128, and 191 stays
// 128 but 192 becomes 255. The mask is 1, not 255, where the level is dark or light, and 0 where
// it is the middle grey.
TEST(MarkerSetup, LevelsAndMasks) {
    const cv::Mat picture = (cv::Mat_<uint8_t>(1, 6) << 0, 63, 64, 191, 192, 255);
    cv::Mat level;
    cv::Mat mask;
    MarkerDetector::normalize_loaded_reference(picture, level, mask);
    const cv::Mat want_level = (cv::Mat_<uint8_t>(1, 6) << 0, 0, 128, 128, 255, 255);
    const cv::Mat want_mask = (cv::Mat_<uint8_t>(1, 6) << 1, 1, 0, 0, 1, 1);
    EXPECT_EQ(cv::norm(level, want_level, cv::NORM_INF), 0.0);
    EXPECT_EQ(cv::norm(mask, want_mask, cv::NORM_INF), 0.0);
}

// Entry 1 is turned a quarter clockwise: a dark top-left cell ends top right.
TEST(MarkerSetup, FirstTurnPutsTheTopLeftCellTopRight) {
    MarkerFiles files("marker_turn");
    cv::Mat picture(108, 108, CV_8UC1, cv::Scalar(128));
    // One dark corner has no symmetry, so a turn in the wrong direction would put it bottom left
    // and be caught.
    picture(cv::Rect(0, 0, 12, 12)) = 0;
    // This replaces the picture of entry 0 and has to happen before the detector is made, since
    // the references are read while it loads.
    cv::imwrite(files.markers + "/marker_00.png", picture);
    auto d = load_detector(files);
    const cv::Mat& turned = d->_submarker_refs[0].ref_levels[1];
    // The last 12-pixel cell of a 108-pixel row starts at 108 - 12 = 96. Pixels cannot be
    // negative, so a mean of 0 means that the whole cell is dark.
    EXPECT_EQ(cv::mean(turned(cv::Rect(96, 0, 12, 12)))[0], 0.0);
    EXPECT_EQ(cv::mean(turned(cv::Rect(0, 0, 12, 12)))[0], 128.0);
    // The mask has to turn together with the levels: 1 under the dark cell in its new place, 0
    // where it came from.
    EXPECT_EQ(cv::mean(d->_submarker_refs[0].ref_masks[1](cv::Rect(96, 0, 12, 12)))[0], 1.0);
    EXPECT_EQ(cv::mean(d->_submarker_refs[0].ref_masks[1](cv::Rect(0, 0, 12, 12)))[0], 0.0);
}

// ---------------------------------------------------------------------------
// A loading failure is an error the detector's maker handles (the land camera
// is asked for while the program runs): it names the file and what is wrong,
// and nothing ends the program.

struct FailureCase {
    const char* name;
    // Damages a complete, loadable set of files before the detector is constructed.
    std::function<void(MarkerFiles&)> spoil;
    const char* message;  // a regular expression over the error's text
};

// Cases that remove two things at once pin the order of loading: the error must be about the first
// one read. Where a pattern has no closing $, further detail may follow the matched text.
TEST(MarkerSetup, LoadingFailuresAreErrorsThatNameTheFile) {
    // Turns a change to the parsed description into a spoil function that reads the file, applies
    // the change and writes it back. The change is captured by value because the parameter is gone
    // by the time the loop calls the result.
    const auto edit = [](std::function<void(nlohmann::json&)> change) {
        return [change](MarkerFiles& f) {
            auto desc = f.description();
            change(desc);
            f.write_description(desc);
        };
    };
    const FailureCase kCases[] = {
        {"no camera matrix; the marker directory is not read",
         [](MarkerFiles& f) {
             std::filesystem::remove(f.calibration + "/cam_matrix.ext");
             std::filesystem::remove(f.markers + "/marker_desc.json");
         },
         "^Failed to open camera calibration file .*/cam_matrix.ext$"},
        {"no distortion coefficients", [](MarkerFiles& f) { std::filesystem::remove(f.calibration + "/dist_coeffs.ext"); },
         "^Failed to open camera calibration file .*/dist_coeffs.ext$"},
        {"a calibration file without its node",
         [](MarkerFiles& f) {
             // The storage is closed when the lambda returns, so the file is complete on disk
             // before the detector opens it. It is valid YAML that holds a node of another name.
             cv::FileStorage s(f.calibration + "/cam_matrix.ext", cv::FileStorage::WRITE | cv::FileStorage::FORMAT_YAML);
             s << "other" << 1;
         },
         "^Camera calibration file .*/cam_matrix.ext has no \"cam_matrix\" matrix"},
        {"no virtual object is found before the markers",
         edit([](nlohmann::json& d) {
             d.erase("virtual-object");
             d.erase("markers");
         }),
         "^Missing marker virtual object description"},
        {"no markers", edit([](nlohmann::json& d) { d.erase("markers"); }), "^Missing sub-markers description"},
        {"an entry without a name after loaded ones", edit([](nlohmann::json& d) { d["markers"][5].erase("name"); }),
         "^missing \"name\" field"},
        {"fewer than twelve entries", edit([](nlohmann::json& d) { d["markers"].erase(11); }),
         "^Marker description lists 11 sub-markers, at least 12 are needed"},
        {"a missing reference picture", [](MarkerFiles& f) { std::filesystem::remove(f.markers + "/marker_07.png"); },
         "^Failed to load marker reference picture .*/marker_07.png"},
        {"a picture that does not decode",
         [](MarkerFiles& f) { std::ofstream(f.markers + "/marker_02.png") << "not a picture"; },
         "^Failed to load marker reference picture .*/marker_02.png"},
        {"a calibration file that is not one",
         [](MarkerFiles& f) { std::ofstream(f.calibration + "/dist_coeffs.ext") << "%YAML:1.0\n: [ {"; },
         "^Camera calibration file .*/dist_coeffs.ext (cannot be read|has no \"dist_coeffs\" matrix)$"},
        {"a description that is not JSON",
         [](MarkerFiles& f) { std::ofstream(f.markers + "/marker_desc.json") << "{\"millimeter-size\": "; },
         "^Failed to parse json file .*/marker_desc.json"},
        {"a size of the wrong type", edit([](nlohmann::json& d) { d["millimeter-size"] = "big"; }),
         "^Failed to parse node with key \"millimeter-size\""},
        {"a picture of the wrong size",
         [](MarkerFiles& f) { cv::imwrite(f.markers + "/marker_09.png", cv::Mat(100, 108, CV_8UC1, cv::Scalar(0))); },
         "^Marker reference picture .*/marker_09.png is 108 x 100, not 108 x 108"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        MarkerFiles files("marker_fail");
        c.spoil(files);
        try {
            // The constructor does the loading, so the next line is reached when nothing was
            // thrown, which is the failure.
            MarkerDetector detector(1920, 1080, files.calibration, files.markers, detector_testing::quiet_logger());
            ADD_FAILURE() << "loaded";
        } catch (const MarkerSetupError& e) {
            EXPECT_TRUE(std::regex_search(e.what(), std::regex(c.message))) << e.what();
        }
    }
}

// In debug mode the loaded references are dumped.
TEST(MarkerSetup, DebugModeDumpsTheReferences) {
    MarkerFiles files("marker_debug");
    // Made without directories so that the debug flag and directory can be set first; the dump
    // happens during init_multi_scaled_marker and would miss settings made later.
    MarkerDetector d;
    d._debug = true;
    d._debug_dir = (files.root / "debug").string();
    std::filesystem::create_directories(d._debug_dir);
    d.init_multi_scaled_marker(files.calibration, files.markers);
    // The test creates the debug directory but not __references, which the load has to add. The
    // second name takes the highest indices, 11 of twelve sub-markers and 3 of four turns.
    EXPECT_TRUE(std::filesystem::exists(d._debug_dir + "/__references/ref_level_03r2.png"));
    EXPECT_TRUE(std::filesystem::exists(d._debug_dir + "/__references/ref_mask_11r3.png"));
    EXPECT_EQ(MarkerDetector::debug_frame_name(0), "/img000000.jpg");
    EXPECT_EQ(MarkerDetector::debug_frame_name(41), "/img000041.jpg");
    // The number keeps six digits, so frame 1000000 gets the name of frame 0 again.
    EXPECT_EQ(MarkerDetector::debug_frame_name(1000000), "/img000000.jpg");
    // The call has to come before the next check, which expects the returned path to exist as a
    // directory and not merely as a name.
    EXPECT_EQ(d.debug_stage_dir("/07_axis_"), d._debug_dir + "/07_axis_suffix");
    EXPECT_TRUE(std::filesystem::is_directory(d._debug_dir + "/07_axis_suffix"));
}

// Run by hand, the fixture writer says what it writes and where sensorbay
// takes it from.
TEST(MarkerFixtureProgram, HelpSaysWhatItWrites) {
    // The usage text fixes the argument order, marker directory first. The quotes around the two
    // keys are part of the wanted text.
    EXPECT_EQ(orvanta::test::help_lacks({MARKER_FIXTURE}, {"usage: marker-fixture MARKER_DIR CALIBRATION_DIR",
                                                           "\"marker-directory\"", "\"marker-calibration-directory\""}),
              "");
}

}  // namespace
