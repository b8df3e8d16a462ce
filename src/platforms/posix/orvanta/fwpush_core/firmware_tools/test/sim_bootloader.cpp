/*
 * Simulates bootloader devices on a bus, with faults that a text description can switch on. SimBus
 * passes each frame to the devices it is addressed to; a device logs the command, applies its
 * faults, runs it against a flash held in memory and acknowledges it to the sender. Time moves
 * nothing by itself: the owner has to call poll() for periodic device descriptions and delayed
 * acks, and next_event_time() tells when the next is due. The flash, the header and the installed
 * version change together through init, write and verify, and state_json() shows the outcome.
 */
#include "orvanta/fwpush_core/firmware_tools/test/sim_bootloader.h"

#include "orvanta/tasks/tasks.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>

#include "orvanta/containers/text.h"

namespace orvanta::firmware_tools::test {

namespace {

constexpr uint8_t kProtocol = 4;

// Least significant byte first: 0x12345678 is appended as 78 56 34 12.
void put_u32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
}

// Reads four bytes unchecked, so callers compare lengths first. The casts come before the shifts
// because a byte of 0x80 or more shifted by 24 would not fit a signed int.
uint32_t get_u32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

// Fills exactly width bytes: shorter text is padded with zeros, longer text is cut, and text of
// the full width has no terminator.
void put_text(std::vector<uint8_t>& out, const std::string& text, size_t width) {
    for (size_t i = 0; i < width; ++i) {
        out.push_back(i < text.size() ? static_cast<uint8_t>(text[i]) : 0);
    }
}

// The whole text as a number of T, decimal or hexadecimal after "0x": a
// description's addr=0x130 is refused, never taken as address 0x30.
template <typename T>
T number(const std::string& text) {
    const Number<T> value =
        read_number<T>(text, std::numeric_limits<T>::lowest(), std::numeric_limits<T>::max(),
                       NumberBase::DECIMAL_OR_HEXADECIMAL);
    if (!value) {
        // parse_sim_config catches this and refuses the whole description.
        throw std::invalid_argument(text);
    }
    return value.value;
}

// "a:b:c" into its fields.
std::vector<std::string> fields_of(const std::string& text, char separator) {
    // An empty field in the middle is kept, one after a trailing separator is not: "a::b" gives
    // three fields, "a:" one, and empty text none. So "error=3:" has one argument and is refused.
    std::vector<std::string> out;
    std::stringstream in(text);
    for (std::string f; std::getline(in, f, separator);) {
        out.push_back(f);
    }
    return out;
}

}  // namespace

// CRC-32 taken from the top bit down, starting at all ones, with no reflection and no final
// inversion. Empty data therefore gives 0xFFFFFFFF, which is what an empty item has to claim to
// pass do_verify().
uint32_t sim_crc32(const uint8_t* data, size_t n) {
    uint32_t crc = 0xFFFFFFFF;
    for (size_t i = 0; i < n; ++i) {
        crc ^= static_cast<uint32_t>(data[i]) << 24;
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 0x80000000u) != 0 ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
        }
    }
    return crc;
}

