#include "orvanta/lidar/ouster/lidar_scan_reader.h"

#include <algorithm>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <spdlog/spdlog.h>

#include "orvanta/logging/limited_log.h"

namespace orvanta::ouster_lidar {

LidarScanReader::LidarScanReader(std::shared_ptr<ouster::sensor::client>& client, ouster::sensor::sensor_info& info,
                                 double poll_timeout_s, size_t max_queued_scans)
    : Task<1024>(""),
      _client(client),
      _sensor_info(info),
      _columns_per_frame(info.format.columns_per_frame),
      _pixels_per_column(info.format.pixels_per_column),
      _packet_buffer(new uint8_t[PACKET_BUFFER_SIZE]),
      _packet_format(ouster::sensor::get_format(_sensor_info)),
      _batcher(std::make_unique<ouster::ScanBatcher>(_columns_per_frame, _packet_format)),
      _scan(std::make_unique<ouster::LidarScan>(_columns_per_frame, _pixels_per_column,
                                                _sensor_info.format.udp_profile_lidar)),
      // Columns inside the window, counted inclusively and across the end of
      // the scan.
      _window_columns(((info.format.column_window.second - info.format.column_window.first +
                        static_cast<int32_t>(_columns_per_frame)) %
                       static_cast<int32_t>(_columns_per_frame)) +
                      1),
      _poll_timeout_s(poll_timeout_s),
      _max_queued_scans(std::max<size_t>(max_queued_scans, 1)) {}

LidarScanReader::~LidarScanReader() {
    running = false;
    // Leaves after its current poll, at the latest when the poll times out.
    stop_task(*this);
}

void LidarScanReader::run() {
    const int64_t w = static_cast<int64_t>(_columns_per_frame);
    _last_packet = Clock::now();
    // Scans were dropped since the owner last took the queue: once it takes
    // again (or the reader ends) one line says how many were lost in all.
    bool dropping = false;
    while (running) {
        ReadResult result;
        bool packet = false;
        bool lidar_read = false;
        const int state = poll();
        if (state == ouster::sensor::TIMEOUT && !running) {
            break;  // stopped by its owner, not a silent sensor
        }
        if (state == ouster::sensor::CLIENT_ERROR) {
            spdlog::error("{}: Sensor client returned error state!", _name);
            break;
        }
        if (state == ouster::sensor::TIMEOUT) {
            spdlog::error("{}: LiDAR timeout", _name);
            break;
        }
        ouster::sensor::datagram_info seen;
        if ((state & ouster::sensor::LIDAR_DATA) != 0) {
            const bool read = ouster::sensor::read_lidar_packet(*_client, _packet_buffer.get(), _packet_format, &seen);
            // A column beyond the scan cannot be the sensor's: batched, its
            // frame id would end the frame being filled.
            const int64_t beyond = read ? column_beyond_scan(_packet_buffer.get()) : -1;
            if (beyond >= 0) {
                count_dropped("LiDAR", [&] {
                    return fmt::format("{} bytes from the sensor's address naming column {} of a {}-column scan",
                                       seen.size, beyond, _columns_per_frame);
                });
            } else if (read) {
                packet = true;
                lidar_read = true;
                if ((*_batcher)(_packet_buffer.get(), *_scan)) {
                    // The last column's status is not looked at.
                    int64_t missing = 0;
                    const auto& status = _scan->status();
                    for (int64_t c = 0; c < w - 1; ++c) {
                        missing += (status[c] & 1) == 0 ? 1 : 0;
                    }
                    if (missing <= w - _window_columns) {
                        result.scan = std::move(_scan);
                        // The batcher clears the scan it is given before it
                        // fills it again: a dropped scan's object serves.
                        _scan = _spare ? std::move(_spare)
                                       : std::make_unique<ouster::LidarScan>(_columns_per_frame, _pixels_per_column,
                                                                             _sensor_info.format.udp_profile_lidar);
                    }
                }
            } else if (!drop(seen, "LiDAR", _packet_format.lidar_packet_size)) {
                spdlog::error("{}: Sensor client returned error state!", _name);
                break;
            }
        }
        if ((state & ouster::sensor::IMU_DATA) != 0) {
            // The IMU packet is not used.
            if (ouster::sensor::read_imu_packet(*_client, _packet_buffer.get(), _packet_format, &seen)) {
                packet = true;
            } else if (!drop(seen, "IMU", _packet_format.imu_packet_size)) {
                spdlog::error("{}: Sensor client returned error state!", _name);
                break;
            }
        }
        // A poll that read only what was dropped is no news for the owner.
        if (!packet) {
            continue;
        }
        _last_packet = Clock::now();
        const bool scan = result.scan != nullptr;
        if (queue(std::move(result))) {
            const int64_t now_us =
                std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
            dropping = true;
            log_limited(*spdlog::default_logger_raw(), _scan_drop_lines, now_us, spdlog::level::warn,
                        "{}: The scan queue is full ({} scans not taken): dropped the oldest, {} dropped so far", _name,
                        _max_queued_scans, _dropped_scans.load());
        } else if (scan && dropping) {
            // The owner takes scans again: the drops the limit held back
            // are said now, not at the next stall.
            say_drops_in_all();
            dropping = false;
        }
        // Counted once its result is queued: a test that sees the count sees
        // the queue with it.
        if (lidar_read) {
            ++_lidar_packets;
        }
        _results_ready.notify_one();
    }
    if (dropping) {
        say_drops_in_all();
    }
    // The owner may be waiting: the end of the task is news too. Notified
    // under the lock so that a wait cannot miss it between its check and its
    // sleep.
    std::lock_guard<std::mutex> lock(_results_mutex);
    _ended = true;
    _results_ready.notify_all();
}

bool LidarScanReader::drop(const ouster::sensor::datagram_info& seen, const char* port, size_t expected) {
    using ouster::sensor::read_fault;
    if (seen.fault == read_fault::socket_error) {
        return false;
    }
    if (seen.fault == read_fault::nothing_waiting) {
        return true;  // the kernel dropped it already: nothing to count
    }
    count_dropped(port, [&] {
        char sender[INET_ADDRSTRLEN] = "?";
        in_addr from{};
        from.s_addr = seen.from_addr;
        inet_ntop(AF_INET, &from, sender, sizeof(sender));
        switch (seen.fault) {
            case read_fault::foreign_sender:
                return fmt::format("{} bytes from {}:{}, not the sensor at {}", seen.size, sender, seen.from_port,
                                   _client->sensor_ip);
            case read_fault::wrong_size:
                return fmt::format("{} bytes from {}:{}, not {}", seen.size, sender, seen.from_port, expected);
            default:
                return fmt::format("{} bytes from {}:{} with a header not of the sensor's packets", seen.size, sender,
                                   seen.from_port);
        }
    });
    return true;
}

int64_t LidarScanReader::column_beyond_scan(const uint8_t* packet) const {
    for (size_t k = 0; k < _packet_format.columns_per_packet; ++k) {
        const uint16_t column = ouster::sensor::packet_column_index(_packet_format, packet, k);
        if (column >= _columns_per_frame) {
            return column;
        }
    }
    return -1;
}

void LidarScanReader::count_dropped(const char* port, const std::function<std::string()>& why) {
    const uint64_t dropped = ++_dropped;
    uint64_t held_back = 0;
    const int64_t now_us =
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
    // Anyone on the network can send these: one line a second at most.
    if (!_drop_lines.allow(now_us, held_back)) {
        return;
    }
    const std::string held = held_back > 0 ? fmt::format(" ({} similar lines not printed)", held_back) : "";
    spdlog::warn("{}: Dropped a datagram on the {} port: {}; {} dropped so far{}", _name, port, why(), dropped, held);
}

int LidarScanReader::poll() {
    // In short slices, so that a cleared running flag ends the wait soon
    // instead of at the poll's time-out (the owner joins this thread at
    // shutdown, after the sensor has gone quiet). The time-out counts from
    // the sensor's last packet: datagrams that are dropped do not keep a
    // silent sensor's reader alive.
    constexpr double SLICE_S = 0.1;
    for (;;) {
        const double left =
            _poll_timeout_s - std::chrono::duration<double>(Clock::now() - _last_packet).count();
        if (left <= 0) {
            return ouster::sensor::TIMEOUT;
        }
        const int state = ouster::sensor::poll_client(*_client, std::min(left, SLICE_S));
        if (state != ouster::sensor::TIMEOUT || !running) {
            return state;
        }
    }
}

bool LidarScanReader::queue(ReadResult&& result) {
    std::lock_guard<std::mutex> lock(_results_mutex);
    if (!result.scan) {
        if (_results.size() < MAX_QUEUED_EMPTY_RESULTS + _queued_scans) {
            _results.push_back(std::move(result));
        }
        return false;
    }
    if (_queued_scans < _max_queued_scans) {
        _results.push_back(std::move(result));
        ++_queued_scans;
        return false;
    }
    // Full: the oldest scan goes, the newest comes in at the end.
    const auto oldest =
        std::find_if(_results.begin(), _results.end(), [](const ReadResult& r) { return r.scan != nullptr; });
    _spare = std::move(oldest->scan);
    _results.erase(oldest);
    _results.push_back(std::move(result));
    ++_dropped_scans;
    return true;
}

void LidarScanReader::say_drops_in_all() {
    spdlog::warn("{}: {} scans dropped in all from the full scan queue", _name, _dropped_scans.load());
}

size_t LidarScanReader::queued_scans() {
    std::lock_guard<std::mutex> lock(_results_mutex);
    return _queued_scans;
}

std::vector<ReadResult> LidarScanReader::take_results() {
    std::vector<ReadResult> taken;
    std::lock_guard<std::mutex> lock(_results_mutex);
    taken.swap(_results);
    _queued_scans = 0;
    return taken;
}

void LidarScanReader::wait_for_results(std::chrono::microseconds timeout) {
    std::unique_lock<std::mutex> lock(_results_mutex);
    _results_ready.wait_for(lock, timeout, [this] { return !_results.empty() || _ended || !running; });
}

}  // namespace orvanta::ouster_lidar
