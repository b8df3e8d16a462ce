/*
 * Stands between the ground server, the sequence executor and the motor controllers. Commands
 * leave through a guarantor of its own on the CAN side, and the index it returns for each request
 * later tells whether the answer belongs to a ground command in _ground_commands or to a step of
 * the executor. State messages fill _states and _addresses, and a motor can be commanded only
 * after one has given its address. _status describes the current or last sequence; update() steps
 * the executor while it says running and sends the reports.
 */
#include "orvanta/nestbay/station/motoctl_handler.h"

#include <cstring>
#include <utility>

#include "orvanta/console/console.h"
#include "orvanta/framework_topics/framework_topics.h"
#include "orvanta/msgs/station_bus.h"
#include "orvanta/nestbay/station/charger_handler.h"
#include "orvanta/nestbay/station/station_ornet.h"

namespace orvanta::nestbay {

namespace {

constexpr const char* kHandler = "MotoctlHandler";
// The station's mark in a stored state: the motor reported it.
constexpr uint16_t STATE_RECEIVED = 0x80;

// strnlen stops at the array's end, so a name that fills all 16 bytes without a terminator is
// still read within bounds.
std::string name_of(const char (&text)[16]) { return std::string(text, strnlen(text, sizeof(text))); }

}  // namespace

int64_t MotoctlHandler::time_utc_now() { return time_utc_us(); }

// The base period is 0 because update() keeps its own timers and does not call the base class's
// step.
MotoctlHandler::MotoctlHandler(ORNetBridge& bridge, guarantor::MessageSender& can_sender, ChargerHandler& chargers,
                               std::string directory, Clock clock, Clock utc_clock)
    : ORNetHandler(bridge, 0),
      _guarantor(this, &can_sender),
      _executor(chargers, std::move(directory), clock),
      _clock(std::move(clock)),
      _utc_clock(std::move(utc_clock)) {
    // Taken from the member, because the clock parameter has been moved from by now.
    _guarantor.clock = _clock;
    _guarantor.set_response_timeout(RESPONSE_TIMEOUT_US);
    // The executor sends its motor steps through this object, which must therefore stay in place
    // for as long as the executor runs.
    _executor.set_motors(this);
}

// Allows a plain name or one directly under test/. "test/open" is searched from position 5 and
// passes, while "a/b", "../x" and "test/a/b" each hold a further slash and do not.
bool MotoctlHandler::validate_sequence_path(const std::string& name) {
    const size_t from = name.rfind("test/", 0) == 0 ? 5 : 0;
    return name.find('/', from) == std::string::npos;
}

// ---------------------------------------------------------------------------
// Motors

template <typename M>
uint16_t MotoctlHandler::send_request(uint8_t motor_id, const M& message) {
    // at() throws for a motor without an address, so both callers look the motor up first.
    const int index = _guarantor.send_request(_addresses.at(motor_id), msgs::PROTOCOL_MOTOCTL, message);
    // A negative index means nothing was sent and no answer will come. The executor is reset and
    // the status marked failed, so that update() does not go on stepping a run that waits for this
    // request.
    if (index < 0) {
        debug_named(kHandler, "Failed to send motoctl request");
        _executor.reset();
        _status.status = SequenceExecutor::STATE_FAILED;
        return REQUEST_NOT_SENT;
    }
    return static_cast<uint16_t>(index);
}

uint16_t MotoctlHandler::send_motor_command(const msgs::motoctl::command& command) {
    debug_named(kHandler, "command motor_id=%i action=%i setpoint=%i", static_cast<int>(command.motor_id),
                static_cast<int>(command.action), static_cast<int>(command.setpoint));
    // Addresses are learned from the motors' state messages alone, so a motor that has not
    // reported yet cannot be reached.
    if (_addresses.count(command.motor_id) == 0) {
        debug_named(kHandler, "Failed to send motor %u command! Motor not found.", unsigned{command.motor_id});
        return REQUEST_NOT_SENT;
    }
    return send_request(command.motor_id, command);
}

uint16_t MotoctlHandler::send_motor_parameter(const msgs::motoctl::parameter& parameter) {
    debug_named(kHandler, "parameter motor_id=%i parameter=%i value=%f", static_cast<int>(parameter.motor_id),
                static_cast<int>(parameter.param_id), static_cast<double>(parameter.value));
    if (_addresses.count(parameter.motor_id) == 0) {
        debug_named(kHandler, "Failed to set motor %u parameter %u! Motor not found.", unsigned{parameter.motor_id},
                    unsigned{parameter.param_id});
        return REQUEST_NOT_SENT;
    }
    return send_request(parameter.motor_id, parameter);
}

const msgs::motoctl::state& MotoctlHandler::get_motor_state(uint8_t motor_id) {
    // A motor never heard of gets an all-zero state, never reported.
    return _states[motor_id];
}

// Hands the frame to the guarantor, which sorts it and calls back into handle_data_message(),
// handle_request() or handle_response().
void MotoctlHandler::on_can_frame(net_device::NetDevice& device, const net_device::Frame& frame) {
    (void)device;
    if (frame.protocol != msgs::PROTOCOL_MOTOCTL) {
        return;
    }
    (void)_guarantor.handle_frame(frame.src, msgs::PROTOCOL_MOTOCTL, frame.data);
}

// Learns which address a motor id answers at and keeps the motor's latest state. A message that
// does not decode as a state is dropped before it can touch either map.
void MotoctlHandler::handle_data_message(guarantor::NodeAddressType peer, uint8_t protocol,
                                         const ::msgcodec::MessageInfo& message) {
    (void)protocol;
    msgs::motoctl::state state;
    if (!msgcodec::deserialize(message, state)) {
        return;
    }
    const uint8_t address = static_cast<uint8_t>(peer);
    const auto known = _addresses.find(state.motor_id);
    if (known == _addresses.end()) {
        debug_named(kHandler, "Detected motor %u at address 0x%02x", unsigned{state.motor_id}, unsigned{address});
        _addresses[state.motor_id] = address;
    } else if (known->second != address) {
        debug_named(kHandler, "Motor id %u address mismatch! Old: 0x%02x. New: 0x%02x", unsigned{state.motor_id},
                    unsigned{known->second}, unsigned{address});
        // The latest sender wins, so the following commands go to the controller that now reports
        // under this id.
        known->second = address;
    }
    // The whole stored state is replaced, so the mark has to be set on each new one; without it
    // report_motor_states() would skip the motor.
    state.flags |= STATE_RECEIVED;
    _states[state.motor_id] = state;
    // Compared with _last_state_report in update() to tell whether there is news for the ground.
    _last_state_received = _clock();
}

bool MotoctlHandler::handle_request(guarantor::NodeAddressType peer, uint8_t protocol,
                                    const ::msgcodec::MessageInfo& message, Slice<uint8_t>& response) {
    (void)protocol;
    (void)message;
    (void)response;
    debug_named("motoctl-srv", "Got unexpected request from %u", static_cast<unsigned>(peer));
    return false;
}

// Ground commands and sequence steps draw their indexes from the same guarantor, so the ground's
// table is asked first and the executor hears only of what is not in it.
void MotoctlHandler::handle_request_failure(uint16_t request) {
    if (answer_ground_command(request, ACK_REFUSED, &_unanswered_lines, "its controller did not answer")) {
        return;
    }
    _executor.request_failed(request);
}

void MotoctlHandler::handle_response(guarantor::NodeAddressType peer, uint16_t request, uint8_t protocol,
                                     const ::msgcodec::MessageInfo& message) {
    (void)peer;
    (void)protocol;
    if (request < _ground_commands.size() && _ground_commands[request].active) {
        msgs::motoctl::request_result result;
        // An answer that cannot be decoded counts as a refusal, just like any result other than
        // executed.
        const bool executed = msgcodec::deserialize(message, result) && result.result == msgs::motoctl::RESULT_EXECUTED;
        (void)answer_ground_command(request, executed ? ACK_ACCEPTED : ACK_REFUSED, &_refused_lines,
                                    "its controller refused it");
        return;
    }
    // A controller's refusal completes the step too: only silence fails it.
    _executor.request_executed(request);
}

// Returns false when the index is not a waiting ground command, which tells
// handle_request_failure() to pass it to the executor. Otherwise it closes the entry and sends the
// deferred ack.
bool MotoctlHandler::answer_ground_command(uint16_t request, uint8_t error, LogLimiter* lines, const char* why) {
    if (request >= _ground_commands.size() || !_ground_commands[request].active) {
        return false;
    }
    GroundCommand& command = _ground_commands[request];
    // Closed before the ack is sent, so each command is answered once and the index is free for a
    // later request.
    command.active = false;
    if (error != ACK_ACCEPTED) {
        debug_named_limited(*lines, _clock(), kHandler, "ERROR: motor %u command not carried out: %s",
                            unsigned{command.motor_id}, why);
    }
    std::array<uint8_t, ACK_RECORD_SIZE> bytes{};
    Slice<uint8_t> ack{bytes.data(), 0, bytes.size()};
    if (write_ack(ack, error)) {
        (void)_bridge.get_guarantor().send_deferred_response(command.request, ack.as_const());
    }
    return true;
}

// ---------------------------------------------------------------------------
// Ground requests

bool MotoctlHandler::refuse_ornet_request(uint32_t, const ::msgcodec::MessageInfo& message,
                                          Slice<uint8_t>& response) {
    // The same two ids as in handle_ornet_request(); the lists must change together.
    return refuse_ack(message, {msgs::ornet::station_seq_exec::ID, msgs::ornet::station_motor_command::ID}, response);
}

bool MotoctlHandler::handle_ornet_request(uint32_t peer, const ::msgcodec::MessageInfo& message,
                                          Slice<uint8_t>& response) {
    (void)peer;
    if (message.id != msgs::ornet::station_seq_exec::ID && message.id != msgs::ornet::station_motor_command::ID) {
        return false;
    }
    // Checked before a sequence starts or a motor moves, so neither happens for a request whose
    // ack would not fit.
    if (!has_room_for_ack(response)) {
        return false;
    }
    // This one writes or defers its own answer, while a sequence request is answered as soon as it
    // is known to have started or not.
    if (message.id == msgs::ornet::station_motor_command::ID) {
        return handle_motor_command_request(message, response);
    }
    return write_ack(response, handle_sequence_request(message));
}

// Checks the request's order, then whether a run is in progress, then the name, and only then
// starts the executor. Each refusal after the order check also sends a status, so the ground sees
// the outcome under its own command id.
uint8_t MotoctlHandler::handle_sequence_request(const ::msgcodec::MessageInfo& message) {
    msgs::ornet::station_seq_exec request;
    if (!msgcodec::deserialize(message, request)) {
        return ACK_REFUSED;
    }
    // Forces an end within the field, which leaves at most 15 characters; a name that fills all 16
    // bytes loses its last one.
    request.seq_name[sizeof(request.seq_name) - 1] = '\0';
    // The station's sequence as a newer request of the ground's set it
    // (another sequence, or a motor stopped) stands.
    guarantor::Guarantor& order = _bridge.get_guarantor();
    // Both keys are asked because a newer start and a newer motor stop each outrank this request.
    if (_settings.superseded(SEQUENCE_STARTED, order) || _settings.superseded(SEQUENCE_STOPPED, order)) {
        debug_named_limited(_superseded_sequence_lines, _clock(), kHandler,
                            "Sequence %s not started: a newer request of the ground set the sequence",
                            printable_text(name_of(request.seq_name)).c_str());
        return ACK_REFUSED;
    }
    // Kept because the new id and name go into _status before it is known whether the sequence can
    // start.
    const msgs::ornet::station_seq_status running = _status;
    _status.cmd_id = request.cmd_id;
    memcpy(_status.seq_name, request.seq_name, sizeof(_status.seq_name));
    const std::string name = name_of(request.seq_name);
    // The name is the ground's: it is logged with its unprintable bytes escaped.
    const std::string logged = printable_text(name);

    // "stop" is the one name let through while a sequence runs.
    if (_executor.get_state() == SequenceExecutor::STATE_RUNNING && name != "stop") {
        debug_named(kHandler, "Could not start sequence %s because another sequence is running", logged.c_str());
        send_status();
        // The running sequence goes on under its own id and name.
        _status.cmd_id = running.cmd_id;
        memcpy(_status.seq_name, running.seq_name, sizeof(_status.seq_name));
        return ACK_REFUSED;
    }
    // During a run only "stop" gets this far, and it holds no slash, so marking the status failed
    // here cannot hit a running sequence.
    if (!validate_sequence_path(name)) {
        debug_named(kHandler, "Dangerous sequence path %s", logged.c_str());
        _status.status = SequenceExecutor::STATE_FAILED;
        send_status();
        return ACK_REFUSED;
    }
    if (_executor.execute(name) != 0) {
        debug_named(kHandler, "ERROR starting sequence \"%s\"", logged.c_str());
        _status.status = SequenceExecutor::STATE_FAILED;
        send_status();
        return ACK_REFUSED;
    }
    // Noted only once the sequence has started, so a failed start does not outrank other requests.
    _settings.note(SEQUENCE_STARTED, order);
    debug_named(kHandler, "sequence \"%s\" started", logged.c_str());
    _status.status = SequenceExecutor::STATE_RUNNING;
    send_status();
    // The topic gets the start here and the end from end_of_run(); refusals above go to the ground
    // alone.
    publish_status(_clock());
    return ACK_ACCEPTED;
}

// Sends one motor command for the ground and defers the ack until the controller has answered or
// timed out. While a sequence runs only DISABLE is taken, and it ends that sequence.
bool MotoctlHandler::handle_motor_command_request(const ::msgcodec::MessageInfo& message, Slice<uint8_t>& response) {
    msgs::ornet::station_motor_command request;
    if (!msgcodec::deserialize(message, request)) {
        return write_ack(response, ACK_REFUSED);
    }
    // A motor's command as a newer request of the ground's set it stands; a
    // stop, which ends a sequence, gives way to a newer sequence too.
    const bool stop = request.action == static_cast<uint8_t>(msgs::motoctl::Action::DISABLE);
    guarantor::Guarantor& order = _bridge.get_guarantor();
    if (_settings.superseded(motor_setting(request.motor_id), order) ||
        (stop && _settings.superseded(SEQUENCE_STARTED, order))) {
        debug_named_limited(_superseded_motor_lines, _clock(), kHandler,
                            "Motor %u command not sent: a newer request of the ground set the motor",
                            unsigned{request.motor_id});
        return write_ack(response, ACK_REFUSED);
    }
    const bool running = _executor.get_state() == SequenceExecutor::STATE_RUNNING;
    if (running && request.action != static_cast<uint8_t>(msgs::motoctl::Action::DISABLE)) {
        debug_named(kHandler, "Could not accept motor command because sequence is running");
        return write_ack(response, ACK_REFUSED);
    }
    if (running) {
        // The abandoned sequence did not finish: it fails, and the executor
        // takes new runs again.
        _executor.abandon();
        // Called here because it takes the status out of running, after which update() would no
        // longer notice the end of this run.
        end_of_run(SequenceExecutor::STATE_FAILED, _clock());
    } else {
        _executor.reset();
    }
    // Noted before sending, so the command outranks older ones for this motor even if it cannot be
    // sent.
    _settings.note(motor_setting(request.motor_id), order);
    if (stop) {
        // A stop is noted for the sequence as well, so that an older start request arriving after
        // it is refused by handle_sequence_request().
        _settings.note(SEQUENCE_STOPPED, order);
    }
    // Filled by position: setpoint, motor id, action.
    const msgs::motoctl::command command{request.setpoint, request.motor_id, request.action};
    const uint16_t index = send_motor_command(command);
    if (index == REQUEST_NOT_SENT) {
        return write_ack(response, ACK_REFUSED);
    }
    // Sent is not done: the controller's answer, or its silence, tells.
    const guarantor::Guarantor::DeferredResponse deferred = _bridge.get_guarantor().defer_response();
    // The index must fit the table, because handle_response() finds the waiting command by it.
    if (!deferred.valid || index >= _ground_commands.size()) {
        // Handed over by a caller of its own, not a request of the ground's:
        // nothing can be answered later.
        return false;
    }
    _ground_commands[index] = GroundCommand{true, request.motor_id, deferred};
    // True with nothing written to response; answer_ground_command() sends the ack.
    return true;
}

// The command id has to match the run in progress, so a late call meant for an earlier run cannot
// fail the current one. _status stays running here until update() gets the result from process().
bool MotoctlHandler::fail_sequence(uint32_t cmd_id, const std::string& reason) {
    if (_status.status != SequenceExecutor::STATE_RUNNING || _status.cmd_id != cmd_id) {
        return false;
    }
    return _executor.fail(reason);
}

// ---------------------------------------------------------------------------
// Periodic work

void MotoctlHandler::send_status() { send_report(_bridge, _status); }

void MotoctlHandler::publish_status(int64_t now) { topics::station_seq_status()->publish(_status, now); }

// Sets the status before sending and publishing, since both read it from _status.
void MotoctlHandler::end_of_run(uint32_t result, const long& now) {
    debug_named(kHandler, result == SequenceExecutor::STATE_FINISHED ? "Sequence finished" : "Sequence failed");
    _status.status = static_cast<uint8_t>(result);
    send_status();
    publish_status(now);
    debug_named("Sequence name", printable_text(name_of(_status.seq_name)).c_str());
}

void MotoctlHandler::update(const long& now) {
    // Runs first so that time-outs found in this turn reach the executor before its next step.
    _guarantor.update();

    if (_status.status == SequenceExecutor::STATE_RUNNING) {
        const uint32_t result = _executor.process();
        if (result == SequenceExecutor::STATE_FINISHED || result == SequenceExecutor::STATE_FAILED) {
            end_of_run(result, now);
        }
    }

    // New states are passed on soon, but no faster than STATE_REPORT_MIN_US allows; without news
    // the last ones are repeated after PERIODIC_US. The receive time comes from _clock, so now
    // must be on the same time base.
    const bool fresh = _last_state_received > _last_state_report && now - _last_state_report > STATE_REPORT_MIN_US;
    if (fresh || now - _last_state_report > PERIODIC_US) {
        // Set for either cause, so a report of fresh states also puts off the next repeat.
        _last_state_report = now;
        report_motor_states();
    }

    if (now - _last_periodic > PERIODIC_US) {
        send_status();
        _last_periodic = now;
        for (const auto& [motor_id, state] : _states) {
            // Faults sit in the upper byte, so the received mark 0x80 in the lower one does not
            // count: 0x0180 is logged, 0x0080 is not.
            if ((state.flags & 0xFF00) == 0) {
                continue;
            }
            // The entry exists already: flags other than zero come only from
            // handle_data_message(), which stores the address before the state.
            const uint8_t address = _addresses[motor_id];
            debug_named(kHandler, "Motor id %u (address 0x%x) faults detected: %s", unsigned{motor_id},
                        unsigned{address}, format_parse_motoctl_fault(state.flags).c_str());
        }
    }
}

void MotoctlHandler::report_motor_states() {
    for (const auto& [motor_id, state] : _states) {
        // Skips the empty entries that get_motor_state() creates when asked for a motor that has
        // not reported.
        if ((state.flags & STATE_RECEIVED) == 0) {
            continue;
        }
        msgs::ornet::station_motor_state report{};
        // The time of sending, read anew for each motor, not the time at which the state arrived.
        report.time = static_cast<uint64_t>(_utc_clock());
        report.setpoint = state.setpoint;
        report.position = state.position;
        report.motor_id = motor_id;
        report.action = state.action;
        report.switches = state.switches;
        // Only the lower byte fits the report: 0x0181 goes out as 0x81, with the received mark but
        // without the fault bit.
        report.flags = static_cast<uint8_t>(state.flags & 0xFF);
        send_report(_bridge, report);
    }
}

}  // namespace orvanta::nestbay
