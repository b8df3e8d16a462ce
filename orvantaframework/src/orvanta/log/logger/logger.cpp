#include "orvanta/log/logger/logger.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>

#include "orvanta/file/file.h"
#include "orvanta/status_text/status_text.h"

namespace orvanta::log {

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
    const bool opened = writer.open(path, utc_time, time);
    _has_file = opened;
    return opened;
}

bool LogWriterTask::begin_log(LoggerStorage& storage, int32_t flight, const int64_t& utc_time, const int64_t& time,
                              int64_t from, long retry_pause_us) {
    std::lock_guard<Mutex> lock(mutex);
    if (!writer.start(utc_time, time, from)) {
        return false;
    }
    _storage = &storage;
    _flight = flight;
    _utc_time = utc_time;
    _retry_pause_us = retry_pause_us;
    _wants_file = true;
    _told_no_file = false;
    _has_file = false;
    _file_error = 0;
    _next_attempt = std::chrono::steady_clock::now();
    condition.notify_all();
    return true;
}

bool LogWriterTask::stop_log() {
    std::unique_lock<Mutex> lock(mutex);
    // The thread starts no further write nor file, and one in progress ends
    // before the close writes the rest.
    _closing = true;
    condition.notify_all();
    condition.wait(lock, [this] { return !_writing; });
    if (_wants_file && _storage != nullptr) {
        // A quick disarm may come before the thread woke to make the file
        // (a busy machine): the log gets it here, or its loss is told now.
        try_file(lock);
    }
    const bool kept = writer.close();
    _wants_file = false;
    _has_file = false;
    _file_error = 0;
    _closing = false;
    return kept;
}

void LogWriterTask::stop() {
    stop_task(*this);
    writer.close();
    _wants_file = false;
    _has_file = false;
}

void LogWriterTask::request_stop() {
    // Under the mutex, so that the thread cannot miss the wake-up between
    // its check and its wait.
    std::lock_guard<Mutex> lock(mutex);
    running = false;
    condition.notify_all();
}

int LogWriterTask::make_file(FileInfo& file, int& error) {
    error = 0;
    // The flight being flown keeps its directory, whatever its number.
    _storage->clean_space(_flight != NO_FLIGHT ? std::optional<unsigned>(static_cast<unsigned>(_flight))
                                               : std::nullopt);
    errno = 0;
    bool found = false;
    if (_flight != NO_FLIGHT) {
        found = _storage->get_flight_log(static_cast<unsigned>(_flight), _utc_time, file);
    }
    if (!found) {
        found = _storage->get_noflight_log(file);
    }
    if (!found) {
        error = errno != 0 ? errno : ENOENT;
        debug_named_limited(_no_path_lines, time_us(), writer.get_name(), "ERROR: no log file can be made in %s: %s",
                            static_cast<const char*>(_storage->root_path), strerror(error));
        return -1;
    }
    // What a log that a crash cut short inside its header left behind.
    std::string dir(file.path);
    dir.resize(dir.rfind('/') == std::string::npos ? 0 : dir.rfind('/'));
    filesystem::remove_stale_temporaries(dir.empty() ? "." : dir.c_str(), "*.ulg");
    return writer.create_file(file.path, error);
}

void LogWriterTask::try_file(std::unique_lock<Mutex>& lock) {
    _writing = true;
    lock.unlock();
    FileInfo file{};
    int error = 0;
    const int fd = make_file(file, error);
    lock.lock();
    _writing = false;
    if (fd >= 0) {
        // Taken even when a close waits: the close then writes everything
        // the log recorded into it.
        writer.adopt_file(fd, file.path);
        _wants_file = false;
        _has_file = true;
        const bool told = _told_no_file;
        _file_error = 0;
        condition.notify_all();
        if (told) {
            // Said without the lock, which passes take before a topic's.
            lock.unlock();
            status_text(SEVERITY_INFO, "Flight log open");
            lock.lock();
        }
        return;
    }
    _file_error = error != 0 ? error : EIO;
    _next_attempt = std::chrono::steady_clock::now() + std::chrono::microseconds(_retry_pause_us);
    condition.notify_all();
    if (!_told_no_file) {
        // At once: this flight has no log until a later attempt gets it one.
        _told_no_file = true;
        lock.unlock();
        status_textf(SEVERITY_ERROR, "Flight log not written: %s", strerror(error != 0 ? error : EIO));
        lock.lock();
    }
}

