#pragma once

// Mission files as the ground makes them: hover, pass and land items placed
// by offsets in metres from a reference position, written as records of the
// mission group (type byte, u32 length, packed payload) and named by the
// FNV-1a 64 hash of the whole file.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "orvanta/ornet/test/ground_peer/wire_bytes.h"

namespace orvanta::ground_peer {

// Latitude and longitude in degrees, altitude in metres.
struct Reference {
    double lat = 0;
    double lon = 0;
    double alt = 0;
};

struct MissionItem {
    uint8_t type = 1;  // 1 hover, 2 pass, 3 land
    double north = 0;  // metres from the reference
    double east = 0;
    double up = 0;
    double speed = 5;   // metres per second
    double radius = 0;  // metres (hover and pass)
    uint32_t wait = 0;  // hover only, taken as it is
    std::optional<double> yaw;  // degrees; none lets the vehicle choose
    std::vector<uint8_t> commands;  // at most five codes
};

inline constexpr const char* MISSION_ITEM_HELP = R"(A mission ITEM is KIND:N,E,U[,speed=S][,radius=R][,wait=W][,yaw=DEG|none][,cmd=A/B/...]:
KIND hover, pass (no wait) or land (no radius, no wait); N, E, U metres north,
east and up of the reference; speed in m/s (default 5); radius in metres;
wait the hover's time in microseconds; yaw in degrees (none: the vehicle
chooses); cmd up to five system command codes (1 to 255) that the vehicle
sends when it reaches the item.
)";

// An item as MISSION_ITEM_HELP writes it.
std::optional<MissionItem> parse_mission_item(const std::string& text, std::string& error);
// "LAT,LON,ALT".
std::optional<Reference> parse_reference(const std::string& text, std::string& error);

// The item's record: type byte, payload length, payload; nothing when a
// value does not fit its field (a position off the globe, a yaw beyond
// 327.66 degrees).
std::optional<Bytes> mission_record(const Reference& reference, const MissionItem& item);
std::optional<Bytes> mission_file(const Reference& reference, const std::vector<MissionItem>& items,
                                  std::string& error);

uint64_t fnv1a_64(const Bytes& bytes);
// 16 upper-case hexadecimal digits, most significant first.
std::string hash_text(uint64_t hash);

}  // namespace orvanta::ground_peer
