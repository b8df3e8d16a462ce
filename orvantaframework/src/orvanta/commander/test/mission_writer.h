#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "orvanta/containers/checksum.h"
#include "orvanta/mathlib/geodesy.h"
#include "orvanta/mission/mission_storage.h"
#include "orvanta/msgcodec/msgcodec.h"
#include "orvanta/msgs/mission.h"

// Mission files for the tests, built item by item from positions given as
// metres north, east and up of an origin, and handed to the mission storage
// in chunks as the ground's mission upload does.
namespace orvanta::commander_test {

class MissionWriter {
public:
    static constexpr double EARTH_RADIUS = 6371000.0;
    static constexpr double DEG = 57.29577951308232;
    static constexpr int16_t NO_YAW = 0x7fff;

    // Origin in degrees and metres above the ellipsoid.
    MissionWriter(double lat_deg, double lon_deg, double alt) : _lat(lat_deg), _lon(lon_deg), _alt(alt) {}

    void hover(double north, double east, double up, float speed, float radius, uint32_t wait_us,
               int16_t yaw = NO_YAW, std::initializer_list<uint8_t> commands = {}) {
        msgs::mission::hover h{};
        place(h, north, east, up, speed, yaw, commands);
        h.radius = static_cast<uint32_t>(std::lround(radius * 1000.0f));
        h.wait = wait_us;
        append(h);
    }
    void pass(double north, double east, double up, float speed, float radius, int16_t yaw = NO_YAW,
              std::initializer_list<uint8_t> commands = {}) {
        msgs::mission::pass p{};
        place(p, north, east, up, speed, yaw, commands);
        p.radius = static_cast<uint32_t>(std::lround(radius * 1000.0f));
        append(p);
    }
    void land(double north, double east, double up, float speed, int16_t yaw = NO_YAW) {
        msgs::mission::land l{};
        place(l, north, east, up, speed, yaw, {});
        append(l);
    }
    // Bytes as they are, for broken records.
    void raw(std::initializer_list<uint8_t> bytes) { _bytes.insert(_bytes.end(), bytes.begin(), bytes.end()); }

    uint64_t id() const { return fnv1a_64_hash(_bytes.data(), _bytes.size(), FNV1A_64_INIT); }
    // Writes the file through the storage in chunks of at most 482 bytes;
    // the mission's id.
    uint64_t store() const {
        const uint64_t mission_id = id();
        for (size_t offset = 0; offset < _bytes.size(); offset += 482) {
            const size_t n = std::min<size_t>(482, _bytes.size() - offset);
            if (mission_storage()->write_data(mission_id, offset, ConstSlice<uint8_t>{_bytes.data() + offset, n}) != 0) {
                return 0;
            }
        }
        char why[MissionWriteContext::WHY_SIZE];
        return mission_storage()->finish_write(mission_id, why) == 0 ? mission_id : 0;
    }

    // The position `north`, `east`, `up` of the origin, in radians and metres.
    LatLonAlt at(double north, double east, double up) const {
        const double lat = _lat / DEG + north / EARTH_RADIUS;
        return LatLonAlt{lat, _lon / DEG + east / (EARTH_RADIUS * std::cos(_lat / DEG)),
                         static_cast<float>(_alt + up)};
    }

private:
    template <typename Item>
    void place(Item& item, double north, double east, double up, float speed, int16_t yaw,
               std::initializer_list<uint8_t> commands) {
        const LatLonAlt p = at(north, east, up);
        item.lat = static_cast<int32_t>(std::lround(p.lat * DEG * 1e7));
        item.lon = static_cast<int32_t>(std::lround(p.lon * DEG * 1e7));
        item.alt = static_cast<int32_t>(std::lround(static_cast<double>(p.alt) * 1000.0));
        item.speed = static_cast<uint32_t>(std::lround(speed * 1000.0f));
        item.yaw = yaw;
        size_t i = 0;
        for (uint8_t c : commands) {
            if (i < 5) {
                item.commands[i++] = c;
            }
        }
    }
    template <typename Item>
    void append(const Item& item) {
        uint8_t record[64];
        const int n = msgcodec::serialize(item, record, sizeof(record));
        if (n > 0) {
            _bytes.insert(_bytes.end(), record, record + n);
        }
    }

    double _lat, _lon, _alt;
    std::vector<uint8_t> _bytes;
};

}  // namespace orvanta::commander_test
