// The firmware configurator companion behind a companions manager on one end
// of an in-process link; behind the other end the test plays the node
// configurator (node 6) with a guarantor of its own. A fake clock drives the
// 1 s device_config and 3 s utm_status periods.

#include "orvanta/node_config/firmware_configurator_companion.h"

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orvanta/companions/companions_manager.h"
#include "orvanta/companions/test/companion_bus_peer.h"
#include "orvanta/event_system/event_processor.h"
#include "orvanta/net_device/net_device_local.h"
#include "orvanta/node_config/test/node_config_wire.h"
#include "orvanta/topics/subscription.h"

namespace orvanta::firmware_configurator {
namespace {

using test::Bytes;
using test::WireConfig;
using test::WireDeviceConfig;

// Times in this test are microseconds, so the 1 s and 3 s periods are 1 and 3 times this value.
constexpr int64_t kSecond = 1000000;
constexpr uint8_t kOwnAddress = 1;
constexpr uint8_t kConfigurator = 6;
constexpr uint8_t kProtocol = 8;
// Serves both as the size of the link and as the mark of an empty one: pump() stops when this many
// slots are free.
constexpr size_t kLinkSlots = 32;

// The same bytes as the KEY line of kFile. The two must change together, and so must the
// "00112233" that the tests search for in the printed text.
const std::vector<uint8_t> kKey = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                   0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
const std::vector<uint8_t> kZeroHash(16, 0);
const std::vector<uint8_t> kHashA = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
// Differs from kHashA in every byte, so a reported hash shows which set_config was taken last.
const std::vector<uint8_t> kHashB = {0xB0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

// Addresses and key are hexadecimal, the port is decimal. UTM_INET_PORT must stay the last line,
// because the invalid-file test cuts the text off at that name.
const std::string kFile =
    "ADDR 0A0B0C0D\n"
    "KEY 00112233445566778899AABBCCDDEEFF\n"
    "UTM_ADDR 00C0FFEE\n"
    "UTM_INET_ADDR ground.example\n"
    "UTM_INET_PORT 7001\n";

WireConfig file_config() { return WireConfig{0x0A0B0C0D, 0x00C0FFEE, 7001, kKey, "ground.example", ""}; }

// Every field set here differs from file_config(), so a value left over from the file cannot pass
// for an offered one. kOfferedFile is this configuration as text and has to follow any change.
WireConfig offered_config() {
    return WireConfig{0x11223344, 0x55667788, 9000, std::vector<uint8_t>(16, 0x5A), "10.0.0.9", ""};
}

// The file the node must save for offered_config().
const std::string kOfferedFile =
    "ADDR 11223344\n"
    "KEY 5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A\n"
    "UTM_ADDR 55667788\n"
    "UTM_INET_ADDR 10.0.0.9\n"
    "UTM_INET_PORT 9000\n";

// Members are built in the order they are declared, and that order matters here: bus needs link
// and now, the subscriptions need their topics, and the companion needs path and the topics.
class FirmwareConfiguratorTest : public ::testing::Test {
protected:
    FirmwareConfiguratorTest() : bus(link.end_b(), now) {
        link.end_a().set_handler(&manager);
        // The lambda reads the member at each call, so assigning now is enough to move the
        // manager's clock.
        manager.set_clock([this] { return now; });
        // Both ends are entries of the loop, so a single process() call serves traffic in both
        // directions.
        loop.add_entry(&link.end_a());
        loop.add_entry(&link.end_b());
        // Copies at most SERIAL_SIZE - 1 characters into a zeroed array, so the text stays
        // terminated.
        strncpy(serial, "SN-0042", sizeof(serial) - 1);
    }

    // Only hands the companion to the manager. Its state machine first runs at the next
    // update_at() or at an explicit companion.start(), so a test that needs a file writes it
    // before that moment.
    void start(bool with_serial = true) {
        if (with_serial) {
            companion.set_serial(serial);
        }
        ASSERT_TRUE(manager.add_companion(companion));
    }

    // Delivering one frame may put another on the link, such as an answer, so passes repeat until
    // all slots are free again. The limit of 100 turns an endless exchange into a failure instead
    // of a hang.
    void pump() {
        for (int pass = 0; pass < 100; ++pass) {
            loop.process(0);
            if (link.free_slots() == kLinkSlots) {
                return;
            }
        }
        FAIL() << "frames left on the link";
    }

    // One main-loop turn at time t; returns the companion's console lines.
    std::string update_at(int64_t t) {
        // The time is stored before the update, because the manager's clock reads it. It also
        // stays set: two calls of update_at(now + kSecond + 1) in a row move the clock by 2000002
        // us in total.
        now = t;
        // The capture spans the pump too, so lines printed while frames are delivered are returned
        // as well. GoogleTest allows one stdout capture at a time, so a caller must end its own
        // before calling this.
        testing::internal::CaptureStdout();
        manager.update(now);
        pump();
        return testing::internal::GetCapturedStdout();
    }

    // The record is delivered before this returns, but the clock does not move. A refused record
    // prints its line during this call; the effect of an accepted one is checked after the next
    // update_at().
    void configurator_sends(const Bytes& payload, uint8_t id = 0, uint8_t from = kConfigurator) {
        bus.node(from).guarantor.send_data(kOwnAddress, 0x800 | id, kProtocol, test::message(id, payload));
        pump();
    }

    // What node 6 received since the last call, by message id.
    std::vector<WireDeviceConfig> take_device_configs() {
        std::vector<WireDeviceConfig> out;
        // This empties the whole record of node 6, so utm_status records received in the same
        // stretch are dropped here. A test that needs both kinds has to use take_calls().
        for (const test::NodeCall& call : take_calls()) {
            if (call.id == 4) {
                auto d = test::read_device_config(call.payload);
                EXPECT_TRUE(d.has_value()) << "a device_config of " << call.payload.size() << " bytes";
                if (d) {
                    out.push_back(*d);
                }
            }
        }
        return out;
    }

    // Checks every record on the way out, so a test that drains through any of the three take
    // functions also proves that node 6 got nothing of another kind or protocol.
    std::vector<test::NodeCall> take_calls() {
        auto& node = bus.node(kConfigurator);
        // A copy, since node is a reference and its list is cleared on the next line.
        std::vector<test::NodeCall> calls = node.calls;
        node.calls.clear();
        for (const test::NodeCall& call : calls) {
            EXPECT_EQ(call.kind, 'd');
            EXPECT_EQ(call.protocol, kProtocol);
        }
        return calls;
    }

    // Returns the raw calls, so the tests can compare the payload byte by byte. Device_config
    // records of the same stretch are dropped.
    std::vector<test::NodeCall> take_utm_statuses() {
        std::vector<test::NodeCall> out;
        for (const test::NodeCall& call : take_calls()) {
            if (call.id == 25) {
                out.push_back(call);
            }
        }
        return out;
    }

    // Reads the revision under the topic's mutex and leaves the subscriptions untouched. It is 0
    // before the first publication and 1 after it, so equal values before and after a step prove
    // that nothing was published.
    uint64_t revision_of(TopicBase& topic) {
        std::lock_guard<Mutex> lock(topic.mutex);
        return topic.get_last_revision();
    }

    // Writes the raw bytes through the parameter list, as an outside setter would, so the
    // companion has to notice the change itself at its next update.
    void set_cfg_reset(int32_t value) {
        ParameterBase* p = parameter_list()->find("CFG_RESET");
        ASSERT_NE(p, nullptr);
        p->set_value(reinterpret_cast<const uint8_t*>(&value), sizeof(value));
    }

    int32_t cfg_reset() {
        // Starts at -1 so that a read which stores nothing cannot look like the cleared value 0.
        int32_t value = -1;
        parameter_list()->find("CFG_RESET")->get_value(reinterpret_cast<uint8_t*>(&value), sizeof(value));
        return value;
    }

    // Configured from the file (state 2), with node 6's first records taken.
    void start_loaded() {
        // The file must exist before the first update, which is where it is loaded.
        test::write_file(path, kFile);
        start();
        update_at(now);
        ASSERT_EQ(companion.get_state(), FirmwareConfiguratorCompanion::STATE_CONFIGURED);
        // Drops the records of the first update, so that a test counts from here. The periods keep
        // running from this update's time.
        take_calls();
    }

    // Configuring (state 1) without a file, first records taken.
    void start_configuring() {
        start();
        // The first device_config leaves in this update, so the 1 s period of the tests that
        // follow counts from the current now.
        update_at(now);
        ASSERT_EQ(companion.get_state(), FirmwareConfiguratorCompanion::STATE_CONFIGURING);
        take_calls();
    }

    // A clock far from 0, so that node 6's fresh receive streams do not take
    // the first records for repeats.
    int64_t now = 100 * kSecond;
    test::ConfigDir dir;
    std::string path = dir.file("ornet.txt");
    char serial[SERIAL_SIZE] = {};
    // The topics belong to the fixture, not to the process, so each test starts with nothing
    // published and with revision 0.
    OrnetConfigTopic ornet_config{"TEST_ORNET_CONFIG", -1, 0, false};
    UtmStatusTopic utm_status{"TEST_UTM_STATUS", -1, 0, false};
    ParametersUpdateTopic parameters_update{"TEST_PARAMETERS_UPDATE", -1, 0, false};
    ServiceActivityTopic activity{"TEST_SERVICE_ACTIVITY", -1, 0, false};
    Subscription<OrnetConfigTopic> config_reader{&ornet_config};
    Subscription<ParametersUpdateTopic> parameters_reader{&parameters_update};
    net_device::LocalP2PLink<kLinkSlots> link{kOwnAddress, 0};
    CompanionsManagerAlloc<8, 24, 128> manager{link.end_a(), &activity};
    test::PeerBus bus;
    event_system::EventProcessorAlloc<2> loop;
    // Declared last, so that the path text and the topics it points to are built before it and
    // destroyed after it.
    FirmwareConfiguratorCompanion companion{path.c_str(), &ornet_config, &utm_status, &parameters_update};
};

// Brings a published configuration into the form used for the wire records, so that one comparison
// covers all fields.
WireConfig from_topic(const msgs::firmware_configurator::ornet_config& c) {
    WireConfig w;
    w.node = c.node_ornet_addr;
    w.utm = c.utm_ornet_addr;
    w.port = c.utm_inet_port;
    // The key is 16 raw bytes that may include zeros, so it is copied by length; the host below is
    // read up to its NUL.
    w.key.assign(c.node_ornet_key, c.node_ornet_key + 16);
    w.host = reinterpret_cast<const char*>(c.utm_inet_host);
    w.json = std::string(c.generic_config_json);
    return w;
}

TEST_F(FirmwareConfiguratorTest, IdentityOfTheCompanion) {
    // This is the address of the peer, node 6, and not of this node. The manager's traffic with
    // the test's peer depends on it matching kConfigurator, and on the protocol matching
    // kProtocol.
    EXPECT_EQ(companion.get_address(), 6u);
    EXPECT_EQ(companion.get_protocol(), 8);
    EXPECT_STREQ(companion.get_name(), "FirmwareConfiguratorCompanion");
}

TEST_F(FirmwareConfiguratorTest, AValidFileConfiguresTheNodeAtOnce) {
    test::write_file(path, kFile);
    start();
    const std::string printed = update_at(now);

    EXPECT_NE(printed.find("Loaded config. Device configured"), std::string::npos);
    EXPECT_EQ(printed.find("00112233"), std::string::npos) << "the key is never printed";
    EXPECT_EQ(companion.get_state(), FirmwareConfiguratorCompanion::STATE_CONFIGURED);

    msgs::firmware_configurator::ornet_config published;
    ASSERT_TRUE(config_reader.update(published));
    EXPECT_EQ(from_topic(published), file_config());

    const std::vector<test::NodeCall> calls = take_calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].id, 25) << "the ground state goes first";
    // Nothing was published on utm_status yet, so the four address bytes and the online byte are
    // all zero.
    EXPECT_EQ(calls[0].payload, (Bytes{0, 0, 0, 0, 0}));
    const auto device = test::read_device_config(calls[1].payload);
    ASSERT_TRUE(device.has_value());
    EXPECT_EQ(device->serial, "SN-0042");
    // A configuration taken from the file reports cfg_id 0, and the hash below is zero because no
    // set_config has arrived.
    EXPECT_EQ(device->cfg_id, 0);
    EXPECT_EQ(device->hash, kZeroHash);
    EXPECT_EQ(device->config, file_config()) << "the key travels on the local bus for the update service";
}

// Started by its owner before the first update, the companion loads and
// publishes the stored configuration at once and sends nothing; the first
// update neither loads nor publishes again, and node 6 hears what it would
// have heard.
TEST_F(FirmwareConfiguratorTest, StartedBeforeItsFirstUpdateTheStoredConfigIsPublishedAtOnce) {
    test::write_file(path, kFile);
    start();
    testing::internal::CaptureStdout();
    companion.start();
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find("Loaded config. Device configured"), std::string::npos) << printed;
    EXPECT_EQ(companion.get_state(), FirmwareConfiguratorCompanion::STATE_CONFIGURED);
    msgs::firmware_configurator::ornet_config published;
    ASSERT_TRUE(config_reader.update(published));
    EXPECT_EQ(from_topic(published), file_config());
    // Pumps without an update, so a record that start() had put on the link would reach node 6
    // here.
    pump();
    EXPECT_TRUE(take_calls().empty()) << "nothing is sent at the start";

