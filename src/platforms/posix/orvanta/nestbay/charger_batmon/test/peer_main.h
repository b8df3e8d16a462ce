#pragma once

// What the charger and battery-monitor peers' mains share: the options every
// peer takes, the link it opens and announces on its first line, and the
// main that turns an error into a message and exit status 1.

#include <cstdio>
#include <exception>
#include <memory>
#include <string>

#include <cxxopts.hpp>

#include "orvanta/nestbay/charger_batmon/test/device_peer.h"
#include "support/peer_help.h"

namespace orvanta::station_test {

// --to-port, --log, --edge-values and --help.
inline void add_peer_options(cxxopts::Options& options) {
    options.add_options()("to-port", "port of the host", cxxopts::value<uint16_t>())(
        "log", "file of received frames", cxxopts::value<std::string>()->default_value(""))(
        "edge-values", "a battery with fields at the ends of their types");
    test::add_help_option(options);
}

// A pseudo-terminal announced as "pty <path>" when `on_pty`, else UDP to
// --to-port announced as "port <n>"; null when it could not be opened.
inline std::unique_ptr<PeerLink> open_peer_link(const cxxopts::ParseResult& args, bool on_pty) {
    std::unique_ptr<PeerLink> link;
    if (on_pty) {
        auto pty = std::make_unique<PtyLink>();
        if (!pty->ok()) {
            return nullptr;
        }
        printf("pty %s\n", pty->path().c_str());
        link = std::move(pty);
    } else {
        auto udp = std::make_unique<UdpLink>(args["to-port"].as<uint16_t>());
        if (udp->port == 0) {
            return nullptr;
        }
        printf("port %u\n", unsigned{udp->port});
        link = std::move(udp);
    }
    fflush(stdout);
    return link;
}

// Runs `run`; an exception becomes "<name>: <what>" on standard error and
// exit status 1.
inline int peer_main(const char* name, int argc, char** argv, int (*run)(int, char**)) {
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        fprintf(stderr, "%s\n", test::peer_error_line(name, e).c_str());
        return 1;
    }
}

}  // namespace orvanta::station_test
