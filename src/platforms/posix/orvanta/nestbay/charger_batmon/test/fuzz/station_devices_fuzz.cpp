// Hands frames from the station's bus to a charger driver and a battery
// monitor driver, between clock steps, periodic updates and new targets, and
// writes what the drivers keep as the texts of the station's logs and of the
// service tools, into buffers of every size. A text writer must stay inside
// its buffer, end it with a NUL and return the length of the whole text.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "orvanta/fuzz/fuzz_input.h"
#include "orvanta/msgs/station_bus.h"
#include "orvanta/nestbay/charger_batmon/batmon_driver.h"
#include "orvanta/nestbay/charger_batmon/batmon_text.h"
#include "orvanta/nestbay/charger_batmon/charger_driver.h"
#include "orvanta/nestbay/charger_batmon/charger_text.h"
#include "orvanta/nestbay/charger_batmon/test/fuzz/station_bus.h"

namespace {

using namespace orvanta;

[[noreturn]] void fail(const char* what) {
    fprintf(stderr, "station devices: %s\n", what);
    abort();
}

constexpr uint8_t kChargerAddress = 0x12;

// Writes a text into a buffer of `size` bytes with a guard byte after it.
template <typename Write>
void check_text(size_t size, Write write) {
    std::vector<char> buffer(size + 1, '\x5A');
    const int needed = write(buffer.data(), size);
    if (needed < 0) {
        fail("a text writer failed");
    }
    if (buffer[size] != '\x5A') {
        fail("a text writer wrote past its buffer");
    }
    if (size == 0) {
        return;
    }
    const size_t len = strnlen(buffer.data(), size);
    if (len == size || len != std::min(static_cast<size_t>(needed), size - 1)) {
        fail("a text is not ended where its length says");
    }
}

void write_texts(const drivers::ChargerDriver& charger, const drivers::BatmonDriver& batmon, size_t size) {
    check_text(size, [&](char* b, size_t n) { return format(charger.battery_all_info, b, n); });
    check_text(size, [&](char* b, size_t n) { return format(charger.charger_status, b, n); });
    check_text(size, [&](char* b, size_t n) { return batmon::format_battery_info(batmon.info, b, n); });
    check_text(size, [&](char* b, size_t n) { return batmon::format_battery_parameters(batmon.parameters, b, n); });
    check_text(size, [&](char* b, size_t n) { return batmon::format_battery_status(batmon.info, batmon.status, b, n); });
    (void)charge_mode_string(static_cast<msgs::charger::ChargeMode>(charger.charger_status.mode));
    (void)charge_phase_string(static_cast<msgs::charger::ChargePhase>(charger.charger_status.charge_phase));
    (void)batmon::format_chemistry(batmon.info.chemistry);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::FuzzInput in(data, size);
    int64_t now = 1'000'000'000;
    fuzz::StationBus bus;
    drivers::ChargerDriver charger(bus, kChargerAddress, [&now] { return now; });
    drivers::BatmonDriver batmon(bus, true, [&now] { return now; });
    while (!in.empty()) {
        const uint8_t op = in.take<uint8_t>();
        switch (op % 5) {
            case 0:
            case 1: {
                // Mostly frames of the device's own protocol and address.
                std::vector<uint8_t> bytes;
                const net_device::Frame frame = fuzz::take_station_frame(
                    in, (op & 0x80) == 0, op % 5 == 0 ? msgs::PROTOCOL_CHARGER : msgs::PROTOCOL_BATMON,
                    kChargerAddress, bytes);
                if (op % 5 == 0) {
                    charger.on_frame(bus, frame);
                } else {
                    batmon.on_frame(bus, frame);
                }
                write_texts(charger, batmon, in.take_in_range(0, 1200));
                break;
            }
            case 2:
                now += in.take<uint32_t>() % 10'000'000;
                charger.update(now);
                batmon.update();
                break;
            case 3: {
                const auto mode = static_cast<msgs::charger::ChargeMode>(in.take<uint8_t>() % 4);
                float current;
                in.fill(&current, sizeof(current));
                (void)charger.set_target(mode, current);
                break;
            }
            default: {
                // A parameter typed into the service tool.
                const int index = static_cast<int>(in.take<uint8_t>() % 14);
                const std::span<const uint8_t> text = in.take_sized_bytes(32);
                std::string line(text.begin(), text.end());
                msgs::batmon::battery_parameters parameters = batmon.parameters;
                (void)batmon::parse_battery_parameter(parameters, index, line.c_str());
                check_text(in.take_in_range(0, 1200),
                           [&](char* b, size_t n) { return batmon::format_battery_parameters(parameters, b, n); });
                break;
            }
        }
    }
    return 0;
}
