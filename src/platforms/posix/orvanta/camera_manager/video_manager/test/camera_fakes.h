#pragma once

// Fake sources and services and their factories for the camera manager and
// video manager tests, and the vehicle's side of the guarantor link.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gst/gst.h>

#include "camera_test_support.h"
#include "orvanta/camera_manager/camera_interfaces/video_consumer.h"
#include "orvanta/camera_manager/camera_interfaces/video_source.h"
#include "orvanta/camera_manager/gst_helpers/gst_image.h"
#include "orvanta/event_system/event_processor.h"
#include "orvanta/guarantor/guarantor.h"
#include "orvanta/guarantor/guarantor_sender.h"
#include "orvanta/net_device/net_device_local.h"

namespace orvanta::camera_test {

namespace cm = orvanta::camera_manager;
namespace nd = orvanta::net_device;

// Time stamps of the fake frames: frame n is stamped FRAME_TIME_BASE + n ms,
// and its buffer carries the same time (in ns) and n as its offset.
constexpr int64_t FRAME_TIME_BASE = 1000000000;
// The source's time of every photo.
constexpr int64_t PHOTO_TIME = 5000000;

struct FakeSourceOptions {
    bool emits_frames = true;        // GstImages over new buffers while resumed
    bool triggered_mode = true;      // still images supported
    bool null_photo = false;         // take_photo gives nothing
    bool plain_photo = false;        // an image::Image instead of a GstImage
    int fail_after_frames = -1;      // the camera fails after so many frames (-1: never)
    int photo_ms = 0;                // how long taking a photo takes
    // While set, taking a photo waits (at most the usual bound).
    std::shared_ptr<std::atomic<bool>> photo_gate;
    int width = 64;
    int height = 48;
};

// Fills an I420 buffer of the size with a pattern that depends on `seed`.
inline GstBuffer* pattern_buffer(int width, int height, uint8_t seed) {
    const size_t size = static_cast<size_t>(width) * height * 3 / 2;
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, size, nullptr);
    GstMapInfo map;
    gst_buffer_map(buffer, &map, GST_MAP_WRITE);
    for (size_t i = 0; i < size; ++i) {
        map.data[i] = static_cast<uint8_t>(seed + i * 7);
    }
    gst_buffer_unmap(buffer, &map);
    return buffer;
}

class FakeSource : public cm::VideoSource {
public:
    FakeSource(const std::string& camera_name, uint8_t camera_type, FakeSourceOptions options)
        : VideoSource(camera_name, camera_type), _options(options) {}

    void run() override {
        uint64_t n = 0;
        while (running.load()) {
            cm::VideoSourceHandler* handler = _handler.load();
            if (_options.fail_after_frames >= 0 && n >= static_cast<uint64_t>(_options.fail_after_frames)) {
                _failed.store(true);
                break;
            }
            if (_options.emits_frames && _resumed.load() && handler != nullptr && !triggered()) {
                emit(*handler, n++);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));  // a frame every 2 ms
        }
        if (cm::VideoSourceHandler* handler = _handler.load()) {
            handler->on_source_end();
        }
    }
    void set_handler(cm::VideoSourceHandler* handler) override { _handler.store(handler); }
    int set_triggered_mode(bool on) override {
        if (!_options.triggered_mode) {
            return -1;
        }
        std::lock_guard<std::mutex> lock(_mutex);
        _triggered = on;
        return 0;
    }
    std::unique_ptr<image::Image> take_photo(int64_t& timestamp_us) override {
        photos_asked.fetch_add(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(_options.photo_ms));
        if (_options.photo_gate) {
            (void)wait_until([this] { return !_options.photo_gate->load(); });
        }
        if (_options.null_photo) {
            return nullptr;
        }
        timestamp_us = PHOTO_TIME;
        if (_options.plain_photo) {
            auto image = std::make_unique<image::Image>();
            image->set_format("RGB");
            memcpy(image->header.magic, "ORW1", 4);
            image->header.width = 8;
            image->header.height = 4;
            image->header.bit_depth = 8;
            image->allocate(8 * 4 * 3);
            image->header.data_size = 8 * 4 * 3;
            return image;
        }
        GstBuffer* buffer = pattern_buffer(_options.width, _options.height, 0x40);
        auto image = std::make_unique<cm::GstImage>(buffer, "I420", _options.width, _options.height, 8);
        gst_buffer_unref(buffer);
        return image;
    }
    void pause_video() override {
        _resumed.store(false);
        pauses.fetch_add(1);
    }
    void resume_video() override {
        _resumed.store(true);
        resumes.fetch_add(1);
    }

    bool resumed() const { return _resumed.load(); }
    bool triggered() {
        std::lock_guard<std::mutex> lock(_mutex);
        return _triggered;
    }
    // The pixels of frame n as the source made them.
    const uint8_t* frame_pixels(uint64_t n) {
        std::lock_guard<std::mutex> lock(_mutex);
        return n < _pixels.size() ? _pixels[n] : nullptr;
    }

    std::atomic<int> photos_asked{0};
    std::atomic<int> pauses{0};
    std::atomic<int> resumes{0};

