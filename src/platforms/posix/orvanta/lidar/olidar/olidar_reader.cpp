#include "orvanta/lidar/olidar/olidar_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace orvanta::lidar {
namespace {

constexpr double kDegrees = 57.29577951308232;

size_t item_size(uint8_t type) { return type == RECORD_POINTS ? sizeof(LidarPoint) : sizeof(LidarStatus); }

// Reads up to `n` bytes, going on after short reads; fewer only at the end of
// the file or on an error.
size_t read_full(int fd, void* data, size_t n) {
    size_t got = 0;
    while (got < n) {
        const ssize_t r = ::read(fd, static_cast<uint8_t*>(data) + got, n - got);
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r <= 0) {
            break;
        }
        got += static_cast<size_t>(r);
    }
    return got;
}

// Without waiting for a FIFO's writer: a FIFO is refused, not waited on.
int open_read(const std::string& path) { return ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC); }

}  // namespace

std::shared_ptr<OLidarReader> OLidarReader::create(const std::string& path, std::string* why) {
    const auto refuse = [why](const std::string& reason) {
        if (why != nullptr) {
            *why = reason;
        }
        return nullptr;
    };
    std::shared_ptr<OLidarReader> reader(new OLidarReader());
    reader->_points.fd = open_read(path);
    if (reader->_points.fd < 0) {
        return refuse(strerror(errno));
    }
    struct stat opened {};
    if (::fstat(reader->_points.fd, &opened) != 0) {
        return refuse(strerror(errno));
    }
    if (S_ISDIR(opened.st_mode)) {
        return refuse(strerror(EISDIR));
    }
    // The points and the samples are walked apart, each skipping the
    // other's records by seeking: a pipe or a device cannot be read so.
    if (!S_ISREG(opened.st_mode)) {
        return refuse("not a regular file: a point file is read by seeking, which a pipe or a device cannot do");
    }
    uint8_t header[OLIDAR_HEADER_SIZE];
    errno = 0;
    if (read_full(reader->_points.fd, header, sizeof(header)) != sizeof(header)) {
        return refuse(errno != 0 ? strerror(errno)
                                 : "shorter than the " + std::to_string(OLIDAR_HEADER_SIZE) + "-byte header");
    }
    uint32_t magic;
    uint16_t metadata_length;
    memcpy(&magic, header, sizeof(magic));
    memcpy(&metadata_length, header + OLIDAR_METADATA_LENGTH_OFFSET, sizeof(metadata_length));
    memcpy(&reader->_points_count, header + OLIDAR_POINT_COUNT_OFFSET, sizeof(reader->_points_count));
    if (magic != OLIDAR_MAGIC_U32) {
        return refuse("not a lidar point file (no \"OLD0\" at its start)");
    }
    if (metadata_length == 0) {
        return refuse("no metadata");
    }
    std::string text(metadata_length, '\0');
    errno = 0;
    const size_t got = read_full(reader->_points.fd, text.data(), text.size());
    if (got != text.size()) {
        return refuse(errno != 0 ? strerror(errno)
                                 : "metadata cut short: " + std::to_string(got) + " of its " +
                                       std::to_string(text.size()) + " bytes");
    }
    reader->_metadata = nlohmann::json::parse(text, nullptr, false);
    if (reader->_metadata.is_discarded()) {
        return refuse("metadata that is not one JSON document");
    }
    const uint64_t records = OLIDAR_HEADER_SIZE + metadata_length;
    reader->_status.fd = open_read(path);
    if (reader->_status.fd < 0 || ::lseek(reader->_status.fd, static_cast<off_t>(records), SEEK_SET) < 0) {
        return refuse(strerror(errno));
    }
    reader->_file_size = static_cast<uint64_t>(opened.st_size);
    reader->_points.offset = records;
    reader->_status.offset = records;
    return reader;
}

OLidarReader::~OLidarReader() {
    for (int fd : {_points.fd, _status.fd}) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
}

size_t OLidarReader::walk(Walk& w, uint8_t own, uint8_t* dest, size_t room) {
    const size_t size = item_size(own);
    size_t placed = 0;
    while (placed < room && !w.ended) {
        if (w.unread == 0) {
            RecordInfo info;
            if (read_full(w.fd, &info, sizeof(info)) != sizeof(info)) {
                w.ended = true;
                break;
            }
            w.offset += sizeof(info);
            if (info.type == own) {
                w.unread = info.count;
            } else if (info.type == RECORD_POINTS || info.type == RECORD_SAMPLES) {
                // The other walk's record. A count that would carry past the
                // file's end means a damaged record area: the walk ends there.
                const uint64_t skip = static_cast<uint64_t>(info.count) * item_size(info.type);
                if (skip > _file_size - std::min(_file_size, w.offset) ||
                    ::lseek(w.fd, static_cast<off_t>(skip), SEEK_CUR) < 0) {
                    w.ended = true;
                    break;
                }
                w.offset += skip;
            } else {
                // No other type exists: what follows cannot be trusted.
                w.ended = true;
                break;
            }
            continue;
        }
        const size_t n = std::min<size_t>(room - placed, w.unread);
        const size_t got = read_full(w.fd, dest + placed * size, n * size);
        w.offset += got;
        const size_t whole = got / size;
        placed += whole;
        w.unread -= static_cast<uint32_t>(whole);
        if (got != n * size) {
            // A recording cut by a crash ends inside a record: the whole
            // items before the cut are good.
            w.ended = true;
        }
    }
    return placed;
}

size_t OLidarReader::read_lidar_points(Slice<LidarPoint>& points) {
    points.len = walk(_points, RECORD_POINTS, reinterpret_cast<uint8_t*>(points.data), points.capacity);
    return points.len;
}

bool OLidarReader::next_point(AttitudePosition& sample) {
    if (_status_index >= _status_len) {
        if (_status_buffer.empty()) {
            const uint64_t left = (_file_size - std::min(_file_size, _status.offset)) / sizeof(LidarStatus);
            _status_buffer.resize(static_cast<size_t>(std::clamp<uint64_t>(left, 1, STATUS_BUFFER)));
        }
        _status_index = 0;
        _status_len = walk(_status, RECORD_SAMPLES, reinterpret_cast<uint8_t*>(_status_buffer.data()),
                           _status_buffer.size());
        if (_status_len == 0) {
            return false;
        }
    }
    sample = to_sample(_status_buffer[_status_index++]);
    return true;
}

AttitudePosition OLidarReader::to_sample(const LidarStatus& status) {
    AttitudePosition sample;
    sample.timestamp = status.timestamp;
    sample.vel = Eigen::Vector3f(status.vel[0], status.vel[1], status.vel[2]);
    sample.att_q = Eigen::Quaternionf(status.att_q[0], status.att_q[1], status.att_q[2], status.att_q[3]);
    for (size_t i = 0; i < 4; ++i) {
        sample.var_att_q[i] = status.var_att_q[i];
    }
    sample.lla = LatLonAlt{status.lat / kDegrees, status.lon / kDegrees, status.alt_el};
    sample.var_pos = Eigen::Vector3f(status.var_h_pos * 0.5f, status.var_h_pos * 0.5f, status.var_v_pos);
    return sample;
}

}  // namespace orvanta::lidar
