// The candidate search: filters at their edges on drawn squares, the
// deduplication, clustering and fusion tables, and the second pass.

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "detector_fixture.h"

namespace {

using namespace orvanta::visual_marker;

Quad square(float x, float y, float side, int start = 0) {
    Quad q = {{x, y}, {x + side, y}, {x + side, y + side}, {x, y + side}};
    std::rotate(q.begin(), q.begin() + start, q.end());
    return q;
}

Quad shifted(const Quad& q, float dx, float dy = 0) {
    Quad out = q;
    for (auto& p : out) {
        p.x += dx;
        p.y += dy;
    }
    return out;
}

// A binary picture (255 = dark in the thresholded sense) with one filled
// square of `side` pixels at (x, y): its contour has 4 (side - 1) points.
cv::Mat binary_with_square(cv::Size size, int x, int y, int side) {
    cv::Mat image(size, CV_8UC1, cv::Scalar(0));
    image(cv::Rect(x, y, side, side)) = 255;
    return image;
}

struct FilterCase {
    const char* name;
    cv::Size size;
    int x, y, side;
    double min_rate, max_rate, corner_rate;
    size_t want;
};

TEST(PrimaryCandidates, FiltersAtTheirEdges) {
    // Side 26: a contour of 100 points, corner vertices 25 apart.
    const FilterCase kCases[] = {
        {"length equal to minLength passes", {200, 100}, 50, 30, 26, 0.5, 4.0, 0.05, 1},
        {"one point short of minLength", {200, 100}, 50, 30, 26, 0.505, 4.0, 0.05, 0},
        {"length equal to maxLength passes", {200, 100}, 50, 30, 26, 0.03, 0.5, 0.05, 1},
        {"one point over maxLength", {200, 100}, 50, 30, 26, 0.03, 0.499, 0.05, 0},
        {"shortest side equal to the corner distance passes", {200, 100}, 50, 30, 26, 0.03, 4.0, 0.25, 1},
        {"shortest side below the corner distance", {200, 100}, 50, 30, 26, 0.03, 4.0, 0.2501, 0},
        {"corner at x = d", {200, 100}, 3, 30, 26, 0.03, 4.0, 0.05, 1},
        {"corner at x = d - 1", {200, 100}, 2, 30, 26, 0.03, 4.0, 0.05, 0},
        {"corner at y = d", {200, 100}, 50, 3, 26, 0.03, 4.0, 0.05, 1},
        {"corner at y = d - 1", {200, 100}, 50, 2, 26, 0.03, 4.0, 0.05, 0},
        {"corner at x = cols - 1 - d", {200, 100}, 200 - 4 - 25, 30, 26, 0.03, 4.0, 0.05, 1},
        {"corner one further right", {200, 100}, 200 - 3 - 25, 30, 26, 0.03, 4.0, 0.05, 0},
        {"corner at y = rows - 1 - d", {200, 100}, 50, 100 - 4 - 25, 26, 0.03, 4.0, 0.05, 1},
        {"corner one further down", {200, 100}, 50, 100 - 3 - 25, 26, 0.03, 4.0, 0.05, 0},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        MarkerDetector d;
        d._params->minMarkerPerimeterRate = c.min_rate;
        d._params->maxMarkerPerimeterRate = c.max_rate;
        d._params->minCornerDistanceRate = c.corner_rate;
        std::vector<Quad> quads;
        std::vector<Contour> contours;
        d.quads_from_binary(binary_with_square(c.size, c.x, c.y, c.side), quads, contours, 11, 0);
        ASSERT_EQ(quads.size(), c.want);
        ASSERT_EQ(contours.size(), c.want);
        if (c.want == 1) {
            EXPECT_EQ(contours[0].size(), 100u);
            // The approximation's vertices, as floats.
            std::vector<cv::Point2f> want = {{float(c.x), float(c.y)},
                                             {float(c.x), float(c.y + 25)},
                                             {float(c.x + 25), float(c.y + 25)},
                                             {float(c.x + 25), float(c.y)}};
            for (const auto& p : want) {
                EXPECT_NE(std::find(quads[0].begin(), quads[0].end(), p), quads[0].end()) << p;
            }
        }
    }
}

// Squares and rings among thousands of specks: every square's outline (and a
// ring's inner edge) comes out with the very points cv::findContours gives
// it, in findContours' order, and no speck does.
TEST(PrimaryCandidates, OutlinesAsTheLibraryListsThem) {
    cv::Mat image(300, 400, CV_8UC1, cv::Scalar(0));
    cv::RNG rng(7);
    for (int k = 0; k < 4000; ++k) {
        image.at<uint8_t>(rng.uniform(0, 300), rng.uniform(0, 400)) = 255;
    }
    const cv::Rect squares[] = {{20, 20, 30, 30},  {120, 20, 26, 26}, {250, 24, 40, 40}, {30, 150, 28, 28},
                                {180, 140, 60, 60}, {330, 200, 34, 34}, {60, 240, 30, 30}};
    for (const auto& r : squares) {
        cv::rectangle(image, r + cv::Point(-3, -3) + cv::Size(6, 6), cv::Scalar(0), cv::FILLED);
        image(r) = 255;
    }
    // A ring: its inner edge is a square outline of its own.
    image(cv::Rect(195, 155, 30, 30)) = 0;

    std::vector<Contour> library;
    cv::findContours(image, library, cv::RETR_LIST, cv::CHAIN_APPROX_NONE);
    ASSERT_GT(library.size(), 3000u);
    MarkerDetector d;
    std::vector<Quad> quads;
    std::vector<Contour> contours;
    d.quads_from_binary(image, quads, contours, 11, 0);
    ASSERT_EQ(contours.size(), std::size(squares) + 1);
    auto from = library.begin();
    for (const auto& contour : contours) {
        const auto at = std::find(from, library.end(), contour);
        ASSERT_NE(at, library.end()) << "an outline findContours does not list, or out of its order";
        from = at + 1;
    }
}

TEST(PrimaryCandidates, ParameterChecks) {
    MarkerDetector d;
    std::vector<Quad> quads;
    std::vector<Contour> contours;
    const cv::Mat grey(100, 100, CV_8UC1, cv::Scalar(128));
    d._params->adaptiveThreshWinSizeStep = 0;
    try {
        d.quads_from_gray(grey, quads, contours);
        FAIL() << "no assertion";
    } catch (const cv::Exception& e) {
        EXPECT_NE(e.err.find("_params->adaptiveThreshWinSizeStep > 0"), std::string::npos) << e.err;
    }
    d._params->adaptiveThreshWinSizeStep = 10;
    d._params->polygonalApproxAccuracyRate = 0;
    try {
        d.quads_from_binary(grey, quads, contours, 11, 0);
        FAIL() << "no assertion";
    } catch (const cv::Exception& e) {
        EXPECT_NE(e.err.find("_params->polygonalApproxAccuracyRate > 0"), std::string::npos) << e.err;
    }
}

TEST(PrimaryCandidates, EmptyFramesAndFramesWithoutContours) {
    MarkerDetector d;
    std::vector<MarkerRasterInfo> out;
    try {
        d.extract_primary_candidates(cv::Mat(), out);
        FAIL() << "no assertion";
    } catch (const cv::Exception& e) {
        EXPECT_EQ(e.err, "image.total() != 0");
    }
    const int before = MarkerDetector::preview_frame_number();
    d.extract_primary_candidates(cv::Mat(240, 320, CV_8UC1, cv::Scalar(128)), out);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(MarkerDetector::preview_frame_number(), before + 1);
}

// A dark square on a light ground is found by all three scales; its outer
// edge comes out once, with id 0. (The thresholded square is a band, whose
// inner edge is a smaller square of its own.)
TEST(PrimaryCandidates, OneSquareOneCandidate) {
    MarkerDetector d;
    cv::Mat grey(240, 320, CV_8UC1, cv::Scalar(220));
    grey(cv::Rect(100, 60, 80, 80)) = 20;
    std::vector<MarkerRasterInfo> out;
    d.extract_primary_candidates(grey, out);
    const auto on_edge = std::count_if(out.begin(), out.end(), [&](const MarkerRasterInfo& m) {
        return d.quad_distance(m.corners, square(100, 60, 79)) <= 2.0;
    });
    EXPECT_EQ(on_edge, 1);
    for (const auto& m : out) {
        EXPECT_EQ(m.id, 0);
        EXPECT_EQ(m.score, 0.0f);
        EXPECT_TRUE(m.undistorted_corners.empty());
    }
    EXPECT_DOUBLE_EQ(d._params->minMarkerDistanceRate, 0.005);
}

TEST(PrimaryCandidates, DeduplicationKeepsTheLongestContour) {
    MarkerDetector d;
    // One square three times (as three scales would see it), listed from
    // different corners, and one far away.
    std::vector<Quad> quads = {square(10, 10, 50), square(10.5f, 10, 50, 2), square(10, 10.5f, 50, 1),
                               square(200, 10, 50)};
    const std::vector<Contour> contours = {Contour(196), Contour(200), Contour(200), Contour(150)};
    std::vector<Quad> kept;
    std::vector<Contour> kept_contours;
    d.deduplicate_quads(quads, kept, contours, kept_contours);
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept_contours[0].size(), 200u);
    EXPECT_EQ(kept[0], square(10.5f, 10, 50, 2));  // the earliest of the two longest
    EXPECT_EQ(kept[1], square(200, 10, 50));
    EXPECT_EQ(d.quad_distance(square(10, 10, 50), square(10, 10, 50, 3)), 0.0);
}

