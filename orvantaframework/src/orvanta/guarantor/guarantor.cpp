#include "orvanta/guarantor/guarantor.h"

#include <algorithm>

#include "orvanta/console/console.h"
#include "orvanta/tasks/tasks.h"

namespace orvanta::guarantor {

namespace {

constexpr const char* kName = "Guarantor";

unsigned long as_log_time(Time t) { return static_cast<unsigned long>(t); }

}  // namespace

Guarantor::Guarantor(GuarantorHandler* handler_, MessageSender* sender_, const Tables& tables)
    : handler(handler_),
      sender(sender_),
      peers(tables.peers),
      peer_addresses(tables.peer_addresses),
      rx_streams(tables.rx_streams),
      tx_streams(tables.tx_streams),
      response_slots(tables.response_slots),
      pending_requests(tables.pending_requests),
      history(tables.history),
      tx_buffer(tables.tx_buffer),
      clock(&time_us),
      _response_scratch(tables.response_scratch) {}

void Guarantor::set_response_timeout(Time timeout) {
    response_timeout = timeout;
    duplicate_window = 10 * timeout;
}

Guarantor::PeerInfo* Guarantor::get_peer(NodeAddressType address) {
    for (PeerInfo& peer : peers) {
        if (peer.address == address) {
            return &peer;
        }
    }
    return add_peer(address);
}

Guarantor::PeerInfo* Guarantor::add_peer(NodeAddressType address) {
    PeerInfo peer;
    peer.address = address;
    if (!peers.push_back(peer)) {
        return nullptr;
    }
    peer_addresses.push_back(address);
    return &peers[peers.size - 1];
}

void Guarantor::clear_peers() {
    peers.reset();
    peer_addresses.reset();
}

PeerStats* Guarantor::get_stats(NodeAddressType address) {
    PeerInfo* peer = get_peer(address);
    return peer != nullptr ? &peer->stats : nullptr;
}

Guarantor::DataStreamInfo* Guarantor::get_data_stream(Slice<DataStreamInfo>& table, PeerInfo& peer, StreamID key,
                                                      PeerStats& stats) {
    for (DataStreamInfo& stream : table) {
        if (stream.key == key && stream.peer == &peer) {
            return &stream;
        }
    }
    if (table.capacity == 0) {
        return nullptr;
    }
    if (table.len == table.capacity) {
        // The newest entry goes, so long-lived streams keep their sequence.
        table.len -= 1;
        stats.data_streams_overwritten++;
    }
    DataStreamInfo& stream = table.data[table.len++];
    stream = DataStreamInfo{&peer, key, 0, 0};
    return &stream;
}

void Guarantor::sender_send_message(NodeAddressType peer, StreamID stream, uint8_t protocol,
                                    const ConstSlice<uint8_t>& record) {
    if (sender != nullptr) {
        sender->send_message(peer, stream, protocol, record);
    }
}

int Guarantor::handle_frame(NodeAddressType address, uint8_t protocol, ConstSlice<uint8_t> bytes) {
    PeerInfo* peer = get_peer(address);
    if (peer == nullptr) {
        return -1;
    }
    // The records of one frame arrived together; one reading of the clock
    // serves them all (it is the dearest step of a data record).
    const Time now = clock();
    size_t offset = 0;
    // Fewer than 8 bytes cannot be a record start: padding after the last
    // record is ignored.
    while (bytes.len - offset >= 8) {
        const size_t remaining = bytes.len - offset;
        const uint8_t* record = bytes.data + offset;
        if (remaining < RECORD_HEADER_SIZE) {
            return -1;
        }
        const GuarantorHeader header = read_header(record);
        ::msgcodec::MessageInfo message{};
        message.id = record[5];
        message.size = ::msgcodec::load<uint32_t>(record + 6);
        message.data = record + RECORD_HEADER_SIZE;
        if (message.size > remaining - RECORD_HEADER_SIZE) {
            return -1;
        }
        switch (header.type) {
            case RECORD_DATA:
                handle_data(*peer, protocol, header.seq, message, now);
                break;
            case RECORD_REQUEST:
                handle_request_record(*peer, protocol, header.seq, message, now);
                break;
            case RECORD_RESPONSE:
                handle_response_record(*peer, protocol, header.seq, message);
                break;
            default:
                // A kind this side does not know; the records after it are still read.
                break;
        }
        offset += RECORD_HEADER_SIZE + message.size;
    }
    return 0;
}

void Guarantor::handle_data(PeerInfo& peer, uint8_t protocol, uint32_t seq, const ::msgcodec::MessageInfo& message,
                            Time now) {
    peer.stats.received_data_messages++;
    const StreamID key = static_cast<uint16_t>(protocol << 8 | message.id);
    DataStreamInfo* stream = get_data_stream(rx_streams, peer, key, peer.stats);
    if (stream == nullptr) {
        peer.stats.lost_data_messages++;
        return;
    }
    // Sequence numbers wrap; the signed difference orders them across the wrap.
    const int32_t step = static_cast<int32_t>(seq - stream->last_seq);
    if (step <= 0) {
        // An old or repeated seq is a duplicate, unless the stream was quiet
        // for longer than the window: then the sender has restarted.
        if (now - stream->last_time <= duplicate_window) {
            peer.stats.skipped_data_messages++;
            return;
        }
    } else if (step > 1) {
        peer.stats.lost_data_messages += static_cast<uint32_t>(step - 1);
    }
    stream->last_time = now;
    stream->last_seq = seq;
    if (handler != nullptr) {
        handler->handle_data_message(peer.address, protocol, message);
    }
}

void Guarantor::handle_request_record(PeerInfo& peer, uint8_t protocol, uint32_t seq,
                                      const ::msgcodec::MessageInfo& message, Time now) {
    debug_named(kName, "recv req : seq=%u addr=0x%02X now=%lu", seq, peer.address, as_log_time(now));
    peer.stats.received_requests++;
    if (request_order_window > 0) {
        handle_ordered_request(peer, protocol, seq, message, now);
        return;
    }

    for (HistoryItem& item : history) {
        if (item.time == 0 || item.peer_address != peer.address || item.seq != seq) {
            continue;
        }
        if (item.time + RESPONSE_HISTORY_WINDOW_US >= now) {
            resend_response(peer, protocol, seq, item.time, now);
            return;
        }
        item.time = 0;
    }

    // The response is built aside: a handler that refuses the request, or
    // fails half-way, must not damage the stored response of another one.
    Slice<uint8_t>& scratch = _response_scratch;
    if (scratch.capacity < HEADER_SIZE) {
        return;
    }
    Slice<uint8_t> reply = start_reply(seq);
    _handling = DeferredResponse{peer.address, seq, protocol, 0, true, RequestPlace{}};
    _deferred = false;
    const bool taken = handler != nullptr && handler->handle_request(peer.address, protocol, message, reply);
    _handling.valid = false;
    if (!taken) {
        return;
    }
    if (_deferred) {
        // Its repeats find the history item and wait for the answer.
        HistoryItem* oldest = nullptr;
        for (HistoryItem& item : history) {
            if (oldest == nullptr || item.time < oldest->time) {
                oldest = &item;
            }
        }
        if (oldest != nullptr) {
            *oldest = HistoryItem{peer.address, seq, now, 0};
        }
        debug_named(kName, "resp deferred: seq=%u addr=0x%02X now=%lu", seq, peer.address, as_log_time(now));
        return;
    }
    if (!finish_reply(reply, seq, peer.address)) {
        return;
    }
    store_and_send_response(peer, protocol, seq, 0, now, true);
}

void Guarantor::answer_afresh_copy(PeerInfo& peer, uint8_t protocol, uint32_t seq,
                                   const ::msgcodec::MessageInfo& message, const RequestPlace& place, Time now) {
    Slice<uint8_t>& scratch = _response_scratch;
    Slice<uint8_t> reply = start_reply(seq);
    _place = place;
    _handling = DeferredResponse{peer.address, seq, protocol, place.digest, false, _place};
    const bool answered = handler != nullptr && handler->handle_request(peer.address, protocol, message, reply);
    _place = RequestPlace{};
    _afresh = false;
    if (!answered || !finish_reply(reply, seq, peer.address)) {
        return;
    }
    debug_named(kName, "send resp: seq=%u addr=0x%02X now=%lu afresh", seq, peer.address, as_log_time(now));
    sender_send_message(peer.address, NO_STREAM, protocol, scratch.as_const());
}

void Guarantor::handle_ordered_request(PeerInfo& peer, uint8_t protocol, uint32_t seq,
                                       const ::msgcodec::MessageInfo& message, Time now) {
    Slice<uint8_t>& scratch = _response_scratch;
    if (scratch.capacity < HEADER_SIZE) {
        return;
    }
    RequestOrder& order = peer.order;
    for (RequestOrder::Run& run : order.runs) {
        if (run.id != 0) {
            settle(run, now);
        }
    }
    if (_order_since == 0) {
        _order_since = now;
    }
    const uint64_t digest = record_digest(protocol, message);
    TakenRequest* taken = find_taken(peer.address, seq, digest);
    if (taken != nullptr) {
        // A copy: a resend of the peer's, or a restarted peer asking what
        // its run before asked under the same number, or one held back.
        // Nothing is carried out twice, and an answer says what stands now.
        note_copy(peer, seq, digest, (taken->flags & TAKEN_AFRESH) != 0, now);
        if ((taken->flags & TAKEN_DEFERRED) != 0) {
            debug_named(kName, "resp deferred: seq=%u addr=0x%02X now=%lu repeat", seq, peer.address,
                        as_log_time(now));
            return;
        }
        if ((taken->flags & TAKEN_SUPERSEDED) != 0) {
            debug_named_limited(_copy_refusal_lines, now, kName,
                                "ERROR refusing copy of request seq=%u addr=0x%02X: what it did %.1f s before no "
                                "longer stands",
                                seq, peer.address, static_cast<double>(now - taken->time) / 1e6);
            refuse(peer, protocol, seq, message, now);
            return;
        }
        if ((taken->flags & TAKEN_AFRESH) == 0) {
            // A long answer lives in a response slot, which newer long
            // answers take in turn: once it is gone, the copy is answered
            // as not carried out rather than left to fail.
            if ((taken->flags & TAKEN_IN_SLOT) != 0) {
                if (!resend_response(peer, protocol, seq, taken->time, now)) {
                    debug_named_limited(_copy_refusal_lines, now, kName,
                                        "ERROR refusing copy of request seq=%u addr=0x%02X: its answer is no longer "
                                        "kept",
                                        seq, peer.address);
                    refuse(peer, protocol, seq, message, now);
                }
                return;
            }
            write_header(scratch.data, GuarantorHeader{seq, RECORD_RESPONSE});
            memcpy(scratch.data + HEADER_SIZE, taken->answer.data(), taken->answer_len);
            scratch.len = HEADER_SIZE + taken->answer_len;
            debug_named(kName, "send resp: seq=%u addr=0x%02X now=%lu req_time=%lu retransmit", seq, peer.address,
                        as_log_time(now), as_log_time(taken->time));
            peer.stats.response_retransmissions++;
            sender_send_message(peer.address, NO_STREAM, protocol, scratch.as_const());
            return;
        }
        // A read: what it reads now, never what it read before.
        answer_afresh_copy(peer, protocol, seq, message, RequestPlace{taken->run, seq, digest}, now);
        return;
    }

    // A copy of one taken long ago, whose answer the node no longer keeps:
    // a read is read again, anything else is not carried out twice.
    if (const RequestOrder::Run* run = took_record(peer, seq, digest); run != nullptr) {
        const uint32_t id = run->id;
        const bool read = (run->read_near >> (seq - run->base) & 1u) != 0;
        note_copy(peer, seq, digest, read, now);
        if (read) {
            answer_afresh_copy(peer, protocol, seq, message, RequestPlace{id, seq, digest}, now);
        } else {
            debug_named_limited(_copy_refusal_lines, now, kName,
                                "ERROR refusing copy of request seq=%u addr=0x%02X: its answer is no longer kept", seq,
                                peer.address);
            refuse(peer, protocol, seq, message, now);
        }
        return;
    }

    const OrderFit fit = fit_in_order(peer, seq, now);
    if (fit.kind == OrderFit::REFUSE) {
        refuse(peer, protocol, seq, message, now);
        return;
    }
    if (fit.kind == OrderFit::WAIT) {
        return;
    }

    // The response is built aside: a handler that refuses the request, or
    // fails half-way, must not damage what another one answered.
    _place = RequestPlace{run_of(peer, fit), seq, digest};
    // A straggler: taken below its run's newest number, or taken into a run
    // after a later one began. The peer sent every request of a run before
    // it restarted, so such a request was asked before the restart's own.
    if (fit.home >= 0) {
        const RequestOrder::Run& home = order.runs[static_cast<size_t>(fit.home)];
        _place.late = static_cast<int32_t>(seq - home.newest) <= 0 || home.succeeded_at != 0;
    }

    Slice<uint8_t> reply = start_reply(seq);
    _handling = DeferredResponse{peer.address, seq, protocol, digest, true, _place};
    _deferred = false;
    _afresh = false;
    const bool accepted = handler != nullptr && handler->handle_request(peer.address, protocol, message, reply);
    _handling.valid = false;
    _place = RequestPlace{};
    if (!accepted) {
        _afresh = false;
        return;
    }
    TakenRequest* entry = take_in_order(peer, fit, seq, digest, _afresh, now);
    if (entry != nullptr && _afresh) {
        entry->flags |= TAKEN_AFRESH;
    }
    _afresh = false;
    if (_deferred) {
        if (entry != nullptr) {
            entry->flags |= TAKEN_DEFERRED;
        }
        debug_named(kName, "resp deferred: seq=%u addr=0x%02X now=%lu", seq, peer.address, as_log_time(now));
        return;
    }
    if (!finish_reply(reply, seq, peer.address)) {
        return;
    }
    keep_and_send_answer(peer, protocol, seq, entry, now);
}

void Guarantor::keep_and_send_answer(PeerInfo& peer, uint8_t protocol, uint32_t seq, TakenRequest* taken, Time now) {
    const size_t records = _response_scratch.len - HEADER_SIZE;
    if (taken == nullptr || (taken->flags & TAKEN_AFRESH) != 0) {
        debug_named(kName, "send resp: seq=%u addr=0x%02X now=%lu", seq, peer.address, as_log_time(now));
        sender_send_message(peer.address, NO_STREAM, protocol, _response_scratch.as_const());
        return;
    }
    if (records <= STORED_ANSWER) {
        memcpy(taken->answer.data(), _response_scratch.data + HEADER_SIZE, records);
        taken->answer_len = static_cast<uint8_t>(records);
        debug_named(kName, "send resp: seq=%u addr=0x%02X now=%lu", seq, peer.address, as_log_time(now));
        sender_send_message(peer.address, NO_STREAM, protocol, _response_scratch.as_const());
        return;
    }
    // A long answer goes to the response slots, as without an order.
    taken->flags |= TAKEN_IN_SLOT;
    taken->time = now;
    store_and_send_response(peer, protocol, seq, taken->digest, now, false);
}

Slice<uint8_t> Guarantor::start_reply(uint32_t seq) {
    Slice<uint8_t>& scratch = _response_scratch;
    write_header(scratch.data, GuarantorHeader{seq, RECORD_RESPONSE});
    return Slice<uint8_t>{scratch.data + HEADER_SIZE, 0, scratch.capacity - HEADER_SIZE};
}

bool Guarantor::finish_reply(const Slice<uint8_t>& reply, uint32_t seq, NodeAddressType address) {
    Slice<uint8_t>& scratch = _response_scratch;
    // A handler that moved or overran the slice it was given wrote outside
    // what would be sent: nothing goes out.
    if (reply.data != scratch.data + HEADER_SIZE || reply.len > reply.capacity) {
        debug_named(kName, "ERROR: response of seq=%u addr=0x%02X left its buffer", seq, address);
        return false;
    }
    scratch.len = HEADER_SIZE + reply.len;
    return true;
}

void Guarantor::refuse(PeerInfo& peer, uint8_t protocol, uint32_t seq, const ::msgcodec::MessageInfo& message,
                       Time now) {
    Slice<uint8_t>& scratch = _response_scratch;
    Slice<uint8_t> reply = start_reply(seq);
    if (handler == nullptr || !handler->refuse_request(peer.address, protocol, message, reply) ||
        !finish_reply(reply, seq, peer.address)) {
        return;
    }
    debug_named(kName, "send resp: seq=%u addr=0x%02X now=%lu refused", seq, peer.address, as_log_time(now));
    sender_send_message(peer.address, NO_STREAM, protocol, scratch.as_const());
}

void Guarantor::store_and_send_response(PeerInfo& peer, uint8_t protocol, uint32_t seq, uint64_t digest, Time now,
                                        bool to_history) {
    ConstSlice<uint8_t> response = _response_scratch.as_const();
    RequestInfo* slot = nullptr;
    for (RequestInfo& candidate : response_slots) {
        if (slot == nullptr || candidate.time < slot->time) {
            slot = &candidate;
        }
    }
    if (slot != nullptr) {
        slot->response.clear();
        slot->response.append(response);
        slot->peer = &peer;
        slot->seq = seq;
        slot->time = now;
        response = slot->response.as_const();
    }

    if (to_history) {
        HistoryItem* oldest = nullptr;
        for (HistoryItem& item : history) {
            if (oldest == nullptr || item.time < oldest->time) {
                oldest = &item;
            }
        }
        if (oldest != nullptr) {
            *oldest = HistoryItem{peer.address, seq, now, digest};
        }
    }

    debug_named(kName, "send resp: seq=%u addr=0x%02X now=%lu", seq, peer.address, as_log_time(now));
    sender_send_message(peer.address, NO_STREAM, protocol, response);
}

Guarantor::DeferredResponse Guarantor::defer_response() {
    if (!_handling.valid) {
        return DeferredResponse{};
    }
    _deferred = true;
    return _handling;
}

bool Guarantor::send_deferred_response(const DeferredResponse& request, const ConstSlice<uint8_t>& records) {
    Slice<uint8_t>& scratch = _response_scratch;
    if (!request.valid || scratch.capacity < HEADER_SIZE || records.len > scratch.capacity - HEADER_SIZE) {
        return false;
    }
    PeerInfo* peer = get_peer(request.peer);
    if (peer == nullptr) {
        return false;
    }
    write_header(scratch.data, GuarantorHeader{request.seq, RECORD_RESPONSE});
    if (records.len != 0) {
        memcpy(scratch.data + HEADER_SIZE, records.data, records.len);
    }
    scratch.len = HEADER_SIZE + records.len;
    const Time now = clock();
    if (request_order_window > 0) {
        TakenRequest* taken = find_taken(request.peer, request.seq, request.digest);
        if (taken != nullptr) {
            taken->flags = static_cast<uint8_t>(taken->flags & ~TAKEN_DEFERRED);
        }
        keep_and_send_answer(*peer, request.protocol, request.seq, taken, now);
        return true;
    }
    // The history item of the request has been kept since it was taken.
    store_and_send_response(*peer, request.protocol, request.seq, request.digest, now, false);
    return true;
}

bool Guarantor::resend_response(PeerInfo& peer, uint8_t protocol, uint32_t seq, Time request_time, Time now) {
    for (RequestInfo& slot : response_slots) {
        if (slot.time != 0 && slot.peer != nullptr && slot.peer->address == peer.address && slot.seq == seq &&
            slot.time >= request_time) {
            debug_named(kName, "send resp: seq=%u addr=0x%02X now=%lu req_time=%lu retransmit", seq, peer.address,
                        as_log_time(now), as_log_time(request_time));
            peer.stats.response_retransmissions++;
            sender_send_message(peer.address, NO_STREAM, protocol, slot.response.as_const());
            return true;
        }
    }
    debug_named(kName, "Found but not in active requests: seq=%u, addr=%02X", seq, peer.address);
    return false;
}

void Guarantor::handle_response_record(PeerInfo& peer, uint8_t protocol, uint32_t seq,
                                       const ::msgcodec::MessageInfo& message) {
    debug_named(kName, "recv resp: seq=%u addr=0x%02X", seq, peer.address);
    for (size_t i = 0; i < pending_requests.len; ++i) {
        PendingRequest& request = pending_requests[i];
        if (request.active == 0 || request.peer == nullptr || request.peer->address != peer.address ||
            request.seq != seq) {
            continue;
        }
        if (handler != nullptr) {
            handler->handle_response(peer.address, static_cast<uint16_t>(i), protocol, message);
        }
        request.active = 0;
    }
}

void Guarantor::update() {
    const Time now = clock();
    for (size_t i = 0; i < pending_requests.len; ++i) {
        PendingRequest& request = pending_requests[i];
        if (request.active == 0 || request.last_send_time + response_timeout >= now) {
            continue;
        }
        request.retries++;
        if (request.retries > MAX_REQUEST_RETRIES) {
            if (handler != nullptr) {
                handler->handle_request_failure(static_cast<uint16_t>(i));
            }
            if (request.peer != nullptr) {
                request.peer->stats.failed_requests++;
            }
            request.active = 0;
            continue;
        }
        const NodeAddressType address = request.peer != nullptr ? request.peer->address : 0;
        debug_named(kName, "send req : seq=%u addr=0x%02X retries=%u", request.seq, address,
                    static_cast<unsigned>(request.retries));
        if (request.peer != nullptr) {
            request.peer->stats.request_retransmissions++;
        }
        sender_send_message(address, NO_STREAM, request.protocol, request.request.as_const());
        request.last_send_time = now;
    }
}

void Guarantor::set_request_order_window(Time window, size_t memory, Time peer_timeout) {
    request_order_window = window;
    _peer_timeout = peer_timeout;
    if (window > 0 && _taken == nullptr) {
        _order_memory = memory == 0 || memory > ORDER_MEMORY ? ORDER_MEMORY : memory;
        _taken = std::make_unique<TakenRequest[]>(_order_memory * ORDER_WAYS);
    }
}

uint64_t Guarantor::record_digest(uint8_t protocol, const ::msgcodec::MessageInfo& message) {
    // FNV-1a: the records are sealed by their sender, so only chance, not
    // an attacker, could make two of them collide.
    uint64_t h = 0xCBF29CE484222325ull;
    auto mix = [&h](uint8_t byte) {
        h ^= byte;
        h *= 0x100000001B3ull;
    };
    mix(protocol);
    mix(message.id);
    for (int shift = 0; shift < 32; shift += 8) {
        mix(static_cast<uint8_t>(message.size >> shift));
    }
    for (uint32_t i = 0; i < message.size; ++i) {
        mix(message.data[i]);
    }
    return h;
}

Guarantor::TakenRequest* Guarantor::find_taken(NodeAddressType peer, uint32_t seq, uint64_t digest) {
    if (_taken == nullptr) {
        return nullptr;
    }
    TakenRequest* ways = &_taken[(seq % _order_memory) * ORDER_WAYS];
    for (size_t i = 0; i < ORDER_WAYS; ++i) {
        TakenRequest& entry = ways[i];
        if (entry.run != 0 && entry.peer == peer && entry.seq == seq && entry.digest == digest) {
            return &entry;
        }
    }
    return nullptr;
}

const Guarantor::TakenRequest* Guarantor::taken_by(NodeAddressType peer, uint32_t run, uint32_t seq) const {
    if (_taken == nullptr) {
        return nullptr;
    }
    const TakenRequest* ways = &_taken[(seq % _order_memory) * ORDER_WAYS];
    for (size_t i = 0; i < ORDER_WAYS; ++i) {
        const TakenRequest& entry = ways[i];
        if (entry.run == run && entry.peer == peer && entry.seq == seq) {
            return &entry;
        }
    }
    return nullptr;
}

const Guarantor::RequestOrder::Run* Guarantor::took_record(const PeerInfo& peer, uint32_t seq,
                                                           uint64_t digest) const {
    for (const RequestOrder::Run& run : peer.order.runs) {
        const uint32_t n = seq - run.base;
        if (run.id != 0 && !run.shadow && n < 64 && (run.took_near >> n & 1u) != 0 &&
            run.near_digests[n] == static_cast<uint32_t>(digest)) {
            return &run;
        }
    }
    return nullptr;
}

bool Guarantor::run_took(const PeerInfo& peer, const RequestOrder::Run& run, uint32_t seq) const {
    const uint32_t n = seq - run.base;
    if (n < 64 && (run.took_near >> n & 1u) != 0) {
        return true;
    }
    return taken_by(peer.address, run.id, seq) != nullptr;
}

void Guarantor::supersede(const RequestPlace& place) {
    if (_taken == nullptr || place.run == 0) {
        return;
    }
    TakenRequest* ways = &_taken[(place.seq % _order_memory) * ORDER_WAYS];
    for (size_t i = 0; i < ORDER_WAYS; ++i) {
        TakenRequest& entry = ways[i];
        if (entry.run == place.run && entry.seq == place.seq && entry.digest == place.digest) {
            entry.flags |= TAKEN_SUPERSEDED;
        }
    }
}

uint32_t Guarantor::reach(Time quiet) const {
    const Time lifetime = this->lifetime();
    if (lifetime <= 0) {
        return UINT32_MAX / 2;
    }
    // A request in flight that fails frees its place for the next number
    // after its lifetime, so the numbering moves on by at most this much;
    // those in flight beside the newest may have been sent a lifetime
    // before it was taken, and fail at once.
    const Time lifetimes = quiet > 0 ? quiet / lifetime : 0;
    const Time ahead = static_cast<Time>(REQUESTS_IN_FLIGHT) * (2 + lifetimes);
    return ahead >= static_cast<Time>(UINT32_MAX / 2) ? UINT32_MAX / 2 : static_cast<uint32_t>(ahead);
}

namespace {

using Run = Guarantor::RequestOrder::Run;
using Step = Guarantor::RequestOrder::Step;
constexpr size_t STEPS = Guarantor::RequestOrder::STEPS;

// Numbers wrap; the signed difference orders them across the wrap.
bool newer(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) > 0; }

// The requests a requester can have in flight beside its lowest one.
constexpr uint32_t BESIDE = REQUESTS_IN_FLIGHT - 1;

Time step_length(Time window) { return std::max<Time>(window / static_cast<Time>(STEPS), 1); }

void settle_oldest(Run& run) {
    run.floor = run.steps[run.first];
    run.has_floor = true;
    run.first = (run.first + 1) % STEPS;
    --run.count;
}

// The run took `seq`, newer than all it took before.
void note_newest(Run& run, uint32_t seq, Time now, Time window) {
    run.newest = seq;
    run.newest_time = now;
    const int64_t index = now / step_length(window);
    if (run.count > 0) {
        Step& last = run.steps[(run.first + run.count - 1) % STEPS];
        if (last.index == index) {
            last.seq = seq;
            last.time = now;
            return;
        }
    }
    // A full record settles its oldest step early: numbers count as gone
    // past a step sooner, never later.
    if (run.count == STEPS) {
        settle_oldest(run);
    }
    run.steps[(run.first + run.count) % STEPS] = Step{index, seq, now};
    ++run.count;
}

// Notes in the run's own record of its first numbers that it took `seq`.
void mark_taken(Run& run, uint32_t seq, uint64_t digest, bool read) {
    const uint32_t n = seq - run.base;
    if (n >= 64) {
        return;
    }
    run.took_near |= uint64_t{1} << n;
    run.read_near = read ? run.read_near | uint64_t{1} << n : run.read_near & ~(uint64_t{1} << n);
    run.near_digests[n] = static_cast<uint32_t>(digest);
}

// Whether the run took a number above `seq` a window before or more.
bool went_past(const Run& run, uint32_t seq) { return run.has_floor && newer(run.floor.seq, seq); }

// How a request fits a run that has no record under its number.
enum class Fit { NONE, NEXT, LATE, STALE };

}  // namespace

