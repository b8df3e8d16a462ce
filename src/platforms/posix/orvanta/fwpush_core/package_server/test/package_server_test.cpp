// The package-server client against the fake HTTP server; the API key is
// opened with OpenSSL as the package server would.

#include <atomic>
#include <cstring>
#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "orvanta/fwpush_core/http/test/http_test_support.h"
#include "orvanta/fwpush_core/package_server/package_server.h"
#include "orvanta/ornet/test/ground_peer/openssl_peer.h"
#include "support/capture_stdout.h"
#include "support/temp_dir.h"

namespace orvanta::fwpush_core {
namespace {

using http::test::FakeServer;
using json = nlohmann::json;
using orvanta::test::capture_stdout;

// Shared by both sides of the key test: node_identity() gives it to the client, and
// UpdateStatusAndItsKey opens the sealed packet with it.
const uint8_t kKey[16] = {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE,
                          0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};

// The two addresses differ, so the key test can tell source from destination when it reads them
// back from the opened packet. The braces zero the fields not set here.
msgs::firmware_configurator::ornet_config node_identity() {
    msgs::firmware_configurator::ornet_config c{};
    c.node_ornet_addr = 0x2001;
    c.utm_ornet_addr = 4096;
    memcpy(c.node_ornet_key, kKey, sizeof(kKey));
    return c;
}

// A reply the parser accepts, parsed anew on each call so that a test may change its copy freely.
// It has one source without credentials and one with both, and the unknown "extra" field shows
// that such fields are ignored.
json list_reply() {
    return json::parse(R"({"apts": [{"url": "deb http://repo.example/orv stable main"},
                                     {"url": "deb https://repo.example/x stable main", "login": "u", "pass": "p"}],
                           "packages_info": {"packages": [{"name": "orv-fw", "version": "1.1.0"}],
                                             "hash": "h-0001"},
                           "extra": 1})");
}

// Gives each test a scratch directory for the server's routes file, and a client aimed at the fake
// server.
class PackageServerTest : public orvanta::test::TempDir {
protected:
    // libcurl follows proxy settings from the environment, which could divert requests meant for
    // 127.0.0.1.
    void SetUp() override {
        orvanta::test::TempDir::SetUp();
        http::test::clear_proxies();
    }

    // Held by pointer because an API cannot be copied or moved: its authentication member forbids
    // both. A test that needs control of the refusal log's timing passes its own clock.
    std::unique_ptr<API> client(const FakeServer& server, std::function<int64_t()> clock = time_us) {
        return std::make_unique<API>(
            node_identity(),
            HostPort{"http://127.0.0.1", std::to_string(server.port()), static_cast<uint16_t>(server.port())},
            std::move(clock));
    }
};

// `change` edits a fresh good reply, and `line` is the expected reason without the prefix that all
// refusals of this kind share.
struct ReplyCase {
    const char* name;
    std::function<void(json&)> change;
    const char* line;  // null: accepted
};

