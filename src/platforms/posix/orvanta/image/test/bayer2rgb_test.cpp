#include "orvanta/image/bayer2rgb.h"
#include "orvanta/image/test/bayer_reference.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace orvanta::image {
namespace {

using test::Reference;

// A mosaic image from its samples, row by row.
Image mosaic(const std::string& format, uint32_t width, uint32_t height, uint8_t depth,
             const std::vector<uint32_t>& samples) {
    Image img;
    img.set_format(format);
    img.header.width = width;
    img.header.height = height;
    img.header.bit_depth = depth;
    const uint32_t size = width * height * (depth > 8 ? 2 : 1);
    img.allocate(size);
    for (size_t i = 0; i < samples.size() && i < size_t{width} * height; ++i) {
        if (depth > 8) {
            const uint16_t s = static_cast<uint16_t>(samples[i]);
            memcpy(img.data + 2 * i, &s, 2);
        } else {
            img.data[i] = static_cast<uint8_t>(samples[i]);
        }
    }
    return img;
}

// The colour of the mosaic at (x, y) for a format: 'r', 'g' or 'b'.
char colour_at(const std::string& format, uint32_t x, uint32_t y) { return format[(y % 2) * 2 + x % 2]; }

// A mosaic whose red, green and blue samples are each one value.
Image planes(const std::string& format, uint32_t width, uint32_t height, uint8_t depth, uint32_t r, uint32_t g,
             uint32_t b) {
    std::vector<uint32_t> s;
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            const char c = colour_at(format, x, y);
            s.push_back(c == 'r' ? r : c == 'g' ? g : b);
        }
    }
    return mosaic(format, width, height, depth, s);
}

const uint8_t* pixel(const Image& img, uint32_t x, uint32_t y) { return img.data + 3 * (y * img.header.width + x); }

// Output byte of an interpolated sample value with the linear curve of
// set_gamma(1, 0): normalised to 16 bits, to the curve's 10000 steps, to 255.
int linear_byte(double value, double max_sample) {
    const double v16 = std::trunc(value * 65535.0 / max_sample);
    const double index = std::trunc(v16 / 65535.0 * 10000.0);
    return static_cast<int>(255.0 * (index / 10000.0));
}

struct PlaneCase {
    const char* format;
    uint8_t depth;
    uint32_t r, g, b;
    int want_r, want_g, want_b;
};

// With one value per colour plane, every missing value is interpolated from
// equal neighbours, so every pixel (border included) shows the three plane
// values; a wrong phase swaps or mixes them.
TEST(Bayer2RGB, UniformPlanesInEveryPhaseAndDepth) {
    const PlaneCase cases[] = {
        {"rggb", 8, 255, 128, 0, 255, 187, 0},
        {"grbg", 8, 255, 128, 0, 255, 187, 0},
        {"gbrg", 8, 0, 255, 128, 0, 255, 187},
        {"bggr", 8, 128, 0, 255, 187, 0, 255},
        {"rggb", 16, 65535, 32896, 0, 255, 187, 0},
        {"grbg", 16, 0, 65535, 32896, 0, 255, 187},
        {"gbrg", 16, 32896, 0, 65535, 187, 0, 255},
        {"bggr", 16, 65535, 0, 32896, 255, 0, 187},
        // A uniform grey stays grey: 128 is intermediate 32896, curve
        // entry 5019, byte 187.
        {"rggb", 8, 128, 128, 128, 187, 187, 187},
        {"bggr", 8, 255, 255, 255, 255, 255, 255},
        {"grbg", 8, 0, 0, 0, 0, 0, 0},
        {"gbrg", 12, 4095, 4095, 4095, 255, 255, 255},
    };
    for (const PlaneCase& c : cases) {
        for (const auto& [w, h] : {std::pair<uint32_t, uint32_t>{4, 4}, {5, 3}, {2, 2}}) {
            SCOPED_TRACE(std::string(c.format) + " depth " + std::to_string(c.depth) + " " + std::to_string(w) + "x" +
                         std::to_string(h));
            const Image in = planes(c.format, w, h, c.depth, c.r, c.g, c.b);
            Bayer2RGBConverter conv;
            Image out;
            conv.convert(in, out);
            ASSERT_EQ(out.format, "RGB");
            ASSERT_EQ(out.header.bit_depth, 8);
            ASSERT_EQ(out.header.data_size, w * h * 3);
            for (uint32_t y = 0; y < h; ++y) {
                for (uint32_t x = 0; x < w; ++x) {
                    const uint8_t* p = pixel(out, x, y);
                    ASSERT_EQ(p[0], c.want_r) << x << "," << y;
                    ASSERT_EQ(p[1], c.want_g) << x << "," << y;
                    ASSERT_EQ(p[2], c.want_b) << x << "," << y;
                }
            }
        }
    }
}

