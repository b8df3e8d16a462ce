// A companions manager on one end of an in-process link; behind the other end
// the test plays the bus nodes, each with its own guarantor. A fake clock
// drives last-seen times, guarantor resends and the activity window.

#include "orvanta/companions/companions_manager.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orvanta/companions/test/companion_bus_peer.h"
#include "orvanta/event_system/event_processor.h"
#include "orvanta/net_device/net_device_local.h"
#include "orvanta/topics/subscription.h"

namespace orvanta {
namespace {

using guarantor::test::append_message;
using test::Bytes;
using test::PeerNode;

// Clock values in these tests are microseconds, so this is one second of the fake clock.
constexpr int64_t kSecond = 1000000;
constexpr uint8_t kVorlan = 6;
constexpr uint8_t kAutopilot = 9;
constexpr uint8_t kOwnAddress = 1;
// pump() takes the link to be empty when this many slots are free, so it must stay the capacity
// the link is built with.
constexpr size_t kLinkSlots = 32;

// Fields that a kind does not use stay zero: a failure fills only the slot in value, an update
// only the time.
struct Call {
    std::string companion;
    char kind;  // 'd' data, 'q' request, 'r' response, 'f' failure, 'u' update
    uint32_t peer;
    uint8_t id;
    int64_t value;  // request index or update time
    Bytes payload;
};

// A companion that records every call in the log it shares with the others.
class RecordingCompanion : public Companion {
public:
    RecordingCompanion(std::vector<Call>& log, const char* name, uint32_t address, uint8_t protocol)
        : _log(log), _name(name), _address(address), _protocol(protocol) {}

    uint32_t get_address() const override { return _address; }
    const char* get_name() const override { return _name; }
    uint8_t get_protocol() const override { return _protocol; }
    // Kept so that tests can check that add_companion handed over the manager's own guarantor.
    void set_guarantor(guarantor::Guarantor& g) override { guarantor = &g; }
    void update(const long& now) override { _log.push_back({_name, 'u', 0, 0, now, {}}); }

    void handle_data_message(uint32_t peer, uint8_t, const msgcodec::MessageInfo& m) override {
        _log.push_back({_name, 'd', peer, m.id, 0, Bytes(m.data, m.data + m.size)});
    }
    // The request is logged before the answer is chosen, so a declined one shows in the log too. A
    // companion without an answer function declines.
    bool handle_request(uint32_t peer, uint8_t, const msgcodec::MessageInfo& m, Slice<uint8_t>& reply) override {
        _log.push_back({_name, 'q', peer, m.id, 0, Bytes(m.data, m.data + m.size)});
        return answer ? answer(m, reply) : false;
    }
    void handle_response(uint32_t peer, uint16_t index, uint8_t, const msgcodec::MessageInfo& m) override {
        _log.push_back({_name, 'r', peer, m.id, index, Bytes(m.data, m.data + m.size)});
    }
    void handle_request_failure(uint16_t index) override { _log.push_back({_name, 'f', 0, 0, index, {}}); }

    guarantor::Guarantor* guarantor = nullptr;
    std::function<bool(const msgcodec::MessageInfo&, Slice<uint8_t>&)> answer;

private:
    std::vector<Call>& _log;
    const char* _name;
    uint32_t _address;
    uint8_t _protocol;
};

// The order of the members matters: the companions hold a reference to log, the manager uses link
// and activity, and the bus holds references to link and now. Each must be declared after what it
// refers to, so that it is built later and destroyed earlier.
class CompanionsManagerTest : public ::testing::Test {
protected:
    // Only the manager's end needs a handler here, because PeerBus installs itself on the other
    // end in its own constructor.
    CompanionsManagerTest() : bus(link.end_b(), now) {
        link.end_a().set_handler(&manager);
        // The lambda reads the fixture's now at each call, as the nodes' clocks do, so one
        // assignment to now moves both sides of the link together.
        manager.set_clock([this] { return now; });
        loop.add_entry(&link.end_a());
        loop.add_entry(&link.end_b());
    }

