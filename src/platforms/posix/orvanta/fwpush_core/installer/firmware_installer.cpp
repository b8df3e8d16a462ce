#include "orvanta/fwpush_core/installer/firmware_installer.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cassert>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "orvanta/console/console.h"
#include "orvanta/fwpush_core/http/http.h"

extern char** environ;

namespace orvanta::fwpush_core {

namespace {

constexpr const char* kName = "FirmwareInstaller";
constexpr const char* kProcessName = "ProcessExecutor";
constexpr const char* kShell = "/bin/bash";

bool is_lower_or_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool is_alnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

// Debian package names.
bool valid_name(const std::string& name) {
    if (name.empty() || !is_lower_or_digit(name[0])) {
        return false;
    }
    for (char c : name) {
        if (!is_lower_or_digit(c) && c != '+' && c != '-' && c != '.') {
            return false;
        }
    }
    return true;
}

// Debian versions (epoch, upstream, revision).
bool valid_version(const std::string& version) {
    if (version.empty() || version[0] < '0' || version[0] > '9') {
        return false;
    }
    for (char c : version) {
        if (!is_alnum(c) && c != '.' && c != '+' && c != '~' && c != '-' && c != ':') {
            return false;
        }
    }
    return true;
}

bool valid_hash(const std::string& hash) {
    if (hash.empty() || hash.size() > 128 || hash[0] == '-') {
        return false;
    }
    for (char c : hash) {
        if (!is_alnum(c) && c != '.' && c != '_' && c != '-' && c != '+' && c != '=' && c != ':') {
            return false;
        }
    }
    return true;
}

// A source line stays one line, and never switches APT's signature checks off.
bool valid_source(const std::string& url) {
    for (char c : url) {
        if (std::iscntrl(static_cast<unsigned char>(c)) != 0) {
            return false;
        }
    }
    std::string lower(url);
    for (char& c : lower) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    for (const char* option : {"trusted=", "allow-insecure=", "allow-weak=", "allow-downgrade-to-insecure="}) {
        if (lower.find(option) != std::string::npos) {
            return false;
        }
    }
    return true;
}

}  // namespace

const char* refuse_packages_info(const PackagesInfo& list) {
    if (!valid_hash(list.hash)) {
        return "the list's hash";
    }
    for (const PackageInfo& package : list.packages) {
        if (!valid_name(package.name)) {
            return "a package name";
        }
        if (!valid_version(package.version)) {
            return "a package version";
        }
    }
    for (const APTInfo& apt : list.apts) {
        if (!valid_source(apt.url)) {
            return "a source line";
        }
    }
    return nullptr;
}

std::optional<std::string> load_packages_hash(std::string_view path) {
    std::ifstream in{std::string(path)};
    if (!in) {
        return std::nullopt;
    }
    std::string word;
    in >> word;
    if (word.empty()) {
        return std::nullopt;
    }
    return word;
}

ProcessExecutor::ProcessExecutor(std::string program, std::vector<std::string> arguments, std::string directory)
    : _program(std::move(program)), _arguments(std::move(arguments)), _directory(std::move(directory)) {}

bool ProcessExecutor::start() {
    std::vector<char*> argv;
    for (std::string& a : _arguments) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);

