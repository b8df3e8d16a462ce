#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>

#include "orvanta/console/console.h"
#include "orvanta/containers/slice.h"
#include "orvanta/framework_topics/framework_topics.h"
#include "orvanta/log/logger/log_writer.h"
#include "orvanta/log/logger/logger_storage.h"
#include "orvanta/parameters/parameters.h"
#include "orvanta/tasks/tasks.h"
#include "orvanta/topics/subscription.h"

namespace orvanta::log {

// The task "log_writer": owns the writer and drains its ring buffer to the
// file from its own thread, in chunks larger than an eighth of the buffer
// (or the piece up to the buffer's end), so that the logger never waits for
// the disk. Its thread is started with the logger's and runs idle while no
// log is open: made at start-up, it cannot be missing when a log is to
// start.
class LogWriterTask : public Task<2048> {
public:
    static constexpr long FAILED_WRITE_PAUSE_US = 100000;

    LogWriterTask();
    ~LogWriterTask() override;

    void set_log_buffer(const Slice<uint8_t>& buffer);
    // Opens the file and writes its header; false when the file or its
    // header could not be written (no log is open then).
    bool start_log(const char* path, const int64_t& utc_time, const int64_t& time);
    // Waits for a write in progress, then writes what is left and closes the
    // file. The thread stays, idle. False when the file did not take all of
    // it (LogWriter::close).
    bool stop_log();
    // Ends the thread (an open log is closed first).
    void stop();
    // Wakes the thread from its wait for data, so that a stop of every task
    // does not wait for data that no longer comes.
    void request_stop() override;
    void run() override;

    // Guards the ring buffer (appends, the used count), the open file and
    // the waits.
    Mutex mutex;
    std::condition_variable_any condition;
    size_t flush_threshold = 0;
    LogWriter writer{"log_writer"};

private:
    // The thread writes a chunk without the mutex; a log is closed only
    // while it does not, and the thread starts no write while a close waits.
    bool _writing = false;
    bool _closing = false;
};

// The task "logger": opens a log file when the vehicle arms (one file per
// arming) or, with LOG_ALWAYS, for as long as it runs, and while a log is
// open runs one pass of the writer every period.
class Logger : public Task<4096> {
public:
    static constexpr int64_t COUNTERS_INTERVAL_US = 500000;
    static constexpr int64_t STATUS_WAIT_US = 100000;
    static constexpr long RETRY_PAUSE_US = 1000000;

    Logger(const char* root, long period_us);
    ~Logger() override;

    void set_log_buffer(const Slice<uint8_t>& buffer);
    // Starts the tasks "log_writer" and "logger", in this order; false, and
    // neither left running, when a thread cannot be made.
    bool start_tasks();
    // By hand: a flight log (`flight` not -1) or else a no-flight log.
    void start_log(unsigned flight);
    void stop_log();
    void run() override;

    // True from the moment a log file is open until it is closed.
    bool is_logging() const { return _logging; }
    // True when the logger's thread or its writer's could not be made: no
    // log will be written for as long as the program runs.
    bool cannot_run() const { return start_failed || writer.start_failed; }
    // False when the log that the task's stop closed lost records (the
    // file refused them) or may not be whole; true when it kept everything
    // or no log was open.
    bool stop_kept_log() const { return _stop_kept_log; }

    LoggerStorage storage;
    Parameter<int32_t> log_always{"LOG_ALWAYS", 0};
    LogWriterTask writer;
    // Pause before the next attempt after no log could be started; tests
    // shorten it.
    long retry_pause_us = RETRY_PAUSE_US;

private:
    // Cleans up, finds a path (a flight log when `flight` is not -1 and one
    // can be had, else a no-flight log) and starts the writer on it.
    bool open_log(int32_t flight);
    // False when the log closed lost something (LogWriter::close).
    bool close_log();
    void pass();
    // Sleeps `us`, in short pieces so that a stop is not held up.
    void pause(long us);

    Subscription<Topic<msgs::autopilot::system_status, 1, 0>> _status_sub;
    msgs::autopilot::system_status _status{};
    std::atomic<bool> _logging{false};
    std::atomic<bool> _stop_kept_log{true};
    long _period;
    int64_t _last_counters = 0;
};

}  // namespace orvanta::log
