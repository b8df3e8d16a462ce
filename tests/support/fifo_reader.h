#pragma once

// A FIFO in a test's directory with a reader on it, for outputs that must be
// written in place: the reader opens it on a thread of its own (so that a
// writer's open goes on) and keeps every byte until the writer closes.

#include <atomic>
#include <string>
#include <thread>

namespace orvanta::test {

class FifoReader {
public:
    // Makes the FIFO at `path` and starts reading; made() tells whether the
    // FIFO could be made.
    explicit FifoReader(std::string path);
    // A reader still waiting for a writer is let go.
    ~FifoReader();
    FifoReader(const FifoReader&) = delete;
    FifoReader& operator=(const FifoReader&) = delete;

    bool made() const { return _made; }
    const std::string& path() const { return _path; }

    // Every byte written, once the writers have closed (call it after the
    // writer has ended); empty when none came.
    std::string bytes();

private:
    void release_waiting_reader();

    std::string _path;
    bool _made = false;
    std::string _bytes;
    std::atomic<bool> _done{false};
    std::thread _thread;
};

}  // namespace orvanta::test