void Guarantor::settle(RequestOrder::Run& run, Time now) const {
    // A step counts as a window old from its beginning: a request is
    // refused up to one step early, never late.
    const Time length = step_length(request_order_window);
    while (run.count > 0 && run.steps[run.first].index * length <= now - request_order_window) {
        settle_oldest(run);
    }
}

Time Guarantor::lifetime() const {
    return static_cast<Time>(MAX_REQUEST_RETRIES + 1) * (_peer_timeout > 0 ? _peer_timeout : response_timeout);
}

bool Guarantor::ended(const RequestOrder& order, const RequestOrder::Run& run, Time now) const {
    if (run.succeeded_at == 0) {
        return false;
    }
    // Quiet for a window when its successor began: nothing of it was still
    // on its way.
    return run.succeeded_at - run.last_time >= request_order_window || outrun(order, run, now);
}

bool Guarantor::outrun(const RequestOrder& order, const RequestOrder::Run& run, Time now) const {
    if (run.succeeded_at == 0) {
        return false;
    }
    for (const Run& other : order.runs) {
        if (other.id != 0 && !other.shadow && &other != &run && other.first_time >= run.succeeded_at &&
            now - other.first_time >= request_order_window && now - other.last_time < request_order_window) {
            return true;
        }
    }
    return false;
}