private:
    void emit(cm::VideoSourceHandler& handler, uint64_t n) {
        const int64_t ts = FRAME_TIME_BASE + static_cast<int64_t>(n) * 1000;
        GstBuffer* buffer = pattern_buffer(_options.width, _options.height, static_cast<uint8_t>(n));
        GST_BUFFER_PTS(buffer) = static_cast<GstClockTime>(ts) * 1000;
        GST_BUFFER_OFFSET(buffer) = n;
        cm::GstImage image(buffer, "I420", _options.width, _options.height, 8);
        gst_buffer_unref(buffer);
        {
            std::lock_guard<std::mutex> lock(_mutex);
            _pixels.push_back(image.data);
        }
        handler.on_video_frame(ts, image);
    }

    FakeSourceOptions _options;
    std::atomic<cm::VideoSourceHandler*> _handler{nullptr};
    std::atomic<bool> _resumed{false};
    std::mutex _mutex;
    bool _triggered = false;
    std::vector<const uint8_t*> _pixels;
};

class FakeSourceFactory : public cm::VideoSourceFactory {
public:
    FakeSourceFactory(cm::CameraInfo info, FakeSourceOptions options = {}, bool fails = false)
        : VideoSourceFactory(std::move(info)), _options(options), _fails(fails) {}

    std::unique_ptr<cm::VideoSource> create_video_source(std::string instance, uint8_t camera_type) override {
        if (hold.load()) {
            // Until the test lets it go (or for a generous bound).
            (void)wait_until([this] { return !hold.load(); }, std::chrono::seconds(60));
        }
        instances.push_back(instance);
        if (_fails) {
            calls.fetch_add(1);
            return nullptr;
        }
        auto source = std::make_unique<FakeSource>(_camera_info.name, camera_type, _options);
        made.push_back(source.get());
        calls.fetch_add(1);
        return source;
    }

    // Cameras are built on their own threads: the vectors are read once
    // `calls` says the factory has been asked so often.
    bool asked(size_t n) const {
        return wait_until([&] { return calls.load() >= n; });
    }

    std::vector<std::string> instances;
    std::vector<FakeSource*> made;  // owned by their camera managers
    std::atomic<size_t> calls{0};
    // Set: making a source waits until it is cleared, as a camera whose
    // pipeline takes long to set up.
    std::atomic<bool> hold{false};

private:
    FakeSourceOptions _options;
    bool _fails;
};

// What a fake service saw of one frame.
struct PushedFrame {
    int64_t timestamp;
    GstClockTime pts;
    uint64_t offset;
    const uint8_t* pixels;
};

