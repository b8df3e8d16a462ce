#pragma once

// What the code under test prints on standard output. The lines go to an
// in-memory file, so a long output cannot block the writer.

#include <cstdio>
#include <string>

#include <unistd.h>

namespace orvanta::test {

// Collects what the code under test prints, in windows opened around the
// calls that print, so that the test's own failure messages still reach the
// terminal. The windows write into one in-memory file.
class ConsoleCapture {
public:
    ConsoleCapture();
    ~ConsoleCapture();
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

    std::string text() const;
    // How often `needle` stands in the text.
    size_t count(const std::string& needle) const;

private:
    int _fd;
};

// What the process writes to standard output while `body` runs, for tests that
// check printed lines.
template <typename F>
std::string capture_stdout(F body) {
    ConsoleCapture capture;
    capture.around([&] { body(); });
    return capture.text();
}

}  // namespace orvanta::test
