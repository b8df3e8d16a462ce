/*
 * Runs a camera through the SDK's C interface, from opening to frame delivery and closing. Opening
 * identifies the device, picks a pixel format from what the camera lists, loads the default
 * parameters, applies the settings on top and starts the stream last. Each frame is then one
 * software trigger followed by one dequeue, and a buffer handed out must come back through
 * release_frame. The device handle and the library flag are the shared state: they let a repeated
 * open skip finished steps, and a null handle makes the frame calls refuse.
 */
#include "orvanta/camera_manager/camera_galaxy/camera_galaxy.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "orvanta/console/console.h"
#include "orvanta/tasks/tasks.h"

namespace orvanta {

namespace {

// Ties a format code to its colour order and its bits per pixel value, the number compared with
// the configured depth.
struct BayerCode {
    int64_t code;
    const char* pattern;
    int depth;
};

// The Bayer codes of the pixel format naming convention; every other code
// (mono, colour, packed) is ignored.
constexpr BayerCode kBayerCodes[] = {
    {0x01080008, "grbg", 8},  {0x01080009, "rggb", 8},  {0x0108000A, "gbrg", 8},  {0x0108000B, "bggr", 8},
    {0x0110000C, "grbg", 10}, {0x0110000D, "rggb", 10}, {0x0110000E, "gbrg", 10}, {0x0110000F, "bggr", 10},
    {0x01100010, "grbg", 12}, {0x01100011, "rggb", 12}, {0x01100012, "gbrg", 12}, {0x01100013, "bggr", 12},
    {0x0110002E, "grbg", 16}, {0x0110002F, "rggb", 16}, {0x01100030, "gbrg", 16}, {0x01100031, "bggr", 16},
};

// Returns a pointer into the static table, valid for the whole run, or null for a code that is not
// in it.
const BayerCode* find_bayer(int64_t code) {
    for (const BayerCode& b : kBayerCodes) {
        if (b.code == code) {
            return &b;
        }
    }
    return nullptr;
}

constexpr const char* NAME = "CameraGalaxy";

}  // namespace

// Only stores the settings; the SDK is first called in open.
CameraGalaxy::CameraGalaxy(int device_index, double max_exposure_time, int64_t shutter_time)
    : _device_index(device_index), _max_exposure_time(max_exposure_time), _shutter_time(shutter_time) {}

int CameraGalaxy::open() {
    // The flag is set only after success, so a failed initialisation is tried again by the next
    // open.
    if (!_library_initialised) {
        const gx::GX_STATUS status = gx::GXInitLib();
        if (status != gx::GX_STATUS_SUCCESS) {
            debug("ERROR: init lib: %i", status);
            return status;
        }
        _library_initialised = true;
    }
    // Later failures in this function leave the handle set, so another open continues with the
    // same device.
    if (_device == nullptr) {
        const gx::GX_STATUS status = gx::GXOpenDeviceByIndex(static_cast<uint32_t>(_device_index), &_device);
        if (status != gx::GX_STATUS_SUCCESS) {
            // Puts the handle back to null whatever the failed call wrote there, since null is
            // what marks the camera as not open.
            _device = nullptr;
            debug("ERROR: open device %i: %i", _device_index, status);
            return status;
        }
    }
    (void)get_string(DEVICE_VENDOR_NAME, _vendor);
    (void)get_string(DEVICE_MODEL_NAME, _model);
    (void)get_string(DEVICE_SERIAL_NUMBER, _device_serial);
    debug("connected, vendor=%s model=%s serial_number=%s", _vendor.c_str(), _model.c_str(), _device_serial.c_str());

    uint32_t entries = 0;
    gx::GX_STATUS status = gx::GXGetEnumEntryNums(_device, PIXEL_FORMAT, &entries);
    if (status != gx::GX_STATUS_SUCCESS) {
        return status;
    }
    std::vector<gx::GX_ENUM_DESCRIPTION> formats(entries);
    // Goes in as the capacity in bytes and is read back afterwards as the number of bytes filled.
    size_t size = formats.size() * sizeof(gx::GX_ENUM_DESCRIPTION);
    status = gx::GXGetEnumDescription(_device, PIXEL_FORMAT, formats.data(), &size);
    if (status != gx::GX_STATUS_SUCCESS) {
        return status;
    }
    // Drops entries that were not filled. The min keeps resize from growing the vector with zeroed
    // entries if a larger size comes back.
    formats.resize(std::min(formats.size(), size / sizeof(gx::GX_ENUM_DESCRIPTION)));
    // The pattern follows the last Bayer entry listed, the chosen format the
    // last one of the configured depth.
    int64_t chosen = 0;
    bool found = false;
    for (const gx::GX_ENUM_DESCRIPTION& entry : formats) {
        const BayerCode* bayer = find_bayer(entry.value);
        if (bayer == nullptr) {
            continue;
        }
        _pixel_format = bayer->pattern;
        if (bayer->depth == _depth) {
            chosen = bayer->code;
            found = true;
        }
    }
    // Returns before the first write, so a camera without a suitable format keeps its parameters.
    if (!found) {
        return -1;
    }

    (void)set_enum(USER_SET_SELECTOR, 0);
    // Has to come before the settings below, because loading a parameter set replaces the current
    // values.
    status = command(USER_SET_LOAD);
    if (status != gx::GX_STATUS_SUCCESS) {
        debug("ERROR: Reset to DEFAULT camera params: %i", status);
        return status;
    }
    status = set_enum(PIXEL_FORMAT, chosen);
    if (status != gx::GX_STATUS_SUCCESS) {
        debug("ERROR: set pixel format: %i", status);
        return status;
    }
    // Best effort: a camera without one of these still opens.
    (void)set_int(EXPECTED_GRAY_VALUE, int64_t{1} << (_depth - 3));
    (void)set_enum(EXPOSURE_AUTO, 1);
    (void)set_float(AUTO_EXPOSURE_TIME_MAX, _max_exposure_time);
    (void)set_enum(GAIN_AUTO, 1);
    (void)set_enum(TRIGGER_SOURCE, 0);
    (void)set_enum(TRIGGER_MODE, 1);
    (void)set_enum(TRIGGER_SELECTOR, 1);
    // Starts acquisition only once the format and the trigger settings have been requested.
    status = gx::GXStreamOn(_device);
    if (status != gx::GX_STATUS_SUCCESS) {
        debug("ERROR: stream on: %i", status);
        return status;
    }
    return 0;
}

int CameraGalaxy::close() {
    // The steps undo open in reverse order. A failure here or in closing the device returns at
    // once with the handle kept; the SDK is closed only after both.
    gx::GX_STATUS status = gx::GXStreamOff(_device);
    if (status != gx::GX_STATUS_SUCCESS) {
        return status;
    }
    if (_device != nullptr) {
        status = gx::GXCloseDevice(_device);
        if (status != gx::GX_STATUS_SUCCESS) {
            return status;
        }
        // From here on get_frame and release_frame answer GX_STATUS_INVALID_HANDLE without calling
        // the SDK.
        _device = nullptr;
    }
    if (_library_initialised) {
        status = gx::GXCloseLib();
        if (status == gx::GX_STATUS_SUCCESS) {
            _library_initialised = false;
        }
    }
    return status;
}

int CameraGalaxy::get_frame(int64_t& timestamp_us, GX_FRAME_BUFFER*& frame) {
    if (_device == nullptr) {
        return gx::GX_STATUS_INVALID_HANDLE;
    }
    // Read before the trigger is sent, so neither the trigger call nor the wait for the image
    // delays the stamp. It is written even when a later step fails; only a result of 0 makes both
    // outputs usable.
    timestamp_us = time_us();
    gx::GX_STATUS status = command(TRIGGER_SOFTWARE);
    if (status != gx::GX_STATUS_SUCCESS) {
        debug_named(NAME, "Soft trigger failed. Error: %d", status);
        return status;
    }
    frame = nullptr;
    status = gx::GXDQBuf(_device, &frame, FRAME_TIMEOUT_MS);
    if (status != gx::GX_STATUS_SUCCESS) {
        frame = nullptr;
        debug_named(NAME, "Failed to get frame. Error %d", status);
        // Gives a caller that retries in a loop a pause of 100 ms, even when the dequeue fails
        // without waiting for its timeout.
        sleep_us(FRAME_RETRY_PAUSE_US);
        return status;
    }
    if (frame->status != gx::GX_FRAME_STATUS_SUCCESS) {
        // Copied first, because the buffer belongs to the SDK again once it is queued and may be
        // refilled.
        const int32_t frame_status = frame->status;
        (void)gx::GXQBuf(_device, frame);
        frame = nullptr;
        return frame_status;
    }
    // The middle of the exposure, counted from the trigger.
    if (get_float(EXPOSURE_TIME, _exposure_time) == gx::GX_STATUS_SUCCESS) {
        // With a shutter time of 100 and an exposure of 2000 this adds 1050 us. When the exposure
        // cannot be read, the stamp stays at the time before the trigger.
        timestamp_us += std::lround((static_cast<double>(_shutter_time) + _exposure_time) * 0.5);
    }
    (void)get_float(GAIN, _gain);
    return 0;
}

int CameraGalaxy::release_frame(GX_FRAME_BUFFER* frame) {
    if (_device == nullptr) {
        return gx::GX_STATUS_INVALID_HANDLE;
    }
    return gx::GXQBuf(_device, frame);
}

int CameraGalaxy::list_devices() {
    uint32_t count = 0;
    const gx::GX_STATUS status = gx::GXUpdateDeviceList(&count, FRAME_TIMEOUT_MS);
    if (status != gx::GX_STATUS_SUCCESS) {
        return status;
    }
    // No devices is a success, and the second query is skipped.
    if (count == 0) {
        return 0;
    }
    std::vector<gx::GX_DEVICE_BASE_INFO> infos(count);
    size_t size = infos.size() * sizeof(gx::GX_DEVICE_BASE_INFO);
    return gx::GXGetAllDeviceBaseInfo(infos.data(), &size);
}

// This and the accessors below pass the handle and the SDK's status through unchanged.
int CameraGalaxy::get_int(gx::GX_FEATURE_ID feature, int64_t& value) { return gx::GXGetInt(_device, feature, &value); }

int CameraGalaxy::set_int(gx::GX_FEATURE_ID feature, int64_t value) { return gx::GXSetInt(_device, feature, value); }

int CameraGalaxy::set_enum(gx::GX_FEATURE_ID feature, int64_t value) { return gx::GXSetEnum(_device, feature, value); }

int CameraGalaxy::get_float(gx::GX_FEATURE_ID feature, double& value) {
    return gx::GXGetFloat(_device, feature, &value);
}

int CameraGalaxy::set_float(gx::GX_FEATURE_ID feature, double value) {
    return gx::GXSetFloat(_device, feature, value);
}

int CameraGalaxy::command(gx::GX_FEATURE_ID feature) { return gx::GXSendCommand(_device, feature); }

int CameraGalaxy::get_string(gx::GX_FEATURE_ID feature, std::string& value) {
    char buffer[256];
    size_t size = sizeof(buffer);
    const gx::GX_STATUS status = gx::GXGetString(_device, feature, buffer, &size);
    if (status != gx::GX_STATUS_SUCCESS) {
        return status;
    }
    // The reported length counts the terminator; it is trusted only within
    // the buffer, and the text ends at the first zero byte.
    const size_t length = size == 0 ? 0 : std::min(size - 1, sizeof(buffer) - 1);
    // A reported 5 for "SN42" gives a length of 4, and a reported 100000 is cut to 255. strnlen
    // then stops at an earlier zero byte, so stale buffer content never reaches the string.
    value.assign(buffer, strnlen(buffer, length));
    return status;
}

}  // namespace orvanta