namespace {

// A free place for a run, else a run of copies only (none of the peer's
// requests was taken into it), else the run that took a request longest ago:
// runs of copies never push out a run that took requests.
Run& place_for_run(Guarantor::RequestOrder& order) {
    Run* place = nullptr;
    for (Run& run : order.runs) {
        if (run.id == 0) {
            return run;
        }
        if (place == nullptr || (run.shadow && !place->shadow) ||
            (run.shadow == place->shadow && run.last_time < place->last_time)) {
            place = &run;
        }
    }
    return *place;
}

// When a run of the peer's last took a request (0: never).
Time last_taken(const Guarantor::RequestOrder& order) {
    Time last = 0;
    for (const Run& run : order.runs) {
        if (run.id != 0 && !run.shadow) {
            last = std::max(last, run.last_time);
        }
    }
    return last;
}

}  // namespace

void Guarantor::note_copy(PeerInfo& peer, uint32_t seq, uint64_t digest, bool read, Time now) {
    RequestOrder& order = peer.order;
    Run* newest = nullptr;
    for (Run& run : order.runs) {
        if (run.id != 0 && !run.shadow && (newest == nullptr || run.first_time > newest->first_time)) {
            newest = &run;
        }
    }
    // A copy that goes on from the newest run's newest number: the peer's
    // numbering went on there (a restarted peer asks what its run before
    // asked alike), and the numbers it left behind age from now.
    if (newest != nullptr && newer(seq, newest->newest) && seq - newest->newest <= reach(now - newest->newest_time)) {
        note_newest(*newest, seq, now, request_order_window);
        // It used the number: no request of its own is held under it.
        mark_taken(*newest, seq, digest, read);
    } else if (newest != nullptr && !newer(newest->low, seq) && !went_past(*newest, seq) &&
               !run_took(peer, *newest, seq)) {
        // A copy among its numbers, within the window: the same.
        mark_taken(*newest, seq, digest, read);
    }
    if (seq >= RequestOrder::COPIED_NUMBERS) {
        return;
    }
    order.copied[seq] = now;
    // A copy that comes late to the newest run: its first requests, in
    // flight together, come in any order, and the copies among them (of its
    // run before's) are its own too. So are those of a run a shadow became.
    if (newest != nullptr && !run_took(peer, *newest, seq) &&
        ((newest->copies != 0 && now - newest->first_time < request_order_window) ||
         (newer(newest->low, seq) && newest->low - seq <= BESIDE && now - newest->first_time < lifetime()))) {
        newest->copies |= uint64_t{1} << seq;
    }
    // The copies since the last copy of request 0 make a shadow run, unless
    // that copy is a resend of the same start's.
    Run* shadow = nullptr;
    for (Run& run : order.runs) {
        if (run.id != 0 && run.shadow && (shadow == nullptr || run.first_time > shadow->first_time)) {
            shadow = &run;
        }
    }
    // Copies begin nothing while the peer is heard in a run: an attacker's
    // held copies and a restarted peer's own look alike, and the restarted
    // one is served as a run of its own once that run has been quiet for
    // a window.
    const Time last = last_taken(order);
    if (seq == 0 && (shadow == nullptr || now - shadow->first_time >= lifetime()) &&
        (last == 0 || now - last >= request_order_window)) {
        const Time since = last;
        shadow = &place_for_run(order);
        *shadow = Run{};
        shadow->id = ++_last_run_id;
        shadow->shadow = true;
        shadow->first_time = now;
        shadow->newest_time = now;
        shadow->last_time = now;
        shadow->copies = 1;
        shadow->since = since;
    }
    // A shadow lasts while its copies keep coming, a window after each.
    if (shadow == nullptr || now - shadow->last_time >= request_order_window) {
        return;
    }
    // The copies that go on from request 0 as the peer's requests in flight
    // do, those that came before it within a lifetime too; another may be a
    // resend of the run before's.
    const Time since = shadow->first_time - lifetime();
    for (uint32_t n = 1; n < RequestOrder::COPIED_NUMBERS && !newer(n, shadow->newest + REQUESTS_IN_FLIGHT); ++n) {
        if ((shadow->copies >> n & 1u) == 0 && order.copied[n] != 0 && order.copied[n] >= since) {
            shadow->copies |= uint64_t{1} << n;
            shadow->last_time = now;
            if (newer(n, shadow->newest)) {
                note_newest(*shadow, n, now, request_order_window);
            }
        }
    }
}

