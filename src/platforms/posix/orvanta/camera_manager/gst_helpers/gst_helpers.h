#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gst/gst.h>

#include "orvanta/image/image.h"

namespace orvanta::camera_manager {

// "<camera type>-<camera name>-": the prefix of a camera's logger and
// element names.
std::string get_camera_prefix(std::string_view camera_name, uint8_t camera_type);

// A frame type that can give its pixels as a GStreamer buffer. The camera
// images implement it, so that image_as_gst_buffer knows them without this
// library depending on every source.
class GstBufferProvider {
public:
    // A buffer reference owned by the caller, or null.
    virtual GstBuffer* as_gst_buffer() = 0;

protected:
    ~GstBufferProvider() = default;
};

namespace gst {

// The prefix followed by the name.
std::string get_element_name(std::string_view name, std::string_view prefix);
// The camera prefix of (camera name, camera type) followed by the name.
std::string get_element_name(std::string_view name, std::string_view camera_name, uint8_t camera_type);

// A "capsfilter" element whose caps hold one structure: the media type,
// "width", "height", "framerate" rate/1 and "format", in this order, with the
// caps features on it; null when GStreamer cannot make the element or the
// features. A media type may carry its features in parentheses
// ("video/x-raw(memory:NVMM)").
GstElement* create_capsfilter(std::string_view name, int width, int height, int rate, std::string_view format,
                              const std::vector<std::string>& features, std::string_view media_type);
// The same without "framerate".
GstElement* create_capsfilter_no_framerate(std::string_view name, int width, int height, std::string_view format,
                                           const std::vector<std::string>& features, std::string_view media_type);
// Sets the features on the caps' first structure; true at once for none.
bool add_features_to_caps(GstCaps* caps, const std::vector<std::string>& features);
// Caps of one structure as create_capsfilter makes them, without features
// other than those the media type carries.
GstCaps* create_caps(int width, int height, int rate, std::string_view format, std::string_view media_type);

// Launch text of a capsfilter:
//   capsfilter name=<name> caps="<media>, width=<w>, height=<h>, format=<f>, rate=<r>"
std::string create_capsfilter_str(std::string_view name, int width, int height, int rate, std::string_view format,
                                  std::string_view media_type);
// The same without the rate.
std::string create_capsfilter_no_framerate_str(std::string_view name, int width, int height, std::string_view format,
                                               std::string_view media_type);

struct LinkResult {
    bool success = true;
    std::string error;
};

// Adds every element to the pipeline, then links each to the next, in list
// order. Stops at the first failure with "Failed to add element <name> to
// pipeline" or "Failed to link element <later name> to pipeline"; what was
// added before stays in the bin.
LinkResult link_pipeline(GstElement* pipeline, const std::vector<GstElement*>& elements);

// A new live buffer of `size` bytes (flags live, resync and droppable), with
// the presentation time, no decoding time and the offset; the bytes are copied
// from `data` unless it is null (then left for the caller to fill). Null when
// it cannot be allocated or mapped.
GstBuffer* create_live_buffer(size_t size, GstClockTime pts, uint64_t offset, const void* data);

// The frame's pixels as a buffer the caller owns: a new reference to the
// buffer a camera image wraps, or a new buffer with a copy; null for an image
// of no camera.
GstBuffer* image_as_gst_buffer(image::Image& image);

// What an error or a warning on a bus says: its text (empty without one),
// its debug text, when it has one, and the element that posted it.
struct BusMessageText {
    std::string text;
    std::optional<std::string> debug;
    std::string element;  // "" when no element posted it

    // The last line of the debug text, where GStreamer gives the element's
    // or the system's reason ("streaming stopped, reason not-negotiated
    // (-4)"); "" without one.
    std::string reason() const;
    // The text with the element and the reason after it, "<text> (element
    // <name>: <reason>)": a generic text such as "Internal data stream
    // error." says nothing alone.
    std::string described() const;
};

// The texts of a GST_MESSAGE_ERROR; the message keeps nothing for the caller
// to free.
BusMessageText parse_bus_error(GstMessage* message);
// The texts of a GST_MESSAGE_WARNING.
BusMessageText parse_bus_warning(GstMessage* message);

// Makes GLib's and GStreamer's own warnings and criticals come once, then
// at most once a period with the count of those held back, for each text:
// a pipeline whose buffer pool or bus got no descriptor complains at every
// frame. For a program to call once, early; fatal errors pass as they are.
void limit_repeated_log_lines(int64_t period_us);

// The first of `elements` made by the "queue" factory, or null. A leaky
// queue drops frames when its consumer falls behind; its "overrun" signal
// (emitted on the thread that pushes, before each drop) lets its owner count
// them.
GstElement* find_queue(const std::vector<GstElement*>& elements);

// Whether the pipeline's bus can deliver messages. GStreamer makes a bus that
// cannot (and says so on standard error) when the process has no descriptor
// left for its wake-up: a pipeline on such a bus is not to be run.
bool pipeline_bus_usable(GstElement* pipeline);
// Each streaming thread of the pipeline gets a signal stack of its own as it
// starts, from which a fault ending the program is said
// (guard_thread_stack).
void guard_streaming_threads(GstElement* pipeline);

}  // namespace gst
}  // namespace orvanta::camera_manager
