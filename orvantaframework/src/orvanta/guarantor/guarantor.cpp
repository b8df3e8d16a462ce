#include "orvanta/guarantor/guarantor.h"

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

    // With requests kept in order, a repeat is the same record under the
    // same number: a peer that started its numbering again may send another
    // one under it.
    const uint64_t digest = request_order_window > 0 ? record_digest(protocol, message) : 0;
    for (HistoryItem& item : history) {
        if (item.time == 0 || item.peer_address != peer.address || item.seq != seq || item.digest != digest) {
            continue;
        }
        if (item.time + RESPONSE_HISTORY_WINDOW_US >= now) {
            resend_response(peer, protocol, seq, item.time, now);
            return;
        }
        item.time = 0;
    }

    OrderFit fit;
    if (request_order_window > 0) {
        fit = fit_in_order(peer, seq, digest, now);
        if (fit.refused) {
            return;
        }
        _place = RequestPlace{run_of(peer, fit), seq};
    }

    // The response is built aside: a handler that refuses the request, or
    // fails half-way, must not damage the stored response of another one.
    Slice<uint8_t>& scratch = _response_scratch;
    if (scratch.capacity < HEADER_SIZE) {
        return;
    }
    write_header(scratch.data, GuarantorHeader{seq, RECORD_RESPONSE});
    Slice<uint8_t> reply{scratch.data + HEADER_SIZE, 0, scratch.capacity - HEADER_SIZE};
    _handling = DeferredResponse{peer.address, seq, protocol, digest, true, _place};
    _deferred = false;
    const bool taken = handler != nullptr && handler->handle_request(peer.address, protocol, message, reply);
    _handling.valid = false;
    _place = RequestPlace{};
    if (!taken) {
        return;
    }
    if (request_order_window > 0) {
        take_in_order(peer, fit, seq, digest, now);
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
            *oldest = HistoryItem{peer.address, seq, now, digest};
        }
        debug_named(kName, "resp deferred: seq=%u addr=0x%02X now=%lu", seq, peer.address, as_log_time(now));
        return;
    }
    if (reply.data != scratch.data + HEADER_SIZE || reply.len > reply.capacity) {
        debug_named(kName, "ERROR: response of seq=%u addr=0x%02X left its buffer", seq, peer.address);
        return;
    }
    scratch.len = HEADER_SIZE + reply.len;
    store_and_send_response(peer, protocol, seq, digest, now, true);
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
    // The history item of the request has been kept since it was taken.
    store_and_send_response(*peer, request.protocol, request.seq, request.digest, clock(), false);
    return true;
}

