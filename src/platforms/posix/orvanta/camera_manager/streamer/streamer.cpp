/*
 * Carries one camera's video to the gate over UDP: raw frames enter through push_frame, and
 * encoded ones come back in new_sample_callback on a GStreamer thread. There copy_sample seals
 * them into pooled fragments and queues them; update, on the service thread, sends them and keeps
 * them in _pending until they are acknowledged, aged out or reclaimed. Gate replies arrive at
 * on_socket_condition and steer the bitrate and retransmissions. _pipeline_lock guards the
 * pipeline's state, _sample_lock the pools, queues, sealer and detections; where both are needed,
 * _pipeline_lock is taken first. A gate address must be set before set_streaming can start
 * anything.
 */
#include "orvanta/camera_manager/streamer/streamer.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <optional>

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/video/video.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include "orvanta/c_callbacks/c_callbacks.h"
#include "orvanta/camera_manager/camera_interfaces/camera_log.h"
#include "orvanta/camera_manager/gst_helpers/gst_helpers.h"
#include "orvanta/logging/limited_log.h"
#include "orvanta/net_device_udp/inet_address.h"
#include "orvanta/resources/resources.h"
#include "orvanta/tasks/tasks.h"

namespace orvanta::camera_manager {

namespace video = msgs::video;

namespace {

// Size of the one buffer that replies are read into; a UDP datagram longer than this would lose
// its tail on receipt.
constexpr size_t RECEIVE_BUFFER_SIZE = 16384;
// Bound on encoded frames waiting for the service thread. The 13th is queued first and then pushes
// out the oldest, so 12 remain.
constexpr size_t MAX_QUEUED_SAMPLES = 12;
// One second in microseconds, so the bytes summed over the window times 8 are directly bits per
// second.
constexpr int64_t BYTE_WINDOW_US = 1000000;

}  // namespace

// ---------------------------------------------------------------------------
// Detections cache.

size_t DetectionsCache::add(std::vector<video::detection_item>& detections, uint64_t timestamp, int64_t now) {
    // A timestamp of 0 marks an entry as free, and free entries are reused before the cache grows.
    // The caller's vector is moved from in each case. The result is the new size when the cache
    // grew and 0 otherwise, which push_frame uses to trace growth alone.
    for (auto& entry : _entries) {
        if (entry.timestamp == 0) {
            entry = {std::move(detections), timestamp, now};
            return 0;
        }
    }
    if (_entries.size() < MAX_ENTRIES) {
        _entries.push_back({std::move(detections), timestamp, now});
        return _entries.size();
    }
    // Full and with no free entry: the one added longest ago is overwritten. Entries whose encoded
    // frame never came back to fetch them leave the cache this way.
    auto oldest = std::min_element(_entries.begin(), _entries.end(),
                                   [](const auto& a, const auto& b) { return a.time_added < b.time_added; });
    *oldest = {std::move(detections), timestamp, now};
    return 0;
}

DetectionsCache::DetectionsByBuffer* DetectionsCache::get(uint64_t timestamp) {
    for (auto& entry : _entries) {
        // The test against 0 keeps a lookup for timestamp 0 from matching a free entry. The
        // pointer returned leads into the cache itself, so it must be used under the same lock and
        // before the next add.
        if (entry.timestamp != 0 && entry.timestamp == timestamp) {
            return &entry;
        }
    }
    return nullptr;
}

void DetectionsCache::drop(uint64_t timestamp) {
    // Dropping an unknown timestamp does nothing. Clearing the vector ends the life of its items,
    // so no span over them may be used afterwards.
    if (DetectionsByBuffer* entry = get(timestamp)) {
        entry->timestamp = 0;
        entry->detections.clear();
    }
}

// ---------------------------------------------------------------------------
// Fragment storage of one frame, from the ring.

struct Streamer::FrameSlots : FragmentSlotsI {
    // Hands out fragments one by one while the sealer builds a frame. It draws on the pool without
    // locking, so it lives only inside copy_sample, which runs under _sample_lock.
    Streamer& streamer;
    Frame& frame;
    FrameSlots(Streamer& s, Frame& f) : streamer(s), frame(f) {}
    Slice<uint8_t>& next_fragment() override {
        // An empty pool is fatal here because copy_sample has already made sure, under the same
        // lock, that enough fragments are available. Reaching it means the sealer asked for more
        // than fragment_count announced.
        Fragment* fragment = streamer._fragment_pool->take();
        if (fragment == nullptr) {
            fatal(*streamer._log, "No free fragments left!");
        }
        // Fragments are reused, so the length left by an earlier frame is cleared. Attaching the
        // fragment to the frame at once lets a build that fails halfway give back what it took
        // along with the frame.
        fragment->datagram.len = 0;
        frame.fragments.push_back(fragment);
        return fragment->datagram;
    }
};

// ---------------------------------------------------------------------------
// Construction and destruction.

Streamer::Streamer(GMainLoop* loop, GstElement* pipeline, GstElement* appsrc, GstElement* appsink,
                   std::vector<GstElement*>&& elements, GstCaps* full, GstCaps* cropped,
                   std::unique_ptr<BitrateController>&& controller, video::VideoFormat video_format,
                   uint8_t camera_type, uint32_t frame_decimation, bool statistics, double random_drop_probability,
                   std::string data_directory, std::shared_ptr<spdlog::logger>&& logger, Clock clock)
    : _pipeline(pipeline),
      _appsrc(appsrc),
      _appsink(appsink),
      _elements(std::move(elements)),
      _full_caps(full),
      _cropped_caps(cropped),
      _controller(std::move(controller)),
      _video_format(video_format),
      _camera_type(camera_type),
      _frame_decimation(frame_decimation),
      _statistics(statistics),
      _random_drop_probability(random_drop_probability),
      _data_directory(std::move(data_directory)),
      _log(std::move(logger)),
      _clock(clock ? std::move(clock) : Clock(time_us)),
      _reply_log(*_log),
      _pending(*this, *_log),
      _frame_pool(std::make_unique<FramePool>()),
      _fragment_pool(std::make_unique<FragmentPool>()) {
    // Every source of this program runs on the default context; the loop
    // itself is the service's to run.
    (void)loop;
    // Seeds the generator behind the deliberate fragment loss in handle_new_frame.
    std::random_device device("default");
    _random.seed(device());
    _receive_buffer.resize(RECEIVE_BUFFER_SIZE);
    // Zero point for the time column of the statistics; it is the streamer's construction, not the
    // start of a stream.
    _created = _clock();
    (void)create_gsocket();
    _sample_handler = g_signal_connect(_appsink, "new-sample", G_CALLBACK(new_sample_callback_static), this);
    // The raw frames the encoder could not keep up with are dropped by the
    // leaky input queue: counted and said.
    _input_queue = gst::find_queue(_elements);
    // A pipeline without such a queue is accepted: _overrun_handler is then not set here, and the
    // destructor skips the disconnect.
    if (_input_queue != nullptr) {
        _overrun_handler = g_signal_connect(_input_queue, "overrun", G_CALLBACK(input_overrun_static), this);
    }
    // This returns a reference of our own, which the destructor gives back after the watch is
    // gone.
    _bus = gst_element_get_bus(_pipeline);
    _bus_watch = gst::ContextSource::bus_watch(
        _bus, [this](GstMessage* message) { bus_watch(message); }, "stream bus watch");
}

Streamer::~Streamer() {
    // GStreamer's threads stop first, then the callbacks are detached
    // (waiting for one in progress), and only then is anything released.
    {
        std::lock_guard<std::mutex> lock(_pipeline_lock);
        // Stopping to the null state waits for the streaming threads, so no new-sample callback is
        // running once this returns.
        set_null_locked();
    }
    if (_sample_handler != 0) {
        g_signal_handler_disconnect(_appsink, _sample_handler);
    }
    if (_overrun_handler != 0) {
        g_signal_handler_disconnect(_input_queue, _overrun_handler);
    }
    _bus_watch.reset();
    _socket_source.reset();
    if (_bus != nullptr) {
        gst_object_unref(_bus);
    }
    if (_socket != nullptr) {
        g_socket_close(_socket, nullptr);
        g_object_unref(_socket);
    }
    if (_gate_address != nullptr) {
        g_object_unref(_gate_address);
    }
    if (_full_caps != nullptr) {
        gst_caps_unref(_full_caps);
    }
    if (_cropped_caps != nullptr) {
        gst_caps_unref(_cropped_caps);
    }
    // The pipeline owns its elements.
    gst_object_unref(_pipeline);
    // The spdlog registry holds its own reference to the logger; without the drop the statistics
    // file would stay open and its name stay taken.
    if (_stats_log) {
        spdlog::drop(_stats_name);
    }
}

bool Streamer::create_gsocket() {
    GError* error = nullptr;
    _socket = g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_DATAGRAM, G_SOCKET_PROTOCOL_UDP, &error);
    if (_socket == nullptr) {
        _log->error("Failed to create socket. Error: {}\n", error != nullptr ? error->message : "");
        g_clear_error(&error);
        return false;
    }
    // Sends and receives run on the service thread, which must not be held up by a full or empty
    // socket buffer. An operation that would block fails at once instead.
    g_socket_set_blocking(_socket, FALSE);
    GInetAddress* any = g_inet_address_new_any(G_SOCKET_FAMILY_IPV4);
    // Port 0 lets the system choose a free port; local_port reads back which one it was.
    GSocketAddress* bind_address = g_inet_socket_address_new(any, 0);
    g_object_unref(any);
    const gboolean bound = bind_address != nullptr && g_socket_bind(_socket, bind_address, TRUE, &error);
    if (bind_address != nullptr) {
        g_object_unref(bind_address);
    }
    if (!bound) {
        _log->error("Failed to bind socket: {}", error != nullptr ? error->message : "no address");
        g_clear_error(&error);
        return false;
    }
    // The source calls back from the main context when a reply can be read. It refers to this
    // object, so the destructor resets it before the socket is closed.
    _socket_source = gst::ContextSource::socket(
        _socket, G_IO_IN, [this](GIOCondition condition) { on_socket_condition(condition); }, "gate socket");
    if (!_socket_source) {
        _log->error("Failed to create socket event source");
        return false;
    }
    return true;
}

