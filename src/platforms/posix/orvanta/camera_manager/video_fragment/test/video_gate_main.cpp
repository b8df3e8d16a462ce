// video-gate: the test video receiver as a program. Prints its address first
// and a one-line JSON summary last; --help says what each holds.

#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <sstream>

#include <cxxopts.hpp>

#include "orvanta/containers/text.h"
#include "support/peer_help.h"
#include "video_gate.h"

namespace {

// Turns the command line into one video_gate::Options, then takes a Gate through bind, run and
// finish in that order. Option errors are thrown and caught in one place, so a bad value ends the
// program with a line on stderr and status 1 before a socket is bound. The address can be printed
// only after bind, because port 0 leaves the choice to the system. g_stop is the one piece of
// state shared with the signal handlers: they set it and run gets a pointer to it, so a stop by
// signal still leads to finish and the summary.
std::atomic<bool> g_stop{false};

// Stores a flag and nothing else, since a handler may interrupt any code and must not print, lock
// or allocate. The summary is left to main, after run has returned.
void on_signal(int) { g_stop.store(true); }

// "SEQ:FRAG,SEQ:FRAG"
std::set<std::pair<uint32_t, uint16_t>> parse_drop(const std::string& text) {
    // A set, so an item given twice counts once. Empty text, the default of --drop, gives an empty
    // set, but an empty item between two commas has no colon and throws.
    std::set<std::pair<uint32_t, uint16_t>> out;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) {
        const auto colon = item.find(':');
        // Each number read whole: a fragment of 70000 is refused, never cut.
        const auto sequence = orvanta::read_number<uint32_t>(item.substr(0, colon));
        // Without a colon, npos + 1 would wrap to 0 and substr would read the whole item as the
        // fragment too, so that case gets an empty Number. For "7:2" the colon is at 1, which
        // gives sequence 7 and fragment 2.
        const auto fragment =
            colon == std::string::npos ? orvanta::Number<uint16_t>{} : orvanta::read_number<uint16_t>(item.substr(colon + 1));
        if (colon == std::string::npos || !sequence || !fragment) {
            throw std::invalid_argument("--drop takes SEQ:FRAG items, a sequence of 32 and a fragment of 16 bits: " +
                                        item);
        }
        out.insert({sequence.value, fragment.value});
    }
    return out;
}

constexpr const char* kAbout = R"(The ground's video receiver for sensorbay's stream, on loopback UDP; it runs
until --frames complete frames came, --seconds passed, or SIGINT or SIGTERM.
It prints "video-gate listening on HOST:N" first, the address to give the
vehicle's camera_state as video_gate_ip and gate_port; then it opens every
datagram with --key (the camera_state's key), checks its fields, acknowledges
each fragment (or not, or late: --ack), asks for fragments again (--drop,
--request-missing), and puts the frames back together. A stream stopped and
started again, or a camera launched again, numbers its frames from 0 anew:
the gate counts each such session apart, so their frames are neither lost nor
duplicates. Last it decodes the whole frames with GStreamer, writes them to
--ivf when asked, and prints a one-line JSON summary: datagrams, refused,
inconsistent, first_inconsistency (which field disagreed first, and where),
fragments, duplicates, frames, frames_decoded, codec, width, height,
requests_sent, retransmissions, control_counter_rose (the control
blocks' sequence only rose, across sessions too), bytes_received,
max_datagram, mean_bitrate, frames_given_up and sessions.

Example:
  video-gate --key 00112233445566778899aabbccddeeff --seconds 10
      # prints "video-gate listening on 127.0.0.1:N"; the vehicle's
      # camera_state then names 127.0.0.1, port N and that key
)";

}  // namespace

int main(int argc, char** argv) {
    cxxopts::Options options("video-gate", "Test receiver of the encrypted video fragments");
    options.custom_help("--key HEX [--listen HOST:PORT] [--frames N] [--seconds S] [--ivf FILE] "
                        "[--ack all|none|MS] [--drop SEQ:FRAG,...] [--request-missing] [--malformed] "
                        "[--peer HOST:PORT]");
    orvanta::test::add_help_option(options);
    options.add_options()(
        "listen", "Address and port to listen on", cxxopts::value<std::string>()->default_value("127.0.0.1:0"))(
        "key", "Stream key, 32 hexadecimal digits", cxxopts::value<std::string>())(
        "frames", "Stop after this many complete frames", cxxopts::value<uint64_t>()->default_value("0"))(
        "seconds", "Stop after this many seconds", cxxopts::value<double>()->default_value("0"))(
        "ivf", "Write the frames to this IVF file", cxxopts::value<std::string>()->default_value(""))(
        "ack", "all, none or a delay in milliseconds", cxxopts::value<std::string>()->default_value("all"))(
        "drop", "First transmissions to drop and ask for again: SEQ:FRAG,...",
        cxxopts::value<std::string>()->default_value(""))(
        "request-missing", "Ask for every fragment not seen")(
        "malformed", "Put malformed records in front of every acknowledgement")(
        "peer", "Where requests go before any datagram came: HOST:PORT", cxxopts::value<std::string>()->default_value(""));
    // Declared outside the try block because the gate is built from it further down; fields that
    // no option sets keep the defaults of Options.
    video_gate::Options opt;
    try {
        const auto args = options.parse(argc, argv);
        // Asked before the check for --key, so that --help works alone and ends with status 0.
        if (orvanta::test::help_asked(options, args, kAbout)) {
            return 0;
        }
        if (args.count("key") == 0) {
            std::cerr << "video-gate: --key is required" << std::endl;
            return 1;
        }
        opt.listen = args["listen"].as<std::string>();
        opt.key = video_gate::parse_key(args["key"].as<std::string>());
        opt.frames = args["frames"].as<uint64_t>();
        opt.seconds = args["seconds"].as<double>();
        opt.ivf_path = args["ivf"].as<std::string>();
        const std::string ack = args["ack"].as<std::string>();
        // "all" matches neither branch and leaves the default of Options, which acknowledges each
        // fragment. Any other word is taken as a delay, and stod throws on one that doesn't start
        // with a number, which ends in the catch below.
        if (ack == "none") {
            opt.ack = video_gate::Options::Ack::none;
        } else if (ack != "all") {
            opt.ack = video_gate::Options::Ack::delayed;
            // Milliseconds to microseconds, with fractions kept down to one microsecond: "50"
            // gives 50000 and "0.5" gives 500.
            opt.ack_delay_us = static_cast<int64_t>(std::stod(ack) * 1000);
        }
        opt.drop = parse_drop(args["drop"].as<std::string>());
        opt.request_missing = args.count("request-missing") != 0;
        opt.malformed = args.count("malformed") != 0;
        opt.peer = args["peer"].as<std::string>();
    } catch (const std::exception& e) {
        std::cerr << orvanta::test::peer_error_line("video-gate", e) << std::endl;
        return 1;
    }

    video_gate::Gate gate(opt);
    if (!gate.bind()) {
        std::cerr << "video-gate: cannot listen on " << opt.listen << ": " << strerror(errno) << std::endl;
        return 1;
    }
    const std::string host = opt.listen.substr(0, opt.listen.rfind(':'));
    // endl flushes the line, which matters when stdout is a pipe: a parent process waits for the
    // port here while run holds this thread.
    std::cout << "video-gate listening on " << host << ":" << gate.port() << std::endl;
    signal(SIGINT, on_signal);
    signal(SIGTERM, on_signal);
    gate.run(&g_stop);
    std::cout << gate.finish().to_json() << std::endl;
    return 0;
}
