#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>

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
// the disk. It also gives a log started in the ring its file (begin_log):
// the storage's clean-up, the directory and the header's sync may take
// seconds on a busy disk, while the logger records from the start. Its
// thread is started with the logger's and runs idle while no log is open:
// made at start-up, it cannot be missing when a log is to start.
class LogWriterTask : public Task<2048> {
public:
    static constexpr long FAILED_WRITE_PAUSE_US = 100000;
    static constexpr int32_t NO_FLIGHT = -1;

    LogWriterTask();
    ~LogWriterTask() override;

    void set_log_buffer(const Slice<uint8_t>& buffer);
    // Opens the file and writes its header; false when the file or its
    // header could not be written (no log is open then).
    bool start_log(const char* path, const int64_t& utc_time, const int64_t& time);
    // Starts a log in the ring, recording from `from` on (the time the log
    // starts at), and has the thread find its file in `storage` (a flight
    // log of `flight` when it is not NO_FLIGHT and can be had, else a
    // no-flight log), tried again every `retry_pause_us` while none can be
    // had. False when the log could not start (its header does not fit the
    // ring).
    bool begin_log(LoggerStorage& storage, int32_t flight, const int64_t& utc_time, const int64_t& time, int64_t from,
                   long retry_pause_us);
    // Waits for a write or a file being made, then writes what is left and
    // closes the file; a log whose file the thread has not made yet gets it
    // first (or is told to have none). The thread stays, idle. False when the file did not
    // take all of it (LogWriter::close), or the log never had its file.
    bool stop_log();
    // Ends the thread (an open log is closed first).
    void stop();
    // Wakes the thread from its wait for data, so that a stop of every task
    // does not wait for data that no longer comes.
    void request_stop() override;
    void run() override;

    // The log started has its file.
    bool has_file() const { return _has_file.load(); }
    // The log started has tried for its file and failed: why (an errno
    // value); 0 once it has one, or before its first attempt ended.
    int file_error() const { return _file_error.load(); }

    // Guards the ring buffer (appends, the used count), the open file and
    // the waits.
    Mutex mutex;
    std::condition_variable_any condition;
    size_t flush_threshold = 0;
    LogWriter writer{"log_writer"};

private:
    // On the thread, without the mutex: a path for the log and its file
    // with the header; the descriptor or -1 with `error` set.
    int make_file(FileInfo& file, int& error);
    // On the thread, with the mutex held: one attempt at the file, the
    // mutex given up meanwhile; says at once when the log has none.
    void try_file(std::unique_lock<Mutex>& lock);

    // The thread writes a chunk, or makes a file, without the mutex; a log
    // is closed only while it does not, and the thread starts neither while
    // a close waits.
    bool _writing = false;
    bool _closing = false;
    // A log started that has no file yet, and what names it.
    bool _wants_file = false;
    LoggerStorage* _storage = nullptr;
    int32_t _flight = NO_FLIGHT;
    int64_t _utc_time = 0;
    long _retry_pause_us = 0;
    std::chrono::steady_clock::time_point _next_attempt;
    bool _told_no_file = false;
    LogLimiter _no_path_lines{LogWriter::ERROR_LINE_PERIOD_US};
    std::atomic<bool> _has_file{false};
    std::atomic<int> _file_error{0};
};

