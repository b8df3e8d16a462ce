#include "orvanta/resources/resources.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>

#include "orvanta/tasks/tasks.h"

namespace orvanta::resources {

namespace {

const char* or_empty(const char* text) { return text != nullptr ? text : ""; }

// snprintf with this module's count: the bytes written including the NUL when
// the text fitted, the buffer size when it was cut.
__attribute__((format(printf, 3, 4))) size_t write_text(char* buffer, size_t size, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    const int n = vsnprintf(buffer, size, fmt, args);
    va_end(args);
    if (n < 0) {
        // Nothing usable was formatted; leave an empty text and report it cut.
        if (size > 0) {
            buffer[0] = '\0';
        }
        return size;
    }
    if (static_cast<size_t>(n) >= size) {
        return size;
    }
    return static_cast<size_t>(n) + 1;
}

// Broken-down UTC time of whole seconds; 0 means now.
struct tm utc_fields(int64_t utc_us) {
    if (utc_us == 0) {
        utc_us = time_utc_us();
    }
    const time_t seconds = static_cast<time_t>(utc_us / 1000000);
    struct tm fields {};
    if (gmtime_r(&seconds, &fields) == nullptr) {
        // Only a year beyond int's range gets here; stamp the epoch instead.
        const time_t epoch = 0;
        gmtime_r(&epoch, &fields);
    }
    return fields;
}

// The time stamp and extension, behind "<directory>/" when a directory part is
// wanted and with nothing in front otherwise.
size_t write_stamped_name(char* buffer, size_t size, bool with_directory, const char* directory,
                          const char* extension, int64_t utc_us) {
    const struct tm t = utc_fields(utc_us);
    if (with_directory) {
        return write_text(buffer, size, "%s/%04i%02i%02i_%02i%02i%02i.%s", or_empty(directory), t.tm_year + 1900,
                          t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, or_empty(extension));
    }
    return write_text(buffer, size, "%04i%02i%02i_%02i%02i%02i.%s", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                      t.tm_hour, t.tm_min, t.tm_sec, or_empty(extension));
}

// Writes one more piece after the `count` bytes (NUL included) already in the
// buffer, from the position of their NUL. Returns the new total count, or the
// buffer size when the piece was cut or filled the buffer to its end.
template <typename Writer>
size_t append_piece(char* buffer, size_t size, size_t count, Writer write) {
    if (count >= size) {
        return size;
    }
    const size_t used = count - 1;
    const size_t piece = write(buffer + used, size - used);
    if (piece >= size - used) {
        return size;
    }
    return used + piece;
}

template <typename T>
size_t into_slice(Slice<T>& text, size_t count) {
    text.len = count;
    return count;
}

char* chars(Slice<uint8_t>& text) { return reinterpret_cast<char*>(text.data); }

}  // namespace

size_t get_resource_name(char* buffer, size_t size, const char* extension, int64_t utc_us,
                         const char* directory) {
    return write_stamped_name(buffer, size, true, directory, extension, utc_us);
}

size_t get_resource_name(Slice<char>& text, const char* extension, int64_t utc_us, const char* directory) {
    return into_slice(text, get_resource_name(text.data, text.capacity, extension, utc_us, directory));
}

size_t get_resource_name(Slice<uint8_t>& text, const char* extension, int64_t utc_us, const char* directory) {
    return into_slice(text, get_resource_name(chars(text), text.capacity, extension, utc_us, directory));
}

size_t get_flight_directory(char* buffer, size_t size, uint32_t node_address, uint32_t flight,
                            const char* base) {
    return write_text(buffer, size, "%s/%08X/%u/", or_empty(base), node_address, flight);
}

size_t get_flight_directory(Slice<char>& text, uint32_t node_address, uint32_t flight, const char* base) {
    return into_slice(text, get_flight_directory(text.data, text.capacity, node_address, flight, base));
}

size_t get_flight_directory(Slice<uint8_t>& text, uint32_t node_address, uint32_t flight, const char* base) {
    return into_slice(text, get_flight_directory(chars(text), text.capacity, node_address, flight, base));
}

size_t get_resource_directory(char* buffer, size_t size, uint32_t node_address, uint32_t flight,
                              const char* name, const char* base) {
    const size_t count = get_flight_directory(buffer, size, node_address, flight, base);
    return append_piece(buffer, size, count,
                        [name](char* at, size_t room) { return write_text(at, room, "%s/", or_empty(name)); });
}

size_t get_resource_directory(Slice<char>& text, uint32_t node_address, uint32_t flight, const char* name,
                              const char* base) {
    return into_slice(text, get_resource_directory(text.data, text.capacity, node_address, flight, name, base));
}

size_t get_resource_directory(Slice<uint8_t>& text, uint32_t node_address, uint32_t flight, const char* name,
                              const char* base) {
    return into_slice(text, get_resource_directory(chars(text), text.capacity, node_address, flight, name, base));
}

size_t get_resource_path(char* buffer, size_t size, uint32_t node_address, uint32_t flight,
                         const char* extension, const char* name, int64_t utc_us, const char* base) {
    const size_t count = get_resource_directory(buffer, size, node_address, flight, name, base);
    // The resource directory already ends with "/", so the file name follows
    // without another one.
    return append_piece(buffer, size, count, [extension, utc_us](char* at, size_t room) {
        return write_stamped_name(at, room, false, nullptr, extension, utc_us);
    });
}

size_t get_resource_path(Slice<char>& text, uint32_t node_address, uint32_t flight, const char* extension,
                         const char* name, int64_t utc_us, const char* base) {
    return into_slice(text, get_resource_path(text.data, text.capacity, node_address, flight, extension, name,
                                              utc_us, base));
}

size_t get_resource_path(Slice<uint8_t>& text, uint32_t node_address, uint32_t flight, const char* extension,
                         const char* name, int64_t utc_us, const char* base) {
    return into_slice(text, get_resource_path(chars(text), text.capacity, node_address, flight, extension, name,
                                              utc_us, base));
}

namespace {

void append_component(std::string& left, const std::string& right) {
    if (!left.empty() && left.back() != '/' && !right.empty() && right.front() != '/') {
        left += '/';
    }
    left += right;
}

}  // namespace

std::string get_camera_directory(const std::string& base, std::string name, uint8_t camera_type) {
    std::string path = base;
    append_component(path, name);
    append_component(path, std::to_string(camera_type));
    return path;
}

}  // namespace orvanta::resources