uint16_t Streamer::local_port() const {
    // 0 stands for "no port", both without a socket and when its address cannot be read.
    if (_socket == nullptr) {
        return 0;
    }
    GSocketAddress* address = g_socket_get_local_address(_socket, nullptr);
    if (address == nullptr) {
        return 0;
    }
    const uint16_t port = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(address));
    g_object_unref(address);
    return port;
}

// ---------------------------------------------------------------------------
// Key, gate address, streaming on and off.

void Streamer::share_control_counter(std::shared_ptr<ControlCounter> counter) {
    // The counter is used while sealing, which happens on the encoder's thread under this lock, so
    // it is exchanged under it as well.
    std::lock_guard<std::mutex> lock(_sample_lock);
    _sealer.share_control_counter(std::move(counter));
}

void Streamer::set_key(const uint8_t* key) {
    // A null key leaves the present one in force; it does not clear it.
    if (key == nullptr) {
        return;
    }
    // The encoder's thread seals under this lock; the key changes under it too.
    std::lock_guard<std::mutex> lock(_sample_lock);
    _sealer.set_key(key);
}

bool Streamer::update_video_server_address(const uint8_t* ip, uint16_t port) {
    // The new address is built completely before the old one is released, so a failure leaves the
    // earlier address in use. Exactly four bytes are read from ip.
    GInetAddress* inet = g_inet_address_new_from_bytes(ip, G_SOCKET_FAMILY_IPV4);
    GSocketAddress* address = inet != nullptr ? g_inet_socket_address_new(inet, port) : nullptr;
    if (inet != nullptr) {
        g_object_unref(inet);
    }
    if (address == nullptr) {
        _log->error("Failed to create socket address for {}.{}.{}.{}:{}", ip[0], ip[1], ip[2], ip[3], port);
        return false;
    }
    if (_gate_address != nullptr) {
        g_object_unref(_gate_address);
    }
    _gate_address = address;
    return true;
}