struct PipeFrame {
    uint8_t protocol;
    uint8_t src;
    uint8_t dst;
    std::vector<uint8_t> bytes;
};

// Records push_frame and on_frame, reports a settable is_active and sends
// frames up its pipe from its own thread.
class FakeService : public cm::VideoConsumer {
public:
    FakeService(std::unique_ptr<nd::NetDevice>&& pipe, const std::string& service_name)
        : VideoConsumer(std::move(pipe), service_name) {}

    void run() override {
        event_system::EventProcessorAlloc<1> processor;
        if (reads_pipe) {
            processor.add_entry(_service_pipe.get());
        }
        for (;;) {
            const bool last_turn = !running.load();
            if (last_turn) {
                // What a service says last, as the streamer's final state
                // report.
                std::lock_guard<std::mutex> lock(_mutex);
                if (!last_words.empty()) {
                    _outgoing.push_back({6, 0, 255, last_words});
                }
            }
            if (last_turn && stop_ms > 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(stop_ms));
            }
            processor.process(2000);
            std::vector<PipeFrame> outgoing;
            {
                std::lock_guard<std::mutex> lock(_mutex);
                outgoing.swap(_outgoing);
            }
            for (const PipeFrame& f : outgoing) {
                nd::Frame frame;
                frame.protocol = f.protocol;
                frame.src = _service_pipe->get_address();
                frame.dst = f.dst;
                frame.data = {f.bytes.data(), f.bytes.size()};
                (void)_service_pipe->send_raw(frame);
            }
            if (last_turn) {
                return;
            }
        }
    }
    void push_frame(int64_t timestamp_us, GstBuffer* buffer) override {
        GstMapInfo map;
        const uint8_t* pixels = nullptr;
        if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
            pixels = map.data;
            gst_buffer_unmap(buffer, &map);
        }
        std::lock_guard<std::mutex> lock(_mutex);
        _pushed.push_back({timestamp_us, GST_BUFFER_PTS(buffer), GST_BUFFER_OFFSET(buffer), pixels});
    }
    bool is_active() const override { return active.load(); }
    bool reads_its_pipe() const override { return reads_pipe; }
    bool refuses(const msgs::vorlan::camera_state& state) const override {
        return refuses_streams && (state.stream_enabled != 0 || state.write_enabled != 0);
    }
    void on_frame(nd::NetDevice&, const nd::Frame& frame) override {
        std::lock_guard<std::mutex> lock(_mutex);
        _received.push_back({frame.protocol, frame.src, frame.dst, {frame.data.begin(), frame.data.end()}});
    }

    // The service begins to want frames, as a stream or a recording that
    // starts, and says so.
    void begin_wanting_frames() {
        active = true;
        activity_changed();
    }
    // Sends the bytes up the pipe (protocol, destination) from the service's
    // thread.
    void send_up(uint8_t protocol, uint8_t dst, std::vector<uint8_t> bytes) {
        std::lock_guard<std::mutex> lock(_mutex);
        _outgoing.push_back({protocol, 0, dst, std::move(bytes)});
    }

    std::vector<PushedFrame> pushed() {
        std::lock_guard<std::mutex> lock(_mutex);
        return _pushed;
    }
    std::vector<PipeFrame> received() {
        std::lock_guard<std::mutex> lock(_mutex);
        return _received;
    }

    std::atomic<bool> active{true};
    // Sent up the pipe when the service stops; set before it starts (by its
    // factory).
    std::vector<uint8_t> last_words;
    int stop_ms = 0;  // how long stopping takes
    // Stands for a stream and a recording it cannot make; set before it starts.
    bool refuses_streams = false;
    // False: the service leaves its end of the pipe unread, as the marker
    // analyzer does; set before it starts.
    bool reads_pipe = true;

private:
    std::mutex _mutex;
    std::vector<PushedFrame> _pushed;
    std::vector<PipeFrame> _received;
    std::vector<PipeFrame> _outgoing;
};

