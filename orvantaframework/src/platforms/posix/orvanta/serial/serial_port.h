#pragma once

#include <cstddef>
#include <cstdint>

#include <termios.h>

#include "orvanta/drivers/data_port.h"

namespace orvanta::drivers {

// A termios serial line, raw and non-blocking: reads return at once with what
// has arrived (0 when nothing has).
class SerialPort : public DataPort {
public:
    enum class Parity : int { None = 0 };
    // The value is the number of stop bits, as a device description gives it.
    enum class StopBits : int { One = 1, Two = 2 };

    SerialPort() = default;
    SerialPort(SerialPort&& other) noexcept;
    SerialPort& operator=(SerialPort&& other) noexcept;
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;
    ~SerialPort() override;

    // Opens the line read-write, non-blocking and without making it the
    // controlling terminal, then sets 9600 baud, 8N1. 0, or -1 after one line
    // that names the port and the reason.
    int open(const char* path);
    // Raw 8 data bits, receiver on, modem lines ignored, no parity, the given
    // stop bits and speed for both directions. On a refused value nothing is
    // changed. 0, or -1 after a line.
    int configure(uint32_t baud, Parity parity = Parity::None, StopBits stop_bits = StopBits::One);

    long write(const uint8_t* data, size_t len) override;
    long read(uint8_t* buf, size_t len) override;
    void close() override;
    bool is_open() const override { return _fd >= 0; }
    // False when the line has hung up (an unplugged adapter, a closed
    // pseudo-terminal master): it then stays readable with nothing to read.
    bool is_connected() const override;
    int get_fd() const override { return _fd; }

    uint32_t get_baudrate() const { return _baudrate; }

private:
    // Sets the line raw at `speed`; -1 with errno set and `failed` naming
    // the call that failed.
    int set_line(speed_t speed, StopBits stop_bits, const char*& failed);

    int _fd = -1;
    uint32_t _baudrate = 9600;
};

}  // namespace orvanta::drivers