const char* Streamer::refusal_reason(const uint8_t* ip, uint16_t port) {
    // Null means the address is acceptable; otherwise the text is the reason shown in the log.
    // Port 0 is tested first, so it is the reason given even when the address is bad too.
    if (port == 0) {
        return "port 0";
    }
    return not_a_peer_address(ip);
}

void Streamer::forget_gate_address() {
    if (_gate_address != nullptr) {
        g_object_unref(_gate_address);
        _gate_address = nullptr;
    }
}

void Streamer::set_video_gate_address(const uint8_t* ip, uint16_t port) {
    if (ip == nullptr) {
        return;
    }
    if (refusal_reason(ip, port) != nullptr) {
        // The datagrams would go to no gate, or to every host of a network.
        if (!_gate_refused || !std::equal(_refused_ip.begin(), _refused_ip.end(), ip) || _refused_port != port) {
            // A different refused address, or the first refusal after an accepted one, earns a new
            // log line. The line itself is written by set_streaming, when a stream is actually
            // asked for.
            _refusal_logged = false;
        }
        _gate_refused = true;
        std::copy(ip, ip + 4, _refused_ip.begin());
        _refused_port = port;
        // With _gate_address null, handle_new_frame and send_fragment send nothing more, even
        // before set_streaming has stopped the stream.
        forget_gate_address();
        return;
    }
    _gate_refused = false;
    // The same address may be set over and over without cost: no new socket address, no log line,
    // no key frame. After a refusal _gate_address is null, so an address used before the refusal
    // is built again here.
    if (_gate_address != nullptr && std::equal(_gate_ip.begin(), _gate_ip.end(), ip) && _gate_port == port) {
        return;
    }
    if (!update_video_server_address(ip, port)) {
        _log->error("Failed to update video gate address!");
        return;
    }
    // Copied only after the address was built, so the bytes that replies are compared with in
    // on_socket_condition belong to the gate the fragments go to.
    std::copy(ip, ip + 4, _gate_ip.begin());
    _gate_port = port;
    _log->info("Updated video server address to {}.{}.{}.{}:{}", ip[0], ip[1], ip[2], ip[3], port);
    // A gate restarted on a new port cannot decode the delta frames that
    // would follow until the encoder's next key frame of its own.
    _key_frame_wanted.store(true);
    request_key_frame_when_playing();
}

void Streamer::set_streaming(bool enable, uint32_t ornet_addr, uint32_t flight_id) {
    // While an end-of-stream is still draining, requests in both directions are ignored, not
    // remembered. The caller has to ask again once _terminating is cleared.
    if (_terminating.load()) {
        return;
    }
    const bool streaming = _streaming.load();
    if (enable && _gate_refused) {
        // One line for each address refused, however often it is asked for.
        if (!_refusal_logged) {
            _refusal_logged = true;
            const auto& ip = _refused_ip;
            _log->error("Refused video gate address {}.{}.{}.{}:{} ({}): the stream stays off", ip[0], ip[1], ip[2],
                        ip[3], _refused_port, refusal_reason(ip.data(), _refused_port));
        }
        // A stream already running when its gate address is refused is ended here, although the
        // caller asked for it to be on.
        if (streaming) {
            _log->info("Stop streaming!");
            _streaming.store(false);
            on_stream_end();
        }
        return;
    }
    if (enable && !streaming) {
        if (_gate_address == nullptr) {
            _log->error("Video address not set. Failed to start streaming");
            return;
        }
        _log->info("Start streaming to {}.{}.{}.{}:{}!", _gate_ip[0], _gate_ip[1], _gate_ip[2], _gate_ip[3],
                   _gate_port);
        // These are taken over at the start of a stream only; other values passed while it runs
        // have no effect until it is stopped and started again.
        _ornet_addr = ornet_addr;
        _flight_id = static_cast<int32_t>(flight_id);
        if (on_stream_start()) {
            _streaming.store(true);
        }
    } else if (!enable && streaming) {
        _log->info("Stop streaming!");
        // Cleared before the end-of-stream goes in: the frames still drained from the encoder are
        // then pulled by new_sample_callback but not queued for sending.
        _streaming.store(false);
        on_stream_end();
    }
}

