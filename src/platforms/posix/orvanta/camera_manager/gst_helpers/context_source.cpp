#include "orvanta/camera_manager/gst_helpers/context_source.h"

#include <mutex>

namespace orvanta::camera_manager::gst {

// Shared by the object and its source; the source frees it when GLib
// finalises the source, which is after any dispatch in progress.
struct ContextSource::Guard {
    // Recursive, so that a callback may detach its own source.
    std::recursive_mutex mutex;
    bool attached = true;
    std::function<void()> tick;
    std::function<void(GstMessage*)> on_message;
    std::function<void(GIOCondition)> on_socket;
};

namespace {

gboolean tick_static(gpointer data) {
    auto* guard = static_cast<ContextSource::Guard*>(data);
    std::lock_guard<std::recursive_mutex> lock(guard->mutex);
    if (guard->attached) {
        guard->tick();
    }
    return G_SOURCE_CONTINUE;
}

gboolean message_static(GstBus*, GstMessage* message, gpointer data) {
    auto* guard = static_cast<ContextSource::Guard*>(data);
    std::lock_guard<std::recursive_mutex> lock(guard->mutex);
    if (guard->attached) {
        guard->on_message(message);
    }
    return G_SOURCE_CONTINUE;
}

gboolean socket_static(GSocket*, GIOCondition condition, gpointer data) {
    auto* guard = static_cast<ContextSource::Guard*>(data);
    std::lock_guard<std::recursive_mutex> lock(guard->mutex);
    if (guard->attached) {
        guard->on_socket(condition);
    }
    return G_SOURCE_CONTINUE;
}

void free_guard(gpointer data) { delete static_cast<ContextSource::Guard*>(data); }

}  // namespace

ContextSource::ContextSource(GSource* source, Guard* guard) : _source(source), _guard(guard) {
    g_source_attach(_source, nullptr);
}

std::unique_ptr<ContextSource> ContextSource::timeout(guint interval_ms, std::function<void()> tick) {
    auto* guard = new Guard;
    guard->tick = std::move(tick);
    GSource* source = g_timeout_source_new(interval_ms);
    g_source_set_callback(source, tick_static, guard, free_guard);
    return std::unique_ptr<ContextSource>(new ContextSource(source, guard));
}

std::unique_ptr<ContextSource> ContextSource::idle(std::function<void()> tick) {
    auto* guard = new Guard;
    guard->tick = std::move(tick);
    GSource* source = g_idle_source_new();
    g_source_set_callback(source, tick_static, guard, free_guard);
    return std::unique_ptr<ContextSource>(new ContextSource(source, guard));
}

std::unique_ptr<ContextSource> ContextSource::bus_watch(GstBus* bus, std::function<void(GstMessage*)> on_message) {
    // A bus without its wake-up descriptor gives no watch.
    GSource* source = gst_bus_create_watch(bus);
    if (source == nullptr) {
        return nullptr;
    }
    auto* guard = new Guard;
    guard->on_message = std::move(on_message);
    g_source_set_callback(source, reinterpret_cast<GSourceFunc>(reinterpret_cast<void (*)()>(message_static)), guard,
                          free_guard);
    return std::unique_ptr<ContextSource>(new ContextSource(source, guard));
}

std::unique_ptr<ContextSource> ContextSource::socket(GSocket* socket, GIOCondition condition,
                                                    std::function<void(GIOCondition)> on_ready) {
    auto* guard = new Guard;
    guard->on_socket = std::move(on_ready);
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
        std::lock_guard<std::recursive_mutex> lock(_guard->mutex);
        _guard->attached = false;
    }
    g_source_destroy(_source);
    g_source_unref(_source);
    _source = nullptr;
    _guard = nullptr;
}

}  // namespace orvanta::camera_manager::gst
