/*
 * Plays the ground and the nodes on the local bus for a program under test, over one loopback UDP
 * socket, and builds probes on top that check how the program treats repeated, held-back and
 * damaged requests. Nothing here starts a thread: pump does the receiving, the delayed deliveries
 * and the periodic sends, so whatever waits must call it. Received datagrams are taken apart into
 * records, appended to _messages and logged as one JSON line. Waiting calls scan that list, either
 * from the shared _cursor or from its length when the request went out. The program must speak
 * first, because the first unrouted sender is taken for the program and sends to it fail before
 * then.
 */
#include "orvanta/ornet/test/ground_peer/ground_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
// This C library's header declares the pidfd calls without C linkage.
extern "C" {
#include <sys/pidfd.h>
}
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#include "orvanta/ornet/test/ground_peer/mission_make.h"
#include "orvanta/ornet/test/ground_peer/node_file.h"

namespace orvanta::ground_peer {
namespace {

// More than the 65507 bytes a UDP payload can hold over IPv4, so recvfrom has no datagram to cut
// short.
constexpr size_t kDatagramMax = 65536;

// Returns null for a type without a name, and callers then show the bare number instead. A record
// of an unexpected type still appears in the log and can still be matched by "@type".
const char* type_name(uint8_t type) {
    switch (type) {
        case RECORD_DATA:
            return "data";
        case RECORD_REQUEST:
            return "request";
        case RECORD_RESPONSE:
            return "response";
        default:
            return nullptr;
    }
}

// Compares address and port alone. The remaining bytes of a sockaddr_in are padding or the same
// for IPv4 peers, so a memcmp could tell equal senders apart.
bool same_address(const sockaddr_in& a, const sockaddr_in& b) {
    return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

sockaddr_in loopback(uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

// At least three hex digits, so that protocol 6 with id 0x1A, joined as 6 << 8 | 0x1A, reads
// "0x61A". The largest value built from two bytes, "0xFFFF", fits the buffer easily.
std::string stream_text(int stream) {
    char text[16];
    snprintf(text, sizeof(text), "0x%03X", stream);
    return text;
}

// Splits "a.b[2].c" into its steps: names and indices.
std::optional<Json> lookup(const Json& root, const std::string& path) {
    // Walks by pointer and copies just the value found at the end. For "params[1].name" it goes to
    // the member "params", then to element 1, then to the member "name". An empty path yields the
    // root itself.
    const Json* at = &root;
    size_t i = 0;
    while (i < path.size()) {
        if (path[i] == '.') {
            ++i;
        }
        if (i < path.size() && path[i] == '[') {
            const size_t close = path.find(']', i);
            if (close == std::string::npos || !at->is_array()) {
                return std::nullopt;
            }
            // strtoul stops at the first character that is no digit, so "[2x]" is refused through
            // end, and "[]" needs its own test because an empty text converts to 0. The bound is
            // checked before indexing because operator[] on a const array does not check it.
            char* end = nullptr;
            const std::string index_text = path.substr(i + 1, close - i - 1);
            const unsigned long index = strtoul(index_text.c_str(), &end, 10);
            if (index_text.empty() || *end != '\0' || index >= at->size()) {
                return std::nullopt;
            }
            at = &(*at)[index];
            i = close + 1;
            continue;
        }
        const size_t stop = path.find_first_of(".[", i);
        const std::string name = path.substr(i, stop == std::string::npos ? std::string::npos : stop - i);
        // contains comes before operator[], since reading an absent key from a const object is
        // undefined in this JSON library rather than an error.
        if (!at->is_object() || !at->contains(name)) {
            return std::nullopt;
        }
        at = &(*at)[name];
        i = stop == std::string::npos ? path.size() : stop;
    }
    return *at;
}

// Compares two JSON numbers exactly when both are integers.
int compare_numbers(const Json& a, const Json& b) {
    if (a.is_number_integer() && b.is_number_integer()) {
        // The signs are settled first because the two numbers may be stored differently, one
        // signed and one unsigned. Cast to uint64_t, -1 would equal 18446744073709551615, but here
        // it compares as smaller. Once both are known to be zero or more, uint64_t holds either
        // exactly.
        const bool a_neg = !a.is_number_unsigned() && a.get<int64_t>() < 0;
        const bool b_neg = !b.is_number_unsigned() && b.get<int64_t>() < 0;
        if (a_neg != b_neg) {
            return a_neg ? -1 : 1;
        }
        if (a_neg) {
            const int64_t x = a.get<int64_t>();
            const int64_t y = b.get<int64_t>();
            return x < y ? -1 : (x > y ? 1 : 0);
        }
        const uint64_t x = a.get<uint64_t>();
        const uint64_t y = b.get<uint64_t>();
        return x < y ? -1 : (x > y ? 1 : 0);
    }
    // Reached when at least one side is a floating-point number. An integer above 2^53 may then be
    // rounded before the comparison, which is why two integers take the path above.
    const double x = a.get<double>();
    const double y = b.get<double>();
    return x < y ? -1 : (x > y ? 1 : 0);
}

}  // namespace

// Microseconds from a clock that setting the system time does not move, so deadlines and resend
// intervals survive a clock change. The zero point is arbitrary: only differences mean something.
int64_t monotonic_us() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// A path that starts with "@" asks for something about the record's envelope, and other paths are
// looked up in the decoded fields. Absent values give nullopt, which matches() treats as a failed
// condition, even for "!=".
std::optional<Json> Message::value(const std::string& path) const {
    if (!path.empty() && path[0] == '@') {
        const std::string what = path.substr(1);
        const bool ornet = udp_protocol == FRAME_ORNET;
        if (what == "type") {
            const char* name = type_name(type);
            return name != nullptr ? Json(name) : Json(type);
        }
        if (what == "seq") {
            return seq;
        }
        if (what == "id") {
            return id;
        }
        if (what == "len") {
            return payload.size();
        }
        // An ORNet packet carries its own source and destination inside the UDP frame, and those
        // are the ones a test means. For local bus messages the one-byte frame addresses are used.
        if (what == "src") {
            return ornet ? Json(src) : Json(udp_src);
        }
        if (what == "dst" || what == "node") {
            return ornet ? Json(dst) : Json(udp_dst);
        }
        if (what == "encrypted") {
            return encrypted;
        }
        if (what == "restart") {
            return restart;
        }
        return std::nullopt;
    }
    return lookup(fields, path);
}

// A record without a known layout is named by its group and number, such as "group#42", so that
// messages about it stay distinguishable.
std::string Message::name() const { return layout != nullptr ? layout->qualified() : group + "#" + std::to_string(id); }

std::string Condition::text() const { return path + op + value.dump(); }

// Bit tests take integers alone: with 6 as the actual value, "&" 2 holds and "!&" 2 does not,
// while "!&" on a text or a fraction is false rather than true. Numbers are compared by value
// whatever their storage. Other types know equality and inequality, and an operator that does not
// apply gives false.
bool condition_holds(const Json& actual, const std::string& op, const Json& wanted) {
    if (op == "&" || op == "!&") {
        if (!actual.is_number_integer() || !wanted.is_number_integer()) {
            return false;
        }
        const bool any = (actual.get<uint64_t>() & wanted.get<uint64_t>()) != 0;
        return op == "&" ? any : !any;
    }
    if (actual.is_number() && wanted.is_number()) {
        const int c = compare_numbers(actual, wanted);
        if (op == "==") return c == 0;
        if (op == "!=") return c != 0;
        if (op == "<") return c < 0;
        if (op == "<=") return c <= 0;
        if (op == ">") return c > 0;
        if (op == ">=") return c >= 0;
        return false;
    }
    if (op == "==") {
        return actual == wanted;
    }
    if (op == "!=") {
        return actual != wanted;
    }
    return false;
}

// The layout is compared by pointer, so the match and the message must take theirs from the same
// table. On a failed condition, why tells which one and the value found. When the layout differs
// it is left untouched, so that the caller's last reason speaks of a message of the right kind.
bool matches(const Message& message, const Match& match, std::string* why) {
    if (match.layout != nullptr && message.layout != match.layout) {
        return false;
    }
    for (const Condition& condition : match.conditions) {
        const std::optional<Json> actual = message.value(condition.path);
        if (!actual || !condition_holds(*actual, condition.op, condition.value)) {
            if (why != nullptr) {
                *why = condition.text() + " (is " + (actual ? actual->dump() : std::string("missing")) + ")";
            }
            return false;
        }
    }
    return true;
}

// A failed bind leaves _fd at -1 and _port as it was, and a failed open of the output clears
// _out_ok: the constructor does not throw for either.
GroundPeer::GroundPeer(Settings settings, Clock clock) : _settings(std::move(settings)), _clock(std::move(clock)) {
    _start_us = _clock();
    _fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    // Port 0 lets the kernel pick a free port, so several peers can run side by side. getsockname
    // then reads back which one it was, for the "{port}" argument of start_program.
    sockaddr_in local = loopback(0);
    socklen_t len = sizeof(local);
    if (_fd < 0 || ::bind(_fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0 ||
        ::getsockname(_fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) {
        if (_fd >= 0) {
            ::close(_fd);
        }
        _fd = -1;
    } else {
        _port = ntohs(local.sin_port);
        // The tests' ground must hear all that was sent while it was held
        // off: a simulator making up steps it missed sends seconds of
        // reports at once, and the default buffer (208 KiB) lost hundreds
        // of them beside a loaded machine's other tests. The system caps the
        // size at its own limit.
        (void)::setsockopt(_fd, SOL_SOCKET, SO_RCVBUF, &RECEIVE_BUFFER, sizeof(RECEIVE_BUFFER));
    }
    // "-" borrows stdout, which the destructor must not close, hence _own_out. An empty name
    // leaves _out unset and log() then does nothing.
    if (_settings.out == "-") {
        _out = stdout;
    } else if (!_settings.out.empty()) {
        // The "e" opens the file close-on-exec, so the started program does not inherit the log.
        _out = fopen(_settings.out.c_str(), "we");
        _out_ok = _out != nullptr;
        _own_out = _out_ok;
    }
}

// The program is stopped first, while _pidfd is still open, because stop_program sends its signals
// through it. It gets two seconds to leave after SIGTERM.
GroundPeer::~GroundPeer() {
    if (_pid > 0) {
        stop_program(2000);
    }
    if (_fd >= 0) {
        ::close(_fd);
    }
    if (_pidfd >= 0) {
        ::close(_pidfd);
    }
    if (_own_out) {
        fclose(_out);
    }
}

double GroundPeer::seconds() const { return static_cast<double>(_clock() - _start_us) / 1e6; }

// Returns true once the child is forked, not once the program runs: a failed chdir or exec shows
// up later as exit status 126 or 127. One program runs at a time, so a second start is refused
// until the first has been reaped.
bool GroundPeer::start_program(std::vector<std::string> argv, const std::string& log_path, const std::string& dir) {
    if (argv.empty() || _pid > 0) {
        return false;
    }
    const std::string port = std::to_string(_port);
    for (std::string& arg : argv) {
        // The search goes on behind the inserted port, so one argument may hold the placeholder
        // several times. 6 is the length of "{port}".
        for (size_t at = arg.find("{port}"); at != std::string::npos; at = arg.find("{port}", at + port.size())) {
            arg.replace(at, 6, port);
        }
    }
    // Built before the fork, because allocating in the child could hang on a lock that another
    // thread held at that moment. The pointers are taken after the replacements, which may move an
    // argument's text. execvp wants the list closed by a null pointer.
    std::vector<char*> args;
    for (std::string& arg : argv) {
        args.push_back(arg.data());
    }
    args.push_back(nullptr);
    // Buffered output would otherwise exist in both processes after the fork and might be written
    // twice.
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) {
        return false;
    }
    if (pid == 0) {
        // Only async-signal-safe calls until exec. The program starts with
        // no signal blocked, whatever its starter held off meanwhile.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        if (!dir.empty() && chdir(dir.c_str()) != 0) {
            // _exit skips the exit handlers and stdio flushing that belong to the parent.
            _exit(126);
        }
        const int fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
            dup2(fd, STDOUT_FILENO);
            dup2(fd, STDERR_FILENO);
            // With a standard stream closed in the parent, open may return 1 or 2 itself. Closing
            // it then would take away the very output just set up.
            if (fd > STDERR_FILENO) {
                ::close(fd);
            }
        }
        execvp(args[0], args.data());
        // Goes to the log file when that could be opened, as stderr already points there. The size
        // leaves out the closing zero byte.
        static const char message[] = "ground peer: the program cannot be started\n";
        (void)!::write(STDERR_FILENO, message, sizeof(message) - 1);
        _exit(127);
    }
    _pid = pid;
    // Opened before the peer first reaps: the pid still names the program.
    if (_pidfd >= 0) {
        ::close(_pidfd);
    }
    _pidfd = pidfd_open(pid, 0);
    // Clears what an earlier program left: its exit status and the place reached in its output,
    // since the log file is truncated for the new one.
    _status = -1;
    _started = true;
    _log_path = log_path;
    _output_cursor = 0;
    return true;
}

// Looks for the text in the program's log from _output_cursor on, and on success moves the cursor
// to the start of the next line. With "ready\nport 5\n", finding "ready" at 0 sets the cursor to
// 6, so a second wait for "ready" needs a new line. A failed wait leaves the cursor where it was.
bool GroundPeer::wait_output(const std::string& text, int64_t timeout_us) {
    const int64_t deadline = _clock() + timeout_us;
    for (;;) {
        // Asked before the file is read. The other way round, a line written between the read and
        // the exit would be missed, as the loop ends once the program is gone.
        const bool gone = program_gone();
        std::ifstream in(_log_path, std::ios::binary);
        std::stringstream content;
        content << in.rdbuf();
        const std::string output = content.str();
        const size_t at = _output_cursor < output.size() ? output.find(text, _output_cursor) : std::string::npos;
        if (at != std::string::npos) {
            const size_t end = output.find('\n', at + text.size());
            _output_cursor = end == std::string::npos ? output.size() : end + 1;
            return true;
        }
        if (gone || _clock() >= deadline) {
            return false;
        }
        // Keeps receiving while it waits, so reports do not pile up in the socket. The file is
        // read again about every 10 ms.
        pump(std::min<int64_t>(10000, deadline - _clock()));
    }
}

// Also reaps: once waitpid has taken the exit, _pid is -1 and later calls answer from _status. The
// status can thus be asked for repeatedly, though the kernel hands it out once.
bool GroundPeer::program_running(int* status) {
    if (_pid <= 0) {
        if (status != nullptr) {
            *status = _status;
        }
        return false;
    }
    int raw = 0;
    const pid_t done = waitpid(_pid, &raw, WNOHANG);
    if (done == 0) {
        return true;
    }
    // Shell convention: an exit with 3 gives 3, and a death by signal 11 gives 139, so the two can
    // be told apart in one number.
    _status = WIFEXITED(raw) ? WEXITSTATUS(raw) : (WIFSIGNALED(raw) ? 128 + WTERMSIG(raw) : -1);
    _pid = -1;
    if (status != nullptr) {
        *status = _status;
    }
    return false;
}

// Goes through the pidfd and not the pid, because the kernel may give a reaped pid to another
// process. After the program has been reaped the call simply fails.
bool GroundPeer::signal_program(int signal) const {
    return _pidfd >= 0 && pidfd_send_signal(_pidfd, signal, nullptr, 0) == 0;
}

// False before the first start: a peer whose program was started by someone else must not stop
// waiting because it has no child of its own.
bool GroundPeer::program_gone() { return _started && !program_running(); }

// Asks with SIGTERM, then checks every 10 ms until the grace is used up, and ends with SIGKILL. A
// grace of 2000 gives 200 checks. The socket is not read meanwhile. Without a running program the
// last known status is returned.
int GroundPeer::stop_program(int grace_ms) {
    if (_pid <= 0) {
        return _status;
    }
    signal_program(SIGTERM);
    for (int waited = 0; waited < grace_ms; waited += 10) {
        if (!program_running()) {
            return _status;
        }
        usleep(10000);
    }
    signal_program(SIGKILL);
    int raw = 0;
    // Blocks, which is short after SIGKILL, and reaps the child so that no zombie stays behind.
    // _pid is cleared afterwards so that it is not waited for twice.
    waitpid(_pid, &raw, 0);
    _pid = -1;
    _status = 128 + SIGKILL;
    return _status;
}

// The program becomes known in handle_datagram, with the first datagram from an address that is
// not a route. A datagram that an earlier pump has already read counts too.
bool GroundPeer::wait_for_program(int64_t timeout_us) {
    const int64_t deadline = _clock() + timeout_us;
    // In slices of the poll's wait, so that a silent program costs no
    // processor time while the peer waits for it.
    while (!_program_known && _clock() < deadline) {
        pump(std::min<int64_t>(10000, deadline - _clock()));
    }
    return _program_known;
}

// Makes at least one full pass, even for a wait of 0 or a negative one, so pump(0) handles what is
// there and returns. One pass delivers due datagrams, sends periodic ones, calls the idle hook,
// then reads the socket until it is empty.
void GroundPeer::pump(int64_t wait_us) {
    const int64_t deadline = _clock() + wait_us;
    do {
        deliver_delayed();
        run_periodic();
        if (_idle) {
            _idle();
        }
        const int64_t left_ms = (deadline - _clock()) / 1000;
        // Capped at _poll_ms so that delayed and periodic sends come up in time although nothing
        // arrives. Whole milliseconds round down: with 700 us left the timeout is 0 and the loop
        // polls without sleeping until the deadline.
        const int timeout = static_cast<int>(std::max<int64_t>(0, std::min<int64_t>(_poll_ms, left_ms)));
        pollfd p{_fd, POLLIN, 0};
        if (::poll(&p, 1, timeout) > 0) {
            // Static to keep 64 KiB off the stack, and per thread so that peers in different
            // threads do not share it.
            static thread_local uint8_t buffer[kDatagramMax];
            for (;;) {
                sockaddr_in from{};
                socklen_t len = sizeof(from);
                const ssize_t n = ::recvfrom(_fd, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from), &len);
                // The socket does not block, so an empty queue ends the loop here as an error. A
                // datagram of 0 bytes is valid and goes on to be logged as short.
                if (n < 0) {
                    break;
                }
                // With link faults set, ORNet datagrams are queued or dropped here and reach
                // handle_datagram later through deliver_delayed, which does not pass them over the
                // link again. Local bus traffic does not cross the link and is handled at once.
                if (_link && n > 0 && buffer[0] == FRAME_ORNET) {
                    (void)cross_link(Bytes(buffer, buffer + n), false, from);
                    continue;
                }
                handle_datagram(buffer, static_cast<size_t>(n), from);
            }
        }
    } while (_clock() < deadline);
}

// Messages up to the one found are used up for later calls: after A, B, C, a wait for B moves
// _cursor to 2, and a following wait for A will not find the earlier one. On failure the cursor
// stays, so a wait for something else looks through the same messages again.
std::optional<Message> GroundPeer::wait_for(const Match& match, int64_t timeout_us, std::string* last_reason) {
    const int64_t deadline = _clock() + timeout_us;
    // A local position, so that each round looks at new arrivals alone while _cursor changes just
    // on success.
    size_t checked = _cursor;
    for (;;) {
        for (; checked < _messages.size(); ++checked) {
            std::string why;
            if (matches(_messages[checked], match, &why)) {
                _cursor = checked + 1;
                return _messages[checked];
            }
            if (last_reason != nullptr && !why.empty()) {
                *last_reason = why;
            }
        }
        // Checked after the scan, so messages from the final pump are still considered before
        // giving up. A program that has ended cuts the wait short.
        if (_clock() >= deadline || program_gone()) {
            return std::nullopt;
        }
        // Slices of at most 20 ms, since pump stays for the full time it is given and would
        // otherwise return a message late.
        pump(std::min<int64_t>(deadline - _clock(), 20000));
    }
}

// Every fault is counted under its name, but the line keeps the first one, which lies nearest to
// the cause.
void GroundPeer::fault(Json& line, const std::string& name) {
    _faults[name]++;
    if (!line.contains("fault")) {
        line["fault"] = name;
    }
}

// The frame has three bytes in front: protocol, source and destination. ORNet frames hold a packet
// with a 10-byte header, plain or sealed, while local bus frames hold the records directly. Each
// way out after the route check writes one log line, damaged input included.
void GroundPeer::handle_datagram(const uint8_t* data, size_t n, const sockaddr_in& from) {
    // Routes are checked before the program is learned, otherwise a routed node that speaks first
    // would be taken for the program. Its datagrams are passed on unchanged and counted as routed,
    // and do not show up in _messages, the log or the datagram count.
    for (const Route& route : _routes) {
        if (same_address(route.address, from)) {
            // A routed node talks to the program as if it were on its bus.
            if (_program_known) {
                send_datagram(Bytes(data, data + n), _program);
            }
            _routed++;
            return;
        }
    }
    if (!_program_known) {
        _program = from;
        _program_known = true;
    }
    _datagrams++;
    // Seconds rounded to whole microseconds, which keeps the digits of the division out of the
    // log.
    Json line{{"t", std::round(seconds() * 1e6) / 1e6}};
    if (n <= 3) {
        line["len"] = n;
        fault(line, "short datagram");
        log(line);
        return;
    }
    Message base;
    base.time_us = _clock();
    base.udp_protocol = data[0];
    base.udp_src = data[1];
    base.udp_dst = data[2];
    // The program's own frame address is learned from its first frame. Until then send_to_program
    // addresses local bus frames to the broadcast address.
    if (_program_frame_address == FRAME_BROADCAST && same_address(from, _program)) {
        _program_frame_address = base.udp_src;
    }
    line["udp"] = {{"protocol", base.udp_protocol}, {"src", base.udp_src}, {"dst", base.udp_dst}, {"len", n - 3}};
    const uint8_t* frame = data + 3;
    const size_t size = n - 3;

    if (base.udp_protocol == FRAME_ORNET) {
        if (size < 10) {
            fault(line, "short packet");
            log(line);
            return;
        }
        // Header layout: source in bytes 0 to 3, destination in 4 to 7, inner protocol in 8, and a
        // flag in 9 that is nonzero for an encrypted packet.
        base.src = get_u32(frame);
        base.dst = get_u32(frame + 4);
        const uint8_t inner = frame[8];
        base.encrypted = frame[9] != 0;
        Json packet{{"src", base.src}, {"dst", base.dst}, {"protocol", inner}, {"encrypted", base.encrypted}};
        Bytes payload;
        if (!base.encrypted) {
            packet["authenticated"] = false;
            payload.assign(frame + 10, frame + size);
        } else if (size < 34) {
            line["packet"] = packet;
            fault(line, "short packet");
            log(line);
            return;
        } else if (!_settings.key) {
            packet["authenticated"] = false;
            line["packet"] = packet;
            fault(line, "encrypted packet without a key");
            log(line);
            return;
        } else {
            // peer_open gets the whole packet, header included. If it does not open, nothing of
            // its content is used and the log keeps just the header fields.
            const auto opened = peer_open(*_settings.key, Bytes(frame, frame + size));
            packet["authenticated"] = opened.has_value();
            if (!opened) {
                line["packet"] = packet;
                fault(line, "packet does not authenticate");
                log(line);
                return;
            }
            payload = opened->payload;
        }
        line["packet"] = packet;
        // Other inner protocols have no records to split, so their payload is logged as hex and no
        // message comes out of them.
        if (inner != INNER_GUARANTOR) {
            line["hex"] = to_hex(payload.data(), payload.size());
        } else {
            base.group = GROUP_ORNET;
            handle_records(line, base, payload.data(), payload.size());
        }
        log(line);
        return;
    }

    // An empty group marks a protocol that is not known here. The frame is then kept as hex and
    // still passed to a route below.
    base.group = group_of_protocol(base.udp_protocol);
    if (base.group.empty()) {
        line["hex"] = to_hex(frame, size);
    } else {
        line["node"] = base.udp_dst;
        handle_records(line, base, frame, size);
    }
    log(line);
    // A frame for a node that lives elsewhere is recorded here first and then sent on whole, so
    // the log shows both what the test sees and what the routed node gets. ORNet frames have
    // returned above and are not passed on.
    for (const Route& route : _routes) {
        if (route.node == base.udp_dst) {
            send_datagram(Bytes(data, data + n), route.address);
        }
    }
}

// A record is a 4-byte number, a type byte, an id byte, a 4-byte size and then the payload, and
// one frame can hold several. Each is decoded, checked against its stream, answered if it is a
// node's request, and appended to _messages. The caller's line gets them all under "records".
void GroundPeer::handle_records(Json& line, const Message& base, const uint8_t* data, size_t n) {
    Json records = Json::array();
    size_t at = 0;
    while (at < n) {
        // The first test protects the second: with fewer than 10 bytes left, the subtraction would
        // wrap round and the size field would lie outside the data. With 25 bytes left a size of
        // 15 fits and 16 does not. After a bad size the next record's start is unknown, so the
        // rest is logged as hex and dropped.
        if (n - at < 10 || n - at - 10 < get_u32(data + at + 6)) {
            records.push_back({{"fault", "truncated guarantor record"}, {"hex", to_hex(data + at, n - at)}});
            fault(line, "truncated guarantor record");
            break;
        }
        Message message = base;
        message.seq = get_u32(data + at);
        message.type = data[at + 4];
        message.id = data[at + 5];
        const uint32_t size = get_u32(data + at + 6);
        message.payload.assign(data + at + 10, data + at + 10 + size);
        at += 10 + size;
        _records++;

        Json record;
        const char* type = type_name(message.type);
        record["type"] = type != nullptr ? Json(type) : Json(message.type);
        record["seq"] = message.seq;
        const int protocol = message.group == GROUP_ORNET ? INNER_GUARANTOR : message.udp_protocol;
        if (message.type == RECORD_DATA) {
            const int stream = protocol << 8 | message.id;
            record["stream"] = stream_text(stream);
            // Streams are the sender's, per destination: a node's bridge
            // towards the ground, the program's companions towards each node.
            const std::string key = std::to_string(message.udp_protocol) + "/" +
                                    std::to_string(message.group == GROUP_ORNET ? message.src : message.udp_dst) +
                                    "/" + std::to_string(stream);
            const auto last = _rx_streams.find(key);
            // After number 7 in a stream, 8 is in order, 10 records 2 as lost, and 7 or anything
            // lower counts as a restart. Copies and late arrivals therefore count as restarts too.
            // The first number seen in a stream is accepted whatever it is.
            if (last != _rx_streams.end()) {
                if (message.seq <= last->second) {
                    message.restart = true;
                    record["restart"] = true;
                    _restarts++;
                } else if (message.seq > last->second + 1) {
                    record["lost"] = message.seq - last->second - 1;
                }
            }
            // Stored after a restart as well, so counting goes on from the new number and one
            // restart is not reported again for each record after it.
            _rx_streams[key] = message.seq;
        }
        message.layout = Layouts::get().find(message.group, message.id);
        // Without a layout, whatever unknown_record says is copied into the log record, and fields
        // stays unset. The message is still kept and can be matched by its id.
        if (message.layout == nullptr) {
            const Json unknown = unknown_record(message.id, message.payload.data(), message.payload.size());
            for (auto it = unknown.begin(); it != unknown.end(); ++it) {
                record[it.key()] = it.value();
            }
        } else {
            record["id"] = message.id;
            record["name"] = message.layout->name;
            std::string why;
            message.fields = decode_fields(*message.layout, message.payload.data(), message.payload.size(), why);
            record["fields"] = message.fields;
            if (!why.empty()) {
                // A decoding problem does not drop the message: the fields that could be read stay
                // in it and the fault is noted on both the record and the line.
                record["fault"] = why;
                fault(line, why);
            }
        }
        records.push_back(std::move(record));
        // The request is answered before the message is moved into the list, as it is empty
        // afterwards. ORNet requests are left out because the peer plays nodes on the local bus
        // alone.
        if (message.type == RECORD_REQUEST && message.group != GROUP_ORNET) {
            answer_request(message);
        }
        _messages.push_back(std::move(message));
    }
    line["records"] = std::move(records);
}

// Replies in the name of the node that was asked, with the request's own number so that the
// program can pair the two. It happens just for nodes switched on in _answer_ack and for frame
// protocol 6. Other requests stay unanswered, as from a silent node.
void GroundPeer::answer_request(const Message& request) {
    const auto it = _answer_ack.find(request.udp_dst);
    if (it == _answer_ack.end() || !it->second || request.udp_protocol != 6) {
        return;
    }
    const Layout* ack = Layouts::get().find_schema(GROUP_VORLAN, "ack");
    send_to_program(request.udp_protocol, request.udp_dst,
                    record(request.seq, RECORD_RESPONSE, static_cast<uint8_t>(ack->id), Bytes{0}));
}

bool GroundPeer::send_datagram(const Bytes& datagram, const sockaddr_in& to) {
    return ::sendto(_fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) ==
           static_cast<ssize_t>(datagram.size());
}

// The peer can speak for any node, as src is whatever the caller gives. ORNet frames go to the
// broadcast address and others to the program's learned address.
bool GroundPeer::send_to_program(uint8_t protocol, uint8_t src, const Bytes& payload) {
    if (!_program_known) {
        return false;
    }
    Bytes datagram{protocol, src, protocol == FRAME_ORNET ? FRAME_BROADCAST : _program_frame_address};
    datagram.insert(datagram.end(), payload.begin(), payload.end());
    // Over a faulty link true means that the datagram was handed to the link, not that it will
    // arrive. _last_delivered tells how many copies, 0 to 2, will get through.
    if (_link && protocol == FRAME_ORNET) {
        _last_delivered = cross_link(datagram, true, _program);
        return true;
    }
    return send_datagram(datagram, _program);
}

// Seeding anew at each call makes the same seed repeat the same sequence of draws. Taking the
// faults away does not drop what is already queued: deliver_delayed still brings it when due.
void GroundPeer::set_link_faults(const std::optional<LinkFaults>& faults) {
    _link = faults;
    if (faults) {
        _link_rng.seed(faults->seed);
    }
}

// Counts lost copies of responses with this number, as note_lost recorded them. A test can thus
// tell a request that was not answered from one whose answer the link swallowed.
int GroundPeer::lost_answers(uint32_t seq) const {
    const auto it = _lost_answers.find(seq);
    return it == _lost_answers.end() ? 0 : it->second;
}

// Each copy draws its own loss and its own delay, so a doubled datagram may arrive twice, once or
// not at all, and copies may overtake others. The order of the draws decides the outcome for a
// given seed: an extra draw anywhere here changes runs that depend on it. Needs _link to be set.
int GroundPeer::cross_link(const Bytes& datagram, bool to_program, const sockaddr_in& from) {
    std::uniform_real_distribution<double> chance(0.0, 1.0);
    // Both ends are included, so a maximum of 0 gives no delay. A negative maximum is raised to 0,
    // as the distribution requires its lower bound not to exceed the upper.
    std::uniform_int_distribution<int64_t> delay(0, std::max<int64_t>(_link->delay_max_us, 0));
    const int copies = chance(_link_rng) < _link->duplicate ? 2 : 1;
    const double loss = to_program ? _link->loss_to_program : _link->loss_from_program;
    int through = 0;
    for (int i = 0; i < copies; ++i) {
        if (chance(_link_rng) < loss) {
            // Losses towards the program need no note, as the returned count tells the sender
            // about them. Losses from the program would otherwise leave no trace.
            if (!to_program) {
                note_lost(datagram);
            }
            continue;
        }
        _delayed.push_back(Delayed{_clock() + delay(_link_rng), to_program, datagram, from});
        ++through;
    }
    return through;
}

void GroundPeer::deliver_delayed() {
    // What is due is taken out of the queue before any of it is handled, and then sorted by due
    // time. Queue order is the order of sending, which the random delays are meant to break up.
    const int64_t now = _clock();
    std::vector<Delayed> due;
    for (auto it = _delayed.begin(); it != _delayed.end();) {
        if (it->due_us <= now) {
            due.push_back(std::move(*it));
            it = _delayed.erase(it);
        } else {
            ++it;
        }
    }
    std::sort(due.begin(), due.end(), [](const Delayed& a, const Delayed& b) { return a.due_us < b.due_us; });
    for (const Delayed& d : due) {
        if (d.to_program) {
            send_datagram(d.datagram, _program);
        } else {
            handle_datagram(d.datagram.data(), d.datagram.size(), d.from);
        }
    }
}

// Opens a datagram that the link dropped, to learn which requests it answered. It is read like a
// received one, yet nothing is logged or added to _messages, because as far as the peer is
// concerned it did not arrive.
void GroundPeer::note_lost(const Bytes& datagram) {
    if (datagram.size() < 3 + 10) {
        return;
    }
    const Bytes packet(datagram.begin() + 3, datagram.end());
    Bytes records;
    // Byte 9 is the encrypted flag. For a sealed packet without a key, records stays empty and the
    // loop below has nothing to count.
    if (packet[9] == 0) {
        records.assign(packet.begin() + 10, packet.end());
    } else if (_settings.key && packet.size() >= 34) {
        const auto opened = peer_open(*_settings.key, packet);
        if (!opened) {
            return;
        }
        records = opened->payload;
    }
    for (size_t at = 0; at + 10 <= records.size();) {
        const uint32_t size = get_u32(&records[at + 6]);
        if (records[at + 4] == RECORD_RESPONSE) {
            _lost_answers[get_u32(&records[at])]++;
        }
        // Steps over the 10-byte record header and the payload, as handle_records does.
        at += 10 + size;
    }
}

// Sealed when the peer has a key and plain otherwise, from the peer's own address to the node's.
// Sealing the same records twice gives two different packets, which is why the probes keep the
// finished bytes when they want an exact copy.
Bytes GroundPeer::packet_of(const Bytes& records) const {
    if (_settings.key) {
        return peer_seal(*_settings.key, _settings.self, _settings.node, INNER_GUARANTOR, records);
    }
    return peer_plain(_settings.self, _settings.node, INNER_GUARANTOR, records);
}

bool GroundPeer::send_packet(const Bytes& packet) { return send_to_program(FRAME_ORNET, 0, packet); }

// Data records number each message id as a stream of its own, apart from the numbers of requests.
// The number is used up even if the send fails, so the receiver would see a gap.
bool GroundPeer::send_data_payload(uint8_t id, const Bytes& payload) {
    const uint32_t seq = _tx_streams[INNER_GUARANTOR << 8 | id]++;
    return send_packet(packet_of(record(seq, RECORD_DATA, id, payload)));
}

// Refuses layouts of other groups and those without a number, marked by a negative id, before the
// cast to a byte could turn that into a valid-looking one. Errors are reported through error, and
// nothing is sent then.
bool GroundPeer::send_data(const Layout& layout, const Json& fields, std::string& error) {
    Bytes payload;
    if (layout.group != GROUP_ORNET || layout.id < 0) {
        error = layout.qualified() + " is not an ORNet message";
        return false;
    }
    if (!encode_fields(layout, fields, payload, error)) {
        return false;
    }
    if (!send_data_payload(static_cast<uint8_t>(layout.id), payload)) {
        error = "cannot send to the program";
        return false;
    }
    return true;
}

Reply GroundPeer::await_response(const std::function<void()>& send,
                                 const std::function<bool(const Message&)>& answers) {
    Reply reply;
    // Taken before sending, so that an older response with the same number cannot pass for the
    // answer. _cursor is not touched: messages that arrive meanwhile stay available to wait_for.
    size_t next = _messages.size();
    int64_t sent_at = _clock();
    reply.sends = 1;
    send();
    for (;;) {
        for (; next < _messages.size(); ++next) {
            const Message& m = _messages[next];
            if (m.type == RECORD_RESPONSE && answers(m)) {
                reply.answered = true;
                reply.id = m.id;
                reply.payload = m.payload;
                return reply;
            }
        }
        const int64_t now = _clock();
        // With REQUEST_RESENDS at 2, say, it sends at the start and after the first and second
        // time-out, and gives up at the third. That makes three sends and reply.answered still
        // false. An ended program is noticed at a time-out, not before.
        if (now - sent_at >= REQUEST_RESEND_US) {
            if (reply.sends > REQUEST_RESENDS || program_gone()) {
                return reply;
            }
            send();
            reply.sends++;
            sent_at = now;
        }
        // Waits no longer than to the next time-out, in slices of at most 10 ms, so an answer is
        // returned soon after it arrives.
        pump(std::min<int64_t>(REQUEST_RESEND_US - (_clock() - sent_at), 10000));
    }
}

// The record with its number is built once and reused, so the program can recognise a repeat as
// the same request. Any response with that number counts as the answer, whatever its id, so
// callers must check reply.id.
Reply GroundPeer::request_payload(uint8_t id, const Bytes& payload) {
    const uint32_t seq = _next_request++;
    const Bytes bytes = record(seq, RECORD_REQUEST, id, payload);
    // A repeat is sealed again with a fresh nonce, like any packet.
    return await_response([&] { send_packet(packet_of(bytes)); },
                          [&](const Message& m) { return m.group == GROUP_ORNET && m.seq == seq; });
}

// An empty reply means either that the request could not be built, with error set, or that no
// answer came, with error untouched. Callers should look at both.
Reply GroundPeer::request(const Layout& layout, const Json& fields, std::string& error) {
    Bytes payload;
    if (layout.group != GROUP_ORNET || layout.id < 0) {
        error = layout.qualified() + " is not an ORNet message";
        return {};
    }
    if (!encode_fields(layout, fields, payload, error)) {
        return {};
    }
    return request_payload(static_cast<uint8_t>(layout.id), payload);
}

// In front of the chunk go a hash over the whole file, the chunk's offset, the file's size and the
// chunk's size. As each chunk names the file in this way, it stands for itself. The caller must
// keep offs + n within the file, since the copy does not check it.
Bytes mission_data_payload(const Bytes& file, size_t offs, size_t n) {
    Bytes payload;
    put_u64(payload, fnv1a_64(file));
    put_u32(payload, static_cast<uint32_t>(offs));
    put_u32(payload, static_cast<uint32_t>(file.size()));
    put_u32(payload, static_cast<uint32_t>(n));
    payload.insert(payload.end(), file.begin() + static_cast<std::ptrdiff_t>(offs),
                   file.begin() + static_cast<std::ptrdiff_t>(offs + n));
    return payload;
}

// Sends the chunks one after another, each after the previous one was acknowledged. Ten bytes in
// chunks of 4 go out as 4, 4 and 2 bytes at offsets 0, 4 and 8.
bool GroundPeer::upload_mission(const Bytes& file, std::string& error, size_t chunk) {
    if (chunk == 0 || chunk > MISSION_CHUNK_MAX) {
        error = "a mission chunk holds 1 to " + std::to_string(MISSION_CHUNK_MAX) + " bytes";
        return false;
    }
    const Layout& data = *Layouts::get().find_schema(GROUP_ORNET, "mission_data");
    const Layout& ack = *Layouts::get().find_schema(GROUP_ORNET, "mission_data_ack");
    size_t offs = 0;
    // The test stands at the end so that an empty file still sends one chunk of 0 bytes and gets
    // its answer.
    do {
        const size_t n = std::min(chunk, file.size() - offs);
        const Reply reply = request_payload(static_cast<uint8_t>(data.id), mission_data_payload(file, offs, n));
        if (!reply.answered) {
            error = "no answer to the chunk at " + std::to_string(offs);
            return false;
        }
        // Another id, an empty acknowledgement or a first byte other than 0 counts as a refusal.
        // The upload stops at the first one, leaving the chunks before it sent.
        if (reply.id != ack.id || reply.payload.empty() || reply.payload[0] != 0) {
            error = "the chunk at " + std::to_string(offs) + " was answered with id " + std::to_string(reply.id) +
                    (reply.payload.empty() ? "" : ", error " + std::to_string(reply.payload[0]));
            return false;
        }
        offs += n;
    } while (offs < file.size());
    return true;
}

std::optional<std::vector<Parameter>> GroundPeer::parameters_in(const Reply& reply, uint32_t& total,
                                                                std::string& error) {
    const Layout& update = *Layouts::get().find_schema(GROUP_ORNET, "parameter_update");
    // The answer to a listing is itself a parameter_update. Any other id counts as no list.
    if (!reply.answered || reply.id != update.id) {
        error = "no parameter list";
        return std::nullopt;
    }
    std::string fault;
    const Json fields = decode_fields(update, reply.payload.data(), reply.payload.size(), fault);
    if (!fault.empty()) {
        error = fault;
        return std::nullopt;
    }
    total = fields["total_count"].get<uint32_t>();
    std::vector<Parameter> parameters;
    for (const Json& entry : fields["params"]) {
        if (entry.contains("fault")) {
            error = entry["fault"].get<std::string>();
            return std::nullopt;
        }
        Parameter parameter;
        parameter.name = entry["name"].get<std::string>();
        parameter.type = entry["value_type"].get<uint8_t>();
        const std::string hex = entry["value"].get<std::string>();
        Bytes value;
        // The decoded value comes as hex text, two digits a byte: "0AFF" becomes 10 and 255.
        for (size_t i = 0; i + 1 < hex.size(); i += 2) {
            value.push_back(static_cast<uint8_t>(strtoul(hex.substr(i, 2).c_str(), nullptr, 16)));
        }
        // Type 0 is a 32-bit integer, 1 a float and 2 a double. The length must fit the type,
        // otherwise the whole page is refused rather than one entry skipped, since a missing entry
        // would shift the offset of the next page.
        if (parameter.type == 0 && value.size() == 4) {
            parameter.value = static_cast<int32_t>(get_u32(value.data()));
        } else if (parameter.type == 1 && value.size() == 4) {
            const uint32_t bits = get_u32(value.data());
            float f;
            memcpy(&f, &bits, sizeof(f));
            // Widened exactly, so a float set from 0.1 reads back as 0.10000000149011612, while
            // 0.5 comes back as 0.5. Code that compares the result with a JSON number has to allow
            // for that or choose such values.
            parameter.value = static_cast<double>(f);
        } else if (parameter.type == 2 && value.size() == 8) {
            const uint64_t bits = get_u64(value.data());
            double d;
            memcpy(&d, &bits, sizeof(d));
            parameter.value = d;
        } else {
            error = "parameter " + parameter.name + ": type " + std::to_string(parameter.type) + " with " +
                    std::to_string(value.size()) + " value bytes";
            return std::nullopt;
        }
        parameters.push_back(std::move(parameter));
    }
    return parameters;
}

// Reads the list page by page, asking from the number of entries it already has. With 25 entries
// in pages of 10 it asks from 0, 10 and 20. The total is taken anew from each page, and a total of
// 0 ends after one request.
std::optional<std::vector<Parameter>> GroundPeer::list_parameters(std::string& error) {
    const Layout& request_layout = *Layouts::get().find_schema(GROUP_ORNET, "parameter_request");
    std::vector<Parameter> parameters;
    uint32_t total = 0;
    do {
        const Reply reply = request_payload(static_cast<uint8_t>(request_layout.id),
                                            listing_payload(static_cast<uint16_t>(parameters.size())));
        std::string fault;
        const auto page = parameters_in(reply, total, fault);
        if (!page) {
            error = "parameter list from " + std::to_string(parameters.size()) + ": " + fault;
            return std::nullopt;
        }
        // An empty page before the total is reached would make the same request repeat without
        // end.
        if (page->empty() && parameters.size() < total) {
            error = "the parameter list stops at " + std::to_string(parameters.size()) + " of " + std::to_string(total);
            return std::nullopt;
        }
        parameters.insert(parameters.end(), page->begin(), page->end());
    } while (parameters.size() < total);
    return parameters;
}

// Builds the payload for setting one parameter and sends nothing. The probes use it to make a
// packet that they can hold back or send twice.
std::optional<Bytes> GroundPeer::parameter_set_payload(const Parameter& parameter, std::string& error) {
    Bytes value;
    if (parameter.type == 0) {
        uint64_t bits = 0;
        // The range is checked in 64 bits, before the value is narrowed: 3000000000 is refused
        // instead of turning into a negative number.
        if (!parameter.value.is_number_integer() || parameter.value.get<int64_t>() < INT32_MIN ||
            parameter.value.get<int64_t>() > INT32_MAX) {
            error = "parameter " + parameter.name + ": not an int32: " + parameter.value.dump();
            return std::nullopt;
        }
        bits = static_cast<uint32_t>(parameter.value.get<int32_t>());
        put_u32(value, static_cast<uint32_t>(bits));
    } else if (parameter.type == 1 || parameter.type == 2) {
        if (!parameter.value.is_number()) {
            error = "parameter " + parameter.name + ": not a number: " + parameter.value.dump();
            return std::nullopt;
        }
        if (parameter.type == 1) {
            const float f = parameter.value.get<float>();
            uint32_t bits;
            memcpy(&bits, &f, sizeof(bits));
            put_u32(value, bits);
        } else {
            const double d = parameter.value.get<double>();
            uint64_t bits;
            memcpy(&bits, &d, sizeof(bits));
            put_u64(value, bits);
        }
    } else {
        error = "parameter type " + std::to_string(parameter.type);
        return std::nullopt;
    }
    // The entry is the type, the name, the value's length and its bytes. Its full size goes in
    // front of it in the payload, so the entry has to be finished first.
    Bytes entry{parameter.type};
    put_text(entry, parameter.name);
    put_u32(entry, static_cast<uint32_t>(value.size()));
    entry.insert(entry.end(), value.begin(), value.end());
    Bytes payload;
    put_u16(payload, 0);
    put_u16(payload, 0);
    put_u32(payload, static_cast<uint32_t>(entry.size()));
    payload.insert(payload.end(), entry.begin(), entry.end());
    return payload;
}

// Returns the first byte of the acknowledgement, which the probes take as done when it is 0.
// nullopt means that the payload could not be built or that no proper acknowledgement came. A
// returned value is therefore not yet a success.
std::optional<uint8_t> GroundPeer::set_parameter(const Parameter& parameter, std::string& error) {
    const std::optional<Bytes> payload = parameter_set_payload(parameter, error);
    if (!payload) {
        return std::nullopt;
    }
    const Layout& update = *Layouts::get().find_schema(GROUP_ORNET, "parameter_update");
    const Layout& ack = *Layouts::get().find_schema(GROUP_ORNET, "parameter_ack");
    const Reply reply = request_payload(static_cast<uint8_t>(update.id), *payload);
    if (!reply.answered || reply.id != ack.id || reply.payload.empty()) {
        error = "no parameter_ack for " + parameter.name;
        return std::nullopt;
    }
    return reply.payload[0];
}

// Numbers are kept per node and stream, as separate nodes would keep them. The group must have a
// frame protocol: a negative one is not checked here, so callers test it before.
bool GroundPeer::node_send_payload(uint8_t node, const Layout& layout, const Bytes& payload) {
    const int protocol = protocol_of_group(layout.group);
    const uint32_t seq = _node_streams[{node, protocol << 8 | layout.id}]++;
    return send_to_program(static_cast<uint8_t>(protocol), node,
                           record(seq, RECORD_DATA, static_cast<uint8_t>(layout.id), payload));
}

bool GroundPeer::node_send(uint8_t node, const Layout& layout, const Json& fields, std::string& error) {
    Bytes payload;
    if (protocol_of_group(layout.group) < 0 || layout.id < 0) {
        error = layout.qualified() + " does not travel on the local bus";
        return false;
    }
    if (!encode_fields(layout, fields, payload, error)) {
        return false;
    }
    if (!node_send_payload(node, layout, payload)) {
        error = "cannot send to the program";
        return false;
    }
    return true;
}

// Encodes the fields once and repeats those same bytes, with a new record number at each send. The
// first send is due at once but waits for a pump and for the program to be known. The layout is
// kept by address, so it has to outlive the entry.
bool GroundPeer::node_every(uint8_t node, const Layout& layout, const Json& fields, int64_t period_us,
                            std::string& error) {
    Bytes payload;
    if (protocol_of_group(layout.group) < 0 || layout.id < 0) {
        error = layout.qualified() + " does not travel on the local bus";
        return false;
    }
    if (period_us <= 0 || !encode_fields(layout, fields, payload, error)) {
        // An encoding error already has its text, so the general one is filled in just when error
        // is empty. Callers should pass an empty string to get the right message.
        error = error.empty() ? "a period above 0" : error;
        return false;
    }
    _periodic.push_back({node, &layout, std::move(payload), period_us, _clock()});
    return true;
}

// A node counts its requests apart from the ground's and from other nodes'. The same number may
// thus be under way for two nodes at once, which is why the answer must also match the protocol
// and be addressed to this node.
Reply GroundPeer::node_request_payload(uint8_t node, uint8_t protocol, uint8_t id, const Bytes& payload) {
    const uint32_t seq = _node_next_request[node]++;
    const Bytes bytes = record(seq, RECORD_REQUEST, id, payload);
    return await_response([&] { send_to_program(protocol, node, bytes); },
                          [&](const Message& m) {
                              return m.group != GROUP_ORNET && m.udp_protocol == protocol && m.udp_dst == node &&
                                     m.seq == seq;
                          });
}

Reply GroundPeer::node_request(uint8_t node, const Layout& layout, const Json& fields, std::string& error) {
    Bytes payload;
    const int protocol = protocol_of_group(layout.group);
    if (protocol < 0 || layout.id < 0) {
        error = layout.qualified() + " does not travel on the local bus";
        return {};
    }
    if (!encode_fields(layout, fields, payload, error)) {
        return {};
    }
    return node_request_payload(node, static_cast<uint8_t>(protocol), static_cast<uint8_t>(layout.id), payload);
}

namespace {

// These records have no number and no type: just the id, the size and the payload, placed one
// behind another. Three copies of a 4-byte payload make 3 * (1 + 4 + 4) = 27 bytes.
Bytes plain_records(const Layout& layout, const Bytes& payload, int copies) {
    Bytes out;
    for (int i = 0; i < copies; ++i) {
        out.push_back(static_cast<uint8_t>(layout.id));
        put_u32(out, static_cast<uint32_t>(payload.size()));
        out.insert(out.end(), payload.begin(), payload.end());
    }
    return out;
}

}  // namespace

// A period of 0 sends one frame now, which needs a known program. A period above 0 leaves the
// sending to run_periodic, and the call succeeds even if the program has not spoken yet. The
// copies share one frame in both cases.
bool GroundPeer::node_plain(uint8_t node, const Layout& layout, const Json& fields, int copies, int64_t period_us,
                            std::string& error) {
    Bytes payload;
    const int protocol = protocol_of_group(layout.group);
    if (protocol < 0 || layout.id < 0) {
        error = layout.qualified() + " does not travel on the local bus";
        return false;
    }
    if (copies < 1 || period_us < 0) {
        error = "at least one copy, and a period of 0 or more";
        return false;
    }
    if (!encode_fields(layout, fields, payload, error)) {
        return false;
    }
    if (period_us > 0) {
        _periodic.push_back({node, &layout, std::move(payload), period_us, _clock(), copies});
        return true;
    }
    if (!send_to_program(static_cast<uint8_t>(protocol), node, plain_records(layout, payload, copies))) {
        error = "cannot send to the program";
        return false;
    }
    return true;
}

int GroundPeer::responses_to(uint32_t seq, size_t from) const { return static_cast<int>(answers_to(seq, from).size()); }

// Collects all responses with this number, from position from in the message list on, without
// using them up. Callers note received().size() before they send, so that earlier answers are not
// counted again.
std::vector<Bytes> GroundPeer::answers_to(uint32_t seq, size_t from) const {
    std::vector<Bytes> answers;
    for (size_t i = from; i < _messages.size(); ++i) {
        const Message& m = _messages[i];
        if (m.group == GROUP_ORNET && m.type == RECORD_RESPONSE && m.seq == seq) {
            answers.push_back(m.payload);
        }
    }
    return answers;
}

// Gives the first thing that went wrong, or an empty text if the program behaved. The order
// matters: if the probe itself failed or the first packet was not taken, the later counts say
// nothing about how copies are treated.
std::string ReplayProbe::refusal_fault(const Json& fresh, int other_requests) const {
    if (!error.empty()) {
        return error;
    }
    if (!taken) {
        return "the captured packet itself was not answered";
    }
    if (answered_at_once != 0 || answered_later != 0) {
        return "the copy sent again was answered: " + std::to_string(answered_at_once) + " at once, " +
               std::to_string(answered_later) + " later";
    }
    // The probe makes one fresh set before the other requests and one after the last copy. With 5
    // others, 7 must be answered.
    if (fresh_answered != other_requests + 2) {
        return std::to_string(fresh_answered) + " of " + std::to_string(other_requests + 2) +
               " fresh sets answered";
    }
    // The comparison is exact, so for a float parameter the test should pick a value that a float
    // can hold, such as 0.5.
    if (!value || *value != fresh) {
        return "the value at the end is " + (value ? value->dump() : std::string("missing")) + ", not " +
               fresh.dump();
    }
    return "";
}

// Sends one finished packet twice in a row and a third time after other_requests further sets. The
// captured value differs from the fresh one, so a copy that took effect shows in the final value
// even if it was not answered.
ReplayProbe probe_parameter_replay(GroundPeer& peer, const std::string& name, uint8_t type, const Json& captured,
                                   const Json& fresh, int other_requests) {
    ReplayProbe probe;
    const std::optional<Bytes> payload = GroundPeer::parameter_set_payload({name, type, captured}, probe.error);
    if (!payload) {
        return probe;
    }
    const Layout& update = *Layouts::get().find_schema(GROUP_ORNET, "parameter_update");
    // The peer's own next number: a captured request was the ground's, and
    // no fresh request shares it.
    const uint32_t seq = peer.take_request_seq();
    const Bytes kept = peer.packet_of(record(seq, RECORD_REQUEST, static_cast<uint8_t>(update.id), *payload));
    const size_t start = peer.received().size();
    peer.send_packet(kept);
    peer.send_packet(kept);
    // Up to 3000 rounds of 10 ms, about 30 seconds. It sends no repeat of its own, because a
    // further copy would spoil the count.
    for (int64_t waited = 0; waited < 30000000 && peer.responses_to(seq, start) == 0 && !peer.program_gone();
         waited += 10000) {
        peer.pump(10000);
    }
    probe.taken = peer.responses_to(seq, start) > 0;
    // The program handles packets in order on one thread and answers in
    // order: once a later request is answered, any answer to the copies
    // sent before it has come.
    auto set_fresh = [&] {
        std::string error;
        const auto ack = peer.set_parameter({name, type, fresh}, error);
        // An empty ack does not equal 0, so this counts just the sets that were acknowledged as
        // done. The first error text is kept.
        probe.fresh_answered += ack == uint8_t{0} ? 1 : 0;
        if (!ack && probe.error.empty()) {
            probe.error = error;
        }
    };
    set_fresh();
    // One answer belongs to the first packet, and what is beyond it came from the second.
    probe.answered_at_once = peer.responses_to(seq, start) - (probe.taken ? 1 : 0);
    for (int i = 0; i < other_requests; ++i) {
        set_fresh();
    }
    // Noted before the third send, so answered_later does not include the answers to the first
    // two.
    const size_t later = peer.received().size();
    peer.send_packet(kept);
    set_fresh();
    probe.answered_later = peer.responses_to(seq, later);
    // The list shows what the program holds in the end. If it cannot be read, its error replaces
    // an earlier one.
    std::string error;
    const auto listed = peer.list_parameters(error);
    if (!listed) {
        probe.error = error;
        return probe;
    }
    for (const Parameter& p : *listed) {
        if (p.name == name) {
            probe.value = p.value;
        }
    }
    return probe;
}

// An answer to the held set is no fault by itself: it may be refused with a nonzero byte. Being
// answered as done, or changing the value, is one.
std::string HoldBackProbe::refusal_fault(const Json& newer) const {
    if (!error.empty()) {
        return error;
    }
    if (!newer_answered) {
        return "the newer set was not acknowledged";
    }
    if (held_done != 0) {
        return "the held-back set was answered as done " + std::to_string(held_done) + " times";
    }
    if (!value || *value != newer) {
        return "the value at the end is " + (value ? value->dump() : std::string("missing")) + ", not " +
               newer.dump();
    }
    return "";
}

// Seals a set, keeps it back, lets a newer set with a higher number go through, and delivers the
// old one after held_for_us. This is a packet that was delayed on its way and must not undo the
// newer value.
HoldBackProbe probe_held_back_set(GroundPeer& peer, const std::string& name, uint8_t type, const Json& held,
                                  const Json& newer, int64_t held_for_us) {
    HoldBackProbe probe;
    const std::optional<Bytes> payload = GroundPeer::parameter_set_payload({name, type, held}, probe.error);
    if (!payload) {
        return probe;
    }
    std::string error;
    // A node takes a request numbered 0 as the ground starting afresh: the
    // held one is not the ground's first.
    if (!peer.list_parameters(error)) {
        probe.error = error;
        return probe;
    }
    const Layout& update = *Layouts::get().find_schema(GROUP_ORNET, "parameter_update");
    const uint32_t seq = peer.take_request_seq();
    const Bytes kept = peer.packet_of(record(seq, RECORD_REQUEST, static_cast<uint8_t>(update.id), *payload));
    const auto ack = peer.set_parameter({name, type, newer}, error);
    probe.newer_answered = ack == uint8_t{0};
    if (!ack) {
        probe.error = error;
        return probe;
    }
    peer.pump(held_for_us);
    const size_t from = peer.received().size();
    peer.send_packet(kept);
    // The program answers in order: once the listing after it is answered,
    // any answer to the held packet has come.
    const auto listed = peer.list_parameters(error);
    for (const Bytes& answer : peer.answers_to(seq, from)) {
        ++probe.held_answered;
        // Done means a payload of exactly one zero byte.
        probe.held_done += answer == Bytes{0} ? 1 : 0;
    }
    if (!listed) {
        probe.error = error;
        return probe;
    }
    for (const Parameter& p : *listed) {
        if (p.name == name) {
            probe.value = p.value;
        }
    }
    return probe;
}

// Seals held copies of the request before sending it in the normal way. The copies carry the same
// number and record as the one that is answered, but each is a packet of its own.
HeldRequest GroundPeer::request_holding(uint8_t id, const Bytes& payload, int held) {
    HeldRequest out;
    out.seq = _next_request++;
    const Bytes bytes = record(out.seq, RECORD_REQUEST, id, payload);
    for (int i = 0; i < held; ++i) {
        out.copies.push_back(packet_of(bytes));
    }
    const uint32_t seq = out.seq;
    out.reply = await_response([&] { send_packet(packet_of(bytes)); },
                               [&](const Message& m) { return m.group == GROUP_ORNET && m.seq == seq; });
    return out;
}

// Takes a request number without sending anything, as if every send had been lost. The program
// sees the next request skip that number until a copy is sent.
HeldRequest GroundPeer::request_held(uint8_t id, const Bytes& payload, int copies) {
    HeldRequest out;
    out.seq = _next_request++;
    const Bytes bytes = record(out.seq, RECORD_REQUEST, id, payload);
    for (int i = 0; i < copies; ++i) {
        out.copies.push_back(packet_of(bytes));
    }
    return out;
}

// Runs many requests with up to in_flight unanswered at a time, and returns the replies in the
// order of the requests, whatever the order of the answers. in_flight must be at least 1: with 0
// nothing would be sent and the loop would not end.
std::vector<Reply> GroundPeer::request_in_flight(const std::vector<std::pair<uint8_t, Bytes>>& requests,
                                                 int in_flight) {
    struct Waiting {
        size_t index;
        uint32_t seq;
        Bytes bytes;
        int64_t sent_at;
    };
    std::vector<Reply> replies(requests.size());
    std::vector<Waiting> waiting;
    size_t next = 0;
    // Taken before the first send, so that older messages are not searched for answers.
    size_t seen = _messages.size();
    while (next < requests.size() || !waiting.empty()) {
        while (static_cast<int>(waiting.size()) < in_flight && next < requests.size()) {
            const uint32_t seq = _next_request++;
            Waiting w{next, seq, record(seq, RECORD_REQUEST, requests[next].first, requests[next].second), _clock()};
            // Set beforehand because just the faulty link overwrites it. Without one, a send
            // counts as one delivered copy.
            _last_delivered = 1;
            send_packet(packet_of(w.bytes));
            replies[next].sends = 1;
            replies[next].seq = seq;
            replies[next].delivered = _last_delivered;
            waiting.push_back(std::move(w));
            ++next;
        }
        pump(10000);
        for (; seen < _messages.size(); ++seen) {
            const Message& m = _messages[seen];
            // An answer removes its request from the waiting list, so a second answer to it finds
            // no entry and is ignored. The erase ends the inner loop at once because it makes the
            // iterator invalid.
            for (auto it = waiting.begin(); it != waiting.end(); ++it) {
                if (m.group == GROUP_ORNET && m.type == RECORD_RESPONSE && m.seq == it->seq) {
                    Reply& reply = replies[it->index];
                    reply.answered = true;
                    reply.id = m.id;
                    reply.payload = m.payload;
                    waiting.erase(it);
                    break;
                }
            }
        }
        // Each is repeated after its time-out, and fails after its repeats.
        const int64_t now = _clock();
        for (auto it = waiting.begin(); it != waiting.end();) {
            if (now - it->sent_at < REQUEST_RESEND_US) {
                ++it;
                continue;
            }
            Reply& reply = replies[it->index];
            // As in await_response, the request ends after the first send and REQUEST_RESENDS
            // repeats. Its reply stays unanswered, and the freed place goes to the next request.
            if (reply.sends > REQUEST_RESENDS || program_gone()) {
                it = waiting.erase(it);
                continue;
            }
            _last_delivered = 1;
            // Sealed anew from the kept record, so the number stays and the packet differs.
            send_packet(packet_of(it->bytes));
            reply.sends++;
            reply.delivered += _last_delivered;
            it->sent_at = now;
            ++it;
        }
    }
    return replies;
}

// The second number depends on _runs, so a listing from a later run differs in its bytes from one
// that asks for the same offset in an earlier run. probe_restart relies on that.
Bytes GroundPeer::listing_payload(uint16_t offs) const {
    Bytes payload;
    put_u16(payload, offs);
    put_u16(payload, static_cast<uint16_t>(0xFFFF - _runs));
    return payload;
}

// Reads the whole list to find one value. error is set both when the list fails and when the name
// is not in it.
std::optional<Json> parameter_value(GroundPeer& peer, const std::string& name, std::string& error) {
    const auto listed = peer.list_parameters(error);
    if (!listed) {
        return std::nullopt;
    }
    for (const Parameter& p : *listed) {
        if (p.name == name) {
            return p.value;
        }
    }
    error = "no parameter " + name;
    return std::nullopt;
}

// Sends a finished packet and then a listing. Since the program answers in order, the listing's
// answer marks the point by which any answer to the packet must have come, and no fixed wait is
// needed. Without that answer error is set, and the result may be incomplete.
std::vector<Bytes> answers_to_packet(GroundPeer& peer, const Bytes& packet, uint32_t seq, std::string& error) {
    const size_t from = peer.received().size();
    peer.send_packet(packet);
    std::string ignored;
    if (!peer.list_parameters(ignored)) {
        error = "no answer after the copy of request " + std::to_string(seq);
    }
    return peer.answers_to(seq, from);
}

int count_done(const std::vector<Bytes>& answers) {
    return static_cast<int>(std::count(answers.begin(), answers.end(), Bytes{0}));
}


// The newer set's copy may go unanswered or be answered as done, but an answer other than done
// would contradict the value that stands. The counts for the first request's copy and for the
// failed set's other answers are left to the test.
std::string FailedSetProbe::refusal_fault(const Json& newer, int later) const {
    if (!error.empty()) {
        return error;
    }
    if (failed_done != 0) {
        return "the failed set's held sends were answered as done " + std::to_string(failed_done) + " times";
    }
    if (count_done(newer_copy_answers) != static_cast<int>(newer_copy_answers.size())) {
        return "the newer set's copy was answered as not done, though its value stands";
    }
    if (later_answered != later) {
        return std::to_string(later_answered) + " of the " + std::to_string(later) + " later listings answered";
    }
    if (!value || *value != newer) {
        return "the value at the end is " + (value ? value->dump() : std::string("missing")) + ", not " + newer.dump();
    }
    return "";
}

// Numbers 0, 1 and 2 are used in turn: a listing that is answered, a set whose two sends are held
// back, and a newer set that goes through. After wait_us the held packets arrive, and later
// listings check that the program still answers.
FailedSetProbe probe_failed_set(GroundPeer& peer, const std::string& name, uint8_t type, const Json& failed,
                                const Json& newer, int64_t wait_us, int later) {
    FailedSetProbe probe;
    const Layout& listing = *Layouts::get().find_schema(GROUP_ORNET, "parameter_request");
    const Layout& update = *Layouts::get().find_schema(GROUP_ORNET, "parameter_update");
    const std::optional<Bytes> failed_payload = GroundPeer::parameter_set_payload({name, type, failed}, probe.error);
    const std::optional<Bytes> newer_payload = GroundPeer::parameter_set_payload({name, type, newer}, probe.error);
    if (!failed_payload || !newer_payload) {
        return probe;
    }
    const HeldRequest first = peer.request_holding(static_cast<uint8_t>(listing.id), peer.listing_payload(0), 1);
    // The sequence depends on starting at number 0, so the peer must be new or freshly restarted
    // when the probe begins.
    if (!first.reply.answered || first.seq != 0) {
        probe.error = "the first request was not answered, or was not the peer's first";
        return probe;
    }
    // Has to take its number before the newer set does, as the probe is about an older request
    // arriving after a newer one.
    const HeldRequest lost = peer.request_held(static_cast<uint8_t>(update.id), *failed_payload, 2);
    const HeldRequest set = peer.request_holding(static_cast<uint8_t>(update.id), *newer_payload, 1);
    if (!set.reply.answered || set.reply.payload != Bytes{0}) {
        probe.error = "the newer set was not acknowledged";
        return probe;
    }
    peer.pump(wait_us);
    probe.first_copy_answered = static_cast<int>(answers_to_packet(peer, first.copies[0], first.seq, probe.error).size());
    for (const Bytes& copy : lost.copies) {
        const std::vector<Bytes> answers = answers_to_packet(peer, copy, lost.seq, probe.error);
        probe.failed_answered += static_cast<int>(answers.size());
        probe.failed_done += count_done(answers);
    }
    probe.newer_copy_answers = answers_to_packet(peer, set.copies[0], set.seq, probe.error);
    for (int i = 0; i < later; ++i) {
        const int64_t asked = peer.now();
        if (peer.request_payload(static_cast<uint8_t>(listing.id), peer.listing_payload(0)).answered) {
            ++probe.later_answered;
        }
        // Keeps the longest time from request to result, unanswered ones included, so a program
        // that answers but needs repeats can be noticed.
        probe.slowest_later_us = std::max(probe.slowest_later_us, peer.now() - asked);
    }
    std::string error;
    probe.value = parameter_value(peer, name, error);
    if (!probe.value && probe.error.empty()) {
        probe.error = error;
    }
    return probe;
}

std::string RestartProbe::refusal_fault(const Json& new_value, int later) const {
    if (!error.empty()) {
        return error;
    }
    // As with the other probes, a held packet may be answered as long as it is not reported done.
    // repeat_answered, untaken_answered and held_answered are not judged here.
    if (held_done != 0) {
        return "the old run's held sends were answered as done " + std::to_string(held_done) + " times";
    }
    if (!new_set_answered) {
        return "the new run's set was not answered";
    }
    if (later_answered != later) {
        return std::to_string(later_answered) + " of the new run's " + std::to_string(later) + " later listings answered";
    }
    if (!value || *value != new_value) {
        return "the value at the end is " + (value ? value->dump() : std::string("missing")) + ", not " +
               new_value.dump();
    }
    return "";
}

// Plays a ground that uses up numbers, holds back two sets, and then starts afresh. Packets from
// the old run are sent into the new one, where they must not be taken as its requests. held_seq
// should be above 2, so that the two held sets are different requests.
RestartProbe probe_restart(GroundPeer& peer, const std::string& name, uint8_t type, const Json& old_value,
                           const Json& held_value, const Json& new_value, uint32_t held_seq, int64_t wait_us,
                           int later) {
    RestartProbe probe;
    const Layout& listing = *Layouts::get().find_schema(GROUP_ORNET, "parameter_request");
    const Layout& update = *Layouts::get().find_schema(GROUP_ORNET, "parameter_update");
    const std::optional<Bytes> old_payload = GroundPeer::parameter_set_payload({name, type, old_value}, probe.error);
    const std::optional<Bytes> held_payload = GroundPeer::parameter_set_payload({name, type, held_value}, probe.error);
    if (!old_payload || !held_payload) {
        return probe;
    }
    std::vector<HeldRequest> held;
    // With the peer at 0 and held_seq 5, numbers 0, 1, 3, 4 and 6 are answered listings, while 2
    // and 5 are sealed and held. The loop ends after held_seq + 1, so the program has taken a
    // number beyond the last held one.
    for (uint32_t seq = peer.next_request_seq(); seq <= held_seq + 1; seq = peer.next_request_seq()) {
        if (seq == 2 || seq == held_seq) {
            held.push_back(peer.request_held(static_cast<uint8_t>(update.id), seq == 2 ? *old_payload : *held_payload,
                                             1));
        } else if (!peer.request_payload(static_cast<uint8_t>(listing.id), peer.listing_payload(0)).answered) {
            probe.error = "the old run's listing went unanswered at " + std::to_string(seq);
            return probe;
        }
    }
    // Built before start_afresh, so it has the bytes of the old run's listings. The new run sends
    // it as a request of its own and then a listing built afterwards, to compare a repeated
    // content with a new one.
    const Bytes repeated = peer.listing_payload(0);
    // Past the window: the old run's requests all taken that long before.
    peer.pump(wait_us);
    peer.start_afresh();
    std::string error;
    // The new value is set before the held packets are sent, so that an old set taking effect
    // would overwrite it and show at the end.
    probe.new_set_answered = peer.set_parameter({name, type, new_value}, error) == uint8_t{0};
    probe.repeat_answered = peer.request_payload(static_cast<uint8_t>(listing.id), repeated).answered ? 1 : 0;
    probe.untaken_answered =
        peer.request_payload(static_cast<uint8_t>(listing.id), peer.listing_payload(0)).answered ? 1 : 0;
    for (const HeldRequest& h : held) {
        const std::vector<Bytes> answers = answers_to_packet(peer, h.copies[0], h.seq, probe.error);
        probe.held_answered += static_cast<int>(answers.size());
        probe.held_done += count_done(answers);
    }
    for (int i = 0; i < later; ++i) {
        probe.later_answered +=
            peer.request_payload(static_cast<uint8_t>(listing.id), peer.listing_payload(0)).answered ? 1 : 0;
    }
    probe.value = parameter_value(peer, name, error);
    if (!probe.value && probe.error.empty()) {
        probe.error = error;
    }
    return probe;
}

// Sends bad packets in turn for duration_us while the program is expected to carry on. The kinds
// are a cut-off header, a changed last byte, a foreign key and, if the peer has a key, an
// unencrypted packet. Without a key plain packets are the normal form, so that kind is left out.
std::optional<FloodCounts> GroundPeer::flood(const Layout& layout, const Json& fields, int64_t duration_us,
                                             int64_t every_us, std::string& error) {
    Bytes payload;
    if (layout.group != GROUP_ORNET || layout.id < 0) {
        error = layout.qualified() + " is not an ORNet message";
        return std::nullopt;
    }
    if (!encode_fields(layout, fields, payload, error)) {
        return std::nullopt;
    }
    if (every_us <= 0) {
        error = "a flood sends at intervals above 0";
        return std::nullopt;
    }
    // The request number of the next real request: were the packet taken,
    // it would be answered like one.
    const Bytes records = record(_next_request, RECORD_REQUEST, static_cast<uint8_t>(layout.id), payload);
    const Key own_key = random_key();
    FloodCounts counts;
    const int kinds = _settings.key ? 4 : 3;
    const int64_t end = _clock() + duration_us;
    for (int turn = 0; _clock() < end; ++turn) {
        Bytes packet;
        switch (turn % kinds) {
            case 0:
                packet = peer_plain(_settings.self, _settings.node, INNER_GUARANTOR, records);
                // Six bytes are less than the 10-byte packet header.
                packet.resize(6);
                counts.short_packets++;
                break;
            case 1:
                // Without a key of its own, the peer seals with the random one, so the kind exists
                // in both settings. Flipping one bit of the finished packet makes it differ from
                // what was sealed.
                packet = peer_seal(_settings.key.value_or(own_key), _settings.self, _settings.node, INNER_GUARANTOR,
                                   records);
                packet.back() ^= 0x01;
                counts.wrong_tag++;
                break;
            case 2:
                packet = peer_seal(own_key, _settings.self, _settings.node, INNER_GUARANTOR, records);
                counts.wrong_key++;
                break;
            default:
                packet = peer_plain(_settings.self, _settings.node, INNER_GUARANTOR, records);
                counts.plain++;
                break;
        }
        if (!send_packet(packet)) {
            error = "cannot send to the program";
            return std::nullopt;
        }
        // Pumping between sends keeps receiving the program's reports, and the wait is cut at the
        // end time so that the flood does not run over by an interval.
        pump(std::min(every_us, std::max<int64_t>(end - _clock(), 0)));
    }
    log({{"flood",
          {{"short", counts.short_packets},
           {"wrong_tag", counts.wrong_tag},
           {"wrong_key", counts.wrong_key},
           {"plain", counts.plain}}}});
    return counts;
}

// Drops both kinds of periodic sends of the node, those of node_every and of node_plain. Its
// stream numbers stay, so a later start goes on counting.
void GroundPeer::node_stop(uint8_t node) {
    std::erase_if(_periodic, [node](const Periodic& p) { return p.node == node; });
}

void GroundPeer::run_periodic() {
    const int64_t now = _clock();
    for (Periodic& p : _periodic) {
        // An entry that falls due before the program is known stays due, and goes out with the
        // first pass after the program has spoken.
        if (now >= p.next_us && _program_known) {
            if (p.plain_copies > 0) {
                send_to_program(static_cast<uint8_t>(protocol_of_group(p.layout->group)), p.node,
                                plain_records(*p.layout, p.payload, p.plain_copies));
            } else {
                node_send_payload(p.node, *p.layout, p.payload);
            }
            // Counted from now and not from the planned time, so missed sends are not made up.
            // With a period of 100 ms, due at 1000 and reached at 1250, one frame goes out and the
            // next is due at 1350.
            p.next_us = now + p.period_us;
        }
    }
}

// From now on frames for this node are copied to the given address, and datagrams from there are
// passed to the program. Takes the first IPv4 address found for the host. The call may block while
// the name is resolved.
bool GroundPeer::route(uint8_t node, const std::string& host, uint16_t port, std::string& error) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (rc != 0 || found == nullptr) {
        error = "cannot resolve " + host + ": " + gai_strerror(rc);
        return false;
    }
    // The address is copied out before the list is freed. The port is filled in separately, since
    // none was given to getaddrinfo.
    Route route{node, *reinterpret_cast<sockaddr_in*>(found->ai_addr)};
    freeaddrinfo(found);
    route.address.sin_port = htons(port);
    _routes.push_back(route);
    return true;
}

void GroundPeer::log(const Json& line) {
    if (_out == nullptr) {
        return;
    }
    // Bytes that are not valid UTF-8, as damaged names may contain, are replaced. The default
    // handling would throw and end the test over a log line.
    const std::string text = line.dump(-1, ' ', false, Json::error_handler_t::replace);
    fprintf(_out, "%s\n", text.c_str());
    // Flushed at each line, so that the log can be followed while the peer runs and is complete if
    // the test is killed.
    fflush(_out);
}

// Sums occurrences, not kinds: three short packets and one bad record give 4. A datagram with
// several faults counts each of them.
int GroundPeer::fault_count() const {
    int total = 0;
    for (const auto& [name, count] : _faults) {
        total += count;
    }
    return total;
}

Json GroundPeer::summary() const {
    Json faults = Json::object();
    for (const auto& [name, count] : _faults) {
        faults[name] = count;
    }
    return Json{{"datagrams", _datagrams}, {"records", _records},   {"faults", faults},
                {"fault_count", fault_count()}, {"stream_restarts", _restarts}, {"routed", _routed}};
}

}  // namespace orvanta::ground_peer