void Streamer::open_statistics() {
    const std::string name = gst::get_element_name("StatsLogger", _log->name());
    // Registering a name that is already taken throws, so the logger of the previous stream leaves
    // the registry first.
    if (_stats_log) {
        spdlog::drop(_stats_name);
        _stats_log.reset();
    }
    char flight[128];
    resources::get_flight_directory(flight, sizeof(flight), _ornet_addr, static_cast<uint32_t>(_flight_id),
                                    _data_directory.c_str());
    const std::string directory = resources::get_camera_directory(flight, "logs", _camera_type);
    std::error_code ec;
    // With an error_code these calls report failure through the result instead of throwing. The
    // directory is looked for again after creation, so a path that exists but is no directory is
    // also caught.
    const bool exists = std::filesystem::is_directory(directory, ec);
    if (!exists) {
        _log->info("Creating video directory: {}", directory);
        std::filesystem::create_directories(directory, ec);
        if (ec || !std::filesystem::is_directory(directory, ec)) {
            // The stream goes on without statistics.
            _log->error("Failed to create video directory {}", directory);
            return;
        }
    }
    char stamp[64];
    resources::get_resource_name(stamp, sizeof(stamp), ".stats", time_utc_us(), "");
    try {
        auto sink = std::make_shared<spdlog::sinks::basic_file_sink_st>(directory + "/" + stamp, false);
        auto logger = std::make_shared<spdlog::logger>(name, std::move(sink));
        // The statistics are written at debug level, so this level lets them through. Flushing
        // starts at warn, so they gather in the file's buffer and do not cost a disk write per
        // acknowledgement.
        logger->set_level(spdlog::level::debug);
        logger->flush_on(spdlog::level::warn);
        // Just the message text, without time or level; acknowledgement_handled puts its own time
        // first.
        logger->set_pattern("%v");
        spdlog::register_logger(logger);
        // Set only once registration has succeeded. After an exception _stats_log stays empty and
        // the stream runs without it.
        _stats_log = std::move(logger);
        _stats_name = name;
    } catch (const spdlog::spdlog_ex& e) {
        _log->error("Failed to open statistics file: {}", e.what());
    }
}

bool Streamer::on_stream_start() {
    if (_statistics) {
        open_statistics();
    }
    // Sequence numbers start from 0 with each stream.
    _frame_counter = 0;
    _retransmissions = 0;
    // The pipeline is not playing yet, so this only notes the wish; update repeats the attempt
    // until the request can be sent.
    _key_frame_wanted.store(true);
    set_going();
    return true;
}

bool Streamer::pipeline_set_going() const {
    GstState state = GST_STATE_VOID_PENDING;
    GstState pending = GST_STATE_VOID_PENDING;
    // A timeout of 0 asks for the state without waiting for a change to finish. For example, ready
    // with playing pending counts as going, since playing ranks above paused, while plain ready
    // does not.
    gst_element_get_state(_pipeline, &state, &pending, 0);
    // While it is still going to the playing state (prerolling), the pending
    // state is the one it was set to.
    return (pending != GST_STATE_VOID_PENDING ? pending : state) >= GST_STATE_PAUSED;
}

void Streamer::set_going() {
    std::lock_guard<std::mutex> lock(_pipeline_lock);
    gst_element_set_state(_pipeline, GST_STATE_PLAYING);
    // Changed under the same lock as the pipeline's state, so push_frame cannot see one without
    // the other.
    _accepting = true;
}

void Streamer::set_null_locked() {
    // The caller holds _pipeline_lock. Going to null waits for the streaming threads, so callbacks
    // running on those threads must not take _pipeline_lock: each side would wait for the other.
    // new_sample_callback keeps to _sample_lock for that reason.
    _accepting = false;
    gst_element_set_state(_pipeline, GST_STATE_NULL);
}

void Streamer::on_stream_end() {
    std::lock_guard<std::mutex> lock(_pipeline_lock);
    // Only a pipeline that has been set going carries an end-of-stream to its
    // sink. One in the null or ready state (never started, or already ended
    // for a stabilisation switch that has not restarted it yet) drops it, and
    // the stream would stay terminating for good; it has nothing to finish.
    if (!pipeline_set_going()) {
        set_null_locked();
        _terminating.store(false);
        _log->info("Terminated stream pipeline");
        return;
    }
    // No frame goes in behind the end-of-stream.
    _accepting = false;
    // Stays set until the end-of-stream reaches the bus watch, an error ends the stream, or
    // pipeline_null is called. Until then set_streaming does nothing.
    _terminating.store(true);
    gst_app_src_end_of_stream(GST_APP_SRC(_appsrc));
    gst_element_send_event(_pipeline, gst_event_new_eos());
}

// Unlike set_streaming, this and pipeline_stop leave _streaming as it is, so the pipeline can be
// halted and resumed within one stream. Frames pushed in between are refused through _accepting.
void Streamer::pipeline_start() { set_going(); }

void Streamer::pipeline_stop() { on_stream_end(); }

void Streamer::pipeline_null() {
    {
        std::lock_guard<std::mutex> lock(_pipeline_lock);
        // Stops at once without draining: no end-of-stream is sent, so none will come to clear
        // _terminating, and both flags are reset here.
        set_null_locked();
    }
    _terminating.store(false);
    _streaming.store(false);
}

void Streamer::crop_source_resolution(bool crop) {
    std::lock_guard<std::mutex> lock(_pipeline_lock);
    // Caps and flag change together under the lock, so push_frame can compare a frame's kind with
    // what the appsrc currently announces. The property takes its own reference; ours last until
    // the destructor.
    g_object_set(_appsrc, "caps", crop ? _cropped_caps : _full_caps, nullptr);
    _cropped_caps_set = crop;
}

void Streamer::bus_watch(GstMessage* message) {
    switch (GST_MESSAGE_TYPE(message)) {
        case GST_MESSAGE_EOS: {
            std::lock_guard<std::mutex> lock(_pipeline_lock);
            // The sink has seen the last frame, so the pipeline can go to null without cutting
            // anything off. _streaming is not touched, because a pipeline_stop ends up here as
            // well with the stream still wanted.
            set_null_locked();
            _terminating.store(false);
            _log->info("Terminated stream pipeline");
            break;
        }
        case GST_MESSAGE_ERROR: {
            const gst::BusMessageText error = gst::parse_bus_error(message);
            _log->critical("Error: {}\n", error.described());
            if (error.debug) {
                _log->debug("{}", *error.debug);
            }
            stop_after_error();
            break;
        }
        default:
            break;
    }
}

