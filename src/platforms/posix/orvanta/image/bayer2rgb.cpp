#include "orvanta/image/bayer2rgb.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <utility>

#include <Eigen/LU>
#include <nlohmann/json.hpp>

namespace orvanta::image {

namespace {

using nlohmann::json;

constexpr size_t kChannelValues = 65536;

// Samples are read through memcpy: the pixels are byte buffers, and some of
// them (a camera's frame buffer) are not aligned for u16.
template <typename T>
inline T load(const uint8_t* data, size_t index) {
    T value;
    memcpy(&value, data + index * sizeof(T), sizeof(T));
    return value;
}

// The mosaic's samples. Reads outside the picture are folded back onto the
// nearest sample of the same parity, so a reflected sample always has the
// colour that the interpolation expects there.
template <typename T>
struct Mosaic {
    const uint8_t* data;
    int64_t width;
    int64_t height;

    uint32_t at(int64_t x, int64_t y) const { return load<T>(data, static_cast<size_t>(x + width * y)); }

    static int64_t fold(int64_t v, int64_t size) {
        if (v < 0) {
            return v & 1;
        }
        if (v >= size) {
            return size - 2 + ((v - size) & 1);
        }
        return v;
    }

    uint32_t bayer_get(int64_t x, int64_t y) const { return at(fold(x, width), fold(y, height)); }
};

using detail::ColumnTaps;

// The three mosaic rows around the row being filled, folded at the top and
// bottom as columns are at the sides.
struct RowTaps {
    const uint8_t* above;
    const uint8_t* row;
    const uint8_t* below;
};

// Two doubles in one register (SSE2 on x86-64, NEON on the Jetson). Lane
// operations round exactly like their scalar forms, so evaluating two
// formulas side by side changes no result.
using f64x2 = double __attribute__((vector_size(16)));

// Four lanes of 32 bits, the width every target has: four pixels go through
// each instruction of the colour pipeline below.
using f32x4 = float __attribute__((vector_size(16)));
using i32x4 = int32_t __attribute__((vector_size(16)));
using u16x8 = uint16_t __attribute__((vector_size(16)));
using u64x2 = uint64_t __attribute__((vector_size(16)));

inline f32x4 to_float(i32x4 v) { return __builtin_convertvector(v, f32x4); }
inline i32x4 truncated(f32x4 v) { return __builtin_convertvector(v, i32x4); }

// Four u16 values widened to 32-bit lanes. One 8-byte load: assembling the
// vector from a wider one would make the processor wait for the store.
inline i32x4 widen4(const uint16_t* values) {
    uint64_t bits;
    memcpy(&bits, values, sizeof(bits));
    const u16x8 words = reinterpret_cast<u16x8>(u64x2{bits, 0});
    return reinterpret_cast<i32x4>(__builtin_shufflevector(words, u16x8{}, 0, 8, 1, 9, 2, 10, 3, 11));
}

enum class Site { Red, GreenInRedRow, GreenInBlueRow, Blue };

}  // namespace

namespace detail {

// Interpolated values on the 16-bit intermediate scale: trunc(value x 65535 /
// (2^depth - 1)). Samples and means of two samples, most of the values of a
// picture, are looked up; the tables hold the very same quotients. Samples
// above what the bit depth allows (damaged data) saturate instead of
// wrapping.
struct SampleTables {
    double max_sample;
    const uint16_t* of_sample;           // by sample value
    const uint16_t* of_mean;             // by the sum of the two samples
    const double* difference_squares;    // ((a - b) / 255)² by a - b, negative included

