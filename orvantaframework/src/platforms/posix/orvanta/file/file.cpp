#include "orvanta/file/file.h"

#include <atomic>
#include <cassert>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "orvanta/console/console.h"

namespace orvanta {

File::~File() { close(); }

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        close();
        _fd = other.release();
    }
    return *this;
}

int File::open_read(const char* path) {
    close();
    _fd = ::open(path, O_RDONLY | O_CLOEXEC);
    return _fd;
}

File::OpenResult File::open_regular(const char* path, std::string* why) {
    close();
    const auto refuse = [why](OpenResult result, const char* reason) {
        if (why != nullptr) {
            *why = reason;
        }
        return result;
    };
    _fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (_fd < 0) {
        return refuse(OpenResult::failed, strerror(errno));
    }
    struct stat st {};
    if (::fstat(_fd, &st) != 0) {
        const int error = errno;
        close();
        return refuse(OpenResult::failed, strerror(error));
    }
    if (!S_ISREG(st.st_mode)) {
        close();
        return refuse(OpenResult::not_regular, S_ISDIR(st.st_mode) ? strerror(EISDIR) : "not a regular file");
    }
    // Reads of a regular file never wait anyway; the flag goes so that the
    // descriptor reads as open_read's does.
    fcntl(_fd, F_SETFL, fcntl(_fd, F_GETFL) & ~O_NONBLOCK);
    return OpenResult::opened;
}

int File::open_write(const char* path, int flags, mode_t mode) {
    close();
    _fd = ::open(path, O_WRONLY | O_CLOEXEC | flags, mode);
    return _fd;
}