void Streamer::stop_after_error() {
    // This stream ends here; the program and the other cameras go on, and
    // the next camera state that asks for the stream starts it again.
    {
        std::lock_guard<std::mutex> lock(_pipeline_lock);
        set_null_locked();
    }
    _terminating.store(false);
    if (_streaming.load()) {
        _log->info("Stop streaming!");
        _streaming.store(false);
    }
}

// ---------------------------------------------------------------------------
// Raw frames in, encoded frames out.

void Streamer::push_frame(GstBuffer* raw, std::vector<video::detection_item>& detections, bool cropped) {
    if (!_streaming.load()) {
        return;
    }
    // Lets one frame in _frame_decimation through. With 3, after a frame has passed the counter is
    // 1; the next two calls raise it to 2 and 3 and return, and the one after that finds 3 and
    // passes.
    if (_decimation_counter != _frame_decimation) {
        ++_decimation_counter;
        return;
    }
    _decimation_counter = 1;
    GstFlowReturn flow = GST_FLOW_OK;
    {
        std::lock_guard<std::mutex> lock(_pipeline_lock);
        // Refuses frames while the pipeline is stopping or stopped, and frames whose size does not
        // fit the caps in force, as can happen around a crop switch. Such a frame has still used
        // up its turn in the decimation.
        if (!_accepting || cropped != _cropped_caps_set) {
            _frames_refused.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        if (!detections.empty()) {
            // Stored before the push, because the encoded frame can come out on another thread
            // before the push returns. The presentation timestamp is the key by which copy_sample
            // finds the detections again, so it has to pass through the encoder unchanged. This
            // nesting fixes the lock order: _pipeline_lock, then _sample_lock.
            std::lock_guard<std::mutex> samples(_sample_lock);
            const size_t grown = _detections.add(detections, GST_BUFFER_PTS(raw), _clock());
            if (grown != 0) {
                spdlog::trace("Detections cache size {}", grown);
            }
        }
        // The action signal, unlike gst_app_src_push_buffer, does not take over the buffer; the
        // caller still owns its reference.
        g_signal_emit_by_name(_appsrc, "push-buffer", raw, &flow);
    }
    if (flow != GST_FLOW_OK) {
        log_limited(*_log, _push_failed_log, _clock(), spdlog::level::err,
                    "Failed to push buffer into appsrc. Reason: {}", gst_flow_get_name(flow));
    }
}

GstFlowReturn Streamer::new_sample_callback_static(GstElement*, gpointer user_data) {
    if (user_data == nullptr) {
        return GST_FLOW_ERROR;
    }
    // GStreamer's streaming thread calls this: nothing may be thrown into
    // it. An encoded frame whose handling fails (no memory for it) is
    // dropped with a line, and the stream goes on.
    auto* self = static_cast<Streamer*>(user_data);
    return c_callbacks::guarded(
        "stream new-sample", GST_FLOW_OK, [self] { return self->new_sample_callback(); },
        [self](const char* what) {
            log_limited(*self->_log, self->_callback_failure_log, self->_clock(), spdlog::level::err,
                        "An encoded frame dropped: {}", what);
        });
}

void Streamer::input_overrun_static(GstElement*, gpointer user_data) {
    // The appsrc's streaming thread calls this: nothing may be thrown into it.
    auto* self = static_cast<Streamer*>(user_data);
    c_callbacks::guarded(
        "stream queue overrun",
        [self] {
            const uint64_t dropped = ++self->_input_dropped;
            log_limited(*self->_log, self->_input_dropped_log, self->_clock(), spdlog::level::warn,
                        "The stream's encoder is behind: a frame dropped ({} in all)", dropped);
        },
        [self](const char* what) {
            log_limited(*self->_log, self->_callback_failure_log, self->_clock(), spdlog::level::err,
                        "The stream's queue overrun could not be counted: {}", what);
        });
}

GstFlowReturn Streamer::new_sample_callback() {
    // Released on every way out, an exception's included.
    const std::unique_ptr<GstSample, decltype(&gst_sample_unref)> sample(
        gst_app_sink_pull_sample(GST_APP_SINK(_appsink)), &gst_sample_unref);
    // A null sample is what the appsink gives when it is at its end or stopped, so it is not
    // treated as a stream error.
    if (!sample) {
        _log->warn("Pulled null sample!");
        return GST_FLOW_OK;
    }
    // Checked after the pull, so that samples arriving with streaming off still leave the appsink.
    if (!_streaming.load()) {
        return GST_FLOW_OK;
    }
    // Held over copying and queueing: the pools, the sealer, the bitrate window and the detections
    // cache are shared with the service thread.
    std::lock_guard<std::mutex> lock(_sample_lock);
    Frame* frame = copy_sample(sample.get());
    if (frame == nullptr) {
        _log->error("Failed to copy sample!");
        return GST_FLOW_OK;
    }
    try {
        _sample_queue.push_back(frame);
    } catch (...) {
        release(frame);
        throw;
    }
    // Set under the lock and also cleared under it in update, so a frame queued just after the
    // queue was emptied cannot have its flag wiped out.
    _samples_waiting.store(true);
    if (_sample_queue.size() > MAX_QUEUED_SAMPLES) {
        // The service thread is behind: the oldest frame waiting to be sent
        // goes, and the loss is said.
        Frame* oldest = _sample_queue.front();
        _sample_queue.pop_front();
        // Read before the release, after which the frame belongs to the pool again and may be
        // reused.
        const uint32_t sequence = oldest->sequence_number;
        release(oldest);
        ++_queued_dropped;
        log_limited(*_log, _queued_dropped_log, _clock(), spdlog::level::warn,
                    "Frames to send are {} behind! Dropped frame {} ({} dropped in all)", MAX_QUEUED_SAMPLES, sequence,
                    _queued_dropped);
    }
    return GST_FLOW_OK;
}

void Streamer::update_bitrate(uint32_t size, int64_t now) {
    // The ring is a sliding window of sample sizes with a running sum, so a new sample does not
    // need to add up the others. A sample taken at 0 still counts at 1000000 and leaves at
    // 1000001.
    while (_window_len != 0 && _window[_window_head].time + BYTE_WINDOW_US < now) {
        _window_sum -= _window[_window_head].size;
        _window_head = (_window_head + 1) % _window.size();
        --_window_len;
    }
    if (_window_len == _window.size()) {
        // More frames in a second than the ring holds: the oldest leaves early.
        _window_sum -= _window[_window_head].size;
        _window_head = (_window_head + 1) % _window.size();
        --_window_len;
    }
    // The slot after the newest entry, wrapping at the end of the ring. The two steps above
    // guarantee it is free, so no entry is overwritten while its size is still in the sum.
    _window[(_window_head + _window_len) % _window.size()] = {now, size};
    ++_window_len;
    _window_sum += size;
}

uint32_t Streamer::bitrate_est() {
    std::lock_guard<std::mutex> lock(_sample_lock);
    // Bytes of the last second as bits: 125000 bytes give 1000000 bit/s. The window moves when a
    // sample is copied, so without new frames the last figure stands.
    return _window_sum * 8;
}

ControlValues Streamer::control_values_locked() {
    // Reads the window and the controller, so the caller must already hold _sample_lock.
    return control_values(*_controller, _flight_id, _window_sum * 8, _video_format);
}

bool Streamer::reclaim_oldest_locked() {
    // The gate is least likely to ask for the oldest frame kept for it; with
    // none kept, the oldest one still waiting to be sent goes.
    std::optional<uint32_t> dropped = _pending.release_oldest(*_frame_pool, *_fragment_pool);
    if (!dropped && !_sample_queue.empty()) {
        Frame* oldest = _sample_queue.front();
        _sample_queue.pop_front();
        dropped = oldest->sequence_number;
        release(oldest);
    }
    if (!dropped) {
        return false;
    }
    ++_frames_dropped;
    log_limited(*_log, _dropped_log, _clock(), spdlog::level::warn,
                "No free frames left! Dropped frame {} to make room ({} dropped in all)", *dropped, _frames_dropped);
    return true;
}

Frame* Streamer::copy_sample(GstSample* sample) {
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    GstMapInfo map;
    if (buffer == nullptr || !gst_buffer_map(buffer, &map, GST_MAP_READ)) {
        _log->error("Failed to map sample buffer!");
        return nullptr;
    }
    // Unmapped on every way out, an exception's included.
    struct Unmap {
        GstBuffer* buffer;
        GstMapInfo* map;
        ~Unmap() { gst_buffer_unmap(buffer, map); }
    } const unmap{buffer, &map};
    // Counted before room is sought, so the estimate reflects what the encoder produces, including
    // frames that are then dropped.
    update_bitrate(static_cast<uint32_t>(map.size), _clock());
    DetectionsCache::DetectionsByBuffer* found = _detections.get(GST_BUFFER_PTS(buffer));
    std::span<const video::detection_item> detections;
    if (found != nullptr && !found->detections.empty()) {
        detections = found->detections;
    }
    // Room for the frame and all its fragments, made by dropping the oldest
    // frames when the rings run dry: a source faster than its description, or
    // a gate that acknowledges nothing, costs old frames, never the program.
    const size_t fragments = fragment_count(map.size, !detections.empty());
    // One old frame may free fewer fragments than are needed, so the oldest go one after another
    // until there are enough or nothing is left to reclaim.
    while (_fragment_pool->available() < fragments && reclaim_oldest_locked()) {
    }
    Frame* frame = _frame_pool->take();
    while (frame == nullptr && reclaim_oldest_locked()) {
        frame = _frame_pool->take();
    }
    // Both rings are checked again, since either loop may have stopped because nothing could be
    // reclaimed. This is the guarantee that FrameSlots relies on.
    if (frame == nullptr || _fragment_pool->available() < fragments) {
        // Only frames on their way out of the service thread are left.
        if (frame != nullptr) {
            release(frame);
        }
        if (found != nullptr) {
            // This encoded frame will not come round again, so its detections would only take up
            // an entry.
            _detections.drop(GST_BUFFER_PTS(buffer));
        }
        ++_frames_dropped;
        log_limited(*_log, _dropped_log, _clock(), spdlog::level::warn,
                    "No free frames left! Dropped an encoded frame of {} bytes ({} dropped in all)", map.size,
                    _frames_dropped);
        return nullptr;
    }
    // Numbered only once there is room, so a frame dropped for lack of it leaves no gap in the
    // sequence. A frame whose sealing fails afterwards does leave one.
    frame->sequence_number = _frame_counter++;
    // GStreamer marks frames that depend on others as delta units; one without the flag can be
    // decoded by itself.
    if (!GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT)) {
        frame->type |= fragment::TYPE_KEYFRAME;
        _log->trace("Keyframe detected. Size = {}", map.size);
    }
    if (!detections.empty()) {
        _log->trace("Copy detections to sample {}", detections.size());
    }
    const FrameHeader header{_ornet_addr, _camera_type, frame->sequence_number,
                             (frame->type & fragment::TYPE_KEYFRAME) != 0};
    FrameSlots slots(*this, *frame);
    int built = -1;
    try {
        // Pulls its storage through slots, attaching fragments to the frame as it goes, and puts
        // the current control values in with the picture. Both the mapped data and the detections
        // are only viewed, so they have to stay valid until it returns.
        built = _sealer.build_frame(header, control_values_locked(), ConstSlice<uint8_t>{map.data, map.size},
                                    detections, slots, *_log);
    } catch (...) {
        release(frame);
        throw;
    }
    if (found != nullptr) {
        // Not before the build: dropping the entry clears the vector that the detections span
        // looks into.
        _detections.drop(GST_BUFFER_PTS(buffer));
    }
    if (built < 0) {
        release(frame);
        return nullptr;
    }
    return frame;
}

