// Identification: posterisation and scores on crafted rasters, the decision
// rules on loaded references, and fixture sub-markers drawn into frames
// through known homographies, found by the whole candidate search.

#include <algorithm>
#include <cmath>
#include <set>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include "detector_fixture.h"
#include "marker_render.h"

namespace {

using namespace orvanta::visual_marker;
using detector_testing::draw_marker;
using detector_testing::load_detector;
using detector_testing::MarkerFiles;

// The candidates the detector's own steps find and identify in a frame.
std::vector<MarkerRasterInfo> find_markers(MarkerDetector& d, const cv::Mat& frame,
                                           std::vector<MarkerRasterInfo>* before_decode = nullptr) {
    std::vector<MarkerRasterInfo> primary;
    std::vector<MarkerRasterInfo> secondary;
    d.extract_primary_candidates(frame, primary);
    d.refined_secondary_candidates(frame, primary, secondary);
    if (before_decode != nullptr) {
        *before_decode = secondary;
    }
    d.decode_marker_id(frame, secondary);
    return secondary;
}

cv::Mat background() { return cv::Mat(480, 640, CV_8UC1, cv::Scalar(detector_testing::kBackground)); }

// A slightly tilted square of about 72 pixels about (cx, cy), starting at
// screen corner `start`.
Quad target(float cx, float cy, int start) {
    Quad q = {{cx - 36, cy - 34}, {cx + 37, cy - 36}, {cx + 35, cy + 37}, {cx - 37, cy + 35}};
    std::rotate(q.begin(), q.begin() + start, q.end());
    return q;
}

struct Fixture : testing::Test {
    static void SetUpTestSuite() { files = new MarkerFiles("marker_identify"); }
    static void TearDownTestSuite() {
        delete files;
        files = nullptr;
    }
    static MarkerFiles* files;
    std::unique_ptr<MarkerDetector> d = load_detector(*files);
};
MarkerFiles* Fixture::files = nullptr;

using Identification = Fixture;

TEST_F(Identification, FixtureMarkersInEveryRotation) {
    std::set<int> rotations_seen;
    double worst = 0.0;
    double worst_found = 0.0;
    for (const int index : {0, 4, 8}) {
        for (int start = 0; start < 4; ++start) {
            SCOPED_TRACE(std::to_string(index) + " rotated " + std::to_string(start));
            cv::Mat frame = background();
            const Quad where = target(320, 240, start);
            draw_marker(frame, index, where);
            detector_testing::blur_and_noise(frame, static_cast<uint64_t>(index * 4 + start));
            std::vector<MarkerRasterInfo> before;
            const auto found = find_markers(*d, frame, &before);
            const auto it = std::find_if(found.begin(), found.end(), [&](const auto& m) { return m.id == index; });
            ASSERT_NE(it, found.end());
            EXPECT_LT(it->score, 435.0f);
            // The search leaves the corners on contour points, up to about a
            // pixel and a half from the true corner: the polygon
            // approximation keeps a point on the rounded corner, beside its
            // tip, and the fused quad is a few tenths of a pixel small. The
            // refinement puts them within half a pixel: this frame is drawn
            // without smoothing, so a side that slants by one pixel over its
            // length is a step at one pixel boundary for most of it.
            worst_found = std::max(worst_found, cv::norm(it->corners[0] - where[0]));
            std::vector<MarkerRasterInfo> refined = {*it};
            d->refine_submarker_corners(frame, refined);
            for (int k = 0; k < 4; ++k) {
                const double e = cv::norm(refined[0].corners[k] - where[k]);
                EXPECT_LE(e, 0.6) << "corner " << k << ": " << refined[0].corners[k] << " vs " << where[k];
                worst = std::max(worst, e);
            }
            // The corners were turned left by the winning rotation r.
            const auto& pre = before[static_cast<size_t>(it - found.begin())].corners;
            int r = -1;
            for (int k = 0; k < 4; ++k) {
                if (pre[k] == it->corners[0]) {
                    r = k;
                }
            }
            ASSERT_GE(r, 0);
            for (int k = 0; k < 4; ++k) {
                EXPECT_EQ(it->corners[k], pre[(k + r) % 4]);
            }
            rotations_seen.insert(r);
            // With no distortion the undistorted corners are the corners.
            ASSERT_EQ(it->undistorted_corners.size(), 4u);
            EXPECT_LE(cv::norm(it->undistorted_corners[0] - it->corners[0]), 1e-3);
            EXPECT_EQ(std::count_if(found.begin(), found.end(), [](const auto& m) { return m.id >= 0; }), 1);
        }
    }
    EXPECT_EQ(rotations_seen.size(), 4u);  // every rotation, 3 included, was applied
    RecordProperty("worst_corner_error_px", std::to_string(worst));
    RecordProperty("worst_search_corner_error_px", std::to_string(worst_found));
}

TEST_F(Identification, EntriesNineToElevenAreNeverReported) {
    for (const int index : {9, 10, 11}) {
        SCOPED_TRACE(index);
        cv::Mat frame = background();
        draw_marker(frame, index, target(320, 240, 0));
        detector_testing::blur_and_noise(frame);
        const auto found = find_markers(*d, frame);
        ASSERT_FALSE(found.empty());
        for (const auto& m : found) {
            EXPECT_TRUE(m.id < 9 || m.id > 11) << m.id;
            // 9 and 10 win the comparison and are refused; 11 is never
            // compared, so another entry may take its picture.
            if (index != 11) {
                EXPECT_EQ(m.id, -1);
            }
        }
        // Entries 9 and 10 win and are refused: their scores and corners are written.
        if (index != 11) {
            const auto best = std::min_element(found.begin(), found.end(),
                                               [](const auto& a, const auto& b) { return a.score < b.score; });
            EXPECT_LT(best->score, 435.0f);
            EXPECT_EQ(best->undistorted_corners.size(), 4u);
        }
    }
}

// The last entry is never compared: with sub-marker 4's picture only in
// entry 11, another entry wins, and nothing like an exact match.
TEST_F(Identification, TheLastEntryNeverWins) {
    d->_submarker_refs[11] = d->_submarker_refs[4];
    d->_submarker_refs[4] = d->_submarker_refs[5];
    cv::Mat frame = background();
    draw_marker(frame, 4, target(320, 240, 0));
    const auto found = find_markers(*d, frame);
    for (const auto& m : found) {
        EXPECT_NE(m.id, 11);
        EXPECT_NE(m.id, 4);
    }
    const auto best = std::min_element(found.begin(), found.end(), [](const auto& a, const auto& b) {
        return a.score < b.score;
    });
    ASSERT_NE(best, found.end());
    EXPECT_GT(best->score, 100.0f);
}

// A picture that looks the same in every rotation, as entries 1 and 3: the
// lower entry and rotation 0 win, so the corners keep their order.
TEST_F(Identification, TiesGoToTheLowerEntryThenTheLowerRotation) {
    cv::Mat symmetric(108, 108, CV_8UC1, cv::Scalar(255));
    symmetric(cv::Rect(12, 12, 84, 84)) = 0;
    symmetric(cv::Rect(36, 36, 36, 36)) = 255;
    for (const size_t entry : {1u, 3u}) {
        auto& ref = d->_submarker_refs[entry];
        for (int k = 0; k < 4; ++k) {
            MarkerDetector::normalize_loaded_reference(symmetric, ref.ref_levels[k], ref.ref_masks[k]);
        }
    }
    cv::Mat frame = background();
    cv::Mat picture;
    // Drawn with the same layout as the fixture's pictures.
    const Quad where = target(320, 240, 0);
    cv::resize(symmetric, picture, cv::Size(180, 180), 0, 0, cv::INTER_NEAREST);
    const Quad source = {{20, 20}, {160, 20}, {160, 160}, {20, 160}};
    cv::Mat warped;
    cv::warpPerspective(picture, warped, cv::getPerspectiveTransform(source, where), frame.size());
    cv::Mat mask;
    cv::warpPerspective(cv::Mat(180, 180, CV_8UC1, cv::Scalar(255)), mask, cv::getPerspectiveTransform(source, where),
                        frame.size(), cv::INTER_NEAREST);
    warped.copyTo(frame, mask);
    std::vector<MarkerRasterInfo> before;
    const auto found = find_markers(*d, frame, &before);
    const auto it = std::find_if(found.begin(), found.end(), [](const auto& m) { return m.id >= 0; });
    ASSERT_NE(it, found.end());
    EXPECT_EQ(it->id, 1);
    EXPECT_EQ(it->corners, before[static_cast<size_t>(it - found.begin())].corners);
}

TEST_F(Identification, LowContrastLeavesTheCandidateUntouched) {
    for (const int level : {49, 50}) {
        SCOPED_TRACE(level);
        const cv::Mat frame(240, 320, CV_8UC1, cv::Scalar(level));
        std::vector<MarkerRasterInfo> candidates = {{0, {{100, 50}, {200, 50}, {200, 150}, {100, 150}}, {}, 7.0f}};
        d->decode_marker_id(frame, candidates);
        EXPECT_EQ(candidates[0].id, -1);
        // A uniform patch has contrast equal to its level: 50 passes the test.
        EXPECT_EQ(candidates[0].undistorted_corners.empty(), level == 49);
        EXPECT_EQ(candidates[0].score == 7.0f, level == 49);
    }
}

// A comparison with nothing counted on either side is 0 / 0: the candidate
// is not identified.
TEST_F(Identification, NothingCountedIsNotIdentified) {
    const cv::Mat zero(108, 108, CV_8UC1, cv::Scalar(0));
    const cv::Mat level(108, 108, CV_8UC1, cv::Scalar(255));
    EXPECT_TRUE(std::isnan(MarkerDetector::balanced_content_score(level, level, zero)));
    for (auto& mask : d->_submarker_refs[11].ref_masks) {
        mask = zero.clone();
    }
    cv::Mat frame = background();
    draw_marker(frame, 2, target(320, 240, 0));
    const auto found = find_markers(*d, frame);
    ASSERT_FALSE(found.empty());
    for (const auto& m : found) {
        EXPECT_EQ(m.id, -1);
    }
}

TEST(IdentificationRules, ScoreLimitAndSizeFactor) {
    EXPECT_TRUE(MarkerDetector::score_accepted(434));
    EXPECT_FALSE(MarkerDetector::score_accepted(435));
    EXPECT_EQ(MarkerDetector::size_factor(56), 1.74f);
    EXPECT_EQ(MarkerDetector::size_factor(120), 1.0f);
    EXPECT_EQ(MarkerDetector::size_factor(500), 1.0f);
    EXPECT_GT(MarkerDetector::size_factor(119.5f), 1.0f);
    EXPECT_NEAR(MarkerDetector::size_factor(0), 2.3875f, 1e-5);
}

TEST(IdentificationRules, UniformRasters) {
    MarkerDetector d;
    for (const int v : {0, 100, 255}) {
        SCOPED_TRACE(v);
        cv::Mat posterized;
        EXPECT_EQ(d.smart_posterization(cv::Mat(108, 108, CV_8UC1, cv::Scalar(v)), posterized), v);
        EXPECT_EQ(cv::countNonZero(posterized != (v == 0 ? 0 : 255)), 0);
    }
}

// A plain square has an interior of one level and is no sub-marker; every
// entry of the description has light and dark interior cells, so the rule
// refuses none of them.
TEST(IdentificationRules, InteriorOfOneLevel) {
    MarkerDetector d;
    const auto one_level = [&](const cv::Mat& raster) {
        cv::Mat posterized;
        d.smart_posterization(raster, posterized);
        return MarkerDetector::interior_is_one_level(posterized);
    };
    cv::Mat plain(108, 108, CV_8UC1, cv::Scalar(230));
    plain(cv::Rect(12, 12, 84, 84)) = 40;
    EXPECT_TRUE(one_level(plain));
    cv::Mat frame_only = plain.clone();
    frame_only(cv::Rect(24, 24, 60, 60)) = 230;
    EXPECT_TRUE(one_level(frame_only));
    // One light interior cell is enough.
    cv::Mat one_cell = plain.clone();
    one_cell(cv::Rect(48, 48, 12, 12)) = 230;
    EXPECT_FALSE(one_level(one_cell));
    for (int i = 0; i < marker_fixture::kEntries; ++i) {
        SCOPED_TRACE(i);
        EXPECT_FALSE(one_level(marker_fixture::reference_picture(i)));
    }
}

// Rings light, dark, light and a dark core: light = 118, dark = 0, so the
// thresholds are 88, 59 and 29, and each counts only pixels above it.
TEST(IdentificationRules, PosterisationThresholdsAreStrict) {
    cv::Mat raster(108, 108, CV_8UC1, cv::Scalar(200));
    raster(cv::Rect(12, 12, 84, 84)) = 0;
    raster(cv::Rect(24, 24, 60, 60)) = 200;
    raster(cv::Rect(36, 36, 36, 36)) = 0;
    const uint8_t probes[] = {29, 30, 59, 60, 88, 89};
    const uint8_t want[] = {0, 85, 85, 170, 170, 255};
    for (int i = 0; i < 6; ++i) {
        raster.at<uint8_t>(40, 40 + i) = probes[i];
    }
    MarkerDetector d;
    cv::Mat posterized;
    EXPECT_EQ(d.smart_posterization(raster, posterized), 118);
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(posterized.at<uint8_t>(40, 40 + i), want[i]) << int(probes[i]);
    }
    EXPECT_EQ(posterized.at<uint8_t>(0, 0), 255);
    EXPECT_EQ(posterized.at<uint8_t>(15, 15), 0);
}

