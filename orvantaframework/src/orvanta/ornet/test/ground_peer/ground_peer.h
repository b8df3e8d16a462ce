#pragma once

// The ground peer: a UDP socket on 127.0.0.1 that plays, for a program under
// test, the ORNet ground server and the on-board nodes behind the program's
// gate (payload manager 50, Linux monitor 53, marker tracker 49, ...). It
// reads every datagram the program sends from the wire layouts alone (its own
// packet opener, guarantor record reader and message table), writes each as
// one JSON line, and sends data, requests, mission chunks and parameter
// requests of its own.
//
// One thread. Tests that run their node in the same process hand the peer an
// idle function that turns the node's loop while the peer waits, and may give
// it a clock of their own so that resends follow simulated time.

#include <netinet/in.h>
#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "orvanta/ornet/test/ground_peer/layouts.h"
#include "orvanta/ornet/test/ground_peer/openssl_peer.h"
#include "orvanta/ornet/test/ground_peer/wire_bytes.h"

namespace orvanta::ground_peer {

// Monotonic microseconds.
using Clock = std::function<int64_t()>;
int64_t monotonic_us();

constexpr uint8_t FRAME_ORNET = 10;
constexpr uint8_t INNER_GUARANTOR = 5;
constexpr uint8_t FRAME_BROADCAST = 255;
constexpr uint8_t RECORD_DATA = 0;
constexpr uint8_t RECORD_REQUEST = 1;
constexpr uint8_t RECORD_RESPONSE = 2;
// A request is repeated after this long without a response, at most
// REQUEST_RESENDS times; it has failed when the last repeat times out too.
constexpr int64_t REQUEST_RESEND_US = 500000;
constexpr int REQUEST_RESENDS = 5;
// An encrypted packet carries at most 512 payload bytes: 5 of guarantor
// header, 5 of message header and 20 of fixed fields leave 482 for data.
constexpr size_t MISSION_CHUNK_MAX = 482;

struct Settings {
    std::optional<Key> key;  // seals what the peer sends and opens what it gets
    uint32_t self = 0;       // the peer's ORNet address (the node's UTM address)
    uint32_t node = 0;       // the program's ORNet address
    std::string out;         // JSON lines: a file, "-" for standard output, "" for none
};

// One guarantor record the program sent.
struct Message {
    int64_t time_us = 0;
    uint8_t udp_protocol = 0;
    uint8_t udp_src = 0;
    uint8_t udp_dst = 0;
    uint32_t src = 0;  // ORNet packet addresses, for protocol 10
    uint32_t dst = 0;
    bool encrypted = false;
    uint8_t type = 0;
    uint32_t seq = 0;
    uint8_t id = 0;
    std::string group;
    const Layout* layout = nullptr;  // null for an id the table does not have
    Bytes payload;
    Json fields;
    bool restart = false;  // a data stream began again below its last seq