void LogWriterTask::run() {
    std::unique_lock<Mutex> lock(mutex);
    // A write cut short (the disk may be full) is followed by the next one
    // at once: it either writes the rest or fails, and a failure leaves the
    // file at its last whole record rather than inside one.
    bool short_write = false;
    while (running) {
        if (_wants_file && !_closing) {
            if (std::chrono::steady_clock::now() >= _next_attempt) {
                try_file(lock);
            } else {
                condition.wait_until(lock, _next_attempt);
            }
            continue;
        }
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

bool Logger::open_log(int32_t flight, int64_t from) {
    const int64_t t = time_us();
    const int64_t u = time_utc_us(t);
    if (!writer.begin_log(storage, flight, u, t, from, retry_pause_us)) {
        return false;
    }
    _gap_told = false;
    _skipped_untold = 0;
    _recording = true;
    return true;
}

bool Logger::tail_done() {
    const int64_t machine = machine_time_us();
    if (!_tailing) {
        _tailing = true;
        _disarmed_at = machine;
        _lag_at_disarm = machine - time_us();
        _payload_stop_at = 0;
    }
    if (_payload_stop_at == 0) {
        const bool stopped = !payload_stopped_since || payload_stopped_since(_disarmed_at);
        if (!stopped && machine - _disarmed_at < payload_stop_wait_us) {
            return false;
        }
        if (!stopped) {
            const double seconds = static_cast<double>(payload_stop_wait_us) * 1e-6;
            debug_named("logger", "WARNING: the payload did not say it stopped recording within %.1f s of the disarm",
                        seconds);
            status_textf(SEVERITY_WARNING, "Flight log: payload stop not heard within %.1f s", seconds);
        }
        _payload_stop_at = machine;
    }
    const int64_t behind = _payload_stop_at + (payload_stopped_since ? STOP_MARGIN_US : 0) - time_us();
    if (behind <= 0) {
        return true;
    }
    if (machine - _payload_stop_at < catch_up_wait_us) {
        return false;
    }
    const double seconds = static_cast<double>(behind) * 1e-6;
    debug_named("logger", "WARNING: flight log closed %.2f s before the payload's stop: the world is behind the machine",
                seconds);
    status_textf(SEVERITY_WARNING, "Flight log ends %.2f s before payload stop: world behind", seconds);
    return true;
}

void Logger::cut_tail() {
    const bool heard = _payload_stop_at != 0;
    const int64_t short_by = (heard ? _payload_stop_at : machine_time_us()) - time_us();
    if (!heard || short_by > 0) {
        const double seconds = static_cast<double>(std::max<int64_t>(short_by, 0)) * 1e-6;
        debug_named("logger", "WARNING: armed again: flight log closed %.2f s before the payload's stop%s", seconds,
                    heard ? "" : " (its stop not heard yet)");
        status_textf(SEVERITY_WARNING, "Flight log ends %.2f s before payload stop: armed again", seconds);
    }
    close_log();
}

bool Logger::close_log() {
    if (!_recording) {
        return true;
    }
    const bool flight_ended = _tailing;
    _tailing = false;
    // What was published since the last pass belongs to this log: the
    // texts of a landing come in the cycle that disarms.
    pass();
    if (_skipped_untold > 0) {
        // The drops its texts have not told yet: the ground hears of them
        // now, and the next log holds the text.
        tell_skipped();
    }
    // What the log holds is taken: the world need not wait for the disk
    // (the rest of the ring, or the file itself after a quick disarm).
    leave_task_clock(*this);
    const bool kept = writer.stop_log();
    _recording = false;
    if (flight_ended) {
        // What the world's lag cost the flight's end, for whoever reads
        // the console.
        const int64_t machine = machine_time_us();
        debug_named("logger",
                    "flight log closed %.2f s after the disarm (the world %.3f s behind the machine at the disarm, the "
                    "payload's stop heard %.2f s after it)",
                    static_cast<double>(machine - _disarmed_at) * 1e-6, static_cast<double>(_lag_at_disarm) * 1e-6,
                    static_cast<double>((_payload_stop_at != 0 ? _payload_stop_at : machine) - _disarmed_at) * 1e-6);
        // The ground may arm again without cutting this log short.
        status_text(SEVERITY_INFO, CLOSED_TEXT);
    }
    return kept;
}

void Logger::start_log(unsigned flight) { open_log(static_cast<int32_t>(flight), time_us()); }

void Logger::stop_log() { (void)close_log(); }

void Logger::pause(long us) {
    // A pause is on the machine's clock: nothing on the task clock waits
    // for the logger meanwhile.
    leave_task_clock(*this);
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
    LogWriter::Losses losses;
    {
        std::unique_lock<Mutex> lock(writer.mutex);
        bool hold = wait_for_disk && !_room_wait_failed;
        writer.writer.set_hold_when_full(hold);
        for (;;) {
            if (writer.writer.write_update(now, counters)) {
                writer.condition.notify_all();
            }
            if (!writer.writer.pass_cut_short()) {
                _room_wait_failed = false;
                break;
            }
            if (!hold) {
                break;
            }
            if (!wait_for_room(lock)) {
                // What still finds no room is dropped, and told.
                _room_wait_failed = true;
                hold = false;
                writer.writer.set_hold_when_full(false);
            }
        }
        losses = writer.writer.take_losses();
    }
    tell_gaps(losses);
}

bool Logger::wait_for_room(std::unique_lock<Mutex>& lock) {
    const size_t half = writer.writer.get_capacity() / 2;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(room_wait_us);
    writer.condition.notify_all();
    const bool room =
        writer.condition.wait_until(lock, deadline, [&] { return !running || writer.writer.get_used() <= half; });
    return room && running;
}

bool Logger::gap_text_allowed(int64_t now) {
    if (_gap_told && now - _last_gap_text < GAP_TELL_PERIOD_US) {
        return false;
    }
    _gap_told = true;
    _last_gap_text = now;
    return true;
}

void Logger::tell_gaps(const LogWriter::Losses& losses) {
    const bool held_off = losses.messages > 0 && losses.longest_us > GAP_US && losses.topic != nullptr;
    const bool late = losses.late_start_us > GAP_US;
    if (!held_off && !late && losses.skipped == 0 && _skipped_untold == 0) {
        return;
    }
    const int64_t now = time_us();
    if (late) {
        const double seconds = static_cast<double>(losses.late_start_us) * 1e-6;
        debug_named_limited(_gap_lines, now, "logger", "WARNING: gap in the log: its first pass %.2f s after its start",
                            seconds);
        if (gap_text_allowed(now)) {
            status_textf(SEVERITY_WARNING, "Flight log gap: started %.2f s late", seconds);
        }
    }
    if (held_off) {
        const double seconds = static_cast<double>(losses.longest_us) * 1e-6;
        debug_named_limited(_gap_lines, now, "logger",
                            "WARNING: gap in the log: %s not recorded for %.2f s (%llu messages)", losses.topic,
                            seconds, static_cast<unsigned long long>(losses.messages));
        if (gap_text_allowed(now)) {
            status_textf(SEVERITY_WARNING, "Flight log gap: %s %.2f s not recorded", losses.topic, seconds);
        }
    }
    // The writer says each skipped record in a line of its own; the ground
    // hears of them here, every record dropped since it last heard of any.
    _skipped_untold += losses.skipped;
    if (_skipped_untold > 0 && gap_text_allowed(now)) {
        tell_skipped();
    }
}

void Logger::tell_skipped() {
    status_textf(SEVERITY_WARNING, "Flight log gap: %llu records dropped, buffer full",
                 static_cast<unsigned long long>(_skipped_untold));
    _skipped_untold = 0;
}

void Logger::run() {
    while (running) {
        if (log_always.get() != 0) {
            if (!_recording && !open_log(LogWriterTask::NO_FLIGHT, time_us())) {
                // Neither a busy loop beside the flight stack nor a line
                // every turn.
                pause(retry_pause_us);
                continue;
            }
        } else {
            // Short messages are refused by the reads; the copy stays.
            msgs::autopilot::system_status status;
            const bool taken = _status_sub.update(status);
            if (taken) {
                _status = status;
            }
            if (_status.armed == 0) {
                if (_recording && !tail_done()) {
                    pass();
                    sleep_until_us(*this, time_us() + _period);
                    continue;
                }
                close_log();
                sleep_until_us(*this, time_us() + _period);
                continue;
            }
            if (_tailing) {
                cut_tail();
            }
            // From the arming on: the status that armed is stamped with its
            // time, whenever this thread came to read it, and a log that
            // opens only on a later turn starts there too.
            if (!_recording) {
                if (taken) {
                    _open_from = _status_sub.get_timestamp();
                }
                if (!open_log(_status.flight_id, _open_from != 0 ? _open_from : time_us())) {
                    pause(retry_pause_us);
                    continue;
                }
            }
            _open_from = 0;
        }
        pass();
        // On the task clock where the program has one (the simulated
        // world's, in the simulator): the world waits for each pass, so a
        // logger thread the machine held off loses no sample of the flight.
        sleep_until_us(*this, time_us() + _period);
    }
    leave_task_clock(*this);
    _stop_kept_log = close_log();
}

}  // namespace orvanta::log
