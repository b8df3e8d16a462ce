#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <sys/types.h>

#include <nlohmann/json.hpp>

#include "orvanta/containers/slice.h"
#include "orvanta/lidar/olidar/olidar_types.h"

namespace orvanta::lidar {

// Something that records point batches into files, one recording at a time.
class LidarPointWriter {
public:
    virtual ~LidarPointWriter() = default;
    // Starts a recording at `path`, named by `metadata`: true when the file is
    // open and ready for records.
    virtual bool open(const std::string& path, const nlohmann::json& metadata) = 0;
    // Completes and closes the current file: false when any of its writes or
    // the close failed. Without an open file it does nothing and gives false
    // only when the last recording ended on a failed write.
    virtual bool close() = 0;
    virtual void write_points(ConstSlice<LidarPoint> points) = 0;
};

// Items a full record of the writer holds: 1 048 576 points and 8192
// samples. Smaller buffers only suit tests and fuzzing, which would otherwise
// spend their time filling 25 MB with zeros.
struct OLidarWriterCapacity {
    size_t points = 1048576;
    size_t samples = 8192;
};

// The writer of lidar point files. Points and attitude/position samples are
// collected in two buffers allocated once, at construction. What they hold
// becomes records of the file when a buffer is full (1 048 576 points or 8192
// samples) or when the oldest item in them has waited a record period,
// whichever comes first; a thread of the writer's own puts what reached the
// file onto the disk once a period. A recording cut short by a crash or a
// power loss so keeps all but about its last two periods, and the callers
// never wait for the disk. One writer serves any number of recordings in
// turn.
//
// A write that fails (a full disk, a file-size limit) ends the recording at
// once: the file is cut back to its last whole record and gets its header,
// so it reads back whole, and one critical line names the file and the
// reason; a recording that had no whole record yet leaves no file, and its
// owner tells why. Appends then go nowhere until the next open.
//
// Not locked: its owner serialises every call.
class OLidarWriter : public LidarPointWriter {
public:
    static constexpr const char* _name = "OLidarWriter";
    static constexpr size_t POINT_CAPACITY = OLidarWriterCapacity{}.points;
    static constexpr size_t SAMPLE_CAPACITY = OLidarWriterCapacity{}.samples;
    static constexpr int64_t RECORD_PERIOD_US = 1000000;
    // How many "_N" names an open tries after the one it was given.
    static constexpr int MAX_NAME_SUFFIX = 999;

    using Capacity = OLidarWriterCapacity;

    // `clock`: monotonic microseconds, time_us when empty.
    explicit OLidarWriter(std::function<int64_t()> clock = {}, Capacity capacity = {});
    ~OLidarWriter() override;
    OLidarWriter(const OLidarWriter&) = delete;
    OLidarWriter& operator=(const OLidarWriter&) = delete;

    // Writes the header (both counts 0) and the metadata at once, so that a
    // recording cut short by a crash or a power loss stays readable up to its
    // last whole record. Never overwrites a file: when `path` is taken, the
    // recording goes to the first free "<stem>_N<extension>" (path() tells
    // which). Fails, leaving no file behind, when the metadata's compact text
    // is longer than 65535 bytes or the header cannot be written; creates
    // missing parent directories.
    bool open(const std::string& path, const nlohmann::json& metadata) override;
    // Writes what the buffers hold (points first, then samples), then the
    // header with the final counts, and puts the file onto the disk.
    bool close() override;
    void write_points(ConstSlice<LidarPoint> points) override;
    void write_samples(ConstSlice<LidarStatus> samples);
    // Writes what the buffers hold when the oldest of it has waited a record
    // period: for the owner to call now and then, so that items do not wait
    // for the next append.
    void write_due();

    bool is_open() const { return _fd >= 0; }
    // Why the last open failed.
    const std::string& last_error() const { return _last_error; }
    // The file of the running or last recording.
    const std::string& path() const { return _path; }
    // The last recording ended because a write failed.
    bool write_failed() const { return _write_failed; }
    // ... before any record reached its file: the file is gone again, no
    // line was logged, and last_error() tells why.
    bool ended_empty() const { return _ended_empty; }
    // Whole records of the current or last recording reached its file.
    bool wrote_records() const { return _points_written + _samples_written != 0; }
    const Capacity& capacity() const { return _capacity; }

private:
    template <typename T>
    void append(ConstSlice<T> items, T* buffer, size_t capacity, size_t& fill, RecordType type);
    // What the buffers hold as records: points first, then samples.
    void write_buffers();
    void write_record(RecordType type, const void* items, size_t count, size_t item_size);
    bool write_all(const void* data, size_t size);
    bool write_header();
    // Creates the file exclusively, at `path` or the first free suffixed
    // name: the descriptor, or -1 with errno set.
    int create_exclusively(const std::string& path);
    // Ends the recording after a failed write: the file keeps its whole
    // records and gets its header.
    void end_after_write_failure(int error);
    void close_descriptor();
    void start_disk_sync();
    void stop_disk_sync();
    void disk_sync_loop();

    std::function<int64_t()> _clock;
    Capacity _capacity;
    int _fd = -1;
    std::string _path;
    std::unique_ptr<LidarPoint[]> _points;
    size_t _point_fill = 0;
    std::unique_ptr<LidarStatus[]> _samples;
    size_t _sample_fill = 0;
    // Items of each kind that reached the file in whole records, and where
    // the last whole record ends.
    uint64_t _points_written = 0;
    uint64_t _samples_written = 0;
    off_t _whole_end = 0;
    // Since when the buffers hold items; none when both are empty.
    std::optional<int64_t> _pending_since;
    std::string _metadata;
    bool _write_failed = false;
    bool _ended_empty = false;
    std::string _last_error;

    // The disk sync thread, on a descriptor of its own, while a file is open.
    std::thread _sync_thread;
    std::mutex _sync_mutex;
    std::condition_variable _sync_wake;
    bool _sync_stop = false;
    int _sync_fd = -1;
    std::atomic<bool> _sync_failed{false};
};

}  // namespace orvanta::lidar