bool Guarantor::in_flight_allows(const PeerInfo& peer, const RequestOrder::Run& run, uint32_t seq, Time now) const {
    if (run.since == 0 || now - run.since >= lifetime()) {
        return true;
    }
    // A peer keeps at most REQUESTS_IN_FLIGHT requests waiting: below `seq`,
    // all but the others in flight were taken by the run, or came to it as
    // copies and were answered (none can have failed yet).
    uint32_t waiting = 0;
    for (uint32_t k = run.shadow ? 0 : run.low; newer(seq, k); ++k) {
        const bool done = run_took(peer, run, k) ||
                          (k < RequestOrder::COPIED_NUMBERS && (run.copies >> k & 1u) != 0);
        if (!done && ++waiting > BESIDE) {
            return false;
        }
    }
    return true;
}

bool Guarantor::answers_allow(const PeerInfo& peer, const RequestOrder::Run& run, uint32_t seq, Time now) const {
    const uint32_t ahead = seq - run.newest;
    if (ahead <= REQUESTS_IN_FLIGHT) {
        return true;
    }
    if (_taken == nullptr) {
        return true;
    }
    // The four latest times at which one of its numbers up to the newest
    // was taken, latest first: the peer had no answer to it before. Those
    // not known (copies, numbers no longer kept) count as answered long ago.
    std::array<Time, REQUESTS_IN_FLIGHT> latest;
    latest.fill(INT64_MIN);
    constexpr uint32_t LOOK_BACK = 16;
    for (uint32_t back = 0; back < LOOK_BACK && !newer(run.low, run.newest - back); ++back) {
        const uint32_t k = run.newest - back;
        const TakenRequest* ways = &_taken[(k % _order_memory) * ORDER_WAYS];
        Time t = INT64_MIN;
        for (size_t i = 0; i < ORDER_WAYS; ++i) {
            const TakenRequest& entry = ways[i];
            if (entry.run == run.id && entry.peer == peer.address && entry.seq == k) {
                // Two records under one number: the peer's own may be either.
                t = t == INT64_MIN ? entry.time : std::min(t, entry.time);
            }
        }
        for (size_t i = 0; i < latest.size(); ++i) {
            if (t > latest[i]) {
                std::swap(t, latest[i]);
            }
        }
    }
    // Past its newest the peer keeps at most four waiting: the fifth number
    // on needs one of those before it to have failed, a lifetime after it
    // was sent, and it was sent no sooner than the numbers four below it
    // were answered. So `ahead` = 5 + 4q + r is sent a lifetime after the
    // answer of the (4 - r)th latest, and q lifetimes more.
    const Time life = lifetime();
    const uint32_t over = ahead - REQUESTS_IN_FLIGHT - 1;
    const uint32_t lifetimes = over / REQUESTS_IN_FLIGHT;
    const Time from = latest[REQUESTS_IN_FLIGHT - 1 - over % REQUESTS_IN_FLIGHT];
    if (from == INT64_MIN || life <= 0 || lifetimes > static_cast<uint32_t>((now - from) / life)) {
        return from == INT64_MIN || life <= 0;
    }
    return std::max(latest[0], from + life) + static_cast<Time>(lifetimes) * life <= now;
}