    testing::internal::CaptureStdout();
    companion.start();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "a second start does nothing";
    EXPECT_EQ(update_at(now), "") << "the first update does not start again";
    // One publication in total, over two starts and an update.
    EXPECT_EQ(revision_of(ornet_config), 1u);
    const std::vector<test::NodeCall> calls = take_calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].id, 25);
    const auto device = test::read_device_config(calls[1].payload);
    ASSERT_TRUE(device.has_value());
    EXPECT_EQ(device->cfg_id, 0);
    EXPECT_EQ(device->config, file_config());
}

// Without a serial number a start leaves the file unread, as the first
// update would.
TEST_F(FirmwareConfiguratorTest, StartedWithoutASerialNumberTheFileIsNotRead) {
    // The file is valid, so the missing serial number is the only thing that can keep it from
    // being loaded.
    test::write_file(path, kFile);
    start(false);
    testing::internal::CaptureStdout();
    companion.start();
    EXPECT_NE(testing::internal::GetCapturedStdout().find("ERROR: no serial number set"), std::string::npos);
    EXPECT_EQ(companion.get_state(), FirmwareConfiguratorCompanion::STATE_NO_SERIAL);
    EXPECT_EQ(update_at(now), "") << "one line, once";
    EXPECT_EQ(revision_of(ornet_config), 0u);
    EXPECT_TRUE(take_device_configs().empty());
}

