#pragma once

// A camera gimbal played on a loopback UDP socket (port 0), written from the
// gimbal link's message table alone: datagrams carry a 3-byte frame header
// (protocol, source, destination) and autopilot records (id, little-endian
// size, fields). It reports its status to wherever the vehicle's frames come
// from, answers parameter requests from its own table of the 21 GBL_ values,
// echoes every value it is sent, can fall silent or show its internal camera
// on request, and keeps every record it receives.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "orvanta/ornet/test/ground_peer/wire_bytes.h"

namespace orvanta::gimbal_test {

using ground_peer::Bytes;
using ground_peer::get_u32;
using ground_peer::get_u64;
using ground_peer::put_u16;
using ground_peer::put_u32;
using ground_peer::put_u64;

inline void put_f32(Bytes& out, float f) {
    uint32_t bits;
    memcpy(&bits, &f, sizeof(bits));
    put_u32(out, bits);
}

inline void put_f64(Bytes& out, double d) {
    uint64_t bits;
    memcpy(&bits, &d, sizeof(bits));
    put_u64(out, bits);
}

inline float get_f32(const uint8_t* p) {
    const uint32_t bits = get_u32(p);
    float f;
    memcpy(&f, &bits, sizeof(f));
    return f;
}

inline double get_f64(const uint8_t* p) {
    const uint64_t bits = get_u64(p);
    double d;
    memcpy(&d, &bits, sizeof(d));
    return d;
}

// The gimbal link's records have the message format of the ground link.
inline Bytes record(uint8_t id, const Bytes& payload) { return ground_peer::message_record(id, payload); }

// Message ids of the gimbal link.
constexpr uint8_t STATUS = 8;
constexpr uint8_t PARAMETER_VALUE = 29;
constexpr uint8_t CAMERA_COMMAND = 39;
constexpr uint8_t PARAMETER_REQUEST = 40;
constexpr uint8_t CONTROL = 43;
constexpr uint8_t DATA_VECTOR = 44;
constexpr uint8_t TRACKING_STATUS = 46;
constexpr uint8_t LINK_PROTOCOL = 9;
constexpr uint8_t GIMBAL_ADDRESS = 4;

// A parameter_value payload: type, name, value bytes.
inline Bytes parameter_value(uint8_t type, const std::string& name, const Bytes& value) {
    Bytes p{type};
    put_u32(p, static_cast<uint32_t>(name.size()));
    p.insert(p.end(), name.begin(), name.end());
    put_u32(p, static_cast<uint32_t>(value.size()));
    p.insert(p.end(), value.begin(), value.end());
    return p;
}

// The gimbal's own settings: every value unlike the vehicle's default, so
// that a test sees whose value the vehicle holds.
struct GimbalValue {
    uint8_t type;  // 0 int32, 1 float
    Bytes bytes;
};

inline std::vector<std::pair<std::string, GimbalValue>> gimbal_table() {
    const std::pair<const char*, float> floats[] = {
        {"GBL_PWR_MAX", 0.65f},     {"GBL_PWR_CAL", 0.45f},      {"GBL_GAIN_P", 12.5f},         {"GBL_GAIN_RATE_P", 180.0f},
        {"GBL_GAIN_RATE_I", 90.0f}, {"GBL_I_LIMIT", 40.0f},      {"GBL_ACC_MAX", 2000.0f},      {"GBL_TEST_MAG", 30.0f},
        {"GBL_TEST_FREQ", 45.0f},   {"GBL_EST_VAR_GYRO", 0.02f}, {"GBL_EST_VAR_ACC", 0.9f},     {"GBL_EST_DRIFT_GYRO", 0.001f},
        {"GBL_EST_VAR_ENC", 0.3f},  {"GBL_CTL_LPF", 60.0f},
    };
    const std::pair<const char*, int32_t> ints[] = {{"GBL_TEST_SRC", 2},    {"GBL_TEST_DST", 3},   {"GBL_TEST_MODE", 1},
                                                    {"GBL_AUTOSTART", 1},   {"GBL_FILTER_TAPS", 31}, {"GBL_PWM_FREQ", 20000},
                                                    {"GBL_DELAY_VEH", 7}};
    std::vector<std::pair<std::string, GimbalValue>> out;
    for (const auto& [name, v] : floats) {
        Bytes b;
        put_f32(b, v);
        out.push_back({name, {1, b}});
    }
    for (const auto& [name, v] : ints) {
        Bytes b;
        put_u32(b, static_cast<uint32_t>(v));
        out.push_back({name, {0, b}});
    }
    return out;
}

class FakeGimbal {
public:
    struct Received {
        uint8_t id;
        Bytes payload;
    };

