#include "orvanta/status_text/status_text.h"

#include <cstring>

#include "orvanta/console/console.h"
#include "orvanta/framework_topics/framework_topics.h"

namespace orvanta {

namespace {

// The flight log numbers topics in registry order, and a program's first two
// topics come to life during static initialisation: PARAMETERS_UPDATE with the
// first parameter, STATUS_TEXT here. Which initialiser runs first depends on
// link order, so PARAMETERS_UPDATE is created here first to fix the order.
TopicBase* first_static_topics() {
    topics::parameters_update();
    return topics::status_text();
}

}  // namespace

TopicBase* status_text_pub = first_static_topics();

// Publishing goes through the accessor rather than status_text_pub: a status
// text sent by another object's static initialiser may run before the pointer
// is set, and both name the same topic. debug releases the console lock
// before the topic is locked.
void status_text(Severity severity, const char* text) {
    msgs::autopilot::status_text msg;
    msg.severity = severity;
    strncpy(msg.text, text, sizeof(msg.text));
    msg.text[sizeof(msg.text) - 1] = '\0';
    debug("STATUS: %s", text);
    topics::status_text()->publish(msg);
}

namespace status_text_detail {

void print_and_publish(const msgs::autopilot::status_text& msg) {
    debug("STATUS: %s", static_cast<const char*>(msg.text));
    topics::status_text()->publish(msg);
}

}  // namespace status_text_detail

}  // namespace orvanta
