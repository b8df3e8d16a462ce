/*
 * Builds and inspects parts of GStreamer pipelines: element names, caps and capsfilters, linking,
 * live buffers, bus errors and GLib's log output. The caps builders share one path, in which the
 * media type is split into a name and features, make_caps() makes a single structure and
 * add_features_to_caps() sets the features on it. Errors and warnings from the bus become a
 * BusMessageText, which can describe itself in one line. Two functions install hooks that run
 * later on whichever thread triggers them: a bus sync handler for streaming threads, and a default
 * log handler that keeps its state in one table behind a mutex.
 */
#include "orvanta/camera_manager/gst_helpers/gst_helpers.h"

#include <cstring>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <utility>

#include "orvanta/c_callbacks/c_callbacks.h"
#include "orvanta/console/fatal_signal.h"

namespace orvanta::camera_manager {

// Camera "front" of type 2 gives "2-front-"; the closing dash lets an element name be appended
// directly.
std::string get_camera_prefix(std::string_view camera_name, uint8_t camera_type) {
    std::string prefix = std::to_string(static_cast<unsigned>(camera_type));
    prefix += '-';
    prefix += camera_name;
    prefix += '-';
    return prefix;
}

namespace gst {

namespace {

// "video/x-raw(memory:NVMM)" names a structure and its features; a structure
// name cannot hold the parentheses, so they are taken apart here.
struct MediaType {
    std::string name;
    std::vector<std::string> features;
};

// "video/x-raw(memory:NVMM, meta:A)" gives the name "video/x-raw" and the features "memory:NVMM"
// and "meta:A". Without an opening parenthesis followed by a closing one, the whole text is the
// name and there are no features. Text after the last closing parenthesis is dropped.
MediaType split_media_type(std::string_view media_type) {
    MediaType out;
    const size_t open = media_type.find('(');
    const size_t close = media_type.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
        out.name = std::string(media_type);
        return out;
    }
    out.name = std::string(media_type.substr(0, open));
    std::string_view list = media_type.substr(open + 1, close - open - 1);
    while (!list.empty()) {
        const size_t comma = list.find(',');
        // For the last item `comma` is npos, and substr then takes all that is left.
        std::string_view item = list.substr(0, comma);
        while (!item.empty() && item.front() == ' ') {
            item.remove_prefix(1);
        }
        while (!item.empty() && item.back() == ' ') {
            item.remove_suffix(1);
        }
        // Skips what an empty list entry leaves, as in "(a, ,b)", so no empty feature name reaches
        // the caps.
        if (!item.empty()) {
            out.features.emplace_back(item);
        }
        if (comma == std::string_view::npos) {
            break;
        }
        list.remove_prefix(comma + 1);
    }
    return out;
}

// Caps of one structure: media type, width, height, optionally framerate,
// format, in this order; null when the structure cannot be made.
GstCaps* make_caps(const MediaType& media, int width, int height, const int* rate, std::string_view format) {
    // A string_view need not end in a null character, which the C call below relies on.
    const std::string format_text(format);
    // GStreamer refuses a malformed structure name with null, so a bad media type ends here. The
    // features in `media` are not applied by this function; its callers do that.
    GstStructure* s = gst_structure_new_empty(media.name.c_str());
    if (s == nullptr) {
        return nullptr;
    }
    gst_structure_set(s, "width", G_TYPE_INT, width, "height", G_TYPE_INT, height, nullptr);
    if (rate != nullptr) {
        // A whole number of frames per second, so 30 becomes the fraction 30/1. A null `rate`
        // leaves the field out, and the caps then do not restrict the framerate.
        gst_structure_set(s, "framerate", GST_TYPE_FRACTION, *rate, 1, nullptr);
    }
    gst_structure_set(s, "format", G_TYPE_STRING, format_text.c_str(), nullptr);
    GstCaps* caps = gst_caps_new_empty();
    // The caps take ownership of the structure, so it is not freed here.
    gst_caps_append_structure(caps, s);
    return caps;
}

// A new element has only a floating reference. Sinking it first turns it into a real one, which
// the unref then drops, and that frees the element.
void drop_element(GstElement* element) {
    gst_object_ref_sink(element);
    gst_object_unref(element);
}

// Either returns a complete element, still with its floating reference for a bin to take, or null
// with everything made so far released.
GstElement* make_capsfilter(std::string_view name, int width, int height, const int* rate, std::string_view format,
                            const std::vector<std::string>& features, std::string_view media_type) {
    const std::string element_name(name);
    GstElement* element = gst_element_factory_make("capsfilter", element_name.c_str());
    if (element == nullptr) {
        return nullptr;
    }
    MediaType media = split_media_type(media_type);
    GstCaps* caps = make_caps(media, width, height, rate, format);
    if (caps == nullptr) {
        drop_element(element);
        return nullptr;
    }
    // Features from the media type's parentheses come first, then the caller's; both end up in the
    // same set.
    media.features.insert(media.features.end(), features.begin(), features.end());
    if (!add_features_to_caps(caps, media.features)) {
        gst_caps_unref(caps);
        drop_element(element);
        return nullptr;
    }
    g_object_set(element, "caps", caps, nullptr);
    // The element holds its own reference to the caps after the property is set, so the one from
    // make_caps() is given back.
    gst_caps_unref(caps);
    return element;
}

std::string capsfilter_text(std::string_view name, int width, int height, const int* rate, std::string_view format,
                            std::string_view media_type) {
    std::string text = "capsfilter name=";
    text += name;
    text += " caps=\"";
    // The media type goes in unsplit, because the text form of caps accepts features in
    // parentheses after the name.
    text += media_type;
    text += ", width=" + std::to_string(width);
    text += ", height=" + std::to_string(height);
    text += ", format=";
    text += format;
    if (rate != nullptr) {
        text += ", rate=" + std::to_string(*rate);
    }
    text += '"';
    return text;
}

std::string element_name_of(GstElement* element) {
    gchar* name = nullptr;
    // Reading a string property gives a copy that the caller must free, hence the g_free below.
    g_object_get(element, "name", &name, nullptr);
    std::string out = name != nullptr ? name : "";
    g_free(name);
    return out;
}

}  // namespace

std::string get_element_name(std::string_view name, std::string_view prefix) {
    std::string out(prefix);
    out += name;
    return out;
}

std::string get_element_name(std::string_view name, std::string_view camera_name, uint8_t camera_type) {
    // For the name "queue", camera "front" and type 2, the result is "2-front-queue".
    return get_element_name(name, get_camera_prefix(camera_name, camera_type));
}

GstElement* create_capsfilter(std::string_view name, int width, int height, int rate, std::string_view format,
                              const std::vector<std::string>& features, std::string_view media_type) {
    return make_capsfilter(name, width, height, &rate, format, features, media_type);
}

GstElement* create_capsfilter_no_framerate(std::string_view name, int width, int height, std::string_view format,
                                           const std::vector<std::string>& features, std::string_view media_type) {
    return make_capsfilter(name, width, height, nullptr, format, features, media_type);
}

bool add_features_to_caps(GstCaps* caps, const std::vector<std::string>& features) {
    // No features leaves the caps untouched and counts as success.
    if (features.empty()) {
        return true;
    }
    GstCapsFeatures* set = gst_caps_features_new_empty();
    if (set == nullptr) {
        return false;
    }
    for (const std::string& feature : features) {
        gst_caps_features_add(set, feature.c_str());
    }
    // The caps take ownership of the set. Index 0 means that `caps` must already hold a structure;
    // only that first one gets the features, and any features it had are replaced.
    gst_caps_set_features(caps, 0, set);
    return true;
}

GstCaps* create_caps(int width, int height, int rate, std::string_view format, std::string_view media_type) {
    const MediaType media = split_media_type(media_type);
    GstCaps* caps = make_caps(media, width, height, &rate, format);
    if (caps != nullptr) {
        add_features_to_caps(caps, media.features);
    }
    return caps;
}

std::string create_capsfilter_str(std::string_view name, int width, int height, int rate, std::string_view format,
                                  std::string_view media_type) {
    return capsfilter_text(name, width, height, &rate, format, media_type);
}

std::string create_capsfilter_no_framerate_str(std::string_view name, int width, int height, std::string_view format,
                                               std::string_view media_type) {
    return capsfilter_text(name, width, height, nullptr, format, media_type);
}

// Stops at the first failure and undoes nothing: elements added or linked before it stay so in the
// pipeline.
LinkResult link_pipeline(GstElement* pipeline, const std::vector<GstElement*>& elements) {
    LinkResult result;
    for (GstElement* element : elements) {
        // Read before the add, so that the error text needs nothing from an element the bin has
        // refused.
        const std::string name = element_name_of(element);
        if (!gst_bin_add(GST_BIN(pipeline), element)) {
            result.success = false;
            result.error = "Failed to add element " + name + " to pipeline";
            return result;
        }
    }
    // Linking waits until all are added, since elements must share a parent bin to be linked.
    // Starting at 1 pairs each element with the one before it; with fewer than two elements there
    // is nothing to link.
    for (size_t i = 1; i < elements.size(); ++i) {
        if (!gst_element_link(elements[i - 1], elements[i])) {
            result.success = false;
            // Names the downstream element of the pair: if B to C fails in A, B, C, the text names
            // C.
            result.error = "Failed to link element " + element_name_of(elements[i]) + " to pipeline";
            return result;
        }
    }
    return result;
}

// Returns a new buffer that the caller owns, or null when allocating or mapping fails. With null
// `data` the buffer has its size, but its bytes are not written here.
GstBuffer* create_live_buffer(size_t size, GstClockTime pts, uint64_t offset, const void* data) {
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, size, nullptr);
    if (buffer == nullptr) {
        return nullptr;
    }
    GstMapInfo map;
    if (!gst_buffer_map(buffer, &map, GST_MAP_WRITE)) {
        gst_buffer_unref(buffer);
        return nullptr;
    }
    GST_BUFFER_PTS(buffer) = pts;
    // Only a presentation time is given; the decode time is explicitly marked as unknown.
    GST_BUFFER_DTS(buffer) = GST_CLOCK_TIME_NONE;
    GST_BUFFER_OFFSET(buffer) = offset;
    // Marks the data as coming from a live source, the timestamps as possibly discontinuous and
    // the buffer as one that may be dropped.
    GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_LIVE | GST_BUFFER_FLAG_RESYNC | GST_BUFFER_FLAG_DROPPABLE);
    if (data != nullptr && size != 0) {
        memcpy(map.data, data, size);
    }
    gst_buffer_unmap(buffer, &map);
    return buffer;
}