// ---------------------------------------------------------------------------
// The service thread.

void Streamer::request_key_frame_when_playing() {
    if (!_key_frame_wanted.load() || !_streaming.load() || _terminating.load()) {
        return;
    }
    std::lock_guard<std::mutex> lock(_pipeline_lock);
    GstState state = GST_STATE_VOID_PENDING;
    // Does not wait. When the pipeline is not playing yet, _key_frame_wanted stays set and the
    // next update tries again.
    if (gst_element_get_state(_pipeline, &state, nullptr, 0) == GST_STATE_CHANGE_FAILURE ||
        state != GST_STATE_PLAYING) {
        return;  // a pipeline on its way would drop the request
    }
    // Upstream from the sink, through the converters, to the encoder.
    // One request: an encoder that does not take it makes its key frames as
    // it always does.
    _key_frame_wanted.store(false);
    // No running time is given, so the key frame is wanted as soon as possible, with the stream
    // headers repeated. Sending the event hands over its ownership, hence no unref.
    GstEvent* event = gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 0);
    const bool taken = gst_element_send_event(_appsink, event);
    _log->debug(taken ? "Asked the encoder for a key frame" : "The encoder did not take a request for a key frame");
}

void Streamer::update() {
    request_key_frame_when_playing();
    // With no new frame there is nothing to send, and the clean-up of old pending frames waits for
    // the next one too.
    if (!_samples_waiting.load()) {
        return;
    }
    std::list<Frame*> taken;
    {
        std::lock_guard<std::mutex> lock(_sample_lock);
        _pending.cleanup_pending_queue(_clock(), *_frame_pool, *_fragment_pool);
        // Splicing moves the list nodes without copying or allocating, so the encoder's thread is
        // kept waiting only briefly. From here until _pending.add the frames are in neither queue,
        // and reclaim_oldest_locked cannot take them while they are being sent.
        taken.splice(taken.end(), _sample_queue);
        _samples_waiting.store(false);
    }
    for (Frame* frame : taken) {
        handle_new_frame(frame);
    }
}

