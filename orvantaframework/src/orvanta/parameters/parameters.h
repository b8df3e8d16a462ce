#pragma once

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <type_traits>

#include "orvanta/console/console.h"
#include "orvanta/containers/array_list.h"
#include "orvanta/containers/slice.h"
#include "orvanta/framework_topics/framework_topics.h"

namespace orvanta {

// The type of a parameter's value. The number is what the parameters file
// writes in its type column and what remote parameter records carry.
enum ParameterType : uint8_t {
    PARAM_TYPE_INT32 = 0,
    PARAM_TYPE_FLOAT = 1,
    PARAM_TYPE_DOUBLE = 2,
};

// The bytes a value of this type takes on the wire and in files: 4 for int32
// and float, 8 for double, 0 for any other type.
inline size_t parameter_value_width(uint8_t type) {
    switch (type) {
        case PARAM_TYPE_INT32:
        case PARAM_TYPE_FLOAT:
            return 4;
        case PARAM_TYPE_DOUBLE:
            return 8;
        default:
            return 0;
    }
}

// Formats `len` value bytes of a parameter of `type` as the console and the
// parameters file show them: "%d" for int32, "%.6f" for float and double, cut
// to fit `size`. Returns snprintf's result, or -1 for a type without a text
// form or bytes of the wrong width.
int format_parameter_value(char* buffer, size_t size, uint8_t type, const uint8_t* value, size_t len);

// The longest line of the parameters file, with its line feed and NUL.
constexpr size_t PARAMETER_LINE_SIZE = 64;

// Whether the parameters file can hold the line of parameter `name` with
// these value bytes. A float or double of huge magnitude takes hundreds of
// digits in "%.6f": taken in from a file or a peer, it would make every
// later save of the parameters fail.
bool parameter_line_fits(const char* name, uint8_t type, const uint8_t* value, size_t len);

// A named tuning value, registered in parameter_list() from construction to
// destruction. The name is not copied. `value` and `default_value` are slices
// over bytes the derived object owns.
//
// A parameter is neither copyable nor movable: the list holds its address and
// its slices point into the object itself, so a copy or a move would leave
// one of them reading storage it does not own.
//
// Values are read and written whole, as one relaxed atomic word, so a reader
// on another thread (the parameters saver) never sees half of a concurrent
// write. Writers go through set_value or Parameter<T>::set.
struct ParameterBase {
    ParameterBase(const char* name, ParameterType type, Slice<uint8_t> value, Slice<uint8_t> default_value);
    ~ParameterBase();
    ParameterBase(const ParameterBase&) = delete;
    ParameterBase& operator=(const ParameterBase&) = delete;

    // Stores `len` bytes as the current value; false, with nothing stored,
    // when they do not fit the value's capacity. `changed` is the caller's.
    bool set_value(const uint8_t* data, size_t len);
    // Copies the current value into `out` (room for `capacity` bytes) and
    // returns its size, or 0 when it does not fit.
    size_t get_value(uint8_t* out, size_t capacity) const;

    // Formats the current value as the console and the parameters file show
    // it: "%d" for int32, "%.6f" for float and double, cut to fit `size`.
    // Returns snprintf's result, or -1 for a type without a text form.
    int format_value(char* buffer, size_t size) const;

    const char* name;
    ParameterType type;
    Slice<uint8_t> value;
    Slice<uint8_t> default_value;
    bool changed = false;
};

namespace parameters_detail {

template <typename T>
constexpr ParameterType parameter_type() {
    if constexpr (std::is_same_v<T, int32_t>) {
        return PARAM_TYPE_INT32;
    } else if constexpr (std::is_same_v<T, float>) {
        return PARAM_TYPE_FLOAT;
    } else {
        static_assert(std::is_same_v<T, double>, "parameters are int32_t, float or double");
        return PARAM_TYPE_DOUBLE;
    }
}

// The value words of a Parameter<T>, laid out before its ParameterBase so
// that they hold the default before the parameter is registered. Values are
// kept as unsigned words of T's width: every access, whether typed through
// Parameter<T> or as bytes through the slices, is then one relaxed atomic
// load or store of that word.
template <typename T>
struct ParameterValues {
    using Word = std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>;
    static_assert(sizeof(T) == sizeof(Word));

    explicit ParameterValues(T default_value)
        : current(std::bit_cast<Word>(default_value)),
          fallback(std::bit_cast<Word>(default_value)),
          last(default_value) {}

    Word current;
    Word fallback;
    T last;
};

template <typename T, typename Word>
T load_word(const Word& word) {
    return std::bit_cast<T>(__atomic_load_n(&word, __ATOMIC_RELAXED));
}

template <typename Word, typename T>
void store_word(Word& word, T value) {
    __atomic_store_n(&word, std::bit_cast<Word>(value), __ATOMIC_RELAXED);
}

}  // namespace parameters_detail

// A parameter of type T (int32_t, float or double) holding its current value,
// its default and a third copy, `last`, all set to the default at
// construction. The framework never touches `last`: an owner may keep there
// the value it last applied, to see what changed on PARAMETERS_UPDATE.
template <typename T>
class Parameter : private parameters_detail::ParameterValues<T>, public ParameterBase {
    using Values = parameters_detail::ParameterValues<T>;

public:
    Parameter(const char* parameter_name, T fallback_value)
        : Values(fallback_value),
          ParameterBase(parameter_name, parameters_detail::parameter_type<T>(),
                        Slice<uint8_t>{reinterpret_cast<uint8_t*>(&this->current), sizeof(T), sizeof(T)},
                        Slice<uint8_t>{reinterpret_cast<uint8_t*>(&this->fallback), sizeof(T), sizeof(T)}) {}

