/*
 * Stores log messages in memory through an spdlog sink and answers questions about them. A logger
 * hands each message that passes its level to sink_it_(), which stores level and text; the queries
 * work on copies taken by lines(), so other threads may go on logging. LogCapture puts such a sink
 * behind the default logger and adds queries on lines with the level in front.
 */
#include "support/log_capture.h"

#include <algorithm>

#include <spdlog/sinks/stdout_sinks.h>

namespace orvanta::test {

std::vector<LogLine> CaptureSink::lines() {
    // The same mutex that base_sink holds around sink_it_(), so the copy cannot meet a half-added
    // line.
    std::lock_guard<std::mutex> lock(this->mutex_);
    return _lines;
}

// lines() takes the lock itself; holding the non-recursive mutex here as well would deadlock.
bool CaptureSink::has(spdlog::level::level_enum level, const std::string& text) {
    for (const LogLine& line : lines()) {
        if (line.level == level && line.text == text) {
            return true;
        }
    }
    return false;
}

size_t CaptureSink::count_containing(const std::string& part) {
    size_t n = 0;
    for (const LogLine& line : lines()) {
        n += line.text.find(part) != std::string::npos ? 1 : 0;
    }
    return n;
}

void CaptureSink::clear() {
    std::lock_guard<std::mutex> lock(this->mutex_);
    _lines.clear();
}

void CaptureSink::sink_it_(const spdlog::details::log_msg& msg) {
    // base_sink already holds the mutex here. The payload is only a view into the message, so its
    // text is copied.
    _lines.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size())});
}

std::shared_ptr<spdlog::logger> capture_logger(const std::string& name, std::shared_ptr<CaptureSink> sink) {
    auto logger = std::make_shared<spdlog::logger>(name, std::move(sink));
    // A new spdlog logger starts at info, which would drop debug and trace messages before they
    // reach the sink.
    logger->set_level(spdlog::level::trace);
    return logger;
}

std::shared_ptr<spdlog::logger> stderr_logger(const std::string& name) {
    auto logger = std::make_shared<spdlog::logger>(name, std::make_shared<spdlog::sinks::stderr_sink_mt>());
    logger->set_pattern("%l %v");
    logger->set_level(spdlog::level::trace);
    return logger;
}

LogCapture::LogCapture() : sink(std::make_shared<CaptureSink>()), _previous(spdlog::default_logger()) {
    auto logger = capture_logger("capture", sink);
    spdlog::set_default_logger(logger);
    // Threads of the code under test may still be logging through this
    // logger when the capture ends: it stays alive until exit.
    static std::vector<std::shared_ptr<spdlog::logger>> kept;
    static std::mutex kept_mutex;
    std::lock_guard<std::mutex> lock(kept_mutex);
    kept.push_back(logger);
}

// Nested captures must end in reverse order, or an older default logger would replace the one
// still wanted.
LogCapture::~LogCapture() { spdlog::set_default_logger(_previous); }

std::vector<std::string> LogCapture::lines() {
    std::vector<std::string> out;
    for (const LogLine& line : sink->lines()) {
        const auto level = spdlog::level::to_string_view(line.level);
        out.push_back(std::string(level.data(), level.size()) + ": " + line.text);
    }
    return out;
}

size_t LogCapture::count(const std::string& line) {
    const auto all = lines();
    return static_cast<size_t>(std::count(all.begin(), all.end(), line));
}

// Counts lines, not occurrences, and also searches the level prefix: "error" matches "error: disk
// full", unlike the sink's own count, which looks at the text alone.
size_t LogCapture::count_containing(const std::string& part) {
    size_t n = 0;
    for (const std::string& line : lines()) {
        n += line.find(part) != std::string::npos ? 1 : 0;
    }
    return n;
}

}  // namespace orvanta::test
