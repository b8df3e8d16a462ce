#pragma once

// A pseudo-terminal for the tests of everything that talks over a serial
// line: the test holds the master end and plays the device; the code under
// test opens the slave end (`slave_path`) as it would open a USB adapter.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace orvanta::test {

class PtyPair {
public:
    using Bytes = std::vector<uint8_t>;

    // Bytes cross a pseudo-terminal through the kernel's buffer work queue,
    // so the master side waits for readiness instead of reading at once.
    static constexpr int DEFAULT_WAIT_MS = 5000;

    // The master non-blocking, the line raw (no echo, no line editing, eight
    // bits through) until the code under test sets it up its own way.
    PtyPair() {
        fd = posix_openpt(O_RDWR | O_NOCTTY);
        if (fd < 0 || grantpt(fd) != 0 || unlockpt(fd) != 0) {
            close_master();
            return;
        }
        const char* name = ptsname(fd);
        slave_path = name != nullptr ? name : "";
        termios tio{};
        if (tcgetattr(fd, &tio) == 0) {
            cfmakeraw(&tio);
            tcsetattr(fd, TCSANOW, &tio);
        }
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    virtual ~PtyPair() {
        close_master();
        if (_held_slave >= 0) {
            ::close(_held_slave);
        }
    }
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    bool ok() const { return fd >= 0 && !slave_path.empty(); }

    // Keeps a slave descriptor open here too, so that a host may open and
    // close the line as often as it likes without the master reading a
    // hang-up in between. False when the slave cannot be opened.
    bool hold_slave() {
        if (!ok() || _held_slave >= 0) {
            return _held_slave >= 0;
        }
        _held_slave = ::open(slave_path.c_str(), O_RDWR | O_NOCTTY);
        return _held_slave >= 0;
    }

    // A slave whose master is gone reads 0 and fails every write with EIO.
    void close_master() {
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
    }

    // Reads whatever has come into `received`.
    void drain() {
        uint8_t buf[4096];
        ssize_t n;
        while ((n = ::read(fd, buf, sizeof(buf))) > 0) {
            received.insert(received.end(), buf, buf + n);
        }
    }

    // Waits until `received` holds `n` bytes; false if the line stays quiet
    // for `wait_ms`.
    bool read_bytes(size_t n, int wait_ms = DEFAULT_WAIT_MS) {
        drain();
        while (received.size() < n) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, wait_ms) <= 0) {
                return false;
            }
            drain();
        }
        return true;
    }

    // For small writes only: the master's POLLOUT does not tell whether the
    // slave has room, so a full slave is reported rather than waited for.
    bool write_all(const Bytes& bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
            if (n <= 0) {
                return false;
            }
            done += static_cast<size_t>(n);
        }
        return true;
    }

    int fd = -1;
    std::string slave_path;
    Bytes received;

private:
    int _held_slave = -1;
};

}  // namespace orvanta::test
