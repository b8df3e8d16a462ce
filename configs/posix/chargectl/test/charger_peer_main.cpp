// charger-peer: a charger on loopback UDP for chargectl's tests and the
// demonstration, written from the charger protocol's table with the byte-level
// records of the station tests (nothing of the drivers).
//
//   charger-peer --to-port P [--address 0x10] [--host 5] [--log FILE]
//
// Prints "port <n>", the port it listens on; sends charger_status every
// 100 ms (its mode and current those of the last charger_target received)
// and battery_all_info every second (a connected battery, serial
// "OR000-test"), to 127.0.0.1:P in the UDP frame layout (protocol, source,
// destination, payload). Every frame it receives is appended to the log as
// one JSON line. Runs until killed.

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include <cxxopts.hpp>
#include <nlohmann/json.hpp>

#include "orvanta/nestbay/charger_batmon/test/station_records.h"

namespace {

using namespace orvanta::station_test;
using Clock = std::chrono::steady_clock;

constexpr uint8_t kChargerProtocol = 1;

std::string hex(const uint8_t* p, size_t n) {
    std::string out;
    char byte[3];
    for (size_t i = 0; i < n; ++i) {
        snprintf(byte, sizeof(byte), "%02x", p[i]);
        out += byte;
    }
    return out;
}

BatteryStatusFields battery_status() {
    BatteryStatusFields s;
    s.capacity_full = 5000;
    s.capacity_remaining = 3100;
    s.capacity_discharged = 1900;
    s.current = -150;
    s.temp1 = 2510;
    s.temp2 = 2490;
    s.temp_connector = 2600;
    s.status_flags = 0x0100;
    s.voltage_comp = 12;
    for (int i = 0; i < 4; ++i) {
        s.voltage[i] = static_cast<uint16_t>(3900 + i);
    }
    s.charge_voltage_max = 4200;
    s.charge_current_max = 320;
    s.level = 62;
    return s;
}

int run(int argc, char** argv) {
    cxxopts::Options options("charger-peer", "A charger on loopback UDP");
    options.add_options()("to-port", "port of the host", cxxopts::value<uint16_t>())(
        "address", "the charger's address", cxxopts::value<std::string>()->default_value("0x10"))(
        "host", "the host's address", cxxopts::value<std::string>()->default_value("5"))(
        "log", "file of received frames", cxxopts::value<std::string>()->default_value(""));
    const cxxopts::ParseResult args = options.parse(argc, argv);
    const uint8_t address = static_cast<uint8_t>(std::stoul(args["address"].as<std::string>(), nullptr, 0));
    const uint8_t host = static_cast<uint8_t>(std::stoul(args["host"].as<std::string>(), nullptr, 0));
    const std::string log = args["log"].as<std::string>();

    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in self{};
    self.sin_family = AF_INET;
    self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(self);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&self), sizeof(self)) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&self), &len) != 0) {
        return 1;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(args["to-port"].as<uint16_t>());
    printf("port %u\n", unsigned{ntohs(self.sin_port)});
    fflush(stdout);

    auto send_record = [&](uint8_t id, const Bytes& payload) {
        Bytes datagram{kChargerProtocol, address, host};
        const Bytes rec = message_record(id, payload);
        datagram.insert(datagram.end(), rec.begin(), rec.end());
        sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    };

    BatteryInfoFields info;
    info.capacity_nominal = 5000;
    info.cell_v_nominal = 3700;
    info.shunt_resistance = 0.5f;
    info.balancing_r = 33000.0f;
    info.serial = "OR000-test";
    info.chemistry = 2;
    info.cells_number = 4;
    BatteryParametersFields parameters;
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

    ChargerStatusFields status;
    status.v_in = 48.0f;
    status.v_out = 16.6f;
    status.v_total = 15.6f;
    status.v_cell_max = 3.903f;
    status.v_cell_min = 3.900f;
    status.flags = 0x03;

    const Clock::time_point start = Clock::now();
    Clock::time_point next_status = start;
    Clock::time_point next_info = start;
    for (;;) {
        const Clock::time_point now = Clock::now();
        if (now >= next_status) {
            send_record(CHARGER_STATUS, charger_status_payload(status));
            next_status += std::chrono::milliseconds(100);
        }
        if (now >= next_info) {
            send_record(CHARGER_BATTERY_ALL_INFO, battery_all_info_payload(1, info, parameters, battery_status()));
            next_info += std::chrono::seconds(1);
        }
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 10) != 1) {
            continue;
        }
        uint8_t buffer[2048];
        const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
        if (n < 3) {
            continue;
        }
        const size_t size = static_cast<size_t>(n);
        nlohmann::json frame = {
            {"ms", std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count()},
            {"protocol", buffer[0]},
            {"src", buffer[1]},
            {"dst", buffer[2]},
            {"hex", hex(buffer + 3, size - 3)}};
        if (size >= 8) {
            frame["id"] = buffer[3];
            frame["size"] = get_u32(buffer + 4);
        }
        // A charger_target for this charger becomes its mode and current.
        if (buffer[0] == kChargerProtocol && buffer[2] == address && size >= 8 + 5 && buffer[3] == CHARGER_TARGET) {
            status.max_current = get_f32(buffer + 8);
            status.mode = buffer[12];
            frame["max_current"] = status.max_current;
            frame["mode"] = status.mode;
        }
        if (!log.empty()) {
            std::ofstream(log, std::ios::app) << frame.dump() << "\n";
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        fprintf(stderr, "charger-peer: %s\n", e.what());
        return 1;
    }
}
