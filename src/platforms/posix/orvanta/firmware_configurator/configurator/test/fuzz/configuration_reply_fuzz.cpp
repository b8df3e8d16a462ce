// Reads the input as the configuration server's reply with the node's new
// configuration. A configuration the client accepts is what the node then
// keeps in its configuration file: it must save and load back unchanged.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "orvanta/firmware_configurator/configurator/configurator.h"
#include "orvanta/fuzz/scratch_files.h"
#include "orvanta/fwpush_core/http/http.h"
#include "orvanta/node_config/node_config_file.h"

namespace {

using namespace orvanta::firmware_configurator;

[[noreturn]] void fail(const char* what) {
    fprintf(stderr, "configuration reply: %s\n", what);
    abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    orvanta::http::RequestResponse response;
    response.code = 200;
    response.body.assign(reinterpret_cast<const char*>(data), size);
    const std::optional<ServerConfig> server = API::parse_server_config(response);
    if (!server) {
        return 0;
    }
    const ornet_config& config = server->config;
    if (memchr(config.utm_inet_host, '\0', sizeof(config.utm_inet_host)) == nullptr) {
        fail("an unterminated host name was taken");
    }
    const std::string path = orvanta::fuzz::scratch_directory() + "/ornet.txt";
    if (!save_ornet_config(path.c_str(), config)) {
        fail("an accepted configuration does not save");
    }
    ornet_config kept;
    if (!load_ornet_config(path.c_str(), kept) || kept.node_ornet_addr != config.node_ornet_addr ||
        kept.utm_ornet_addr != config.utm_ornet_addr || kept.utm_inet_port != config.utm_inet_port ||
        memcmp(kept.node_ornet_key, config.node_ornet_key, sizeof(kept.node_ornet_key)) != 0 ||
        memcmp(kept.utm_inet_host, config.utm_inet_host, sizeof(kept.utm_inet_host)) != 0) {
        fail("an accepted configuration does not load back from the node's file as it was");
    }
    return 0;
}
