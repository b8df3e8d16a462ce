#pragma once

// What the vehicle did with the ground's system commands and mission starts,
// for the handler that answers the ground. The commander, the estimator, the
// camera controller, the gimbal bridge, the Linux-monitor companion and the
// device-status handler each act on their own command numbers, in their own
// threads and cycles, after the handler has handed the command over; some
// only once a device has answered. So the answer waits for the verdict of
// the part that took the command.

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <span>

#include "orvanta/msgs/autopilot.h"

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

// Verdicts in the order they were given, from the readers' threads to the
// handler's, and which command numbers some reader takes. A full list drops
// its oldest verdict.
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

    // Whether a part of the vehicle takes this system command: one that no
    // part takes would never get a verdict.
    bool taken(uint8_t command) {
        std::lock_guard<std::mutex> lock(_mutex);
        return _readers[command] != 0;
    }

    void take(uint8_t command) {
        std::lock_guard<std::mutex> lock(_mutex);
        ++_readers[command];
    }

    void release(uint8_t command) {
        std::lock_guard<std::mutex> lock(_mutex);
        if (_readers[command] != 0) {
            --_readers[command];
        }
    }

private:
    std::mutex _mutex;
    std::array<CommandVerdict, CAPACITY> _ring{};
    size_t _first = 0;
    size_t _count = 0;
    std::array<uint16_t, 256> _readers{};
};

// The process's verdicts.
inline CommandVerdicts* command_verdicts() {
    static CommandVerdicts verdicts;
    return &verdicts;
}

// A reader's hold on the system commands it takes, for its life: it makes
// them commands of the vehicle and gives the verdict on each it reads.
class CommandReader {
public:
    CommandReader(std::initializer_list<uint8_t> commands, CommandVerdicts* verdicts = command_verdicts())
        : CommandReader(std::span<const uint8_t>(commands.begin(), commands.size()), verdicts) {}
    explicit CommandReader(std::span<const uint8_t> commands, CommandVerdicts* verdicts = command_verdicts())
        : _verdicts(verdicts) {
        for (const uint8_t command : commands) {
            if (!_commands.test(command)) {
                _commands.set(command);
                _verdicts->take(command);
            }
        }
    }
    ~CommandReader() {
        for (size_t command = 0; command < _commands.size(); ++command) {
            if (_commands.test(command)) {
                _verdicts->release(static_cast<uint8_t>(command));
            }
        }
    }
    CommandReader(const CommandReader&) = delete;
    CommandReader& operator=(const CommandReader&) = delete;

    bool takes(uint8_t command) const { return _commands.test(command); }

    // The verdict on a command this reader took; nothing for another's.
    void give(const msgs::autopilot::system_command& command, uint8_t result) const {
        if (!takes(command.command)) {
            return;
        }
        CommandVerdict verdict;
        verdict.command = command.command;
        verdict.param0 = command.param0;
        verdict.param1 = command.param1;
        verdict.result = result;
        _verdicts->push(verdict);
    }

    CommandVerdicts& verdicts() const { return *_verdicts; }

private:
    CommandVerdicts* _verdicts;
    std::bitset<256> _commands;
};

}  // namespace orvanta
