#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "orvanta/lidar/lidar_handler/lidar_handler.h"
#include "orvanta/lidar/livox_sdk/livox_sdk.h"

namespace orvanta::lidar {

// Drives a Livox AVIA through the Livox SDK, which runs its own threads and
// reports everything through callbacks: it accepts the lidar that broadcasts,
// configures it (Cartesian coordinates, return mode 3, no IMU push), starts
// sampling, and turns each point packet into a batch of points on the
// vehicle's clock for the lidar handler.
//
// No lock: the device table is touched only by the SDK's callbacks (its
// pending-configuration word with atomic bit operations, since answers to
// different commands may come on different threads); the time offset and its
// flag are atomics written by the main thread. The SDK delivers a device's
// packets on one thread, which owns the point batch.
class LivoxLidar {
public:
    static constexpr const char* _name = "LivoxLidarManager";
    static constexpr int MAX_DEVICES = 32;
    static constexpr size_t BATCH_CAPACITY = 256;
    // Microseconds between successive point slots of a packet.
    static constexpr double POINT_INTERVAL_US = 4.166666666666667;

    // Connect states of a device entry.
    enum ConnectState : uint8_t { DEVICE_OFF = 0, DEVICE_ON = 1, DEVICE_CONFIGURING = 2, DEVICE_SAMPLING = 3 };
    // Bits of the pending-configuration word.
    enum PendingBit : uint32_t { PENDING_RETURN_MODE = 2, PENDING_COORDINATE = 4, PENDING_IMU_RATE = 8 };

    // Starts the SDK (init); `clock` is the monotonic clock (time_us).
    explicit LivoxLidar(const std::shared_ptr<LidarHandler>& handler, std::function<int64_t()> clock = {});
    ~LivoxLidar();
    LivoxLidar(const LivoxLidar&) = delete;
    LivoxLidar& operator=(const LivoxLidar&) = delete;

    // 0 when the SDK runs (or already ran), -1 when it failed to start.
    int init();
    // Stops the SDK and tells the handler: 0, or -1 when it was not started.
    int deinit();
    // A vehicle time_sync: the offset between this machine's clock and the
    // vehicle's, re-estimated on every call.
    void sync_time(int64_t vehicle_time_us);

    // SDK callbacks. The broadcast and device-state callbacks carry no user
    // pointer and reach the source through g_lidars.
    static void on_device_broadcast_static(const livox_sdk::BroadcastDeviceInfo* info);
    static void on_device_change_static(const livox_sdk::DeviceInfo* info, livox_sdk::DeviceEvent event);
    static void on_lidar_data_static(uint8_t handle, livox_sdk::LivoxEthPacket* packet, uint32_t slot_count,
                                     void* user);
    static void device_information_cb(livox_sdk::livox_status status, uint8_t handle,
                                      livox_sdk::DeviceInformationResponse* response, void* user);
    static void lidar_error_status_cb(livox_sdk::livox_status status, uint8_t handle,
                                      livox_sdk::ErrorMessage* message);
    static void set_coordinate_cb(livox_sdk::livox_status status, uint8_t handle, uint8_t response, void* user);
    static void set_return_mode_cb(livox_sdk::livox_status status, uint8_t handle, uint8_t response, void* user);
    static void set_imu_rate_cb(livox_sdk::livox_status status, uint8_t handle, uint8_t response, void* user);
    static void start_sample_cb(livox_sdk::livox_status status, uint8_t handle, uint8_t response, void* user);

    // The source that the handle-less callbacks reach.
    static std::atomic<LivoxLidar*> g_lidars;

    bool is_initialised() const { return _initialised; }
    // Test access to a device entry's connect state.
    uint8_t connect_state(uint8_t handle) const { return _devices[handle].connect_state; }

private:
    struct Device {
        uint8_t handle = MAX_DEVICES;  // MAX_DEVICES marks a free entry
        std::atomic<uint8_t> connect_state{DEVICE_OFF};
        livox_sdk::DeviceInfo info{};
        uint32_t return_mode = 0;
        uint32_t coordinate = 0;
        uint32_t imu_rate = 0;
        std::atomic<uint32_t> pending{0};
    };

    void on_device_broadcast(const livox_sdk::BroadcastDeviceInfo& info);
    void on_device_change(const livox_sdk::DeviceInfo& info, livox_sdk::DeviceEvent event);
    void configure(Device& device);
    void send_coordinate(Device& device);
    void configured(Device& device, PendingBit bit);
    void on_lidar_data(const livox_sdk::LivoxEthPacket& packet, uint32_t slot_count);
    void stop_sdk();

    std::shared_ptr<LidarHandler> _handler;
    std::function<int64_t()> _clock;
    bool _initialised = false;
    std::array<Device, MAX_DEVICES> _devices;
    std::array<LidarPoint, BATCH_CAPACITY> _batch{};
    size_t _batch_len = 0;
    uint8_t _last_timestamp_type = 0;
    std::atomic<bool> _offset_valid{false};
    std::atomic<int64_t> _time_offset{0};
    int64_t _last_packet_time = 0;
};

}  // namespace orvanta::lidar