// Fields are separated by spaces, so no value can contain one. Fields are stored as they are read:
// after a false return, out may already hold those before the refused one.
bool parse_sim_config(const std::string& text, SimConfig& out) {
    try {
        for (const std::string& field : fields_of(text, ' ')) {
            if (field.empty()) {
                continue;
            }
            // Only the first '=' splits, so version=a=b sets "a=b". A bare word such as "boot" has
            // no '=' and becomes a key with an empty value.
            const size_t eq = field.find('=');
            const std::string key = field.substr(0, eq);
            const std::string value = eq == std::string::npos ? "" : field.substr(eq + 1);
            const std::vector<std::string> args = fields_of(value, ':');
            if (key == "addr") {
                out.address = number<uint8_t>(value);
            } else if (key == "host") {
                out.host = number<uint8_t>(value);
            } else if (key == "hw") {
                out.hw_id = number<uint32_t>(value);
            } else if (key == "version") {
                out.version = value;
            } else if (key == "serial") {
                out.serial = value;
            } else if (key == "boot") {
                out.in_bootloader = true;
            } else if (key == "period") {
                // Milliseconds become microseconds. Widening comes first, since 5000000 ms is
                // already 5000000000 us, too much for 32 bits.
                out.info_period_us = int64_t{number<uint32_t>(value)} * 1000;
            } else if (key == "silent") {
                out.faults.silent = true;
            } else if (key == "drop") {
                out.faults.drop_first = number<uint32_t>(value);
            } else if (key == "error" && args.size() == 2) {
                out.faults.error_ack_id = number<uint8_t>(args[0]);
                out.faults.error_code = number<uint8_t>(args[1]);
            } else if (key == "progress" && args.size() == 3) {
                out.faults.in_progress_id = number<uint8_t>(args[0]);
                out.faults.in_progress_delay = number<uint32_t>(args[1]);
                // In microseconds on the device's clock. A negative number means that no ack
                // follows the in-progress reply.
                out.faults.ack_after_us = std::stoll(args[2]);
            } else if (key == "late") {
                out.faults.late_ack_id = number<uint8_t>(value);
            } else if (key == "stay") {
                out.faults.stay_in_bootloader = true;
            } else if (key == "flood" && args.size() == 2) {
                out.faults.flood_id = number<uint8_t>(args[0]);
                out.faults.flood_count = number<uint32_t>(args[1]);
            } else {
                return false;
            }
        }
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

// Members are initialized in the order the class declares them, so _config and _clock must stay
// declared ahead of the members computed from them. _next_info starts at the current time, which
// makes the first description due at the first poll().
SimBootloaderDevice::SimBootloaderDevice(net_device::NetDevice& bus, SimConfig config, Clock clock)
    : _bus(bus),
      _config(std::move(config)),
      _clock(std::move(clock)),
      _in_bootloader(_config.in_bootloader),
      _installed_version(_config.version),
      _next_info(_clock()) {}

// A record is the id, the payload's length in four bytes, then the payload; an ack with its 5
// payload bytes takes 10. A silent device still logs and runs commands, and only its replies are
// lost here. The frame merely points into record, which is gone after this call.
void SimBootloaderDevice::send(uint8_t id, const std::vector<uint8_t>& payload, uint8_t destination) {
    if (_config.faults.silent) {
        return;
    }
    std::vector<uint8_t> record{id};
    put_u32(record, static_cast<uint32_t>(payload.size()));
    record.insert(record.end(), payload.begin(), payload.end());
    const net_device::Frame frame{kProtocol, _config.address, destination,
                                  ConstSlice<uint8_t>{record.data(), record.size()}};
    _bus.send_raw(frame);
}

// The hook runs before the ack leaves, and callers run the command before calling this. A host
// that has seen the ack thus finds the command's effect in the state file written by the hook.
void SimBootloaderDevice::send_ack(uint32_t cmd_id, uint8_t result, uint8_t destination) {
    if (_before_reply) {
        _before_reply();
    }
    std::vector<uint8_t> payload;
    put_u32(payload, cmd_id);
    payload.push_back(result);
    send(SIM_ACK, payload, destination);
}

// The payload is 4 + 4 + 32 + 32 + 1 = 73 bytes. The leading zero stands where an ack carries its
// cmd_id. The version is empty between an init and a successful verify.
void SimBootloaderDevice::send_device_info(uint8_t destination) {
    std::vector<uint8_t> payload;
    put_u32(payload, 0);
    put_u32(payload, _config.hw_id);
    put_text(payload, _config.serial, 32);
    put_text(payload, _installed_version, 32);
    payload.push_back(_in_bootloader ? 0 : 1);
    send(SIM_DEVICE_INFO, payload, destination);
}

// Checks run from the outside in: 5 bytes must exist before id and size are read, which also keeps
// len - 5 from wrapping, and a payload needs at least the 4 bytes of cmd_id. Bytes after the
// declared size are tolerated.
void SimBootloaderDevice::handle_frame(const net_device::Frame& frame) {
    if (frame.protocol != kProtocol || frame.data.len < 5) {
        return;
    }
    const uint8_t* record = frame.data.data;
    const uint8_t id = record[0];
    const uint32_t size = get_u32(record + 1);
    if (size > frame.data.len - 5 || size < 4 || id < SIM_RESET || id > SIM_START_APP) {
        return;
    }
    const uint8_t* payload = record + 5;
    const uint32_t cmd_id = get_u32(payload);
    SimCommand command{id, cmd_id, 0, 0, 0, _clock()};
    // An init has cmd_id, a flag byte and the header's length before the header, 9 bytes; a write
    // has cmd_id, address and length, 12 bytes. A shorter command is logged with zeros here and
    // refused in run_command().
    if (id == SIM_INIT && size >= 9) {
        command.force_update = payload[4];
        command.size = get_u32(payload + 5);
    } else if (id == SIM_WRITE && size >= 12) {
        command.address = get_u32(payload + 4);
        command.size = get_u32(payload + 8);
    }
    // Logged ahead of the faults, so dropped and repeated transmissions appear in state_json()
    // too.
    _commands.push_back(command);

    const SimFaults& faults = _config.faults;
    // Counted for each cmd_id: with drop_first at 2, transmissions 1 and 2 of a command vanish and
    // the third is handled.
    if (++_transmissions[cmd_id] <= faults.drop_first) {
        return;
    }
    // A running application knows nothing of erasing and writing.
    if (!_in_bootloader && (id == SIM_INIT || id == SIM_WRITE)) {
        return;
    }
    // The command is not run, so flash, header and mode stay as they were.
    if (id == faults.error_ack_id) {
        send_ack(cmd_id, faults.error_code, frame.src);
        return;
    }
    // Happens once in the device's life. The command runs now and its result is kept for poll() to
    // send; a resend meanwhile takes the ordinary path below, runs again and is acknowledged at
    // once.
    if (id == faults.in_progress_id && !_in_progress_sent) {
        _in_progress_sent = true;
        std::vector<uint8_t> progress;
        put_u32(progress, cmd_id);
        put_u32(progress, faults.in_progress_delay);
        send(SIM_IN_PROGRESS, progress, frame.src);
        const uint8_t result = run_command(id, payload, size);
        if (faults.ack_after_us >= 0) {
            _delayed_ack_time = _clock() + faults.ack_after_us;
            _delayed_ack_cmd = cmd_id;
            _delayed_ack_result = result;
            _delayed_ack_host = frame.src;
        }
        return;
    }
    if (id == faults.flood_id) {
        for (uint32_t i = 0; i < faults.flood_count; ++i) {
            send_device_info(frame.src);
        }
    }
    // Acknowledges the preceding cmd_id first, as if that ack had been held up. The host must not
    // take it for the answer to the current command.
    if (id == faults.late_ack_id) {
        send_ack(cmd_id - 1, 0, frame.src);
    }
    // Repeats are not filtered: a command sent again runs again, and a second init clears whatever
    // was written after the first.
    send_ack(cmd_id, run_command(id, payload, size), frame.src);
}

uint8_t SimBootloaderDevice::run_command(uint8_t id, const uint8_t* payload, size_t size) {
    switch (id) {
        case SIM_RESET:
            _in_bootloader = true;
            return 0;
        case SIM_INIT: {
            // The length is compared with what remains after the 9 fixed bytes. Testing size first
            // keeps size - 9 from wrapping, and no sum with the claimed length can overflow.
            if (size < 9 || get_u32(payload + 5) > size - 9) {
                return 0x22;
            }
            const uint32_t n = get_u32(payload + 5);
            _header.assign(payload + 9, payload + 9 + n);
            // Init erases everything and forgets the version, so an update broken off before
            // verify leaves a device that reports none.
            _flash.clear();
            _installed_version.clear();
            return 0;
        }
        case SIM_WRITE: {
            // Besides fitting the payload, a write may carry 256 bytes at most; an item of 600
            // bytes takes at least three writes.
            if (size < 12 || get_u32(payload + 8) > size - 12 || get_u32(payload + 8) > 256) {
                return 0x23;
            }
            const uint32_t address = get_u32(payload + 4);
            const uint32_t n = get_u32(payload + 8);
            for (uint32_t i = 0; i < n; ++i) {
                _flash[address + i] = payload[12 + i];
            }
            return 0;
        }
        case SIM_VERIFY: {
            const uint8_t result = do_verify();
            // The version lies in header bytes 32 to 63 and may fill them without a terminator,
            // hence strnlen.
            if (result == 0 && _header.size() >= 64) {
                const char* text = reinterpret_cast<const char*>(_header.data() + 32);
                _installed_version.assign(text, strnlen(text, 32));
            }
            return result;
        }
        case SIM_START_APP:
            if (!_config.faults.stay_in_bootloader) {
                _in_bootloader = false;
            }
            return 0;
        default:
            return 0xFF;
    }
}

uint8_t SimBootloaderDevice::do_verify() const {
    if (_header.size() < 72) {
        return 0;  // nothing written here: the application as delivered
    }
    const uint32_t count = get_u32(_header.data() + 64);
    // Stops at the last entry that the header really holds, whatever count says: with count 3 and
    // 120 bytes, entries 0 and 1 end at 96 and 120 and are checked, entry 2 would end at 144 and
    // is not.
    for (uint32_t i = 0; i < count && 72 + 24 * size_t{i} + 24 <= _header.size(); ++i) {
        const uint8_t* item = _header.data() + 72 + 24 * size_t{i};
        const uint32_t size = get_u32(item + 4);
        const uint32_t crc = get_u32(item + 8);
        // Bytes that were not written read as 0xFF, so a lost write normally shows up as a CRC
        // mismatch.
        const std::vector<uint8_t> data = read_flash(get_u32(item + 16), size);
        if (sim_crc32(data.data(), data.size()) != crc) {
            return SIM_VERIFY_FAILED;
        }
    }
    return 0;
}

void SimBootloaderDevice::poll() {
    const int64_t now = _clock();
    if (!_config.faults.silent && now >= _next_info) {
        send_device_info(_config.host);
        // Missed periods are skipped, not made up: due at 0 with a period of 1000000 and polled at
        // 3500000, the device sends one description and is next due at 4000000.
        while (_next_info <= now) {
            _next_info += _config.info_period_us;
        }
    }
    if (_delayed_ack_time != 0 && now >= _delayed_ack_time) {
        // Zero means that no ack is pending. It is set before sending, so a poll() made during the
        // send would not repeat the ack.
        _delayed_ack_time = 0;
        send_ack(_delayed_ack_cmd, _delayed_ack_result, _delayed_ack_host);
    }
}

// Zero means nothing is due. A silent device leaves its descriptions out but still counts a
// delayed ack.
int64_t SimBootloaderDevice::next_event_time() const {
    int64_t next = _config.faults.silent ? 0 : _next_info;
    if (_delayed_ack_time != 0 && (next == 0 || _delayed_ack_time < next)) {
        next = _delayed_ack_time;
    }
    return next;
}

std::vector<uint8_t> SimBootloaderDevice::read_flash(uint32_t address, size_t n) const {
    std::vector<uint8_t> out(n, 0xFF);
    for (size_t i = 0; i < n; ++i) {
        const auto it = _flash.find(static_cast<uint32_t>(address + i));
        if (it != _flash.end()) {
            out[i] = it->second;
        }
    }
    return out;
}

std::string SimBootloaderDevice::state_json() const {
    std::ostringstream out;
    out << "{\"address\":" << unsigned{_config.address} << ",\"bootloader\":" << (_in_bootloader ? "true" : "false")
        << ",\"version\":\"" << _installed_version << "\",\"flash\":[";
    // Contiguous runs of written bytes, as address and hex text.
    bool first = true;
    // Joins neighbours into runs, relying on _flash being iterated by rising address: bytes at 16,
    // 17 and 32 give one run of two bytes at 16 and one of a single byte at 32.
    for (auto it = _flash.begin(); it != _flash.end();) {
        const uint32_t start = it->first;
        std::string hex;
        uint32_t expected = start;
        char byte[3];
        while (it != _flash.end() && it->first == expected) {
            snprintf(byte, sizeof(byte), "%02x", it->second);
            hex += byte;
            ++expected;
            ++it;
        }
        out << (first ? "" : ",") << "{\"address\":" << start << ",\"data\":\"" << hex << "\"}";
        first = false;
    }
    out << "],\"commands\":[";
    // Each command becomes [id, cmd_id, force_update]; unsigned{} makes the byte-sized values
    // print as numbers, not characters.
    for (size_t i = 0; i < _commands.size(); ++i) {
        out << (i == 0 ? "" : ",") << "[" << unsigned{_commands[i].id} << "," << _commands[i].cmd_id << ","
            << unsigned{_commands[i].force_update} << "]";
    }
    out << "]}";
    return out.str();
}

// Destination 255 is the broadcast address: every device handles the frame and replies for itself.
void SimBus::on_frame(net_device::NetDevice&, const net_device::Frame& frame) {
    for (SimBootloaderDevice* device : _devices) {
        if (frame.dst == 255 || frame.dst == device->config().address) {
            device->handle_frame(frame);
        }
    }
}

void SimBus::poll() {
    for (SimBootloaderDevice* device : _devices) {
        device->poll();
    }
}

// The earliest time among the devices, passing over the zeros of those with nothing due.
int64_t SimBus::next_event_time() const {
    int64_t next = 0;
    for (const SimBootloaderDevice* device : _devices) {
        const int64_t t = device->next_event_time();
        if (t != 0 && (next == 0 || t < next)) {
            next = t;
        }
    }
    return next;
}

// Stops at the first description it cannot parse and names it in refused; devices made before it
// stay on the bus, and the state file is not written here.
bool SimBus::make_devices(net_device::NetDevice& bus, const std::vector<std::string>& specs,
                          const std::string& state_path, std::string& refused) {
    for (const std::string& spec : specs) {
        SimConfig config;
        if (!parse_sim_config(spec, config)) {
            refused = spec;
            return false;
        }
        _owned.push_back(std::make_unique<SimBootloaderDevice>(bus, config, [] { return time_us(); }));
        if (!state_path.empty()) {
            // The hook holds this bus by pointer and writes the state of all its devices, so the
            // bus must stay where it is while they live.
            _owned.back()->set_before_reply([this, state_path] { write_state(state_path); });
        }
        add(_owned.back().get());
    }
    if (!state_path.empty()) {
        // Written once up front, so the file exists before the first command is answered.
        write_state(state_path);
    }
    return true;
}

// The inner block closes and flushes the stream before the rename, which on POSIX replaces the old
// file in one step. A reader polling path sees the old state or the new one, not half of it.
void SimBus::write_state(const std::string& path) const {
    const std::string temporary = path + ".tmp";
    {
        std::ofstream out(temporary, std::ios::trunc);
        out << state_json() << "\n";
    }
    rename(temporary.c_str(), path.c_str());
}

std::string SimBus::state_json() const {
    std::string out = "[";
    for (size_t i = 0; i < _devices.size(); ++i) {
        out += (i == 0 ? "" : ",") + _devices[i]->state_json();
    }
    return out + "]";
}

}  // namespace orvanta::firmware_tools::test
