#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "orvanta/camera_manager/camera_interfaces/video_consumer.h"
#include "orvanta/camera_manager/camera_interfaces/video_source.h"
#include "orvanta/camera_manager/video_manager/camera_manager.h"
#include "orvanta/console/console.h"
#include "orvanta/event_system/event_processor.h"
#include "orvanta/guarantor/guarantor.h"
#include "orvanta/msgs/vorlan.h"
#include "orvanta/net_device/net_device.h"
#include "orvanta/net_device_pipe/net_device_pipe.h"

namespace orvanta::camera_manager {

// The payload manager's registry of cameras and its bridge between the
// vehicle and them. Everything runs on the main thread; each launched camera
// runs a camera manager on a thread of its own, reached through a pipe pair.
class VideoManager : public net_device::NetDeviceMessageHandlerI {
public:
    // The video manager's end of every camera manager pipe.
    static constexpr net_device::device_address PIPE_ADDRESS = 50;
    // A camera manager's end: 200 + camera type.
    static constexpr net_device::device_address MANAGER_PIPE_BASE = 200;
    static constexpr int PIPE_BUFFER_SIZE = 1024;
    // The vehicle, as the guarantor's peer.
    static constexpr guarantor::NodeAddressType VEHICLE_PEER = 1;
    // Vehicle-to-companion messages.
    static constexpr uint8_t PROTOCOL_COMPANION = 6;
    static constexpr guarantor::StreamID CAMERA_MESSAGE_STREAM =
        (PROTOCOL_COMPANION << 8) | msgs::vorlan::camera_manager_message::ID;

    struct CameraCtx {
        CameraInfo camera;
        uint8_t camera_type = 0;
    };

    struct CameraManagerCtx {
        std::unique_ptr<net_device::NetDevicePipe> pipe;
        std::unique_ptr<std::thread> thread;
        CameraCtx camera;
        // Run by the thread; destroyed once the thread is joined.
        std::unique_ptr<CameraManager> manager;
        std::string logger_name;
        int64_t started_us = 0;
    };

    // A camera that stopped by itself (its source failed) or could not be
    // launched is started again, at the vehicle's next message for it, no
    // sooner than this after; each quick failure doubles the wait, up to the
    // longest, and a camera that ran for the longest wait starts afresh.
    static constexpr int64_t RELAUNCH_PAUSE_US = 5000000;
    static constexpr int64_t LONGEST_RELAUNCH_PAUSE_US = 300000000;

    // Vehicle messages kept for a camera they activated, delivered once it
    // is launched.
    static constexpr size_t KEPT_MESSAGES = 4;

    // What became of a vehicle camera message.
    enum class Delivery {
        DELIVERED,  // handed to the running camera (type 3: to every one)
        WAITING,    // the camera is activated and takes it once launched
        PARTLY,     // handed on, but not all of it is done: photos that found no room
                    // (left out, each named), or a state the camera will not carry
                    // out (a stream or recording it cannot make, a gate no stream
                    // may go to, a recording without a flight)
        REFUSED,    // no camera takes it (stopping, stopped in its pause, not fitted, ...)
    };

    // `clock` (monotonic microseconds, time_us when empty) times the
    // relaunch pauses.
    VideoManager(guarantor::Guarantor& guarantor, std::string data_directory, int64_t photo_time_offset,
                 std::function<int64_t()> clock = {});
    // Stops every camera first.
    ~VideoManager() override;
    VideoManager(const VideoManager&) = delete;
    VideoManager& operator=(const VideoManager&) = delete;

    // False, leaving the factory with the caller, when its product id has one.
    bool add_video_source_factory(std::unique_ptr<VideoSourceFactory>&& factory);
    bool add_video_service_factory(std::unique_ptr<VideoConsumerFactory>&& factory);
    bool add_camera_instance(uint8_t camera_type, uint32_t product_id, std::string instance);
    // Queues the camera for launch by update. A refusal is logged, and its
    // reason given in `why` when asked.
    bool set_camera_active(uint8_t camera_type, uint32_t product_id, std::string* why = nullptr);
    // Takes every camera that stopped by itself out of the main loop (what
    // it said last reaches the vehicle first), then launches every queued
    // camera and puts its pipe into the main loop. A camera is built (its
    // source and services made) on its own thread, so the main loop does not
    // wait for it. A camera that cannot be launched or built is not running,
    // after a critical line; the program goes on.
    void update(int64_t now, event_system::EventProcessor& main_processor);
    // A message for a camera that does not run activates it, and the message
    // is kept for it: the camera acts on the state or photo that started it
    // once the next update has launched it. A camera holds at most
    // CameraManager::PHOTO_QUEUE photos at once (asked for, not yet taken): a
    // photo beyond them is left out, named, and the delivery says so. So does
    // a state the camera will not carry out (a stream or a recording asked of
    // a camera without its encoder, say): it still reaches the camera, which
    // says why.
    Delivery handle_camera_message(const msgs::vorlan::camera_manager_message& message);
    bool find_manager_and_forward(const msgs::vorlan::camera_manager_message& message);
    void on_frame(net_device::NetDevice& device, const net_device::Frame& frame) override;
    void update_time_offset(int64_t offset);
    int64_t get_photo_time_offset() const { return _photo_time_offset; }
    // What is registered, for the code that wires the manager and its tests.
    const VideoSourceFactory* get_video_source_factory(uint32_t product_id) const;
    // Instance strings by product id, then camera type.
    const std::map<uint32_t, std::map<uint8_t, std::string>>& get_camera_instances() const { return _instances; }
    // The service factories of a camera type, in registration order.
    std::vector<const VideoConsumerFactory*> get_video_service_factories(uint8_t camera_type) const;
    std::optional<CameraManagerCtx> launch_camera_manager(CameraCtx camera);

