#include "orvanta/lidar/ouster/ouster_lidar_manager.h"

#include <algorithm>
#include <cmath>

#include "orvanta/tasks/tasks.h"

namespace orvanta::ouster_lidar {

namespace {

int64_t sensor_epoch_us() {
    DateTime epoch;
    epoch.usec = 0;
    epoch.year = 2070;
    epoch.month = 1;
    epoch.day = 1;
    epoch.hour = 0;
    epoch.min = 0;
    epoch.sec = 0;
    return epoch.to_us();
}

}  // namespace

const int64_t OusterLidarManager::SENSOR_EPOCH_US = sensor_epoch_us();

std::vector<lidar::LidarPoint> OusterLidarManager::convert_to_points(const ouster::LidarScan::Points& coordinates,
                                                                     const ouster::LidarScan& scan,
                                                                     const ouster::sensor::sensor_info& info) {
    std::vector<lidar::LidarPoint> points;
    const int64_t w = static_cast<int64_t>(scan.w);
    const int64_t h = static_cast<int64_t>(scan.h);
    if (coordinates.rows() != w * h) {
        return points;
    }
    const auto& signal = scan.field<uint16_t>("SIGNAL");
    const auto& reflectivity = scan.field<uint16_t>("REFLECTIVITY");
    const auto& timestamps = scan.timestamp();
    const int64_t offset = SENSOR_EPOCH_US;
    // The description's window is checked when it is parsed; a hand-made
    // one is kept inside the scan here all the same.
    const int64_t first = std::max<int64_t>(info.format.column_window.first, 0);
    const int64_t last = std::min<int64_t>(info.format.column_window.second, w);
    // One allocation per scan: room for every pixel of the window.
    points.reserve(static_cast<size_t>(std::max<int64_t>(last - first, 0) * h));
    for (int64_t c = first; c < last; ++c) {
        const int64_t time = static_cast<int64_t>(timestamps[c] / 1000) - offset;
        for (int64_t p = 0; p < h; ++p) {
            const int64_t i = c + p * w;
            const float x = static_cast<float>(coordinates(i, 0));
            const float y = static_cast<float>(coordinates(i, 1));
            const float z = static_cast<float>(coordinates(i, 2));
            if (std::fabs(x) <= 1e-5f && std::fabs(y) <= 1e-5f && std::fabs(z) <= 1e-5f) {
                continue;
            }
            points.push_back(lidar::LidarPoint{time, x, y, z, signal(p, c),
                                               static_cast<uint8_t>(reflectivity(p, c) & 0xFF), 1});
        }
    }
    return points;
}

}  // namespace orvanta::ouster_lidar
