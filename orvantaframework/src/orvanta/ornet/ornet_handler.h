#pragma once

#include <cstdint>

#include "orvanta/containers/slice.h"
#include "orvanta/msgcodec/msgcodec.h"

namespace orvanta {
class ORNetBridge;
}

namespace orvanta::ornet {

// Base of the ORNet message handlers of a node. A handler serves a few
// message ids of the ORNet group and may send periodically; it registers
// itself with the bridge when constructed, and the bridge calls it in
// registration order. The bridge must outlive it.
class ORNetHandler {
public:
    // `period_us` 0 never calls send().
    ORNetHandler(ORNetBridge& bridge, long period_us);
    virtual ~ORNetHandler() = default;
    ORNetHandler(const ORNetHandler&) = delete;
    ORNetHandler& operator=(const ORNetHandler&) = delete;

    // Calls send(now) once the period has passed since the last call (the
    // first call always sends).
    virtual void update(const long& now);
    // A parameter changed, or the bridge runs its first update.
    virtual void on_parameters_update() {}
    virtual void handle_ornet_data_message(uint32_t peer, const ::msgcodec::MessageInfo& message) {
        (void)peer;
        (void)message;
    }
    // Appends the response's records to `response` and returns true to answer;
    // false lets the next handler try.
    virtual bool handle_ornet_request(uint32_t peer, const ::msgcodec::MessageInfo& message,
                                      Slice<uint8_t>& response) {
        (void)peer;
        (void)message;
        (void)response;
        return false;
    }
    // A request of an id it serves that the request order does not carry
    // out: appends the answer that says so (its non-zero result) and returns
    // true; false lets the next handler try. Nothing may change.
    virtual bool refuse_ornet_request(uint32_t peer, const ::msgcodec::MessageInfo& message,
                                      Slice<uint8_t>& response) {
        (void)peer;
        (void)message;
        (void)response;
        return false;
    }
    virtual void handle_ornet_request_failure(uint16_t request_index) { (void)request_index; }
    virtual void handle_ornet_response(uint32_t peer, uint16_t request_index, const ::msgcodec::MessageInfo& message) {
        (void)peer;
        (void)request_index;
        (void)message;
    }
    virtual void send(const long& now) { (void)now; }

protected:
    // For a handler whose period is a setting; 0 stops the sends.
    void set_period(long period_us) { _period = period_us; }
    long get_period() const { return _period; }

    ORNetBridge& _bridge;

private:
    long _period;
    long _last = 0;
    bool _sent = false;
};

}  // namespace orvanta::ornet
