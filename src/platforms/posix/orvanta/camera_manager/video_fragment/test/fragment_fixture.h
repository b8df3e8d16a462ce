#pragma once

// Shared by the fragment tests: a key, a frame's slots in plain vectors, a
// logger whose lines the tests read back.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include "orvanta/camera_manager/video_fragment/video_fragment.h"
#include "video_gate.h"

namespace fragment_testing {

inline const video_gate::Key kKey = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                     0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
inline const video_gate::Key kOtherKey = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// Every datagram of a frame in a storage of its own.
struct VectorSlots : orvanta::camera_manager::FragmentSlotsI {
    std::vector<std::unique_ptr<orvanta::SliceAlloc<uint8_t, 1500>>> datagrams;
    orvanta::Slice<uint8_t>& next_fragment() override {
        datagrams.push_back(std::make_unique<orvanta::SliceAlloc<uint8_t, 1500>>());
        return *datagrams.back();
    }
    std::vector<uint8_t> bytes(size_t i) const {
        return std::vector<uint8_t>(datagrams[i]->data, datagrams[i]->data + datagrams[i]->len);
    }
};

// A logger that keeps its last lines as "level text".
struct CapturedLog {
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
    std::shared_ptr<spdlog::logger> logger;

    CapturedLog() {
        sink->set_pattern("%l %v");
        logger = std::make_shared<spdlog::logger>("fragment_test", sink);
        logger->set_level(spdlog::level::trace);
    }
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        for (auto line : sink->last_formatted()) {
            if (!line.empty() && line.back() == '\n') {
                line.pop_back();
            }
            out.push_back(line);
        }
        return out;
    }
};

// The stream fields of a VP8 stream before any acknowledgement.
inline const orvanta::camera_manager::ControlValues kVp8Control{1000000, 0, 0, 0, 1};

// The datagrams of one frame without detections, sealed under kKey.
struct SealedFrame {
    CapturedLog log;
    orvanta::camera_manager::FragmentSealer sealer;
    VectorSlots slots;
    int count = 0;

    explicit SealedFrame(const std::vector<uint8_t>& video, const orvanta::camera_manager::FrameHeader& header = {},
                         const orvanta::camera_manager::ControlValues& values = kVp8Control) {
        sealer.set_key(kKey.data());
        count = sealer.build_frame(header, values, orvanta::ConstSlice<uint8_t>{video.data(), video.size()}, {},
                                   slots, *log.logger);
    }
};

inline std::vector<uint8_t> pattern(size_t n, uint8_t seed = 0) {
    std::vector<uint8_t> out(n);
    for (size_t i = 0; i < n; ++i) {
        out[i] = static_cast<uint8_t>(i * 7 + seed);
    }
    return out;
}

}  // namespace fragment_testing
