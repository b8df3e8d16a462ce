/*
 * Turns mission items written as text into the bytes of a mission file. An item is first parsed
 * into a kind, offsets in metres and options, and only later combined with a parsed reference
 * position to give absolute scaled integers packed into one record. The file is those records back
 * to back in item order. Failures come back as an empty optional; the parsers and the file builder
 * also set an error text, while the record builder leaves that to its caller. The hash helpers at
 * the end stand apart from this path and share no state with it.
 */
#include "orvanta/ornet/test/ground_peer/mission_make.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace orvanta::ground_peer {
namespace {

constexpr double kEarthRadius = 6371000.0;
// Degrees per radian: multiplying converts to degrees, dividing to radians.
constexpr double kDegrees = 57.29577951308232;
// Sent when an item has no yaw. Real yaws stop at 32766 hundredths of a degree, so the two cannot
// collide.
constexpr int16_t kNoYaw = 32767;

// The whole text must be a finite number. The empty check is needed because strtod stops at the
// terminator there too, and isfinite turns away "nan" and "inf", which strtod accepts. `out` is
// written even on failure.
bool number_of(const std::string& text, double& out) {
    char* end = nullptr;
    out = strtod(text.c_str(), &end);
    return !text.empty() && *end == '\0' && std::isfinite(out);
}

std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::stringstream in(text);
    std::string part;
    while (std::getline(in, part, separator)) {
        parts.push_back(part);
    }
    // getline yields nothing after a final separator, so "1,2," would lose its empty third part
    // and pass for two. Empty text gives no parts.
    if (!text.empty() && text.back() == separator) {
        parts.emplace_back();
    }
    return parts;
}

// Rounds to the nearest integer; false when the result leaves [lo, hi].
bool to_int(double v, double lo, double hi, int64_t& out) {
    const double r = std::round(v);
    // Written as a negated range test so that NaN, which fails both comparisons, is rejected
    // before the cast.
    if (!(r >= lo && r <= hi)) {
        return false;
    }
    out = static_cast<int64_t>(r);
    return true;
}

// Keeps the two's complement bits, so -1 goes out as 0xFFFFFFFF. Callers must have range-checked
// the value.
void put_i32(Bytes& out, int64_t v) { put_u32(out, static_cast<uint32_t>(static_cast<int32_t>(v))); }

}  // namespace

std::optional<MissionItem> parse_mission_item(const std::string& text, std::string& error) {
    const size_t colon = text.find(':');
    const std::string kind = text.substr(0, colon);
    MissionItem item;
    if (kind == "hover") {
        item.type = 1;
    } else if (kind == "pass") {
        item.type = 2;
    } else if (kind == "land") {
        item.type = 3;
    } else {
        error = "mission item \"" + text + "\": hover, pass or land";
        return std::nullopt;
    }
    const std::vector<std::string> parts =
        colon == std::string::npos ? std::vector<std::string>{} : split(text.substr(colon + 1), ',');
    if (parts.size() < 3 || !number_of(parts[0], item.north) || !number_of(parts[1], item.east) ||
        !number_of(parts[2], item.up)) {
        error = "mission item \"" + text + "\": three offsets in metres (north, east, up) after the colon";
        return std::nullopt;
    }
    for (size_t i = 3; i < parts.size(); ++i) {
        const size_t eq = parts[i].find('=');
        const std::string key = parts[i].substr(0, eq);
        const std::string value = eq == std::string::npos ? "" : parts[i].substr(eq + 1);
        double v = 0;
        bool ok = true;
        if (key == "speed") {
            ok = number_of(value, item.speed) && item.speed >= 0;
        } else if (key == "radius" && item.type != 3) {
            // Options are tied to the kind: a landing has no radius and only a hover can wait,
            // matching the fields mission_record writes.
            ok = number_of(value, item.radius) && item.radius >= 0;
        } else if (key == "wait" && item.type == 1) {
            ok = number_of(value, v) && v >= 0 && v <= 4294967295.0 && v == std::floor(v);
            // Casts only a checked value, since converting an out-of-range double to an integer is
            // undefined.
            item.wait = ok ? static_cast<uint32_t>(v) : 0;
        } else if (key == "yaw") {
            if (value == "none") {
                item.yaw.reset();
            } else {
                // 327.66 degrees scales to 32766, the last value below kNoYaw.
                ok = number_of(value, v) && std::fabs(v) <= 327.66;
                item.yaw = v;
            }
        } else if (key == "cmd") {
            // Codes are separated by '/', as the comma already separates options. A repeated cmd
            // adds to the list, and the limit of five counts them all.
            for (const std::string& code : split(value, '/')) {
                ok = ok && number_of(code, v) && v >= 0 && v <= 255 && v == std::floor(v);
                item.commands.push_back(ok ? static_cast<uint8_t>(v) : 0);
            }
            ok = ok && item.commands.size() <= 5;
        } else {
            error = "mission item \"" + text + "\": no option " + key + " for " + kind;
            return std::nullopt;
        }
        if (!ok) {
            error = "mission item \"" + text + "\": bad " + key + " \"" + value + "\"";
            return std::nullopt;
        }
    }
    return item;
}

