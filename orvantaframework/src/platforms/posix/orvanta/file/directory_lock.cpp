/*
 * Keeps a second simulator out of a working directory by holding a flock on the directory's own
 * descriptor. The descriptor is the lock: it is stored once flock succeeds, and closing it in the
 * destructor gives the lock up.
 */
#include "orvanta/file/directory_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "orvanta/console/console.h"

namespace orvanta::filesystem {

DirectoryLock::~DirectoryLock() {
    if (_fd >= 0) {
        close(_fd);
    }
}

bool DirectoryLock::lock(const char* dir) {
    if (_fd >= 0) {
        return true;
    }
    // Not inherited by programs this one starts: the lock ends with it.
    const int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    int result;
    do {
        // LOCK_NB makes a directory held elsewhere fail at once with EWOULDBLOCK instead of
        // waiting; a signal's EINTR just repeats the try.
        result = flock(fd, LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        // close may overwrite errno, which the caller needs to tell a busy directory from other
        // failures.
        const int error = errno;
        close(fd);
        errno = error;
        return false;
    }
    _fd = fd;
    return true;
}

bool lock_working_directory(DirectoryLock& lock) {
    if (lock.lock(".")) {
        return true;
    }
    const int error = errno;
    char dir[PATH_MAX] = ".";
    if (getcwd(dir, sizeof(dir)) == nullptr) {
        // A failed getcwd leaves the buffer's content undefined, so the fallback is written again.
        strcpy(dir, ".");
    }
    if (error == EWOULDBLOCK) {
        debug("ERROR: another simulator runs in %s: one per directory, as they keep params.txt and ornet.txt there",
              static_cast<const char*>(dir));
    } else {
        debug("ERROR: cannot lock the directory %s: %s", static_cast<const char*>(dir), strerror(error));
    }
    return false;
}

}  // namespace orvanta::filesystem
