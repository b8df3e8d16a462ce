#pragma once

#include <cstdio>
#include <string>

#include <sys/mman.h>
#include <unistd.h>


// Collects what the code under test prints, in windows opened around the
// calls that print, so that the test's own failure messages still reach the
// terminal. The windows write into one in-memory file.
namespace estimator_test {

class ConsoleCapture {
public:
    ConsoleCapture() : _fd(memfd_create("console", 0)) {}
    ~ConsoleCapture() { close(_fd); }
    ConsoleCapture(const ConsoleCapture&) = delete;
    ConsoleCapture& operator=(const ConsoleCapture&) = delete;

    // Runs f with standard output going into the capture. For lock-step
    // tests: nothing else may print meanwhile.
    template <typename F>
    auto around(F&& f) {
        fflush(stdout);
        const int saved = dup(STDOUT_FILENO);
        dup2(_fd, STDOUT_FILENO);
        struct Restore {
            int saved;
            ~Restore() {
                fflush(stdout);
                dup2(saved, STDOUT_FILENO);
                close(saved);
            }
        } restore{saved};
        return f();
    }

    std::string text() const {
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

    size_t count(const std::string& needle) const {
        const std::string all = text();
        size_t n = 0;
        for (size_t at = all.find(needle); at != std::string::npos; at = all.find(needle, at + 1)) {
            ++n;
        }
        return n;
    }

private:
    int _fd;
};

}  // namespace estimator_test
