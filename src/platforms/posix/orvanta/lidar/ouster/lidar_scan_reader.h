#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "orvanta/console/console.h"
#include "orvanta/lidar/ouster_kit/ouster_kit.h"
#include "orvanta/tasks/tasks.h"

namespace orvanta::ouster_lidar {

// One poll's outcome: a completed scan, or none.
struct ReadResult {
    std::unique_ptr<ouster::LidarScan> scan;
};

// Batches the sensor's UDP packets into scans on a thread of its own and
// queues every completed scan whose measured columns cover the azimuth
// window. The queue has a bound: a scan that finds it full of scans the
// owner has not taken (an owner held up by a slow disk) replaces the oldest
// one, which is dropped and counted, with a line at most once a second, so
// memory stays flat and the loss is said; the owner gets the newest scans
// once it takes again. Polls that completed no scan are queued as empty
// results, up to a bound of their own beyond which they are left out (they
// carry nothing). A datagram that is not the sensor's packet (another sender, size
// or header), and a packet that names a column beyond the scan's width, is
// dropped and counted, with a line at most once a second, and reading goes
// on: such a packet never ends the frame being filled. A client error, or no packet of the sensor's for the poll
// time-out, ends the task; its owner sees that through `finished`.
class LidarScanReader : public Task<1024> {
public:
    static constexpr const char* _name = "LidarScanReader";
    static constexpr double DEFAULT_POLL_TIMEOUT_S = 5.0;
    static constexpr size_t PACKET_BUFFER_SIZE = 65536;
    // Scans queued at most: 3.2 s at the sensor's 20 scans a second, and at
    // most 64 times one scan's size in memory (34 MB for a 64-beam sensor
    // at 1024 columns).
    static constexpr size_t DEFAULT_MAX_QUEUED_SCANS = 64;
    // Empty results queued at most.
    static constexpr size_t MAX_QUEUED_EMPTY_RESULTS = 4096;

    LidarScanReader(std::shared_ptr<ouster::sensor::client>& client, ouster::sensor::sensor_info& info,
                    double poll_timeout_s = DEFAULT_POLL_TIMEOUT_S, size_t max_queued_scans = DEFAULT_MAX_QUEUED_SCANS);
    ~LidarScanReader() override;

    void run() override;

    // Every result queued so far (one per poll, most without a scan), taken
    // at once.
    std::vector<ReadResult> take_results();
    // Waits until a result is queued or the task has ended, at most `timeout`.
    void wait_for_results(std::chrono::microseconds timeout);

    int32_t window_columns() const { return _window_columns; }
    // Datagrams dropped so far.
    uint64_t dropped() const { return _dropped; }
    // The sensor's lidar packets read so far.
    uint64_t lidar_packets() const { return _lidar_packets; }
    // Scans dropped from the full queue so far, and the scans it holds now.
    uint64_t dropped_scans() const { return _dropped_scans; }
    size_t queued_scans();

private:
    // poll_client until the sensor has been silent for the poll time-out.
    int poll();
    // A read that gave no packet: false when the socket failed.
    bool drop(const ouster::sensor::datagram_info& seen, const char* port, size_t expected);
    // A lidar packet none of whose columns may lie beyond the scan: the first
    // that does, or -1.
    int64_t column_beyond_scan(const uint8_t* packet) const;
    // Counts one dropped datagram and logs `why` when the limiter lets it.
    void count_dropped(const char* port, const std::function<std::string()>& why);
    // Queues the poll's result within the bounds; true when the oldest scan
    // was dropped for it.
    bool queue(ReadResult&& result);
    // The line that counts every scan dropped so far.
    void say_drops_in_all();

    using Clock = std::chrono::steady_clock;

    std::shared_ptr<ouster::sensor::client> _client;
    ouster::sensor::sensor_info _sensor_info;
    size_t _columns_per_frame;
    size_t _pixels_per_column;
    std::unique_ptr<uint8_t[]> _packet_buffer;
    ouster::sensor::packet_format _packet_format;
    std::unique_ptr<ouster::ScanBatcher> _batcher;
    std::unique_ptr<ouster::LidarScan> _scan;
    int32_t _window_columns;
    double _poll_timeout_s;
    // When the sensor's last packet came; dropped datagrams do not count.
    Clock::time_point _last_packet;
    std::atomic<uint64_t> _dropped{0};
    std::atomic<uint64_t> _lidar_packets{0};
    LogLimiter _drop_lines;
    size_t _max_queued_scans;
    std::atomic<uint64_t> _dropped_scans{0};
    LogLimiter _scan_drop_lines;
    // A dropped scan's object, batched into again (reader's thread only).
    std::unique_ptr<ouster::LidarScan> _spare;
    // Under the results mutex: the queue and the scans it holds.
    std::vector<ReadResult> _results;
    size_t _queued_scans = 0;
    std::mutex _results_mutex;
    std::condition_variable _results_ready;
    bool _ended = false;  // run has returned
};

}  // namespace orvanta::ouster_lidar
