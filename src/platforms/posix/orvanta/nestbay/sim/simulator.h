#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "orvanta/event_system/event_processor.h"
#include "orvanta/tasks/tasks.h"

namespace orvanta::nestbay {

class Simulator;

// Something simulated. Entities are made with std::make_shared of their
// concrete type and held by shared pointers only. An entity refers to its
// simulator without owning it: the simulator owns the entities.
class Entity {
public:
    explicit Entity(Simulator& simulator) : _simulator(&simulator) {}
    virtual ~Entity() = default;
    Entity(const Entity&) = delete;
    Entity& operator=(const Entity&) = delete;

    // Called once at registration; false refuses the entity.
    virtual bool init() = 0;
    // Called on every simulation turn with the simulator's time (µs).
    virtual void update(long now) { (void)now; }

    // Adds an entry to the simulator's event processor; false when it is full.
    bool add_event_loop_entry(event_system::EventLoopEntry* entry);

    Simulator& simulator() const { return *_simulator; }

private:
    Simulator* _simulator;
};

// Owns the simulated entities and the event processor of the simulation's
// main loop. Everything here runs on the thread that calls update.
class Simulator {
public:
    using Clock = std::function<int64_t()>;

    static constexpr size_t MAX_EVENT_ENTRIES = 1024;

    // Every entity takes its time from `clock`; tests give a fake one.
    explicit Simulator(Clock clock = time_us);
    // Drops the entities, newest first.
    ~Simulator();
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    // Runs the entity's init(); keeps it only when that succeeds.
    bool register_entity(const std::shared_ptr<Entity>& entity);
    // Removes the entity, keeping the others' order; false when not registered.
    bool delete_entity(const Entity* entity);
    // One turn: every entity's update with the clock read once, then one pass
    // of the event processor waiting at most `timeout_us`.
    void update(long timeout_us);

    event_system::EventProcessor* get_event_processor() { return &_events; }
    const std::vector<std::shared_ptr<Entity>>& entities() const { return _entities; }
    int64_t now() const { return _clock(); }
    const Clock& clock() const { return _clock; }

private:
    std::vector<std::shared_ptr<Entity>> _entities;
    event_system::EventProcessorAlloc<MAX_EVENT_ENTRIES> _events;
    Clock _clock;
};

}  // namespace orvanta::nestbay
