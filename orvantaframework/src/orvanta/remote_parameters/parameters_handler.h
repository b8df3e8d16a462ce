#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "orvanta/containers/slice.h"
#include "orvanta/msgcodec/msgcodec.h"
#include "orvanta/ornet/ornet_bridge.h"
#include "orvanta/ornet/ornet_handler.h"
#include "orvanta/parameters/parameters.h"

namespace orvanta::ornet {

// Lets the ground server read the node's parameters page by page and set them
// by name: parameter_request (16) is answered with parameter_update (18), and
// a parameter_update from the ground with parameter_ack (19).
//
// A set request is applied whole or not at all: every entry is checked
// before any value changes, so the ground's view (ack 1) and the node's
// values never disagree. A set of a value that a newer set of the ground's
// set since (the request order lets an older one through behind it) is not
// applied: the newer one's value stands.
//
// Runs on the bridge's loop thread. Values are written through the
// parameters' own whole-value stores, so the parameters saver may read them
// on its thread meanwhile.
class ParametersHandler : public ORNetHandler {
public:
    static constexpr size_t BUFFER_SIZE = 484;
    static constexpr long PERIOD_US = 1000000;

    explicit ParametersHandler(ORNetBridge& bridge);

    bool handle_ornet_request(uint32_t peer, const ::msgcodec::MessageInfo& message,
                              Slice<uint8_t>& response) override;
    // A set not carried out is answered with error 1; a listing, which
    // changes nothing, is read afresh whenever it comes and never refused
    // with an answer.
    bool refuse_ornet_request(uint32_t peer, const ::msgcodec::MessageInfo& message,
                              Slice<uint8_t>& response) override;

    // With `on`, a set is saved through the parameter list's storage (when
    // it has one) before it is answered, and a set that cannot be saved is
    // undone and answered with error 1 ("error saving parameters"): for a
    // node whose ground must be able to rely on an acknowledged value
    // surviving a restart.
    void save_before_answering(bool on) { _save_before_answering = on; }

private:
    // A parameter's value before a set changed it, to undo the set.
    struct Previous {
        ParameterBase* parameter;
        uint8_t value[sizeof(double)];
        size_t len;
        bool changed;
    };
    // The most entries a set can hold: each has its type byte and two
    // four-byte lengths, at least a one-character name and a four-byte value.
    static constexpr size_t MAX_ENTRIES = BUFFER_SIZE / (1 + 4 + 1 + 4 + 4);

    bool handle_list(const ::msgcodec::MessageInfo& message, Slice<uint8_t>& response);
    bool handle_set(const ::msgcodec::MessageInfo& message, Slice<uint8_t>& response);
    // Checks every entry of the buffer; false after logging the first fault.
    bool check_entries();
    // True, after its line, when a newer set of the ground's set a parameter
    // of the buffer since.
    bool superseded_entry();
    void apply_entries();
    // Puts back what apply_entries changed, the last change first.
    void undo_entries();

    const char* _name = "parameters_handler";
    std::array<uint8_t, BUFFER_SIZE> _buffer{};
    size_t _len = 0;
    bool _save_before_answering = false;
    std::array<Previous, MAX_ENTRIES> _previous{};
    size_t _changes = 0;
    // Whose set set each parameter last: one place for each parameter there
    // can be, so that none gives way while its set stands.
    guarantor::SettingOrder<ParameterList::CAPACITY> _settings;
    LogLimiter _superseded_lines;
};

}  // namespace orvanta::ornet
