// The corners of identified sub-markers below the pixel. The candidate
// search leaves them on whole-pixel contour points, a fused mean of several
// of them, which puts a far surface a few per cent too far and its angle a
// degree or two off.
//
// cv::cornerSubPix moves each corner to where the grey level's gradients
// meet, in a window kept within the corner's own ring cell. On a blurred
// picture that point lies inside the rounded tip of the dark square, a
// third of a pixel along the diagonal whatever the sub-marker's size, which
// at 6 m makes a sub-marker 1.5 % too small. The sides then give the
// corners: across each side the edge is found where the grey level changes
// fastest, below the pixel, away from the rounded corners; a line through
// those points per side, and the corners where neighbouring lines cross.

#include <algorithm>
#include <cmath>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "orvanta/visual_marker/marker_detector/marker_detector.h"

namespace orvanta::visual_marker {

namespace {

// The half side of cornerSubPix's window: half a cell, at least 2 and at
// most 10 pixels.
constexpr double WINDOW_CELLS = 0.5;
constexpr int MIN_HALF_WINDOW = 2;
constexpr int MAX_HALF_WINDOW = 10;

// Across a side, the grey level is read every half pixel up to 0.6 cell
// (at least 2.5, at most 8 pixels) on either side of it: within the dark
// ring inwards and the light margin outwards.
constexpr float PROFILE_STEP = 0.5f;
constexpr double PROFILE_CELLS = 0.6;
constexpr float MIN_PROFILE_REACH = 2.5f;
constexpr float MAX_PROFILE_REACH = 8.0f;
// The part of each side near a corner, whose edge the blur rounds off, is
// not read: 15 % of the side's length, at least 2.5 pixels.
constexpr float CORNER_SHARE = 0.15f;
constexpr float MIN_CORNER_GAP = 2.5f;
constexpr int MAX_PROFILES = 40;
// A rise of the grey level smaller than this over one pixel is no edge.
constexpr float MIN_EDGE_RISE = 10.0f;
// The edge lines give no corner when neighbouring sides meet at less than
// about 12 degrees (sine 0.2), or when the corner would move farther than
// half a cell: the cornerSubPix corners stay then.
constexpr double MIN_CROSSING_SINE = 0.2;
constexpr double MAX_MOVE_CELLS = 0.5;

// The bilinear grey level at (x, y); false outside the picture.
bool grey_at(const cv::Mat& grey, cv::Point2f at, float& value) {
    if (!(at.x >= 0 && at.y >= 0 && at.x < static_cast<float>(grey.cols - 1) &&
          at.y < static_cast<float>(grey.rows - 1))) {
        return false;
    }
    const int x = static_cast<int>(at.x);
    const int y = static_cast<int>(at.y);
    const float fx = at.x - static_cast<float>(x);
    const float fy = at.y - static_cast<float>(y);
    const uint8_t* top = grey.ptr<uint8_t>(y) + x;
    const uint8_t* bottom = grey.ptr<uint8_t>(y + 1) + x;
    value = (1 - fy) * ((1 - fx) * top[0] + fx * top[1]) + fy * ((1 - fx) * bottom[0] + fx * bottom[1]);
    return true;
}

// The edge along the side from a to b (`outward` the unit normal away from
// the sub-marker) as a line (direction, point), from the points across the
// side where the grey level changes fastest.
bool side_edge(const cv::Mat& grey, cv::Point2f a, cv::Point2f b, cv::Point2f outward, double cell,
               cv::Vec4f& line) {
    const float length = static_cast<float>(cv::norm(b - a));
    const float gap = std::max(CORNER_SHARE * length, MIN_CORNER_GAP);
    const float span = length - 2 * gap;
    if (!(span > 0)) {
        return false;
    }
    const cv::Point2f along = (b - a) / length;
    const float reach = std::clamp(static_cast<float>(PROFILE_CELLS * cell), MIN_PROFILE_REACH, MAX_PROFILE_REACH);
    const int steps = static_cast<int>(reach / PROFILE_STEP);
    const int profiles = std::clamp(static_cast<int>(span), 3, MAX_PROFILES);
    std::vector<float> level(static_cast<size_t>(2 * steps + 1));
    std::vector<cv::Point2f> edge;
    for (int i = 0; i < profiles; ++i) {
        const float at_length = gap + span * (static_cast<float>(i) + 0.5f) / static_cast<float>(profiles);
        const cv::Point2f middle = a + along * at_length;
        bool inside = true;
        for (int j = -steps; j <= steps && inside; ++j) {
            inside = grey_at(grey, middle + outward * (PROFILE_STEP * static_cast<float>(j)),
                             level[static_cast<size_t>(j + steps)]);
        }
        if (!inside) {
            continue;
        }
        // The rise over one pixel centred on sample j.
        const auto rise = [&](int j) {
            return std::fabs(level[static_cast<size_t>(j + 1)] - level[static_cast<size_t>(j - 1)]);
        };
        int peak = 1;
        for (int j = 2; j + 1 < static_cast<int>(level.size()); ++j) {
            if (rise(j) > rise(peak)) {
                peak = j;
            }
        }
        // A peak at the end of the profile may lie beyond it.
        if (peak < 2 || peak + 2 >= static_cast<int>(level.size()) || rise(peak) < MIN_EDGE_RISE) {
            continue;
        }
        // The vertex of the parabola through the peak and its neighbours.
        const float before = rise(peak - 1);
        const float at = rise(peak);
        const float after = rise(peak + 1);
        const float curvature = before - 2 * at + after;
        const float offset = curvature < 0 ? 0.5f * (before - after) / curvature : 0.0f;
        edge.push_back(middle + outward * (PROFILE_STEP * (static_cast<float>(peak - steps) + offset)));
    }
    if (edge.size() < 3) {
        return false;
    }
    cv::fitLine(edge, line, cv::DIST_HUBER, 0, 0.01, 0.01);
    return true;
}

// Where line p (direction, point) crosses line q.
bool crossing(const cv::Vec4f& p, const cv::Vec4f& q, cv::Point2f& at) {
    const double sine = static_cast<double>(p[0]) * q[1] - static_cast<double>(p[1]) * q[0];
    if (std::fabs(sine) < MIN_CROSSING_SINE) {
        return false;
    }
    const double dx = static_cast<double>(q[2]) - p[2];
    const double dy = static_cast<double>(q[3]) - p[3];
    const double s = (dx * q[1] - dy * q[0]) / sine;
    at = cv::Point2f(static_cast<float>(p[2] + s * p[0]), static_cast<float>(p[3] + s * p[1]));
    return true;
}

// The corners where the edge lines of neighbouring sides cross; the corners
// stay as they are when a side shows no clear edge.
void corners_from_edges(const cv::Mat& grey, std::vector<cv::Point2f>& corners, double cell) {
    const cv::Point2f centre = (corners[0] + corners[1] + corners[2] + corners[3]) * 0.25f;
    cv::Vec4f lines[4];
    for (size_t k = 0; k < 4; ++k) {
        const cv::Point2f a = corners[k];
        const cv::Point2f b = corners[(k + 1) % 4];
        const double length = cv::norm(b - a);
        if (!(length > 0)) {
            return;
        }
        cv::Point2f outward(static_cast<float>(-(b.y - a.y) / length), static_cast<float>((b.x - a.x) / length));
        if (outward.dot((a + b) * 0.5f - centre) < 0) {
            outward = -outward;
        }
        if (!side_edge(grey, a, b, outward, cell, lines[k])) {
            return;
        }
    }
    std::vector<cv::Point2f> refined(4);
    for (size_t k = 0; k < 4; ++k) {
        if (!crossing(lines[(k + 3) % 4], lines[k], refined[k]) ||
            cv::norm(refined[k] - corners[k]) > MAX_MOVE_CELLS * cell) {
            return;
        }
    }
    corners = refined;
}

}  // namespace

void MarkerDetector::refine_submarker_corners(const cv::Mat& grey, std::vector<MarkerRasterInfo>& markers) const {
    for (auto& m : markers) {
        // A sub-marker is 7 cells across.
        const double cell = cv::arcLength(m.corners, true) / 28.0;
        const int half = std::clamp(static_cast<int>(std::lround(cell * WINDOW_CELLS)), MIN_HALF_WINDOW,
                                    MAX_HALF_WINDOW);
        cv::cornerSubPix(grey, m.corners, cv::Size(half, half), cv::Size(-1, -1),
                         cv::TermCriteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, 30, 0.01));
        corners_from_edges(grey, m.corners, cell);
        undistort_points(m.corners, m.undistorted_corners);
    }
}

}  // namespace orvanta::visual_marker