void Streamer::handle_new_frame(Frame* frame) {
    const int64_t now = _clock();
    const bool can_send = _gate_address != nullptr && _socket != nullptr;
    for (size_t i = 0; i < frame->fragments.size(); ++i) {
        Fragment& fragment = *frame->fragments[i];
        // Stamped also when the fragment is then dropped on purpose or cannot be sent. The frame
        // still goes to _pending in full, so the gate can ask for such a fragment like one lost on
        // the way.
        fragment.send_time = now;
        fragment.retransmitted = false;
        // At 0.0 no random number is drawn at all.
        if (_random_drop_probability > 0.0 && _random_drop_probability > _uniform(_random)) {
            _log->debug("Randomly dropping fragment {} with seq {}", i, frame->sequence_number);
            continue;
        }
        if (!can_send) {
            continue;
        }
        // The messages point to vectors and the vectors to datagrams, all inside the staging area,
        // so nothing in it may move or be reused until flush_staged has run. A full batch is
        // flushed here and the remainder after the loop.
        SendStaging& staging = *_staging;
        const size_t k = staging.count++;
        memcpy(staging.datagrams[k].data(), fragment.datagram.data, fragment.datagram.len);
        staging.vectors[k] = {staging.datagrams[k].data(), fragment.datagram.len};
        staging.messages[k] = {_gate_address, &staging.vectors[k], 1, 0, nullptr, 0};
        if (staging.count == SEND_BATCH) {
            flush_staged();
        }
    }
    flush_staged();
    frame->send_time = _clock();
    // Joins _pending only after the last send. Earlier, the encoder's thread could reclaim the
    // frame for its storage while its fragments were still being read here.
    std::lock_guard<std::mutex> lock(_sample_lock);
    _pending.add(frame);
}

void Streamer::flush_staged() {
    SendStaging& staging = *_staging;
    size_t sent = 0;
    while (sent < staging.count) {
        GError* error = nullptr;
        // May send fewer than asked, so the loop goes on from where it stopped. With 5 staged, if
        // 3 go out, the fourth fails and the fifth succeeds, sent runs 3, 4, 5. A refused datagram
        // is skipped, not retried, so the loop ends even if each one fails.
        const gint n = g_socket_send_messages(_socket, staging.messages.data() + sent,
                                              static_cast<guint>(staging.count - sent), 0, nullptr, &error);
        if (n <= 0) {
            // The first datagram left is refused: said, and the rest go on.
            // A gate that is not there answers every datagram with an error.
            log_limited(*_log, _send_error_log, _clock(), spdlog::level::err, "{}\n",
                        error != nullptr ? error->message : "send failed");
            g_clear_error(&error);
            ++sent;
            continue;
        }
        sent += static_cast<size_t>(n);
    }
    staging.count = 0;
}

