/*
 * Finds paths for new log files under one root and keeps the number of logs below MAX_LOGS.
 * Flights have directories named by their number directly under the root, and logs without a
 * flight are numbered files in "logs". clean_space comes first: it notes the flight in a record
 * file that keeps the order of flying, then deletes old entries until there is room for one more.
 * get_flight_log or get_noflight_log then makes the directory and hands out a path, while the file
 * itself is created by the caller. The two paths and the list in memory are shared by all of
 * these, and an empty root path turns them off.
 */
#include "orvanta/log/logger/logger_storage.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "orvanta/console/console.h"
#include "orvanta/containers/text.h"
#include "orvanta/resources/resources.h"

namespace orvanta::log {

namespace {

constexpr const char* kName = "LoggerStorage";

// A number from strtol as a log's number: neither negative nor strtol's
// overflow value, cut to 32 bits.
std::optional<unsigned> as_log_number(long value) {
    if (value < 0 || value == LONG_MAX) {
        return std::nullopt;
    }
    return static_cast<unsigned>(value);
}

}  // namespace

LoggerStorage::LoggerStorage(const char* root) {
    // An empty root is no storage: "logs" in the working directory is not one.
    if (root[0] == '\0' || snprintf(root_path, sizeof(root_path), "%s", root) >= static_cast<int>(sizeof(root_path)) ||
        filesystem::joinn(noflight_path, sizeof(noflight_path), root, "logs") == 0) {
        // Both paths are emptied together, since clean_space and the two get methods take an empty
        // path to mean that there is no storage. snprintf returns the length it wanted, so a root
        // that would be cut ends here too.
        root_path[0] = '\0';
        noflight_path[0] = '\0';
    }
}

bool LoggerStorage::set_root(const char* root) {
    // The list belongs to the old root's record. Forgetting it makes the next load_flown read the
    // file under the new one.
    _flown_loaded = false;
    _flown_count = 0;
    if (filesystem::joinn(root_path, sizeof(root_path), root, "") == 0 ||
        filesystem::joinn(noflight_path, sizeof(noflight_path), root, "logs") == 0) {
        root_path[0] = '\0';
        noflight_path[0] = '\0';
        return false;
    }
    return true;
}

// The whole last component must be a number: "17" gives 17, while "17a" and "logs" give none, so
// the directory of the no-flight logs is never counted or deleted as a flight.
std::optional<unsigned> LoggerStorage::extract_flight_number(const char* path) {
    const char* name = last_component(path, "/:").data();
    if (*name == '\0') {
        return std::nullopt;
    }
    char* end = nullptr;
    errno = 0;
    const long value = strtol(name, &end, 10);
    if (end == name || *end != '\0') {
        return std::nullopt;
    }
    return as_log_number(value);
}

std::optional<unsigned> LoggerStorage::extract_undated_log_number(const char* path) {
    const char* name = last_component(path, "/:").data();
    if (strncmp(name, "log_", 4) != 0) {
        return std::nullopt;
    }
    const char* digits = name + 4;
    char* end = nullptr;
    const long value = strtol(digits, &end, 10);
    // "log_12.ulg" gives 12. "log_.ulg" has the right ending but no digits, which only the first
    // test catches, as strtol then leaves `end` where it began.
    if (end == digits || strcmp(end, ".ulg") != 0) {
        return std::nullopt;
    }
    return as_log_number(value);
}

size_t LoggerStorage::count(const char* dir, NumberOf number) {
    size_t n = 0;
    filesystem::FilesystemIterator it(dir);
    FileInfo info;
    while (it.next(info)) {
        n += number(info.path).has_value() ? 1 : 0;
    }
    return n;
}

size_t LoggerStorage::get_flight_logs_count() const { return count(root_path, extract_flight_number); }

size_t LoggerStorage::get_noflight_logs_count() const {
    return count(noflight_path, extract_undated_log_number);
}

// The highest number, whatever the files' times; empty when no entry has a name that `number`
// accepts.
std::optional<unsigned> LoggerStorage::get_last_log(const char* dir, NumberOf number) {
    std::optional<unsigned> last;
    filesystem::FilesystemIterator it(dir);
    FileInfo info;
    while (it.next(info)) {
        const std::optional<unsigned> n = number(info.path);
        if (n && (!last || *n > *last)) {
            last = n;
        }
    }
    return last;
}

// The lowest number counts as the oldest, which holds because next_numbered_log hands out numbers
// above the highest one present.
bool LoggerStorage::delete_oldest_log(const char* dir, NumberOf number) {
    std::optional<unsigned> oldest;
    FileInfo oldest_info{};
    {
        // The block ends the walk through the directory before the chosen entry is deleted from
        // it.
        filesystem::FilesystemIterator it(dir);
        FileInfo info;
        while (it.next(info)) {
            const std::optional<unsigned> n = number(info.path);
            if (n && (!oldest || *n < *oldest)) {
                oldest = n;
                oldest_info = info;
            }
        }
    }
    if (!oldest) {
        return false;
    }
    return delete_log(oldest_info.path, "oldest log");
}

// A directory is emptied one level deep and then removed. A file that cannot be deleted is
// reported and the rest still go; the result depends on the directory's own removal. clean_space
// stops on false.
bool LoggerStorage::delete_log(const char* path, const char* reason) {
    if (filesystem::is_dir(path)) {
        debug_named(kName, "WARNING: Deleting dir %s (reason: %s)", path, reason);
        {
            filesystem::FilesystemIterator it(path);
            FileInfo info;
            while (it.next(info)) {
                if (!filesystem::delete_file(info.path)) {
                    debug_named(kName, "ERROR: Could not delete file %s", info.path);
                }
            }
        }
        if (!filesystem::delete_file(path)) {
            debug_named(kName, "ERROR: Could not delete dir %s", path);
            return false;
        }
        return true;
    }
    debug_named(kName, "WARNING: Deleting file %s (reason: %s)", path, reason);
    if (!filesystem::delete_file(path)) {
        debug_named(kName, "ERROR: Could not delete file %s", path);
        return false;
    }
    return true;
}

namespace {

// When an entry was last written: its own modification time and, for a
// directory, its files' (a flight's logs are written until it lands).
struct timespec last_written(const char* path) {
    struct stat st {};
    struct timespec newest {};
    // An entry that cannot be examined keeps the zero time, so it sorts as the oldest of the
    // flights not in the record.
    if (stat(path, &st) != 0) {
        return newest;
    }
    newest = st.st_mtim;
    auto later = [](const struct timespec& a, const struct timespec& b) {
        return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
    };
    // A directory's own time changes when entries are added or removed, not when a file in it
    // grows, so the files are asked as well.
    if (S_ISDIR(st.st_mode)) {
        filesystem::FilesystemIterator it(path);
        FileInfo info;
        while (it.next(info)) {
            struct stat file {};
            if (stat(info.path, &file) == 0 && later(file.st_mtim, newest)) {
                newest = file.st_mtim;
            }
        }
    }
    return newest;
}

// The record's path, or empty when there is no root.
std::string flown_path(const char* root) {
    char path[PATH_MAX];
    if (root[0] == '\0' || filesystem::joinn(path, sizeof(path), root, LoggerStorage::FLOWN_FILE) == 0) {
        return {};
    }
    return path;
}

}  // namespace

void LoggerStorage::load_flown() {
    if (_flown_loaded) {
        return;
    }
    // Set before the read, so that a missing or unreadable record is tried once for each root, not
    // at every call.
    _flown_loaded = true;
    _flown_count = 0;
    const std::string path = flown_path(root_path);
    if (path.empty()) {
        return;
    }
    // What a write of the record cut short left beside it.
    filesystem::remove_stale_temporaries(path.c_str());
    if (!filesystem::file_exists(path.c_str())) {
        return;
    }
    std::string text;
    std::string why;
    if (!filesystem::read_regular_file(path.c_str(), text, &why)) {
        debug_named(kName, "ERROR: cannot read %s: %s: the flights it names count as not flown here", path.c_str(),
                    why.c_str());
        return;
    }
    size_t line_number = 0;
    // A last line without a newline still counts: in "12\n7" the second line runs to the end of
    // the text, and `start` then lies past it. A final newline adds no empty line.
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        const std::string_view line(text.data() + start, end - start);
        start = end + 1;
        ++line_number;
        const Number<unsigned> n = read_number<unsigned>(line);
        if (!n) {
            debug_named(kName, "ERROR: %s: line %zu is not a flight number, left out", path.c_str(), line_number);
            continue;
        }
        // A flight named twice keeps only its later place: 4, 9, 4 becomes 9, 4.
        const size_t place = flown_place(n.value);
        if (place < _flown_count) {
            std::copy(_flown + place + 1, _flown + _flown_count, _flown + place);
            --_flown_count;
        }
        // With the list full, the flight at the front, flown longest ago, makes way for the new
        // one.
        if (_flown_count == MAX_FLOWN) {
            std::copy(_flown + 1, _flown + _flown_count, _flown);
            --_flown_count;
        }
        _flown[_flown_count++] = n.value;
    }
}

