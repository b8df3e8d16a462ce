// The Linux monitor's and the marker tracker's companions on the vehicle's
// in-process local bus, the nodes played by the test with guarantors of their
// own, on a fake clock.
#include "orvanta/vorlan/companions/onboard_companions.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/capture_stdout.h"
#include "orvanta/tasks/tasks.h"
#include "orvanta/vorlan/companions/test/companion_wire.h"
#include "orvanta/vorlan/test_support/vehicle_bus_rig.h"

namespace orvanta::vorlan_test {
namespace {

using test::Bytes;
using test::capture_stdout;
using test::get_u64;

// Node 53 is 0x35, the addr in the guarantor lines that the tests look for.
constexpr uint8_t MONITOR = 53;
constexpr uint8_t PAYLOAD_MANAGER = 50;
constexpr uint8_t TRACKER = 49;
constexpr uint8_t SHUTDOWN = 18;

// Tests publish a command or send as a node, let the rig take turns, then look at the topics, the
// verdicts and what the node received. The companion is registered in the constructor, so it takes
// part from the first turn.
class LinuxMonitorTest : public ::testing::Test {
protected:
    LinuxMonitorTest() { rig.manager.add_companion(monitor); }

    void command(uint8_t cmd, int32_t param0) {
        msgs::autopilot::system_command c;
        c.command = cmd;
        c.param0 = param0;
        commands.publish(c);
    }

    void heartbeat_from(uint8_t node) {
        (void)rig.nodes.node(node).guarantor.send_data(1, 0x606, 6, msgs::vorlan::heartbeat{rig.now});
    }

