// Hands the ground's commands to the vehicle's command handlers through the
// bridge (see ground_records.h): sticks, camera control, system commands,
// mission starts, mission chunks into a mission storage of its own,
// emergency landing spots, GNSS corrections and video-stream settings,
// between clock steps that let the handlers report. The receiver's wanted
// correction protocols come from the input too.
//
// Mission files go to the target's own directory, emptied for every input.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "orvanta/fuzz/fuzz_input.h"
#include "orvanta/fuzz/scratch_files.h"
#include "orvanta/mission/mission_storage.h"
#include "orvanta/msgs/ornet.h"
#include "orvanta/ornet/ornet_bridge.h"
#include "orvanta/ornet/test/fuzz/ground_records.h"
#include "orvanta/vorlan/ground_commands/ground_command_handlers.h"

namespace {

using namespace orvanta;

// Each ground record comes from this one peer, so the handlers see a single ground throughout an
// input.
constexpr uint32_t kGround = 0x00C0FFEE;

// mission_data stands twice, so an even pick from the ten entries would take it 2 times in 10 and
// each other id once. A mission needs several matching chunks to become whole.
constexpr uint8_t kIds[] = {msgs::ornet::vehicle_manual_control::ID,
                            msgs::ornet::camera_manual_control::ID,
                            msgs::ornet::system_command::ID,
                            msgs::ornet::mission_start::ID,
                            msgs::ornet::mission_data::ID,
                            msgs::ornet::mission_data::ID,
                            msgs::ornet::emergency_landing_spot_list::ID,
                            msgs::ornet::gnss_corr_data::ID,
                            msgs::ornet::camera_set_stream::ID};

// Member order matters: the handlers hold pointers to the topics and a reference to the bridge, so
// these are declared first and destroyed last. ControlHandler's own member topics leave the two
// manual groups in its destructor, which needs the groups still alive.
struct Vehicle {
    ornet::ParametersUpdateTopic parameters_update{"FUZZ_PARAMETERS_UPDATE", -1, 0, false};
    ornet::ManualControlGroup manual{"FUZZ_MANUAL_CONTROL", 1000000};
    ornet::CameraManualControlGroup camera_manual{"FUZZ_CAMERA_MANUAL_CONTROL", 1000000};
    ornet::SystemCommandTopic commands{"FUZZ_SYSTEM_COMMAND", -1, 0, false};
    ornet::MissionStartTopic mission_start{"FUZZ_MISSION_START", -1, 0, false};
    ornet::SystemStatusTopic status{"FUZZ_SYSTEM_STATUS", -1, 0, false};
    ornet::MissionStatusTopic mission_status{"FUZZ_MISSION_STATUS", -1, 0, false};
    ornet::EmergencyLandingSpotListTopic landing_spots{"FUZZ_EMERGENCY_LANDING_SPOT_LIST", -1, 0, false};
    ornet::GnssReportGroup gnss{"FUZZ_GNSS_REPORT", 500000};
    // The group's one member here; GnssCorrHandler reads what it publishes through the group.
    Topic<msgs::autopilot::gnss_report, 1, 0> gnss_member{gnss, 1, 0};
    ornet::GnssCorrTopic corrections{"FUZZ_GNSS_CORR", -1, 0, false};
    ornet::CameraSetStreamTopic set_stream{"FUZZ_CAMERA_SET_STREAM", -1, 0, false};
    ornet::VehicleVideoStateTopic video_state{"FUZZ_VEHICLE_VIDEO_STATE", -1, 0, false};
    MissionStorage storage;

    ORNetBridge bridge{&parameters_update};
    ornet::GnssCorrHandler gnss_handler{bridge, &gnss, &corrections};
    ornet::MissionHandler mission_handler{bridge, &mission_status, &storage};
    ornet::ControlHandler control{bridge, &manual, &camera_manual, &commands, &mission_start, &status};
    ornet::EmergencyLandingSpotHandler spot_handler{bridge, &landing_spots};
    ornet::CameraManagerOrnetHandler camera_handler{bridge, &set_stream, &video_state};
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The mission storage writes beside the working directory.
    if (chdir(fuzz::scratch_directory().c_str()) != 0) {
        // Going on after a failed chdir would let the next input empty whatever directory the
        // process was started in.
        perror("ground commands: chdir");
        abort();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // "." is the scratch directory only because LLVMFuzzerInitialize has changed into it. Files of
    // an earlier input would otherwise change what this one does.
    for (const auto& entry : std::filesystem::directory_iterator(".")) {
        std::filesystem::remove_all(entry.path());
    }
    fuzz::FuzzInput in(data, size);
    const auto vehicle = std::make_unique<Vehicle>();
    msgs::autopilot::gnss_report report{};
    // A bit mask: with 0x04 only protocol 2 is passed on, and other corrections are refused.
    report.corr_protocols = in.take<uint8_t>();
    vehicle->gnss_member.publish(report);
    // In microseconds, 1,000 s: far beyond the repeat periods that handlers count from a last send
    // of 0.
    long now = 1'000'000'000;
    while (!in.empty()) {
        // Byte 7 gives 7 % 4 = 3, a clock step; half of the byte values deliver with true, a
        // quarter with false.
        switch (in.take<uint8_t>() % 4) {
            case 0:
            case 1:
                fuzz::deliver_ground_record(vehicle->bridge, in, kIds, kGround, true);
                break;
            case 2:
                fuzz::deliver_ground_record(vehicle->bridge, in, kIds, kGround, false);
                break;
            default:
                // Steps stay below 10 s: 12,345,678 becomes 2,345,678 us, past the 2 s mission
                // status repeat but short of the 5 s video one.
                now += static_cast<long>(in.take<uint32_t>() % 10'000'000);
                vehicle->bridge.update(now);
                break;
        }
    }
    // An input may end in the middle of an upload, with the mission's temporary file still open.
    vehicle->storage.close_write();
    return 0;
}