    // A field by path ("lat", "vel_ned[2]", "camera_states[0].camera_type")
    // or a record property: "@type" (data, request, response), "@seq",
    // "@id", "@len", "@src", "@dst", "@node" (the frame's or packet's
    // destination), "@encrypted", "@restart".
    std::optional<Json> value(const std::string& path) const;
    std::string name() const;
};

struct Condition {
    std::string path;
    std::string op;  // == != < <= > >= & (a bit of the mask set) !& (none set)
    Json value;
    std::string text() const;
};

struct Match {
    const Layout* layout = nullptr;
    std::vector<Condition> conditions;
};

// Whether `message` is of the match's message and meets every condition;
// `why` names the first condition that fails.
bool matches(const Message& message, const Match& match, std::string* why = nullptr);
bool condition_holds(const Json& actual, const std::string& op, const Json& wanted);

struct Reply {
    bool answered = false;
    int sends = 0;  // the first send and its repeats
    uint8_t id = 0;
    Bytes payload;
    uint32_t seq = 0;    // its request number (request_in_flight)
    int delivered = 0;   // on a faulty link: the copies of its sends the link let through
};

// A link that loses, repeats and delays the ORNet packets that cross it,
// each way on its own, as a lossy radio link does.
struct LinkFaults {
    double loss_to_program = 0;    // share of the peer's packets lost
    double loss_from_program = 0;  // share of the program's packets lost
    double duplicate = 0;          // share of packets that arrive twice
    int64_t delay_max_us = 0;      // each copy is delayed by 0 to this
    uint64_t seed = 1;
};

// The packets a flood sent, by kind.
struct FloodCounts {
    int short_packets = 0;  // cut inside the packet header
    int wrong_tag = 0;      // sealed under the peer's key, tag changed
    int wrong_key = 0;      // sealed under a key of the flood's own
    int plain = 0;          // plain although the peer has a key
    int total() const { return short_packets + wrong_tag + wrong_key + plain; }
};

struct Parameter {
    std::string name;
    uint8_t type = 0;  // 0 int32, 1 float, 2 double
    Json value;
};

// What a captured parameter set did when its packet was sent again as it
// was: at once, after `other_requests` fresh sets, and then no more.
struct ReplayProbe {
    bool taken = false;          // the captured packet itself was answered
    int answered_at_once = 0;    // answers to the copy sent right after it
    int answered_later = 0;      // answers to the copy sent after the others
    int fresh_answered = 0;      // fresh sets answered (other_requests + 2)
    std::optional<Json> value;   // the parameter's value at the end
    std::string error;

    // What went against a node that refuses replays, empty when nothing
    // did: the captured packet taken once, neither copy answered, every
    // fresh set answered and `fresh` the value at the end.
    std::string refusal_fault(const Json& fresh, int other_requests) const;
};

// What a parameter set held back on its way did: its packet was sealed and
// kept, a newer set of the same parameter went through, and the kept packet
// was sent `held_for_us` after the newer set was answered.
struct HoldBackProbe {
    bool newer_answered = false;  // the newer set acknowledged with error 0
    int held_answered = 0;        // answers to the held-back packet
    int held_done = 0;            // of them, with error 0
    std::optional<Json> value;    // the parameter's value at the end
    std::string error;

    // What went against a node that carries out no held-back request, empty
    // when nothing did: the newer set answered, the held one answered as
    // done never, and `newer` the value at the end.
    std::string refusal_fault(const Json& newer) const;
};

// A request whose first sends one on the link held back: each was sealed
// (with a nonce of its own) and kept, never sent; a later send got through.
struct HeldRequest {
    uint32_t seq = 0;
    Reply reply;
    std::vector<Bytes> copies;  // the kept packets, oldest first
};

// What a run of the ground did when one on the link held back sends of its
// first requests: a copy of request 0 (a listing, answered by a later send),
// every send of a set of the parameter to `failed` (the ground saw it fail)
// and a copy of the newer set to `newer` after it; they were sent `wait_us`
// after the newer set was answered, and the ground went on with `later`
// listings.
struct FailedSetProbe {
    int first_copy_answered = 0;   // answers to the copy of request 0 (read afresh)
    int failed_answered = 0;       // answers to the failed set's held sends
    int failed_done = 0;           // of them, with error 0
    std::vector<Bytes> newer_copy_answers;  // to the newer set's held copy
    int later_answered = 0;        // of the `later` listings after them
    int64_t slowest_later_us = 0;  // the longest one of them took
    std::optional<Json> value;     // the parameter's value at the end
    std::string error;

