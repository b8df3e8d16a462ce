#pragma once

namespace orvanta::filesystem {

// An exclusive lock on a directory, held from a successful lock() until the
// object goes or the process ends (a kill included: the system drops it).
// The lock is taken on the directory itself, so nothing is created there.
// Programs that keep their settings in their working directory take it at
// start, so that a second one started there is refused instead of undoing
// the first one's settings.
class DirectoryLock {
public:
    DirectoryLock() = default;
    ~DirectoryLock();
    DirectoryLock(const DirectoryLock&) = delete;
    DirectoryLock& operator=(const DirectoryLock&) = delete;

    // True when the lock is now held here; false with errno set otherwise:
    // EWOULDBLOCK when another holds it, or why the directory did not open.
    bool lock(const char* dir);
    bool held() const { return _fd >= 0; }

private:
    int _fd = -1;
};

// Locks the working directory for a simulator: true, or false after one
// line that names the directory and says that another simulator runs there,
// or why it could not be locked.
bool lock_working_directory(DirectoryLock& lock);

}  // namespace orvanta::filesystem
