#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>

#include "orvanta/console/console.h"
#include "orvanta/containers/array_list.h"
#include "orvanta/containers/slice.h"
#include "orvanta/msgcodec/msgcodec.h"

namespace orvanta::guarantor {

// Monotonic microseconds, as time_us() gives them.
using Time = int64_t;
// A peer: its node address on ORNet, the frame's source address on a local bus.
using NodeAddressType = uint32_t;
// Data-stream key, (protocol << 8) | message id; requests and responses use NO_STREAM.
using StreamID = int;

constexpr StreamID NO_STREAM = -1;

// The record kinds of the header's type byte.
enum RecordType : uint8_t {
    RECORD_DATA = 0,
    RECORD_REQUEST = 1,
    RECORD_RESPONSE = 2,
};

// The 5 bytes in front of every message record: little-endian seq, then type.
struct GuarantorHeader {
    uint32_t seq = 0;
    uint8_t type = 0;
};

constexpr size_t HEADER_SIZE = 5;
// Guarantor header plus the message record's id and size.
constexpr size_t RECORD_HEADER_SIZE = 10;
// A request is sent once and repeated this many times before it fails.
constexpr uint8_t MAX_REQUEST_RETRIES = 5;
// How long a stored response answers repeats of its request, whatever the
// response timeout.
constexpr Time RESPONSE_HISTORY_WINDOW_US = 9999999;
// The requests a requester keeps waiting for their responses at once; its
// numbering cannot run further ahead of the requests answered than this,
// but for those that failed.
constexpr uint32_t REQUESTS_IN_FLIGHT = 4;

inline void write_header(uint8_t* out, const GuarantorHeader& header) {
    ::msgcodec::store<uint32_t>(out, header.seq);
    out[4] = header.type;
}

inline GuarantorHeader read_header(const uint8_t* in) {
    return GuarantorHeader{::msgcodec::load<uint32_t>(in), in[4]};
}

// Writes an already serialised message (a received one, or one built by hand)
// as one record of the message format: the record size, or -1 when it needs
// more than `room` bytes.
inline int encode_record(const ::msgcodec::MessageInfo& message, uint8_t* out, size_t room) {
    if (room < ::msgcodec::HEADER_SIZE || message.size > room - ::msgcodec::HEADER_SIZE) {
        return -1;
    }
    out[0] = message.id;
    ::msgcodec::store<uint32_t>(out + 1, message.size);
    if (message.size != 0) {
        memcpy(out + ::msgcodec::HEADER_SIZE, message.data, message.size);
    }
    return static_cast<int>(::msgcodec::HEADER_SIZE + message.size);
}

// A generated message goes through its serialiser.
template <::msgcodec::Message M>
int encode_record(const M& message, uint8_t* out, size_t room) {
    return ::msgcodec::serialize(message, out, room);
}

// Per-peer counters. `requests_overwritten` is kept for the wire statistics
// message and never counts anything.
struct PeerStats {
    uint32_t sent_data_messages = 0;
    uint32_t received_data_messages = 0;
    uint32_t skipped_data_messages = 0;
    uint32_t lost_data_messages = 0;
    uint32_t request_retransmissions = 0;
    uint32_t received_requests = 0;
    uint32_t response_retransmissions = 0;
    uint32_t sent_requests = 0;
    uint32_t failed_requests = 0;
    uint32_t data_streams_overwritten = 0;
    uint32_t requests_overwritten = 0;
};

// The guarantor's user. Every callback runs inside handle_frame or update.
class GuarantorHandler {
public:
    virtual ~GuarantorHandler() = default;
    virtual void handle_data_message(NodeAddressType peer, uint8_t protocol, const ::msgcodec::MessageInfo& message) {
        (void)peer;
        (void)protocol;
        (void)message;
    }
    // Appends the response's message records to `response`; true sends them,
    // false sends nothing and leaves the request unanswered.
    virtual bool handle_request(NodeAddressType peer, uint8_t protocol, const ::msgcodec::MessageInfo& message,
                                Slice<uint8_t>& response) {
        (void)peer;
        (void)protocol;
        (void)message;
        (void)response;
        return false;
    }
    // A request the request order does not carry out: appends the records
    // of an answer that says so (a non-zero result) to `response`; true
    // sends them, false leaves the request unanswered. Nothing may change.
    virtual bool refuse_request(NodeAddressType peer, uint8_t protocol, const ::msgcodec::MessageInfo& message,
                                Slice<uint8_t>& response) {
        (void)peer;
        (void)protocol;
        (void)message;
        (void)response;
        return false;
    }
    // The request with this index got no response after its last resend.
    virtual void handle_request_failure(uint16_t request_index) { (void)request_index; }
    virtual void handle_response(NodeAddressType peer, uint16_t request_index, uint8_t protocol,
                                 const ::msgcodec::MessageInfo& message) {
        (void)peer;
        (void)request_index;
        (void)protocol;
        (void)message;
    }
};

// Carries finished guarantor records to a peer. It reports no failure: a lost
// request is resent, a lost data record counts as a gap at the receiver.
class MessageSender {
public:
    virtual ~MessageSender() = default;
    virtual void send_message(NodeAddressType peer, StreamID stream, uint8_t protocol,
                              const ConstSlice<uint8_t>& record) = 0;
};

// Sequenced data streams and acknowledged requests over any MessageSender.
// A passive engine: the owner hands it every received payload and calls
// update() from its loop for the resends. One thread only; nothing is locked.
//
// The tables are public because other components build records in place:
// they take a stream from tx_streams, fill tx_buffer or a pending request's
// buffer themselves and hand the bytes to sender_send_message.
class Guarantor {
public:
    // How a peer's requests have come, for a guarantor that keeps them in
    // order (set_request_order_window). A peer numbers its requests from 0
    // at each start; the node files the requests it takes into runs, each
    // one start's numbering as far as the numbers and records show: a run
    // holds one record under a number, and goes on in the numbers beside
    // its newest (the requests the peer keeps in flight, more once those
    // can have failed).
    struct RequestOrder {
        // The runs kept per peer: the one that goes on and those before it,
        // so that a copy of a request is known across 8 restarts of the
        // peer. A run of copies alone gives way to them first.
        static constexpr size_t RUNS = 9;
        // The window in time steps: a run's newest numbers are kept per
        // step, so that which numbers it went past a window before is known
        // to a step, however fast the peer asks.
        static constexpr size_t STEPS = 64;
        // A restarted peer that begins as its run before did sends copies of
        // that run's first requests: the node keeps which of the first
        // numbers came so as a run of their own (a shadow run) that the
        // peer's next new request goes on with.
        static constexpr uint32_t COPIED_NUMBERS = 64;

