/*
 * Checks the path builders against exact texts and exact byte counts, NUL included. Most cases are
 * rows of a table that build() turns into a call of one raw-buffer function, using a fixed time
 * stamp so that the text is predictable. Separate tests cover what the table cannot: a buffer of
 * size zero, the Slice overloads, the stamp of the current time and the joining of camera
 * directories.
 */
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>

#include <gtest/gtest.h>

#include "orvanta/resources/resources.h"
#include "orvanta/tasks/tasks.h"

namespace {

namespace res = orvanta::resources;

// 2024-01-31 23:59:59.900 UTC: the fraction must be dropped, not rounded.
constexpr int64_t kStampUs = 1706745599LL * 1000000 + 900000;

// Picks the function that build() calls for a row, so that one table serves all four.
enum class Builder { FlightDirectory, ResourceDirectory, ResourceName, ResourcePath };

// One call and its outcome. Arguments that the chosen builder does not take are left null or 0 in
// the table.
struct PathCase {
    const char* what;
    Builder builder;
    // The size told to the builder; the array behind it is larger.
    size_t size;
    const char* base;  // the directory for ResourceName
    uint32_t node;
    uint32_t flight;
    const char* name;
    const char* extension;
    const char* want_text;
    // Text length plus the NUL, or `size` when the text was cut.
    size_t want_count;
};

// "/data/0000002A/17/" has 18 characters, so it returns 19 both in a 128-byte buffer and in one of
// exactly 19. With size 19 nothing can follow it: append_piece sees a count equal to the size and
// leaves the flight directory as it is. With size 22 three more characters fit before the NUL,
// which gives "lid".
const PathCase kCases[] = {
    {"flight directory", Builder::FlightDirectory, 128, "/data", 42, 17, nullptr, nullptr, "/data/0000002A/17/", 19},
    {"flight directory cut", Builder::FlightDirectory, 10, "/data", 42, 17, nullptr, nullptr, "/data/000", 10},
    {"flight directory filling the buffer", Builder::FlightDirectory, 19, "/data", 42, 17, nullptr, nullptr,
     "/data/0000002A/17/", 19},
    {"flight directory, null base", Builder::FlightDirectory, 128, nullptr, 42, 17, nullptr, nullptr,
     "/0000002A/17/", 14},
    {"largest address and flight", Builder::FlightDirectory, 128, "d", 0xFFFFFFFFu, 4294967295u, nullptr, nullptr,
     "d/FFFFFFFF/4294967295/", 23},
    {"one-byte buffer", Builder::FlightDirectory, 1, "/data", 42, 17, nullptr, nullptr, "", 1},
    {"name, null directory", Builder::ResourceName, 128, nullptr, 0, 0, nullptr, "webm", "/20240131_235959.webm", 22},
    {"name, empty directory", Builder::ResourceName, 128, "", 0, 0, nullptr, "ulg", "/20240131_235959.ulg", 21},
    {"name, dotted extension", Builder::ResourceName, 128, "/logs", 0, 0, nullptr, ".ulg",
     "/logs/20240131_235959..ulg", 27},
    {"name, null extension", Builder::ResourceName, 128, "x", 0, 0, nullptr, nullptr, "x/20240131_235959.", 19},
    {"name cut", Builder::ResourceName, 8, "/logs", 0, 0, nullptr, "ulg", "/logs/2", 8},
    {"resource directory", Builder::ResourceDirectory, 128, "/data", 42, 17, "lidar", nullptr,
     "/data/0000002A/17/lidar/", 25},
    {"resource directory, flight directory fills the buffer", Builder::ResourceDirectory, 19, "/data", 42, 17,
     "lidar", nullptr, "/data/0000002A/17/", 19},
    {"resource directory, name cut", Builder::ResourceDirectory, 22, "/data", 42, 17, "lidar", nullptr,
     "/data/0000002A/17/lid", 22},
    {"resource path", Builder::ResourcePath, 128, "/data", 42, 17, "lidar", "olidar",
     "/data/0000002A/17/lidar/20240131_235959.olidar", 47},
    {"resource path filling the buffer", Builder::ResourcePath, 47, "/data", 42, 17, "lidar", "olidar",
     "/data/0000002A/17/lidar/20240131_235959.olidar", 47},
    {"resource path, one byte short", Builder::ResourcePath, 46, "/data", 42, 17, "lidar", "olidar",
     "/data/0000002A/17/lidar/20240131_235959.olida", 46},
    {"resource path, resource directory fills the buffer", Builder::ResourcePath, 25, "/data", 42, 17, "lidar",
     "olidar", "/data/0000002A/17/lidar/", 25},
    {"resource path, flight directory cut", Builder::ResourcePath, 12, "/data", 42, 17, "lidar", "olidar",
     "/data/00000", 12},
    {"resource path, base with a trailing slash", Builder::ResourcePath, 128, "/data/", 1, 2, "photo", "jpg",
     "/data//00000001/2/photo/20240131_235959.jpg", 44},
};

size_t build(const PathCase& c, char* buffer, size_t size) {
    switch (c.builder) {
        case Builder::FlightDirectory:
            return res::get_flight_directory(buffer, size, c.node, c.flight, c.base);
        case Builder::ResourceDirectory:
            return res::get_resource_directory(buffer, size, c.node, c.flight, c.name, c.base);
        case Builder::ResourceName:
            return res::get_resource_name(buffer, size, c.extension, kStampUs, c.base);
        case Builder::ResourcePath:
            return res::get_resource_path(buffer, size, c.node, c.flight, c.extension, c.name, kStampUs, c.base);
    }
    // Each enumerator returns above, so this is reached only by a value outside the enum; no row
    // expects a count of 0.
    return 0;
}

TEST(ResourcePaths, Cases) {
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        // Larger than the largest size in the table, 128, so that bytes beyond the stated size can
        // be inspected. The fill makes a stray write there visible.
        char buffer[256];
        memset(buffer, 'X', sizeof(buffer));
        const size_t count = build(c, buffer, c.size);
        EXPECT_EQ(count, c.want_count);
        EXPECT_STREQ(buffer, c.want_text);
        // Starts at the stated size, not at the end of the text: what a builder leaves between its
        // NUL and the size is not checked.
        for (size_t i = c.size; i < sizeof(buffer); ++i) {
            ASSERT_EQ(buffer[i], 'X') << "written past the buffer at " << i;
        }
    }
}

