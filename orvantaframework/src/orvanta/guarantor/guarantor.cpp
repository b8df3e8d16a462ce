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

    if (request_order_window > 0 && !take_in_order(peer, seq, now)) {
        return;
    }

    // The response is built aside: a handler that refuses the request, or
    // fails half-way, must not damage the stored response of another one.
    Slice<uint8_t>& scratch = _response_scratch;
    if (scratch.capacity < HEADER_SIZE) {
        return;
    }
    write_header(scratch.data, GuarantorHeader{seq, RECORD_RESPONSE});
    Slice<uint8_t> reply{scratch.data + HEADER_SIZE, 0, scratch.capacity - HEADER_SIZE};
    if (handler == nullptr || !handler->handle_request(peer.address, protocol, message, reply)) {
        return;
    }
    if (reply.data != scratch.data + HEADER_SIZE || reply.len > reply.capacity) {
        debug_named(kName, "ERROR: response of seq=%u addr=0x%02X left its buffer", seq, peer.address);
        return;
    }
    scratch.len = HEADER_SIZE + reply.len;

    ConstSlice<uint8_t> response = scratch.as_const();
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

    HistoryItem* oldest = nullptr;
    for (HistoryItem& item : history) {
        if (oldest == nullptr || item.time < oldest->time) {
            oldest = &item;
        }
    }
    if (oldest != nullptr) {
        *oldest = HistoryItem{peer.address, seq, now};
    }

    debug_named(kName, "send resp: seq=%u addr=0x%02X now=%lu", seq, peer.address, as_log_time(now));
    sender_send_message(peer.address, NO_STREAM, protocol, response);
}

void Guarantor::resend_response(PeerInfo& peer, uint8_t protocol, uint32_t seq, Time request_time, Time now) {
    for (RequestInfo& slot : response_slots) {
        if (slot.time != 0 && slot.peer != nullptr && slot.peer->address == peer.address && slot.seq == seq) {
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

bool Guarantor::take_in_order(PeerInfo& peer, uint32_t seq, Time now) {
    RequestOrder& order = peer.order;
    // Numbers wrap; the signed difference orders them across the wrap.
    auto newer = [](uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) > 0; };
    auto settle_oldest = [&order] {
        order.floor = order.recent[order.first];
        order.has_floor = true;
        order.first = (order.first + 1) % RequestOrder::DEPTH;
        --order.count;
    };
    while (order.count > 0 && now - order.recent[order.first].time > request_order_window) {
        settle_oldest();
    }
    if (seq == 0 && order.any_taken && order.newest != 0) {
        // A requester numbers its requests from 0 when it starts.
        order = RequestOrder{};
    }
    if (order.has_floor && !newer(seq, order.floor.seq)) {
        const double seconds = static_cast<double>(now - order.floor.time) / 1e6;
        debug_named_limited(_order_refusal_lines, now, kName,
                            "ERROR refusing held-back request seq=%u addr=0x%02X: request seq=%u was taken %.1f s "
                            "before",
                            seq, peer.address, order.floor.seq, seconds);
        return false;
    }
    if (!order.any_taken || newer(seq, order.newest)) {
        if (order.count == RequestOrder::DEPTH) {
            settle_oldest();
        }
        order.recent[(order.first + order.count) % RequestOrder::DEPTH] = RequestOrder::Taken{seq, now};
        ++order.count;
        order.newest = seq;
        order.any_taken = true;
    }
    return true;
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
