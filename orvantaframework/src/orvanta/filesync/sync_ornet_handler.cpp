#include "orvanta/filesync/sync_ornet_handler.h"

#include "orvanta/console/console.h"
#include "orvanta/framework_topics/framework_topics.h"
#include "orvanta/msgcodec/msgcodec_wrapper.h"
#include "orvanta/ornet/packetizer.h"

namespace orvanta::ornet {

namespace {

constexpr guarantor::StreamID stream_of(uint8_t id) {
    return static_cast<guarantor::StreamID>(ORNET_INNER_PROTOCOL) << 8 | id;
}

constexpr guarantor::StreamID STATUS_STREAM = stream_of(msgs::ornet::filesync_status::ID);
constexpr guarantor::StreamID STORAGE_STATUS_STREAM = stream_of(msgs::ornet::filesync_storage_status::ID);
constexpr size_t ACK_RECORD_SIZE = ::msgcodec::HEADER_SIZE + msgs::ornet::ack::FIXED_SIZE;
constexpr uint8_t ACK_PARSE_ERROR = 0xFF;
constexpr size_t RESOURCE_WIRE_SIZE = msgs::vorlan::filesync_resource_status::FIXED_SIZE;

}  // namespace

// Braces, so that the three topics are created in the order named: the order
// of creation is the order in which flight logs announce topics.
SyncOrnetHandler::SyncOrnetHandler(ORNetBridge& bridge)
    : SyncOrnetHandler{bridge, topics::filesync_request(), topics::filesync_status(),
                       topics::filesync_storage_status()} {}

SyncOrnetHandler::SyncOrnetHandler(ORNetBridge& bridge, filesync::RequestTopic* requests,
                                   filesync::StatusTopic* status, filesync::StorageStatusTopic* storage_status)
    : ORNetHandler(bridge, 0), _requests(requests), _status(status), _storage_status(storage_status) {}

bool SyncOrnetHandler::handle_ornet_request(uint32_t peer, const ::msgcodec::MessageInfo& message,
                                            Slice<uint8_t>& response) {
    (void)peer;
    if (message.id != msgs::ornet::filesync_request::ID) {
        return false;
    }
    debug_named(_name, "Got sync request");
    // A request that cannot be answered is not relayed either: the ground
    // would repeat it and the node would get it twice.
    if (response.len > response.capacity || response.room() < ACK_RECORD_SIZE) {
        return false;
    }

    msgs::ornet::filesync_request request;
    Slice<uint8_t> memory{_request_memory.data(), 0, _request_memory.size()};
    msgs::ornet::ack ack;
    if (!::msgcodec::deserialize(message, request, memory) ||
        !filesync::strings_fit(REQUEST_BUFFER_SIZE, 0, {request.peer_url, request.peer_pass, request.resource_type})) {
        debug_named(_name, "Failed to parse ornet sync request");
        ack.error = ACK_PARSE_ERROR;
    } else {
        // The peer's address and password stay out of the log: either may
        // carry credentials.
        debug_named(_name, "Filesync request info:\ntype: %u, ornet: 0x%08x, flight_id: %u, resource_type: %s",
                    static_cast<unsigned>(request.request_type), request.ornet_id, request.flight_id,
                    request.resource_type.data());
        msgs::vorlan::filesync_request relayed;
        relayed.ornet_id = request.ornet_id;
        relayed.flight_id = request.flight_id;
        relayed.timeout = request.timeout;
        relayed.request_type = request.request_type;
        relayed.peer_url = request.peer_url;
        relayed.peer_pass = request.peer_pass;
        relayed.resource_type = request.resource_type;
        _requests->publish(relayed);
        ack.error = 0;
    }
    return msgcodec_wrapper::serialize(ack, response) > 0;
}

bool SyncOrnetHandler::refuse_ornet_request(uint32_t peer, const ::msgcodec::MessageInfo& message,
                                            Slice<uint8_t>& response) {
    (void)peer;
    if (message.id != msgs::ornet::filesync_request::ID) {
        return false;
    }
    msgs::ornet::ack ack;
    ack.error = ACK_PARSE_ERROR;
    return msgcodec_wrapper::serialize(ack, response) > 0;
}

void SyncOrnetHandler::update(const long& now) {
    (void)now;
    forward_status();
    forward_storage_status();
}

void SyncOrnetHandler::forward_status() {
    msgs::vorlan::filesync_status status;
    if (!_status.update(status) ||
        !filesync::strings_fit(STATUS_BUFFER_SIZE, 0, {status.peer_url, status.message})) {
        return;
    }
    msgs::ornet::filesync_status out;
    out.flight_size = status.flight_size;
    out.progress_size = status.progress_size;
    out.ornet_id = status.ornet_id;
    out.flight_id = status.flight_id;
    out.flight_count = status.flight_count;
    out.progress_count = status.progress_count;
    out.speed = status.speed;
    out.status_code = status.status_code;
    out.error_flags = status.error_flags;
    out.peer_url = status.peer_url;
    out.message = status.message;
    // Nothing goes out when the ground peer has no room in the guarantor or
    // the record does not fit its transmit buffer.
    (void)_bridge.get_guarantor().send_data(_bridge.get_config().utm_address, STATUS_STREAM, ORNET_INNER_PROTOCOL,
                                            out);
}

void SyncOrnetHandler::forward_storage_status() {
    msgs::vorlan::filesync_storage_status storage;
    if (!_storage_status.update(storage) ||
        !filesync::strings_fit(STORAGE_BUFFER_SIZE, RESOURCE_WIRE_SIZE * storage.resources.len,
                               {storage.resource_type_names}) ||
        storage.resources.len > MAX_RESOURCES) {
        return;
    }
    _resources.reset();
    for (const msgs::vorlan::filesync_resource_status& r : storage.resources) {
        msgs::ornet::filesync_resource_status copy;
        copy.files_size = r.files_size;
        copy.ornet_id = r.ornet_id;
        copy.flight_id = r.flight_id;
        copy.files_count = r.files_count;
        copy.resource_type_index = r.resource_type_index;
        _resources.push_back(copy);
    }
    msgs::ornet::filesync_storage_status out;
    out.space_free = storage.space_free;
    out.space_total = storage.space_total;
    out.flights_count = storage.flights_count;
    out.resources = ::msgcodec::Array<msgs::ornet::filesync_resource_status>{
        _resources.items, static_cast<uint32_t>(_resources.size)};
    out.resource_type_names = storage.resource_type_names;
    // At most 24 resources fit the 507 bytes behind the guarantor header.
    (void)_bridge.get_guarantor().send_data(_bridge.get_config().utm_address, STORAGE_STATUS_STREAM,
                                            ORNET_INNER_PROTOCOL, out);
}

}  // namespace orvanta::ornet
