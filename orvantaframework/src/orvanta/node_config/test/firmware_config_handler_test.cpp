// The configuration handler on a bridge without devices: configurations come
// from a test ORNET_CONFIG topic, heartbeats are handed in as the bridge
// would, and a fake clock drives the 5 s heartbeat time-out.

#include "orvanta/node_config/firmware_config_handler.h"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "orvanta/topics/subscription.h"

namespace orvanta::ornet {
namespace {

// Times here count microseconds, so one second is 1000000; the clocks, the update times and the
// limits under test share this unit.
constexpr int64_t kSecond = 1000000;
constexpr uint32_t kUtm = 0x00C0FFEE;
constexpr uint32_t kNode = 0x0A0B0C0D;

// The key is the bytes A0 to AF in order, so its hexadecimal text would begin with A0A1A2, the
// text the first test looks for in the printed output.
msgs::firmware_configurator::ornet_config node_config() {
    msgs::firmware_configurator::ornet_config c;
    c.node_ornet_addr = kNode;
    c.utm_ornet_addr = kUtm;
    c.utm_inet_port = 7001;
    for (uint8_t i = 0; i < 16; ++i) {
        c.node_ornet_key[i] = static_cast<uint8_t>(0xA0 + i);
    }
    memcpy(c.utm_inet_host, "ground", 6);
    return c;
}

// The info is built from the address of this object's own bytes. A copy would not get an info
// rebuilt for its bytes, so use a heartbeat in place and keep it alive during the call.
struct Heartbeat {
    uint8_t bytes[8];
    ::msgcodec::MessageInfo info;

    // A size other than 8 changes just the announced length: the buffer still holds the full
    // eight-byte time.
    explicit Heartbeat(uint64_t time, uint8_t id = 1, uint32_t size = 8) {
        ::msgcodec::store<uint64_t>(bytes, time);
        info = ::msgcodec::MessageInfo{size, id, bytes};
    }
};

// Members are built in declaration order and destroyed in reverse. The handler takes the bridge
// and the topics by reference or address, so it must stay declared last.
class FirmwareConfigHandlerTest : public ::testing::Test {
protected:
    FirmwareConfigHandlerTest() {
        // The lambdas read `now` at the moment of the call, so assigning to it moves the handler's
        // and the bridge's clock together.
        handler.set_clock([this] { return now; });
        bridge.get_guarantor().clock = [this] { return now; };
    }

    void update_at(int64_t t) {
        now = t;
        handler.update(now);
    }

    // Time does not move here and no update runs: a test sets `now` first. GoogleTest allows one
    // capture of stdout at a time, so this must not be called inside another capture.
    std::string heartbeat_from(uint32_t peer, const Heartbeat& heartbeat) {
        testing::internal::CaptureStdout();
        handler.handle_ornet_data_message(peer, heartbeat.info);
        return testing::internal::GetCapturedStdout();
    }

    // The difference between two revisions tells how many status messages were published in
    // between.
    uint64_t status_revision() {
        std::lock_guard<Mutex> lock(utm_status.mutex);
        return utm_status.get_last_revision();
    }

    // The reset lets the same message be read again: tests call this twice in a row with no new
    // message between the calls.
    msgs::autopilot::utm_status last_status() {
        msgs::autopilot::utm_status status;
        status_reader.reset();
        EXPECT_TRUE(status_reader.update(status));
        return status;
    }

    // This update also publishes the first offline status, so a test that counts messages takes
    // its starting revision afterwards.
    void configure() {
        ornet_config.publish(node_config());
        update_at(now);
    }

