#pragma once

// What the vehicle did with the ground's system commands, mission starts and
// video-stream settings, for the handlers that answer the ground. The commander, the estimator, the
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
#include "orvanta/msgs/vorlan.h"

namespace orvanta {

struct CommandVerdict {
    enum Kind : uint8_t { SYSTEM_COMMAND, MISSION_START, CAMERA_SET_STREAM };
    // As the ground's results read them: 0 done, 1 declined in the vehicle's
    // present state, 0xFF not a command (or parameter) the vehicle has.
    enum Result : uint8_t { DONE = 0, DECLINED = 1, REFUSED = 0xFF };

    static constexpr uint32_t bit(Kind kind) { return uint32_t{1} << kind; }

    Kind kind = SYSTEM_COMMAND;
    // The command as it was handed over: a system command's number and
    // parameters, a mission start's hash and first item, or a stream
    // setting's camera type (command), enabled flag (param0), gate port
    // (param1) and the digest of the whole setting (hash).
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

    // The oldest verdict of the kinds in `kinds` (CommandVerdict::bit), for
    // the handler that answers those; the others stay for theirs.
    bool pop(CommandVerdict& verdict, uint32_t kinds = ~uint32_t{0}) {
        std::lock_guard<std::mutex> lock(_mutex);
        for (size_t i = 0; i < _count; ++i) {
            if ((CommandVerdict::bit(_ring[(_first + i) % CAPACITY].kind) & kinds) == 0) {
                continue;
            }
            verdict = _ring[(_first + i) % CAPACITY];
            for (size_t j = i; j + 1 < _count; ++j) {
                _ring[(_first + j) % CAPACITY] = _ring[(_first + j + 1) % CAPACITY];
            }
            --_count;
            return true;
        }
        return false;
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

// What tells stream settings apart: the whole setting, key included.
inline uint64_t setting_digest(const msgs::vorlan::camera_set_stream& setting) {
    uint64_t digest = 14695981039346656037ull;
    auto add = [&digest](const uint8_t* bytes, size_t n) {
        for (size_t i = 0; i < n; ++i) {
            digest = (digest ^ bytes[i]) * 1099511628211ull;
        }
    };
    const uint8_t fields[] = {static_cast<uint8_t>(setting.gate_port), static_cast<uint8_t>(setting.gate_port >> 8),
                              setting.enabled, setting.camera_type};
    add(fields, sizeof(fields));
    add(setting.video_gate_ip, sizeof(setting.video_gate_ip));
    add(setting.key, sizeof(setting.key));
    return digest;
}

// The verdict on a stream setting, as its handler waits for it.
inline CommandVerdict setting_verdict(const msgs::vorlan::camera_set_stream& setting, uint8_t result) {
    CommandVerdict verdict;
    verdict.kind = CommandVerdict::CAMERA_SET_STREAM;
    verdict.command = setting.camera_type;
    verdict.param0 = setting.enabled;
    verdict.param1 = setting.gate_port;
    verdict.hash = setting_digest(setting);
    verdict.result = result;
    return verdict;
}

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