    uint16_t normalise(double value) const {
        const double scaled = value * 65535.0 / max_sample;
        if (scaled >= 65535.0) {
            return 65535;
        }
        return static_cast<uint16_t>(scaled);
    }
    void normalise(double first, double second, uint16_t& first_out, uint16_t& second_out) const {
        const f64x2 scaled = f64x2{first, second} * 65535.0 / max_sample;
        first_out = scaled[0] >= 65535.0 ? 65535 : static_cast<uint16_t>(scaled[0]);
        second_out = scaled[1] >= 65535.0 ? 65535 : static_cast<uint16_t>(scaled[1]);
    }
    uint16_t sample(uint32_t value) const { return of_sample[value]; }
    uint16_t mean(uint32_t a, uint32_t b) const { return of_mean[a + b]; }
    double square(int32_t difference) const { return difference_squares[difference]; }
};

}  // namespace detail

namespace {

using detail::SampleTables;

// The intermediate values of one row, one array per channel.
struct RowValues {
    uint16_t* red;
    uint16_t* green;
    uint16_t* blue;
};

// The two missing values of a red or blue pixel, each by its own rule:
//   from the four orthogonal neighbours (`plus`): dh = (right - left) / 255,
//     dv = (up - down) / 255, w = dh² / (dv² + dh²), value
//     ((left + right)(1 - w) + w (up + down)) / 2, or the mean of all four
//     when total is 0: the pair whose two values differ less dominates, so
//     edges are followed instead of blurred;
//   from the four diagonal neighbours (`cross`): dm = (TL - BR) / 255,
//     da = (BL - TR) / 255, w = da² / (dm² + da²), value
//     ((BL + TR)(1 - w) + w (TL + BR)) / 2, or TL when total is 0 (TL then
//     equals BR and stands for that diagonal).
// This is the double-precision form as written; the row kernels below take
// it for the columns at the picture's sides. The squares come from a table of
// the very same quotients, and a total is 0 exactly when both of its
// differences are.
template <typename T>
inline void interpolate4_plus_x(const RowTaps& rows, const ColumnTaps& at, const SampleTables& t, double& plus,
                                double& cross) {
    const int32_t up = load<T>(rows.above, at.centre);
    const int32_t right = load<T>(rows.row, at.right);
    const int32_t down = load<T>(rows.below, at.centre);
    const int32_t left = load<T>(rows.row, at.left);
    const int32_t tl = load<T>(rows.above, at.left);
    const int32_t tr = load<T>(rows.above, at.right);
    const int32_t bl = load<T>(rows.below, at.left);
    const int32_t br = load<T>(rows.below, at.right);
    const int32_t dh = right - left;
    const int32_t dv = up - down;
    const int32_t dm = tl - br;
    const int32_t da = bl - tr;
    const bool plus_flat = (dh | dv) == 0;
    const bool cross_flat = (dm | da) == 0;
    const f64x2 weight = {t.square(dh), t.square(da)};
    const f64x2 total = weight + f64x2{t.square(dv), t.square(dm)};
    // A zero total takes the fallback below; dividing by 1 instead keeps the
    // unused lane finite.
    const f64x2 divisor = {plus_flat ? 1.0 : total[0], cross_flat ? 1.0 : total[1]};
    const f64x2 w = weight / divisor;
    const f64x2 a = {static_cast<double>(left + right), static_cast<double>(bl + tr)};
    const f64x2 b = {static_cast<double>(up + down), static_cast<double>(tl + br)};
    const f64x2 mixed = (a * (1.0 - w) + w * b) / 2.0;
    plus = plus_flat ? static_cast<double>(up + right + down + left) / 4.0 : mixed[0];
    cross = cross_flat ? static_cast<double>(tl) : mixed[1];
}

// One column of one row by the rules above, with its neighbours given
// (folded where they fall outside the picture). Writes column x of `out`.
template <typename T>
void exact_column(const RowTaps& rows, const ColumnTaps& at, Site site, const SampleTables& t, const RowValues& out,
                  size_t x) {
    const uint16_t sample = t.sample(load<T>(rows.row, at.centre));
    switch (site) {
        case Site::Red:
        case Site::Blue: {
            double plus;
            double cross;
            interpolate4_plus_x<T>(rows, at, t, plus, cross);
            if (site == Site::Red) {
                out.red[x] = sample;
                t.normalise(plus, cross, out.green[x], out.blue[x]);
            } else {
                t.normalise(cross, plus, out.red[x], out.green[x]);
                out.blue[x] = sample;
            }
            break;
        }
        case Site::GreenInRedRow:
        case Site::GreenInBlueRow: {
            // The missing values of a green site are means of two samples.
            const uint16_t across = t.mean(load<T>(rows.row, at.left), load<T>(rows.row, at.right));
            const uint16_t along = t.mean(load<T>(rows.above, at.centre), load<T>(rows.below, at.centre));
            out.red[x] = site == Site::GreenInRedRow ? across : along;
            out.green[x] = sample;
            out.blue[x] = site == Site::GreenInRedRow ? along : across;
            break;
        }
    }
}

// The mosaic's own samples of the 2 x 2 cell whose top-left sample is red.
template <typename T>
void bayer_raw_to_rgb(const Mosaic<T>& m, Site site, int64_t x, int64_t y, double rgb[3]) {
    switch (site) {
        case Site::Red:
            rgb[0] = m.bayer_get(x, y);
            rgb[1] = m.bayer_get(x + 1, y);
            rgb[2] = m.bayer_get(x + 1, y + 1);
            break;
        case Site::GreenInRedRow:
            rgb[0] = m.bayer_get(x - 1, y);
            rgb[1] = m.bayer_get(x, y);
            rgb[2] = m.bayer_get(x, y + 1);
            break;
        case Site::GreenInBlueRow:
            rgb[0] = m.bayer_get(x, y - 1);
            rgb[1] = m.bayer_get(x, y);
            rgb[2] = m.bayer_get(x + 1, y);
            break;
        case Site::Blue:
            rgb[0] = m.bayer_get(x - 1, y - 1);
            rgb[1] = m.bayer_get(x - 1, y);
            rgb[2] = m.bayer_get(x, y);
            break;
    }
}

inline uint8_t saturate_byte(double value) {
    if (!(value > 0.0)) {
        return 0;
    }
    if (value >= 255.0) {
        return 255;
    }
    return static_cast<uint8_t>(value);
}

// ---------------------------------------------------------------------------
// The row kernels. A row of the mosaic alternates two sites, so in pairs of
// columns (an even and an odd one) every even column is one site and every
// odd column the other: the rules run over same-site lanes without a branch
// or a lookup through a column table. Samples, sums and means are exact
// integers; the quotient of the edge-directed rule goes through single
// precision, four or more lanes per instruction. Against the double-precision
// rules its 16-bit value may be one less or one more, where the quotient lies
// within a few units of its last place of a whole number.

// v x 65535 / (2 max_sample), the quotient's last step.
struct QuotientScale {
    float scale;
};

// The row kernels on 128-bit registers, which every target has.
namespace lanes128 {
#include "bayer2rgb_kernel.inc"
}  // namespace lanes128

#if defined(__x86_64__)
// The same on 256-bit registers, for the processors that have them (512-bit
// ones gain nothing more here: the kernels then wait on memory).
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif
namespace lanes256 {
#include "bayer2rgb_kernel.inc"
}  // namespace lanes256
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

bool has_256_bit_lanes() {
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}
#endif

// Pairs [k_begin, k_end) of a row, at least four, by the widest kernel that
// the processor runs and the run fills.
template <typename T, unsigned INTERPOLATED, bool RED_ROW>
void demosaic_pair_run(const RowTaps& rows, size_t k_begin, size_t k_end, bool byte_samples,
                       QuotientScale quotient, const SampleTables& t, const RowValues& out) {
    if constexpr (sizeof(T) == 1) {
        if (byte_samples) {
            const size_t pairs = k_end - k_begin;
#if defined(__x86_64__)
            if (pairs >= 16 && has_256_bit_lanes()) {
                lanes256::byte_pair_groups<16, INTERPOLATED, RED_ROW>(rows, k_begin, k_end, quotient, out);
                return;
            }
#endif
            if (pairs >= 8) {
                lanes128::byte_pair_groups<8, INTERPOLATED, RED_ROW>(rows, k_begin, k_end, quotient, out);
                return;
            }
        }
    }
#if defined(__x86_64__)
    if (k_end - k_begin >= 8 && has_256_bit_lanes()) {
        lanes256::pair_groups<8, T, INTERPOLATED, RED_ROW>(rows, k_begin, k_end, t, quotient, out);
        return;
    }
#endif
    lanes128::pair_groups<4, T, INTERPOLATED, RED_ROW>(rows, k_begin, k_end, t, quotient, out);
}

// Where the demosaicing of one row happens: a mosaic row and its phase.
struct RowJob {
    RowTaps rows;
    size_t width;
    bool red_row;
    uint32_t red_column;
};

// Columns [x_begin, x_end) of one row into `out`, indexed by column. The
// kernels take the pairs whose neighbours all lie inside the picture; the
// columns at the sides, whose neighbours fold, take the double-precision
// rules one by one. Columns just outside the range may be written too.
template <typename T>
void demosaic_row(const RowJob& job, size_t x_begin, size_t x_end, const SampleTables& t, QuotientScale quotient,
                  bool byte_samples, const RowValues& out) {
    const size_t width = job.width;
    const unsigned interpolated = job.red_row ? job.red_column : 1 - job.red_column;
    // Pair k reads pairs k - 1 and k + 1, so the kernels stay within pairs
    // [1, (width - 2) / 2).
    const size_t pair_limit = width >= 4 ? (width - 2) / 2 : 0;
    const size_t k_begin = std::max<size_t>(1, x_begin / 2);
    const size_t k_end = std::min(pair_limit, (x_end + 1) / 2);
    size_t kernel_begin = x_end;
    size_t kernel_end = x_end;
    if (k_end >= k_begin + 4) {
        if (interpolated == 0) {
            job.red_row ? demosaic_pair_run<T, 0, true>(job.rows, k_begin, k_end, byte_samples, quotient, t, out)
                        : demosaic_pair_run<T, 0, false>(job.rows, k_begin, k_end, byte_samples, quotient, t, out);
        } else {
            job.red_row ? demosaic_pair_run<T, 1, true>(job.rows, k_begin, k_end, byte_samples, quotient, t, out)
                        : demosaic_pair_run<T, 1, false>(job.rows, k_begin, k_end, byte_samples, quotient, t, out);
        }
        kernel_begin = 2 * k_begin;
        kernel_end = 2 * k_end;
    }
    const int64_t w = static_cast<int64_t>(width);
    for (size_t x = x_begin; x < x_end; ++x) {
        if (x >= kernel_begin && x < kernel_end) {
            x = kernel_end - 1;
            continue;
        }
        const int64_t column = static_cast<int64_t>(x);
        const ColumnTaps at{0, static_cast<uint32_t>(Mosaic<T>::fold(column - 1, w)), static_cast<uint32_t>(x),
                            static_cast<uint32_t>(Mosaic<T>::fold(column + 1, w))};
        const bool red_column = (x & 1) == job.red_column;
        const Site site = job.red_row ? (red_column ? Site::Red : Site::GreenInRedRow)
                                      : (red_column ? Site::GreenInBlueRow : Site::Blue);
        exact_column<T>(job.rows, at, site, t, out, x);
    }
}

}  // namespace

namespace detail {

// The colour pipeline on rows of intermediate values: black point, highlight
// clip (from above only), matrix, curve.
struct Pipeline {
    // Diagonal matrix: the whole pipeline by channel (channels that share
    // their settings share a table); null otherwise.
    const uint8_t* channel_bytes[3];
    // Otherwise, per input channel: black point and clip limit; the matrix by
    // output row; v / 65535 by intermediate value v; the curve's bytes.
    double black[3];
    double limit[3];
    double matrix[3][3];
    const double* unit_values;
    const uint8_t* curve_bytes;
    // The same in single precision (see Bayer2RGBConverter::_single), in
    // intermediate values and curve steps.
    bool single;
    float single_limit[3];
    float single_matrix[3][3];
    float single_constant[3];
    const uint8_t* single_bytes;  // by curve step, from -single_offset
    int32_t single_offset;

