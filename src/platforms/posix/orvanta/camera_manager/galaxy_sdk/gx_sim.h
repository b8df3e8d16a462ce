#pragma once

// The camera-SDK simulator's own interface, for tests and whole-program runs:
// devices, an ordered log of the SDK calls, statuses to inject and the frames
// it makes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "orvanta/camera_manager/galaxy_sdk/gx_api.h"

namespace orvanta::gx_sim {

// Whole-program runs name a JSON file of devices in this environment
// variable; GXInitLib reads it when no device was set up through add_device:
//   {"devices": [{"index": 1, "vendor": "...", "model": "...", "serial": "...",
//                 "pixel_formats": ["0x01080009", 17825809], "width": 640,
//                 "height": 480, "exposure": 1000.0, "gain": 1.5, "buffers": 4}]}
constexpr const char* CONFIG_ENV = "ORVANTA_GX_SIM_CONFIG";

struct DeviceConfig {
    std::string vendor = "Simulated";
    std::string model = "SIM-1";
    std::string serial = "0001";
    // Pixel-format codes in the order the device lists them.
    std::vector<int64_t> pixel_formats;
    uint32_t width = 64;
    uint32_t height = 48;
    double exposure = 1000.0;  // microseconds, as the camera reports it
    double gain = 1.0;
    uint32_t buffers = 4;
};

// One SDK call: its name, the feature (0 for none) and the value written
// (0 for none).
struct Call {
    std::string call;
    gx::GX_FEATURE_ID feature;
    double value;

    bool operator==(const Call&) const = default;
};

// Forgets devices, calls, injections and the library state.
void reset();
void add_device(uint32_t index, const DeviceConfig& config);
// Reads devices from a JSON file as CONFIG_ENV names it; false, with nothing
// added, for a file that cannot be read or does not hold devices.
bool load_devices(const std::string& path);

std::vector<Call> calls();
void clear_calls();

// The next call of that name (and feature, unless 0) returns the status
// without doing anything else.
void inject_status(const std::string& call, gx::GX_STATUS status, gx::GX_FEATURE_ID feature = 0);
// The next frame dequeued carries this frame status.
void inject_frame_status(int32_t status);
// The next GXGetString reports this length (with its terminator).
void inject_string_size(size_t size);

// Every frame of the device carries these bytes instead of the stripes; they
// are put into its buffers once (no copy per frame, as a camera's DMA), so a
// benchmark measures the driver's and the source's work alone.
void set_fixed_picture(uint32_t index, std::vector<uint8_t> picture);

bool library_initialised();
// Buffers of the device's queue that no caller holds.
size_t free_buffers(uint32_t index);
// Frames made by the device so far.
uint32_t frames_made(uint32_t index);

// The mosaic the simulator delivers as frame number `counter` in the pixel
// format: vertical colour stripes sampled in the format's Bayer pattern, one
// byte per sample at depth 8, else 16-bit little-endian samples scaled to the
// depth; the counter's four bytes are the first four samples. Empty for a
// format that is no Bayer code.
std::vector<uint8_t> mosaic(uint32_t width, uint32_t height, int64_t pixel_format, uint32_t counter);

}  // namespace orvanta::gx_sim
