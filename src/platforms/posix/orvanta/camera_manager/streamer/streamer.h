#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include <gio/gio.h>
#include <gst/gst.h>
#include <spdlog/logger.h>

#include "orvanta/camera_manager/bitrate_controller/bitrate_controller.h"
#include "orvanta/camera_manager/gst_helpers/context_source.h"
#include "orvanta/camera_manager/video_fragment/pending_frames.h"
#include "orvanta/camera_manager/video_fragment/video_fragment.h"
#include "orvanta/msgs/video.h"
#include "orvanta/msgs/video_format.h"

namespace orvanta::camera_manager {

// Detections handed in with raw frames, kept until their encoded frame comes
// out of the encoder (matched by presentation time).
class DetectionsCache {
public:
    static constexpr size_t MAX_ENTRIES = 9;

    struct DetectionsByBuffer {
        std::vector<msgs::video::detection_item> detections;
        uint64_t timestamp = 0;  // presentation time; 0 marks a free entry
        int64_t time_added = 0;
    };

    // Moves the list into the first free entry, a new one while fewer than 9,
    // else the oldest. Returns the number of entries when one was appended,
    // 0 otherwise.
    size_t add(std::vector<msgs::video::detection_item>& detections, uint64_t timestamp, int64_t now);
    DetectionsByBuffer* get(uint64_t timestamp);
    void drop(uint64_t timestamp);
    size_t size() const { return _entries.size(); }

private:
    std::vector<DetectionsByBuffer> _entries;
};

// The working part of a camera's streaming service: pushes raw frames into
// the encoder pipeline, cuts the encoded frames into sealed datagrams, sends
// them to the video gate, keeps them 15 s for the gate's requests and steers
// the encoder's bitrate from the gate's acknowledgements.
//
// Threads: the video source's thread calls push_frame; GStreamer's streaming
// thread delivers encoded frames; the service thread, which runs the default
// main context, calls everything else (update every turn, the socket and bus
// callbacks, set_key, set_video_gate_address, set_streaming). The sample lock
// guards the rings, the sample queue and the pending frames: when the rings
// run dry, the streaming thread takes the oldest pending frame back.
//
// Nothing the camera or the gate does ends the program: an error on the
// pipeline stops this stream, a full ring drops the oldest frame kept for
// the gate, and a gate address that cannot be streamed to is refused.
class Streamer : private PendingFramesHostI, private ReplyHandlerI {
public:
    using Clock = std::function<int64_t()>;

    // Takes over the pipeline, its elements and caps. The pipeline is not
    // started. The socket is bound at once; when that fails the streamer is
    // not usable().
    Streamer(GMainLoop* loop, GstElement* pipeline, GstElement* appsrc, GstElement* appsink,
             std::vector<GstElement*>&& elements, GstCaps* full, GstCaps* cropped,
             std::unique_ptr<BitrateController>&& controller, msgs::video::VideoFormat video_format,
             uint8_t camera_type, uint32_t frame_decimation, bool statistics, double random_drop_probability,
             std::string data_directory, std::shared_ptr<spdlog::logger>&& logger, Clock clock = nullptr);
    // Stops the pipeline and detaches every callback before releasing
    // anything, so no callback reaches a destroyed streamer.
    ~Streamer() override;
    Streamer(const Streamer&) = delete;
    Streamer& operator=(const Streamer&) = delete;

    // Before streaming: counts control blocks on the camera's counter, which
    // outlives this streamer.
    void share_control_counter(std::shared_ptr<ControlCounter> counter);
    void set_key(const uint8_t* key);
    // Port 0, the broadcast address and multicast groups are refused: the
    // old address is forgotten, and streaming stays off until a good address
    // comes. A new address, like the start of a stream, asks the encoder for
    // a key frame, so that a receiver that comes in now decodes from its
    // first frames.
    void set_video_gate_address(const uint8_t* ip, uint16_t port);
    void set_streaming(bool enable, uint32_t ornet_addr, uint32_t flight_id);
    bool streaming() const { return _streaming.load(); }
    bool terminating_stream() const { return _terminating.load(); }

    // One raw frame of the camera's full size, or (`cropped`) of the
    // stabiliser's window. It goes into the pipeline only while the pipeline
    // has been set going with no end-of-stream in it, and only under the caps
    // of its size: a frame made before a restart changed the caps is dropped,
    // so the encoder never reads a buffer of a size it is not set up for.
    void push_frame(GstBuffer* raw, std::vector<msgs::video::detection_item>& detections, bool cropped = false);
    void update();