void Guarantor::resend_response(PeerInfo& peer, uint8_t protocol, uint32_t seq, Time request_time, Time now) {
    for (RequestInfo& slot : response_slots) {
        if (slot.time != 0 && slot.peer != nullptr && slot.peer->address == peer.address && slot.seq == seq &&
            slot.time >= request_time) {
            debug_named(kName, "send resp: seq=%u addr=0x%02X now=%lu req_time=%lu retransmit", seq, peer.address,
                        as_log_time(now), as_log_time(request_time));
            peer.stats.response_retransmissions++;
            sender_send_message(peer.address, NO_STREAM, protocol, slot.response.as_const());
            return;
        }
    }
    debug_named(kName, "Found but not in active requests: seq=%u, addr=%02X", seq, peer.address);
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

const Guarantor::TakenRequest* Guarantor::find_taken(NodeAddressType peer, uint32_t seq, uint64_t digest) const {
    if (_taken == nullptr) {
        return nullptr;
    }
    const TakenRequest* ways = &_taken[(seq % _order_memory) * ORDER_WAYS];
    for (size_t i = 0; i < ORDER_WAYS; ++i) {
        const TakenRequest& entry = ways[i];
        if (entry.valid && entry.peer == peer && entry.seq == seq && entry.digest == digest) {
            return &entry;
        }
    }
    return nullptr;
}

bool Guarantor::took_in_order(NodeAddressType peer, uint32_t run, uint32_t seq) const {
    if (_taken == nullptr) {
        return false;
    }
    const TakenRequest* ways = &_taken[(seq % _order_memory) * ORDER_WAYS];
    for (size_t i = 0; i < ORDER_WAYS; ++i) {
        const TakenRequest& entry = ways[i];
        if (entry.valid && entry.in_order && entry.peer == peer && entry.seq == seq && (run == 0 || entry.run == run)) {
            return true;
        }
    }
    return false;
}

uint32_t Guarantor::reach(Time quiet) const {
    const Time lifetime =
        static_cast<Time>(MAX_REQUEST_RETRIES + 1) * (_peer_timeout > 0 ? _peer_timeout : response_timeout);
    if (lifetime <= 0) {
        return UINT32_MAX;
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

// Numbers wrap; the signed difference orders them across the wrap.
bool newer(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) > 0; }

void settle_oldest(Run& run) {
    run.floor = run.recent[run.first];
    run.has_floor = true;
    run.first = (run.first + 1) % Guarantor::RequestOrder::DEPTH;
    --run.count;
}

void settle(Run& run, Time now, Time window) {
    while (run.count > 0 && now - run.recent[run.first].time > window) {
        settle_oldest(run);
    }
}

// The requests a requester can have in flight beside its lowest one.
constexpr uint32_t BESIDE = REQUESTS_IN_FLIGHT - 1;

}  // namespace

bool Guarantor::taken_by_its_own(const RequestOrder& order, const RequestOrder::Run& run, NodeAddressType peer,
                                 uint32_t seq) const {
    // Below its lowest request the numbers are the run's own only by its
    // place among the runs: another run that took one since disproves it.
    // Above, the run went past the number: its first request above it.
    Time passed = -1;
    if (!newer(run.low, seq)) {
        for (uint32_t above = seq + 1; above != seq + 1 + RequestOrder::DEPTH && passed < 0; ++above) {
            const TakenRequest* ways = &_taken[(above % _order_memory) * ORDER_WAYS];
            for (size_t i = 0; i < ORDER_WAYS; ++i) {
                const TakenRequest& entry = ways[i];
                if (entry.valid && entry.in_order && entry.peer == peer && entry.seq == above && entry.run == run.id) {
                    passed = entry.time;
                }
            }
        }
        if (passed < 0) {
            return false;
        }
    }
    // Another run took it first, and the run went past it as though the
    // number were its own; one that takes a number a run has already gone
    // past is no sign of anything.
    const TakenRequest* ways = &_taken[(seq % _order_memory) * ORDER_WAYS];
    for (size_t i = 0; i < ORDER_WAYS; ++i) {
        const TakenRequest& entry = ways[i];
        if (!entry.valid || !entry.in_order || entry.peer != peer || entry.seq != seq || entry.time < run.began ||
            (passed >= 0 && entry.time > passed)) {
            continue;
        }
        for (size_t j = 0; j < order.runs.size(); ++j) {
            const Run& other = order.runs[j];
            if (other.id == entry.run && &other != &run && (run.differs & (1u << j)) == 0) {
                return true;
            }
        }
    }
    return false;
}

Guarantor::OrderFit Guarantor::fit_in_order(PeerInfo& peer, uint32_t seq, uint64_t digest, Time now) {
    RequestOrder& order = peer.order;
    for (Run& run : order.runs) {
        if (run.id != 0) {
            settle(run, now, request_order_window);
        }
    }
    if (const TakenRequest* taken = find_taken(peer.address, seq, digest)) {
        const double seconds = static_cast<double>(now - taken->time) / 1e6;
        debug_named_limited(_copy_refusal_lines, now, kName,
                            "ERROR refusing copy of request seq=%u addr=0x%02X: it was taken %.1f s before", seq,
                            peer.address, seconds);
        return OrderFit{true, -1};
    }
    // A number a run skipped, behind one it took more than the window
    // before: that run's request, held back.
    for (const Run& run : order.runs) {
        if (run.id == 0 || !run.has_floor || !newer(run.floor.seq, seq) || newer(run.known_from, seq) ||
            run.floor.seq - seq >= _order_memory || took_in_order(peer.address, run.id, seq)) {
            continue;
        }
        if (taken_by_its_own(order, run, peer.address, seq)) {
            continue;
        }
        const double seconds = static_cast<double>(now - run.floor.time) / 1e6;
        debug_named_limited(_order_refusal_lines, now, kName,
                            "ERROR refusing held-back request seq=%u addr=0x%02X: request seq=%u was taken %.1f s "
                            "before",
                            seq, peer.address, run.floor.seq, seconds);
        return OrderFit{true, -1};
    }
    // The run it goes on with. A requester's next request lies within its
    // requests in flight of its run's newest; one deep among the numbers a
    // run went past (held back) is a weaker fit, and one farther ahead (a
    // run whose requests failed meanwhile) the weakest. Among equal fits the
    // nearest goes on, then the one that took the most requests within the
    // window (one that an attacker's single held request begins has taken
    // one).
    OrderFit fit;
    uint32_t best_rank = 0;
    uint32_t best_distance = 0;
    for (size_t i = 0; i < order.runs.size(); ++i) {
        const Run& run = order.runs[i];
        if (run.id == 0 || took_in_order(peer.address, run.id, seq)) {
            continue;
        }
        uint32_t rank = 0;  // 0 beside its newest, 1 deep behind, 2 far ahead
        if (newer(seq, run.newest)) {
            const uint32_t ahead = seq - run.newest;
            if (ahead > reach(now - run.newest_time)) {
                continue;
            }
            rank = ahead <= REQUESTS_IN_FLIGHT ? 0 : 2;
        } else {
            if (newer(run.low, seq) && run.low - seq > BESIDE) {
                continue;
            }
            rank = run.newest - seq <= BESIDE ? 0 : 1;
        }
        const uint32_t distance = newer(seq, run.newest) ? seq - run.newest : run.newest - seq;
        const Run* best = fit.home >= 0 ? &order.runs[static_cast<size_t>(fit.home)] : nullptr;
        if (best == nullptr || rank < best_rank ||
            (rank == best_rank &&
             (distance < best_distance ||
              (distance == best_distance &&
               (run.count > best->count || (run.count == best->count && run.newest_time > best->newest_time)))))) {
            fit.home = static_cast<int>(i);
            best_rank = rank;
            best_distance = distance;
        }
    }
    return fit;
}

uint32_t Guarantor::run_of(const PeerInfo& peer, const OrderFit& fit) const {
    return fit.home >= 0 ? peer.order.runs[static_cast<size_t>(fit.home)].id : peer.order.last_id + 1;
}

void Guarantor::take_in_order(PeerInfo& peer, const OrderFit& fit, uint32_t seq, uint64_t digest, Time now) {
    RequestOrder& order = peer.order;
    Run* run = nullptr;
    if (fit.home >= 0) {
        run = &order.runs[static_cast<size_t>(fit.home)];
        if (newer(run->low, seq)) {
            run->low = seq;
        }
        if (newer(run->known_from, seq)) {
            run->known_from = seq;
        }
    } else {
        // What the run did not take below its first request: the numbers
        // between it and the run below it were sent while the node was
        // listening, so they are its own, held or failed; with no run below
        // them, from 0. A first request since the node started follows
        // numbers it never heard: only those that may have been in flight
        // beside it are its own.
        const Run* below = nullptr;
        Run* place = nullptr;
        bool any = false;
        for (Run& other : order.runs) {
            if (other.id == 0) {
                place = place != nullptr && place->id == 0 ? place : &other;
                continue;
            }
            any = true;
            if (newer(seq, other.newest) && (below == nullptr || newer(other.newest, below->newest))) {
                below = &other;
            }
            // A full table gives up the run that took fewest requests (an
            // attacker's held ones begin many such), the one that went on
            // least recently of equals.
            if (place == nullptr ||
                (place->id != 0 && (other.taken < place->taken ||
                                    (other.taken == place->taken && other.newest_time < place->newest_time)))) {
                place = &other;
            }
        }
        uint32_t known_from = 0;
        if (!any) {
            known_from = seq >= BESIDE ? seq - BESIDE : 0;
        } else if (below != nullptr) {
            known_from = below->newest + 1;
        }
        const size_t index = static_cast<size_t>(place - order.runs.data());
        for (Run& other : order.runs) {
            other.differs = static_cast<uint8_t>(other.differs & ~(1u << index));
        }
        *place = Run{};
        place->id = ++order.last_id;
        place->low = seq;
        place->known_from = known_from;
        place->began = now;
        run = place;
    }
    if (run->taken != UINT32_MAX) {
        ++run->taken;
    }
    const bool in_order = run->taken == 1 || newer(seq, run->newest);
    if (in_order) {
        if (run->count == RequestOrder::DEPTH) {
            settle_oldest(*run);
        }
        run->recent[(run->first + run->count) % RequestOrder::DEPTH] = RequestOrder::Taken{seq, now};
        ++run->count;
        run->newest = seq;
        run->newest_time = now;
    }
    if (_taken == nullptr) {
        return;
    }
    // A number keeps the records of the runs that took it last; one that
    // lies a whole memory back has no place any more.
    TakenRequest* ways = &_taken[(seq % _order_memory) * ORDER_WAYS];
    TakenRequest* slot = nullptr;
    for (size_t i = 0; i < ORDER_WAYS; ++i) {
        TakenRequest& entry = ways[i];
        const bool stale = !entry.valid || entry.seq != seq;
        const bool slot_stale = slot != nullptr && (!slot->valid || slot->seq != seq);
        if (slot == nullptr || (stale && !slot_stale) || (stale == slot_stale && entry.time < slot->time)) {
            slot = &entry;
        }
    }
    // The runs that took this number with another record are not its run.
    const size_t index = static_cast<size_t>(run - order.runs.data());
    for (size_t i = 0; i < ORDER_WAYS; ++i) {
        const TakenRequest& entry = ways[i];
        if (!entry.valid || entry.peer != peer.address || entry.seq != seq || entry.run == run->id) {
            continue;
        }
        for (size_t j = 0; j < order.runs.size(); ++j) {
            if (order.runs[j].id == entry.run) {
                order.runs[j].differs = static_cast<uint8_t>(order.runs[j].differs | 1u << index);
                run->differs = static_cast<uint8_t>(run->differs | 1u << j);
            }
        }
    }
    *slot = TakenRequest{peer.address, seq, run->id, true, in_order, digest, now};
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
