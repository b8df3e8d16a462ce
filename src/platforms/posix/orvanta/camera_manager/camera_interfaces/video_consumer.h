#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <gst/gst.h>

#include "orvanta/camera_manager/camera_interfaces/camera_info.h"
#include "orvanta/containers/slice.h"
#include "orvanta/msgcodec/msgcodec.h"
#include "orvanta/msgs/vorlan.h"
#include "orvanta/net_device/net_device.h"
#include "orvanta/tasks/tasks.h"

namespace orvanta::camera_manager {

// A video service of one camera: a task of its own, connected to its camera
// manager by a pipe whose handler it is.
class VideoConsumer : public Task<1024>, public net_device::NetDeviceMessageHandlerI {
public:
    // Takes the service's end of the pipe pair and becomes its handler.
    VideoConsumer(std::unique_ptr<net_device::NetDevice>&& service_pipe, const std::string& name);
    ~VideoConsumer() override;

    // One live frame, on the source's thread, in the vehicle's time base. The
    // buffer is the caller's for the call; a service that keeps it takes its
    // own reference.
    virtual void push_frame(int64_t timestamp_us, GstBuffer* buffer);
    // Whether the service wants live frames now; with none active the camera
    // manager pauses its source.
    virtual bool is_active() const = 0;
    // Whether the service will not do what the camera state asks of it (a
    // stream or a recording it cannot make, a gate no stream may go to, a
    // recording without a flight): the camera's answer to the vehicle then
    // says the state was not done. Any thread: it looks only at the state and
    // at what the service was made as.
    virtual bool refuses(const msgs::vorlan::camera_state&) const { return false; }
    // Whether the service reads what comes down its pipe. The camera manager
    // sends the vehicle's messages only to those that do: a pipe that nobody
    // reads fills up, and everything sent into it after that is refused.
    virtual bool reads_its_pipe() const { return true; }
    // Run (on the service's thread) whenever the service may have begun or
    // ceased to want frames, so that its camera manager looks again at once
    // instead of at its next pass. Set before the service starts.
    void set_activity_listener(std::function<void()> listener) { _activity_listener = std::move(listener); }

    const char* get_name() const { return _name; }
    net_device::NetDevice& service_pipe() { return *_service_pipe; }

protected:
    // Encodes `message` into the message buffer and sends it up the pipe to
    // destination 255; the device's result (0 sent, -1 refused), or -1 when
    // the record does not fit the buffer.
    template <::msgcodec::Message M>
    int send_message(uint8_t protocol, const M& message) {
        _message_buffer.clear();
        const int n = ::msgcodec::serialize(message, _message_buffer.data, _message_buffer.capacity);
        if (n < 0) {
            return -1;
        }
        _message_buffer.len = static_cast<size_t>(n);
        return send_buffer(protocol);
    }
    // Sends the message buffer as it stands.
    int send_buffer(uint8_t protocol);
    // Tells the listener that is_active may have changed.
    void activity_changed() {
        if (_activity_listener) {
            _activity_listener();
        }
    }

    std::unique_ptr<net_device::NetDevice> _service_pipe;
    char _name[CAMERA_NAME_CAPACITY];
    SliceAlloc<uint8_t, 256> _message_buffer;

private:
    std::function<void()> _activity_listener;
};

// Makes one kind of service for the cameras of one type and product id.
class VideoConsumerFactory {
public:
    VideoConsumerFactory(uint8_t camera_type, uint32_t product_id, std::string name, bool debug_mode = false,
                         bool statistics = false)
        : _camera_type(camera_type),
          _product_id(product_id),
          _name(std::move(name)),
          _debug_mode(debug_mode),
          _statistics(statistics) {}
    virtual ~VideoConsumerFactory() = default;
    VideoConsumerFactory(const VideoConsumerFactory&) = delete;
    VideoConsumerFactory& operator=(const VideoConsumerFactory&) = delete;

    // Takes the pipe end into the service it makes; null when no service can
    // be made.
    virtual std::unique_ptr<VideoConsumer> create_video_service(std::unique_ptr<net_device::NetDevice>&& service_pipe,
                                                                const CameraInfo& camera) = 0;

    // VideoConsumer::refuses as foreseen for the services this factory
    // makes, before one is made: the answer to the vehicle while the camera
    // is still being set up.
    virtual bool refuses(const msgs::vorlan::camera_state&) const { return false; }

    uint8_t get_camera_type() const { return _camera_type; }
    uint32_t get_product_id() const { return _product_id; }
    const std::string& get_name() const { return _name; }

protected:
    uint8_t _camera_type;
    uint32_t _product_id;
    std::string _name;
    bool _debug_mode;
    bool _statistics;
};

}  // namespace orvanta::camera_manager
