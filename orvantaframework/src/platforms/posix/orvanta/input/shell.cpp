/*
 * Turns the keys and lines that the input manager hands out into mode switches and command runs. A
 * line goes to the command still in progress, if there is one; otherwise it is the switch word or
 * starts with a command's word, and the words after that become arguments. The constructor does
 * not attach the shell to the input manager: the owner does so with the manager's set_handler.
 */
#include "orvanta/input/shell.h"

#include <cassert>
#include <cstdio>
#include <cstring>

#include "orvanta/containers/text.h"

namespace orvanta {

Shell::Shell(InputManager& input_manager, ShellMap commands, int switch_key, const char* command_key_help,
             const char* switch_to_keypress_str)
    : _input_manager(input_manager),
      _commands(std::move(commands)),
      _switch_key(switch_key),
      _command_key_help(command_key_help),
      _switch_to_keypress_str(switch_to_keypress_str) {
    assert(command_key_help != nullptr);
    assert(switch_to_keypress_str != nullptr);
    // The callback keeps `this`, so the entry must not be run after this shell is gone.
    _commands["h"] = ShellCommand{"Print help",
                                  std::make_shared<CallbackCommand>([this](std::deque<std::string>&&) { show_help(); })};
    setbuf(stdout, nullptr);
}

void Shell::start(InputMode mode) {
    _input_manager.set_input_mode(mode);
    show_command_prefix();
}

std::string Shell::make_help_string() const {
    std::string text = "Usage:\n";
    text += std::string("\tSwitch to keypress mode: ") + _switch_to_keypress_str + "[Enter]\n";
    text += std::string("\tSwitch to command mode: [") + _command_key_help + "]\n\n";
    size_t longest = 0;
    for (const auto& [word, command] : _commands) {
        longest = std::max(longest, word.size());
    }
    for (const auto& [word, command] : _commands) {
        // Aligns the help texts: with a longest word of 3, "h" gets 3 + 4 - 1 = 6 spaces.
        text += "\t" + word + ":" + std::string(longest + 4 - word.size(), ' ') + command.help_text + "\n";
    }
    return text;
}

void Shell::show_help() const { printf("%s\n\n", make_help_string().c_str()); }

void Shell::show_command_prefix() const {
    if (_input_manager.get_current_mode() == COMMAND_MODE) {
        fputs(_prefix, stdout);
    }
}

void Shell::switch_to_capture_command_mode() {
    // The mode comes first, as the prompt is printed only in command mode.
    _input_manager.set_input_mode(COMMAND_MODE);
    show_command_prefix();
    if (_handler != nullptr) {
        _handler->on_switch_input_mode(COMMAND_MODE);
    }
}

void Shell::switch_to_keypress_mode() {
    _input_manager.set_input_mode(KEYPRESS_MODE);
    if (_handler != nullptr) {
        _handler->on_switch_input_mode(KEYPRESS_MODE);
    }
}

void Shell::on_key_pressed(int key) {
    if (key == _switch_key) {
        switch_to_capture_command_mode();
    }
}

void Shell::on_input_string(const char* line) {
    // An empty line never reaches a command in progress.
    if (line[0] == '\0') {
        show_command_prefix();
        return;
    }
    std::deque<std::string> words = util::split<std::deque>(line, ' ');
    if (_current != nullptr) {
        _current->update(std::move(words));
    } else if (strcmp(line, _switch_to_keypress_str) == 0) {
        switch_to_keypress_mode();
        return;
    } else {
        // A leading space makes the first word empty: " rec a" looks up "", not "rec".
        const std::string word = words.empty() ? std::string() : words.front();
        if (!words.empty()) {
            words.pop_front();
        }
        const auto found = _commands.find(word);
        if (found == _commands.end()) {
            printf("Unknown command \"%s\"\nPrint \"h\" for help\n\n", line);
            show_command_prefix();
            return;
        }
        // Not owned: the table's shared_ptr keeps the command alive.
        _current = found->second.input_command.get();
        _current->start_execution(std::move(words));
    }
    // A CallbackCommand is finished by the line that started it, so it is reset here at once.
    if (_current != nullptr && _current->is_finished()) {
        _current->reset();
        _current = nullptr;
        show_command_prefix();
    }
}

}  // namespace orvanta