TEST(IdentificationRules, MismatchScores) {
    cv::Mat level(108, 108, CV_8UC1, cv::Scalar(0));
    level(cv::Rect(0, 0, 54, 108)) = 255;
    const cv::Mat mask(108, 108, CV_8UC1, cv::Scalar(1));
    EXPECT_EQ(MarkerDetector::avg_content_score(level, level, mask), 0.0);
    EXPECT_EQ(MarkerDetector::avg_content_score(255 - level, level, mask), 255.0);
    // A quarter of the pixels wrong, all of them light in the reference.
    cv::Mat posterized = level.clone();
    posterized(cv::Rect(0, 0, 54, 54)) = 0;
    EXPECT_DOUBLE_EQ(MarkerDetector::avg_content_score(posterized, level, mask), 255.0 / 4);
    // Balanced: half the light area wrong, none of the dark, equal areas.
    EXPECT_NEAR(MarkerDetector::balanced_content_score(posterized, level, mask), std::sqrt(0.5 * 127.5 * 127.5), 1e-9);
}

TEST(IdentificationRules, ShiftScaledUnitSquare) {
    MarkerDetector d;
    const Quad q = {{0, 0}, {10, 0}, {10, 10}, {0, 10}};
    std::vector<cv::Point2f> out;
    d.shift_scaled_unit_square(q, out, {0, 0}, {1, 1});
    ASSERT_EQ(out.size(), 4u);
    for (int k = 0; k < 4; ++k) {
        EXPECT_NEAR(cv::norm(out[k] - q[k]), 0.0, 1e-4);
    }
    d.shift_scaled_unit_square(q, out, {1, 0}, {1, 1});
    ASSERT_EQ(out.size(), 8u);
    const Quad neighbour = {{10, 0}, {20, 0}, {20, 10}, {10, 10}};
    for (int k = 0; k < 4; ++k) {
        EXPECT_NEAR(cv::norm(out[4 + k] - neighbour[k]), 0.0, 1e-4);
    }
}

