#pragma once

#include <functional>
#include <memory>

#include <gio/gio.h>
#include <gst/gst.h>

namespace orvanta::camera_manager::gst {

// A GLib source on the process's default main context that calls back into
// an object. Every source and service runs its loop on that one context, so a
// callback may be running on another thread at the moment its owner goes
// away: detach() waits for such a call to end and makes every later call a
// no-op, so the owner may be destroyed right after. Destruction detaches.
//
// GLib calls the callbacks, so nothing they throw may leave them: an
// exception (no memory under an address-space limit) is caught there and
// logged, at most once a second with the count held back, under the
// source's `name` (a literal); the source stays, so the next tick, message
// or readiness is served as usual. An owner that must not lose what a
// failed call was about keeps its own way to finish it (a recording's stop
// check ends a stop whose end-of-stream message was lost).
class ContextSource {
public:
    // Calls `tick` every `interval_ms` milliseconds.
    static std::unique_ptr<ContextSource> timeout(guint interval_ms, std::function<void()> tick,
                                                  const char* name = "GLib timeout");
    // Calls `tick` whenever the context is idle.
    static std::unique_ptr<ContextSource> idle(std::function<void()> tick, const char* name = "GLib idle source");
    // Calls `on_message` for every message posted on the bus; null for a
    // bus that cannot deliver messages.
    static std::unique_ptr<ContextSource> bus_watch(GstBus* bus, std::function<void(GstMessage*)> on_message,
                                                    const char* name = "bus watch");

    // Calls `on_ready` whenever the socket meets `condition`.
    static std::unique_ptr<ContextSource> socket(GSocket* socket, GIOCondition condition,
                                                 std::function<void(GIOCondition)> on_ready,
                                                 const char* name = "socket source");

    ~ContextSource();
    ContextSource(const ContextSource&) = delete;
    ContextSource& operator=(const ContextSource&) = delete;

    void detach();

    // What the source's callback shares with the object.
    struct Guard;

private:
    ContextSource(GSource* source, Guard* guard);

    GSource* _source;
    Guard* _guard;
};

}  // namespace orvanta::camera_manager::gst