    // The vehicle's protocol-6 companions and the marker tracker on
    // protocol 9, registered in the vehicle's order.
    void add_vehicle_companions() {
        // The order fixes each companion's index in manager.companions() and so its bit in the
        // services byte: monitor 0, filesync 1, sensorbay 2, tracker 3.
        for (RecordingCompanion* c : {&monitor, &filesync, &sensorbay, &tracker}) {
            ASSERT_TRUE(manager.add_companion(*c));
        }
    }

    // Serves the loop until no frame is left on the link.
    void pump() {
        // Delivering a frame can put another on the link, such as the response to a request, so
        // one pass may not be enough. The limit turns an exchange that never settles into a
        // failure rather than a hang.
        for (int pass = 0; pass < 100; ++pass) {
            loop.process(0);
            if (link.free_slots() == kLinkSlots) {
                return;
            }
        }
        FAIL() << "frames left on the link";
    }

    // The clock moves before the update, so the time passed in and the time the clocks return
    // agree. Pumping afterwards delivers what the update sent, such as a repeated request.
    void update_at(int64_t t) {
        now = t;
        manager.update(now);
        pump();
    }

    std::vector<Call> calls_of(char kind) const { return guarantor::test::of_kind(log, kind); }

    // The names keep the order of the calls, so comparing them with a list checks both who was
    // called and in which order.
    std::vector<std::string> names_of(char kind) const {
        std::vector<std::string> out;
        for (const Call& call : calls_of(kind)) {
            out.push_back(call.companion);
        }
        return out;
    }

    // Tests compare this number before and after an update to see whether anything was published.
    // It is read under the topic's mutex.
    uint64_t activity_revision() {
        std::lock_guard<Mutex> lock(activity.mutex);
        return activity.get_last_revision();
    }