    // What went against a node that carries out no request the ground saw
    // fail behind a newer one, answers a copy only with what stands, and
    // shuts the ground out at no time: the failed set answered as done
    // never, the newer set's copy answered as done (it stands) if at all,
    // every later listing answered and `newer` the value at the end.
    std::string refusal_fault(const Json& newer, int later) const;
};

// What held requests of the ground's run before its restart did. The old run
// listed the parameters (request 0 on), but request 2, a set to `old_value`,
// and request `held_seq`, a set to `held_value`, had every send held (the
// ground saw them fail). `wait_us` later the ground started afresh: request
// 0 set `new_value`, request 1 repeated the old run's (number and record),
// request 2 listed; the held sends came then, and the ground went on with
// `later` listings.
struct RestartProbe {
    bool new_set_answered = false;  // acknowledged with error 0
    int repeat_answered = 0;        // answers to the new run's repeat (a read, read afresh)
    int untaken_answered = 0;       // answers to the new run's request 2
    int held_answered = 0;          // answers to the old run's held sends
    int held_done = 0;              // of them, with error 0
    int later_answered = 0;         // of the `later` listings after them
    std::optional<Json> value;      // the parameter's value at the end
    std::string error;

    // What went against a node that serves the new run and carries out
    // nothing of the old: the held sends never answered as done, the new
    // set and every later listing answered, and `new_value` the value at
    // the end. The new run's request 2 may go unanswered: the old run went
    // past that number a window before without the node taking it, and its
    // request held back under it cannot be told from the new run's.
    std::string refusal_fault(const Json& new_value, int later) const;
};

// The mission_data payload of the `n` bytes of `file` at `offs`: the file's
// hash, the offset, the file's size and the bytes.
Bytes mission_data_payload(const Bytes& file, size_t offs, size_t n);

class GroundPeer;
// Sets `name` to `captured` with a request whose packet is kept, sends that
// packet again at once, sets `fresh` by new requests (`other_requests` of
// them), sends the kept packet once more, and reads the value back.
ReplayProbe probe_parameter_replay(GroundPeer& peer, const std::string& name, uint8_t type, const Json& captured,
                                   const Json& fresh, int other_requests);
// Seals a set of `name` to `held` with the peer's next request number and
// keeps its packet, sets `newer` by a request of its own, waits
// `held_for_us`, sends the kept packet, and reads the value back.
HoldBackProbe probe_held_back_set(GroundPeer& peer, const std::string& name, uint8_t type, const Json& held,
                                  const Json& newer, int64_t held_for_us);
// Plays the run of FailedSetProbe from the peer's first request on (the peer
// has sent none yet).
FailedSetProbe probe_failed_set(GroundPeer& peer, const std::string& name, uint8_t type, const Json& failed,
                                const Json& newer, int64_t wait_us, int later);
// Plays the scene of RestartProbe from the peer's first request on.
RestartProbe probe_restart(GroundPeer& peer, const std::string& name, uint8_t type, const Json& old_value,
                           const Json& held_value, const Json& new_value, uint32_t held_seq, int64_t wait_us,
                           int later);

// The value of parameter `name`, read from the whole list.
std::optional<Json> parameter_value(GroundPeer& peer, const std::string& name, std::string& error);
// Sends `packet` and reads until a later request of the peer's own is
// answered: the program answers in order, so any answer to the packet has
// come by then. The answers to `seq` among what came.
std::vector<Bytes> answers_to_packet(GroundPeer& peer, const Bytes& packet, uint32_t seq, std::string& error);
// How many of `answers` say done (a one-byte error 0).
int count_done(const std::vector<Bytes>& answers);

class GroundPeer {
public:
    // What the socket may hold for the peer while it is busy elsewhere.
    static constexpr int RECEIVE_BUFFER = 8 << 20;

    explicit GroundPeer(Settings settings, Clock clock = monotonic_us);
    ~GroundPeer();
    GroundPeer(const GroundPeer&) = delete;
    GroundPeer& operator=(const GroundPeer&) = delete;

    // False when the socket or the output file could not be had.
    bool ok() const { return _fd >= 0 && _out_ok; }
    uint16_t port() const { return _port; }
    Settings& settings() { return _settings; }
    int64_t now() const { return _clock(); }

