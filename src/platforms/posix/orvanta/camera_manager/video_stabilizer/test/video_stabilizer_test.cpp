/*
 * Exercises the video stabiliser from its parts up to whole frames: velocity smoothing, clustering
 * of point motions, the zoom and shift fit, corner scanning, cropping and point cleanup, then the
 * complete path on generated pictures. The piece tests set the stabiliser's fields by hand and
 * call one step, while the sequence tests cut moving views out of a fixed-seed texture, so the
 * true motion is known, and compare the output bytes with the input at the chosen window. The
 * points and the average's elements belong together by index, which many checks guard. Frames
 * travel as GStreamer buffers that the tests own and release, and calls that print run inside
 * capture_stdout.
 */
#include <cmath>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <gst/gst.h>
#include <gst/video/video.h>
#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "camera_test_support.h"
#include "orvanta/camera_manager/video_stabilizer/video_stabilizer.h"
#include "support/capture_stdout.h"

namespace {

namespace cm = orvanta::camera_manager;
using orvanta::test::capture_stdout;

// ---------------------------------------------------------------------------
// Pieces

TEST(MovingAverage, ANewPointTakesItsFirstVelocityWholeThenTheFactorApproachesAlpha) {
    // A weight starts at 1 and after each update moves halfway towards alpha 0.1: (1 + 0.1) / 2 =
    // 0.55, then 0.325, then 0.2125. The update itself uses the weight from before that step, so
    // the first velocity is taken whole.
    cm::MovingAverage average(100, 0.1);
    EXPECT_TRUE(average.values.empty());
    average.reinit_elements(2);
    auto v = average.update_vel({{4, -2}, {1, 1}});
    EXPECT_EQ(v[0], cv::Point2f(4, -2));
    EXPECT_DOUBLE_EQ(average.weights[0], 0.55);
    v = average.update_vel({{0, 0}, {1, 1}});
    // The new velocity is 0 and the weight in force is 0.55, so 1 - 0.55 = 0.45 of the old value 4
    // remains.
    EXPECT_FLOAT_EQ(v[0].x, 4 * 0.45f);
    EXPECT_DOUBLE_EQ(average.weights[0], 0.325);
    v = average.update_vel({{0, 0}, {1, 1}});
    EXPECT_DOUBLE_EQ(average.weights[0], 0.2125);
    // A point fed the same velocity each time stays on it whatever its weight is.
    EXPECT_FLOAT_EQ(v[1].x, 1.0f);
    // A shorter velocity list leaves the other elements alone.
    average.update_vel({{10, 10}});
    EXPECT_FLOAT_EQ(average.values[1].x, 1.0f);
}

// Each row starts from reinit_elements, then optionally adds or removes. Growth stops at the
// capacity, and an index past the end removes nothing, so three elements stay three after removing
// index 7.
TEST(MovingAverage, ElementsStayAlignedAndWithinTheCapacity) {
    const struct {
        const char* label;
        int capacity;
        int reinit;
        int add;
        int remove;  // -1: none
        size_t size;
    } cases[] = {
        {"reinit below capacity", 5, 3, 0, -1, 3},
        {"reinit above capacity", 5, 9, 0, -1, 5},
        {"add up to capacity", 5, 3, 7, -1, 5},
        {"add", 10, 3, 4, -1, 7},
        {"remove", 10, 3, 0, 1, 2},
        {"remove out of range", 10, 3, 0, 7, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        cm::MovingAverage average(c.capacity, 0.1);
        average.reinit_elements(c.reinit);
        if (c.add > 0) {
            // The return value is the resulting size, not the number added: 3 elements plus 7
            // under a capacity of 5 returns 5.
            EXPECT_EQ(average.add_elements(c.add), static_cast<int>(c.size));
        }
        if (c.remove >= 0) {
            average.remove_element(c.remove);
        }
        EXPECT_EQ(average.values.size(), c.size);
        EXPECT_EQ(average.weights.size(), c.size);
        // Elements that have not been updated yet carry weight 1, which is what lets a new point
        // adopt its first velocity whole.
        for (double w : average.weights) {
            EXPECT_EQ(w, 1.0);
        }
    }
    cm::MovingAverage average(10, 0.1);
    average.reinit_elements(3);
    average.update_vel({{1, 0}, {2, 0}, {3, 0}});
    average.remove_element(1);
    // Removal closes the gap, so the element that was at index 2 now sits at index 1. The point
    // list must be shortened at the same index or velocities would end up on the wrong points.
    EXPECT_EQ(average.values[1], cv::Point2f(3, 0));
}

// Clustering here is two-dimensional, so z stays 0, and a point has to start unclassified unless a
// case deliberately presets another label.
cm::Point_ pt(float x, float y) { return {x, y, 0, cm::DBSCAN_UNCLASSIFIED}; }

// Ids come back in input order, so an expected list can be read against the case's points index by
// index.
std::vector<int> clusters_of(const cm::DBSCAN& d) {
    std::vector<int> ids;
    for (const cm::Point_& p : d.points) {
        ids.push_back(p.cluster_id);
    }
    return ids;
}

TEST(Dbscan, Cases) {
    const struct {
        const char* label;
        double eps;
        std::vector<cm::Point_> points;
        std::vector<int> want;
    } cases[] = {
        // Epsilon bounds squared distances: 0.9 apart (0.81) is within 0.85,
        // 1.1 apart (1.21) is not within 1.2.
        {"within epsilon squared", 0.85, {pt(0, 0), pt(0.9f, 0), pt(1.8f, 0)}, {1, 1, 1}},
        {"beyond epsilon squared", 1.2, {pt(0, 0), pt(1.1f, 0), pt(2.2f, 0)}, {-1, -1, -1}},
        {"two points are no cluster", 1.0, {pt(0, 0), pt(0.1f, 0)}, {-1, -1}},
        {"noise stays out", 1.0, {pt(0, 0), pt(0.1f, 0), pt(0, 0.1f), pt(9, 9)}, {1, 1, 1, -1}},
        {"seeds grow along a chain",
         1.0,
         {pt(0, 0), pt(0.1f, 0), pt(0.8f, 0), pt(1.6f, 0), pt(2.4f, 0), pt(3.2f, 0), pt(3.3f, 0)},
         {1, 1, 1, 1, 1, 1, 1}},
        {"two clusters numbered in order", 1.0,
         {pt(5, 5), pt(5.1f, 5), pt(5, 5.1f), pt(0, 0), pt(0.1f, 0), pt(0, 0.1f)},
         {1, 1, 1, 2, 2, 2}},
        {"a noise point next to a core joins", 1.0,
         {pt(0, 0), pt(0.1f, 0), pt(0, 0.1f), {0.5, 0, 0, cm::DBSCAN_NOISE}},
         {1, 1, 1, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Three is the smallest neighbourhood that makes a core point, which is why the case with
        // two close points yields only noise.
        cm::DBSCAN d(3, c.eps, c.points);
        EXPECT_EQ(d.point_count, c.points.size());
        d.run();
        EXPECT_EQ(clusters_of(d), c.want);
    }
}

// Ties go to the first candidate: argmax of {1, 5, 5, 2} is index 1, and the mode of {1, 2, 1, 2}
// is 1. The mode skips noise, so three -1 entries lose to two 2s, and 0 means that no cluster was
// found.
TEST(Dbscan, ModeArgmaxAndTheLargestCluster) {
    EXPECT_EQ(cm::argmax({}), 0);
    EXPECT_EQ(cm::argmax({1, 5, 5, 2}), 1);
    EXPECT_EQ(cm::compute_mode({}), 0);
    EXPECT_EQ(cm::compute_mode({-1, -1}), 0);
    EXPECT_EQ(cm::compute_mode({-1, -1, -1, 2, 2, 1}), 2);
    EXPECT_EQ(cm::compute_mode({1, 2, 1, 2}), 1);

    // Five agreeing velocities beat three; the outlier is left out.
    const std::vector<cv::Point2f> v = {{5, 5}, {1, 0}, {5.1f, 5}, {1.1f, 0}, {1, 0.1f},
                                        {1, 0}, {20, 0}, {5, 5.1f}, {1.05f, 0.05f}};
    // The result holds indices into the velocity list, not velocities, so a caller can pick the
    // matching points with them.
    EXPECT_EQ(cm::get_correct_elements(v, 1.0), (std::vector<int>{1, 3, 4, 5, 8}));
    // When no three velocities agree there is no largest cluster, and the list is empty rather
    // than holding everything.
    EXPECT_TRUE(cm::get_correct_elements({{0, 0}, {10, 0}, {20, 0}}, 1.0).empty());
}

// Point pairs moved by a known zoom about the frame centre and a shift.
struct Pairs {
    // Entry i of both lists is the same point before and after the move.
    std::vector<cv::Point2f> previous, current;
};

// The seed is fixed so that repeated runs fit the same points. The centre uses integer halves of
// the frame size, so set_frame_size must have been called first.
Pairs zoomed(const cm::VideoStabilizer& s, int n, float scale, cv::Point2f shift) {
    Pairs p;
    const cv::Point2f c(static_cast<float>(s.frame_width / 2), static_cast<float>(s.frame_height / 2));
    std::mt19937 random(7);
    std::uniform_real_distribution<float> x(0, static_cast<float>(s.frame_width));
    std::uniform_real_distribution<float> y(0, static_cast<float>(s.frame_height));
    for (int i = 0; i < n; ++i) {
        const cv::Point2f a(x(random), y(random));
        p.previous.push_back(a);
        // Zoom is applied about the centre and the shift added afterwards. At 640x480 with scale
        // 1.02 and shift (3, -2), the point (420, 240) goes to (100 * 1.02 + 320 + 3, 238) = (425,
        // 238).
        p.current.push_back((a - c) * scale + c + shift);
    }
    return p;
}

TEST(ZoomFit, KnownScaleAndShiftAreRecovered) {
    cm::VideoStabilizer s(false, false);
    s.set_frame_size(640, 480);
    const Pairs p = zoomed(s, 40, 1.02f, {3, -2});
    float scale = 0, sx = 0, sy = 0;
    // The fitted shift must be the one left after zooming about the centre. A fit about the
    // picture's origin would mix part of the zoom into it and miss (3, -2).
    s.magnifyer_params(p.previous, p.current, scale, sx, sy);
    EXPECT_NEAR(scale, 1.02, 1e-4);
    EXPECT_NEAR(sx, 3, 1e-2);
    EXPECT_NEAR(sy, -2, 1e-2);
}

TEST(ZoomFit, FewPointsOrNoVarianceKeepScaleOne) {
    cm::VideoStabilizer s(false, false);
    s.set_frame_size(640, 480);
    const Pairs p = zoomed(s, 3, 1.5f, {3, 3});
    // The outputs start at 7, a value no correct result has here, so a reset to 1 and 0 can be
    // told apart from outputs left untouched.
    float scale = 7, sx = 7, sy = 7;
    // Three pairs are too few for the regression, which then writes the identity (scale 1, no
    // shift) even though the points really moved.
    s.magnifier_regression_calculate({0, 1, 2}, p.previous, p.current, scale, sx, sy);
    EXPECT_EQ(scale, 1.0f);
    EXPECT_EQ(sx, 0.0f);
    EXPECT_EQ(sy, 0.0f);
    // Fewer than 2 points leave the outputs as they were.
    scale = 7;
    // Unlike the regression, this entry point returns early without writing, so a caller must
    // initialise the outputs itself.
    s.magnifyer_params({p.previous[0]}, {p.current[0]}, scale, sx, sy);
    EXPECT_EQ(scale, 7.0f);
    // Four points on one spot: no variance, scale 1, the shift is the motion.
    const std::vector<cv::Point2f> same(4, cv::Point2f(100, 100));
    const std::vector<cv::Point2f> moved(4, cv::Point2f(104, 99));
    // Four pairs are enough to fit, but with every point on (100, 100) the scale cannot be
    // determined. It falls back to 1 and the whole motion (4, -1) becomes the shift.
    s.magnifier_regression_calculate({0, 1, 2, 3}, same, moved, scale, sx, sy);
    EXPECT_EQ(scale, 1.0f);
    EXPECT_FLOAT_EQ(sx, 4.0f);
    EXPECT_FLOAT_EQ(sy, -1.0f);
}

TEST(ZoomFit, TheSecondPassLeavesAGrossOutlierOut) {
    cm::VideoStabilizer s(false, false);
    s.set_frame_size(640, 480);
    Pairs p = zoomed(s, 30, 0.98f, {1, 1});
    // A point that moved little but wrongly: it passes the first pass's
    // motion test and spoils that fit, the residuals throw it out.
    p.previous.push_back({320, 240});
    p.current.push_back({320, 241});
    // This pair is far off: zoom 0.98 and shift (1, 1) would take (600, 50) to (595.4, 54.8), not
    // (500, 90).
    p.previous.push_back({600, 50});
    p.current.push_back({500, 90});
    // The fit works on the pairs named by this index list, so filtering shortens the list and
    // leaves the point vectors alone.
    std::vector<int> all(p.previous.size());
    for (size_t i = 0; i < all.size(); ++i) {
        all[i] = static_cast<int>(i);
    }
    float plain = 0, px = 0, py = 0;
    // A fit over every pair serves as the baseline. The last check needs it to be worse than the
    // filtered fit, which shows that the outliers really do disturb the result.
    s.magnifier_regression_calculate(all, p.previous, p.current, plain, px, py);
    float scale = 0, sx = 0, sy = 0;
    s.magnifier_params_filter_outliers(all, p.previous, p.current, scale, sx, sy);
    EXPECT_NEAR(scale, 0.98, 1e-3);
    EXPECT_GT(std::fabs(plain - 0.98f), std::fabs(scale - 0.98f));
}

// The small picture is 300x200 and the cells form a 3x3 grid. Each run of three visits (0 to 2, 3
// to 5, 6 to 8) touches all three columns and all three rows, so corners are gathered across the
// picture early.
TEST(ScanBox, VisitsTheNineCellsInItsOrder) {
    cm::VideoStabilizer s(false, false);
    const std::pair<int, int> want[] = {{0, 0}, {1, 1}, {2, 2}, {0, 1}, {1, 2}, {2, 0}, {0, 2}, {1, 0}, {2, 1}};
    for (int i = 0; i < 9; ++i) {
        SCOPED_TRACE(i);
        // Integer division puts the rows at 0, 66 and 133, each 66 high, so the bottom cell ends
        // at 199 of the 200 lines.
        EXPECT_EQ(s.scan_box(i), cv::Rect(100 * want[i].first, 200 * want[i].second / 3 * 1, 100, 66))
            << s.scan_box(i);
    }
    // With a single cell, any scan index yields the whole small picture.
    s.scan_cells = 1;
    EXPECT_EQ(s.scan_box(4), cv::Rect(0, 0, 300, 200));
    // points_scanbox_update advances the cell and adds corners of that cell.
    cm::VideoStabilizer t(false, false);
    // No frame has been processed, so the previous picture is set by hand. The square spans x 130
    // to 149 and y 80 to 99, inside cell (1, 1), which is second in the scan order.
    t.prev_small = cv::Mat(200, 300, CV_8UC1, cv::Scalar(0));
    cv::rectangle(t.prev_small, cv::Rect(130, 80, 20, 20), cv::Scalar(255), cv::FILLED);
    t.points_scanbox_update();
    EXPECT_EQ(t.scan_index, 1);
    EXPECT_EQ(t.num_of_points(), 0) << "cell (0,0) is flat";
    t.points_scanbox_update();
    EXPECT_EQ(t.scan_index, 2);
    ASSERT_GT(t.num_of_points(), 0) << "cell (1,1) holds the square's corners";
    for (const cv::Point2f& p : t.points) {
        // Corners are found within a cell but stored in coordinates of the whole small picture.
        // Without adding the cell's origin, x would be near 30 instead of 130 and fall outside
        // this rectangle.
        EXPECT_TRUE(cv::Rect(100, 66, 100, 66).contains(cv::Point(static_cast<int>(p.x), static_cast<int>(p.y))));
    }
    // Adding points must add as many average elements, or the next velocity update would be out of
    // step.
    EXPECT_EQ(t.average.values.size(), t.points.size());
}

TEST(ApplyCrop, Windows) {
    // A 2-channel 8x4 source whose pixel (x, y) holds (10 y + x, 100 + x).
    cv::Mat yuy2(4, 8, CV_8UC2);
    cv::Mat grey(4, 8, CV_8UC1);
    for (int y = 0; y < 4; ++y) {
        for (int x = 0; x < 8; ++x) {
            // Each position has its own first byte, for example 24 at x 4, y 2, so a crop
            // displaced by even one pixel shows. The second channel depends on x alone.
            yuy2.at<cv::Vec2b>(y, x) = cv::Vec2b(static_cast<uchar>(10 * y + x), static_cast<uchar>(100 + x));
            grey.at<uchar>(y, x) = static_cast<uchar>(10 * y + x);
        }
    }
    // A YUY2 pixel pair shares its chroma, so x and width are lowered to even values. Window x 3
    // starts at 2, which puts source x 5 at output x 3; width 5 copies four columns and leaves the
    // fifth at the fill.
    const struct {
        const char* label;
        bool two_channels;
        cv::Rect window;
        // dst pixel -> source pixel (x, y), or (-1, -1) for the 92 fill.
        std::vector<std::pair<cv::Point, cv::Point>> checks;
    } cases[] = {
        {"inside, grey", false, {2, 1, 3, 2}, {{{0, 0}, {2, 1}}, {{2, 1}, {4, 2}}}},
        {"overhang left and above", false, {-2, -1, 4, 3}, {{{0, 0}, {-1, -1}}, {{1, 1}, {-1, -1}}, {{2, 1}, {0, 0}}, {{3, 2}, {1, 1}}}},
        {"cut at right and bottom", false, {6, 2, 4, 4}, {{{0, 0}, {6, 2}}, {{1, 1}, {7, 3}}, {{2, 0}, {-1, -1}}, {{0, 2}, {-1, -1}}}},
        {"odd x lowered on YUY2", true, {3, 0, 4, 1}, {{{0, 0}, {2, 0}}, {{3, 0}, {5, 0}}}},
        {"odd width lowered on YUY2", true, {2, 0, 5, 1}, {{{0, 0}, {2, 0}}, {{3, 0}, {5, 0}}, {{4, 0}, {-1, -1}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const cv::Mat& source = c.two_channels ? yuy2 : grey;
        const cv::Mat out = cm::VideoStabilizer::apply_crop(source, c.window);
        // The output keeps the requested size even where the window overhangs the source or its
        // width was lowered, so the uncovered pixels must hold the fill.
        ASSERT_EQ(out.size(), c.window.size());
        ASSERT_EQ(out.type(), source.type());
        for (const auto& [dst, src] : c.checks) {
            SCOPED_TRACE(testing::Message() << dst << " <- " << src);
            if (c.two_channels) {
                const cv::Vec2b want = src.x < 0 ? cv::Vec2b(92, 92) : yuy2.at<cv::Vec2b>(src);
                EXPECT_EQ(out.at<cv::Vec2b>(dst), want);
            } else {
                EXPECT_EQ(out.at<uchar>(dst), src.x < 0 ? 92 : grey.at<uchar>(src));
            }
        }
    }
    // The three-argument form leaves the rest of the destination alone and
    // shares it.
    cv::Mat dst(3, 3, CV_8UC1, cv::Scalar(7));
    // Window x -1 leaves output column 0 without a source pixel, so it keeps its 7, while column 1
    // receives source column 0, whose top value is 0.
    const cv::Mat header = cm::VideoStabilizer::apply_crop(grey, {-1, 0, 3, 3}, dst);
    EXPECT_EQ(header.data, dst.data);
    EXPECT_EQ(dst.at<uchar>(0, 0), 7);
    EXPECT_EQ(dst.at<uchar>(0, 1), 0);
}

TEST(PointsCleanup, DuplicatesGoAndTheRandomThinningFollowsRand) {
    cm::VideoStabilizer s(false, false);
    s.points = {{10, 10}, {15, 10}, {50, 50}, {50, 60.3f}, {50, 60.2f}};
    s.average.reinit_elements(5);
    // With this set, the expected result is the list with just its duplicates gone. The limit is
    // the default min_point_distance of about 10.27 px, so 10.2 is too close and 10.3 is far
    // enough.
    s.keep_all_points = true;
    s.points_cleanup();
    // 5 px and 10.2 px from earlier points are duplicates; 10.3 px is not.
    EXPECT_EQ(s.points, (std::vector<cv::Point2f>{{10, 10}, {50, 50}, {50, 60.3f}}));
    // The average loses the same elements as the point list.
    EXPECT_EQ(s.average.values.size(), 3u);

    // 95 points (at least 93): one random point goes when rand() % 4 == 1.
    for (unsigned seed : {1u, 2u, 3u, 4u, 5u, 6u}) {
        SCOPED_TRACE(seed);
        cm::VideoStabilizer t(false, false);
        for (int i = 0; i < 95; ++i) {
            // Neighbours on this grid are 20 px apart, beyond the duplicate limit, so only the
            // random thinning can remove a point.
            t.points.emplace_back(static_cast<float>(20 * (i % 10)), static_cast<float>(20 * (i / 10)));
        }
        t.average.reinit_elements(95);
        // The draws are predicted first, then the generator is reseeded so that the cleanup sees
        // the same sequence. The first draw decides whether a point goes and the second picks
        // which; an extra or reordered rand call in the cleanup would break the match.
        srand(seed);
        const int first = rand();
        const int second = rand();
        std::vector<cv::Point2f> want = t.points;
        if (first % 4 == 1) {
            want.erase(want.begin() + second % 95);
        }
        srand(seed);
        t.points_cleanup();
        EXPECT_EQ(t.points, want);
        EXPECT_EQ(t.average.values.size(), want.size());
    }
    // 60 points: rand() % 12 == 1.
    for (unsigned seed = 1; seed < 40; ++seed) {
        cm::VideoStabilizer t(false, false);
        for (int i = 0; i < 60; ++i) {
            t.points.emplace_back(static_cast<float>(20 * (i % 10)), static_cast<float>(20 * (i / 10)));
        }
        t.average.reinit_elements(60);
        srand(seed);
        // With fewer points the chance falls from one in four to one in twelve. Only the size is
        // compared here, so one draw is enough to predict the outcome.
        const bool removes = rand() % 12 == 1;
        srand(seed);
        t.points_cleanup();
        EXPECT_EQ(t.points.size(), removes ? 59u : 60u) << seed;
    }
}

TEST(Constants, DefaultsAndTheFullResolutionProfile) {
    cm::VideoStabilizer s(true, false);
    EXPECT_EQ(s.scan_params.min_distance, 11 * 1.4);
    // Exact comparison is intended: 11 * 1.4 in double arithmetic is not the literal 15.4, and the
    // constant has to keep that very value.
    EXPECT_EQ(s.scan_params.min_distance, 15.399999999999999);
    // Two thirds of the scan distance: 15.4 / 1.5 is about 10.27. The full-resolution profile
    // keeps the same relation, 20 / 1.5 = 13.33.
    EXPECT_EQ(s.min_point_distance, 10.266666666666666);
    EXPECT_EQ(s.corner_params.max_corners, 33);
    EXPECT_EQ(s.corner_params.min_distance, 11.0);
    EXPECT_EQ(s.scan_params.max_corners, 7);
    EXPECT_EQ(s.small_size, cv::Size(300, 200));
    EXPECT_EQ(s.flow_window, cv::Size(25, 25));
    EXPECT_EQ(s.flow_levels, 2);
    EXPECT_EQ(s.flow_criteria.maxCount, 10);
    EXPECT_EQ(s.flow_criteria.epsilon, 0.03);
    EXPECT_EQ(s.average.capacity, 100);
    // Until set_frame_size is called the width is -1, the state in which frames are refused.
    EXPECT_EQ(s.frame_width, -1);
    EXPECT_TRUE(s.debug_draw);
    EXPECT_FALSE(s.compare_view);
    s.set_frame_size(1920, 1080);
    s.init_fullhd_internal_buffer();
    EXPECT_EQ(s.max_points, 20000);
    EXPECT_EQ(s.scan_params.max_corners, 20000);
    EXPECT_EQ(s.scan_params.quality_level, 0.01);
    EXPECT_EQ(s.scan_params.min_distance, 20.0);
    EXPECT_EQ(s.min_point_distance, 13.333333333333334);
    EXPECT_EQ(s.small_size, cv::Size(1920, 1080));
    EXPECT_EQ(s.crop_ratio, 0.1);
    // A tenth of the frame on each side: 1920 * 0.1 = 192 and 1080 * 0.1 = 108.
    EXPECT_EQ(s.margin_x, 192);
    EXPECT_EQ(s.margin_y, 108);
    EXPECT_EQ(s.scan_cells, 1);
    EXPECT_TRUE(s.keep_all_points);
    EXPECT_TRUE(s.grid_points);
    EXPECT_EQ(s.average.capacity, 20000);
    // Margins round halves away from zero.
    s.crop_ratio = 0.25;
    // The ratio has to be in place before this call, which computes the margins: 642 * 0.25 =
    // 160.5 gives 161 and 482 * 0.25 = 120.5 gives 121. Rounding halves to even would give 160 and
    // 120. The cropped width is what remains, 642 - 2 * 161 = 320.
    s.set_frame_size(642, 482);
    EXPECT_EQ(s.margin_x, 161);
    EXPECT_EQ(s.margin_y, 121);
    EXPECT_EQ(s.cropped_width, 320);
}

// ---------------------------------------------------------------------------
// Synthetic sequences

// A fixed-seed texture of blobs and edges, larger than the frame so that
// shifted views of it exist.
cv::Mat texture(int width, int height) {
    cv::Mat t(height, width, CV_8UC1, cv::Scalar(90));
    std::mt19937 random(1234);
    std::uniform_int_distribution<int> x(0, width - 1);
    std::uniform_int_distribution<int> y(0, height - 1);
    std::uniform_int_distribution<int> size(6, 30);
    std::uniform_int_distribution<int> value(0, 255);
    // The number of rectangles grows with the area, for example 533 for 800x600, so larger
    // textures are as rich in corners as small ones. Rectangles reaching past the edge are clipped
    // by OpenCV.
    for (int i = 0; i < width * height / 900; ++i) {
        cv::rectangle(t, cv::Rect(x(random), y(random), size(random), size(random)), cv::Scalar(value(random)),
                      cv::FILLED);
    }
    cv::GaussianBlur(t, t, cv::Size(3, 3), 0.8);
    return t;
}

// The frame at offset (dx, dy) of the texture as a YUY2 buffer.
GstBuffer* yuy2_frame(const cv::Mat& tex, int width, int height, int dx, int dy) {
    // YUY2 takes two bytes a pixel. The caller owns the returned buffer and must unref it.
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, static_cast<size_t>(width) * height * 2, nullptr);
    GstMapInfo map;
    gst_buffer_map(buffer, &map, GST_MAP_WRITE);
    // This matrix wraps the mapped memory instead of owning pixels, so all writing has to finish
    // before the unmap.
    cv::Mat out(height, width, CV_8UC2, map.data);
    // The view must lie inside the texture, since OpenCV throws on a rectangle outside it. Callers
    // keep dx + width and dy + height within its size.
    const cv::Mat view = tex(cv::Rect(dx, dy, width, height));
    for (int r = 0; r < height; ++r) {
        for (int c = 0; c < width; ++c) {
            // The first byte of each pixel is luma and the second a chroma sample; 128 is neutral,
            // so the picture is grey.
            out.at<cv::Vec2b>(r, c) = cv::Vec2b(view.at<uchar>(r, c), 128);
        }
    }
    gst_buffer_unmap(buffer, &map);
    return buffer;
}

TEST(Sequences, AStaticSceneKeepsTheCentredWindow) {
    const cv::Mat tex = texture(800, 600);
    cm::VideoStabilizer s(false, false);
    s.set_frame_size(640, 480);
    const cv::Rect centred(s.margin_x, s.margin_y, s.cropped_width, s.cropped_height);
    for (int i = 0; i < 12; ++i) {
        GstBuffer* in = yuy2_frame(tex, 640, 480, 50, 40);
        std::string printed;
        GstBuffer* out = nullptr;
        printed = capture_stdout([&] { out = s.process_gst_yuy2_frame(in); });
        // Only the first frame has neither a previous picture nor tracked points, so both messages
        // are expected there.
        if (i == 0) {
            EXPECT_NE(printed.find("Previous frame are not set.\nMost likely, this is because you called "
                                   "process_opencv_gray_frame before init_tracking_points_fullsize.\n\n"),
                      std::string::npos);
            EXPECT_NE(printed.find("VideoStab points set is empty. It may be caused by a lens coverage\n\n"),
                      std::string::npos);
        }
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(gst_buffer_get_size(out), static_cast<size_t>(320 * 240 * 2));
        // The output is the centred window of the input.
        GstMapInfo a, b;
        gst_buffer_map(in, &a, GST_MAP_READ);
        gst_buffer_map(out, &b, GST_MAP_READ);
        const cv::Mat input(480, 640, CV_8UC2, a.data);
        const cv::Mat output(240, 320, CV_8UC2, b.data);
        // A maximum difference of 0 means that every byte matches, so the window has not moved by
        // even a pixel on any of the twelve frames.
        EXPECT_EQ(cv::norm(input(centred), output, cv::NORM_INF), 0) << i;
        gst_buffer_unmap(in, &a);
        gst_buffer_unmap(out, &b);
        gst_buffer_unref(in);
        gst_buffer_unref(out);
    }
    EXPECT_GT(s.num_of_points(), 4);
    EXPECT_NEAR(s.total_shift.x, 0, 0.05);
    EXPECT_NEAR(s.total_shift.y, 0, 0.05);
}

TEST(Sequences, ASteadyPanIsFollowedThenTheWindowDriftsBack) {
    const cv::Mat tex = texture(1200, 600);
    cm::VideoStabilizer s(false, false);
    s.set_frame_size(640, 480);
    std::vector<int> xs;
    int moved_early = 0;
    for (int i = 0; i < 60; ++i) {
        // The content moves 3 px to the left per frame (the camera pans right).
        cv::Mat frame = tex(cv::Rect(100 + 3 * i, 40, 640, 480)).clone();
        cv::Rect window;
        capture_stdout([&] { window = s.roi_of_next_frame(frame, frame); });
        EXPECT_GE(window.x, 0);
        EXPECT_GE(window.y, 0);
        EXPECT_LE(window.x + window.width, 640);
        EXPECT_LE(window.y + window.height, 480);
        xs.push_back(window.x);
        if (i == 4) {
            // Content moving left pulls the window left of its centred position, so this distance
            // is positive. By the fifth frame the content has made four steps, 12 px, of which at
            // least 9 must have been followed.
            moved_early = s.margin_x - window.x;
        }
    }
    // The accumulated shift follows the content (3 px a frame, the first
    // frame only seeds points).
    EXPECT_NEAR(s.total_shift.x, -3.0 * 59, 6.0);
    EXPECT_NEAR(s.total_shift.y, 0, 3.0);
    // Early on the window follows the motion fully...
    EXPECT_GE(moved_early, 9);
    // ...later it stays within a bounded distance of the centre although the
    // content went on moving.
    const int late_distance = s.margin_x - xs.back();
    EXPECT_GT(late_distance, 0);
    EXPECT_LT(late_distance, 60);
    // Half the accumulated shift is roughly 88 px, so the window must have given up most of the
    // pan and moved back towards the centre.
    EXPECT_LT(late_distance, static_cast<int>(-s.total_shift.x) / 2);
}

TEST(Sequences, FullHdGivesTheHalfSizeWindowInANewBuffer) {
    const cv::Mat tex = texture(1920, 1080);
    cm::VideoStabilizer s(false, false);
    s.set_frame_size(1920, 1080);
    EXPECT_EQ(s.margin_x, 480);
    EXPECT_EQ(s.margin_y, 270);
    int w = 0, h = 0;
    s.get_cropped_frame_size(w, h);
    EXPECT_EQ(w, 960);
    EXPECT_EQ(h, 540);
    s.get_original_frame_size(w, h);
    EXPECT_EQ(w, 1920);
    // The texture is exactly the size of the frame, so the offset can only be (0, 0).
    GstBuffer* in = yuy2_frame(tex, 1920, 1080, 0, 0);
    GstBuffer* out = nullptr;
    capture_stdout([&] { out = s.process_gst_yuy2_frame(in); });
    ASSERT_NE(out, nullptr);
    EXPECT_NE(out, in);
    EXPECT_EQ(gst_buffer_get_size(out), 960u * 540u * 2u);
    // The caller receives the sole reference and has to release it. The new buffer also has no
    // timestamp, so a caller that needs one must set it.
    EXPECT_EQ(GST_MINI_OBJECT_REFCOUNT_VALUE(out), 1);
    EXPECT_FALSE(GST_BUFFER_PTS_IS_VALID(out));
    gst_buffer_unref(out);
    gst_buffer_unref(in);
}

TEST(Sequences, CompareViewAndDebugDrawPutTheirFramesWhereTheyBelong) {
    const cv::Mat tex = texture(800, 600);
    const struct {
        bool debug_draw;
        bool compare_view;
    } cases[] = {{false, true}, {true, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.debug_draw << c.compare_view);
        cm::VideoStabilizer s(c.debug_draw, c.compare_view);
        s.set_frame_size(640, 480);
        const cv::Rect centred(160, 120, 320, 240);
        GstBuffer* in = yuy2_frame(tex, 640, 480, 10, 10);
        // A deep copy is taken beforehand because debug drawing writes into the input buffer
        // itself, and a copy sharing its memory would change along with it.
        GstBuffer* original = gst_buffer_copy_deep(in);
        GstBuffer* out = nullptr;
        capture_stdout([&] { out = s.process_gst_yuy2_frame(in); });
        ASSERT_NE(out, nullptr);
        ASSERT_EQ(gst_buffer_get_size(out), 320u * 240u * 2u);
        GstMapInfo a, b, o;
        gst_buffer_map(in, &a, GST_MAP_READ);
        gst_buffer_map(out, &b, GST_MAP_READ);
        gst_buffer_map(original, &o, GST_MAP_READ);
        const cv::Mat input(480, 640, CV_8UC2, a.data);
        const cv::Mat output(240, 320, CV_8UC2, b.data);
        const cv::Mat before(480, 640, CV_8UC2, o.data);
        if (c.compare_view) {
            // A frame of 255 around the left half; the right half is the
            // centred rectangle's right half; the input is untouched.
            EXPECT_EQ(output.at<cv::Vec2b>(0, 0)[0], 255);
            EXPECT_EQ(output.at<cv::Vec2b>(120, 159)[0], 255);
            EXPECT_EQ(output.at<cv::Vec2b>(239, 80)[0], 255);
            EXPECT_EQ(cv::norm(output.colRange(160, 320), before(centred).colRange(160, 320), cv::NORM_INF), 0);
            EXPECT_EQ(cv::norm(input, before, cv::NORM_INF), 0);
        } else {
            // The input shows the output in its centred rectangle, framed
            // by 255 just outside it.
            EXPECT_EQ(cv::norm(input(centred), output, cv::NORM_INF), 0);
            // The centred rectangle starts at x 160 and y 120, so column 158 and row 118 lie two
            // pixels outside it, where the drawn border must be.
            EXPECT_EQ(input.at<cv::Vec2b>(240, 158)[0], 255);
            EXPECT_EQ(input.at<cv::Vec2b>(118, 320)[0], 255);
        }
        gst_buffer_unmap(in, &a);
        gst_buffer_unmap(out, &b);
        gst_buffer_unmap(original, &o);
        gst_buffer_unref(in);
        gst_buffer_unref(out);
        gst_buffer_unref(original);
    }
}

// The frame at offset (dx, dy) of the texture as a planar 4:2:0 buffer of
// the format (I420 or NV12), its chroma a ramp of its own so that a plane cut
// at the wrong place shows.
GstBuffer* planar_frame(const std::string& format, const cv::Mat& tex, int width, int height, int dx, int dy) {
    GstVideoInfo info;
    // GStreamer's own layout supplies the size and, through the mapped frame, each plane's address
    // and stride, so nothing is assumed here about row padding.
    gst_video_info_set_format(&info, gst_video_format_from_string(format.c_str()), width, height);
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, GST_VIDEO_INFO_SIZE(&info), nullptr);
    GstVideoFrame frame;
    // A non-fatal check is used because googletest's ASSERT macros cannot return from a function
    // that yields a value.
    EXPECT_TRUE(gst_video_frame_map(&frame, &info, buffer, GST_MAP_WRITE));
    for (guint p = 0; p < GST_VIDEO_FRAME_N_PLANES(&frame); ++p) {
        auto* data = static_cast<uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, p));
        const int stride = GST_VIDEO_FRAME_PLANE_STRIDE(&frame, p);
        const int rows = p == 0 ? height : height / 2;
        // NV12 interleaves both chroma samples in one plane, so a row has as many bytes as the
        // luma. I420 keeps them in two planes of half that width.
        const int bytes = p == 0 || format == "NV12" ? width : width / 2;
        for (int r = 0; r < rows; ++r) {
            for (int c = 0; c < bytes; ++c) {
                // The chroma ramp moves with the content. For I420 at offset (100, 60), the first
                // byte of plane 1 is 30 * 3 + 50 + 50 = 190 and that of plane 2 is 240, so swapped
                // planes show as well. Larger sums wrap at 256.
                data[r * stride + c] =
                    p == 0 ? tex.at<uchar>(dy + r, dx + c)
                           : static_cast<uint8_t>((r + dy / 2) * 3 + (c + (format == "NV12" ? dx : dx / 2)) + p * 50);
            }
        }
    }
    gst_video_frame_unmap(&frame);
    return buffer;
}

// The planes of an I420 or NV12 frame as byte matrices.
std::vector<cv::Mat> planes(const std::string& format, GstBuffer* buffer, int width, int height, GstMapInfo& map) {
    // The map stays open because the returned matrices point into it; the caller unmaps once it is
    // done with them. Rows are taken as unpadded, which holds for the 320 and 160 pixel widths
    // used here, whose strides are already multiples of four.
    gst_buffer_map(buffer, &map, GST_MAP_READ);
    std::vector<cv::Mat> out{cv::Mat(height, width, CV_8UC1, map.data)};
    uint8_t* chroma = map.data + static_cast<size_t>(width) * height;
    if (format == "NV12") {
        out.emplace_back(height / 2, width, CV_8UC1, chroma);
    } else {
        out.emplace_back(height / 2, width / 2, CV_8UC1, chroma);
        out.emplace_back(height / 2, width / 2, CV_8UC1, chroma + static_cast<size_t>(width / 2) * (height / 2));
    }
    return out;
}

// I420 and NV12 frames of a panning camera: every plane of the output is the
// input's plane cut at the window, the window on an even pixel for the chroma
// planes, following the content as a YUY2 stabiliser's window does.
TEST(PlanarFrames, EveryPlaneIsCutAtTheWindow) {
    const cv::Mat tex = texture(1000, 600);
    for (const std::string format : {"I420", "NV12"}) {
        SCOPED_TRACE(format);
        cm::VideoStabilizer s(false, false);
        EXPECT_EQ(s.pixel_format(), "YUY2");
        ASSERT_TRUE(s.set_pixel_format(format));
        s.set_frame_size(320, 240);
        int moved = 0;
        for (int i = 0; i < 30; ++i) {
            // The content moves 3 px to the left and 1 px up per frame.
            const int dx = 100 + 3 * i;
            const int dy = 60 + i;
            GstBuffer* in = planar_frame(format, tex, 320, 240, dx, dy);
            GstBuffer* out = nullptr;
            capture_stdout([&] { out = s.process_gst_frame(in); });
            ASSERT_NE(out, nullptr) << i;
            // 4:2:0 needs one and a half bytes a pixel, so 160x120 comes to 28800 bytes.
            ASSERT_EQ(gst_buffer_get_size(out), 160u * 120u * 3u / 2u);
            const cv::Rect w = s.last_window;
            // One chroma sample covers a 2x2 block of pixels. At an odd window position, luma and
            // chroma could not be cut at the same place.
            EXPECT_EQ(w.x % 2, 0);
            EXPECT_EQ(w.y % 2, 0);
            EXPECT_EQ(w.size(), cv::Size(160, 120));
            // Intersecting with the frame leaves the window unchanged only if it lies wholly
            // inside.
            EXPECT_TRUE((cv::Rect(0, 0, 320, 240) & w) == w);
            GstMapInfo a, b;
            const auto input = planes(format, in, 320, 240, a);
            const auto output = planes(format, out, 160, 120, b);
            EXPECT_EQ(cv::norm(input[0](w), output[0], cv::NORM_INF), 0) << i;
            const cv::Rect half(w.x / 2, w.y / 2, 80, 60);
            if (format == "NV12") {
                // The x offset is not halved for NV12: the chroma position is w.x / 2 pairs of two
                // bytes each, which is w.x bytes again. Only the rows are halved.
                EXPECT_EQ(cv::norm(input[1](cv::Rect(w.x, w.y / 2, 160, 60)), output[1], cv::NORM_INF), 0) << i;
            } else {
                EXPECT_EQ(cv::norm(input[1](half), output[1], cv::NORM_INF), 0) << i;
                EXPECT_EQ(cv::norm(input[2](half), output[2], cv::NORM_INF), 0) << i;
            }
            gst_buffer_unmap(in, &a);
            gst_buffer_unmap(out, &b);
            gst_buffer_unref(in);
            gst_buffer_unref(out);
            // The largest distance over the run is kept, since the window may drift back towards
            // the centre before the last frame.
            moved = std::max(moved, std::abs(w.x - s.margin_x));
        }
        // The window followed the content.
        EXPECT_GE(moved, 9);
    }
    // A format the stabiliser cannot take changes nothing.
    cm::VideoStabilizer s(false, false);
    // A refused format returns false and leaves the previous one in force, so the stabiliser goes
    // on expecting YUY2.
    EXPECT_FALSE(s.set_pixel_format("RGB"));
    EXPECT_FALSE(cm::VideoStabilizer::supports_pixel_format("GRAY8"));
    EXPECT_EQ(s.pixel_format(), "YUY2");
}

TEST(PlanarFrames, AShortBufferGivesNullWithOneWarning) {
    cm::VideoStabilizer s(false, false);
    ASSERT_TRUE(s.set_pixel_format("I420"));
    s.set_frame_size(320, 240);
    // These 76800 bytes cover only the luma plane; a 320x240 I420 frame needs 115200.
    GstBuffer* yuy2_sized_short = gst_buffer_new_allocate(nullptr, 320 * 240, nullptr);
    const std::string printed = capture_stdout([&] {
        EXPECT_EQ(s.process_gst_frame(yuy2_sized_short), nullptr);
        // The second call must fail without printing, since the whole output is compared below.
        // The refused buffer remains the test's to release.
        EXPECT_EQ(s.process_gst_frame(yuy2_sized_short), nullptr);
    });
    EXPECT_EQ(printed, "WARNING: Stabilizer input of 76800 bytes is not a 320x240 I420 frame\n");
    gst_buffer_unref(yuy2_sized_short);
}

TEST(BadInput, WrongSizesGiveNullWithOneWarning) {
    cm::VideoStabilizer unset(false, false);
    // The buffer would fit a 640x480 YUY2 frame, so the refusal comes from the frame size not
    // being set and not from the data.
    GstBuffer* frame = gst_buffer_new_allocate(nullptr, 640 * 480 * 2, nullptr);
    std::string printed = capture_stdout([&] {
        EXPECT_EQ(unset.process_gst_yuy2_frame(frame), nullptr);
        EXPECT_EQ(unset.process_gst_yuy2_frame(frame), nullptr);
    });
    EXPECT_EQ(printed, "WARNING: Stabilizer frame size is not set; frames are not stabilized\n");

    cm::VideoStabilizer s(false, false);
    s.set_frame_size(640, 480);
    // NV12 of the same size holds 1.5 bytes a pixel.
    GstBuffer* nv12 = gst_buffer_new_allocate(nullptr, 640 * 480 * 3 / 2, nullptr);
    printed = capture_stdout([&] {
        // 460800 bytes arrive where YUY2 needs 640 * 480 * 2 = 614400. The byte count is what
        // gives the wrong format away.
        EXPECT_EQ(s.process_gst_yuy2_frame(nv12), nullptr);
        EXPECT_EQ(s.process_gst_yuy2_frame(nv12), nullptr);
    });
    EXPECT_EQ(printed, "WARNING: Stabilizer input of 460800 bytes is not a 640x480 YUY2 frame\n");
    gst_buffer_unref(nv12);
    gst_buffer_unref(frame);

    // An empty picture: the texts, the centred window, no exception.
    cm::VideoStabilizer g(false, false);
    g.set_frame_size(640, 480);
    cv::Mat empty;
    cv::Mat cut;
    // An empty picture is reported but still yields a cut of the normal 320x240 size, so a caller
    // sees the same dimensions as for a good frame.
    printed = capture_stdout([&] { EXPECT_NO_THROW(cut = g.process_opencv_gray_frame(empty)); });
    EXPECT_NE(printed.find("Input frame is empty.\n\n"), std::string::npos);
    EXPECT_EQ(cut.size(), cv::Size(320, 240));
}

TEST(Debug, StabDbgPrintsTheCounts) {
    cm::VideoStabilizer s(false, false);
    s.points = {{1, 1}, {2, 2}};
    // The points were set by hand, so the average has to be brought to the same count here; in the
    // printed line all three numbers agree.
    s.average.reinit_elements(2);
    EXPECT_EQ(capture_stdout([&] { s.stab_dbg("after"); }), "pnt=2, vel=2, a=2: after\n");
}

}  // namespace