GstBuffer* image_as_gst_buffer(image::Image& image) {
    // A cast across to a second interface: images whose class does not also implement
    // GstBufferProvider give null.
    auto* provider = dynamic_cast<GstBufferProvider*>(&image);
    return provider != nullptr ? provider->as_gst_buffer() : nullptr;
}

namespace {

// Takes ownership of both arguments and frees them. `debug` stays unset when the message had no
// debug text, which differs from an empty one.
BusMessageText bus_message_text(GError* error, gchar* debug_text) {
    BusMessageText out;
    if (error != nullptr) {
        out.text = error->message;
    }
    if (debug_text != nullptr) {
        out.debug = std::string(debug_text);
    }
    g_clear_error(&error);
    g_free(debug_text);
    return out;
}

std::string source_name(GstMessage* message) {
    GstObject* source = GST_MESSAGE_SRC(message);
    // A message may have no source object; the empty name makes described() leave the element out.
    if (source == nullptr) {
        return "";
    }
    // Returns a copy, made under the object's lock, so it has to be freed here.
    gchar* name = gst_object_get_name(source);
    std::string out = name != nullptr ? name : "";
    g_free(name);
    return out;
}

}  // namespace

// Takes the last line of the debug text: "file.c(10): f ():\nNo such device\n" gives "No such
// device". The result is empty when there is no debug text or when that line only names a place in
// the sources.
std::string BusMessageText::reason() const {
    if (!debug || debug->empty()) {
        return "";
    }
    // Starts at the last character but one, so a line break that ends the text is not taken for
    // the start of the last line. For a one-character text the subtraction wraps to npos, which
    // searches the whole text.
    const size_t last = debug->find_last_of('\n', debug->size() - 2);
    std::string line = last == std::string::npos ? *debug : debug->substr(last + 1);
    while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) {
        line.pop_back();
    }
    // A debug text that holds only where in GStreamer's sources the error
    // was raised ("gstidentity.c(847): gst_identity_transform_ip ():
    // /GstPipeline:..."), and no line after it, gives no reason.
    static const std::regex location(R"(^\S+\.c\(\d+\): \S+ \(\):.*)");
    if (std::regex_match(line, location)) {
        return "";
    }
    return line;
}

