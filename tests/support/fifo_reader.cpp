#include "support/fifo_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "support/wait.h"

namespace orvanta::test {

FifoReader::FifoReader(std::string path) : _path(std::move(path)) {
    _made = mkfifo(_path.c_str(), 0600) == 0;
    if (!_made) {
        return;
    }
    _thread = std::thread([this] {
        const int fd = open(_path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            _done = true;
            return;
        }
        char buf[65536];
        for (;;) {
            const ssize_t n = read(fd, buf, sizeof(buf));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                break;
            }
            _bytes.append(buf, static_cast<size_t>(n));
        }
        close(fd);
        _done = true;
    });
}

void FifoReader::release_waiting_reader() {
    // A writer that opens and closes at once: a reader waiting in its open
    // goes on and reads to the end. The open fails while no reader has the
    // FIFO open, so it is tried until the reader is there or has ended.
    wait_until([this] {
        if (_done) {
            return true;
        }
        const int fd = open(_path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            return false;
        }
        close(fd);
        return true;
    });
}

FifoReader::~FifoReader() {
    if (_thread.joinable()) {
        release_waiting_reader();
        _thread.join();
    }
}

std::string FifoReader::bytes() {
    if (_thread.joinable()) {
        release_waiting_reader();
        _thread.join();
    }
    return _bytes;
}

}  // namespace orvanta::test