TEST_F(FirmwareConfiguratorTest, WithoutAFileConfigurationStartsAndRepeatsEverySecond) {
    start();
    const std::string printed = update_at(now);
    EXPECT_NE(printed.find("Starting device configuration"), std::string::npos);
    EXPECT_EQ(companion.get_state(), FirmwareConfiguratorCompanion::STATE_CONFIGURING);

    // The first one leaves in the same update, before the attempt number is set.
    auto sent = take_device_configs();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].cfg_id, 0);
    EXPECT_EQ(sent[0].hash, kZeroHash);
    EXPECT_EQ(sent[0].config, WireConfig{});
    EXPECT_EQ(sent[0].serial, "SN-0042");

    const int64_t first = now;
    update_at(first + kSecond / 2);
    // Exactly 1000000 us after the first record, which is not yet enough: the period must be
    // exceeded.
    update_at(first + kSecond);
    EXPECT_TRUE(take_device_configs().empty()) << "not before more than 1 s";
    update_at(first + kSecond + 1);
    sent = take_device_configs();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].cfg_id, 1);
    // The period counts from the record sent at first + 1000001, so this is exactly 1 s later and
    // sends nothing. One microsecond more, at first + 2000002, brings the next record.
    update_at(first + 2 * kSecond + 1);
    EXPECT_TRUE(take_device_configs().empty());
    update_at(first + 2 * kSecond + 2);
    EXPECT_EQ(take_device_configs().size(), 1u);
    EXPECT_EQ(revision_of(ornet_config), 0u) << "nothing to publish yet";
}

