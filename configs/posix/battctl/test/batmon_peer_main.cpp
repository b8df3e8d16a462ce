// batmon-peer: a battery monitor for battctl's tests and the demonstration,
// written from the battery-monitor protocol's table with the byte-level
// records of the station tests (nothing of the driver).
//
//   batmon-peer --to-port P [--log FILE] [--silent-file FILE]
//   batmon-peer --pty [--log FILE] [--silent-file FILE]
//
// On UDP it prints "port <n>" and talks to 127.0.0.1:P in the UDP frame
// layout (protocol, source, destination, payload); with --pty it makes a
// pseudo-terminal, speaks the serial framing on its master side (with the
// framing code of the serial tests) and prints "pty <path>". It answers
// request 0, 1 and 3 with battery_info (serial "OR000-batt", four cells),
// battery_parameters and battery_status, takes set_battery_status into its
// counters, and appends every frame it receives to the log as a JSON line.
// While the silent file exists it answers nothing. Runs until killed.

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <cxxopts.hpp>
#include <nlohmann/json.hpp>

#include "orvanta/nestbay/charger_batmon/test/station_records.h"
#include "orvanta/serial/test/serial_wire.h"

namespace {

using namespace orvanta::station_test;
using orvanta::serial_wire::WireFrame;
using Clock = std::chrono::steady_clock;

constexpr uint8_t kBatmonProtocol = 0;
constexpr uint8_t kOwnAddress = 0x40;

std::string hex(const Bytes& bytes) {
    std::string out;
    char byte[3];
    for (uint8_t b : bytes) {
        snprintf(byte, sizeof(byte), "%02x", b);
        out += byte;
    }
    return out;
}

// Frames in and out, on UDP or on a pseudo-terminal.
class Link {
public:
    virtual ~Link() = default;
    virtual int fd() const = 0;
    virtual void send(const WireFrame& frame) = 0;
    // The frames that arrived; called when fd() is readable.
    virtual std::vector<WireFrame> receive() = 0;
};

class UdpLink : public Link {
public:
    explicit UdpLink(uint16_t to_port) {
        _fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in self{};
        self.sin_family = AF_INET;
        self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(self);
        bind(_fd, reinterpret_cast<sockaddr*>(&self), sizeof(self));
        getsockname(_fd, reinterpret_cast<sockaddr*>(&self), &len);
        port = ntohs(self.sin_port);
        _to.sin_family = AF_INET;
        _to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        _to.sin_port = htons(to_port);
    }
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
    uint16_t port = 0;

private:
    int _fd = -1;
    sockaddr_in _to{};
};

// The master side of a pseudo-terminal; the slave stays open here too, raw,
// so that nothing is echoed before the host opens it.
class PtyLink : public Link {
public:
    PtyLink() {
        _fd = posix_openpt(O_RDWR | O_NOCTTY);
        grantpt(_fd);
        unlockpt(_fd);
        path = ptsname(_fd);
        _slave = open(path.c_str(), O_RDWR | O_NOCTTY);
        termios tio{};
        tcgetattr(_slave, &tio);
        cfmakeraw(&tio);
        tcsetattr(_slave, TCSANOW, &tio);
        fcntl(_fd, F_SETFL, fcntl(_fd, F_GETFL) | O_NONBLOCK);
    }
    int fd() const override { return _fd; }
    void send(const WireFrame& f) override {
        const Bytes bytes = orvanta::serial_wire::encode(f);
        ssize_t ignored = write(_fd, bytes.data(), bytes.size());
        (void)ignored;
    }
    std::vector<WireFrame> receive() override {
        uint8_t buffer[2048];
        const ssize_t n = read(_fd, buffer, sizeof(buffer));
        if (n > 0) {
            _stream.insert(_stream.end(), buffer, buffer + n);
        }
        // Whole messages between two delimiters; adjacent delimiters end one
        // message and start the next.
        std::vector<WireFrame> frames;
        for (;;) {
            size_t start = 0;
            while (start < _stream.size() && _stream[start] != 0x42) {
                ++start;
            }
            size_t end = start + 1;
            while (end < _stream.size() && _stream[end] != 0x42) {
                ++end;
            }
            if (end >= _stream.size()) {
                _stream.erase(_stream.begin(), _stream.begin() + static_cast<long>(start));
                return frames;
            }
            if (end > start + 1) {
                const Bytes message(_stream.begin() + static_cast<long>(start), _stream.begin() + static_cast<long>(end) + 1);
                if (auto decoded = orvanta::serial_wire::decode_stream(message)) {
                    frames.insert(frames.end(), decoded->begin(), decoded->end());
                }
            }
            _stream.erase(_stream.begin(), _stream.begin() + static_cast<long>(end));
        }
    }
    std::string path;

private:
    int _fd = -1;
    int _slave = -1;
    Bytes _stream;
};

int run(int argc, char** argv) {
    cxxopts::Options options("batmon-peer", "A battery monitor for battctl");
    options.add_options()("to-port", "port of the host (UDP)", cxxopts::value<uint16_t>())(
        "pty", "on a new pseudo-terminal")("log", "file of received frames", cxxopts::value<std::string>()->default_value(""))(
        "silent-file", "no answers while this file exists", cxxopts::value<std::string>()->default_value(""));
    const cxxopts::ParseResult args = options.parse(argc, argv);
    const std::string log = args["log"].as<std::string>();
    const std::string silent = args["silent-file"].as<std::string>();

    std::unique_ptr<Link> link;
    if (args.count("pty") != 0) {
        auto pty = std::make_unique<PtyLink>();
        printf("pty %s\n", pty->path.c_str());
        link = std::move(pty);
    } else {
        auto udp = std::make_unique<UdpLink>(args["to-port"].as<uint16_t>());
        printf("port %u\n", unsigned{udp->port});
        link = std::move(udp);
    }
    fflush(stdout);

    BatteryInfoFields info;
    info.capacity_nominal = 5000;
    info.cell_v_nominal = 3700;
    info.shunt_resistance = 0.5f;
    info.balancing_r = 33000.0f;
    info.serial = "OR000-batt";
    info.chemistry = 1;
    info.cells_number = 4;
    BatteryParametersFields parameters;
    parameters.charge_rate = 1.0f;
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
    BatteryStatusFields status;
    status.capacity_full = 5000;
    status.capacity_remaining = 3100;
    status.capacity_discharged = 1900;
    status.current = 120;
    status.temp1 = 2400;
    status.temp2 = 2450;
    status.temp_connector = 2500;
    for (int i = 0; i < 4; ++i) {
        status.voltage[i] = static_cast<uint16_t>(3800 + 10 * i);
    }
    status.charge_current_max = 300;
    status.level = 62;

    const Clock::time_point start = Clock::now();
    struct stat ignored_stat {};
    for (;;) {
        pollfd p{link->fd(), POLLIN, 0};
        if (poll(&p, 1, 50) != 1) {
            continue;
        }
        for (const WireFrame& f : link->receive()) {
            nlohmann::json entry = {
                {"ms", std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count()},
                {"protocol", f.protocol}, {"src", f.src}, {"dst", f.dst}, {"hex", hex(f.payload)}};
            const std::optional<std::pair<uint8_t, Bytes>> record =
                f.payload.size() >= 5 && get_u32(f.payload.data() + 1) <= f.payload.size() - 5
                    ? std::optional(std::make_pair(f.payload[0], Bytes(f.payload.begin() + 5,
                                                                       f.payload.begin() + 5 + get_u32(f.payload.data() + 1))))
                    : std::nullopt;
            if (record) {
                entry["id"] = record->first;
                entry["size"] = record->second.size();
            }
            if (!log.empty()) {
                std::ofstream(log, std::ios::app) << entry.dump() << "\n";
            }
            if (f.protocol != kBatmonProtocol || !record || (!silent.empty() && stat(silent.c_str(), &ignored_stat) == 0)) {
                continue;
            }
            const Bytes& payload = record->second;
            auto answer = [&](uint8_t id, const Bytes& body) {
                link->send(WireFrame{kBatmonProtocol, kOwnAddress, 255, message_record(id, body)});
            };
            if (record->first == BATMON_REQUEST && payload.size() >= 1) {
                if (payload[0] == 0) {
                    answer(BATMON_INFO, battery_info_payload(info));
                } else if (payload[0] == 1) {
                    answer(BATMON_PARAMETERS, battery_parameters_payload(parameters));
                } else if (payload[0] == 3) {
                    answer(BATMON_STATUS, battery_status_payload(status));
                }
            } else if (record->first == BATMON_SET_STATUS && payload.size() >= 6) {
                status.capacity_remaining = get_u16(payload.data());
                status.capacity_discharged = get_u16(payload.data() + 2);
                status.capacity_full = get_u16(payload.data() + 4);
            }
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        fprintf(stderr, "batmon-peer: %s\n", e.what());
        return 1;
    }
}
