// ornet-peer: the ground peer as a program for scripts and the demonstration;
// kAbout says how it is run.

#include <signal.h>
// This C library's header declares the pidfd calls without C linkage.
extern "C" {
#include <sys/pidfd.h>
}
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <cxxopts.hpp>

#include "orvanta/ornet/test/ground_peer/ground_peer.h"
#include "orvanta/ornet/test/ground_peer/mission_make.h"
#include "orvanta/ornet/test/ground_peer/node_file.h"
#include "orvanta/ornet/test/ground_peer/script.h"

namespace {

using namespace orvanta::ground_peer;

// Kept apart from 1, which stands for a failed step, a file that could not be written or a program
// that did not start, so a caller can tell a wrong command line from a failed test.
constexpr int kUsage = 2;

// Printed by --help straight after the option list, hence the "Also:" at its start, and followed
// by the mission item and script help, hence the blank line at its end. It goes through "%s" and
// so may hold any character.
constexpr const char* kAbout = R"(Also:
  ornet-peer mission-make --ref LAT,LON,ALT --out FILE ITEM...
  ornet-peer node-file FILE [--node ADDR] [--self ADDR] [--host HOST] [--port PORT]

The ground peer plays, on a UDP socket of 127.0.0.1, the ORNet ground server
of a program (vorlan-sim, nestbay-sim) and the on-board nodes behind its gate
(sensorbay, node 50). Its first line of output is "ornet-peer: port N", the
peer's UDP port: point the program's gate interface at it. After "--" it
starts PROGRAM itself, "{port}" in its arguments replaced by N, its output
in FILE.program.log (program.log without --out), and stops it with SIGTERM
when the script has ended; without a program it waits for the first
datagram. Every step prints "ornet-peer: line L: STEP: ok" or "FAILED: WHY",
the last line is a JSON summary, and --out gets every datagram as one JSON
line. Exit status: 0 when every step passed, 1 when one failed, 2 for a
script or command line that does not parse (nothing has been sent then).
With a key (--key, or --ornet-txt of the node's ornet.txt) it seals and
opens packets as the configured node does; --route sends a node's frames
on to a program at HOST:PORT (sensorbay as node 50 behind vorlan-sim).

mission-make writes a mission file and prints its hash; node-file writes an
ornet.txt with a fresh random key for a node (--node, the node's ORNet
address; --self, the ground's; --host and --port, the ground's internet
address, 127.0.0.1:7100 by default) that --ornet-txt then reads.

)";

// The started program's pidfd: a signal through it reaches that program or,
// once the peer has reaped it, nobody, whatever process has taken its pid
// since.
volatile sig_atomic_t g_child = -1;

// The program under test does not outlive the peer that started it.
void stop_child_and_exit(int sig) {
    // -1 means there is nothing to stop: no program was started, or it has been stopped already.
    // Only calls that may be made from a signal handler belong here, so no printing and no JSON
    // log.
    if (g_child >= 0) {
        pidfd_send_signal(g_child, SIGTERM, nullptr, 0);
    }
    // With the default action back in place, the raised signal ends the peer itself, so whoever
    // started it sees a death by that signal and not an ordinary exit status. Returning without
    // this would let the script run on after a SIGINT.
    signal(sig, SIG_DFL);
    raise(sig);
}

// Returns the exit status as well as printing, so that a caller can leave with "return
// usage(...)". The text goes to stderr because stdout carries the port line, the step results or
// the hash that scripts read.
int usage(const std::string& why) {
    fprintf(stderr, "ornet-peer: %s\n", why.c_str());
    return kUsage;
}

// An option that was not given counts as success and leaves `out` as it was. That keeps the
// default, or the address already taken from the --ornet-txt file; only a value that does not
// parse is an error.
bool address_option(const cxxopts::ParseResult& result, const char* name, uint32_t& out, std::string& error) {
    if (result.count(name) == 0) {
        return true;
    }
    const auto value = parse_address(result[name].as<std::string>());
    if (!value) {
        error = std::string("--") + name + ": a decimal address or 0x and hexadecimal digits";
        return false;
    }
    out = *value;
    return true;
}

// A --route as text, checked but not yet in use: the routes are parsed before the peer exists and
// handed to it once its socket is open.
struct RouteText {
    uint8_t node = 0;
    std::string host;
    uint16_t port = 0;
};

// "NODE=HOST:PORT".
bool parse_route(const std::string& text, RouteText& route) {
    const size_t eq = text.find('=');
    const size_t colon = text.rfind(':');
    if (eq == std::string::npos || colon == std::string::npos || colon < eq) {
        return false;
    }
    const auto node = parse_address(text.substr(0, eq));
    const auto port = parse_address(text.substr(colon + 1));
    // The ranges are checked on the wide values, before the casts below: node 256 would otherwise
    // become 0 as a uint8_t, and port 65536 would become 0 as a uint16_t.
    if (!node.has_value() || !port.has_value() || node.value() > 255 || port.value() == 0 || port.value() > 65535) {
        return false;
    }
    route.node = static_cast<uint8_t>(node.value());
    route.host = text.substr(eq + 1, colon - eq - 1);
    route.port = static_cast<uint16_t>(port.value());
    return true;
}

// Takes the arguments after the subcommand, with argv[0] being "mission-make". The reference and
// the items are parsed and the whole file is built in memory before the output is opened, so a
// wrong item leaves an existing file untouched.
int mission_make_main(int argc, char** argv) {
    // Items hold commas, so they are read here rather than as option lists.
    std::string ref;
    std::string path;
    std::vector<std::string> texts;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // A --ref or --out that is the last argument has no value to take; it falls through to the
        // next branch and is reported as no option. Given twice, the later value counts.
        if ((arg == "--ref" || arg == "--out") && i + 1 < argc) {
            (arg == "--ref" ? ref : path) = argv[++i];
        } else if (arg.rfind("--", 0) == 0) {
            return usage("mission-make: no option " + arg);
        } else {
            texts.push_back(arg);
        }
    }
    if (ref.empty() || path.empty() || texts.empty()) {
        return usage("mission-make --ref LAT,LON,ALT --out FILE ITEM...");
    }
    std::string error;
    const auto reference = parse_reference(ref, error);
    if (!reference) {
        return usage(error);
    }
    std::vector<MissionItem> items;
    for (const std::string& text : texts) {
        const auto item = parse_mission_item(text, error);
        if (!item) {
            return usage(error);
        }
        items.push_back(*item);
    }
    const auto file = mission_file(*reference, items, error);
    if (!file) {
        return usage(error);
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(file->data()), static_cast<std::streamsize>(file->size()));
    // Closing flushes what the stream still buffers, so the test below also catches a write that
    // fails only at the end, as on a full disk.
    out.close();
    if (!out) {
        fprintf(stderr, "ornet-peer: cannot write %s\n", path.c_str());
        return 1;
    }
    // The hash is the one thing this subcommand prints to stdout, so a shell script can capture it
    // as it is.
    printf("%s\n", hash_text(fnv1a_64(*file)).c_str());
    return 0;
}

