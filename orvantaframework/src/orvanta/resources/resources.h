#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "orvanta/containers/slice.h"

// Names under which recorded data lands on disk:
//   <base>/<node address, 8 hex digits>/<flight>/<resource>/<YYYYMMDD_HHMMSS>.<ext>
// The functions only build text, never touch the file system and never
// allocate (except get_camera_directory). Each writes a NUL-terminated text cut
// to the buffer, like snprintf, and returns the bytes written including the
// NUL, or the buffer size when the text was cut: a complete text always
// returns less than the size. The Slice overloads write up to the capacity and
// set the length to the returned count.
namespace orvanta::resources {

// "<directory>/<stamp>.<extension>"; a null directory or extension is empty.
// A utc_us of 0 stamps the current UTC time.
size_t get_resource_name(char* buffer, size_t size, const char* extension, int64_t utc_us,
                         const char* directory);
size_t get_resource_name(Slice<char>& text, const char* extension, int64_t utc_us, const char* directory);
size_t get_resource_name(Slice<uint8_t>& text, const char* extension, int64_t utc_us, const char* directory);

// "<base>/<node address %08X>/<flight>/"
size_t get_flight_directory(char* buffer, size_t size, uint32_t node_address, uint32_t flight,
                            const char* base);
size_t get_flight_directory(Slice<char>& text, uint32_t node_address, uint32_t flight, const char* base);
size_t get_flight_directory(Slice<uint8_t>& text, uint32_t node_address, uint32_t flight, const char* base);

// The flight directory, then "<name>/".
size_t get_resource_directory(char* buffer, size_t size, uint32_t node_address, uint32_t flight,
                              const char* name, const char* base);
size_t get_resource_directory(Slice<char>& text, uint32_t node_address, uint32_t flight, const char* name,
                              const char* base);
size_t get_resource_directory(Slice<uint8_t>& text, uint32_t node_address, uint32_t flight, const char* name,
                              const char* base);

// The resource directory, then "<stamp>.<extension>" (one "/" before the
// stamp).
size_t get_resource_path(char* buffer, size_t size, uint32_t node_address, uint32_t flight,
                         const char* extension, const char* name, int64_t utc_us, const char* base);
size_t get_resource_path(Slice<char>& text, uint32_t node_address, uint32_t flight, const char* extension,
                         const char* name, int64_t utc_us, const char* base);
size_t get_resource_path(Slice<uint8_t>& text, uint32_t node_address, uint32_t flight, const char* extension,
                         const char* name, int64_t utc_us, const char* base);

// base, name and the camera type in decimal joined as path components: a "/"
// goes between two parts only when neither already supplies one and neither
// is empty.
std::string get_camera_directory(const std::string& base, std::string name, uint8_t camera_type);

}  // namespace orvanta::resources
