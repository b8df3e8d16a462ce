// Configuration replies of the configuration server, read into ServerConfig.

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <curl/curl.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/capture_stdout.h"
#include "orvanta/firmware_configurator/configurator/configurator.h"

namespace orvanta::firmware_configurator {
namespace {

using orvanta::test::capture_stdout;
using json = nlohmann::json;

// Each call parses the text anew, so a test may change its copy without touching the next one. The
// hash stands beside "config", not inside it, and the node address 3735928559 is 0xDEADBEEF, too
// large for a signed 32-bit integer; the Fields test checks that it arrives whole.
json good_reply() {
    return json::parse(R"({
        "config": {"utm-inet-addr": "ground.example:7001",
                   "node-ornet-key": "00112233445566778899AABBCCDDEEFF",
                   "finalized": true, "utm-ornet-addr": 4096, "node-ornet-addr": 3735928559},
        "hash": "0abc0000000000000000000000000001"})");
}

// One row of the Cases table: a single change to the accepted reply and what parse_config must
// then return and print.
struct Case {
    const char* name;
    // Takes the reply by reference, so a row can edit one field, erase one, or replace the whole
    // value, as the "not an object" row does with an array.
    std::function<void(json&)> change;  // applied to good_reply()
    bool accepted;
    // Held without the final newline, which the loop adds. Accepted rows leave it empty, so an
    // accepted reply that prints something fails too.
    std::string line;  // the printed line, "" for none
};

TEST(ParseConfig, Cases) {
    // Common start of the lines whose tail names what went wrong, such as a JSON type mismatch, a
    // missing field or a port out of range. The key, host and ground server refusals have lines of
    // their own and don't carry it.
    const std::string reason = "FirmwareConfigurator: ERROR: failed to parse basic config. Reason ";
    const std::string key_line = "FirmwareConfigurator: ERROR: \"node-ornet-key\" is not 32 hexadecimal digits";
    const std::string host_line =
        "FirmwareConfigurator: ERROR: \"utm-inet-addr\" is not a host name or IP address with a port";
    // Rows come in pairs around a limit where there is one. The 31-character limit counts host,
    // colon and port together: 26 letters plus ":7001" make 31 and pass, 27 make 32 and fail.
    // 4294967295 is still an IPv4 address, the broadcast one, while 4294967296 no longer fits 32
    // bits and is taken as a host name. "80x" and "+80" need a refusal of their own because stoul
    // alone would read both as 80.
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
        // The same in the spellings the resolver and libcurl read as well.
        {"unset address as one number", [](json& j) { j["config"]["utm-inet-addr"] = "0:7100"; }, false,
         "FirmwareConfigurator: ERROR: \"utm-inet-addr\" is no ground server's address: the unset address"},
        {"broadcast address as one number", [](json& j) { j["config"]["utm-inet-addr"] = "4294967295:7100"; }, false,
         "FirmwareConfigurator: ERROR: \"utm-inet-addr\" is no ground server's address: the broadcast address"},
        {"unset IPv6 address", [](json& j) { j["config"]["utm-inet-addr"] = "[::]:7100"; }, false,
         "FirmwareConfigurator: ERROR: \"utm-inet-addr\" is no ground server's address: the unset address"},
        {"IPv6 multicast group", [](json& j) { j["config"]["utm-inet-addr"] = "[ff02::1]:7100"; }, false,
         "FirmwareConfigurator: ERROR: \"utm-inet-addr\" is no ground server's address: a multicast group"},
        {"port 0", [](json& j) { j["config"]["utm-inet-addr"] = "ground.example:0"; }, false,
         "FirmwareConfigurator: ERROR: \"utm-inet-addr\" is no ground server's address: port 0"},
        {"port 00", [](json& j) { j["config"]["utm-inet-addr"] = "10.0.0.9:00"; }, false,
         "FirmwareConfigurator: ERROR: \"utm-inet-addr\" is no ground server's address: port 0"},
        {"loopback address as two parts", [](json& j) { j["config"]["utm-inet-addr"] = "127.1:7100"; }, true, ""},
        {"IPv6 loopback address", [](json& j) { j["config"]["utm-inet-addr"] = "[::1]:7100"; }, true, ""},
        {"a name of digits that is no address", [](json& j) { j["config"]["utm-inet-addr"] = "4294967296:7100"; },
         true, ""},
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
             // The hash is copied before the erase below. In the other order j["hash"] would
             // create a null member at the top level, and the row would no longer test a missing
             // field.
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
        // A fresh reply for every row keeps one row's change from reaching the next.
        json reply = good_reply();
        c.change(reply);
        std::optional<ServerConfig> config;
        // capture_stdout hands back the printed text, so the parse result leaves the lambda
        // through the captured config.
        const std::string out = capture_stdout([&] { config = parse_config(reply); });
        EXPECT_EQ(config.has_value(), c.accepted);
        // Compares the whole output, so a second line or a missing newline fails as well as a
        // wrong text.
        EXPECT_EQ(out, c.line.empty() ? "" : c.line + "\n");
    }
}

