#pragma once

// Standard input of an interactive tool, in one of two modes: keypress mode
// (raw terminal: every key on its own, no echo) or command mode (the
// terminal's own line editing: whole lines). A participant of the tool's
// select loop that never blocks.

#include <termios.h>

#include <cstddef>
#include <cstdint>

#include "orvanta/event_system/event_loop_entry.h"

namespace orvanta {

enum InputMode : int {
    KEYPRESS_MODE = 0,
    COMMAND_MODE = 1,
};

// What the input manager hands its reads to.
class InputManagerHandler {
public:
    virtual void on_input_string(const char* line) { (void)line; }
    virtual void on_key_pressed(int key) { (void)key; }

protected:
    ~InputManagerHandler() = default;
};

class InputManager : public event_system::EventLoopEntry {
public:
    // The longest line handed out; the rest of a longer line is dropped.
    static constexpr size_t MAX_LINE_LENGTH = 127;

    // One per process at a time. Makes standard input non-blocking; the
    // terminal itself is left as it is, in command mode.
    InputManager();
    // Restores the terminal settings (when in keypress mode) and standard
    // input's file status flags, which the user's shell shares.
    ~InputManager() override;
    InputManager(const InputManager&) = delete;
    InputManager& operator=(const InputManager&) = delete;

    void set_handler(InputManagerHandler* handler) { _handler = handler; }
    InputMode get_current_mode() const { return _mode; }
    void set_input_mode(InputMode mode);

    bool is_fd_set(fd_set* set) override;
    // Standard input for reading, until it has ended.
    void register_fd(fd_set* read, fd_set* write, fd_set* except) override;
    void on_event(uint8_t flags) override;

    // Read what is waiting and hand out every whole key or line.
    void process_command_capture_input();
    void process_key_capture_input();

    // Whether standard input has ended (it is then no longer watched).
    bool input_ended() const { return _ended; }

private:
    // Reads what is waiting into the pending bytes; false at the end of input.
    void read_available();
    // Hands out keys and lines from the pending bytes, each in the mode of the
    // moment (a key may switch the mode for the bytes behind it).
    void dispatch();

    InputManagerHandler* _handler = nullptr;
    termios _saved{};
    bool _saved_valid = false;
    InputMode _mode = COMMAND_MODE;
    char _line[MAX_LINE_LENGTH + 1] = {};
    size_t _line_len = 0;
    bool _dropping = false;  // inside a line already cut at MAX_LINE_LENGTH
    uint8_t _pending[512] = {};
    size_t _pending_len = 0;
    int _original_flags = -1;
    bool _ended = false;

    static bool _instance_created;
};

}  // namespace orvanta
