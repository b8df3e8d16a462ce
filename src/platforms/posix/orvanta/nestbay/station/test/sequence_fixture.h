#pragma once

// The sequence executor on its own: sequence files in a fresh directory, the
// station's parameters, a real charger handler (its drivers on a link nobody
// answers), scripted motors and a fake clock.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "orvanta/nestbay/station/charger_handler.h"
#include "orvanta/nestbay/station/sequence_executor.h"
#include "orvanta/nestbay/station/sequence_parameters.h"
#include "orvanta/net_device/net_device_local.h"
#include "orvanta/ornet/ornet_bridge.h"

namespace orvanta::station_test {

// Motors played by the test: it keeps what is sent, answers with the ids it
// is told to, and serves the states it is given.
class ScriptedMotors : public nestbay::MotorsInterface {
public:
    uint16_t send_motor_command(const msgs::motoctl::command& command) override {
        commands.push_back(command);
        return next_id();
    }
    uint16_t send_motor_parameter(const msgs::motoctl::parameter& parameter) override {
        parameters.push_back(parameter);
        return next_id();
    }
    const msgs::motoctl::state& get_motor_state(uint8_t motor_id) override { return states[motor_id]; }

    void set_state(uint8_t motor_id, int32_t setpoint, int32_t position, uint16_t flags = 0, uint8_t switches = 0) {
        msgs::motoctl::state& s = states[motor_id];
        s.setpoint = setpoint;
        s.position = position;
        s.flags = flags;
        s.motor_id = motor_id;
        s.switches = switches;
    }

    std::vector<msgs::motoctl::command> commands;
    std::vector<msgs::motoctl::parameter> parameters;
    std::map<uint8_t, msgs::motoctl::state> states;
    // The id each send returns; 0xFFFF refuses. Called before returning.
    std::function<uint16_t()> ids = [] { return uint16_t{0}; };

private:
    uint16_t next_id() { return ids(); }
};

class SequenceTest : public test::TempDir {
protected:
    SequenceTest()
        : link(5, 200),
          bridge(nullptr),
          chargers(bridge, link.end_a(), [this] { return now; }) {}

    void SetUp() override {
        TempDir::SetUp();
        executor = std::make_unique<nestbay::SequenceExecutor>(chargers, std::string(dir), [this] { return now; });
        executor->set_motors(&motors);
        chargers.add_charger(0);
        chargers.add_charger(1);
    }

    // Writes a sequence file, making its directories.
    void file(const std::string& name, const std::string& content) {
        std::filesystem::create_directories(std::filesystem::path(at(name)).parent_path());
        write(name, content);
    }

    // The usual frame: empty init and epilogue, a stop that disables motor 9.
    void frame(const std::string& stop = "disable 9\n") {
        file("init.txt", "");
        file("epilogue.txt", "");
        file("stop.txt", stop);
    }

    int64_t now = 1'000'000'000;
    net_device::LocalP2PLink<8> link;
    ORNetBridge bridge;
    nestbay::ChargerHandler chargers;
    nestbay::SequenceParameters parameters;
    ScriptedMotors motors;
    std::unique_ptr<nestbay::SequenceExecutor> executor;
};

}  // namespace orvanta::station_test
