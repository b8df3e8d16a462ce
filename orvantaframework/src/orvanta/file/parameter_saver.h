#pragma once

#include <cstdint>

#include "orvanta/framework_topics/framework_topics.h"
#include "orvanta/tasks/tasks.h"
#include "orvanta/topics/subscription.h"

namespace orvanta {

// The task "parameter_saver": saves the parameter list through its storage
// after every announcement on PARAMETERS_UPDATE, so that values set remotely
// survive a restart. Its subscription starts at revision 0, so an
// announcement made before it starts (the one of a successful load) leads to
// a save at once.
class ParameterSaver : public Task<2048> {
public:
    // How long one wait for an announcement lasts before the running flag is
    // looked at again; it bounds how long stopping the saver takes.
    static constexpr int64_t DEFAULT_WAIT_US = 100000;

    explicit ParameterSaver(int64_t wait_us = DEFAULT_WAIT_US);

    void run() override;

    Subscription<Topic<msgs::autopilot::parameters_update, 1, 0>> subscription;
    msgs::autopilot::parameters_update message{};

private:
    void save();

    int64_t _wait_us;
};

}  // namespace orvanta
