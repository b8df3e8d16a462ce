#pragma once

// A command shell over the input manager: a table of commands keyed by their
// word, a help text, the prompt "> ", and the switches between keypress mode
// (live output, one key) and command mode (lines).

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "orvanta/input/input_manager.h"

namespace orvanta {

// Told of the mode switches the user makes (not of the one `start` makes).
class ShellHandler {
public:
    virtual void on_switch_input_mode(InputMode mode) = 0;

protected:
    ~ShellHandler() = default;
};

// One command; it may take several lines: after start_execution every line
// goes to update until is_finished.
class InputCommand {
public:
    virtual ~InputCommand() = default;
    virtual void start_execution(std::deque<std::string>&& args) = 0;
    virtual void update(std::deque<std::string>&& args) = 0;
    virtual bool is_finished() = 0;
    virtual void reset() = 0;
};

// A command done in one call.
class CallbackCommand : public InputCommand {
public:
    using Callback = std::function<void(std::deque<std::string>&&)>;

    explicit CallbackCommand(Callback callback) : _callback(std::move(callback)) {}
    void start_execution(std::deque<std::string>&& args) override {
        _callback(std::move(args));
        _finished = true;
    }
    void update(std::deque<std::string>&&) override {}
    bool is_finished() override { return _finished; }
    void reset() override { _finished = false; }

private:
    Callback _callback;
    bool _finished = false;
};

struct ShellCommand {
    std::string help_text;
    std::shared_ptr<InputCommand> input_command;
};

using ShellMap = std::map<std::string, ShellCommand>;

class Shell final : public InputManagerHandler {
public:
    // Adds (or replaces) the entry "h" with the help command and makes
    // standard output unbuffered, so that the prompt shows at once.
    Shell(InputManager& input_manager, ShellMap commands, int switch_key, const char* command_key_help,
          const char* switch_to_keypress_str);

    void set_handler(ShellHandler* handler) { _handler = handler; }
    // Sets the mode; the prompt in command mode. The handler is not told.
    void start(InputMode mode);

    std::string make_help_string() const;
    void show_help() const;
    void show_command_prefix() const;
    void switch_to_capture_command_mode();
    void switch_to_keypress_mode();

    void on_key_pressed(int key) override;
    void on_input_string(const char* line) override;

private:
    InputManager& _input_manager;
    ShellMap _commands;
    int _switch_key;
    const char* _command_key_help;
    const char* _switch_to_keypress_str;
    ShellHandler* _handler = nullptr;
    InputCommand* _current = nullptr;
    const char* _prefix = "> ";
};

}  // namespace orvanta
