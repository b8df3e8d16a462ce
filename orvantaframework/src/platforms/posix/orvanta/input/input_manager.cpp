#include "orvanta/input/input_manager.h"

#include <fcntl.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstring>

#include "orvanta/event_system/add_fd_checked.h"

namespace orvanta {

namespace {

constexpr int kStdin = STDIN_FILENO;

}  // namespace

bool InputManager::_instance_created = false;

InputManager::InputManager() {
    assert(!_instance_created);
    _instance_created = true;
    _original_flags = fcntl(kStdin, F_GETFL);
    if (_original_flags >= 0) {
        fcntl(kStdin, F_SETFL, _original_flags | O_NONBLOCK);
    }
}

InputManager::~InputManager() {
    if (_mode == KEYPRESS_MODE && _saved_valid) {
        tcsetattr(kStdin, TCSANOW, &_saved);
    }
    if (_original_flags >= 0) {
        fcntl(kStdin, F_SETFL, _original_flags);
    }
    _instance_created = false;
}

void InputManager::set_input_mode(InputMode mode) {
    if (mode == _mode) {
        return;
    }
    if (mode == KEYPRESS_MODE) {
        _saved_valid = tcgetattr(kStdin, &_saved) == 0;
        termios raw = _saved;
        raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        if (_saved_valid) {
            tcsetattr(kStdin, TCSANOW, &raw);
        }
    } else if (_saved_valid) {
        tcsetattr(kStdin, TCSANOW, &_saved);
    }
    _mode = mode;
}

bool InputManager::is_fd_set(fd_set* set) { return !_ended && event_system::fd_is_set_checked(kStdin, set); }

void InputManager::register_fd(fd_set* read, fd_set*, fd_set*) {
    if (!_ended) {
        event_system::add_fd_checked(kStdin, read);
    }
}

void InputManager::on_event(uint8_t flags) {
    if ((flags & 2) == 0) {
        return;
    }
    if (_mode == COMMAND_MODE) {
        process_command_capture_input();
    } else {
        process_key_capture_input();
    }
}

void InputManager::process_command_capture_input() {
    read_available();
    dispatch();
}

void InputManager::process_key_capture_input() {
    read_available();
    dispatch();
}

void InputManager::read_available() {
    // read(2), not the C library's stream: a stream may take several keys or
    // lines in one read and keep all but one in its buffer, where select no
    // longer sees them.
    while (!_ended && _pending_len < sizeof(_pending)) {
        const ssize_t n = ::read(kStdin, _pending + _pending_len, sizeof(_pending) - _pending_len);
        if (n > 0) {
            _pending_len += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            return;
        }
        // The end of input (or a terminal that is gone) would leave select
        // reporting it ready for ever.
        _ended = true;
    }
}

void InputManager::dispatch() {
    size_t used = 0;
    while (used < _pending_len) {
        if (_mode == KEYPRESS_MODE) {
            const int key = _pending[used++];
            if (_handler != nullptr) {
                _handler->on_key_pressed(key);
            }
            continue;
        }
        const char c = static_cast<char>(_pending[used++]);
        if (c == '\n') {
            _line[_line_len] = '\0';
            // A line ends at its first carriage return.
            char* cr = strchr(_line, '\r');
            if (cr != nullptr) {
                *cr = '\0';
            }
            _line_len = 0;
            _dropping = false;
            if (_handler != nullptr) {
                _handler->on_input_string(_line);
            }
            continue;
        }
        if (_dropping) {
            continue;
        }
        if (_line_len == MAX_LINE_LENGTH) {
            // Too long: the line is handed out cut at MAX_LINE_LENGTH when its end
            // comes, and the rest of it is dropped.
            _dropping = true;
            continue;
        }
        _line[_line_len++] = c;
    }
    _pending_len = 0;
}

}  // namespace orvanta