class FakeServiceFactory : public cm::VideoConsumerFactory {
public:
    FakeServiceFactory(uint8_t camera_type, uint32_t product_id, std::string name, bool fails = false)
        : VideoConsumerFactory(camera_type, product_id, std::move(name)), _fails(fails) {}

    std::unique_ptr<cm::VideoConsumer> create_video_service(std::unique_ptr<nd::NetDevice>&& pipe,
                                                            const cm::CameraInfo& camera) override {
        cameras.push_back(camera.name);
        struct Count {
            std::atomic<size_t>& calls;
            ~Count() { calls.fetch_add(1); }
        } count{calls};
        if (!throws.empty()) {
            throw std::runtime_error(throws);
        }
        if (_fails) {
            return nullptr;
        }
        auto service = std::make_unique<FakeService>(std::move(pipe), _name);
        service->last_words = last_words;
        service->stop_ms = stop_ms;
        service->refuses_streams = refuses_streams;
        made.push_back(service.get());
        return service;
    }

    bool refuses(const msgs::vorlan::camera_state& state) const override {
        return foresees_refusal && (state.stream_enabled != 0 || state.write_enabled != 0);
    }

    // As FakeSourceFactory::asked.
    bool asked(size_t n) const {
        return wait_until([&] { return calls.load() >= n; });
    }

    // What every service made says when it stops.
    std::vector<uint8_t> last_words;
    // Set: the service cannot be set up, as an analyzer without its
    // calibration, and the factory throws this text.
    std::string throws;
    std::vector<std::string> cameras;
    std::vector<FakeService*> made;  // owned by their camera managers
    std::atomic<size_t> calls{0};
    // How long every service made takes to stop (as a recording finished).
    int stop_ms = 0;
    // The services made refuse every stream and recording; the factory says
    // so before it makes one when `foresees_refusal` is set.
    bool refuses_streams = false;
    bool foresees_refusal = false;

private:
    bool _fails;
};

// A data record the vehicle received, with the stream it was sent on.
struct VehicleRecord {
    uint8_t protocol;
    uint8_t id;
    std::vector<uint8_t> payload;
};

// The vehicle's guarantor and the payload manager's, on the two ends of an
// in-process link: the payload side (address 50) sends camera messages as
// data; the vehicle side (address 1) records them. The payload side's sender
// also records the stream of every record it sends.
class VehicleLink {
public:
    VehicleLink()
        : _link(50, 1),
          _payload_sender(this, &_link.end_a()),
          _vehicle_sender(&_link.end_b()),
          payload(&_no_handler, &_payload_sender),
          _vehicle(&_vehicle_handler, &_vehicle_sender),
          _vehicle_end(&_vehicle) {
        _link.end_b().set_handler(&_vehicle_end);
    }

    void add_to(event_system::EventProcessor& processor) {
        processor.add_entry(&_link.end_a());
        processor.add_entry(&_link.end_b());
    }
    std::vector<VehicleRecord> records() const { return _vehicle_handler.records; }
    std::vector<guarantor::StreamID> streams() const { return _streams; }

private:
    struct NoHandler : guarantor::GuarantorHandler {};
    struct RecordingHandler : guarantor::GuarantorHandler {
        void handle_data_message(guarantor::NodeAddressType, uint8_t protocol,
                                 const ::msgcodec::MessageInfo& message) override {
            records.push_back({protocol, message.id, {message.data, message.data + message.size}});
        }
        std::vector<VehicleRecord> records;
    };
    struct RecordingSender : guarantor::MessageSender {
        RecordingSender(VehicleLink* link, nd::NetDevice* device) : owner(link), inner(device) {}
        void send_message(guarantor::NodeAddressType peer, guarantor::StreamID stream, uint8_t protocol,
                          const ConstSlice<uint8_t>& record) override {
            owner->_streams.push_back(stream);
            inner.send_message(peer, stream, protocol, record);
        }
        VehicleLink* owner;
        util::GuarantorSender inner;
    };
    struct VehicleEnd : nd::NetDeviceMessageHandlerI {
        explicit VehicleEnd(guarantor::Guarantor* guarantor) : g(guarantor) {}
        void on_frame(nd::NetDevice&, const nd::Frame& frame) override {
            (void)g->handle_frame(frame.src, frame.protocol, frame.data);
        }
        guarantor::Guarantor* g;
    };