struct InterpolationCase {
    const char* format;
    uint8_t depth;
    // The orthogonal neighbours of a red pixel (greens) and its diagonal
    // neighbours (blues), in sample units.
    uint32_t up, right, down, left;
    uint32_t tl, tr, bl, br;
    double want_green, want_blue;  // hand-computed interpolations
};

// Interpolation at a red pixel away from the border; the units are scaled by
// 257 for 16-bit samples so both depths give the same picture.
//   equal pairs, total 0: the mean of all four, (10+30+10+30)/4 = 20;
//   diagonals TL=BR and TR=BL, total 0: TL itself (100), not the mean 60;
//   up=down: w = 1, the vertical pair alone, 80;
//   TL=0 BR=100 BL=0 TR=50: w = 50²/(100²+50²) = 0.2,
//     ((0+50) 0.8 + 0.2 (0+100)) / 2 = 30.
TEST(Bayer2RGB, EdgeDirectedInterpolationInEveryPhase) {
    const InterpolationCase cases[] = {
        {"rggb", 8, 10, 30, 10, 30, 100, 20, 20, 100, 20, 100},
        {"grbg", 8, 80, 60, 80, 0, 0, 50, 0, 100, 80, 30},
        {"gbrg", 8, 10, 30, 10, 30, 0, 50, 0, 100, 20, 30},
        {"bggr", 8, 80, 60, 80, 0, 100, 20, 20, 100, 80, 100},
        {"rggb", 16, 80, 60, 80, 0, 0, 50, 0, 100, 80, 30},
        {"grbg", 16, 10, 30, 10, 30, 100, 20, 20, 100, 20, 100},
        {"gbrg", 16, 80, 60, 80, 0, 100, 20, 20, 100, 80, 100},
        {"bggr", 16, 10, 30, 10, 30, 0, 50, 0, 100, 20, 30},
    };
    for (const InterpolationCase& c : cases) {
        SCOPED_TRACE(std::string(c.format) + " depth " + std::to_string(c.depth));
        const uint32_t unit = c.depth > 8 ? 257 : 1;
        const double max_sample = c.depth > 8 ? 65535.0 : 255.0;
        // The red pixel of the second cell of a 4 x 4 mosaic (1 or 2 in each
        // direction), so that all its neighbours are inside.
        const uint32_t rx = c.format[0] == 'r' || c.format[2] == 'r' ? 2 : 1;
        const uint32_t ry = c.format[0] == 'r' || c.format[1] == 'r' ? 2 : 1;
        std::vector<uint32_t> s(16, 0);
        auto set = [&](uint32_t x, uint32_t y, uint32_t v) { s[y * 4 + x] = v * unit; };
        set(rx, ry - 1, c.up);
        set(rx + 1, ry, c.right);
        set(rx, ry + 1, c.down);
        set(rx - 1, ry, c.left);
        set(rx - 1, ry - 1, c.tl);
        set(rx + 1, ry - 1, c.tr);
        set(rx - 1, ry + 1, c.bl);
        set(rx + 1, ry + 1, c.br);
        ASSERT_EQ(colour_at(c.format, rx, ry), 'r');
        const Image in = mosaic(c.format, 4, 4, c.depth, s);
        Bayer2RGBConverter conv;
        conv.set_gamma(1.0, 0.0);
        Image out;
        conv.convert(in, out);
        const uint8_t* p = pixel(out, rx, ry);
        EXPECT_EQ(p[0], 0);
        EXPECT_EQ(p[1], linear_byte(c.want_green * unit, max_sample));
        EXPECT_EQ(p[2], linear_byte(c.want_blue * unit, max_sample));
    }
}