TEST_F(FirmwareConfiguratorTest, AnInvalidFileReportsWhatItHeld) {
    // Keeps the four lines before the port. The file is then incomplete and does not configure the
    // node, but the values read from it are still reported, with port 0.
    test::write_file(path, kFile.substr(0, kFile.find("UTM_INET_PORT")));
    start();
    EXPECT_NE(update_at(now).find("Starting device configuration"), std::string::npos);
    const auto sent = take_device_configs();
    ASSERT_EQ(sent.size(), 1u);
    WireConfig held = file_config();
    held.port = 0;
    EXPECT_EQ(sent[0].config, held);
}

TEST_F(FirmwareConfiguratorTest, ATrialConfigIsEchoedAtOnceAndTheFinalOneIsSaved) {
    start_configuring();
    const int64_t t0 = now;

    // The first argument separates a trial (0) from the final configuration (1).
    configurator_sends(test::set_config_payload(0, kHashA, offered_config()));
    update_at(t0 + 1000);
    auto sent = take_device_configs();
    ASSERT_EQ(sent.size(), 1u) << "echoed without waiting for the period";
    EXPECT_EQ(sent[0].hash, kHashA);
    EXPECT_EQ(sent[0].config, offered_config());
    EXPECT_EQ(sent[0].cfg_id, 1);
    msgs::firmware_configurator::ornet_config published;
    ASSERT_TRUE(config_reader.update(published));
    EXPECT_EQ(from_topic(published), offered_config());
    EXPECT_FALSE(std::filesystem::exists(path)) << "a trial configuration is not saved";
    EXPECT_EQ(companion.get_state(), FirmwareConfiguratorCompanion::STATE_CONFIGURING);

    // The echo did not restart the period.
    update_at(t0 + kSecond + 1);
    EXPECT_EQ(take_device_configs().size(), 1u);

    // The same configuration under another hash, so that the record below proves which set_config
    // it answers.
    configurator_sends(test::set_config_payload(1, kHashB, offered_config()));
    const std::string printed = update_at(t0 + kSecond + 2000);
    EXPECT_NE(printed.find("Got final config. Device configured"), std::string::npos);
    EXPECT_NE(printed.find("parameters: set: CFG_RESET = 0"), std::string::npos);
    EXPECT_EQ(printed.find("5A5A5A5A"), std::string::npos) << "the key is never printed";
    EXPECT_EQ(companion.get_state(), FirmwareConfiguratorCompanion::STATE_CONFIGURED);
    EXPECT_EQ(test::read_file(path), kOfferedFile);
    // Compared against the full permission mask, so any right for group or others fails the test.
    // The file holds the key.
    EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    sent = take_device_configs();
    ASSERT_EQ(sent.size(), 1u);
    // The attempt number 1 reported while configuring gives way to 0 once the node is configured.
    EXPECT_EQ(sent[0].cfg_id, 0);
    EXPECT_EQ(sent[0].hash, kHashB);
    msgs::autopilot::parameters_update update;
    // Clearing CFG_RESET is announced as a parameter change, so other readers of the parameters
    // learn of it.
    ASSERT_TRUE(parameters_reader.update(update));
    EXPECT_EQ(update.saved, 0);

    // Configured: a further set_config is ignored.
    const uint64_t published_revision = revision_of(ornet_config);
    configurator_sends(test::set_config_payload(1, kHashA, file_config()));
    // More than 1 s after the last record, so the periodic one is due. It must still carry the
    // hash and configuration accepted before.
    update_at(t0 + 3 * kSecond);
    sent = take_device_configs();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].hash, kHashB);
    EXPECT_EQ(sent[0].config, offered_config());
    EXPECT_EQ(revision_of(ornet_config), published_revision);
}

