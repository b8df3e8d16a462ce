#include "orvanta/file/parameter_file_storage.h"

#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <fcntl.h>

#include "orvanta/console/console.h"
#include "orvanta/containers/text.h"

namespace orvanta {

namespace {

// The prefix of the lines printed while lines are applied; the parser has no
// storage object of its own.
constexpr const char* PARSER_LOG_NAME = "parameters";
constexpr mode_t FILE_MODE = 0644;

// Stores a parsed value; false when it does not fit the parameter's value.
template <typename T>
bool store(ParameterBase& parameter, T value) {
    return parameter.set_value(reinterpret_cast<const uint8_t*>(&value), sizeof(value));
}

// Stores a parsed float or double unless the file could not hold its line.
template <typename T>
bool store_fitting(ParameterBase& parameter, T value) {
    if (!parameter_line_fits(parameter.name, parameter.type, reinterpret_cast<const uint8_t*>(&value),
                             sizeof(value))) {
        debug_named(PARSER_LOG_NAME, "set: %s ERROR: value too long for the parameters file", parameter.name);
        return false;
    }
    store(parameter, value);
    return true;
}

// Why the value text is not a value of the type, or null when it is; `out`
// gets the value. White space may follow the number (a carriage return
// before the line feed of a file written with DOS line ends).
const char* read_int32(const char* text, int32_t& out) {
    const Number<int32_t> value = read_number<int32_t>(text);
    if (!value) {
        return value.error == NumberError::OUT_OF_RANGE ? "out of the int32 range" : "not an integer";
    }
    out = value.value;
    return nullptr;
}

template <typename T>
const char* read_real(const char* text, const char* range, double& out) {
    const Number<T> value = read_number<T>(text);
    if (!value) {
        return value.error == NumberError::OUT_OF_RANGE ? range : "not a number";
    }
    out = value.value;
    return nullptr;
}

void apply_value(ParameterBase& parameter, uint8_t type, const char* text, const char* file) {
    // A value that is not one of the type is refused whole: read as far as
    // it goes, or cut to the type, it would become another number that the
    // next save then writes back.
    const char* refusal = nullptr;
    int32_t i = 0;
    double d = 0;
    switch (type) {
        case PARAM_TYPE_INT32:
            refusal = read_int32(text, i);
            break;
        case PARAM_TYPE_FLOAT:
            refusal = read_real<float>(text, "out of the float range", d);
            break;
        case PARAM_TYPE_DOUBLE:
            refusal = read_real<double>(text, "out of the double range", d);
            break;
        default:
            debug_named(PARSER_LOG_NAME, "set: %s ERROR: unsupported type: %i", parameter.name, static_cast<int>(type));
            return;
    }
    char text_value[16] = {};
    if (refusal != nullptr) {
        parameter.format_value(text_value, sizeof(text_value));
        debug_named(PARSER_LOG_NAME, "ERROR: %s: refused %s: %s, kept %s", file != nullptr ? file : "parameters file",
                    parameter.name, refusal, static_cast<const char*>(text_value));
        return;
    }
    switch (type) {
        case PARAM_TYPE_INT32:
            store(parameter, i);
            break;
        case PARAM_TYPE_FLOAT:
            if (!store_fitting(parameter, static_cast<float>(d))) {
                return;
            }
            break;
        default:
            if (!store_fitting(parameter, d)) {
                return;
            }
            break;
    }
    // A value too wide for the parameter is not stored, but the line still
    // counts as applied and the current value is shown.
    parameter.changed = true;
    parameter.format_value(text_value, sizeof(text_value));
    debug_named(PARSER_LOG_NAME, "set: %s = %s", parameter.name, static_cast<const char*>(text_value));
}

}  // namespace

int ParameterFileStorage::load() {
    File file;
    if (file.open_read(path) < 0) {
        const int error = errno;
        // A first start: nothing was saved yet, and that is no error.
        if (error == ENOENT) {
            debug_named(name, "%s not found: the parameters keep their defaults", path);
        } else {
            debug_named(name, "ERROR: opening %s for reading: %s", path, strerror(error));
        }
        return -1;
    }
    const int result = read(file);
    file.close();
    return result;
}

int ParameterFileStorage::read(File& file) {
    char buffer[LINE_SIZE];
    size_t len = 0;
    // Lines applied, skipped or refused so far.
    unsigned lines = 0;
    // Inside a line too long for the buffer: its bytes up to its line feed
    // are dropped.
    bool dropping = false;
    for (;;) {
        const size_t wanted = sizeof(buffer) - len;
        const ssize_t n = file.read_full(buffer + len, wanted);
        if (n < 0) {
            debug_named(name, "ERROR: reading parameters file: %s: %s", path, strerror(errno));
            return -1;
        }
        len += static_cast<size_t>(n);
        const bool at_end = static_cast<size_t>(n) < wanted;
        if (dropping) {
            const char* lf = static_cast<const char*>(memchr(buffer, '\n', len));
            const size_t dropped = lf != nullptr ? static_cast<size_t>(lf - buffer) + 1 : len;
            memmove(buffer, buffer + dropped, len - dropped);
            len -= dropped;
            dropping = lf == nullptr;
        }
        // A short read leaves at least one byte free for the missing line
        // feed of the last line.
        if (at_end && !dropping && len > 0 && buffer[len - 1] != '\n') {
            buffer[len++] = '\n';
        }
        size_t pos = 0;
        int consumed;
        while ((consumed = parse_line(buffer + pos, buffer + len, path)) > 0) {
            pos += static_cast<size_t>(consumed);
            ++lines;
        }
        if (at_end) {
            return 0;
        }
        memmove(buffer, buffer + pos, len - pos);
        len -= pos;
        if (len == sizeof(buffer)) {
            // Refused alone: stopping here would leave every later line at
            // its default, and the next save would write the defaults over
            // them.
            ++lines;
            debug_named(name, "ERROR: %s: refused line %u: longer than %zu characters", path, lines,
                        sizeof(buffer) - 1);
            len = 0;
            dropping = true;
        }
    }
}

char* ParameterFileStorage::parse_field(char* begin, char* end, char*& out) {
    char* p = begin;
    while (p < end && is_blank(*p)) {
        ++p;
    }
    if (p == end) {
        out = nullptr;
        return end;
    }
    out = p;
    while (p < end && !is_blank(*p)) {
        ++p;
    }
    if (p == end) {
        return end;
    }
    *p = '\0';
    return p + 1;
}

int ParameterFileStorage::parse_line(char* begin, char* end, const char* file) {
    if (begin >= end) {
        return 0;
    }
    char* lf = static_cast<char*>(memchr(begin, '\n', static_cast<size_t>(end - begin)));
    if (lf == nullptr) {
        return -1;
    }
    *lf = '\0';
    const int consumed = static_cast<int>(lf - begin) + 1;

    char* name_field = nullptr;
    char* type_field = nullptr;
    char* value_field = nullptr;
    char* p = parse_field(begin, lf, name_field);
    p = parse_field(p, lf, type_field);
    parse_field(p, lf, value_field);
    if (name_field == nullptr || type_field == nullptr || value_field == nullptr) {
        return consumed;
    }

    ParameterBase* parameter = parameter_list()->find(name_field);
    if (parameter == nullptr) {
        return consumed;
    }
    // The type field read whole, like the value: "1x" or 257 (cut to a byte)
    // are no type, and a value of another type is no value of this one.
    const Number<uint8_t> type = read_number<uint8_t>(type_field);
    if (!type || type.value != parameter->type) {
        char text_value[16] = {};
        parameter->format_value(text_value, sizeof(text_value));
        debug_named(PARSER_LOG_NAME, "ERROR: %s: refused %s: type %s is not its type %d, kept %s",
                    file != nullptr ? file : "parameters file", parameter->name, type_field,
                    static_cast<int>(parameter->type), static_cast<const char*>(text_value));
        return consumed;
    }
    apply_value(*parameter, type.value, value_field, file);
    return consumed;
}

int ParameterFileStorage::format_line(char* buffer, size_t size, const ParameterBase* parameter) {
    const int head = snprintf(buffer, size, "%s\t%d\t", parameter->name, static_cast<int>(parameter->type));
    if (head < 0 || static_cast<size_t>(head) >= size) {
        return -1;
    }
    const size_t room = size - static_cast<size_t>(head);
    const int value = parameter->format_value(buffer + head, room);
    // The line feed and the NUL must both still fit after the value.
    if (value < 0 || static_cast<size_t>(value) + 2 > room) {
        return -1;
    }
    const size_t lf = static_cast<size_t>(head + value);
    buffer[lf] = '\n';
    buffer[lf + 1] = '\0';
    return static_cast<int>(lf + 1);
}

void ParameterFileStorage::report_failure(const char* operation, const char* step, int error) const {
    debug_named(name, "ERROR: %s %s: %s: %s", operation, path, step, strerror(error));
}

int ParameterFileStorage::save() {
    filesystem::ReplacementFile out;
    if (!out.open(path, FILE_MODE)) {
        report_failure("saving", "creating", errno);
        return -1;
    }
    {
        // Held while the list is walked, so that no parameter leaves it
        // under the writer.
        ParameterList* list = parameter_list();
        std::lock_guard<Mutex> lock(list->mutex);
        for (const ParameterBase* parameter : *list) {
            char line[LINE_SIZE];
            const int len = format_line(line, sizeof(line), parameter);
            if (len < 0) {
                debug_named(name, "ERROR: formatting parameter %s", parameter->name);
                return -1;
            }
            // A short count also comes with the error that stopped it.
            if (out.write(line, static_cast<size_t>(len)) != len) {
                report_failure("saving", "writing", errno);
                return -1;
            }
        }
    }
    if (!out.commit()) {
        report_failure("saving", out.failed_step(), errno);
        return -1;
    }
    return 0;
}

int ParameterFileStorage::clear() {
    debug_named(name, "Clear params");
    filesystem::ReplacementFile out;
    if (!out.open(path, FILE_MODE)) {
        report_failure("clearing", "creating", errno);
        return -1;
    }
    if (!out.commit()) {
        report_failure("clearing", out.failed_step(), errno);
        return -1;
    }
    return 0;
}

}  // namespace orvanta
