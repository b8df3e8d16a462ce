// A small program on Application that the tests run as a child process.
//   --signals   install the framework's signal handlers
//   --loop      print "ready", then loop until the running flag clears
//   --count N   an integer option, read in start
#include <cstring>

#include "orvanta/application/application.h"
#include "orvanta/console/console.h"
#include "orvanta/tasks/tasks.h"

namespace {

class ProbeApplication : public orvanta::Application {
public:
    explicit ProbeApplication(bool keep_signals)
        : Application("application_probe", "Shows the application object's behaviour.", keep_signals) {
        _options.add_options()("signals", "Install the signal handlers")("loop", "Loop until a signal")(
            "count", "A number", cxxopts::value<int>()->default_value("3"));
    }

    void start(const cxxopts::ParseResult& result) override {
        orvanta::debug("count %d", result["count"].as<int>());
        if (result.count("loop") == 0) {
            return;
        }
        orvanta::debug("ready");
        while (running()) {
            orvanta::sleep_us(1000);
        }
        orvanta::debug("left the loop");
    }
};

}  // namespace

int main(int argc, char** argv) {
    bool keep_signals = true;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--signals") == 0) {
            keep_signals = false;
        }
    }
    ProbeApplication app(keep_signals);
    app.start_with_args(argc, argv);
    return 0;
}
