#include "support/small_disk.h"

#include "support/child_process.h"

namespace orvanta::test {

namespace {

// A tmpfs in a namespace of a test's own: possible for an unprivileged user
// where the kernel allows user namespaces, and for root.
bool can_mount() {
    static const bool possible =
        run_program({"unshare", "--user", "--map-root-user", "--mount", "sh", "-c",
                     "mount -t tmpfs -o size=64k tmpfs /tmp 2>/dev/null"}) == 0;
    return possible;
}

}  // namespace

SmallDisk::SmallDisk(std::string dir, size_t bytes) : _dir(std::move(dir)), _bytes(bytes), _mounted(can_mount()) {}

std::vector<std::string> SmallDisk::wrapper() const {
    if (_mounted) {
        // The working directory is entered again by its path once the disk
        // is mounted, so that a program started in the directory itself
        // works on the small disk, not on the directory beneath it.
        return {"unshare", "--user", "--map-root-user", "--mount", "sh", "-c",
                "mount -t tmpfs -o size=\"$1\" tmpfs \"$2\" && cd \"$(pwd)\" && shift 2 && exec \"$@\"", "sh",
                std::to_string(_bytes), _dir};
    }
    return {"prlimit", "--fsize=" + std::to_string(_bytes), "--"};
}

std::string SmallDisk::seen_by(pid_t pid, const std::string& path) const {
    return _mounted ? "/proc/" + std::to_string(pid) + "/root" + path : path;
}

}  // namespace orvanta::test
