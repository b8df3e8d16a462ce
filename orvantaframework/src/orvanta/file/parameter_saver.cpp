#include "orvanta/file/parameter_saver.h"

#include "orvanta/console/console.h"
#include "orvanta/parameters/parameters.h"

namespace orvanta {

namespace {

constexpr const char* LOG_NAME = "parameters";

}  // namespace

ParameterSaver::ParameterSaver(int64_t wait_us)
    : Task<2048>("parameter_saver"), subscription(topics::parameters_update(), false), _wait_us(wait_us) {}

void ParameterSaver::run() {
    while (running) {
        // Whether the values came from the file or elsewhere does not
        // matter: every announcement leads to a save.
        if (subscription.wait(message, _wait_us)) {
            save();
        }
    }
    // A change announced while the saver was being stopped is still written,
    // so that it is not lost at exit.
    if (subscription.update(message)) {
        save();
    }
}

void ParameterSaver::save() {
    debug_named(LOG_NAME, "save");
    if (parameter_list()->save() != 0) {
        debug_named(LOG_NAME, "ERROR saving");
    }
}

}  // namespace orvanta
