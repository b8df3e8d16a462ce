/*
 * Builds SBF blocks for the tests out of plain field values. A body function places each value at
 * its fixed offset in a zeroed vector, and block() puts sync, CRC, ID and Length in front, so a
 * test can send the whole block down a line or hand the bare body to a decoder. Offsets count from
 * the end of the 8-byte header. The CRC is computed apart from the driver's, so a mistake in one
 * does not hide in the other.
 */
#pragma once

// SBF blocks for the driver's tests, written from the published layout
// (little-endian, sync "$@", CRC, ID, Length, body) with a bit-by-bit
// CRC-16/XMODEM of their own.

#include <cstdint>
#include <cstring>
#include <vector>

namespace orvanta::sbf_test {

using Bytes = std::vector<uint8_t>;

// Most significant bit first, starting from 0, with no final XOR; the ASCII digits "123456789"
// give 0x31C3.
inline uint16_t crc16_xmodem(const uint8_t* data, size_t len) {
    uint16_t crc = 0;
    for (size_t i = 0; i < len; ++i) {
        crc = static_cast<uint16_t>(crc ^ (data[i] << 8));
        for (int bit = 0; bit < 8; ++bit) {
            crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
        }
    }
    return crc;
}

// Copies the host's own byte order, so it yields the little-endian layout only on a little-endian
// machine. Writing past the end grows the body with zeros.
template <typename T>
void put(Bytes& body, size_t offset, T value) {
    if (body.size() < offset + sizeof(T)) {
        body.resize(offset + sizeof(T), 0);
    }
    memcpy(body.data() + offset, &value, sizeof(T));
}

// A whole block; `crc_error` spoils its CRC.
inline Bytes block(uint16_t id, const Bytes& body, bool crc_error = false) {
    Bytes out = {0x24, 0x40, 0, 0};
    // Length counts the header too: an 88-byte body gives 96. The two CRC bytes stay zero until
    // the rest is in place.
    const uint16_t length = static_cast<uint16_t>(8 + body.size());
    out.push_back(static_cast<uint8_t>(id));
    out.push_back(static_cast<uint8_t>(id >> 8));
    out.push_back(static_cast<uint8_t>(length));
    out.push_back(static_cast<uint8_t>(length >> 8));
    out.insert(out.end(), body.begin(), body.end());
    uint16_t crc = crc16_xmodem(out.data() + 4, out.size() - 4);
    if (crc_error) {
        crc ^= 0x5555;
    }
    out[2] = static_cast<uint8_t>(crc);
    out[3] = static_cast<uint8_t>(crc >> 8);
    return out;
}

constexpr float DNU_F = -2e10f;
constexpr double DNU_D = -2e10;

struct PvtFields {
    uint32_t tow = 345600000;  // ms of the week
    uint16_t wnc = 2300;
    uint8_t mode = 4;
    uint8_t error = 0;
    double lat = 0.8;   // rad
    double lon = 0.2;   // rad
    double height = 123.25;
    float undulation = 45.5f;
    float vn = 1.5f, ve = -2.5f, vu = 0.75f;
    float clock_drift = 0.125f;
    uint8_t nr_sv = 23;
    uint16_t latency = 25;  // 2.5 ms
    uint16_t h_accuracy = 150;
    uint16_t v_accuracy = 300;
};

inline Bytes pvt_body(const PvtFields& f, size_t size = 88) {
    Bytes b(size, 0);
    put(b, 0, f.tow);
    put(b, 4, f.wnc);
    put(b, 6, f.mode);
    put(b, 7, f.error);
    put(b, 8, f.lat);
    put(b, 16, f.lon);
    put(b, 24, f.height);
    put(b, 32, f.undulation);
    put(b, 36, f.vn);
    put(b, 40, f.ve);
    put(b, 44, f.vu);
    put(b, 60, f.clock_drift);
    put(b, 66, f.nr_sv);
    put(b, 80, f.latency);
    put(b, 82, f.h_accuracy);
    put(b, 84, f.v_accuracy);
    // Cuts back what put() may have grown, so that a short `size` really yields a short body.
    b.resize(size);
    return b;
}

inline Bytes vel_cov_body(uint8_t mode, float nn, float ee, float uu, size_t size = 48) {
    Bytes b(size, 0);
    put(b, 6, mode);
    put(b, 8, nn);
    put(b, 12, ee);
    put(b, 16, uu);
    b.resize(size);
    return b;
}

inline Bytes att_euler_body(uint16_t mode, float heading, float pitch, size_t size = 36) {
    Bytes b(size, 0);
    put(b, 8, mode);
    put(b, 12, heading);
    put(b, 16, pitch);
    b.resize(size);
    return b;
}

inline Bytes att_cov_body(float head, float pitch, size_t size = 32) {
    Bytes b(size, 0);
    put(b, 8, head);
    put(b, 12, pitch);
    b.resize(size);
    return b;
}

constexpr uint16_t PVT_GEODETIC = 4007;
constexpr uint16_t VEL_COV_GEODETIC = 5908;
constexpr uint16_t ATT_EULER = 5938;
constexpr uint16_t ATT_COV_EULER = 5939;

}  // namespace orvanta::sbf_test