TEST(PrimaryCandidates, Clustering) {
    MarkerDetector d;
    // Side 100 (perimeter 400), rate 0.0125: close below 5 pixels apart.
    std::vector<Quad> quads = {square(0, 0, 100), square(12, 0, 100), square(4, 0, 100), square(8, 0, 100)};
    std::vector<std::vector<int>> groups;
    d.quads_clustering(quads, groups, 0.0125);
    // 2 and 3 are close, but already in different groups: never compared, never merged.
    EXPECT_EQ(groups, (std::vector<std::vector<int>>{{0, 2}, {1, 3}}));

    std::vector<Quad> far = {square(0, 0, 10), square(500, 0, 10), square(0, 500, 10)};
    groups.clear();
    d.quads_clustering(far, groups, -1);
    EXPECT_EQ(groups, (std::vector<std::vector<int>>{{0, 1, 2}}));
    groups.clear();
    d.quads_clustering(far, groups, 0.0125);
    EXPECT_EQ(groups, (std::vector<std::vector<int>>{{0}, {1}, {2}}));
}

TEST(PrimaryCandidates, CornerOrder) {
    MarkerDetector d;
    std::vector<Quad> quads = {
        {{0, 0}, {0, 10}, {10, 10}, {10, 0}},  // counter-clockwise on screen: 1 and 3 swap
        {{0, 0}, {10, 0}, {10, 10}, {0, 10}},  // clockwise: kept
        {{0, 0}, {5, 5}, {10, 10}, {0, 10}},   // cross 0: kept
    };
    d.make_quads_clockwise(quads);
    EXPECT_EQ(quads[0], (Quad{{0, 0}, {10, 0}, {10, 10}, {0, 10}}));
    EXPECT_EQ(quads[1], (Quad{{0, 0}, {10, 0}, {10, 10}, {0, 10}}));
    EXPECT_EQ(quads[2], (Quad{{0, 0}, {5, 5}, {10, 10}, {0, 10}}));
}

