/*
 * Plays the part of cameras in memory: SDK calls act on one shared, mutex-guarded state that tests
 * set up and inspect. Each SDK call is first logged and checked for an injected status, then for
 * an initialised library and, where it takes a handle, an open device. Frames follow the order
 * GXInitLib, GXOpenDeviceByIndex, GXStreamOn, a software trigger, GXDQBuf, GXQBuf. A trigger adds
 * to a per-device count and wakes waiters on a shared condition variable; GXDQBuf spends one
 * trigger and one free buffer per frame, and GXQBuf gives the buffer back.
 */
#include "orvanta/camera_manager/galaxy_sdk/gx_sim.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

namespace orvanta::gx_sim {

namespace {

using namespace orvanta::gx;

// Ids outside this list take the general path of the call that gets them: setters store the value,
// GXSendCommand succeeds without effect, and GXGetString answers GX_STATUS_NOT_IMPLEMENTED.
constexpr GX_FEATURE_ID VENDOR = 0x50000000;
constexpr GX_FEATURE_ID MODEL = 0x50000001;
constexpr GX_FEATURE_ID SERIAL = 0x50000004;
constexpr GX_FEATURE_ID PIXEL_FORMAT = 0x300003F6;
constexpr GX_FEATURE_ID SOFTWARE_TRIGGER = 0x70000BBE;
constexpr GX_FEATURE_ID EXPOSURE_TIME = 0x20000BC1;
constexpr GX_FEATURE_ID GAIN = 0x20001393;

// A Bayer code of the pixel format naming convention: bits 16..23 are the
// bits per pixel; the low bits number the formats.
struct Bayer {
    int pattern;  // 0 grbg, 1 rggb, 2 gbrg, 3 bggr
    int depth;
};

// Splits a code into its prefix, bits per pixel and format number, and gives nothing for a
// combination outside the three ranges below. 0x01080009 has 8 bits and id 0x09, so it is pattern
// 1 (rggb) at depth 8.
std::optional<Bayer> bayer_of(int64_t code) {
    const int64_t id = code & 0xFFFF;
    const int64_t bits = (code >> 16) & 0xFF;
    // The shift keeps everything above bit 23, so a negative code or one with stray higher bits is
    // refused too.
    if ((code >> 24) != 0x01) {
        return std::nullopt;
    }
    if (bits == 8 && id >= 0x08 && id <= 0x0B) {
        return Bayer{static_cast<int>(id - 0x08), 8};
    }
    // Eight consecutive ids hold two depths of four patterns each. For 0x01100011 the id is 0x11,
    // five past 0x0C: 5 % 4 gives pattern 1 (rggb) and 10 + 2 * (5 / 4) gives depth 12. The
    // samples take 16 bits in memory although fewer carry data.
    if (bits == 16 && id >= 0x0C && id <= 0x13) {
        return Bayer{static_cast<int>((id - 0x0C) % 4), 10 + 2 * static_cast<int>((id - 0x0C) / 4)};
    }
    if (bits == 16 && id >= 0x2E && id <= 0x31) {
        return Bayer{static_cast<int>(id - 0x2E), 16};
    }
    return std::nullopt;
}

// State of one camera; its address is the handle the driver gets, which is why it lives behind a
// unique_ptr and is not moved once made.
struct Device {
    uint32_t index = 0;
    DeviceConfig config;
    bool open = false;
    bool streaming = false;
    int64_t pixel_format = 0;
    std::map<GX_FEATURE_ID, int64_t> ints;
    std::map<GX_FEATURE_ID, double> floats;
    uint32_t pending_triggers = 0;
    uint32_t frames_made = 0;
    // Indexed by the same slot number as `frames`: slot i's header points into memory[i].
    // GXStreamOn reassigns both, which ends the life of the buffers handed out before.
    std::vector<std::vector<uint8_t>> memory;
    // Empty means frames carry the generated mosaic.
    std::vector<uint8_t> fixed_picture;
    std::vector<GX_FRAME_BUFFER> frames;
    // Slots no caller holds, taken from the front and returned at the back, so buffers are used in
    // rotation. A slot may be listed here at most once.
    std::deque<size_t> free;
};

// A status waiting for one matching call; feature 0 matches whichever feature the call names.
struct Injection {
    std::string call;
    GX_STATUS status;
    GX_FEATURE_ID feature;
};

struct Sim {
    std::mutex mutex;
    // Shared by the waiters of all devices, so each waiter rechecks its own device's state when
    // woken.
    std::condition_variable triggered;
    // Ordered by index, which also fixes the order in which GXGetAllDeviceBaseInfo lists the
    // cameras.
    std::map<uint32_t, std::unique_ptr<Device>> devices;
    std::vector<Call> calls;
    std::vector<Injection> injections;
    // One-shot override, taken by the next frame dequeued; a second injection before that replaces
    // the first.
    std::optional<int32_t> frame_status;
    std::optional<size_t> string_size;
    bool initialised = false;
};

Sim& sim() {
    static Sim s;
    return s;
}

// Logs the call and answers an injected status for it, if any; the caller
// holds the lock.
std::optional<GX_STATUS> enter(const char* call, GX_FEATURE_ID feature = 0, double value = 0) {
    Sim& s = sim();
    // Logged before any check, so calls that go on to fail are in the log as well.
    s.calls.push_back({call, feature, value});
    // The oldest match wins and is removed, so two statuses injected for the same call answer two
    // successive calls in the order given. This runs before the initialisation check and the
    // handle lookup, so an injected status hides either of those errors.
    for (auto it = s.injections.begin(); it != s.injections.end(); ++it) {
        if (it->call == call && (it->feature == 0 || it->feature == feature)) {
            const GX_STATUS status = it->status;
            s.injections.erase(it);
            return status;
        }
    }
    if (!s.initialised && std::string(call) != "GXInitLib") {
        return GX_STATUS_NOT_INIT_API;
    }
    return std::nullopt;
}

// Compares addresses without reading through the handle, so a null or unknown handle gives null. A
// device that was closed no longer matches either.
Device* device_of(GX_DEV_HANDLE handle) {
    for (auto& [index, device] : sim().devices) {
        if (device.get() == handle && device->open) {
            return device.get();
        }
    }
    return nullptr;
}

// One call on an open device: logged, answered by an injected status if one
// waits, refused for an unknown handle, else done by `body` under the lock.
template <typename F>
GX_STATUS on_device(GX_DEV_HANDLE handle, const char* call, GX_FEATURE_ID feature, double value, F&& body) {
    std::lock_guard<std::mutex> lock(sim().mutex);
    if (const auto injected = enter(call, feature, value)) {
        return *injected;
    }
    Device* device = device_of(handle);
    if (device == nullptr) {
        return GX_STATUS_INVALID_HANDLE;
    }
    return body(device);
}

// Cuts the text to fit, leaving room for the terminator, and zeroes the rest of the field. "SIM-1"
// into 5 bytes becomes "SIM-" and a zero; with no room nothing is written.
void copy_text(char* out, size_t room, const std::string& text) {
    if (room == 0) {
        return;
    }
    const size_t n = std::min(text.size(), room - 1);
    memcpy(out, text.data(), n);
    memset(out + n, 0, room - n);
}

// Replaces a device already at this index with a fresh one: closed, with no triggers and a frame
// count of zero. The first listed format is the one in force until GXSetEnum changes it; the
// caller holds the lock.
void add_device_locked(uint32_t index, const DeviceConfig& config) {
    auto device = std::make_unique<Device>();
    device->index = index;
    device->config = config;
    device->pixel_format = config.pixel_formats.empty() ? 0 : config.pixel_formats.front();
    sim().devices[index] = std::move(device);
}

int64_t code_of(const nlohmann::json& value) {
    if (value.is_string()) {
        // Base 0 lets the prefix decide, so "0x01080009" is read as hexadecimal; JSON itself has
        // no hexadecimal numbers. Text that is no number throws, which read_devices catches.
        return std::stoll(value.get<std::string>(), nullptr, 0);
    }
    return value.get<int64_t>();
}

std::vector<std::pair<uint32_t, DeviceConfig>> read_devices(const std::string& path) {
    std::vector<std::pair<uint32_t, DeviceConfig>> out;
    std::ifstream in(path);
    if (!in) {
        return out;
    }
    try {
        const nlohmann::json doc = nlohmann::json::parse(in);
        // `devices`, `pixel_formats` and `index` are required, as at() throws without them; the
        // other keys fall back to the DeviceConfig defaults.
        for (const auto& d : doc.at("devices")) {
            DeviceConfig c;
            c.vendor = d.value("vendor", c.vendor);
            c.model = d.value("model", c.model);
            c.serial = d.value("serial", c.serial);
            for (const auto& f : d.at("pixel_formats")) {
                c.pixel_formats.push_back(code_of(f));
            }
            c.width = d.value("width", c.width);
            c.height = d.value("height", c.height);
            c.exposure = d.value("exposure", c.exposure);
            c.gain = d.value("gain", c.gain);
            c.buffers = d.value("buffers", c.buffers);
            out.emplace_back(d.at("index").get<uint32_t>(), c);
        }
    } catch (const std::exception&) {
        // One bad entry drops the devices read before it as well, so load_devices adds either the
        // whole file or nothing.
        out.clear();
    }
    return out;
}

}  // namespace

void reset() {
    Sim& s = sim();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.devices.clear();
    s.calls.clear();
    s.injections.clear();
    s.frame_status.reset();
    s.string_size.reset();
    s.initialised = false;
}

void add_device(uint32_t index, const DeviceConfig& config) {
    std::lock_guard<std::mutex> lock(sim().mutex);
    add_device_locked(index, config);
}

bool load_devices(const std::string& path) {
    // The file is read before the lock is taken, so slow input does not hold up other calls.
    // Should an index occur twice, the later entry replaces the earlier one.
    const auto devices = read_devices(path);
    if (devices.empty()) {
        return false;
    }
    std::lock_guard<std::mutex> lock(sim().mutex);
    for (const auto& [index, config] : devices) {
        add_device_locked(index, config);
    }
    return true;
}

// Returns a copy, so the caller can go through it while other threads go on logging.
std::vector<Call> calls() {
    std::lock_guard<std::mutex> lock(sim().mutex);
    return sim().calls;
}

void clear_calls() {
    std::lock_guard<std::mutex> lock(sim().mutex);
    sim().calls.clear();
}

void inject_status(const std::string& call, GX_STATUS status, GX_FEATURE_ID feature) {
    std::lock_guard<std::mutex> lock(sim().mutex);
    sim().injections.push_back({call, status, feature});
}

// Puts the fixed picture into every buffer; the caller holds the lock.
void fill_fixed(Device& device) {
    for (std::vector<uint8_t>& memory : device.memory) {
        std::copy_n(device.fixed_picture.begin(), std::min(memory.size(), device.fixed_picture.size()),
                    memory.begin());
    }
}

// Takes effect at once in buffers that exist; before the first GXStreamOn there are none, and that
// call fills the new ones itself. Bytes beyond a buffer's size are dropped, an unknown index is
// ignored, and an empty picture brings the mosaic back.
void set_fixed_picture(uint32_t index, std::vector<uint8_t> picture) {
    std::lock_guard<std::mutex> lock(sim().mutex);
    const auto it = sim().devices.find(index);
    if (it != sim().devices.end()) {
        it->second->fixed_picture = std::move(picture);
        fill_fixed(*it->second);
    }
}

void inject_frame_status(int32_t status) {
    std::lock_guard<std::mutex> lock(sim().mutex);
    sim().frame_status = status;
}

void inject_string_size(size_t size) {
    std::lock_guard<std::mutex> lock(sim().mutex);
    sim().string_size = size;
}

bool library_initialised() {
    std::lock_guard<std::mutex> lock(sim().mutex);
    return sim().initialised;
}

// Also 0 for an unknown device and for one that has not streamed yet, since GXStreamOn creates the
// slots.
size_t free_buffers(uint32_t index) {
    std::lock_guard<std::mutex> lock(sim().mutex);
    const auto it = sim().devices.find(index);
    return it == sim().devices.end() ? 0 : it->second->free.size();
}

uint32_t frames_made(uint32_t index) {
    std::lock_guard<std::mutex> lock(sim().mutex);
    const auto it = sim().devices.find(index);
    return it == sim().devices.end() ? 0 : it->second->frames_made;
}

std::vector<uint8_t> mosaic(uint32_t width, uint32_t height, int64_t pixel_format, uint32_t counter) {
    const std::optional<Bayer> bayer = bayer_of(pixel_format);
    if (!bayer) {
        return {};
    }
    static const char* const kPatterns[] = {"grbg", "rggb", "gbrg", "bggr"};
    static const uint8_t kStripes[8][3] = {{255, 255, 255}, {255, 255, 0}, {0, 255, 255}, {0, 255, 0},
                                           {255, 0, 255},   {255, 0, 0},   {0, 0, 255},   {16, 16, 16}};
    const char* pattern = kPatterns[bayer->pattern];
    const bool wide = bayer->depth > 8;
    const size_t sample_bytes = wide ? 2 : 1;
    std::vector<uint8_t> out(static_cast<size_t>(width) * height * sample_bytes);
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            // Row parity picks the pair and column parity the letter within it: with "rggb", y = 1
            // and x = 0 give index 2, a green sample.
            const char channel = pattern[(y % 2) * 2 + (x % 2)];
            // Eight stripes of equal width: at width 64, x = 20 gives 160 / 64 = 2, the third
            // colour. The product is taken in 64 bits so that a large x cannot overflow.
            const uint8_t* colour = kStripes[(static_cast<uint64_t>(x) * 8) / std::max<uint32_t>(width, 1)];
            const uint8_t v8 = channel == 'r' ? colour[0] : channel == 'g' ? colour[1] : colour[2];
            const size_t at = (static_cast<size_t>(y) * width + x) * sample_bytes;
            if (wide) {
                // Moves the 8-bit value to the top of the depth: at depth 12, 255 becomes 255 << 4
                // = 4080 (0x0FF0), stored as 0xF0, then 0x0F.
                const auto v = static_cast<uint16_t>(v8 << (bayer->depth - 8));
                out[at] = static_cast<uint8_t>(v & 0xFF);
                out[at + 1] = static_cast<uint8_t>(v >> 8);
            } else {
                out[at] = v8;
            }
        }
    }
    // Overwrites the first samples with the counter, lowest byte first: 300 (0x12C) becomes 0x2C,
    // 0x01, 0, 0. In wide formats the byte goes in unscaled with a zero high byte, so it reads
    // back the same at each depth. A picture of fewer than four samples holds just the low bytes.
    for (size_t i = 0; i < 4 && i * sample_bytes < out.size(); ++i) {
        const uint8_t byte = static_cast<uint8_t>(counter >> (8 * i));
        out[i * sample_bytes] = byte;
        if (wide) {
            out[i * sample_bytes + 1] = 0;
        }
    }
    return out;
}

}  // namespace orvanta::gx_sim

