#pragma once

// The ground's commands into the vehicle: manual flight and camera control,
// system commands, mission start and upload, emergency landing spots, GNSS
// corrections and video-stream settings. Each handler turns an ORNet message
// into a vehicle topic and answers a request with a one-byte result; three
// also report (mission status, correction subscription, video state).
//
// A handler returns false for every id it does not serve and for a request
// it cannot parse, so that the next handler may take it; when none does, no
// response goes out. All run on the runner thread, called by the bridge.
//
// The topics default to the process's own; tests give their own.

#include <array>
#include <cstdint>

#include "orvanta/framework_topics/framework_topics.h"
#include "orvanta/msgs/autopilot.h"
#include "orvanta/msgs/ornet.h"
#include "orvanta/msgs/vorlan.h"
#include "orvanta/ornet/ornet_bridge.h"
#include "orvanta/ornet/ornet_handler.h"
#include "orvanta/topics/subscription.h"
#include "orvanta/vehicle_topics/command_verdicts.h"
#include "orvanta/vehicle_topics/vehicle_topics.h"

namespace orvanta {
class MissionStorage;
}

namespace orvanta::ornet {

using ManualControlGroup = TopicsGroup<msgs::autopilot::manual_control, 1, 0>;
using CameraManualControlGroup = TopicsGroup<msgs::ornet::camera_manual_control, 1, 0>;
using SystemCommandTopic = Topic<msgs::autopilot::system_command, 4, 0>;
using MissionStartTopic = Topic<msgs::ornet::mission_start, 1, 0>;
using SystemStatusTopic = Topic<msgs::autopilot::system_status, 1, 0>;
using MissionStatusTopic = Topic<msgs::autopilot::mission_status, topics::MISSION_STATUS_DEPTH, 0>;
using EmergencyLandingSpotListTopic = Topic<msgs::ornet::emergency_landing_spot_list, 1, 256>;
using GnssReportGroup = TopicsGroup<msgs::autopilot::gnss_report, 1, 0>;
using GnssCorrTopic = Topic<msgs::autopilot::gnss_corr, 6, 512>;
using CameraSetStreamTopic = Topic<msgs::vorlan::camera_set_stream, 1, 64>;
using VehicleVideoStateTopic = Topic<msgs::ornet::vehicle_video_state, 1, 64>;

// Results of system_command_result and mission_data_ack.
constexpr uint8_t RESULT_ACCEPTED = 0;
constexpr uint8_t RESULT_DECLINED = 1;
constexpr uint8_t ACK_REFUSED = 0xFF;

// Requests whose answer waits for the verdict of the part of the vehicle
// that took them (CommandVerdicts): each is answered once its verdict has
// come, with the verdict's result in its reply record (system_command_result
// for a system command, ack for the others); repeats of the request
// meanwhile are neither answered nor carried out again. A verdict that has
// not come within VERDICT_TIMEOUT_US will not: the request stays unanswered,
// as the ground has given up on it long before.
class AwaitedAnswers {
public:
    // SYSTEM_COMMAND keeps four commands for its readers; more wait
    // unanswered (the ground repeats them).
    static constexpr size_t MAX_AWAITED = 4;
    static constexpr int64_t VERDICT_TIMEOUT_US = 10000000;

    // Takes the verdicts of the kinds in `kinds` (CommandVerdict::bit).
    AwaitedAnswers(ORNetBridge& bridge, CommandVerdicts* verdicts, uint32_t kinds, const char* name);

    // Defers the answer to the request being handled until the verdict on
    // `command`; false when too many wait already.
    bool await(const CommandVerdict& command);
    // Answers the requests whose verdict has come; forgets those whose
    // verdict is overdue, with a line.
    void update(const long& now);

private:
    struct Awaited {
        bool active = false;
        CommandVerdict command;
        guarantor::Guarantor::DeferredResponse request;
        long since = 0;
    };
    void answer(Awaited& awaited, uint8_t result);