struct RefusedCase {
    const char* name;
    Bytes payload;
    uint8_t from;
    // Whether a parse failure line is expected. A record from a foreign node is dropped without
    // one.
    bool logged;
};

TEST_F(FirmwareConfiguratorTest, MalformedOrForeignSetConfigIsRefused) {
    WireConfig with_json = offered_config();
    with_json.json = "{}";
    Bytes short_payload = test::set_config_payload(1, kHashA, offered_config());
    short_payload.pop_back();
    // All payloads carry the final flag, so accepting any of them would configure the node, save
    // the file and publish. The last one is well formed, which leaves the sender as the only
    // reason to refuse it.
    const RefusedCase cases[] = {
        {"one byte short", short_payload, kConfigurator, true},
        {"with a JSON text", test::set_config_payload(1, kHashA, with_json), kConfigurator, true},
        {"a host without its NUL",
         test::set_config_payload(1, kHashA, WireConfig{1, 2, 3, kKey, std::string(32, 'h'), ""}), kConfigurator,
         true},
        {"from another node", test::set_config_payload(1, kHashA, offered_config()), 7, false},
    };
    start_configuring();
    for (const RefusedCase& c : cases) {
        SCOPED_TRACE(c.name);
        testing::internal::CaptureStdout();
        configurator_sends(c.payload, 0, c.from);
        // Ends this capture before update_at() begins its own.
        const std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_EQ(printed.find("Failed to parse set config message") != std::string::npos, c.logged) << printed;
        // Two seconds put the periodic record past its time, so each round yields exactly one, and
        // that record shows whether the refused payload left a trace.
        now += 2 * kSecond;
        update_at(now);
        EXPECT_EQ(companion.get_state(), FirmwareConfiguratorCompanion::STATE_CONFIGURING);
        const auto sent = take_device_configs();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].hash, kZeroHash);
        EXPECT_EQ(sent[0].config, WireConfig{});
    }
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(revision_of(ornet_config), 0u);
}