TEST(IdentificationRules, BorderedRasterShowsTheMargin) {
    MarkerDetector d;
    cv::Mat grey(200, 200, CV_8UC1, cv::Scalar(255));
    grey(cv::Rect(50, 50, 70, 70)) = 0;
    cv::Mat back;
    const cv::Mat raster = d.bordered_square_raster(grey, {{50, 50}, {120, 50}, {120, 120}, {50, 120}}, 108, back);
    ASSERT_EQ(raster.size(), cv::Size(108, 108));
    EXPECT_EQ(raster.at<uint8_t>(6, 54), 255);   // the margin cell
    EXPECT_EQ(raster.at<uint8_t>(54, 54), 0);    // inside the square
    std::vector<cv::Point2f> corner;
    cv::perspectiveTransform(std::vector<cv::Point2f>{{12, 12}}, corner, back);
    EXPECT_NEAR(cv::norm(corner[0] - cv::Point2f(50, 50)), 0.0, 1e-3);
    // Outside the frame the raster is black.
    const cv::Mat edge = d.bordered_square_raster(grey, {{0, 0}, {70, 0}, {70, 70}, {0, 70}}, 108, back);
    EXPECT_EQ(edge.at<uint8_t>(2, 2), 0);
}

// The three scales run on OpenCV's workers; their results are merged in a
// fixed order, so the candidates never depend on the threads.
TEST_F(Identification, CandidatesDoNotDependOnThreads) {
    cv::Mat frame = background();
    draw_marker(frame, 0, target(200, 200, 1));
    draw_marker(frame, 7, target(440, 260, 2));
    detector_testing::blur_and_noise(frame);
    std::vector<MarkerRasterInfo> reference;
    d->extract_primary_candidates(frame, reference);
    ASSERT_GE(reference.size(), 2u);
    const int threads = cv::getNumThreads();
    for (const int n : {threads, 0, threads}) {
        cv::setNumThreads(n);
        for (int run = 0; run < 2; ++run) {
            std::vector<MarkerRasterInfo> again;
            d->extract_primary_candidates(frame, again);
            ASSERT_EQ(again.size(), reference.size());
            for (size_t i = 0; i < again.size(); ++i) {
                EXPECT_EQ(again[i].corners, reference[i].corners);
            }
        }
    }
    cv::setNumThreads(threads);
}

TEST_F(Identification, DebugModeWritesItsStages) {
    d->_debug = true;
    d->_debug_dir = (files->root / "debug").string();
    std::filesystem::create_directories(d->_debug_dir);
    cv::Mat frame = background();
    draw_marker(frame, 3, target(320, 240, 0));
    find_markers(*d, frame);
    for (const char* stage : {"01_contours_", "02_enrich_", "03_distillation_", "04_content_", "05_undist_"}) {
        EXPECT_TRUE(std::filesystem::is_directory(d->_debug_dir + "/" + stage + "suffix")) << stage;
        EXPECT_FALSE(std::filesystem::is_empty(d->_debug_dir + "/" + stage + "suffix")) << stage;
    }
}

}  // namespace