namespace orvanta::gx {

using gx_sim::Device;
using gx_sim::on_device;
using gx_sim::sim;

GX_STATUS GXInitLib() {
    // The decision is made under the lock but acted on after it is released, because load_devices
    // takes the same mutex.
    bool load = false;
    {
        std::lock_guard<std::mutex> lock(sim().mutex);
        if (const auto injected = gx_sim::enter("GXInitLib")) {
            return *injected;
        }
        sim().initialised = true;
        load = sim().devices.empty();
    }
    const char* path = getenv(gx_sim::CONFIG_ENV);
    // Devices set up beforehand win over the file. A file that cannot be used does not fail the
    // call; the library then starts with no cameras.
    if (load && path != nullptr) {
        (void)gx_sim::load_devices(path);
    }
    return GX_STATUS_SUCCESS;
}

GX_STATUS GXCloseLib() {
    std::lock_guard<std::mutex> lock(sim().mutex);
    if (const auto injected = gx_sim::enter("GXCloseLib")) {
        return *injected;
    }
    // Only the flag changes: devices keep their open and streaming state, and calls other than
    // GXInitLib answer GX_STATUS_NOT_INIT_API until it is set again.
    sim().initialised = false;
    return GX_STATUS_SUCCESS;
}

GX_STATUS GXUpdateDeviceList(uint32_t* device_count, uint32_t timeout_ms) {
    std::lock_guard<std::mutex> lock(sim().mutex);
    // There is no search to wait for, so the time-out serves only as the logged value.
    if (const auto injected = gx_sim::enter("GXUpdateDeviceList", 0, timeout_ms)) {
        return *injected;
    }
    *device_count = static_cast<uint32_t>(sim().devices.size());
    return GX_STATUS_SUCCESS;
}

GX_STATUS GXGetAllDeviceBaseInfo(GX_DEVICE_BASE_INFO* infos, size_t* buffer_size) {
    std::lock_guard<std::mutex> lock(sim().mutex);
    if (const auto injected = gx_sim::enter("GXGetAllDeviceBaseInfo")) {
        return *injected;
    }
    const size_t room = *buffer_size / sizeof(GX_DEVICE_BASE_INFO);
    // All or nothing: with too little room no entry is written and `buffer_size` stays as it was.
    if (room < sim().devices.size()) {
        return GX_STATUS_INVALID_PARAMETER;
    }
    size_t i = 0;
    // Entries are packed from 0 in index order, so a position is not the number to open by: a sole
    // device with index 1 lands in infos[0], yet GXOpenDeviceByIndex wants 1.
    for (const auto& [index, device] : sim().devices) {
        gx_sim::copy_text(infos[i].vendor, sizeof(infos[i].vendor), device->config.vendor);
        gx_sim::copy_text(infos[i].model, sizeof(infos[i].model), device->config.model);
        gx_sim::copy_text(infos[i].serial, sizeof(infos[i].serial), device->config.serial);
        ++i;
    }
    *buffer_size = i * sizeof(GX_DEVICE_BASE_INFO);
    return GX_STATUS_SUCCESS;
}

GX_STATUS GXOpenDeviceByIndex(uint32_t index, GX_DEV_HANDLE* handle) {
    std::lock_guard<std::mutex> lock(sim().mutex);
    if (const auto injected = gx_sim::enter("GXOpenDeviceByIndex", 0, index)) {
        return *injected;
    }
    const auto it = sim().devices.find(index);
    if (it == sim().devices.end()) {
        return GX_STATUS_NOT_FOUND_DEVICE;
    }
    // One handle at a time: a second open is refused until GXCloseDevice clears the flag.
    if (it->second->open) {
        return GX_STATUS_BUSY;
    }
    it->second->open = true;
    *handle = it->second.get();
    return GX_STATUS_SUCCESS;
}

GX_STATUS GXCloseDevice(GX_DEV_HANDLE handle) {
    return on_device(handle, "GXCloseDevice", 0, 0, [&](Device* device) -> GX_STATUS {
        device->streaming = false;
        device->open = false;
        return GX_STATUS_SUCCESS;
    });
}

GX_STATUS GXGetString(GX_DEV_HANDLE handle, GX_FEATURE_ID feature, char* buffer, size_t* size) {
    return on_device(handle, "GXGetString", feature, 0, [&](Device* device) -> GX_STATUS {
        // The last branch makes the whole conditional a temporary string, a copy of the chosen
        // field, which the reference keeps alive to the end of the body.
        const std::string& text = feature == gx_sim::VENDOR   ? device->config.vendor
                                  : feature == gx_sim::MODEL  ? device->config.model
                                  : feature == gx_sim::SERIAL ? device->config.serial
                                                              : std::string();
        if (feature != gx_sim::VENDOR && feature != gx_sim::MODEL && feature != gx_sim::SERIAL) {
            return GX_STATUS_NOT_IMPLEMENTED;
        }
        // `size` is read as the room here and then overwritten with the full length, even if the
        // text was cut: "SIM-1" into 5 bytes reports 6, which tells the caller that it did not
        // fit.
        gx_sim::copy_text(buffer, *size, text);
        *size = text.size() + 1;
        // Changes the reported length alone; the text in the buffer stays as copied. It is cleared
        // after one use.
        if (sim().string_size) {
            *size = *sim().string_size;
            sim().string_size.reset();
        }
        return GX_STATUS_SUCCESS;
    });
}

GX_STATUS GXGetEnumEntryNums(GX_DEV_HANDLE handle, GX_FEATURE_ID feature, uint32_t* entry_count) {
    return on_device(handle, "GXGetEnumEntryNums", feature, 0, [&](Device* device) -> GX_STATUS {
        if (feature != gx_sim::PIXEL_FORMAT) {
            return GX_STATUS_NOT_IMPLEMENTED;
        }
        *entry_count = static_cast<uint32_t>(device->config.pixel_formats.size());
        return GX_STATUS_SUCCESS;
    });
}

GX_STATUS GXGetEnumDescription(GX_DEV_HANDLE handle, GX_FEATURE_ID feature, GX_ENUM_DESCRIPTION* entries,
                               size_t* buffer_size) {
    return on_device(handle, "GXGetEnumDescription", feature, 0, [&](Device* device) -> GX_STATUS {
        if (feature != gx_sim::PIXEL_FORMAT) {
            return GX_STATUS_NOT_IMPLEMENTED;
        }
        const auto& formats = device->config.pixel_formats;
        if (*buffer_size / sizeof(GX_ENUM_DESCRIPTION) < formats.size()) {
            return GX_STATUS_INVALID_PARAMETER;
        }
        for (size_t i = 0; i < formats.size(); ++i) {
            entries[i].value = formats[i];
            // The name is the code in hexadecimal, padded to eight digits: 17825809 is listed as
            // "0x01100011".
            snprintf(entries[i].name, sizeof(entries[i].name), "0x%08llX", static_cast<unsigned long long>(formats[i]));
        }
        *buffer_size = formats.size() * sizeof(GX_ENUM_DESCRIPTION);
        return GX_STATUS_SUCCESS;
    });
}

GX_STATUS GXSetEnum(GX_DEV_HANDLE handle, GX_FEATURE_ID feature, int64_t value) {
    return on_device(handle, "GXSetEnum", feature, static_cast<double>(value), [&](Device* device) -> GX_STATUS {
        if (feature == gx_sim::PIXEL_FORMAT) {
            const auto& formats = device->config.pixel_formats;
            // Only a format the device lists is accepted; a refused one leaves the current format
            // in force.
            if (std::find(formats.begin(), formats.end(), value) == formats.end()) {
                return GX_STATUS_OUT_OF_RANGE;
            }
            // GXDQBuf reads this when it makes a picture, so a change during streaming shows from
            // the next frame made.
            device->pixel_format = value;
            return GX_STATUS_SUCCESS;
        }
        // Other enumerations share the map with integers, so GXGetInt reads back what was set
        // here.
        device->ints[feature] = value;
        return GX_STATUS_SUCCESS;
    });
}

GX_STATUS GXSetInt(GX_DEV_HANDLE handle, GX_FEATURE_ID feature, int64_t value) {
    return on_device(handle, "GXSetInt", feature, static_cast<double>(value), [&](Device* device) -> GX_STATUS {
        device->ints[feature] = value;
        return GX_STATUS_SUCCESS;
    });
}

GX_STATUS GXGetInt(GX_DEV_HANDLE handle, GX_FEATURE_ID feature, int64_t* value) {
    return on_device(handle, "GXGetInt", feature, 0, [&](Device* device) -> GX_STATUS {
        const auto it = device->ints.find(feature);
        // A feature has no value until it is set, so reading it first is answered as not
        // implemented.
        if (it == device->ints.end()) {
            return GX_STATUS_NOT_IMPLEMENTED;
        }
        *value = it->second;
        return GX_STATUS_SUCCESS;
    });
}

GX_STATUS GXSetFloat(GX_DEV_HANDLE handle, GX_FEATURE_ID feature, double value) {
    return on_device(handle, "GXSetFloat", feature, value, [&](Device* device) -> GX_STATUS {
        device->floats[feature] = value;
        return GX_STATUS_SUCCESS;
    });
}

GX_STATUS GXGetFloat(GX_DEV_HANDLE handle, GX_FEATURE_ID feature, double* value) {
    return on_device(handle, "GXGetFloat", feature, 0, [&](Device* device) -> GX_STATUS {
        // Exposure and gain come from the device's configuration, whatever GXSetFloat stored for
        // them; other features return the stored value.
        if (feature == gx_sim::EXPOSURE_TIME) {
            *value = device->config.exposure;
            return GX_STATUS_SUCCESS;
        }
        if (feature == gx_sim::GAIN) {
            *value = device->config.gain;
            return GX_STATUS_SUCCESS;
        }
        const auto it = device->floats.find(feature);
        if (it == device->floats.end()) {
            return GX_STATUS_NOT_IMPLEMENTED;
        }
        *value = it->second;
        return GX_STATUS_SUCCESS;
    });
}

GX_STATUS GXSendCommand(GX_DEV_HANDLE handle, GX_FEATURE_ID feature) {
    return on_device(handle, "GXSendCommand", feature, 0, [&](Device* device) -> GX_STATUS {
        if (feature == gx_sim::SOFTWARE_TRIGGER) {
            if (!device->streaming) {
                return GX_STATUS_INVALID_CALL;
            }
            // Triggers are counted, not merged: two sent before a dequeue give two frames.
            ++device->pending_triggers;
            // Wakes all waiters because they may wait on different devices; waking just one could
            // pick a thread whose device got no trigger.
            sim().triggered.notify_all();
        }
        return GX_STATUS_SUCCESS;
    });
}

GX_STATUS GXStreamOn(GX_DEV_HANDLE handle) {
    return on_device(handle, "GXStreamOn", 0, 0, [&](Device* device) -> GX_STATUS {
        // A repeated start must not rebuild the buffers, as the caller may still hold some of
        // them.
        if (device->streaming) {
            return GX_STATUS_SUCCESS;
        }
        // Room for the deepest format, so that a format set while streaming fits.
        const size_t size = static_cast<size_t>(device->config.width) * device->config.height * 2;
        device->memory.assign(device->config.buffers, std::vector<uint8_t>(size));
        device->frames.assign(device->config.buffers, GX_FRAME_BUFFER{});
        device->free.clear();
        for (size_t i = 0; i < device->config.buffers; ++i) {
            device->free.push_back(i);
        }
        gx_sim::fill_fixed(*device);
        // Triggers left from an earlier run make no frame in this one. `frames_made` is kept, so
        // the counter in the pictures goes on across restarts.
        device->pending_triggers = 0;
        device->streaming = true;
        return GX_STATUS_SUCCESS;
    });
}

GX_STATUS GXStreamOff(GX_DEV_HANDLE handle) {
    return on_device(handle, "GXStreamOff", 0, 0, [&](Device* device) -> GX_STATUS {
        device->streaming = false;
        // Lets a waiting GXDQBuf return at once instead of sitting out its time-out. The buffers
        // stay in place, so a held frame can still be read and queued back.
        sim().triggered.notify_all();
        return GX_STATUS_SUCCESS;
    });
}

GX_STATUS GXDQBuf(GX_DEV_HANDLE handle, GX_FRAME_BUFFER** frame, uint32_t timeout_ms) {
    // Does not go through on_device, since the wait needs a lock it can release: GXSendCommand,
    // GXQBuf and GXStreamOff run on other threads meanwhile.
    std::unique_lock<std::mutex> lock(sim().mutex);
    if (const auto injected = gx_sim::enter("GXDQBuf", 0, timeout_ms)) {
        return *injected;
    }
    gx_sim::Device* device = gx_sim::device_of(handle);
    if (device == nullptr) {
        return GX_STATUS_INVALID_HANDLE;
    }
    if (!device->streaming) {
        return GX_STATUS_INVALID_CALL;
    }
    // With all buffers held by the caller it answers at once without waiting, and a pending
    // trigger stays counted for a later call.
    if (device->free.empty()) {
        return GX_STATUS_BUSY;
    }
    const bool got = sim().triggered.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
        return device->pending_triggers > 0 || !device->streaming || gx_sim::device_of(handle) != device;
    });
    // A stream stopped during the wait counts as a time-out even if a trigger is pending.
    if (!got || !device->streaming || device->pending_triggers == 0) {
        return GX_STATUS_TIMEOUT;
    }
    --device->pending_triggers;
    const size_t slot = device->free.front();
    device->free.pop_front();
    std::vector<uint8_t>& memory = device->memory[slot];
    size_t size = 0;
    if (!device->fixed_picture.empty()) {
        // The bytes are already in the buffer, put there by fill_fixed, so only the size is worked
        // out.
        size = std::min(device->fixed_picture.size(), memory.size());
        ++device->frames_made;
    } else {
        const std::vector<uint8_t> picture =
            gx_sim::mosaic(device->config.width, device->config.height, device->pixel_format, device->frames_made++);
        // Buffers have room for two bytes per sample, so an 8-bit 64 x 48 picture uses 3072 of
        // 6144 bytes. For a format that is no Bayer code the mosaic is empty and the frame reports
        // 0 bytes.
        size = std::min(picture.size(), memory.size());
        std::copy_n(picture.begin(), size, memory.begin());
    }
    GX_FRAME_BUFFER& out = device->frames[slot];
    out.status = GX_FRAME_STATUS_SUCCESS;
    // Only the status is replaced; the picture and the sizes are delivered as usual.
    if (sim().frame_status) {
        out.status = *sim().frame_status;
        sim().frame_status.reset();
    }
    out.image_data = memory.data();
    out.width = static_cast<int32_t>(device->config.width);
    out.height = static_cast<int32_t>(device->config.height);
    out.image_size = static_cast<int32_t>(size);
    *frame = &out;
    return GX_STATUS_SUCCESS;
}

GX_STATUS GXQBuf(GX_DEV_HANDLE handle, GX_FRAME_BUFFER* frame) {
    return on_device(handle, "GXQBuf", 0, 0, [&](Device* device) -> GX_STATUS {
        for (size_t i = 0; i < device->frames.size(); ++i) {
            // A frame is known by the address of its header, so a copy of the struct or another
            // device's frame is refused.
            if (&device->frames[i] == frame) {
                // Refuses a buffer queued twice: listed twice, its slot could be handed out to two
                // holders at once.
                if (std::find(device->free.begin(), device->free.end(), i) != device->free.end()) {
                    return GX_STATUS_INVALID_PARAMETER;
                }
                device->free.push_back(i);
                return GX_STATUS_SUCCESS;
            }
        }
        return GX_STATUS_INVALID_PARAMETER;
    });
}

}  // namespace orvanta::gx