TEST_F(FirmwareConfiguratorTest, ResetAfterLoadingStartsOverWithAttemptOne) {
    start_loaded();
    const uint64_t published_revision = revision_of(ornet_config);
    set_cfg_reset(1);
    // The step also exceeds the 1 s period. The record sent in this update still carries cfg_id 0,
    // and the next one carries the new attempt number.
    const std::string printed = update_at(now + kSecond + 1);
    EXPECT_NE(printed.find("Reset configuration parameter set. Reconfiguring"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(companion.get_state(), FirmwareConfiguratorCompanion::STATE_CONFIGURING);
    EXPECT_EQ(revision_of(ornet_config), published_revision) << "not published again until a set_config";

    auto sent = take_device_configs();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].cfg_id, 0);
    EXPECT_EQ(sent[0].config, WireConfig{});

    update_at(now + kSecond + 1);
    sent = take_device_configs();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].cfg_id, 1);

    configurator_sends(test::set_config_payload(1, kHashA, offered_config()));
    update_at(now + 1000);
    EXPECT_EQ(cfg_reset(), 0);
    EXPECT_EQ(companion.get_state(), FirmwareConfiguratorCompanion::STATE_CONFIGURED);
    EXPECT_EQ(test::read_file(path), kOfferedFile);
}

// With ornet.txt a link to the real file, a reset removes the file the link
// leads to, old key and all; the link stays, and the next configuration is
// saved through it.
TEST_F(FirmwareConfiguratorTest, ResetThroughALinkRemovesTheFileItLeadsTo) {
    const std::string real = dir.file("ornet.real");
    test::write_file(real, kFile);
    // The target is relative, so it resolves against the directory of the link, where ornet.real
    // was just written.
    ASSERT_EQ(symlink("ornet.real", path.c_str()), 0);
    start();
    update_at(now);
    ASSERT_EQ(companion.get_state(), FirmwareConfiguratorCompanion::STATE_CONFIGURED);
    take_calls();

    set_cfg_reset(1);
    update_at(now + kSecond + 1);
    EXPECT_EQ(companion.get_state(), FirmwareConfiguratorCompanion::STATE_CONFIGURING);
    EXPECT_FALSE(std::filesystem::exists(real)) << "the old key is gone";
    // is_symlink() looks at the link itself. exists() would follow it and report false now that
    // its target is gone.
    EXPECT_TRUE(std::filesystem::is_symlink(path)) << "the link stays";

    update_at(now + kSecond + 1);
    take_calls();
    configurator_sends(test::set_config_payload(1, kHashA, offered_config()));
    update_at(now + 1000);
    ASSERT_EQ(companion.get_state(), FirmwareConfiguratorCompanion::STATE_CONFIGURED);
    EXPECT_TRUE(std::filesystem::is_symlink(path));
    // Saving must write to the file behind the link. Replacing path itself would turn the link
    // into a plain file and fail the check above.
    EXPECT_EQ(test::read_file(real), kOfferedFile);
}