// Fills a NodeFile from the options and writes it; --node and --self keep the struct's defaults
// when they are not given. Bad options return 2 through usage(), a file that cannot be written
// returns 1.
int node_file_main(int argc, char** argv) {
    cxxopts::Options options("ornet-peer node-file", "Writes an ornet.txt with a fresh random key");
    options.add_options()("file", "file", cxxopts::value<std::string>())(
        "node", "the node's ORNet address", cxxopts::value<std::string>())(
        "self", "the ground's ORNet address", cxxopts::value<std::string>())(
        "host", "the ground's internet host", cxxopts::value<std::string>()->default_value("127.0.0.1"))(
        "port", "the ground's internet port", cxxopts::value<uint16_t>()->default_value("7100"));
    // FILE is given without a name; this maps the first bare argument to the "file" option, which
    // is then asked for like the others.
    options.parse_positional({"file"});
    try {
        const auto result = options.parse(argc, argv);
        if (result.count("file") == 0) {
            return usage("node-file FILE [--node ADDR] [--self ADDR] [--host HOST] [--port PORT]");
        }
        NodeFile file;
        file.key = random_key();
        file.host = result["host"].as<std::string>();
        file.port = result["port"].as<uint16_t>();
        std::string error;
        if (!address_option(result, "node", file.node, error) || !address_option(result, "self", file.utm, error)) {
            return usage(error);
        }
        if (!write_node_file(result["file"].as<std::string>(), file, error)) {
            fprintf(stderr, "ornet-peer: %s\n", error.c_str());
            return 1;
        }
        return 0;
    } catch (const cxxopts::exceptions::exception& e) {
        // cxxopts throws for an unknown option, a missing value or a --port that is no 16-bit
        // number; all of these are errors of the command line.
        return usage(e.what());
    }
}