// With text "Open failed", element "src0" and reason "No such device" this gives "Open failed
// (element src0: No such device)". A missing part is left out together with its colon, and with
// both missing the text stands alone without parentheses.
std::string BusMessageText::described() const {
    const std::string why = reason();
    if (element.empty() && why.empty()) {
        return text;
    }
    std::string out = text + " (";
    if (!element.empty()) {
        out += "element " + element;
    }
    if (!why.empty()) {
        out += (element.empty() ? "" : ": ") + why;
    }
    return out + ")";
}

BusMessageText parse_bus_error(GstMessage* message) {
    GError* error = nullptr;
    gchar* debug_text = nullptr;
    // Hands over copies of the error and the debug text; bus_message_text() frees them.
    gst_message_parse_error(message, &error, &debug_text);
    BusMessageText out = bus_message_text(error, debug_text);
    out.element = source_name(message);
    return out;
}

BusMessageText parse_bus_warning(GstMessage* message) {
    GError* warning = nullptr;
    gchar* debug_text = nullptr;
    gst_message_parse_warning(message, &warning, &debug_text);
    BusMessageText out = bus_message_text(warning, debug_text);
    out.element = source_name(message);
    return out;
}

GstElement* find_queue(const std::vector<GstElement*>& elements) {
    for (GstElement* element : elements) {
        GstElementFactory* factory = element != nullptr ? gst_element_get_factory(element) : nullptr;
        // Compares the factory's name, not the element's, and in full, so a "queue2" does not
        // match. Null entries and elements without a factory are passed over. The pointer returned
        // is the one in the list, with no added reference.
        if (factory != nullptr && strcmp(gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory)), "queue") == 0) {
            return element;
        }
    }
    return nullptr;
}

