/*
 * Holds the program-wide choice between standard output and standard error, and the helpers that
 * format or hold back console lines. The choice is one lock-free atomic flag, read afresh by
 * console_stream() and console_fd(), so ordinary lines and signal handlers follow the same switch.
 * LogLimiter guards its counters with its own mutex, not with stdout_mutex.
 */
#include "orvanta/console/console.h"

#include <atomic>

#include <unistd.h>

namespace orvanta {

std::mutex stdout_mutex;

namespace {

std::atomic<bool> g_to_stderr{false};
static_assert(std::atomic<bool>::is_always_lock_free, "signal handlers read the choice");

}  // namespace

void console_to_stderr() {
    // Lines already buffered for standard output go out before the switch,
    // in their order.
    std::lock_guard<std::mutex> lock(stdout_mutex);
    fflush(stdout);
    g_to_stderr.store(true);
}

FILE* console_stream() { return g_to_stderr.load() ? stderr : stdout; }

int console_fd() { return g_to_stderr.load() ? STDERR_FILENO : STDOUT_FILENO; }

size_t format_unsigned(char* out, unsigned value) {
    char digits[12];
    size_t n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    // The digits were produced lowest first: 207 is stored as 7, 0, 2 and turned round here.
    for (size_t i = 0; i < n; ++i) {
        out[i] = digits[n - 1 - i];
    }
    return n;
}

bool LogLimiter::allow(int64_t now_us, uint64_t& held_back) {
    std::lock_guard<std::mutex> lock(_mutex);
    // The first line passes whatever the time is, and so does a line exactly one period after the
    // last printed one.
    if (_printed && now_us - _last_us < _period_us) {
        ++_held_back;
        return false;
    }
    held_back = _held_back;
    _held_back = 0;
    _printed = true;
    _last_us = now_us;
    return true;
}

std::string printable_text(std::string_view text, bool keep_line_feeds) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        // Where char is signed, a byte such as 0xE9 would be negative and index outside HEX after
        // the shift.
        const auto byte = static_cast<unsigned char>(c);
        if ((byte >= 0x20 && byte <= 0x7E) || (keep_line_feeds && byte == '\n')) {
            out.push_back(c);
        } else {
            out += "\\x";
            out.push_back(HEX[byte >> 4]);
            out.push_back(HEX[byte & 0x0F]);
        }
    }
    return out;
}

}  // namespace orvanta