void Streamer::send_fragment(Fragment& fragment) {
    if (_gate_address == nullptr || _socket == nullptr) {
        return;
    }
    GError* error = nullptr;
    // Sends straight from the fragment's own storage, without staging, so its frame must not be
    // released during the call.
    if (g_socket_send_to(_socket, _gate_address, reinterpret_cast<const gchar*>(fragment.datagram.data),
                         fragment.datagram.len, nullptr, &error) < 0) {
        // A gate that is not there answers every datagram with an error.
        log_limited(*_log, _send_error_log, _clock(), spdlog::level::err, "{}\n",
                    error != nullptr ? error->message : "send failed");
        g_clear_error(&error);
    }
}

void Streamer::on_socket_condition(GIOCondition condition) {
    if ((condition & G_IO_IN) == 0) {
        return;
    }
    GSocketAddress* from = nullptr;
    GError* error = nullptr;
    // Takes one datagram per call; the source fires again while more are waiting. An error is not
    // logged: it shows as a negative n and ends the call below.
    const gssize n = g_socket_receive_from(_socket, &from, reinterpret_cast<gchar*>(_receive_buffer.data()),
                                           _receive_buffer.size(), nullptr, &error);
    g_clear_error(&error);
    bool from_gate = false;
    if (from != nullptr && _gate_address != nullptr && G_IS_INET_SOCKET_ADDRESS(from)) {
        GInetAddress* ip = g_inet_socket_address_get_address(G_INET_SOCKET_ADDRESS(from));
        const guint8* bytes = g_inet_address_to_bytes(ip);
        // The family is tested first because an IPv4 address has just the four bytes that are
        // compared. The sender's port takes no part in the match.
        from_gate = g_inet_address_get_family(ip) == G_SOCKET_FAMILY_IPV4 &&
                    std::equal(_gate_ip.begin(), _gate_ip.end(), bytes);
    }
    if (from != nullptr) {
        g_object_unref(from);
    }
    if (n <= 0) {
        return;
    }
    // Only the gate steers the bitrate and asks for fragments again.
    const int64_t now = _clock();
    if (!from_gate) {
        _reply_log.log(ReplyLog::FOREIGN_SENDER, now, spdlog::level::debug,
                       "Dropped a reply that did not come from the video gate");
        return;
    }
    // Parsed replies come back through this object, in on_stats and on_retransmit_request, which
    // take _sample_lock themselves. It must therefore not be held here.
    handle_reply(_receive_buffer.data(), static_cast<size_t>(n), *this, _reply_log, now);
}

void Streamer::on_stats(const video::video_stats& stats) {
    std::lock_guard<std::mutex> lock(_sample_lock);
    // A frame the gate holds whole is not asked for again: its storage
    // serves the next frames at once.
    if (Frame* complete = _pending.handle_stats_message(stats, _clock())) {
        _pending.release(complete, *_frame_pool, *_fragment_pool);
    }
}

void Streamer::on_retransmit_request(const video::video_retransmit_request& request) {
    // Held over the whole request so that the encoder's thread cannot reclaim a frame whose
    // fragments are being looked up.
    std::lock_guard<std::mutex> lock(_sample_lock);
    _pending.handle_retrasmit_request(request, _clock());
}

void Streamer::acknowledged(double roundtrip_us, double fragments) {
    // This and the callbacks after it take no lock: they are run by _pending while on_stats or
    // on_retransmit_request holds _sample_lock, and locking a std::mutex twice on one thread would
    // hang.
    _controller->acknowledged(roundtrip_us, fragments);
}

void Streamer::retransmission_cut(double fragments) { _controller->retransmission_cut(fragments); }

bool Streamer::reseal(Fragment& fragment) {
    // Puts the present control values into a datagram that is already built, so a fragment sent
    // again does not carry outdated ones. The sealer reports success as 0.
    return _sealer.seal_control(fragment.datagram, control_values_locked()) == 0;
}

void Streamer::acknowledgement_handled(const video::video_stats& stats, int64_t roundtrip) {
    if (!_statistics) {
        return;
    }
    // Reached when open_statistics could not create its directory or file; the acknowledgement
    // itself is handled regardless.
    if (!_stats_log) {
        _log->error("Statistics enabled but stats logger is null!");
        return;
    }
    const double bitrate = _controller->bitrate();
    const double rt_min = _controller->roundtrip_min();
    const double rt_max = _controller->roundtrip_max();
    _stats_log->debug("{}\nStats:\n\tMissing frames: {}\n\tRT last: {} us\n\tBitrate: {} bit/s\n\tRT min: {} us\n\tRT "
                      "max: {} us\n\tRTR num: {}\n",
                      _clock() - _created, stats.missing_frames, roundtrip, truncate_u32(bitrate),
                      truncate_u32(rt_min), truncate_u32(rt_max), _retransmissions);
}

size_t Streamer::free_frames() {
    // The encoder's thread takes from the pools at the same time, so even this count needs the
    // lock. Like the getters below, it must not be called with _sample_lock already held.
    std::lock_guard<std::mutex> lock(_sample_lock);
    return _frame_pool->available();
}

size_t Streamer::free_fragments() {
    std::lock_guard<std::mutex> lock(_sample_lock);
    return _fragment_pool->available();
}

size_t Streamer::pending_count() {
    std::lock_guard<std::mutex> lock(_sample_lock);
    return _pending.size();
}

uint64_t Streamer::frames_dropped() {
    std::lock_guard<std::mutex> lock(_sample_lock);
    // Counts frames lost for want of free frames or fragments. Those pushed out of a full send
    // queue are in _queued_dropped, and raw frames turned away by push_frame in _frames_refused.
    return _frames_dropped;
}

}  // namespace orvanta::camera_manager
