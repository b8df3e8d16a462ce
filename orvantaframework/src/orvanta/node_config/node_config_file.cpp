#include "orvanta/node_config/node_config_file.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <sys/stat.h>

#include "orvanta/console/console.h"
#include "orvanta/containers/text.h"
#include "orvanta/file/file.h"

namespace orvanta::firmware_configurator {

namespace {

const char* const LOG_NAME = "firmware_configurator";

constexpr size_t ADDRESS_DIGITS = 8;
constexpr size_t KEY_DIGITS = 2 * KEY_SIZE;

// Cuts a file into lines of at most LINE_BUFFER_SIZE - 1 characters; the line
// feed is not part of the line, and a last line without one counts whole. A
// line may end in CR LF, as a file written on another system does: the
// carriage return is no part of the line either (it would end up in the
// serial number or the ground's host name), and does not count against the
// line's length. A carriage return elsewhere stays in the line.
class LineReader {
public:
    enum Result { LINE, END, OVERFLOW, READ_ERROR };

    explicit LineReader(File& file) : _file(file) {}

    // The next line in `line` (not NUL-terminated) and its length in `len`.
    // OVERFLOW and READ_ERROR end the reading; `error` then holds the
    // failed read's errno.
    Result next(char (&line)[LINE_BUFFER_SIZE], size_t& len) {
        len = 0;
        // A carriage return held back until the next byte shows whether it
        // ends the line.
        bool carriage_return = false;
        for (;;) {
            if (_pos == _len) {
                const ssize_t n = fill();
                if (n < 0) {
                    error = errno;
                    return READ_ERROR;
                }
                if (n == 0) {
                    return len > 0 || carriage_return ? LINE : END;
                }
            }
            const char c = _chunk[_pos++];
            if (c == '\n') {
                return LINE;
            }
            if (carriage_return && !store('\r', line, len)) {
                return OVERFLOW;
            }
            carriage_return = c == '\r';
            if (!carriage_return && !store(c, line, len)) {
                return OVERFLOW;
            }
        }
    }

    int error = 0;

private:
    // The line feed needs the buffer's last byte.
    static bool store(char c, char (&line)[LINE_BUFFER_SIZE], size_t& len) {
        if (len == LINE_BUFFER_SIZE - 1) {
            return false;
        }
        line[len++] = c;
        return true;
    }

    ssize_t fill() {
        const ssize_t n = _file.read_full(_chunk, sizeof(_chunk));
        _pos = 0;
        _len = n > 0 ? static_cast<size_t>(n) : 0;
        return n;
    }

