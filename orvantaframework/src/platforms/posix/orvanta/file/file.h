#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include <dirent.h>
#include <limits.h>
#include <sys/types.h>

#include "orvanta/file/stop_cleanup.h"

namespace orvanta {

// Owns one open file descriptor (-1 when closed) and closes it when it goes.
// Callers that must know whether the close succeeded call close() themselves.
class File {
public:
    File() = default;
    explicit File(int fd) : _fd(fd) {}
    ~File();
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    File(File&& other) noexcept : _fd(other.release()) {}
    File& operator=(File&& other) noexcept;

    // Opens `path` read-only; returns the descriptor, or -1 with errno set.
    int open_read(const char* path);

    // What open_regular found: the file open, an open that failed, or a
    // path that leads to something other than a regular file (left closed).
    enum class OpenResult { opened, failed, not_regular };
    // Opens `path` read-only only when its links lead to a regular file, and
    // without the wait that opening a FIFO with no writer makes: an input
    // read whole as a file (a package, a configuration, a key) is refused
    // with a reason, never waited for. `why` (when given) gets the system's
    // reason for a failed open, "Is a directory" for a directory, and "not a
    // regular file" for a FIFO, a device or a socket.
    OpenResult open_regular(const char* path, std::string* why = nullptr);
    // Opens `path` write-only with `flags` added (O_CREAT, O_TRUNC, O_EXCL...)
    // and the mode new files get before the umask; returns the descriptor, or
    // -1 with errno set.
    int open_write(const char* path, int flags, mode_t mode);

    // Reads until `len` bytes came or the file ended, so that a short count
    // means the end of the file. Returns the count, or -1 on a read error.
    ssize_t read_full(void* data, size_t len);

    // Writes all `len` bytes, going on after partial writes. Returns `len` on
    // success, -1 when nothing could be written, and the count written so far
    // when a later write fails (errno tells why).
    ssize_t write(const void* data, size_t len);

    // Flushes the file's data and size to the storage device.
    bool sync();

    // Closes the descriptor; 0, or -1 when the close reported an error (the
    // descriptor is gone either way). Closing a closed file gives 0.
    int close();

    // Gives up ownership of the descriptor without closing it.
    int release();

    int fd() const { return _fd; }
    bool is_open() const { return _fd >= 0; }

private:
    int _fd = -1;
};

// Reads up to `len` bytes of `fd` at `offset`, going on after short reads:
// fewer only at the end of the file or on an error. For readers that walk a
// file they do not own by offset (its records found where they start).
size_t pread_full(int fd, void* data, size_t len, uint64_t offset);

// One directory entry as FilesystemIterator hands it out.
struct FileInfo {
    char path[64];
    uint64_t size;
    bool is_dir;
};

namespace filesystem {

// Simple queries and changes; each returns false on failure without a
// message, leaving errno as the system call set it.
bool file_exists(const char* path);
bool is_dir(const char* path);
// Removes a file or an empty directory.
bool delete_file(const char* path);
// Creates a directory with mode 0777 before the umask.
bool create_directory(const char* path);

// Joins two path parts into `dst` of `size` bytes: "p1/p2", or "p1p2" when
// p1 is empty or ends in '/' or ':', or p1 alone when p2 is empty. Returns the
// length written, or 0 (with `dst` untouched) when the size is 1 or less or
// below strlen(p1) + strlen(p2) + 2.
size_t joinn(char* dst, size_t size, const char* p1, const char* p2);

// The entries of one directory, hidden ones (a name beginning with '.') left
// out, in the order the system returns them. The path is not copied and must
// outlive the iterator.
class FilesystemIterator {
public:
    explicit FilesystemIterator(const char* path);
    ~FilesystemIterator();
    FilesystemIterator(const FilesystemIterator&) = delete;
    FilesystemIterator& operator=(const FilesystemIterator&) = delete;

    // The next entry: its path is the directory, '/' and the name; a
    // directory has `is_dir` set and size 0, anything else its size (0 when
    // stat fails). An entry whose path does not fit FileInfo::path is skipped
    // with a console line: a cut path could name another file. False at the
    // end, or when the directory did not open.
    bool next(FileInfo& info);

    const char* path;
    DIR* dir;
};

// The whole content of the regular file at `path`, opened as
// File::open_regular opens it: true with the content in `out`, else false
// with the reason in `why` (when given).
bool read_regular_file(const char* path, std::string& out, std::string* why = nullptr);

// True when both paths name one existing file: the same device and inode
// once their links are followed (a hard link, a link, or the path itself).
// An output that is one of its inputs is refused on this before anything is
// written. False when either does not exist.
bool same_file(const char* a, const char* b);
// The same for a path and an open descriptor (standard output, say).
bool same_file(const char* path, int fd);

// A new version of a file, written beside it and put in its place in one
// step, so that a crash or a full disk during the write leaves either the old
// file or the new one whole, never a mix or a truncated file.
//
// The target's links are followed first: the file they lead to is replaced
// and the links stay (a link to a missing file gets that file). The new
// content goes to a hidden temporary file in that file's directory (a rename
// only replaces atomically within one file system), named so that it fits
// the system's limit for a name whatever the target's name. commit() syncs
// it to the device, closes it and renames it over the file; an object
// destroyed without a successful commit removes its temporary file and
// leaves the file as it was. In a program that removes its temporaries on a
// stop (remove_temporaries_on_stop), a stop removes it too.
//
// A file that is replaced keeps who may read and write it: its owner and
// group where the process may set them, and its permission bits, of which
// those of its group and of others only as far as the mode given to open()
// grants them (a private file stays private, and a key file written 0600
// never becomes readable by others). A new file gets that mode less the
// umask.
//
// A target that is not a regular file (a device, a FIFO, a terminal,
// standard output reached through /dev/stdout) cannot be replaced and must
// not be: it is opened and written in place, and commit() only closes it.
// A directory is not written at all: no file takes its place, and the
// commit fails at "replacing".
class ReplacementFile {
public:
    ReplacementFile() = default;
    ~ReplacementFile();
    ReplacementFile(const ReplacementFile&) = delete;
    ReplacementFile& operator=(const ReplacementFile&) = delete;

