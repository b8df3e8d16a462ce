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
    // at each start; the node groups the requests it took into runs, each
    // one start's numbering as far as it can tell. A request goes on with a
    // run it lies next to (within the requests the peer keeps in flight),
    // else one it lies among, else one it is ahead of by no more than the
    // peer can have sent since; a run that took its number with another
    // record is not its run. The numbers a run went past without taking are
    // its own, held back or failed, and so are those between its first and
    // the run below it (or 0): the peer sent them while the node listened.
    struct RequestOrder {
        struct Taken {
            uint32_t seq = 0;
            Time time = 0;
        };
        // Deeper reordering than this many newer requests within the window
        // is refused early; a requester waits for its answers long before.
        static constexpr size_t DEPTH = 16;
        // The runs kept per peer: the one that goes on, those before it and
        // those an attacker's held requests make up.
        static constexpr size_t RUNS = 8;
        static_assert(RUNS <= 8, "Run::differs holds a bit per place");

        struct Run {
            uint32_t id = 0;  // 0: a free place
            // The lowest number it took, and the lowest it knows of: below
            // it, what it did not take is not known to be its own.
            uint32_t low = 0;
            uint32_t known_from = 0;
            uint32_t newest = 0;
            Time newest_time = 0;
            uint32_t taken = 0;
            Time began = 0;
            // The places of the runs that took a number it took with another
            // record: certainly not its run. A run it never met so may be its
            // own, split off by a held request that came first.
            uint8_t differs = 0;
            // The newest request taken more than the window before.
            bool has_floor = false;
            Taken floor;
            // The requests taken within the window that were newer than all
            // before them, oldest first.
            std::array<Taken, DEPTH> recent{};
            size_t first = 0;
            size_t count = 0;
        };

        std::array<Run, RUNS> runs{};
        uint32_t last_id = 0;
    };

    // Where a taken request stands in its peer's order: the run the node
    // took it in and its number. A handler that sets a state keeps the place
    // of the request that set it last and leaves the state alone for a
    // request placed before it: the order lets a request through within the
    // window after a newer one, but the newer one's wish stands. Places of
    // different runs do not compare (the later taken stands).
    struct RequestPlace {
        uint32_t run = 0;  // 0: no place (no order kept, or outside a request)
        uint32_t seq = 0;
        bool before(const RequestPlace& other) const {
            return run != 0 && run == other.run && static_cast<int32_t>(other.seq - seq) > 0;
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
    // (number and record) is carried out at most once; a request refused is
    // neither handed to the handler nor answered, and its line says why:
    // - a copy of a request taken before, under any run (the same number
    //   and record), that is not answered from its stored response (10 s);
    // - a request under a number a run went past without taking it (or
    //   took only behind a newer one), once a newer request of that run was
    //   taken more than `window` before (within it requests may come in any
    //   order): it cannot be told from that run's request held back on its
    //   way. Not so a number that, before the run went past it, another run
    //   took that may be the same one (it never took a number with another
    //   record than this run): a held request that came first can split one
    //   run in two.
    // Every other request is taken, into the run it goes on with or a new
    // one (a restarted peer, or requests held from one the node does not
    // know), so that no held request keeps the peer out. The taken requests
    // of the last `memory` numbers (at most ORDER_MEMORY; each number keeps
    // ORDER_WAYS runs' records) are remembered, across the peer's runs.
    // How far a peer's numbering can run ahead follows from its response
    // timeout (`peer_timeout`; 0: this guarantor's own). 0, the default
    // window, takes requests in any order.
    static constexpr size_t ORDER_MEMORY = size_t{1} << 14;
    // A local bus: a node's companions ask a few times a second at most.
    static constexpr size_t LOCAL_ORDER_MEMORY = size_t{1} << 12;
    void set_request_order_window(Time window, size_t memory = ORDER_MEMORY, Time peer_timeout = 0);
    // The runs whose records one number keeps.
    static constexpr size_t ORDER_WAYS = 4;

    // The place of the request being handled, inside handle_request (and
    // with a deferred response); no place outside.
    const RequestPlace& request_place() const { return _place; }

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
    void resend_response(PeerInfo& peer, uint8_t protocol, uint32_t seq, Time request_time, Time now);
    void handle_response_record(PeerInfo& peer, uint8_t protocol, uint32_t seq,
                                const ::msgcodec::MessageInfo& message);
    int free_pending_request() const;
    void start_request(size_t index, PeerInfo& peer, uint8_t protocol);
    // Where a new request goes in the request order: refused (after the
    // refusal's line), or taken into run `home` (-1: a new one).
    struct OrderFit {
        bool refused = false;
        int home = -1;
    };
    struct TakenRequest {
        NodeAddressType peer = 0;
        uint32_t seq = 0;
        uint32_t run = 0;
        bool valid = false;
        // Taken as the newest of its run. One taken behind a newer one may
        // be another run's that only looked like it: it stands for its run
        // in no judgement but its own copies.
        bool in_order = false;
        uint64_t digest = 0;
        Time time = 0;
    };
    OrderFit fit_in_order(PeerInfo& peer, uint32_t seq, uint64_t digest, Time now);
    // Records a request the handler has taken.
    void take_in_order(PeerInfo& peer, const OrderFit& fit, uint32_t seq, uint64_t digest, Time now);
    // The run id a request would get: its home's, or the next new one's.
    uint32_t run_of(const PeerInfo& peer, const OrderFit& fit) const;
    // The taken request of `peer` under `seq` with this digest; null when
    // none is remembered.
    const TakenRequest* find_taken(NodeAddressType peer, uint32_t seq, uint64_t digest) const;
    // Whether run `run` (any run, for 0) took a request under `seq` as its
    // newest.
    bool took_in_order(NodeAddressType peer, uint32_t run, uint32_t seq) const;
    // Whether a run that may be `run`'s own (it never took a number of it
    // with another record) took `seq` as its newest since `run` began.
    bool taken_by_its_own(const RequestOrder& order, const RequestOrder::Run& run, NodeAddressType peer,
                          uint32_t seq) const;
    // How far ahead of a run's newest request the peer's numbering can be,
    // `quiet` after that request was taken.
    uint32_t reach(Time quiet) const;
    // Stores a response record (in _response_scratch) in the oldest slot,
    // notes it in the history and sends it.
    void store_and_send_response(PeerInfo& peer, uint8_t protocol, uint32_t seq, uint64_t digest, Time now,
                                 bool to_history);

    Slice<uint8_t> _response_scratch;
    // Refusals are caused from outside, at any rate; each kind has its own
    // limiter, so that one flooding the log does not hide another.
    LogLimiter _order_refusal_lines;
    LogLimiter _copy_refusal_lines;
    std::unique_ptr<TakenRequest[]> _taken;
    size_t _order_memory = 0;
    Time _peer_timeout = 0;
    // The request being handled, while the handler runs.
    DeferredResponse _handling;
    bool _deferred = false;
    RequestPlace _place;
};

// The places of the requests that set each of a handler's states last (a
// camera's, a parameter's, a motor's: keys are the handler's own). The order
// lets a request through within the window behind a newer one of its run; a
// state that the newer one set stays as it wished, and the older request is
// answered as not carried out. N keys are kept, the longest unset giving
// way.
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
    void note(uint64_t key, const Guarantor& g) {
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
        if (slot != nullptr) {
            *slot = Entry{key, place, g.clock(), true};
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