// Every refused reply is said with its reason: the field by its name and
// place (never its value: a repository's password is one), the body's
// syntax error by its place, a status by its number.
TEST_F(PackageServerTest, PackageListReplies) {
    // The common start of each refusal line: the log name, then the fixed text of the FIELDS kind.
    const std::string refused = "fwpush_core: ERROR: packages info refused: ";
    const ReplyCase cases[] = {
        {"as sent", [](json&) {}, nullptr},
        {"login without pass", [](json& j) { j["apts"][0]["login"] = "user"; },
         "\"apts\"[0] has a \"login\" without a \"pass\""},
        {"pass without login",
         [](json& j) {
             // A recognisable value, so the search of the output further down would find it if a
             // reason ever quoted the field.
             j["apts"][1]["pass"] = "secret-word";
             // Empty rather than erased: this covers the rule that an empty login counts as not
             // given.
             j["apts"][1]["login"] = "";
         },
         "\"apts\"[1] has a \"pass\" without a \"login\""},
        {"a numeric version", [](json& j) { j["packages_info"]["packages"][0]["version"] = 1.1; },
         "\"version\" of \"packages\"[0] is not a string"},
        {"no version", [](json& j) { j["packages_info"]["packages"][0].erase("version"); },
         "missing \"version\" field in \"packages\"[0]"},
        {"a package that is no object", [](json& j) { j["packages_info"]["packages"][0] = "orv-fw"; },
         "\"packages\"[0] is not an object"},
        {"a url that is no text", [](json& j) { j["apts"][0]["url"] = 7; }, "\"url\" of \"apts\"[0] is not a string"},
        {"a login that is no text", [](json& j) { j["apts"][1]["login"] = 7; },
         "\"login\" of \"apts\"[1] is not a string"},
        {"empty arrays",
         [](json& j) {
             // The parser asks for arrays, not for entries in them, so a list with no sources and
             // no packages is a valid answer.
             j["apts"] = json::array();
             j["packages_info"]["packages"] = json::array();
         },
         nullptr},
        {"no hash", [](json& j) { j["packages_info"].erase("hash"); }, "missing \"hash\" field in \"packages_info\""},
        {"a numeric hash", [](json& j) { j["packages_info"]["hash"] = 1; },
         "\"hash\" of \"packages_info\" is not a string"},
        {"no apts", [](json& j) { j.erase("apts"); }, "missing \"apts\" field"},
        {"apts as an object", [](json& j) { j["apts"] = json::object(); }, "\"apts\" is not an array"},
        {"no packages_info", [](json& j) { j.erase("packages_info"); }, "missing \"packages_info\" field"},
        {"no packages", [](json& j) { j["packages_info"].erase("packages"); },
         "missing \"packages\" field in \"packages_info\""},
        {"not an object", [](json& j) { j = json::array(); }, "the reply is not a JSON object"},
    };
    // The replies are queued in the order of the cases, and the loop below asks in that same
    // order, so request n must meet case n.
    json routes;
    for (const ReplyCase& c : cases) {
        json reply = list_reply();
        c.change(reply);
        routes["/api/v1/firmware/update"]["sequence"].push_back({{"json", reply}});
    }
    // Three more replies that fail before the field checks: a bad status, a body cut off in
    // mid-object, and a number too large for the parser.
    routes["/api/v1/firmware/update"]["sequence"].push_back({{"status", 503}, {"text", "busy"}});
    routes["/api/v1/firmware/update"]["sequence"].push_back({{"text", "{\"apts\": [{\"pass\": \"secret-word\""}});
    routes["/api/v1/firmware/update"]["sequence"].push_back({{"text", "{\"apts\": 1e999}"}});
    FakeServer server(ORVANTA_FAKE_HTTP_SERVER, {"--routes", http::test::write_routes(at("routes.json"), routes)});
    ASSERT_NE(server.port(), 0);
    // A minute between the replies: every refusal is printed.
    std::atomic<int64_t> now{1000000};
    // Atomic because the request's own thread reads the clock through the refusal log while the
    // test owns the value.
    auto api = client(server, [&] { return now.load(); });
    const auto ask = [&](std::optional<PackagesInfo>& list) {
        // 61 seconds in microseconds, just over the log's one minute. The refused cases share one
        // kind, so without this step the later ones would be held back and print nothing.
        now += 61000000;
        return capture_stdout([&] { list = api->get_packages_info().get(); });
    };

    for (const ReplyCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<PackagesInfo> list;
        const std::string out = ask(list);
        EXPECT_EQ(list.has_value(), c.line == nullptr);
        // The whole output is compared, so an accepted reply must print nothing and a refused one
        // exactly one line.
        EXPECT_EQ(out, c.line == nullptr ? "" : refused + c.line + "\n");
        EXPECT_EQ(out.find("secret-word"), std::string::npos);
    }
    std::optional<PackagesInfo> list;
    EXPECT_EQ(ask(list), "ERROR: status code 503 for /firmware/update request\n");
    EXPECT_FALSE(list);
    // The body is 32 bytes long and ends too early, so the parser reports the place one past its
    // end, byte 33. The text before it holds a password, which the expected line does not show.
    EXPECT_EQ(ask(list),
              "fwpush_core: ERROR: failed to parse packages info JSON (32 bytes) reason syntax error at byte 33\n");
    EXPECT_FALSE(list);
    // 406 is the JSON library's id for a number out of range, here 1e999. The line gives the id
    // and not the number.
    EXPECT_EQ(ask(list), "fwpush_core: ERROR: failed to parse packages info JSON (15 bytes) reason JSON error 406\n");
    EXPECT_FALSE(list);

    const json seen = server.requests();
    // One request for each case and for each of the three extra replies: a refused reply is not
    // asked for again.
    ASSERT_EQ(seen.size(), std::size(cases) + 3);
    EXPECT_EQ(seen[0]["method"], "GET");
    EXPECT_EQ(seen[0]["path"], "/api/v1/firmware/update");
}

// A server that keeps sending a bad reply, asked again and again: each kind
// of refusal is said when it first comes, then at most once a minute with
// the count of those held back, so that every refusal is told.
TEST_F(PackageServerTest, ARefusalIsSaidOnceAMinute) {
    json bad = list_reply();
    bad["packages_info"].erase("hash");
    json routes;
    // A single reply and no sequence, since each request here is to get the same bad list.
    routes["/api/v1/firmware/update"] = {{"json", bad}};
    FakeServer server(ORVANTA_FAKE_HTTP_SERVER, {"--routes", http::test::write_routes(at("routes.json"), routes)});
    ASSERT_NE(server.port(), 0);
    std::atomic<int64_t> now{1000000};
    auto api = client(server, [&] { return now.load(); });
    std::string out;
    // Every half minute for two minutes.
    for (int i = 0; i < 5; ++i) {
        // The requests fall at 1, 31, 61, 91 and 121 seconds. Those at 1, 61 and 121 are printed;
        // those at 31 and 91 are held back and counted on the next printed line. A gap of exactly
        // 60 seconds is therefore enough to print again.
        out += capture_stdout([&] { EXPECT_FALSE(api->get_packages_info().get()); });
        now += 30000000;
    }
    const std::string line = "fwpush_core: ERROR: packages info refused: missing \"hash\" field in \"packages_info\"";
    EXPECT_EQ(out, line + "\n" + line + " (1 similar lines not printed)\n" + line + " (1 similar lines not printed)\n");
}

