#pragma once

// The device end of the service tools' tests and demonstration: frames in
// and out on loopback UDP (protocol, source, destination, payload) or on a
// pseudo-terminal in the serial framing (with the framing code of the serial
// tests), a JSON line for every frame received, and the battery a peer
// reports. Written from the wire layouts, with nothing of the drivers.

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvanta/nestbay/charger_batmon/test/station_records.h"
#include "support/pty_pair.h"
#include "orvanta/serial/test/serial_wire.h"

namespace orvanta::station_test {

using serial_wire::WireFrame;

inline std::string hex(const Bytes& bytes) {
    std::string out;
    char byte[3];
    for (uint8_t b : bytes) {
        snprintf(byte, sizeof(byte), "%02x", b);
        out += byte;
    }
    return out;
}

// The record a payload holds whole: its id and its own payload.
inline std::optional<std::pair<uint8_t, Bytes>> record_of(const Bytes& payload) {
    if (payload.size() < 5 || get_u32(payload.data() + 1) > payload.size() - 5) {
        return std::nullopt;
    }
    return std::make_pair(payload[0], Bytes(payload.begin() + 5, payload.begin() + 5 + get_u32(payload.data() + 1)));
}

// Frames in and out, on UDP or on a pseudo-terminal.
class PeerLink {
public:
    virtual ~PeerLink() = default;
    virtual int fd() const = 0;
    virtual void send(const WireFrame& frame) = 0;
    // The frames that arrived; called when fd() is readable.
    virtual std::vector<WireFrame> receive() = 0;
};

// A socket on 127.0.0.1 (any port) that sends to 127.0.0.1:`to_port`.
class UdpLink : public PeerLink {
public:
    explicit UdpLink(uint16_t to_port) {
        _fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in self{};
        self.sin_family = AF_INET;
        self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(self);
        if (_fd >= 0 && bind(_fd, reinterpret_cast<sockaddr*>(&self), sizeof(self)) == 0 &&
            getsockname(_fd, reinterpret_cast<sockaddr*>(&self), &len) == 0) {
            port = ntohs(self.sin_port);
        }
        _to.sin_family = AF_INET;
        _to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        _to.sin_port = htons(to_port);
    }
    ~UdpLink() override {
        if (_fd >= 0) {
            close(_fd);
        }
    }
    UdpLink(const UdpLink&) = delete;
    UdpLink& operator=(const UdpLink&) = delete;

    int fd() const override { return _fd; }
    void send(const WireFrame& f) override {
        Bytes datagram{f.protocol, f.src, f.dst};
        datagram.insert(datagram.end(), f.payload.begin(), f.payload.end());
        sendto(_fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&_to), sizeof(_to));
    }
    std::vector<WireFrame> receive() override {
        uint8_t buffer[2048];
        const ssize_t n = recv(_fd, buffer, sizeof(buffer), MSG_DONTWAIT);
        if (n < 3) {
            return {};
        }
        return {WireFrame{buffer[0], buffer[1], buffer[2], Bytes(buffer + 3, buffer + n)}};
    }

    // The bound port; 0 when the socket could not be had.
    uint16_t port = 0;

private:
    int _fd = -1;
    sockaddr_in _to{};
};

// The master side of a pseudo-terminal, its slave held open, so that a host
// may open and close it as often as it likes.
class PtyLink : public PeerLink {
public:
    PtyLink() { _pty.hold_slave(); }

