#pragma once

// A simulated device with a bootloader, for tests and the demonstration. It
// is written from the bootloader protocol's message table with record code of
// its own (nothing of the flasher or the generated messages), so that it
// checks the host side independently.
//
// The device sends its device_info by itself every period (sender 1 while its
// application runs, 0 in its bootloader), enters the bootloader on reset,
// keeps a flash image from init and write, answers verify from the item CRCs
// of the header it got in init and, after start_app, runs the version that
// header named. Fault switches make it misbehave in the ways a host must
// survive.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "orvanta/net_device/net_device.h"

namespace orvanta::firmware_tools::test {

// Message ids of the bootloader protocol.
enum SimMessage : uint8_t {
    SIM_DEVICE_INFO = 1,
    SIM_RESET = 2,
    SIM_INIT = 3,
    SIM_WRITE = 4,
    SIM_VERIFY = 5,
    SIM_START_APP = 6,
    SIM_ACK = 7,
    SIM_IN_PROGRESS = 8,
};

// The device's answer to a verify that finds an item's data damaged.
constexpr uint8_t SIM_VERIFY_FAILED = 0x21;

struct SimFaults {
    bool silent = false;             // sends nothing at all
    uint32_t drop_first = 0;         // ignores the first k transmissions of every command
    int error_ack_id = -1;           // answers this command with error_code, doing nothing
    uint8_t error_code = 0;
    int in_progress_id = -1;         // the first command of this id gets in_progress
    uint32_t in_progress_delay = 0;  // the delay it announces (µs)
    int64_t ack_after_us = -1;       // its ack this long after in_progress; -1 never
    int late_ack_id = -1;            // an ack for the previous cmd_id before the real one
    bool stay_in_bootloader = false; // start_app is acknowledged but the bootloader stays
    int flood_id = -1;               // flood_count device_info frames before this command's ack
    uint32_t flood_count = 0;
};

struct SimConfig {
    uint8_t address = 0x30;
    uint8_t host = 255;  // destination of the device's own device_info
    uint32_t hw_id = 0;
    std::string serial = "SIM-0001";
    std::string version = "v1.0.0";  // the installed application
    bool in_bootloader = false;
    int64_t info_period_us = 1000000;
    SimFaults faults;
};

// The device description that parse_sim_config reads, as the peers' --help
// gives it.
inline constexpr const char* SIM_DEVICE_HELP = R"(A device description (SPEC) is fields separated by blanks, for example
"addr=0x30 hw=0xAB01 version=v1.0.0 serial=DEV-0030 period=200":
  addr=N          the device's bus address (default 0x30)
  hw=N            its hardware id (default 0)
  version=vX.Y.Z  the application it runs (default v1.0.0)
  serial=TEXT     its serial number (default SIM-0001)
  period=MS       its device_info every MS milliseconds (default 1000)
  host=N          the destination of that device_info (default 255, all)
  boot            it starts in its bootloader, not in its application
Faults, for tests of the host: silent (sends nothing), drop=K (ignores the
first K transmissions of every command), error=ID:CODE (answers command ID
with CODE, doing nothing), progress=ID:DELAY_US:ACK_US (the first command ID
gets in_progress announcing DELAY_US, its ack ACK_US later, -1 never),
late=ID (an ack of the previous command first), stay (start_app leaves it in
its bootloader), flood=ID:N (N device_info before command ID's ack).
Numbers are decimal or 0x and hexadecimal digits.
)";

// Reads a device description (SIM_DEVICE_HELP); false for a text it does not
// understand.
bool parse_sim_config(const std::string& text, SimConfig& out);

// One command transmission the device received.
struct SimCommand {
    uint8_t id;
    uint32_t cmd_id;
    uint8_t force_update;  // init
    uint32_t address;      // write
    uint32_t size;         // init: header bytes; write: data bytes
    int64_t time;
};

class SimBootloaderDevice {
public:
    using Clock = std::function<int64_t()>;

    // Sends through `bus` with its own address as the source.
    SimBootloaderDevice(net_device::NetDevice& bus, SimConfig config, Clock clock);

    // A frame for this device (the caller routes by destination).
    void handle_frame(const net_device::Frame& frame);
    // Sends what has fallen due: the periodic device_info, a late ack.
    void poll();
    // When poll has something to do next (monotonic µs).
    int64_t next_event_time() const;

    const SimConfig& config() const { return _config; }
    bool in_bootloader() const { return _in_bootloader; }
    const std::string& installed_version() const { return _installed_version; }
    // Flash bytes, 0xFF where nothing was written since the last erase.
    std::vector<uint8_t> read_flash(uint32_t address, size_t n) const;
    const std::vector<SimCommand>& commands() const { return _commands; }
    // The device's state as one JSON object (for the device program's file).
    std::string state_json() const;
    // Called before every reply goes out, so that an observer can record the
    // state the reply stands for.
    void set_before_reply(std::function<void()> hook) { _before_reply = std::move(hook); }

private:
    void send(uint8_t id, const std::vector<uint8_t>& payload, uint8_t destination);
    void send_ack(uint32_t cmd_id, uint8_t result, uint8_t destination);
    void send_device_info(uint8_t destination);
    uint8_t run_command(uint8_t id, const uint8_t* payload, size_t size);
    uint8_t do_verify() const;

    net_device::NetDevice& _bus;
    SimConfig _config;
    Clock _clock;
    std::function<void()> _before_reply;
    bool _in_bootloader;
    std::string _installed_version;
    std::vector<uint8_t> _header;  // header and item table from the last init
    std::map<uint32_t, uint8_t> _flash;
    std::map<uint32_t, uint32_t> _transmissions;  // per cmd_id
    std::vector<SimCommand> _commands;
    int64_t _next_info;
    bool _in_progress_sent = false;
    // The ack that follows an in_progress.
    int64_t _delayed_ack_time = 0;
    uint32_t _delayed_ack_cmd = 0;
    uint8_t _delayed_ack_result = 0;
    uint8_t _delayed_ack_host = 0;
};

// Hands bus frames of protocol 4 to the devices they are addressed to.
class SimBus : public net_device::NetDeviceMessageHandlerI {
public:
    void add(SimBootloaderDevice* device) { _devices.push_back(device); }
    // Makes and keeps a device for every text (parse_sim_config) on `bus`;
    // with a state file, the devices' state is written there now and before
    // every reply. False, naming the text, for one it does not understand.
    bool make_devices(net_device::NetDevice& bus, const std::vector<std::string>& specs,
                      const std::string& state_path, std::string& refused);
    // The state of every device, through a temporary file and a rename.
    void write_state(const std::string& path) const;
    void on_frame(net_device::NetDevice& device, const net_device::Frame& frame) override;
    void poll();
    int64_t next_event_time() const;
    std::string state_json() const;
    const std::vector<SimBootloaderDevice*>& devices() const { return _devices; }

private:
    std::vector<SimBootloaderDevice*> _devices;
    std::vector<std::unique_ptr<SimBootloaderDevice>> _owned;
};

// Bitwise CRC-32/MPEG-2 (polynomial 0x04C11DB7, initial all ones, no
// reflection, no final XOR).
uint32_t sim_crc32(const uint8_t* data, size_t n);

}  // namespace orvanta::firmware_tools::test
