/*
 * Implements the parameters and the process-wide list that holds them. A parameter takes its
 * default and then registers itself, and its destructor removes it again. Value bytes pass through
 * two helpers that move whole words atomically, so `mutex` guards the list and not the values.
 * Loads, saves and clears share one path that compares the update topic's revision with `_kept`; a
 * change therefore counts as unsaved only once notify has announced it, which set_value does not
 * do.
 */
#include "orvanta/parameters/parameters.h"

#include <cstring>
#include <mutex>

namespace orvanta {

namespace {

// Moves `len` bytes between value storage and plain memory. A value of 4 or
// 8 aligned bytes, which every Parameter<T> has, moves as one relaxed atomic
// word; anything else is copied byte by byte.
template <typename Word>
bool is_word(const uint8_t* p, size_t len) {
    // Atomic access needs an aligned address: four bytes starting at an address that ends in 2 are
    // copied bytewise instead.
    return len == sizeof(Word) && reinterpret_cast<uintptr_t>(p) % alignof(Word) == 0;
}

// Only `target` decides the path. `src` is first copied into a local word, so it may have any
// alignment.
void store_value_bytes(uint8_t* target, const uint8_t* src, size_t len) {
    if (is_word<uint32_t>(target, len)) {
        uint32_t word;
        memcpy(&word, src, sizeof(word));
        __atomic_store_n(reinterpret_cast<uint32_t*>(target), word, __ATOMIC_RELAXED);
    } else if (is_word<uint64_t>(target, len)) {
        uint64_t word;
        memcpy(&word, src, sizeof(word));
        __atomic_store_n(reinterpret_cast<uint64_t*>(target), word, __ATOMIC_RELAXED);
    } else if (len != 0) {
        // The length check above keeps memcpy from being called with null pointers, which is
        // undefined even for zero bytes.
        memcpy(target, src, len);
    }
}

// The counterpart of store_value_bytes: here the alignment of `source` decides, and `out` may lie
// anywhere.
void load_value_bytes(uint8_t* out, const uint8_t* source, size_t len) {
    if (is_word<uint32_t>(source, len)) {
        const uint32_t word = __atomic_load_n(reinterpret_cast<const uint32_t*>(source), __ATOMIC_RELAXED);
        memcpy(out, &word, sizeof(word));
    } else if (is_word<uint64_t>(source, len)) {
        const uint64_t word = __atomic_load_n(reinterpret_cast<const uint64_t*>(source), __ATOMIC_RELAXED);
        memcpy(out, &word, sizeof(word));
    } else if (len != 0) {
        memcpy(out, source, len);
    }
}

// Copies the default into the value when the value has room for it.
void restore_default(ParameterBase& parameter) {
    const Slice<uint8_t>& def = parameter.default_value;
    // A default that is too large is skipped whole, not cut, and the value stays as it was.
    if (def.len > parameter.value.capacity) {
        return;
    }
    // The default goes through a local copy so that it is read as one atomic word, even while
    // set_default is writing it on another thread. Passing def.data straight to set_value would
    // read it with a plain memcpy.
    uint8_t word[sizeof(uint64_t)];
    if (def.len <= sizeof(word)) {
        load_value_bytes(word, def.data, def.len);
        parameter.set_value(word, def.len);
    } else {
        parameter.set_value(def.data, def.len);
    }
}

}  // namespace

// The default is stored before add makes the parameter visible, so a thread walking the list does
// not meet an unset value.
ParameterBase::ParameterBase(const char* name_, ParameterType type_, Slice<uint8_t> value_,
                             Slice<uint8_t> default_value_)
    : name(name_), type(type_), value(value_), default_value(default_value_) {
    restore_default(*this);
    parameter_list()->add(this);
}

// The list is complete before the first parameter's constructor ends, so it is destroyed after
// parameters of static lifetime and can still be used here.
ParameterBase::~ParameterBase() { parameter_list()->remove(this); }

// A shorter value is accepted and shortens `value.len`. Two bytes in an int32 would be stored, but
// format_value then returns -1.
bool ParameterBase::set_value(const uint8_t* data, size_t len) {
    if (len > value.capacity) {
        return false;
    }
    store_value_bytes(value.data, data, len);
    // A typed parameter's size never changes: leaving it unwritten keeps a
    // writer from racing the saver thread, which reads it while formatting.
    if (value.len != len) {
        value.len = len;
    }
    return true;
}

size_t ParameterBase::get_value(uint8_t* out, size_t capacity) const {
    if (value.len > capacity) {
        return 0;
    }
    load_value_bytes(out, value.data, value.len);
    return value.len;
}

// The width is checked first because each case copies a fixed number of bytes. memcpy also allows
// `value` to be unaligned. The float 1.5 gives "1.500000". A null buffer of size 0 only measures
// the text.
int format_parameter_value(char* buffer, size_t size, uint8_t type, const uint8_t* value, size_t len) {
    if (len != parameter_value_width(type)) {
        return -1;
    }
    switch (type) {
        case PARAM_TYPE_INT32: {
            int32_t v;
            memcpy(&v, value, sizeof(v));
            return snprintf(buffer, size, "%d", v);
        }
        case PARAM_TYPE_FLOAT: {
            float v;
            memcpy(&v, value, sizeof(v));
            return snprintf(buffer, size, "%.6f", static_cast<double>(v));
        }
        case PARAM_TYPE_DOUBLE: {
            double v;
            memcpy(&v, value, sizeof(v));
            return snprintf(buffer, size, "%.6f", v);
        }
    }
    return -1;
}

// Measures both parts without writing. Name "A" of type 0 with value 12 takes 4 + 2 characters,
// plus 2 makes 8. The double 1e300 needs 308 characters for its value alone and is refused, as is
// a type that cannot be formatted.
bool parameter_line_fits(const char* name, uint8_t type, const uint8_t* value, size_t len) {
    const int head = snprintf(nullptr, 0, "%s\t%d\t", name, static_cast<int>(type));
    const int digits = format_parameter_value(nullptr, 0, type, value, len);
    // The line feed and the NUL follow the value.
    return head >= 0 && digits >= 0 &&
           static_cast<size_t>(head) + static_cast<size_t>(digits) + 2 <= PARAMETER_LINE_SIZE;
}

int ParameterBase::format_value(char* buffer, size_t size) const {
    uint8_t bytes[sizeof(double)] = {};
    // Eight bytes hold the widest type. A value that does not fit yields length 0, which matches
    // no type's width and so ends in -1.
    const size_t len = get_value(bytes, sizeof(bytes));
    return format_parameter_value(buffer, size, type, bytes, len);
}

ParameterList::ParameterList() : update_topic(topics::parameters_update()) {}

void ParameterList::add(ParameterBase* parameter) {
    std::lock_guard<Mutex> lock(mutex);
    parameters.push_back(parameter);
}

// A parameter that a full list refused is not found here, and its removal changes nothing.
void ParameterList::remove(ParameterBase* parameter) {
    std::lock_guard<Mutex> lock(mutex);
    for (size_t i = 0; i < parameters.size; ++i) {
        if (parameters[i] == parameter) {
            parameters.remove(i);
            return;
        }
    }
}

// The lock ends with the call, so the result is usable only as long as the parameter itself lives.
ParameterBase* ParameterList::find(const char* parameter_name) {
    std::lock_guard<Mutex> lock(mutex);
    for (ParameterBase* parameter : parameters) {
        if (strcmp(parameter->name, parameter_name) == 0) {
            return parameter;
        }
    }
    return nullptr;
}

// The index is not permanent: removing an earlier entry lowers it by one.
int ParameterList::get_id(const ParameterBase* parameter) {
    std::lock_guard<Mutex> lock(mutex);
    for (size_t i = 0; i < parameters.size; ++i) {
        if (parameters[i] == parameter) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

uint64_t ParameterList::announcements() {
    std::lock_guard<Mutex> lock(update_topic->mutex);
    return update_topic->revision;
}

// `_kept` only moves forward. Test and store are separate steps, which is enough because the
// caller holds `_storage_mutex`.
void ParameterList::keep(uint64_t revision) {
    if (revision > _kept.load()) {
        _kept.store(revision);
    }
}

int ParameterList::through_storage(int (ParameterStorage::*operation)(), bool announce) {
    if (storage == nullptr) {
        return -1;
    }
    std::lock_guard<Mutex> lock(_storage_mutex);
    // Read before the values are: a change announced while a save writes
    // them may be missing from the file, so it still counts as unsaved.
    const uint64_t before = announcements();
    const int result = (storage->*operation)();
    // With `before` at 5, a load announces revision 6 and keeps 6, so nothing is unsaved; if
    // another thread announced meanwhile, the revision is 7 and that change still counts. A failed
    // operation leaves `_kept` alone, so unsaved changes stay unsaved.
    if (result == 0) {
        if (announce) {
            notify(true);
        }
        // A load's own announcement is no change; any other made meanwhile
        // stays one.
        keep(announce ? before + 1 : before);
    }
    return result;
}

int ParameterList::load() { return through_storage(&ParameterStorage::load, true); }

int ParameterList::save() { return through_storage(&ParameterStorage::save, false); }

int ParameterList::clear() { return through_storage(&ParameterStorage::clear, false); }

bool ParameterList::unsaved_changes() { return announcements() > _kept.load(); }

void ParameterList::reset() {
    std::lock_guard<Mutex> lock(mutex);
    for (ParameterBase* parameter : parameters) {
        restore_default(*parameter);
        // With the flag cleared, a later set_default moves the current value again.
        parameter->changed = false;
    }
}

void ParameterList::notify(bool saved) {
    msgs::autopilot::parameters_update msg;
    msg.saved = saved ? 1 : 0;
    update_topic->publish(msg);
}

void ParameterList::dump() {
    std::lock_guard<Mutex> lock(mutex);
    debug("Parameters:");
    for (const ParameterBase* parameter : parameters) {
        // Longer values are cut to 15 characters: 1234567890.5 prints as 1234567890.5000. The zero
        // fill leaves an empty text when the value cannot be formatted.
        char text[16] = {};
        parameter->format_value(text, sizeof(text));
        debug("\t%s = %s", parameter->name, static_cast<const char*>(text));
    }
    debug("\tOverflowed: %s", parameters.overflow ? "YES" : "no");
}

ParameterList* parameter_list() {
    // A function-local static is built once, on the first call, even with several threads, so
    // parameters defined at namespace scope in any file can register whatever their initialization
    // order.
    static ParameterList list;
    return &list;
}

}  // namespace orvanta