        struct Step {
            int64_t index = 0;
            uint32_t seq = 0;
            Time time = 0;
        };

        struct Run {
            uint32_t id = 0;  // 0: a free place
            // A run of copies only, that no request was taken into yet.
            bool shadow = false;
            // The first run the node heard: the numbers below its first are
            // the peer's from before the node listened, unknown to it.
            bool heard_first = false;
            uint32_t low = 0;
            uint32_t newest = 0;
            // The first numbers that came to it as copies (bit n: number n).
            uint64_t copies = 0;
            // The numbers from `base` on that it took (bit n: base + n):
            // known however many runs took the same numbers since.
            uint32_t base = 0;
            uint64_t took_near = 0;
            // Of those, the reads (answered afresh), and each one's record
            // digest (its low half): a copy of one is known as a copy when the
            // memory of taken requests no longer holds it.
            uint64_t read_near = 0;
            // The digests (their low half) of the records it took.
            std::array<uint32_t, 64> near_digests{};
            Time newest_time = 0;
            Time first_time = 0;
            Time last_time = 0;
            // When another run of the peer's last took a request as this one
            // began: the peer was running that one then, so none of this
            // one's requests can have failed before a lifetime after it, and
            // it goes on past its first numbers only as they are answered.
            Time since = 0;
            // When the first run the node made after this one began: from
            // then on this one's requests are stragglers of an ended run.
            Time succeeded_at = 0;
            // The newest number it took a window before or more.
            bool has_floor = false;
            Step floor;
            // Its newest numbers by step since then, oldest first.
            std::array<Step, STEPS> steps{};
            size_t first = 0;
            size_t count = 0;
        };