std::optional<Reference> parse_reference(const std::string& text, std::string& error) {
    const std::vector<std::string> parts = split(text, ',');
    Reference reference;
    if (parts.size() != 3 || !number_of(parts[0], reference.lat) || !number_of(parts[1], reference.lon) ||
        !number_of(parts[2], reference.alt) || std::fabs(reference.lat) > 90 || std::fabs(reference.lon) > 180) {
        error = "reference \"" + text + "\": latitude and longitude in degrees and altitude in metres";
        return std::nullopt;
    }
    return reference;
}

std::optional<Bytes> mission_record(const Reference& reference, const MissionItem& item) {
    // Offsets move the position along a sphere of the mean Earth radius; over
    // a mission's few hundred metres that is well inside a centimetre.
    const double lat = reference.lat + item.north / kEarthRadius * kDegrees;
    // Meridians converge away from the equator, so the same metres east span more degrees: at
    // latitude 60 the cosine is 0.5 and the change doubles.
    const double lon = reference.lon + item.east / (kEarthRadius * std::cos(reference.lat / kDegrees)) * kDegrees;
    // yaw starts as kNoYaw and keeps it when the item has none, because to_int is then skipped.
    int64_t lat_e7 = 0, lon_e7 = 0, alt_mm = 0, speed = 0, radius = 0, yaw = kNoYaw;
    // Everything is range-checked before any byte is written. Ten metres north adds about
    // 0.0000899 degrees, or 899 units of 1e-7 degree.
    if (!to_int(lat * 1e7, -900000000, 900000000, lat_e7) || !to_int(lon * 1e7, INT32_MIN, INT32_MAX, lon_e7) ||
        !to_int((reference.alt + item.up) * 1000.0, INT32_MIN, INT32_MAX, alt_mm) ||
        !to_int(item.speed * 1000.0, 0, UINT32_MAX, speed) || !to_int(item.radius * 1000.0, 0, UINT32_MAX, radius) ||
        (item.yaw && !to_int(*item.yaw * 100.0, -32766, 32766, yaw))) {
        return std::nullopt;
    }

    Bytes payload;
    put_i32(payload, lat_e7);
    put_i32(payload, lon_e7);
    put_i32(payload, alt_mm);
    put_u32(payload, static_cast<uint32_t>(speed));
    // The record's shape depends on the type: radius is left out for a landing, and wait is
    // present only for a hover.
    if (item.type != 3) {
        put_u32(payload, static_cast<uint32_t>(radius));
    }
    if (item.type == 1) {
        put_u32(payload, item.wait);
    }
    put_u16(payload, static_cast<uint16_t>(static_cast<int16_t>(yaw)));
    // The five command slots are always written, with zeros filling the unused ones.
    for (size_t i = 0; i < 5; ++i) {
        payload.push_back(i < item.commands.size() ? item.commands[i] : 0);
    }
    return message_record(item.type, payload);
}

std::optional<Bytes> mission_file(const Reference& reference, const std::vector<MissionItem>& items,
                                  std::string& error) {
    Bytes out;
    for (size_t i = 0; i < items.size(); ++i) {
        const std::optional<Bytes> record = mission_record(reference, items[i]);
        if (!record) {
            // Items are counted from one in the message. A single bad item fails the whole file,
            // while an empty list gives an empty one.
            error = "mission item " + std::to_string(i + 1) + " lies outside what its fields hold";
            return std::nullopt;
        }
        out.insert(out.end(), record->begin(), record->end());
    }
    return out;
}

uint64_t fnv1a_64(const Bytes& bytes) {
    uint64_t hash = 0xcbf29ce484222325ULL;
    for (uint8_t byte : bytes) {
        // FNV-1a mixes the byte in before multiplying; swapping the steps gives a different hash.
        // The product wraps modulo 2^64.
        hash ^= byte;
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

std::string hash_text(uint64_t hash) {
    // Sixteen hex digits and the terminator; zero padding keeps the width fixed.
    char text[17];
    snprintf(text, sizeof(text), "%016llX", static_cast<unsigned long long>(hash));
    return text;
}

}  // namespace orvanta::ground_peer