// Calls the parser directly, without server or client, and without asking for a reason.
TEST_F(PackageServerTest, ListFields) {
    const std::optional<PackagesInfo> list = parse_packages_info(list_reply());
    ASSERT_TRUE(list);
    EXPECT_EQ(list->hash, "h-0001");
    ASSERT_EQ(list->apts.size(), 2u);
    EXPECT_EQ(list->apts[0].url, "deb http://repo.example/orv stable main");
    // The first source has no login field, which reads the same as an empty one.
    EXPECT_EQ(list->apts[0].login, "");
    EXPECT_EQ(list->apts[1].login, "u");
    EXPECT_EQ(list->apts[1].pass, "p");
    ASSERT_EQ(list->packages.size(), 1u);
    EXPECT_EQ(list->packages[0].name, "orv-fw");
    EXPECT_EQ(list->packages[0].version, "1.1.0");
}

TEST_F(PackageServerTest, UpdateStatusAndItsKey) {
    json routes;
    // One status per request, in order: the first call gets 200, the second 204.
    routes["/api/v1/firmware/update/status"]["sequence"] = {{{"status", 200}}, {{"status", 204}}};
    FakeServer server(ORVANTA_FAKE_HTTP_SERVER, {"--routes", http::test::write_routes(at("routes.json"), routes)});
    ASSERT_NE(server.port(), 0);
    auto api = client(server);
    std::optional<bool> first;
    std::optional<bool> second;
    const std::string out = capture_stdout([&] {
        first = api->set_update_status(true, false).get();
        second = api->set_update_status(false, true).get();
    });
    // Compares the optional with a value, so a request that failed and gave no value would fail
    // the check too.
    EXPECT_EQ(first, true);
    EXPECT_EQ(second, false) << "204 is not the 200 the server owes";

    const json seen = server.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0]["method"], "PUT");
    EXPECT_EQ(seen[0]["path"], "/api/v1/firmware/update/status");
    // The keys come in alphabetical order, whatever the order in which the client lists them, so
    // the body can be compared as text.
    EXPECT_EQ(seen[0]["body"], "{\"error\":false,\"ready\":true}");
    EXPECT_EQ(seen[1]["body"], "{\"error\":true,\"ready\":false}");

    // The key: 52 Base64 characters of a sealed 4-byte packet from the node
    // to the ground, the same on every request of the client.
    const std::string key = seen[0]["headers"]["X-API-Key"];
    // The client builds its header once, at construction, so two requests must carry the same key.
    EXPECT_EQ(key, seen[1]["headers"]["X-API-Key"].get<std::string>());
    ASSERT_EQ(key.size(), 52u);
    const std::optional<std::vector<uint8_t>> sealed = http::test::base64_decode(key);
    ASSERT_TRUE(sealed);
    // 38 bytes make 13 groups of three, the last one padded, which gives the 52 characters checked
    // above.
    ASSERT_EQ(sealed->size(), 38u);
    ground_peer::Key node_key;
    memcpy(node_key.data(), kKey, sizeof(kKey));
    const std::optional<ground_peer::PeerPacket> packet = ground_peer::peer_open(node_key, *sealed);
    ASSERT_TRUE(packet) << "the key opens under the node key with OpenSSL";
    // The addresses from node_identity(): the node is the source and the ground the destination.
    EXPECT_EQ(packet->src, 0x2001u);
    EXPECT_EQ(packet->dst, 4096u);
    EXPECT_EQ(packet->protocol, 0);
    EXPECT_EQ(packet->flag, 1);
    EXPECT_EQ(packet->payload.size(), 4u);
    EXPECT_EQ(out.find(key), std::string::npos) << "the key is never printed";

    // A second client seals afresh.
    auto other = client(server);
    // The status answered to this third request is not checked, as the test needs just its header,
    // found at index 2 of the server's record.
    capture_stdout([&] { other->set_update_status(true, true).get(); });
    EXPECT_NE(server.requests()[2]["headers"]["X-API-Key"], key);
}

TEST_F(PackageServerTest, UnreachableServerGivesNoValue) {
    const uint16_t port = firmware_tools::test::free_udp_port();
    API api(node_identity(), HostPort{"http://127.0.0.1", std::to_string(port), port});
    std::optional<PackagesInfo> list;
    std::optional<bool> status;
    const std::string out = capture_stdout([&] {
        list = api.get_packages_info().get();
        status = api.set_update_status(true, false).get();
    });
    // No value, not false: a caller can tell a server that was not reached from one that answered
    // with a status other than 200.
    EXPECT_FALSE(list);
    EXPECT_FALSE(status);
    // One line per request, both from the HTTP layer under its own name. The exact match also
    // shows that the client adds no refusal line when there was no reply to refuse.
    EXPECT_EQ(out,
              "HTTP: ERROR: curl request failed (Couldn't connect to server)\n"
              "HTTP: ERROR: curl request failed (Couldn't connect to server)\n");
}

}  // namespace
}  // namespace orvanta::fwpush_core