    bool ok() const { return _pty.ok(); }
    const std::string& path() const { return _pty.slave_path; }
    int fd() const override { return _pty.fd; }
    void send(const WireFrame& f) override { (void)_pty.write_all(serial_wire::encode(f)); }
    std::vector<WireFrame> receive() override {
        _pty.drain();
        Bytes& stream = _pty.received;
        // Whole messages between two delimiters; adjacent delimiters end one
        // message and start the next.
        std::vector<WireFrame> frames;
        for (;;) {
            size_t start = 0;
            while (start < stream.size() && stream[start] != 0x42) {
                ++start;
            }
            size_t end = start + 1;
            while (end < stream.size() && stream[end] != 0x42) {
                ++end;
            }
            if (end >= stream.size()) {
                stream.erase(stream.begin(), stream.begin() + static_cast<long>(start));
                return frames;
            }
            if (end > start + 1) {
                const Bytes message(stream.begin() + static_cast<long>(start),
                                    stream.begin() + static_cast<long>(end) + 1);
                if (auto decoded = serial_wire::decode_stream(message)) {
                    frames.insert(frames.end(), decoded->begin(), decoded->end());
                }
            }
            stream.erase(stream.begin(), stream.begin() + static_cast<long>(end));
        }
    }

private:
    test::PtyPair _pty;
};

// Appends a JSON line for every frame to a file (none with an empty path):
// "ms" since the log began, "protocol", "src", "dst", the payload's "hex",
// and the "id" and "size" of a record the payload holds whole. The caller
// may add fields of its own before writing.
class FrameLog {
public:
    explicit FrameLog(std::string path) : _path(std::move(path)) {}

    nlohmann::json entry(const WireFrame& f) const {
        nlohmann::json line = {
            {"ms", std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - _start)
                       .count()},
            {"protocol", f.protocol},
            {"src", f.src},
            {"dst", f.dst},
            {"hex", hex(f.payload)}};
        if (const auto record = record_of(f.payload)) {
            line["id"] = record->first;
            line["size"] = record->second.size();
        }
        return line;
    }
    void write(const nlohmann::json& line) const {
        if (!_path.empty()) {
            std::ofstream(_path, std::ios::app) << line.dump() << "\n";
        }
    }

private:
    std::string _path;
    std::chrono::steady_clock::time_point _start = std::chrono::steady_clock::now();
};

// The lines a FrameLog wrote, in order, for the tests that read a peer's log.
inline std::vector<nlohmann::json> read_frame_log(const std::string& path) {
    std::vector<nlohmann::json> frames;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        frames.push_back(nlohmann::json::parse(line));
    }
    return frames;
}

// The interface a service tool is given to reach a peer's UdpLink: its own
// port, the peer's port and the device address.
inline std::string udp_interface(unsigned own_port, unsigned peer_port, const std::string& address) {
    return "udp://127.0.0.1:" + std::to_string(own_port) + ":127.0.0.1:" + std::to_string(peer_port) + "/" + address;
}

// The battery both peers report, but for its serial number and chemistry.
inline BatteryInfoFields peer_battery_info(const std::string& serial, uint8_t chemistry) {
    BatteryInfoFields info;
    info.capacity_nominal = 5000;
    info.cell_v_nominal = 3700;
    info.shunt_resistance = 0.5f;
    info.balancing_r = 33000.0f;
    info.serial = serial;
    info.chemistry = chemistry;
    info.cells_number = 4;
    return info;
}

inline BatteryParametersFields peer_battery_parameters(float charge_rate) {
    BatteryParametersFields parameters;
    parameters.charge_rate = charge_rate;
    parameters.cell_v_full = 4200;
    parameters.cell_v_balancing = 4150;
    parameters.cell_v_storage = 3850;
    parameters.cell_v_empty = 3300;
    parameters.cell_v_full_est = 4100;
    parameters.cell_v_empty_est = 3400;
    parameters.cell_ir_default = 2500;
    parameters.temp_min = 500;
    parameters.temp_max = 4500;
    parameters.auto_storage_delay = 48;
    parameters.temp_ready = 1500;
    return parameters;
}

