#include "orvanta/nestbay/sim/simulator.h"

#include <algorithm>
#include <utility>

namespace orvanta::nestbay {

bool Entity::add_event_loop_entry(event_system::EventLoopEntry* entry) {
    return _simulator->get_event_processor()->add_entry(entry);
}

Simulator::Simulator(Clock clock) : _clock(std::move(clock)) {}

Simulator::~Simulator() {
    // Later entities use the devices of earlier ones (the bus), so they go first.
    while (!_entities.empty()) {
        _entities.pop_back();
    }
}

bool Simulator::register_entity(const std::shared_ptr<Entity>& entity) {
    if (entity == nullptr || !entity->init()) {
        return false;
    }
    _entities.push_back(entity);
    return true;
}

bool Simulator::delete_entity(const Entity* entity) {
    const auto it = std::find_if(_entities.begin(), _entities.end(),
                                 [entity](const std::shared_ptr<Entity>& e) { return e.get() == entity; });
    if (it == _entities.end()) {
        return false;
    }
    _entities.erase(it);
    return true;
}

void Simulator::update(long timeout_us) {
    const int64_t now = _clock();
    // By index and with a reference held: an entity's update may register
    // another one, which then runs from the next turn on.
    const size_t count = _entities.size();
    for (size_t i = 0; i < count && i < _entities.size(); ++i) {
        const std::shared_ptr<Entity> entity = _entities[i];
        entity->update(static_cast<long>(now));
    }
    _events.process(timeout_us);
}

}  // namespace orvanta::nestbay