    ORNetBridge& _bridge;
    CommandVerdicts* _verdicts;
    uint32_t _kinds;
    const char* _name;
    std::array<Awaited, MAX_AWAITED> _awaited{};
};

// Manual control and camera manual control from the ground into their groups
// (as their member of priority 11), system commands to SYSTEM_COMMAND (an
// arm request is declined while the system reports errors; a parameter that
// its reader keeps in a narrower field, a camera type for one, is refused
// with result 0xFF and a line when that field cannot hold it, and so is a
// command no part of the vehicle takes) and mission starts to MISSION_START
// (a mission that is not stored whole is refused with ack 0xFF, and nothing
// changes). System commands and mission starts are answered with the
// verdict of the part of the vehicle that took them, once it has given it:
// the answer says what the vehicle did.
class ControlHandler : public ORNetHandler {
public:
    static constexpr long PERIOD_US = 1000000;
    static constexpr int MEMBER_ID = 11;
    static constexpr int MEMBER_PRIORITY = 11;
    static constexpr uint8_t COMMAND_ARM = 3;
    static constexpr uint8_t COMMAND_MODE = 4;
    static constexpr uint8_t COMMAND_VIDEO_WRITING = 10;
    static constexpr uint8_t COMMAND_VIDEO_STABILIZATION = 16;
    // The flight mode a mission flies in, and the mission states that say
    // one flies and that it ended.
    static constexpr int32_t MODE_MISSION = 8;
    static constexpr uint8_t MISSION_RUNNING = 1;
    static constexpr uint8_t MISSION_FINISHED = 2;
    // Ground sticks come as ±10000.
    static constexpr float STICK_SCALE = 10000.0f;
    static constexpr uint8_t SOURCE_GROUND = 1;

    explicit ControlHandler(ORNetBridge& bridge, ManualControlGroup* manual_control = topics::manual_control_group(),
                            CameraManualControlGroup* camera_manual_control = topics::camera_manual_control_group(),
                            SystemCommandTopic* system_command = topics::system_command(),
                            MissionStartTopic* mission_start = topics::mission_start(),
                            SystemStatusTopic* system_status = topics::system_status(),
                            MissionStorage* missions = nullptr, CommandVerdicts* verdicts = command_verdicts(),
                            MissionStatusTopic* mission_status = topics::mission_status());

    void handle_ornet_data_message(uint32_t peer, const ::msgcodec::MessageInfo& message) override;
    bool handle_ornet_request(uint32_t peer, const ::msgcodec::MessageInfo& message,
                              Slice<uint8_t>& response) override;
    bool refuse_ornet_request(uint32_t peer, const ::msgcodec::MessageInfo& message,
                              Slice<uint8_t>& response) override;
    // Answers the requests whose verdict has come, on every bridge update.
    void update(const long& now) override;

    // The handler's own members of the two groups; they leave their groups
    // when the handler is destroyed.
    Topic<msgs::autopilot::manual_control, 1, 0> manual_control;
    Topic<msgs::ornet::camera_manual_control, 1, 0> camera_manual_control;

private:
    bool handle_system_command(const ::msgcodec::MessageInfo& message, Slice<uint8_t>& response);
    bool handle_mission_start(const ::msgcodec::MessageInfo& message, Slice<uint8_t>& response);
    // False, after the refusal's line, when a parameter of the command does
    // not fit the field its reader keeps it in.
    bool parameters_fit(const msgs::ornet::system_command& command);
    // Notes the armed state, the mode or the mission the request being
    // handled asked for, once its setting is noted.
    void note_asked(uint64_t key, int32_t value, uint64_t mission);
    // A state the vehicle changed on its own, away from what its last
    // request asked (a landing disarms, a mission ends or is given up):
    // that request's answer no longer says what stands.
    void watch_states();

    const char* _name = "control_handler";
    LogLimiter _refusal_lines;
    LogLimiter _superseded_lines;
    // Whose commands set the armed state, the mode and each camera's video
    // writing and stabilisation last.
    guarantor::SettingOrder<12> _settings;

    SystemCommandTopic* _system_command;
    MissionStartTopic* _mission_start;
    // Where a mission to start must be stored whole; the process's own
    // unless a test gives one.
    MissionStorage* _missions;
    Subscription<SystemStatusTopic> _system_status;
    msgs::autopilot::system_status _status{};
    Subscription<MissionStatusTopic> _mission_status;
    // What the last requests that set them asked (-1: none stands), the
    // mission the last start started, and the states last seen.
    int32_t _asked_armed = -1;
    int32_t _asked_mode = -1;
    uint64_t _asked_mission = 0;
    bool _mission_asked = false;
    uint8_t _seen_armed = 0;
    uint8_t _seen_mode = 0;
    CommandVerdicts* _verdicts;
    AwaitedAnswers _answers;
};

// Mission files from the ground, chunk by chunk into the mission storage, and
// the mission status back: every state, in order, at the first update after
// it changes (a mission given up and the landing that replaces it come
// together), and the last one every 2 s while a mission state is reported.
// A bridge that updates it before its other handlers sends a state before
// anything the vehicle published after it.
class MissionHandler : public ORNetHandler {
public:
    static constexpr long PERIOD_US = 1000000;
    static constexpr int64_t STATUS_REPEAT_US = 2000000;

