#pragma once

// A directory on a disk that holds only a few bytes, for a program under
// test: a tmpfs of that size mounted for the program alone (in a user and
// mount namespace of its own) where this machine lets a test mount one, else
// a limit on the size of every file the program writes (prlimit --fsize).
// Either way the program's writes there fail once the room is used, with
// ENOSPC or with EFBIG.

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

namespace orvanta::test {

class SmallDisk {
public:
    // `dir`: an absolute path that exists; `bytes`: the room.
    SmallDisk(std::string dir, size_t bytes);

    // Whether the directory is a filesystem of its own, or only the files'
    // sizes are limited.
    bool mounted() const { return _mounted; }
    // The words before a command that run it with the directory on the
    // small disk (a program whose working directory it is works there);
    // its pid stays the program's.
    std::vector<std::string> wrapper() const;
    // Where the test reads `path` (absolute, inside the directory) while the
    // program `pid` runs: a mounted disk is the program's alone and goes
    // with it.
    std::string seen_by(pid_t pid, const std::string& path) const;

private:
    std::string _dir;
    size_t _bytes;
    bool _mounted;
};

}  // namespace orvanta::test