    VehicleBusRig rig;
    NetworkStatusTopic network{"NETWORK_STATUS", -1, 0, false};
    SystemCommandTopic commands{"SYSTEM_COMMAND", -1, 0, false};
    JetsonAliveTopic jetson{"JETSON_ALIVE", -1, 0, false};
    CommandVerdicts verdicts;
    LinuxMonitorCompanion monitor{network, commands, jetson, &verdicts};
};

// Command 12 is done once the monitor has answered its shutdown request.
TEST_F(LinuxMonitorTest, ShutdownRequestsOnCommandTwelve) {
    struct Case {
        uint8_t cmd;
        int32_t param0;
        // The payloads the monitor should get. An empty list also means no guarantor line and no
        // verdict.
        std::vector<Bytes> requests;
    };
    // Only the low byte of param0 goes on the wire: 0x0102 is sent as 2, while the verdict still
    // carries the whole 0x0102. Command 11 must be left alone.
    const Case kCases[] = {{12, 1, {{1}}}, {12, 0, {{0}}}, {11, 1, {}}, {12, 0x0102, {{2}}}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(testing::Message() << int(c.cmd) << " " << c.param0);
        // Each case has a bus, a command topic and verdicts of its own. The expected line says
        // seq=0, which holds only for the first request on a bus, and no case may count another's
        // requests.
        VehicleBusRig bus;
        SystemCommandTopic topic{"SYSTEM_COMMAND", -1, 0, false};
        CommandVerdicts given;
        LinuxMonitorCompanion companion{network, topic, jetson, &given};
        bus.manager.add_companion(companion);
        // The node's answer. The length is set and true returned only if the ack was serialized;
        // otherwise the && stops early and the reply is false.
        bus.nodes.node(MONITOR).reply = [](const msgcodec::MessageInfo&, Slice<uint8_t>& out) {
            return msgcodec::serialize(msgs::vorlan::ack{0}, out.data, out.capacity) > 0 &&
                   (out.len = 6, true);
        };
        msgs::autopilot::system_command command;
        command.command = c.cmd;
        command.param0 = c.param0;
        topic.publish(command);
        const std::string out = capture_stdout([&] { bus.run_for(2000000); });
        std::vector<Bytes> got;
        for (const NodeCall& call : bus.received(MONITOR, 'q', SHUTDOWN)) {
            got.push_back(call.payload);
        }
        EXPECT_EQ(got, c.requests);
        EXPECT_EQ(out.find("Guarantor: send req : seq=0 addr=0x35") != std::string::npos, !c.requests.empty()) << out;
        CommandVerdict verdict;
        // Asserted, since the fields below mean nothing when no verdict was popped.
        ASSERT_EQ(given.pop(verdict), !c.requests.empty());
        if (!c.requests.empty()) {
            EXPECT_EQ(verdict.command, 12);
            EXPECT_EQ(verdict.param0, c.param0);
            EXPECT_EQ(verdict.result, CommandVerdict::DONE);
        }
    }
}

// Without the companions' guarantor no request can go out: declined at once.
TEST_F(LinuxMonitorTest, AShutdownThatCannotBeSentIsDeclined) {
    SystemCommandTopic topic{"SYSTEM_COMMAND", -1, 0, false};
    CommandVerdicts given;
    // Never added to a manager, so it has no guarantor. Its update is called by hand, and that
    // single call must already leave the verdict.
    LinuxMonitorCompanion alone{network, topic, jetson, &given};
    msgs::autopilot::system_command command;
    command.command = 12;
    topic.publish(command);
    alone.update(rig.now);
    CommandVerdict verdict;
    ASSERT_TRUE(given.pop(verdict));
    EXPECT_EQ(verdict.result, CommandVerdict::DECLINED);
}

// ... and declined once the repeats have run out.
TEST_F(LinuxMonitorTest, AnUnansweredShutdownIsSentFiveTimesMore) {
    command(12, 1);
    command(5, 0);  // published in the same period: the 12 is not lost
    // Together with the run below this brackets the decline: none after 2.9 s, one by 4.0 s. Both
    // outputs are joined so that the count of sends covers the whole time.
    std::string out = capture_stdout([&] { rig.run_for(2900000); });
    CommandVerdict verdict;
    EXPECT_FALSE(verdicts.pop(verdict)) << "declined while repeats were left";
    out += capture_stdout([&] { rig.run_for(1100000); });
    ASSERT_TRUE(verdicts.pop(verdict));
    EXPECT_EQ(verdict.command, 12);
    EXPECT_EQ(verdict.result, CommandVerdict::DECLINED);
    EXPECT_FALSE(verdicts.pop(verdict)) << "command 5 is not the monitor's";
    // The node never answers, so it takes every repeat as the request again.
    const auto requests = rig.received(MONITOR, 'q', SHUTDOWN);
    // The first send and five repeats.
    ASSERT_EQ(requests.size(), 6u);
    for (const NodeCall& r : requests) {
        EXPECT_EQ(r.payload, Bytes{1});
    }
    size_t sends = 0;
    // The repeats keep the sequence number of the first send, so one search text finds them all.
    // Going on from at + 1 counts each line once.
    for (size_t at = out.find("Guarantor: send req : seq=0 addr=0x35"); at != std::string::npos;
         at = out.find("Guarantor: send req : seq=0 addr=0x35", at + 1)) {
        ++sends;
    }
    EXPECT_EQ(sends, 6u) << out;
}

TEST_F(LinuxMonitorTest, AliveWhileHeartbeatsComeFromTheMonitorOnly) {
    Subscription<JetsonAliveTopic> alive{&jetson, true};
    msgs::vorlan::jetson_alive a;
    // Five seconds of heartbeats from the wrong node, long enough for a companion that ignored the
    // sender to publish.
    for (int i = 0; i < 10; ++i) {
        heartbeat_from(PAYLOAD_MANAGER);
        rig.run_for(500000);
    }
    EXPECT_FALSE(alive.update(a)) << "heartbeats of node 50 never count";

    // The heartbeats are 500 ms apart, well within the 2 s limit, so only the change to alive is
    // published and not each heartbeat.
    for (int i = 0; i < 6; ++i) {
        heartbeat_from(MONITOR);
        rig.run_for(500000);
    }
    ASSERT_TRUE(alive.update(a));
    EXPECT_EQ(a.alive, 1);
    EXPECT_FALSE(alive.update(a)) << "published once";

    // The last heartbeat was taken at one update; 0 comes at the first
    // update more than 2 s later.
    const int64_t last_heartbeat = rig.now - 500000 + 10000;
    // Zero stands for not seen yet and also keeps the loop going. The cap of 300 turns is 3 s,
    // enough to pass the 2 s limit without hanging if nothing comes.
    int64_t dead_at = 0;
    for (int i = 0; i < 300 && dead_at == 0; ++i) {
        rig.turn();
        if (alive.update(a)) {
            EXPECT_EQ(a.alive, 0);
            dead_at = rig.now;
        }
    }
    // At 10 ms turns an age of exactly 2000000 is not yet more than 2 s, so the change comes one
    // turn later.
    EXPECT_EQ(dead_at - last_heartbeat, 2010000);
}

TEST_F(LinuxMonitorTest, TimeSyncEverySecondInUtc) {
    std::vector<int64_t> at;
    // With 10 ms turns and a gap of 1.01 s the syncs fall on turns 1, 102, 203 and 304, so 305
    // turns hold exactly four.
    for (int i = 0; i < 305; ++i) {
        // The count before and after a single turn shows on which turn a sync arrived.
        const size_t before = rig.received(MONITOR, 'd', TIME_SYNC).size();
        rig.turn();
        if (rig.received(MONITOR, 'd', TIME_SYNC).size() != before) {
            at.push_back(rig.now);
        }
    }
    // The first at the first update, then once more than a second has passed.
    ASSERT_EQ(at.size(), 4u);
    EXPECT_EQ(at[1] - at[0], 1010000);
    const auto syncs = rig.received(MONITOR, 'd', TIME_SYNC);
    for (const NodeCall& s : syncs) {
        ASSERT_EQ(s.payload.size(), 8u);
        const auto t = static_cast<int64_t>(get_u64(s.payload.data()));
        // The time sent comes from the real UTC clock and not from the rig's, so it can only be
        // compared within a tolerance, here one second.
        EXPECT_NEAR(static_cast<double>(t), static_cast<double>(time_utc_us()), 1e6);
    }
}

// The same four bytes go out from both nodes, so the sender is the only thing that can decide
// whether the topic's revision moves.
TEST_F(LinuxMonitorTest, NetworkReportsOnlyFromTheMonitor) {
    Bytes report;
    test::put_u32(report, 0);
    (void)rig.nodes.node(PAYLOAD_MANAGER).guarantor.send_data(1, 0x605, 6, msgcodec::MessageInfo{4, 5, report.data()});
    rig.turn();
    EXPECT_EQ(network.revision, 0u);
    (void)rig.nodes.node(MONITOR).guarantor.send_data(1, 0x605, 6, msgcodec::MessageInfo{4, 5, report.data()});
    rig.turn();
    EXPECT_EQ(network.revision, 1u);
}

TEST(MarkerTrackerTest, MarkersOfTheTrackerGoToMarker) {
    VehicleBusRig rig;
    MarkerTopic marker_topic{"MARKER", -1, 0, false};
    MarkerTrackerCompanion tracker{marker_topic};
    rig.manager.add_companion(tracker);

    // Laid out by hand as on the wire: 8 + 4 + 4 bytes, seven floats of 4 and one last byte make
    // 45.
    Bytes marker;
    test::put_u64(marker, 123456789);
    test::put_u32(marker, 0x3F800000);  // size 1.0
    test::put_u32(marker, 42);          // delay
    for (uint32_t f : {0x3F000000u, 0xBF800000u, 0x40200000u, 0x3F800000u, 0u, 0u, 0u}) {
        test::put_u32(marker, f);  // pos 0.5 -1 2.5, q 1 0 0 0
    }
    marker.push_back(7);
    ASSERT_EQ(marker.size(), 45u);

    struct Case {
        const char* what;
        uint8_t node;
        Bytes payload;
        const char* line;
    };
    // An empty line stands for a record that is dropped: nothing printed and nothing published.
    // One byte less than 45 is enough for that.
    const Case kCases[] = {
        {"45 bytes from the tracker", TRACKER, marker, "marker: delay=42 pos={0.500000 -1.000000 2.500000}\n"},
        {"44 bytes", TRACKER, Bytes(marker.begin(), marker.end() - 1), ""},
        {"from another node", PAYLOAD_MANAGER, marker, ""},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        const uint64_t before = marker_topic.revision;
        const std::string out = capture_stdout([&] {
            (void)rig.nodes.node(c.node).guarantor.send_data(
                1, 0x909, 9, msgcodec::MessageInfo{static_cast<uint32_t>(c.payload.size()), 9, c.payload.data()});
            rig.turn();
        });
        EXPECT_EQ(out, c.line);
        EXPECT_EQ(marker_topic.revision, before + (c.line[0] != '\0' ? 1 : 0));
        if (c.line[0] != '\0') {
            // The entry points into the topic's own storage, so the lock is held for as long as
            // its bytes are read.
            std::lock_guard<Mutex> lock(marker_topic.mutex);
            const TopicBase::MessageEntry* entry = marker_topic.get_message_entry(marker_topic.revision);
            // The topic carries the record byte for byte as it came from the bus.
            EXPECT_EQ(Bytes(entry->data, entry->data + entry->size), marker);
        }
    }
}

}  // namespace
}  // namespace orvanta::vorlan_test