bool Guarantor::another_may_send(const PeerInfo& peer, const RequestOrder::Run& run, uint32_t seq, Time now) const {
    for (const Run& other : peer.order.runs) {
        if (other.id == 0 || other.shadow || &other == &run || went_past(other, seq) ||
            run_took(peer, other, seq) || ended(peer.order, other, now)) {
            continue;
        }
        if (newer(seq, other.newest) ? seq - other.newest <= reach(now - other.newest_time)
                                     : !newer(other.low, seq) || other.low - seq <= BESIDE) {
            return true;
        }
    }
    return false;
}

bool Guarantor::holds_back(const PeerInfo& peer, const RequestOrder::Run& run, uint32_t seq) const {
    if (run.id == 0 || run.shadow || !went_past(run, seq) || run.newest - seq >= _order_memory) {
        return false;
    }
    if (run_took(peer, run, seq)) {
        return false;
    }
    // A number that came to it as a copy of its run before's: that one's.
    if (seq < RequestOrder::COPIED_NUMBERS && (run.copies >> seq & 1u) != 0) {
        return false;
    }
    // Below the first number of the first run the node heard lie the peer's
    // requests from before it listened, but for those then in flight.
    return !run.heard_first || !newer(run.low, seq) || run.low - seq <= BESIDE;
}

