/*
 * Keeps printed text in an anonymous in-memory file and reads it back with pread at offsets of its
 * own, so a look at the text leaves the place where the next window writes.
 */
#include "support/capture_stdout.h"

#include <sys/mman.h>

namespace orvanta::test {

ConsoleCapture::ConsoleCapture() : _fd(memfd_create("console", 0)) {}

ConsoleCapture::~ConsoleCapture() { close(_fd); }

std::string ConsoleCapture::text() const {
    std::string all;
    char buffer[4096];
    for (off_t at = 0;;) {
        const ssize_t n = pread(_fd, buffer, sizeof(buffer), at);
        if (n <= 0) {
            break;
        }
        all.append(buffer, static_cast<size_t>(n));
        at += n;
    }
    return all;
}

size_t ConsoleCapture::count(const std::string& needle) const {
    const std::string all = text();
    size_t n = 0;
    // Going on one character later counts overlapping matches too: "aa" stands twice in "aaa".
    for (size_t at = all.find(needle); at != std::string::npos; at = all.find(needle, at + 1)) {
        ++n;
    }
    return n;
}

}  // namespace orvanta::test