TEST(PrimaryCandidates, QuadComparison) {
    MarkerDetector d;
    const Quad a = square(0, 0, 10);
    int rotation = -1;
    EXPECT_DOUBLE_EQ(d.min_dist_to_rotated_test(a, square(0, 0, 10, 3), rotation), 0.0);
    EXPECT_EQ(rotation, 1);  // corner c of a is corner c + 1 of b
    EXPECT_EQ(d.quad_rotation(a, square(0, 0, 10, 1)), 3);
    // All four correspondences equal: the lowest wins.
    const Quad point = {{5, 5}, {5, 5}, {5, 5}, {5, 5}};
    EXPECT_EQ(d.quad_rotation(a, point), 0);
    EXPECT_DOUBLE_EQ(d.quad_distance(a, point), 50.0);
    EXPECT_DOUBLE_EQ(d.quad_distance(a, shifted(a, 3, 4)), 25.0);
}

struct DistillCase {
    const char* name;
    std::vector<Quad> quads;
    std::vector<Quad> want;
};

TEST(PrimaryCandidates, Distillation) {
    // Side 100: normalised distance = shift^2 / 400^2; 0.1 is a shift of 126.49.
    const DistillCase kCases[] = {
        {"close pair fuses into the aligned mean", {square(0, 0, 100), square(126, 0, 100, 2)}, {square(63, 0, 100)}},
        {"a pair too far apart yields nothing", {square(0, 0, 100), square(127, 0, 100)}, {}},
        {"one outlier among three is dropped", {square(0, 0, 100), square(2, 0, 100), square(200, 0, 100)},
         {square(1, 0, 100)}},
        {"four equal quads keep the mean of the last three (member 0 is dropped twice)",
         {square(0, 0, 100), square(0, 0, 100, 1), square(0, 0, 100, 1), square(0, 0, 100, 1)},
         {square(0, 0, 100, 1)}},
        {"a single quad comes back", {square(5, 5, 20)}, {square(5, 5, 20)}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        MarkerDetector d;
        auto quads = c.quads;
        std::vector<Quad> distilled = {square(1, 1, 1)};
        d.distillate_quads(quads, distilled, -1);
        ASSERT_EQ(distilled.size(), c.want.size());
        for (size_t i = 0; i < c.want.size(); ++i) {
            for (int k = 0; k < 4; ++k) {
                EXPECT_NEAR(distilled[i][k].x, c.want[i][k].x, 1e-4) << k;
                EXPECT_NEAR(distilled[i][k].y, c.want[i][k].y, 1e-4) << k;
            }
        }
    }
    MarkerDetector d;
    d._params->minMarkerDistanceRate = -0.1;
    std::vector<Quad> quads = {square(0, 0, 10)};
    std::vector<Quad> distilled;
    try {
        d.distillate_quads(quads, distilled, 0.1);
        FAIL() << "no assertion";
    } catch (const cv::Exception& e) {
        EXPECT_EQ(e.err, "_params->minMarkerDistanceRate >= 0");
        EXPECT_EQ(e.func, "distillate_quads");
    }
}

// ---------------------------------------------------------------------------
// Second pass.

TEST(SecondaryCandidates, Squareness) {
    MarkerDetector d;
    struct Case {
        const char* name;
        Quad quad;
        bool want;
    };
    // A parallelogram whose corners turn by 60 or 120 degrees alternately:
    // the deviation is 30 measured with 3.1415, a little more or less.
    const auto rhombus = [](double turn_deg) {
        const double a = turn_deg * CV_PI / 180.0;
        const float c = static_cast<float>(100 * std::cos(a));
        const float s = static_cast<float>(100 * std::sin(a));
        return Quad{{0, 0}, {100, 0}, {100 + c, s}, {c, s}};
    };
    const Case kCases[] = {
        {"square", square(0, 0, 50), true},
        {"sides 1.43 : 1", {{0, 0}, {143, 0}, {143, 100}, {0, 100}}, true},
        {"sides 1.44 : 1", {{0, 0}, {144, 0}, {144, 100}, {0, 100}}, false},
        {"corners turning 60 and 120 degrees", rhombus(60), false},
        {"corners turning 61 and 119 degrees", rhombus(61), true},
        {"a zero-length side", {{0, 0}, {0, 0}, {50, 50}, {0, 50}}, false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(d.is_quad_squarish(c.quad), c.want);
    }
    // A true turn of 120 degrees deviates 30.0035 (fails); 60 degrees 29.998.
    d._max_side_difference = 1.0;
    const Quad kite60 = {{0, 0}, {100, 0}, {150, 86.60254f}, {50, 86.60254f}};
    EXPECT_FALSE(d.is_quad_squarish(kite60));
}

// Every fine quad grows about its centre by the factor that a 2-pixel push
// (less 3 %) gives a sub-marker filling its raster, corners 42 pixels from the
// centre along each axis: (44 / 42) x 0.97. A sub-marker a few cells across
// in the raster of the whole surface grows by no more than that.
TEST(SecondaryCandidates, GrowingAFineQuad) {
    const float growth = 44.0f / 42.0f * 0.97f;
    struct Case {
        const char* name;
        Quad quad;
    };
    const Case kCases[] = {
        {"a sub-marker filling its raster", square(12, 12, 84)},
        {"a sub-marker of the surface's raster, 17 pixels across", square(40, 45, 17)},
        {"a quad turned 45 degrees", {{50, 20}, {80, 50}, {50, 80}, {20, 50}}},
        {"a thin quad", {{0, 49}, {50, 40}, {100, 51}, {50, 60}}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        Quad q = c.quad;
        MarkerDetector::grow_fine_quad(q);
        const cv::Point2f centre = (c.quad[0] + c.quad[1] + c.quad[2] + c.quad[3]) * 0.25f;
        for (int k = 0; k < 4; ++k) {
            const cv::Point2f want = centre + (c.quad[static_cast<size_t>(k)] - centre) * growth;
            EXPECT_NEAR(q[static_cast<size_t>(k)].x, want.x, 1e-3) << "corner " << k;
            EXPECT_NEAR(q[static_cast<size_t>(k)].y, want.y, 1e-3) << "corner " << k;
        }
    }
    // The raster-filling sub-marker: 42 pixels become 42.68, as the push gave.
    Quad filling = square(12, 12, 84);
    MarkerDetector::grow_fine_quad(filling);
    EXPECT_NEAR(filling[2].x - 54, 42.68f, 1e-2);
}

TEST(SecondaryCandidates, ContourFilter) {
    struct Case {
        size_t points;
        size_t on_lines;
        bool want;
    };
    const Case kCases[] = {{33, 0, false}, {34, 0, true}, {372, 0, true}, {373, 0, false}, {60, 10, true},
                           {60, 11, false}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::to_string(c.points) + "/" + std::to_string(c.on_lines));
        Contour contour;
        for (size_t i = 0; i < c.points; ++i) {
            // Points on the lines x = 0, y = 98 (and 98, 98) first, then inside.
            if (i < c.on_lines) {
                contour.emplace_back(i % 2 == 0 ? 0 : 50, i % 2 == 0 ? 50 : 98);
            } else {
                contour.emplace_back(10 + static_cast<int>(i % 50), 10 + static_cast<int>(i / 50));
            }
        }
        EXPECT_EQ(MarkerDetector::fine_contour_passes(contour), c.want);
    }
    // The last raster row, 107, is not a border line.
    EXPECT_TRUE(MarkerDetector::fine_contour_passes(Contour(60, cv::Point(107, 107))));
}

TEST(SecondaryCandidates, EmptyPrimaryListEmptiesTheSecondary) {
    MarkerDetector d;
    std::vector<MarkerRasterInfo> secondary(3);
    d.refined_secondary_candidates(cv::Mat(100, 100, CV_8UC1, cv::Scalar(0)), {}, secondary);
    EXPECT_TRUE(secondary.empty());
    EXPECT_DOUBLE_EQ(d._params->minMarkerDistanceRate, 0.18181818181818182);
}

// One dark square drawn crisply: the second pass finds its outline in several
// layers and from both primary records, and fuses it into one candidate on
// the true square.
TEST(SecondaryCandidates, OneOutlineOneSecondaryCandidate) {
    MarkerDetector d;
    cv::Mat grey(240, 320, CV_8UC1, cv::Scalar(220));
    grey(cv::Rect(100, 60, 70, 70)) = 20;
    std::vector<MarkerRasterInfo> primary = {{0, square(101, 61, 67), {}, 0}, {0, square(99, 59, 71), {}, 0}};
    std::vector<MarkerRasterInfo> secondary;
    d.refined_secondary_candidates(grey, primary, secondary);
    ASSERT_EQ(secondary.size(), 1u);
    EXPECT_EQ(secondary[0].id, 0);
    EXPECT_LE(d.quad_distance(secondary[0].corners, square(99.5f, 59.5f, 70)), 1.0);
}

}  // namespace