    explicit MissionHandler(ORNetBridge& bridge, MissionStatusTopic* mission_status = topics::mission_status(),
                            MissionStorage* storage = nullptr);

    // Every update, not once a period: a state goes out as soon as it comes.
    void update(const long& now) override { send(now); }
    void send(const long& now) override;
    bool handle_ornet_request(uint32_t peer, const ::msgcodec::MessageInfo& message,
                              Slice<uint8_t>& response) override;
    bool refuse_ornet_request(uint32_t peer, const ::msgcodec::MessageInfo& message,
                              Slice<uint8_t>& response) override;

private:
    Subscription<MissionStatusTopic> _mission_status;
    MissionStorage* _storage;
    msgs::ornet::mission_status _message{};
    long _last_send = 0;
};

// Emergency landing spots from the ground, at most 12, to
// EMERGENCY_LANDING_SPOT_LIST; an empty list clears them.
class EmergencyLandingSpotHandler : public ORNetHandler {
public:
    static constexpr size_t MAX_SPOTS = 12;
    static constexpr size_t SCRATCH_SIZE = 256;

    explicit EmergencyLandingSpotHandler(ORNetBridge& bridge, EmergencyLandingSpotListTopic* spots =
                                                                  topics::emergency_landing_spot_list());

    bool handle_ornet_request(uint32_t peer, const ::msgcodec::MessageInfo& message,
                              Slice<uint8_t>& response) override;
    bool refuse_ornet_request(uint32_t peer, const ::msgcodec::MessageInfo& message,
                              Slice<uint8_t>& response) override;

private:
    const char* _name = "emergency_landing_spot_handler";
    alignas(8) uint8_t _scratch[SCRATCH_SIZE] = {};
    EmergencyLandingSpotListTopic* _spots;
    // Whose list stands: a newer one replaces it.
    guarantor::SettingOrder<1> _settings;
    LogLimiter _superseded_lines;
};

// GNSS corrections: every 5 s it tells the ground which correction
// protocols the receiver wants, and passes on correction data of those
// protocols to GNSS_CORR.
class GnssCorrHandler : public ORNetHandler {
public:
    static constexpr long PERIOD_US = 5000000;
    static constexpr uint8_t MAX_PROTOCOL = 7;

    explicit GnssCorrHandler(ORNetBridge& bridge, GnssReportGroup* gnss_report = topics::gnss_report_group(),
                             GnssCorrTopic* gnss_corr = topics::gnss_corr());

    void send(const long& now) override;
    void handle_ornet_data_message(uint32_t peer, const ::msgcodec::MessageInfo& message) override;

private:
    GroupSubscription<GnssReportGroup> _gnss_report;
    msgs::autopilot::gnss_report _report{};
    GnssCorrTopic* _gnss_corr;
};

// Video-stream settings from the ground to CAMERA_SET_STREAM, answered with
// the camera controller's verdict on them, and the camera list of
// VEHICLE_VIDEO_STATE to the ground: at once when it changes, else every 5 s
// (an empty list before any camera).
class CameraManagerOrnetHandler : public ORNetHandler {
public:
    static constexpr int64_t STATE_REPEAT_US = 5000000;
    static constexpr size_t MAX_CAMERAS = 21;

    explicit CameraManagerOrnetHandler(ORNetBridge& bridge,
                                       CameraSetStreamTopic* camera_set_stream = topics::camera_set_stream(),
                                       VehicleVideoStateTopic* video_state = topics::vehicle_video_state(),
                                       CommandVerdicts* verdicts = command_verdicts());

    void update(const long& now) override;
    bool handle_ornet_request(uint32_t peer, const ::msgcodec::MessageInfo& message,
                              Slice<uint8_t>& response) override;
    bool refuse_ornet_request(uint32_t peer, const ::msgcodec::MessageInfo& message,
                              Slice<uint8_t>& response) override;

private:
    const char* _name = "CameraManagerOrnetHandler";
    CameraSetStreamTopic* _camera_set_stream;
    Subscription<VehicleVideoStateTopic> _video_state;
    std::array<msgs::ornet::camera_state, MAX_CAMERAS> _cameras{};
    uint32_t _count = 0;
    long _last_send = 0;
    AwaitedAnswers _answers;
    // Whose request set each camera's stream last.
    guarantor::SettingOrder<4> _settings;
    LogLimiter _superseded_lines;
};

}  // namespace orvanta::ornet