    // Starts the program with "{port}" in its arguments replaced by the
    // peer's port, in `dir` (the current directory when empty), its output
    // to `log_path`. False when it cannot be started.
    bool start_program(std::vector<std::string> argv, const std::string& log_path, const std::string& dir = "");
    // SIGTERM, then waits up to `grace_ms` (SIGKILL after that). The exit
    // status, 128 + the signal that ended it, or -1 without a program.
    int stop_program(int grace_ms = 5000);
    // Whether the started program still runs; its exit status when not.
    bool program_running(int* status = nullptr);
    // The started program's pid while the peer has not reaped it, else -1.
    pid_t program_pid() const { return _pid; }
    // Sends `signal` to the started program, through a pidfd: once the
    // program has ended nobody gets it, whatever process has taken its pid
    // since (and a pid of -1 would name every process). Safe from another
    // thread while this one reaps. False when the program did not get it.
    bool signal_program(int signal) const;
    // The pidfd of the latest program started (-1 before one), open as long
    // as the peer: for a signal handler's pidfd_send_signal.
    int program_pidfd() const { return _pidfd; }
    // A program was started and has ended: waits and requests give up early.
    bool program_gone();
    // Waits for a line of the started program's output that holds `text`,
    // after the line the previous such wait found; false when none comes
    // within the time-out (or the program ends without one).
    bool wait_output(const std::string& text, int64_t timeout_us);

    // The program's UDP address is learned from its first datagram; after
    // this, the next program's address is learned again from its first one.
    void forget_program() {
        _program_known = false;
        _program_frame_address = FRAME_BROADCAST;
    }
    // Waits until the started program has sent its first datagram. A program
    // under the sanitizers on a loaded two-processor machine can take tens of
    // seconds to start (GStreamer's and OpenCV's set-up in sensorbay):
    // START_BOUND_US is the bound for that, not a time anything should take.
    static constexpr int64_t START_BOUND_US = 60000000;
    bool wait_for_program(int64_t timeout_us = START_BOUND_US);

    // Called on every turn of a wait, before the socket is polled, and the
    // longest real time one poll waits.
    void set_idle(std::function<void()> idle) { _idle = std::move(idle); }
    void set_poll_ms(int ms) { _poll_ms = ms; }

    // Reads and handles whatever arrives within `wait_us` (at least one turn).
    void pump(int64_t wait_us);
    // The first record after the one the previous wait matched (or since
    // the start) that matches; nothing when none comes within the time-out.
    // `last_reason` tells why the last record of the message did not match.
    std::optional<Message> wait_for(const Match& match, int64_t timeout_us, std::string* last_reason = nullptr);
    const std::vector<Message>& received() const { return _messages; }

    // ORNet data on the stream 0x500 | id, with the peer's own sequence
    // numbers counting from 0 per stream.
    bool send_data(const Layout& layout, const Json& fields, std::string& error);
    bool send_data_payload(uint8_t id, const Bytes& payload);
    // An ORNet request with the peer's next request number, repeated until
    // its response comes or the repeats run out.
    Reply request(const Layout& layout, const Json& fields, std::string& error);
    Reply request_payload(uint8_t id, const Bytes& payload);
    // The peer's next request number, used up: for a request whose packet
    // the caller builds and sends itself.
    uint32_t take_request_seq() { return _next_request++; }
    uint32_t next_request_seq() const { return _next_request; }
    // As `request_payload`, with the first `held` sends sealed and kept
    // instead of sent, as one on the link holds them back.
    HeldRequest request_holding(uint8_t id, const Bytes& payload, int held);
    // A request under the peer's next number whose every send one on the
    // link holds: `copies` sends sealed and kept, none sent. The ground sees
    // it fail.
    HeldRequest request_held(uint8_t id, const Bytes& payload, int copies);
    // Requests with up to `in_flight` waiting at once, as a busy ground keeps
    // them: the replies, in the order of `requests` (id, payload).
    std::vector<Reply> request_in_flight(const std::vector<std::pair<uint8_t, Bytes>>& requests, int in_flight);
    // The ground starts afresh: its request numbers and data streams begin
    // at 0 again.
    void start_afresh() {
        _next_request = 0;
        _tx_streams.clear();
        ++_runs;
    }
    // A parameter_request payload from entry `offs` on. A node carries out
    // no request (number and record) twice, so a ground that started afresh
    // asks in words of its own run: each run asks for a count of its own.
    Bytes listing_payload(uint16_t offs) const;
    // The ORNet packet of these guarantor records, sealed when a key is set.
    Bytes packet_of(const Bytes& records) const;
    // Sends packet bytes as they are in a protocol-10 datagram.
    bool send_packet(const Bytes& packet);