    // Stops every camera manager (its source, services and photo thread) and
    // joins its thread; the pipe ends stay until destruction, since the main
    // loop still lists them. A second call does nothing.
    void stop();
    // The same, waiting at most `bound_us` (none: as long as it takes) for
    // the cameras to stop: the cameras that did not (a pipeline that never
    // lets its camera stop), named, are left running, each photo they hold
    // named as not taken, and the caller ends the program without destroying
    // this video manager.
    std::vector<std::string> stop_within(std::optional<int64_t> bound_us);

    // A condition that must end the program came up (no room in the main
    // loop for a camera): its critical line is logged, and the program is to
    // stop with status 1 after finishing what it records.
    bool must_end_program() const { return _must_end_program; }
    // The cameras running now, by camera type.
    bool is_running(uint8_t camera_type) const { return _camera_managers.count(camera_type) != 0; }

private:
    // When a camera type may be launched again, and how long the next wait
    // after a quick failure is.
    struct RelaunchWait {
        int64_t not_before_us = 0;
        int64_t next_pause_us = RELAUNCH_PAUSE_US;
    };

    // An activated camera and the vehicle's messages kept for it.
    struct WaitingCamera {
        CameraCtx camera;
        std::vector<std::vector<uint8_t>> messages;
        size_t photos = 0;  // in the kept messages
    };

    // What a camera did with a message handed to it.
    enum class HandOver { ALL, PART, NONE };

    bool send_to_manager(CameraManagerCtx& context, uint8_t protocol, ConstSlice<uint8_t> payload);
    // Whether the camera will not carry out a camera state of the message:
    // as its services say once it is built (`manager`), as their factories
    // foresee before.
    bool refuses_state(ConstSlice<uint8_t> payload, uint8_t camera_type, uint32_t product_id,
                       const CameraManager* manager) const;
    // Hands a vehicle message to a launched camera: its photos as far as the
    // camera has room for them (the others named), everything else whole.
    HandOver hand_over(CameraManagerCtx& context, ConstSlice<uint8_t> payload);
    // Copies the message into the hand-over buffer, leaving out (and naming)
    // the photos beyond `photo_room`: the photos kept, and whether any was
    // left out.
    std::pair<size_t, bool> keep_photos(ConstSlice<uint8_t> payload, size_t photo_room, uint8_t camera_type);
    // Makes the camera's source and services, on the camera's thread.
    bool build_camera(CameraManager& manager, const CameraCtx& camera, const std::string& instance);
    // Launches every waiting camera, hands it the messages kept for it (a
    // photo kept for a camera that cannot be launched is said not taken)
    // and puts its pipe into the main loop.
    void launch_waiting_cameras(int64_t now, event_system::EventProcessor& main_processor);
    // A launched camera whose manager has not ended.
    CameraManagerCtx* running_camera(uint8_t camera_type);
    // Sends the message part down the pipe of the running camera of that
    // type (3: of every running camera): none took it, all took it whole, or
    // part of it was left out.
    HandOver forward(uint8_t camera_type, ConstSlice<uint8_t> payload);
    // Takes the cameras whose managers ended by themselves out of the loop.
    void reap_stopped_cameras(int64_t now, event_system::EventProcessor& main_processor);
    // The camera failed at `now` after running since `started_us`.
    void note_failure(uint8_t camera_type, int64_t started_us, int64_t now);
    // set_camera_active; a refusal is logged through `refusals` when given
    // (the vehicle's requests), else every time.
    bool activate_camera(uint8_t camera_type, uint32_t product_id, LogLimiter* refusals,
                         ConstSlice<uint8_t> message = {}, std::string* why = nullptr);

    guarantor::Guarantor& _guarantor;
    std::string _data_directory;
    int64_t _photo_time_offset;
    std::map<uint32_t, std::map<uint8_t, std::string>> _instances;
    std::map<uint32_t, std::unique_ptr<VideoSourceFactory>> _source_factories;
    std::map<uint8_t, std::vector<std::unique_ptr<VideoConsumerFactory>>> _service_factories;
    std::list<WaitingCamera> _waiting_cameras;
    std::map<uint32_t, CameraManagerCtx> _camera_managers;
    std::map<uint8_t, RelaunchWait> _relaunch_waits;
    std::function<int64_t()> _clock;
    bool _must_end_program = false;
    // The vehicle's requests for cameras that are not running, and photos
    // beyond a camera's queue: a line a second of each kind.
    LogLimiter _auto_detect_log;
    LogLimiter _refused_request_log;
    LogLimiter _photo_queue_full_log;
    // One camera is built at a time: the factories serve one caller at a time.
    std::mutex _build_mutex;
    // A message as it goes down a camera's pipe.
    SliceAlloc<uint8_t, PIPE_BUFFER_SIZE> _hand_over_buffer;
};

}  // namespace orvanta::camera_manager