    int64_t now = 100 * kSecond;
    ParametersUpdateTopic parameters_update{"TEST_PARAMETERS_UPDATE", -1, 0, false};
    OrnetConfigTopic ornet_config{"TEST_ORNET_CONFIG", -1, 0, false};
    UtmStatusTopic utm_status{"TEST_UTM_STATUS", -1, 0, false};
    Subscription<UtmStatusTopic> status_reader{&utm_status};
    ORNetBridge bridge{&parameters_update};
    FirmwareConfigHandler handler{bridge, &ornet_config, &utm_status};
};

TEST_F(FirmwareConfigHandlerTest, ANewConfigurationBecomesTheBridgesConfiguration) {
    EXPECT_FALSE(bridge.is_configured());
    testing::internal::CaptureStdout();
    configure();
    const std::string printed = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(bridge.is_configured());
    EXPECT_EQ(bridge.get_config().address, kNode);
    EXPECT_EQ(bridge.get_config().utm_address, kUtm);
    const auto expected = node_config();
    EXPECT_EQ(memcmp(bridge.get_config().key, expected.node_ornet_key, 16), 0);
    EXPECT_EQ(printed.find("A0A1A2"), std::string::npos) << "the key is never printed";
    EXPECT_EQ(printed.find("a0a1a2"), std::string::npos);

    // Only a new message is applied again.
    ornet::OrnetConfig changed = bridge.get_config();
    // Address 1 serves as a mark: if the next update applied the old message again, kNode would be
    // back.
    changed.address = 1;
    bridge.set_config(changed);
    update_at(now + 1);
    EXPECT_EQ(bridge.get_config().address, 1u);
}

TEST_F(FirmwareConfigHandlerTest, HeartbeatsOfTheGroundServerMakeItOnline) {
    configure();
    // No update follows, so the status must be published while the heartbeat itself is handled.
    heartbeat_from(kUtm, Heartbeat(1700000000000000));
    const auto status = last_status();
    EXPECT_EQ(status.online, 1);
    EXPECT_EQ(status.ornet_addr, kUtm);
    EXPECT_EQ(status.time_utc, 1700000000000000u);
    EXPECT_TRUE(handler.is_online());
}

TEST_F(FirmwareConfigHandlerTest, OtherSendersAndMessagesChangeNothing) {
    configure();
    const uint64_t revision = status_revision();
    struct Case {
        const char* name;
        uint32_t peer;
        Heartbeat heartbeat;
    };
    // Every case differs in one point from an accepted heartbeat, which comes from kUtm with id 1
    // and eight bytes. The clock stands still, so no periodic repeat can change the revision.
    const Case cases[] = {
        {"another peer", kUtm + 1, Heartbeat(5)},
        {"another id", kUtm, Heartbeat(5, 2)},
        {"seven bytes", kUtm, Heartbeat(5, 1, 7)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        heartbeat_from(c.peer, c.heartbeat);
        EXPECT_EQ(status_revision(), revision);
        EXPECT_FALSE(handler.is_online());
    }
}

// UTM_STATUS changes at once, and otherwise comes at most once a second
// however fast the loop turns: each message goes on to node 6 over the
// node's local link, and a message on every turn keeps the loop from ever
// sleeping.
TEST_F(FirmwareConfigHandlerTest, SilenceIsOfflineAtOnceAndThenAtMostOnceASecond) {
    configure();
    // Never heard: offline from the first update on.
    uint64_t revision = status_revision();
    EXPECT_EQ(revision, 1u);
    EXPECT_EQ(last_status().online, 0);
    const int64_t silent_from = now;
    // Steps of 20 hit every full second exactly. Counted from the message sent in configure(),
    // repeats fall at 1 s, 2 s and so on, and the inclusive end brings the tenth.
    for (int64_t t = silent_from + 20; t <= silent_from + 10 * kSecond; t += 20) {
        update_at(t);
    }
    EXPECT_EQ(status_revision(), revision + 10) << "one a second over 10 s of updates every 20 us";
    EXPECT_EQ(last_status().online, 0);

    // The first heartbeat is news at once, whenever the last message went.
    revision = status_revision();
    // Half a second after the last message no repeat is due. The revision was taken before this
    // update, so the one step expected below belongs to the heartbeat.
    update_at(now + kSecond / 2);
    heartbeat_from(kUtm, Heartbeat(42));
    EXPECT_EQ(status_revision(), revision + 1);
    EXPECT_EQ(last_status().online, 1);
    EXPECT_EQ(last_status().ornet_addr, kUtm);
}

TEST_F(FirmwareConfigHandlerTest, HeartbeatsFiveSecondsApartKeepItOnlineAndAGapIsOfflineAtOnce) {
    configure();
    const int64_t t0 = now;
    heartbeat_from(kUtm, Heartbeat(42));
    uint64_t revision = status_revision();
    for (int64_t t = t0; t <= t0 + 15 * kSecond; t += kSecond / 2) {
        // The heartbeat at t0 was already sent above, so this sends those at 5, 10 and 15 s. The
        // clock is moved first so that each arrives at its own time.
        if (t > t0 && (t - t0) % (5 * kSecond) == 0) {
            now = t;
            heartbeat_from(kUtm, Heartbeat(static_cast<uint64_t>(t)));
        }
        update_at(t);
        EXPECT_EQ(last_status().online, 1) << "heartbeats 5 s apart keep it online, t=" << t - t0;
    }
    EXPECT_EQ(status_revision(), revision + 3) << "the three later heartbeats, more than a second apart";

    const int64_t last = t0 + 15 * kSecond;
    update_at(last + 5 * kSecond);
    EXPECT_EQ(last_status().online, 1) << "5 s exactly is not yet late";
    revision = status_revision();
    update_at(last + 5 * kSecond + 1);
    EXPECT_EQ(status_revision(), revision + 1) << "going offline is news at once";
    auto status = last_status();
    EXPECT_EQ(status.online, 0);
    EXPECT_EQ(status.ornet_addr, kUtm) << "the last values stay";
    EXPECT_EQ(status.time_utc, static_cast<uint64_t>(last));
    // The offline message went out at 5 s + 1 us after the last heartbeat. In steps of 1000 us,
    // the first times at least a second later are 6 s + 2 us and then 7 s + 2 us, the loop's
    // inclusive end: two repeats, three messages in all.
    for (int64_t t = last + 5 * kSecond + 2; t <= last + 7 * kSecond + 2; t += 1000) {
        update_at(t);
    }
    EXPECT_EQ(status_revision(), revision + 3) << "then again once a second";
    status = last_status();
    EXPECT_EQ(status.online, 0);
    EXPECT_EQ(status.ornet_addr, kUtm);

    // The last offline repeat went out at this same instant, so the change to online must not wait
    // for the one-second limit.
    heartbeat_from(kUtm, Heartbeat(7));
    EXPECT_EQ(last_status().online, 1);
}

// As in a simulator whose world stands 10 s behind the machine: the link
// (and the time update is given) on the machine's clock, the process's own
// on the world's. Heartbeats 2 s apart keep the ground online; the UTC
// offset is the world's.
TEST_F(FirmwareConfigHandlerTest, LivenessIsTheLinksTimeWhateverTheProcessClock) {
    // This replaces the handler's clock alone; the bridge's still returns `now`. Stamping arrivals
    // with the handler's clock would make a fresh heartbeat look 10 s old to an update given
    // `now`, past the 5 s limit.
    handler.set_clock([this] { return now - 10 * kSecond; });
    configure();
    ParameterBase* parameter = parameter_list()->find("UTC_TIME_FROM_UTM");
    ASSERT_NE(parameter, nullptr);
    const int32_t on = 1;
    parameter->set_value(reinterpret_cast<const uint8_t*>(&on), sizeof(on));
    const std::string printed = heartbeat_from(kUtm, Heartbeat(static_cast<uint64_t>(now + 1234)));
    // The offset is the heartbeat's time less the process clock: (now + 1234) - (now - 10000000) =
    // 10001234.
    EXPECT_NE(printed.find("Set UTC offset from UTM: 10001234"), std::string::npos) << printed;
    const int64_t t0 = now;
    for (int64_t t = t0; t <= t0 + 10 * kSecond; t += kSecond / 2) {
        if ((t - t0) % (2 * kSecond) == 0) {
            now = t;
            heartbeat_from(kUtm, Heartbeat(static_cast<uint64_t>(t)));
        }
        update_at(t);
        EXPECT_EQ(last_status().online, 1) << "t=" << t - t0;
    }
    // The parameter is reached through a free function and not through the fixture, so the test
    // switches it off again itself.
    const int32_t off = 0;
    parameter->set_value(reinterpret_cast<const uint8_t*>(&off), sizeof(off));
}

TEST_F(FirmwareConfigHandlerTest, AFloodOfHeartbeatsIsPublishedAtMostOnceASecond) {
    configure();
    const int64_t t0 = now;
    const uint64_t revision = status_revision();
    for (int64_t t = t0; t < t0 + 3 * kSecond; t += 1000) {
        now = t;
        heartbeat_from(kUtm, Heartbeat(static_cast<uint64_t>(t)));
        update_at(t);
    }
    // Online at once, then at t0 + 1 s and t0 + 2 s.
    EXPECT_EQ(status_revision(), revision + 3);
    const auto status = last_status();
    EXPECT_EQ(status.online, 1);
    // The status keeps the time of the heartbeat that was published at 2 s; the 999 that arrived
    // after it were held back by the limit.
    EXPECT_EQ(status.time_utc, static_cast<uint64_t>(t0 + 2 * kSecond));
}

TEST_F(FirmwareConfigHandlerTest, TheUtcOffsetIsTakenFromTheFirstHeartbeatOnlyWhenAsked) {
    configure();
    // With the parameter off nothing is printed, and this heartbeat does not use up the single
    // setting of the offset: the next one, after the switch, still sets it.
    EXPECT_EQ(heartbeat_from(kUtm, Heartbeat(200 * kSecond)), "");

    ParameterBase* parameter = parameter_list()->find("UTC_TIME_FROM_UTM");
    ASSERT_NE(parameter, nullptr);
    const int32_t on = 1;
    parameter->set_value(reinterpret_cast<const uint8_t*>(&on), sizeof(on));
    const std::string printed = heartbeat_from(kUtm, Heartbeat(static_cast<uint64_t>(now + 1234)));
    EXPECT_NE(printed.find("Set UTC offset from UTM: 1234"), std::string::npos) << printed;
    EXPECT_EQ(heartbeat_from(kUtm, Heartbeat(static_cast<uint64_t>(now + 99))), "") << "once per run";
}

}  // namespace
}  // namespace orvanta::ornet
