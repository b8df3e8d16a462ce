// Reads the input as the package server's reply to the package-list request,
// as the update service does: the JSON, the list, the installer's character
// rules and, for a list they accept, the sources list it writes. Every
// source must stay one line of the file, with its options in plain sight.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "orvanta/fuzz/scratch_files.h"
#include "orvanta/fwpush_core/installer/firmware_installer.h"
#include "orvanta/fwpush_core/package_server/package_server.h"

namespace {

using namespace orvanta::fwpush_core;

[[noreturn]] void fail(const char* what) {
    fprintf(stderr, "package list: %s\n", what);
    abort();
}

// The installer is only asked to write the sources list here.
class NoServer : public APIInterface {
public:
    std::future<std::optional<PackagesInfo>> get_packages_info() override { return {}; }
    std::future<std::optional<bool>> set_update_status(bool, bool) override { return {}; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string body(reinterpret_cast<const char*>(data), size);
    const nlohmann::json reply = nlohmann::json::parse(body, nullptr, false);
    if (reply.is_discarded()) {
        return 0;
    }
    const std::optional<PackagesInfo> list = parse_packages_info(reply);
    if (!list || refuse_packages_info(*list)) {
        return 0;
    }
    // APT drops quotes and decodes %xx escapes before it reads options: an
    // accepted line holds no quote at all and no escape among its options.
    for (const APTInfo& apt : list->apts) {
        const size_t open = apt.url.find('[');
        const size_t close = apt.url.find(']');
        if (apt.url.find('"') != std::string::npos ||
            (open != std::string::npos && apt.url.find('%', open) < std::min(close, apt.url.size()))) {
            fail("an accepted source line hides its options");
        }
    }
    static FirmwareInstaller installer(std::make_unique<NoServer>(), orvanta::fuzz::scratch_directory());
    const std::string path = orvanta::fuzz::scratch_directory() + "/sources.list";
    if (!installer.save_sources_list_file(path, *list)) {
        fail("an accepted list was not written");
    }
    std::ifstream in(path);
    std::string line;
    size_t lines = 0;
    while (std::getline(in, line)) {
        if (lines >= list->apts.size() || line != list->apts[lines].url) {
            fail("a source is not one line of its own");
        }
        ++lines;
    }
    if (lines != list->apts.size()) {
        fail("sources are missing from the file");
    }
    return 0;
}
