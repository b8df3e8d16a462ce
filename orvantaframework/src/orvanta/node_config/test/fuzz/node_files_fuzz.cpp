// Reads the input both as the node configuration file and as the serial
// number file. The start-up check passes only a file that loads; a
// configuration that loads must save and load again to the same values; a serial number that loads must be a terminated text of at
// most 31 characters.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "orvanta/fuzz/scratch_files.h"
#include "orvanta/node_config/node_config_file.h"

namespace {

using namespace orvanta::firmware_configurator;

[[noreturn]] void fail(const char* what) {
    fprintf(stderr, "node files: %s\n", what);
    abort();
}

bool same(const ornet_config& a, const ornet_config& b) {
    return a.node_ornet_addr == b.node_ornet_addr && a.utm_ornet_addr == b.utm_ornet_addr &&
           a.utm_inet_port == b.utm_inet_port && memcmp(a.node_ornet_key, b.node_ornet_key, KEY_SIZE) == 0 &&
           memcmp(a.utm_inet_host, b.utm_inet_host, HOST_SIZE) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string config_path = orvanta::fuzz::write_scratch_file("ornet.txt", {data, size});
    ornet_config config;
    const bool loads = load_ornet_config(config_path.c_str(), config);
    // The start-up check never passes a file that does not load. It prints
    // one line for a damaged file; the fuzzer's output takes it.
    if (check_ornet_config_file(config_path.c_str()) && !loads) {
        fail("the start-up check passed a file that does not load");
    }
    if (loads) {
        if (memchr(config.utm_inet_host, '\0', HOST_SIZE) == nullptr) {
            fail("an unterminated host name was taken");
        }
        const std::string saved_path = orvanta::fuzz::scratch_directory() + "/ornet_saved.txt";
        if (!save_ornet_config(saved_path.c_str(), config)) {
            fail("a loaded configuration does not save");
        }
        ornet_config again;
        if (!load_ornet_config(saved_path.c_str(), again) || !same(config, again)) {
            fail("a saved configuration does not load to the same values");
        }
    }

    const std::string serial_path = orvanta::fuzz::write_scratch_file("serial.txt", {data, size});
    char serial[SERIAL_SIZE];
    memset(serial, 0x5A, sizeof(serial));
    if (load_serial(serial_path, serial) && strnlen(serial, SERIAL_SIZE) >= SERIAL_SIZE) {
        fail("a serial number without its terminator");
    }
    return 0;
}