// With size 0 there is no room even for a NUL. The path builder depends on append_piece comparing
// count with size first, since `count - 1` would wrap round for a count of 0.
TEST(ResourcePaths, EmptyBufferIsLeftAlone) {
    char buffer[4] = {'X', 'X', 'X', 'X'};
    EXPECT_EQ(res::get_resource_path(buffer, 0, 42, 17, "olidar", "lidar", kStampUs, "/data"), 0u);
    EXPECT_EQ(res::get_resource_name(buffer, 0, "ulg", kStampUs, "/logs"), 0u);
    EXPECT_EQ(std::string(buffer, 4), "XXXX");
}

TEST(ResourcePaths, SliceOverloadsSetTheLength) {
    char chars[10];
    // The slice fields are data, length and capacity; the length starts at 0 and must come back as
    // the count, NUL included.
    orvanta::Slice<char> cut{chars, 0, sizeof(chars)};
    EXPECT_EQ(res::get_flight_directory(cut, 42, 17, "/data"), 10u);
    EXPECT_EQ(cut.len, 10u);
    EXPECT_STREQ(chars, "/data/000");

    uint8_t bytes[128];
    orvanta::Slice<uint8_t> whole{bytes, 0, sizeof(bytes)};
    // 18 characters of flight directory, 6 of "lidar/", 15 of stamp, a dot and 6 of extension make
    // 46, plus the NUL.
    EXPECT_EQ(res::get_resource_path(whole, 42, 17, "olidar", "lidar", kStampUs, "/data"), 47u);
    EXPECT_EQ(whole.len, 47u);
    EXPECT_STREQ(reinterpret_cast<const char*>(bytes), "/data/0000002A/17/lidar/20240131_235959.olidar");

    char dir[128];
    // The length of 5 going in must not matter: the text is written from the start of the data,
    // not appended, and the length is replaced by 25.
    orvanta::Slice<char> directory{dir, 5, sizeof(dir)};
    EXPECT_EQ(res::get_resource_directory(directory, 42, 17, "video", "/data"), 25u);
    EXPECT_EQ(directory.len, 25u);
    orvanta::Slice<uint8_t> name{bytes, 0, sizeof(bytes)};
    EXPECT_EQ(res::get_resource_name(name, "webm", kStampUs, nullptr), 22u);
    EXPECT_EQ(name.len, 22u);
}

// Formats the expected name with strftime, independently of the code under test. The leading "/"
// is what a null directory leaves in front.
std::string stamp_of(time_t seconds) {
    struct tm t {};
    gmtime_r(&seconds, &t);
    char text[32];
    strftime(text, sizeof(text), "/%Y%m%d_%H%M%S.ulg", &t);
    return text;
}

// The builder reads the clock between the two readings, so its stamp may belong to either second
// if one ticks over during the call. Accepting both keeps the test from failing at a second
// boundary.
TEST(ResourcePaths, TimeZeroStampsNow) {
    const time_t before = static_cast<time_t>(orvanta::time_utc_us() / 1000000);
    char buffer[64];
    ASSERT_EQ(res::get_resource_name(buffer, sizeof(buffer), "ulg", 0, nullptr), 21u);
    const time_t after = static_cast<time_t>(orvanta::time_utc_us() / 1000000);
    const std::string got = buffer;
    EXPECT_TRUE(got == stamp_of(before) || got == stamp_of(after)) << got;
}

// Both texts are turned into std::string for the call, so neither may be null.
struct CameraDirectoryCase {
    const char* base;
    const char* name;
    uint8_t camera_type;
    const char* want;
};

// A separator is added only between two non-empty parts with no "/" at the joint. An empty name
// thus adds nothing, and "/data" is joined directly to "1". Existing slashes are never merged:
// "/data/" and "/logs/" give "/data//logs/", to which "2" is added without another one.
const CameraDirectoryCase kCameraCases[] = {
    {"/data/0000002A/17/", "logs", 2, "/data/0000002A/17/logs/2"},
    {"/data", "logs", 2, "/data/logs/2"},
    {"", "logs", 0, "logs/0"},
    {"/data", "", 1, "/data/1"},
    {"/data", "/logs", 255, "/data/logs/255"},
    {"/data/", "/logs/", 2, "/data//logs/2"},
};

TEST(ResourcePaths, CameraDirectory) {
    for (const auto& c : kCameraCases) {
        SCOPED_TRACE(std::string(c.base) + " + " + c.name);
        EXPECT_EQ(res::get_camera_directory(c.base, c.name, c.camera_type), c.want);
    }
}

}  // namespace
