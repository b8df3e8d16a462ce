#include "orvanta/log/logger/logger.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>

#include "orvanta/file/file.h"

namespace orvanta::log {

namespace {
constexpr int32_t NO_FLIGHT = -1;
}  // namespace

// ---------------------------------------------------------------------------

LogWriterTask::LogWriterTask() : Task<2048>("log_writer") { running = false; }

LogWriterTask::~LogWriterTask() { stop(); }

void LogWriterTask::set_log_buffer(const Slice<uint8_t>& buffer) {
    writer.set_buffer(buffer);
    flush_threshold = buffer.capacity / 8;
}

bool LogWriterTask::start_log(const char* path, const int64_t& utc_time, const int64_t& time) {
    // The thread sees the file only once its header is in it.
    std::lock_guard<Mutex> lock(mutex);
    return writer.open(path, utc_time, time);
}

void LogWriterTask::stop_log() {
    std::unique_lock<Mutex> lock(mutex);
    // The thread starts no further write, and a write in progress ends
    // before the close writes the rest.
    _closing = true;
    condition.notify_all();
    condition.wait(lock, [this] { return !_writing; });
    writer.close();
    _closing = false;
}

void LogWriterTask::stop() {
    stop_task(*this);
    writer.close();
}

void LogWriterTask::request_stop() {
    // Under the mutex, so that the thread cannot miss the wake-up between
    // its check and its wait.
    std::lock_guard<Mutex> lock(mutex);
    running = false;
    condition.notify_all();
}

void LogWriterTask::run() {
    std::unique_lock<Mutex> lock(mutex);
    // A write cut short (the disk may be full) is followed by the next one
    // at once: it either writes the rest or fails, and a failure leaves the
    // file at its last whole record rather than inside one.
    bool short_write = false;
    while (running) {
        ConstSlice<uint8_t> chunk;
        bool wrapped = false;
        if (writer.is_open() && !_closing) {
            writer.get_buffer(chunk, wrapped);
        }
        if (chunk.len == 0 || (chunk.len <= flush_threshold && !wrapped && !short_write)) {
            short_write = false;
            condition.wait(lock);
            continue;
        }
        _writing = true;
        lock.unlock();
        const long written = writer.do_flush(chunk);
        lock.lock();
        _writing = false;
        short_write = written > 0 && static_cast<size_t>(written) < chunk.len;
        if (written > 0) {
            writer.mark_written(static_cast<size_t>(written));
        }
        // A close may be waiting for this write to end.
        condition.notify_all();
        if (written < 0) {
            // The data stays in the buffer for the next try, a pause later;
            // a close or a stop need not wait for the pause.
            const auto retry = std::chrono::steady_clock::now() + std::chrono::microseconds(FAILED_WRITE_PAUSE_US);
            condition.wait_until(lock, retry, [this] { return !running || _closing; });
        }
    }
}

// ---------------------------------------------------------------------------

Logger::Logger(const char* root, long period_us)
    : Task<4096>("logger"), storage(root), _status_sub(topics::system_status()), _period(period_us) {}

Logger::~Logger() {
    stop_task(*this);
    close_log();
    writer.stop();
}

void Logger::set_log_buffer(const Slice<uint8_t>& buffer) { writer.set_log_buffer(buffer); }

bool Logger::start_tasks() {
    if (!writer.start()) {
        return false;
    }
    if (!start()) {
        writer.stop();
        return false;
    }
    return true;
}

bool Logger::open_log(int32_t flight) {
    storage.clean_space();
    const int64_t t = time_us();
    const int64_t u = time_utc_us(t);
    FileInfo file{};
    bool found = false;
    if (flight != NO_FLIGHT) {
        found = storage.get_flight_log(static_cast<unsigned>(flight), u, file);
    }
    if (!found) {
        found = storage.get_noflight_log(file);
    }
    if (found) {
        // What a log that a crash cut short inside its header left behind.
        std::string dir(file.path);
        dir.resize(dir.rfind('/') == std::string::npos ? 0 : dir.rfind('/'));
        filesystem::remove_stale_temporaries(dir.empty() ? "." : dir.c_str(), "*.ulg");
    }
    if (!found || !writer.start_log(file.path, u, t)) {
        return false;
    }
    _logging = true;
    return true;
}

void Logger::close_log() {
    if (_logging) {
        // What was published since the last pass belongs to this log: the
        // texts of a landing come in the cycle that disarms.
        pass();
        writer.stop_log();
        _logging = false;
    }
}

void Logger::start_log(unsigned flight) { open_log(static_cast<int32_t>(flight)); }

void Logger::stop_log() { close_log(); }

void Logger::pause(long us) {
    constexpr long STEP_US = 100000;
    for (long left = us; left > 0 && running; left -= STEP_US) {
        sleep_us(std::min(left, STEP_US));
    }
}

void Logger::pass() {
    const int64_t now = time_us();
    const bool counters = _last_counters + COUNTERS_INTERVAL_US < now;
    if (counters) {
        _last_counters = now;
    }
    std::lock_guard<Mutex> lock(writer.mutex);
    if (writer.writer.write_update(now, counters)) {
        writer.condition.notify_all();
    }
}

void Logger::run() {
    while (running) {
        if (log_always.get() != 0) {
            if (!_logging && !open_log(NO_FLIGHT)) {
                // Neither a busy loop of directory scans beside the flight
                // stack nor a line every turn.
                pause(retry_pause_us);
                continue;
            }
        } else {
            // Short messages are refused by the reads; the copy stays.
            msgs::autopilot::system_status status;
            const bool taken = _logging ? _status_sub.update(status) : _status_sub.wait(status, STATUS_WAIT_US);
            if (taken) {
                _status = status;
            }
            if (_status.armed == 0) {
                close_log();
                continue;
            }
            if (!_logging && !open_log(_status.flight_id)) {
                pause(retry_pause_us);
                continue;
            }
        }
        pass();
        sleep_us(_period);
    }
    close_log();
}

}  // namespace orvanta::log