        std::array<Run, RUNS> runs{};
        // When each of the first numbers last came as a copy: those of a
        // restart's first requests may come before its request 0.
        std::array<Time, COPIED_NUMBERS> copied{};
    };

    // Where a taken request stands in its peer's order: the run the node
    // took it in and its number. A handler that sets a state keeps the place
    // of the request that set it last and leaves the state alone for a
    // request placed before it: the order lets a request through within the
    // window after a newer one, but the newer one's wish stands. A run
    // made later comes after: a straggler of the peer's run before that
    // comes behind a restarted run's setting leaves it as the restart asked.
    struct RequestPlace {
        uint32_t run = 0;  // 0: no place (no order kept, or outside a request)
        uint32_t seq = 0;
        // The request's digest: a run may hold two records under a number.
        uint64_t digest = 0;
        // Taken below its run's newest number, or into a run after a later
        // one began: a straggler, sent before the later run's requests.
        bool late = false;
        // Runs are numbered as the node makes them: a straggler of an
        // earlier run comes before every request of a later one.
        bool before(const RequestPlace& other) const {
            if (run == 0 || other.run == 0) {
                return false;
            }
            if (run != other.run) {
                return late && static_cast<int32_t>(other.run - run) > 0;
            }
            return static_cast<int32_t>(other.seq - seq) > 0;
        }
        bool same(const RequestPlace& other) const {
            return run == other.run && seq == other.seq && digest == other.digest;
        }
    };

    struct PeerInfo {
        NodeAddressType address = 0;
        uint32_t next_request_seq = 0;
        PeerStats stats;
        RequestOrder order;
    };

    struct DataStreamInfo {
        PeerInfo* peer = nullptr;
        StreamID key = 0;
        // Receive side: the last accepted seq. Transmit side: the next seq to send.
        uint32_t last_seq = 0;
        Time last_time = 0;
    };

    // A received request and the whole response record sent for it.
    struct RequestInfo {
        PeerInfo* peer = nullptr;
        uint32_t seq = 0;
        Time time = 0;  // 0 while free
        Slice<uint8_t> response;
    };

    // Which requests were answered recently; time 0 is free or expired.
    struct HistoryItem {
        uint32_t peer_address = 0;
        uint32_t seq = 0;
        Time time = 0;
        uint64_t digest = 0;  // the request's record, with requests kept in order
    };

    // An own request awaiting its response, with the record kept for resends.
    struct PendingRequest {
        PeerInfo* peer = nullptr;
        uint32_t seq = 0;
        uint8_t retries = 0;
        uint8_t protocol = 0;
        Time last_send_time = 0;
        uint32_t active = 0;  // 1 while waiting
        Slice<uint8_t> request;
    };

    // Storage owned by whoever allocates the guarantor. The response slots,
    // pending requests and history are used at their full length.
    struct Tables {
        ArrayList<PeerInfo>& peers;
        ArrayList<NodeAddressType>& peer_addresses;
        Slice<DataStreamInfo> rx_streams;
        Slice<DataStreamInfo> tx_streams;
        Slice<RequestInfo> response_slots;
        Slice<PendingRequest> pending_requests;
        Slice<HistoryItem> history;
        Slice<uint8_t> tx_buffer;
        // As large as a response slot's buffer: a response is built here and
        // copied into a slot only once the handler has accepted the request.
        Slice<uint8_t> response_scratch;
    };

    using Clock = std::function<Time()>;

    Guarantor(GuarantorHandler* handler, MessageSender* sender, const Tables& tables);
    virtual ~Guarantor() = default;
    Guarantor(const Guarantor&) = delete;
    Guarantor& operator=(const Guarantor&) = delete;

    // Response timeout in microseconds; the duplicate window becomes ten times it.
    void set_response_timeout(Time timeout);

