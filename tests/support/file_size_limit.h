#pragma once

// Files of this process that cannot grow, as on a full disk, for the span of
// one object: a write that crosses the limit is cut short at it and the next
// fails with EFBIG. SIGXFSZ, which would end the process, is ignored
// meanwhile, as every program of the system ignores it. Child processes
// started meanwhile inherit the limit.

#include <signal.h>
#include <sys/resource.h>

namespace orvanta::test {

class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        sigaction(SIGXFSZ, &ignore, &_saved_action);
        getrlimit(RLIMIT_FSIZE, &_saved);
        rlimit limit = _saved;
        limit.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &_saved);
        sigaction(SIGXFSZ, &_saved_action, nullptr);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit _saved{};
    struct sigaction _saved_action {};
};

}  // namespace orvanta::test