// Index in flying order, 0 being the flight flown longest ago. _flown_count means that the flight
// is not in the list, and callers compare with it before using the place.
size_t LoggerStorage::flown_place(unsigned flight) const {
    for (size_t i = 0; i < _flown_count; ++i) {
        if (_flown[i] == flight) {
            return i;
        }
    }
    return _flown_count;
}

// Moves the flight to the end of the order and saves it: with all directories present, 3, 8, 5
// becomes 3, 5, 8 when 8 is noted. The flight itself is added without a look for its directory,
// which get_flight_log may make only later.
void LoggerStorage::note_flown(unsigned flight) {
    load_flown();
    // Flights whose logs are gone are forgotten, so that the record holds
    // what it may still have to order.
    size_t kept = 0;
    for (size_t i = 0; i < _flown_count; ++i) {
        char number[16];
        char dir[PATH_SIZE];
        snprintf(number, sizeof(number), "%u", _flown[i]);
        if (_flown[i] != flight && filesystem::joinn(dir, sizeof(dir), root_path, number) != 0 &&
            filesystem::is_dir(dir)) {
            // The list is packed in place: `kept` never passes `i`, so no entry is overwritten
            // before it was looked at.
            _flown[kept++] = _flown[i];
        }
    }
    _flown_count = kept;
    if (_flown_count == MAX_FLOWN) {
        std::copy(_flown + 1, _flown + _flown_count, _flown);
        --_flown_count;
    }
    _flown[_flown_count++] = flight;
    save_flown();
}

