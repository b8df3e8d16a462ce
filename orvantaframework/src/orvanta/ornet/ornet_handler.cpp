#include "orvanta/ornet/ornet_handler.h"

#include "orvanta/ornet/ornet_bridge.h"

namespace orvanta::ornet {

ORNetHandler::ORNetHandler(ORNetBridge& bridge, long period_us) : _bridge(bridge), _period(period_us) {
    _bridge.add_handler(*this);
}

void ORNetHandler::update(const long& now) {
    if (_period == 0) {
        return;
    }
    // A clock that starts near 0 (a simulation) must not delay the first send
    // by a whole period.
    const long elapsed = now - _last;
    if (_sent && (elapsed < _period || elapsed < 1)) {
        return;
    }
    _sent = true;
    _last = now;
    send(now);
}

}  // namespace orvanta::ornet