// A 2 x 2 mosaic reads every neighbour through the fold onto the nearest
// sample of the same colour: R=200, G=40 (right of red), G=100 (below red),
// B=10. Clamping to the edge instead would mix red into the greens.
TEST(Bayer2RGB, BorderFoldKeepsTheColourOfTheSample) {
    const Image in = mosaic("rggb", 2, 2, 8, {200, 40, 100, 10});
    Bayer2RGBConverter conv;
    conv.set_gamma(1.0, 0.0);
    Image out;
    conv.convert(in, out);
    const double want[4][3] = {{200, 70, 10}, {200, 40, 10}, {200, 100, 10}, {200, 70, 10}};
    for (uint32_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        const uint8_t* p = pixel(out, i % 2, i / 2);
        for (int c = 0; c < 3; ++c) {
            EXPECT_EQ(p[c], linear_byte(want[i][c], 255.0)) << "channel " << c;
        }
    }
}

// Red samples 0, 0, 40000, 60000 in columns 0, 2, 4, 6 of an 8 x 6 rggb
// mosaic: red is then 0 0 0 20000 40000 50000 60000 60000 across the columns.
// ca_red 2.5 over the corner distance 5 gives kr = 0.5, so column x samples
// red at round(1.5 x - 2): column 3 lands on 2.5 and takes column 3 (halves
// away from zero), column 5 on 5.5 and takes column 6.
TEST(Bayer2RGB, ChromaticAberrationRoundsHalvesAwayFromZero) {
    std::vector<uint32_t> s(8 * 6, 0);
    const uint32_t red[8] = {0, 0, 0, 0, 40000, 0, 60000, 0};
    for (uint32_t y = 0; y < 6; y += 2) {
        for (uint32_t x = 0; x < 8; x += 2) {
            s[y * 8 + x] = red[x];
        }
    }
    const Image in = mosaic("rggb", 8, 6, 16, s);
    Bayer2RGBConverter conv;
    conv.set_gamma(1.0, 0.0);
    conv.set_profile(R"({"ca_red": 2.5})");
    Image out;
    conv.convert(in, out);
    const double want[8] = {0, 0, 0, 20000, 40000, 60000, 60000, 60000};
    for (uint32_t y = 0; y < 6; ++y) {
        for (uint32_t x = 0; x < 8; ++x) {
            EXPECT_EQ(pixel(out, x, y)[0], linear_byte(want[x], 65535.0)) << x << "," << y;
            EXPECT_EQ(pixel(out, x, y)[1], 0);
            EXPECT_EQ(pixel(out, x, y)[2], 0);
        }
    }
}

TEST(Bayer2RGB, RawModeShowsTheSamplesDividedByEight) {
    Bayer2RGBConverter conv;
    conv.set_raw_mode(true);
    Image out;
    // Each pixel takes the red, green and blue of the cell whose top-left
    // sample is red; the bayer phase puts that cell one step left or up.
    conv.convert(mosaic("grbg", 2, 2, 8, {16, 160, 255, 81}), out);
    const int want8[4][3] = {{20, 2, 31}, {20, 2, 31}, {20, 10, 31}, {20, 10, 31}};
    for (uint32_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        for (int c = 0; c < 3; ++c) {
            EXPECT_EQ(pixel(out, i % 2, i / 2)[c], want8[i][c]) << "channel " << c;
        }
    }
    // 12 bits: 2040 / 8 is 255, anything above saturates at 255.
    conv.convert(mosaic("rggb", 2, 2, 12, {2040, 2047, 4095, 800}), out);
    EXPECT_EQ(pixel(out, 0, 0)[0], 255);
    EXPECT_EQ(pixel(out, 0, 0)[1], 255);
    EXPECT_EQ(pixel(out, 0, 0)[2], 100);
}

