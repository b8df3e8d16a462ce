#include "support/fifo_reader.h"

#include <fcntl.h>
#include <poll.h>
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
    // Opened here, before any writer: a writer's open then goes on at once.
    // Without blocking, the end of the data shows as a hang-up after a
    // writer has come and gone, never before one came.
    _fd = open(_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (_fd < 0 || pipe2(_stop, O_CLOEXEC) != 0) {
        _made = false;
        return;
    }
    _thread = std::thread([this] {
        pollfd fds[2] = {{_fd, POLLIN, 0}, {_stop[0], POLLIN, 0}};
        char buf[65536];
        for (;;) {
            if (poll(fds, 2, -1) < 0) {
                if (errno == EINTR) {
                    continue;
                }
                break;
            }
            if (fds[1].revents != 0) {
                break;
            }
            const ssize_t n = read(_fd, buf, sizeof(buf));
            if (n > 0) {
                _bytes.append(buf, static_cast<size_t>(n));
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                break;
            }
        }
        _done = true;
    });
}

void FifoReader::stop() {
    if (_thread.joinable()) {
        const char c = 0;
        if (write(_stop[1], &c, 1) != 1) {
            // The reader ends with its writer all the same.
        }
        _thread.join();
    }
}

FifoReader::~FifoReader() {
    stop();
    for (int fd : {_fd, _stop[0], _stop[1]}) {
        if (fd >= 0) {
            close(fd);
        }
    }
}

std::string FifoReader::bytes() {
    // A writer that came and went has ended the reading already; one that
    // never came (the FIFO replaced under it) leaves it to the bound.
    wait_until([this] { return _done.load(); });
    stop();
    return _bytes;
}

}  // namespace orvanta::test
