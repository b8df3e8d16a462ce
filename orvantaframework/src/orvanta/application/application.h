#pragma once

#include <string>

#include <cxxopts.hpp>

namespace orvanta {

// The one line of a rejected command line: the option library's reason and
// where the options are listed, so that a user can act on it. Shared by
// every program and the test peers that parse on their own.
inline std::string option_error_line(const std::string& program, const std::string& reason) {
    return reason + " (" + program + " --help lists the options)";
}

// Base of every program's application object: owns the command-line options,
// answers help and version, and hands the parse result to `start`.
class Application {
public:
    // With `keep_signals` false, SIGINT, SIGTERM and SIGABRT clear the running
    // flag instead of ending the process.
    Application(const std::string& name, const std::string& description, bool keep_signals);

    // Parses the command line; prints help or the version and exits 0, or
    // calls start. A rejected command line prints one line and exits 1.
    void start_with_args(int argc, char** argv);

    virtual void start(const cxxopts::ParseResult& result) = 0;

    void print_help() const;
    void print_version() const;

    // False before the first application exists and after a handled signal.
    static bool running();

    // Makes `signal` clear the running flag too, as SIGINT does with
    // `keep_signals` false: for a program that must tidy up before it ends.
    static void stop_on_signal(int signal);

    // Makes SIGINT, SIGTERM and SIGHUP (a closed terminal, a dropped remote
    // login) ask for an orderly stop instead of ending the process at once:
    // the handler only records the signal. The program's main loop looks at
    // stop_signal(), writes what it has acknowledged or recorded, and calls
    // end_by_signal().
    static void record_stop_signals();
    // The signal that asked for the stop, 0 while none did.
    static int stop_signal();
    // Ends the process by the default action of the recorded signal, so
    // that its parent sees what ended it (status 128 + the signal).
    [[noreturn]] static void end_by_signal();

    // Makes SIGPIPE and SIGXFSZ fail the write that caused them instead of
    // ending the process. Every application object does this; a program
    // without one calls it first thing.
    static void ignore_output_signals();

protected:
    cxxopts::Options _options;
};

}  // namespace orvanta