TEST(Bayer2RGB, ColourTransformClipsBeforeTheMatrix) {
    Bayer2RGBConverter conv;
    conv.set_profile(R"({"color_transform": [2, 0, 0, 0, 1, 0, 0, 0, 1]})");
    EXPECT_EQ(conv.clip_limits(), (std::array<double, 3>{0.5, 1.0, 1.0}));
    EXPECT_EQ(conv.color_transform()(0, 0), 2.0);

    // Red at 255 is clipped to half scale, then doubled to full: white.
    // Red at 64 (16448 / 65535) doubles to curve entry 5019, byte 187.
    Image out;
    conv.convert(planes("rggb", 4, 4, 8, 255, 255, 255), out);
    EXPECT_EQ(pixel(out, 1, 1)[0], 255);
    conv.convert(planes("rggb", 4, 4, 8, 64, 0, 0), out);
    EXPECT_EQ(pixel(out, 1, 1)[0], 187);

    // Column order: output green = c1 R + c4 G + c7 B.
    conv.set_profile(R"({"color_transform": [1, 0.5, 0, 0, 0.5, 0, 0, 0, 1]})");
    EXPECT_EQ(conv.color_transform()(1, 0), 0.5);
    EXPECT_EQ(conv.color_transform()(0, 1), 0.0);
}

TEST(Bayer2RGB, BlackPointAboveTheValueGivesZero) {
    Bayer2RGBConverter conv;
    conv.set_profile(R"({"black_point": [0.6, 0.1, 0.0]})");
    Image out;
    conv.convert(planes("rggb", 4, 4, 8, 128, 128, 128), out);
    EXPECT_EQ(pixel(out, 2, 2)[0], 0);
    EXPECT_GT(pixel(out, 2, 2)[1], 0);
    EXPECT_EQ(pixel(out, 2, 2)[2], 187);
}

TEST(Bayer2RGB, GammaCurve) {
    Bayer2RGBConverter conv;
    const Curve<double>& curve = conv.gamma_curve();
    ASSERT_EQ(curve._curve_steps, 10000u);
    ASSERT_EQ(curve.table.size(), 10001u);
    // sRGB: linear toe of slope 12.923210180787853 below 0.0030399346397784323.
    EXPECT_EQ(curve.table[0], 0.0);
    EXPECT_NEAR(curve.table[30], 12.923210180787853 * 0.003, 1e-15);
    EXPECT_DOUBLE_EQ(curve.table[31], 1.055 * std::pow(0.0031, 1 / 2.4) - 0.055);
    EXPECT_NEAR(curve.table[30], 1.055 * std::pow(0.003, 1 / 2.4) - 0.055, 1e-4) << "the pieces meet";
    EXPECT_EQ(curve.table[10000], 1.0);
    EXPECT_EQ(curve.transform(-3.0), 0.0);
    EXPECT_EQ(curve.transform(7.0), 1.0);
    EXPECT_EQ(curve.transform(std::numeric_limits<double>::quiet_NaN()), 0.0);

    conv.set_gamma(1.0, 0.3);
    EXPECT_EQ(conv.gamma(), 1.0);
    EXPECT_EQ(conv.delta(), 0.0);
    EXPECT_EQ(conv.gamma_curve().table[2500], 0.25);
    const nlohmann::json profile = nlohmann::json::parse(conv.get_profile());
    EXPECT_EQ(profile["gamma"], 1.0);
    EXPECT_EQ(profile["delta"], 0.0);

    // A gamma without delta changes nothing.
    conv.set_profile(R"({"gamma": 2.2})");
    EXPECT_EQ(conv.gamma(), 1.0);
    EXPECT_EQ(conv.gamma_curve().table[2500], 0.25);
}

TEST(Bayer2RGB, DefaultProfileText) {
    const char* want = R"({
    "black_point": [
        0.0,
        0.0,
        0.0
    ],
    "ca_blue": 0.0,
    "ca_red": 0.0,
    "color_transform": [
        1.0,
        0.0,
        0.0,
        0.0,
        1.0,
        0.0,
        0.0,
        0.0,
        1.0
    ],
    "delta": 0.055,
    "gamma": 2.4
})";
    EXPECT_EQ(Bayer2RGBConverter().get_profile(), want);
}

