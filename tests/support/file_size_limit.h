#pragma once

// Lets the files of this process grow to a given size only, for as long as
// the object lives: a write beyond fails with EFBIG, as on a file system
// that has no more room for the file. SIGXFSZ is ignored, as every program
// of the system ignores it, so the limit fails the write instead of ending
// the test.

#include <csignal>

#include <sys/resource.h>

#include <gtest/gtest.h>

namespace orvanta::test {

class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &_saved);
        rlimit limit = _saved;
        limit.rlim_cur = bytes;
        EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    }
    ~FileSizeLimit() { setrlimit(RLIMIT_FSIZE, &_saved); }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit _saved{};
};

}  // namespace orvanta::test