    File& _file;
    char _chunk[512];
    size_t _pos = 0;
    size_t _len = 0;
};

// Splits a line at its first blank; false for a line without one.
bool split_line(const char* line, size_t len, ConstSlice<char>& key, ConstSlice<char>& value) {
    const void* blank = memchr(line, ' ', len);
    if (blank == nullptr) {
        return false;
    }
    const size_t key_len = static_cast<size_t>(static_cast<const char*>(blank) - line);
    key = ConstSlice<char>{line, key_len};
    value = ConstSlice<char>{line + key_len + 1, len - key_len - 1};
    return true;
}

// A key matches a known key over its own length and at most one character
// past the known key's end (its terminating NUL), so a leading part of a
// known key counts as that key while a longer key does not.
bool key_matches(ConstSlice<char> key, const char* known, size_t limit) {
    const size_t n = key.len < limit ? key.len : limit;
    return strncmp(key.data, known, n) == 0;
}

bool parse_16_bytes(ConstSlice<char> text, uint8_t (&out)[KEY_SIZE]) {
    memset(out, 0, sizeof(out));
    const size_t limit = text.len < KEY_DIGITS ? text.len : KEY_DIGITS;
    size_t digits = 0;
    for (; digits < limit; ++digits) {
        const int v = hex_value(text[digits]);
        if (v < 0) {
            break;
        }
        const int shift = (digits % 2 == 0) ? 4 : 0;
        out[digits / 2] = static_cast<uint8_t>(out[digits / 2] | (v << shift));
    }
    return digits == KEY_DIGITS;
}

}  // namespace

bool parse_address(ConstSlice<char> text, uint32_t& out) {
    if (text.len < ADDRESS_DIGITS) {
        return false;
    }
    uint32_t value = 0;
    for (size_t i = 0; i < ADDRESS_DIGITS; ++i) {
        const int v = hex_value(text[i]);
        if (v < 0) {
            return false;
        }
        value = (value << 4) | static_cast<uint32_t>(v);
    }
    out = value;
    return true;
}

bool parse_key(ConstSlice<char> text, uint8_t (&out)[KEY_SIZE]) { return parse_16_bytes(text, out); }

bool parse_hash(ConstSlice<char> text, uint8_t (&out)[KEY_SIZE]) { return parse_16_bytes(text, out); }

bool parse_utm_inet_host(ConstSlice<char> text, uint8_t (&out)[HOST_SIZE]) {
    if (text.len > HOST_SIZE) {
        return false;
    }
    const void* nul = text.len == 0 ? nullptr : memchr(text.data, '\0', text.len);
    const size_t len = nul != nullptr ? static_cast<size_t>(static_cast<const char*>(nul) - text.data) : text.len;
    // The NUL needs a byte of its own.
    if (len >= HOST_SIZE) {
        return false;
    }
    memset(out, 0, sizeof(out));
    if (len != 0) {
        memcpy(out, text.data, len);
    }
    return true;
}

bool parse_utm_inet_port(ConstSlice<char> text, uint16_t& out) {
    // strtoul needs a terminated text; a value that long is no port anyway.
    char buffer[LINE_BUFFER_SIZE];
    if (text.len >= sizeof(buffer)) {
        return false;
    }
    if (text.len != 0) {
        memcpy(buffer, text.data, text.len);
    }
    buffer[text.len] = '\0';
    char* end = nullptr;
    errno = 0;
    const unsigned long value = strtoul(buffer, &end, 10);
    if (end != buffer + text.len || errno == ERANGE || value > 65535) {
        return false;
    }
    out = static_cast<uint16_t>(value);
    return true;
}

namespace {

// What reading a configuration file found: the values, which keys were valid,
// and the first thing that stopped the reading.
struct ConfigRead {
    enum Stop { NONE, OPEN_FAILED, OVERFLOW, READ_ERROR };
    enum { ADDR, KEY, UTM_ADDR, UTM_INET_ADDR, UTM_INET_PORT, KEY_COUNT };