Guarantor::OrderFit Guarantor::fit_in_order(PeerInfo& peer, uint32_t seq, Time now) {
    RequestOrder& order = peer.order;
    const Time window = request_order_window;
    // A number a run went past a window before without taking it: that
    // run's own request under it, held back on its way, would be carried
    // out past its window, and a request of any other run under it looks
    // alike. None is taken.
    for (const Run& run : order.runs) {
        if (holds_back(peer, run, seq)) {
            debug_named_limited(_order_refusal_lines, now, kName,
                                "ERROR refusing held-back request seq=%u addr=0x%02X: request seq=%u was taken %.1f "
                                "s before",
                                seq, peer.address, run.floor.seq, static_cast<double>(now - run.floor.time) / 1e6);
            return OrderFit{OrderFit::REFUSE, -1};
        }
    }
    // The run that took a request last: the peer's own, as far as the node
    // can tell.
    Run* current = nullptr;
    // A run of copies that a run of the peer's own began after has had its
    // next request: that run is the restart its copies announced.
    Time latest_begun = 0;
    for (Run& run : order.runs) {
        if (run.id != 0 && !run.shadow && (current == nullptr || run.last_time > current->last_time)) {
            current = &run;
        }
        if (run.id != 0 && !run.shadow) {
            latest_begun = std::max(latest_begun, run.first_time);
        }
    }
    bool any = false;
    bool active = false;
    bool ahead_of_all = true;
    bool current_stale = false;
    const Run* stale = nullptr;
    const Run* ended_run = nullptr;
    int best = -1;
    Fit best_fit = Fit::NONE;
    uint32_t best_distance = 0;
    int candidates = 0;
    int shadow = -1;
    for (size_t i = 0; i < order.runs.size(); ++i) {
        const Run& run = order.runs[i];
        if (run.id == 0) {
            continue;
        }
        if (!run.shadow) {
            any = true;
            active = active || now - run.last_time < window;
            ahead_of_all = ahead_of_all && newer(seq, run.newest);
        }
        // A run holds one record under a number, but for one it took ahead
        // of its newest that another run could have sent: a straggler of a
        // run before may have taken the place of its own request, then in
        // flight. It takes one more while that run may still send it (else
        // the one that comes is that run's, held back).
        const TakenRequest* took = taken_by(peer.address, run.id, seq);
        const bool ahead = took != nullptr && (took->flags & TAKEN_AHEAD) != 0;
        if ((took != nullptr || run_took(peer, run, seq)) && (!ahead || !another_may_send(peer, run, seq, now))) {
            continue;
        }
        // A number that came to it as a copy: none of its own, but within a
        // window of its start the copy may be the run before's resend it took
        // for its own, so that another record under it is its own at the
        // last.
        const bool copied = seq < RequestOrder::COPIED_NUMBERS && (run.copies >> seq & 1u) != 0;
        if (copied && now - run.first_time >= window) {
            continue;
        }
        Fit fit = Fit::NONE;
        if (ahead) {
            if (went_past(run, seq)) {
                continue;
            }
            fit = Fit::LATE;
        } else if (newer(seq, run.newest)) {
            if (seq - run.newest <= reach(now - run.newest_time) && in_flight_allows(peer, run, seq, now) &&
                answers_allow(peer, run, seq, now)) {
                fit = Fit::NEXT;
            }
        } else if (!newer(run.low, seq) || run.low - seq <= BESIDE) {
            fit = went_past(run, seq) ? Fit::STALE : Fit::LATE;
        }
        if (copied) {
            fit = Fit::LATE;
        }
        if (run.shadow || copied || ahead) {
            // A run of copies the peer's next new request may go on with.
            if ((fit == Fit::NEXT || fit == Fit::LATE) &&
                (!run.shadow || (now - run.last_time < window && run.first_time > latest_begun)) &&
                (shadow < 0 || run.first_time > order.runs[static_cast<size_t>(shadow)].first_time)) {
                shadow = static_cast<int>(i);
            }
            continue;
        }
        if (fit == Fit::STALE) {
            stale = &run;
            current_stale = current_stale || &run == current;
            continue;
        }
        if (fit == Fit::NONE) {
            continue;
        }
        if (ended(order, run, now)) {
            ended_run = &run;
            continue;
        }
        ++candidates;
        // Of the runs it may go on with, the newest (no run began after it),
        // then the one whose newest request it lies nearest, then the one
        // that took a request last.
        const uint32_t distance = newer(seq, run.newest) ? seq - run.newest : run.newest - seq;
        const Run* other = best >= 0 ? &order.runs[static_cast<size_t>(best)] : nullptr;
        const bool latest = run.succeeded_at == 0;
        const bool other_latest = other != nullptr && other->succeeded_at == 0;
        if (other == nullptr || (latest && !other_latest) ||
            (latest == other_latest &&
             (distance < best_distance || (distance == best_distance && run.last_time > other->last_time)))) {
            best = static_cast<int>(i);
            best_fit = fit;
            best_distance = distance;
        }
    }

    // Request 0 with a record new under 0: the late 0 of a run just begun
    // without it, else the peer started afresh; but not while the peer is
    // heard (a restart's 0 and a held one of any run before look alike),
    // nor under a 0 the run that goes on went past a window before.
    if (seq == 0) {
        if (best >= 0 && best_fit == Fit::LATE) {
            const Run& run = order.runs[static_cast<size_t>(best)];
            if (now - run.first_time < lifetime()) {
                return OrderFit{OrderFit::TAKE, best};
            }
        }
        if (active) {
            debug_named_limited(_wait_lines, now, kName,
                                "not taking request seq=%u addr=0x%02X yet: the peer was heard in a run within the "
                                "window",
                                seq, peer.address);
            return OrderFit{OrderFit::WAIT, -1};
        }
        if (!current_stale) {
            return OrderFit{OrderFit::TAKE, -1};
        }
    } else if (best >= 0) {
        // A run quiet for a window gives way to a run of copies that went
        // on meanwhile: the peer started afresh as its run before did.
        const Run& run = order.runs[static_cast<size_t>(best)];
        const Run* copies = shadow >= 0 ? &order.runs[static_cast<size_t>(shadow)] : nullptr;
        const bool copies_went_on =
            copies != nullptr && copies->shadow && copies->newest != 0 && now - run.last_time >= window;
        if (!copies_went_on) {
            return OrderFit{OrderFit::TAKE, best, candidates > 1};
        }
    }
    // A number the run that goes on went past a window before: its request,
    // held back on its way, unless it may be a restarted peer's, in flight
    // beside its request 0.
    if (current_stale) {
        if (seq > BESIDE) {
            const RequestOrder::Step& floor = current->floor;
            debug_named_limited(_order_refusal_lines, now, kName,
                                "ERROR refusing held-back request seq=%u addr=0x%02X: request seq=%u was taken %.1f "
                                "s before",
                                seq, peer.address, floor.seq, static_cast<double>(now - floor.time) / 1e6);
            return OrderFit{OrderFit::REFUSE, -1};
        }
        debug_named_limited(_wait_lines, now, kName,
                            "not taking request seq=%u addr=0x%02X yet: the run that goes on went past it", seq,
                            peer.address);
        return OrderFit{OrderFit::WAIT, -1};
    }
    // The next request of a peer that started afresh as its run before did.
    if (shadow >= 0) {
        return OrderFit{OrderFit::TAKE, shadow};
    }
    // A peer that was quiet for a window may come back anywhere (a restart
    // whose first requests were copies of its run before's among them).
    if (!any || !active) {
        return OrderFit{OrderFit::TAKE, -1};
    }
    // A request of a run before, held back on its way, or a restarted
    // peer's whose first requests are still on theirs: not taken now; its
    // resend is judged again.
    if (stale != nullptr || ended_run != nullptr) {
        debug_named_limited(_ended_refusal_lines, now, kName,
                            "not taking request seq=%u addr=0x%02X: it fits only a run before the one that goes on",
                            seq, peer.address);
        return OrderFit{OrderFit::WAIT, -1};
    }
    // A node that began to hear the peer within the window knows nothing of
    // its numbering before: a request ahead of all it heard may be the
    // peer's own, one that came before it held. Not once the first run it
    // heard went on from request 0 past the requests in flight beside it:
    // the numbering since is known, and one from before it is a run
    // before's, that no run of its own may follow. (A lone request 0 may be
    // one the link held from before.)
    if (now - _order_since < window && ahead_of_all) {
        bool heard_from_zero = false;
        for (const Run& run : order.runs) {
            heard_from_zero = heard_from_zero || (run.id != 0 && !run.shadow && run.heard_first && run.low == 0 &&
                                                  !newer(REQUESTS_IN_FLIGHT, run.newest));
        }
        if (!heard_from_zero) {
            return OrderFit{OrderFit::TAKE, -1};
        }
    }
    debug_named_limited(_wait_lines, now, kName,
                        "not taking request seq=%u addr=0x%02X yet: no run of the peer's can send it now", seq,
                        peer.address);
    return OrderFit{OrderFit::WAIT, -1};
}

