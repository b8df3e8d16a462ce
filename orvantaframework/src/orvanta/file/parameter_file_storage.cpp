#include "orvanta/file/parameter_file_storage.h"

#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <mutex>
#include <string>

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

// "line N: " for a line of known number, else nothing.
std::string line_label(unsigned line) { return line != 0 ? "line " + std::to_string(line) + ": " : std::string(); }

// Stores a parsed float or double unless the file could not hold its line;
// false, said, when it could not.
template <typename T>
bool store_fitting(ParameterBase& parameter, T value, const char* file, unsigned line) {
    if (!parameter_line_fits(parameter.name, parameter.type, reinterpret_cast<const uint8_t*>(&value),
                             sizeof(value))) {
        char text_value[16] = {};
        parameter.format_value(text_value, sizeof(text_value));
        debug_named(PARSER_LOG_NAME,
                    "ERROR: %s: %srefused %s: value too long for the parameters file, kept %s; the line stays in the "
                    "file",
                    file, line_label(line).c_str(), parameter.name, static_cast<const char*>(text_value));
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

// False when the value was refused (and said): the parameter keeps its own.
bool apply_value(ParameterBase& parameter, uint8_t type, const char* text, const char* file, unsigned line) {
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
            // Nothing is taken, and the line stays for its parameter.
            debug_named(PARSER_LOG_NAME, "set: %s ERROR: unsupported type: %i", parameter.name, static_cast<int>(type));
            return false;
    }
    char text_value[16] = {};
    if (refusal != nullptr) {
        parameter.format_value(text_value, sizeof(text_value));
        debug_named(PARSER_LOG_NAME, "ERROR: %s: %srefused %s: %s, kept %s; the line stays in the file", file,
                    line_label(line).c_str(), parameter.name, refusal, static_cast<const char*>(text_value));
        return false;
    }
    switch (type) {
        case PARAM_TYPE_INT32:
            store(parameter, i);
            break;
        case PARAM_TYPE_FLOAT:
            if (!store_fitting(parameter, static_cast<float>(d), file, line)) {
                return false;
            }
            break;
        default:
            if (!store_fitting(parameter, d, file, line)) {
                return false;
            }
            break;
    }
    // A value too wide for the parameter is not stored, but the line still
    // counts as applied and the current value is shown.
    parameter.changed = true;
    parameter.format_value(text_value, sizeof(text_value));
    debug_named(PARSER_LOG_NAME, "set: %s = %s", parameter.name, static_cast<const char*>(text_value));
    return true;
}

// The first byte of [begin, end) that is no text (tab and carriage return
// aside), or end.
const char* no_text(const char* begin, const char* end) {
    for (const char* p = begin; p < end; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if ((c < 0x20 && c != '\t' && c != '\r') || c >= 0x7F) {
            return p;
        }
    }
    return end;
}

}  // namespace