ssize_t File::read_full(void* data, size_t len) {
    auto* out = static_cast<uint8_t*>(data);
    size_t done = 0;
    while (done < len) {
        const ssize_t n = ::read(_fd, out + done, len - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return -1;
        }
        if (n == 0) {
            break;
        }
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

size_t pread_full(int fd, void* data, size_t len, uint64_t offset) {
    auto* out = static_cast<uint8_t*>(data);
    size_t got = 0;
    while (got < len) {
        const ssize_t n = ::pread(fd, out + got, len - got, static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        got += static_cast<size_t>(n);
    }
    return got;
}

ssize_t File::write(const void* data, size_t len) {
    const auto* in = static_cast<const uint8_t*>(data);
    size_t done = 0;
    while (done < len) {
        const ssize_t n = ::write(_fd, in + done, len - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return done == 0 ? -1 : static_cast<ssize_t>(done);
        }
        if (n == 0) {
            // A regular file that accepts nothing is full; say so rather
            // than loop.
            errno = ENOSPC;
            return static_cast<ssize_t>(done);
        }
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

bool File::sync() { return ::fsync(_fd) == 0; }

int File::close() {
    if (_fd < 0) {
        return 0;
    }
    const int fd = release();
    // On Linux the descriptor is released even when close reports an error,
    // so it is never closed twice; the error itself may mean lost data.
    return ::close(fd) == 0 ? 0 : -1;
}

int File::release() {
    const int fd = _fd;
    _fd = -1;
    return fd;
}

namespace filesystem {

bool file_exists(const char* path) { return access(path, F_OK) == 0; }

bool is_dir(const char* path) {
    struct stat st {};
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool delete_file(const char* path) { return remove(path) == 0; }

bool create_directory(const char* path) { return mkdir(path, 0777) == 0; }

size_t joinn(char* dst, size_t size, const char* p1, const char* p2) {
    assert(dst != nullptr && p1 != nullptr && p2 != nullptr);
    const size_t len1 = strlen(p1);
    const size_t len2 = strlen(p2);
    if (size <= 1 || size < len1 + len2 + 2) {
        return 0;
    }
    int written;
    if (len1 > 0 && p1[len1 - 1] != '/' && p1[len1 - 1] != ':') {
        written = len2 == 0 ? snprintf(dst, size, "%s", p1) : snprintf(dst, size, "%s/%s", p1, p2);
    } else {
        written = snprintf(dst, size, "%s%s", p1, p2);
    }
    return written > 0 ? static_cast<size_t>(written) : 0;
}

FilesystemIterator::FilesystemIterator(const char* dir_path) : path(dir_path), dir(nullptr) {
    assert(dir_path != nullptr);
    dir = opendir(dir_path);
}

FilesystemIterator::~FilesystemIterator() {
    if (dir != nullptr) {
        closedir(dir);
    }
}

bool FilesystemIterator::next(FileInfo& info) {
    if (dir == nullptr) {
        return false;
    }
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        const int len = snprintf(info.path, sizeof(info.path), "%s/%s", path, entry->d_name);
        if (len < 0) {
            return false;
        }
        if (static_cast<size_t>(len) >= sizeof(info.path)) {
            debug_named("filesystem", "ERROR: path too long, skipping %s/%s", path, entry->d_name);
            continue;
        }
        struct stat st {};
        const bool stat_ok = fstatat(dirfd(dir), entry->d_name, &st, 0) == 0;
        info.is_dir = stat_ok && S_ISDIR(st.st_mode);
        info.size = stat_ok && !info.is_dir ? static_cast<uint64_t>(st.st_size) : 0;
        return true;
    }
    return false;
}

namespace {

// The directory that holds `path` into `dir`: "." for a bare name; false
// when it does not fit.
bool parent_directory(const char* path, char (&dir)[PATH_MAX]) {
    const char* slash = strrchr(path, '/');
    if (slash == nullptr) {
        strcpy(dir, ".");
    } else if (slash == path) {
        strcpy(dir, "/");
    } else {
        const size_t len = static_cast<size_t>(slash - path);
        if (len >= sizeof(dir)) {
            return false;
        }
        memcpy(dir, path, len);
        dir[len] = '\0';
    }
    return true;
}

// Syncs the directory that holds `path`, so that a rename in it survives a
// power loss. The new content is already in place whatever this returns, so
// callers do not fail on it.
void sync_parent_directory(const char* path) {
    char dir[PATH_MAX];
    if (!parent_directory(path, dir)) {
        return;
    }
    const int fd = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        ::close(fd);
    }
}

// Temporary names differ between the files of one process by the counter and
// between processes by the process id.
std::atomic<unsigned> temporary_counter{0};

// ".<stem>.<pid>.<n>.tmp" with the widest process id and counter: the stem
// gets what is left of the system's limit for a name.
constexpr size_t kTemporaryRest = 1 + 1 + 10 + 1 + 10 + 4;
constexpr size_t kMaxStem = NAME_MAX - kTemporaryRest;
// A long name's stem: its start, "~", eight hex digits of its hash, its end.
constexpr size_t kStemTail = 16;
constexpr size_t kStemHead = kMaxStem - 1 - 8 - kStemTail;

// The standard descriptors held in place of closed ones, as bits.
std::atomic<unsigned> held_descriptors{0};

// True when `path` reaches a held placeholder: writing there would write
// to nothing, where the closed descriptor refused.
bool reaches_held_descriptor(const char* path) {
    const unsigned held = held_descriptors.load(std::memory_order_relaxed);
    for (int fd = 0; fd <= 2; ++fd) {
        if ((held & (1u << fd)) != 0 && same_file(path, fd)) {
            return true;
        }
    }
    return false;
}

// Copies `text` into `out`; false (ENAMETOOLONG) when it does not fit.
bool copy_path(const char* text, size_t len, char (&out)[PATH_MAX]) {
    if (len >= sizeof(out)) {
        errno = ENAMETOOLONG;
        return false;
    }
    memcpy(out, text, len);
    out[len] = '\0';
    return true;
}

// The file that a write to `path` reaches, into `final`. Its links are
// followed by their text, each read relative to the directory of the link
// that holds it, so that a link to a file that does not exist yet leads to
// where that file is to be made. `in_place` is set for a file that exists
// and is neither a regular file nor a directory (which no file replaces:
// the rename says so); `final` is then `path` itself, since some links only
// the system can follow (/dev/stdout leads to "pipe:[...]"). The same when
// the text of the links leads somewhere else than the system's own walk.
// False with errno set when the links loop or cannot be read.
bool resolve_output(const char* path, char (&final)[PATH_MAX], bool& in_place) {
    in_place = false;
    struct stat reached {};
    const bool exists = ::stat(path, &reached) == 0;
    if (exists && !S_ISREG(reached.st_mode) && !S_ISDIR(reached.st_mode)) {
        in_place = true;
        return copy_path(path, strlen(path), final);
    }
    char current[PATH_MAX];
    if (!copy_path(path, strlen(path), current)) {
        return false;
    }
    // As many links as the system follows in one path.
    for (int hops = 0;; ++hops) {
        struct stat st {};
        if (::lstat(current, &st) != 0) {
            if (errno != ENOENT) {
                return false;
            }
            break;  // a new file, or the end of a link to one
        }
        if (!S_ISLNK(st.st_mode)) {
            if (exists && (st.st_dev != reached.st_dev || st.st_ino != reached.st_ino)) {
                in_place = true;
                return copy_path(path, strlen(path), final);
            }
            break;
        }
        if (hops == 40) {
            errno = ELOOP;
            return false;
        }
        char text[PATH_MAX];
        const ssize_t len = ::readlink(current, text, sizeof(text));
        if (len < 0) {
            return false;
        }
        if (static_cast<size_t>(len) >= sizeof(text)) {
            errno = ENAMETOOLONG;
            return false;
        }
        const char* slash = strrchr(current, '/');
        const size_t dir_len = text[0] == '/' || slash == nullptr ? 0 : static_cast<size_t>(slash - current + 1);
        if (dir_len + static_cast<size_t>(len) >= sizeof(current)) {
            errno = ENAMETOOLONG;
            return false;
        }
        memcpy(current + dir_len, text, static_cast<size_t>(len));
        current[dir_len + static_cast<size_t>(len)] = '\0';
    }
    return copy_path(current, strlen(current), final);
}

bool same_identity(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

bool read_regular_file(const char* path, std::string& out, std::string* why) {
    File file;
    if (file.open_regular(path, why) != File::OpenResult::opened) {
        return false;
    }
    out.clear();
    char chunk[4096];
    for (;;) {
        const ssize_t n = file.read_full(chunk, sizeof(chunk));
        if (n < 0) {
            if (why != nullptr) {
                *why = strerror(errno);
            }
            return false;
        }
        out.append(chunk, static_cast<size_t>(n));
        if (static_cast<size_t>(n) < sizeof(chunk)) {
            return true;
        }
    }
}

bool same_file(const char* a, const char* b) {
    struct stat sa {};
    struct stat sb {};
    return ::stat(a, &sa) == 0 && ::stat(b, &sb) == 0 && same_identity(sa, sb);
}

bool same_file(const char* path, int fd) {
    struct stat sa {};
    struct stat sb {};
    return ::stat(path, &sa) == 0 && ::fstat(fd, &sb) == 0 && same_identity(sa, sb);
}

const char* temporary_directory() {
    const char* dir = getenv("TMPDIR");
    return dir != nullptr && dir[0] != '\0' ? dir : P_tmpdir;
}

std::string temporary_stem(const char* name) {
    const size_t len = strlen(name);
    if (len <= kMaxStem) {
        return name;
    }
    // FNV-1a: the same for every process, so that a later run finds what a
    // killed one left.
    uint32_t hash = 2166136261u;
    for (size_t i = 0; i < len; ++i) {
        hash = (hash ^ static_cast<uint8_t>(name[i])) * 16777619u;
    }
    char digits[9];
    snprintf(digits, sizeof(digits), "%08x", hash);
    return std::string(name, kStemHead) + "~" + digits + std::string(name + len - kStemTail, kStemTail);
}

bool delete_file_behind_links(const char* path) {
    char target[PATH_MAX];
    bool in_place = false;
    if (!resolve_output(path, target, in_place)) {
        return false;
    }
    return ::unlink(target) == 0;
}

unsigned hold_standard_descriptors() {
    unsigned closed = 0;
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) {
            continue;
        }
        // A directory: a write to it fails as one to the closed descriptor
        // did, and it is no file anyone could mean to write.
        const int held = ::open("/", O_RDONLY | O_DIRECTORY);
        if (held < 0) {
            continue;
        }
        if (held != fd) {
            dup2(held, fd);
            ::close(held);
        }
        closed |= 1u << fd;
    }
    held_descriptors.fetch_or(closed, std::memory_order_relaxed);
    return closed;
}

ReplacementFile::~ReplacementFile() { discard(); }

bool ReplacementFile::open(const char* target, mode_t mode) {
    discard();
    _target[0] = '\0';
    _in_place = false;
    _committed = false;
    _failed_step = "";
    if (reaches_held_descriptor(target)) {
        errno = EBADF;
        return false;
    }
    if (!resolve_output(target, _target, _in_place)) {
        _target[0] = '\0';
        return false;
    }
    if (_in_place) {
        // No controlling terminal from an output that is one; truncation
        // applies only to a regular file reached through a link of the
        // system's own.
        return _file.open_write(_target, O_TRUNC | O_NOCTTY, 0) >= 0;
    }
    // ".<stem>.<pid>.<n>.tmp" beside the file: hidden, so directory
    // listings leave it out.
    const char* slash = strrchr(_target, '/');
    const int dir_len = slash == nullptr ? 0 : static_cast<int>(slash - _target + 1);
    const std::string stem = temporary_stem(_target + dir_len);
    int error = 0;
    const auto create = [&]() -> const char* {
        // A few attempts cover leftovers of an earlier process with this id.
        for (int attempt = 0; attempt < 16; ++attempt) {
            const unsigned n = temporary_counter.fetch_add(1, std::memory_order_relaxed);
            const int len = snprintf(_temporary, sizeof(_temporary), "%.*s.%s.%ld.%u.tmp", dir_len, _target,
                                     stem.c_str(), static_cast<long>(getpid()), n);
            if (len < 0 || static_cast<size_t>(len) >= sizeof(_temporary)) {
                error = ENAMETOOLONG;
                break;
            }
            // Open for reading too: a writer may read back what it wrote.
            _file = File(::open(_temporary, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode));
            if (_file.is_open()) {
                return _temporary;
            }
            error = errno;
            if (error != EEXIST) {
                break;
            }
        }
        _temporary[0] = '\0';
        return nullptr;
    };
    if (!_stop.make(create)) {
        _temporary[0] = '\0';
        return false;
    }
    if (!_file.is_open()) {
        errno = error;
        return false;
    }
    if (!keep_access(mode)) {
        error = errno;
        discard();
        errno = error;
        return false;
    }
    return true;
}

bool ReplacementFile::keep_access(mode_t mode) {
    struct stat old {};
    if (::stat(_target, &old) != 0 || !S_ISREG(old.st_mode)) {
        return true;  // a new file: the mode less the umask
    }
    struct stat made {};
    if (::fstat(_file.fd(), &made) != 0) {
        return false;
    }
    // The owner first: changing it clears bits that the mode then sets.
    // Only a privileged process may give a file away; any may set a group
    // it belongs to.
    bool same_group = made.st_gid == old.st_gid;
    if (made.st_uid != old.st_uid || !same_group) {
        if (::fchown(_file.fd(), old.st_uid, old.st_gid) == 0) {
            same_group = true;
        } else {
            same_group = ::fchown(_file.fd(), static_cast<uid_t>(-1), old.st_gid) == 0;
        }
    }
    // The owner's bits as they were; the group's and others' no wider than
    // the caller allows, and none for a group the file did not have (its
    // members could not read it before). No set-user or set-group bit: the
    // content is new.
    mode_t kept = (old.st_mode & S_IRWXU) | (old.st_mode & mode & (S_IRWXG | S_IRWXO));
    if (!same_group) {
        kept &= ~static_cast<mode_t>(S_IRWXG);
    }
    return ::fchmod(_file.fd(), kept) == 0;
}

bool ReplacementFile::commit() { return finish(false); }

bool ReplacementFile::commit_keeping_open() { return finish(true); }

bool ReplacementFile::finish(bool keep_open) {
    if (!_file.is_open() || _committed) {
        _failed_step = "writing";
        errno = EBADF;
        return false;
    }
    auto fail = [this](const char* step) {
        _failed_step = step;
        const int error = errno;
        discard();
        errno = error;
        return false;
    };
    if (_in_place) {
        // A pipe or a terminal has nothing to sync; what was written is
        // already where it goes.
        if (!keep_open && _file.close() != 0) {
            return fail("closing");
        }
        _committed = true;
        return true;
    }
    if (!_file.sync()) {
        return fail("syncing");
    }
    if (!keep_open && _file.close() != 0) {
        return fail("closing");
    }
    if (rename(_temporary, _target) != 0) {
        return fail("replacing");
    }
    _temporary[0] = '\0';
    _stop.release();
    _committed = true;
    sync_parent_directory(_target);
    return true;
}

int ReplacementFile::release() { return _committed ? _file.release() : -1; }

void ReplacementFile::discard() {
    _file.close();
    if (_temporary[0] != '\0') {
        unlink(_temporary);
        _temporary[0] = '\0';
    }
    _stop.release();
}

namespace {

// Reads "<digits>" ending at `end` (exclusive), backwards from it: the start
// of the digits, or null when there are none or they do not fit a long.
const char* digits_before(const char* begin, const char* end, long& value) {
    const char* p = end;
    while (p > begin && p[-1] >= '0' && p[-1] <= '9') {
        --p;
    }
    if (p == end || end - p > 18) {
        return nullptr;
    }
    value = strtol(std::string(p, end).c_str(), nullptr, 10);
    return p;
}

// The name part and the process id of a ReplacementFile temporary's file
// name, ".<name>.<pid>.<n>.tmp"; false for any other name.
bool parse_temporary_name(const char* file_name, std::string& name, long& pid) {
    const size_t len = strlen(file_name);
    constexpr char SUFFIX[] = ".tmp";
    if (len < 1 + sizeof(SUFFIX) || file_name[0] != '.' || strcmp(file_name + len - 4, SUFFIX) != 0) {
        return false;
    }
    const char* begin = file_name + 1;
    long counter = 0;
    const char* n = digits_before(begin, file_name + len - 4, counter);
    if (n == nullptr || n - 1 <= begin || n[-1] != '.') {
        return false;
    }
    const char* p = digits_before(begin, n - 1, pid);
    if (p == nullptr || p - 1 <= begin || p[-1] != '.') {
        return false;
    }
    name.assign(begin, p - 1);
    return true;
}

bool process_runs(long pid) { return pid > 0 && (kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM); }

// `prefix` goes before a file's name in the path reported: the directory as
// the caller named it.
size_t remove_matching(const char* dir, const std::string& prefix, const char* pattern, bool exact,
                       const StaleReport& report) {
    DIR* d = opendir(dir);
    if (d == nullptr) {
        return 0;
    }
    size_t removed = 0;
    const long own = static_cast<long>(getpid());
    const std::string stem = exact ? temporary_stem(pattern) : std::string();
    while (const dirent* entry = readdir(d)) {
        std::string name;
        long pid = 0;
        if (!parse_temporary_name(entry->d_name, name, pid)) {
            continue;
        }
        const bool matches = exact ? name == stem : fnmatch(pattern, name.c_str(), 0) == 0;
        if (!matches || (pid != own && process_runs(pid))) {
            continue;
        }
        // Only regular files: a directory or a link of that name is not ours.
        struct stat st {};
        if (fstatat(dirfd(d), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
            continue;
        }
        const int error = unlinkat(dirfd(d), entry->d_name, 0) == 0 ? 0 : errno;
        removed += error == 0;
        if (report) {
            report((prefix + entry->d_name).c_str(), error);
        }
    }
    closedir(d);
    return removed;
}

}  // namespace

size_t remove_stale_temporaries(const char* dir, const char* name_pattern, const StaleReport& report) {
    return remove_matching(dir, std::string(dir) + "/", name_pattern, false, report);
}

size_t remove_stale_temporaries(const char* output, const StaleReport& report) {
    char resolved[PATH_MAX];
    bool in_place = false;
    if (!resolve_output(output, resolved, in_place) || in_place) {
        return 0;
    }
    const char* target = resolved;
    const char* slash = strrchr(target, '/');
    if (slash == nullptr) {
        return remove_matching(".", "", target, true, report);
    }
    const std::string dir = slash == target ? "/" : std::string(target, slash);
    return remove_matching(dir.c_str(), std::string(target, slash + 1), slash + 1, true, report);
}

}  // namespace filesystem
}  // namespace orvanta