uint32_t Guarantor::run_of(const PeerInfo& peer, const OrderFit& fit) const {
    return fit.home >= 0 ? peer.order.runs[static_cast<size_t>(fit.home)].id : _last_run_id + 1;
}

Guarantor::TakenRequest* Guarantor::take_in_order(PeerInfo& peer, const OrderFit& fit, uint32_t seq,
                                                  uint64_t digest, bool afresh, Time now) {
    RequestOrder& order = peer.order;
    Run* run = nullptr;
    bool began = false;
    bool ahead = false;
    if (fit.home >= 0) {
        run = &order.runs[static_cast<size_t>(fit.home)];
        ahead = fit.shared && newer(seq, run->newest + 1);
        if (run->shadow) {
            // The copies' run is the peer's own from here on.
            run->shadow = false;
            run->first_time = now;
            began = true;
        }
        if (newer(seq, run->newest)) {
            note_newest(*run, seq, now, request_order_window);
        }
        if (newer(run->low, seq)) {
            run->low = seq;
        }
    } else {
        bool heard_first = true;
        for (const Run& other : order.runs) {
            heard_first = heard_first && (other.id == 0 || other.shadow);
        }
        const Time since = last_taken(order);
        run = &place_for_run(order);
        *run = Run{};
        run->id = ++_last_run_id;
        run->since = since;
        run->base = seq > 32 ? seq - 32 : 0;
        run->low = seq;
        run->first_time = now;
        run->heard_first = heard_first;
        note_newest(*run, seq, now, request_order_window);
        began = true;
    }
    if (began) {
        // Every run there is has a successor now: their stragglers are
        // taken for a window from here.
        for (Run& other : order.runs) {
            if (other.id != 0 && !other.shadow && &other != run && other.succeeded_at == 0) {
                other.succeeded_at = now;
            }
        }
    }
    run->last_time = now;
    mark_taken(*run, seq, digest, afresh);
    if (_taken == nullptr) {
        return nullptr;
    }
    // A number keeps the records of the runs that took it last; one that
    // lies a whole memory back has no place any more.
    TakenRequest* ways = &_taken[(seq % _order_memory) * ORDER_WAYS];
    // The run's second record under a number it took ahead settles it.
    for (size_t i = 0; i < ORDER_WAYS; ++i) {
        if (ways[i].run == run->id && ways[i].seq == seq) {
            ways[i].flags = static_cast<uint8_t>(ways[i].flags & ~TAKEN_AHEAD);
        }
    }
    TakenRequest* slot = nullptr;
    for (size_t i = 0; i < ORDER_WAYS; ++i) {
        TakenRequest& entry = ways[i];
        const bool stale = entry.run == 0 || entry.seq != seq;
        const bool slot_stale = slot != nullptr && (slot->run == 0 || slot->seq != seq);
        if (slot == nullptr || (stale && !slot_stale) || (stale == slot_stale && entry.time < slot->time)) {
            slot = &entry;
        }
    }
    *slot = TakenRequest{};
    slot->peer = peer.address;
    slot->seq = seq;
    slot->run = run->id;
    slot->digest = digest;
    slot->time = now;
    if (ahead) {
        slot->flags |= TAKEN_AHEAD;
    }
    return slot;
}

int Guarantor::free_pending_request() const {
    for (size_t i = 0; i < pending_requests.len; ++i) {
        if (pending_requests[i].active == 0) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

void Guarantor::start_request(size_t index, PeerInfo& peer, uint8_t protocol) {
    PendingRequest& request = pending_requests[index];
    request.peer = &peer;
    request.seq = peer.next_request_seq++;
    request.retries = 0;
    request.protocol = protocol;
    request.last_send_time = clock();
    request.active = 1;
    debug_named(kName, "send req : seq=%u addr=0x%02X", request.seq, peer.address);
    peer.stats.sent_requests++;
    sender_send_message(peer.address, NO_STREAM, protocol, request.request.as_const());
}

}  // namespace orvanta::guarantor
