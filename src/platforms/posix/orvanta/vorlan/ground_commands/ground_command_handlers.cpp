/*
 * Carries the ground's messages and requests from the ORNet bridge to the vehicle's topics, and
 * sends mission status, video state and correction subscriptions back. A request is parsed,
 * checked, compared with newer requests that set the same thing, and then published or stored;
 * some are answered at once. System commands, mission starts and stream settings are instead
 * answered later: AwaitedAnswers keeps the deferred request until a matching verdict turns up or a
 * timeout passes. The wait has to be registered before the topic is published, or a quick verdict
 * would find no request to answer.
 */
#include "orvanta/vorlan/ground_commands/ground_command_handlers.h"

#include <cstdint>
#include <mutex>

#include "orvanta/console/console.h"
#include "orvanta/mission/mission_storage.h"
#include "orvanta/ornet/ornet_send.h"
#include "orvanta/status_text/status_text.h"
#include "orvanta/tasks/tasks.h"

namespace orvanta::ornet {

namespace {

// Shared by the mission start and the mission upload, so that both log under the storage's name.
const char* const MISSION_STORAGE_NAME = "mission_storage";

// A system command parameter that its reader keeps in a narrower field: cut
// to that field it would name something else (camera type 256 is camera 0).
struct NarrowParameter {
    // A command without a row here is not range-checked at all.
    uint8_t command;
    bool second;  // param1 rather than param0
    // Both bounds are inclusive, so 255 is still a camera type and 256 is not.
    int32_t lowest;
    int32_t highest;
    const char* what;
};

constexpr NarrowParameter NARROW_PARAMETERS[] = {
    {2, true, INT8_MIN, INT8_MAX, "sensor id"},        // the commander's calibration
    {5, false, 0, UINT8_MAX, "camera type"},           // the camera controller's photo
    {8, false, 0, UINT8_MAX, "camera command"},        // the gimbal's camera command
    {10, false, 0, UINT8_MAX, "camera type"},          // video writing
    {12, false, 0, UINT8_MAX, "reboot flag"},          // the Linux monitor's shutdown
    {16, false, 0, UINT8_MAX, "camera type"},          // video stabilisation
};

}  // namespace

// --- manual control, system commands, mission start

ControlHandler::ControlHandler(ORNetBridge& bridge, ManualControlGroup* manual_control_group,
                               CameraManualControlGroup* camera_manual_control_group,
                               SystemCommandTopic* system_command, MissionStartTopic* mission_start,
                               SystemStatusTopic* system_status, MissionStorage* missions, CommandVerdicts* verdicts,
                               MissionStatusTopic* mission_status)
    : ORNetHandler(bridge, PERIOD_US),
      manual_control(*manual_control_group, MEMBER_ID, MEMBER_PRIORITY),
      camera_manual_control(*camera_manual_control_group, MEMBER_ID, MEMBER_PRIORITY),
      _system_command(system_command),
      _mission_start(mission_start),
      _missions(missions != nullptr ? missions : mission_storage()),
      _system_status(system_status),
      _mission_status(mission_status, true),
      _verdicts(verdicts),
      _answers(bridge, verdicts,
               CommandVerdict::bit(CommandVerdict::SYSTEM_COMMAND) | CommandVerdict::bit(CommandVerdict::MISSION_START),
               _name) {}

// These messages get no reply, so one that does not parse is dropped in silence.
void ControlHandler::handle_ornet_data_message(uint32_t, const ::msgcodec::MessageInfo& message) {
    if (message.id == msgs::ornet::vehicle_manual_control::ID) {
        msgs::ornet::vehicle_manual_control sticks;
        if (!::msgcodec::deserialize(message, sticks)) {
            return;
        }
        msgs::autopilot::manual_control control;
        for (int i = 0; i < 4; ++i) {
            // The cast comes before the division, so a stick value smaller than the scale gives a
            // fraction, not zero.
            control.controls[i] = static_cast<float>(sticks.controls[i]) / STICK_SCALE;
        }
        control.source = SOURCE_GROUND;
        manual_control.publish(control);
    } else if (message.id == msgs::ornet::camera_manual_control::ID) {
        msgs::ornet::camera_manual_control camera;
        if (::msgcodec::deserialize(message, camera)) {
            camera_manual_control.publish(camera);
        }
    }
}

// True with nothing in the response is a valid outcome: the request was deferred, and
// AwaitedAnswers::answer sends its reply later.
bool ControlHandler::handle_ornet_request(uint32_t, const ::msgcodec::MessageInfo& message,
                                          Slice<uint8_t>& response) {
    switch (message.id) {
        case msgs::ornet::system_command::ID:
            return handle_system_command(message, response);
        case msgs::ornet::mission_start::ID:
            return handle_mission_start(message, response);
        default:
            return false;
    }
}

// A command or mission start not carried out is declined.
bool ControlHandler::refuse_ornet_request(uint32_t, const ::msgcodec::MessageInfo& message, Slice<uint8_t>& response) {
    switch (message.id) {
        case msgs::ornet::system_command::ID:
            return append_reply(response, msgs::ornet::system_command_result{RESULT_DECLINED});
        case msgs::ornet::mission_start::ID:
            return append_reply(response, msgs::ornet::ack{RESULT_DECLINED});
        default:
            return false;
    }
}

// Nothing reaches the topic until every check has passed. A refusal or decline is answered here;
// false is returned when the message does not parse or no answer can be awaited.
bool ControlHandler::handle_system_command(const ::msgcodec::MessageInfo& message, Slice<uint8_t>& response) {
    msgs::ornet::system_command command;
    if (!::msgcodec::deserialize(message, command)) {
        return false;
    }
    // Each part of the vehicle that acts on system commands takes its own
    // numbers: the commander's, the estimator's heading (7), the camera
    // controller's photo, video writing and stabilisation (5, 10, 16), the
    // gimbal's camera command (8, with a gimbal link), the Linux monitor's
    // shutdown (12) and the device description (14).
    if (!_verdicts->taken(command.cmd)) {
        debug_named_limited(_refusal_lines, _bridge.get_guarantor().clock(), _name,
                            "ERROR: system command %u refused: no part of the vehicle takes it",
                            static_cast<unsigned>(command.cmd));
        return append_reply(response, msgs::ornet::system_command_result{ACK_REFUSED});
    }
    if (!parameters_fit(command)) {
        return append_reply(response, msgs::ornet::system_command_result{ACK_REFUSED});
    }
    // Arming, the flight mode, and a camera's video writing and
    // stabilisation are states the ground sets. One that a newer request of
    // the ground's set since stays as that one asked, and this one is
    // declined.
    const bool camera = command.cmd == COMMAND_VIDEO_WRITING || command.cmd == COMMAND_VIDEO_STABILIZATION;
    if (camera || command.cmd == COMMAND_ARM || command.cmd == COMMAND_MODE) {
        // The command goes above the low byte and the camera into it, so two cameras do not
        // supersede each other: command 10 for camera 2 gives 2562. parameters_fit has already
        // held the camera to 0..255, so the cast cuts nothing off. Arming and mode leave the low
        // byte zero, the form that note_asked and watch_states compare with.
        const uint64_t key = uint64_t{command.cmd} << 8 | (camera ? static_cast<uint8_t>(command.param0) : 0u);
        guarantor::Guarantor& order = _bridge.get_guarantor();
        if (_settings.superseded(key, order)) {
            debug_named_limited(_superseded_lines, order.clock(), _name,
                                "system command %u (%i) declined: a newer request set what it sets",
                                static_cast<unsigned>(command.cmd), static_cast<int>(command.param0));
            return append_reply(response, msgs::ornet::system_command_result{RESULT_DECLINED});
        }
        _settings.note(key, order);
        note_asked(key, command.param0, 0);
    }
    // Only arming is held back by error flags; a disarm command goes through whatever they say.
    // The status is refreshed first, so the newest flags decide.
    if (command.param0 == 1 && command.cmd == COMMAND_ARM) {
        (void)_system_status.update(_status);
        if (_status.error_flags != 0) {
            status_textf(SEVERITY_ERROR, "Arm command declined, error_flags=0x%08X", _status.error_flags);
            return append_reply(response, msgs::ornet::system_command_result{RESULT_DECLINED});
        }
    }
    // The command and both parameters are kept because update() recognises the verdict by them,
    // not by a request number.
    CommandVerdict awaited;
    awaited.command = command.cmd;
    awaited.param0 = command.param0;
    awaited.param1 = command.param1;
    // Before the publish below, so that the slot exists when the verdict comes. If none can be
    // had, the command is not published either: the vehicle never acts on a command whose result
    // could not be reported.
    if (!_answers.await(awaited)) {
        return false;
    }
    msgs::autopilot::system_command published;
    published.param0 = command.param0;
    published.param1 = command.param1;
    published.command = command.cmd;
    _system_command->publish(published);
    return true;
}

// `kinds` is a mask of verdict kinds, and only those are popped. This lets the control handler and
// the video handler read from one set of verdicts without taking each other's.
AwaitedAnswers::AwaitedAnswers(ORNetBridge& bridge, CommandVerdicts* verdicts, uint32_t kinds, const char* name)
    : _bridge(bridge), _verdicts(verdicts), _kinds(kinds), _name(name) {}

// Takes the first free slot and only then defers the response, so no deferral is made that nothing
// would answer. With all slots busy, or no valid deferral, it returns false and leaves the slots
// as they were.
bool AwaitedAnswers::await(const CommandVerdict& command) {
    for (Awaited& slot : _awaited) {
        if (slot.active) {
            continue;
        }
        const guarantor::Guarantor::DeferredResponse request = _bridge.get_guarantor().defer_response();
        if (!request.valid) {
            return false;
        }
        // The time serves twice in update(): to find the oldest of several equal commands, and to
        // give up on one that waits too long.
        slot = Awaited{true, command, request, _bridge.get_guarantor().clock()};
        return true;
    }
    return false;
}

void AwaitedAnswers::answer(Awaited& slot, uint8_t result) {
    std::array<uint8_t, ONE_BYTE_REPLY_SIZE> bytes{};
    Slice<uint8_t> reply{bytes.data(), 0, bytes.size()};
    // The two replies are different message types: a system command is answered with its own
    // result message, the other kinds with a plain ack.
    const bool built = slot.command.kind == CommandVerdict::SYSTEM_COMMAND
                           ? append_reply(reply, msgs::ornet::system_command_result{result})
                           : append_reply(reply, msgs::ornet::ack{result});
    if (built) {
        (void)_bridge.get_guarantor().send_deferred_response(slot.request, reply.as_const());
    }
    // Freed whether or not the reply was built or sent: a verdict is tried once, and a failed send
    // must not hold the slot.
    slot.active = false;
}

// Verdicts are matched before slots are timed out, so one already waiting still answers a request
// that this same call would otherwise drop.
void AwaitedAnswers::update(const long& now) {
    CommandVerdict verdict;
    // A verdict answers at most one request. With the same command waiting since 100 and since
    // 200, the first verdict goes to the one from 100 and frees it, the second to the one from
    // 200. A verdict that matches no slot is dropped.
    while (_verdicts->pop(verdict, _kinds)) {
        // Each reader gives its verdicts in the order it got the commands.
        Awaited* oldest = nullptr;
        for (Awaited& slot : _awaited) {
            const CommandVerdict& c = slot.command;
            bool same = slot.active && c.kind == verdict.kind;
            // A mission start is told by its mission and start item; the other kinds by command,
            // both parameters and hash.
            if (same && verdict.kind == CommandVerdict::MISSION_START) {
                same = c.hash == verdict.hash && c.start_item == verdict.start_item;
            } else if (same) {
                same = c.command == verdict.command && c.param0 == verdict.param0 && c.param1 == verdict.param1 &&
                       c.hash == verdict.hash;
            }
            // Slots are reused, so their place in the array says nothing about age and the time
            // has to decide. On equal times the earlier slot is kept.
            if (same && (oldest == nullptr || slot.since < oldest->since)) {
                oldest = &slot;
            }
        }
        if (oldest != nullptr) {
            answer(*oldest, verdict.result);
        }
    }
    for (Awaited& slot : _awaited) {
        // Runs on every update, so an unanswered command cannot occupy its slot for good and block
        // later ones.
        if (slot.active && now - slot.since > VERDICT_TIMEOUT_US) {
            debug_named(_name, "ERROR: no verdict on request seq=%u: left unanswered", slot.request.seq);
            slot.active = false;
        }
    }
}

void ControlHandler::update(const long& now) {
    _answers.update(now);
    watch_states();
    ORNetHandler::update(now);
}

// Remembers the value the ground asked for, so that watch_states can tell when the vehicle has
// left it. Camera keys match neither branch, and nothing is remembered for them. A mission of 0
// means a plain mode request and ends the watch on an earlier mission.
void ControlHandler::note_asked(uint64_t key, int32_t value, uint64_t mission) {
    if (key == uint64_t{COMMAND_ARM} << 8) {
        // Reduced to 0 or 1 for comparison with the armed state; -1 stands for nothing asked.
        _asked_armed = value == 1 ? 1 : 0;
    } else if (key == uint64_t{COMMAND_MODE} << 8) {
        _asked_mode = value;
        _asked_mission = mission;
        _mission_asked = mission != 0;
    }
}

// Gives up the ground's claim on arming or mode once the vehicle has moved away from what was
// asked, so that the claim does not outlast the state it was made for.
void ControlHandler::watch_states() {
    guarantor::Guarantor& order = _bridge.get_guarantor();
    (void)_system_status.update(_status);
    // Acts on a change, not on a mere difference: between the request and its execution the state
    // still differs, and that must not release the claim. Asked 1 while the state is 0, nothing
    // happens; on the change to 1 the two agree; on a later change to 0 the claim is released.
    if (_status.armed != _seen_armed) {
        _seen_armed = _status.armed;
        if (_asked_armed >= 0 && _status.armed != _asked_armed) {
            _settings.release(uint64_t{COMMAND_ARM} << 8, order);
            _asked_armed = -1;
        }
    }
    bool mode_left = false;
    if (_status.mode != _seen_mode) {
        _seen_mode = _status.mode;
        // The same rule for the mode: a change to any mode other than the one asked for counts as
        // leaving it.
        mode_left = _asked_mode >= 0 && _status.mode != _asked_mode;
    }
    msgs::autopilot::mission_status mission;
    // Goes through all waiting statuses, since an earlier one may report the end of the mission
    // and a later one something else.
    while (_mission_status.update(mission)) {
        // Its mission ended (finished, failed), or another one flies.
        const bool ours = mission.hash == _asked_mission;
        if (_mission_asked && ((ours && mission.state >= MISSION_FINISHED) ||
                               (!ours && mission.state == MISSION_RUNNING))) {
            mode_left = true;
        }
    }
    // A mode command and a mission start share one key, so either way of leaving releases both.
    // The remembered values are cleared with it, so the next change does not release a claim that
    // is no longer held.
    if (mode_left) {
        _settings.release(uint64_t{COMMAND_MODE} << 8, order);
        _asked_mode = -1;
        _mission_asked = false;
    }
}

// Goes on after a row that fits, so a command may have a row for each parameter. The first value
// out of range logs and refuses; the caller sends the reply.
bool ControlHandler::parameters_fit(const msgs::ornet::system_command& command) {
    for (const NarrowParameter& narrow : NARROW_PARAMETERS) {
        const int32_t value = narrow.second ? command.param1 : command.param0;
        if (narrow.command != command.cmd || (value >= narrow.lowest && value <= narrow.highest)) {
            continue;
        }
        debug_named_limited(_refusal_lines, _bridge.get_guarantor().clock(), _name,
                            "ERROR: system command %u refused: %s %i is not a %s (%i to %i)",
                            static_cast<unsigned>(command.cmd), narrow.second ? "param1" : "param0",
                            static_cast<int>(value), narrow.what, static_cast<int>(narrow.lowest),
                            static_cast<int>(narrow.highest));
        return false;
    }
    return true;
}

bool ControlHandler::handle_mission_start(const ::msgcodec::MessageInfo& message, Slice<uint8_t>& response) {
    msgs::ornet::mission_start start;
    if (!::msgcodec::deserialize(message, start)) {
        return false;
    }
    // A mission that is not stored whole is refused here, before the
    // commander sees it: starting it would end the one that flies, and on
    // the ground it would disarm the vehicle.
    if (!_missions->is_stored(start.hash)) {
        // Zeroed, with one place more than 16 characters, so that the text is terminated for the
        // %s below.
        char digits[17] = {};
        Slice<char> out{digits, 0, sizeof(digits)};
        format_hash(start.hash, out);
        debug_named(MISSION_STORAGE_NAME, "ERROR: mission %s not started: it is not stored whole", digits);
        return append_reply(response, msgs::ornet::ack{ACK_REFUSED});
    }
    // A mission start sets the flight mode: behind a newer request that set
    // it, the mode that one asked for stays.
    guarantor::Guarantor& order = _bridge.get_guarantor();
    // The same key a flight mode command uses, so that a mode command and a mission start
    // supersede one another.
    const uint64_t mode = uint64_t{COMMAND_MODE} << 8;
    if (_settings.superseded(mode, order)) {
        debug_named_limited(_superseded_lines, order.clock(), _name,
                            "mission start declined: a newer request set the flight mode");
        return append_reply(response, msgs::ornet::ack{RESULT_DECLINED});
    }
    _settings.note(mode, order);
    // Recorded as mission mode together with the hash, so the claim ends when the mode changes to
    // another, when this mission ends, or when another one runs.
    note_asked(mode, MODE_MISSION, start.hash);
    CommandVerdict awaited;
    awaited.kind = CommandVerdict::MISSION_START;
    awaited.hash = start.hash;
    awaited.start_item = start.start_item;
    // As with system commands, the wait comes first: without a slot the mission is not started.
    if (!_answers.await(awaited)) {
        return false;
    }
    _mission_start->publish(start);
    return true;
}

// --- missions

MissionHandler::MissionHandler(ORNetBridge& bridge, MissionStatusTopic* mission_status, MissionStorage* storage)
    : ORNetHandler(bridge, PERIOD_US),
      _mission_status(mission_status, true),
      _storage(storage != nullptr ? storage : mission_storage()) {}

// A new status goes out at once; without one, the last is repeated when more than STATUS_REPEAT_US
// has passed since the last send.
void MissionHandler::send(const long& now) {
    msgs::autopilot::mission_status status;
    bool changed = false;
    // Sends each waiting status by itself, so that a state held only briefly is not lost behind
    // the next one.
    while (_mission_status.update(status)) {
        _message.time = static_cast<uint64_t>(time_utc_us(_mission_status.get_timestamp()));
        _message.hash = status.hash;
        _message.curr_item = status.curr_item;
        _message.state = status.state;
        (void)send_to_ground(_bridge, _message);
        changed = true;
    }
    if (changed) {
        _last_send = now;
        return;
    }
    // State 0 is not repeated, which also keeps a message that was never filled from being sent.
    if (_message.state == 0 || now - _last_send <= STATUS_REPEAT_US) {
        return;
    }
    _last_send = now;
    (void)send_to_ground(_bridge, _message);
}

bool MissionHandler::handle_ornet_request(uint32_t, const ::msgcodec::MessageInfo& message,
                                          Slice<uint8_t>& response) {
    if (message.id != msgs::ornet::mission_data::ID) {
        return false;
    }
    Slice<uint8_t> scratch = _bridge.dynamic_buffer();
    msgs::ornet::mission_data chunk;
    if (!::msgcodec::deserialize(message, chunk, scratch)) {
        return false;
    }
    // In 64 bits: a chunk beyond the file it claims to belong to, or a file
    // beyond what the storage holds, is refused before anything is written.
    const uint64_t end = uint64_t{chunk.offs} + chunk.data.len;
    // Stays -1 when the chunk is not in the file, so that a chunk which was never written is
    // reported as failed.
    int result = -1;
    const bool in_file = end <= chunk.total_size && chunk.total_size <= MissionStorage::MAX_FILE_SIZE;
    if (in_file) {
        result = _storage->write_data(chunk.hash, chunk.offs, ConstSlice<uint8_t>{chunk.data.data, chunk.data.len});
    }
    if (result != 0) {
        debug_named(MISSION_STORAGE_NAME, "ERROR: writing mission data, res=%i", result);
    }
    // The chunk that completes the file: the mission takes its name only
    // whole, and the ground hears of a mission that is not stored.
    if (in_file && end >= chunk.total_size) {
        char digits[17] = {};
        Slice<char> out{digits, 0, sizeof(digits)};
        format_hash(chunk.hash, out);
        // Read only when finish_write fails, to log its reason.
        char why[MissionWriteContext::WHY_SIZE];
        if (_storage->finish_write(chunk.hash, why) == 0) {
            debug_named(MISSION_STORAGE_NAME, "Mission written: %s", digits);
        } else {
            debug_named(MISSION_STORAGE_NAME, "ERROR: mission %s not stored: %s", digits, static_cast<const char*>(why));
            result = -1;
        }
    }
    // Storage results are zero or negative and the ack carries them with the sign turned: 0 stays
    // 0, -1 becomes 1.
    return append_reply(response, msgs::ornet::mission_data_ack{static_cast<uint8_t>(-result)});
}

bool MissionHandler::refuse_ornet_request(uint32_t, const ::msgcodec::MessageInfo& message, Slice<uint8_t>& response) {
    return message.id == msgs::ornet::mission_data::ID &&
           append_reply(response, msgs::ornet::mission_data_ack{RESULT_DECLINED});
}

// --- emergency landing spots

EmergencyLandingSpotHandler::EmergencyLandingSpotHandler(ORNetBridge& bridge, EmergencyLandingSpotListTopic* spots)
    : ORNetHandler(bridge, 0), _spots(spots) {}

bool EmergencyLandingSpotHandler::handle_ornet_request(uint32_t, const ::msgcodec::MessageInfo& message,
                                                       Slice<uint8_t>& response) {
    // The size is tested first because the count below is read straight from the first four bytes,
    // before any parsing.
    if (message.id != msgs::ornet::emergency_landing_spot_list::ID || message.size < sizeof(uint32_t)) {
        return false;
    }
    // The count is checked before anything is sized by it.
    if (::msgcodec::load<uint32_t>(message.data) > MAX_SPOTS) {
        return false;
    }
    Slice<uint8_t> scratch{_scratch, 0, sizeof(_scratch)};
    msgs::ornet::emergency_landing_spot_list list;
    if (!::msgcodec::deserialize(message, list, scratch)) {
        return false;
    }
    // The list a newer request of the ground's sent since stays, and this
    // one is declined.
    guarantor::Guarantor& order = _bridge.get_guarantor();
    // There is a single list for the whole vehicle, so a constant key will do.
    if (_settings.superseded(0, order)) {
        debug_named_limited(_superseded_lines, order.clock(), _name,
                            "emergency landing spot list declined: a newer request set the list");
        return append_reply(response, msgs::ornet::ack{RESULT_DECLINED});
    }
    _settings.note(0, order);
    debug_named(_name, "emergency landing spot list received");
    _spots->publish(list);
    // Accepted means received and published; no verdict is awaited here, unlike for system
    // commands.
    return append_reply(response, msgs::ornet::ack{RESULT_ACCEPTED});
}

bool EmergencyLandingSpotHandler::refuse_ornet_request(uint32_t, const ::msgcodec::MessageInfo& message,
                                                       Slice<uint8_t>& response) {
    return message.id == msgs::ornet::emergency_landing_spot_list::ID &&
           append_reply(response, msgs::ornet::ack{RESULT_DECLINED});
}

// --- GNSS corrections

GnssCorrHandler::GnssCorrHandler(ORNetBridge& bridge, GnssReportGroup* gnss_report, GnssCorrTopic* gnss_corr)
    : ORNetHandler(bridge, PERIOD_US), _gnss_report(gnss_report), _gnss_corr(gnss_corr) {}

// Asks the ground for corrections again on each send, for as long as the receiver's report names
// protocols. The same report decides below which corrections are let in.
void GnssCorrHandler::send(const long&) {
    (void)_gnss_report.update(_report);
    if (_report.corr_protocols != 0) {
        (void)send_to_ground(_bridge, msgs::ornet::gnss_corr_subscribe{_report.corr_protocols});
    }
}

void GnssCorrHandler::handle_ornet_data_message(uint32_t, const ::msgcodec::MessageInfo& message) {
    if (message.id != msgs::ornet::gnss_corr_data::ID) {
        return;
    }
    Slice<uint8_t> scratch = _bridge.dynamic_buffer();
    msgs::ornet::gnss_corr_data data;
    if (!::msgcodec::deserialize(message, data, scratch)) {
        debug("Failed to parse GNSS corrections data");
        return;
    }
    // The range is tested before the shift, since shifting by the width of the type or more is
    // undefined. The mask has one bit per protocol: with a mask of 5, protocols 0 and 2 pass and 1
    // is turned away.
    if (data.protocol > MAX_PROTOCOL || (_report.corr_protocols & (1u << data.protocol)) == 0) {
        debug("Unsupported GNSS protocol: %u", static_cast<unsigned>(data.protocol));
        return;
    }
    msgs::autopilot::gnss_corr correction;
    correction.protocol = data.protocol;
    correction.data = data.data;
    // Larger than the topic holds: not stored, but its readers still wake.
    _gnss_corr->publish(correction);
}

// --- video streams

CameraManagerOrnetHandler::CameraManagerOrnetHandler(ORNetBridge& bridge, CameraSetStreamTopic* camera_set_stream,
                                                     VehicleVideoStateTopic* video_state, CommandVerdicts* verdicts)
    : ORNetHandler(bridge, 0),
      _camera_set_stream(camera_set_stream),
      _video_state(video_state),
      _answers(bridge, verdicts, CommandVerdict::bit(CommandVerdict::CAMERA_SET_STREAM), _name) {}

// Does its own pacing: a new state is sent at once, an unchanged one when more than
// STATE_REPEAT_US has passed.
void CameraManagerOrnetHandler::update(const long& now) {
    _answers.update(now);
    msgs::ornet::vehicle_video_state state;
    bool changed = false;
    // A state with more than MAX_CAMERAS entries is ignored whole, not cut short; the previous
    // list stays and goes on being repeated.
    if (_video_state.update(state) && state.camera_states.len <= MAX_CAMERAS) {
        _count = state.camera_states.len;
        for (uint32_t i = 0; i < _count; ++i) {
            // Copied into the handler's own array, because the list is sent again in later calls,
            // after the received message has gone out of scope.
            _cameras[i] = state.camera_states[i];
        }
        changed = true;
    }
    if (!changed && now - _last_send <= STATE_REPEAT_US) {
        return;
    }
    _last_send = now;
    msgs::ornet::vehicle_video_state message;
    // Points into _cameras without copying, so the array must not change until the message is
    // sent. A count of zero sends an empty list.
    message.camera_states = ::msgcodec::Array<msgs::ornet::camera_state>{_cameras.data(), _count};
    (void)send_to_ground(_bridge, message);
}

bool CameraManagerOrnetHandler::handle_ornet_request(uint32_t, const ::msgcodec::MessageInfo& message,
                                                     Slice<uint8_t>& response) {
    if (message.id != msgs::ornet::camera_set_stream::ID) {
        return false;
    }
    // The ground's request and the topic's message have one layout.
    msgs::vorlan::camera_set_stream setting;
    // A setting that does not parse is answered with a refusal, where the other handlers here
    // return false. False is left for a reply that cannot be built.
    if (!::msgcodec::read_payload(setting, message.data, message.size, nullptr)) {
        debug_named(_name, "Failed to parse camera_set_stream!");
        if (!append_reply(response, msgs::ornet::ack{ACK_REFUSED})) {
            debug_named(_name, "Failed to serialize response!");
            return false;
        }
        return true;
    }
    // A camera's stream setting that a newer request of the ground's set
    // since stays as that one asked, and this one is declined.
    guarantor::Guarantor& order = _bridge.get_guarantor();
    // Keyed by camera, so a newer setting for one camera does not decline an older one for
    // another.
    if (_settings.superseded(setting.camera_type, order)) {
        debug_named_limited(_superseded_lines, order.clock(), _name,
                            "stream setting for camera %u declined: a newer request set it",
                            static_cast<unsigned>(setting.camera_type));
        return append_reply(response, msgs::ornet::ack{RESULT_DECLINED});
    }
    _settings.note(setting.camera_type, order);
    // Answered with the camera controller's verdict: a setting for a camera
    // that is not there is not made.
    if (!_answers.await(setting_verdict(setting, 0))) {
        return false;
    }
    _camera_set_stream->publish(setting);
    return true;
}

bool CameraManagerOrnetHandler::refuse_ornet_request(uint32_t, const ::msgcodec::MessageInfo& message,
                                                     Slice<uint8_t>& response) {
    return message.id == msgs::ornet::camera_set_stream::ID && append_reply(response, msgs::ornet::ack{RESULT_DECLINED});
}

}  // namespace orvanta::ornet