// Runs one script from start to exit status. The order matters: script, settings and routes are
// read first, then the socket is opened, the signal handlers are set, the port is printed and the
// program is started, and the steps run last.
int peer_main(int argc, char** argv) {
    // Everything after "--" is the program under test.
    std::vector<std::string> program;
    // Where the peer's own arguments end. In "ornet-peer --script a -- sim --help" it becomes 3,
    // so cxxopts sees the first three words and the --help stays with the program. The loop stops
    // at the first "--"; a later one is an argument of the program.
    int own = argc;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--") == 0) {
            own = i;
            program.assign(argv + i + 1, argv + argc);
            break;
        }
    }
    cxxopts::Options options("ornet-peer", "The ground peer on loopback");
    options.custom_help("[--key HEX | --ornet-txt FILE] [--self ADDR] [--node ADDR] [--out FILE]\n"
                        "             [--route NODE=HOST:PORT]... --script FILE [-- PROGRAM ARGS...]");
    options.add_options()("key", "AES-128 key, 32 hexadecimal digits", cxxopts::value<std::string>())(
        "ornet-txt", "take key, --self and --node from a node configuration file", cxxopts::value<std::string>())(
        "self", "the peer's ORNet address", cxxopts::value<std::string>())(
        "node", "the program's ORNet address", cxxopts::value<std::string>())(
        "out", "JSON lines of every datagram", cxxopts::value<std::string>())(
        "route", "NODE=HOST:PORT: frames for NODE go there", cxxopts::value<std::vector<std::string>>())(
        "script", "the steps", cxxopts::value<std::string>())("h,help", "this help");
    try {
        const auto result = options.parse(own, argv);
        if (result.count("help") != 0) {
            printf("%s%s%s\n%s", options.help().c_str(), kAbout, MISSION_ITEM_HELP, SCRIPT_LANGUAGE_HELP);
            return 0;
        }
        if (result.count("script") == 0) {
            return usage("--script FILE is needed");
        }
        const std::string script_path = result["script"].as<std::string>();
        std::ifstream script_file(script_path);
        if (!script_file) {
            return usage("cannot read " + script_path);
        }
        std::stringstream text;
        text << script_file.rdbuf();
        std::string error;
        // Parsed before the socket is opened, which is what lets exit status 2 promise that
        // nothing was sent.
        const auto steps = parse_script(text.str(), error);
        if (!steps) {
            return usage(script_path + ": " + error);
        }

        Settings settings;
        if (result.count("ornet-txt") != 0) {
            const auto file = read_node_file(result["ornet-txt"].as<std::string>(), error);
            if (!file) {
                return usage(error);
            }
            settings.key = file->key;
            settings.self = file->utm;
            settings.node = file->node;
        }
        // Read after the node file, so --key, --self and --node given beside --ornet-txt replace
        // what the file says.
        if (result.count("key") != 0) {
            settings.key = parse_key(result["key"].as<std::string>());
            if (!settings.key) {
                return usage("--key: 32 hexadecimal digits");
            }
        }
        if (!address_option(result, "self", settings.self, error) ||
            !address_option(result, "node", settings.node, error)) {
            return usage(error);
        }
        settings.out = result.count("out") != 0 ? result["out"].as<std::string>() : "";

        std::vector<RouteText> routes;
        if (result.count("route") != 0) {
            for (const std::string& route_text : result["route"].as<std::vector<std::string>>()) {
                RouteText route;
                if (!parse_route(route_text, route)) {
                    return usage("--route NODE=HOST:PORT, not " + route_text);
                }
                routes.push_back(route);
            }
        }

        GroundPeer peer(settings);
        // The constructor cannot return an error, so the peer is asked here; both the socket and
        // the --out file may have failed.
        if (!peer.ok()) {
            return usage("cannot open the socket or " + settings.out);
        }
        for (const RouteText& route : routes) {
            if (!peer.route(route.node, route.host, route.port, error)) {
                return usage(error);
            }
        }
        // Set before the port is announced, since whoever reads that line may stop the peer at any
        // moment from then on. Until a program runs, g_child is -1 and the handler just ends the
        // peer.
        signal(SIGINT, stop_child_and_exit);
        signal(SIGTERM, stop_child_and_exit);
        // First, so that whoever started the peer can point other programs
        // (a routed node) at it.
        printf("ornet-peer: port %u\n", peer.port());
        // stdout is fully buffered when it is a pipe, so without the flush a script waiting for
        // the port would not see it until much later.
        fflush(stdout);
        if (!program.empty()) {
            // "--out run.jsonl" gives run.jsonl.program.log; an --out of "-" names no file to
            // build on and gives program.log.
            const std::string log = settings.out.empty() || settings.out == "-" ? "program.log"
                                                                                : settings.out + ".program.log";
            // A stop that came between the start and the pidfd's note would
            // leave the program running: it waits until then.
            sigset_t stops;
            sigset_t before;
            sigemptyset(&stops);
            sigaddset(&stops, SIGINT);
            sigaddset(&stops, SIGTERM);
            sigprocmask(SIG_BLOCK, &stops, &before);
            const bool started = peer.start_program(program, log);
            g_child = peer.program_pidfd();
            // A SIGINT or SIGTERM that came in the meantime is delivered here, when g_child
            // already holds the pidfd.
            sigprocmask(SIG_SETMASK, &before, nullptr);
            if (!started) {
                fprintf(stderr, "ornet-peer: cannot start %s\n", program[0].c_str());
                return 1;
            }
        }
        // A program started by others is learned from its first datagram by
        // the steps themselves, each within its own bound.

        ScriptRunner runner(peer);
        const bool passed = runner.run_all(*steps, stdout);
        // Stopped before the summary is made, so that its exit status can go in.
        const int status = program.empty() ? 0 : peer.stop_program();
        // From here on the handler has no program to signal.
        g_child = -1;
        Json summary = peer.summary();
        summary["passed"] = passed;
        if (!program.empty()) {
            summary["program_status"] = status;
        }
        peer.log({{"summary", summary}});
        printf("ornet-peer: %s\n", Json{{"summary", summary}}.dump().c_str());
        // The steps alone decide the exit status; how the program ended is reported in the summary
        // as program_status and changes nothing here.
        return passed ? 0 : 1;
    } catch (const cxxopts::exceptions::exception& e) {
        return usage(e.what());
    }
}

}  // namespace

// A subcommand has to be the first argument. It is called with argv moved on by one, so that its
// name takes the place of the program name and its own arguments start at 1, as in peer_main.
int main(int argc, char** argv) {
    if (argc > 1 && strcmp(argv[1], "mission-make") == 0) {
        return mission_make_main(argc - 1, argv + 1);
    }
    if (argc > 1 && strcmp(argv[1], "node-file") == 0) {
        return node_file_main(argc - 1, argv + 1);
    }
    return peer_main(argc, argv);
}
