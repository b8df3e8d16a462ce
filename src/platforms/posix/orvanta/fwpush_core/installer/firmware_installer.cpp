/*
 * Brings the installed packages to the list a server hands out, by running a shell script from the
 * APT directory as a child process. The caller drives it by calling update() again and again; each
 * call takes at most one step, from the request through the wait for its reply to the start and
 * the watching of the script. A list whose hash equals the installed one ends the cycle without a
 * run. Before a run the list must pass the character rules, then its source lines go to
 * sources.list, and then the script gets the hash and the packages as arguments.
 */
#include "orvanta/fwpush_core/installer/firmware_installer.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string_view>
#include <vector>

#include "orvanta/console/console.h"
#include "orvanta/file/file.h"
#include "orvanta/fwpush_core/http/http.h"

// Handed to posix_spawn below, so the child runs with the environment of this process.
extern char** environ;

namespace orvanta::fwpush_core {

namespace {

constexpr const char* kName = "FirmwareInstaller";
constexpr const char* kProcessName = "ProcessExecutor";
constexpr const char* kShell = "/bin/bash";

bool is_lower_or_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
// The cast is needed because the <cctype> functions are undefined for negative values other than
// EOF, and a signed char is negative for bytes from 0x80 up.
bool is_alnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

// Debian package names.
bool valid_name(const std::string& name) {
    if (name.empty() || !is_lower_or_digit(name[0])) {
        return false;
    }
    // '=' is not in the set, so in the name=version argument built by start_apt_install the first
    // '=' is the one between the two.
    for (char c : name) {
        if (!is_lower_or_digit(c) && c != '+' && c != '-' && c != '.') {
            return false;
        }
    }
    return true;
}

// Debian versions (epoch, upstream, revision).
bool valid_version(const std::string& version) {
    // The first character must be a digit: "1:2.3~rc1-4" passes, "v2.3" does not.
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
    // The hash becomes the script's first argument, where a leading '-' could read as an option.
    // The length limit is inclusive: 128 characters pass, 129 do not.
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

bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

std::string lower(std::string text) {
    for (char& c : text) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

// A word of a source line as APT takes it: quotes dropped and %xx escapes
// decoded. trus""ted and trusted%3dyes both read as trusted=yes there.
std::string as_apt_reads(std::string_view word) {
    // One pass from left to right: a decoded character is appended without being looked at again,
    // so a quote written as %22 stays in the result while a literal quote is dropped.
    std::string out;
    for (size_t i = 0; i < word.size(); ++i) {
        if (word[i] == '"') {
            continue;
        }
        // Both digits must lie inside the word, otherwise the '%' is copied as it stands. In
        // trusted%3dyes the digits "3d" give 61, which is '='; the skip of 2 and the loop's own
        // step then pass the three characters.
        if (word[i] == '%' && i + 2 < word.size() && is_hex(word[i + 1]) && is_hex(word[i + 2])) {
            const char digits[3] = {word[i + 1], word[i + 2], '\0'};
            out.push_back(static_cast<char>(std::strtol(digits, nullptr, 16)));
            i += 2;
            continue;
        }
        out.push_back(word[i]);
    }
    return out;
}

// The words between blanks (APT's separators; a tab never passes the
// control-character rule).
std::vector<std::string_view> blank_separated(std::string_view text) {
    std::vector<std::string_view> words;
    size_t at = 0;
    while (at < text.size()) {
        const size_t begin = text.find_first_not_of(' ', at);
        if (begin == std::string_view::npos) {
            break;
        }
        // For the last word find() returns npos, which min() turns into the end of the text. The
        // views point into the caller's text and are good only as long as it lives.
        const size_t end = std::min(text.find(' ', begin), text.size());
        words.push_back(text.substr(begin, end - begin));
        at = end;
    }
    return words;
}

// A text that is not empty and holds nothing but allowed characters.
bool only_chars(std::string_view text, bool (*allowed)(char)) {
    if (text.empty()) {
        return false;
    }
    for (char c : text) {
        if (!allowed(c)) {
            return false;
        }
    }
    return true;
}

bool list_item_char(char c) { return is_alnum(c) || c == '.' || c == '_' || c == '+' || c == '-'; }

// Whether every comma-separated item of an option's value passes.
template <typename Check>
bool every_item(std::string_view value, Check check) {
    // Empty items are handed to the check as well: "amd64," gives "amd64" and then an empty item,
    // which both checks used here refuse, and an empty value counts as one empty item.
    for (size_t at = 0;;) {
        const size_t comma = std::min(value.find(',', at), value.size());
        if (!check(value.substr(at, comma - at))) {
            return false;
        }
        if (comma == value.size()) {
            return true;
        }
        at = comma + 1;
    }
}

// Architectures, languages or target names.
bool valid_list_item(std::string_view item) { return only_chars(item, list_item_char); }

// A keyring file of the APT keyring directories, which only the node's own
// administration fills: a server cannot name a key of its choice.
bool valid_keyring(std::string_view path) {
    for (std::string_view directory : {std::string_view("/usr/share/keyrings/"), std::string_view("/etc/apt/keyrings/")}) {
        if (path.size() > directory.size() && path.substr(0, directory.size()) == directory) {
            const std::string_view file = path.substr(directory.size());
            // The size test above guarantees a first character. Since '/' is not an allowed
            // character, the file lies directly in the directory, and neither a subdirectory nor
            // ".." can lead out of it.
            return file[0] != '.' && only_chars(file, list_item_char);
        }
    }
    return false;
}

bool option_name_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

// One option of the brackets: the reason it is refused, or empty.
std::string refuse_option(std::string_view raw) {
    // The name is judged as APT would read it, so a name hidden by quotes or escapes is refused
    // under its real spelling: trus""ted=yes is reported as option "trusted".
    const std::string read = as_apt_reads(raw);
    const size_t equals = read.find('=');
    if (equals == std::string::npos || equals == 0) {
        return "an option without a value";
    }
    std::string name = lower(read.substr(0, equals));
    // Multivalue options also come as name+= and name-=.
    const bool modifies = name.back() == '+' || name.back() == '-';
    // In "arch+=amd64" the text before '=' is "arch+", which becomes "arch" here. back() is
    // defined because an '=' in first place was refused above.
    if (modifies) {
        name.pop_back();
    }
    const bool list = name == "arch" || name == "lang" || name == "target";
    if (!list && name != "signed-by") {
        // The name is the server's text: shown only when it is a plain one.
        if (name.size() <= 40 && only_chars(name, option_name_char)) {
            return "option \"" + name + "\" is not allowed";
        }
        return "an option that is not allowed";
    }
    // Even an allowed option must be written plainly. Past this point nothing was dropped or
    // decoded, so the value checked below is the very text that goes into the file.
    if (raw.find('"') != std::string_view::npos || raw.find('%') != std::string_view::npos) {
        return "quotes or % escapes in its options";
    }
    const std::string_view value = std::string_view(read).substr(equals + 1);
    if (list && !every_item(value, valid_list_item)) {
        return "option \"" + name + "\" with characters that are not allowed";
    }
    // signed-by takes one or more keyring paths separated by commas, but not the += and -= forms.
    // A key fingerprint is refused too, since it begins with neither directory.
    if (!list && (modifies || !every_item(value, valid_keyring))) {
        return "option \"signed-by\" names no keyring of /usr/share/keyrings or /etc/apt/keyrings";
    }
    return "";
}

bool in_set(char c, std::string_view set) { return c != '\0' && set.find(c) != std::string_view::npos; }

// '$' and the parentheses let $(ARCH) through, which APT replaces with the architecture; '/' is
// needed for suites given as a path, such as "./".
bool suite_char(char c) { return is_alnum(c) || in_set(c, "-._~/+$()"); }

// A scheme, ':' and the characters of RFC 3986 without brackets and
// fragments; a %xx escape is the URI's own, since the URI does not begin with
// one and so cannot be taken for options.
bool valid_uri(std::string_view uri) {
    // The first character must be a letter, which rules out a URI that begins with '%', '[' or a
    // quote.
    const size_t colon = uri.find(':');
    if (colon == std::string_view::npos || colon == 0 || std::isalpha(static_cast<unsigned char>(uri[0])) == 0) {
        return false;
    }
    for (char c : uri.substr(0, colon)) {
        if (!is_alnum(c) && !in_set(c, "+.-")) {
            return false;
        }
    }
    for (size_t i = 0; i < uri.size(); ++i) {
        // An escape needs two hex digits before the end: in "a:%2" the '%' is at 2, and 2 + 2
        // reaches the size of 4, so it is refused. After a good escape the loop goes on to its
        // digits, which pass as alphanumeric.
        if (uri[i] == '%') {
            if (i + 2 >= uri.size() || !is_hex(uri[i + 1]) || !is_hex(uri[i + 2])) {
                return false;
            }
        } else if (!is_alnum(uri[i]) && !in_set(uri[i], "-._~:/?@!$&'()*+,;=")) {
            return false;
        }
    }
    return true;
}

// One line of sources.list, "deb[-src] [options] uri suite [component...]",
// read the way APT reads it: the reason it is refused, or empty. APT takes
// every option it knows, some of which switch its signature, expiry or date
// checks off; only those that choose what is fetched, and keyrings of the
// node's own, are taken.
std::string refuse_source_line(std::string_view line) {
    // Comes first because the line is later written out with a newline after it: a line break
    // inside it would make a second source line that none of the checks below had looked at as
    // such.
    for (char c : line) {
        if (std::iscntrl(static_cast<unsigned char>(c)) != 0) {
            return "control characters";
        }
    }
    // min() turns the npos of an empty or blank line into its size, so the rest is empty and the
    // type test refuses it.
    std::string_view rest = line.substr(std::min(line.find_first_not_of(' '), line.size()));
    const size_t type_end = std::min(rest.find(' '), rest.size());
    const std::string_view type = rest.substr(0, type_end);
    if (type != "deb" && type != "deb-src") {
        return "not a deb or deb-src line";
    }
    rest = rest.substr(type_end);
    rest = rest.substr(std::min(rest.find_first_not_of(' '), rest.size()));
    if (!rest.empty() && rest[0] == '[') {
        const size_t close = rest.find(']');
        if (close == std::string_view::npos) {
            return "an option bracket that is not closed";
        }
        // For "[arch=amd64] ..." the closing bracket is at 11, so the 10 characters from 1 on are
        // taken. The first refused option decides the answer; empty brackets pass.
        for (std::string_view option : blank_separated(rest.substr(1, close - 1))) {
            const std::string refused = refuse_option(option);
            if (!refused.empty()) {
                return refused;
            }
        }
        rest = rest.substr(close + 1);
        // A blank must follow the bracket, so that options and URI are separate words.
        if (!rest.empty() && rest[0] != ' ') {
            return "brackets or quotes outside the options";
        }
    }
    const std::vector<std::string_view> words = blank_separated(rest);
    // Catches a first word such as %5btrusted=yes%5d, which shows no bracket here but decodes to
    // one. A word that begins with a plain '[' is left to the next check, which refuses a second
    // bracket group.
    if (!words.empty() && as_apt_reads(words[0]).rfind('[', 0) == 0 && words[0][0] != '[') {
        return "quotes or % escapes in place of options";
    }
    if (rest.find_first_of("[]\"") != std::string_view::npos) {
        return "brackets or quotes outside the options";
    }
    // Components are optional, since a suite given as a path has none.
    if (words.size() < 2) {
        return "no URI and suite";
    }
    if (!valid_uri(words[0])) {
        return "a URI with characters that are not allowed";
    }
    for (size_t i = 1; i < words.size(); ++i) {
        if (!only_chars(words[i], suite_char)) {
            return "a suite or component with characters that are not allowed";
        }
    }
    return "";
}

}  // namespace

// Checks the hash, then the packages, then the source lines, and returns the first reason found;
// no value means the list is accepted. Source lines are counted from 1 in the message. An empty
// package or source list passes.
std::optional<std::string> refuse_packages_info(const PackagesInfo& list) {
    if (!valid_hash(list.hash)) {
        return "the list's hash has characters that are not allowed";
    }
    for (const PackageInfo& package : list.packages) {
        if (!valid_name(package.name)) {
            return "a package name has characters that are not allowed";
        }
        if (!valid_version(package.version)) {
            return "a package version has characters that are not allowed";
        }
    }
    for (size_t i = 0; i < list.apts.size(); ++i) {
        const std::string refused = refuse_source_line(list.apts[i].url);
        if (!refused.empty()) {
            return "source line " + std::to_string(i + 1) + ": " + refused;
        }
    }
    return std::nullopt;
}

std::optional<std::string> load_packages_hash(std::string_view path) {
    std::ifstream in{std::string(path)};
    if (!in) {
        return std::nullopt;
    }
    // Takes the first word and ignores what follows, so a trailing newline in the file does not
    // become part of the hash. A file without a word counts the same as one that cannot be opened.
    std::string word;
    in >> word;
    if (word.empty()) {
        return std::nullopt;
    }
    return word;
}

ProcessExecutor::ProcessExecutor(std::string program, std::vector<std::string> arguments, std::string directory)
    : _program(std::move(program)), _arguments(std::move(arguments)), _directory(std::move(directory)) {}

// Returns as soon as the child is launched; its end is learned through poll(). On failure the
// state and the pid stay as they were.
bool ProcessExecutor::start() {
    // The pointers lead into _arguments, which must not change until posix_spawn has returned. The
    // first argument becomes argv[0], and exec needs the null pointer at the end.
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
    // These two sets take effect only through the flags below; without the flags the child would
    // inherit ignored signals and this thread's signal mask.
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    debug_named(kProcessName, "Forking new process");
    if (!_directory.empty()) {
        debug_named(kProcessName, "Changing directory %s", _directory.c_str());
    }
    std::string command;
    // Starts at 1 because argument 0 is only the argv[0] slot; the program is printed from
    // _program.
    for (size_t i = 1; i < _arguments.size(); ++i) {
        command += (i == 1 ? "" : " ") + _arguments[i];
    }
    debug_named(kProcessName, "Launching command: %s %s", _program.c_str(), command.c_str());
    pid_t pid = -1;
    // The program is taken as a path and not searched for in PATH. The result is an error number,
    // not -1 with errno.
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

// Looks at the child without waiting. Once it has ended the result is kept and returned again,
// which matters because _pid is then -1, and waitpid would take that as any child of the process.
ProcessExecutor::State ProcessExecutor::poll() {
    if (_state != RUNNING) {
        return _state;
    }
    const pid_t done = waitpid(_pid, &_wait_status, WNOHANG);
    if (done == 0 || (done < 0 && errno == EINTR)) {
        return _state;
    }
    _pid = -1;
    // Success needs a normal exit with code 0. A child killed by a signal, or a waitpid error
    // other than EINTR, counts as failed and is printed with code 0.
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

// Members are initialised in the order the class declares them, so _apt_directory must be declared
// before the two paths, and _cache_path before _installed_hash, which is read from that file.
FirmwareInstaller::FirmwareInstaller(std::unique_ptr<APIInterface>&& api, std::string_view apt_directory)
    : _api(std::move(api)),
      _apt_directory(apt_directory),
      _script_path(_apt_directory + "/apt-install.sh"),
      _cache_path(_apt_directory + "/pkg-cache.txt"),
      _installed_hash(load_packages_hash(_cache_path).value_or("")) {
    // update() calls through this pointer without a test of its own.
    assert(_api != nullptr);
}

// A request still under way may be using the client, so it is waited for here, while _api still
// exists. After get() has taken the reply the future is no longer valid and there is nothing to
// wait for.
FirmwareInstaller::~FirmwareInstaller() {
    if (_request.valid()) {
        _request.wait();
    }
}

bool FirmwareInstaller::check_pkg_info_ready() { return http::is_ready(_request); }

// Makes at most one state change per call and returns the state reached. FINISHED has no case of
// its own, so once there, further calls change no state.
int FirmwareInstaller::update(int64_t now_us) {
    // A _last_request of 0 stands for no request yet, so the first call asks at once. The period
    // is restarted in whatever state it runs out, not just in REQUEST, so a return to REQUEST may
    // wait up to a full period before it asks again.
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
            // get() leaves the future invalid, so the state must change in this same call;
            // otherwise check_pkg_info_ready() would report false from then on.
            std::optional<PackagesInfo> list = _request.get();
            if (!list) {
                debug_named_limited(_no_list_log, now_us, kName, "ERROR: failed to get packages info");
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
            // A retry comes through here too, so the list is checked and sources.list written
            // again for each run. A failure to start is not retried.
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
            // ProcessExecutor has a RUNNING of its own, apart from the installer's state of that
            // name, hence the qualified names.
            const ProcessExecutor::State ended = _process->poll();
            if (ended == ProcessExecutor::RUNNING) {
                return _state;
            }
            _process.reset();
            if (ended == ProcessExecutor::SUCCEEDED) {
                debug_named(kName, "Successfully installed packages");
                _tries = 0;
                // Updates the value in memory; the cache file is read in the constructor and not
                // written here.
                _installed_hash = _packages.hash;
                _state = FINISHED;
                return _state;
            }
            ++_tries;
            // The first run is not counted as a retry: with a MAX_RETRIES of 2, failures 1 and 2
            // start again and the third ends with the error set, after three runs.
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

// Writes one line per APT entry and makes them the new file with commit(). The lines are written
// as they come, so the caller must have had them checked by refuse_packages_info.
bool FirmwareInstaller::save_sources_list_file(std::string_view path, const PackagesInfo& list) {
    const std::string target(path);
    // A unique temporary beside the file the path's links lead to, never a
    // fixed name that a link planted in the APT directory could redirect;
    // what killed saves left there goes first.
    filesystem::remove_stale_temporaries(target.c_str());
    filesystem::ReplacementFile file;
    if (!file.open(target.c_str(), 0666)) {
        debug_named(kName, "ERROR: writing %s: %s", target.c_str(), strerror(errno));
        return false;
    }
    for (const APTInfo& apt : list.apts) {
        const std::string line = apt.url + "\n";
        // A short write counts as a failure too, and the function returns before commit().
        if (file.write(line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
            debug_named(kName, "ERROR: writing %s: %s", target.c_str(), strerror(errno));
            return false;
        }
    }
    if (!file.commit()) {
        debug_named(kName, "ERROR: %s %s: %s", file.failed_step(), target.c_str(), strerror(errno));
        return false;
    }
    return true;
}

// The order matters: the check comes before anything is written, and the sources list is in place
// before the script starts. False means that no script is running.
bool FirmwareInstaller::start_apt_install(const PackagesInfo& list) {
    // Nothing the server sent reaches the sources list or the script's
    // arguments unless it passes the character rules.
    if (const std::optional<std::string> refused = refuse_packages_info(list)) {
        debug_named(kName, "ERROR: refused the package list: %s", refused->c_str());
        return false;
    }
    if (!save_sources_list_file(_apt_directory + "/sources.list", list)) {
        return false;
    }
    // The first entry fills argv[0]; bash takes the next one as the script to run and the rest as
    // its arguments. Each is passed as a separate argument, so bash does not split or expand them
    // as it would a command line.
    std::vector<std::string> arguments{"", _script_path, list.hash};
    for (const PackageInfo& package : list.packages) {
        arguments.push_back(package.name + "=" + package.version);
    }
    // Built for the log only, and before the arguments are moved into the executor below.
    std::string command = std::string(kShell);
    for (size_t i = 1; i < arguments.size(); ++i) {
        command += " " + arguments[i];
    }
    debug_named(kName, "Executing install command: %s", command.c_str());
    _process = std::make_unique<ProcessExecutor>(kShell, std::move(arguments), _apt_directory);
    if (!_process->start()) {
        // Dropped so that _process is set only for a script that was started.
        _process.reset();
        return false;
    }
    return true;
}

}  // namespace orvanta::fwpush_core