    // For `duration_us`, one malformed or unauthenticated ORNet packet every
    // `every_us`, the kinds of FloodCounts in turn, each carrying a request
    // of `layout` that the program must never take. A peer without a key
    // sends no plain ones (a node without a key takes them). The peer goes
    // on reading and routing between sends.
    std::optional<FloodCounts> flood(const Layout& layout, const Json& fields, int64_t duration_us, int64_t every_us,
                                     std::string& error);

    // Uploads a mission file in chunks of at most MISSION_CHUNK_MAX bytes,
    // each of which must be acknowledged with error 0.
    bool upload_mission(const Bytes& file, std::string& error, size_t chunk = MISSION_CHUNK_MAX);
    // The node's whole parameter list, page by page.
    std::optional<std::vector<Parameter>> list_parameters(std::string& error);
    // The parameters of one page of the list (an answer to a
    // parameter_request), and the list's length.
    static std::optional<std::vector<Parameter>> parameters_in(const Reply& reply, uint32_t& total,
                                                               std::string& error);
    // Sets one parameter; the acknowledgement's error byte.
    std::optional<uint8_t> set_parameter(const Parameter& parameter, std::string& error);
    // The payload of a parameter_update that sets one parameter.
    static std::optional<Bytes> parameter_set_payload(const Parameter& parameter, std::string& error);
    // Every ORNet packet to and from the program crosses a link with these
    // faults from now on; none for a clean link again.
    void set_link_faults(const std::optional<LinkFaults>& faults);
    // The program's answers to request `seq` that a faulty link lost.
    int lost_answers(uint32_t seq) const;

    // The responses to request `seq` among the records received from index
    // `from` on.
    int responses_to(uint32_t seq, size_t from = 0) const;
    // Their payloads (the answer's message without its header), in order.
    std::vector<Bytes> answers_to(uint32_t seq, size_t from = 0) const;

    // Plays a node of the program's local bus: its data records with its own
    // per-stream numbers, at once or every `period_us`; its requests are
    // answered with an ack (result 0) or left unanswered.
    bool node_send(uint8_t node, const Layout& layout, const Json& fields, std::string& error);
    bool node_every(uint8_t node, const Layout& layout, const Json& fields, int64_t period_us, std::string& error);
    // A node's request on its group's protocol, repeated until the program
    // responds to that node or the repeats run out.
    Reply node_request(uint8_t node, const Layout& layout, const Json& fields, std::string& error);
    Reply node_request_payload(uint8_t node, uint8_t protocol, uint8_t id, const Bytes& payload);
    // The next number of a node's requests, taken for a request the caller
    // sends itself (node_raw): the node's numbering goes on as one node's.
    uint32_t take_node_request_number(uint8_t node) { return _node_next_request[node]++; }
    // A node's frame of plain message records (no guarantor record around
    // them), as the payload board sends its lidar records: `copies` records
    // of one message, at once or every `period_us`.
    bool node_plain(uint8_t node, const Layout& layout, const Json& fields, int copies, int64_t period_us,
                    std::string& error);
    // A frame of a node with this payload as it is (malformed ones included).
    bool node_raw(uint8_t node, uint8_t protocol, const Bytes& payload) {
        return send_to_program(protocol, node, payload);
    }
    void node_stop(uint8_t node);
    void node_answers(uint8_t node, bool ack) { _answer_ack[node] = ack; }

