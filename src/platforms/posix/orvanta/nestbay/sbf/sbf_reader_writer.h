#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "orvanta/containers/slice.h"
#include "orvanta/parameters/parameters.h"
#include "orvanta/perf/perf.h"
#include "orvanta/serial/serial_port.h"

namespace orvanta::drivers::sbf {

// The port layer of the SBF receiver driver: ASCII commands with their
// replies checked, raw writes, and the framing of SBF blocks out of what the
// receiver streams. Used by the driver's task only.
class ReaderWriter {
public:
    static constexpr size_t BUFFER_SIZE = 256;
    static constexpr size_t COMMAND_SIZE = 128;
    static constexpr int64_t REPLY_TIMEOUT_US = 500000;
    static constexpr int64_t WRITE_TIMEOUT_US = 500000;
    static constexpr uint32_t DEFAULT_BAUDRATE = 115200;

    // `receiver_port` is the receiver's own name of the port it is reached
    // through; one beginning with "COM" is a serial link whose rate is
    // negotiated. `running`, when given, ends every wait once it clears.
    ReaderWriter(SerialPort& port, const char* receiver_port, PerfCount& errors,
                 ParameterFormatted<int32_t>& baudrate, const std::atomic<bool>* running = nullptr);

    int init();
    int init_gnss();

    // Formats a command into this port's own buffer and sends it: 0 when the
    // receiver accepted it, -1 on an error reply, no reply or a failed write.
    template <typename... Args>
    int send_command(const char* format, const Args&... args) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
        const int n = snprintf(_command, COMMAND_SIZE, format, args...);
#pragma GCC diagnostic pop
        if (n < 0 || static_cast<size_t>(n) >= COMMAND_SIZE) {
            return -1;
        }
        return send_command_raw(ConstSlice<char>{_command, static_cast<size_t>(n)});
    }
    int send_command_raw(ConstSlice<char> command);

    // Writes every byte, pausing 1 ms when the port takes none, for at most
    // 500 ms: the count written, or -1 on a write error.
    long write_raw(const uint8_t* data, size_t len);
    // Waits 2 ms and reads into the free part of the buffer (an overfull
    // buffer is emptied first): the bytes read, 0, or -1 (the port is closed).
    long buf_port_read();
    // Waits 50 ms and throws away all the port delivers.
    void buf_port_reset();
    void buf_discard(size_t n);
    // The body of the next whole block at the front of the buffer, its ID in
    // `id`; `found` false when none is there yet. The caller discards the
    // body once it is done with it.
    ConstSlice<uint8_t> read_messages(uint16_t& id, bool& found);

    uint32_t get_target_baudrate() const;
    size_t buffered() const { return _fill; }

private:
    bool keep_going() const { return _running == nullptr || _running->load(); }
    void discard_before(size_t position);

    ParameterFormatted<int32_t>& _baudrate;
    SerialPort& _port;
    uint8_t _buffer[BUFFER_SIZE] = {};
    size_t _fill = 0;
    int64_t _write_pause_us = 1000;
    bool _synchronised = false;
    const char* _receiver_port;
    PerfCount& _errors;
    bool _com;
    // Per port, so that two drivers can configure their receivers at once.
    char _command[COMMAND_SIZE + 2] = {};
    const std::atomic<bool>* _running;
};

}  // namespace orvanta::drivers::sbf
