#pragma once

#include <cstdint>
#include <cstdio>

#include "orvanta/msgs/autopilot.h"
#include "orvanta/topics/topic.h"

namespace orvanta {

// How much an operator-facing event matters; carried as one byte.
enum Severity : uint8_t {
    SEVERITY_ERROR = 0,
    SEVERITY_WARNING = 1,
    SEVERITY_INFO = 2,
};

// The STATUS_TEXT topic, set during static initialisation so that the topic
// exists from start-up in every program that contains the status-text output.
// Readers (the vehicle's network services, the flight logger) find it here.
extern TopicBase* status_text_pub;

// Prints "STATUS: <text>" with the whole text, then publishes it on
// STATUS_TEXT cut to 127 characters and NUL-terminated. Any thread may call
// it; the console lock is released before the topic is locked.
void status_text(Severity severity, const char* text);

namespace status_text_detail {
// Prints and publishes a message whose text field is already filled.
void print_and_publish(const msgs::autopilot::status_text& msg);
}  // namespace status_text_detail

// Formats into the 128-byte text field (at most 127 characters), then prints
// and publishes that same text. Without arguments the text is taken as it
// stands, never read as a format, as the console does.
template <typename... Args>
void status_textf(Severity severity, const char* fmt, const Args&... args) {
    msgs::autopilot::status_text msg;
    msg.severity = severity;
    if constexpr (sizeof...(Args) == 0) {
        snprintf(msg.text, sizeof(msg.text), "%s", fmt);
    } else {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
        snprintf(msg.text, sizeof(msg.text), fmt, args...);
#pragma GCC diagnostic pop
    }
    status_text_detail::print_and_publish(msg);
}

}  // namespace orvanta
