#pragma once

// The Livox lidar SDK as the Livox source calls it: the calls, callbacks and
// records that the source uses, with the layouts and numbers it relies on,
// and nothing more. The build option ORVANTA_LIVOX_SDK names what implements
// it: "vendor", an adapter over the vendor's library on the target, or
// "stand-in" (the default; this machine has no Livox SDK), our own
// livox_sdk.cpp. The stand-in is a small scriptable device model
// (livox_sdk_control.h) instead of a network stack: it keeps the registered
// callbacks, records every command, answers each command from a per-command
// script (success unless told otherwise), and lets tests fire device events
// and point packets from threads of its own, as the SDK's threads would. In
// the program Init and Start succeed and no device ever broadcasts, so no
// real Livox lidar can be driven on the stand-in.

#include <cstdint>

namespace livox_sdk {

// Result of a call, and the status of a command's answer.
using livox_status = int32_t;
inline constexpr livox_status kStatusSuccess = 0;
inline constexpr livox_status kStatusTimeout = -4;

inline constexpr int kBroadcastCodeSize = 16;

struct LivoxSdkVersion {
    int major;
    int minor;
    int patch;
};

#pragma pack(push, 1)

// What a device announces on the network.
struct BroadcastDeviceInfo {
    char broadcast_code[kBroadcastCodeSize];
    uint8_t dev_type;  // 0 is a hub
};
static_assert(sizeof(BroadcastDeviceInfo) == 17);

// What the SDK knows of a device: 58 bytes. Bytes the source does not read
// are kept opaque.
struct DeviceInfo {
    char broadcast_code[kBroadcastCodeSize];  // 0
    uint8_t handle;                           // 16
    uint8_t opaque1[2];                       // 17
    uint8_t type;                             // 19
    uint8_t opaque2[22];                      // 20
    uint32_t state;                           // 42: 0 initialising, 1 normal
    uint32_t feature;                         // 46
    uint32_t status;                          // 50: progress while initialising, else an error code
    uint8_t opaque3[4];                       // 54
};
static_assert(sizeof(DeviceInfo) == 58);

// One point-cloud packet: a header, then the slots' returns, 14 bytes each
// (x, y, z as i32 millimetres, u8 reflectivity, u8 tag).
struct LivoxEthPacket {
    uint8_t opaque[8];
    uint8_t timestamp_type;  // 8
    uint8_t data_type;       // 9: 2 single, 4 dual, 7 triple return
    uint8_t timestamp[8];    // 10: u64 nanoseconds, little-endian
    uint8_t data[1];         // 18
};
inline constexpr int kPacketHeaderSize = 18;
inline constexpr int kReturnSize = 14;

struct DeviceInformationResponse {
    uint8_t ret_code;
    uint8_t firmware_version[4];
};

struct ErrorMessage {
    uint32_t error_code;  // a bit field of status values
};

#pragma pack(pop)

enum DeviceEvent : int {
    kEventConnect = 0,
    kEventDisconnect = 1,
    kEventStateChange = 2,
};

using DeviceBroadcastCallback = void (*)(const BroadcastDeviceInfo* info);
using DeviceStateUpdateCallback = void (*)(const DeviceInfo* info, DeviceEvent event);
using DataCallback = void (*)(uint8_t handle, LivoxEthPacket* packet, uint32_t slot_count, void* client_data);
using DeviceInformationCallback = void (*)(livox_status status, uint8_t handle, DeviceInformationResponse* response,
                                           void* client_data);
using ErrorMessageCallback = void (*)(livox_status status, uint8_t handle, ErrorMessage* message);
using CommonCommandCallback = void (*)(livox_status status, uint8_t handle, uint8_t response, void* client_data);

bool Init();
void GetLivoxSdkVersion(LivoxSdkVersion* version);
void SetBroadcastCallback(DeviceBroadcastCallback cb);
void SetDeviceStateUpdateCallback(DeviceStateUpdateCallback cb);
bool Start();
// Stops the SDK: no callback comes afterwards.
void Uninit();

livox_status AddLidarToConnect(const char* broadcast_code, uint8_t* handle);
livox_status SetDataCallback(uint8_t handle, DataCallback cb, void* client_data);
livox_status QueryDeviceInformation(uint8_t handle, DeviceInformationCallback cb, void* client_data);
livox_status SetErrorMessageCallback(uint8_t handle, ErrorMessageCallback cb);
livox_status SetCartesianCoordinate(uint8_t handle, CommonCommandCallback cb, void* client_data);
livox_status SetSphericalCoordinate(uint8_t handle, CommonCommandCallback cb, void* client_data);
livox_status LidarSetPointCloudReturnMode(uint8_t handle, uint8_t mode, CommonCommandCallback cb, void* client_data);
livox_status LidarSetImuPushFrequency(uint8_t handle, uint8_t frequency, CommonCommandCallback cb, void* client_data);
livox_status LidarStartSampling(uint8_t handle, CommonCommandCallback cb, void* client_data);

}  // namespace livox_sdk
