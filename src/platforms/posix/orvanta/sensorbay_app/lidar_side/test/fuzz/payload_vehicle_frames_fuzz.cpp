// Hands the payload manager's lidar side and time keeping what the vehicle
// and the lidar unit send, as the payload manager routes them: the vehicle's
// lidar_target_state and time_sync (node 1, protocol 6), the lidar unit's
// lidar_status records (node 4, protocol 18), with the driver's life-cycle
// events and point batches and the heartbeat steps between them. Only the
// Livox AVIA is described, so that a target naming it makes the Livox driver
// (the SDK stand-in, in the process) and nothing reaches the network.
//
// Recordings go to the target's own directory, emptied for every input. The
// point file writer's buffers hold 64 points and 8 samples, not the 25 MB of
// the program's, which every input would otherwise clear: full records and
// the records of a period are then reached by small inputs too. While no
// driver exists, every lidar_target_state reads the description directory
// again (the program's rule); the first few of an input do so here, the rest
// go to the lidar handler alone, as the lidar side hands them on: another
// read of the same directory reaches nothing the first ones did not, and
// costs more than all the rest of an input.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "orvanta/fuzz/fuzz_input.h"
#include "orvanta/fuzz/scratch_files.h"
#include "orvanta/guarantor/guarantor.h"
#include "orvanta/lidar/livox_sdk/livox_sdk_control.h"
#include "orvanta/msgcodec/msgcodec.h"
#include "orvanta/msgs/lidar.h"
#include "orvanta/msgs/vorlan.h"
#include "orvanta/sensorbay_app/lidar_side/lidar_side.h"
#include "orvanta/sensorbay_app/time_sync/blinker.h"

namespace {

using namespace orvanta;
using namespace orvanta::sensorbay_app;

[[noreturn]] void fail(const char* what) {
    fprintf(stderr, "payload vehicle frames: %s\n", what);
    abort();
}

// The payload manager's sizing.
using PayloadGuarantor = guarantor::GuarantorAlloc<8, 64, 128, 512, 4, 4, 20>;

class Discard : public guarantor::MessageSender {
public:
    void send_message(guarantor::NodeAddressType, guarantor::StreamID, uint8_t,
                      const ConstSlice<uint8_t>& bytes) override {
        if (bytes.len > 512) {
            fail("a frame longer than the guarantor's buffer");
        }
    }
};

// lidar_target_state records of an input that may try to make the driver.
constexpr int kDriverAttempts = 4;

constexpr uint8_t kVehicleIds[] = {msgs::vorlan::lidar_target_state::ID, msgs::vorlan::lidar_target_state::ID,
                                   msgs::vorlan::time_sync::ID};

std::string registry() { return fuzz::scratch_directory() + "/registry"; }
std::string recordings() { return fuzz::scratch_directory() + "/data"; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    spdlog::set_level(spdlog::level::off);
    std::filesystem::create_directories(registry() + "/lidars");
    std::ofstream(registry() + "/lidars/avia.json")
        << R"({"name": "avia", "product-id": "0x0302", "h-res": 1024, "v-res": 64, "h-fov": 70, "scan-rate": 10})";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::filesystem::remove_all(recordings());
    std::filesystem::create_directories(recordings());
    livox_sdk::control::reset();
    fuzz::FuzzInput in(data, size);
    guarantor::GuarantorHandler callbacks;
    Discard sender;
    const auto guarantor = std::make_shared<PayloadGuarantor>(&callbacks, &sender);
    LidarSettings settings;
    settings.writer_capacity = lidar::OLidarWriter::Capacity{64, 8};
    auto side = std::make_unique<LidarSide>(registry(), recordings(), guarantor, settings);
    side->start();
    double offset_us = 0;
    int64_t local_us = 1'000'000'000;
    volatile uint64_t sink = 0;
    int driver_attempts = 0;
    while (!in.empty()) {
        const uint8_t op = in.take<uint8_t>();
        switch (op % 6) {
            case 0:
            case 1: {
                // The vehicle's data records, routed by id as the payload
                // manager does; a record of another id is dropped there.
                const uint8_t pick = in.take<uint8_t>();
                const uint8_t id = pick < 0xF0 ? kVehicleIds[pick % std::size(kVehicleIds)] : in.take<uint8_t>();
                const std::span<const uint8_t> bytes = in.take_sized_bytes(40);
                const std::vector<uint8_t> payload(bytes.begin(), bytes.end());
                const ::msgcodec::MessageInfo message{static_cast<uint32_t>(payload.size()), id, payload.data()};
                if (id == msgs::vorlan::lidar_target_state::ID) {
                    if (side->has_livox() || driver_attempts < kDriverAttempts) {
                        driver_attempts += side->has_livox() ? 0 : 1;
                        side->handle_lidar_target_state(message);
                    } else {
                        side->handler()->handle_lidar_target_state(message);
                    }
                } else if (id == msgs::vorlan::time_sync::ID) {
                    msgs::vorlan::time_sync sync;
                    if (::msgcodec::deserialize(message, sync)) {
                        offset_us = filter_time_offset(offset_us, local_us, sync.time_us);
                        sink = sink + static_cast<uint64_t>(camera_time_offset(offset_us));
                        side->sync_time(sync.time_us);
                    }
                }
                break;
            }
            case 2: {
                // The first record of a frame from the lidar unit.
                const uint8_t id = (op & 0x80) == 0 ? msgs::lidar::lidar_status::ID : in.take<uint8_t>();
                const std::span<const uint8_t> bytes = in.take_sized_bytes(100);
                const std::vector<uint8_t> payload(bytes.begin(), bytes.end());
                side->handle_lidar_message(
                    ::msgcodec::MessageInfo{static_cast<uint32_t>(payload.size()), id, payload.data()});
                break;
            }
            case 3: {
                // What a driver reports from its own thread.
                const auto& handler = side->handler();
                switch (in.take<uint8_t>() % 5) {
                    case 0:
                        handler->on_init("Livox", "AVIA");
                        break;
                    case 1:
                        handler->on_time_sync_change(in.take_bool());
                        break;
                    case 2:
                        handler->on_error();
                        break;
                    case 3:
                        handler->on_deinit();
                        break;
                    default: {
                        std::vector<lidar::LidarPoint> points(in.take_in_range(1, 64));
                        in.fill(points.data(), points.size() * sizeof(lidar::LidarPoint));
                        handler->on_data_points(ConstSlice<lidar::LidarPoint>{points.data(), points.size()});
                        break;
                    }
                }
                break;
            }
            case 4:
                // A step of the main loop: the clock, the heartbeat's
                // lidar_state and records, the indicator's announced time.
                local_us += static_cast<int64_t>(in.take<uint32_t>() % 5'000'000);
                side->after_heartbeat();
                side->supervise();
                sink = sink + static_cast<uint64_t>(blink_at_time(local_us + 1'000'000, offset_us, in.take<int32_t>()));
                break;
            default: {
                const msgs::vorlan::lidar_state state = side->handler()->get_state();
                if (state.state > lidar::LidarHandler::STATE_ERROR || state.time_synced > 1) {
                    fail("a lidar_state value outside its range");
                }
                break;
            }
        }
    }
    side.reset();
    (void)sink;
    return 0;
}
