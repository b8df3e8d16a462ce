/*
 * These tests check the order and timing of simulator passes and the way the simulated CAN bus
 * hands frames between devices. Probe entities write each init and update into a shared log, which
 * shows who was called, in what order and with what time. The bus tests attach a recorder to each
 * of eight devices, send raw frames, run passes and compare who received what. Nothing is
 * delivered until sim.update runs, so each send must be followed by at least one pass.
 */
#include "orvanta/nestbay/sim/simulator.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "orvanta/nestbay/sim/can_bus_sim.h"
#include "orvanta/net_device/test/frame_recorder.h"

namespace orvanta::nestbay {
namespace {

using net_device::test::frame_of;
using net_device::test::Recorder;

// The log is held by reference and shared between probes, so it shows the order across entities
// and must outlive them. The accept flag becomes the result of init, which lets a test provoke a
// refused registration.
class Probe : public Entity {
public:
    Probe(Simulator& simulator, std::string name, std::vector<std::string>& log, bool accept = true)
        : Entity(simulator), _name(std::move(name)), _log(log), _accept(accept) {}
    bool init() override {
        _log.push_back("init " + _name);
        return _accept;
    }
    void update(long now) override { _log.push_back(_name + " " + std::to_string(now)); }

private:
    std::string _name;
    std::vector<std::string>& _log;
    bool _accept;
};

TEST(Simulator, UpdatesEntitiesInRegistrationOrderWithOneReadingOfTheClock) {
    int64_t now = 1000;
    int readings = 0;
    Simulator sim([&] {
        ++readings;
        return now;
    });
    std::vector<std::string> log;
    auto a = std::make_shared<Probe>(sim, "a", log);
    auto b = std::make_shared<Probe>(sim, "b", log);
    auto refused = std::make_shared<Probe>(sim, "refused", log, false);
    auto c = std::make_shared<Probe>(sim, "c", log);
    EXPECT_TRUE(sim.register_entity(a));
    EXPECT_TRUE(sim.register_entity(b));
    // Registration runs init and passes on its verdict. An entity whose init returns false is not
    // kept, so three of the four remain.
    EXPECT_FALSE(sim.register_entity(refused));
    EXPECT_TRUE(sim.register_entity(c));
    EXPECT_EQ(sim.entities().size(), 3u);

    // Registration has already logged the init calls and may have read the clock; both are reset
    // so that only the pass below is counted.
    log.clear();
    readings = 0;
    sim.update(0);
    EXPECT_EQ(log, (std::vector<std::string>{"a 1000", "b 1000", "c 1000"}));
    // One reading per pass gives all entities the same time, even if the clock moves while they
    // are being updated.
    EXPECT_EQ(readings, 1);

    EXPECT_TRUE(sim.delete_entity(b.get()));
    // The test still holds b, so its address remains valid for this second attempt. Deleting an
    // entity that is not registered reports false and changes nothing.
    EXPECT_FALSE(sim.delete_entity(b.get()));
    EXPECT_FALSE(sim.delete_entity(refused.get()));
    log.clear();
    now = 2000;
    sim.update(0);
    EXPECT_EQ(log, (std::vector<std::string>{"a 2000", "c 2000"}));
}

// Entities refer to their simulator without owning it: dropping the last
// outside reference frees simulator and entities alike (LeakSanitizer checks).
TEST(Simulator, EntitiesDoNotKeepTheSimulatorAlive) {
    auto sim = std::make_shared<Simulator>();
    std::weak_ptr<Simulator> watch = sim;
    std::vector<std::string> log;
    auto probe = std::make_shared<Probe>(*sim, "p", log);
    ASSERT_TRUE(sim->register_entity(probe));
    std::weak_ptr<Probe> watch_probe = probe;
    // From here the simulator holds the only reference to the probe. Releasing the simulator must
    // then free both; if entities owned their simulator, the two would keep each other alive and
    // neither weak pointer would expire.
    probe.reset();
    sim.reset();
    EXPECT_TRUE(watch.expired());
    EXPECT_TRUE(watch_probe.expired());
}

// receivers() reports in this order, so the expected lists in the tests must follow it too.
constexpr uint8_t NODES[] = {5, 0x10, 0x11, 0x12, 0x13, 0x20, 0x21, 0x22};

// Each device hands its frames to the recorder stored under its own address. The array has 256
// entries so that any uint8_t can index it.
class BusTest : public testing::Test {
protected:
    BusTest() : bus(std::make_shared<CanBusSim>(sim)) {
        EXPECT_TRUE(sim.register_entity(bus));
        for (uint8_t address : NODES) {
            net_device::NetDevice* device = bus->create_device(address);
            EXPECT_NE(device, nullptr);
            device->set_handler(&nodes[address]);
        }
    }

    // Runs passes until nothing moves: each frame needs two (to the bus, then on).
    void pump() {
        for (int i = 0; i < 4; ++i) {
            sim.update(0);
        }
    }

