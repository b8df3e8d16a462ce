#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "orvanta/console/console.h"
#include "orvanta/guarantor/guarantor.h"
#include "orvanta/msgs/motoctl.h"
#include "orvanta/msgs/ornet.h"
#include "orvanta/nestbay/station/sequence_executor.h"
#include "orvanta/nestbay/station/sequence_parameters.h"
#include "orvanta/net_device/net_device.h"
#include "orvanta/ornet/ornet_bridge.h"
#include "orvanta/ornet/ornet_handler.h"
#include "orvanta/tasks/tasks.h"

namespace orvanta::nestbay {

class ChargerHandler;

// Links the ground server with the station's motor controllers: starts
// sequences and sends direct motor commands on the ground's requests, reports
// the sequence status and the motor states, sends the executor's commands and
// parameters as requests on the station's bus and keeps every motor's last
// state and controller address. A direct motor command is answered once its
// controller has answered it: ack 0 when the controller carried it out, 0xFF
// when it refused it or never answered (its request failed). Loop thread
// only.
class MotoctlHandler : public MotorsInterface, public guarantor::GuarantorHandler, public ornet::ORNetHandler {
public:
    using Clock = std::function<int64_t()>;
    using Parameters = SequenceParameters;
    // The motor guarantor's request slots.
    static constexpr size_t REQUEST_SLOTS = 4;
    using Guarantor = guarantor::GuarantorAlloc<8, 64, 128, 512, REQUEST_SLOTS, 4, 20>;

    static constexpr int64_t RESPONSE_TIMEOUT_US = 20000;
    static constexpr int64_t STATE_REPORT_MIN_US = 200000;
    static constexpr int64_t PERIODIC_US = 1000000;

    // Requests go out through `can_sender`, the station's sender on its bus.
    // `utc_clock` stamps the motor-state reports.
    MotoctlHandler(ORNetBridge& bridge, guarantor::MessageSender& can_sender, ChargerHandler& chargers,
                   std::string directory, Clock clock = time_us, Clock utc_clock = time_utc_now);
    ~MotoctlHandler() override = default;

    uint16_t send_motor_command(const msgs::motoctl::command& command) override;
    uint16_t send_motor_parameter(const msgs::motoctl::parameter& parameter) override;
    const msgs::motoctl::state& get_motor_state(uint8_t motor_id) override;

    // Runs the motor guarantor, the executor and the periodic reports.
    void update(const long& now) override;
    bool handle_ornet_request(uint32_t peer, const ::msgcodec::MessageInfo& message,
                              Slice<uint8_t>& response) override;
    bool refuse_ornet_request(uint32_t peer, const ::msgcodec::MessageInfo& message,
                              Slice<uint8_t>& response) override;

    // Frames of the motor protocol from the station's bus.
    void on_can_frame(net_device::NetDevice& device, const net_device::Frame& frame);
    void handle_data_message(guarantor::NodeAddressType peer, uint8_t protocol,
                             const ::msgcodec::MessageInfo& message) override;
    bool handle_request(guarantor::NodeAddressType peer, uint8_t protocol, const ::msgcodec::MessageInfo& message,
                        Slice<uint8_t>& response) override;
    void handle_request_failure(uint16_t request) override;
    void handle_response(guarantor::NodeAddressType peer, uint16_t request, uint8_t protocol,
                         const ::msgcodec::MessageInfo& message) override;

    // Fails the running sequence that the ground's command `cmd_id` started,
    // as a failed step does (Sequence executor logs `reason`, the stop
    // sequence runs, the ground sees status 3): for what the station finds
    // it cannot do. False when that sequence is not running.
    bool fail_sequence(uint32_t cmd_id, const std::string& reason);

    void send_status();
    // False for a name with a '/' other than a leading "test/".
    static bool validate_sequence_path(const std::string& name);

    SequenceExecutor& executor() { return _executor; }
    const msgs::ornet::station_seq_status& status() const { return _status; }
    guarantor::Guarantor& guarantor() { return _guarantor; }
    const std::map<uint8_t, uint8_t>& motor_addresses() const { return _addresses; }
    Parameters& parameters() { return _parameters; }

    static int64_t time_utc_now();

private:
    template <typename M>
    uint16_t send_request(uint8_t motor_id, const M& message);
    uint8_t handle_sequence_request(const ::msgcodec::MessageInfo& message);
    // Writes the refusal, or defers the answer until the controller's.
    bool handle_motor_command_request(const ::msgcodec::MessageInfo& message, Slice<uint8_t>& response);
    // Answers the ground's command that waits for motor request `request`;
    // false when none does.
    bool answer_ground_command(uint16_t request, uint8_t error, LogLimiter* lines, const char* why);
    void end_of_run(uint32_t result, const long& now);
    void report_motor_states();
    void publish_status(int64_t now);

    Guarantor _guarantor;
    SequenceExecutor _executor;
    msgs::ornet::station_seq_status _status{};
    std::map<uint8_t, msgs::motoctl::state> _states;
    int64_t _last_state_report = 0;
    int64_t _last_state_received = 0;
    int64_t _last_periodic = 0;
    std::map<uint8_t, uint8_t> _addresses;
    Parameters _parameters;
    Clock _clock;
    Clock _utc_clock;

    // The ground's direct commands whose answer waits for their controller,
    // by motor request index.
    struct GroundCommand {
        bool active = false;
        uint8_t motor_id = 0;
        guarantor::Guarantor::DeferredResponse request;
    };
    std::array<GroundCommand, REQUEST_SLOTS> _ground_commands{};
    LogLimiter _refused_lines;
    LogLimiter _unanswered_lines;
    // Whose request set each motor, started a sequence and stopped one (a
    // motor's stop ends it) last: the request order lets an older request
    // through behind a newer one, whose wish stands.
    static constexpr uint64_t SEQUENCE_STARTED = 0x100;
    static constexpr uint64_t SEQUENCE_STOPPED = 0x101;
    static constexpr uint64_t motor_setting(uint8_t motor_id) { return motor_id; }
    guarantor::SettingOrder<16> _settings;
    LogLimiter _superseded_sequence_lines;
    LogLimiter _superseded_motor_lines;
};

}  // namespace orvanta::nestbay