// Writes one number a line, flown longest ago first, the form and order that load_flown reads.
void LoggerStorage::save_flown() {
    const std::string path = flown_path(root_path);
    if (path.empty()) {
        return;
    }
    std::string text;
    for (size_t i = 0; i < _flown_count; ++i) {
        text += std::to_string(_flown[i]) + "\n";
    }
    filesystem::ReplacementFile file;
    // commit is reached only once the whole text was written, so a short write does not count as
    // saved.
    const bool saved = file.open(path.c_str(), 0644) &&
                       file.write(text.data(), text.size()) == static_cast<ssize_t>(text.size()) && file.commit();
    if (saved) {
        // A success lets the next failure be reported again; failures in a row are reported once.
        _flown_unsaved_said = false;
    } else if (!_flown_unsaved_said) {
        // The order holds for as long as the program runs.
        _flown_unsaved_said = true;
        debug_named(kName, "ERROR: the order of the flights flown not kept in %s: %s", path.c_str(), strerror(errno));
    }
}

// Spares `keep` and the flight flown before it. With 3, 5, 8 in the record and 8 to keep, 5 stays
// as well and 3 goes, unless the root also holds a flight that is not in the record, which goes
// before 3.
bool LoggerStorage::delete_oldest_flight(std::optional<unsigned> keep) {
    load_flown();
    // The flight flown before the one about to be flown (or, with none, the
    // one flown last) stays with it.
    std::optional<unsigned> flown_last;
    for (size_t i = _flown_count; i > 0; --i) {
        // An empty `keep` differs from every number, so the last entry of the list is then the one
        // spared.
        if (_flown[i - 1] != keep) {
            flown_last = _flown[i - 1];
            break;
        }
    }
    // A flight the program did not fly goes before every one it flew; among
    // those it flew, the one flown longest ago.
    std::optional<unsigned> oldest;
    size_t oldest_place = 0;
    struct timespec oldest_time {};
    FileInfo oldest_info{};
    {
        filesystem::FilesystemIterator it(root_path);
        FileInfo info;
        while (it.next(info)) {
            const std::optional<unsigned> n = extract_flight_number(info.path);
            if (!n || n == keep || n == flown_last) {
                continue;
            }
            const size_t place = flown_place(*n);
            // Only flights outside the record are ordered by time, so only their files are
            // examined.
            const struct timespec t = place == _flown_count ? last_written(info.path) : timespec{};
            // Not flown here: place -1, ordered by time and number.
            const long long rank = place == _flown_count ? -1 : static_cast<long long>(place);
            const long long oldest_rank = oldest_place == _flown_count ? -1 : static_cast<long long>(oldest_place);
            // Until a first candidate is taken, oldest_rank means nothing, and `!oldest` decides
            // before it is looked at.
            bool older = !oldest || rank < oldest_rank;
            // Two flights in the record never share a place, so a tie arises only between flights
            // outside it. The number as the last resort makes the choice independent of the order
            // in which the directory is read.
            if (oldest && rank == oldest_rank && rank == -1) {
                older = t.tv_sec < oldest_time.tv_sec ||
                        (t.tv_sec == oldest_time.tv_sec &&
                         (t.tv_nsec < oldest_time.tv_nsec || (t.tv_nsec == oldest_time.tv_nsec && *n < *oldest)));
            }
            if (older) {
                oldest = n;
                oldest_place = place;
                oldest_time = t;
                oldest_info = info;
            }
        }
    }
    // Nothing but the spared flights is left. The false ends clean_space, even with the count
    // still at the limit.
    if (!oldest) {
        return false;
    }
    return delete_log(oldest_info.path, "oldest log");
}

