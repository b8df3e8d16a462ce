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
#include "orvanta/serial/test/pty_pair.h"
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

}  // namespace orvanta::station_test
