// Hands the ground server's station requests and data to the station's ORNet
// handlers through the bridge (see ground_records.h): charger management,
// error clearing, keep-charged, sequences by name, motor commands, GNSS
// corrections and the static-position switch. Between them, frames from the
// station's bus (chargers' reports, motor controllers' records) and clock
// steps that run the handlers, the charging plan and started sequences.
// Every frame the station sends on its bus must be addressed on it and fit
// a bus frame. The seeds in which motor controllers answer come from
// write_station_seeds.py.
//
// Sequence files are the target's own, in its own directory. The handlers'
// parameters are the process's: every input starts from their defaults.

#include <sys/select.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "orvanta/fuzz/fuzz_input.h"
#include "orvanta/fuzz/scratch_files.h"
#include "orvanta/guarantor/guarantor_sender.h"
#include "orvanta/msgs/ornet.h"
#include "orvanta/msgs/station_bus.h"
#include "orvanta/nestbay/station/charger_handler.h"
#include "orvanta/nestbay/station/gnss_meteo_handlers.h"
#include "orvanta/nestbay/station/motoctl_handler.h"
#include "orvanta/ornet/ornet_bridge.h"
#include "orvanta/ornet/test/fuzz/ground_records.h"
#include "orvanta/parameters/parameters.h"

namespace {

using namespace orvanta;

[[noreturn]] void fail(const char* what) {
    fprintf(stderr, "station requests: %s\n", what);
    abort();
}

constexpr uint32_t kGround = 0x00C0FFEE;
constexpr uint8_t kChargers = 4;

constexpr uint8_t kIds[] = {msgs::ornet::station_set_charger_management::ID,
                            msgs::ornet::station_clear_charger_error::ID,
                            msgs::ornet::station_keep_charged::ID,
                            msgs::ornet::station_seq_exec::ID,
                            msgs::ornet::station_seq_exec::ID,
                            msgs::ornet::station_motor_command::ID,
                            msgs::ornet::station_gnss_static::ID,
                            msgs::ornet::gnss_corr_data::ID};

// The station's end of its bus.
class Bus : public net_device::NetDevice {
public:
    Bus() : NetDevice(msgs::ADDRESS_STATION) {}
    bool is_fd_set(fd_set*) override { return false; }
    void register_fd(fd_set*, fd_set*, fd_set*) override {}
    void on_event(uint8_t) override {}
    int send_raw(const net_device::Frame& frame) override {
        if (frame.data.len > 255 || frame.dst == msgs::ADDRESS_STATION) {
            fail("a bus frame too long, or addressed to the station itself");
        }
        return 0;
    }
};

int64_t now = 0;

struct Station {
    explicit Station(const std::string& directory) : motors(bridge, sender, chargers, directory, clock, clock) {
        for (uint8_t id = 0; id < kChargers; ++id) {
            chargers.add_charger(id);
        }
    }
    static int64_t clock() { return now; }

    ornet::ParametersUpdateTopic parameters_update{"FUZZ_PARAMETERS_UPDATE", -1, 0, false};
    ORNetBridge bridge{&parameters_update};
    Bus bus;
    util::GuarantorSender sender{&bus};
    nestbay::ChargerHandler chargers{bridge, bus, clock};
    nestbay::MotoctlHandler motors;
    ornet::GnssHandler gnss{bridge};
    ornet::MeteoHandler meteo{bridge};
};

void write_file(const std::string& path, const char* text) {
    std::ofstream out(path);
    out << text;
    if (!out) {
        fail("a sequence file could not be written");
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const std::string directory = fuzz::scratch_directory();
    write_file(directory + "/init.txt", "");
    write_file(directory + "/epilogue.txt", "");
    write_file(directory + "/stop.txt", "disable 0\n");
    write_file(directory + "/motors.txt", "home 1\nmove 1 1500\nwait end 1\nparam 2 speed=1000 accel=500\ndelay 200\n");
    write_file(directory + "/charge.txt", "set_charger_management 1 FALSE\ndelay 500\nset_charger_management 1 TRUE\n");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    parameter_list()->reset();
    now = 1'000'000'000;
    fuzz::FuzzInput in(data, size);
    const auto station = std::make_unique<Station>(fuzz::scratch_directory());
    while (!in.empty()) {
        switch (in.take<uint8_t>() % 5) {
            case 0:
            case 1:
                fuzz::deliver_ground_record(station->bridge, in, kIds, kGround, true);
                break;
            case 2:
                fuzz::deliver_ground_record(station->bridge, in, kIds, kGround, false);
                break;
            case 3: {
                // A frame from a charger or a motor controller, mostly from one
                // the station knows.
                const uint8_t kind = in.take<uint8_t>();
                const bool charger = (kind & 1) == 0;
                const uint8_t base = charger ? msgs::ADDRESS_CHARGER_BASE : msgs::ADDRESS_MOTOCTL_BASE;
                const uint8_t src = kind < 0xF0 ? static_cast<uint8_t>(base | ((kind >> 1) & 0x07)) : in.take<uint8_t>();
                const std::span<const uint8_t> bytes = in.take_sized_bytes(255);
                const std::vector<uint8_t> exact(bytes.begin(), bytes.end());
                const net_device::Frame frame{charger ? msgs::PROTOCOL_CHARGER : msgs::PROTOCOL_MOTOCTL, src,
                                              msgs::ADDRESS_STATION, {exact.data(), exact.size()}};
                if (charger) {
                    station->chargers.on_can_frame(station->bus, frame);
                } else {
                    station->motors.on_can_frame(station->bus, frame);
                }
                break;
            }
            default:
                now += in.take<uint32_t>() % 5'000'000;
                station->bridge.update(now);
                break;
        }
    }
    return 0;
}
