#pragma once

#include <array>
#include <cassert>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "orvanta/image/image.h"

namespace orvanta::image {

namespace detail {
struct Pipeline;
struct SampleTables;
class RowOutput;

// Where the samples around one output column lie in the mosaic: its own
// column and the two beside it, folded at the borders, and the output column
// that it fills.
struct ColumnTaps {
    uint32_t output;
    uint32_t left;
    uint32_t centre;
    uint32_t right;
};
}  // namespace detail

// A transfer curve over [0, 1] tabulated in `_curve_steps` steps; inputs
// outside the range map to the first or last entry.
template <typename T>
class Curve {
public:
    // The table entry that `transform` reads for x.
    size_t index(double x) const {
        assert(_curve_steps > 0);
        const double steps = _curve_steps;
        // Clamped before the conversion, written so that NaN lands on entry 0
        // and nothing outside the range reaches the integer conversion.
        double scaled = x * steps;
        scaled = scaled > 0.0 ? scaled : 0.0;
        scaled = scaled < steps ? scaled : steps;
        return static_cast<size_t>(static_cast<int64_t>(scaled));
    }

    T transform(double x) const { return table[index(x)]; }

    unsigned _curve_steps = 0;
    std::vector<T> table;  // _curve_steps + 1 entries, entry i at x = i / _curve_steps
};

// Turns a Bayer mosaic ("rggb", "grbg", "gbrg", "bggr"; 8-bit or 16-bit
// samples) into an 8-bit "RGB" image: edge-directed interpolation, black
// point, highlight clipping, a 3 x 3 colour matrix and a tabulated gamma
// curve. One thread at a time; settings must not change during a conversion.
class Bayer2RGBConverter {
public:
    static constexpr unsigned CURVE_STEPS = 10000;

    Bayer2RGBConverter();

    // Sets the mosaic phase from the image's format name; throws
    // std::runtime_error for any other format.
    void init(const Image& in);

    void set_raw_mode(bool raw) { _raw_mode = raw; }

    // Rebuilds the gamma curve; a gamma below 1.01 gives the identity (stored
    // as gamma 1, delta 0).
    void set_gamma(double gamma, double delta);

    // Stores the matrix and derives the clip limits from the camera colour
    // that it maps to white. A matrix without inverse, or one whose inverse
    // maps white to no positive camera colour, is refused with
    // std::runtime_error and the previous matrix stays.
    void set_color_transform(const Eigen::Matrix3d& transform);

    // Applies a camera correction profile (JSON object, every key optional).
    // Invalid JSON throws the parser's error and a value of the wrong type
    // (including arrays shorter than a matrix or a black point) its type
    // error; keys applied before the failing one stay applied.
    void set_profile(const std::string& text);

    // The current settings as profile text that set_profile reads back.
    std::string get_profile() const;

    // Full resolution with chromatic-aberration correction; in raw mode the
    // mosaic's own samples without interpolation. Throws std::runtime_error
    // (output untouched) for a format that is not a mosaic, a bit depth
    // outside 1..16, an image under 2 x 2 or pixels shorter than the geometry.
    void convert(const Image& in, Image& out);

    // Resampled to width x height from a centred window of 1/zoom of the
    // input; no chromatic-aberration correction, raw mode not consulted.
    // Throws as convert does, and for a zero size or a zoom that is not
    // positive. Runs once per video frame: allocates nothing once the output
    // and the converter have seen a frame of the same size.
    void convert_fast(const Image& in, Image& out, uint64_t width, uint64_t height, double zoom);

    using RowSink = image::RowSink;

    // The same conversions handing the output to `sink` band by band instead
    // of keeping a whole picture: the same bytes, a few rows of memory. Input
    // errors are thrown before the first band.
    void convert(const Image& in, const RowSink& sink);
    void convert_fast(const Image& in, uint64_t width, uint64_t height, double zoom, const RowSink& sink);