// The task "logger": opens a log file when the vehicle arms (one file per
// arming) or, with LOG_ALWAYS, for as long as it runs, and while a log is
// open runs one pass of the writer every period. It looks at the vehicle's
// status every period as well, and sleeps on the task clock, so that in the
// simulator, whose world waits for the tasks that sleep on its clock, the
// log holds the same samples however the machine ran the logger's thread.
//
// A log records from the arming's time on, into the writer's ring, whatever
// its file does meanwhile (the writer's thread gives it its file). A flight
// whose log gets no file is told at once: a status text, and has_no_file()
// for the vehicle's error flags. A gap in a log (a logger held off longer
// than a topic keeps its messages, a full buffer) is told as well.
//
// A flight log ends once what records beside the vehicle on the machine's
// clock (a payload's lidar, told by `payload_stopped_since`) has stopped
// and the task clock has reached the machine's time of that stop: every
// record the payload made during the flight then has the log's samples
// around it, however far the simulated world was behind at the disarm.
// Each wait is bounded, and a log that ends short of the payload's stop
// says so. A new arming during the wait ends the log at once, told.
class Logger : public Task<4096> {
public:
    static constexpr int64_t COUNTERS_INTERVAL_US = 500000;
    static constexpr long RETRY_PAUSE_US = 1000000;
    // A topic that lost messages for longer than this between two records
    // is a gap in the log, which is told.
    static constexpr int64_t GAP_US = 200000;
    // Told gaps: the first, then at most one in this period with a count of
    // those not told.
    static constexpr int64_t GAP_TELL_PERIOD_US = 10000000;
    // On the machine's clock, from the disarm: how long the payload has to
    // say that it stopped recording.
    static constexpr int64_t PAYLOAD_STOP_WAIT_US = 5000000;
    // On the machine's clock, from the payload's stop: how long the task
    // clock has to reach it.
    static constexpr int64_t CATCH_UP_WAIT_US = 30000000;
    // The log runs this far past the payload's stop on the task clock, so
    // that its last records have a sample after them.
    static constexpr int64_t STOP_MARGIN_US = 200000;
    // How long a pass waits for room in the ring (wait_for_disk).
    static constexpr int64_t ROOM_WAIT_US = 10000000;
    static constexpr const char* CLOSED_TEXT = "Flight log closed";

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
    bool is_logging() const { return _recording && writer.has_file(); }
    // True from the start of a log (arming, or LOG_ALWAYS) until it is
    // closed, with or without its file.
    bool is_recording() const { return _recording; }
    // A log is recording whose file could not be had: the flight so far has
    // no log.
    bool has_no_file() const { return _recording && !writer.has_file() && writer.file_error() != 0; }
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
    // Whether every payload that records has said, in a state heard after
    // the given time (the machine's clock), that it does not record; none
    // set: no payload records. Called from the logger's thread.
    std::function<bool(int64_t)> payload_stopped_since;
    // The bounds of the waits for the payload; tests shorten them.
    int64_t payload_stop_wait_us = PAYLOAD_STOP_WAIT_US;
    int64_t catch_up_wait_us = CATCH_UP_WAIT_US;
    // Set where the program's time waits for each pass (a simulated world on
    // its task clock): a pass that finds the ring full waits for the writer
    // to empty half of it rather than drop records, so that a disk that
    // stalls (a sync that takes seconds on a busy machine) delays the world
    // and loses no sample. A disk that has not emptied half the ring within
    // `room_wait_us` (on the machine's clock) is waited for no more: records
    // are dropped, and told, until a pass finds room for all it takes.
    // Unset, the flight stack never waits for the disk.
    bool wait_for_disk = false;
    int64_t room_wait_us = ROOM_WAIT_US;

private:
    // Starts a log recording from `from` on; the writer's thread finds its
    // path (a flight log when `flight` is not -1 and one can be had, else a
    // no-flight log) and makes its file.
    bool open_log(int32_t flight, int64_t from);
    // Tells what the last pass found lost.
    void tell_gaps(const LogWriter::Losses& losses);
    // Tells the records dropped since the last such text.
    void tell_skipped();
    // False when the log closed lost something (LogWriter::close).
    bool close_log();
    void pass();
    // Under the writer's mutex: waits for the writer to empty half of the
    // ring; false when it did not within room_wait_us, or the task stops.
    bool wait_for_room(std::unique_lock<Mutex>& lock);
    // After the disarm: whether the log may end now (the payload's stop
    // covered, or a wait's bound passed, told).
    bool tail_done();
    // Ends a flight log's wait for the payload early (a new arming), told.
    void cut_tail();
    // Sleeps `us`, in short pieces so that a stop is not held up.
    void pause(long us);

    Subscription<Topic<msgs::autopilot::system_status, 1, 0>> _status_sub;
    msgs::autopilot::system_status _status{};
    // The time of the status that armed, read while no log was open: kept
    // until a log opens, so that one opened on a later turn (the first
    // open failed) still starts at the arming. 0: none.
    int64_t _open_from = 0;
    std::atomic<bool> _recording{false};
    // The wait after a disarm: when it began and when the payload's stop
    // was heard (0 while not yet), on the machine's clock.
    bool _tailing = false;
    int64_t _disarmed_at = 0;
    // How far the task clock was behind the machine's at the disarm.
    int64_t _lag_at_disarm = 0;
    int64_t _payload_stop_at = 0;
    // Whether a gap text may go out now: each log tells its first gap,
    // then at most one a period.
    bool gap_text_allowed(int64_t now);

    LogLimiter _gap_lines{GAP_TELL_PERIOD_US};
    bool _gap_told = false;
    // A wait for room ran out: no pass waits until one finds room for all.
    bool _room_wait_failed = false;
    int64_t _last_gap_text = 0;
    // Records the ring had no room for that no text has told yet.
    uint64_t _skipped_untold = 0;
    std::atomic<bool> _stop_kept_log{true};
    long _period;
    int64_t _last_counters = 0;
};

}  // namespace orvanta::log