    // The curve entries of two values, as Curve::index reads them, with the
    // step count known at compile time. Lane-wise selects clamp without
    // branches, which dark and saturated areas would otherwise mispredict.
    static void curve_index(f64x2 x, uint32_t& first, uint32_t& second) {
        constexpr double steps = Bayer2RGBConverter::CURVE_STEPS;
        const f64x2 zero = {0.0, 0.0};
        const f64x2 last = {steps, steps};
        f64x2 scaled = x * steps;
        scaled = scaled > zero ? scaled : zero;
        scaled = scaled < last ? scaled : last;
        first = static_cast<uint32_t>(static_cast<int32_t>(scaled[0]));
        second = static_cast<uint32_t>(static_cast<int32_t>(scaled[1]));
    }

    // Black point and clip of one channel of two pixels.
    [[gnu::always_inline]] f64x2 clipped(uint16_t first, uint16_t second, size_t c) const {
        const f64x2 v = f64x2{unit_values[first], unit_values[second]} - black[c];
        const f64x2 lim = {limit[c], limit[c]};
        return lim < v ? lim : v;
    }

    // Pixel n of `out` from column columns[n] of the rows, resampling and
    // colouring in one pass where the pipeline allows it; false (nothing
    // written) in double precision.
    bool gathered(const uint16_t* red, const uint16_t* green, const uint16_t* blue, const uint32_t* columns,
                  size_t count, uint8_t* out) const {
        if (channel_bytes[0] == nullptr) {
            if (!single) {
                return false;
            }
            const size_t done = single_precision<true>(red, green, blue, columns, count, out);
            for (size_t n = done; n < count; ++n) {
                const uint32_t x = columns[n];
                (*this)(red + x, green + x, blue + x, 1, out + 3 * n);
            }
            return true;
        }
        const uint8_t* const red_bytes = channel_bytes[0];
        const uint8_t* const green_bytes = channel_bytes[1];
        const uint8_t* const blue_bytes = channel_bytes[2];
        for (size_t n = 0; n < count; ++n) {
            const uint32_t x = columns[n];
            out[3 * n] = red_bytes[red[x]];
            out[3 * n + 1] = green_bytes[green[x]];
            out[3 * n + 2] = blue_bytes[blue[x]];
        }
        return true;
    }

    void operator()(const uint16_t* red, const uint16_t* green, const uint16_t* blue, size_t count,
                    uint8_t* out) const {
        if (channel_bytes[0] != nullptr) {
            const uint8_t* const red_bytes = channel_bytes[0];
            const uint8_t* const green_bytes = channel_bytes[1];
            const uint8_t* const blue_bytes = channel_bytes[2];
            // Four values of a channel come in one load and are taken
            // apart in registers: the lookups keep the load ports busy
            // enough without a load for every value as well.
            size_t j = 0;
            for (; j + 4 <= count; j += 4) {
                uint64_t r, g, b;
                memcpy(&r, red + j, sizeof(r));
                memcpy(&g, green + j, sizeof(g));
                memcpy(&b, blue + j, sizeof(b));
                uint8_t* px = out + 3 * j;
                for (int n = 0; n < 4; ++n) {
                    px[3 * n] = red_bytes[r & 0xffff];
                    px[3 * n + 1] = green_bytes[g & 0xffff];
                    px[3 * n + 2] = blue_bytes[b & 0xffff];
                    r >>= 16;
                    g >>= 16;
                    b >>= 16;
                }
            }
            for (; j < count; ++j) {
                out[3 * j] = red_bytes[red[j]];
                out[3 * j + 1] = green_bytes[green[j]];
                out[3 * j + 2] = blue_bytes[blue[j]];
            }
            return;
        }
        size_t j = 0;
        if (single) {
            j = single_precision<false>(red, green, blue, nullptr, count, out);
        }
        // Two pixels side by side, each lane (m0 r + m1 g) + m2 b as
        // written; an odd last pixel is paired with itself.
        for (; j < count; j += 2) {
            const size_t next = j + 1 < count ? 1 : 0;
            const f64x2 r = clipped(red[j], red[j + next], 0);
            const f64x2 g = clipped(green[j], green[j + next], 1);
            const f64x2 b = clipped(blue[j], blue[j + next], 2);
            uint32_t index[3][2];
            for (size_t c = 0; c < 3; ++c) {
                const f64x2 o = matrix[c][0] * r + matrix[c][1] * g + matrix[c][2] * b;
                curve_index(o, index[c][0], index[c][1]);
            }
            for (size_t k = 0; k <= next; ++k) {
                uint8_t* px = out + 3 * (j + k);
                px[0] = curve_bytes[index[0][k]];
                px[1] = curve_bytes[index[1][k]];
                px[2] = curve_bytes[index[2][k]];
            }
        }
    }

