#pragma once

// Standard input as a pipe that a fuzz target types into, for the targets of
// interactive tools: the tool's input manager reads it as it would a
// terminal that is not one (no line discipline, so keypress mode changes no
// settings).

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

namespace orvanta::fuzz {

// The pipe's write end; standard input is its read end from the first call
// on, which comes before the input manager is made.
inline int typing_end() {
    static const int fd = [] {
        int fds[2];
        if (pipe(fds) != 0 || dup2(fds[0], STDIN_FILENO) < 0) {
            perror("typed input: pipe");
            abort();
        }
        close(fds[0]);
        return fds[1];
    }();
    return fd;
}

// Puts `bytes` (far less than the pipe holds) in front of the input manager.
inline void type(std::span<const uint8_t> bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(typing_end(), bytes.data() + done, bytes.size() - done);
        if (n <= 0) {
            perror("typed input: write");
            abort();
        }
        done += static_cast<size_t>(n);
    }
}

}  // namespace orvanta::fuzz
