// Reads a lidar's sensor description, then its lidar packets, as the lidar
// manager and its scan reader do: the description gives the packet format
// and the scan, packets of exactly the format's size are batched into scans,
// and every finished scan is turned into coordinates and points. The input
// is the description's text (its length first), then the packets back to
// back. A finished scan may give at most one point per pixel of the window.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>

#include "orvanta/fuzz/fuzz_input.h"
#include "orvanta/lidar/ouster/ouster_lidar_manager.h"
#include "orvanta/lidar/ouster_kit/ouster_kit.h"

namespace {

[[noreturn]] void fail(const char* what) {
    fprintf(stderr, "sensor scans: %s\n", what);
    abort();
}

// The scan, its coordinates and the look-up table take about 80 bytes a
// pixel; larger (valid) descriptions would only measure the target's memory
// limit.
constexpr size_t kMostPixels = size_t{1} << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    orvanta::fuzz::FuzzInput in(data, size);
    const std::span<const uint8_t> text = in.take_sized_bytes(65535);
    ouster::sensor::sensor_info info;
    try {
        info = ouster::sensor::parse_metadata(std::string(text.begin(), text.end()), false);
    } catch (const std::runtime_error&) {
        return 0;  // refused, as the manager refuses it
    }
    const size_t w = info.format.columns_per_frame;
    const size_t h = info.format.pixels_per_column;
    if (w * h > kMostPixels) {
        return 0;
    }
    const ouster::sensor::packet_format pf = ouster::sensor::get_format(info);
    ouster::ScanBatcher batcher(w, pf);
    auto scan = std::make_unique<ouster::LidarScan>(w, h, info.format.udp_profile_lidar);
    const ouster::XYZLut lut = ouster::make_xyz_lut(w, h, 0.001, info.beam_to_lidar_transform,
                                                    info.lidar_to_sensor_transform, info.beam_azimuth_angles,
                                                    info.beam_altitude_angles);
    const int64_t window = std::max<int64_t>(
        int64_t{info.format.column_window.second} - int64_t{info.format.column_window.first}, 0);
    while (in.remaining() >= pf.lidar_packet_size) {
        // A copy of exactly the packet's size, as a read of the format's
        // size leaves it, so that a read past it is seen.
        const std::span<const uint8_t> bytes = in.take_bytes(pf.lidar_packet_size);
        const auto packet = std::make_unique<uint8_t[]>(pf.lidar_packet_size);
        std::copy(bytes.begin(), bytes.end(), packet.get());
        if (!batcher(packet.get(), *scan)) {
            continue;
        }
        const ouster::LidarScan::Points xyz = ouster::cartesian(*scan, lut);
        const auto points = orvanta::ouster_lidar::OusterLidarManager::convert_to_points(xyz, *scan, info);
        if (points.size() > static_cast<size_t>(window) * h) {
            fail("more points than the window has pixels");
        }
        scan = std::make_unique<ouster::LidarScan>(w, h, info.format.udp_profile_lidar);
    }
    return 0;
}
