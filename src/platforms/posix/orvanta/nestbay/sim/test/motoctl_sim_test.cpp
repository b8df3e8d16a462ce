/*
 * These tests run simulated motor controllers on a simulated CAN bus and check what they send
 * back. Commands and parameters go out from the station peer as guarantor requests. Passes of
 * sim.update carry them over the bus, and the result byte returns through the same peer, which
 * also decodes the state records the controllers send unasked. The base fixture runs on a clock
 * the tests move by hand. The motion fixture uses the real clock, because the motors travel in
 * real time. Two further tests call the motion model directly, without bus or threads.
 */
#include "orvanta/nestbay/sim/motoctl_sim.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <map>
#include <stdexcept>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/capture_stdout.h"
#include "support/wait.h"
#include "orvanta/guarantor/guarantor_sender.h"
#include "orvanta/guarantor/test/guarantor_test_util.h"
#include "orvanta/nestbay/sim/can_bus_sim.h"

namespace orvanta::nestbay {
namespace {

using guarantor::test::Bytes;
using guarantor::test::get_u16;
using guarantor::test::get_u32;
using guarantor::test::message;
using guarantor::test::put_u32;
using guarantor::test::read_record;

constexpr uint8_t COMMAND = 0;
constexpr uint8_t STATE = 1;
constexpr uint8_t PARAMETER = 2;
constexpr uint8_t REQUEST_RESULT = 5;
// state.flags bits.
constexpr uint16_t HOME_FLAG = 1;
constexpr uint16_t END_FLAG = 2;

// Packs six bytes: the setpoint as four, then motor and action. A negative setpoint travels as its
// two's complement, so -5 goes out as 0xFFFFFFFB and the cast back to int32_t in StationPeer
// restores it.
Bytes command_payload(int32_t setpoint, uint8_t motor, uint8_t action) {
    Bytes out;
    put_u32(out, static_cast<uint32_t>(setpoint));
    out.push_back(motor);
    out.push_back(action);
    return out;
}

// The float travels as its raw bits. memcpy takes them without breaking the aliasing rules that a
// pointer cast would. For example 1.0f is 0x3F800000, the four bytes 0, 0, 0x80, 0x3F that start
// the 5-byte parameter case below.
Bytes parameter_payload(float value, uint8_t motor, uint8_t param) {
    uint32_t bits;
    memcpy(&bits, &value, sizeof(bits));
    Bytes out;
    put_u32(out, bits);
    out.push_back(motor);
    out.push_back(param);
    return out;
}

// One decoded state record. The time is the peer's clock at reception and the controller comes
// from the frame's source address; neither is part of the payload.
struct State {
    int64_t at;
    uint8_t controller;
    uint32_t seq;
    int32_t setpoint;
    int32_t position;
    uint16_t flags;
    uint8_t motor_id;
    uint8_t action;
    uint8_t switches;
};

// The station's end of the bus for these tests: a guarantor of its own that
// sends the requests and takes the responses, and a reader of the state
// records written from the wire layout.
class StationPeer : public net_device::NetDeviceMessageHandlerI {
public:
    // The device keeps a pointer to this object as its handler, so a peer must stay where it was
    // built; the fixture holds it in a unique_ptr.
    StationPeer(net_device::NetDevice& device, std::function<int64_t()> clock)
        : sender(&device), guarantor(&log, &sender), _clock(std::move(clock)) {
        device.set_handler(this);
    }

    void on_frame(net_device::NetDevice&, const net_device::Frame& frame) override {
        const Bytes bytes(frame.data.begin(), frame.data.end());
        const auto record = read_record(bytes);
        // Only state records are decoded here. The type and id are checked as well as the
        // protocol, because responses to requests arrive on protocol 2 too.
        if (frame.protocol == 2 && record && record->type == 0 && record->id == STATE) {
            EXPECT_EQ(frame.dst, 5);
            EXPECT_EQ(record->payload.size(), 13u);
            // Setpoint at offset 0, position at 4, flags at 8, then one byte each for motor id,
            // action and switches: 4 + 4 + 2 + 3 = 13 bytes. The low four bits of the source
            // address give the controller, so 0x21 is controller 1.
            const uint8_t* p = record->payload.data();
            states.push_back({_clock(), static_cast<uint8_t>(frame.src & 0x0F), record->seq,
                              static_cast<int32_t>(get_u32(p)), static_cast<int32_t>(get_u32(p + 4)), get_u16(p + 8),
                              p[10], p[11], p[12]});
        }
        // Every frame goes on to the guarantor, state records included. Without this call no
        // response would reach the log and request() would return -1.
        guarantor.handle_frame(frame.src, frame.protocol, frame.data);
    }

