// ground-peer-node: the ground peer tests' node as a program.
//   ground-peer-node GATE [ORNET_TXT]
// GATE is a device description without address; with ORNET_TXT the node is
// configured from it, else it talks plain as address 0. SIGTERM ends it.

#include <signal.h>

#include <cstdio>
#include <optional>

#include "orvanta/node_config/node_config_file.h"
#include "orvanta/ornet/test/ground_peer/test/test_node.h"
#include "orvanta/tasks/tasks.h"

namespace {
volatile sig_atomic_t g_running = 1;
void stop(int) { g_running = 0; }
}  // namespace

int main(int argc, char** argv) {
    using namespace orvanta;
    if (argc < 2) {
        fprintf(stderr, "ground-peer-node GATE [ORNET_TXT]\n");
        return 2;
    }
    std::optional<ornet::OrnetConfig> config;
    if (argc > 2) {
        msgs::firmware_configurator::ornet_config loaded{};
        if (!firmware_configurator::load_ornet_config(argv[2], loaded)) {
            return 1;
        }
        ornet::OrnetConfig c;
        c.address = loaded.node_ornet_addr;
        c.utm_address = loaded.utm_ornet_addr;
        std::copy(std::begin(loaded.node_ornet_key), std::end(loaded.node_ornet_key), c.key);
        config = c;
    }
    ground_peer::test::TestNode node(argv[1], config);
    if (!node.ok()) {
        return 1;
    }
    signal(SIGTERM, stop);
    while (g_running) {
        node.turn(time_us(), 10000);
        // A heartbeat from node 53 asks it to shut down once, so that the
        // peer's answers on the local bus are seen.
        if (node.monitor.heartbeats == 1) {
            node.monitor.heartbeats++;
            node.monitor.shutdown_wanted = true;
        }
    }
    printf("ground-peer-node: shutdown responses %zu, failures %d\n", node.monitor.responses.size(),
           node.monitor.failures);
    return 0;
}