TEST(Bayer2RGB, ProfileRoundTrips) {
    Bayer2RGBConverter a;
    a.set_profile(R"({"gamma": 2.2, "delta": 0.099, "ca_red": 1.25, "ca_blue": -0.5, "black_point": [0.01, 0.02, 0.03],
                      "color_transform": [1.8, -0.2, -0.1, -0.4, 1.3, -0.3, -0.2, -0.1, 1.6], "other": "ignored"})");
    Bayer2RGBConverter b;
    b.set_profile(a.get_profile());
    EXPECT_EQ(b.get_profile(), a.get_profile());
    EXPECT_EQ(b.gamma(), 2.2);
    EXPECT_EQ(b.delta(), 0.099);
    EXPECT_EQ(b.ca_red(), 1.25);
    EXPECT_EQ(b.ca_blue(), -0.5);
    EXPECT_EQ(b.black_point(), a.black_point());
    EXPECT_EQ(b.color_transform(), a.color_transform());
    EXPECT_EQ(b.clip_limits(), a.clip_limits());
    EXPECT_EQ(b.gamma_curve().table, a.gamma_curve().table);
    EXPECT_EQ(a.color_transform()(0, 1), -0.4);
}

struct BadProfileCase {
    const char* name;
    const char* text;
    bool parse_error;  // otherwise a type error, or a runtime error when `singular`
    bool singular;
    double gamma_after;  // the earlier keys stay applied
};

TEST(Bayer2RGB, BadProfilesThrowAndKeepWhatWasApplied) {
    const BadProfileCase cases[] = {
        {"not JSON", "{gamma", true, false, 2.4},
        {"gamma as text", R"({"gamma": "2.2", "delta": 0.1})", false, false, 2.4},
        {"boolean is no number", R"({"gamma": true, "delta": 0.1})", false, false, 2.4},
        {"short matrix", R"({"gamma": 2.2, "delta": 0.1, "color_transform": [1, 0, 0]})", false, false, 2.2},
        {"matrix not an array", R"({"gamma": 2.2, "delta": 0.1, "color_transform": 1})", false, false, 2.2},
        {"text in matrix", R"({"gamma": 2.2, "delta": 0.1, "color_transform": [1,0,0,0,1,0,0,0,1,"x"]})", false,
         false, 2.2},
        {"short black point", R"({"gamma": 2.2, "delta": 0.1, "black_point": [0.1, 0.1]})", false, false, 2.2},
        {"ca as text", R"({"gamma": 2.2, "delta": 0.1, "ca_red": "1"})", false, false, 2.2},
        {"singular matrix", R"({"gamma": 2.2, "delta": 0.1, "color_transform": [1, 2, 3, 2, 4, 6, 0, 0, 1]})", false,
         true, 2.2},
        {"white out of reach", R"({"color_transform": [-1, 0, 0, 0, -1, 0, 0, 0, -1]})", false, true, 2.4},
    };
    for (const BadProfileCase& c : cases) {
        SCOPED_TRACE(c.name);
        Bayer2RGBConverter conv;
        conv.set_profile(R"({"color_transform": [2, 0, 0, 0, 1, 0, 0, 0, 1]})");
        if (c.parse_error) {
            EXPECT_THROW(conv.set_profile(c.text), nlohmann::json::parse_error);
        } else if (c.singular) {
            EXPECT_THROW(conv.set_profile(c.text), std::runtime_error);
        } else {
            EXPECT_THROW(conv.set_profile(c.text), nlohmann::json::type_error);
        }
        EXPECT_EQ(conv.gamma(), c.gamma_after);
        EXPECT_EQ(conv.color_transform()(0, 0), 2.0) << "the previous matrix stays";
        EXPECT_EQ(conv.clip_limits()[0], 0.5);
        EXPECT_EQ(conv.black_point(), (std::array<double, 3>{0, 0, 0}));
        EXPECT_EQ(conv.ca_red(), 0.0);
    }
    // A profile that is no object changes nothing.
    Bayer2RGBConverter conv;
    conv.set_profile("[1, 2]");
    EXPECT_EQ(conv.get_profile(), Bayer2RGBConverter().get_profile());
}

struct BadInputCase {
    const char* name;
    Image (*make)();
    uint64_t width, height;
    double zoom;
    bool fast;
};

