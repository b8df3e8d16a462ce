#pragma once

// The machine-vision camera SDK as the driver uses it: the calls it makes and
// the fields it reads, nothing more. The build option ORVANTA_GX_SDK names
// what implements it: "stand-in", our simulator (gx_sim.cpp, the default), or
// "vendor", a thin adapter over the vendor's library on the target.

#include <cstddef>
#include <cstdint>

namespace orvanta::gx {

// 0 is success; anything else is the SDK's error number.
using GX_STATUS = int32_t;
using GX_DEV_HANDLE = void*;
// Top four bits: 0x1 integer, 0x2 float, 0x3 enumeration, 0x5 string,
// 0x7 command.
using GX_FEATURE_ID = uint32_t;

constexpr GX_STATUS GX_STATUS_SUCCESS = 0;
constexpr GX_STATUS GX_STATUS_ERROR = -1;
constexpr GX_STATUS GX_STATUS_NOT_FOUND_DEVICE = -3;
constexpr GX_STATUS GX_STATUS_OUT_OF_RANGE = -4;
constexpr GX_STATUS GX_STATUS_INVALID_PARAMETER = -5;
constexpr GX_STATUS GX_STATUS_INVALID_CALL = -6;
constexpr GX_STATUS GX_STATUS_INVALID_HANDLE = -8;
constexpr GX_STATUS GX_STATUS_NOT_IMPLEMENTED = -12;
constexpr GX_STATUS GX_STATUS_NOT_INIT_API = -13;
constexpr GX_STATUS GX_STATUS_TIMEOUT = -14;
constexpr GX_STATUS GX_STATUS_BUSY = -16;

// Frame status: 0 a complete frame.
constexpr int32_t GX_FRAME_STATUS_SUCCESS = 0;
constexpr int32_t GX_FRAME_STATUS_INCOMPLETE = -1;

// One buffer of the acquisition queue, handed out by GXDQBuf until GXQBuf
// takes it back.
struct GX_FRAME_BUFFER {
    int32_t status;    // 0 = complete frame
    void* image_data;  // owned by the SDK
    int32_t width;
    int32_t height;
    int32_t image_size;  // bytes
};

// One entry of an enumeration feature.
struct GX_ENUM_DESCRIPTION {
    int64_t value;
    char name[64];
};

// What the device list says of one camera.
struct GX_DEVICE_BASE_INFO {
    char vendor[64];
    char model[64];
    char serial[64];
};

GX_STATUS GXInitLib();
GX_STATUS GXCloseLib();
GX_STATUS GXUpdateDeviceList(uint32_t* device_count, uint32_t timeout_ms);
// `buffer_size` is the room in bytes; on return the bytes written.
GX_STATUS GXGetAllDeviceBaseInfo(GX_DEVICE_BASE_INFO* infos, size_t* buffer_size);
GX_STATUS GXOpenDeviceByIndex(uint32_t index, GX_DEV_HANDLE* handle);
GX_STATUS GXCloseDevice(GX_DEV_HANDLE handle);
// `size` is the room in bytes; on return the length of the text with its
// terminating zero.
GX_STATUS GXGetString(GX_DEV_HANDLE handle, GX_FEATURE_ID feature, char* buffer, size_t* size);
GX_STATUS GXGetEnumEntryNums(GX_DEV_HANDLE handle, GX_FEATURE_ID feature, uint32_t* entry_count);
// `buffer_size` is the room in bytes; on return the bytes written.
GX_STATUS GXGetEnumDescription(GX_DEV_HANDLE handle, GX_FEATURE_ID feature, GX_ENUM_DESCRIPTION* entries,
                               size_t* buffer_size);
GX_STATUS GXSetEnum(GX_DEV_HANDLE handle, GX_FEATURE_ID feature, int64_t value);
GX_STATUS GXSetInt(GX_DEV_HANDLE handle, GX_FEATURE_ID feature, int64_t value);
GX_STATUS GXGetInt(GX_DEV_HANDLE handle, GX_FEATURE_ID feature, int64_t* value);
GX_STATUS GXSetFloat(GX_DEV_HANDLE handle, GX_FEATURE_ID feature, double value);
GX_STATUS GXGetFloat(GX_DEV_HANDLE handle, GX_FEATURE_ID feature, double* value);
GX_STATUS GXSendCommand(GX_DEV_HANDLE handle, GX_FEATURE_ID feature);
GX_STATUS GXStreamOn(GX_DEV_HANDLE handle);
GX_STATUS GXStreamOff(GX_DEV_HANDLE handle);
// Waits up to the time-out for a frame; the buffer stays the caller's until
// GXQBuf. Safe to call while another thread calls GXQBuf.
GX_STATUS GXDQBuf(GX_DEV_HANDLE handle, GX_FRAME_BUFFER** frame, uint32_t timeout_ms);
GX_STATUS GXQBuf(GX_DEV_HANDLE handle, GX_FRAME_BUFFER* frame);

}  // namespace orvanta::gx