    // Four pixels at a time in single precision, pixel n from column
    // columns[n] of the rows, or from column n without `columns`; returns how
    // many pixels it did, all but fewer than four at the end. A curve entry
    // may be the neighbour of the double-precision one where the result lies
    // within a few units of its last place of a step. Runs of pixels go
    // through two passes, the arithmetic into curve steps and then the
    // lookups, so that neither waits for the other lane by lane.
    template <bool GATHER>
    size_t single_precision(const uint16_t* red, const uint16_t* green, const uint16_t* blue, const uint32_t* columns,
                            size_t count, uint8_t* out) const {
        constexpr size_t kRun = 256;
        // Locals, not members: the output bytes could alias the members for
        // all the compiler knows, which would reload them after every store.
        const uint16_t* const channels[3] = {red, green, blue};
        const i32x4 offset = i32x4{} + single_offset;
        const uint8_t* const bytes = single_bytes;
        f32x4 limit_of[3];
        f32x4 factor[3][3];
        f32x4 constant[3];
        for (size_t k = 0; k < 3; ++k) {
            limit_of[k] = f32x4{} + single_limit[k];
            constant[k] = f32x4{} + single_constant[k];
            for (size_t c = 0; c < 3; ++c) {
                factor[c][k] = f32x4{} + single_matrix[c][k];
            }
        }
        int32_t steps[3][kRun];
        const size_t whole = count & ~size_t{3};
        for (size_t begin = 0; begin < whole; begin += kRun) {
            const size_t end = std::min(whole, begin + kRun);
            for (size_t j = begin; j < end; j += 4) {
                f32x4 clip[3];
                for (size_t k = 0; k < 3; ++k) {
                    i32x4 v;
                    if constexpr (GATHER) {
                        const uint16_t* channel = channels[k];
                        v = i32x4{channel[columns[j]], channel[columns[j + 1]], channel[columns[j + 2]],
                                  channel[columns[j + 3]]};
                    } else {
                        v = widen4(channels[k] + j);
                    }
                    const f32x4 value = to_float(v);
                    clip[k] = value < limit_of[k] ? value : limit_of[k];
                }
                // Truncation towards zero sends (-1, 0) to step 0 as the
                // clamp of the double-precision rules does.
                for (size_t c = 0; c < 3; ++c) {
                    const f32x4 s =
                        factor[c][0] * clip[0] + factor[c][1] * clip[1] + factor[c][2] * clip[2] + constant[c];
                    const i32x4 step = truncated(s) + offset;
                    memcpy(&steps[c][j - begin], &step, sizeof(step));
                }
            }
            for (size_t j = begin; j < end; ++j) {
                uint8_t* px = out + 3 * j;
                px[0] = bytes[steps[0][j - begin]];
                px[1] = bytes[steps[1][j - begin]];
                px[2] = bytes[steps[2][j - begin]];
            }
        }
        return whole;
    }
};

// Where converted rows go: straight into an image, or through a band of a
// few rows handed to a row sink whenever it is full.
class RowOutput {
public:
    RowOutput(uint8_t* image, size_t row_bytes) : _data(image), _row_bytes(row_bytes) {}
    RowOutput(std::vector<uint8_t>& band, size_t row_bytes, size_t band_rows, const Bayer2RGBConverter::RowSink& sink)
        : _row_bytes(row_bytes), _band_rows(band_rows), _sink(&sink), _band(&band) {}

    // Sizes the band, once the width is known.
    void start(size_t row_bytes) {
        _row_bytes = row_bytes;
        if (_sink != nullptr) {
            _band->resize(_row_bytes * _band_rows);
            _data = _band->data();
        }
    }
    uint8_t* row(size_t i) const { return _data + (i - _first) * _row_bytes; }
    // The row before row i, still in place even when its band has been
    // handed on.
    const uint8_t* previous(size_t i) const {
        return i > _first ? row(i - 1) : _data + (_band_rows - 1) * _row_bytes;
    }
    void done(size_t i) {
        if (_sink != nullptr && i + 1 - _first == _band_rows) {
            flush(i + 1);
        }
    }
    void finish(size_t rows) {
        if (_sink != nullptr && rows > _first) {
            flush(rows);
        }
    }

private:
    void flush(size_t end) {
        (*_sink)(_data, static_cast<uint32_t>(_first), static_cast<uint32_t>(end - _first));
        _first = end;
    }

