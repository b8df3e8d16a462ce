/*
 * Holds the shared base behaviour of camera sources and video services: bounded names, default
 * refusals and the pipe link. A consumer makes itself the handler of its pipe end when built and
 * withdraws when destroyed. In between, a record encoded into its message buffer leaves through
 * send_buffer.
 */
#include <algorithm>
#include <cstring>

#include "orvanta/camera_manager/camera_interfaces/camera_info.h"
#include "orvanta/camera_manager/camera_interfaces/video_consumer.h"
#include "orvanta/camera_manager/camera_interfaces/video_source.h"

namespace orvanta::camera_manager {

std::string camera_type2str(uint8_t camera_type) {
    switch (camera_type) {
        case CAMERA_TYPE_GIMBAL:
            return "gimbal";
        case CAMERA_TYPE_FPV:
            return "fpv";
        case CAMERA_TYPE_LAND:
            return "land";
        default:
            return "Unknown type";
    }
}

void copy_camera_name(char (&buffer)[CAMERA_NAME_CAPACITY], std::string_view name) {
    // One byte stays free for the NUL: a 40-character name gives n = 31, and the memset below
    // writes a single zero.
    const size_t n = std::min(name.size(), CAMERA_NAME_CAPACITY - 1);
    memcpy(buffer, name.data(), n);
    memset(buffer + n, 0, CAMERA_NAME_CAPACITY - n);
}

// The task's name points into the buffer, which is filled right after: the
// base keeps only the pointer.
VideoSource::VideoSource(const std::string& camera_name, uint8_t camera_type)
    : Task<1024>(_name), _camera_type(camera_type) {
    copy_camera_name(_name, camera_name);
}

int VideoSource::set_triggered_mode(bool) { return -1; }

// The time stamp stays as the caller set it.
std::unique_ptr<image::Image> VideoSource::take_photo(int64_t&) { return nullptr; }

VideoConsumer::VideoConsumer(std::unique_ptr<net_device::NetDevice>&& service_pipe, const std::string& consumer_name)
    : Task<1024>(_name), _service_pipe(std::move(service_pipe)) {
    copy_camera_name(_name, consumer_name);
    if (_service_pipe) {
        _service_pipe->set_handler(this);
    }
}

VideoConsumer::~VideoConsumer() {
    if (_service_pipe) {
        // Members are destroyed after this body, so the pipe end outlives it and would still point
        // at the dying consumer.
        _service_pipe->set_handler(nullptr);
    }
}

void VideoConsumer::push_frame(int64_t, GstBuffer*) {}

int VideoConsumer::send_buffer(uint8_t protocol) {
    if (!_service_pipe) {
        return -1;
    }
    net_device::Frame frame;
    frame.protocol = protocol;
    frame.src = _service_pipe->get_address();
    frame.dst = net_device::MESSAGE_ADDR_BROADCAST;
    frame.data = _message_buffer.as_const();
    return _service_pipe->send_raw(frame);
}

}  // namespace orvanta::camera_manager
