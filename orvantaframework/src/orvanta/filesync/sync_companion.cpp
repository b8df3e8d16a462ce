#include "orvanta/filesync/sync_companion.h"

#include "orvanta/console/console.h"
#include "orvanta/framework_topics/framework_topics.h"

namespace orvanta {

namespace {

constexpr size_t RESOURCE_WIRE_SIZE = msgs::vorlan::filesync_resource_status::FIXED_SIZE;

}  // namespace

SyncCompanion::SyncCompanion()
    : SyncCompanion(topics::filesync_request(), topics::filesync_status(), topics::filesync_storage_status()) {}

SyncCompanion::SyncCompanion(filesync::RequestTopic* requests, filesync::StatusTopic* status,
                             filesync::StorageStatusTopic* storage_status)
    : _requests(requests), _status(status), _storage_status(storage_status) {}

void SyncCompanion::update(const long& now) {
    (void)now;
    msgs::vorlan::filesync_request request;
    if (!_requests.update(request) ||
        !filesync::strings_fit(REQUEST_BUFFER_SIZE, 0,
                               {request.peer_url, request.peer_pass, request.resource_type})) {
        return;
    }
    // Neither the peer's address nor its password is printed: either may
    // carry credentials.
    debug_named(_name, "Got filesync_request type: %u, ornet: 0x%08x, flight_id: %u, resource_type: %s",
                static_cast<unsigned>(request.request_type), request.ornet_id, request.flight_id,
                request.resource_type.data());
    if (_guarantor == nullptr || _guarantor->send_request(ADDRESS, PROTOCOL, request) < 0) {
        debug_named(_name, "Failed to send sync request");
    }
}

void SyncCompanion::handle_data_message(uint32_t peer, uint8_t protocol, const ::msgcodec::MessageInfo& message) {
    (void)peer;
    (void)protocol;
    switch (message.id) {
        case msgs::vorlan::filesync_status::ID:
            handle_status(message);
            break;
        case msgs::vorlan::filesync_storage_status::ID:
            handle_storage_status(message);
            break;
        default:
            break;
    }
}

void SyncCompanion::handle_status(const ::msgcodec::MessageInfo& message) {
    msgs::vorlan::filesync_status status;
    Slice<uint8_t> memory{_memory.data(), 0, _memory.size()};
    if (!::msgcodec::deserialize(message, status, memory) ||
        !filesync::strings_fit(STATUS_BUFFER_SIZE, 0, {status.peer_url, status.message})) {
        debug_named(_name, "Failed to parse companion sync status");
        return;
    }
    _status->publish(status);
}

void SyncCompanion::handle_storage_status(const ::msgcodec::MessageInfo& message) {
    msgs::vorlan::filesync_storage_status storage;
    Slice<uint8_t> memory{_memory.data(), 0, _memory.size()};
    if (!::msgcodec::deserialize(message, storage, memory) ||
        !filesync::strings_fit(STATUS_BUFFER_SIZE, RESOURCE_WIRE_SIZE * storage.resources.len,
                               {storage.resource_type_names})) {
        debug_named(_name, "Failed to parse companion storage status size=%d", static_cast<int>(message.size));
        return;
    }
    _storage_status->publish(storage);
}

}  // namespace orvanta
