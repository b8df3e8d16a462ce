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
class ContextSource {
public:
    // Calls `tick` every `interval_ms` milliseconds.
    static std::unique_ptr<ContextSource> timeout(guint interval_ms, std::function<void()> tick);
    // Calls `tick` whenever the context is idle.
    static std::unique_ptr<ContextSource> idle(std::function<void()> tick);
    // Calls `on_message` for every message posted on the bus; null for a
    // bus that cannot deliver messages.
    static std::unique_ptr<ContextSource> bus_watch(GstBus* bus, std::function<void(GstMessage*)> on_message);

    // Calls `on_ready` whenever the socket meets `condition`.
    static std::unique_ptr<ContextSource> socket(GSocket* socket, GIOCondition condition,
                                                 std::function<void(GIOCondition)> on_ready);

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
