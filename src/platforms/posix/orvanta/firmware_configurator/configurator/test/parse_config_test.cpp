// Configuration replies of the configuration server, read into ServerConfig.

#include <cstring>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/capture_stdout.h"
#include "orvanta/firmware_configurator/configurator/configurator.h"

namespace orvanta::firmware_configurator {
namespace {

using orvanta::test::capture_stdout;
using json = nlohmann::json;

json good_reply() {
    return json::parse(R"({
        "config": {"utm-inet-addr": "ground.example:7001",
                   "node-ornet-key": "00112233445566778899AABBCCDDEEFF",
                   "finalized": true, "utm-ornet-addr": 4096, "node-ornet-addr": 3735928559},
        "hash": "0abc0000000000000000000000000001"})");
}

struct Case {
    const char* name;
    std::function<void(json&)> change;  // applied to good_reply()
    bool accepted;
    std::string line;  // the printed line, "" for none
};

TEST(ParseConfig, Cases) {
    const std::string reason = "FirmwareConfigurator: ERROR: failed to parse basic config. Reason ";
    const std::string key_line = "FirmwareConfigurator: ERROR: \"node-ornet-key\" is not 32 hexadecimal digits";
    const std::string host_line =
        "FirmwareConfigurator: ERROR: \"utm-inet-addr\" is not a host name or IP address with a port";
    const Case cases[] = {
        {"good", [](json&) {}, true, ""},
        {"lower-case key", [](json& j) { j["config"]["node-ornet-key"] = "00112233445566778899aabbccddeeff"; }, true,
         ""},
        // A key filled up with zeros is one anyone can guess.
        {"31-digit key", [](json& j) { j["config"]["node-ornet-key"] = "00112233445566778899aabbccddeef"; }, false,
         key_line},
        {"4-digit key", [](json& j) { j["config"]["node-ornet-key"] = "0011"; }, false, key_line},
        {"empty key", [](json& j) { j["config"]["node-ornet-key"] = ""; }, false, key_line},
        {"key with a blank", [](json& j) { j["config"]["node-ornet-key"] = " 0112233445566778899aabbccddeeff"; }, false,
         key_line},
        {"key as a number", [](json& j) { j["config"]["node-ornet-key"] = 17; }, false,
         reason + "type must be string, but is number"},
        {"key with a g", [](json& j) { j["config"]["node-ornet-key"] = "00112233445566778899aabbccddeeg0"; }, false,
         key_line},
        {"key of 33 digits", [](json& j) { j["config"]["node-ornet-key"] = std::string(33, '1'); }, false, key_line},
        {"hash with a g", [](json& j) { j["hash"] = "0g"; }, false,
         "FirmwareConfigurator: ERROR: \"hash\" is not up to 32 hexadecimal digits"},
        {"address without port", [](json& j) { j["config"]["utm-inet-addr"] = "ground.example"; }, false,
         "FirmwareConfigurator: ERROR: utm inet address does not contain port"},
        {"address of 32 characters", [](json& j) { j["config"]["utm-inet-addr"] = std::string(27, 'h') + ":7001"; },
         false, "FirmwareConfigurator: ERROR: \"utm-inet-addr\" is longer than 31 characters"},
        {"address of 31 characters", [](json& j) { j["config"]["utm-inet-addr"] = std::string(26, 'h') + ":7001"; },
         true, ""},
        {"bracketed IPv6 address", [](json& j) { j["config"]["utm-inet-addr"] = "[fd00::1]:7001"; }, true, ""},
        {"IPv4 address", [](json& j) { j["config"]["utm-inet-addr"] = "10.0.0.9:7001"; }, true, ""},
        {"loopback address", [](json& j) { j["config"]["utm-inet-addr"] = "127.0.0.1:7001"; }, true, ""},
        // Addresses no ground server can have.
        {"unset address", [](json& j) { j["config"]["utm-inet-addr"] = "0.0.0.0:7001"; }, false,
         "FirmwareConfigurator: ERROR: \"utm-inet-addr\" is no ground server's address: the unset address"},
        {"broadcast address", [](json& j) { j["config"]["utm-inet-addr"] = "255.255.255.255:7001"; }, false,
         "FirmwareConfigurator: ERROR: \"utm-inet-addr\" is no ground server's address: the broadcast address"},
        {"multicast group", [](json& j) { j["config"]["utm-inet-addr"] = "239.1.2.3:7001"; }, false,
         "FirmwareConfigurator: ERROR: \"utm-inet-addr\" is no ground server's address: a multicast group"},
        {"host name with dashes", [](json& j) { j["config"]["utm-inet-addr"] = "gs-1.ground-x.example:7001"; }, true,
         ""},
        // Hosts that would reshape a URL or name no host at all.
        {"host with a path and query", [](json& j) { j["config"]["utm-inet-addr"] = "127.0.0.9/evil?x=:80"; }, false,
         host_line},
        {"host with user information", [](json& j) { j["config"]["utm-inet-addr"] = "user@ground:80"; }, false,
         host_line},
        {"host with a blank", [](json& j) { j["config"]["utm-inet-addr"] = "ground example:80"; }, false, host_line},
        {"empty host", [](json& j) { j["config"]["utm-inet-addr"] = ":7001"; }, false, host_line},
        {"empty label", [](json& j) { j["config"]["utm-inet-addr"] = "ground..example:7001"; }, false, host_line},
        {"label ending in a dash", [](json& j) { j["config"]["utm-inet-addr"] = "ground-.example:7001"; }, false,
         host_line},
        {"IPv6 address without brackets", [](json& j) { j["config"]["utm-inet-addr"] = "fd00::1:7001"; }, false,
         host_line},
        {"brackets around no address", [](json& j) { j["config"]["utm-inet-addr"] = "[ground]:7001"; }, false,
         host_line},
        {"port with text after it", [](json& j) { j["config"]["utm-inet-addr"] = "ground:80x"; }, false, host_line},
        {"port with a sign", [](json& j) { j["config"]["utm-inet-addr"] = "ground:+80"; }, false, host_line},
        {"port without digits", [](json& j) { j["config"]["utm-inet-addr"] = "ground:port"; }, false,
         reason + "stoul"},
        {"port above 65535", [](json& j) { j["config"]["utm-inet-addr"] = "ground:70000"; }, false,
         reason + "utm inet port above 65535"},
        {"hash inside config", [](json& j) {
             j["config"]["hash"] = j["hash"];
             j.erase("hash");
         },
         false, reason + "missing \"hash\" field"},
        {"no config", [](json& j) { j.erase("config"); }, false,
         "FirmwareConfigurator: ERROR: configuration reply without \"config\""},
        {"not an object", [](json& j) { j = json::array({1, 2}); }, false,
         "FirmwareConfigurator: ERROR: configuration reply without \"config\""},
        {"finalized as text", [](json& j) { j["config"]["finalized"] = "yes"; }, false,
         reason + "type must be boolean, but is string"},
        {"missing node address", [](json& j) { j["config"].erase("node-ornet-addr"); }, false,
         reason + "missing \"node-ornet-addr\" field"},
        {"config not an object", [](json& j) { j["config"] = "yes"; }, false,
         reason + "missing \"utm-inet-addr\" field"},
        {"negative address", [](json& j) { j["config"]["utm-ornet-addr"] = -1; }, false,
         reason + "utm-ornet-addr is not a 32-bit address"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        json reply = good_reply();
        c.change(reply);
        std::optional<ServerConfig> config;
        const std::string out = capture_stdout([&] { config = parse_config(reply); });
        EXPECT_EQ(config.has_value(), c.accepted);
        EXPECT_EQ(out, c.line.empty() ? "" : c.line + "\n");
    }
}

TEST(ParseConfig, Fields) {
    std::optional<ServerConfig> config = parse_config(good_reply());
    ASSERT_TRUE(config);
    EXPECT_TRUE(config->finalized);
    EXPECT_EQ(config->config.utm_ornet_addr, 4096u);
    EXPECT_EQ(config->config.node_ornet_addr, 0xDEADBEEFu);
    EXPECT_EQ(config->config.utm_inet_port, 7001);
    EXPECT_STREQ(reinterpret_cast<const char*>(config->config.utm_inet_host), "ground.example");
    const uint8_t key[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                             0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
    EXPECT_EQ(memcmp(config->config.node_ornet_key, key, 16), 0);
    EXPECT_EQ(config->hash[0], 0x0A);
    EXPECT_EQ(config->hash[1], 0xBC);
    EXPECT_EQ(config->hash[15], 0x01);

    // A hash of 31 digits: the last one is the low half of byte 15.
    json reply = good_reply();
    reply["hash"] = "00112233445566778899aabbccddeef";
    reply["config"]["utm-inet-addr"] = "[fd00::1]:7001";
    config = parse_config(reply);
    ASSERT_TRUE(config);
    EXPECT_EQ(config->hash[14], 0xEE);
    EXPECT_EQ(config->hash[15], 0x0F);
    EXPECT_STREQ(reinterpret_cast<const char*>(config->config.utm_inet_host), "[fd00::1]");
}

TEST(ParseConfig, ServerReplies) {
    struct ReplyCase {
        long code;
        std::string body;
        bool accepted;
        std::string line;
    };
    const std::string key_text = "00112233445566778899AABBCCDDEEFF";
    const ReplyCase cases[] = {
        {200, good_reply().dump(), true, ""},
        {204, "", false, ""},
        {500, "oops", false, "FirmwareConfigurator: ERROR: response code 500 for server config\n"},
        {200, "{\"config\": {\"node-ornet-key\": \"" + key_text + "\"", false,
         "FirmwareConfigurator: ERROR: failed to parse configuration JSON (64 bytes) reason syntax error at byte 65\n"},
        // A number too large for the parser is refused like a syntax error.
        {200, "{\"hash\": 1e999}", false,
         "FirmwareConfigurator: ERROR: failed to parse configuration JSON (15 bytes) reason JSON error 406\n"},
    };
    for (const ReplyCase& c : cases) {
        SCOPED_TRACE(c.code);
        std::optional<ServerConfig> config;
        const std::string out =
            capture_stdout([&] { config = API::parse_server_config(http::RequestResponse{c.body, c.code}); });
        EXPECT_EQ(config.has_value(), c.accepted);
        EXPECT_EQ(out, c.line);
        EXPECT_EQ(out.find(key_text), std::string::npos) << "the key is never printed";
    }
}

TEST(ParseConfig, SerialIsOnePathSegment) {
    struct SerialCase {
        const char* serial;
        const char* url;
    };
    const SerialCase cases[] = {
        {"SN-0001", "https://cfg.example/api/nodes/SN-0001"},
        {"a/../b?x#y", "https://cfg.example/api/nodes/a%2F..%2Fb%3Fx%23y"},
        {"..", "https://cfg.example/api/nodes/%2E%2E"},
        {"SN.1", "https://cfg.example/api/nodes/SN.1"},
    };
    for (const SerialCase& c : cases) {
        API api("https://cfg.example/api", c.serial, "k");
        EXPECT_EQ(api.node_url(), c.url);
    }
}

}  // namespace
}  // namespace orvanta::firmware_configurator
