#pragma once

#include <cstddef>
#include <cstdint>

#include "orvanta/companions/companion.h"
#include "orvanta/containers/array_list.h"
#include "orvanta/framework_topics/framework_topics.h"
#include "orvanta/guarantor/guarantor.h"
#include "orvanta/guarantor/guarantor_sender.h"
#include "orvanta/msgs/vorlan.h"
#include "orvanta/net_device/net_device.h"
#include "orvanta/net_device/runner_handler.h"
#include "orvanta/topics/topic.h"

namespace orvanta {

using ServiceActivityTopic = Topic<msgs::vorlan::service_activity, 1, 0>;

// How long a companion counts as active after its last data message; every
// owner registers its companions with this.
constexpr int64_t COMPANION_TIMEOUT_US = 2000000;
// Response time-out of the companions' guarantor.
constexpr guarantor::Time COMPANIONS_RESPONSE_TIMEOUT_US = 500000;
// The activity bit mask is one byte.
constexpr size_t MAX_COMPANIONS = 8;

// A registered companion with the time of its last data message (0 while
// never heard) and how long it stays active after it.
struct CompanionEntry {
    Companion* companion = nullptr;
    int64_t last_seen = 0;
    int64_t timeout = 0;
};

// The companions of one local bus behind one guarantor. It takes the bus
// device's frames, hands the guarantor's data, requests, responses and
// failures to the companions of the matching protocol, drives their periodic
// work and publishes which of them were heard recently on SERVICE_ACTIVITY
// (bit i for companion i, published when the mask changes).
//
// Everything runs on the owner's main-loop thread; nothing is locked.
class CompanionsManager : public RunnerHandler, public guarantor::GuarantorHandler {
public:
    using Clock = guarantor::Guarantor::Clock;

    // The guarantor, the entry list and the topic are not owned. The manager
    // becomes the guarantor's handler and sets its response time-out.
    CompanionsManager(guarantor::Guarantor& guarantor, ArrayList<CompanionEntry>& entries,
                      ServiceActivityTopic* service_activity);
    ~CompanionsManager() override = default;
    CompanionsManager(const CompanionsManager&) = delete;
    CompanionsManager& operator=(const CompanionsManager&) = delete;

    // Gives the companion the manager's guarantor, then registers it, never
    // heard, with the given time-out. A full list leaves it out (false): its
    // peer's messages still reach the other companions of its protocol, but
    // it gets no updates and no activity bit.
    bool add_companion(Companion& companion, int64_t timeout_us = COMPANION_TIMEOUT_US);

    // Frames whose protocol some companion speaks go to the guarantor, with
    // the frame's source as the peer; others are dropped.
    void on_frame(net_device::NetDevice& device, const net_device::Frame& frame) override;
    // The guarantor's resends, every companion's update and the activity mask.
    void update(const long& now) override;

    // Marks the companion of the source address as heard, then passes the
    // message to every companion of the protocol.
    void handle_data_message(guarantor::NodeAddressType peer, uint8_t protocol,
                             const ::msgcodec::MessageInfo& message) override;
    // The first companion of the protocol that accepts the request answers it.
    bool handle_request(guarantor::NodeAddressType peer, uint8_t protocol, const ::msgcodec::MessageInfo& message,
                        Slice<uint8_t>& response) override;
    // `request_index` is the guarantor's pending-request slot of the request.
    void handle_request_failure(uint16_t request_index) override;
    void handle_response(guarantor::NodeAddressType peer, uint16_t request_index, uint8_t protocol,
                         const ::msgcodec::MessageInfo& message) override;

    guarantor::Guarantor& get_guarantor() { return _guarantor; }
    // The registered companions in registration order.
    const ArrayList<CompanionEntry>& companions() const { return _entries; }
    // The activity mask last published.
    uint8_t get_services() const { return _services; }

    // The time source of last-seen times and of the activity message's time
    // stamp, and of the guarantor; time_us unless a test or a simulation
    // puts its own here.
    void set_clock(Clock clock);

private:
    bool speaks(uint8_t protocol) const;

    uint8_t _services = 0;
    guarantor::Guarantor& _guarantor;
    ArrayList<CompanionEntry>& _entries;
    ServiceActivityTopic* _service_activity;
    Clock _clock;
};

namespace companions_detail {

// The manager's guarantor: 8 peers, 64 receive streams, T transmit streams,
// 4 pending requests and 4 response slots of B bytes, 20 history items.
template <size_t T, size_t B>
using CompanionsGuarantor = guarantor::GuarantorAlloc<8, 64, T, B, 4, 4, 20>;

// The storage of a CompanionsManagerAlloc, a base of its own so that it is
// built before the manager that refers to it. The guarantor gets its handler,
// the manager, once the manager exists.
template <size_t N, size_t T, size_t B>
class CompanionsStorage {
protected:
    explicit CompanionsStorage(net_device::NetDevice& device) : _sender(&device), _guarantor(nullptr, &_sender) {}

    util::GuarantorSender _sender;
    CompanionsGuarantor<T, B> _guarantor;
    ArrayListAlloc<CompanionEntry, N> _entries;
};

}  // namespace companions_detail

// A companions manager with its own storage: N companion entries, and a
// guarantor with T transmit streams and B-byte message buffers that sends
// through the companion bus device. Programs use <8, 24, 128>.
template <size_t N, size_t T, size_t B>
class CompanionsManagerAlloc : private companions_detail::CompanionsStorage<N, T, B>, public CompanionsManager {
    using Storage = companions_detail::CompanionsStorage<N, T, B>;

public:
    static_assert(N <= MAX_COMPANIONS, "the activity mask has one bit per companion");

    // The device is not owned; the owner makes the manager its frame handler.
    CompanionsManagerAlloc(net_device::NetDevice& device, ServiceActivityTopic* service_activity)
        : Storage(device), CompanionsManager(Storage::_guarantor, Storage::_entries, service_activity) {}
    // Publishes on the process's SERVICE_ACTIVITY topic.
    explicit CompanionsManagerAlloc(net_device::NetDevice& device)
        : CompanionsManagerAlloc(device, topics::service_activity()) {}
};

}  // namespace orvanta