// The host libcurl takes from http://TEXT:7100/, as the package server's
// URL is built; "" when it takes none.
std::string libcurl_host(const std::string& text) {
    CURLU* url = curl_url();
    // Stays null when either libcurl call below fails, which curl_free accepts, so one exit path
    // serves success and failure.
    char* host = nullptr;
    std::string out;
    if (curl_url_set(url, CURLUPART_URL, ("http://" + text + ":7100/").c_str(), 0) == CURLUE_OK &&
        curl_url_get(url, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
        // Copied into a string of our own before the buffer is released below.
        out = host;
    }
    // The host text was allocated by libcurl and is released through curl_free; the URL handle
    // doesn't own it and needs its own cleanup.
    curl_free(host);
    curl_url_cleanup(url);
    return out;
}

// Every spelling of an IPv4 address that the resolver reads: dotted, one
// number in decimal, hexadecimal and octal, two and three parts, dotted in
// hexadecimal and in octal.
std::vector<std::string> spellings(uint32_t a) {
    // Splits the address from its highest byte down: 0xC63364FF gives 198, 51, 100 and 255. The
    // value is in host order, as the shifts require.
    const unsigned b0 = a >> 24, b1 = (a >> 16) & 0xFF, b2 = (a >> 8) & 0xFF, b3 = a & 0xFF;
    // The longest spellings, such as 0xC6.0x33.0x64.0xFF, take 19 characters, so each fits its
    // row. With ":7100" added that makes 24, below the 31-character limit, so no spelling is
    // refused for its length.
    char text[8][40];
    snprintf(text[0], sizeof(text[0]), "%u.%u.%u.%u", b0, b1, b2, b3);
    snprintf(text[1], sizeof(text[1]), "%" PRIu32, a);
    snprintf(text[2], sizeof(text[2]), "0x%" PRIx32, a);
    // The leading zero marks the number as octal: 0x7F000001 becomes 017700000001.
    snprintf(text[3], sizeof(text[3]), "0%" PRIo32, a);
    snprintf(text[4], sizeof(text[4]), "%u.%u", b0, a & 0xFFFFFF);
    // With three parts, the last one covers 16 bits: 0xC63364FF becomes 198.51.25855, as 100 * 256
    // + 255 is 25855.
    snprintf(text[5], sizeof(text[5]), "%u.%u.%u", b0, b1, a & 0xFFFF);
    snprintf(text[6], sizeof(text[6]), "0x%X.0x%X.0x%X.0x%X", b0, b1, b2, b3);
    snprintf(text[7], sizeof(text[7]), "0%o.0%o.0%o.0%o", b0, b1, b2, b3);
    // Each row becomes a string up to its terminating zero, so the result owns its text after the
    // local array is gone.
    return std::vector<std::string>(std::begin(text), std::end(text));
}

// An address is refused in every spelling libcurl reads it from, never only
// as a dotted quad, and an ordinary one is taken in each of them. libcurl,
// which makes the package server's requests, is the reader the spellings
// are checked against.
TEST(ParseConfig, EverySpellingOfAnAddressIsReadAsLibcurlReadsIt) {
    struct Address {
        uint32_t address;
        const char* refusal;  // null: a peer's
    };
    const Address addresses[] = {
        {0x00000000, "the unset address"},
        {0x00010203, "an address of 0.0.0.0/8, which names no host"},
        {0xFFFFFFFF, "the broadcast address"},
        {0x7FFFFFFF, "the loopback network's broadcast address"},
        {0xE0000001, "a multicast group"},
        {0xEFFFFFFA, "a multicast group"},
        {0x7F000001, nullptr},
        {0x0A000009, nullptr},
        {0xC0000210, nullptr},
        {0xC63364FF, nullptr},
    };
    for (const Address& a : addresses) {
        char dotted[16];
        // in_addr holds network byte order, while the table and spellings() work in host order.
        const in_addr in{htonl(a.address)};
        ASSERT_NE(inet_ntop(AF_INET, &in, dotted, sizeof(dotted)), nullptr);
        for (const std::string& text : spellings(a.address)) {
            SCOPED_TRACE(text);
            // Settles first that libcurl takes the text for this very address; only then does the
            // parser's verdict on the same text mean anything. A failed assertion here ends the
            // whole test, including the IPv6 part.
            ASSERT_EQ(libcurl_host(text), dotted) << "libcurl reads it as this address";
            json reply = good_reply();
            reply["config"]["utm-inet-addr"] = text + ":7100";
            std::optional<ServerConfig> config;
            const std::string out = capture_stdout([&] { config = parse_config(reply); });
            // A null refusal means the reply must be accepted, and then silently, as the next
            // check requires.
            EXPECT_EQ(config.has_value(), a.refusal == nullptr);
            EXPECT_EQ(out, a.refusal == nullptr ? ""
                                                 : std::string("FirmwareConfigurator: ERROR: \"utm-inet-addr\" is no "
                                                               "ground server's address: ") +
                                                       a.refusal + "\n");
        }
    }
    // IPv6 spellings: libcurl may shorten the text, never change the
    // address.
    const struct {
        // Written with brackets, as both the URL and "utm-inet-addr" need them to tell the address
        // from the port.
        const char* host;
        const char* refusal;
    } addresses6[] = {
        {"[::]", "the unset address"},
        {"[0:0:0:0:0:0:0:0]", "the unset address"},
        {"[::0.0.0.0]", "the unset address"},
        {"[ff02::1]", "a multicast group"},
        {"[FF0E:0:0:0:0:0:0:1]", "a multicast group"},
        {"[::ffff:0.0.0.0]", "the unset address"},
        {"[::ffff:ffff:ffff]", "the broadcast address"},
        {"[::ffff:224.0.0.1]", "a multicast group"},
        {"[::1]", nullptr},
        {"[2001:db8::1]", nullptr},
        {"[::ffff:10.0.0.9]", nullptr},
        {"[fe80::1]", nullptr},
    };
    for (const auto& a : addresses6) {
        SCOPED_TRACE(a.host);
        const std::string written(a.host);
        const std::string taken = libcurl_host(written);
        // Guards the substr calls below: when libcurl takes no host the text is empty, and
        // substr(1) on an empty string throws.
        ASSERT_GE(taken.size(), 2u);
        in6_addr want{};
        in6_addr got{};
        // inet_pton reads an address without brackets, so the first and last characters are cut
        // off.
        ASSERT_EQ(inet_pton(AF_INET6, written.substr(1, written.size() - 2).c_str(), &want), 1);
        ASSERT_EQ(inet_pton(AF_INET6, taken.substr(1, taken.size() - 2).c_str(), &got), 1) << taken;
        // The 16 address bytes are compared rather than the text, because [0:0:0:0:0:0:0:0] and
        // [::] are the same address.
        ASSERT_EQ(memcmp(&want, &got, sizeof(want)), 0) << "libcurl reads it as this address: " << taken;
        json reply = good_reply();
        reply["config"]["utm-inet-addr"] = std::string(a.host) + ":7100";
        std::optional<ServerConfig> config;
        const std::string out = capture_stdout([&] { config = parse_config(reply); });
        EXPECT_EQ(config.has_value(), a.refusal == nullptr);
        EXPECT_EQ(out, a.refusal == nullptr ? ""
                                             : std::string("FirmwareConfigurator: ERROR: \"utm-inet-addr\" is no "
                                                           "ground server's address: ") +
                                                   a.refusal + "\n");
    }
}

TEST(ParseConfig, Fields) {
    std::optional<ServerConfig> config = parse_config(good_reply());
    // Ends the test here on a refusal, as the checks below dereference the optional.
    ASSERT_TRUE(config);
    EXPECT_TRUE(config->finalized);
    EXPECT_EQ(config->config.utm_ornet_addr, 4096u);
    EXPECT_EQ(config->config.node_ornet_addr, 0xDEADBEEFu);
    EXPECT_EQ(config->config.utm_inet_port, 7001);
    // The host is stored without its port, which went to utm_inet_port as a number, and ends in a
    // zero byte.
    EXPECT_STREQ(reinterpret_cast<const char*>(config->config.utm_inet_host), "ground.example");
    const uint8_t key[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                             0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
    EXPECT_EQ(memcmp(config->config.node_ornet_key, key, 16), 0);
    // Two digits make one byte, high half first: the hash begins "0abc", so bytes 0 and 1 are 0x0A
    // and 0xBC.
    EXPECT_EQ(config->hash[0], 0x0A);
    EXPECT_EQ(config->hash[1], 0xBC);
    EXPECT_EQ(config->hash[15], 0x01);

    // A hash of 31 digits: the last one is the low half of byte 15.
    json reply = good_reply();
    // Unlike the key, the hash may be shorter than 32 digits. Pairs are taken from the left: "ee"
    // fills byte 14 and the lone "f" becomes 0x0F, not 0xF0.
    reply["hash"] = "00112233445566778899aabbccddeef";
    reply["config"]["utm-inet-addr"] = "[fd00::1]:7001";
    config = parse_config(reply);
    ASSERT_TRUE(config);
    EXPECT_EQ(config->hash[14], 0xEE);
    EXPECT_EQ(config->hash[15], 0x0F);
    // The brackets of an IPv6 host are kept in the stored text.
    EXPECT_STREQ(reinterpret_cast<const char*>(config->config.utm_inet_host), "[fd00::1]");
}

// Runs whole HTTP replies through API::parse_server_config, so the response code and the JSON
// syntax are judged before any field is.
TEST(ParseConfig, ServerReplies) {
    struct ReplyCase {
        long code;
        std::string body;
        bool accepted;
        std::string line;
    };
    // The same key as in good_reply(), so the search at the end of the loop covers both the
    // accepted reply and the cut-off one.
    const std::string key_text = "00112233445566778899AABBCCDDEEFF";
    // The cut-off body is 64 bytes long, 31 up to the key's opening quote, 32 digits and the
    // closing quote, so the parser fails at byte 65, where the input has ended. A 204 is refused
    // without a line: no configuration is not reported as an error.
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
        // The cut-off reply carries the key in its body, so this fails if an error line ever
        // quotes the input it could not parse.
        EXPECT_EQ(out.find(key_text), std::string::npos) << "the key is never printed";
    }
}

// The serial must stay a single segment of the URL's path: "/", "?" and "#" are percent-encoded,
// so none can start a new segment, a query or a fragment. A serial of ".." has its dots encoded
// too, as it would otherwise mean the parent directory, while the dot in "SN.1" stays as it is.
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
