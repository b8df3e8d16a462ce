#pragma once

// A file that a benchmark program reads again and again: written once, when
// first asked for, and removed when the program ends, so that every
// repetition reads the same file. Its path is empty when it could not be
// written; the benchmark then says so and skips.

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

namespace orvanta::bench {

// "<temporary directory>/<name><pid><suffix>": one per benchmark process.
inline std::string scratch_path(const std::string& name, const std::string& suffix = "") {
    return (std::filesystem::temp_directory_path() / (name + std::to_string(getpid()) + suffix)).string();
}

// Writes `path` through a new descriptor that `fill` writes; false when the
// file could not be opened, written or closed.
inline bool write_file(const std::string& path, const std::function<bool(int fd)>& fill) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        return false;
    }
    const bool written = fill(fd);
    return close(fd) == 0 && written;
}

class ScratchFile {
public:
    // `fill` writes the file at the path it is given; false when it could not.
    ScratchFile(std::string path, const std::function<bool(const std::string& path)>& fill) : _path(std::move(path)) {
        if (!fill(_path)) {
            std::filesystem::remove(_path);
            _path.clear();
        }
    }
    ~ScratchFile() {
        if (!_path.empty()) {
            std::filesystem::remove(_path);
        }
    }
    ScratchFile(const ScratchFile&) = delete;
    ScratchFile& operator=(const ScratchFile&) = delete;

    // Empty when the file could not be written.
    const std::string& path() const { return _path; }

private:
    std::string _path;
};

}  // namespace orvanta::bench