    // Creates the temporary file with `mode` (before the umask; for a file
    // that exists, its own mode as above), or opens a target that is written
    // in place; false with errno set when it cannot. A target that leads to a
    // standard descriptor that was closed (hold_standard_descriptors) cannot
    // be written: EBADF. `target` is copied.
    bool open(const char* target, mode_t mode);

    // As File::write.
    ssize_t write(const void* data, size_t len) { return _file.write(data, len); }

    // Puts the written content in place of the target. On failure errno tells
    // why and failed_step() names the step ("syncing", "closing",
    // "replacing"); the target is left as it was.
    bool commit();

    // As commit, but the file stays open at the target's name for more
    // writes: for a file that must never be seen empty or cut inside its
    // first part (a log with its header), yet grows after it. The caller
    // takes the descriptor with release().
    bool commit_keeping_open();
    // The descriptor of a file committed and kept open, no longer owned here;
    // -1 when there is none.
    int release();

    // Drops the temporary file, leaving the target as it was (what was
    // written to a target in place stays written).
    void discard();

    const char* failed_step() const { return _failed_step; }
    // The temporary file's descriptor while it is open, else -1: for
    // writers that also write at earlier offsets (a header filled in last)
    // or read back what they wrote (it is open for reading too). In place,
    // the target's own descriptor, open for writing only.
    int fd() const { return _file.fd(); }
    // The temporary file's path while one exists, else empty (always empty
    // in place).
    const char* temporary_path() const { return _temporary; }
    // The file written: the target with its links followed (in place, the
    // target as given). Empty before open().
    const char* target() const { return _target; }
    // The target is not a regular file and is written where it is: a
    // stream with no going back (a FIFO or a terminal cannot seek).
    bool in_place() const { return _in_place; }

private:
    bool finish(bool keep_open);
    // Gives the temporary file the replaced file's owner and mode (see
    // above); nothing for a new file. False, errno set, when the mode cannot
    // be set.
    bool keep_access(mode_t mode);

    char _target[PATH_MAX] = {};
    char _temporary[PATH_MAX] = {};
    File _file;
    StopTemporary _stop;
    bool _in_place = false;
    bool _committed = false;
    const char* _failed_step = "";
};

// Told of each stale temporary file removed: its path, and 0 or the errno of
// a removal that failed.
using StaleReport = std::function<void(const char* path, int error)>;

// Removes the temporary files that ReplacementFile objects left in `dir` when
// their process ended before its commit (a crash, a kill): the hidden regular
// ".<name>.<pid>.<n>.tmp" files whose <name> matches `name_pattern` (a shell
// pattern, as fnmatch reads it) and whose process no longer runs. Files of
// this process's own id count as stale too (an earlier process had the id),
// so a program calls this before it replaces any file there. Returns the
// number removed.
size_t remove_stale_temporaries(const char* dir, const char* name_pattern, const StaleReport& report = nullptr);
// The same for the temporaries of one file, `target` (a path), found where
// ReplacementFile puts them: beside the file its links lead to. None for a
// target written in place.
size_t remove_stale_temporaries(const char* target, const StaleReport& report = nullptr);

// The directory for a program's private temporary files: $TMPDIR when set
// and not empty, else the system's.
const char* temporary_directory();

// The name part that a ReplacementFile temporary of a file named `name`
// carries: the name itself, or, for a name too long to leave room for the
// rest of the temporary's name, its start, a hash of the whole name and its
// end (so that a stale temporary is still told apart and matched by its
// extension).
std::string temporary_stem(const char* name);

// Removes the file that `path`'s links lead to (the path itself when it is no
// link); the links stay, so that the next replacement of the path makes the
// file where it was. False with errno set when it cannot be removed (ENOENT:
// there is none).
bool delete_file_behind_links(const char* path);

// Makes sure that the standard descriptors 0, 1 and 2 are open, for a
// program whose standard output or error may have been closed (">&-"):
// otherwise the next file it opened would get the number, and console lines
// would be written into that file. A closed one is taken by a placeholder
// that refuses every write (EBADF), as the closed descriptor did, and that no
// open of /dev/stdout or /proc/self/fd/N can turn into a file to write
// (ReplacementFile refuses such a path). Returns the descriptors that were
// closed, as bits (1 << fd). Call it first thing, before any file is opened.
unsigned hold_standard_descriptors();

}  // namespace filesystem
}  // namespace orvanta