    // With a window above 0, a peer's requests are kept in order, and each
    // (number and record) is carried out at most once, across the peer's
    // runs; the line of every request not carried out says why.
    // - A copy of a request taken (the same number and record, whatever run
    //   sends it) is answered from the stored answer while what it did
    //   stands; once a newer request changed what it set (SettingOrder), it
    //   is refused. A copy of a request that has no effect (answer_afresh)
    //   is handed to the handler again.
    // - A request goes on with a run that has no record under its number
    //   and lies beside its numbers: ahead of its newest by no more than
    //   the peer can have sent since, or among or just below them, where the
    //   run did not go past it a window before. Of those, the run that took
    //   a request last. A run made after this one, that began a window
    //   before and took a request within the last window, has ended it: its
    //   requests are stragglers no longer.
    // - Request 0 with a record no run took under 0 begins a run (the peer
    //   started afresh), and so does a request just past the copies of a
    //   run's first requests that the peer sent again; but nothing begins a
    //   run while the peer asks (a run took one of its requests within the
    //   window): a restart's request 0 and a held one of any run before look
    //   alike, so a peer that restarts then is served once its run before
    //   has been quiet for a window.
    // - A request under a number a kept run went past a window before
    //   without taking it is refused, whatever run it would go on with:
    //   that run's own request under it, held back on its way, and any
    //   other run's look alike. So is one that fits only a run another has
    //   ended.
    // - Any other request begins a run when no run took a request within
    //   the window (the peer comes back, or the node started afresh), and
    //   is otherwise not answered yet: its resend is judged again once the
    //   run it belongs to has shown itself.
    // A refused request is neither handed to the handler nor carried out,
    // and is answered by the handler's refuse_request. The taken requests of
    // the last `memory` numbers (at most ORDER_MEMORY; each number keeps
    // ORDER_WAYS records) are remembered with their answers. How far a
    // peer's numbering can run ahead follows from its response timeout
    // (`peer_timeout`; 0: this guarantor's own). 0, the default window,
    // takes requests in any order.
    static constexpr size_t ORDER_MEMORY = size_t{1} << 14;
    // A local bus: a node's companions ask a few times a second at most.
    static constexpr size_t LOCAL_ORDER_MEMORY = size_t{1} << 12;
    void set_request_order_window(Time window, size_t memory = ORDER_MEMORY, Time peer_timeout = 0);
    // The runs whose records one number keeps: as many as the runs kept,
    // so that what a kept run took is known under every number.
    static constexpr size_t ORDER_WAYS = RequestOrder::RUNS;
    // The bytes of an answer kept with its request (one-byte results and
    // the like); a longer one is kept in a response slot.
    static constexpr size_t STORED_ANSWER = 16;

    // The place of the request being handled, inside handle_request (and
    // with a deferred response); no place outside.
    const RequestPlace& request_place() const { return _place; }

    // Called by a handler inside handle_request for a request that changes
    // nothing (a read): its copies are handed to the handler again and
    // answered afresh, never from what it answered before.
    void answer_afresh() { _afresh = true; }

    // What the request at `place` set has been set since by a newer one: a
    // copy of it is refused from now on (SettingOrder calls it).
    void supersede(const RequestPlace& place);

    // The digest by which requests are told apart: their protocol and
    // message record.
    static uint64_t record_digest(uint8_t protocol, const ::msgcodec::MessageInfo& message);

    // A request whose answer comes later, from outside handle_request.
    struct DeferredResponse {
        NodeAddressType peer = 0;
        uint32_t seq = 0;
        uint8_t protocol = 0;
        uint64_t digest = 0;
        bool valid = false;
        RequestPlace place;
    };
    // Called by a handler inside handle_request that cannot answer yet: the
    // request counts as taken when the handler returns true, but nothing is
    // sent then, and repeats of it are neither answered nor handed to the
    // handler until send_deferred_response. Invalid outside handle_request.
    DeferredResponse defer_response();
    // Sends the response records of a deferred request and keeps them for
    // its repeats, like any response. False, and nothing sent, for an
    // invalid request or records that do not fit a response slot.
    bool send_deferred_response(const DeferredResponse& request, const ConstSlice<uint8_t>& records);