// A battery whose fields stand at the ends of their types, which the tools
// must print as the types say: a nominal capacity of 0xFFFFFFFF mAh, a
// minimum temperature of -5.00 C (0xFE0C, signed) and a charge current limit
// of 0xFFFF (655.35 A, beyond any charger).
inline void use_edge_values(BatteryInfoFields& info, BatteryParametersFields& parameters,
                            BatteryStatusFields& status) {
    info.capacity_nominal = 0xFFFFFFFF;
    parameters.temp_min = static_cast<uint16_t>(-500);
    status.charge_current_max = 0xFFFF;
}

// One write of a battery parameter through a tool's shell: the index and
// value words, then either the line that refuses it or the field's value on
// the wire once it is accepted.
struct ParameterWrite {
    const char* index;
    const char* value;
    const char* refusal;  // null: accepted
    uint16_t wire;
};

namespace parameter_ranges {
constexpr const char* V_FULL = "ERROR: parameter 1, Cell voltage full: a whole number from 0 to 65535 mV";
constexpr const char* V_BALANCING = "ERROR: parameter 2, Cell voltage balancing: a whole number from 0 to 65535 mV";
constexpr const char* V_STORAGE = "ERROR: parameter 3, Cell voltage storage: a whole number from 0 to 65535 mV";
constexpr const char* V_EMPTY = "ERROR: parameter 4, Cell voltage empty: a whole number from 0 to 65535 mV";
constexpr const char* V_FULL_EST =
    "ERROR: parameter 5, Cell voltage full estimation: a whole number from 0 to 65535 mV";
constexpr const char* V_EMPTY_EST =
    "ERROR: parameter 6, Cell voltage empty estimation: a whole number from 0 to 65535 mV";
constexpr const char* IR = "ERROR: parameter 7, Cell internal resistance (at 25C): a number from 0.000 to 65.535 "
                           "mOhm, at most 3 decimals";
constexpr const char* T_READY = "ERROR: parameter 8, Temp ready: a number from -327.68 to 327.67 C, at most 2 decimals";
constexpr const char* T_MIN = "ERROR: parameter 9, Temp min: a number from -327.68 to 327.67 C, at most 2 decimals";
constexpr const char* T_MAX = "ERROR: parameter 10, Temp max: a number from -327.68 to 327.67 C, at most 2 decimals";
constexpr const char* DELAY = "ERROR: parameter 11, Autostorage delay: a whole number from 0 to 65535 h";
}  // namespace parameter_ranges