    // posix_spawn, not fork: the child runs nothing of this process (no
    // console lock another thread may hold), starts with default signal
    // handling and an empty mask, and keeps no descriptor but the standard
    // three (sockets of the bus and of HTTP requests stay here).
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    if (!_directory.empty()) {
        posix_spawn_file_actions_addchdir_np(&actions, _directory.c_str());
    }
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    sigset_t all;
    sigset_t none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    debug_named(kProcessName, "Forking new process");
    if (!_directory.empty()) {
        debug_named(kProcessName, "Changing directory %s", _directory.c_str());
    }
    std::string command;
    for (size_t i = 1; i < _arguments.size(); ++i) {
        command += (i == 1 ? "" : " ") + _arguments[i];
    }
    debug_named(kProcessName, "Launching command: %s %s", _program.c_str(), command.c_str());
    pid_t pid = -1;
    const int result = posix_spawn(&pid, _program.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (result != 0) {
        debug_named(kProcessName, "Failed to fork() new process");
        return false;
    }
    _pid = pid;
    _state = RUNNING;
    debug_named(kProcessName, "Launched new process with PID: %ld", static_cast<long>(pid));
    return true;
}

ProcessExecutor::State ProcessExecutor::poll() {
    if (_state != RUNNING) {
        return _state;
    }
    const pid_t done = waitpid(_pid, &_wait_status, WNOHANG);
    if (done == 0 || (done < 0 && errno == EINTR)) {
        return _state;
    }
    _pid = -1;
    const bool exited = done > 0 && WIFEXITED(_wait_status);
    const int code = exited ? WEXITSTATUS(_wait_status) : 0;
    if (!exited || code != 0) {
        debug_named(kProcessName, "Child process failed with code %u!", static_cast<unsigned>(code));
        _state = FAILED;
    } else {
        debug_named(kProcessName, "Child finished!");
        _state = SUCCEEDED;
    }
    return _state;
}

FirmwareInstaller::FirmwareInstaller(std::unique_ptr<APIInterface>&& api, std::string_view apt_directory)
    : _api(std::move(api)),
      _apt_directory(apt_directory),
      _script_path(_apt_directory + "/apt-install.sh"),
      _cache_path(_apt_directory + "/pkg-cache.txt"),
      _installed_hash(load_packages_hash(_cache_path).value_or("")) {
    assert(_api != nullptr);
}

FirmwareInstaller::~FirmwareInstaller() {
    if (_request.valid()) {
        _request.wait();
    }
}

bool FirmwareInstaller::check_pkg_info_ready() { return http::is_ready(_request); }

int FirmwareInstaller::update(int64_t now_us) {
    const bool period_passed = _last_request == 0 || now_us - _last_request > REQUEST_PERIOD_US;
    if (period_passed) {
        _last_request = now_us;
    }
    switch (_state) {
        case REQUEST:
            if (!period_passed) {
                return _state;
            }
            _request = _api->get_packages_info();
            _state = WAIT_LIST;
            return _state;
        case WAIT_LIST: {
            if (!check_pkg_info_ready()) {
                return _state;
            }
            std::optional<PackagesInfo> list = _request.get();
            if (!list) {
                debug_named(kName, "ERROR: failed to get packages info");
                _state = REQUEST;
                return _state;
            }
            _packages = std::move(*list);
            if (_packages.hash != _installed_hash) {
                debug_named(kName, "Installing packages list with hash: %s over %s", _packages.hash.c_str(),
                            _installed_hash.c_str());
                _state = START;
            } else {
                _state = FINISHED;
            }
            return _state;
        }
        case START:
            if (start_apt_install(_packages)) {
                _state = RUNNING;
            } else {
                debug_named(kName, "ERROR: Failed to start installation process");
                _error = true;
                _state = FINISHED;
            }
            return _state;
        case RUNNING: {
            if (_process == nullptr) {
                _state = START;
                return _state;
            }
            const ProcessExecutor::State ended = _process->poll();
            if (ended == ProcessExecutor::RUNNING) {
                return _state;
            }
            _process.reset();
            if (ended == ProcessExecutor::SUCCEEDED) {
                debug_named(kName, "Successfully installed packages");
                _tries = 0;
                _installed_hash = _packages.hash;
                _state = FINISHED;
                return _state;
            }
            ++_tries;
            if (_tries <= MAX_RETRIES) {
                debug_named(kName, "ERROR: failed to install packages. Retrying");
                _state = START;
            } else {
                debug_named(kName, "ERROR: failed to install packages.");
                _error = true;
                _state = FINISHED;
            }
            return _state;
        }
        default:
            return _state;
    }
}

bool FirmwareInstaller::save_sources_list_file(std::string_view path, const PackagesInfo& list) {
    const std::string target(path);
    const std::string temporary = target + ".tmp";
    FILE* file = fopen(temporary.c_str(), "w");
    if (file == nullptr) {
        return false;
    }
    bool ok = true;
    for (const APTInfo& apt : list.apts) {
        ok = ok && fputs(apt.url.c_str(), file) >= 0 && fputc('\n', file) != EOF;
    }
    ok = fflush(file) == 0 && ok;
    ok = fsync(fileno(file)) == 0 && ok;
    ok = fclose(file) == 0 && ok;
    if (!ok || rename(temporary.c_str(), target.c_str()) != 0) {
        unlink(temporary.c_str());
        return false;
    }
    return true;
}

bool FirmwareInstaller::start_apt_install(const PackagesInfo& list) {
    // Nothing the server sent reaches the sources list or the script's
    // arguments unless it passes the character rules.
    if (const char* refused = refuse_packages_info(list)) {
        debug_named(kName, "ERROR: refused the package list: %s has characters that are not allowed", refused);
        return false;
    }
    if (!save_sources_list_file(_apt_directory + "/sources.list", list)) {
        return false;
    }
    std::vector<std::string> arguments{"", _script_path, list.hash};
    for (const PackageInfo& package : list.packages) {
        arguments.push_back(package.name + "=" + package.version);
    }
    std::string command = std::string(kShell);
    for (size_t i = 1; i < arguments.size(); ++i) {
        command += " " + arguments[i];
    }
    debug_named(kName, "Executing install command: %s", command.c_str());
    _process = std::make_unique<ProcessExecutor>(kShell, std::move(arguments), _apt_directory);
    if (!_process->start()) {
        _process.reset();
        return false;
    }
    return true;
}

}  // namespace orvanta::fwpush_core
