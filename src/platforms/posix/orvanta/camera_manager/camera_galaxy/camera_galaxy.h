#pragma once

#include <cstdint>
#include <string>

#include "orvanta/camera_manager/galaxy_sdk/gx_api.h"

namespace orvanta {

using GX_FRAME_BUFFER = gx::GX_FRAME_BUFFER;

// Drives one machine-vision camera through the camera SDK: opens it by
// index, chooses a Bayer format of the configured depth, loads the default
// parameter set, then runs automatic exposure and gain with software-triggered
// acquisition. Every frame is one trigger and one dequeued SDK buffer, stamped
// with monotonic time moved to the middle of the exposure. No lock of its own:
// its user serialises the calls (only release_frame may come from another
// thread).
class CameraGalaxy {
public:
    // SDK feature identifiers used here.
    static constexpr gx::GX_FEATURE_ID DEVICE_VENDOR_NAME = 0x50000000;
    static constexpr gx::GX_FEATURE_ID DEVICE_MODEL_NAME = 0x50000001;
    static constexpr gx::GX_FEATURE_ID DEVICE_SERIAL_NUMBER = 0x50000004;
    static constexpr gx::GX_FEATURE_ID PIXEL_FORMAT = 0x300003F6;
    static constexpr gx::GX_FEATURE_ID USER_SET_SELECTOR = 0x30001B58;
    static constexpr gx::GX_FEATURE_ID USER_SET_LOAD = 0x70001B59;
    static constexpr gx::GX_FEATURE_ID EXPECTED_GRAY_VALUE = 0x10001776;
    static constexpr gx::GX_FEATURE_ID EXPOSURE_AUTO = 0x30000BC2;
    static constexpr gx::GX_FEATURE_ID AUTO_EXPOSURE_TIME_MAX = 0x2000177F;
    static constexpr gx::GX_FEATURE_ID GAIN_AUTO = 0x30001388;
    static constexpr gx::GX_FEATURE_ID TRIGGER_SOURCE = 0x30000BC5;
    static constexpr gx::GX_FEATURE_ID TRIGGER_MODE = 0x30000BBD;
    static constexpr gx::GX_FEATURE_ID TRIGGER_SELECTOR = 0x30000BC7;
    static constexpr gx::GX_FEATURE_ID TRIGGER_SOFTWARE = 0x70000BBE;
    static constexpr gx::GX_FEATURE_ID EXPOSURE_TIME = 0x20000BC1;
    static constexpr gx::GX_FEATURE_ID GAIN = 0x20001393;

    static constexpr uint32_t FRAME_TIMEOUT_MS = 1000;
    static constexpr long FRAME_RETRY_PAUSE_US = 100000;

    CameraGalaxy(int device_index, double max_exposure_time, int64_t shutter_time);

    // The open sequence; 0, an SDK status, or -1 without a Bayer format of
    // the configured depth. A second call on an open camera skips the SDK
    // initialisation and the device opening.
    int open();
    // Stops acquisition, closes the device and, when this object
    // initialised the SDK, the SDK.
    int close();
    // One frame by software trigger. On 0 the caller holds the buffer until
    // release_frame.
    int get_frame(int64_t& timestamp_us, GX_FRAME_BUFFER*& frame);
    int release_frame(GX_FRAME_BUFFER* frame);
    // Refreshes the SDK's device list.
    static int list_devices();

    void set_depth(int depth) { _depth = depth; }
    int get_depth() const { return _depth; }

    int get_int(gx::GX_FEATURE_ID feature, int64_t& value);
    int set_int(gx::GX_FEATURE_ID feature, int64_t value);
    int set_enum(gx::GX_FEATURE_ID feature, int64_t value);
    int get_float(gx::GX_FEATURE_ID feature, double& value);
    int set_float(gx::GX_FEATURE_ID feature, double value);
    int command(gx::GX_FEATURE_ID feature);
    // The text of a string feature; on failure `value` is left as it was.
    int get_string(gx::GX_FEATURE_ID feature, std::string& value);

    const std::string& get_vendor() const { return _vendor; }
    const std::string& get_model() const { return _model; }
    const std::string& get_device_serial() const { return _device_serial; }
    const std::string& get_pixel_format() const { return _pixel_format; }
    double get_gain() const { return _gain; }
    double get_exp_time() const { return _exposure_time; }

private:
    int _device_index;
    double _max_exposure_time;
    int64_t _shutter_time;
    gx::GX_DEV_HANDLE _device = nullptr;
    std::string _vendor;
    std::string _model;
    std::string _device_serial;
    std::string _pixel_format = "rggb";
    int _depth = 8;
    bool _library_initialised = false;
    double _exposure_time = 0;
    double _gain = 0;
};

}  // namespace orvanta