    uint32_t red_column() const { return _red_column; }
    uint32_t red_row() const { return _red_row; }
    const Eigen::Matrix3d& color_transform() const { return _color_transform; }
    const std::array<double, 3>& clip_limits() const { return _clip_limits; }
    const std::array<double, 3>& black_point() const { return _black_point; }
    double ca_red() const { return _ca_red; }
    double ca_blue() const { return _ca_blue; }
    const Curve<double>& gamma_curve() const { return _gamma_curve; }
    double gamma() const { return _gamma; }
    double delta() const { return _delta; }

private:
    void check_input(const Image& in, const Image& out) const;
    void check_input(const Image& in) const;
    static void check_size(uint64_t width, uint64_t height, double zoom);
    void rebuild_tables();
    void prepare_sample_tables(uint8_t bit_depth, size_t sample_values);
    detail::SampleTables sample_tables(const Image& in);
    // The colour pipeline, its tables rebuilt first when a setting changed
    // since the last conversion.
    detail::Pipeline pipeline();
    uint8_t curve_byte(double value) const { return _curve_bytes[_gamma_curve.index(value)]; }

    void convert_rows(const Image& in, detail::RowOutput& output);
    void sample_positions(const Image& in, uint64_t width, uint64_t height, double zoom);
    template <typename T>
    void debayer_planes(const Image& in, uint16_t* planes);  // three planes of the input's size
    template <typename T>
    void debayer_raw(const Image& in, detail::RowOutput& output);
    template <typename T>
    void debayer_scaled(const Image& in, detail::RowOutput& output);
    void correct_aberration(const uint16_t* planes, uint32_t width, uint32_t height, detail::RowOutput& output);

    uint32_t _red_column = 0;
    uint32_t _red_row = 0;
    Eigen::Matrix3d _color_transform = Eigen::Matrix3d::Identity();
    std::array<double, 3> _clip_limits{1.0, 1.0, 1.0};
    std::array<double, 3> _black_point{0.0, 0.0, 0.0};
    double _ca_red = 0.0;
    double _ca_blue = 0.0;
    Curve<double> _gamma_curve;
    double _gamma = 2.4;
    double _delta = 0.055;
    bool _raw_mode = false;

    // Derived from the settings above before the first conversion after
    // they change (a profile changes several of them; the tables are built
    // once), so that the per-pixel work is table lookups and single-precision
    // arithmetic: the output byte of every curve entry and, while the matrix
    // is diagonal, the output byte of every 16-bit intermediate value of each
    // channel.
    bool _tables_stale = true;
    std::array<uint8_t, CURVE_STEPS + 1> _curve_bytes{};
    bool _diagonal = true;
    std::vector<uint8_t> _channel_bytes;     // 65536 for each distinct channel
    std::array<size_t, 3> _channel_table{};  // where each channel's start

    // A full matrix in single precision, on intermediate values: each
    // channel's clip limit, the matrix and a constant for the black point,
    // in curve steps, and the curve's bytes by step, extended to the steps
    // beyond both ends that results can reach. A curve entry may then be the
    // neighbour of the double-precision one, and an output byte one count
    // off. Off for a profile whose results reach too far.
    bool _single = false;
    std::array<float, 3> _single_limit{};
    std::array<float, 9> _single_matrix{};
    std::array<float, 3> _single_constant{};
    std::vector<uint8_t> _single_bytes;
    int32_t _single_offset = 0;

    // The 16-bit intermediate value of every sample and of every mean of two
    // samples, for the bit depth of the last input, and the squared gradient
    // term ((a - b) / 255)² of every difference of two samples.
    uint8_t _normalised_depth = 0;
    std::vector<uint16_t> _of_sample;
    std::vector<uint16_t> _of_mean;
    std::vector<double> _difference_squares;

    // v / 65535 for every intermediate value v, the first step of the colour
    // pipeline in double precision; built with the first matrix that is not
    // diagonal.
    std::vector<double> _unit_values;

    // Scratch kept between calls so that the video path does not allocate
    // per frame.
    std::vector<int64_t> _columns;
    std::vector<int64_t> _rows;
    std::vector<uint32_t> _gather;                   // input column of every output column inside the picture
    std::vector<detail::ColumnTaps> _outside_taps;   // output columns beyond the picture's sides
    std::vector<uint16_t> _row_values;               // one demosaiced input row, red, green and blue apart
    std::vector<uint16_t> _output_values;            // the same resampled to one output row
    std::vector<uint8_t> _band;                      // rows on their way to a row sink
};

}  // namespace orvanta::image
