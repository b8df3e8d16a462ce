#pragma once

// A stand-in for the ground video receiver, written from the datagram layout
// alone: it parses datagrams by their offsets with code of its own, opens the
// blocks with OpenSSL, checks every field, acknowledges and asks for
// fragments again, reassembles frames, writes them as IVF and counts the
// frames a GStreamer decoder accepts. Test support, and the `video-gate`
// program of the demonstrations.

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <netinet/in.h>

namespace video_gate {

using Key = std::array<uint8_t, 16>;

// One datagram as the gate reads it.
struct Datagram {
    uint32_t ornet_addr = 0;
    uint8_t camera_type = 0;
    // control_data
    uint32_t control_sequence = 0;
    uint32_t minimal_roundtrip = 0;
    uint32_t maximum_roundtrip = 0;
    int32_t flight_id = 0;
    uint32_t bitrate_est = 0;
    uint8_t video_format = 0;
    // video_fragment_info
    uint32_t frame = 0;
    uint16_t fragment_id = 0;
    uint16_t fragments_number = 0;
    uint8_t type = 0;
    std::vector<uint8_t> payload;
};

enum class OpenResult {
    ok,
    too_short,
    too_long,
    control_refused,   // the control block's tag does not match
    control_header,    // not a control_data record of 21 bytes
    fragment_refused,  // the fragment block's tag does not match
    fragment_header,   // not a video_fragment_info record of size 9
};
const char* to_string(OpenResult r);

// Opens one datagram with OpenSSL's AES-128-GCM (12-byte nonce and tag).
OpenResult open_datagram(const Key& key, const uint8_t* data, size_t len, Datagram& out);

// Reply records, written byte by byte.
std::vector<uint8_t> stats_record(uint32_t missing_frames, uint32_t frame, uint32_t fragment_id);
std::vector<uint8_t> retransmit_record(uint32_t frame, uint32_t fragment_id);

Key parse_key(const std::string& hex);  // throws std::invalid_argument

struct Options {
    std::string listen = "127.0.0.1:0";
    Key key{};
    uint64_t frames = 0;   // stop once this many frames are complete (0: no limit)
    double seconds = 0.0;  // stop after this long (0: no limit)
    std::string ivf_path;  // where the frames go as IVF ("" for nowhere)
    enum class Ack { all, none, delayed } ack = Ack::all;
    int64_t ack_delay_us = 0;
    // First transmissions to drop and ask for again at once: (frame, fragment).
    std::set<std::pair<uint32_t, uint16_t>> drop;
    // Ask for every fragment not seen: the gaps of frames seen in part, frames
    // of which nothing came before a later one, and, once the stream is
    // quiet, fragment 0 of the next frame number.
    bool request_missing = false;
    // How long a frame has from its first fragment to arrive whole before
    // its gaps are asked for, and the least quiet after which the next
    // frame number is asked for.
    int64_t grace_us = 10000;
    int64_t quiet_min_us = 200000;
    // How long the gate goes on asking for a frame from which nothing new
    // comes: the streamer frees a frame once the gate has acknowledged all of
    // it, and drops frames it cannot keep, so that asking longer only
    // measures the gate. The frame is then forgotten.
    int64_t give_up_us = 2000000;
    // Put malformed records in front of every acknowledgement.
    bool malformed = false;
    // Where requests go before any datagram came ("" until one comes).
    std::string peer;
};

struct Summary {
    uint64_t datagrams = 0;
    uint64_t refused = 0;
    uint64_t inconsistent = 0;  // fields that disagree within a frame or stream
    std::string first_inconsistency;  // which field, in which frame, "" if none
    uint64_t fragments = 0;     // distinct fragments taken
    uint64_t duplicates = 0;
    uint64_t frames_complete = 0;
    uint64_t frames_decoded = 0;
    std::string codec;  // "vp8", "vp9" or "" before any datagram
    int width = 0;
    int height = 0;
    uint64_t requests_sent = 0;
    uint64_t retransmissions_received = 0;
    bool control_counter_rose = true;
    uint64_t bytes_received = 0;
    size_t max_datagram = 0;
    double mean_bitrate = 0.0;  // video bits per second between the first and last datagram
    uint32_t first_frame = 0;   // lowest frame number seen in the first session
    uint64_t frames_given_up = 0;  // frames no longer asked for, never whole
    // Stream sessions seen: each start of streaming numbers its frames from 0
    // again, and a camera launched again streams from a new socket.
    uint64_t sessions = 0;
    std::string to_json() const;
};

class Gate {
public:
    explicit Gate(Options options);
    ~Gate();
    Gate(const Gate&) = delete;
    Gate& operator=(const Gate&) = delete;

