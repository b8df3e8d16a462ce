#pragma once

// Shared by the streaming service's tests: cameras, raw frames, the camera
// manager's end of a service pipe, camera-state records and the test gate's
// key.

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gst/gst.h>

#include "camera_test_support.h"
#include "orvanta/camera_manager/bitrate_controller/bitrate_controller.h"
#include "orvanta/camera_manager/camera_interfaces/camera_info.h"
#include "orvanta/msgcodec/msgcodec.h"
#include "orvanta/msgs/vorlan.h"
#include "orvanta/net_device_pipe/net_device_pipe.h"
#include "video_gate.h"

namespace orvanta::camera_test {

namespace cm = orvanta::camera_manager;
namespace nd = orvanta::net_device;

inline const video_gate::Key kGateKey = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87,
                                         0x98, 0xA9, 0xBA, 0xCB, 0xDC, 0xED, 0xFE, 0x0F};

inline cm::CameraInfo camera(const std::string& name, uint16_t width, uint16_t height, uint8_t rate,
                             const std::string& format, uint32_t product_id = 0x0C01) {
    cm::CameraInfo info;
    info.name = name;
    info.image_width = width;
    info.image_height = height;
    info.video = {width, height, rate, format};
    info.product_id = product_id;
    return info;
}

// Bitrate limits of the test streams; no decrease weight, so loopback's
// varying roundtrips do not matter.
inline cm::BitrateController::Config test_bitrates() { return {0.1, 0.1, 0.2, 0.0, 0.5, 200000, 2000000}; }

// A raw frame of the format ("I420" or "YUY2") whose content moves with n.
inline GstBuffer* raw_frame(const std::string& format, int width, int height, int n) {
    const size_t size = format == "YUY2" ? static_cast<size_t>(width) * height * 2
                                         : static_cast<size_t>(width) * height * 3 / 2;
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, size, nullptr);
    GstMapInfo map;
    gst_buffer_map(buffer, &map, GST_MAP_WRITE);
    if (format == "YUY2") {
        // Blocks of luminance that move 2 px a frame, neutral chroma.
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                const int u = x + 2 * n;
                const uint8_t luma = static_cast<uint8_t>(((u / 16 + y / 16) % 2) * 150 + ((u * 7 + y * 13) % 40));
                map.data[(static_cast<size_t>(y) * width + x) * 2] = luma;
                map.data[(static_cast<size_t>(y) * width + x) * 2 + 1] = 128;
            }
        }
    } else {
        for (size_t i = 0; i < size; ++i) {
            map.data[i] = static_cast<uint8_t>((i * 7 + static_cast<size_t>(n) * 3) & 0xFF);
        }
    }
    gst_buffer_unmap(buffer, &map);
    return buffer;
}

struct StateOptions {
    uint32_t flight = 42;
    uint32_t address = 0x2A;
    uint16_t gate_port = 0;
    bool stream = false;
    bool write = false;
    bool stabilization = false;
    const uint8_t* key = kGateKey.data();
};

// A camera_state record; `pad` extra bytes follow its 33.
inline std::vector<uint8_t> camera_state(const StateOptions& o, size_t pad = 0) {
    msgs::vorlan::camera_state s;
    s.flight_id = o.flight;
    s.ornet_addr = o.address;
    s.gate_port = o.gate_port;
    s.stream_enabled = o.stream ? 1 : 0;
    s.write_enabled = o.write ? 1 : 0;
    const uint8_t loopback[4] = {127, 0, 0, 1};
    memcpy(s.video_gate_ip, loopback, 4);
    memcpy(s.key, o.key, 16);
    s.stabilization_enabled = o.stabilization ? 1 : 0;
    std::vector<uint8_t> record(5 + 33 + pad, 0);
    ::msgcodec::serialize(s, record.data(), 5 + 33);
    ::msgcodec::store<uint32_t>(record.data() + 1, static_cast<uint32_t>(33 + pad));
    return record;
}

// The camera manager's end of a service pipe: sends records down, keeps the
// frames the service sends up.
class ManagerEnd : public nd::NetDeviceMessageHandlerI {
public:
    ManagerEnd() {
        auto [service, manager] = nd::create_pipe_devices(1024);
        service->set_address(255);
        manager->set_address(255);
        service_end = std::move(service);
        _end = std::move(manager);
        _end->set_handler(this);
    }
    void send(uint8_t protocol, const std::vector<uint8_t>& bytes) {
        nd::Frame frame;
        frame.protocol = protocol;
        frame.src = 255;
        frame.dst = 255;
        frame.data = {bytes.data(), bytes.size()};
        (void)_end->send_raw(frame);
    }
    // Reads what arrived.
    void poll() { _end->on_event(nd::EVENT_READABLE); }
    void on_frame(nd::NetDevice&, const nd::Frame& frame) override {
        received.push_back({frame.protocol, frame.src, frame.dst, {frame.data.begin(), frame.data.end()}});
    }
    struct Up {
        uint8_t protocol, src, dst;
        std::vector<uint8_t> bytes;
    };
    std::vector<Up> received;
    std::unique_ptr<nd::NetDevice> service_end;

private:
    std::unique_ptr<nd::NetDevicePipe> _end;
};

// Counts the buffers that leave an element's src pad.
class BufferCounter {
public:
    explicit BufferCounter(GstElement* element) {
        GstPad* pad = gst_element_get_static_pad(element, "src");
        gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, count_static, this, nullptr);
        gst_object_unref(pad);
    }
    int count() const { return _count.load(); }

private:
    static GstPadProbeReturn count_static(GstPad*, GstPadProbeInfo*, gpointer data) {
        static_cast<BufferCounter*>(data)->_count.fetch_add(1);
        return GST_PAD_PROBE_OK;
    }
    std::atomic<int> _count{0};
};

// The names of the elements from `first` downstream, in link order.
inline std::vector<std::string> chain_from(GstElement* first) {
    std::vector<std::string> names;
    GstElement* element = first;
    gst_object_ref(element);
    while (element != nullptr) {
        names.push_back(GST_OBJECT_NAME(element));
        GstPad* src = gst_element_get_static_pad(element, "src");
        gst_object_unref(element);
        element = nullptr;
        if (src != nullptr) {
            GstPad* peer = gst_pad_get_peer(src);
            if (peer != nullptr) {
                element = gst_pad_get_parent_element(peer);
                gst_object_unref(peer);
            }
            gst_object_unref(src);
        }
    }
    return names;
}

// The names with the camera prefix put in front.
inline std::vector<std::string> prefixed(const std::string& prefix, std::vector<std::string> names) {
    for (std::string& n : names) {
        n = prefix + n;
    }
    return names;
}

}  // namespace orvanta::camera_test
