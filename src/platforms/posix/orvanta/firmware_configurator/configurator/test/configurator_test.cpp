// The configurator on a fake clock against the fake HTTP server, with the
// real node-configuration companion behind a companions manager at the other
// end of an in-process link; a guarantor at address 6 hands the node's
// device_config and utm_status to the configurator as the service does.

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "orvanta/companions/companions_manager.h"
#include "support/capture_stdout.h"
#include "orvanta/event_system/event_processor.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "orvanta/firmware_configurator/configurator/configurator.h"
#include "orvanta/fwpush_core/http/test/http_test_support.h"
#include "orvanta/guarantor/guarantor_sender.h"
#include "orvanta/net_device/net_device_local.h"
#include "orvanta/node_config/firmware_configurator_companion.h"
#include "orvanta/node_config/node_config_file.h"

namespace orvanta::firmware_configurator {
namespace {

using http::test::FakeServer;
using json = nlohmann::json;
using orvanta::test::capture_stdout;

constexpr int64_t kSecond = 1000000;
constexpr uint8_t kNode = 0x21;
constexpr uint8_t kService = 6;
constexpr size_t kSlots = 32;
const char* kKeyWord = "cfg-secret-word";

json config_reply(bool finalized, const std::string& hash) {
    return json{{"config",
                 {{"utm-inet-addr", "ground.example:7001"},
                  {"node-ornet-key", "00112233445566778899aabbccddeeff"},
                  {"finalized", finalized},
                  {"utm-ornet-addr", 4096},
                  {"node-ornet-addr", 8193}}},
                {"hash", hash}};
}

// Keeps the size of every set_config record that leaves for the node.
class RecordingSender : public util::GuarantorSender {
public:
    using util::GuarantorSender::GuarantorSender;
    void send_message(guarantor::NodeAddressType peer, guarantor::StreamID stream, uint8_t protocol,
                      const ConstSlice<uint8_t>& record) override {
        if (protocol == 8 && record.len >= 10 && record[5] == 0) {
            set_config_sizes.push_back(::msgcodec::load<uint32_t>(record.data + 6));
        }
        util::GuarantorSender::send_message(peer, stream, protocol, record);
    }
    std::vector<uint32_t> set_config_sizes;
};

class ConfiguratorTest : public orvanta::test::TempDir, public net_device::NetDeviceMessageHandlerI,
                         public guarantor::GuarantorHandler {
protected:
    void SetUp() override {
        orvanta::test::TempDir::SetUp();
        http::test::clear_proxies();
        path = at("ornet.txt");
        strncpy(serial, "SN-0001", sizeof(serial) - 1);
        link.end_a().set_handler(&manager);
        link.end_b().set_handler(this);
        manager.set_clock([this] { return now.load(); });
        service_guarantor.clock = [this] { return now.load(); };
        service_guarantor.set_response_timeout(500000);
        loop.add_entry(&link.end_a());
        loop.add_entry(&link.end_b());
        companion = std::make_unique<FirmwareConfiguratorCompanion>(path.c_str(), &ornet_config, &utm_status,
                                                                    &parameters_update);
        companion->set_serial(serial);
        ASSERT_TRUE(manager.add_companion(*companion));
    }

    void TearDown() override {
        configurator.reset();
        orvanta::test::TempDir::TearDown();
    }

    // The service's side: protocol 8 into its guarantor.
    void on_frame(net_device::NetDevice&, const net_device::Frame& frame) override {
        if (frame.protocol == 8) {
            service_guarantor.handle_frame(frame.src, 8, frame.data);
        }
    }
    void handle_data_message(guarantor::NodeAddressType, uint8_t, const ::msgcodec::MessageInfo& m) override {
        if (configurator == nullptr) {
            return;
        }
        if (m.id == msgs::firmware_configurator::device_config::ID) {
            msgs::firmware_configurator::device_config c;
            if (::msgcodec::read_payload(c, m.data, m.size, nullptr)) {
                configurator->set_node_config(c);
            }
        } else if (m.id == msgs::firmware_configurator::utm_status::ID) {
            msgs::firmware_configurator::utm_status s;
            if (s.read_payload(m.data, m.size)) {
                configurator->set_node_link(s);
            }
        }
    }

    void start(const json& routes) {
        server = std::make_unique<FakeServer>(ORVANTA_FAKE_HTTP_SERVER,
                                              std::vector<std::string>{"--routes", http::test::write_routes(at("routes.json"), routes)});
        ASSERT_NE(server->port(), 0);
        base = "http://127.0.0.1:" + std::to_string(server->port()) + "/cfg";
        configurator = std::make_unique<Configurator>(
            std::make_unique<API>(base, serial, kKeyWord, [this] { return now.load(); }), service_guarantor, kNode,
            [this] { return now.load(); });
        states = {{REQUEST_CONFIG, now}};
    }

    void pump() {
        for (int pass = 0; pass < 100 && link.free_slots() != kSlots; ++pass) {
            loop.process(0);
        }
    }

    // Turns of 100 ms on the fake clock (and a little real time for the
    // requests' threads; a request's answer is awaited) until the configurator reports `until` or the turns
    // run out. Every change of state is kept with its time.
    void run(int turns, State until = FINISHED) {
        out += capture_stdout([&] {
            // While a request to the server is on its way, the fake clock and
            // the turns wait for its answer in real time: a loaded machine
            // can take seconds to answer, which the configurator's pauses on
            // the fake clock must not see.
            const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            int last = states.empty() ? REQUEST_CONFIG : states.back().first;
            for (int i = 0; i < turns;) {
                const bool awaiting =
                    (last == WAIT_CONFIG || last == WAIT_CONFIRM) && std::chrono::steady_clock::now() < give_up;
                if (!awaiting) {
                    now += kSecond / 10;
                    ++i;
                }
                manager.update(now);
                pump();
                const State s = configurator->update();
                if (states.empty() || states.back().first != s) {
                    states.emplace_back(s, now);
                }
                last = s;
                pump();
                if (s == until) {
                    return;
                }
                sleep_us(3000);
            }
        });
    }

    std::vector<int> state_numbers() const {
        std::vector<int> out_states;
        for (const auto& s : states) {
            out_states.push_back(s.first);
        }
        return out_states;
    }

    std::vector<std::string> paths(const std::string& method) const {
        std::vector<std::string> out_paths;
        for (const json& r : server->requests()) {
            if (r["method"] == method) {
                out_paths.push_back(r["path"]);
            }
        }
        return out_paths;
    }

    // Read by the requests' threads too (their refusal lines).
    std::atomic<int64_t> now{100 * kSecond};
    std::string path;
    char serial[SERIAL_SIZE] = {};
    OrnetConfigTopic ornet_config{"TEST_ORNET_CONFIG", -1, 0, false};
    UtmStatusTopic utm_status{"TEST_UTM_STATUS", -1, 0, false};
    ParametersUpdateTopic parameters_update{"TEST_PARAMETERS_UPDATE", -1, 0, false};
    ServiceActivityTopic activity{"TEST_SERVICE_ACTIVITY", -1, 0, false};
    net_device::LocalP2PLink<kSlots> link{kNode, kService};
    CompanionsManagerAlloc<8, 24, 128> manager{link.end_a(), &activity};
    std::unique_ptr<FirmwareConfiguratorCompanion> companion;
    RecordingSender sender{&link.end_b()};
    guarantor::GuarantorAlloc<8, 64, 128, 512, 4, 4, 20> service_guarantor{this, &sender};
    event_system::EventProcessorAlloc<2> loop;
    std::unique_ptr<FakeServer> server;
    std::string base;
    std::unique_ptr<Configurator> configurator;
    std::vector<std::pair<int, int64_t>> states;
    std::string out;
};

TEST_F(ConfiguratorTest, ConfiguresTheNode) {
    json routes;
    routes["/cfg/nodes/SN-0001/config"] = {{"json", config_reply(true, "0ABC00000000000000000000000000FF")}};
    routes["/cfg/nodes/SN-0001/config/confirm/0abc00000000000000000000000000ff"] = {{"status", 200}};
    routes["/cfg/nodes/SN-0001/connection/online"] = {{"status", 204}};
    start(routes);
    utm_status.publish(msgs::autopilot::utm_status{0, 4096, 1});
    run(200);

    EXPECT_EQ(state_numbers(), (std::vector<int>{0, 1, 3, 4, 2, 5})) << out;
    EXPECT_EQ(paths("GET"), (std::vector<std::string>{"/cfg/nodes/SN-0001/config"}));
    // The link's state goes to the server on a request of its own, which the
    // configuration does not wait for: it may reach the server after the
    // configuration finished.
    const auto told_online = [&] {
        const std::vector<std::string> puts = paths("PUT");
        return std::find(puts.begin(), puts.end(), "/cfg/nodes/SN-0001/connection/online") != puts.end();
    };
    EXPECT_TRUE(orvanta::test::wait_until(told_online)) << out;
    const std::vector<std::string> puts = paths("PUT");
    EXPECT_EQ(std::count(puts.begin(), puts.end(), "/cfg/nodes/SN-0001/config/confirm/0abc00000000000000000000000000ff"),
              1);
    for (const json& r : server->requests()) {
        EXPECT_EQ(r["headers"]["X-API-Key"], kKeyWord);
    }
    EXPECT_NE(out.find("FirmwareConfiguratorCompanion: Got final config. Device configured"), std::string::npos);
    EXPECT_NE(out.find("FirmwareConfigurator: Configuration finished"), std::string::npos);
    EXPECT_EQ(out.find(kKeyWord), std::string::npos);

    msgs::firmware_configurator::ornet_config saved{};
    ASSERT_TRUE(load_ornet_config(path.c_str(), saved)) << out;
    EXPECT_EQ(saved.node_ornet_addr, 8193u);
    EXPECT_EQ(saved.utm_ornet_addr, 4096u);
    EXPECT_EQ(saved.utm_inet_port, 7001);
    EXPECT_STREQ(reinterpret_cast<const char*>(saved.utm_inet_host), "ground.example");
    EXPECT_EQ(saved.node_ornet_key[15], 0xFF);

    ASSERT_FALSE(sender.set_config_sizes.empty());
    for (uint32_t size : sender.set_config_sizes) {
        EXPECT_EQ(size, 79u);
    }
}

TEST_F(ConfiguratorTest, FetchesAgainUntilTheConfigurationIsFinal) {
    json routes;
    routes["/cfg/nodes/SN-0001/config"]["sequence"] = {
        {{"json", config_reply(false, "11000000000000000000000000000000")}},
        {{"json", config_reply(true, "22000000000000000000000000000000")}}};
    routes["/cfg/nodes/SN-0001/config/confirm/11000000000000000000000000000000"] = {{"status", 200}};
    routes["/cfg/nodes/SN-0001/config/confirm/22000000000000000000000000000000"] = {{"status", 200}};
    start(routes);
    run(300);
    EXPECT_EQ(state_numbers(), (std::vector<int>{0, 1, 3, 4, 2, 0, 1, 3, 4, 2, 5})) << out;
    EXPECT_EQ(paths("GET").size(), 2u);
}

TEST_F(ConfiguratorTest, RefusalsStartOver) {
    json routes;
    routes["/cfg/nodes/SN-0001/config"]["sequence"] = {{{"status", 500}, {"text", "down"}},
                                                      {{"status", 204}},
                                                      {{"json", config_reply(true, "33")}}};
    routes["/cfg/nodes/SN-0001/config/confirm/33000000000000000000000000000000"] = {{"status", 403}};
    start(routes);
    run(100, SEND_CONFIG);
    EXPECT_TRUE(firmware_tools::test::lines_in_order(
        out, {"FirmwareConfigurator: ERROR: response code 500 for server config",
              "FirmwareConfigurator: Failed to confirm config"}));
    // Each failed request is followed by the next one more than 2 s later.
    std::vector<int64_t> requests_at;
    for (size_t i = 1; i < states.size(); ++i) {
        if (states[i].first == WAIT_CONFIG) {
            requests_at.push_back(states[i].second);
        }
    }
    ASSERT_GE(requests_at.size(), 3u) << out;
    EXPECT_GT(requests_at[1] - requests_at[0], 2 * kSecond);
    EXPECT_GT(requests_at[2] - requests_at[1], 2 * kSecond);
    EXPECT_EQ(state_numbers()[0], REQUEST_CONFIG);
}

TEST_F(ConfiguratorTest, OnlineReportsOnlyForTheConfiguredGround) {
    struct Case {
        uint32_t link_address;
        bool reported;
    };
    for (const Case& c : {Case{4096, true}, Case{4097, false}}) {
        SCOPED_TRACE(c.link_address);
        json routes;
        routes["/cfg/nodes/SN-0001/config"] = {{"json", config_reply(false, "44")}};
        routes["/cfg/nodes/SN-0001/config/confirm/44000000000000000000000000000000"] = {{"status", 200}};
        routes["/cfg/nodes/SN-0001/connection/online"] = {{"status", 204}};
        start(routes);
        utm_status.publish(msgs::autopilot::utm_status{0, c.link_address, 1});
        // The reports go out on the requests' own threads in real time: a
        // loaded machine slows them, so the turns go on (20 s of real time at
        // most) until three came, and the bound is against the fake time.
        const int64_t started = now;
        const auto online_reports = [&] {
            const std::vector<std::string> puts = paths("PUT");
            return std::count(puts.begin(), puts.end(), "/cfg/nodes/SN-0001/connection/online");
        };
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        int turns = 0;
        while (turns < 60 || (c.reported && online_reports() < 3 && std::chrono::steady_clock::now() < deadline)) {
            run(1, static_cast<State>(-1));
            ++turns;
        }
        const long online = online_reports();
        if (c.reported) {
            EXPECT_GE(online, 3);
            EXPECT_LE(online, (now - started) / kSecond + 1) << "at most once a second";
        } else {
            EXPECT_EQ(online, 0);
        }
        configurator.reset();
        server.reset();
    }
}

// A ground-server address that is no host and port, or a node key that is
// not its 16 bytes whole (a short one, filled up with zeros, anyone could
// guess), never reaches the node: the reply is refused with a line naming
// the field (never the key), nothing is confirmed, sent or saved, and the
// server is asked again.
TEST_F(ConfiguratorTest, ABadFieldNeverReachesTheNode) {
    const struct {
        const char* field;
        const char* value;
        const char* line;
    } cases[] = {
        {"utm-inet-addr", "127.0.0.9/evil?x=:80",
         "FirmwareConfigurator: ERROR: \"utm-inet-addr\" is not a host name or IP address with a port\n"},
        // Addresses no ground server can have, as the resolver and libcurl
        // read them, whatever their spelling.
        {"utm-inet-addr", "0:7100",
         "FirmwareConfigurator: ERROR: \"utm-inet-addr\" is no ground server's address: the unset address\n"},
        {"utm-inet-addr", "4294967295:7100",
         "FirmwareConfigurator: ERROR: \"utm-inet-addr\" is no ground server's address: the broadcast address\n"},
        {"utm-inet-addr", "[::]:7100",
         "FirmwareConfigurator: ERROR: \"utm-inet-addr\" is no ground server's address: the unset address\n"},
        {"utm-inet-addr", "[ff02::1]:7100",
         "FirmwareConfigurator: ERROR: \"utm-inet-addr\" is no ground server's address: a multicast group\n"},
        {"utm-inet-addr", "ground.example:0",
         "FirmwareConfigurator: ERROR: \"utm-inet-addr\" is no ground server's address: port 0\n"},
        {"node-ornet-key", "0011", "FirmwareConfigurator: ERROR: \"node-ornet-key\" is not 32 hexadecimal digits\n"},
        {"node-ornet-key", "", "FirmwareConfigurator: ERROR: \"node-ornet-key\" is not 32 hexadecimal digits\n"},
        {"node-ornet-key", "5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5",
         "FirmwareConfigurator: ERROR: \"node-ornet-key\" is not 32 hexadecimal digits\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.field) + " \"" + c.value + "\"");
        out.clear();
        sender.set_config_sizes.clear();
        json reply = config_reply(true, "55");
        reply["config"][c.field] = c.value;
        json routes;
        routes["/cfg/nodes/SN-0001/config"] = {{"json", reply}};
        routes["/cfg/nodes/SN-0001/config/confirm/55000000000000000000000000000000"] = {{"status", 200}};
        start(routes);
        run(100, static_cast<State>(-1));
        EXPECT_NE(out.find(c.line), std::string::npos) << out;
        if (std::string(c.field) == "node-ornet-key" && c.value[0] != '\0') {
            EXPECT_EQ(out.find(c.value), std::string::npos) << "the key is never printed";
        }
        EXPECT_GE(paths("GET").size(), 2u) << "asked again";
        EXPECT_TRUE(paths("PUT").empty());
        EXPECT_TRUE(sender.set_config_sizes.empty());
        for (const auto& s : states) {
            EXPECT_TRUE(s.first == REQUEST_CONFIG || s.first == WAIT_CONFIG) << s.first;
        }
        struct stat st {};
        EXPECT_NE(stat(path.c_str(), &st), 0) << "no ornet.txt";
        configurator.reset();
        server.reset();
    }
}

// An ordinary ground server is served whatever the form of its address: a
// name, an IPv4 address (in a short spelling too) and an IPv6 address reach
// the node as the server wrote them. One node each: a configured node takes
// no other configuration.
struct GroundAddress {
    const char* address;
    const char* host;
};

class ConfiguratorAddressTest : public ConfiguratorTest, public testing::WithParamInterface<GroundAddress> {};

TEST_P(ConfiguratorAddressTest, AnOrdinaryGroundServerReachesTheNode) {
    json reply = config_reply(true, "77");
    reply["config"]["utm-inet-addr"] = GetParam().address;
    json routes;
    routes["/cfg/nodes/SN-0001/config"] = {{"json", reply}};
    routes["/cfg/nodes/SN-0001/config/confirm/77000000000000000000000000000000"] = {{"status", 200}};
    start(routes);
    run(200);
    EXPECT_EQ(state_numbers(), (std::vector<int>{0, 1, 3, 4, 2, 5})) << out;
    msgs::firmware_configurator::ornet_config saved{};
    ASSERT_TRUE(load_ornet_config(path.c_str(), saved)) << out;
    EXPECT_STREQ(reinterpret_cast<const char*>(saved.utm_inet_host), GetParam().host);
    EXPECT_EQ(saved.utm_inet_port, 7100);
}

INSTANTIATE_TEST_SUITE_P(Spellings, ConfiguratorAddressTest,
                         testing::Values(GroundAddress{"gs-1.ground.example:7100", "gs-1.ground.example"},
                                         GroundAddress{"10.0.0.9:7100", "10.0.0.9"},
                                         GroundAddress{"127.1:7100", "127.1"},
                                         GroundAddress{"[2001:db8::1]:7100", "[2001:db8::1]"},
                                         GroundAddress{"[::ffff:10.0.0.9]:7100", "[::ffff:10.0.0.9]"}));

// A refused reply is asked for again every 2 s: each reason is printed when
// it first comes, then at most once a minute with the count held back, so
// every refusal is told.
TEST_F(ConfiguratorTest, RefusalsAreToldOnceAMinute) {
    json bad_key = config_reply(true, "66");
    bad_key["config"]["node-ornet-key"] = "not-hex";
    json routes;
    routes["/cfg/nodes/SN-0001/config"] = {{"json", bad_key}};
    start(routes);
    const int64_t started = now;
    // 150 s on the fake clock; the requests take real time, so the turns go
    // on until 60 requests came (30 s of real time at most).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (now - started < 150 * kSecond ||
           (paths("GET").size() < 60 && std::chrono::steady_clock::now() < deadline)) {
        run(10, static_cast<State>(-1));
    }
    configurator.reset();
    const std::string line = "FirmwareConfigurator: ERROR: \"node-ornet-key\" is not 32 hexadecimal digits";
    size_t printed = 0;
    size_t told = 0;
    std::istringstream lines(out);
    for (std::string l; std::getline(lines, l);) {
        if (l.rfind(line, 0) != 0) {
            continue;
        }
        ++printed;
        ++told;
        const std::string rest = l.substr(line.size());
        if (printed == 1) {
            EXPECT_EQ(rest, "") << "the first refusal is printed at once";
            continue;
        }
        unsigned long held = 0;
        ASSERT_EQ(sscanf(rest.c_str(), " (%lu similar lines not printed)", &held), 1) << l;
        told += held;
    }
    const size_t requests = paths("GET").size();
    EXPECT_GE(printed, 2u) << out;
    EXPECT_LE(printed, static_cast<size_t>((now - started) / (60 * kSecond) + 1)) << out;
    // The last minute's refusals may still be held back.
    EXPECT_LE(told, requests);
    EXPECT_GT(told + 31, requests) << "at most a minute of refusals (one every 2 s) not yet told";
}

}  // namespace
}  // namespace orvanta::firmware_configurator
