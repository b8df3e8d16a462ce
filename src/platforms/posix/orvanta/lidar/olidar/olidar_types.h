#pragma once

// The records of a lidar point file ("olidar"), shared by its writer and its
// reader. Every multi-byte value in the file is little-endian, and these
// structures are the file's bytes on a little-endian machine: they are
// written and read without field-by-field conversion.
//
// File layout:
//   [64-byte header][metadata: L bytes of compact JSON][records...]
// Header: "OLD0", u16 L, 2 zero bytes, u64 points, u64 samples, 40 zero bytes.
// Each record: a RecordInfo, then `count` LidarPoint (type 0) or LidarStatus
// (type 1) items. The records run to the end of the file.

#include <bit>
#include <cstddef>
#include <cstdint>

namespace orvanta::lidar {

static_assert(std::endian::native == std::endian::little, "the point file's records are little-endian memory images");

// The first four bytes of every point file.
inline constexpr char OLIDAR_MAGIC[4] = {'O', 'L', 'D', '0'};
// The same four bytes read as one little-endian u32.
inline constexpr uint32_t OLIDAR_MAGIC_U32 = 0x30444C4Fu;
inline constexpr size_t OLIDAR_HEADER_SIZE = 64;
// Byte offsets of the header's fields.
inline constexpr size_t OLIDAR_METADATA_LENGTH_OFFSET = 4;
inline constexpr size_t OLIDAR_POINT_COUNT_OFFSET = 8;
inline constexpr size_t OLIDAR_SAMPLE_COUNT_OFFSET = 16;
// The metadata length is a u16.
inline constexpr size_t OLIDAR_MAX_METADATA = 65535;

// One lidar return, the same in memory (as drivers hand it over) and on disk.
struct LidarPoint {
    int64_t timestamp;  // microseconds, in the time base the driver assigns
    float x;            // metres, the sensor's own Cartesian frame
    float y;
    float z;
    uint16_t intensity;
    uint8_t reflectivity;
    uint8_t return_number;  // readers use the low 3 bits
};
static_assert(sizeof(LidarPoint) == 24);
static_assert(offsetof(LidarPoint, x) == 8);
static_assert(offsetof(LidarPoint, intensity) == 20);
static_assert(offsetof(LidarPoint, reflectivity) == 22);
static_assert(offsetof(LidarPoint, return_number) == 23);

// One attitude/position sample of the lidar unit: its lidar_status message
// without the hardware id, fields in the message's order, then 7 zero bytes.
struct LidarStatus {
    double lat;
    double lon;
    int64_t timestamp;  // microseconds, the same time base as the points
    float alt_el;
    float var_h_pos;
    float var_v_pos;
    float vel[3];
    float att_q[4];  // scalar part first
    float var_att_q[4];
    uint8_t gnss_sol_type;
    uint8_t reserved[7];
};
static_assert(sizeof(LidarStatus) == 88);
static_assert(offsetof(LidarStatus, timestamp) == 16);
static_assert(offsetof(LidarStatus, alt_el) == 24);
static_assert(offsetof(LidarStatus, vel) == 36);
static_assert(offsetof(LidarStatus, att_q) == 48);
static_assert(offsetof(LidarStatus, var_att_q) == 64);
static_assert(offsetof(LidarStatus, gnss_sol_type) == 80);

enum RecordType : uint8_t {
    RECORD_POINTS = 0,
    RECORD_SAMPLES = 1,
};

// The header of every record. The type is the single byte at offset 4; the
// three bytes after it carry no meaning (writers zero them, readers ignore
// them).
struct RecordInfo {
    uint32_t count;  // items that follow, at least 1
    uint8_t type;    // a RecordType
    uint8_t padding[3];
};
static_assert(sizeof(RecordInfo) == 8);
static_assert(offsetof(RecordInfo, type) == 4);

}  // namespace orvanta::lidar
