#pragma once

// Test support shared by the camera components' tests: GStreamer set-up for
// the test program and waiting for a condition without sleeping through a
// fixed time (log capture and child processes: tests/support).

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gst/gst.h>
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "support/child_process.h"
#include "support/log_capture.h"
#include "support/wait.h"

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

using orvanta::test::wait_until;

// Dispatches the default main context on the test's thread until `done`
// holds (or `limit` has passed): the bus watches and timers of the camera
// code run here, one at a time, as a service's loop would run them.
inline bool pump_context_until(const std::function<bool()>& done,
                               std::chrono::milliseconds limit = orvanta::test::kEventBound) {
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
