#include "orvanta/companions/companions_manager.h"

#include <utility>

#include "orvanta/tasks/tasks.h"

namespace orvanta {

using guarantor::NodeAddressType;

namespace {

bool same_node(uint32_t a, uint32_t b) { return static_cast<uint8_t>(a) == static_cast<uint8_t>(b); }

}  // namespace

CompanionsManager::CompanionsManager(guarantor::Guarantor& guarantor, ArrayList<CompanionEntry>& entries,
                                     ServiceActivityTopic* service_activity)
    : _guarantor(guarantor), _entries(entries), _service_activity(service_activity), _clock(time_us) {
    _guarantor.handler = this;
    _guarantor.set_response_timeout(COMPANIONS_RESPONSE_TIMEOUT_US);
    // Requests on the local bus are kept in order, each carried out once,
    // as on every link; the window is the one their repeats fall in.
    _guarantor.set_request_order_window(_guarantor.duplicate_window, guarantor::Guarantor::LOCAL_ORDER_MEMORY);
}

bool CompanionsManager::add_companion(Companion& companion, int64_t timeout_us) {
    companion.set_guarantor(_guarantor);
    return _entries.push_back(CompanionEntry{&companion, 0, timeout_us});
}

void CompanionsManager::set_clock(Clock clock) {
    _clock = clock;
    _guarantor.clock = std::move(clock);
}

bool CompanionsManager::speaks(uint8_t protocol) const {
    for (const CompanionEntry& entry : _entries) {
        if (entry.companion->get_protocol() == protocol) {
            return true;
        }
    }
    return false;
}

void CompanionsManager::on_frame(net_device::NetDevice& device, const net_device::Frame& frame) {
    (void)device;
    if (!speaks(frame.protocol)) {
        return;
    }
    (void)_guarantor.handle_frame(frame.src, frame.protocol, frame.data);
}

void CompanionsManager::update(const long& now) {
    _guarantor.update();
    uint8_t services = 0;
    for (size_t i = 0; i < _entries.size; ++i) {
        CompanionEntry& entry = _entries[i];
        entry.companion->update(now);
        // Compared as a difference so that no time-out can overflow.
        if (entry.last_seen != 0 && now - entry.last_seen <= entry.timeout) {
            services = static_cast<uint8_t>(services | (1u << i));
        }
    }
    if (services != _services) {
        _services = services;
        msgs::vorlan::service_activity message;
        message.services = services;
        _service_activity->publish(message, _clock());
    }
}

void CompanionsManager::handle_data_message(NodeAddressType peer, uint8_t protocol,
                                            const ::msgcodec::MessageInfo& message) {
    // Any data message shows that its sender is alive, whatever it carries.
    // Heard on the link's clock, the guarantor's, which the time given to
    // update is on too: a program whose own clock stands behind the link's
    // (a simulated world) does not count a live companion as gone.
    for (CompanionEntry& entry : _entries) {
        if (same_node(entry.companion->get_address(), peer)) {
            entry.last_seen = _guarantor.clock();
            break;
        }
    }
    for (CompanionEntry& entry : _entries) {
        if (entry.companion->get_protocol() == protocol) {
            entry.companion->handle_data_message(peer, protocol, message);
        }
    }
}

bool CompanionsManager::handle_request(NodeAddressType peer, uint8_t protocol, const ::msgcodec::MessageInfo& message,
                                       Slice<uint8_t>& response) {
    // What a companion wrote before declining must not end up in another's
    // answer.
    const size_t start = response.len;
    for (CompanionEntry& entry : _entries) {
        if (entry.companion->get_protocol() != protocol) {
            continue;
        }
        response.len = start;
        if (entry.companion->handle_request(peer, protocol, message, response)) {
            return true;
        }
    }
    response.len = start;
    return false;
}

void CompanionsManager::handle_request_failure(uint16_t request_index) {
    for (CompanionEntry& entry : _entries) {
        entry.companion->handle_request_failure(request_index);
    }
}

void CompanionsManager::handle_response(NodeAddressType peer, uint16_t request_index, uint8_t protocol,
                                        const ::msgcodec::MessageInfo& message) {
    for (CompanionEntry& entry : _entries) {
        if (entry.companion->get_protocol() == protocol) {
            entry.companion->handle_response(peer, request_index, protocol, message);
        }
    }
}

}  // namespace orvanta
