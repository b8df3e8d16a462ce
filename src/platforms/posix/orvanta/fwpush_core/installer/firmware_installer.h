#pragma once

// The APT installer: brings the node's packages to the list the package
// server prescribes by running the APT directory's installer script. Polled
// from the service's main loop; nothing here blocks.

#include <sys/types.h>

#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvanta/fwpush_core/package_server/package_server.h"

namespace orvanta::fwpush_core {

// The installer script as a child process, started with an argument vector
// (no shell reads it) and reaped without waiting.
class ProcessExecutor {
public:
    enum State { MADE = 0, RUNNING = 1, SUCCEEDED = 2, FAILED = 3 };

    // `program` is run with `arguments` as its argv (element 0 included), the
    // service's environment, in `directory` when that is not empty.
    ProcessExecutor(std::string program, std::vector<std::string> arguments, std::string directory);
    ProcessExecutor(const ProcessExecutor&) = delete;
    ProcessExecutor& operator=(const ProcessExecutor&) = delete;

    bool start();
    // Looks for the child's end: the state afterwards.
    State poll();
    State state() const { return _state; }
    pid_t pid() const { return _pid; }

private:
    std::string _program;
    std::vector<std::string> _arguments;
    std::string _directory;
    pid_t _pid = -1;
    int _wait_status = 0;
    State _state = MADE;
};

// What a package list may hold before any of it is written or run: names,
// versions and the hash of fixed character sets, and deb or deb-src source
// lines whose bracket options, read as APT reads them (quotes dropped, %xx
// decoded, names in any case), are only arch, lang, target and a signed-by
// keyring of /usr/share/keyrings or /etc/apt/keyrings, written without quotes
// or escapes. The reason of a refusal, or none. The reason never quotes a
// source line (it may hold credentials).
std::optional<std::string> refuse_packages_info(const PackagesInfo& list);

// The first white-space-separated word of the file; none when the file cannot
// be opened or holds no word.
std::optional<std::string> load_packages_hash(std::string_view path);

class FirmwareInstaller {
public:
    enum State { REQUEST = 0, WAIT_LIST = 1, START = 2, RUNNING = 3, FINISHED = 4 };

    static constexpr int64_t REQUEST_PERIOD_US = 1000000;
    static constexpr int MAX_RETRIES = 3;

    FirmwareInstaller(std::unique_ptr<APIInterface>&& api, std::string_view apt_directory);
    // Waits for a pending request (its thread uses the client); a running
    // child is left alone.
    ~FirmwareInstaller();
    FirmwareInstaller(const FirmwareInstaller&) = delete;
    FirmwareInstaller& operator=(const FirmwareInstaller&) = delete;

    // One step; the new state (4: finished, then see error()).
    int update(int64_t now_us);
    bool error() const { return _error; }
    bool check_pkg_info_ready();
    bool start_apt_install(const PackagesInfo& list);
    // Writes every source's url and a line feed, through a temporary file
    // beside the file the path's links lead to and a rename; false, with a
    // line naming the path and the system's reason, when any step fails.
    bool save_sources_list_file(std::string_view path, const PackagesInfo& list);

private:
    int _state = REQUEST;
    int64_t _last_request = 0;
    std::future<std::optional<PackagesInfo>> _request;
    PackagesInfo _packages;
    bool _error = false;
    std::unique_ptr<APIInterface> _api;
    std::string _apt_directory;
    std::string _script_path;
    std::string _cache_path;
    std::string _installed_hash;
    std::unique_ptr<ProcessExecutor> _process;
    int _tries = 0;
    // The list is asked for again every second while the server's answers
    // are refused (the client says why): said at most once a minute.
    LogLimiter _no_list_log{60000000};
};

}  // namespace orvanta::fwpush_core
