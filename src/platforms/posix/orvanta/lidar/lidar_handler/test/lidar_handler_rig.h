#pragma once

// A lidar handler on a real payload-manager guarantor whose sender keeps the
// frames, in a fresh data directory, with builders of the vehicle's and the
// lidar unit's messages written from their wire layouts. The handler tests
// and the driver tests share it.

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orvanta/guarantor/guarantor.h"
#include "orvanta/guarantor/test/guarantor_test_util.h"
#include "orvanta/lidar/lidar_handler/lidar_handler.h"

namespace orvanta::lidar::test {

using guarantor::test::Bytes;
using guarantor::test::put_u32;
using guarantor::test::put_u64;

// The payload manager's sizing.
using PayloadGuarantor = guarantor::GuarantorAlloc<8, 64, 128, 512, 4, 4, 20>;

// 2024-01-31 23:59:59 UTC.
constexpr int64_t kStartUtc = 1706745599LL * 1000000;

inline void put_f64(Bytes& out, double v) {
    uint64_t bits;
    memcpy(&bits, &v, 8);
    put_u64(out, bits);
}

inline void put_f32(Bytes& out, float v) {
    uint32_t bits;
    memcpy(&bits, &v, 4);
    put_u32(out, bits);
}

inline Bytes target_state(uint32_t hardware_id, uint32_t flight, uint32_t node, uint8_t write) {
    Bytes out;
    put_u32(out, hardware_id);
    put_u32(out, flight);
    put_u32(out, node);
    out.push_back(write);
    return out;
}

// A lidar_status payload (85 bytes) whose fields all derive from `i`.
inline Bytes lidar_status(int64_t i, uint32_t hardware_id = 0x00030100) {
    Bytes out;
    put_f64(out, 50.0 + static_cast<double>(i) * 1e-6);
    put_f64(out, 14.0 - static_cast<double>(i) * 1e-6);
    put_u64(out, static_cast<uint64_t>(5000000 + i));
    put_u32(out, hardware_id);
    for (int k = 0; k < 14; ++k) {  // alt_el, var_h_pos, var_v_pos, vel, att_q, var_att_q
        put_f32(out, static_cast<float>(k) + 0.5f);
    }
    out.push_back(static_cast<uint8_t>(i & 0x7F));
    return out;
}

inline std::vector<LidarPoint> batch(size_t n, int64_t first_timestamp) {
    std::vector<LidarPoint> out(n);
    for (size_t k = 0; k < n; ++k) {
        out[k] = LidarPoint{first_timestamp + static_cast<int64_t>(k), 1.0f, 2.0f, 3.0f, 0, 10, 1};
    }
    return out;
}

struct SentState {
    uint32_t seq;
    uint32_t hardware_id;
    uint8_t state;
    uint8_t time_synced;
    bool operator==(const SentState&) const = default;
};

class HandlerRig {
public:
    // The writer's records are timed by `now`, which stands still unless a
    // test moves it.
    explicit HandlerRig(const std::string& data_directory, OLidarWriter::Capacity capacity = {})
        : guarantor(std::make_shared<PayloadGuarantor>(&callbacks, &sender)) {
        handler = std::make_shared<LidarHandler>(
            data_directory, guarantor, [] { return kStartUtc; }, [this] { return now.load(); }, capacity);
    }

    void target(uint32_t hardware_id, uint32_t flight, uint32_t node, uint8_t write) {
        const Bytes p = target_state(hardware_id, flight, node, write);
        handler->handle_lidar_target_state(guarantor::test::message(29, p));
    }
    void status(int64_t i) {
        const Bytes p = lidar_status(i);
        handler->handle_lidar_message(guarantor::test::message(1, p));
    }
    void points(size_t n, int64_t first_timestamp) {
        const auto b = batch(n, first_timestamp);
        handler->on_data_points(ConstSlice<LidarPoint>{b.data(), b.size()});
    }

    // Every lidar_state frame sent so far, read with the independent record
    // reader; a frame that is anything else fails the test.
    std::vector<SentState> sent_states() const {
        std::vector<SentState> out;
        for (const auto& s : sender.sent) {
            EXPECT_EQ(s.peer, 1u);
            EXPECT_EQ(s.stream, 0x619);
            EXPECT_EQ(s.protocol, 6);
            const auto r = guarantor::test::read_record(s.bytes);
            EXPECT_TRUE(r.has_value());
            if (!r) {
                continue;
            }
            EXPECT_EQ(r->type, 0);
            EXPECT_EQ(r->id, 25);
            EXPECT_EQ(r->payload.size(), 6u);
            if (r->payload.size() == 6) {
                out.push_back({r->seq, guarantor::test::get_u32(r->payload.data()), r->payload[4], r->payload[5]});
            }
        }
        return out;
    }

    std::atomic<int64_t> now{1000000000};
    guarantor::test::SenderLog sender;
    guarantor::GuarantorHandler callbacks;
    std::shared_ptr<PayloadGuarantor> guarantor;
    std::shared_ptr<LidarHandler> handler;
};

// Every point file under `dir`, sorted by path.
inline std::vector<std::string> point_files(const std::string& dir) {
    std::vector<std::string> out;
    std::error_code error;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir, error)) {
        if (e.is_regular_file() && e.path().extension() == ".olidar") {
            out.push_back(e.path().string());
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace orvanta::lidar::test
