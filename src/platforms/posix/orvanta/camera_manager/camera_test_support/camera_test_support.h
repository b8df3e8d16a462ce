#pragma once

// Test support shared by the camera components' tests: GStreamer set-up for
// the test program, a logger whose lines a test reads back, and waiting for a
// condition without sleeping through a fixed time.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gst/gst.h>
#include <sys/wait.h>
#include <unistd.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

namespace orvanta::camera_test {

// Initialises GStreamer once for the whole test program (death-test children
// included), before any test runs.
class GstEnvironment : public ::testing::Environment {
public:
    void SetUp() override { gst_init(nullptr, nullptr); }
};

inline const bool gst_environment_registered = [] {
    ::testing::AddGlobalTestEnvironment(new GstEnvironment);
    return true;
}();

struct LogLine {
    spdlog::level::level_enum level;
    std::string text;
};

// Keeps every line logged through it (the message only, without pattern).
class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<LogLine> lines() {
        std::lock_guard<std::mutex> lock(this->mutex_);
        return _lines;
    }
    // Whether a line of that level and text was logged.
    bool has(spdlog::level::level_enum level, const std::string& text) {
        for (const LogLine& line : lines()) {
            if (line.level == level && line.text == text) {
                return true;
            }
        }
        return false;
    }
    // How many lines hold the text.
    size_t count_containing(const std::string& part) {
        size_t n = 0;
        for (const LogLine& line : lines()) {
            n += line.text.find(part) != std::string::npos ? 1 : 0;
        }
        return n;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(this->mutex_);
        _lines.clear();
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        _lines.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size())});
    }
    void flush_() override {}

private:
    std::vector<LogLine> _lines;
};

// A logger of trace level over a capture sink; not registered, so names may
// repeat.
inline std::shared_ptr<spdlog::logger> capture_logger(const std::string& name, std::shared_ptr<CaptureSink> sink) {
    auto logger = std::make_shared<spdlog::logger>(name, std::move(sink));
    logger->set_level(spdlog::level::trace);
    return logger;
}

// Makes the default logger a capture logger for the test's lifetime and puts
// the previous one back afterwards.
class DefaultLogCapture {
public:
    DefaultLogCapture() : sink(std::make_shared<CaptureSink>()), _previous(spdlog::default_logger()) {
        spdlog::set_default_logger(capture_logger("default-capture", sink));
    }
    ~DefaultLogCapture() { spdlog::set_default_logger(_previous); }
    DefaultLogCapture(const DefaultLogCapture&) = delete;
    DefaultLogCapture& operator=(const DefaultLogCapture&) = delete;

    std::shared_ptr<CaptureSink> sink;

private:
    std::shared_ptr<spdlog::logger> _previous;
};

// A logger that writes "<level> <message>" to standard error, for death tests
// (their regular expressions read the child's standard error).
inline std::shared_ptr<spdlog::logger> stderr_logger(const std::string& name) {
    auto logger = std::make_shared<spdlog::logger>(name, std::make_shared<spdlog::sinks::stderr_sink_mt>());
    logger->set_pattern("%l %v");
    logger->set_level(spdlog::level::trace);
    return logger;
}

// Polls `done` until it holds or `limit` has passed; for conditions that
// other threads bring about (frames arriving), never for time-outs.
inline bool wait_until(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Dispatches the default main context on the test's thread until `done`
// holds (or `limit` has passed): the bus watches and timers of the camera
// code run here, one at a time, as a service's loop would run them.
inline bool pump_context_until(const std::function<bool()>& done,
                               std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        if (!g_main_context_iteration(nullptr, FALSE)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    return true;
}

// A GLib loop on the default main context, run by a thread of its own while
// the object lives, as the camera sources and services run theirs.
class ContextLoop {
public:
    ContextLoop() : _loop(g_main_loop_new(nullptr, FALSE)), _thread([this] { g_main_loop_run(_loop); }) {}
    ~ContextLoop() {
        g_main_loop_quit(_loop);
        _thread.join();
        g_main_loop_unref(_loop);
    }
    ContextLoop(const ContextLoop&) = delete;
    ContextLoop& operator=(const ContextLoop&) = delete;

private:
    GMainLoop* _loop;
    std::thread _thread;
};

// Runs a program (no shell) and returns its standard output and exit status
// (-1 when it did not run or ended by a signal).
struct ProgramOutput {
    int status = -1;
    std::string out;
};

inline ProgramOutput run_capture(const std::vector<std::string>& args) {
    ProgramOutput result;
    int fds[2];
    if (pipe(fds) != 0) {
        return result;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], STDOUT_FILENO);
        close(fds[0]);
        close(fds[1]);
        std::vector<char*> argv;
        for (const std::string& a : args) {
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    close(fds[1]);
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof(buf))) > 0) {
        result.out.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    int status = 0;
    if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
        result.status = WEXITSTATUS(status);
    }
    return result;
}

// Runs the pipeline until end-of-stream or an error; true at end-of-stream.
inline bool run_to_eos(GstElement* pipeline, GstClockTime limit = 10 * GST_SECOND) {
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    GstBus* bus = gst_element_get_bus(pipeline);
    GstMessage* msg = gst_bus_timed_pop_filtered(bus, limit,
                                                 static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    const bool eos = msg != nullptr && GST_MESSAGE_TYPE(msg) == GST_MESSAGE_EOS;
    if (msg != nullptr) {
        gst_message_unref(msg);
    }
    gst_object_unref(bus);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    return eos;
}

}  // namespace orvanta::camera_test
