// Identification of sub-marker candidates: the rectified raster, the
// posterisation that adapts to the raster's rings, the comparison with the
// reference rasters, the size factor and the undistorted corners.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "orvanta/visual_marker/marker_detector/marker_detector.h"

namespace orvanta::visual_marker {

namespace {

// In grey steps between the mean light and mean dark value that smart_posterization returns; a
// contrast of 49 is dropped and one of 50 goes on.
constexpr double MIN_CONTRAST = 50;
// The score is ten times the balanced mismatch times the size factor, so for a quad with a
// perimeter of 120 or more the mismatch has to stay below 43.5.
constexpr double MAX_SCORE = 435;
// The midpoints between the posterised levels 0, 85, 170 and 255.
constexpr double LEVEL_MIDPOINTS[3] = {42, 127, 212};

// Counts the grey values of the centred square left after cutting inset pixels off each side. Two
// such histograms with different insets subtract to the histogram of the ring between them. The
// upper range bound is exclusive, so 256 gives the value 255 its own bin.
cv::Mat histogram_of(const cv::Mat& raster, int inset) {
    const cv::Mat area = raster(cv::Rect(inset, inset, raster.cols - 2 * inset, raster.rows - 2 * inset));
    const int channels[] = {0};
    const int bins[] = {256};
    const float range[] = {0, 256};
    const float* ranges[] = {range};
    cv::Mat hist;
    cv::calcHist(&area, 1, channels, cv::Mat(), hist, 1, bins, ranges, true, false);
    return hist;
}

cv::Mat binary_above(const cv::Mat& posterized, double t) {
    cv::Mat binary;
    cv::threshold(posterized, binary, t, 255, cv::THRESH_BINARY);
    return binary;
}

// The plain mismatch of one candidate against every reference raster of the
// comparison, without a binary picture, a difference picture and two norms
// per reference and threshold. A loaded reference counts only pixels of
// level 0 or 255, so at threshold t the masked difference is 255 times the
// number of counted dark pixels above t plus counted light pixels not above
// t: two bit sets per reference, three per candidate (one per threshold),
// and population counts. The sums are exact integers, so the mismatches equal
// avg_content_score's to the bit.
using Bits = std::vector<uint64_t>;

// Bits set in both a and b. Counted in registers: the portable build has no
// population-count instruction, and a library call per word costs more than
// these few operations.
int64_t common_bits(const Bits& a, const Bits& b) {
    int64_t count = 0;
    for (size_t w = 0; w < a.size(); ++w) {
        uint64_t v = a[w] & b[w];
        // Counts in ever wider fields: first per pair of bits, where 11 becomes 10 (two), then per
        // four bits, then per byte.
        v = v - ((v >> 1) & 0x5555555555555555ULL);
        v = (v & 0x3333333333333333ULL) + ((v >> 2) & 0x3333333333333333ULL);
        v = (v + (v >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
        // Each byte holds a count of 0 to 8 by now. The multiplication adds the eight of them into
        // the top byte, which cannot overflow because the sum is at most 64.
        count += static_cast<int64_t>((v * 0x0101010101010101ULL) >> 56);
    }
    return count;
}

class PlainMismatch {
public:
    // A reference that is not an 8-bit raster of the candidates' size, or
    // that counts grey pixels, keeps the general computation.
    PlainMismatch(const cv::Mat& level, const cv::Mat& mask, cv::Size raster) : _level(level), _mask(mask) {
        // Returning early leaves _fast false, which sends score to avg_content_score.
        if (level.type() != CV_8UC1 || mask.type() != CV_8UC1 || level.size() != raster || mask.size() != raster) {
            return;
        }
        // Rounded up to whole words: 108 x 108 = 11664 pixels need 183 words of 64 bits.
        const size_t words = (static_cast<size_t>(raster.area()) + 63) / 64;
        _dark.assign(words, 0);
        _light.assign(words, 0);
        int64_t counted = 0;
        size_t i = 0;
        for (int y = 0; y < raster.height; ++y) {
            const uint8_t* l = level.ptr<uint8_t>(y);
            const uint8_t* m = mask.ptr<uint8_t>(y);
            for (int x = 0; x < raster.width; ++x, ++i) {
                // Sums the mask values, as the L1 norm in avg_content_score does, so that both
                // ways divide by the same number.
                counted += m[x];
                if (m[x] == 0) {
                    continue;
                }
                if (l[x] == 0) {
                    _dark[i / 64] |= uint64_t{1} << (i % 64);
                } else if (l[x] == 255) {
                    _light[i / 64] |= uint64_t{1} << (i % 64);
                } else {
                    return;
                }
            }
        }
        _light_count = common_bits(_light, _light);
        _counted = static_cast<double>(counted);
        // Set last, after the whole raster has passed, so bit sets left half filled by an early
        // return are not used.
        _fast = true;
    }

    // above[k]: the pixels of the candidate's posterised raster above LEVEL_MIDPOINTS[k].
    double score(const cv::Mat& posterized, const Bits (&above)[3]) const {
        // An empty first set is how select reports a raster that does not fit.
        if (!_fast || above[0].empty()) {
            return MarkerDetector::avg_content_score(posterized, _level, _mask);
        }
        double best = 0.0;
        for (int k = 0; k < 3; ++k) {
            // Dark pixels above the threshold plus light pixels not above it. With 100 dark ones
            // above and 2800 of 3000 light ones above, 300 differ; over 6000 counted pixels that
            // is 255 * 300 / 6000 = 12.75.
            const int64_t differing = common_bits(above[k], _dark) + _light_count - common_bits(above[k], _light);
            double s = static_cast<double>(255 * differing);
            if (_counted != 0) {
                s /= _counted;
            }
            if (k == 0 || s < best) {
                best = s;
            }
        }
        return best;
    }

    // The bit sets of a candidate's posterised raster; left empty when the
    // raster does not fit the references.
    static void select(const cv::Mat& posterized, cv::Size raster, Bits (&above)[3]) {
        // Emptied before the size check, so a set filled for an earlier raster cannot pass for
        // this one.
        for (auto& bits : above) {
            bits.clear();
        }
        if (posterized.type() != CV_8UC1 || posterized.size() != raster) {
            return;
        }
        const size_t words = (static_cast<size_t>(raster.area()) + 63) / 64;
        for (auto& bits : above) {
            bits.assign(words, 0);
        }
        // The bit index runs row by row exactly as in the constructor. The two orders must stay
        // the same, or the intersections would pair different pixels.
        size_t i = 0;
        for (int y = 0; y < raster.height; ++y) {
            const uint8_t* p = posterized.ptr<uint8_t>(y);
            for (int x = 0; x < raster.width; ++x, ++i) {
                for (int k = 0; k < 3; ++k) {
                    // A pixel of level 170 enters the first two sets but not the third. The test
                    // is strict, like that of cv::threshold in binary_above, which keeps the two
                    // computations equal.
                    if (p[x] > LEVEL_MIDPOINTS[k]) {
                        above[k][i / 64] |= uint64_t{1} << (i % 64);
                    }
                }
            }
        }
    }

private:
    // References, not copies: the matrices must outlive this object. decode_marker_id keeps its
    // objects only for one call, during which it leaves the descriptions unchanged.
    const cv::Mat& _level;
    const cv::Mat& _mask;
    bool _fast = false;
    Bits _dark;
    Bits _light;
    int64_t _light_count = 0;
    double _counted = 0.0;
};

}  // namespace

// Treats the quad as a unit square centred on the origin and maps a rectangle given in those units
// into the picture with the quad's perspective. This needs four corners, in the same order around
// the outline as the unit square's. The offset and scale have the units of surface_offset and
// surface_scale in SubMarkerReference.
void MarkerDetector::shift_scaled_unit_square(const Quad& quad, std::vector<cv::Point2f>& out, cv::Point2f offset,
                                              cv::Point2f scale) const {
    const cv::Point2f unit[4] = {{-0.5f, -0.5f}, {0.5f, -0.5f}, {0.5f, 0.5f}, {-0.5f, 0.5f}};
    const cv::Point2f corners[4] = {quad[0], quad[1], quad[2], quad[3]};
    const cv::Mat H = cv::getPerspectiveTransform(unit, corners, cv::DECOMP_LU);
    const float hx = scale.x / 2;
    const float hy = scale.y / 2;
    const std::vector<cv::Point2f> rect = {{offset.x - hx, offset.y - hy},
                                           {offset.x + hx, offset.y - hy},
                                           {offset.x + hx, offset.y + hy},
                                           {offset.x - hx, offset.y + hy}};
    std::vector<cv::Point2f> mapped;
    cv::perspectiveTransform(rect, mapped, H);
    // Appended, so a caller that wants just these four corners passes an empty vector.
    out.insert(out.end(), mapped.begin(), mapped.end());
}

// Takes the quad as 7 cells wide and enlarges it to 9, so that a margin of one cell around it
// lands in the raster too. At size 108 a cell is 12 pixels and the quad's own edges fall at 12 and
// 96. Parts of the enlarged square outside the frame read as black.
cv::Mat MarkerDetector::bordered_square_raster(const cv::Mat& grey, const Quad& quad, int size,
                                               cv::Mat& raster_to_image) const {
    const float s = static_cast<float>(size);
    const float enlarge = 9.0f / 7.0f;
    std::vector<cv::Point2f> enlarged;
    shift_scaled_unit_square(quad, enlarged, cv::Point2f(0, 0), cv::Point2f(enlarge, enlarge));
    const std::vector<cv::Point2f> destination = {{0, 0}, {s, 0}, {s, s}, {0, s}};
    const cv::Mat M = cv::getPerspectiveTransform(enlarged, destination);
    cv::Mat raster;
    cv::warpPerspective(grey, raster, M, cv::Size(size, size), cv::INTER_CUBIC, cv::BORDER_CONSTANT, cv::Scalar(0));
    // The opposite mapping, for taking a point found in the raster back to frame pixels.
    raster_to_image = cv::getPerspectiveTransform(destination, enlarged);
    return raster;
}

// Entry t becomes the share of pixels with a value of t or less. The sum runs upwards because each
// entry builds on the finished one before it.
void MarkerDetector::normalized_cumulative_histogram(const cv::Mat& histogram, cv::Mat& cumulative) {
    cv::normalize(histogram, cumulative, 1, 0, cv::NORM_L1, -1);
    for (int i = 1; i < 256; ++i) {
        cumulative.at<float>(i) += cumulative.at<float>(i - 1);
    }
}

// Finds this raster's own grey limits from its three outer rings, each one cell wide, instead of
// using fixed ones. The result holds the levels 0, 85, 170 and 255, and the returned contrast lets
// the caller drop flat rasters.
int MarkerDetector::smart_posterization(const cv::Mat& raster, cv::Mat& posterized) const {
    // One cell, 12 pixels for a raster of 108; the inner squares of the next histograms then have
    // sides of 84, 60 and 36.
    const int c = raster.rows / 9;
    const cv::Mat h0 = histogram_of(raster, 0);
    const cv::Mat h1 = histogram_of(raster, c);
    const cv::Mat h2 = histogram_of(raster, 2 * c);
    const cv::Mat h3 = histogram_of(raster, 3 * c);
    cv::Mat c1;
    cv::Mat c2;
    cv::Mat c3;
    normalized_cumulative_histogram(h0 - h1, c1);
    normalized_cumulative_histogram(h1 - h2, c2);
    normalized_cumulative_histogram(h2 - h3, c3);

    // The threshold at which exactly one ring, and the one at which exactly
    // two rings, look dark.
    int G = 0;
    int H = 0;
    // Larger than any distance that can occur, since three squared differences of shares add up to
    // about 3 at most; the first threshold therefore replaces it.
    float best1 = 100.0f;
    float best2 = 100.0f;
    for (int t = 0; t < 256; ++t) {
        const float a = c1.at<float>(t);
        const float m = c2.at<float>(t);
        const float d = c3.at<float>(t);
        const auto e = [&](float p, float q, float r) { return (a - p) * (a - p) + (m - q) * (m - q) + (d - r) * (d - r); };
        // The target (1, 0, 0) means the outer ring lies wholly at or below t and the other two
        // wholly above. Whichever ring is the dark one, the nearest pattern counts, so no ring
        // order is assumed.
        const float e1 = std::min({e(1, 0, 0), e(0, 1, 0), e(0, 0, 1)});
        const float e2 = std::min({e(1, 1, 0), e(1, 0, 1), e(0, 1, 1)});
        // The strict comparison keeps the lowest threshold among equals. With rings of plain grey
        // 40, 120 and 200, G becomes 40 and H becomes 120.
        if (e1 < best1) {
            best1 = e1;
            G = t;
        }
        if (e2 < best2) {
            best2 = e2;
            H = t;
        }
    }

    // The two thresholds split the histogram of the whole raster into groups whose means are taken
    // below. When H is not above G, the middle group is empty.
    int64_t dark_sum = 0, dark_count = 0, light_sum = 0, light_count = 0, middle_sum = 0, middle_count = 0;
    for (int level = 0; level < 256; ++level) {
        const auto count = static_cast<int64_t>(h0.at<float>(level));
        if (level < G) {
            dark_sum += count * level;
            dark_count += count;
        }
        if (level >= H) {
            light_sum += count * level;
            light_count += count;
        }
        if (level >= G && level < H) {
            middle_sum += count * level;
            middle_count += count;
        }
    }
    const int light = light_count != 0 ? static_cast<int>(light_sum / light_count) : 255;
    const int dark = dark_count != 0 ? static_cast<int>(dark_sum / dark_count) : 0;
    const int middle_level = (light + dark) / 2;
    const int middle = middle_count != 0 ? static_cast<int>(middle_sum / middle_count) : middle_level;
    // Means of 200, 120 and 40 give the thresholds 160, 120 and 80.
    const int t_hi = (light + middle) / 2;
    const int t_lo = (dark + middle) / 2;
    // Each threshold passed adds 255 / 3 = 85. With the thresholds 160, 120 and 80, a pixel of 130
    // passes two and becomes 170.
    posterized = binary_above(raster, t_hi) / 3 + binary_above(raster, middle_level) / 3 + binary_above(raster, t_lo) / 3;
    return light - dark;
}

// Mean absolute difference over the counted pixels, taken at three thresholds, the lowest winning;
// 0 is a perfect match. PlainMismatch gives the same values by another route, so a change here has
// to be made there as well.
double MarkerDetector::avg_content_score(const cv::Mat& posterized, const cv::Mat& level, const cv::Mat& mask) {
    const double counted = cv::norm(mask, cv::NORM_L1);
    double best = 0.0;
    for (int i = 0; i < 3; ++i) {
        cv::Mat diff;
        cv::absdiff(binary_above(posterized, LEVEL_MIDPOINTS[i]), level, diff);
        double s = cv::norm(diff, cv::NORM_L1, mask);
        if (counted != 0) {
            s /= counted;
        }
        if (i == 0 || s < best) {
            best = s;
        }
    }
    return best;
}

// Averages the errors of light and dark reference pixels separately before joining them, so that a
// reference that is mostly one level cannot hide errors on the other. Lower is better.
double MarkerDetector::balanced_content_score(const cv::Mat& posterized, const cv::Mat& level, const cv::Mat& mask) {
    cv::Mat light;
    cv::Mat dark;
    // Scaling to 0..1 turns the products into masks. The mask may come from another entry and so
    // count a grey 128 pixel; when the masked level spans 0 to 255, that pixel scales to 0.502
    // here and to 0.498 in the dark mask, and so rounds to light.
    cv::normalize(level.mul(mask), light, 0, 1, cv::NORM_MINMAX, CV_8U);
    cv::normalize(cv::Mat(255 - level).mul(mask), dark, 0, 1, cv::NORM_MINMAX, CV_8U);
    const double n_light = cv::norm(light, cv::NORM_L1);
    const double n_dark = cv::norm(dark, cv::NORM_L1);
    // Square roots soften the weights: 6400 light and 1600 dark pixels weigh 2/3 and 1/3, not 4/5
    // and 1/5. With errors of 30 and 60 the result is the root of 600 + 1200, about 42.4.
    const double w_light = std::sqrt(n_light);
    const double w_dark = std::sqrt(n_dark);
    double best = 0.0;
    for (int i = 0; i < 3; ++i) {
        cv::Mat diff;
        cv::absdiff(binary_above(posterized, LEVEL_MIDPOINTS[i]), level, diff);
        double e_light = cv::norm(diff, cv::NORM_L1, light);
        if (n_light > 0) {
            e_light /= n_light;
        }
        double e_dark = cv::norm(diff, cv::NORM_L1, dark);
        if (n_dark > 0) {
            e_dark /= n_dark;
        }
        // With neither light nor dark counted pixels this is 0 / 0: NaN.
        const double s = std::sqrt(w_light / (w_light + w_dark) * e_light * e_light +
                                   w_dark / (w_light + w_dark) * e_dark * e_dark);
        // A NaN taken in the first pass stays, because comparisons with it are false;
        // decode_marker_id tests for it.
        if (i == 0 || s < best) {
            best = s;
        }
    }
    return best;
}

void MarkerDetector::undistort_points(const std::vector<cv::Point2f>& points,
                                      std::vector<cv::Point2f>& corrected) const {
    // The camera matrix is passed again as the new projection so that the results are in pixels;
    // without it they would be normalised coordinates.
    cv::undistortPoints(points, corrected, _cam_matrix, _dist_coeffs, cv::noArray(), _cam_matrix);
}

float MarkerDetector::size_factor(float perimeter) {
    if (perimeter >= 120) {
        return 1.0f;
    }
    // A perimeter of 60 gives q = 0.9375 and a factor of about 1.69, so a small quad has to match
    // more closely to stay below the limit.
    const float q = (120.0f - perimeter) / 120.0f / 0.53333336f;
    return static_cast<float>(1.0 + static_cast<double>(0.74f) * q);
}

// Compared as the float that the candidate stores. The limit itself is refused, and so is NaN,
// since its comparison is false.
bool MarkerDetector::score_accepted(double score) { return static_cast<float>(score) < MAX_SCORE; }

bool MarkerDetector::interior_is_one_level(const cv::Mat& posterized) {
    const int c = posterized.rows / 9;
    bool light = false;
    bool dark = false;
    // Rows and columns 2 to 6 leave out the margin cell and the border cell on each side.
    for (int row = 2; row < 7; ++row) {
        for (int col = 2; col < 7; ++col) {
            // The middle half of the cell, clear of the blur at its edges.
            const cv::Rect middle(col * c + c / 4, row * c + c / 4, c - c / 2, c - c / 2);
            // With cells of 12 pixels this averages a patch of 6 x 6 that starts 3 pixels into the
            // cell.
            if (cv::mean(posterized(middle))[0] > LEVEL_MIDPOINTS[1]) {
                light = true;
            } else {
                dark = true;
            }
        }
    }
    return !(light && dark);
}

// Gives each candidate an id, the index of its best entry or -1, and removes none. The plain
// mismatch picks the entry and the turn; the balanced mismatch, scaled by size, then decides
// whether that pick is accepted. A candidate dropped before scoring keeps the score it came with.
void MarkerDetector::decode_marker_id(const cv::Mat& grey, std::vector<MarkerRasterInfo>& candidates) {
    // Function statics: the highest count and the picture number run on across calls and across
    // detector objects.
    static int max_marker_qty = 0;
    static int debug_frame_idx = 0;
    const size_t n = _submarker_refs.size();
    cv::Mat mosaic;
    if (_debug) {
        mosaic = cv::Mat(grey.rows + 3 * _raster_size, grey.cols, CV_8UC1, cv::Scalar(0));
        cv::Mat(grey / 2).copyTo(mosaic(cv::Rect(0, 0, grey.cols, grey.rows)));
    }
    // The references of the comparison (every entry but the last), prepared
    // once per call: the description may change between calls.
    const cv::Size raster_size(_raster_size, _raster_size);
    // Optional, because PlainMismatch has no default constructor: the vector gets its full size
    // first, and parallel tasks then each fill their own slots without moving the others.
    std::vector<std::optional<PlainMismatch>> plain;
    if (n >= MIN_SUBMARKERS && !candidates.empty()) {
        plain.resize((n - 1) * 4);
        cv::parallel_for_(cv::Range(0, static_cast<int>(plain.size())), [&](const cv::Range& range) {
            for (int i = range.start; i < range.end; ++i) {
                const SubMarkerReference& ref = _submarker_refs[static_cast<size_t>(i / 4)];
                // Slot i holds entry i / 4 in turn i % 4, so slot 14 is entry 3 turned twice. The
                // lookup in identify relies on this layout.
                plain[static_cast<size_t>(i)].emplace(ref.ref_levels[i % 4], ref.ref_masks[i % 4], raster_size);
            }
        });
    }
    // One candidate; false when it is dropped before it is scored.
    struct Match {
        cv::Mat raster;
        cv::Mat posterized;
        size_t entry = 0;
        int rotation = 0;
    };
    const auto identify = [&](MarkerRasterInfo& candidate, Match& match) {
        // The final score needs entry 11; a loaded detector always has it.
        if (n < MIN_SUBMARKERS) {
            candidate.id = -1;
            return false;
        }
        cv::Mat raster_to_image;
        match.raster = bordered_square_raster(grey, candidate.corners, _raster_size, raster_to_image);
        const int contrast = smart_posterization(match.raster, match.posterized);
        if (contrast < MIN_CONTRAST) {
            candidate.id = -1;
            return false;
        }
        const cv::Mat& posterized = match.posterized;
        size_t best_entry = 0;
        int best_rotation = 0;
        if (n > 1) {
            Bits above[3];
            PlainMismatch::select(posterized, raster_size, above);
            double best = 0.0;
            bool first = true;
            for (size_t j = 0; j + 1 < n; ++j) {
                for (int r = 0; r < 4; ++r) {
                    const double d = plain[j * 4 + static_cast<size_t>(r)]->score(posterized, above);
                    // Strict, so on a tie the lower entry and then the smaller turn wins.
                    if (first || d < best) {
                        first = false;
                        best = d;
                        best_entry = j;
                        best_rotation = r;
                    }
                }
            }
        }
        match.entry = best_entry;
        match.rotation = best_rotation;
        // The final score always counts the pixels of entry 11's mask.
        const double b = balanced_content_score(posterized, _submarker_refs[best_entry].ref_levels[best_rotation],
                                                _submarker_refs[11].ref_masks[best_rotation]);
        // Measured on the corners in the frame, not in the raster, where quads of different sizes
        // look alike.
        const float k = size_factor(static_cast<float>(cv::arcLength(candidate.corners, true)));
        if (std::isnan(b)) {
            // Nothing counted on either side: there is nothing to compare.
            candidate.id = -1;
        } else {
            // A mismatch of 42.43 scores 424 at full size and passes; at a perimeter of 60 it
            // scores 718 and fails.
            const double score = std::trunc(b * 10 * k);
            // A candidate that resembles entry 9, 10 or 11 most gets no id, however good its
            // score. These entries are still compared, so that such a candidate is not given to a
            // lower one.
            if (best_entry >= 9 && best_entry <= 11) {
                candidate.id = -1;
            } else if (interior_is_one_level(posterized)) {
                // A plain square scores close to the sub-markers whose
                // interior is mostly of its level, but carries no code.
                candidate.id = -1;
            } else if (score_accepted(score)) {
                candidate.id = static_cast<int32_t>(best_entry);
                // Makes corner 0 the top left of the reference picture. A match with one clockwise
                // turn has that corner at the raster's top right, corner 1, so the list moves on
                // by one. Offsets in the sub-marker's frame depend on this order.
                std::rotate(candidate.corners.begin(), candidate.corners.begin() + best_rotation,
                            candidate.corners.end());
            } else {
                candidate.id = -1;
            }
            // Stored for refused candidates too, so a score alone does not mean that an id was
            // given.
            candidate.score = static_cast<float>(score);
        }
        // Done after the turning, so that both corner lists have the same order.
        undistort_points(candidate.corners, candidate.undistorted_corners);
        return true;
    };
    int identified = 0;
    if (_debug) {
        int tile = 0;
        // One after another here, because the candidates share the mosaic, the tile number and the
        // count.
        for (auto& candidate : candidates) {
            Match match;
            if (!identify(candidate, match)) {
                continue;
            }
            identified += candidate.id >= 0 ? 1 : 0;
            const int per_row = grey.cols / _raster_size / 3;
            const int x = (tile % per_row) * 3 * _raster_size;
            const int y = grey.rows + (tile / per_row % 3) * _raster_size;
            if (x + 3 * _raster_size <= mosaic.cols && y + _raster_size <= mosaic.rows) {
                // Side by side: the rectified raster, its posterised form and the chosen reference
                // in the turn that matched.
                match.raster.copyTo(mosaic(cv::Rect(x, y, _raster_size, _raster_size)));
                match.posterized.copyTo(mosaic(cv::Rect(x + _raster_size, y, _raster_size, _raster_size)));
                _submarker_refs[match.entry].ref_levels[match.rotation].copyTo(
                    mosaic(cv::Rect(x + 2 * _raster_size, y, _raster_size, _raster_size)));
                cv::putText(mosaic, score_text(candidate.score), cv::Point(x + 4, y + 16), cv::FONT_HERSHEY_SIMPLEX,
                            0.5, cv::Scalar(255), 1, cv::LINE_8);
            }
            ++tile;
        }
    } else {
        // Each candidate touches only its own record: they are identified
        // side by side.
        cv::parallel_for_(cv::Range(0, static_cast<int>(candidates.size())), [&](const cv::Range& range) {
            for (int i = range.start; i < range.end; ++i) {
                Match match;
                // The return value is not needed: the outcome is in the candidate, and the count
                // is used only with debug output.
                identify(candidates[static_cast<size_t>(i)], match);
            }
        });
    }
    if (_debug) {
        max_marker_qty = std::max(max_marker_qty, identified);
        cv::putText(mosaic, std::to_string(identified) + " / " + std::to_string(max_marker_qty), cv::Point(50, 50),
                    cv::FONT_HERSHEY_SIMPLEX, 1.0, cv::Scalar(255), 2, cv::LINE_8);
        cv::imwrite(debug_stage_dir("/04_content_") + debug_frame_name(debug_frame_idx), mosaic);
        cv::Mat outlines;
        cv::cvtColor(grey, outlines, cv::COLOR_GRAY2BGR);
        for (const auto& candidate : candidates) {
            debug_draw_quad(outlines, candidate.corners, cv::Scalar(0, 0, 255), 1);
            // A candidate dropped before scoring has no corners computed in this call, so its list
            // may be empty.
            if (candidate.undistorted_corners.size() == 4) {
                debug_draw_quad(outlines, candidate.undistorted_corners, cv::Scalar(0, 255, 0), 1);
            }
        }
        cv::imwrite(debug_stage_dir("/05_undist_") + debug_frame_name(debug_frame_idx), outlines);
    }
    // Advances without debug output too, so the picture numbers follow the calls; both pictures of
    // one call share a number.
    ++debug_frame_idx;
}

}  // namespace orvanta::visual_marker
