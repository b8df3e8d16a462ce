#include "orvanta/log/logger/logger_storage.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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
        root_path[0] = '\0';
        noflight_path[0] = '\0';
    }
}

bool LoggerStorage::set_root(const char* root) {
    if (filesystem::joinn(root_path, sizeof(root_path), root, "") == 0 ||
        filesystem::joinn(noflight_path, sizeof(noflight_path), root, "logs") == 0) {
        root_path[0] = '\0';
        noflight_path[0] = '\0';
        return false;
    }
    return true;
}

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

bool LoggerStorage::delete_oldest_log(const char* dir, NumberOf number) {
    std::optional<unsigned> oldest;
    FileInfo oldest_info{};
    {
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
    if (stat(path, &st) != 0) {
        return newest;
    }
    newest = st.st_mtim;
    auto later = [](const struct timespec& a, const struct timespec& b) {
        return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
    };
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

}  // namespace

bool LoggerStorage::delete_oldest_flight(const char* root, std::optional<unsigned> keep) {
    std::optional<unsigned> oldest;
    struct timespec oldest_time {};
    FileInfo oldest_info{};
    {
        filesystem::FilesystemIterator it(root);
        FileInfo info;
        while (it.next(info)) {
            const std::optional<unsigned> n = extract_flight_number(info.path);
            if (!n || n == keep) {
                continue;
            }
            const struct timespec t = last_written(info.path);
            const bool older = !oldest || t.tv_sec < oldest_time.tv_sec ||
                               (t.tv_sec == oldest_time.tv_sec && (t.tv_nsec < oldest_time.tv_nsec ||
                                                                   (t.tv_nsec == oldest_time.tv_nsec && *n < *oldest)));
            if (older) {
                oldest = n;
                oldest_time = t;
                oldest_info = info;
            }
        }
    }
    if (!oldest) {
        return false;
    }
    return delete_log(oldest_info.path, "oldest log");
}

void LoggerStorage::clean_space(std::optional<unsigned> keep) {
    if (root_path[0] == '\0') {
        return;
    }
    for (;;) {
        const size_t flights = get_flight_logs_count();
        const size_t noflight = get_noflight_logs_count();
        if (flights + noflight < MAX_LOGS) {
            return;
        }
        const bool deleted = noflight > 0 ? delete_oldest_log(noflight_path, extract_undated_log_number)
                                          : delete_oldest_flight(root_path, keep);
        // The same entry would be chosen again for ever.
        if (!deleted) {
            return;
        }
    }
}

bool LoggerStorage::next_numbered_log(const char* dir, FileInfo& out) {
    const std::optional<unsigned> last = get_last_log(dir, extract_undated_log_number);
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
    if (!filesystem::file_exists(dir) && !filesystem::create_directory(dir)) {
        return false;
    }
    if (utc_time != 0) {
        // A dated name the buffer would cut is not used: the numbered one is
        // tried instead.
        const size_t n = resources::get_resource_name(out.path, sizeof(out.path), "ulg", utc_time, dir);
        if (n < sizeof(out.path) && !filesystem::file_exists(out.path)) {
            return true;
        }
    }
    return next_numbered_log(dir, out);
}

bool LoggerStorage::get_noflight_log(FileInfo& out) {
    if (root_path[0] == '\0' || noflight_path[0] == '\0') {
        return false;
    }
    if (!filesystem::file_exists(noflight_path) && !filesystem::create_directory(noflight_path)) {
        return false;
    }
    return next_numbered_log(noflight_path, out);
}

}  // namespace orvanta::log
