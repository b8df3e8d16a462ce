/*
 * Wraps a GLib timeout, idle, bus or socket source in an object whose callback can be cut off from
 * another thread. Each factory puts one callable into a Guard, gives the guard to the GSource as
 * callback data and attaches the source to the default main context. GLib then enters through a
 * static function that casts the guard back and goes through dispatch(), which locks it, checks
 * that it is still attached and makes the call. detach() takes the same lock to clear that flag
 * before it destroys the source.
 */
#include "orvanta/camera_manager/gst_helpers/context_source.h"

#include <mutex>

#include <spdlog/spdlog.h>

#include "orvanta/c_callbacks/c_callbacks.h"
#include "orvanta/logging/limited_log.h"
#include "orvanta/tasks/tasks.h"

namespace orvanta::camera_manager::gst {

// Shared by the object and its source; the source frees it when GLib
// finalises the source, which is after any dispatch in progress.
struct ContextSource::Guard {
    explicit Guard(const char* source_name) : name(source_name) {}

    // Recursive, so that a callback may detach its own source.
    std::recursive_mutex mutex;
    // Read and written under `mutex` only; once false it never turns true again.
    bool attached = true;
    // Kept as a pointer, not copied, so the text must live as long as the source.
    const char* name;
    LogLimiter failure_lines;
    // A factory fills one of these three, the one that its static function calls; the other two
    // stay empty.
    std::function<void()> tick;
    std::function<void(GstMessage*)> on_message;
    std::function<void(GIOCondition)> on_socket;
};

namespace {

// Runs one dispatch of the source's callback; whatever it throws stays here.
template <typename Call>
gboolean dispatch(ContextSource::Guard* guard, Call&& call) {
    c_callbacks::guarded(
        guard->name,
        [&] {
            // Held for the whole callback, which is what makes a detach() on another thread wait.
            // An exception unwinds this lock before the failure is logged.
            std::lock_guard<std::recursive_mutex> lock(guard->mutex);
            if (guard->attached) {
                call();
            }
        },
        [guard](const char* what) {
            log_limited(*spdlog::default_logger_raw(), guard->failure_lines, time_us(), spdlog::level::err,
                        "The {} failed and goes on: {}", guard->name, what);
        });
    // Returned after a failed or skipped call too, so GLib does not remove the source by itself;
    // that is left to detach().
    return G_SOURCE_CONTINUE;
}

gboolean tick_static(gpointer data) {
    auto* guard = static_cast<ContextSource::Guard*>(data);
    return dispatch(guard, [guard] { guard->tick(); });
}

gboolean message_static(GstBus*, GstMessage* message, gpointer data) {
    auto* guard = static_cast<ContextSource::Guard*>(data);
    return dispatch(guard, [guard, message] { guard->on_message(message); });
}

gboolean socket_static(GSocket*, GIOCondition condition, gpointer data) {
    auto* guard = static_cast<ContextSource::Guard*>(data);
    return dispatch(guard, [guard, condition] { guard->on_socket(condition); });
}

void free_guard(gpointer data) { delete static_cast<ContextSource::Guard*>(data); }

}  // namespace

ContextSource::ContextSource(GSource* source, Guard* guard) : _source(source), _guard(guard) {
    // The callback must be set before this: once attached, the source may be dispatched on the
    // context's thread, even before the factory has returned.
    g_source_attach(_source, nullptr);
}

std::unique_ptr<ContextSource> ContextSource::timeout(guint interval_ms, std::function<void()> tick, const char* name) {
    auto* guard = new Guard(name);
    guard->tick = std::move(tick);
    GSource* source = g_timeout_source_new(interval_ms);
    // From here the source owns the guard and releases it through free_guard; the object keeps a
    // plain pointer.
    g_source_set_callback(source, tick_static, guard, free_guard);
    return std::unique_ptr<ContextSource>(new ContextSource(source, guard));
}

std::unique_ptr<ContextSource> ContextSource::idle(std::function<void()> tick, const char* name) {
    auto* guard = new Guard(name);
    guard->tick = std::move(tick);
    GSource* source = g_idle_source_new();
    g_source_set_callback(source, tick_static, guard, free_guard);
    return std::unique_ptr<ContextSource>(new ContextSource(source, guard));
}

std::unique_ptr<ContextSource> ContextSource::bus_watch(GstBus* bus, std::function<void(GstMessage*)> on_message,
                                                        const char* name) {
    // A bus without its wake-up descriptor gives no watch.
    GSource* source = gst_bus_create_watch(bus);
    // Checked before the guard is allocated, so there is nothing to free on this path.
    if (source == nullptr) {
        return nullptr;
    }
    auto* guard = new Guard(name);
    guard->on_message = std::move(on_message);
    // The bus source calls this with the three arguments of message_static; GSourceFunc is only
    // the type under which g_source_set_callback takes it.
    g_source_set_callback(source, reinterpret_cast<GSourceFunc>(reinterpret_cast<void (*)()>(message_static)), guard,
                          free_guard);
    return std::unique_ptr<ContextSource>(new ContextSource(source, guard));
}

std::unique_ptr<ContextSource> ContextSource::socket(GSocket* socket, GIOCondition condition,
                                                     std::function<void(GIOCondition)> on_ready, const char* name) {
    auto* guard = new Guard(name);
    guard->on_socket = std::move(on_ready);
    // GLib reports error and hang-up conditions even when they were not asked for, so `on_ready`
    // should look at the condition it is given.
    GSource* source = g_socket_create_source(socket, condition, nullptr);
    g_source_set_callback(source, reinterpret_cast<GSourceFunc>(reinterpret_cast<void (*)()>(socket_static)), guard,
                          free_guard);
    return std::unique_ptr<ContextSource>(new ContextSource(source, guard));
}

ContextSource::~ContextSource() { detach(); }

void ContextSource::detach() {
    if (_source == nullptr) {
        return;
    }
    {
        // The block ends before the source is destroyed, because g_source_destroy may free the
        // guard, and the lock must not be released on a freed mutex. When a callback detaches its
        // own source, GLib's hold on the callback data keeps the guard alive until that dispatch
        // returns.
        std::lock_guard<std::recursive_mutex> lock(_guard->mutex);
        _guard->attached = false;
    }
    g_source_destroy(_source);
    g_source_unref(_source);
    // Makes a second detach(), such as the destructor's after an explicit one, return at once.
    _source = nullptr;
    _guard = nullptr;
}

}  // namespace orvanta::camera_manager::gst