    void pipeline_start();
    // Both begin terminating: end-of-stream into a pipeline that has been set
    // going, which the bus watch then takes to the null state. A pipeline
    // that was never set going, or is already back in the null state, goes
    // to the null state at once and the streamer does not terminate.
    void pipeline_stop();
    void on_stream_end();
    void crop_source_resolution(bool crop);
    // Raw frames dropped because the pipeline was not taking frames or its
    // caps were set for the other size.
    uint64_t frames_refused() const { return _frames_refused.load(); }
    // Shutdown: the pipeline to the null state at once, without end-of-stream,
    // and streaming off; GStreamer's threads of it have stopped when it
    // returns.
    void pipeline_null();
    // False when the streamer cannot work: its socket could not be made or
    // bound (the process out of descriptors), its line logged.
    bool usable() const { return _socket != nullptr && _socket_source != nullptr; }

    // The pipeline and its appsrc, still the streamer's (read by the service
    // factory's tests).
    GstElement* pipeline() const { return _pipeline; }
    GstElement* appsrc() const { return _appsrc; }

    // The port the socket is bound to (the gate's replies come to it).
    uint16_t local_port() const;
    // Encoded bytes of the last second, times 8.
    uint32_t bitrate_est();
    // The frames kept for the gate (service thread; the streaming thread
    // changes the list only when the rings run dry).
    const PendingFrames& pending() const { return _pending; }
    size_t pending_count();
    // Frames and fragments in the rings now.
    size_t free_frames();
    size_t free_fragments();
    // Frames dropped to make room in the rings.
    uint64_t frames_dropped();

    static GstFlowReturn new_sample_callback_static(GstElement* appsink, gpointer user_data);
    static void input_overrun_static(GstElement* queue, gpointer user_data);
    // Raw frames the input queue dropped because the encoder was behind.
    uint64_t input_dropped() const { return _input_dropped.load(); }

    // Why the gate address cannot be a ground receiver, or null: port 0, the
    // unset address 0.0.0.0 (and its block), a broadcast address (the
    // limited one, the loopback network's, one of this computer's networks),
    // a multicast group.
    static const char* refusal_reason(const uint8_t* ip, uint16_t port);

private:
    struct FrameSlots;

    // PendingFramesHostI, on the service thread with the sample lock held.
    void acknowledged(double roundtrip_us, double fragments) override;
    void retransmission_cut(double fragments) override;
    bool reseal(Fragment& fragment) override;
    void send(Fragment& fragment) override { send_fragment(fragment); }
    void acknowledgement_handled(const msgs::video::video_stats& stats, int64_t roundtrip) override;
    void retransmission_counted() override { ++_retransmissions; }
    // ReplyHandlerI.
    void on_stats(const msgs::video::video_stats& stats) override;
    void on_retransmit_request(const msgs::video::video_retransmit_request& request) override;

    bool create_gsocket();
    void on_socket_condition(GIOCondition condition);
    void bus_watch(GstMessage* message);
    GstFlowReturn new_sample_callback();
    Frame* copy_sample(GstSample* sample);
    void handle_new_frame(Frame* frame);
    void send_fragment(Fragment& fragment);
    // Sends the datagrams staged so far in as few calls as the socket takes
    // them; a datagram it refuses is logged and the rest go on.
    void flush_staged();
    void update_bitrate(uint32_t size, int64_t now);
    bool update_video_server_address(const uint8_t* ip, uint16_t port);
    void forget_gate_address();
    // The oldest frame kept for the gate, else the oldest waiting to be sent,
    // goes back to the rings (sample lock held): false when there is none.
    bool reclaim_oldest_locked();
    void stop_after_error();
    // Sends the encoder a request for a key frame once the pipeline plays.
    void request_key_frame_when_playing();
    // The pipeline to the playing state, taking frames; with the pipeline
    // lock held, to the null state, taking none.
    void set_going();
    void set_null_locked();
    bool on_stream_start();
    // True once the pipeline has been set to the paused or playing state,
    // also while it is still on its way there.
    bool pipeline_set_going() const;
    void open_statistics();
    ControlValues control_values_locked();
    void release(Frame* frame) { release_frame(frame, *_frame_pool, *_fragment_pool); }

