#include "marker_fixture.h"

#include <bit>
#include <fstream>
#include <random>
#include <stdexcept>

#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

namespace marker_fixture {

namespace {

// A quarter-turn clockwise of a 5 x 5 bit square.
uint32_t turn(uint32_t bits) {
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

// Twelve codes at least 6 bits from every other code in every rotation and
// from their own rotations, from a fixed seed.
std::vector<uint32_t> make_codes() {
    std::mt19937 random(20261213);
    std::vector<uint32_t> codes;
    const auto far_from = [](uint32_t a, uint32_t b) { return std::popcount(a ^ b) >= 6; };
    while (codes.size() < static_cast<size_t>(kEntries)) {
        const uint32_t candidate = random() & ((1u << 25) - 1);
        bool ok = true;
        uint32_t r = candidate;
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
    return codes;
}

Layout make_layout() {
    Layout l;
    for (int i = 0; i < 9; ++i) {
        l.markers.emplace_back(80 + 200 * (i % 3), 80 + 200 * (i / 3), 140, 140);
    }
    for (int i = 0; i < 3; ++i) {
        l.markers.emplace_back(900, 80 + 200 * i, 140, 140);
    }
    return l;
}

// Cell (row, col) of the 9 x 9 grid: margin light, ring dark, interior bits.
bool cell_light(int index, int row, int col) {
    if (row == 0 || col == 0 || row == 8 || col == 8) {
        return true;
    }
    if (row == 1 || col == 1 || row == 7 || col == 7) {
        return false;
    }
    return (interior_bits(index) >> ((row - 2) * 5 + (col - 2))) & 1u;
}

}  // namespace

const Layout& layout() {
    static const Layout l = make_layout();
    return l;
}

uint32_t interior_bits(int index) {
    static const std::vector<uint32_t> codes = make_codes();
    return codes.at(static_cast<size_t>(index));
}

cv::Mat reference_picture(int index) {
    cv::Mat out(kPictureSize, kPictureSize, CV_8UC1);
    for (int row = 0; row < 9; ++row) {
        for (int col = 0; col < 9; ++col) {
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
        if (!cv::imwrite(marker_dir + "/" + name, reference_picture(i))) {
            throw std::runtime_error("cannot write " + marker_dir + "/" + name);
        }
    }
    std::ofstream out(marker_dir + "/marker_desc.json");
    out << desc.dump(2) << "\n";
    if (!out) {
        throw std::runtime_error("cannot write " + marker_dir + "/marker_desc.json");
    }
}

void write_calibration(const std::string& calibration_dir, const cv::Mat& cam_matrix, const cv::Mat& dist_coeffs) {
    const int flags = cv::FileStorage::WRITE | cv::FileStorage::FORMAT_YAML;
    cv::FileStorage k(calibration_dir + "/cam_matrix.ext", flags);
    k << "cam_matrix" << cam_matrix;
    k.release();
    cv::FileStorage d(calibration_dir + "/dist_coeffs.ext", flags);
    d << "dist_coeffs" << dist_coeffs;
    d.release();
}

}  // namespace marker_fixture
