#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <cxxopts.hpp>
#include <nlohmann/json.hpp>

#include "orvanta/application/application.h"
#include "orvanta/console/console.h"
#include "orvanta/camera_manager/video_manager/video_manager.h"
#include "orvanta/event_system/event_processor.h"
#include "orvanta/guarantor/guarantor.h"
#include "orvanta/guarantor/guarantor_sender.h"
#include "orvanta/msgs/vorlan.h"
#include "orvanta/net_device/net_device.h"
#include "orvanta/net_device_factory/net_device_factory.h"
#include "orvanta/sensorbay_app/lidar_side/lidar_side.h"
#include "orvanta/sensorbay_app/time_sync/blinker.h"
#include "orvanta/sensorbay_app/time_sync/gpio.h"

namespace orvanta::sensorbay_app {

// The payload manager: cameras and their video services through the video
// manager, the payload lidars through the lidar side, and the vehicle (peer
// 1 of the guarantor on the gate device) for both. Everything runs on the
// main loop's thread.
class SensorbayApp : public Application,
                     public net_device::NetDeviceMessageHandlerI,
                     public guarantor::GuarantorHandler {
public:
    using Guarantor = guarantor::GuarantorAlloc<8, 64, 128, 512, 4, 4, 20>;

    static constexpr uint8_t OWN_ADDRESS = 50;
    static constexpr guarantor::NodeAddressType VEHICLE = 1;
    static constexpr uint8_t PROTOCOL_VEHICLE = 6;
    static constexpr uint8_t PAYLOAD_BOARD = 4;
    static constexpr uint8_t PROTOCOL_LIDAR = 18;
    static constexpr long LOOP_WAIT_US = 50000;
    static constexpr int64_t HEARTBEAT_PERIOD_US = 500000;
    static constexpr guarantor::StreamID HEARTBEAT_STREAM = (PROTOCOL_VEHICLE << 8) | msgs::vorlan::heartbeat::ID;
    static constexpr guarantor::StreamID BLINK_AT_STREAM = (PROTOCOL_VEHICLE << 8) | msgs::vorlan::blink_at::ID;
    static constexpr size_t EVENT_ENTRIES = 10;
    static constexpr size_t CAMERA_MESSAGE_BYTES = 256;
    // The result of the ack to a camera request: a camera took it (or keeps
    // it for the camera it starts), or not all of it was taken (malformed,
    // the camera stopping, stopped on a failure or not fitted, or a photo
    // beyond its queue).
    static constexpr uint8_t ACK_TAKEN = 0;
    static constexpr uint8_t ACK_NOT_TAKEN = 0xFF;
    // A stop request ends the program within this bound whatever one camera's
    // pipeline does: what is not finished by then is left as it stands.
    static constexpr unsigned STOP_BOUND_S = 20;
    // How long of it the cameras get; the rest completes the recordings of
    // those that did not stop.
    static constexpr int64_t CAMERA_STOP_BOUND_US = 16000000;
    // GLib's and GStreamer's own lines of one text: once, then at most once a
    // minute.
    static constexpr int64_t GLIB_LINE_PERIOD_US = 60000000;

    SensorbayApp();
    ~SensorbayApp() override;

    void start(const cxxopts::ParseResult& result) override;
    // 0 after a stop request, 1 when a condition ended the program.
    int exit_status() const { return _exit_status; }

    void handle_data_message(guarantor::NodeAddressType peer, uint8_t protocol,
                             const ::msgcodec::MessageInfo& message) override;
    bool handle_request(guarantor::NodeAddressType peer, uint8_t protocol, const ::msgcodec::MessageInfo& message,
                        Slice<uint8_t>& response) override;
    // A request the vehicle's order does not carry out: answered as not
    // taken.
    bool refuse_request(guarantor::NodeAddressType peer, uint8_t protocol, const ::msgcodec::MessageInfo& message,
                        Slice<uint8_t>& response) override;
    void on_frame(net_device::NetDevice& device, const net_device::Frame& frame) override;

private:
    // Parses a camera message (its inner bytes copied into the message
    // buffer) and hands it to the video manager: true when a camera took it
    // whole or keeps it for the camera it starts. A request's camera state
    // that a newer request set since is left out.
    bool handle_camera_message(const ::msgcodec::MessageInfo& message, bool requested);
    // Copies the records into the message buffer, but a camera state that a
    // newer request of the vehicle's set since; the bytes kept.
    uint32_t keep_newest_camera_state(uint8_t camera_type, ConstSlice<uint8_t> records);
    std::unique_ptr<net_device::NetDevice> create_gate_device(const nlohmann::json& config);
    std::unique_ptr<Blinker> create_blinker(const nlohmann::json& config);
    void update_blinker(int64_t now);
    void handle_time_sync_message(const msgs::vorlan::time_sync& message);
    void configure_video_manager();
    LidarSettings lidar_settings() const;
    void run_loop();
    // After the loop: the lidar recording is completed first (it needs no
    // pipeline), then the cameras stop and finish their recordings, all
    // under the stop bound.
    void stop_everything();

    net_device::NetDeviceFactory _device_factory;
    std::unique_ptr<drivers::GPIO> _time_sync_gpio;
    std::unique_ptr<camera_manager::VideoManager> _video_manager;
    std::unique_ptr<LidarSide> _lidar;
    nlohmann::json _config;
    std::string _configs_directory;
    std::string _registry_directory;
    std::string _data_directory;
    bool _debug_mode = false;
    double _time_offset_us = 0;
    int64_t _last_blink_us = 0;
    int64_t _blink_period_us = 1000000;
    std::unique_ptr<Blinker> _blinker;
    std::unique_ptr<util::GuarantorSender> _guarantor_sender;
    std::shared_ptr<Guarantor> _guarantor;
    uint8_t _camera_message_buffer[CAMERA_MESSAGE_BYTES] = {};
    // Whose request set each camera's state last (by camera type).
    guarantor::SettingOrder<8> _camera_settings;
    int64_t _last_heartbeat_us = 0;
    int64_t _heartbeat_period_us = HEARTBEAT_PERIOD_US;
    int _exit_status = 0;
    event_system::EventProcessorAlloc<EVENT_ENTRIES> _event_processor;
    // The vehicle's messages that cannot be taken: a line a second of each
    // kind.
    LogLimiter _unexpected_protocol_log;
    LogLimiter _unexpected_request_log;
    LogLimiter _bad_time_sync_log;
    LogLimiter _bad_camera_message_log;
    LogLimiter _superseded_state_log;
};

}  // namespace orvanta::sensorbay_app
