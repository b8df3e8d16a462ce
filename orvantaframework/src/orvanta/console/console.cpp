#include "orvanta/console/console.h"

namespace orvanta {

std::mutex stdout_mutex;

bool LogLimiter::allow(int64_t now_us, uint64_t& held_back) {
    std::lock_guard<std::mutex> lock(_mutex);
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
