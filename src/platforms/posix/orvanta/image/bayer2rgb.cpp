#include "orvanta/image/bayer2rgb.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>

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

enum class Site { Red, GreenInRedRow, GreenInBlueRow, Blue };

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
// The squares come from a table of the very same quotients, and a total is 0
// exactly when both of its differences are.
template <typename T>
[[gnu::always_inline]] inline void interpolate4_plus_x(const RowTaps& rows, const ColumnTaps& at,
                                                       const SampleTables& t, double& plus, double& cross) {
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

// The green sites, whose missing values are means of two samples.
template <Site S, typename T>
[[gnu::always_inline]] inline void bayer_to_rgb(const RowTaps& rows, const ColumnTaps& at, const SampleTables& t,
                                                uint16_t rgb[3]) {
    static_assert(S == Site::GreenInRedRow || S == Site::GreenInBlueRow);
    const uint16_t sample = t.sample(load<T>(rows.row, at.centre));
    const uint16_t across = t.mean(load<T>(rows.row, at.left), load<T>(rows.row, at.right));
    const uint16_t along = t.mean(load<T>(rows.above, at.centre), load<T>(rows.below, at.centre));
    rgb[0] = S == Site::GreenInRedRow ? across : along;
    rgb[1] = sample;
    rgb[2] = S == Site::GreenInRedRow ? along : across;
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

// The intermediate values of one output row, one array per channel.
struct RowValues {
    uint16_t* red;
    uint16_t* green;
    uint16_t* blue;
};

// Runs one mosaic site over a run of output columns of one output row. The
// columns are grouped by parity beforehand and their neighbours folded, so
// the site is fixed for the whole run and the loop has no branch on colour
// or border.
template <Site S, typename T>
inline void run_green_site(const RowTaps& rows, const ColumnTaps* columns, size_t count, const SampleTables& tables,
                           const RowValues& values) {
    for (size_t k = 0; k < count; ++k) {
        uint16_t rgb[3];
        bayer_to_rgb<S, T>(rows, columns[k], tables, rgb);
        const uint32_t j = columns[k].output;
        values.red[j] = rgb[0];
        values.green[j] = rgb[1];
        values.blue[j] = rgb[2];
    }
}

// The same for the red or the blue site. Interpolating and normalising in
// separate passes over a chunk splits one long chain of two divisions into
// two short loops, whose iterations the processor overlaps.
template <Site S, typename T>
inline void run_interpolated_site(const RowTaps& rows, const ColumnTaps* columns, size_t count,
                                  const SampleTables& tables, const RowValues& values) {
    static_assert(S == Site::Red || S == Site::Blue);
    constexpr size_t kChunk = 64;
    f64x2 interpolated[kChunk];  // plus, cross
    for (size_t begin = 0; begin < count; begin += kChunk) {
        const size_t end = std::min(count, begin + kChunk);
        for (size_t k = begin; k < end; ++k) {
            double plus;
            double cross;
            interpolate4_plus_x<T>(rows, columns[k], tables, plus, cross);
            interpolated[k - begin] = f64x2{plus, cross};
        }
        for (size_t k = begin; k < end; ++k) {
            const uint32_t j = columns[k].output;
            const uint16_t sample = tables.sample(load<T>(rows.row, columns[k].centre));
            const f64x2 v = interpolated[k - begin];
            if constexpr (S == Site::Red) {
                values.red[j] = sample;
                tables.normalise(v[0], v[1], values.green[j], values.blue[j]);
            } else {
                tables.normalise(v[1], v[0], values.red[j], values.green[j]);
                values.blue[j] = sample;
            }
        }
    }
}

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
    rebuild_tables();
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
    rebuild_tables();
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
        rebuild_tables();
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
        _channel_bytes.resize(3 * kChannelValues);
        for (size_t c = 0; c < 3; ++c) {
            const double scale = m(static_cast<int>(c), static_cast<int>(c));
            for (size_t v = 0; v < kChannelValues; ++v) {
                const double value = std::min(static_cast<double>(v) / 65535.0 - _black_point[c], _clip_limits[c]);
                _channel_bytes[c * kChannelValues + v] = curve_byte(scale * value);
            }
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

namespace detail {

// The colour pipeline on rows of intermediate values: black point, highlight
// clip (from above only), matrix, curve.
struct Pipeline {
    const uint8_t* channel_bytes;  // diagonal matrix: the whole pipeline per channel
    // Otherwise, per input channel: black point and clip limit; the matrix by
    // output row; v / 65535 by intermediate value v; the curve's bytes.
    double black[3];
    double limit[3];
    double matrix[3][3];
    const double* unit_values;
    const uint8_t* curve_bytes;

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

    void operator()(const uint16_t* red, const uint16_t* green, const uint16_t* blue, size_t count,
                    uint8_t* out) const {
        if (channel_bytes != nullptr) {
            for (size_t j = 0; j < count; ++j) {
                out[3 * j] = channel_bytes[red[j]];
                out[3 * j + 1] = channel_bytes[kChannelValues + green[j]];
                out[3 * j + 2] = channel_bytes[2 * kChannelValues + blue[j]];
            }
            return;
        }
        // Two pixels side by side, each lane (m0 r + m1 g) + m2 b as
        // written; an odd last pixel is paired with itself.
        for (size_t j = 0; j < count; j += 2) {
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
};

}  // namespace detail

namespace {

using detail::Pipeline;

// Keeps the 16-bit intermediate as three planes, red, green and blue, each
// width x height, so that the aberration step reads every channel from rows
// of its own. Rows are demosaiced straight into the planes.
struct PlaneSink {
    uint16_t* planes;
    size_t width;
    size_t height;

    RowValues row(size_t i) const {
        uint16_t* red = planes + i * width;
        return {red, red + height * width, red + 2 * height * width};
    }
    void operator()(size_t, const RowValues&) const {}
};

// Runs the colour pipeline on every row as it is demosaiced, so the video
// path needs no intermediate image.
struct OutputSink {
    uint8_t* data;
    size_t width;
    Pipeline pipeline;
    RowValues scratch;  // one row

    RowValues row(size_t) const { return scratch; }
    void operator()(size_t i, const RowValues& values) const {
        pipeline(values.red, values.green, values.blue, width, data + i * width * 3);
    }
};

}  // namespace

detail::Pipeline Bayer2RGBConverter::pipeline() const {
    const Eigen::Matrix3d& m = _color_transform;
    Pipeline p{_diagonal ? _channel_bytes.data() : nullptr, {}, {}, {}, _unit_values.data(), _curve_bytes.data()};
    for (size_t c = 0; c < 3; ++c) {
        p.black[c] = _black_point[c];
        p.limit[c] = _clip_limits[c];
        for (size_t k = 0; k < 3; ++k) {
            p.matrix[c][k] = m(static_cast<int>(c), static_cast<int>(k));
        }
    }
    return p;
}

void Bayer2RGBConverter::check_input(const Image& in, const Image& out) const {
    if (&in == &out) {
        throw std::invalid_argument("demosaicing needs an output image apart from its input");
    }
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

template <typename T, typename Sink>
void Bayer2RGBConverter::demosaic(const Image& in, Sink& sink) {
    const Mosaic<T> m{in.data, in.header.width, in.header.height};
    prepare_sample_tables(in.header.bit_depth, size_t{std::numeric_limits<T>::max()} + 1);
    const SampleTables tables{std::ldexp(1.0, in.header.bit_depth) - 1.0, _of_sample.data(), _of_mean.data(),
                              _difference_squares.data() + std::numeric_limits<T>::max()};
    // The output columns on red-column parity first, then the others, each
    // with its folded neighbours.
    _column_taps.clear();
    for (uint32_t parity : {_red_column, 1 - _red_column}) {
        for (size_t j = 0; j < _columns.size(); ++j) {
            const int64_t x = _columns[j];
            if (static_cast<uint32_t>(x & 1) == parity) {
                _column_taps.push_back({static_cast<uint32_t>(j), static_cast<uint32_t>(m.fold(x - 1, m.width)),
                                        static_cast<uint32_t>(m.fold(x, m.width)),
                                        static_cast<uint32_t>(m.fold(x + 1, m.width))});
            }
        }
    }
    const ColumnTaps* red_columns = _column_taps.data();
    const size_t red_count = static_cast<size_t>(
        std::count_if(_columns.begin(), _columns.end(), [&](int64_t x) { return static_cast<uint32_t>(x & 1) == _red_column; }));
    const ColumnTaps* other_columns = red_columns + red_count;
    const size_t other_count = _column_taps.size() - red_count;
    const size_t row_bytes = static_cast<size_t>(m.width) * sizeof(T);
    for (size_t i = 0; i < _rows.size(); ++i) {
        const RowValues values = sink.row(i);
        const int64_t y = _rows[i];
        const RowTaps rows{m.data + static_cast<size_t>(m.fold(y - 1, m.height)) * row_bytes,
                           m.data + static_cast<size_t>(m.fold(y, m.height)) * row_bytes,
                           m.data + static_cast<size_t>(m.fold(y + 1, m.height)) * row_bytes};
        if (static_cast<uint32_t>(y & 1) == _red_row) {
            run_interpolated_site<Site::Red, T>(rows, red_columns, red_count, tables, values);
            run_green_site<Site::GreenInRedRow, T>(rows, other_columns, other_count, tables, values);
        } else {
            run_green_site<Site::GreenInBlueRow, T>(rows, red_columns, red_count, tables, values);
            run_interpolated_site<Site::Blue, T>(rows, other_columns, other_count, tables, values);
        }
        sink(i, values);
    }
}

template <typename T>
void Bayer2RGBConverter::debayer(const Image& in, uint16_t* planes) {
    const uint32_t width = in.header.width;
    const uint32_t height = in.header.height;
    _columns.resize(width);
    _rows.resize(height);
    for (uint32_t x = 0; x < width; ++x) {
        _columns[x] = x;
    }
    for (uint32_t y = 0; y < height; ++y) {
        _rows[y] = y;
    }
    PlaneSink sink{planes, width, height};
    demosaic<T>(in, sink);
}

template <typename T>
void Bayer2RGBConverter::debayer_raw(const Image& in, Image& out) {
    const Mosaic<T> m{in.data, in.header.width, in.header.height};
    size_t at = 0;
    for (int64_t y = 0; y < m.height; ++y) {
        const bool red_row = static_cast<uint32_t>(y & 1) == _red_row;
        for (int64_t x = 0; x < m.width; ++x) {
            const bool red_column = static_cast<uint32_t>(x & 1) == _red_column;
            const Site site = red_row ? (red_column ? Site::Red : Site::GreenInRedRow)
                                      : (red_column ? Site::GreenInBlueRow : Site::Blue);
            double rgb[3];
            bayer_raw_to_rgb(m, site, x, y, rgb);
            // The sample divided by 8, shown up to 255.
            for (double value : rgb) {
                out.data[at++] = static_cast<uint8_t>(std::min(std::trunc(value * 0.125), 255.0));
            }
        }
    }
}

template <typename T>
void Bayer2RGBConverter::debayer_scaled(const Image& in, Image& out, uint64_t width, uint64_t height, double zoom) {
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
    out.prepare_rgb(width, height, 8);
    _row_values.resize(3 * width);
    OutputSink sink{out.data, width, pipeline(),
                    {_row_values.data(), _row_values.data() + width, _row_values.data() + 2 * width}};
    demosaic<T>(in, sink);
}

void Bayer2RGBConverter::convert(const Image& in, Image& out) {
    init(in);
    check_input(in, out);
    const bool wide = in.header.bit_depth > 8;
    const uint32_t width = in.header.width;
    const uint32_t height = in.header.height;
    if (_raw_mode) {
        out.prepare_rgb(width, height, 8);
        wide ? debayer_raw<uint16_t>(in, out) : debayer_raw<uint8_t>(in, out);
        return;
    }
    if (_ca_red == 0.0 && _ca_blue == 0.0) {
        // Without aberration every channel is taken at the pixel itself,
        // which is the resampling path at the input's own size; it needs no
        // full-size 16-bit intermediate.
        wide ? debayer_scaled<uint16_t>(in, out, width, height, 1.0)
             : debayer_scaled<uint8_t>(in, out, width, height, 1.0);
        return;
    }
    const std::unique_ptr<uint16_t[]> planes = std::make_unique_for_overwrite<uint16_t[]>(3 * size_t{width} * height);
    wide ? debayer<uint16_t>(in, planes.get()) : debayer<uint8_t>(in, planes.get());
    out.prepare_rgb(width, height, 8);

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
    const uint16_t* red = planes.get();
    const uint16_t* green = red + plane;
    const uint16_t* blue = green + plane;
    _row_values.resize(2 * size_t{width});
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
        colour(shifted_red, green + row, shifted_blue, width, out.data + 3 * row);
    }
}

void Bayer2RGBConverter::convert_fast(const Image& in, Image& out, uint64_t width, uint64_t height, double zoom) {
    init(in);
    check_input(in, out);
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
    if (in.header.bit_depth > 8) {
        debayer_scaled<uint16_t>(in, out, width, height, zoom);
    } else {
        debayer_scaled<uint8_t>(in, out, width, height, zoom);
    }
}

}  // namespace orvanta::image
