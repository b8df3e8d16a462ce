#include "orvanta/serial/serial_port.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include "orvanta/console/console.h"

namespace orvanta::drivers {

namespace {

constexpr const char* kName = "SerialPort";

struct BaudRate {
    uint32_t baud;
    speed_t speed;
};

constexpr BaudRate kBaudRates[] = {
    {1200, B1200},     {2400, B2400},     {4800, B4800},     {9600, B9600},
    {19200, B19200},   {38400, B38400},   {57600, B57600},   {115200, B115200},
    {230400, B230400}, {460800, B460800}, {921600, B921600},
};

bool find_speed(uint32_t baud, speed_t& speed) {
    for (const auto& rate : kBaudRates) {
        if (rate.baud == baud) {
            speed = rate.speed;
            return true;
        }
    }
    return false;
}

}  // namespace

SerialPort::SerialPort(SerialPort&& other) noexcept
    : _fd(std::exchange(other._fd, -1)), _baudrate(other._baudrate) {}

SerialPort& SerialPort::operator=(SerialPort&& other) noexcept {
    if (this != &other) {
        close();
        _fd = std::exchange(other._fd, -1);
        _baudrate = other._baudrate;
    }
    return *this;
}

SerialPort::~SerialPort() { close(); }

int SerialPort::open(const char* path) {
    close();
    _fd = ::open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (_fd < 0) {
        debug_named(kName, "ERROR: opening port \"%s\": %s", path, strerror(errno));
        return -1;
    }
    // One line names the port whatever went wrong: a device that opens but is
    // no serial line (a file, /dev/null) fails here.
    const char* failed = nullptr;
    if (set_line(B9600, StopBits::One, failed) != 0) {
        debug_named(kName, "ERROR: opening port \"%s\": %s: %s", path, failed, strerror(errno));
        close();
        return -1;
    }
    _baudrate = 9600;
    return 0;
}

int SerialPort::configure(uint32_t baud, Parity parity, StopBits stop_bits) {
    speed_t speed = B0;
    if (!find_speed(baud, speed)) {
        debug_named(kName, "ERROR: invalid baudrate: %i", static_cast<int>(baud));
        errno = EINVAL;
        return -1;
    }
    if (parity != Parity::None) {
        debug_named(kName, "ERROR: invalid parity: %i", static_cast<int>(parity));
        errno = EINVAL;
        return -1;
    }
    // A typing slip in a description ("3" stop bits) is refused rather than
    // quietly run with one stop bit against a peer that expects two.
    if (stop_bits != StopBits::One && stop_bits != StopBits::Two) {
        debug_named(kName, "ERROR: invalid stop bits: %i", static_cast<int>(stop_bits));
        errno = EINVAL;
        return -1;
    }
    const char* failed = nullptr;
    if (set_line(speed, stop_bits, failed) != 0) {
        const int err = errno;
        debug_named(kName, "ERROR: %s: %s", failed, strerror(err));
        errno = err;
        return -1;
    }
    _baudrate = baud;
    return 0;
}

int SerialPort::set_line(speed_t speed, StopBits stop_bits, const char*& failed) {
    struct termios tio;
    if (tcgetattr(_fd, &tio) != 0) {
        failed = "tcgetattr";
        return -1;
    }
    // Raw: no echo, no line editing, no signals, no translation of any byte,
    // so every byte value crosses unchanged. The control characters other than
    // VMIN and VTIME keep whatever the line had.
    tio.c_iflag = 0;
    tio.c_oflag = 0;
    tio.c_lflag = 0;
    tio.c_cflag = CS8 | CREAD | CLOCAL;
    if (stop_bits == StopBits::Two) {
        tio.c_cflag |= CSTOPB;
    }
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    cfsetispeed(&tio, speed);
    cfsetospeed(&tio, speed);
    if (tcsetattr(_fd, TCSANOW, &tio) != 0) {
        failed = "tcsetattr";
        return -1;
    }
    return 0;
}

long SerialPort::write(const uint8_t* data, size_t len) {
    if (_fd < 0) {
        return -1;
    }
    return ::write(_fd, data, len);
}

long SerialPort::read(uint8_t* buf, size_t len) {
    if (_fd < 0) {
        return -1;
    }
    const ssize_t n = ::read(_fd, buf, len);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return 0;
    }
    return n;
}

void SerialPort::close() {
    if (_fd >= 0) {
        ::close(_fd);
        _fd = -1;
    }
}

bool SerialPort::is_connected() const {
    if (_fd < 0) {
        return false;
    }
    struct pollfd pfd = {_fd, POLLIN, 0};
    if (poll(&pfd, 1, 0) < 0) {
        return true;
    }
    return (pfd.revents & (POLLHUP | POLLERR | POLLNVAL)) == 0;
}

}  // namespace orvanta::drivers
