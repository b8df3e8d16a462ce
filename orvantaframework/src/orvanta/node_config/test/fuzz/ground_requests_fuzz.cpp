// Hands the ground server's records to a node's ORNet handlers through the
// bridge (see ground_records.h): requests (parameter lists and sets, file
// synchronisation) and data messages (heartbeats), between clock steps. The
// file synchronisation's relayed requests are read off their topic.
//
// The parameters are the process's: every input starts from their defaults.

#include <cstdint>
#include <memory>

#include "orvanta/filesync/filesync_topics.h"
#include "orvanta/filesync/sync_ornet_handler.h"
#include "orvanta/fuzz/fuzz_input.h"
#include "orvanta/msgs/ornet.h"
#include "orvanta/node_config/firmware_config_handler.h"
#include "orvanta/ornet/ornet_bridge.h"
#include "orvanta/ornet/test/fuzz/ground_records.h"
#include "orvanta/parameters/parameters.h"
#include "orvanta/remote_parameters/parameters_handler.h"
#include "orvanta/topics/subscription.h"

namespace {

using namespace orvanta;

constexpr uint32_t kGround = 0x00C0FFEE;

// Parameters of every type the ground may set, beside the handlers' own.
Parameter<int32_t> fuzz_int{"FZ_INT", 7};
Parameter<float> fuzz_float{"FZ_FLOAT", 0.5f};
Parameter<double> fuzz_double{"FZ_DOUBLE", -2.5};

// The record ids the handlers serve, so that most records reach one.
constexpr uint8_t kIds[] = {msgs::ornet::parameter_request::ID, msgs::ornet::parameter_update::ID,
                            msgs::ornet::filesync_request::ID, msgs::ornet::heartbeat::ID};

struct Node {
    Node() : bridge(&parameters_update), parameters(bridge), sync(bridge, &requests, &status, &storage),
             config(bridge, &ornet_config, &utm_status) {
        msgs::firmware_configurator::ornet_config c;
        c.utm_ornet_addr = kGround;
        ornet_config.publish(c);
    }
    ornet::ParametersUpdateTopic parameters_update{"FUZZ_PARAMETERS_UPDATE", -1, 0, false};
    filesync::RequestTopic requests{"FUZZ_FILESYNC_REQUEST", -1, 0, false};
    filesync::StatusTopic status{"FUZZ_FILESYNC_STATUS", -1, 0, false};
    filesync::StorageStatusTopic storage{"FUZZ_FILESYNC_STORAGE_STATUS", -1, 0, false};
    OrnetConfigTopic ornet_config{"FUZZ_ORNET_CONFIG", -1, 0, false};
    UtmStatusTopic utm_status{"FUZZ_UTM_STATUS", -1, 0, false};
    ORNetBridge bridge;
    ornet::ParametersHandler parameters;
    ornet::SyncOrnetHandler sync;
    ornet::FirmwareConfigHandler config;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static int64_t now = 0;
    parameter_list()->reset();
    now = 1'000'000'000;
    fuzz::FuzzInput in(data, size);
    const auto node = std::make_unique<Node>();
    node->config.set_clock([] { return now; });
    Subscription<filesync::RequestTopic> relayed(&node->requests);
    while (!in.empty()) {
        switch (in.take<uint8_t>() % 4) {
            case 0:
            case 1:
                fuzz::deliver_ground_record(node->bridge, in, kIds, kGround, true);
                break;
            case 2:
                fuzz::deliver_ground_record(node->bridge, in, kIds, kGround, false);
                break;
            default:
                now += in.take<uint32_t>() % 10'000'000;
                node->bridge.update(now);
                break;
        }
        msgs::vorlan::filesync_request request;
        while (relayed.update(request)) {
        }
    }
    return 0;
}
