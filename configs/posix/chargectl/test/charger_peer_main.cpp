// charger-peer: a charger on loopback UDP for chargectl's tests and the
// demonstration, written from the charger protocol's table with the byte-level
// records of the station tests (nothing of the drivers); kAbout says what it
// does.

#include <poll.h>

#include <chrono>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <string>

#include <cxxopts.hpp>
#include <nlohmann/json.hpp>

#include "orvanta/containers/text.h"
#include "orvanta/nestbay/charger_batmon/test/peer_main.h"

namespace {

using namespace orvanta::station_test;
using Clock = std::chrono::steady_clock;

constexpr uint8_t kChargerProtocol = 1;
// What this program sends goes out under the charger protocol; frames of this one are only
// received, and a battery_parameters write is recognised by it.
constexpr uint8_t kBatmonProtocol = 0;

// The numbers agree with each other and with the charger status in run, so a printout can be
// checked by hand: 3100 remaining plus 1900 discharged make the full 5000, and 3100 / 5000 gives
// the level of 62 percent.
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
        // Gives 3900, 3901, 3902 and 3903, a different value for each cell, so swapped cells show.
        // The lowest and highest are the 3.900 and 3.903 V of the charger status, and the sum of
        // 15606 is its 15.6 V total.
        s.voltage[i] = static_cast<uint16_t>(3900 + i);
    }
    s.charge_voltage_max = 4200;
    s.charge_current_max = 320;
    s.level = 62;
    return s;
}

constexpr const char* kAbout = R"(A charger on loopback UDP for chargectl; it runs until it is killed. It
prints "port N" first, the UDP port it listens on, and talks to
127.0.0.1:--to-port in the UDP frame layout (protocol, source, destination,
payload), so chargectl's interface is udp://127.0.0.1:TO_PORT:127.0.0.1:N
with chargectl's own address after the '/' (--host, 5 by default), and
chargectl's -d is --address. It sends charger_status every 100 ms (its mode
and current those of the last charger_target received) and
battery_all_info every second (a connected battery, serial "OR000-test";
none with --no-battery, and then charger_status shows no battery either:
no data or power connection, 0 V; with --edge-values one whose fields stand
at the ends of their types; with --info-after S the first battery_all_info
only S seconds after the start, while charger_status shows the battery at
once, as a charger does before it has read its battery). Like a charger that read its battery's parameters
once when the battery was attached, it goes on reporting those after a
battery_parameters write, while the battery's status counts the write as a
flash write cycle. Every frame it receives is appended to --log as one JSON
line.

Example:
  charger-peer --to-port 7105          # prints "port N"
  chargectl -i udp://127.0.0.1:7105:127.0.0.1:N/0x05 -d 0x10
)";

// The option's whole text as a bus address, as chargectl reads its -d: 256
// is refused, never cut to 0.
uint8_t device_address(const cxxopts::ParseResult& args, const std::string& option) {
    const std::string text = args[option].as<std::string>();
    const orvanta::Number<uint8_t> value =
        orvanta::read_number<uint8_t>(text, 0, 255, orvanta::NumberBase::DECIMAL_OR_HEXADECIMAL);
    // Text that is no number and a number out of range both end here. run reads both addresses
    // before it opens the link, so a refused one is reported before any frame is sent.
    if (!value) {
        throw std::invalid_argument("Argument '" + text + "' of --" + option +
                                    " is not a device address, 0 to 255 (0x00 to 0xFF)");
    }
    return value.value;
}

