#include "orvanta/remote_parameters/parameters_handler.h"

#include <algorithm>
#include <cstring>

#include "orvanta/console/console.h"
#include "orvanta/msgcodec/msgcodec_wrapper.h"
#include "orvanta/msgs/ornet.h"
#include "orvanta/parameters/parameters.h"

namespace orvanta::ornet {

namespace {

constexpr uint8_t PARAMETER_REQUEST_ID = msgs::ornet::parameter_request::ID;
constexpr uint8_t PARAMETER_UPDATE_ID = msgs::ornet::parameter_update::ID;

// offs and total_count, then the byte count of params.
constexpr size_t SET_HEADER_SIZE = 8;
// Type byte, name length, value length.
constexpr size_t ENTRY_OVERHEAD = 9;
// Names are at most 31 characters.
constexpr size_t NAME_BUFFER_SIZE = 32;
// A parameter_ack record: id, size, error.
constexpr size_t ACK_RECORD_SIZE = ::msgcodec::HEADER_SIZE + msgs::ornet::parameter_ack::FIXED_SIZE;

// One entry of parameter_update.params, pointing into the request.
struct Entry {
    uint8_t type = 0;
    const uint8_t* name = nullptr;
    uint32_t name_len = 0;
    const uint8_t* value = nullptr;
    uint32_t value_len = 0;
};

// Reads the entry at `p` and moves past it; false when its fields run past
// `end`.
bool read_entry(const uint8_t*& p, const uint8_t* end, Entry& entry) {
    if (static_cast<size_t>(end - p) < 1 + sizeof(uint32_t)) {
        return false;
    }
    entry.type = p[0];
    entry.name_len = ::msgcodec::load<uint32_t>(p + 1);
    p += 1 + sizeof(uint32_t);
    if (entry.name_len > static_cast<size_t>(end - p)) {
        return false;
    }
    entry.name = p;
    p += entry.name_len;
    if (static_cast<size_t>(end - p) < sizeof(uint32_t)) {
        return false;
    }
    entry.value_len = ::msgcodec::load<uint32_t>(p);
    p += sizeof(uint32_t);
    if (entry.value_len > static_cast<size_t>(end - p)) {
        return false;
    }
    entry.value = p;
    p += entry.value_len;
    return true;
}

// The entry's name as a C string. A name with a NUL inside is left empty:
// it cannot be the name of any parameter, though its leading part could be.
void copy_name(const Entry& entry, char (&name)[NAME_BUFFER_SIZE]) {
    name[0] = '\0';
    if (entry.name_len >= NAME_BUFFER_SIZE || memchr(entry.name, '\0', entry.name_len) != nullptr) {
        return;
    }
    memcpy(name, entry.name, entry.name_len);
    name[entry.name_len] = '\0';
}

}  // namespace

ParametersHandler::ParametersHandler(ORNetBridge& bridge) : ORNetHandler(bridge, PERIOD_US) {}

bool ParametersHandler::handle_ornet_request(uint32_t peer, const ::msgcodec::MessageInfo& message,
                                             Slice<uint8_t>& response) {
    (void)peer;
    switch (message.id) {
        case PARAMETER_REQUEST_ID:
            return handle_list(message, response);
        case PARAMETER_UPDATE_ID:
            return handle_set(message, response);
        default:
            return false;
    }
}

bool ParametersHandler::refuse_ornet_request(uint32_t peer, const ::msgcodec::MessageInfo& message,
                                             Slice<uint8_t>& response) {
    (void)peer;
    if (message.id != PARAMETER_UPDATE_ID) {
        return false;
    }
    return msgcodec_wrapper::serialize(msgs::ornet::parameter_ack{1}, response) > 0;
}

bool ParametersHandler::handle_list(const ::msgcodec::MessageInfo& message, Slice<uint8_t>& response) {
    msgs::ornet::parameter_request request;
    if (!::msgcodec::deserialize(message, request)) {
        return false;
    }
    // A listing says what the values are now: a copy of it is read again.
    _bridge.get_guarantor().answer_afresh();
    ParameterList* list = parameter_list();
    const size_t total = list->size();
    if (request.offs >= total) {
        return false;
    }

    _len = 0;
    const size_t end_index = size_t{request.offs} + request.count;
    for (size_t i = request.offs; i < total && i < end_index; ++i) {
        const ParameterBase* parameter = (*list)[i];
        const size_t name_len = strlen(parameter->name);
        const size_t value_len = parameter->value.len;
        if (ENTRY_OVERHEAD + name_len + value_len > BUFFER_SIZE - _len) {
            break;
        }
        uint8_t* p = _buffer.data() + _len;
        p[0] = parameter->type;
        ::msgcodec::store<uint32_t>(p + 1, static_cast<uint32_t>(name_len));
        memcpy(p + 5, parameter->name, name_len);
        p += 5 + name_len;
        ::msgcodec::store<uint32_t>(p, static_cast<uint32_t>(value_len));
        // Read as one whole value: the saver or another thread may be setting it.
        parameter->get_value(p + 4, value_len);
        _len += ENTRY_OVERHEAD + name_len + value_len;
    }

    msgs::ornet::parameter_update reply;
    reply.offs = request.offs;
    reply.total_count = static_cast<uint16_t>(total);
    reply.params = ::msgcodec::Array<uint8_t>{_buffer.data(), static_cast<uint32_t>(_len)};
    return msgcodec_wrapper::serialize(reply, response) > 0;
}

bool ParametersHandler::handle_set(const ::msgcodec::MessageInfo& message, Slice<uint8_t>& response) {
    if (message.size < SET_HEADER_SIZE) {
        return false;
    }
    const uint32_t count = ::msgcodec::load<uint32_t>(message.data + 4);
    if (count > BUFFER_SIZE) {
        return false;
    }
    // A request that cannot be answered must not change anything either: the
    // ground would repeat it without knowing whether it took.
    if (response.len > response.capacity || response.room() < ACK_RECORD_SIZE) {
        return false;
    }

    // Only the bytes the request holds are copied, whatever its count says.
    const size_t available = message.size - SET_HEADER_SIZE;
    _len = std::min<size_t>(count, available);
    if (_len != 0) {
        memcpy(_buffer.data(), message.data + SET_HEADER_SIZE, _len);
    }

    bool ok = false;
    if (count > available) {
        debug_named(_name, "parameter parse error");
    } else {
        ok = check_entries() && !superseded_entry();
    }
    if (ok) {
        apply_entries();
        ParameterList* list = parameter_list();
        // The storage names the file and the reason when it cannot save.
        if (_save_before_answering && list->storage != nullptr && list->save() != 0) {
            undo_entries();
            debug_named(_name, "error saving parameters: the set is undone");
            ok = false;
        } else {
            list->notify(false);
            for (size_t i = 0; i < _changes; ++i) {
                _settings.note(reinterpret_cast<uintptr_t>(_previous[i].parameter), _bridge.get_guarantor());
            }
        }
    }

    msgs::ornet::parameter_ack ack;
    ack.error = ok ? 0 : 1;
    return msgcodec_wrapper::serialize(ack, response) > 0;
}

bool ParametersHandler::check_entries() {
    ParameterList* list = parameter_list();
    const uint8_t* p = _buffer.data();
    const uint8_t* end = p + _len;
    while (p < end) {
        Entry entry;
        if (!read_entry(p, end, entry)) {
            debug_named(_name, "parameter parse error");
            return false;
        }
        if (entry.name_len >= NAME_BUFFER_SIZE) {
            debug_named(_name, "parameter name is too long");
            return false;
        }
        char name[NAME_BUFFER_SIZE];
        copy_name(entry, name);
        const ParameterBase* parameter = name[0] != '\0' ? list->find(name) : nullptr;
        if (parameter == nullptr) {
            debug_named(_name, "parameter not found: %s", static_cast<const char*>(name));
            return false;
        }
        const size_t width = parameter_value_width(parameter->type);
        if (entry.type != parameter->type || width == 0 || entry.value_len != width ||
            entry.value_len > parameter->value.capacity) {
            debug_named(_name, "parameter type mismatch: %s", static_cast<const char*>(name));
            return false;
        }
        // Stored, it would make every later save of the parameters fail.
        if (!parameter_line_fits(parameter->name, parameter->type, entry.value, entry.value_len)) {
            debug_named(_name, "parameter value too long for the parameters file: %s",
                        static_cast<const char*>(name));
            return false;
        }
    }
    return true;
}

namespace {

// Prints a parameter's value as the parameter list does.
void log_value(const ParameterBase& parameter) {
    char text[16] = {};
    parameter.format_value(text, sizeof(text));
    debug_named(parameter_list()->name, "set: %s = %s", parameter.name, static_cast<const char*>(text));
}

}  // namespace

bool ParametersHandler::superseded_entry() {
    const guarantor::Guarantor& order = _bridge.get_guarantor();
    ParameterList* list = parameter_list();
    const uint8_t* p = _buffer.data();
    const uint8_t* end = p + _len;
    Entry entry;
    while (p < end && read_entry(p, end, entry)) {
        char name[NAME_BUFFER_SIZE];
        copy_name(entry, name);
        const ParameterBase* parameter = list->find(name);
        if (parameter != nullptr && _settings.superseded(reinterpret_cast<uintptr_t>(parameter), order)) {
            debug_named_limited(_superseded_lines, order.clock(), _name,
                                "parameter set not applied: a newer set of the ground set %s", parameter->name);
            return true;
        }
    }
    return false;
}

void ParametersHandler::apply_entries() {
    ParameterList* list = parameter_list();
    const uint8_t* p = _buffer.data();
    const uint8_t* end = p + _len;
    Entry entry;
    _changes = 0;
    while (p < end && read_entry(p, end, entry) && _changes < _previous.size()) {
        char name[NAME_BUFFER_SIZE];
        copy_name(entry, name);
        ParameterBase* parameter = list->find(name);
        if (parameter == nullptr) {
            continue;  // checked before; nothing changes the list in between
        }
        Previous& previous = _previous[_changes];
        previous.parameter = parameter;
        previous.len = parameter->get_value(previous.value, sizeof(previous.value));
        previous.changed = parameter->changed;
        if (!parameter->set_value(entry.value, entry.value_len)) {
            continue;
        }
        ++_changes;
        parameter->changed = true;
        log_value(*parameter);
    }
}

void ParametersHandler::undo_entries() {
    while (_changes > 0) {
        const Previous& previous = _previous[--_changes];
        previous.parameter->set_value(previous.value, previous.len);
        previous.parameter->changed = previous.changed;
        log_value(*previous.parameter);
    }
}

}  // namespace orvanta::ornet