    // The current value.
    T get() const { return parameters_detail::load_word<T>(Values::current); }
    operator T() const { return get(); }
    // Sets the current value as the owner does; `changed` stays as it is.
    void set(T v) { parameters_detail::store_word(Values::current, v); }

    T get_default() const { return parameters_detail::load_word<T>(Values::fallback); }
    // Gives the parameter a new default, as a program does for its own
    // defaults before the parameters file is loaded: the current value follows
    // unless it was set from outside (`changed`).
    void set_default(T v) {
        parameters_detail::store_word(Values::fallback, v);
        if (!changed) {
            set(v);
        }
    }

    T& last() { return Values::last; }
    const T& last() const { return Values::last; }
};

namespace parameters_detail {

// The name buffer of a ParameterFormatted, filled before the parameter
// registers so that the list never sees an unfinished name.
struct FormattedName {
    static constexpr size_t SIZE = 32;

    FormattedName(const char* format, int instance) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        snprintf(text, sizeof(text), format, instance);
#pragma GCC diagnostic pop
    }

    char text[SIZE] = {};
};

}  // namespace parameters_detail

// A parameter whose name is printed from a format with one integer, so that
// several instances of one component get distinct names ("GNS%i_BAUDRATE").
// Names longer than 31 characters are cut.
template <typename T>
class ParameterFormatted : private parameters_detail::FormattedName, public Parameter<T> {
public:
    ParameterFormatted(const char* format, int instance, T fallback_value)
        : parameters_detail::FormattedName(format, instance), Parameter<T>(FormattedName::text, fallback_value) {}
};

// Where the parameter list loads its values from and saves them to (the
// parameters file). Results: 0 on success.
class ParameterStorage {
public:
    virtual int load() = 0;
    virtual int save() = 0;
    virtual int clear() = 0;

protected:
    ~ParameterStorage() = default;
};

// The process-wide list of registered parameters, in registration order.
//
// Registration and removal take `mutex`, since components may be built on
// more than one thread; find and get_id take it too. Walks with begin/end or
// an index run unlocked, as loading, saving and remote access do on the
// threads that call them: they happen after start-up, when the list no longer
// changes.
struct ParameterList {
    static constexpr size_t CAPACITY = 300;

    ParameterList();
    ParameterList(const ParameterList&) = delete;
    ParameterList& operator=(const ParameterList&) = delete;

    // Appends; a full list refuses it and sets the overflow flag. Names need
    // not be unique.
    void add(ParameterBase* parameter);
    // Removes the first entry equal to `parameter`; later entries move down.
    void remove(ParameterBase* parameter);
    // The first registered parameter of that exact name, or null.
    ParameterBase* find(const char* parameter_name);
    // Its index in registration order, or -1.
    int get_id(const ParameterBase* parameter);

    size_t size() const { return parameters.size; }
    ParameterBase* operator[](size_t i) const { return parameters[i]; }
    ParameterBase* const* begin() const { return parameters.begin(); }
    ParameterBase* const* end() const { return parameters.end(); }
    bool overflow() const { return parameters.overflow; }

    void set_storage(ParameterStorage* parameter_storage) { storage = parameter_storage; }
    // Loads, saves and clears run one at a time, whichever thread calls
    // them (a saver task, a request handler, a command): a save reads the
    // values only after the one before it has replaced the file, so the
    // file always ends with the newest values, never with an older save
    // that finished late.
    //
    // -1 without storage; otherwise the storage's result, and on success the
    // values are announced with saved = 1.
    int load();
    // -1 without storage; otherwise the storage's result. Neither announces.
    int save();
    int clear();
    // Whether a change was announced (on PARAMETERS_UPDATE, other than by a
    // load) after the last successful load, save or clear began: what an
    // orderly stop still has to write.
    bool unsaved_changes();
    // Every value back to its default, `changed` cleared; not announced.
    void reset();
    // Announces on PARAMETERS_UPDATE that values changed; `saved` tells that
    // they came from the parameters file.
    void notify(bool saved);
    // Prints every parameter with its value, then whether the list overflowed.
    void dump();

    const char* name = "parameters";
    ParameterStorage* storage = nullptr;
    Topic<msgs::autopilot::parameters_update, 1, 0>* update_topic;
    ArrayListAlloc<ParameterBase*, CAPACITY> parameters;
    Mutex mutex;

private:
    // The announcements made so far (the topic's revision).
    uint64_t announcements();
    // Records that the file accounts for `revision`; with `_storage_mutex`.
    void keep(uint64_t revision);
    // Runs one storage operation alone; `announce`: a load's success is
    // announced.
    int through_storage(int (ParameterStorage::*operation)(), bool announce);

    // Held through each load, save and clear; taken before `mutex`.
    Mutex _storage_mutex;
    // The announcements the stored file accounts for.
    std::atomic<uint64_t> _kept{0};
};

// Created at first use, with the PARAMETERS_UPDATE topic.
ParameterList* parameter_list();

}  // namespace orvanta