    GstElement* _pipeline;
    GstElement* _appsrc;
    GstElement* _appsink;
    std::vector<GstElement*> _elements;
    GstCaps* _full_caps;
    GstCaps* _cropped_caps;
    std::unique_ptr<BitrateController> _controller;
    msgs::video::VideoFormat _video_format;
    uint8_t _camera_type;
    uint32_t _frame_decimation;
    bool _statistics;
    double _random_drop_probability;
    std::string _data_directory;
    std::shared_ptr<spdlog::logger> _log;
    Clock _clock;

    DetectionsCache _detections;
    GstBus* _bus = nullptr;
    uint32_t _ornet_addr = 0;
    int32_t _flight_id = 0;
    uint32_t _frame_counter = 0;

    std::array<uint8_t, 4> _gate_ip{};
    uint16_t _gate_port = 0;
    GSocketAddress* _gate_address = nullptr;
    // The last refused gate address, and whether its line was logged.
    bool _gate_refused = false;
    std::array<uint8_t, 4> _refused_ip{};
    uint16_t _refused_port = 0;
    bool _refusal_logged = false;
    GSocket* _socket = nullptr;
    std::unique_ptr<gst::ContextSource> _socket_source;
    std::unique_ptr<gst::ContextSource> _bus_watch;
    gulong _sample_handler = 0;
    ReplyLog _reply_log;

    // Serialises what reaches the pipeline from outside GStreamer's threads:
    // raw frames pushed into the appsrc (the camera's thread), the appsrc's
    // caps and every state change (the service's thread, or the camera's when
    // a frame stops the stream for a switch). A frame never goes into a
    // pipeline that is being torn down or started, and two threads never
    // change its state at once: an encoder stopped by one while another
    // starts it again gets buffers without their caps.
    std::mutex _pipeline_lock;
    // Under the pipeline lock: the pipeline is set going and no end-of-stream
    // has gone in; and which caps the appsrc has.
    bool _accepting = false;
    bool _cropped_caps_set = false;
    std::atomic<uint64_t> _frames_refused{0};
    LogLimiter _push_failed_log;

    std::mutex _sample_lock;
    std::vector<uint8_t> _receive_buffer;
    struct WindowEntry {
        int64_t time;
        uint32_t size;
    };
    std::array<WindowEntry, 1024> _window{};  // encoded frames of the last second, a ring
    size_t _window_head = 0;
    size_t _window_len = 0;
    uint32_t _window_sum = 0;

    std::shared_ptr<spdlog::logger> _stats_log;
    std::string _stats_name;
    int64_t _created;
    uint32_t _retransmissions = 0;
    uint32_t _decimation_counter = 1;
    uint64_t _frames_dropped = 0;
    LogLimiter _dropped_log;
    LogLimiter _send_error_log;
    // Encoded frames dropped because the service thread had not taken the
    // ones before them, under the sample lock.
    uint64_t _queued_dropped = 0;
    LogLimiter _queued_dropped_log;
    LogLimiter _callback_failure_log;
    GstElement* _input_queue = nullptr;
    gulong _overrun_handler = 0;
    std::atomic<uint64_t> _input_dropped{0};
    LogLimiter _input_dropped_log;

    PendingFrames _pending;
    std::mt19937 _random;
    std::uniform_real_distribution<double> _uniform{0.0, 1.0};

    std::atomic<bool> _streaming{false};
    std::atomic<bool> _terminating{false};
    std::atomic<bool> _samples_waiting{false};
    // A key frame is wanted; the request goes once the pipeline plays.
    std::atomic<bool> _key_frame_wanted{false};

    // A frame's datagrams leave from a small staging area that stays in the
    // cache, several to a system call: the fragments they are kept in for
    // the gate lie all over the rings, which the kernel would otherwise read
    // cold, one call per datagram.
    static constexpr size_t SEND_BATCH = 32;
    struct SendStaging {
        alignas(64) std::array<std::array<uint8_t, fragment::DATAGRAM_MAX>, SEND_BATCH> datagrams;
        std::array<GOutputVector, SEND_BATCH> vectors;
        std::array<GOutputMessage, SEND_BATCH> messages;
        size_t count = 0;
    };
    std::unique_ptr<SendStaging> _staging = std::make_unique<SendStaging>();

    std::unique_ptr<FramePool> _frame_pool;
    std::unique_ptr<FragmentPool> _fragment_pool;
    std::list<Frame*> _sample_queue;
    FragmentSealer _sealer;
};

}  // namespace orvanta::camera_manager