void LoggerStorage::clean_space(std::optional<unsigned> keep) {
    if (root_path[0] == '\0') {
        return;
    }
    // Noted even when nothing needs deleting, since a later clean-up relies on this order.
    if (keep) {
        note_flown(*keep);
    }
    for (;;) {
        // Counted afresh on each turn, as every deletion changes the sum. A flight's directory
        // counts as one, however many logs it holds.
        const size_t flights = get_flight_logs_count();
        const size_t noflight = get_noflight_logs_count();
        if (flights + noflight < MAX_LOGS) {
            return;
        }
        // All no-flight logs go before the first flight does, however recent they are.
        const bool deleted = noflight > 0 ? delete_oldest_log(noflight_path, extract_undated_log_number)
                                          : delete_oldest_flight(keep);
        // The same entry would be chosen again for ever.
        if (!deleted) {
            return;
        }
    }
}

bool LoggerStorage::next_numbered_log(const char* dir, FileInfo& out) {
    const std::optional<unsigned> last = get_last_log(dir, extract_undated_log_number);
    // One above the highest, with gaps left open: log_2 and log_5 lead to log_6, and an empty
    // directory starts at log_1. Filling a gap would make a new log look old to delete_oldest_log.
    const unsigned n = last ? *last + 1 : 1;
    char name[32];
    snprintf(name, sizeof(name), "log_%u.ulg", n);
    return filesystem::joinn(out.path, sizeof(out.path), dir, name) != 0;
}

bool LoggerStorage::get_flight_log(unsigned flight, int64_t utc_time, FileInfo& out) {
    // Without a root the flight directory would land in the working
    // directory.
    if (root_path[0] == '\0') {
        return false;
    }
    char number[16];
    snprintf(number, sizeof(number), "%u", flight);
    char dir[PATH_SIZE];
    if (filesystem::joinn(dir, sizeof(dir), root_path, number) == 0) {
        return false;
    }
    // An existing directory is used again, so logs of the same flight number gather in one place.
    if (!filesystem::file_exists(dir) && !filesystem::create_directory(dir)) {
        return false;
    }
    // A time of 0 gives no dated name, and the log gets a number.
    if (utc_time != 0) {
        // A dated name the buffer would cut is not used: the numbered one is
        // tried instead.
        const size_t n = resources::get_resource_name(out.path, sizeof(out.path), "ulg", utc_time, dir);
        if (n < sizeof(out.path) && !filesystem::file_exists(out.path)) {
            return true;
        }
    }
    // Numbers run separately in each flight's directory, and logs with other names in it do not
    // affect them.
    return next_numbered_log(dir, out);
}

bool LoggerStorage::get_noflight_log(FileInfo& out) {
    if (root_path[0] == '\0' || noflight_path[0] == '\0') {
        return false;
    }
    // "logs" is made only when a no-flight log is first asked for.
    if (!filesystem::file_exists(noflight_path) && !filesystem::create_directory(noflight_path)) {
        return false;
    }
    return next_numbered_log(noflight_path, out);
}

}  // namespace orvanta::log