    // The newest state of a motor, if one came.
    const State* last_state(uint8_t motor_id) const {
        // Records are appended as they arrive, so the search from the back finds the newest first.
        // The result points into the vector: a later state record can make it grow and leave the
        // pointer dangling, so use it before the next pass.
        for (auto it = states.rbegin(); it != states.rend(); ++it) {
            if (it->motor_id == motor_id) {
                return &*it;
            }
        }
        return nullptr;
    }

    // The guarantor is built with the addresses of sender and log. Both are declared before it, so
    // they are constructed earlier and destroyed later.
    util::GuarantorSender sender;
    guarantor::test::HandlerLog log;
    guarantor::GuarantorAlloc<8, 64, 128, 512, 4, 4, 20> guarantor;
    std::vector<State> states;

private:
    std::function<int64_t()> _clock;
};

// Controllers 0, 1 and 2 and the station peer on one simulated bus.
class MotoctlSimTest : public testing::Test {
protected:
    // The hand-moved clock reads the member now on every call, so a test advances time by
    // assigning to it. The checks use EXPECT because the ASSERT macros cannot be used in a
    // constructor.
    explicit MotoctlSimTest(bool fake_clock = true)
        : sim(fake_clock ? Simulator::Clock([this] { return now; }) : Simulator::Clock(time_us)),
          bus(std::make_shared<CanBusSim>(sim)) {
        EXPECT_TRUE(sim.register_entity(bus));
        for (int id = 0; id < 3; ++id) {
            // Controllers sit at 0x20, 0x21 and 0x22. StationPeer gets the id back from the low
            // four bits, and request() builds the destination in the same way.
            controllers[id] =
                std::make_shared<MotoctlSim>(sim, *bus->create_device(static_cast<uint8_t>(0x20 | id)), id);
            EXPECT_TRUE(sim.register_entity(controllers[id]));
        }
        peer = std::make_unique<StationPeer>(*bus->create_device(5), sim.clock());
    }

    // Sends a request and runs passes until its response comes: the result,
    // or -1 when none came within a bounded number of passes.
    int request(uint8_t controller, uint8_t id, const Bytes& payload) {
        // Old calls are cleared first, and the response is then matched by the index that
        // send_request gave. A late response to some other request is passed over instead of being
        // taken for this one.
        peer->log.calls.clear();
        const int index = peer->guarantor.send_request(0x20 | controller, 2, message(id, payload));
        EXPECT_GE(index, 0);
        // With the hand-moved clock no time passes during these updates. The limit of 20 passes
        // turns a missing response into -1 instead of an endless loop.
        for (int pass = 0; pass < 20; ++pass) {
            sim.update(0);
            for (const auto& call : peer->log.of_kind('r')) {
                if (call.index == index) {
                    EXPECT_EQ(call.id, REQUEST_RESULT);
                    EXPECT_EQ(call.payload.size(), 1u);
                    return call.payload.empty() ? -1 : call.payload[0];
                }
            }
        }
        return -1;
    }

    // Asks each controller in turn, as motor ids are unique across them. An unknown id throws, so
    // callers can use the reference without a null check.
    MotorSim& motor(uint8_t motor_id) {
        for (auto& c : controllers) {
            if (MotorSim* m = c->motor(motor_id)) {
                return *m;
            }
        }
        throw std::runtime_error("no such motor");
    }