int ParameterFileStorage::load() {
    // What an earlier load kept is of an earlier file.
    _kept.clear();
    _kept_bytes = 0;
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

long ParameterFileStorage::keep_line(std::string text, unsigned line) {
    if (_kept_bytes + text.size() > MAX_KEPT_BYTES) {
        debug_named(name, "ERROR: %s: line %u not kept: the file holds more than %zu bytes", path, line,
                    MAX_KEPT_BYTES);
        return -1;
    }
    _kept_bytes += text.size();
    _kept.push_back(KeptLine{std::move(text), {}, false, {}});
    return static_cast<long>(_kept.size() - 1);
}

int ParameterFileStorage::read(File& file) {
    _kept.clear();
    _kept_bytes = 0;
    // The kept line that stands for each parameter named so far, and the
    // number of the line it came from.
    struct Standing {
        const ParameterBase* parameter;
        long index;
        unsigned line;
    };
    std::vector<Standing> standing;
    const auto standing_for = [&standing](const ParameterBase* parameter) -> Standing* {
        for (Standing& s : standing) {
            if (s.parameter == parameter) {
                return &s;
            }
        }
        return nullptr;
    };
    // Keeps a line, and makes it stand for its parameter when it applied
    // (the later of two lines for one name applies) or when it is the first
    // its parameter refused and none applied before.
    const auto keep = [&](std::string raw, unsigned number, LineResult result, const ParameterBase* parameter) {
        const long index = keep_line(std::move(raw), number);
        if (parameter == nullptr || (result != LineResult::APPLIED && result != LineResult::REFUSED)) {
            return;
        }
        Standing* before = standing_for(parameter);
        if (result == LineResult::REFUSED && before != nullptr) {
            return;
        }
        if (before != nullptr) {
            if (before->index >= 0) {
                KeptLine& earlier = _kept[static_cast<size_t>(before->index)];
                if (!earlier.refused) {
                    debug_named(name,
                                "WARNING: %s: line %u: %s is set again on line %u, which applies; line %u "
                                "stays in the file",
                                path, before->line, parameter->name, number, before->line);
                }
                earlier.name.clear();
                earlier.refused = false;
                earlier.value.clear();
            }
            before->index = index;
            before->line = number;
        } else {
            standing.push_back(Standing{parameter, index, number});
        }
        if (index >= 0) {
            KeptLine& kept = _kept[static_cast<size_t>(index)];
            kept.name = parameter->name;
            if (result == LineResult::REFUSED) {
                kept.refused = true;
                uint8_t value[sizeof(double)] = {};
                const size_t len = parameter->get_value(value, sizeof(value));
                kept.value.assign(value, value + len);
            }
        }
    };

    char buffer[LINE_SIZE];
    size_t len = 0;
    // Lines applied, skipped or refused so far.
    unsigned lines = 0;
    // Inside a line too long for the buffer: its bytes up to its line feed
    // are kept aside.
    bool dropping = false;
    std::string long_line;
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
            long_line.append(buffer, lf != nullptr ? dropped - 1 : dropped);
            memmove(buffer, buffer + dropped, len - dropped);
            len -= dropped;
            dropping = lf == nullptr && !at_end;
            if (!dropping) {
                keep(std::move(long_line), lines, LineResult::UNREADABLE, nullptr);
                long_line.clear();
            }
        }
        // A short read leaves at least one byte free for the missing line
        // feed of the last line.
        if (at_end && !dropping && len > 0 && buffer[len - 1] != '\n') {
            buffer[len++] = '\n';
        }
        size_t pos = 0;
        for (;;) {
            const char* lf = static_cast<const char*>(memchr(buffer + pos, '\n', len - pos));
            if (lf == nullptr) {
                break;
            }
            ++lines;
            std::string raw(buffer + pos, static_cast<size_t>(lf - (buffer + pos)));
            LineResult result = LineResult::APPLIED;
            const ParameterBase* parameter = nullptr;
            const int consumed = parse_line(buffer + pos, buffer + len, path, lines, &result, &parameter);
            keep(std::move(raw), lines, result, parameter);
            pos += static_cast<size_t>(consumed);
        }
        if (at_end) {
            return 0;
        }
        memmove(buffer, buffer + pos, len - pos);
        len -= pos;
        if (len == sizeof(buffer)) {
            // Refused alone: stopping here would leave every later line at
            // its default, and the next save would write the defaults over
            // them. It is kept whole for that save.
            ++lines;
            debug_named(name, "ERROR: %s: refused line %u: longer than %zu characters; the line stays in the file",
                        path, lines, sizeof(buffer) - 1);
            long_line.assign(buffer, len);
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

int ParameterFileStorage::parse_line(char* begin, char* end, const char* file, unsigned line, LineResult* result,
                                     const ParameterBase** parameter) {
    LineResult ignored = LineResult::APPLIED;
    LineResult& outcome = result != nullptr ? *result : ignored;
    outcome = LineResult::BLANK;
    const ParameterBase* no_parameter = nullptr;
    const ParameterBase*& named = parameter != nullptr ? *parameter : no_parameter;
    named = nullptr;
    if (begin >= end) {
        return 0;
    }
    char* lf = static_cast<char*>(memchr(begin, '\n', static_cast<size_t>(end - begin)));
    if (lf == nullptr) {
        return -1;
    }
    const int consumed = static_cast<int>(lf - begin) + 1;
    const char* where = file != nullptr ? file : "parameters file";
    // A damaged byte (a NUL in a name) would make another name of it, or
    // none: the line is not read at all.
    if (const char* bad = no_text(begin, lf); bad != lf) {
        debug_named(PARSER_LOG_NAME, "ERROR: %s: %scannot be read: a byte 0x%02X in it; the line stays in the file",
                    where, line_label(line).c_str(), static_cast<unsigned>(static_cast<unsigned char>(*bad)));
        outcome = LineResult::UNREADABLE;
        return consumed;
    }
    *lf = '\0';

    char* name_field = nullptr;
    char* type_field = nullptr;
    char* value_field = nullptr;
    char* p = parse_field(begin, lf, name_field);
    p = parse_field(p, lf, type_field);
    parse_field(p, lf, value_field);
    if (name_field == nullptr) {
        return consumed;
    }
    if (name_field[0] == '#') {
        outcome = LineResult::COMMENT;
        return consumed;
    }
    if (type_field == nullptr || value_field == nullptr) {
        debug_named(PARSER_LOG_NAME, "ERROR: %s: %scannot be read: fewer than three fields; the line stays in the file",
                    where, line_label(line).c_str());
        outcome = LineResult::UNREADABLE;
        return consumed;
    }

    ParameterBase* target = parameter_list()->find(name_field);
    if (target == nullptr) {
        // A typing error, or a parameter of another version of the program.
        debug_named(PARSER_LOG_NAME, "WARNING: %s: %sno parameter is named %s; the line stays in the file", where,
                    line_label(line).c_str(), name_field);
        outcome = LineResult::UNKNOWN;
        return consumed;
    }
    named = target;
    // The type field read whole, like the value: "1x" or 257 (cut to a byte)
    // are no type, and a value of another type is no value of this one.
    const Number<uint8_t> type = read_number<uint8_t>(type_field);
    if (!type || type.value != target->type) {
        char text_value[16] = {};
        target->format_value(text_value, sizeof(text_value));
        debug_named(PARSER_LOG_NAME,
                    "ERROR: %s: %srefused %s: type %s is not its type %d, kept %s; the line stays in the "
                    "file",
                    where, line_label(line).c_str(), target->name, type_field, static_cast<int>(target->type),
                    static_cast<const char*>(text_value));
        outcome = LineResult::REFUSED;
        return consumed;
    }
    outcome = apply_value(*target, type.value, value_field, where, line) ? LineResult::APPLIED : LineResult::REFUSED;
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

bool ParameterFileStorage::write_lines(filesystem::ReplacementFile& out) {
    // Held while the list is walked, so that no parameter leaves it under the
    // writer.
    ParameterList* list = parameter_list();
    std::lock_guard<Mutex> lock(list->mutex);
    // A short count also comes with the error that stopped it.
    const auto write_text = [&](const char* text, size_t len) {
        if (out.write(text, len) != static_cast<ssize_t>(len)) {
            report_failure("saving", "writing", errno);
            return false;
        }
        return true;
    };
    const auto write_parameter = [&](const ParameterBase* parameter) {
        char line[LINE_SIZE];
        const int len = format_line(line, sizeof(line), parameter);
        if (len < 0) {
            debug_named(name, "ERROR: formatting parameter %s", parameter->name);
            return false;
        }
        return write_text(line, static_cast<size_t>(len));
    };
    // The parameter a name stands for, as a load finds it: the first
    // registered (the list's lock is held, so not through find).
    const auto registered = [list](const char* parameter_name) -> const ParameterBase* {
        for (const ParameterBase* parameter : *list) {
            if (strcmp(parameter->name, parameter_name) == 0) {
                return parameter;
            }
        }
        return nullptr;
    };
    std::vector<const ParameterBase*> written;
    for (const KeptLine& kept : _kept) {
        const ParameterBase* parameter = kept.name.empty() ? nullptr : registered(kept.name.c_str());
        if (parameter != nullptr) {
            written.push_back(parameter);
        }
        // A refused line stays as it was while its parameter keeps the value
        // it had then; a value set since is the user's newer word. A line of
        // a parameter no longer registered stays as it was too. The value is
        // read whole, as another thread may be setting it.
        bool as_it_was = parameter == nullptr;
        if (parameter != nullptr && kept.refused) {
            uint8_t value[sizeof(double)] = {};
            const size_t len = parameter->get_value(value, sizeof(value));
            as_it_was = kept.value.size() == len && std::equal(kept.value.begin(), kept.value.end(), value);
        }
        if (as_it_was) {
            if (!write_text(kept.text.data(), kept.text.size()) || !write_text("\n", 1)) {
                return false;
            }
        } else if (!write_parameter(parameter)) {
            return false;
        }
    }
    for (const ParameterBase* parameter : *list) {
        if (std::find(written.begin(), written.end(), parameter) == written.end() && !write_parameter(parameter)) {
            return false;
        }
    }
    return true;
}

int ParameterFileStorage::save() {
    filesystem::ReplacementFile out;
    if (!out.open(path, FILE_MODE)) {
        report_failure("saving", "creating", errno);
        return -1;
    }
    if (!write_lines(out)) {
        return -1;
    }
    if (!out.commit()) {
        report_failure("saving", out.failed_step(), errno);
        return -1;
    }
    return 0;
}

int ParameterFileStorage::clear() {
    debug_named(name, "Clear params");
    _kept.clear();
    _kept_bytes = 0;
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