    // Processes every record of a payload received from `peer`: 0, or -1 when
    // the peer table is full or a record is malformed (the records before it
    // have been handled).
    int handle_frame(NodeAddressType peer, uint8_t protocol, ConstSlice<uint8_t> bytes);

    // Resends own requests whose response is overdue and fails those that
    // have used up their resends. Call it on every turn of the owner's loop.
    void update();

    // The known peer, else a newly added one; null when the table is full.
    PeerInfo* get_peer(NodeAddressType address);
    PeerInfo* add_peer(NodeAddressType address);
    // Forgets every peer. Streams and pending requests that refer to a peer
    // slot then refer to whichever peer takes that slot next.
    void clear_peers();
    PeerStats* get_stats(NodeAddressType address);

    // The entry of (peer, key) in `table`, appended as {peer, key, 0, 0} when
    // missing; a full table gives up its last entry for it (counted in
    // `stats`). Null only for a table without capacity.
    static DataStreamInfo* get_data_stream(Slice<DataStreamInfo>& table, PeerInfo& peer, StreamID key,
                                           PeerStats& stats);

    void sender_send_message(NodeAddressType peer, StreamID stream, uint8_t protocol,
                             const ConstSlice<uint8_t>& record);

    // Sends `message` (a generated message, or a msgcodec::MessageInfo) as the
    // next record of data stream `key`. The seq is used up even when the
    // record does not fit the transmit buffer; false then, and nothing is sent.
    template <typename M>
    bool send_data(NodeAddressType address, StreamID key, uint8_t protocol, const M& message) {
        PeerInfo* peer = get_peer(address);
        if (peer == nullptr) {
            return false;
        }
        DataStreamInfo* stream = get_data_stream(tx_streams, *peer, key, peer->stats);
        if (stream == nullptr) {
            return false;
        }
        const uint32_t seq = stream->last_seq++;
        if (!build_record(tx_buffer, GuarantorHeader{seq, RECORD_DATA}, message)) {
            return false;
        }
        peer->stats.sent_data_messages++;
        sender_send_message(address, key, protocol, tx_buffer.as_const());
        return true;
    }

    // Sends `message` as a request and keeps it for resends: the request
    // index that later callbacks name, or -1 (nothing sent) when the peer
    // table is full, no pending slot is free or the record does not fit.
    template <typename M>
    int send_request(NodeAddressType address, uint8_t protocol, const M& message) {
        PeerInfo* peer = get_peer(address);
        if (peer == nullptr) {
            return -1;
        }
        const int index = free_pending_request();
        if (index < 0) {
            return -1;
        }
        PendingRequest& slot = pending_requests[static_cast<size_t>(index)];
        if (!build_record(slot.request, GuarantorHeader{peer->next_request_seq, RECORD_REQUEST}, message)) {
            return -1;
        }
        start_request(static_cast<size_t>(index), *peer, protocol);
        return index;
    }

    // Writes the guarantor header and the message record at the start of
    // `out`; false (and `out` emptied) when they do not fit.
    template <typename M>
    static bool build_record(Slice<uint8_t>& out, const GuarantorHeader& header, const M& message) {
        out.clear();
        if (out.capacity < HEADER_SIZE) {
            return false;
        }
        const int written = encode_record(message, out.data + HEADER_SIZE, out.capacity - HEADER_SIZE);
        if (written < 0) {
            return false;
        }
        write_header(out.data, header);
        out.len = HEADER_SIZE + static_cast<size_t>(written);
        return true;
    }