    // A clock far from 0, so that a fresh receive stream is not taken for a
    // sender inside the duplicate window.
    int64_t now = 100 * kSecond;
    std::vector<Call> log;
    // Three companions share protocol 6 and the tracker is alone on protocol 9, while all four
    // addresses differ. This lets the tests tell delivery by protocol from marking by sender
    // address.
    RecordingCompanion monitor{log, "LinuxMonitor", 53, kVorlan};
    RecordingCompanion filesync{log, "FileSync", 52, kVorlan};
    RecordingCompanion sensorbay{log, "Sensorbay", 50, kVorlan};
    RecordingCompanion tracker{log, "MarkerTracker", 49, kAutopilot};
    ServiceActivityTopic activity{"TEST_SERVICE_ACTIVITY", -1, 0, false};
    net_device::LocalP2PLink<kLinkSlots> link{kOwnAddress, 0};
    CompanionsManagerAlloc<8, 24, 128> manager{link.end_a(), &activity};
    test::PeerBus bus;
    event_system::EventProcessorAlloc<2> loop;
};

// Two separate choices are checked: the protocol selects who receives the message, the source
// address selects whose last_seen is set.
TEST_F(CompanionsManagerTest, DataMarksItsSenderAndReachesEveryCompanionOfItsProtocol) {
    add_vehicle_companions();
    bus.node(52).guarantor.send_data(kOwnAddress, 0x601, kVorlan, test::message(1, {7, 8}));
    pump();

    EXPECT_EQ(names_of('d'), (std::vector<std::string>{"LinuxMonitor", "FileSync", "Sensorbay"}));
    for (const Call& call : calls_of('d')) {
        EXPECT_EQ(call.peer, 52u);
        EXPECT_EQ(call.id, 1);
        EXPECT_EQ(call.payload, (Bytes{7, 8}));
    }
    const auto& entries = manager.companions();
    // A last_seen of 0 means never heard. The clock starts at 100 s, so a real stamp cannot be
    // mistaken for it.
    EXPECT_EQ(entries[0].last_seen, 0);
    EXPECT_EQ(entries[1].last_seen, now) << "the file-sync companion (52) was heard";
    EXPECT_EQ(entries[2].last_seen, 0);
    EXPECT_EQ(entries[3].last_seen, 0);
}

// Address 77 belongs to no companion, yet its message reaches the three on protocol 6. The message
// from 53 goes to the tracker alone, because it uses protocol 9, but marks the monitor, whose
// address it carries.
TEST_F(CompanionsManagerTest, DataFromAnUnknownAddressMarksNothingButIsDelivered) {
    add_vehicle_companions();
    bus.node(77).guarantor.send_data(kOwnAddress, 0x605, kVorlan, test::message(5, {}));
    bus.node(53).guarantor.send_data(kOwnAddress, 0x909, kAutopilot, test::message(9, {1}));
    pump();

    EXPECT_EQ(names_of('d'), (std::vector<std::string>{"LinuxMonitor", "FileSync", "Sensorbay", "MarkerTracker"}));
    const auto& entries = manager.companions();
    EXPECT_EQ(entries[0].last_seen, now) << "53 was heard, even on another companion's protocol";
    EXPECT_EQ(entries[1].last_seen, 0);
    EXPECT_EQ(entries[2].last_seen, 0);
    EXPECT_EQ(entries[3].last_seen, 0);
}

// The sender is the address of the one registered companion, so a last_seen still at 0 shows that
// the frame was dropped before its sender was marked.
TEST_F(CompanionsManagerTest, FramesOfAProtocolNoCompanionSpeaksAreDropped) {
    ASSERT_TRUE(manager.add_companion(sensorbay));
    bus.node(50).guarantor.send_data(kOwnAddress, 0x909, kAutopilot, test::message(9, {1}));
    pump();

    EXPECT_TRUE(log.empty());
    EXPECT_EQ(manager.get_guarantor().peers.size, 0u) << "the guarantor never saw the frame";
    EXPECT_EQ(manager.companions()[0].last_seen, 0);
}

TEST_F(CompanionsManagerTest, ACompanionIsActiveUpToItsTimeOutInclusive) {
    ASSERT_TRUE(manager.add_companion(monitor));
    ASSERT_TRUE(manager.add_companion(filesync));
    // Saved because update_at() moves now, while the steps below are all measured from the moment
    // of hearing.
    const int64_t heard = now;
    bus.node(52).guarantor.send_data(kOwnAddress, 0x601, kVorlan, test::message(1, {}));
    pump();

    Subscription<ServiceActivityTopic> reader(&activity);
    msgs::vorlan::service_activity got;
    // published tells whether the update at this time must raise the topic's revision by one;
    // services is the byte expected afterwards, published or not.
    struct Step {
        int64_t at;
        bool published;
        uint8_t services;
    };
    // The file-sync companion was added second, so it has index 1 and its bit is 1 << 1 = 2. At
    // exactly the time-out the bit is still set; one microsecond later it clears, and that change
    // is published once.
    const Step steps[] = {
        {heard, true, 2},                       // only the second companion was heard
        {heard + 1000000, false, 2},            // unchanged: nothing new
        {heard + COMPANION_TIMEOUT_US, false, 2},
        {heard + COMPANION_TIMEOUT_US + 1, true, 0},
        {heard + 10 * COMPANION_TIMEOUT_US, false, 0},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.at - heard);
        const uint64_t before = activity_revision();
        update_at(step.at);
        EXPECT_EQ(manager.get_services(), step.services);
        EXPECT_EQ(activity_revision() - before, step.published ? 1u : 0u);
        if (step.published) {
            // The reader is asked only after steps that publish, so each call must find one new
            // message.
            ASSERT_TRUE(reader.update(got));
            EXPECT_EQ(got.services, step.services);
            EXPECT_EQ(reader.get_timestamp(), step.at) << "stamped with the manager's clock";
        }
    }
}

// As in a simulator whose world stands behind the machine: the link (the
// guarantor, and the time the runner gives update) on one clock, the
// manager's own stamps on a task clock 3 s behind it. A companion heard 1 s
// ago by the link is active.
TEST_F(CompanionsManagerTest, ACompanionIsHeardOnTheLinksClock) {
    manager.set_clock([this] { return now - 3 * kSecond; });
    manager.get_guarantor().clock = [this] { return now; };
    ASSERT_TRUE(manager.add_companion(filesync));
    bus.node(52).guarantor.send_data(kOwnAddress, 0x601, kVorlan, test::message(1, {}));
    pump();
    // If the message is heard at 100 s, this update runs at 101 s on the link's clock while the
    // manager's own clock shows 98 s. The age is 1 s, and the only companion has bit 0, hence the
    // value 1.
    update_at(now + kSecond);
    EXPECT_EQ(manager.get_services(), 1);
    // now already stands 1 s after the hearing, so this update comes 1 s past the end of the
    // window, not on its last instant.
    update_at(now + COMPANION_TIMEOUT_US);
    EXPECT_EQ(manager.get_services(), 0);
}

// The services byte starts at 0 and stays there, and an unchanged byte is not published, not even
// by the first update.
TEST_F(CompanionsManagerTest, NothingIsPublishedWhileNoCompanionWasEverHeard) {
    add_vehicle_companions();
    update_at(now);
    update_at(now + 5 * kSecond);
    EXPECT_EQ(activity_revision(), 0u);
    EXPECT_EQ(manager.get_services(), 0);
}

TEST_F(CompanionsManagerTest, UpdateRunsEveryCompanionInOrderWithTheTime) {
    add_vehicle_companions();
    // update_at() leaves now at the time it passed on, so the loop below can compare with now. The
    // odd 7 keeps that time apart from the starting time.
    update_at(now + 7);
    ASSERT_EQ(names_of('u'), (std::vector<std::string>{"LinuxMonitor", "FileSync", "Sensorbay", "MarkerTracker"}));
    for (const Call& call : calls_of('u')) {
        EXPECT_EQ(call.value, now);
    }
}

TEST_F(CompanionsManagerTest, TheFirstCompanionOfTheProtocolThatAcceptsAnswers) {
    add_vehicle_companions();
    // The monitor writes before declining; none of it may reach the answer.
    monitor.answer = [](const msgcodec::MessageInfo&, Slice<uint8_t>& reply) {
        append_message(reply, 99, {9, 9, 9});
        return false;
    };
    filesync.answer = [](const msgcodec::MessageInfo&, Slice<uint8_t>& reply) {
        return append_message(reply, 3, {42});
    };
    // This companion would accept as well, with a different payload. Were the search to go on past
    // the file-sync companion, the list of asked names or the payload would show it.
    sensorbay.answer = [](const msgcodec::MessageInfo&, Slice<uint8_t>& reply) {
        return append_message(reply, 3, {1});
    };
    PeerNode& payload = bus.node(50);
    payload.guarantor.send_request(kOwnAddress, kVorlan, test::message(21, {5}));
    pump();

    EXPECT_EQ(names_of('q'), (std::vector<std::string>{"LinuxMonitor", "FileSync"}));
    EXPECT_EQ(calls_of('q')[0].peer, 50u);
    const auto responses = payload.of_kind('r');
    ASSERT_EQ(responses.size(), 1u);
    EXPECT_EQ(responses[0].id, 3);
    EXPECT_EQ(responses[0].payload, (Bytes{42}));
}

TEST_F(CompanionsManagerTest, ARequestNoCompanionAcceptsIsNotAnsweredAndComesAgain) {
    add_vehicle_companions();
    PeerNode& payload = bus.node(50);
    payload.guarantor.send_request(kOwnAddress, kVorlan, test::message(21, {}));
    pump();
    EXPECT_EQ(names_of('q'), (std::vector<std::string>{"LinuxMonitor", "FileSync", "Sensorbay"}));
    EXPECT_TRUE(payload.of_kind('r').empty());

    // The requester repeats it after its time-out and the companions are asked again.
    now += 600000;
    // The clock has moved 600000 us, past the 500000 us response time-out that PeerNode sets, so
    // this update sends the request again.
    payload.guarantor.update();
    pump();
    // Three companions asked in each of two deliveries make six calls. A declined request is thus
    // not remembered as handled.
    EXPECT_EQ(calls_of('q').size(), 6u);
    EXPECT_TRUE(payload.of_kind('r').empty());
}

TEST_F(CompanionsManagerTest, ResponsesGoToTheProtocolsCompanionsWithTheRequestSlot) {
    add_vehicle_companions();
    ASSERT_EQ(filesync.guarantor, &manager.get_guarantor());
    bus.node(52).reply = [](const msgcodec::MessageInfo&, Slice<uint8_t>& reply) {
        return append_message(reply, 3, {0});
    };
    // Occupy slot 0 with a request to a silent node so that the answered one
    // is in slot 1.
    ASSERT_EQ(manager.get_guarantor().send_request(60, kVorlan, test::message(0, {})), 0);
    ASSERT_EQ(manager.get_guarantor().send_request(52, kVorlan, test::message(0, {1})), 1);
    pump();

    const auto responses = calls_of('r');
    ASSERT_EQ(responses.size(), 3u) << "every protocol-6 companion, not the marker tracker";
    // Slot 1 is a telling value here, because an index lost on the way would probably show up as
    // 0.
    for (const Call& call : responses) {
        EXPECT_EQ(call.peer, 52u);
        EXPECT_EQ(call.value, 1) << "the guarantor's request slot";
        EXPECT_EQ(call.id, 3);
    }
}

TEST_F(CompanionsManagerTest, AFailedRequestIsReportedToEveryCompanion) {
    add_vehicle_companions();
    ASSERT_EQ(manager.get_guarantor().send_request(52, kVorlan, test::message(0, {})), 0);
    pump();
    // Sent once, repeated five times, failed at the sixth expiry.
    for (int i = 1; i <= 6; ++i) {
        // Each round moves one microsecond past the time-out counted from the previous sending, so
        // each update meets exactly one expiry.
        update_at(now + COMPANIONS_RESPONSE_TIMEOUT_US + 1);
    }
    // One first sending and five repeats make six. The node has no reply function, so it declines
    // each of them and the request stays open.
    EXPECT_EQ(bus.node(52).of_kind('q').size(), 6u);
    const auto failures = calls_of('f');
    // A failure carries only the request slot, with no protocol to select by, so the tracker on
    // protocol 9 is told as well.
    EXPECT_EQ(names_of('f'), (std::vector<std::string>{"LinuxMonitor", "FileSync", "Sensorbay", "MarkerTracker"}));
    for (const Call& call : failures) {
        EXPECT_EQ(call.value, 0);
    }
}

// The addresses run from 100 to 108, so the refused companion is the one at 108, the address that
// sends below.
TEST_F(CompanionsManagerTest, ANinthCompanionIsLeftOut) {
    std::vector<std::unique_ptr<RecordingCompanion>> companions;
    for (uint32_t i = 0; i < 9; ++i) {
        companions.push_back(std::make_unique<RecordingCompanion>(log, "C", 100 + i, kVorlan));
    }
    for (uint32_t i = 0; i < 8; ++i) {
        EXPECT_TRUE(manager.add_companion(*companions[i]));
    }
    RecordingCompanion& ninth = *companions[8];
    EXPECT_FALSE(manager.add_companion(ninth));
    EXPECT_EQ(manager.companions().size, 8u);
    EXPECT_EQ(ninth.guarantor, &manager.get_guarantor()) << "it still got the guarantor";

    // Its peer's messages reach the companions of its protocol, but it has no
    // activity bit and no update.
    bus.node(108).guarantor.send_data(kOwnAddress, 0x601, kVorlan, test::message(1, {}));
    pump();
    update_at(now);
    // The eight registered companions share the sender's protocol and each get the message; the
    // ninth would have made it nine calls.
    EXPECT_EQ(calls_of('d').size(), 8u);
    EXPECT_EQ(calls_of('u').size(), 8u);
    EXPECT_EQ(manager.get_services(), 0);
    EXPECT_EQ(activity_revision(), 0u);
}

// Each companion is heard from its own address, 100 to 107, which sets bits 0 to 7 and gives 0xFF.
// A ninth would have no bit left in the byte.
TEST_F(CompanionsManagerTest, EightCompanionsFillTheActivityByte) {
    std::vector<std::unique_ptr<RecordingCompanion>> companions;
    for (uint32_t i = 0; i < 8; ++i) {
        companions.push_back(std::make_unique<RecordingCompanion>(log, "C", 100 + i, kVorlan));
        ASSERT_TRUE(manager.add_companion(*companions.back()));
    }
    for (uint8_t i = 0; i < 8; ++i) {
        bus.node(static_cast<uint8_t>(100 + i)).guarantor.send_data(kOwnAddress, 0x601, kVorlan,
                                                                   test::message(1, {}));
    }
    pump();
    update_at(now);
    EXPECT_EQ(manager.get_services(), 0xFF);
}

}  // namespace
}  // namespace orvanta
