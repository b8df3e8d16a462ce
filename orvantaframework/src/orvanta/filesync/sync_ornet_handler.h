#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "orvanta/containers/array_list.h"
#include "orvanta/filesync/filesync_topics.h"
#include "orvanta/msgs/ornet.h"
#include "orvanta/ornet/ornet_bridge.h"
#include "orvanta/ornet/ornet_handler.h"
#include "orvanta/topics/subscription.h"

namespace orvanta::ornet {

// The ground server's side of file synchronisation: its filesync_request
// (247) goes onto FILESYNC_REQUEST and is acknowledged; the node's reports on
// FILESYNC_STATUS and FILESYNC_STORAGE_STATUS go to the ground as
// filesync_status (248) and filesync_storage_status (246) on the data streams
// 0x5F8 and 0x5F6. Runs on the bridge's loop thread.
class SyncOrnetHandler : public ORNetHandler {
public:
    static constexpr size_t REQUEST_BUFFER_SIZE = 1024;
    static constexpr size_t STATUS_BUFFER_SIZE = 512;
    static constexpr size_t STORAGE_BUFFER_SIZE = 1024;
    static constexpr size_t MAX_RESOURCES = 32;

    // On the process's topics.
    explicit SyncOrnetHandler(ORNetBridge& bridge);
    SyncOrnetHandler(ORNetBridge& bridge, filesync::RequestTopic* requests, filesync::StatusTopic* status,
                     filesync::StorageStatusTopic* storage_status);

    // Forwards new reports to the ground server.
    void update(const long& now) override;
    bool handle_ornet_request(uint32_t peer, const ::msgcodec::MessageInfo& message,
                              Slice<uint8_t>& response) override;
    bool refuse_ornet_request(uint32_t peer, const ::msgcodec::MessageInfo& message,
                              Slice<uint8_t>& response) override;

private:
    void forward_status();
    void forward_storage_status();

    const char* _name = "SyncOrnetHandler";
    filesync::RequestTopic* _requests;
    Subscription<filesync::StatusTopic> _status;
    Subscription<filesync::StorageStatusTopic> _storage_status;
    alignas(8) std::array<uint8_t, REQUEST_BUFFER_SIZE> _request_memory{};
    ArrayListAlloc<msgs::ornet::filesync_resource_status, MAX_RESOURCES> _resources;
};

}  // namespace orvanta::ornet
