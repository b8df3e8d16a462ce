#pragma once

// Runs the independent LAS 1.2 checker (las12_check.py beside this header)
// and hands back its JSON summary; reads a large file's records straight
// from its bytes, where the checker's listing of every point would be slow.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/child_process.h"

namespace orvanta::las::test {

struct Checked {
    int status = -1;  // 0: the file passes
    nlohmann::json summary;
};

inline Checked las12_check(const std::string& path, bool with_points = false) {
    std::vector<std::string> args{ORVANTA_PYTHON3, LAS12_CHECK, path};
    if (with_points) {
        args.push_back("--points");
    }
    Checked out;
    const std::string text = orvanta::test::run_for_output(args, out.status);
    out.summary = nlohmann::json::parse(text, nullptr, false);
    return out;
}

// A LAS 1.2 file's point records (format 0) by the format's layout, and the
// header's scales and offsets.
struct LasRecords {
    double scale[3];
    double offset[3];
    std::vector<std::array<int32_t, 3>> xyz;
    std::vector<uint16_t> intensity;
    std::vector<uint8_t> return_bits;
};

inline LasRecords read_las_records(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    LasRecords out{};
    if (file.size() < 227) {
        ADD_FAILURE() << path << " is shorter than its header";
        return out;
    }
    uint32_t at, count;
    memcpy(&at, file.data() + 96, 4);
    memcpy(&count, file.data() + 107, 4);
    memcpy(out.scale, file.data() + 131, 24);
    memcpy(out.offset, file.data() + 155, 24);
    if (file.size() != at + uint64_t{count} * 20) {
        ADD_FAILURE() << path << ": " << file.size() << " bytes for " << count << " records from " << at;
        return out;
    }
    for (uint32_t i = 0; i < count; ++i, at += 20) {
        std::array<int32_t, 3> xyz;
        memcpy(xyz.data(), file.data() + at, 12);
        uint16_t intensity;
        memcpy(&intensity, file.data() + at + 12, 2);
        out.xyz.push_back(xyz);
        out.intensity.push_back(intensity);
        out.return_bits.push_back(file[at + 14]);
    }
    return out;
}

// The records of a cloud written alone against the same points at the
// start of a cloud whose X and Y scale was widened (by a whole factor) as
// further points came: the heights, intensities and return fields the same,
// the positions within 0.6 of a wide step (a record rescaled once or twice
// lies within 0.555 of one from its position, the record written alone
// within half a fine step). The number of records that differ, and the first
// of them in `first` (the count of `alone` when none does).
inline size_t moved_records(const LasRecords& alone, const LasRecords& merged, size_t& first) {
    first = alone.xyz.size();
    if (merged.xyz.size() < alone.xyz.size()) {
        ADD_FAILURE() << "the merged cloud holds " << merged.xyz.size() << " records, fewer than "
                      << alone.xyz.size();
        return alone.xyz.size();
    }
    const double ratio = merged.scale[0] / alone.scale[0];
    size_t moved = 0;
    for (size_t i = 0; i < alone.xyz.size(); ++i) {
        bool same = merged.xyz[i][2] == alone.xyz[i][2] && merged.intensity[i] == alone.intensity[i] &&
                    merged.return_bits[i] == alone.return_bits[i];
        for (int k = 0; k < 2; ++k) {
            same = same && std::fabs(static_cast<double>(merged.xyz[i][k]) * ratio - alone.xyz[i][k]) <= 0.6 * ratio;
        }
        if (!same) {
            first = std::min(first, i);
            ++moved;
        }
    }
    return moved;
}

}  // namespace orvanta::las::test
