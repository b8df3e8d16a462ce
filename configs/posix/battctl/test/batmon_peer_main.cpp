// batmon-peer: a battery monitor for battctl's tests and the demonstration,
// written from the battery-monitor protocol's table with the byte-level
// records of the station tests (nothing of the driver); kAbout says what it
// does.

#include <poll.h>
#include <sys/stat.h>

#include <cstdio>
#include <memory>
#include <string>

#include <cxxopts.hpp>
#include <nlohmann/json.hpp>

#include "orvanta/nestbay/charger_batmon/test/peer_main.h"

namespace {

using namespace orvanta::station_test;

// Used both ways: frames of another protocol are logged but not acted on, and the answers carry
// this number.
constexpr uint8_t kBatmonProtocol = 0;
// The source address of the answers. Received frames are not compared with it, so the destination
// they name does not matter.
constexpr uint8_t kOwnAddress = 0x40;

// The help test searches this text for "pty PATH" first and for the battctl example line, so a
// change of wording here must be matched there.
constexpr const char* kAbout = R"(A battery monitor for battctl; it runs until it is killed. With --pty it
makes a pseudo-terminal, speaks the serial framing on it and prints
"pty PATH" first, the line battctl opens (any baud rate); on UDP it prints
"port N", the port it listens on, and talks to 127.0.0.1:--to-port in the
UDP frame layout (protocol, source, destination, payload). It answers
requests 0, 1 and 3 with battery_info (serial "OR000-batt", four cells),
battery_parameters and battery_status, takes set_battery_status into its
counters and a written battery_parameters into its parameters (counting a
flash write cycle), and appends every frame it receives to --log as a JSON
line. While the --silent-file exists it answers nothing. With --edge-values
the battery's fields stand at the ends of their types.

Example:
  batmon-peer --pty                    # prints "pty /dev/pts/N"
  battctl -i serial:///dev/pts/N:9600/0x00
)";

int run(int argc, char** argv) {
    cxxopts::Options options("batmon-peer", "A battery monitor for battctl");
    options.custom_help("(--pty | --to-port P) [--log FILE] [--silent-file FILE] [--edge-values]");
    add_peer_options(options);
    options.add_options()("pty", "on a new pseudo-terminal")(
        "silent-file", "no answers while this file exists", cxxopts::value<std::string>()->default_value(""));
    const cxxopts::ParseResult args = options.parse(argc, argv);
    // Help returns before the link is opened, so no port or terminal line is printed with it.
    if (orvanta::test::help_asked(options, args, kAbout)) {
        return 0;
    }
    const std::string silent = args["silent-file"].as<std::string>();

    const std::unique_ptr<PeerLink> link = open_peer_link(args, args.count("pty") != 0);
    if (!link) {
        return 1;
    }
    const FrameLog log(args["log"].as<std::string>());

    // These three records are the battery's state for the whole run: commands change them, and
    // later answers are built from them.
    BatteryInfoFields info = peer_battery_info("OR000-batt", 1);
    BatteryParametersFields parameters = peer_battery_parameters(1.0f);
    BatteryStatusFields status;
    // The figures agree with each other: 3100 + 1900 = 5000, and 3100 of 5000 is the level of 62
    // percent. The serial session test expects 3100 and 1900 to come back in its first capacity
    // command.
    status.capacity_full = 5000;
    status.capacity_remaining = 3100;
    status.capacity_discharged = 1900;
    status.current = 120;
    status.temp1 = 2400;
    status.temp2 = 2450;
    status.temp_connector = 2500;
    for (int i = 0; i < 4; ++i) {
        // Gives 3800, 3810, 3820 and 3830, a different value for each cell, so that swapped cells
        // would show.
        status.voltage[i] = static_cast<uint16_t>(3800 + 10 * i);
    }
    status.charge_current_max = 300;
    status.level = 62;
    // Applied last, so that the edge values replace the ordinary ones set above.
    if (args.count("edge-values") != 0) {
        use_edge_values(info, parameters, status);
    }

    struct stat ignored_stat {};
    for (;;) {
        pollfd p{link->fd(), POLLIN, 0};
        // A timeout after 50 ms and a failed poll are treated alike: try again.
        if (poll(&p, 1, 50) != 1) {
            continue;
        }
        for (const WireFrame& f : link->receive()) {
            // Logged ahead of the filter below, so that the log also holds frames that are not
            // understood or not answered.
            log.write(log.entry(f));
            const auto record = record_of(f.payload);
            if (f.protocol != kBatmonProtocol || !record) {
                continue;
            }
            const Bytes& payload = record->second;
            // Silence holds back the answers only: a loaded machine may read
            // a command late, after the test has already made the monitor
            // silent, and the command must still count.
            auto answer = [&](uint8_t id, const Bytes& body) {
                // The file is looked for at each answer, so a test can silence and revive the
                // monitor while it runs. Only its existence counts, not its content.
                if (!silent.empty() && stat(silent.c_str(), &ignored_stat) == 0) {
                    return;
                }
                link->send(WireFrame{kBatmonProtocol, kOwnAddress, 255, message_record(id, body)});
            };
            // The size test comes before payload[0] is read; an empty request is dropped, and so
            // is one for any other id.
            if (record->first == BATMON_REQUEST && payload.size() >= 1) {
                if (payload[0] == 0) {
                    answer(BATMON_INFO, battery_info_payload(info));
                } else if (payload[0] == 1) {
                    answer(BATMON_PARAMETERS, battery_parameters_payload(parameters));
                } else if (payload[0] == 3) {
                    answer(BATMON_STATUS, battery_status_payload(status));
                }
            } else if (record->first == BATMON_SET_STATUS && payload.size() >= 6) {
                // The order is remaining, discharged, full, low byte first: 3100 (0x0C1C) arrives
                // as 1c 0c. Nothing is sent back; the new counters show in the next status answer.
                status.capacity_remaining = get_u16(payload.data());
                status.capacity_discharged = get_u16(payload.data() + 2);
                status.capacity_full = get_u16(payload.data() + 4);
            } else if (record->first == BATMON_PARAMETERS && payload.size() >= 26) {
                // The 26 bytes are one 4-byte float and eleven 2-byte fields. The whole set is
                // replaced, so a writer must send the unchanged parameters too.
                parameters = read_battery_parameters(payload.data());
                ++status.flash_write_cycles;
            }
        }
    }
}

}  // namespace

int main(int argc, char** argv) { return orvanta::station_test::peer_main("batmon-peer", argc, argv, run); }
