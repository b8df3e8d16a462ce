#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "orvanta/companions/companion.h"
#include "orvanta/filesync/filesync_topics.h"
#include "orvanta/topics/subscription.h"

namespace orvanta {

// The companion of the file-synchronisation node (node 52, protocol 6). It
// sends each new FILESYNC_REQUEST to the node as a guarantor request and puts
// the node's transfer and storage reports on FILESYNC_STATUS and
// FILESYNC_STORAGE_STATUS. Runs on the companions manager's thread.
class SyncCompanion : public Companion {
public:
    static constexpr uint32_t ADDRESS = 52;
    static constexpr uint8_t PROTOCOL = 6;
    // Room for the strings of a request, and for those and the resource list
    // of a report, each string with its NUL.
    static constexpr size_t REQUEST_BUFFER_SIZE = 512;
    static constexpr size_t STATUS_BUFFER_SIZE = 1024;

    // On the process's topics.
    SyncCompanion();
    SyncCompanion(filesync::RequestTopic* requests, filesync::StatusTopic* status,
                  filesync::StorageStatusTopic* storage_status);

    uint32_t get_address() const override { return ADDRESS; }
    const char* get_name() const override { return "FileSync"; }
    uint8_t get_protocol() const override { return PROTOCOL; }
    void set_guarantor(guarantor::Guarantor& guarantor) override { _guarantor = &guarantor; }

    // Relays a new request to the node.
    void update(const long& now) override;
    // Takes the node's filesync_status (1) and filesync_storage_status (57),
    // whichever node of the bus sends them.
    void handle_data_message(uint32_t peer, uint8_t protocol, const ::msgcodec::MessageInfo& message) override;

private:
    void handle_status(const ::msgcodec::MessageInfo& message);
    void handle_storage_status(const ::msgcodec::MessageInfo& message);

    const char* _name = "SyncCompanion";
    guarantor::Guarantor* _guarantor = nullptr;
    Subscription<filesync::RequestTopic> _requests;
    filesync::StatusTopic* _status;
    filesync::StorageStatusTopic* _storage_status;
    // Resources are unpacked as structures (24 bytes in memory for 19 on the
    // wire), so the buffer is larger than the scratch room it stands for;
    // the wire sizes are checked against STATUS_BUFFER_SIZE.
    alignas(8) std::array<uint8_t, STATUS_BUFFER_SIZE / 19 * 24 + 32> _memory{};
};

}  // namespace orvanta