    Time response_timeout = 0;
    Time duplicate_window = 0;
    Time request_order_window = 0;
    GuarantorHandler* handler;
    MessageSender* sender;
    ArrayList<PeerInfo>& peers;
    // Addresses in order of first contact.
    ArrayList<NodeAddressType>& peer_addresses;
    Slice<DataStreamInfo> rx_streams;
    Slice<DataStreamInfo> tx_streams;
    Slice<RequestInfo> response_slots;
    Slice<PendingRequest> pending_requests;
    Slice<HistoryItem> history;
    Slice<uint8_t> tx_buffer;
    // The time source of every time stamp and timeout; time_us unless a test
    // or a simulation puts its own here.
    Clock clock;

private:
    void handle_data(PeerInfo& peer, uint8_t protocol, uint32_t seq, const ::msgcodec::MessageInfo& message,
                     Time now);
    void handle_request_record(PeerInfo& peer, uint8_t protocol, uint32_t seq,
                               const ::msgcodec::MessageInfo& message, Time now);
    void handle_ordered_request(PeerInfo& peer, uint8_t protocol, uint32_t seq,
                                const ::msgcodec::MessageInfo& message, Time now);
    // Whether a response slot still held the answer.
    bool resend_response(PeerInfo& peer, uint8_t protocol, uint32_t seq, Time request_time, Time now);
    void handle_response_record(PeerInfo& peer, uint8_t protocol, uint32_t seq,
                                const ::msgcodec::MessageInfo& message);
    int free_pending_request() const;
    void start_request(size_t index, PeerInfo& peer, uint8_t protocol);

    // A request the node took, with what it answered.
    enum TakenFlags : uint8_t {
        TAKEN_AFRESH = 1,      // no effect: copies go to the handler again
        TAKEN_DEFERRED = 2,    // its answer has not been sent yet
        TAKEN_SUPERSEDED = 4,  // what it set was set again since
        TAKEN_IN_SLOT = 8,     // its answer is in a response slot
        // Taken ahead of its run's newest, past numbers not yet come: it may
        // be a straggler of a run before that took its place.
        TAKEN_AHEAD = 16,
    };
    struct TakenRequest {
        NodeAddressType peer = 0;
        uint32_t seq = 0;
        uint32_t run = 0;  // 0: a free place
        uint8_t flags = 0;
        uint8_t answer_len = 0;
        uint64_t digest = 0;
        Time time = 0;
        std::array<uint8_t, STORED_ANSWER> answer{};
    };
    // Where a new request goes: taken into run `home` (-1: a new one),
    // refused, or left for its resend.
    struct OrderFit {
        enum Kind : uint8_t { TAKE, REFUSE, WAIT } kind = TAKE;
        int home = -1;
        // Another run of the peer's could have sent it as well.
        bool shared = false;
    };
    OrderFit fit_in_order(PeerInfo& peer, uint32_t seq, Time now);
    // Whether the peer can have sent `seq` in `run` by now, as far as the
    // requests in flight go: it keeps at most four waiting, a request stops
    // waiting once answered or failed, and none of the run's fails before a
    // lifetime after `since`.
    bool in_flight_allows(const PeerInfo& peer, const RequestOrder::Run& run, uint32_t seq, Time now) const;
    // Whether the peer can have sent `seq` in `run` by now, five or more
    // past its newest, as the answers of its latest numbers allow.
    bool answers_allow(const PeerInfo& peer, const RequestOrder::Run& run, uint32_t seq, Time now) const;
    // Whether `run` went past `seq` a window before without taking it, so
    // that its own request under it may still come, held back.
    bool holds_back(const PeerInfo& peer, const RequestOrder::Run& run, uint32_t seq) const;
    // Whether a run of the peer's other than `run` may still send `seq`.
    bool another_may_send(const PeerInfo& peer, const RequestOrder::Run& run, uint32_t seq, Time now) const;
    // Records a request the handler has taken.
    TakenRequest* take_in_order(PeerInfo& peer, const OrderFit& fit, uint32_t seq, uint64_t digest, bool afresh,
                                Time now);
    // The run that took `seq` with this record, as its own record of its
    // first numbers keeps it; null when none did.
    const RequestOrder::Run* took_record(const PeerInfo& peer, uint32_t seq, uint64_t digest) const;
    // Answers a copy of a read with what the handler reads now.
    void answer_afresh_copy(PeerInfo& peer, uint8_t protocol, uint32_t seq, const ::msgcodec::MessageInfo& message,
                            const RequestPlace& place, Time now);
    // The run id a request would get: its home's, or the next new one's.
    uint32_t run_of(const PeerInfo& peer, const OrderFit& fit) const;
    TakenRequest* find_taken(NodeAddressType peer, uint32_t seq, uint64_t digest);
    // Whether run `run` took a request under `seq`, whatever its record.
    bool run_took(const PeerInfo& peer, const RequestOrder::Run& run, uint32_t seq) const;
    // The request run `run` took under `seq`, whatever its record.
    const TakenRequest* taken_by(NodeAddressType peer, uint32_t run, uint32_t seq) const;
    // How far ahead of a run's newest request the peer's numbering can be,
    // `quiet` after that request was taken.
    uint32_t reach(Time quiet) const;
    // How long the peer sends a request before it gives up on it.
    Time lifetime() const;
    // Whether a run made after `run` has ended it (see
    // set_request_order_window).
    bool ended(const RequestOrder& order, const RequestOrder::Run& run, Time now) const;
    // Whether a run made after `run` went on for a window since it began:
    // what `run` held back is then behind the peer's own numbering.
    bool outrun(const RequestOrder& order, const RequestOrder::Run& run, Time now) const;
    void settle(RequestOrder::Run& run, Time now) const;
    // A copy of a request taken before came (its record digest; whether it
    // is a read).
    void note_copy(PeerInfo& peer, uint32_t seq, uint64_t digest, bool read, Time now);
    // Sends the refusal of a request that is not carried out, as the
    // handler words it (in the response scratch).
    void refuse(PeerInfo& peer, uint8_t protocol, uint32_t seq, const ::msgcodec::MessageInfo& message, Time now);
    // Writes the response header into the scratch and returns the slice
    // after it that a handler fills.
    Slice<uint8_t> start_reply(uint32_t seq);
    // Takes the handler's filled slice as the scratch's response; false
    // (and a line) where the handler wrote outside it.
    bool finish_reply(const Slice<uint8_t>& reply, uint32_t seq, NodeAddressType address);
    // Keeps the response in the scratch with its request and sends it.
    void keep_and_send_answer(PeerInfo& peer, uint8_t protocol, uint32_t seq, TakenRequest* taken, Time now);
    // Stores a response record (in _response_scratch) in the oldest slot,
    // notes it in the history and sends it.
    void store_and_send_response(PeerInfo& peer, uint8_t protocol, uint32_t seq, uint64_t digest, Time now,
                                 bool to_history);

