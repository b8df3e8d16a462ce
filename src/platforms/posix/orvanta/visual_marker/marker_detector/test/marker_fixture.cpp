/*
 * Builds a synthetic landing surface from one fixed set of 25-bit codes and one fixed layout, both
 * made on first use and then shared. The code bits become light and dark cells in a single helper,
 * so the reference pictures on disk and the sub-markers in rendered frames agree. Rendering paints
 * a flat texture, warps it through a homography at double size, reduces it, then applies lens
 * distortion, blur and noise. The corner positions are projected separately from the same pose, so
 * they do not depend on the pixels. The writers store the same layout and codes and need their
 * target directories to exist.
 */
#include "marker_fixture.h"

#include <algorithm>
#include <bit>
#include <fstream>
#include <random>
#include <stdexcept>

#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

namespace marker_fixture {

namespace {

// A quarter-turn clockwise of a 5 x 5 bit square.
uint32_t turn(uint32_t bits) {
    // Bit r * 5 + c stands for cell (r, c), so bit 0 at the top left moves to bit 4 at the top
    // right. Four turns give back the input.
    uint32_t out = 0;
    for (int r = 0; r < 5; ++r) {
        for (int c = 0; c < 5; ++c) {
            if (bits & (1u << (r * 5 + c))) {
                // (r, c) goes to (c, 4 - r)
                out |= 1u << (c * 5 + (4 - r));
            }
        }
    }
    return out;
}

// The smallest distance between a and any rotation of b.
int rotated_distance(uint32_t a, uint32_t b) {
    // 25 is the largest distance two 25-bit codes can have, so the first comparison can only keep
    // or lower it. Turning b alone is enough, since turning both codes alike leaves their distance
    // unchanged.
    int best = 25;
    for (int k = 0; k < 4; ++k) {
        best = std::min(best, std::popcount(a ^ b));
        b = turn(b);
    }
    return best;
}

// Twelve codes from a fixed seed, each at least 6 bits from every other code
// in every rotation and from its own rotations. Entry 11 (never compared by
// the identification) lies close to entry 10 and far from entries 0-8, so
// that its picture, when shown, is taken for a refused entry.
std::vector<uint32_t> make_codes() {
    // The standard fixes the output sequence of mt19937 for a given seed, so the raw values are
    // masked to 25 bits rather than passed through a distribution, whose results may differ
    // between libraries.
    std::mt19937 random(20261213);
    std::vector<uint32_t> codes;
    const auto far_from = [](uint32_t a, uint32_t b) { return std::popcount(a ^ b) >= 6; };
    // A code with about as many light as dark cells: a plain dark or light
    // square must never pass for a sub-marker.
    const auto balanced = [](uint32_t c) { return std::popcount(c) >= 10 && std::popcount(c) <= 15; };
    // Draws until entries 0-10 are accepted; entry 11 is chosen by a different rule below.
    // Changing the seed, a limit or the order of draws changes the codes and so the pictures.
    while (codes.size() < static_cast<size_t>(kEntries - 1)) {
        const uint32_t candidate = random() & ((1u << 25) - 1);
        bool ok = balanced(candidate);
        uint32_t r = candidate;
        // A code too close to its own turned self would leave its orientation in doubt. Once ok is
        // false, the remaining comparisons are skipped here and in the loop below.
        for (int k = 1; k < 4 && ok; ++k) {
            r = turn(r);
            ok = far_from(candidate, r);
        }
        for (uint32_t other : codes) {
            uint32_t o = other;
            for (int k = 0; k < 4 && ok; ++k) {
                ok = far_from(candidate, o);
                o = turn(o);
            }
        }
        if (ok) {
            codes.push_back(candidate);
        }
    }
    uint32_t best = 0;
    // Lower than any real margin, which cannot fall below 0 - 7 = -7, so the first suitable
    // candidate replaces it.
    int best_margin = -100;
    for (int attempt = 0; attempt < 20000; ++attempt) {
        const uint32_t candidate = random() & ((1u << 25) - 1);
        const int to_ten = rotated_distance(candidate, codes[10]);
        // Entry 11 must lie 6 or 7 bits from entry 10 in its nearest rotation: close to it, but
        // never equal.
        if (to_ten < 6 || to_ten > 7 || !balanced(candidate)) {
            continue;
        }
        bool own = true;
        uint32_t r = candidate;
        for (int k = 1; k < 4 && own; ++k) {
            r = turn(r);
            own = std::popcount(candidate ^ r) >= 6;
        }
        int nearest = 25;
        for (int i = 0; i < 10; ++i) {
            nearest = std::min(nearest, rotated_distance(candidate, codes[static_cast<size_t>(i)]));
        }
        // The margin is how much farther the nearest of entries 0-9 is than entry 10: with nearest
        // 9 and to_ten 6 it is 3. The strict comparison keeps the earliest of equal candidates.
        if (own && nearest - to_ten > best_margin) {
            best_margin = nearest - to_ten;
            best = candidate;
        }
    }
    codes.push_back(best);
    return codes;
}

Layout make_layout() {
    Layout l;
    for (int i = 0; i < 9; ++i) {
        // Entry 5 is column 2, row 1, so its corner is (480, 280). The last column ends at 480 +
        // 140 = 620, which leaves the same 80 units of light border as on the left.
        l.markers.emplace_back(80 + 200 * (i % 3), 80 + 200 * (i / 3), 140, 140);
    }
    for (int i = 0; i < 3; ++i) {
        // An x of 900 lies beyond the 700-unit virtual object, so entries 9-11 are described but
        // not on the surface.
        l.markers.emplace_back(900, 80 + 200 * i, 140, 140);
    }
    return l;
}

// Cell (row, col) of the 9 x 9 grid: margin light, ring dark, interior bits.
bool cell_light(int index, int row, int col) {
    // The margin test must come before the ring test, because cells such as (0, 1) satisfy both
    // and have to be light.
    if (row == 0 || col == 0 || row == 8 || col == 8) {
        return true;
    }
    if (row == 1 || col == 1 || row == 7 || col == 7) {
        return false;
    }
    // Interior cells start at row 2 and column 2: cell (3, 4) reads bit 1 * 5 + 2 = 7.
    return (interior_bits(index) >> ((row - 2) * 5 + (col - 2))) & 1u;
}

}  // namespace

const Layout& layout() {
    static const Layout l = make_layout();
    return l;
}

uint32_t interior_bits(int index) {
    static const std::vector<uint32_t> codes = make_codes();
    // at() throws std::out_of_range for an index outside 0-11; a negative one becomes a huge
    // size_t and throws as well.
    return codes.at(static_cast<size_t>(index));
}

cv::Mat reference_picture(int index) {
    cv::Mat out(kPictureSize, kPictureSize, CV_8UC1);
    for (int row = 0; row < 9; ++row) {
        for (int col = 0; col < 9; ++col) {
            // The column gives x and the row gives y. The 81 cells of 12 pixels cover the whole
            // 108 x 108 picture, which matters because the Mat starts uninitialised.
            out(cv::Rect(col * kCell, row * kCell, kCell, kCell)) = cell_light(index, row, col) ? 255 : 0;
        }
    }
    return out;
}

cv::Mat submarker_picture(int index, int cell) {
    cv::Mat out(7 * cell, 7 * cell, CV_8UC1);
    for (int row = 1; row < 8; ++row) {
        for (int col = 1; col < 8; ++col) {
            out(cv::Rect((col - 1) * cell, (row - 1) * cell, cell, cell)) = cell_light(index, row, col) ? 255 : 0;
        }
    }
    return out;
}

cv::Vec3d facing_camera(const cv::Vec3d& extra) {
    cv::Matx33d flip;
    cv::Rodrigues(cv::Vec3d(CV_PI, 0, 0), flip);
    cv::Matx33d turn;
    cv::Rodrigues(extra, turn);
    cv::Vec3d r;
    // The right-hand factor acts first: the surface is flipped towards the camera, then turned by
    // extra about the camera's axes. Swapping the factors would turn it about the flipped
    // surface's axes instead.
    cv::Rodrigues(cv::Mat(turn * flip), r);
    return r;
}

Rendering render_surface(const cv::Vec3d& rvec, const cv::Vec3d& tvec, const cv::Mat& cam_matrix,
                         const cv::Mat& dist_coeffs, int scale, uint64_t seed, const std::vector<cv::Mat>* pictures,
                         uint8_t ground) {
    const Layout& l = layout();
    // The surface as a texture of 2 pixels per description unit.
    constexpr double kTexel = 2.0;
    const cv::Rect vo = l.virtual_object;
    cv::Mat texture(static_cast<int>(vo.height * kTexel), static_cast<int>(vo.width * kTexel), CV_8UC1,
                    cv::Scalar(230));
    for (int i = 0; i < 9; ++i) {
        const cv::Rect& r = l.markers[static_cast<size_t>(i)];
        // The side is kept a multiple of 7 so that cells have whole pixels: 140 * 2 / 7 = 40
        // pixels per cell, 280 in all.
        const int side = static_cast<int>(r.width * kTexel / 7) * 7;
        cv::Mat picture = submarker_picture(i, side / 7);
        if (pictures != nullptr) {
            // Needs at least nine entries in pictures. Nearest-neighbour scaling adds no grey
            // levels between the cells.
            cv::resize((*pictures)[static_cast<size_t>(i)], picture, cv::Size(side, side), 0, 0, cv::INTER_NEAREST);
        }
        picture.copyTo(texture(cv::Rect(static_cast<int>((r.x - vo.x) * kTexel), static_cast<int>((r.y - vo.y) * kTexel),
                                        picture.cols, picture.rows)));
    }
    // Texture pixel (u, v) -> surface point (X, Y, 1) in metres, y up; pixel
    // centres at whole coordinates, so the texture's edge is at -0.5.
    const double unit = scale * 0.7 / vo.width / kTexel;
    const double half = vo.width * kTexel / 2.0;
    // At scale 1 a texture pixel is 0.0005 m, so the edge u = -0.5 maps to x = -0.35 and v = -0.5
    // to y = +0.35. The minus sign turns the texture's downward rows into the surface's upward y.
    const cv::Matx33d to_surface(unit, 0, -(half - 0.5) * unit, 0, -unit, (half - 0.5) * unit, 0, 0, 1);
    cv::Matx33d R;
    cv::Rodrigues(rvec, R);
    // Surface points have Z = 0, so the third column of R drops out and the translation takes its
    // place, which makes the projection a plain 3 x 3 homography.
    const cv::Matx33d Rt(R(0, 0), R(0, 1), tvec[0], R(1, 0), R(1, 1), tvec[1], R(2, 0), R(2, 1), tvec[2]);
    // Rendered at twice the size and reduced, so that edges are smooth.
    const cv::Matx33d K = cam_matrix;
    // Frame pixel 0 covers big pixels 0 and 1, whose middle is 0.5; hence x becomes 2x + 0.5.
    // Without the half pixel the picture would be shifted against the projected corners.
    const cv::Matx33d up(2, 0, 0.5, 0, 2, 0.5, 0, 0, 1);
    const cv::Matx33d H = up * K * Rt * to_surface;
    const cv::Size big(3840, 2160);
    cv::Mat ideal_big(big, CV_8UC1, cv::Scalar(ground));
    // A few unrelated dark shapes.
    cv::rectangle(ideal_big, cv::Rect(200, 200, 240, 160), cv::Scalar(40), cv::FILLED);
    cv::circle(ideal_big, cv::Point(3500, 400), 120, cv::Scalar(30), cv::FILLED);
    cv::rectangle(ideal_big, cv::Rect(3300, 1800, 300, 300), cv::Scalar(60), cv::FILLED);
    cv::fillConvexPoly(ideal_big, std::vector<cv::Point>{{300, 1900}, {600, 1700}, {700, 2000}}, cv::Scalar(20));
    // Only the part of the picture that the surface covers is warped: a far
    // surface is a small part of the frame, and the tests render many.
    cv::Rect covered(cv::Point(0, 0), big);
    const double right = texture.cols - 0.5;
    const double bottom = texture.rows - 0.5;
    std::vector<cv::Point3d> outline;
    for (const cv::Vec3d& c : {cv::Vec3d(-0.5, -0.5, 1), cv::Vec3d(right, -0.5, 1), cv::Vec3d(right, bottom, 1),
                              cv::Vec3d(-0.5, bottom, 1)}) {
        outline.emplace_back(H * c);
    }
    // Dividing by z gives a usable outline only if all four corners are in front of the camera;
    // otherwise the whole frame is warped. The box grows by 2 pixels on each side against
    // rounding.
    if (std::all_of(outline.begin(), outline.end(), [](const cv::Point3d& p) { return p.z > 0; })) {
        std::vector<cv::Point2f> projected;
        for (const auto& p : outline) {
            projected.emplace_back(static_cast<float>(p.x / p.z), static_cast<float>(p.y / p.z));
        }
        const cv::Rect box = cv::boundingRect(projected);
        covered &= cv::Rect(box.x - 2, box.y - 2, box.width + 4, box.height + 4);
    }
    if (!covered.empty()) {
        // The homography aims at the full big picture, so its result is moved by the covered
        // area's origin before warping into that smaller area.
        const cv::Matx33d to_covered(1, 0, -covered.x, 0, 1, -covered.y, 0, 0, 1);
        const cv::Mat Hc(to_covered * H);
        cv::Mat warped;
        cv::Mat mask;
        cv::warpPerspective(texture, warped, Hc, covered.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar(0));
        // A white texture warped the same way marks where the surface lies. Nearest-neighbour
        // keeps the mask at 0 or 255, so the ground and shapes stay untouched outside it.
        cv::warpPerspective(cv::Mat(texture.size(), CV_8UC1, cv::Scalar(255)), mask, Hc, covered.size(),
                            cv::INTER_NEAREST, cv::BORDER_CONSTANT, cv::Scalar(0));
        warped.copyTo(ideal_big(covered), mask);
    }
    cv::Mat ideal;
    cv::resize(ideal_big, ideal, cv::Size(1920, 1080), 0, 0, cv::INTER_AREA);

    Rendering out;
    if (dist_coeffs.empty() || cv::countNonZero(dist_coeffs) == 0) {
        out.frame = ideal;
    } else {
        // Every pixel of the distorted picture shows the ideal picture at its
        // undistorted position.
        std::vector<cv::Point2f> pixels;
        pixels.reserve(1920 * 1080);
        for (int y = 0; y < 1080; ++y) {
            for (int x = 0; x < 1920; ++x) {
                pixels.emplace_back(static_cast<float>(x), static_cast<float>(y));
            }
        }
        std::vector<cv::Point2f> ideal_at;
        // remap asks, for each output pixel, where to read in the source, so the frame's pixels
        // are undistorted rather than distorted. Passing cam_matrix last returns pixel coordinates
        // instead of normalised ones.
        cv::undistortPoints(pixels, ideal_at, cam_matrix, dist_coeffs, cv::noArray(), cam_matrix);
        // The map only wraps the vector's memory, so ideal_at must outlive the remap call. Its
        // row-by-row order matches the loops above.
        cv::Mat map(1080, 1920, CV_32FC2, ideal_at.data());
        cv::remap(ideal, out.frame, map, cv::Mat(), cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar(ground));
    }
    cv::GaussianBlur(out.frame, out.frame, cv::Size(5, 5), 1.0);
    // Noise goes below zero, so the sum is made in signed 16 bits; converting back saturates, and
    // 250 + 9 becomes 255 instead of wrapping round.
    cv::Mat noise(out.frame.size(), CV_16SC1);
    cv::RNG rng(seed);
    rng.fill(noise, cv::RNG::NORMAL, 0, 4);
    cv::Mat wide;
    out.frame.convertTo(wide, CV_16SC1);
    wide += noise;
    wide.convertTo(out.frame, CV_8UC1);

    // Where the picture corners and surface corners went.
    const auto surface_point = [&](double u, double v) {
        // Converts description units to metres about the centre: at scale 1, (80, 80) becomes (80
        // - 350) * 0.7 / 700 = -0.27 in x and +0.27 in y.
        return cv::Point3f(static_cast<float>((u - vo.x - vo.width / 2.0) * scale * 0.7 / vo.width),
                           static_cast<float>(-(v - vo.y - vo.height / 2.0) * scale * 0.7 / vo.width), 0.0f);
    };
    std::vector<cv::Point3f> points;
    for (int i = 0; i < 9; ++i) {
        const cv::Rect& r = l.markers[static_cast<size_t>(i)];
        points.push_back(surface_point(r.x, r.y));
    }
    points.push_back(surface_point(vo.x, vo.y));
    points.push_back(surface_point(vo.x + vo.width, vo.y));
    points.push_back(surface_point(vo.x + vo.width, vo.y + vo.height));
    points.push_back(surface_point(vo.x, vo.y + vo.height));
    std::vector<cv::Point2f> projected;
    cv::projectPoints(points, rvec, tvec, cam_matrix, dist_coeffs.empty() ? cv::Mat::zeros(5, 1, CV_64F) : dist_coeffs,
                      projected);
    // Relies on the order of the points above: nine sub-marker corners first, then the surface's
    // four, clockwise from the top left.
    out.marker_top_left.assign(projected.begin(), projected.begin() + 9);
    out.surface_corners.assign(projected.begin() + 9, projected.end());
    return out;
}

// With this focal length the 0.7 m surface seen straight on from 2 m is 1400 * 0.7 / 2 = 490
// pixels wide.
cv::Mat camera_matrix() { return (cv::Mat_<double>(3, 3) << 1400, 0, 960, 0, 1400, 540, 0, 0, 1); }

void write_marker_files(const std::string& marker_dir, int scale) {
    const Layout& l = layout();
    const auto rect = [scale](const cv::Rect& r) {
        return nlohmann::json{{"x", r.x * scale}, {"y", r.y * scale}, {"w", r.width * scale}, {"h", r.height * scale}};
    };
    nlohmann::json desc;
    desc["millimeter-size"] = l.millimeter_size * scale;
    desc["virtual-object"] = rect(l.virtual_object);
    desc["markers"] = nlohmann::json::array();
    for (int i = 0; i < kEntries; ++i) {
        char name[32];
        snprintf(name, sizeof(name), "marker_%02d.png", i);
        nlohmann::json entry = rect(l.markers[static_cast<size_t>(i)]);
        entry["name"] = name;
        desc["markers"].push_back(entry);
        // Only the rectangles are scaled; the pictures keep their size. The description is written
        // after all pictures, so a failure here leaves it unwritten.
        if (!cv::imwrite(marker_dir + "/" + name, reference_picture(i))) {
            throw std::runtime_error("cannot write " + marker_dir + "/" + name);
        }
    }
    std::ofstream out(marker_dir + "/marker_desc.json");
    out << desc.dump(2) << "\n";
    // A failed open also sets the stream's error state, so this one check covers opening and
    // writing.
    if (!out) {
        throw std::runtime_error("cannot write " + marker_dir + "/marker_desc.json");
    }
}

void write_calibration(const std::string& calibration_dir, const cv::Mat& cam_matrix, const cv::Mat& dist_coeffs) {
    // The format is named explicitly because the extension .ext does not tell FileStorage which
    // one to use.
    const int flags = cv::FileStorage::WRITE | cv::FileStorage::FORMAT_YAML;
    cv::FileStorage k(calibration_dir + "/cam_matrix.ext", flags);
    k << "cam_matrix" << cam_matrix;
    k.release();
    cv::FileStorage d(calibration_dir + "/dist_coeffs.ext", flags);
    d << "dist_coeffs" << dist_coeffs;
    d.release();
}

}  // namespace marker_fixture