// Every parameter at the ends of its field and past them, texts that are no
// number of the field's kind, and indices that name no parameter, in the
// order typed. Each accepted write changes one field of the record the
// writes before it left; the last one of each field is what
// PARAMETERS_AFTER_WRITES shows.
inline const ParameterWrite PARAMETER_WRITES[] = {
    {"1", "65535", nullptr, 65535},
    {"1", "65536", parameter_ranges::V_FULL, 0},
    {"1", "70000", parameter_ranges::V_FULL, 0},
    {"1", "44444444", parameter_ranges::V_FULL, 0},
    {"1", "4.2", parameter_ranges::V_FULL, 0},
    {"1", "-1", parameter_ranges::V_FULL, 0},
    {"1", "abc", parameter_ranges::V_FULL, 0},
    {"1", "12abc", parameter_ranges::V_FULL, 0},
    {"1", "4150", nullptr, 4150},
    {"2", "0", nullptr, 0},
    {"2", "65536", parameter_ranges::V_BALANCING, 0},
    {"2", "4100", nullptr, 4100},
    {"3", "3800.5", parameter_ranges::V_STORAGE, 0},
    {"3", "3800", nullptr, 3800},
    {"4", "1e3", parameter_ranges::V_EMPTY, 0},
    {"4", "3250", nullptr, 3250},
    {"5", "99999999999999999999", parameter_ranges::V_FULL_EST, 0},
    {"5", "4050", nullptr, 4050},
    {"6", "-3350", parameter_ranges::V_EMPTY_EST, 0},
    {"6", "+3350", nullptr, 3350},
    {"7", "65.535", nullptr, 65535},
    {"7", "65.536", parameter_ranges::IR, 0},
    {"7", "1.2345", parameter_ranges::IR, 0},
    {"7", "-0.001", parameter_ranges::IR, 0},
    {"7", "3.25", nullptr, 3250},
    {"8", "-327.68", nullptr, 0x8000},
    {"8", "327.68", parameter_ranges::T_READY, 0},
    {"8", "15.5", nullptr, 1550},
    {"9", "-327.69", parameter_ranges::T_MIN, 0},
    {"9", "-5.001", parameter_ranges::T_MIN, 0},
    {"9", "-5", nullptr, 0xFE0C},
    {"10", "1e30", parameter_ranges::T_MAX, 0},
    {"10", "nan", parameter_ranges::T_MAX, 0},
    {"10", "327.67", nullptr, 0x7FFF},
    {"11", "65536", parameter_ranges::DELAY, 0},
    {"11", "-1", parameter_ranges::DELAY, 0},
    {"11", "65535", nullptr, 65535},
    {"0", "1", "ERROR: invalid parameter index: 0, a whole number from 1 to 11", 0},
    {"12", "1", "ERROR: invalid parameter index: 12, a whole number from 1 to 11", 0},
    {"4294967297", "1", "ERROR: invalid parameter index: 4294967297, a whole number from 1 to 11", 0},
    // The index is the whole word: none of these is parameter 1.
    {"1x", "100", "ERROR: invalid parameter index: 1x, a whole number from 1 to 11", 0},
    {"1.5", "100", "ERROR: invalid parameter index: 1.5, a whole number from 1 to 11", 0},
    {"x", "100", "ERROR: invalid parameter index: x, a whole number from 1 to 11", 0},
};

// The parameters a tool shows after PARAMETER_WRITES, whatever the battery
// reported before.
inline const char* const PARAMETERS_AFTER_WRITES =
    "BATTERY PARAMETERS\n\t1.  Cell voltage full: 4150 mV\n\t2.  Cell voltage balancing: 4100 mV\n"
    "\t3.  Cell voltage storage: 3800 mV\n\t4.  Cell voltage empty: 3250 mV\n"
    "\t5.  Cell voltage full estimation: 4050 mV\n\t6.  Cell voltage empty estimation: 3350 mV\n"
    "\t7.  Cell internal resistance (at 25C): 3.25 mOhm\n\t8.  Temp ready: 15.50 C\n"
    "\t9.  Temp min: -5.00 C\n\t10. Temp max: 327.67 C\n\t11. Autostorage delay: 65535 h";

// Where parameter `index` (1 to 11, as the tools number them) lies in the
// battery_parameters payload: the rate's float, then the fields in wire
// order, temp_ready last.
inline size_t parameter_offset(int index) {
    constexpr size_t OFFSETS[] = {0, 4, 6, 8, 10, 12, 14, 16, 24, 18, 20, 22};
    return OFFSETS[index];
}

// The payloads, in hex, of the records a tool sends for PARAMETER_WRITES to a
// battery that reported `reported`: each accepted write on top of the ones
// before it.
inline std::vector<std::string> payloads_of_writes(const BatteryParametersFields& reported) {
    Bytes payload = battery_parameters_payload(reported);
    std::vector<std::string> out;
    for (const ParameterWrite& w : PARAMETER_WRITES) {
        if (w.refusal == nullptr) {
            const size_t at = parameter_offset(std::stoi(w.index));
            payload[at] = static_cast<uint8_t>(w.wire & 0xFF);
            payload[at + 1] = static_cast<uint8_t>(w.wire >> 8);
            out.push_back(hex(payload));
        }
    }
    return out;
}

// What the shell prints for a write.
inline std::string answer_to_write(const ParameterWrite& w) {
    return w.refusal != nullptr ? std::string(w.refusal)
                                : std::string("set parameter ") + w.index + " = " + w.value;
}

}  // namespace orvanta::station_test