    Slice<uint8_t> _response_scratch;
    // Lines of requests not carried out are caused from outside, at any
    // rate; each kind has its own limiter, so that one flooding the log does
    // not hide another.
    LogLimiter _order_refusal_lines;
    LogLimiter _copy_refusal_lines;
    LogLimiter _ended_refusal_lines;
    LogLimiter _wait_lines;
    std::unique_ptr<TakenRequest[]> _taken;
    size_t _order_memory = 0;
    Time _peer_timeout = 0;
    // Run ids are unique across peers, so that a place names one request.
    uint32_t _last_run_id = 0;
    // When the first request came that the order judged.
    Time _order_since = 0;
    // The request being handled, while the handler runs.
    DeferredResponse _handling;
    bool _deferred = false;
    bool _afresh = false;
    RequestPlace _place;
};

// The places of the requests that set each of a handler's states last (a
// camera's, a parameter's, a motor's: keys are the handler's own). The order
// lets a request through within the window behind a newer one of its run; a
// state that the newer one set stays as it wished, and the older request is
// answered as not carried out. A request that sets a state again tells the
// guarantor that the one before no longer stands, so that a copy of that one
// is refused rather than answered as done. N keys are kept, the longest unset
// giving way (its setter then counts as no longer standing).
template <size_t N>
class SettingOrder {
public:
    // Whether a newer request of the run of the request being handled set
    // `key`, so that this one must leave it as it is.
    bool superseded(uint64_t key, const Guarantor& g) const {
        for (const Entry& entry : _entries) {
            if (entry.used && entry.key == key && g.request_place().before(entry.place)) {
                return true;
            }
        }
        return false;
    }

