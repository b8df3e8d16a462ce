#include "orvanta/lidar/olidar/olidar_writer.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include "orvanta/msgcodec/msgcodec.h"
#include "orvanta/tasks/tasks.h"

namespace orvanta::lidar {

namespace {

// A file that cannot be synchronised (a device, a pipe) is not failing.
bool sync_unsupported(int error) { return error == EINVAL || error == EROFS; }

}  // namespace

OLidarWriter::OLidarWriter(std::function<int64_t()> clock, Capacity capacity)
    : _clock(clock ? std::move(clock) : std::function<int64_t()>([] { return time_us(); })),
      _capacity{std::max<size_t>(capacity.points, 1), std::max<size_t>(capacity.samples, 1)},
      _points(new LidarPoint[_capacity.points]),
      _samples(new LidarStatus[_capacity.samples]) {
    // One memset instead of value-initialising item by item.
    memset(_points.get(), 0, _capacity.points * sizeof(LidarPoint));
    memset(_samples.get(), 0, _capacity.samples * sizeof(LidarStatus));
}

OLidarWriter::~OLidarWriter() { (void)close(); }

int OLidarWriter::create_exclusively(const std::string& path) {
    // The process's own umask decides the file's permissions.
    constexpr int FLAGS = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC;
    int fd = ::open(path.c_str(), FLAGS, 0666);
    if (fd >= 0 || errno != EEXIST) {
        _path = path;
        return fd;
    }
    // A recording of the same second (a quick restart, a clock stepped
    // back) keeps its file: this one takes the next free name.
    const std::filesystem::path given(path);
    const std::string stem = (given.parent_path() / given.stem()).string();
    const std::string extension = given.extension().string();
    for (int i = 1; i <= MAX_NAME_SUFFIX; ++i) {
        const std::string candidate = stem + "_" + std::to_string(i) + extension;
        fd = ::open(candidate.c_str(), FLAGS, 0666);
        if (fd >= 0 || errno != EEXIST) {
            _path = candidate;
            return fd;
        }
    }
    _path = path;
    errno = EEXIST;
    return -1;
}

bool OLidarWriter::open(const std::string& path, const nlohmann::json& metadata) {
    (void)close();
    _path = path;
    // Compact, keys in byte order (the library keeps objects sorted), UTF-8
    // as it is; a string that is not UTF-8 gets replacement characters
    // instead of an exception.
    std::string text = metadata.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (text.size() > OLIDAR_MAX_METADATA) {
        _last_error = "metadata of " + std::to_string(text.size()) + " bytes";
        return false;
    }
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    if (!parent.empty()) {
        std::error_code error;
        std::filesystem::create_directories(parent, error);
        if (error) {
            _last_error = error.message();
            return false;
        }
    }
    const int fd = create_exclusively(path);
    if (fd < 0) {
        _last_error = strerror(errno);
        return false;
    }
    _fd = fd;
    _metadata = std::move(text);
    _point_fill = 0;
    _sample_fill = 0;
    _pending_since.reset();
    _points_written = 0;
    _samples_written = 0;
    _write_failed = false;
    _ended_empty = false;
    _last_error.clear();
    if (!write_header()) {
        // A recording that could not even start leaves nothing behind: an
        // empty or cut file would only stand for a recording that never was.
        _last_error = strerror(errno);
        ::close(_fd);
        _fd = -1;
        ::unlink(_path.c_str());
        return false;
    }
    _whole_end = static_cast<off_t>(OLIDAR_HEADER_SIZE + _metadata.size());
    start_disk_sync();
    return true;
}

bool OLidarWriter::close() {
    if (_fd < 0) {
        return !_write_failed;
    }
    write_buffers();
    if (_fd < 0) {
        // The last records failed: the file was finished there.
        return false;
    }
    bool ok = true;
    if (lseek(_fd, 0, SEEK_SET) != 0 || !write_header()) {
        spdlog::error("{}: Failed to write the header of {}: {}", _name, _path, strerror(errno));
        ok = false;
    }
    stop_disk_sync();
    ok = ok && !_sync_failed;
    close_descriptor();
    return ok && !_write_failed;
}

void OLidarWriter::close_descriptor() {
    if (::fdatasync(_fd) != 0 && !sync_unsupported(errno)) {
        spdlog::error("{}: Failed to sync {}: {}", _name, _path, strerror(errno));
        _sync_failed = true;
    }
    if (::close(_fd) != 0) {
        spdlog::error("{}: Failed to close {}: {}", _name, _path, strerror(errno));
        _sync_failed = true;
    }
    _fd = -1;
}

void OLidarWriter::write_points(ConstSlice<LidarPoint> points) {
    append(points, _points.get(), _capacity.points, _point_fill, RECORD_POINTS);
}

void OLidarWriter::write_samples(ConstSlice<LidarStatus> samples) {
    append(samples, _samples.get(), _capacity.samples, _sample_fill, RECORD_SAMPLES);
}

void OLidarWriter::write_due() {
    if (_pending_since && _clock() - *_pending_since >= RECORD_PERIOD_US) {
        write_buffers();
    }
}

void OLidarWriter::write_buffers() {
    if (_point_fill != 0) {
        write_record(RECORD_POINTS, _points.get(), _point_fill, sizeof(LidarPoint));
        _point_fill = 0;
    }
    if (_sample_fill != 0) {
        write_record(RECORD_SAMPLES, _samples.get(), _sample_fill, sizeof(LidarStatus));
        _sample_fill = 0;
    }
    _pending_since.reset();
}

template <typename T>
void OLidarWriter::append(ConstSlice<T> items, T* buffer, size_t capacity, size_t& fill, RecordType type) {
    if (items.len == 0) {
        return;
    }
    if (!_pending_since) {
        _pending_since = _clock();
    }
    size_t done = 0;
    while (done < items.len) {
        const size_t n = std::min(items.len - done, capacity - fill);
        memcpy(buffer + fill, items.data + done, n * sizeof(T));
        fill += n;
        done += n;
        if (fill == capacity) {
            write_record(type, buffer, capacity, sizeof(T));
            fill = 0;
        }
    }
    write_due();
}

void OLidarWriter::write_record(RecordType type, const void* items, size_t count, size_t item_size) {
    if (_fd < 0) {
        return;
    }
    RecordInfo info{};
    info.count = static_cast<uint32_t>(count);
    info.type = type;
    if (!write_all(&info, sizeof(info)) || !write_all(items, count * item_size)) {
        end_after_write_failure(errno);
        return;
    }
    _whole_end += static_cast<off_t>(sizeof(info) + count * item_size);
    (type == RECORD_POINTS ? _points_written : _samples_written) += count;
}

bool OLidarWriter::write_all(const void* data, size_t size) {
    const auto* p = static_cast<const uint8_t*>(data);
    while (size > 0) {
        const ssize_t n = ::write(_fd, p, size);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        if (n == 0) {
            errno = EIO;
            return false;
        }
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool OLidarWriter::write_header() {
    uint8_t header[OLIDAR_HEADER_SIZE] = {};
    memcpy(header, OLIDAR_MAGIC, sizeof(OLIDAR_MAGIC));
    ::msgcodec::store<uint16_t>(header + OLIDAR_METADATA_LENGTH_OFFSET, static_cast<uint16_t>(_metadata.size()));
    ::msgcodec::store<uint64_t>(header + OLIDAR_POINT_COUNT_OFFSET, _points_written);
    ::msgcodec::store<uint64_t>(header + OLIDAR_SAMPLE_COUNT_OFFSET, _samples_written);
    return write_all(header, sizeof(header)) && write_all(_metadata.data(), _metadata.size());
}

void OLidarWriter::end_after_write_failure(int error) {
    _write_failed = true;
    _point_fill = 0;
    _sample_fill = 0;
    _pending_since.reset();
    if (_points_written == 0 && _samples_written == 0) {
        // Nothing of the recording reached its file: it goes, as a file
        // whose header could not be written does.
        stop_disk_sync();
        ::close(_fd);
        _fd = -1;
        ::unlink(_path.c_str());
        _ended_empty = true;
        _last_error = strerror(error);
        return;
    }
    // A record cut short by the failure goes: what stays ends with a whole
    // record, and the header (rewritten in place, so it needs no new room)
    // counts exactly those.
    const bool cut = ::ftruncate(_fd, _whole_end) == 0;
    const bool header = lseek(_fd, 0, SEEK_SET) == 0 && write_header();
    spdlog::critical("{}: Failed to write {}: {}; the recording ends with {} points and {} samples{}", _name, _path,
                     strerror(error), _points_written, _samples_written,
                     cut && header ? "" : " (the file could not be completed)");
    stop_disk_sync();
    close_descriptor();
}

void OLidarWriter::start_disk_sync() {
    _sync_fd = fcntl(_fd, F_DUPFD_CLOEXEC, 0);
    _sync_failed = false;
    if (_sync_fd < 0) {
        // Still recorded; only the disk waits for the kernel's own write-back.
        spdlog::error("{}: No descriptor to sync {}: {}", _name, _path, strerror(errno));
        return;
    }
    _sync_stop = false;
    try {
        _sync_thread = std::thread([this] { disk_sync_loop(); });
    } catch (const std::exception& e) {
        // No thread or no memory for it (an address-space or thread limit).
        spdlog::error("{}: No thread to sync {}: {}", _name, _path, e.what());
        ::close(_sync_fd);
        _sync_fd = -1;
    }
}

void OLidarWriter::stop_disk_sync() {
    if (_sync_thread.joinable()) {
        {
            std::lock_guard<std::mutex> lock(_sync_mutex);
            _sync_stop = true;
        }
        _sync_wake.notify_all();
        _sync_thread.join();
    }
    if (_sync_fd >= 0) {
        ::close(_sync_fd);
        _sync_fd = -1;
    }
}

void OLidarWriter::disk_sync_loop() {
    std::unique_lock<std::mutex> lock(_sync_mutex);
    for (;;) {
        if (_sync_wake.wait_for(lock, std::chrono::microseconds(RECORD_PERIOD_US), [this] { return _sync_stop; })) {
            return;
        }
        lock.unlock();
        const bool failed = ::fdatasync(_sync_fd) != 0 && !sync_unsupported(errno);
        const int error = errno;
        lock.lock();
        if (failed && !_sync_failed.exchange(true)) {
            spdlog::error("{}: Failed to sync {}: {}", _name, _path, strerror(error));
        }
    }
}

}  // namespace orvanta::lidar