    std::vector<uint8_t> receivers() {
        std::vector<uint8_t> out;
        for (uint8_t address : NODES) {
            if (!nodes[address].frames.empty()) {
                out.push_back(address);
            }
            // Emptying the recorder makes each call report only what came since the one before,
            // which keeps one route case from leaking into the next.
            nodes[address].frames.clear();
        }
        return out;
    }

    Simulator sim;
    std::shared_ptr<CanBusSim> bus;
    Recorder nodes[256];
};

struct RouteCase {
    uint8_t sender;
    uint8_t destination;
    std::vector<uint8_t> receivers;
};

// A frame to 255 reaches every device but its sender, while a frame a device sends to its own
// address does come back to it. An address without a device, 0x23, swallows the frame although the
// send returns 0.
TEST_F(BusTest, RoutesByDestination) {
    const RouteCase cases[] = {
        {0x11, 255, {5, 0x10, 0x12, 0x13, 0x20, 0x21, 0x22}},
        {5, 255, {0x10, 0x11, 0x12, 0x13, 0x20, 0x21, 0x22}},
        {5, 0x21, {0x21}},
        {0x21, 5, {5}},
        {5, 0x23, {}},
        {5, 5, {5}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.sender) << " -> " << int(c.destination));
        const std::vector<uint8_t> bytes = {1, 2, 3};
        // The frame is built without the sender's address, yet it must arrive with that address as
        // its source.
        EXPECT_EQ(bus->get_device(c.sender)->send_raw(frame_of(7, 0, c.destination, bytes)), 0);
        pump();
        for (uint8_t address : c.receivers) {
            // This has to be an ASSERT: the lines below read the first frame, which would not
            // exist if nothing had arrived.
            ASSERT_EQ(nodes[address].frames.size(), 1u) << int(address);
            EXPECT_EQ(nodes[address].frames[0].src, c.sender);
            EXPECT_EQ(nodes[address].frames[0].dst, c.destination);
            EXPECT_EQ(nodes[address].frames[0].protocol, 7);
            EXPECT_EQ(nodes[address].frames[0].bytes, bytes);
            EXPECT_EQ(nodes[address].devices[0], bus->get_device(address));
        }
        // The loop above looks only at the expected receivers; this comparison also catches a
        // frame that reached someone else.
        EXPECT_EQ(receivers(), c.receivers);
    }
}

// One device without a handler must not keep the broadcast from the devices after it.
TEST_F(BusTest, DeviceWithoutHandlerIsSkipped) {
    bus->get_device(0x12)->set_handler(nullptr);
    EXPECT_EQ(bus->get_device(5)->send_raw(frame_of(1, 0, 255, {})), 0);
    pump();
    EXPECT_EQ(receivers(), (std::vector<uint8_t>{0x10, 0x11, 0x13, 0x20, 0x21, 0x22}));
}

// A frame reaches its receiver in the first pass after it was sent; an answer
// sent from the receiver's handler needs a later one.
TEST_F(BusTest, FrameArrivesInTheNextPass) {
    EXPECT_EQ(bus->get_device(5)->send_raw(frame_of(1, 0, 0x20, {})), 0);
    sim.update(0);
    EXPECT_EQ(receivers(), (std::vector<uint8_t>{0x20}));
}

TEST_F(BusTest, AddressesAreTakenOnce) {
    EXPECT_EQ(bus->create_device(5), nullptr);
    EXPECT_EQ(bus->get_device(0x23), nullptr);
    // 0x23 is not among the fixture's nodes, so it is free the first time and taken the second.
    EXPECT_NE(bus->create_device(0x23), nullptr);
    EXPECT_EQ(bus->create_device(0x23), nullptr);
}

// A device whose ends cannot both join the event processor would send into a
// link nobody reads: it is refused, and its address stays free.
TEST_F(BusTest, FullEventProcessorRefusesTheDevice) {
    // Does nothing and is only there to occupy places in the event processor; the same object can
    // be added many times.
    struct Idle : event_system::EventLoopEntry {
        bool is_fd_set(fd_set*) override { return false; }
        void register_fd(fd_set*, fd_set*, fd_set*) override {}
        void on_event(uint8_t) override {}
    };
    event_system::EventProcessor& events = *sim.get_event_processor();
    Idle idle;
    // Leaves exactly one place free. A device needs two, one for each end of its link, so the
    // first end would fit and the second would not.
    while (events.capacity - events.count > 1) {
        ASSERT_TRUE(events.add_entry(&idle));
    }
    const size_t before = events.count;
    EXPECT_EQ(bus->create_device(0x30), nullptr);
    // An unchanged count shows that no single end was left behind in the last free place.
    EXPECT_EQ(events.count, before);
    EXPECT_EQ(bus->get_device(0x30), nullptr);
}

}  // namespace
}  // namespace orvanta::nestbay