TEST_F(FirmwareConfiguratorTest, EachConfigurationByTheExchangeRaisesTheAttemptNumber) {
    start_configuring();
    configurator_sends(test::set_config_payload(1, kHashA, offered_config()));
    update_at(now + 1000);
    ASSERT_EQ(companion.get_state(), FirmwareConfiguratorCompanion::STATE_CONFIGURED);
    take_calls();

    set_cfg_reset(1);
    // The first record after the reset still has cfg_id 0 and is dropped by the next line. The one
    // after it has 2, since the first exchange used 1; a configuration loaded from the file does
    // not count as an attempt.
    update_at(now + kSecond + 1);
    take_calls();
    update_at(now + kSecond + 1);
    auto sent = take_device_configs();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].cfg_id, 2);
    EXPECT_EQ(sent[0].hash, kHashA) << "the hash of the last set_config stays";
}

TEST_F(FirmwareConfiguratorTest, ResetWhileConfiguringChangesNothingUntilTheFinalConfig) {
    start_configuring();
    set_cfg_reset(1);
    const std::string printed = update_at(now + kSecond + 1);
    EXPECT_EQ(printed.find("Reconfiguring"), std::string::npos);
    EXPECT_EQ(companion.get_state(), FirmwareConfiguratorCompanion::STATE_CONFIGURING);
    // at() throws when nothing was sent, so a missing record fails the test instead of reading
    // past the end.
    EXPECT_EQ(take_device_configs().at(0).cfg_id, 1);

    configurator_sends(test::set_config_payload(1, kHashA, offered_config()));
    update_at(now + 1000);
    EXPECT_EQ(cfg_reset(), 0);
    EXPECT_EQ(companion.get_state(), FirmwareConfiguratorCompanion::STATE_CONFIGURED);
    // Were CFG_RESET still 1, this update would start the configuration over.
    update_at(now + kSecond + 1);
    EXPECT_EQ(companion.get_state(), FirmwareConfiguratorCompanion::STATE_CONFIGURED) << "the reset was consumed";
}

