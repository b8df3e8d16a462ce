#include "orvanta/lidar/olidar/olidar_writer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include "orvanta/msgcodec/msgcodec.h"

namespace orvanta::lidar {

OLidarWriter::OLidarWriter() : _points(new LidarPoint[POINT_CAPACITY]), _samples(new LidarStatus[SAMPLE_CAPACITY]) {
    // One memset instead of value-initialising item by item.
    memset(_points.get(), 0, POINT_CAPACITY * sizeof(LidarPoint));
    memset(_samples.get(), 0, SAMPLE_CAPACITY * sizeof(LidarStatus));
}

OLidarWriter::~OLidarWriter() { (void)close(); }

bool OLidarWriter::open(const std::string& path, const nlohmann::json& metadata) {
    (void)close();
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
    // The process's own umask decides the file's permissions.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        _last_error = strerror(errno);
        return false;
    }
    _fd = fd;
    _path = path;
    _metadata = std::move(text);
    _point_fill = 0;
    _sample_fill = 0;
    _points_written = 0;
    _samples_written = 0;
    _write_failed = false;
    _last_error.clear();
    if (!write_header()) {
        note_write_failure(errno);
    }
    return true;
}

bool OLidarWriter::close() {
    if (_fd < 0) {
        return true;
    }
    if (_point_fill != 0) {
        write_record(RECORD_POINTS, _points.get(), _point_fill, sizeof(LidarPoint));
        _point_fill = 0;
    }
    if (_sample_fill != 0) {
        write_record(RECORD_SAMPLES, _samples.get(), _sample_fill, sizeof(LidarStatus));
        _sample_fill = 0;
    }
    if (lseek(_fd, 0, SEEK_SET) != 0 || !write_header()) {
        note_write_failure(errno);
    }
    bool ok = !_write_failed;
    if (::close(_fd) != 0) {
        spdlog::error("{}: Failed to close {}: {}", _name, _path, strerror(errno));
        ok = false;
    }
    _fd = -1;
    return ok;
}

void OLidarWriter::write_points(ConstSlice<LidarPoint> points) {
    append(points, _points.get(), POINT_CAPACITY, _point_fill, RECORD_POINTS);
}

void OLidarWriter::write_samples(ConstSlice<LidarStatus> samples) {
    append(samples, _samples.get(), SAMPLE_CAPACITY, _sample_fill, RECORD_SAMPLES);
}

template <typename T>
void OLidarWriter::append(ConstSlice<T> items, T* buffer, size_t capacity, size_t& fill, RecordType type) {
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
}

void OLidarWriter::write_record(RecordType type, const void* items, size_t count, size_t item_size) {
    // After a failed write the file's end is unknown: writing on could leave
    // a record where a reader cannot find it, so the file keeps what it had.
    if (_fd < 0 || _write_failed) {
        return;
    }
    RecordInfo info{};
    info.count = static_cast<uint32_t>(count);
    info.type = type;
    if (!write_all(&info, sizeof(info)) || !write_all(items, count * item_size)) {
        note_write_failure(errno);
        return;
    }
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

void OLidarWriter::note_write_failure(int error) {
    if (!_write_failed) {
        spdlog::error("{}: Failed to write {}: {}", _name, _path, strerror(error));
    }
    _write_failed = true;
}

}  // namespace orvanta::lidar