TEST(Bayer2RGB, BadInputThrowsAndLeavesTheOutputAlone) {
    const BadInputCase cases[] = {
        {"not a mosaic", [] { return planes("RGB", 4, 4, 8, 1, 2, 3); }, 0, 0, 1, false},
        {"one column", [] { return planes("rggb", 1, 4, 8, 1, 2, 3); }, 0, 0, 1, false},
        {"one row", [] { return planes("rggb", 4, 1, 8, 1, 2, 3); }, 2, 2, 1, true},
        {"short buffer", [] {
             Image img = planes("rggb", 4, 4, 12, 1, 2, 3);
             img.header.data_size = 31;
             return img;
         }, 4, 4, 1, true},
        {"no pixels", [] {
             Image img = planes("rggb", 4, 4, 8, 1, 2, 3);
             img.data = nullptr;
             return img;
         }, 0, 0, 1, false},
        {"bit depth 0", [] {
             Image img = planes("rggb", 4, 4, 8, 1, 2, 3);
             img.header.bit_depth = 0;
             return img;
         }, 0, 0, 1, false},
        {"bit depth 17", [] { return planes("rggb", 4, 4, 17, 1, 2, 3); }, 0, 0, 1, false},
        {"zoom 0", [] { return planes("rggb", 4, 4, 8, 1, 2, 3); }, 4, 4, 0, true},
        {"negative zoom", [] { return planes("rggb", 4, 4, 8, 1, 2, 3); }, 4, 4, -2, true},
        {"NaN zoom", [] { return planes("rggb", 4, 4, 8, 1, 2, 3); }, 4, 4, std::nan(""), true},
        {"zoom close to 0", [] { return planes("rggb", 4, 4, 8, 1, 2, 3); }, 4, 4, 1e-300, true},
        {"zero width", [] { return planes("rggb", 4, 4, 8, 1, 2, 3); }, 0, 4, 1, true},
        {"zero height", [] { return planes("rggb", 4, 4, 8, 1, 2, 3); }, 4, 0, 1, true},
        {"huge output", [] { return planes("rggb", 4, 4, 8, 1, 2, 3); }, 1u << 31, 1u << 31, 1, true},
    };
    for (const BadInputCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Image in = c.make();
        Bayer2RGBConverter conv;
        Image out;
        out.metadata = "untouched";
        if (c.fast) {
            EXPECT_ANY_THROW(conv.convert_fast(in, out, c.width, c.height, c.zoom));
        } else {
            EXPECT_ANY_THROW(conv.convert(in, out));
        }
        EXPECT_EQ(out.format, "");
        EXPECT_EQ(out.data, nullptr);
        EXPECT_EQ(out.header.data_size, 0u);
    }
    Bayer2RGBConverter conv;
    Image in = planes("RGB", 4, 4, 8, 1, 2, 3);
    Image out;
    try {
        conv.convert(in, out);
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "unsupported pixel format: RGB");
    }
}

TEST(Bayer2RGB, ConvertFastWritesIntoAnOutputThatFits) {
    const Image in = planes("rggb", 8, 6, 8, 128, 128, 128);
    std::vector<uint8_t> media(4 * 3 * 3, 0);
    Image out;
    out.data = media.data();
    out.header.data_size = static_cast<uint32_t>(media.size());
    Bayer2RGBConverter conv;
    conv.convert_fast(in, out, 4, 3, 1.0);
    EXPECT_EQ(out.data, media.data());
    EXPECT_EQ(out.header.width, 4u);
    EXPECT_EQ(media[0], 187);
    EXPECT_EQ(media.back(), 187);
}

// ---------------------------------------------------------------------------
// The optimised conversions against a plain transcription of the rules: every
// sample folded, every value in double, the curve read through `transform`.

uint32_t next_random(uint32_t& state) {
    state = state * 1664525u + 1013904223u;
    return state >> 8;
}

Image random_mosaic(const std::string& format, uint32_t w, uint32_t h, uint8_t depth, uint32_t seed) {
    std::vector<uint32_t> s(size_t{w} * h);
    const uint32_t max = (1u << depth) - 1;
    for (size_t i = 0; i < s.size(); ++i) {
        // Flat patches now and then, so that the total-0 branches run too.
        s[i] = (i % 7 < 2) ? max / 3 : next_random(seed) % (max + 1);
    }
    return mosaic(format, w, h, depth, s);
}

struct CompareCase {
    const char* format;
    uint8_t depth;
    uint32_t w, h;
    uint64_t ow, oh;
    double zoom;
    const char* profile;
};

