/*
 * Writes fuzz inputs to files in a temporary directory that is created on first use and shared by
 * the whole process. Failures to create the directory or write a file abort with a message, and
 * abort skips the exit handler, so the directory then stays behind.
 */
#include "orvanta/fuzz/scratch_files.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <fcntl.h>
#include <unistd.h>

namespace orvanta::fuzz {

namespace {

std::string make_directory() {
    const char* tmp = getenv("TMPDIR");
    // An empty TMPDIR counts as unset. mkdtemp replaces the six X characters in place, so the
    // string then holds the real path.
    std::string pattern = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/orvanta-fuzz-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        fprintf(stderr, "fuzz: cannot make a scratch directory from %s: %s\n", pattern.c_str(), strerror(errno));
        abort();
    }
    return pattern;
}

void remove_directory() {
    std::error_code ignored;
    std::filesystem::remove_all(scratch_directory(), ignored);
}

}  // namespace

const std::string& scratch_directory() {
    // Never destroyed, so that it is still there when the exit handler
    // removes the directory.
    static const std::string* const directory = [] {
        const auto* made = new std::string(make_directory());
        return made;
    }();
    // A static initialiser registers the handler once, however often this function is called.
    static const bool removed_at_exit = atexit(remove_directory) == 0;
    (void)removed_at_exit;
    return *directory;
}

std::string write_scratch_file(const std::string& name, std::span<const uint8_t> bytes) {
    const std::string path = scratch_directory() + "/" + name;
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        fprintf(stderr, "fuzz: cannot open %s: %s\n", path.c_str(), strerror(errno));
        abort();
    }
    // write may take fewer bytes than asked, so the loop continues from the first unwritten byte;
    // an interrupted call is simply repeated.
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            fprintf(stderr, "fuzz: cannot write %s: %s\n", path.c_str(), strerror(errno));
            abort();
        }
        done += static_cast<size_t>(n);
    }
    if (close(fd) != 0) {
        fprintf(stderr, "fuzz: cannot close %s: %s\n", path.c_str(), strerror(errno));
        abort();
    }
    return path;
}

}  // namespace orvanta::fuzz