    // In microseconds, so the tests start at 5 s. It is declared before sim, whose clock reads it,
    // and so has its value by the time sim is built.
    int64_t now = 5'000'000;
    Simulator sim;
    std::shared_ptr<CanBusSim> bus;
    std::shared_ptr<MotoctlSim> controllers[3];
    std::unique_ptr<StationPeer> peer;
};

// Runs one second in 100 turns of 10 ms and then checks the collected records for each controller
// separately.
TEST_F(MotoctlSimTest, EveryMotorReportsAbout10TimesASecond) {
    const int64_t start = now;
    for (int turn = 0; turn < 100; ++turn) {
        now += 10'000;
        sim.update(0);
    }
    // The ids follow controller times four plus slot: controller 2 has slots 0, 1 and 2, which
    // gives 8, 9 and 10.
    const std::map<uint8_t, std::vector<uint8_t>> motors_of = {{0, {0, 2}}, {1, {4, 5}}, {2, {8, 9, 10}}};
    for (const auto& [controller, motor_ids] : motors_of) {
        SCOPED_TRACE(int(controller));
        std::vector<State> mine;
        for (const State& s : peer->states) {
            if (s.controller == controller) {
                mine.push_back(s);
            }
        }
        // With the first record within 20 ms and gaps of at most 110 ms, a motor reports nine
        // times in the second (20 + 8 * 110 = 900 ms). Asking for eight leaves one to spare.
        ASSERT_GE(mine.size(), motor_ids.size() * 8);
        for (size_t i = 0; i < mine.size(); ++i) {
            // One record per motor in slot order, one stream per controller.
            EXPECT_EQ(mine[i].seq, i);
            // The motors take turns: for controller 2, records 0, 1, 2, 3 come from motors 8, 9,
            // 10, 8. The record one full round back is therefore the same motor's previous one,
            // which the gap below relies on.
            EXPECT_EQ(mine[i].motor_id, motor_ids[i % motor_ids.size()]);
            EXPECT_EQ(mine[i].action, 0);
            EXPECT_EQ(mine[i].switches, 0);
            EXPECT_EQ(mine[i].flags, HOME_FLAG);
            if (i >= motor_ids.size()) {
                const int64_t gap = mine[i].at - mine[i - motor_ids.size()].at;
                // The clock moves in steps of 10'000, so the only gap these two bounds admit is
                // exactly 110'000: a report goes out once more than 100 ms have passed.
                EXPECT_GT(gap, 100'000);
                EXPECT_LE(gap, 110'000);
            }
        }
        EXPECT_LE(mine.front().at - start, 20'000);
    }
}

// One request and what must follow. The result is the response byte, 0 for accepted and 1 for
// refused. The checked motor can differ from the one addressed, since some cases address a motor
// that does not exist.
struct RequestCase {
    const char* name;
    uint8_t controller;
    uint8_t id;
    Bytes payload;
    int result;
    const char* line;  // a line the controller prints, or null
    std::function<void(MotorSim&)> want;
    uint8_t checked_motor;
};

// Compares a motor with the values it has before any request changed it. The lock is held
// throughout, so the fields are read as one consistent set while the motor's task exists.
void expect_untouched(MotorSim& m) {
    std::lock_guard<std::mutex> held(m.lock);
    EXPECT_EQ(m.action, 0);
    EXPECT_EQ(m.setpoint, 0);
    EXPECT_FLOAT_EQ(m.speed, 10000.0f);
    EXPECT_FLOAT_EQ(m.accel, 10000.0f);
    EXPECT_FLOAT_EQ(m.power, 0.25f);
    EXPECT_EQ(m.direction, 1);
    EXPECT_EQ(m.dir_reverse, 0);
    EXPECT_EQ(m.pair_reverse, 0);
    EXPECT_EQ(m.no_endswitch, 0);
    EXPECT_EQ(m.encoder_reverse, 0);
    EXPECT_FLOAT_EQ(m.kp, 0.0f);
}

TEST_F(MotoctlSimTest, RequestsAndTheirResults) {
    // Builds a check that one member, given as a pointer to member, equals a value exactly. That
    // works for the floats used here because 0.5, 1.0 and 5000 have exact representations.
    const auto field = [](auto member, auto value) {
        return [member, value](MotorSim& m) {
            std::lock_guard<std::mutex> held(m.lock);
            EXPECT_EQ(m.*member, value);
        };
    };
    // The cases run in order on one fixture, so changes carry over. Motor 2 is enabled by one case
    // and disabled by the next, which is why later cases can still find it untouched. Out-of-range
    // power is clamped and accepted (1.7 becomes 1.0, -0.3 becomes 0.0), while unusable speeds and
    // accelerations are refused. Unknown parameter numbers 11 and 200 are answered with 0 and
    // change nothing.
    const RequestCase cases[] = {
        {"motor 1 on controller 0", 0, COMMAND, command_payload(10, 1, 1), 1, "Wrong motor id in command: 1",
         expect_untouched, 0},
        {"motor 3 on controller 0", 0, COMMAND, command_payload(10, 3, 1), 1, "Wrong motor id in command: 3",
         expect_untouched, 2},
        {"motor 0 on controller 1", 1, COMMAND, command_payload(10, 0, 1), 1, "Wrong motor id in command: 0",
         expect_untouched, 4},
        {"move to where it stands", 0, COMMAND, command_payload(0, 2, 1), 0, nullptr, field(&MotorSim::action, 1), 2},
        {"action 9 disables", 0, COMMAND, command_payload(0, 2, 9), 0, nullptr, field(&MotorSim::action, 0), 2},
        {"5-byte command", 0, COMMAND, Bytes{10, 0, 0, 0, 2}, 1, nullptr, expect_untouched, 2},
        {"another message id", 0, 3, command_payload(10, 2, 1), 1, nullptr, expect_untouched, 2},
        {"power 1.7", 2, PARAMETER, parameter_payload(1.7f, 9, 2), 0, nullptr, field(&MotorSim::power, 1.0f), 9},
        {"power -0.3", 2, PARAMETER, parameter_payload(-0.3f, 9, 2), 0, nullptr, field(&MotorSim::power, 0.0f), 9},
        {"encoder_reverse 1", 1, PARAMETER, parameter_payload(1.0f, 5, 9), 0, nullptr,
         [](MotorSim& m) {
             std::lock_guard<std::mutex> held(m.lock);
             EXPECT_EQ(m.encoder_reverse, 1);
             EXPECT_EQ(m.direction, -1);
         },
         5},
        {"encoder_reverse 2", 1, PARAMETER, parameter_payload(2.0f, 5, 9), 0, nullptr,
         [](MotorSim& m) {
             // This case follows the one above on the same motor, so it also shows the direction
             // going back from -1 to 1. The value 2 is stored as sent, but only 1 turned the
             // direction round.
             std::lock_guard<std::mutex> held(m.lock);
             EXPECT_EQ(m.encoder_reverse, 2);
             EXPECT_EQ(m.direction, 1);
         },
         5},
        {"dir_reverse 1.9 truncated", 1, PARAMETER, parameter_payload(1.9f, 4, 3), 0, nullptr,
         field(&MotorSim::dir_reverse, uint8_t{1}), 4},
        {"kp", 1, PARAMETER, parameter_payload(0.5f, 4, 4), 0, nullptr, field(&MotorSim::kp, 0.5f), 4},
        {"speed 5000", 2, PARAMETER, parameter_payload(5000.0f, 10, 0), 0, nullptr, field(&MotorSim::speed, 5000.0f),
         10},
        {"parameter 11", 2, PARAMETER, parameter_payload(3.0f, 8, 11), 0, nullptr, expect_untouched, 8},
        {"parameter 200", 2, PARAMETER, parameter_payload(3.0f, 8, 200), 0, nullptr, expect_untouched, 8},
        {"parameter for an unknown motor", 2, PARAMETER, parameter_payload(3.0f, 7, 0), 1,
         "motoctl: Wrong motor id for parameter: 7", expect_untouched, 8},
        {"5-byte parameter", 2, PARAMETER, Bytes{0, 0, 0x80, 0x3F, 8}, 1, nullptr, expect_untouched, 8},
        // The motion model divides by speed and acceleration.
        {"speed 0 refused", 0, PARAMETER, parameter_payload(0.0f, 0, 0), 1, nullptr, expect_untouched, 0},
        {"speed NaN refused", 0, PARAMETER, parameter_payload(NAN, 0, 0), 1, nullptr, expect_untouched, 0},
        {"speed infinite refused", 0, PARAMETER, parameter_payload(INFINITY, 0, 0), 1, nullptr, expect_untouched, 0},
        {"accel -5 refused", 0, PARAMETER, parameter_payload(-5.0f, 0, 1), 1, nullptr, expect_untouched, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // -2 is a value request() does not return by itself for silence (-1), acceptance (0) or
        // refusal (1), so it marks a request that never finished.
        int result = -2;
        const std::string out = test::capture_stdout([&] { result = request(c.controller, c.id, c.payload); });
        EXPECT_EQ(result, c.result);
        const size_t wrong = out.find("Wrong motor id");
        if (c.line != nullptr) {
            // The newlines on both sides require the whole line to match, so extra text before or
            // after the message fails the check.
            EXPECT_NE(out.find(std::string("\n") + c.line + "\n"), std::string::npos) << out;
        } else {
            // Other output is allowed here; only a complaint about the motor id is not.
            EXPECT_EQ(wrong, std::string::npos) << out;
        }
        c.want(motor(c.checked_motor));
    }
}

// A controller without a motor in slot 0 has nothing to count motor ids from.
// A stop of every task, as a program makes when a later task cannot start,
// reaches the motors that wait for their next command: none waits on, and
// the stop returns.
TEST_F(MotoctlSimTest, StoppingEveryTaskWakesTheMotorsWaitingForACommand) {
    const uint8_t kMotors[] = {0, 2, 4, 5, 8, 9, 10};
    std::atomic<bool> stopped{false};
    // The stop runs on its own thread so that a motor that never wakes fails the test at the wait
    // below instead of blocking it.
    std::thread stopper([&] {
        stop_all_tasks();
        stopped = true;
    });
    const bool in_time = orvanta::test::wait_until([&] { return stopped.load(); });
    EXPECT_TRUE(in_time) << "a motor still waits for a command";
    // If the stop hangs, each motor is asked to end by itself. The stopping thread can then
    // return, and the join below does not wait forever.
    if (!in_time) {
        for (uint8_t id : kMotors) {
            motor(id).request_stop();
        }
    }
    stopper.join();
    for (uint8_t id : kMotors) {
        SCOPED_TRACE(static_cast<int>(id));
        // Read after the join, so stop_all_tasks has returned and its effects are visible to this
        // thread.
        EXPECT_TRUE(motor(id).finished);
        EXPECT_EQ(motor(id).thread, nullptr);
    }
}

TEST_F(MotoctlSimTest, ControllerWithoutFirstSlotNamesNoMotor) {
    auto lonely = std::make_shared<MotoctlSim>(sim, *bus->create_device(0x23), 3);
    ASSERT_TRUE(sim.register_entity(lonely));
    EXPECT_EQ(lonely->endpoint().get_motor(12), lonely->motor(12));
    // Controller 3 would own ids 12 to 15 at four per controller. 16 and 11 lie just outside that
    // range on either side, and 12 is refused as well.
    EXPECT_FALSE(lonely->add_motor(12));
    EXPECT_FALSE(lonely->add_motor(16));
    EXPECT_FALSE(lonely->add_motor(11));

    auto empty = std::make_shared<MotoctlSim>(sim, *bus->create_device(0x24), 4);
    ASSERT_TRUE(sim.register_entity(empty));
    // 17 is slot 1 of controller 4, and slot 0, id 16, stays empty. The motor is added
    // successfully, yet the endpoint finds neither id, and the command sent to 17 below is refused
    // with 1.
    EXPECT_TRUE(empty->add_motor(17));
    EXPECT_EQ(empty->endpoint().get_motor(17), nullptr);
    EXPECT_EQ(empty->endpoint().get_motor(16), nullptr);
    (void)test::capture_stdout([&] { EXPECT_EQ(request(4, COMMAND, command_payload(1, 17, 1)), 1); });
}

// The motion model on its own: one step at a time, as the motor task takes them.
TEST(MotorSimModel, MovesStepByStepAndStopsOnTheSetpoint) {
    struct Case {
        int32_t from;
        int32_t to;
        float v0;
        bool overshoots;
    };
    // From 9000 steps per second, braking at 10000 takes 9000² / (2 * 10000) = 4050 steps. A
    // target 500 steps away is therefore passed and must be approached again from the other side.
    // The 20000-step case is long enough to reach vmax, which takes about 5000 steps.
    const Case cases[] = {{0, 500, 0, false}, {0, 1, 0, false},   {0, -300, 0, false},
                          {0, 20000, 0, false}, {0, 500, 9000, true}, {100, 100, 0, false}};
    const float vmax = 10000.0f;
    const float accel = 10000.0f;
    const float vmin = 1000.0f;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.from << " -> " << c.to << " at " << c.v0);
        int32_t p = c.from;
        float v = c.v0;
        int steps = 0;
        bool passed = false;
        for (;; ++steps) {
            // A model that swings around the target forever fails here instead of hanging the
            // test.
            ASSERT_LT(steps, 100000);
            const MotorSim::Step step = MotorSim::motion_step(p, c.to, v, accel, vmax, vmin);
            if (step.arrived) {
                EXPECT_EQ(step.velocity, 0.0f);
                break;
            }
            if (steps == 0 && c.v0 == 0) {
                // The first step is taken at vmin.
                EXPECT_EQ(step.wait_us, 1000);
            }
            EXPECT_EQ(std::abs(step.position - p), 1);
            // Never faster than vmax: no step is shorter than one at vmax
            // (1e6 / 10000 µs, truncated).
            EXPECT_GE(step.wait_us, 99);
            // Once set it stays set: the run ends on the target either way, so the final position
            // cannot tell whether it was passed.
            passed = passed || (c.to >= c.from ? step.position > c.to : step.position < c.to);
            p = step.position;
            v = step.velocity;
        }
        EXPECT_EQ(p, c.to);
        EXPECT_EQ(passed, c.overshoots);
        EXPECT_EQ(steps == 0, c.from == c.to);
    }
}

TEST(MotorSimModel, TinySpeedsNeverOverflowTheStepWait) {
    // Even at vmax one step would take 1e6 / 1e-30 = 1e36 µs, far beyond 32 bits, and converting
    // such a float to an integer is undefined. The wait must stop at the largest 32-bit value,
    // 2^32 - 1.
    const MotorSim::Step step = MotorSim::motion_step(0, 10, 0.0f, 1e-30f, 1e-30f, 1e-31f);
    EXPECT_FALSE(step.arrived);
    EXPECT_EQ(step.wait_us, 4294967295);
}

// Motors move in real time; the controllers report on the real clock.
class MotoctlSimMotion : public MotoctlSimTest {
protected:
    MotoctlSimMotion() : MotoctlSimTest(false) {}

    // Runs turns until every motor's newest state holds, at most 3 s.
    bool run_until(const std::map<uint8_t, std::function<bool(const State&)>>& wanted) {
        // All conditions must hold in the same check, each on its motor's newest record. A motor
        // that has not reported yet counts as not holding, and the null test before the call keeps
        // it from being dereferenced.
        const int64_t deadline = time_us() + 3'000'000;
        while (time_us() < deadline) {
            sim.update(1000);
            bool all = true;
            for (const auto& [motor_id, holds] : wanted) {
                const State* s = peer->last_state(motor_id);
                all = all && s != nullptr && holds(*s);
            }
            if (all) {
                return true;
            }
        }
        return false;
    }

    // A result of 0 only says that the command was accepted; the travel itself goes on afterwards
    // and is awaited with run_until.
    void command(uint8_t controller, int32_t setpoint, uint8_t motor_id, uint8_t action) {
        EXPECT_EQ(request(controller, COMMAND, command_payload(setpoint, motor_id, action)), 0);
    }
};

// Setpoint and action are compared as well as position, so a motor merely passing through the
// position on its way elsewhere does not count.
std::function<bool(const State&)> rests_at(int32_t position) {
    return [position](const State& s) { return s.position == position && s.setpoint == position && s.action == 1; };
}

TEST_F(MotoctlSimMotion, MovesHomeAndEndTravels) {
    // Action 1 travels to the given setpoint. Action 3 ignores the 0 sent with it and ends at
    // 1000, where the record shows action 1 and the setpoint equal to the position.
    command(2, 500, 8, 1);
    command(2, 0, 9, 3);
    command(2, 300, 10, 1);
    command(1, -5, 4, 1);
    // Two commands within one state period: the later one wins.
    peer->guarantor.send_request(0x21, 2, message(COMMAND, command_payload(400, 5, 1)));
    // The response to the 400 carries another index, so request() does not mistake it for the
    // response to this command.
    command(1, 100, 5, 1);
    ASSERT_TRUE(run_until(
        {{8, rests_at(500)}, {9, rests_at(1000)}, {10, rests_at(300)}, {4, rests_at(-5)}, {5, rests_at(100)}}));
    // At 1000 only the end flag is set, at 500 neither flag, and at -5 the home flag, which
    // therefore also holds below 0.
    EXPECT_EQ(peer->last_state(9)->flags, END_FLAG);
    EXPECT_EQ(peer->last_state(8)->flags, 0);
    EXPECT_EQ(peer->last_state(4)->flags, HOME_FLAG);
    // Motors at rest wait for a command with no velocity left.
    for (uint8_t id : std::initializer_list<uint8_t>{4, 5, 8, 9, 10}) {
        EXPECT_EQ(motor(id).velocity(), 0.0f) << int(id);
    }

    // Action 2 brings motor 10 back from 300 to 0. Motor 4 already has the home flag at -5, and
    // action 4 leaves it there.
    command(2, 0, 10, 2);
    command(1, 0, 4, 4);
    ASSERT_TRUE(run_until({{10, rests_at(0)}, {4, rests_at(-5)}}));
    EXPECT_EQ(peer->last_state(10)->flags, HOME_FLAG);

    command(2, 0, 9, 5);
    // Action 0 must leave the motor where it stands, so its position is still 500 at the end.
    command(2, 0, 8, 0);
    ASSERT_TRUE(run_until({{9, rests_at(0)}, {8, [](const State& s) { return s.action == 0; }}}));
    EXPECT_EQ(peer->last_state(8)->position, 500);
}

}  // namespace
}  // namespace orvanta::nestbay
