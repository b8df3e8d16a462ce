#pragma once

// The --help of a test peer: its options, then what it prints and does. A
// peer's first line of output ("port N", "pty PATH") is what whoever starts
// it waits for, so the help says it as the options cannot.

#include <cstdio>
#include <exception>
#include <string>

#include <cxxopts.hpp>

#include "orvanta/application/application.h"

namespace orvanta::test {

inline void add_help_option(cxxopts::Options& options) { options.add_options()("h,help", "print this help"); }

// Prints the options' help and `about` when -h or --help was given; true then,
// and the peer ends with status 0.
inline bool help_asked(const cxxopts::Options& options, const cxxopts::ParseResult& args, const char* about) {
    if (args.count("help") == 0) {
        return false;
    }
    printf("%s\n%s", options.help().c_str(), about);
    fflush(stdout);
    return true;
}

// The line a peer prints on its way out for an exception: "NAME: REASON",
// and for a rejected command line also where its options are listed.
inline std::string peer_error_line(const char* name, const std::exception& e) {
    const bool command_line = dynamic_cast<const cxxopts::exceptions::exception*>(&e) != nullptr;
    return std::string(name) + ": " + (command_line ? option_error_line(name, e.what()) : std::string(e.what()));
}

}  // namespace orvanta::test