TEST_F(FirmwareConfiguratorTest, WithoutASerialNumberOnlyTheGroundStateIsSent) {
    test::write_file(path, kFile);
    start(false);
    const std::string printed = update_at(now);
    EXPECT_NE(printed.find("ERROR: no serial number set"), std::string::npos);
    EXPECT_EQ(companion.get_state(), FirmwareConfiguratorCompanion::STATE_NO_SERIAL);
    EXPECT_EQ(revision_of(ornet_config), 0u) << "the file is not even read";

    const int64_t t0 = now;
    // Ground states leave at t0 and at t0 + 3000001. The steps at 1000001 us and at exactly 3 s
    // add nothing, which gives the two records expected below.
    for (int64_t t : {t0 + kSecond + 1, t0 + 3 * kSecond, t0 + 3 * kSecond + 1}) {
        update_at(t);
    }
    const std::vector<test::NodeCall> calls = take_calls();
    ASSERT_EQ(calls.size(), 2u);
    for (const test::NodeCall& call : calls) {
        EXPECT_EQ(call.id, 25);
    }
    EXPECT_EQ(update_at(t0 + 4 * kSecond), "") << "one line, once";

    // CFG_RESET also leads out of the state without a serial number: the node starts configuring
    // and sends its device_config.
    set_cfg_reset(1);
    update_at(t0 + 5 * kSecond);
    EXPECT_EQ(companion.get_state(), FirmwareConfiguratorCompanion::STATE_CONFIGURING);
    EXPECT_EQ(take_device_configs().size(), 1u);
}

TEST_F(FirmwareConfiguratorTest, TheGroundStateIsForwardedAtOnceAndEveryThreeSeconds) {
    start_loaded();
    const int64_t t0 = now;

    msgs::autopilot::utm_status status;
    status.time_utc = 123;
    status.ornet_addr = 0x00C0FFEE;
    status.online = 1;
    utm_status.publish(status);
    // Only 1000 us after the last ground state, so the publication causes this record and not the
    // period.
    update_at(t0 + 1000);
    auto sent = take_utm_statuses();
    ASSERT_EQ(sent.size(), 1u);
    // The address travels low byte first, 0x00C0FFEE as EE FF C0 00, followed by the online byte.
    // The time is not sent.
    EXPECT_EQ(sent[0].payload, (Bytes{0xEE, 0xFF, 0xC0, 0x00, 1}));

    // Exactly 3 s after the forwarded record, and 3001000 us after the one at t0. That nothing is
    // sent shows that forwarding restarts this period, unlike the device_config echo.
    update_at(t0 + 1000 + 3 * kSecond);
    EXPECT_TRUE(take_utm_statuses().empty());
    update_at(t0 + 1001 + 3 * kSecond);
    sent = take_utm_statuses();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].payload, (Bytes{0xEE, 0xFF, 0xC0, 0x00, 1}));

    // Every publication is forwarded, even within the period.
    status.online = 0;
    utm_status.publish(status);
    update_at(t0 + 1002 + 3 * kSecond);
    // The same values again: a publication is forwarded even when nothing in it changed.
    utm_status.publish(status);
    update_at(t0 + 1003 + 3 * kSecond);
    sent = take_utm_statuses();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].payload, (Bytes{0xEE, 0xFF, 0xC0, 0x00, 0}));
}

TEST_F(FirmwareConfiguratorTest, AFailedSaveIsReportedAndTheNodeStaysConfigured) {
    // The directory does not exist, so there is no file to load at the start and none can be
    // created at the save.
    const std::string missing = (dir.path() / "missing" / "ornet.txt").string();
    FirmwareConfiguratorCompanion other{missing.c_str(), &ornet_config, &utm_status, &parameters_update};
    other.set_serial(serial);
    // The fixture's own companion is never added here, so this one alone serves node 6.
    ASSERT_TRUE(manager.add_companion(other));
    update_at(now);
    configurator_sends(test::set_config_payload(1, kHashA, offered_config()));
    const std::string printed = update_at(now + 1000);
    EXPECT_NE(printed.find("Failed to save configuration file"), std::string::npos);
    EXPECT_EQ(other.get_state(), FirmwareConfiguratorCompanion::STATE_CONFIGURED);
}

}  // namespace
}  // namespace orvanta::firmware_configurator
