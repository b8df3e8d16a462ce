#pragma once

// Keeps what the code under test logs through spdlog, so that tests can look
// for the system's messages: one sink that holds every line (level and
// message, without pattern), a logger over it, and a capture of the default
// logger for a test's lifetime.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

namespace orvanta::test {

struct LogLine {
    spdlog::level::level_enum level;
    std::string text;
};

class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<LogLine> lines();
    // Whether a line of that level and text was logged.
    bool has(spdlog::level::level_enum level, const std::string& text);
    // How many lines hold the text.
    size_t count_containing(const std::string& part);
    void clear();

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override {}

private:
    std::vector<LogLine> _lines;
};

// A logger of trace level over a capture sink; not registered, so names may
// repeat.
std::shared_ptr<spdlog::logger> capture_logger(const std::string& name, std::shared_ptr<CaptureSink> sink);

// A logger that writes "<level> <message>" to standard error, for death tests
// (their regular expressions read the child's standard error).
std::shared_ptr<spdlog::logger> stderr_logger(const std::string& name);

// Makes the default logger a capture logger (every level) for its lifetime
// and puts the previous one back afterwards.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // The lines as "<level>: <text>".
    std::vector<std::string> lines();
    void clear() { sink->clear(); }

    // Lines equal to `line` ("info: ...").
    size_t count(const std::string& line);
    // Lines ("<level>: <text>") that contain `part`.
    size_t count_containing(const std::string& part);
    bool has(const std::string& line) { return count(line) != 0; }

    std::shared_ptr<CaptureSink> sink;

private:
    std::shared_ptr<spdlog::logger> _previous;
};

}  // namespace orvanta::test