    // Notes that the request being handled set `key`.
    void note(uint64_t key, Guarantor& g) {
        const Guarantor::RequestPlace& place = g.request_place();
        if (place.run == 0) {
            return;
        }
        Entry* slot = nullptr;
        for (Entry& entry : _entries) {
            if (entry.used && entry.key == key) {
                slot = &entry;
                break;
            }
            if (slot == nullptr || !entry.used || (slot->used && entry.time < slot->time)) {
                slot = &entry;
            }
        }
        if (slot == nullptr) {
            return;
        }
        if (slot->used && !slot->place.same(place)) {
            g.supersede(slot->place);
        }
        *slot = Entry{key, place, g.clock(), true};
    }

    // The state `key` changed on its own (a landing disarms, a mission
    // ends): what its last setter did no longer stands, and a copy of that
    // request is refused. The setter still keeps older requests out.
    void release(uint64_t key, Guarantor& g) {
        for (const Entry& entry : _entries) {
            if (entry.used && entry.key == key) {
                g.supersede(entry.place);
            }
        }
    }

private:
    struct Entry {
        uint64_t key = 0;
        Guarantor::RequestPlace place;
        Time time = 0;
        bool used = false;
    };
    std::array<Entry, N> _entries{};
};

namespace detail {

// The tables of a GuarantorAlloc. A base class of its own so that it is built
// before the Guarantor that points into it.
template <size_t P, size_t R, size_t T, size_t B, size_t Q, size_t S, size_t H>
class GuarantorStorage {
protected:
    GuarantorStorage() {
        for (size_t i = 0; i < S; ++i) {
            _response_slots[i].response = Slice<uint8_t>{_response_buffers[i].data(), 0, B};
        }
        for (size_t i = 0; i < Q; ++i) {
            _pending[i].request = Slice<uint8_t>{_request_buffers[i].data(), 0, B};
        }
    }

    Guarantor::Tables tables() {
        return Guarantor::Tables{
            _peers,
            _peer_addresses,
            Slice<Guarantor::DataStreamInfo>{_rx_streams.data(), 0, R},
            Slice<Guarantor::DataStreamInfo>{_tx_streams.data(), 0, T},
            Slice<Guarantor::RequestInfo>{_response_slots.data(), S, S},
            Slice<Guarantor::PendingRequest>{_pending.data(), Q, Q},
            Slice<Guarantor::HistoryItem>{_history.data(), H, H},
            Slice<uint8_t>{_tx_buffer.data(), 0, B},
            Slice<uint8_t>{_response_scratch.data(), 0, B},
        };
    }

private:
    ArrayListAlloc<Guarantor::PeerInfo, P> _peers;
    ArrayListAlloc<NodeAddressType, P> _peer_addresses;
    std::array<Guarantor::DataStreamInfo, R> _rx_streams{};
    std::array<Guarantor::DataStreamInfo, T> _tx_streams{};
    std::array<Guarantor::RequestInfo, S> _response_slots{};
    std::array<Guarantor::PendingRequest, Q> _pending{};
    std::array<Guarantor::HistoryItem, H> _history{};
    std::array<std::array<uint8_t, B>, S> _response_buffers{};
    std::array<std::array<uint8_t, B>, Q> _request_buffers{};
    std::array<uint8_t, B> _tx_buffer{};
    std::array<uint8_t, B> _response_scratch{};
};

}  // namespace detail

// A guarantor with its own tables: P peers, R receive and T transmit streams,
// Q pending requests and S response slots with B-byte buffers each, a B-byte
// transmit buffer and H history items.
template <size_t P, size_t R, size_t T, size_t B, size_t Q, size_t S, size_t H>
class GuarantorAlloc : private detail::GuarantorStorage<P, R, T, B, Q, S, H>, public Guarantor {
    using Storage = detail::GuarantorStorage<P, R, T, B, Q, S, H>;

public:
    static_assert(B >= RECORD_HEADER_SIZE, "a buffer must hold at least one empty record");
    static_assert(Q <= 65536, "request indices are 16 bits wide");

    GuarantorAlloc(GuarantorHandler* request_handler, MessageSender* frame_sender)
        : Storage(), Guarantor(request_handler, frame_sender, Storage::tables()) {}
};

}  // namespace orvanta::guarantor