bool pipeline_bus_usable(GstElement* pipeline) {
    // Returns a reference of its own, which has to be dropped on every path once the bus is not
    // null.
    GstBus* bus = gst_element_get_bus(pipeline);
    if (bus == nullptr) {
        return false;
    }
    // Left as it is when the bus has no wake-up descriptor.
    GPollFD wake_up{-1, 0, 0};
    gst_bus_get_pollfd(bus, &wake_up);
    gst_object_unref(bus);
    // Descriptor 0 is valid, so only the negative start value means that the bus has none.
    return wake_up.fd >= 0;
}

namespace {

// On the thread that posts it: a streaming thread posts that it has entered
// before it does anything else.
GstBusSyncReply on_stream_status(GstBus*, GstMessage* message, gpointer) {
    // This has to happen in a sync handler: a bus watch would run on the main context's thread,
    // and guard_thread_stack() would then act on that thread instead of the new one.
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_STREAM_STATUS) {
        GstStreamStatusType type = GST_STREAM_STATUS_TYPE_CREATE;
        GstElement* owner = nullptr;
        gst_message_parse_stream_status(message, &type, &owner);
        if (type == GST_STREAM_STATUS_TYPE_ENTER) {
            guard_thread_stack();
        }
    }
    // Passes every message on to the bus queue, stream status included, so watches still receive
    // them.
    return GST_BUS_PASS;
}

}  // namespace