TEST(Bayer2RGB, FastPathsMatchThePlainRules) {
    const char* diagonal = R"({"black_point": [0.01, 0.0, 0.02], "color_transform": [1.5, 0, 0, 0, 1, 0, 0, 0, 1.25]})";
    const char* full = R"({"black_point": [0.01, 0.0, 0.02], "ca_red": 1.5, "ca_blue": -0.75, "gamma": 2.2,
        "delta": 0.099, "color_transform": [1.8, -0.2, -0.1, -0.4, 1.3, -0.3, -0.2, -0.1, 1.6]})";
    const CompareCase cases[] = {
        {"rggb", 8, 9, 7, 9, 7, 1.0, "{}"},
        {"grbg", 8, 10, 8, 5, 4, 1.0, diagonal},
        {"gbrg", 12, 11, 6, 13, 9, 2.0, full},
        {"bggr", 16, 8, 9, 6, 11, 1.5, full},
        {"rggb", 10, 12, 10, 7, 7, 0.5, diagonal},
        {"bggr", 8, 2, 2, 3, 3, 1.0, full},
        // Odd sizes at every phase, windows reaching past every border
        // (zoom below 1), and outputs wider than the input.
        {"rggb", 16, 33, 17, 33, 17, 1.0, full},
        {"grbg", 12, 31, 25, 20, 15, 0.5, full},
        {"gbrg", 8, 3, 2, 7, 5, 0.25, diagonal},
        {"bggr", 12, 5, 3, 11, 7, 2.0, "{}"},
        {"rggb", 8, 17, 13, 40, 1, 1.0, full},
        {"grbg", 16, 2, 9, 1, 9, 0.5, "{}"},
        {"gbrg", 16, 23, 19, 23, 19, 1.0, diagonal},
        {"bggr", 8, 64, 48, 37, 21, 1.0, full},
    };
    for (const CompareCase& c : cases) {
        SCOPED_TRACE(std::string(c.format) + " depth " + std::to_string(c.depth) + " profile " + c.profile);
        const Image in = random_mosaic(c.format, c.w, c.h, c.depth, c.w * 31 + c.depth);
        Bayer2RGBConverter conv;
        conv.set_profile(c.profile);
        conv.init(in);
        const Reference ref{conv, in};

        Image out;
        conv.convert_fast(in, out, c.ow, c.oh, c.zoom);
        ASSERT_EQ(out.header.data_size, c.ow * c.oh * 3);
        EXPECT_EQ(std::vector<uint8_t>(out.data, out.data + out.header.data_size), ref.convert_fast(c.ow, c.oh, c.zoom));

        conv.convert(in, out);
        ASSERT_EQ(out.header.data_size, c.w * c.h * 3);
        EXPECT_EQ(std::vector<uint8_t>(out.data, out.data + out.header.data_size), ref.convert());
    }
}

// Samples above what the bit depth allows (damaged data) saturate in both
// conversions exactly as in the plain rules, and gradients between them reach
// the far ends of the tables.
TEST(Bayer2RGB, SamplesAboveTheBitDepthMatchThePlainRules) {
    const char* full = R"({"black_point": [0.01, 0.0, 0.02], "ca_red": 1.5, "ca_blue": -0.75,
        "color_transform": [1.8, -0.2, -0.1, -0.4, 1.3, -0.3, -0.2, -0.1, 1.6]})";
    for (const char* profile : {"{}", full}) {
        SCOPED_TRACE(profile);
        Image in = random_mosaic("grbg", 15, 11, 16, 7);
        in.header.bit_depth = 10;
        Bayer2RGBConverter conv;
        conv.set_profile(profile);
        conv.init(in);
        const Reference ref{conv, in};
        Image out;
        conv.convert_fast(in, out, 9, 13, 1.0);
        EXPECT_EQ(std::vector<uint8_t>(out.data, out.data + out.header.data_size), ref.convert_fast(9, 13, 1.0));
        conv.convert(in, out);
        EXPECT_EQ(std::vector<uint8_t>(out.data, out.data + out.header.data_size), ref.convert());
    }
}

