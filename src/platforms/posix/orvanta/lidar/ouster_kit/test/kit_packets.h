#pragma once

// Packets of our lidar kit written from its layout page (../README.md), and
// a UDP sender, for the tests that play the sensor byte by byte.

#include <cstdint>
#include <functional>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "orvanta/lidar/ouster_kit/ouster_kit.h"

namespace orvanta::ouster_lidar::test {

struct PacketShape {
    size_t w;
    size_t h;
    size_t columns_per_packet;

    ouster::sensor::sensor_info info(std::pair<int, int> window) const {
        ouster::sensor::sensor_info i;
        i.format.columns_per_frame = w;
        i.format.pixels_per_column = h;
        i.format.columns_per_packet = columns_per_packet;
        i.format.column_window = window;
        i.format.udp_profile_lidar = "ORVANTA_V1";
        i.beam_azimuth_angles.assign(h, 0.0);
        i.beam_altitude_angles.assign(h, 0.0);
        return i;
    }
};

inline void put_le(std::vector<uint8_t>& out, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
}

// A lidar packet of frame `frame` with the columns from `first_column`.
// Column c is stamped 1e9 * frame + c ns; pixel p of it has range
// 1000 * frame + 10 * c + p, signal 500 + c, reflectivity 300 + p.
// `measured(c)` gives its status bit (all measured by default).
inline std::vector<uint8_t> lidar_packet(const PacketShape& shape, uint16_t frame, size_t first_column,
                                         const std::function<bool(size_t)>& measured = {}) {
    std::vector<uint8_t> p;
    put_le(p, 1, 2);
    put_le(p, frame, 2);
    put_le(p, shape.columns_per_packet, 2);
    put_le(p, shape.h, 2);
    for (size_t c = first_column; c < first_column + shape.columns_per_packet; ++c) {
        const bool on = measured ? measured(c) : true;
        put_le(p, 1000000000ULL * frame + c, 8);
        put_le(p, c, 2);
        put_le(p, 0, 2);
        put_le(p, on ? 1 : 0, 4);
        for (size_t px = 0; px < shape.h; ++px) {
            put_le(p, on ? 1000 * frame + 10 * c + px : 0, 4);
            put_le(p, 500 + c, 2);
            put_le(p, 300 + px, 2);
        }
    }
    return p;
}

inline std::vector<uint8_t> imu_packet() {
    std::vector<uint8_t> p;
    put_le(p, 2, 2);
    put_le(p, 0, 6);
    put_le(p, 123456789, 8);
    p.resize(40, 0);
    return p;
}

// One datagram to `port` on 127.0.0.1, sent from `source` (another loopback
// address plays a host that is not the sensor).
inline void send_udp(int port, const std::vector<uint8_t>& bytes, const char* source = "127.0.0.1") {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, source, &from.sin_addr);
    bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof(from));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    close(fd);
}

}  // namespace orvanta::ouster_lidar::test