// Call this before the pipeline starts its streaming threads; a thread that has already posted its
// entry is not seen. The handler takes no user data, so nothing has to outlive the bus.
void guard_streaming_threads(GstElement* pipeline) {
    GstBus* bus = gst_element_get_bus(pipeline);
    if (bus != nullptr) {
        gst_bus_set_sync_handler(bus, on_stream_status, nullptr, nullptr);
        gst_object_unref(bus);
    }
}

namespace {

struct RepeatedLines {
    // Texts seen recently: a table that is emptied when it grows past this.
    static constexpr size_t MOST_TEXTS = 256;
    struct Seen {
        int64_t last_us = 0;
        uint64_t held_back = 0;
    };
    // Guards both fields below, as log lines may come from any thread.
    std::mutex mutex;
    int64_t period_us = 0;
    std::map<std::string, Seen> seen;
};

RepeatedLines& repeated_lines() {
    // One table for the process, made on first use.
    static RepeatedLines lines;
    return lines;
}

// Prints a line if the same one was not printed within the period, and otherwise only counts it.
// With a period of 1 s, equal lines at 0, 0.3, 0.6 and 1.2 s print the first and the last, the
// last with "(2 similar lines not printed)". The count is shown only when the same line is next
// printed.
void limit_line(const gchar* domain, GLogLevelFlags level, const gchar* message) {
    RepeatedLines& lines = repeated_lines();
    std::string text;
    {
        std::lock_guard<std::mutex> lock(lines.mutex);
        // Domain, level and text together identify a line; the separator keeps one part from
        // running into the next.
        const std::string key = std::string(domain != nullptr ? domain : "") + '\x1f' +
                                std::to_string(static_cast<int>(level)) + '\x1f' + message;
        // Only a new text can empty the table, so it never holds more than 256 entries. Emptying
        // it also drops the pending counts, and each text then prints again as if new.
        if (lines.seen.size() >= RepeatedLines::MOST_TEXTS && lines.seen.count(key) == 0) {
            lines.seen.clear();
        }
        const int64_t now = g_get_monotonic_time();
        const auto [entry, first] = lines.seen.try_emplace(key);
        RepeatedLines::Seen& seen = entry->second;
        // A new entry has a last time of 0, which is no real print time, so `first` lets it
        // through whatever the clock says.
        if (!first && now - seen.last_us < lines.period_us) {
            ++seen.held_back;
            return;
        }
        text = message;
        if (seen.held_back != 0) {
            text += " (" + std::to_string(seen.held_back) + " similar lines not printed)";
        }
        seen.last_us = now;
        seen.held_back = 0;
    }
    // Printed after the lock is released, so slow output does not hold up other threads that log.
    g_log_default_handler(domain, level, text.c_str(), nullptr);
}

void limited_log_handler(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer) {
    // Fatal lines must not be held back, as the process is about to end. A recursive line was
    // logged while this thread was already handling another, perhaps with the table's mutex held,
    // so it must not try to take it again. A null message cannot form a key.
    if ((level & (G_LOG_LEVEL_ERROR | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION)) != 0 || message == nullptr) {
        g_log_default_handler(domain, level, message, nullptr);
        return;
    }
    // GLib calls this: a line that finds no memory for its bookkeeping goes
    // out as GLib would print it, unlimited, rather than through GLib.
    c_callbacks::guarded(
        "GLib log handler", [&] { limit_line(domain, level, message); },
        [&](const char*) { g_log_default_handler(domain, level, message, nullptr); });
}

}  // namespace

// Can be called again to change the period. With a period of 0 no line is held back, since the
// monotonic clock does not run backwards.
void limit_repeated_log_lines(int64_t period_us) {
    {
        std::lock_guard<std::mutex> lock(repeated_lines().mutex);
        repeated_lines().period_us = period_us;
    }
    // Installed after the period is set, so the first line handled already sees it. It serves only
    // domains and levels that have no handler of their own.
    g_log_set_default_handler(limited_log_handler, nullptr);
}

}  // namespace gst
}  // namespace orvanta::camera_manager