// A mosaic like a camera's: smooth shading with edges and a little noise.
// Its small gradients make many of the edge-directed quotients whole
// numbers, the values that single precision may truncate to the other side.
Image smooth_mosaic(const std::string& format, uint32_t w, uint32_t h, uint8_t depth, uint32_t seed) {
    std::vector<uint32_t> s(size_t{w} * h);
    const double max = std::ldexp(1.0, depth) - 1;
    for (uint32_t y = 0; y < h; ++y) {
        for (uint32_t x = 0; x < w; ++x) {
            double v = 0.5 + 0.4 * std::sin(x * 0.05) * std::cos(y * 0.07);
            v += ((x / 16 + y / 16) % 2) * 0.1 + (next_random(seed) % 256) / 255.0 * 0.05;
            s[size_t{y} * w + x] = static_cast<uint32_t>(std::clamp(v, 0.0, 1.0) * max);
        }
    }
    return mosaic(format, w, h, depth, s);
}

size_t largest_difference(const Image& out, const std::vector<uint8_t>& want) {
    size_t largest = 0;
    for (size_t i = 0; i < want.size(); ++i) {
        largest = std::max<size_t>(largest, static_cast<size_t>(std::abs(int{out.data[i]} - int{want[i]})));
    }
    return largest;
}

// The row kernels take the edge-directed quotient and a full colour matrix
// through single precision. Where a double-precision result lies within a
// few units of its last place of a truncation step, the single-precision one
// may fall on the other side, so an output byte may be one count off the
// plain rules (on these pictures a few bytes in a hundred thousand); never
// more.
TEST(Bayer2RGB, SinglePrecisionStaysWithinOneCountOfThePlainRules) {
    const char* full = R"({"black_point": [0.01, 0.01, 0.01],
        "color_transform": [1.6, -0.3, -0.1, -0.4, 1.5, -0.4, -0.2, -0.2, 1.5]})";
    const char* rec709 = R"({"black_point": [0.01, 0.0, 0.02], "gamma": 2.2, "delta": 0.099,
        "color_transform": [1.8, -0.2, -0.1, -0.4, 1.3, -0.3, -0.2, -0.1, 1.6]})";
    const CompareCase cases[] = {
        {"rggb", 8, 160, 120, 120, 90, 1.0, "{}"},
        {"grbg", 8, 160, 120, 120, 90, 1.0, full},
        {"gbrg", 8, 161, 121, 200, 150, 1.5, rec709},
        {"bggr", 12, 160, 120, 120, 90, 1.0, full},
        {"rggb", 12, 158, 122, 100, 80, 0.75, rec709},
        {"grbg", 16, 160, 120, 160, 120, 1.0, full},
    };
    for (const CompareCase& c : cases) {
        SCOPED_TRACE(std::string(c.format) + " depth " + std::to_string(c.depth) + " profile " + c.profile);
        const Image in = smooth_mosaic(c.format, c.w, c.h, c.depth, c.w + c.depth);
        Bayer2RGBConverter conv;
        conv.set_profile(c.profile);
        conv.init(in);
        const Reference ref{conv, in};
        Image out;
        conv.convert_fast(in, out, c.ow, c.oh, c.zoom);
        EXPECT_LE(largest_difference(out, ref.convert_fast(c.ow, c.oh, c.zoom)), 1u);
        conv.convert(in, out);
        EXPECT_LE(largest_difference(out, ref.convert()), 1u);
    }
}

// The video path never corrects chromatic aberration: at the input's own size
// and zoom 1 it equals the full conversion without it.
TEST(Bayer2RGB, ConvertFastAtOwnSizeIgnoresChromaticAberration) {
    const Image in = random_mosaic("gbrg", 12, 10, 8, 5);
    Bayer2RGBConverter with_ca;
    with_ca.set_profile(R"({"ca_red": 3, "ca_blue": 2})");
    Bayer2RGBConverter without_ca;
    Image fast, full, corrected;
    with_ca.convert_fast(in, fast, 12, 10, 1.0);
    without_ca.convert(in, full);
    with_ca.convert(in, corrected);
    ASSERT_EQ(fast.header.data_size, full.header.data_size);
    EXPECT_EQ(memcmp(fast.data, full.data, full.header.data_size), 0);
    EXPECT_NE(memcmp(corrected.data, full.data, full.header.data_size), 0) << "the correction does change pixels";
}

}  // namespace
}  // namespace orvanta::image