    nd::LocalP2PLink<16> _link;
    NoHandler _no_handler;
    RecordingHandler _vehicle_handler;
    RecordingSender _payload_sender;
    util::GuarantorSender _vehicle_sender;
    std::vector<guarantor::StreamID> _streams;

public:
    guarantor::GuarantorAlloc<8, 8, 8, 1100, 4, 4, 16> payload;

private:
    guarantor::GuarantorAlloc<8, 8, 8, 1100, 4, 4, 16> _vehicle;
    VehicleEnd _vehicle_end;
};

// A message record: id, u32 size (little-endian), payload.
inline std::vector<uint8_t> record(uint8_t id, const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> out{id};
    const uint32_t size = static_cast<uint32_t>(payload.size());
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<uint8_t>(size >> (8 * i)));
    }
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

inline void put_u32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
}

// A take_photo record: photo id, ORNet address, flight.
inline std::vector<uint8_t> take_photo_record(uint32_t photo, uint32_t address, uint32_t flight) {
    std::vector<uint8_t> payload;
    put_u32(payload, photo);
    put_u32(payload, address);
    put_u32(payload, flight);
    return record(2, payload);
}

// A camera_state record (33 payload bytes, 38 in all) with a recognisable
// payload.
inline std::vector<uint8_t> camera_state_record(uint8_t seed) {
    std::vector<uint8_t> payload(33);
    for (size_t i = 0; i < payload.size(); ++i) {
        payload[i] = static_cast<uint8_t>(seed + i);
    }
    return record(7, payload);
}

// A camera_state record of flight 17 of node 0x2A that asks for a stream, a
// recording, both or neither.
inline std::vector<uint8_t> camera_state_asking(bool stream, bool write) {
    std::vector<uint8_t> payload(33, 0);
    payload[0] = 17;    // flight_id
    payload[4] = 0x2A;  // ornet_addr
    payload[10] = stream ? 1 : 0;
    payload[11] = write ? 1 : 0;
    return record(7, payload);
}

inline std::vector<uint8_t> concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Threads of this process now. A joined thread may still be listed for a
// moment: the kernel wakes the joiner before it removes the thread's entry.
inline size_t thread_count() {
    size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        ++n;
    }
    return n;
}

// The threads of this process before a test starts its own. ThreadSanitizer's
// runtime starts a thread of its own along with the process's first thread,
// so one is started and joined first to have it counted here.
inline size_t threads_at_start() {
    std::thread([] {}).join();
    // Give the joined thread its moment to leave the list; should it still be
    // listed, threads_back_to takes fewer threads as back too.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return thread_count();
}

// Waits until the process is back to `count` threads (or fewer, should the
// starting count have caught the joined thread still listed); false if it is
// not within the usual limit (a thread that was never joined).
inline bool threads_back_to(size_t count) {
    return wait_until([count] { return thread_count() <= count; });
}

// Files below `dir` whose name starts with `prefix` and ends with `suffix`,
// found recursively.
inline std::vector<std::string> files_starting(const std::string& dir, const std::string& prefix,
                                               const std::string& suffix = ".oraw") {
    std::vector<std::string> found;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (it->is_regular_file() && name.rfind(prefix, 0) == 0 && name.size() >= suffix.size() &&
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
            found.push_back(it->path().string());
        }
    }
    return found;
}

}  // namespace orvanta::camera_test
