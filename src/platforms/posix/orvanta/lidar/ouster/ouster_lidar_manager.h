#pragma once

#include <vector>

#include "orvanta/lidar/olidar/olidar_types.h"
#include "orvanta/lidar/ouster_kit/ouster_kit.h"

namespace orvanta::ouster_lidar {

class OusterLidarManager {
public:
    static constexpr const char* _name = "OusterLidarManager";
    // 2070-01-01 00:00:00 UTC in microseconds: the sensor's time stamps count
    // from there (not from 1970), deliberately.
    static const int64_t SENSOR_EPOCH_US;

    // One point per pixel with a return, for the columns from the window's
    // first up to (not including) its last, stamped with the column's time;
    // ordered by column, then pixel.
    static std::vector<lidar::LidarPoint> convert_to_points(const ouster::LidarScan::Points& coordinates,
                                                            const ouster::LidarScan& scan,
                                                            const ouster::sensor::sensor_info& info);
};

}  // namespace orvanta::ouster_lidar