    FakeGimbal() {
        for (auto& [name, value] : gimbal_table()) {
            table[name] = value;
        }
        _fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (_fd < 0 || ::bind(_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
            return;
        }
        socklen_t len = sizeof(addr);
        ::getsockname(_fd, reinterpret_cast<sockaddr*>(&addr), &len);
        _port = ntohs(addr.sin_port);
    }
    ~FakeGimbal() {
        if (_fd >= 0) {
            ::close(_fd);
        }
    }
    FakeGimbal(const FakeGimbal&) = delete;
    FakeGimbal& operator=(const FakeGimbal&) = delete;

    uint16_t port() const { return _port; }
    bool knows_vehicle() const { return _vehicle_known; }

    // Reads every datagram that comes within `wait_ms` (0: only those
    // waiting), answering requests and echoing values.
    void poll(int wait_ms = 0) {
        pollfd p{_fd, POLLIN, 0};
        if (::poll(&p, 1, wait_ms) <= 0) {
            return;
        }
        uint8_t buffer[2048];
        sockaddr_in from{};
        socklen_t len = sizeof(from);
        ssize_t n;
        while ((n = ::recvfrom(_fd, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from), &len)) > 0) {
            handle_datagram(buffer, static_cast<size_t>(n), from);
            len = sizeof(from);
        }
    }

    // One status record, flags as set.
    void send_status() { send({record(STATUS, status_payload())}); }

    // Several records in one datagram.
    void send(const std::vector<Bytes>& records) {
        if (!_vehicle_known) {
            return;
        }
        Bytes datagram{LINK_PROTOCOL, GIMBAL_ADDRESS, _vehicle_frame_address};
        for (const Bytes& r : records) {
            datagram.insert(datagram.end(), r.begin(), r.end());
        }
        ::sendto(_fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&_vehicle),
                 sizeof(_vehicle));
    }

    Bytes status_payload() const {
        Bytes p;
        put_u32(p, 0x00010500);
        for (float f : {1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f}) {
            put_f32(p, f);
        }
        put_u16(p, 100);
        put_u16(p, 0);
        p.push_back(flags);
        return p;
    }

    // One turn in real time: the status when 20 ms have passed (unless
    // silent), then whatever has come.
    void tick() {
        const auto now = std::chrono::steady_clock::now();
        if (!silent && now >= _next_status) {
            send_status();
            _next_status = now + std::chrono::milliseconds(20);
        }
        poll(0);
    }

    void run_for(int ms) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            tick();
            poll(2);
        }
    }

    // The records of one id received so far.
    std::vector<Received> of(uint8_t id) const {
        std::vector<Received> out;
        for (const Received& r : received) {
            if (r.id == id) {
                out.push_back(r);
            }
        }
        return out;
    }

    std::map<std::string, GimbalValue> table;
    std::vector<Received> received;
    bool silent = false;
    bool answer_requests = true;
    bool echo_values = true;
    uint8_t flags = 0;

private:
    void handle_datagram(const uint8_t* data, size_t n, const sockaddr_in& from) {
        if (n < 3 || data[0] != LINK_PROTOCOL) {
            return;
        }
        _vehicle = from;
        _vehicle_known = true;
        _vehicle_frame_address = data[1];
        size_t at = 3;
        while (n - at >= 5) {
            const uint8_t id = data[at];
            const uint32_t size = get_u32(data + at + 1);
            if (size > n - at - 5) {
                break;
            }
            const Bytes payload(data + at + 5, data + at + 5 + size);
            received.push_back({id, payload});
            answer(id, payload);
            at += 5 + size;
        }
    }

    void answer(uint8_t id, const Bytes& p) {
        if (id == PARAMETER_REQUEST && answer_requests && p.size() >= 4) {
            const uint32_t n = get_u32(p.data());
            const std::string name(p.begin() + 4, p.begin() + 4 + std::min<size_t>(n, p.size() - 4));
            const auto it = table.find(name);
            const GimbalValue value = it != table.end() ? it->second : GimbalValue{1, {}};
            send({record(PARAMETER_VALUE, parameter_value(value.type, name, value.bytes))});
        } else if (id == PARAMETER_VALUE && echo_values) {
            send({record(PARAMETER_VALUE, p)});
        }
    }

    int _fd = -1;
    uint16_t _port = 0;
    sockaddr_in _vehicle{};
    bool _vehicle_known = false;
    uint8_t _vehicle_frame_address = 1;
    std::chrono::steady_clock::time_point _next_status{};
};

}  // namespace orvanta::gimbal_test
