#pragma once

// A FIFO in a test's directory with a reader on it, for outputs that must be
// written in place: the reader has it open before any writer comes (so that
// a writer's open goes on) and keeps every byte until the writer closes.

#include <atomic>
#include <string>
#include <thread>

namespace orvanta::test {

class FifoReader {
public:
    // Makes the FIFO at `path` and starts reading; made() tells whether the
    // FIFO could be made and opened.
    explicit FifoReader(std::string path);
    ~FifoReader();
    FifoReader(const FifoReader&) = delete;
    FifoReader& operator=(const FifoReader&) = delete;

    bool made() const { return _made; }
    const std::string& path() const { return _path; }

    // Every byte written, once the writer has closed (call it after the
    // writer has ended; a writer that never came is waited for up to the
    // event bound).
    std::string bytes();

private:
    void stop();

    std::string _path;
    bool _made = false;
    int _fd = -1;
    int _stop[2] = {-1, -1};
    std::string _bytes;
    std::atomic<bool> _done{false};
    std::thread _thread;
};

}  // namespace orvanta::test