    ornet_config config;
    bool valid[KEY_COUNT] = {};
    bool seen[KEY_COUNT] = {};
    bool any_byte = false;
    Stop stop = NONE;
    int error = 0;  // errno of a failed open or read
};

constexpr const char* KNOWN_KEYS[ConfigRead::KEY_COUNT] = {"ADDR", "KEY", "UTM_ADDR", "UTM_INET_ADDR",
                                                           "UTM_INET_PORT"};

// Reads the file without printing anything; the callers say what they found.
void read_ornet_config(const char* path, ConfigRead& read) {
    File file;
    if (file.open_read(path) < 0) {
        read.stop = ConfigRead::OPEN_FAILED;
        read.error = errno;
        return;
    }
    ornet_config& config = read.config;
    bool* valid = read.valid;
    using K = ConfigRead;

    LineReader reader(file);
    char line[LINE_BUFFER_SIZE];
    size_t len = 0;
    for (;;) {
        const LineReader::Result result = reader.next(line, len);
        if (result == LineReader::END) {
            break;
        }
        read.any_byte = true;
        if (result == LineReader::OVERFLOW) {
            read.stop = ConfigRead::OVERFLOW;
            break;
        }
        if (result == LineReader::READ_ERROR) {
            read.stop = ConfigRead::READ_ERROR;
            read.error = reader.error;
            break;
        }
        ConstSlice<char> key;
        ConstSlice<char> value;
        if (len == 0 || line[0] == '#' || !split_line(line, len, key, value)) {
            continue;
        }
        int which = -1;
        for (int k = 0; k < K::KEY_COUNT; ++k) {
            if (key_matches(key, KNOWN_KEYS[k], strlen(KNOWN_KEYS[k]) + 1)) {
                which = k;
                break;
            }
        }
        if (which >= 0) {
            read.seen[which] = true;
        }
        switch (which) {
            case K::ADDR:
                valid[K::ADDR] = parse_address(value, config.node_ornet_addr);
                break;
            case K::KEY:
                valid[K::KEY] = parse_key(value, config.node_ornet_key);
                break;
            case K::UTM_ADDR:
                valid[K::UTM_ADDR] = parse_address(value, config.utm_ornet_addr);
                break;
            case K::UTM_INET_ADDR:
                valid[K::UTM_INET_ADDR] = parse_utm_inet_host(value, config.utm_inet_host);
                break;
            case K::UTM_INET_PORT:
                valid[K::UTM_INET_PORT] = parse_utm_inet_port(value, config.utm_inet_port);
                break;
            default:
                break;
        }
    }
    config.generic_config_json = {};
}

// Why a file that was read does not hold a usable configuration, into
// `out`; false when it does.
bool describe_problem(const ConfigRead& read, char* out, size_t size) {
    switch (read.stop) {
        case ConfigRead::OPEN_FAILED:
            snprintf(out, size, "it cannot be opened (%s)", strerror(read.error));
            return true;
        case ConfigRead::READ_ERROR:
            snprintf(out, size, "it cannot be read (%s)", strerror(read.error));
            return true;
        case ConfigRead::OVERFLOW:
            snprintf(out, size, "a line is longer than %zu characters", LINE_BUFFER_SIZE - 1);
            return true;
        case ConfigRead::NONE:
            break;
    }
    if (!read.any_byte) {
        snprintf(out, size, "it is empty");
        return true;
    }
    static const char* const INVALID[ConfigRead::KEY_COUNT] = {
        "ADDR is not 8 hexadecimal digits",
        "KEY is not 32 hexadecimal digits",
        "UTM_ADDR is not 8 hexadecimal digits",
        "UTM_INET_ADDR is longer than 31 characters",
        "UTM_INET_PORT is not a number from 0 to 65535",
    };
    for (int k = 0; k < ConfigRead::KEY_COUNT; ++k) {
        if (!read.seen[k]) {
            snprintf(out, size, "it has no %s line", KNOWN_KEYS[k]);
            return true;
        }
        if (!read.valid[k]) {
            snprintf(out, size, "%s", INVALID[k]);
            return true;
        }
    }
    return false;
}

}  // namespace

bool check_ornet_config_file(const char* path) {
    ConfigRead read;
    read_ornet_config(path, read);
    explicit_bzero(read.config.node_ornet_key, sizeof(read.config.node_ornet_key));
    if (read.stop == ConfigRead::OPEN_FAILED && read.error == ENOENT) {
        return true;
    }
    char problem[128];
    if (!describe_problem(read, problem, sizeof(problem))) {
        return true;
    }
    debug_named(LOG_NAME, "CRITICAL: ORNet configuration file %s is not usable: %s; repair it, or remove it to "
                "configure the node again", path, static_cast<const char*>(problem));
    return false;
}

bool load_ornet_config(const char* path, ornet_config& out) {
    ConfigRead read;
    read_ornet_config(path, read);
    if (read.stop == ConfigRead::OPEN_FAILED) {
        // Without a file the node is configured for the first time: news,
        // not an error.
        if (read.error == ENOENT) {
            debug_named(LOG_NAME, "%s not found: the node is not configured yet", path);
        } else {
            debug_named(LOG_NAME, "ERROR: failed to open config file for reading %s: %s", path,
                        strerror(read.error));
        }
        return false;
    }
    if (read.stop == ConfigRead::OVERFLOW) {
        debug_named(LOG_NAME, "ERROR: buffer overflow");
    } else if (read.stop == ConfigRead::READ_ERROR) {
        debug_named(LOG_NAME, "ERROR: reading file: %s: %s", path, strerror(read.error));
    }
    out = read.config;
    explicit_bzero(read.config.node_ornet_key, sizeof(read.config.node_ornet_key));
    for (bool v : read.valid) {
        if (!v) {
            return false;
        }
    }
    return true;
}

bool save_ornet_config(const char* path, const ornet_config& config) {
    // A new private file replaces the old one in one step: the key is never
    // readable by others, and a failed save leaves the old file whole.
    filesystem::ReplacementFile file;
    if (!file.open(path, S_IRUSR | S_IWUSR)) {
        debug_named(LOG_NAME, "ERROR: failed to open config file for writing %s", path);
        return false;
    }

    size_t host_len = 0;
    while (host_len < HOST_SIZE && config.utm_inet_host[host_len] != 0) {
        ++host_len;
    }
    char key_text[KEY_DIGITS + 1] = {};
    for (size_t i = 0; i < KEY_SIZE; ++i) {
        snprintf(key_text + 2 * i, 3, "%02X", config.node_ornet_key[i]);
    }

    struct Line {
        char text[64];
        // What a failure line shows: the key line without its value.
        const char* shown;
    };
    Line lines[5];
    snprintf(lines[0].text, sizeof(lines[0].text), "ADDR %08X", config.node_ornet_addr);
    snprintf(lines[1].text, sizeof(lines[1].text), "KEY %s", key_text);
    snprintf(lines[2].text, sizeof(lines[2].text), "UTM_ADDR %08X", config.utm_ornet_addr);
    snprintf(lines[3].text, sizeof(lines[3].text), "UTM_INET_ADDR %.*s", static_cast<int>(host_len),
             reinterpret_cast<const char*>(config.utm_inet_host));
    snprintf(lines[4].text, sizeof(lines[4].text), "UTM_INET_PORT %u", static_cast<unsigned>(config.utm_inet_port));
    explicit_bzero(key_text, sizeof(key_text));
    for (Line& line : lines) {
        line.shown = line.text;
    }
    lines[1].shown = "KEY";

    bool written = true;
    for (const Line& line : lines) {
        const size_t len = strlen(line.text);
        if (file.write(line.text, len) != static_cast<ssize_t>(len)) {
            debug_named(LOG_NAME, "ERROR: failed to write into configuration file, Line: %s", line.shown);
            written = false;
            break;
        }
        if (file.write("\n", 1) != 1) {
            debug_named(LOG_NAME, "ERROR: failed to write newline into configuration file");
            written = false;
            break;
        }
    }
    explicit_bzero(lines[1].text, sizeof(lines[1].text));
    if (!written) {
        return false;
    }
    if (!file.commit()) {
        debug_named(LOG_NAME, "ERROR: failed %s config file %s: %s", file.failed_step(), path, strerror(errno));
        return false;
    }
    return true;
}

bool load_serial(std::string_view path, char (&out)[SERIAL_SIZE]) {
    const std::string name(path);
    File file;
    if (file.open_read(name.c_str()) < 0) {
        return false;
    }
    LineReader reader(file);
    char line[LINE_BUFFER_SIZE];
    size_t len = 0;
    for (;;) {
        const LineReader::Result result = reader.next(line, len);
        if (result == LineReader::END) {
            return false;
        }
        if (result == LineReader::OVERFLOW) {
            debug_named(LOG_NAME, "ERROR: buffer overflow");
            return false;
        }
        if (result == LineReader::READ_ERROR) {
            debug_named(LOG_NAME, "ERROR: reading file: %s: %s", name.c_str(), strerror(reader.error));
            return false;
        }
        ConstSlice<char> key;
        ConstSlice<char> value;
        if (!split_line(line, len, key, value) || !key_matches(key, "SERIAL", strlen("SERIAL") + 1)) {
            continue;
        }
        if (value.len > SERIAL_SIZE - 1) {
            return false;
        }
        memset(out, 0, sizeof(out));
        if (value.len != 0) {
            memcpy(out, value.data, value.len);
        }
        return true;
    }
}

bool validate_device_config(const device_config& config) {
    for (uint8_t b : config.hash) {
        if (b != 0) {
            return true;
        }
    }
    return false;
}

bool check_device_config_same(const device_config& a, const device_config& b) {
    return memcmp(a.hash, b.hash, sizeof(a.hash)) == 0;
}

bool validate_serial(const device_config& config) {
    return memchr(config.device_serial, 0, sizeof(config.device_serial)) != nullptr;
}

int32_t get_firmware_compatibility_number(const char (&version)[32]) {
    int dots = 0;
    size_t part_start = 0;
    // Position 31 is left for the terminating NUL; the text ends at its NUL.
    for (size_t i = 0; i < 31 && version[i] != '\0'; ++i) {
        if (version[i] != '.') {
            continue;
        }
        ++dots;
        if (dots == 2) {
            part_start = i + 1;
        } else if (dots == 3) {
            if (i == part_start) {
                return -1;
            }
            char* end = nullptr;
            errno = 0;
            const long value = strtol(version + part_start, &end, 10);
            if (end != version + i || errno == ERANGE || value < 0 || value > INT32_MAX) {
                return -1;
            }
            return static_cast<int32_t>(value);
        }
    }
    return -1;
}

}  // namespace orvanta::firmware_configurator
