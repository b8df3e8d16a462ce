#pragma once

// The node-configuration records as the configurator sees them on the wire,
// written and read from their byte layout (not through the generated codec),
// and a fresh temporary directory for the node's files.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "orvanta/companions/test/companion_bus_peer.h"

#include "support/temp_dir.h"

namespace orvanta::test {

// ornet_config: node address, ground address, port, key, host, JSON text.
struct WireConfig {
    uint32_t node = 0;
    uint32_t utm = 0;
    uint16_t port = 0;
    std::vector<uint8_t> key = std::vector<uint8_t>(16, 0);
    std::string host;
    std::string json;

    bool operator==(const WireConfig&) const = default;
};

constexpr size_t kWireConfigSize = 62;
constexpr size_t kDeviceConfigSize = 111;

// A host of 32 characters or more is cut to 32 and keeps no NUL.
inline void put_config(Bytes& out, const WireConfig& c) {
    put_u32(out, c.node);
    put_u32(out, c.utm);
    put_u16(out, c.port);
    out.insert(out.end(), c.key.begin(), c.key.end());
    std::string host = c.host;
    host.resize(32, '\0');
    out.insert(out.end(), host.begin(), host.end());
    put_text(out, c.json);
}

// set_config payload: finalize, hash, configuration.
inline Bytes set_config_payload(uint8_t finalize, const std::vector<uint8_t>& hash, const WireConfig& c) {
    Bytes out{finalize};
    out.insert(out.end(), hash.begin(), hash.end());
    put_config(out, c);
    return out;
}

inline WireConfig read_config(const uint8_t* p) {
    WireConfig c;
    c.node = get_u32(p);
    c.utm = get_u32(p + 4);
    c.port = get_u16(p + 8);
    c.key.assign(p + 10, p + 26);
    c.host.assign(reinterpret_cast<const char*>(p + 26), strnlen(reinterpret_cast<const char*>(p + 26), 32));
    const uint32_t json_len = get_u32(p + 58);
    c.json.assign(reinterpret_cast<const char*>(p + 62), json_len);
    return c;
}

struct WireDeviceConfig {
    std::string serial;
    std::vector<uint8_t> hash;
    uint8_t cfg_id = 0;
    WireConfig config;
};

inline std::optional<WireDeviceConfig> read_device_config(const Bytes& payload) {
    if (payload.size() < kDeviceConfigSize ||
        payload.size() != kDeviceConfigSize + get_u32(payload.data() + 107)) {
        return std::nullopt;
    }
    WireDeviceConfig d;
    const char* serial = reinterpret_cast<const char*>(payload.data());
    d.serial.assign(serial, strnlen(serial, 32));
    d.hash.assign(payload.begin() + 32, payload.begin() + 48);
    d.cfg_id = payload[48];
    d.config = read_config(payload.data() + 49);
    return d;
}

// A fresh directory for a test, with the names of what is in it.
class ConfigDir {
public:
    std::string file(const char* name) const { return _dir.path(name); }
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(_dir.path())) {
            names.push_back(entry.path().filename().string());
        }
        return names;
    }
    std::filesystem::path path() const { return _dir.path(); }

private:
    orvanta::test::ScratchDir _dir{"node_config_"};
};

inline void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace orvanta::test
