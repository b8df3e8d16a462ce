/*
 * Converts node settings between text and a NodeFile, and generates the random keys such a file
 * carries. Writing formats the values and puts them in place through a temporary file. Reading
 * takes the file line by line, passes addresses and the key through the same digit parsers that
 * serve the public parse functions, and accepts the result once each required name has been seen.
 * Parse failures come back as an empty optional; the file functions also fill in an error text.
 */
#include "orvanta/ornet/test/ground_peer/node_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace orvanta::ground_peer {
namespace {

// Returns 0 to 15, or -1 for any other character. Callers with a smaller base must also refuse
// digits at or above it, as parse_digits does.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// A 32-bit number in `base`, every character a digit.
std::optional<uint32_t> parse_digits(const std::string& digits, int base) {
    // Ten characters hold the largest 32-bit decimal, 4294967295, and keep the 64-bit sum from
    // overflowing: ten hexadecimal digits need only 40 bits.
    if (digits.empty() || digits.size() > 10) {
        return std::nullopt;
    }
    uint64_t value = 0;
    for (char c : digits) {
        const int d = hex_digit(c);
        if (d < 0 || d >= base) {
            return std::nullopt;
        }
        value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    }
    // Ten digits can still exceed 32 bits: 4294967296 passes the length check and is refused here.
    if (value > 0xFFFFFFFFu) {
        return std::nullopt;
    }
    return static_cast<uint32_t>(value);
}

std::string hex8(uint32_t v) {
    // Eight digits and the terminating zero.
    char text[9];
    snprintf(text, sizeof(text), "%08X", v);
    return text;
}

}  // namespace

Key random_key() {
    Key key{};
    if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) {
        // Without a random key no test may go on: a fixed one would be
        // a built-in secret.
        fprintf(stderr, "ground peer: no random bytes for a key\n");
        abort();
    }
    return key;
}

std::optional<Key> parse_key(const std::string& text) {
    if (text.size() != 32) {
        return std::nullopt;
    }
    Key key{};
    for (size_t i = 0; i < 16; ++i) {
        const int hi = hex_digit(text[2 * i]);
        const int lo = hex_digit(text[2 * i + 1]);
        if (hi < 0 || lo < 0) {
            return std::nullopt;
        }
        // The first digit of a pair is the high half: "A5" gives 10 << 4 | 5 = 165.
        key[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return key;
}

// Without the prefix the text is decimal: "10" is 10, "0x10" is 16, and "FF" is refused. A bare
// "0x" leaves no digits and is refused too.
std::optional<uint32_t> parse_address(const std::string& text) {
    const bool hex = text.rfind("0x", 0) == 0 || text.rfind("0X", 0) == 0;
    const std::string digits = hex ? text.substr(2) : text;
    return parse_digits(digits, hex ? 16 : 10);
}

bool write_node_file(const std::string& path, const NodeFile& file, std::string& error) {
    std::string key;
    for (uint8_t byte : file.key) {
        char pair[3];
        snprintf(pair, sizeof(pair), "%02X", byte);
        key += pair;
    }
    const std::string text = "ADDR " + hex8(file.node) + "\nKEY " + key + "\nUTM_ADDR " + hex8(file.utm) +
                             "\nUTM_INET_ADDR " + file.host + "\nUTM_INET_PORT " + std::to_string(file.port) + "\n";
    const std::string temporary = path + ".tmp";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = "cannot create " + temporary + ": " + strerror(errno);
        return false;
    }
    // A short write counts as a failure; the rest is not retried.
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // Saved before close, which may overwrite errno; the message below then names the call that
    // failed.
    const int write_errno = errno;
    const bool closed = ::close(fd) == 0;
    if (!written || !closed) {
        error = "cannot write " + temporary + ": " + strerror(written ? errno : write_errno);
        ::unlink(temporary.c_str());
        return false;
    }
    // The rename comes only after a complete write and close, so a reader of `path` finds the old
    // file or the whole new one, never a part.
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        error = "cannot rename " + temporary + " to " + path + ": " + strerror(errno);
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

std::optional<NodeFile> read_node_file(const std::string& path, std::string& error) {
    std::ifstream in(path);
    if (!in) {
        error = "cannot open " + path;
        return std::nullopt;
    }
    NodeFile file;
    file.host.clear();
    // Presence is tracked apart from the values, because 0 is accepted as an address or a port and
    // so cannot mark a missing one. When a name repeats, its last line wins.
    bool node = false, key = false, utm = false, host = false, port = false;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') {
            continue;
        }
        const size_t blank = line.find(' ');
        if (blank == std::string::npos) {
            continue;
        }
        const std::string name = line.substr(0, blank);
        const std::string value = line.substr(blank + 1);
        if (name == "ADDR" || name == "UTM_ADDR") {
            // parse_digits alone would take shorter text; the file's addresses must have exactly 8
            // digits, without "0x".
            const auto address = value.size() == 8 ? parse_digits(value, 16) : std::nullopt;
            if (!address) {
                error = path + ": bad " + name;
                return std::nullopt;
            }
            (name == "ADDR" ? file.node : file.utm) = *address;
            (name == "ADDR" ? node : utm) = true;
        } else if (name == "KEY") {
            const auto parsed = parse_key(value);
            if (!parsed) {
                error = path + ": bad KEY";
                return std::nullopt;
            }
            file.key = *parsed;
            key = true;
        } else if (name == "UTM_INET_ADDR") {
            file.host = value;
            host = true;
        } else if (name == "UTM_INET_PORT") {
            char* end = nullptr;
            const unsigned long v = strtoul(value.c_str(), &end, 10);
            // strtoul returns 0 for empty text, hence the separate check; `end` short of the
            // terminator means trailing characters, as in "80x".
            if (value.empty() || *end != '\0' || v > 65535) {
                error = path + ": bad UTM_INET_PORT";
                return std::nullopt;
            }
            file.port = static_cast<uint16_t>(v);
            port = true;
        }
    }
    if (!(node && key && utm && host && port)) {
        error = path + ": a value is missing";
        return std::nullopt;
    }
    return file;
}

}  // namespace orvanta::ground_peer