    // Frames the program sends to `node` (other than ORNet) go on to
    // host:port unchanged, and datagrams from there go to the program.
    bool route(uint8_t node, const std::string& host, uint16_t port, std::string& error);

    // A JSON line of the peer's own (step results, parameter listings).
    void log(const Json& line);
    // Datagrams, records, faults by name and stream restarts so far.
    Json summary() const;
    int fault_count() const;

private:
    struct Periodic {
        uint8_t node;
        const Layout* layout;
        Bytes payload;
        int64_t period_us;
        int64_t next_us;
        int plain_copies = 0;  // 0: a guarantor data record; N: N plain records
    };
    struct Route {
        uint8_t node;
        sockaddr_in address;
    };
    // A datagram on its way across the faulty link.
    struct Delayed {
        int64_t due_us;
        bool to_program;
        Bytes datagram;
        sockaddr_in from;
    };

    void handle_datagram(const uint8_t* data, size_t n, const sockaddr_in& from);
    // The faulty link's copies of a datagram, each delayed or lost; the
    // number it lets through.
    int cross_link(const Bytes& datagram, bool to_program, const sockaddr_in& from);
    // Hands on what the faulty link delivers by now.
    void deliver_delayed();
    // Notes the responses in a datagram of the program's that the link lost.
    void note_lost(const Bytes& datagram);
    void handle_records(Json& line, const Message& base, const uint8_t* data, size_t n);
    void answer_request(const Message& request);
    void fault(Json& line, const std::string& name);
    bool send_datagram(const Bytes& datagram, const sockaddr_in& to);
    bool send_to_program(uint8_t protocol, uint8_t src, const Bytes& payload);
    bool node_send_payload(uint8_t node, const Layout& layout, const Bytes& payload);
    // Sends a request by `send` and repeats it until `answers` takes a
    // response that came after the first send, or the repeats run out.
    Reply await_response(const std::function<void()>& send, const std::function<bool(const Message&)>& answers);
    void run_periodic();
    double seconds() const;

    Settings _settings;
    Clock _clock;
    int64_t _start_us = 0;
    int _fd = -1;
    int _pidfd = -1;
    uint16_t _port = 0;
    FILE* _out = nullptr;
    bool _out_ok = true;
    bool _own_out = false;
    std::function<void()> _idle;
    int _poll_ms = 10;

    pid_t _pid = -1;
    int _status = -1;
    std::string _log_path;
    size_t _output_cursor = 0;
    bool _started = false;
    bool _program_known = false;
    sockaddr_in _program{};
    uint8_t _program_frame_address = FRAME_BROADCAST;

    std::optional<LinkFaults> _link;
    std::mt19937_64 _link_rng;
    std::vector<Delayed> _delayed;
    int _last_delivered = 0;                   // copies of the last send let through
    std::map<uint32_t, int> _lost_answers;     // by request number

    std::vector<Message> _messages;
    size_t _cursor = 0;
    uint32_t _next_request = 0;
    uint16_t _runs = 0;
    std::map<int, uint32_t> _tx_streams;                      // own ORNet streams
    std::map<std::pair<uint8_t, int>, uint32_t> _node_streams;  // played nodes' streams
    std::map<uint8_t, uint32_t> _node_next_request;              // played nodes' request numbers
    std::map<std::string, uint32_t> _rx_streams;               // the program's streams: last seq
    std::map<uint8_t, bool> _answer_ack;
    std::vector<Periodic> _periodic;
    std::vector<Route> _routes;

    uint64_t _datagrams = 0;
    uint64_t _records = 0;
    uint64_t _routed = 0;
    uint64_t _restarts = 0;
    std::map<std::string, int> _faults;
};

}  // namespace orvanta::ground_peer
