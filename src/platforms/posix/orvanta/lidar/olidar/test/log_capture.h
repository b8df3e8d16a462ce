#pragma once

// Keeps what the program logs through spdlog's default logger while a test
// runs, as "<level>: <text>" lines, so tests can look for the system's
// messages. The lidar tests (and the payload manager's) share it.

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

namespace orvanta::lidar::test {

class LineSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> lock(this->mutex_);
        return _lines;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(this->mutex_);
        _lines.clear();
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        const auto level = spdlog::level::to_string_view(msg.level);
        _lines.push_back(std::string(level.data(), level.size()) + ": " +
                         std::string(msg.payload.data(), msg.payload.size()));
    }
    void flush_() override {}

private:
    std::vector<std::string> _lines;
};

// Installs itself as the default logger (every level) for its lifetime.
class LogCapture {
public:
    LogCapture() : _sink(std::make_shared<LineSink>()) {
        _previous = spdlog::default_logger();
        auto logger = std::make_shared<spdlog::logger>("capture", _sink);
        logger->set_level(spdlog::level::trace);
        spdlog::set_default_logger(logger);
        // Threads of the code under test may still be logging through this
        // logger when the capture ends: it stays alive until exit.
        static std::vector<std::shared_ptr<spdlog::logger>> kept;
        static std::mutex kept_mutex;
        std::lock_guard<std::mutex> lock(kept_mutex);
        kept.push_back(logger);
    }
    ~LogCapture() { spdlog::set_default_logger(_previous); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() { return _sink->lines(); }
    void clear() { _sink->clear(); }

    // Lines equal to `line` ("info: ...").
    size_t count(const std::string& line) {
        const auto all = lines();
        return static_cast<size_t>(std::count(all.begin(), all.end(), line));
    }
    // Lines that contain `part`.
    size_t count_containing(const std::string& part) {
        size_t n = 0;
        for (const auto& l : lines()) {
            n += l.find(part) != std::string::npos ? 1 : 0;
        }
        return n;
    }
    bool has(const std::string& line) { return count(line) != 0; }

private:
    std::shared_ptr<LineSink> _sink;
    std::shared_ptr<spdlog::logger> _previous;
};

}  // namespace orvanta::lidar::test
