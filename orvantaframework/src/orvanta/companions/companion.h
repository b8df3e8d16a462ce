#pragma once

#include <cstdint>

#include "orvanta/guarantor/guarantor.h"

namespace orvanta {

// One peer node on a program's local bus (the payload manager, the
// file-synchronisation node, the Linux monitor, ...), as its companions
// manager sees it: the peer's node address, the frame protocol it speaks and a
// name, and the handling of its messages.
//
// The guarantor callbacks keep their do-nothing defaults unless a companion
// overrides them; the manager calls them only for the companion's protocol
// (request failures go to every companion, since they carry no protocol).
class Companion : public guarantor::GuarantorHandler {
public:
    ~Companion() override = default;

    // The peer's node address; only its low byte is compared with a frame's
    // source.
    virtual uint32_t get_address() const = 0;
    virtual const char* get_name() const = 0;
    // The frame protocol of the peer's messages.
    virtual uint8_t get_protocol() const = 0;
    // The manager's guarantor, through which the companion sends to its peer.
    virtual void set_guarantor(guarantor::Guarantor& guarantor) = 0;
    // Periodic work, once per turn of the owner's main loop, with the
    // current monotonic time in microseconds.
    virtual void update(const long& now) { (void)now; }
};

}  // namespace orvanta
