// Candidate search: the primary pass over the whole frame at three threshold
// scales, the clustering and fusion of near-equal quads, and the second pass
// over rectified rasters of the squarish primary candidates.

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <iterator>
#include <limits>
#include <memory>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/imgproc/imgproc_c.h>
#include <spdlog/spdlog.h>

#include "orvanta/visual_marker/marker_detector/marker_detector.h"

namespace orvanta::visual_marker {

namespace {

// Calls of quads_from_gray in this process; only the debug dumps read it.
std::atomic<int> g_preview_frame_number{0};

// Fraction of the smaller perimeter within which two quads count as near. At 2/11, quads with a
// perimeter of 110 pixels join when their root mean square corner distance is under 20 pixels.
constexpr double SECOND_PASS_DISTANCE_RATE = 0.18181818181818182;  // 2/11
// Far stricter than the second pass: at a perimeter of 400 pixels the corners may differ by less
// than 2 pixels, root mean square.
constexpr double DEDUPLICATION_RATE = 0.005;
// The outline lengths of a raster layer that may hold a fine quad.
constexpr size_t FINE_MIN_POINTS = 34;
// An upright square outline has four points per step of its side, so 372 points are a side of 93
// steps, a little short of the 98 steps across a raster whose last coordinate is 98.
constexpr size_t FINE_MAX_POINTS = 372;
// A fine quad is enlarged about its centre by the same factor whatever its
// size: the factor by which a 2-pixel push outwards along both axes, less 3 %,
// enlarges a sub-marker that fills its raster (7 of 9 cells, corners 42
// pixels from the centre along each axis). The sub-markers that show in the
// raster of a larger candidate (the whole surface) are a few cells across;
// a fixed push would enlarge them by a fifth and their fused corners with
// them.
constexpr float FINE_QUAD_GROWTH = static_cast<float>((1.0 + 2.0 / 42.0) * 0.97);

// The mean squared distance of corner k of a to corner k + r of b: each
// corner's term in single precision, the sum in double.
double rotated_distance(const Quad& a, const Quad& b, int r) {
    double sum = 0.0;
    for (int c = 0; c < 4; ++c) {
        const float dx = a[c].x - b[(c + r) % 4].x;
        const float dy = a[c].y - b[(c + r) % 4].y;
        sum += static_cast<double>(dx * dx + dy * dy);
    }
    // The result is a squared length. If b is a moved by (3, 4), each corner adds 25 and the mean
    // is 25, so callers compare it with a squared limit.
    return sum * 0.25;
}

double closed_perimeter(const Quad& q) { return cv::arcLength(q, true); }

// The outlines of a binary picture with min_length to max_length points, as
// cv::findContours (every outline, every boundary pixel) lists them. A frame
// of noise holds tens of thousands of outlines of a few pixels; the contour
// scanner lets them be dropped as they are traced instead of each becoming a
// vector first, which costs several times the tracing. They are traced as
// chain codes (one code per step of a closed outline, so as many codes as
// points, except the outline of a lone pixel: one point, no code), which the
// scanner stores without a bounding box per outline, and only the kept ones
// are read back as points. findContours traces a copy
// framed by one row and column of zeros and lists the outlines in the
// reverse of the order the scan meets them; both are kept here.
//
// trace_framed takes the framed picture itself and leaves it overwritten.
void trace_framed(cv::Mat& framed, size_t min_length, size_t max_length, std::vector<Contour>& outlines) {
    CV_Assert(framed.type() == CV_8UC1);
    const std::unique_ptr<CvMemStorage, void (*)(CvMemStorage*)> storage(
        cvCreateMemStorage(0), [](CvMemStorage* s) { cvReleaseMemStorage(&s); });
    CvMat header = cvMat(framed);
    // The offset of (-1, -1) takes the added frame off again, so points come out in the
    // coordinates of the unframed picture. Declared after the storage, the scanner is also
    // destroyed before it, as it must be while its sequences live there.
    const std::unique_ptr<_CvContourScanner, void (*)(_CvContourScanner*)> scanner(
        cvStartFindContours(&header, storage.get(), sizeof(CvChain), CV_RETR_LIST, CV_CHAIN_CODE, cvPoint(-1, -1)),
        [](_CvContourScanner* s) { cvEndFindContours(&s); });
    // Outlines already in the vector stay where they are; only the ones appended by this call are
    // reversed at the end.
    const size_t first = outlines.size();
    while (CvSeq* traced = cvFindNextContour(scanner.get())) {
        auto* chain = reinterpret_cast<CvChain*>(traced);
        const auto n = static_cast<size_t>(std::max(chain->total, 1));
        if (n >= min_length && n <= max_length) {
            Contour& outline = outlines.emplace_back(n);
            // A lone pixel has no steps to read, so its one point is the origin of the chain.
            if (chain->total == 0) {
                outline[0] = cv::Point(chain->origin.x, chain->origin.y);
            } else {
                CvChainPtReader reader;
                cvStartReadChainPoints(chain, &reader);
                for (auto& point : outline) {
                    const CvPoint p = cvReadChainPoint(&reader);
                    point = cv::Point(p.x, p.y);
                }
            }
        }
        // Listing outlines is all that is asked of the scanner: their codes
        // need not stay in its storage.
        cvSubstituteContour(scanner.get(), nullptr);
    }
    // Outlines met in the order A, B, C are listed as C, B, A.
    std::reverse(outlines.begin() + static_cast<std::ptrdiff_t>(first), outlines.end());
}

cv::Mat framed_copy(const cv::Mat& binary) {
    cv::Mat framed;
    // BORDER_ISOLATED matters when the picture is a view into a larger one: without it, OpenCV may
    // fill the border from the parent's pixels instead of with zeros.
    cv::copyMakeBorder(binary, framed, 1, 1, 1, 1, cv::BORDER_CONSTANT | cv::BORDER_ISOLATED, cv::Scalar(0));
    return framed;
}

// For callers that still need their picture: the tracing overwrites the copy, not the input.
void trace_outlines(const cv::Mat& binary, size_t min_length, size_t max_length, std::vector<Contour>& outlines) {
    cv::Mat framed = framed_copy(binary);
    trace_framed(framed, min_length, max_length, outlines);
}

}  // namespace

int MarkerDetector::preview_frame_number() { return g_preview_frame_number.load(); }

// ---------------------------------------------------------------------------
// Primary candidates.

void MarkerDetector::extract_primary_candidates(cv::InputArray frame, std::vector<MarkerRasterInfo>& candidates) {
    const cv::Mat image = frame.getMat();
    // An empty picture ends the search here with a cv::Exception.
    CV_Assert(image.total() != 0);
    spdlog::debug("MarkerAnalyzer: quads_from_gray");
    std::vector<Quad> quads;
    std::vector<Contour> contours;
    quads_from_gray(image, quads, contours);
    spdlog::debug("MarkerAnalyzer: deduplicate_quads");
    std::vector<Quad> kept;
    std::vector<Contour> kept_contours;
    deduplicate_quads(quads, kept, contours, kept_contours);
    // Appends to whatever candidates already holds and fills in the corners only.
    for (auto& quad : kept) {
        MarkerRasterInfo info;
        info.corners = std::move(quad);
        candidates.push_back(std::move(info));
    }
}

void MarkerDetector::quads_from_gray(const cv::Mat& grey, std::vector<Quad>& quads, std::vector<Contour>& contours) {
    CV_Assert(_params->adaptiveThreshWinSizeMin >= 3 && _params->adaptiveThreshWinSizeMax >= 3);
    CV_Assert(_params->adaptiveThreshWinSizeMax >= _params->adaptiveThreshWinSizeMin);
    CV_Assert(_params->adaptiveThreshWinSizeStep > 0);
    // One slot per scale lets the threads write without a lock and keeps the joined order
    // independent of their timing.
    std::array<std::vector<Quad>, 3> slot_quads;
    std::array<std::vector<Contour>, 3> slot_contours;
    // Read once before the loop, so that the debug pictures of the three scales carry the same
    // frame number.
    const int frame_number = g_preview_frame_number.load();
    cv::parallel_for_(cv::Range(0, 3), [&](const cv::Range& range) {
        for (int i = range.start; i < range.end; ++i) {
            int scale = THRESHOLD_WINDOWS[i];
            CV_Assert(scale >= 3);
            // cv::adaptiveThreshold accepts odd window sizes only, so an even one is raised by
            // one, for example 4 to 5.
            if (scale % 2 == 0) {
                ++scale;
            }
            // Thresholded straight into the zero frame that the tracing
            // needs, instead of into a picture of its own and then copied.
            cv::Mat framed(grey.rows + 2, grey.cols + 2, CV_8UC1);
            // A newly created cv::Mat holds undefined pixels. The threshold fills the interior
            // only, so the one-pixel frame has to be cleared by hand.
            framed.row(0).setTo(0);
            framed.row(framed.rows - 1).setTo(0);
            framed.col(0).setTo(0);
            framed.col(framed.cols - 1).setTo(0);
            // A view of the interior. It already has the size and type the threshold wants, so
            // OpenCV writes through it into framed instead of allocating a new picture.
            cv::Mat binary = framed(cv::Rect(1, 1, grey.cols, grey.rows));
            // The inverted mode makes pixels darker than their neighbourhood's mean less the
            // constant white, so dark marker shapes become the foreground that gets traced.
            cv::adaptiveThreshold(grey, binary, 255, cv::ADAPTIVE_THRESH_MEAN_C, cv::THRESH_BINARY_INV, scale,
                                  _params->adaptiveThreshConstant);
            quads_from_framed(framed, slot_quads[i], slot_contours[i], scale, frame_number);
        }
    });
    ++g_preview_frame_number;
    // Scale order, whatever order the threads finished in.
    for (int i = 0; i < 3; ++i) {
        // Quads and contours are joined in the same order, so that index i names the same shape in
        // both. deduplicate_quads relies on this.
        quads.insert(quads.end(), slot_quads[i].begin(), slot_quads[i].end());
        contours.insert(contours.end(), slot_contours[i].begin(), slot_contours[i].end());
    }
}

void MarkerDetector::check_quad_params() const {
    // The three rates that scale an outline must be above zero, while a corner distance or border
    // margin of zero is allowed and switches that test off.
    CV_Assert(_params->minMarkerPerimeterRate > 0 && _params->maxMarkerPerimeterRate > 0 &&
              _params->polygonalApproxAccuracyRate > 0 && _params->minCornerDistanceRate >= 0 &&
              _params->minDistanceToBorder >= 0);
}

void MarkerDetector::quads_from_binary(cv::InputArray binary, std::vector<Quad>& quads,
                                       std::vector<Contour>& contours, int window, int frame_number) {
    check_quad_params();
    // The caller's picture has no zero frame and must survive the tracing, hence the framed copy.
    cv::Mat framed = framed_copy(binary.getMat());
    quads_from_framed(framed, quads, contours, window, frame_number);
}

void MarkerDetector::quads_from_framed(cv::Mat& framed, std::vector<Quad>& quads, std::vector<Contour>& contours,
                                       int window, int frame_number) {
    check_quad_params();
    // The interior without its frame. Its coordinates are those of the traced points, and its size
    // sets the limits below.
    const cv::Mat image = framed(cv::Rect(1, 1, framed.cols - 2, framed.rows - 2));
    const int L = std::max(image.rows, image.cols);
    // The length limits scale with the longer side of the picture: at 1920 pixels a rate of 0.1
    // would ask for at least 192 outline points.
    const auto min_length = static_cast<unsigned>(static_cast<int>(_params->minMarkerPerimeterRate * L));
    const auto max_length = static_cast<unsigned>(static_cast<int>(_params->maxMarkerPerimeterRate * L));
    const int d = _params->minDistanceToBorder;

    // Before the tracing, which overwrites the picture.
    cv::Mat debug_image;
    if (_debug) {
        // Dividing by 9 turns white into 28, dark enough for the outlines painted in 65 and 130 to
        // stand out.
        cv::cvtColor(image / 9, debug_image, cv::COLOR_GRAY2BGR);
    }
    std::vector<Contour> traced;
    trace_framed(framed, min_length, max_length, traced);
    const auto paint = [&](const Contour& c, uint8_t v) {
        for (const auto& p : c) {
            debug_image.at<cv::Vec3b>(p) = cv::Vec3b(v, v, v);
        }
    };
    for (const auto& contour : traced) {
        const size_t n = contour.size();
        if (n < min_length || n > max_length) {
            continue;
        }
        if (_debug) {
            paint(contour, 65);
        }
        Contour approx;
        // The tolerance grows with the outline, so large and small shapes are simplified alike:
        // 400 points at a rate of 0.05 allow a deviation of 20 pixels.
        cv::approxPolyDP(contour, approx, static_cast<double>(n) * _params->polygonalApproxAccuracyRate, true);
        if (approx.size() != 4 || !cv::isContourConvex(approx)) {
            continue;
        }
        if (_debug) {
            paint(contour, 130);
        }
        // Sides are compared as squares, which saves the roots. With 400 points and a corner
        // distance rate of 0.05 the shortest side must reach 20 pixels, so min_side2 must be at
        // least 400.
        double min_side2 = static_cast<double>(L) * L;
        for (int i = 0; i < 4; ++i) {
            const double dx = approx[i].x - approx[(i + 1) % 4].x;
            const double dy = approx[i].y - approx[(i + 1) % 4].y;
            min_side2 = std::min(min_side2, dx * dx + dy * dy);
        }
        const double min_side = static_cast<double>(n) * _params->minCornerDistanceRate;
        if (min_side2 < min_side * min_side) {
            continue;
        }
        bool inside = true;
        for (const auto& p : approx) {
            // Corners exactly on the margin still pass: with d = 3 and 1920 columns, x may run
            // from 3 to 1916.
            if (p.x < d || p.y < d || p.x > image.cols - 1 - d || p.y > image.rows - 1 - d) {
                inside = false;
            }
        }
        if (!inside) {
            continue;
        }
        Quad quad;
        for (const auto& p : approx) {
            quad.emplace_back(static_cast<float>(p.x), static_cast<float>(p.y));
        }
        if (_debug) {
            debug_draw_quad(debug_image, quad, cv::Scalar(2, 135, 255));
        }
        // Pushed as a pair, so the two vectors stay in step.
        quads.push_back(std::move(quad));
        contours.push_back(contour);
    }
    if (_debug) {
        const std::string dir = debug_stage_dir("/01_contours_");
        // Adding a million and cutting the first digit pads the number with zeros to six digits:
        // 42 becomes 1000042 and then 000042, so files sort by frame.
        cv::imwrite(dir + "/th" + std::to_string(frame_number + 1000000).substr(1) + "_scale_" +
                        std::to_string(window) + ".jpg",
                    debug_image);
    }
}

void MarkerDetector::deduplicate_quads(std::vector<Quad>& quads, std::vector<Quad>& kept,
                                       const std::vector<Contour>& contours, std::vector<Contour>& kept_contours) {
    _params->minMarkerDistanceRate = DEDUPLICATION_RATE;
    std::vector<std::vector<int>> groups;
    // The same shape is often found at several threshold scales, and this grouping brings those
    // copies together. It may also reorder the corners in quads, so the kept ones come out
    // clockwise.
    quads_clustering(quads, groups, DEDUPLICATION_RATE);
    kept.clear();
    kept_contours.clear();
    for (const auto& group : groups) {
        // The quad with the longest outline stands for its group. Groups are never empty, and on a
        // tie the earlier member stays: lengths 400, 412, 412 select the second.
        int best = group[0];
        for (size_t m = 1; m < group.size(); ++m) {
            if (contours[group[m]].size() > contours[best].size()) {
                best = group[m];
            }
        }
        kept.push_back(quads[best]);
        kept_contours.push_back(contours[best]);
    }
}

void MarkerDetector::make_quads_clockwise(std::vector<Quad>& quads) {
    for (auto& q : quads) {
        const float dx1 = q[1].x - q[0].x;
        const float dy1 = q[1].y - q[0].y;
        const float dx2 = q[2].x - q[0].x;
        const float dy2 = q[2].y - q[0].y;
        // With y pointing down, a negative cross product means the corners run anticlockwise.
        // Swapping corners 1 and 3 turns the direction and keeps corner 0. For (0,0), (0,10),
        // (10,10), (10,0) it is -100, and the order becomes (0,0), (10,0), (10,10), (0,10).
        const double cross = static_cast<double>(dy2) * dx1 - static_cast<double>(dx2) * dy1;
        if (cross < 0.0) {
            std::swap(q[1], q[3]);
        }
    }
}

void MarkerDetector::quads_clustering(std::vector<Quad>& quads, std::vector<std::vector<int>>& groups, double rate) {
    // The distance tries cyclic shifts only, not mirrored orders, so two equal quads that run in
    // opposite directions would look far apart without this step.
    make_quads_clockwise(quads);
    const int n = static_cast<int>(quads.size());
    // Each perimeter once, not once per comparison (the corner order is
    // final now, and the sum's order with it).
    std::vector<double> perimeters(quads.size());
    std::transform(quads.begin(), quads.end(), perimeters.begin(), closed_perimeter);
    std::vector<int> membership(quads.size(), -1);
    for (int i = 0; i < n; ++i) {
        for (int j = i + 1; j < n; ++j) {
            // Two quads that both have a group are not compared, so existing groups are never
            // merged.
            if (membership[i] >= 0 && membership[j] >= 0) {
                continue;
            }
            const double p = std::min(perimeters[i], perimeters[j]);
            const double distance = quad_distance(quads[i], quads[j]);
            // The distance is already squared, so the limit is squared too. A negative rate joins
            // any pair, and with a rate of zero or more a distance that is not a number joins
            // none.
            if (!(rate < 0 || distance < (p * rate) * (p * rate))) {
                continue;
            }
            if (membership[i] < 0 && membership[j] < 0) {
                membership[i] = membership[j] = static_cast<int>(groups.size());
                groups.push_back({i, j});
            } else if (membership[i] >= 0) {
                // Being near one member is enough to join. A group can therefore chain: A near B
                // and B near C puts all three together even if A and C are far apart.
                membership[j] = membership[i];
                groups[membership[i]].push_back(j);
            } else {
                membership[i] = membership[j];
                groups[membership[j]].push_back(i);
            }
        }
        // Still alone after its comparisons with later quads, and earlier ones had their turn
        // before, so this group keeps its single member. Each quad thus ends up in exactly one
        // group.
        if (membership[i] < 0) {
            membership[i] = static_cast<int>(groups.size());
            groups.push_back({i});
        }
    }
}

double MarkerDetector::quad_distance(const Quad& a, const Quad& b) const {
    int rotation = 0;
    return min_dist_to_rotated_test(a, b, rotation);
}

int MarkerDetector::quad_rotation(const Quad& a, const Quad& b) const {
    int rotation = 0;
    // The result r pairs corner k of a with corner (k + r) % 4 of b.
    min_dist_to_rotated_test(a, b, rotation);
    return rotation;
}

double MarkerDetector::min_dist_to_rotated_test(const Quad& a, const Quad& b, int& rotation) const {
    double best = rotated_distance(a, b, 0);
    rotation = 0;
    for (int k = 1; k < 4; ++k) {
        const double d = rotated_distance(a, b, k);
        // The strict comparison keeps the smallest rotation on a tie. If b lists the corners of a
        // one place later, rotation 1 gives distance 0 and wins.
        if (d < best) {
            best = d;
            rotation = k;
        }
    }
    return best;
}

void MarkerDetector::distillate_quads(std::vector<Quad>& quads, std::vector<Quad>& distilled, double threshold,
                                      std::vector<std::vector<int>>* members) {
    CV_Assert(_params->minMarkerDistanceRate >= 0);
    std::vector<std::vector<int>> clusters;
    quads_clustering(quads, clusters, threshold);
    distilled.clear();
    if (members != nullptr) {
        members->clear();
    }
    // Each cluster yields one averaged quad or, if its members disagree too much, nothing.
    for (const auto& cluster : clusters) {
        const size_t n = cluster.size();
        std::vector<std::vector<double>> D(n, std::vector<double>(n, 0.0));
        for (size_t a = 0; a < n; ++a) {
            for (size_t b = a + 1; b < n; ++b) {
                const Quad& qa = quads[cluster[a]];
                const Quad& qb = quads[cluster[b]];
                const double L = std::min(closed_perimeter(qa), closed_perimeter(qb));
                double best = std::numeric_limits<double>::max();
                for (int r = 0; r < 4; ++r) {
                    best = std::min(best, rotated_distance(qa, qb, r));
                }
                // Divided by the squared smaller perimeter, the distance no longer depends on
                // size: 20 pixels root mean square at a perimeter of 400 gives 400 / 160000 =
                // 0.0025.
                D[a][b] = D[b][a] = best / (L * L);
            }
        }
        std::vector<bool> dropped(n, false);
        if (n > 2) {
            // Half of the members, rounded down, is the number of passes: 5 members give 5 - 3 = 2
            // and 4 give 4 - 2 = 2. Clusters of one or two are averaged whole.
            const size_t passes = n - (n + 1) / 2;
            for (size_t pass = 0; pass < passes; ++pass) {
                // Each pass looks for the member with the largest sum of distances to the others,
                // the worst outlier.
                size_t pick = 0;
                double largest = 0.0;
                for (size_t m = 0; m < n; ++m) {
                    double sum = 0.0;
                    for (size_t k = 0; k < n; ++k) {
                        sum += D[m][k];
                    }
                    if (m == 0 || sum > largest) {
                        pick = m;
                        largest = sum;
                    }
                }
                for (size_t k = 0; k < n; ++k) {
                    // Clearing its row and column takes the outlier out of the sums of later
                    // passes and out of the consistency test below.
                    D[pick][k] = D[k][pick] = 0.0;
                }
                dropped[pick] = true;
            }
        }
        bool consistent = true;
        for (size_t a = 0; a < n && consistent; ++a) {
            for (size_t b = 0; b < n; ++b) {
                // A limit of 0.1 is a root mean square distance of about 0.32 of the perimeter.
                // Pairs joined directly at the 2/11 rate stay below about 0.033, so in that pass
                // only members linked through a chain can exceed it.
                if (D[a][b] > 0.1) {
                    consistent = false;
                    break;
                }
            }
        }
        if (!consistent) {
            continue;
        }
        Quad mean;
        int merged = 0;
        // Opened only once the cluster has passed, so that entry i of members always belongs to
        // entry i of distilled.
        if (members != nullptr) {
            members->emplace_back();
        }
        for (size_t m = 0; m < n; ++m) {
            if (dropped[m]) {
                continue;
            }
            if (members != nullptr) {
                members->back().push_back(cluster[m]);
            }
            const Quad& q = quads[cluster[m]];
            // The first kept quad fixes the corner numbering of the mean; later ones are rotated
            // to match it.
            if (merged++ == 0) {
                mean = q;
                continue;
            }
            int r = 0;
            double best = rotated_distance(mean, q, 0);
            for (int k = 1; k < 4; ++k) {
                const double d = rotated_distance(mean, q, k);
                if (d < best) {
                    best = d;
                    r = k;
                }
            }
            // A running mean in which merged already counts the current quad. For x values 10, 13
            // and 16 it goes from 10 to 11.5 and then to 11.5 * 2/3 + 16 * 1/3 = 13.
            const double keep = 1.0 - 1.0 / merged;
            const double add = 1.0 / merged;
            for (int k = 0; k < 4; ++k) {
                const cv::Point2f& b = q[(k + r) % 4];
                mean[k].x = static_cast<float>(mean[k].x * keep) + static_cast<float>(b.x * add);
                mean[k].y = static_cast<float>(mean[k].y * keep) + static_cast<float>(b.y * add);
            }
        }
        distilled.push_back(std::move(mean));
    }
}

// ---------------------------------------------------------------------------
// Secondary candidates.

bool MarkerDetector::is_quad_squarish(const Quad& q) const {
    double sides[4];
    cv::Point2f edges[5];
    for (int k = 0; k < 4; ++k) {
        const cv::Point2f& a = q[k];
        const cv::Point2f& b = q[(k + 1) % 4];
        const float dx = b.x - a.x;
        const float dy = b.y - a.y;
        sides[k] = std::sqrt(static_cast<double>(dx) * dx + static_cast<double>(dy) * dy);
        edges[k] = cv::Point2f(dx, dy);
    }
    // Repeats the first edge, so the angle at the closing corner is measured like the other three.
    edges[4] = edges[0];
    double max_deviation = 0.0;
    for (int k = 0; k < 4; ++k) {
        const cv::Point2f& e = edges[k];
        const cv::Point2f& f = edges[k + 1];
        // The cosine of the turn between two successive edges: 0 at a right angle, whatever the
        // lengths of the edges.
        const float cosine = (e.x * f.x + e.y * f.y) / sqrtf((f.x * f.x + f.y * f.y) * (e.x * e.x + e.y * e.y));
        // With 3.1415 for pi, an exact right angle comes out as about 90.003 degrees, so even a
        // perfect square shows a tiny deviation.
        const double angle = std::acos(static_cast<double>(cosine)) * 180.0 / 3.1415;
        const double deviation = std::fabs(angle - 90.0);
        // A zero-length edge gives no angle (NaN): it does not count here.
        if (deviation > max_deviation) {
            max_deviation = deviation;
        }
    }
    double max_ratio = 0.0;
    for (int i = 0; i < 4; ++i) {
        for (int j = i + 1; j < 4; ++j) {
            // The difference relative to the mean of the two sides: 100 and 80 give 40 / 180, or
            // about 0.22. Comparing each pair catches long rectangles as well as uneven quads.
            const double r = 2.0 * std::fabs(sides[i] - sides[j]) / (sides[i] + sides[j]);
            if (r > max_ratio) {
                max_ratio = r;
            }
        }
    }
    return max_ratio <= _max_side_difference && max_deviation <= _max_angle_deviation;
}

bool MarkerDetector::fine_contour_passes(const Contour& contour) {
    const size_t n = contour.size();
    if (n < FINE_MIN_POINTS || n > FINE_MAX_POINTS) {
        return false;
    }
    size_t b = 0;
    for (const auto& p : contour) {
        // Counts the points on the outer rows and columns of the raster, where an outline follows
        // the edge of the picture rather than a shape in it.
        b += (p.x == 0 || p.x == 98 || p.y == 0 || p.y == 98) ? 1 : 0;
    }
    // At most a sixth of the points may lie on the edge, for example 20 of 120.
    return static_cast<float>(b) <= static_cast<float>(n) * 0.16666667f;
}

void MarkerDetector::grow_fine_quad(Quad& q) {
    const float cx = (0.0f + q[0].x + q[1].x + q[2].x + q[3].x) * 0.25f;
    const float cy = (0.0f + q[0].y + q[1].y + q[2].y + q[3].y) * 0.25f;
    for (auto& p : q) {
        // Moves each corner along its line from the centre by about 1.6 %, so shape and position
        // stay: a corner 10 pixels away ends up at about 10.16.
        p.x = cx + (p.x - cx) * FINE_QUAD_GROWTH;
        p.y = cy + (p.y - cy) * FINE_QUAD_GROWTH;
    }
}

void MarkerDetector::fine_quads_extraction(const cv::Mat& raster, std::vector<Quad>& quads, cv::Mat canvas,
                                           int index) {
    cv::Mat posterized;
    smart_posterization(raster, posterized);
    std::vector<cv::Mat> layers;
    for (const double t : {42.0, 127.0, 212.0}) {
        cv::Mat layer;
        // The maximum of 256 saturates to 255 in an 8-bit picture, so each layer holds only 0 and
        // 255.
        cv::threshold(posterized, layer, t, 256, cv::THRESH_BINARY);
        layers.push_back(layer);
    }
    // The inverted layers make dark shapes the foreground, so their outlines run on their own
    // pixels instead of on the lighter pixels around them. They go after the first three, which
    // the debug tile below takes by index.
    for (int i = 0; i < 3; ++i) {
        layers.push_back(255 - layers[static_cast<size_t>(i)]);
    }
    std::vector<Contour> kept;
    for (const auto& layer : layers) {
        std::vector<Contour> traced;
        trace_outlines(layer, FINE_MIN_POINTS, FINE_MAX_POINTS, traced);
        for (auto& contour : traced) {
            if (fine_contour_passes(contour)) {
                kept.push_back(std::move(contour));
            }
        }
    }
    std::vector<Quad> accepted;
    for (const auto& contour : kept) {
        std::vector<cv::Point2f> points(contour.begin(), contour.end());
        Quad approx;
        // Nearly the same test as in the primary pass, but the quad must also be squarish, as a
        // marker in a rectified raster should appear.
        cv::approxPolyDP(points, approx, static_cast<double>(contour.size()) * _params->polygonalApproxAccuracyRate,
                         true);
        if (approx.size() != 4 || !cv::isContourConvex(approx) || !is_quad_squarish(approx)) {
            continue;
        }
        // Copied before the growth, because the debug tile shows the quads as they were found.
        if (_debug) {
            accepted.push_back(approx);
        }
        grow_fine_quad(approx);
        quads.push_back(std::move(approx));
    }
    if (_debug && !canvas.empty()) {
        // One tile per squarish primary candidate: the raster with the fine
        // quads before growing, beside its three layers.
        const int w = _raster_size + 8;
        const int per_row = std::max(1, (canvas.cols - 2) / w);
        const int row = index / per_row;
        const int col = index % per_row;
        // The first two rows of tiles lie below a 1080-row picture, each four tiles high; later
        // rows go over the picture itself.
        const int top = row < 2 ? 1081 + row * 4 * w : w * (row - 2);
        cv::Mat tile = raster.clone();
        for (const auto& q : accepted) {
            debug_draw_quad(tile, q, cv::Scalar(255));
        }
        const cv::Mat column[4] = {tile, layers[0], layers[1], layers[2]};
        for (int k = 0; k < 4; ++k) {
            const cv::Rect at(col * w, top + k * w, _raster_size, _raster_size);
            // A tile that would stick out of the canvas is left out, as copying it would fail.
            if ((at & cv::Rect(0, 0, canvas.cols, canvas.rows)) == at) {
                column[k].copyTo(canvas(at));
            }
        }
    }
}

void MarkerDetector::refined_secondary_candidates(const cv::Mat& grey, const std::vector<MarkerRasterInfo>& primary,
                                                  std::vector<MarkerRasterInfo>& secondary) {
    static int max_marker_qty = 0;
    static int debug_frame_idx = 0;
    cv::Mat enrich;
    cv::Mat distillation;
    if (_debug) {
        // The extra 8 * _raster_size + 64 rows equal 8 * (_raster_size + 8), which is room for two
        // rows of tiles, each four high.
        const int rows = grey.rows + 8 * _raster_size + 64;
        enrich = cv::Mat::eye(rows, grey.cols, CV_8UC1) + 48;
        distillation = enrich.clone();
        cv::Mat(grey / 2 + 32).copyTo(enrich(cv::Rect(0, 0, grey.cols, grey.rows)));
        cv::Mat(grey / 3 + 64).copyTo(distillation(cv::Rect(0, 0, grey.cols, grey.rows)));
    }
    // The fine quads of one squarish candidate, in frame pixels.
    const auto search = [&](const Quad& q, int index, std::vector<Quad>& found) {
        cv::Mat raster_to_image;
        // Cuts the raster from the frame and also gives the transform back to it, which is used
        // below to bring the fine quads into frame pixels.
        const cv::Mat raster = bordered_square_raster(grey, q, _raster_size, raster_to_image);
        std::vector<Quad> fine;
        fine_quads_extraction(raster, fine, enrich, index);
        for (const auto& f : fine) {
            cv::Mat corners(4, 1, CV_32FC2);
            for (int k = 0; k < 4; ++k) {
                corners.at<cv::Vec2f>(k) = cv::Vec2f(f[k].x, f[k].y);
            }
            cv::Mat mapped;
            cv::perspectiveTransform(corners, mapped, raster_to_image);
            Quad out;
            for (int k = 0; k < 4; ++k) {
                const cv::Vec2f v = mapped.at<cv::Vec2f>(k);
                out.emplace_back(v[0], v[1]);
            }
            found.push_back(std::move(out));
        }
    };
    std::vector<Quad> all;
    int squarish = 0;
    if (_debug) {
        // One candidate after the other, so that the pictures are drawn in
        // the candidates' order.
        for (const auto& record : primary) {
            const Quad& q = record.corners;
            debug_draw_quad(enrich, q, cv::Scalar(100));
            if (!is_quad_squarish(q)) {
                continue;
            }
            debug_draw_quad(enrich, q, cv::Scalar(250));
            debug_draw_quad(distillation, q, cv::Scalar(128));
            std::vector<Quad> found;
            search(q, squarish, found);
            for (auto& out : found) {
                debug_draw_quad(enrich, out, cv::Scalar(0));
                debug_draw_quad(distillation, out, cv::Scalar(0));
                all.push_back(std::move(out));
            }
            ++squarish;
        }
    } else {
        // The rasters are independent: they are searched side by side and
        // their quads joined in the candidates' order, as one after the
        // other would give them.
        std::vector<const Quad*> squares;
        for (const auto& record : primary) {
            // Pointers suffice because primary is not changed while the searches run.
            if (is_quad_squarish(record.corners)) {
                squares.push_back(&record.corners);
            }
        }
        // Each search writes to its own entry, so the threads need no lock.
        std::vector<std::vector<Quad>> found(squares.size());
        cv::parallel_for_(cv::Range(0, static_cast<int>(squares.size())), [&](const cv::Range& range) {
            for (int i = range.start; i < range.end; ++i) {
                search(*squares[static_cast<size_t>(i)], i, found[static_cast<size_t>(i)]);
            }
        });
        for (auto& quads : found) {
            std::move(quads.begin(), quads.end(), std::back_inserter(all));
        }
        squarish = static_cast<int>(squares.size());
    }
    _params->minMarkerDistanceRate = SECOND_PASS_DISTANCE_RATE;
    std::vector<Quad> fused;
    // The same sub-marker can turn up in several layers and in the rasters of several overlapping
    // candidates. Fusing across all of them leaves one averaged quad per cluster and drops
    // clusters that disagree.
    distillate_quads(all, fused, SECOND_PASS_DISTANCE_RATE);
    // The earlier content is replaced, unlike in extract_primary_candidates, which appends.
    secondary.clear();
    secondary.shrink_to_fit();
    for (auto& q : fused) {
        if (_debug) {
            debug_draw_quad(distillation, q, cv::Scalar(255));
        }
        MarkerRasterInfo info;
        info.corners = std::move(q);
        secondary.push_back(std::move(info));
    }
    if (_debug) {
        // The largest count of squarish candidates so far, kept across calls and printed under the
        // current one.
        max_marker_qty = std::max(max_marker_qty, squarish);
        cv::putText(enrich, std::to_string(squarish), cv::Point(50, 50), cv::FONT_HERSHEY_SIMPLEX, 0.75,
                    cv::Scalar(200), 1, cv::LINE_8);
        cv::putText(enrich, std::to_string(max_marker_qty), cv::Point(50, 150), cv::FONT_HERSHEY_SIMPLEX, 0.75,
                    cv::Scalar(200), 1, cv::LINE_8);
        cv::imwrite(debug_stage_dir("/02_enrich_") + debug_frame_name(debug_frame_idx), enrich);
        cv::imwrite(debug_stage_dir("/03_distillation_") + debug_frame_name(debug_frame_idx), distillation);
        ++debug_frame_idx;
    }
}

}  // namespace orvanta::visual_marker
