#include "orvanta/net_device_pipe/net_device_pipe.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "orvanta/console/console.h"
#include "orvanta/event_system/add_fd_checked.h"
#include "orvanta/tasks/tasks.h"

namespace orvanta::net_device {

namespace {

constexpr const char* kName = "NetDevicePipe";
constexpr size_t kLengthFieldSize = 4;
// The smallest length field: protocol, source and destination, no payload.
constexpr uint32_t kShortestLength = PIPE_RECORD_HEADER_SIZE - kLengthFieldSize;

void close_fd(int& fd) {
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
}

// A write to a pipe whose reader is gone raises SIGPIPE, which would end the
// program. The signal is blocked on this thread for the one write and, when
// the write raised it, taken off the thread before the old mask returns.
ssize_t write_without_sigpipe(int fd, const void* data, size_t len) {
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    sigset_t old_mask;
    pthread_sigmask(SIG_BLOCK, &pipe_only, &old_mask);
    const ssize_t written = write(fd, data, len);
    const int write_errno = errno;
    // A thread that blocked SIGPIPE itself keeps what it asked for.
    if (written < 0 && write_errno == EPIPE && !sigismember(&old_mask, SIGPIPE)) {
        const timespec no_wait{};
        while (sigtimedwait(&pipe_only, nullptr, &no_wait) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    errno = write_errno;
    return written;
}

// Up to PIPE_BUF bytes the kernel writes whole or not at all. A longer write
// may stop part-way when the pipe fills, which would leave half a record for
// the reader; and since the kernel fills a pipe page by page, its free bytes
// do not tell whether a longer record would go in whole. Only an empty pipe
// of sufficient capacity is sure to take it.
bool pipe_takes_whole(int fd, size_t len) {
    if (len <= PIPE_BUF) {
        return true;
    }
    const int capacity = fcntl(fd, F_GETPIPE_SZ);
    int queued = 0;
    if (capacity < 0 || ioctl(fd, FIONREAD, &queued) != 0) {
        return false;
    }
    return queued == 0 && len <= static_cast<size_t>(capacity);
}

// Non-blocking, closed on exec (a child process holding an end would keep
// the partner from ever seeing this side go), room for `size` bytes.
bool make_pipe(int fds[2], int size) {
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        fds[0] = fds[1] = -1;
        return false;
    }
    if (fcntl(fds[1], F_SETPIPE_SZ, size) < 0) {
        close_fd(fds[0]);
        close_fd(fds[1]);
        return false;
    }
    return true;
}

}  // namespace

NetDevicePipe::NetDevicePipe(int read_fd, int write_fd, int buffer_size, device_address address)
    : NetDevice(address),
      _read_fd(read_fd),
      _write_fd(write_fd),
      _receive_buffer(buffer_size > 0 ? static_cast<size_t>(buffer_size) : 0),
      _received{_receive_buffer.data(), 0, _receive_buffer.size()},
      _transmit_buffer(_receive_buffer.size()) {}

NetDevicePipe::NetDevicePipe(NetDevicePipe&& other) noexcept
    : NetDevice(other.get_address()),
      _read_fd(std::exchange(other._read_fd, -1)),
      _write_fd(std::exchange(other._write_fd, -1)),
      _receive_buffer(std::move(other._receive_buffer)),
      _received{_receive_buffer.data(), other._received.len, _receive_buffer.size()},
      _transmit_buffer(std::move(other._transmit_buffer)),
      _refused(other._refused) {
    other._receive_buffer.clear();
    other._transmit_buffer.clear();
    other._received = Slice<uint8_t>{};
}

NetDevicePipe::~NetDevicePipe() { close_device(); }

bool NetDevicePipe::is_fd_set(fd_set* set) { return event_system::fd_is_set_checked(_read_fd, set); }

void NetDevicePipe::register_fd(fd_set* read, fd_set*, fd_set*) {
    if (_read_fd >= 0) {
        event_system::add_fd_checked(_read_fd, read);
    }
}

void NetDevicePipe::on_event(uint8_t flags) {
    if ((flags & EVENT_READABLE) == 0) {
        return;
    }
    while (_read_fd >= 0) {
        if (_received.room() == 0) {
            // Only a buffer too small for any record gets here: a full buffer
            // of acceptable lengths always starts with a complete record.
            debug_named(kName, "ERROR: %zu-byte buffer holds no record, closing", _received.capacity);
            close_device();
            return;
        }
        const ssize_t got = read(_read_fd, _received.data + _received.len, _received.room());
        if (got > 0) {
            const bool drained = static_cast<size_t>(got) < _received.room();
            _received.len += static_cast<size_t>(got);
            const size_t consumed = parse_frames(_received);
            if (consumed >= _received.len) {
                _received.len = 0;
            } else if (consumed > 0) {
                memmove(_received.data, _received.data + consumed, _received.len - consumed);
                _received.len -= consumed;
            }
            // A read short of the room found the pipe empty; what the partner
            // writes after it makes select report the device again, so the
            // read that would only say EAGAIN is saved.
            if (drained) {
                return;
            }
            continue;
        }
        if (got == 0) {
            // The partner is gone. Its pipe would stay readable for ever, so
            // the read side closes; a record it left half written is dropped.
            close_read_side();
            return;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            close_device();
        }
        return;
    }
}

size_t NetDevicePipe::parse_frames(Slice<uint8_t> received) {
    const size_t capacity = _receive_buffer.size();
    const size_t longest = capacity > kLengthFieldSize ? capacity - kLengthFieldSize : 0;
    size_t consumed = 0;
    while (received.len - consumed >= kLengthFieldSize) {
        const uint8_t* record = received.data + consumed;
        uint32_t length = 0;
        memcpy(&length, record, sizeof(length));
        if (length < kShortestLength || length > longest) {
            // Nothing after a bad length can be trusted to start a record, and
            // a length over the buffer would never complete.
            debug_named(kName, "ERROR: bad record length %u (buffer %zu bytes), closing",
                        static_cast<unsigned>(length), capacity);
            close_device();
            return received.len;
        }
        if (length > received.len - consumed - kLengthFieldSize) {
            break;
        }
        const Frame frame{record[4], record[5], record[6],
                          ConstSlice<uint8_t>{record + PIPE_RECORD_HEADER_SIZE, length - kShortestLength}};
        deliver_frame(frame);
        consumed += kLengthFieldSize + length;
    }
    return consumed;
}

int NetDevicePipe::send_raw(const Frame& frame) {
    if (_write_fd < 0) {
        return -1;
    }
    if (frame.data.len > _transmit_buffer.size() ||
        PIPE_RECORD_HEADER_SIZE + frame.data.len > _transmit_buffer.size()) {
        return -1;
    }
    const size_t record_size = PIPE_RECORD_HEADER_SIZE + frame.data.len;
    if (!pipe_takes_whole(_write_fd, record_size)) {
        refused_full(record_size);
        return -1;
    }
    uint8_t* record = _transmit_buffer.data();
    const uint32_t length = static_cast<uint32_t>(record_size - kLengthFieldSize);
    memcpy(record, &length, sizeof(length));
    record[4] = frame.protocol;
    record[5] = frame.src;
    record[6] = frame.dst;
    if (frame.data.len != 0) {
        memcpy(record + PIPE_RECORD_HEADER_SIZE, frame.data.data, frame.data.len);
    }
    const ssize_t written = write_without_sigpipe(_write_fd, record, record_size);
    if (written == static_cast<ssize_t>(record_size)) {
        return 0;
    }
    if (written < 0 && errno == EPIPE) {
        // Nobody will read this pipe again.
        close_write_side();
    } else if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        refused_full(record_size);
    } else if (written > 0) {
        // Cannot happen after pipe_takes_whole; were it to, the partner could
        // only misread what follows, so the link ends here.
        debug_named(kName, "ERROR: record written in part (%zd of %zu bytes), closing", written, record_size);
        close_device();
    }
    return -1;
}

void NetDevicePipe::refused_full(size_t record_size) {
    // The partner has not read what came before: the record is refused
    // whole (the caller sees -1), and the loss is said, once a second.
    ++_refused;
    debug_named_limited(_refused_lines, time_us(), kName,
                        "WARNING: pipe full, a record of %zu bytes refused (%llu in all)", record_size,
                        static_cast<unsigned long long>(_refused));
}

void NetDevicePipe::close_read_side() {
    close_fd(_read_fd);
    _received.len = 0;
}

void NetDevicePipe::close_write_side() { close_fd(_write_fd); }

void NetDevicePipe::close_device() {
    close_read_side();
    close_write_side();
}

NetDevicePipePair create_pipe_devices(int size) {
    int a[2];
    int b[2];
    if (!make_pipe(a, size)) {
        return {};
    }
    if (!make_pipe(b, size)) {
        close_fd(a[0]);
        close_fd(a[1]);
        return {};
    }
    return {std::make_unique<NetDevicePipe>(a[0], b[1], size, 0), std::make_unique<NetDevicePipe>(b[0], a[1], size, 0)};
}

}  // namespace orvanta::net_device
