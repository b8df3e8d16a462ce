#pragma once

// What the commander did with the ground's system commands and mission
// starts, for the handler that answers the ground: the commander acts on
// them in its own cycle, after the handler has handed them over, so the
// answer waits for its verdict.

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace orvanta {

struct CommandVerdict {
    enum Kind : uint8_t { SYSTEM_COMMAND, MISSION_START };
    // As the ground's results read them: 0 done, 1 declined in the vehicle's
    // present state, 0xFF not a command (or parameter) the vehicle has.
    enum Result : uint8_t { DONE = 0, DECLINED = 1, REFUSED = 0xFF };

    Kind kind = SYSTEM_COMMAND;
    // The command as it was handed over: a system command's number and
    // parameters, or a mission start's hash and first item.
    uint8_t command = 0;
    int32_t param0 = 0;
    int32_t param1 = 0;
    uint64_t hash = 0;
    uint16_t start_item = 0;
    uint8_t result = DONE;
};

// The system commands the commander acts on; the others are other readers'.
constexpr bool is_commander_command(uint8_t command) {
    return command == 1 || command == 2 || command == 3 || command == 4 || command == 13 || command == 15;
}

// Verdicts in the order they were given, from the commander's thread to the
// handler's. A full list drops its oldest verdict.
class CommandVerdicts {
public:
    static constexpr size_t CAPACITY = 16;

    void push(const CommandVerdict& verdict) {
        std::lock_guard<std::mutex> lock(_mutex);
        if (_count == CAPACITY) {
            _first = (_first + 1) % CAPACITY;
            --_count;
        }
        _ring[(_first + _count) % CAPACITY] = verdict;
        ++_count;
    }

    bool pop(CommandVerdict& verdict) {
        std::lock_guard<std::mutex> lock(_mutex);
        if (_count == 0) {
            return false;
        }
        verdict = _ring[_first];
        _first = (_first + 1) % CAPACITY;
        --_count;
        return true;
    }

private:
    std::mutex _mutex;
    std::array<CommandVerdict, CAPACITY> _ring{};
    size_t _first = 0;
    size_t _count = 0;
};

// The process's verdicts.
inline CommandVerdicts* command_verdicts() {
    static CommandVerdicts verdicts;
    return &verdicts;
}

}  // namespace orvanta