    uint8_t* _data = nullptr;
    size_t _row_bytes;
    size_t _first = 0;
    size_t _band_rows = 0;
    const Bayer2RGBConverter::RowSink* _sink = nullptr;
    std::vector<uint8_t>* _band = nullptr;
};

}  // namespace detail

namespace {

using detail::Pipeline;
using detail::RowOutput;

// Rows handed to a row sink at a time: a multiple of the 16 rows of a JPEG
// encoder's block row, and few enough to stay in the cache.
constexpr size_t kBandRows = 16;

double number_of(const json& value) {
    if (!value.is_number()) {
        throw json::type_error::create(302, std::string("type must be number, but is ") + value.type_name(), &value);
    }
    return value.get<double>();
}

// The first N numbers of an array; every element must be a number.
template <size_t N>
std::array<double, N> numbers_of(const json& value, const char* key) {
    if (!value.is_array()) {
        throw json::type_error::create(302, std::string("type must be array, but is ") + value.type_name(), &value);
    }
    if (value.size() < N) {
        throw json::type_error::create(
            302, std::string(key) + " must hold " + std::to_string(N) + " numbers, but holds " +
                     std::to_string(value.size()),
            &value);
    }
    std::array<double, N> out{};
    size_t i = 0;
    for (const json& element : value) {
        const double number = number_of(element);
        if (i < N) {
            out[i++] = number;
        }
    }
    return out;
}

// A sample coordinate of the resampled picture. Coordinates far outside the
// picture (a zoom close to 0) are refused before they reach an integer.
int64_t sample_coordinate(double value) {
    const double limit = 4611686018427387904.0;  // 2^62
    const double t = std::trunc(value);
    if (!(t > -limit && t < limit)) {
        throw std::invalid_argument("zoom out of range");
    }
    return static_cast<int64_t>(t);
}

}  // namespace

Bayer2RGBConverter::Bayer2RGBConverter() { set_gamma(2.4, 0.055); }

void Bayer2RGBConverter::init(const Image& in) {
    if (in.format == "rggb") {
        _red_column = 0;
        _red_row = 0;
    } else if (in.format == "grbg") {
        _red_column = 1;
        _red_row = 0;
    } else if (in.format == "gbrg") {
        _red_column = 0;
        _red_row = 1;
    } else if (in.format == "bggr") {
        _red_column = 1;
        _red_row = 1;
    } else {
        throw std::runtime_error("unsupported pixel format: " + in.format);
    }
}

void Bayer2RGBConverter::set_gamma(double gamma, double delta) {
    Curve<double> curve;
    curve._curve_steps = CURVE_STEPS;
    curve.table.resize(CURVE_STEPS + 1);
    const double steps = CURVE_STEPS;
    if (gamma < 1.01) {
        for (unsigned i = 0; i <= CURVE_STEPS; ++i) {
            curve.table[i] = std::clamp(i / steps, 0.0, 1.0);
        }
        gamma = 1.0;
        delta = 0.0;
    } else {
        // A power curve with a linear toe; both pieces meet with equal value
        // and slope at the threshold.
        const double threshold = std::pow(gamma * delta / ((1.0 + delta) * (gamma - 1.0)), gamma);
        const double slope = std::pow(1.0 + delta, gamma) * std::pow(gamma - 1.0, gamma - 1.0) /
                             (std::pow(delta, gamma - 1.0) * std::pow(gamma, gamma));
        curve.table[0] = 0.0;
        for (unsigned i = 1; i <= CURVE_STEPS; ++i) {
            const double x = i / steps;
            double f;
            if (x <= 0.0) {
                f = 0.0;
            } else if (x >= 1.0) {
                f = 1.0;
            } else if (x < threshold) {
                f = slope * x;
            } else {
                f = (1.0 + delta) * std::pow(x, 1.0 / gamma) - delta;
            }
            curve.table[i] = f;
        }
    }
    _gamma_curve = std::move(curve);
    _gamma = gamma;
    _delta = delta;
    _tables_stale = true;
}

void Bayer2RGBConverter::set_color_transform(const Eigen::Matrix3d& transform) {
    const Eigen::Matrix3d inverse = transform.inverse();
    if (!transform.allFinite() || transform.determinant() == 0.0 || !inverse.allFinite()) {
        throw std::runtime_error("colour transform has no inverse");
    }
    // The camera colour that the matrix maps to white; clipping each channel
    // at its share of it keeps saturated highlights white instead of tinted.
    const Eigen::Vector3d white = inverse * Eigen::Vector3d::Ones();
    const double largest = white.maxCoeff();
    if (!(largest > 0.0)) {
        throw std::runtime_error("colour transform maps white to no camera colour");
    }
    _color_transform = transform;
    for (int c = 0; c < 3; ++c) {
        _clip_limits[static_cast<size_t>(c)] = white(c) / largest;
    }
    _tables_stale = true;
}

void Bayer2RGBConverter::set_profile(const std::string& text) {
    const json profile = json::parse(text, nullptr, true, false);
    if (!profile.is_object()) {
        return;
    }
    if (profile.contains("gamma") && profile.contains("delta")) {
        set_gamma(number_of(profile.at("gamma")), number_of(profile.at("delta")));
    }
    if (profile.contains("color_transform")) {
        const std::array<double, 9> c = numbers_of<9>(profile.at("color_transform"), "color_transform");
        set_color_transform(Eigen::Map<const Eigen::Matrix3d>(c.data()));
    }
    if (profile.contains("black_point")) {
        _black_point = numbers_of<3>(profile.at("black_point"), "black_point");
        _tables_stale = true;
    }
    if (profile.contains("ca_red")) {
        _ca_red = number_of(profile.at("ca_red"));
    }
    if (profile.contains("ca_blue")) {
        _ca_blue = number_of(profile.at("ca_blue"));
    }
}

std::string Bayer2RGBConverter::get_profile() const {
    json profile = json::object();
    profile["black_point"] = {_black_point[0], _black_point[1], _black_point[2]};
    profile["ca_blue"] = _ca_blue;
    profile["ca_red"] = _ca_red;
    json matrix = json::array();
    for (int i = 0; i < 9; ++i) {
        matrix.push_back(_color_transform(i % 3, i / 3));
    }
    profile["color_transform"] = std::move(matrix);
    profile["delta"] = _delta;
    profile["gamma"] = _gamma;
    return profile.dump(4);
}

void Bayer2RGBConverter::rebuild_tables() {
    _tables_stale = false;
    for (size_t i = 0; i < _curve_bytes.size(); ++i) {
        _curve_bytes[i] = saturate_byte(255.0 * _gamma_curve.table[i]);
    }
    const Eigen::Matrix3d& m = _color_transform;
    _diagonal = m(0, 1) == 0.0 && m(0, 2) == 0.0 && m(1, 0) == 0.0 && m(1, 2) == 0.0 && m(2, 0) == 0.0 &&
                m(2, 1) == 0.0;
    _channel_bytes.clear();
    if (!_diagonal && _unit_values.empty()) {
        _unit_values.resize(kChannelValues);
        for (size_t v = 0; v < kChannelValues; ++v) {
            _unit_values[v] = static_cast<double>(v) / 65535.0;
        }
    }
    if (_diagonal) {
        // With a diagonal matrix an output channel depends on its own
        // intermediate value only; the off-diagonal products add nothing but
        // a zero, so the table gives the same bytes as the full pipeline.
        // Channels with the same scale, black point and clip limit (all
        // three without a profile) have the very same table, and share one:
        // less to compute, and less to keep in the cache.
        for (size_t c = 0; c < 3; ++c) {
            const auto diagonal = [&](size_t k) { return m(static_cast<int>(k), static_cast<int>(k)); };
            const double scale = diagonal(c);
            size_t same = 0;
            while (same < c && !(diagonal(same) == scale && _black_point[same] == _black_point[c] &&
                                 _clip_limits[same] == _clip_limits[c])) {
                ++same;
            }
            if (same < c) {
                _channel_table[c] = _channel_table[same];
                continue;
            }
            _channel_table[c] = _channel_bytes.size();
            _channel_bytes.resize(_channel_table[c] + kChannelValues);
            uint8_t* const table = _channel_bytes.data() + _channel_table[c];
            for (size_t v = 0; v < kChannelValues; ++v) {
                const double value = std::min(static_cast<double>(v) / 65535.0 - _black_point[c], _clip_limits[c]);
                table[v] = curve_byte(scale * value);
            }
        }
    }

    // A full matrix in single precision, folded once here. With v the
    // intermediate value, min(v / 65535 - black, limit) is
    // (min(v, 65535 (limit + black)) - 65535 black) / 65535, so a channel's
    // curve step is sum_k F_k min(v_k, L_k) + C with F_k = m_k steps / 65535
    // and C = -sum_k F_k 65535 black_k. The curve's bytes are extended on
    // both sides by the steps that a result can reach beyond [0,
    // CURVE_STEPS], so that no lane needs a clamp. Profiles whose results
    // could reach too far stay in double precision.
    constexpr double kFarthest = 131072.0;
    _single = !_diagonal;
    double reach = 0.0;
    for (int c = 0; c < 3 && _single; ++c) {
        const auto k = static_cast<size_t>(c);
        _single_limit[k] = static_cast<float>(65535.0 * (_clip_limits[k] + _black_point[k]));
        double row = 0.0;
        double constant = 0.0;
        for (int i = 0; i < 3; ++i) {
            const auto n = static_cast<size_t>(i);
            const double factor = m(c, i) * CURVE_STEPS / 65535.0;
            const double size = 1.0 + std::abs(_black_point[n]) + std::abs(_clip_limits[n]);
            row += std::abs(m(c, i)) * size * CURVE_STEPS;
            constant -= factor * 65535.0 * _black_point[n];
            _single_matrix[3 * k + n] = static_cast<float>(factor);
        }
        _single_constant[k] = static_cast<float>(constant);
        reach = std::max(reach, row);
        _single = _single && row < kFarthest;
    }
    _single_bytes.clear();
    if (_single) {
        _single_offset = static_cast<int32_t>(reach) + 2;
        _single_bytes.resize(2 * static_cast<size_t>(_single_offset) + CURVE_STEPS + 1);
        for (size_t i = 0; i < _single_bytes.size(); ++i) {
            const int64_t step = static_cast<int64_t>(i) - _single_offset;
            _single_bytes[i] = _curve_bytes[static_cast<size_t>(std::clamp<int64_t>(step, 0, CURVE_STEPS))];
        }
    }
}

void Bayer2RGBConverter::prepare_sample_tables(uint8_t bit_depth, size_t sample_values) {
    if (_normalised_depth == bit_depth && _of_sample.size() == sample_values) {
        return;
    }
    const SampleTables t{std::ldexp(1.0, bit_depth) - 1.0, nullptr, nullptr, nullptr};
    _of_sample.resize(sample_values);
    for (size_t v = 0; v < sample_values; ++v) {
        _of_sample[v] = t.normalise(static_cast<double>(v));
    }
    // The mean of two samples is their sum halved, exact in double.
    _of_mean.resize(2 * sample_values - 1);
    for (size_t sum = 0; sum < _of_mean.size(); ++sum) {
        _of_mean[sum] = t.normalise(static_cast<double>(sum) / 2.0);
    }
    // Indexed by the signed difference from the middle entry: a branch on
    // the sign would be mispredicted half of the time.
    _difference_squares.resize(2 * sample_values - 1);
    for (size_t i = 0; i < _difference_squares.size(); ++i) {
        const double q = (static_cast<double>(i) - static_cast<double>(sample_values - 1)) / 255.0;
        _difference_squares[i] = q * q;
    }
    _normalised_depth = bit_depth;
}

detail::SampleTables Bayer2RGBConverter::sample_tables(const Image& in) {
    const size_t sample_values = in.header.bit_depth > 8 ? 65536 : 256;
    prepare_sample_tables(in.header.bit_depth, sample_values);
    return SampleTables{std::ldexp(1.0, in.header.bit_depth) - 1.0, _of_sample.data(), _of_mean.data(),
                        _difference_squares.data() + (sample_values - 1)};
}

detail::Pipeline Bayer2RGBConverter::pipeline() {
    if (_tables_stale) {
        rebuild_tables();
    }
    const Eigen::Matrix3d& m = _color_transform;
    Pipeline p{};
    for (size_t c = 0; c < 3; ++c) {
        p.channel_bytes[c] = _diagonal ? _channel_bytes.data() + _channel_table[c] : nullptr;
    }
    p.unit_values = _unit_values.data();
    p.curve_bytes = _curve_bytes.data();
    p.single = _single;
    p.single_bytes = _single_bytes.data();
    p.single_offset = _single_offset;
    for (size_t c = 0; c < 3; ++c) {
        p.black[c] = _black_point[c];
        p.limit[c] = _clip_limits[c];
        p.single_limit[c] = _single_limit[c];
        p.single_constant[c] = _single_constant[c];
        for (size_t k = 0; k < 3; ++k) {
            p.matrix[c][k] = m(static_cast<int>(c), static_cast<int>(k));
            p.single_matrix[c][k] = _single_matrix[3 * c + k];
        }
    }
    return p;
}

void Bayer2RGBConverter::check_input(const Image& in, const Image& out) const {
    if (&in == &out) {
        throw std::invalid_argument("demosaicing needs an output image apart from its input");
    }
    check_input(in);
}

void Bayer2RGBConverter::check_input(const Image& in) const {
    const uint8_t depth = in.header.bit_depth;
    if (depth < 1 || depth > 16) {
        throw std::runtime_error("unsupported bit depth: " + std::to_string(depth));
    }
    const uint64_t width = in.header.width;
    const uint64_t height = in.header.height;
    if (width < 2 || height < 2) {
        throw std::runtime_error("image of " + std::to_string(width) + "x" + std::to_string(height) +
                                 " pixels is too small to demosaic");
    }
    const uint64_t needed = width * height * (depth > 8 ? 2 : 1);
    if (in.data == nullptr || in.header.data_size < needed) {
        throw std::runtime_error("image data of " + std::to_string(in.data == nullptr ? 0 : in.header.data_size) +
                                 " bytes is shorter than its geometry needs (" + std::to_string(needed) + ")");
    }
}

void Bayer2RGBConverter::check_size(uint64_t width, uint64_t height, double zoom) {
    if (width == 0 || height == 0) {
        throw std::invalid_argument("demosaicing needs an output size above 0x0");
    }
    if (!(zoom > 0.0) || !std::isfinite(zoom)) {
        throw std::invalid_argument("zoom must be above 0");
    }
    const uint64_t limit = std::numeric_limits<uint32_t>::max();
    if (width > limit || height > limit || width * 3 > limit / height) {
        throw std::length_error("output of " + std::to_string(width) + "x" + std::to_string(height) +
                                " pixels is too large");
    }
}

namespace {

// The last step of the row kernels' quotient: 65535 / (2 max_sample).
QuotientScale quotient_scale(double max_sample) { return {static_cast<float>(65535.0 / (2.0 * max_sample))}; }

template <typename T>
RowJob row_job(const Image& in, int64_t y, uint32_t red_row, uint32_t red_column) {
    const int64_t height = in.header.height;
    const size_t row_bytes = size_t{in.header.width} * sizeof(T);
    const auto at = [&](int64_t v) { return in.data + static_cast<size_t>(Mosaic<T>::fold(v, height)) * row_bytes; };
    return {{at(y - 1), at(y), at(y + 1)},
            in.header.width,
            static_cast<uint32_t>(Mosaic<T>::fold(y, height) & 1) == red_row,
            red_column};
}

}  // namespace

template <typename T>
void Bayer2RGBConverter::debayer_planes(const Image& in, uint16_t* planes) {
    const size_t width = in.header.width;
    const size_t height = in.header.height;
    const SampleTables t = sample_tables(in);
    const QuotientScale quotient = quotient_scale(t.max_sample);
    const bool byte_samples = sizeof(T) == 1 && in.header.bit_depth == 8;
    const size_t plane = width * height;
    for (size_t y = 0; y < height; ++y) {
        uint16_t* red = planes + y * width;
        const RowValues row{red, red + plane, red + 2 * plane};
        demosaic_row<T>(row_job<T>(in, static_cast<int64_t>(y), _red_row, _red_column), 0, width, t, quotient,
                        byte_samples, row);
    }
}

template <typename T>
void Bayer2RGBConverter::debayer_raw(const Image& in, RowOutput& output) {
    const Mosaic<T> m{in.data, in.header.width, in.header.height};
    output.start(3 * size_t{in.header.width});
    for (int64_t y = 0; y < m.height; ++y) {
        uint8_t* px = output.row(static_cast<size_t>(y));
        const bool red_row = static_cast<uint32_t>(y & 1) == _red_row;
        for (int64_t x = 0; x < m.width; ++x) {
            const bool red_column = static_cast<uint32_t>(x & 1) == _red_column;
            const Site site = red_row ? (red_column ? Site::Red : Site::GreenInRedRow)
                                      : (red_column ? Site::GreenInBlueRow : Site::Blue);
            double rgb[3];
            bayer_raw_to_rgb(m, site, x, y, rgb);
            // The sample divided by 8, shown up to 255.
            for (double value : rgb) {
                *px++ = static_cast<uint8_t>(std::min(std::trunc(value * 0.125), 255.0));
            }
        }
        output.done(static_cast<size_t>(y));
    }
    output.finish(in.header.height);
}

void Bayer2RGBConverter::sample_positions(const Image& in, uint64_t width, uint64_t height, double zoom) {
    const double in_width = in.header.width;
    const double in_height = in.header.height;
    const double sx = static_cast<double>(width) / in_width * zoom;
    const double sy = static_cast<double>(height) / in_height * zoom;
    const double offset = 0.5 - 0.5 / zoom;
    _columns.resize(width);
    _rows.resize(height);
    for (uint64_t j = 0; j < width; ++j) {
        _columns[j] = sample_coordinate(static_cast<double>(j) / sx + in_width * offset);
    }
    for (uint64_t i = 0; i < height; ++i) {
        _rows[i] = sample_coordinate(static_cast<double>(i) / sy + in_height * offset);
    }
}

// Resamples to the positions that sample_positions set.
template <typename T>
void Bayer2RGBConverter::debayer_scaled(const Image& in, RowOutput& output) {
    const uint64_t width = _columns.size();
    const uint64_t height = _rows.size();
    const int64_t w = in.header.width;
    const SampleTables t = sample_tables(in);
    const QuotientScale quotient = quotient_scale(t.max_sample);
    const bool byte_samples = sizeof(T) == 1 && in.header.bit_depth == 8;

    // Output columns never go left as j grows, so those inside the picture
    // are one run [inside_begin, inside_end) and the input columns they take
    // one span [x_begin, x_end), demosaiced once per row. The few columns
    // beyond the sides (a zoom below 1) take the rules one by one.
    const auto inside_begin =
        static_cast<size_t>(std::lower_bound(_columns.begin(), _columns.end(), int64_t{0}) - _columns.begin());
    const auto inside_end =
        static_cast<size_t>(std::lower_bound(_columns.begin(), _columns.end(), w) - _columns.begin());
    const bool identity = width == static_cast<uint64_t>(w) && _columns.front() == 0 && _columns.back() == w - 1;
    _gather.clear();
    _outside_taps.clear();
    for (size_t j = 0; j < width; ++j) {
        const int64_t x = _columns[j];
        if (j >= inside_begin && j < inside_end) {
            _gather.push_back(static_cast<uint32_t>(x));
        } else {
            _outside_taps.push_back({static_cast<uint32_t>(j), static_cast<uint32_t>(Mosaic<T>::fold(x - 1, w)),
                                     static_cast<uint32_t>(Mosaic<T>::fold(x, w)),
                                     static_cast<uint32_t>(Mosaic<T>::fold(x + 1, w))});
        }
    }
    const size_t x_begin = inside_begin < inside_end ? static_cast<size_t>(_columns[inside_begin]) : 0;
    const size_t x_end = inside_begin < inside_end ? static_cast<size_t>(_columns[inside_end - 1]) + 1 : 0;

    _row_values.resize(3 * static_cast<size_t>(w));
    const RowValues row{_row_values.data(), _row_values.data() + w, _row_values.data() + 2 * w};
    // An identity mapping needs no resampled row; its buffer stays empty and
    // no pointer is made past its (null) start.
    _output_values.resize(identity ? 0 : 3 * width);
    const RowValues resampled = identity ? RowValues{nullptr, nullptr, nullptr}
                                         : RowValues{_output_values.data(), _output_values.data() + width,
                                                     _output_values.data() + 2 * width};
    const Pipeline colour = pipeline();
    const size_t row_bytes = 3 * width;
    output.start(row_bytes);
    for (size_t i = 0; i < height; ++i) {
        uint8_t* out = output.row(i);
        if (i > 0 && _rows[i] == _rows[i - 1]) {
            // An enlarged picture repeats rows; a row's bytes depend on its
            // input row alone.
            memcpy(out, output.previous(i), row_bytes);
            output.done(i);
            continue;
        }
        const RowJob job = row_job<T>(in, _rows[i], _red_row, _red_column);
        if (x_begin < x_end) {
            demosaic_row<T>(job, x_begin, x_end, t, quotient, byte_samples, row);
        }
        if (identity) {
            colour(row.red, row.green, row.blue, width, out);
            output.done(i);
            continue;
        }
        for (const ColumnTaps& at : _outside_taps) {
            const bool red_column = (at.centre & 1) == _red_column;
            const Site site = job.red_row ? (red_column ? Site::Red : Site::GreenInRedRow)
                                          : (red_column ? Site::GreenInBlueRow : Site::Blue);
            exact_column<T>(job.rows, at, site, t, resampled, at.output);
        }
        if (colour.gathered(row.red, row.green, row.blue, _gather.data(), _gather.size(), out + 3 * inside_begin)) {
            for (const ColumnTaps& at : _outside_taps) {
                const size_t j = at.output;
                colour(resampled.red + j, resampled.green + j, resampled.blue + j, 1, out + 3 * j);
            }
        } else {
            for (size_t n = 0; n < _gather.size(); ++n) {
                const size_t x = _gather[n];
                resampled.red[inside_begin + n] = row.red[x];
                resampled.green[inside_begin + n] = row.green[x];
                resampled.blue[inside_begin + n] = row.blue[x];
            }
            colour(resampled.red, resampled.green, resampled.blue, width, out);
        }
        output.done(i);
    }
    output.finish(height);
}

void Bayer2RGBConverter::correct_aberration(const uint16_t* planes, uint32_t width, uint32_t height,
                                            RowOutput& output) {
    // Lateral chromatic aberration: red and blue are magnified about the
    // centre by 1 + ca_red / R and 1 - ca_blue / R, R being the distance to
    // the corner. The sample position of a channel depends on x alone for the
    // column and on y alone for the row, so both are tabulated.
    const int64_t cx = width / 2;
    const int64_t cy = height / 2;
    const double radius = std::sqrt(static_cast<double>(cx * cx + cy * cy));
    const double kr = _ca_red / radius;
    const double kb = -_ca_blue / radius;
    auto shifted = [](double k, int64_t d, int64_t v, int64_t last) -> size_t {
        const double p = std::round(k * static_cast<double>(d) + static_cast<double>(v));
        if (!(p > 0.0)) {
            return 0;
        }
        if (p >= static_cast<double>(last)) {
            return static_cast<size_t>(last);
        }
        return static_cast<size_t>(p);
    };
    std::vector<size_t> red_x(width);
    std::vector<size_t> blue_x(width);
    for (int64_t x = 0; x < width; ++x) {
        red_x[static_cast<size_t>(x)] = shifted(kr, x - cx, x, width - 1);
        blue_x[static_cast<size_t>(x)] = shifted(kb, x - cx, x, width - 1);
    }
    const Pipeline colour = pipeline();
    const size_t plane = size_t{width} * height;
    const uint16_t* red = planes;
    const uint16_t* green = red + plane;
    const uint16_t* blue = green + plane;
    _row_values.resize(2 * size_t{width});
    output.start(3 * size_t{width});
    for (int64_t y = 0; y < height; ++y) {
        const uint16_t* red_row = red + shifted(kr, y - cy, y, height - 1) * width;
        const uint16_t* blue_row = blue + shifted(kb, y - cy, y, height - 1) * width;
        const size_t row = static_cast<size_t>(y) * width;
        uint16_t* shifted_red = _row_values.data();
        uint16_t* shifted_blue = shifted_red + width;
        for (size_t x = 0; x < width; ++x) {
            shifted_red[x] = red_row[red_x[x]];
            shifted_blue[x] = blue_row[blue_x[x]];
        }
        colour(shifted_red, green + row, shifted_blue, width, output.row(static_cast<size_t>(y)));
        output.done(static_cast<size_t>(y));
    }
    output.finish(height);
}

void Bayer2RGBConverter::convert_rows(const Image& in, RowOutput& output) {
    const bool wide = in.header.bit_depth > 8;
    const uint32_t width = in.header.width;
    const uint32_t height = in.header.height;
    if (_raw_mode) {
        wide ? debayer_raw<uint16_t>(in, output) : debayer_raw<uint8_t>(in, output);
        return;
    }
    if (_ca_red == 0.0 && _ca_blue == 0.0) {
        // Without aberration every channel is taken at the pixel itself,
        // which is the resampling path at the input's own size; it needs no
        // full-size 16-bit intermediate.
        sample_positions(in, width, height, 1.0);
        wide ? debayer_scaled<uint16_t>(in, output) : debayer_scaled<uint8_t>(in, output);
        return;
    }
    const std::unique_ptr<uint16_t[]> planes = std::make_unique_for_overwrite<uint16_t[]>(3 * size_t{width} * height);
    wide ? debayer_planes<uint16_t>(in, planes.get()) : debayer_planes<uint8_t>(in, planes.get());
    correct_aberration(planes.get(), width, height, output);
}

void Bayer2RGBConverter::convert(const Image& in, Image& out) {
    init(in);
    check_input(in, out);
    out.prepare_rgb(in.header.width, in.header.height, 8, false);
    RowOutput output(out.data, 3 * size_t{in.header.width});
    convert_rows(in, output);
}

void Bayer2RGBConverter::convert(const Image& in, const RowSink& sink) {
    init(in);
    check_input(in);
    Image::check_rgb_size(in.header.width, in.header.height, 8);
    RowOutput output(_band, 3 * size_t{in.header.width}, kBandRows, sink);
    convert_rows(in, output);
}

void Bayer2RGBConverter::convert_fast(const Image& in, Image& out, uint64_t width, uint64_t height, double zoom) {
    init(in);
    check_input(in, out);
    check_size(width, height, zoom);
    sample_positions(in, width, height, zoom);
    out.prepare_rgb(width, height, 8, false);
    RowOutput output(out.data, 3 * width);
    in.header.bit_depth > 8 ? debayer_scaled<uint16_t>(in, output) : debayer_scaled<uint8_t>(in, output);
}

void Bayer2RGBConverter::convert_fast(const Image& in, uint64_t width, uint64_t height, double zoom,
                                      const RowSink& sink) {
    init(in);
    check_input(in);
    check_size(width, height, zoom);
    sample_positions(in, width, height, zoom);
    RowOutput output(_band, 3 * width, kBandRows, sink);
    in.header.bit_depth > 8 ? debayer_scaled<uint16_t>(in, output) : debayer_scaled<uint8_t>(in, output);
}

}  // namespace orvanta::image
