#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "orvanta/file/file.h"

namespace orvanta::log {

// Where the flight logger writes each file, and the limit on how many logs
// are kept. It only names paths, scans, creates and deletes directories and
// files; it owns no file.
//
//   <root>/<flight>/YYYYMMDD_HHMMSS.ulg   a flight log, by its start in UTC
//   <root>/<flight>/log_<n>.ulg           one without UTC or whose dated name exists
//   <root>/logs/log_<n>.ulg               a log outside a flight
//
// An empty root means no storage.
//
// Which flight's logs go first is decided by what the program itself knows
// of when each was flown, not by the files' times (a clock set back, logs
// restored or copied from another machine date them anyhow): the flights it
// flew, in the order it last flew them, are kept in FLOWN_FILE in the root
// across its runs.
class LoggerStorage {
public:
    static constexpr size_t PATH_SIZE = 64;
    // Flight directories and no-flight logs together stay below this.
    static constexpr size_t MAX_LOGS = 32;
    // The flights flown, by number, one a line, the one flown last at the
    // end; at most MAX_FLOWN, those whose directories are gone left out.
    static constexpr const char* FLOWN_FILE = "flown.txt";
    static constexpr size_t MAX_FLOWN = 2 * MAX_LOGS;

    using NumberOf = std::optional<unsigned> (*)(const char* path);

    // Both paths empty when either does not fit.
    explicit LoggerStorage(const char* root);

    // Sets the root and its no-flight directory as the program does:
    // joinn(root, "") and joinn(root, "logs"); false (both emptied) when
    // either does not fit.
    bool set_root(const char* root);

    bool get_flight_log(unsigned flight, int64_t utc_time, FileInfo& out);
    bool get_noflight_log(FileInfo& out);
    // Deletes the oldest logs until fewer than MAX_LOGS remain: no-flight
    // logs first (the smallest numbers), then the flight directories the
    // program did not fly (their logs restored or copied in, or flown before
    // it kept its record: by the last write to their logs, the smallest
    // number first among equals), then the flights it flew, flown longest
    // ago first. `keep`, the flight about to be flown, becomes the one flown
    // last in the record first. Never deleted: its directory, and that of
    // the flight flown before it. Flight numbers need not follow the order
    // the flights were flown in (a ground that restarts its numbering, a
    // second ground). Stops at a deletion that fails.
    void clean_space(std::optional<unsigned> keep = std::nullopt);
    size_t get_flight_logs_count() const;
    size_t get_noflight_logs_count() const;

    static bool delete_oldest_log(const char* dir, NumberOf number);
    // Deletes the flight directory flown longest ago (see clean_space),
    // other than `keep`'s and the one flown before it; false when there is
    // none or its deletion failed.
    bool delete_oldest_flight(std::optional<unsigned> keep);
    static std::optional<unsigned> get_last_log(const char* dir, NumberOf number);
    // A file, or a directory's files and then the directory.
    static bool delete_log(const char* path, const char* reason);
    // The last path component read whole as a decimal number.
    static std::optional<unsigned> extract_flight_number(const char* path);
    // n of a last component "log_<n>.ulg".
    static std::optional<unsigned> extract_undated_log_number(const char* path);

    char root_path[PATH_SIZE] = {};
    char noflight_path[PATH_SIZE] = {};

private:
    // Reads the record once; a line that is not a flight number is said and
    // left out.
    void load_flown();
    // `flight` flown now: last in the record, which is written back.
    void note_flown(unsigned flight);
    void save_flown();
    // Where `flight` stands in the record, or the count when it is not in it.
    size_t flown_place(unsigned flight) const;
    // The next numbered log of `dir` into out.path.
    static bool next_numbered_log(const char* dir, FileInfo& out);
    static size_t count(const char* dir, NumberOf number);

    // The record, read from FLOWN_FILE at the first need (again after the
    // root changes).
    unsigned _flown[MAX_FLOWN] = {};
    size_t _flown_count = 0;
    bool _flown_loaded = false;
    // The record could not be written: said once.
    bool _flown_unsaved_said = false;
};

}  // namespace orvanta::log