    // Binds the socket: false with errno set when the address does not bind.
    bool bind();
    uint16_t port() const { return _port; }

    // Receives until the frame count or time limit is reached or `stop` is set.
    void run(const std::atomic<bool>* stop = nullptr);

    // Decodes the complete frames in number order, writes the IVF file and
    // returns the counts. Call once, after run.
    Summary finish();

    // Frames complete, distinct fragments taken and requests sent so far (any
    // thread).
    uint64_t frames_complete() const { return _complete.load(); }
    uint64_t fragments() const { return _fragments.load(); }
    uint64_t requests_sent() const { return _requests.load(); }

private:
    struct Frame {
        uint16_t fragments_number = 0;
        uint8_t type = 0;
        std::map<uint16_t, std::vector<uint8_t>> fragments;
        int64_t first_seen = 0;
        // When the frame last brought news: its first sight or a new fragment.
        int64_t last_news = 0;
        bool complete = false;
        // Asked for in vain until the give-up time passed: never again.
        bool given_up = false;
    };

    // One stream session: the datagrams of one start of streaming, whose
    // frames are numbered from 0. A fragment the gate asked for belongs to
    // the session that asked.
    struct Session {
        std::map<uint32_t, Frame> frames;
        std::set<std::pair<uint32_t, uint16_t>> requested;
        std::map<std::pair<uint32_t, uint16_t>, int64_t> last_request;
        sockaddr_in sender{};
        Datagram stream;  // the first datagram's stream fields
        // The highest frame number sent first (not asked for) in it.
        uint32_t top = 0;
        uint32_t lowest = 0;
        int64_t first_time = 0;
        int64_t last_time = 0;
        uint64_t frames_seen = 0;
        // The number after the last frame seen, asked for while the stream is
        // quiet, and since when.
        uint32_t quiet_number = 0;
        int64_t quiet_asked_since = 0;
    };

    void handle_datagram(const uint8_t* data, size_t len, const sockaddr_in& from, int64_t now);
    // The session a datagram belongs to: the one that asked for it, the
    // current one, or a new one when the streamer started streaming anew (a
    // frame number lower than its latest, a fragment it has already, another
    // sender).
    Session& session_of(const Datagram& d, const sockaddr_in& from);
    void check_frame(Frame& frame, const Datagram& d);
    void count_inconsistent(const char* what, const Datagram& d);
    void send_to(const std::vector<uint8_t>& bytes, const sockaddr_in& to);
    void request(Session& session, uint32_t frame, uint16_t fragment, const sockaddr_in& to, int64_t now);
    void send_due_acks(int64_t now);
    void ask_for_missing(Session& session, int64_t now);

    Options _options;
    int _fd = -1;
    uint16_t _port = 0;
    Summary _summary;
    std::atomic<uint64_t> _complete{0};
    std::atomic<uint64_t> _fragments{0};
    std::atomic<uint64_t> _requests{0};
    std::vector<Session> _sessions;
    std::vector<std::pair<int64_t, std::vector<uint8_t>>> _delayed_acks;
    bool _have_sender = false;
    sockaddr_in _sender{};
    bool _have_control = false;
    uint32_t _last_control = 0;
    int64_t _first_time = 0;
    int64_t _last_time = 0;
    uint64_t _video_bytes = 0;
};

// A UDP socket bound to a loopback address and port 0, for tests that play
// either end: the streamer's side towards a gate, or a gate of their own.
struct UdpPeer {
    explicit UdpPeer(uint16_t target = 0, const char* ip = "127.0.0.1");
    ~UdpPeer();
    UdpPeer(const UdpPeer&) = delete;
    UdpPeer& operator=(const UdpPeer&) = delete;

    // To the target port on 127.0.0.1.
    void send(const uint8_t* data, size_t len) { send_to(target, data, len); }
    void send_to(uint16_t to_port, const uint8_t* data, size_t len);
    void send_to(uint16_t to_port, const std::vector<uint8_t>& bytes) { send_to(to_port, bytes.data(), bytes.size()); }
    // One datagram, or empty after `ms` milliseconds.
    std::vector<uint8_t> receive(int ms);

    int fd = -1;
    uint16_t port = 0;
    uint16_t target = 0;
};

// A gate receiving on a thread of its own until finish().
struct GateThread {
    Gate gate;
    std::atomic<bool> stop{false};
    std::thread thread;

    explicit GateThread(Options options);
    ~GateThread();
    Summary finish();
};

// Monotonic microseconds.
int64_t now_us();

}  // namespace video_gate