// Builds the records once from the options, then serves the link in an endless loop. It returns
// only before that loop: 0 after the help, 1 when no link could be opened. Errors in the options
// leave it as exceptions.
int run(int argc, char** argv) {
    cxxopts::Options options("charger-peer", "A charger on loopback UDP");
    options.custom_help(
        "--to-port P [--address 0x10] [--host 5] [--log FILE] [--edge-values | --no-battery] [--info-after S]");
    add_peer_options(options);
    options.add_options()("address", "the charger's address", cxxopts::value<std::string>()->default_value("0x10"))(
        "host", "the host's address", cxxopts::value<std::string>()->default_value("5"))("no-battery",
                                                                                          "no battery attached")(
        "info-after", "seconds before the first battery_all_info", cxxopts::value<int>()->default_value("0"));
    const cxxopts::ParseResult args = options.parse(argc, argv);
    // Asked before the addresses are read, so --help together with an unusable --address still
    // gives the help and status 0.
    if (orvanta::test::help_asked(options, args, kAbout)) {
        return 0;
    }
    const uint8_t address = device_address(args, "address");
    const uint8_t host = device_address(args, "host");

    const std::unique_ptr<PeerLink> link = open_peer_link(args, false);
    if (!link) {
        return 1;
    }
    const FrameLog log(args["log"].as<std::string>());

    // Captures by reference, so it must not outlive run's locals. Each record goes from the
    // charger's address to the host's, whichever node last sent something.
    auto send_record = [&](uint8_t id, const Bytes& payload) {
        link->send(WireFrame{kChargerProtocol, address, host, message_record(id, payload)});
    };

    // The three records are filled in steps whose order matters: ordinary values first, then the
    // edge values over them, and last the clearing for --no-battery, which therefore wins when
    // both options are given.
    BatteryInfoFields info = peer_battery_info("OR000-test", 2);
    BatteryParametersFields parameters = peer_battery_parameters(0.0f);
    BatteryStatusFields battery = battery_status();
    if (args.count("edge-values") != 0) {
        use_edge_values(info, parameters, battery);
    }
    const uint8_t battery_connected = args.count("no-battery") != 0 ? 0 : 1;
    if (battery_connected == 0) {
        // Puts the records back to their types' defaults, so the battery_all_info still sent every
        // second carries none of the values set above beside its zero connected flag.
        info = {};
        parameters = {};
        battery = {};
    }
    ChargerStatusFields status;
    status.v_in = 48.0f;
    status.v_out = 16.6f;
    if (battery_connected != 0) {
        status.v_total = 15.6f;
        status.v_cell_max = 3.903f;
        status.v_cell_min = 3.900f;
        // The battery's data and power connections.
        status.flags = 0x03;
    } else {
        // As a charger reports an empty slot: no connection, no battery
        // voltage, and no cell voltages at all.
        status.v_out = 0.0f;
        status.v_total = 0.0f;
        // NaN rather than 0, which would read as a measured cell at 0 V. NaN compares unequal even
        // to itself, so a reader has to test for it with isnan.
        status.v_cell_max = std::numeric_limits<float>::quiet_NaN();
        status.v_cell_min = std::numeric_limits<float>::quiet_NaN();
        status.flags = 0;
    }

    // Due at once, so the first pass of the loop sends a charger_status before it waits for
    // anything.
    Clock::time_point next_status = Clock::now();
    // Counted from the same instant as the first status. With the default of 0 both records go out
    // in the first pass, the status first; with 3 about thirty statuses go out before the first
    // battery record.
    Clock::time_point next_info = next_status + std::chrono::seconds(args["info-after"].as<int>());
    for (;;) {
        const Clock::time_point now = Clock::now();
        if (now >= next_status) {
            send_record(CHARGER_STATUS, charger_status_payload(status));
            // The next time is counted from the last due time, not from now, so small delays don't
            // add up and the average stays at ten a second. After a long stall the missed statuses
            // follow one per pass until the schedule is caught up.
            next_status += std::chrono::milliseconds(100);
        }
        if (now >= next_info) {
            send_record(CHARGER_BATTERY_ALL_INFO,
                        battery_all_info_payload(battery_connected, info, parameters, battery));
            next_info += std::chrono::seconds(1);
        }
        pollfd p{link->fd(), POLLIN, 0};
        // The wait ends after 10 ms even without a frame, which bounds how late a due record can
        // be. A timeout (0) and an interrupted or failed poll (-1) both just start the next pass.
        if (poll(&p, 1, 10) != 1) {
            continue;
        }
        for (const WireFrame& f : link->receive()) {
            nlohmann::json line = log.entry(f);
            // A charger_target for this charger becomes its mode and current.
            const auto record = record_of(f.payload);
            // A target needs at least 5 bytes of payload: the current as a float in bytes 0 to 3
            // and the mode in byte 4. A shorter one, or one for another address, changes nothing
            // but is still logged.
            if (f.protocol == kChargerProtocol && f.dst == address && record && record->first == CHARGER_TARGET &&
                record->second.size() >= 5) {
                // Kept in the status record itself, so every charger_status from the next one on
                // carries it until another target replaces it.
                status.max_current = get_f32(record->second.data());
                status.mode = record->second[4];
                line["max_current"] = status.max_current;
                line["mode"] = status.mode;
            }
            // The values in the write are not looked at, and the parameters record stays as it
            // was. The next battery_all_info therefore differs only in its count, which is one
            // higher.
            if (f.protocol == kBatmonProtocol && f.dst == address && record && record->first == BATMON_PARAMETERS) {
                ++battery.flash_write_cycles;
            }
            // Written after the handling above, so the line of an accepted target also holds the
            // current and mode taken from it.
            log.write(line);
        }
    }
}

}  // namespace

int main(int argc, char** argv) { return orvanta::station_test::peer_main("charger-peer", argc, argv, run); }
