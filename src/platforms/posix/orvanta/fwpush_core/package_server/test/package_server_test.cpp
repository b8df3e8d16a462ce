// The package-server client against the fake HTTP server; the API key is
// opened with OpenSSL as the package server would.

#include <cstring>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/capture_stdout.h"
#include "support/temp_dir.h"
#include "orvanta/fwpush_core/http/test/http_test_support.h"
#include "orvanta/fwpush_core/package_server/package_server.h"
#include "orvanta/ornet/test/ground_peer/openssl_peer.h"

namespace orvanta::fwpush_core {
namespace {

using http::test::FakeServer;
using json = nlohmann::json;
using orvanta::test::capture_stdout;

const uint8_t kKey[16] = {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE,
                          0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};

msgs::firmware_configurator::ornet_config node_identity() {
    msgs::firmware_configurator::ornet_config c{};
    c.node_ornet_addr = 0x2001;
    c.utm_ornet_addr = 4096;
    memcpy(c.node_ornet_key, kKey, sizeof(kKey));
    return c;
}

json list_reply() {
    return json::parse(R"({"apts": [{"url": "deb http://repo.example/orv stable main"},
                                     {"url": "deb https://repo.example/x stable main", "login": "u", "pass": "p"}],
                           "packages_info": {"packages": [{"name": "orv-fw", "version": "1.1.0"}],
                                             "hash": "h-0001"},
                           "extra": 1})");
}

class PackageServerTest : public orvanta::test::TempDir {
protected:
    void SetUp() override {
        orvanta::test::TempDir::SetUp();
        http::test::clear_proxies();
    }

    std::unique_ptr<API> client(const FakeServer& server) {
        return std::make_unique<API>(node_identity(), HostPort{"http://127.0.0.1", std::to_string(server.port()),
                                                               static_cast<uint16_t>(server.port())});
    }
};

struct ReplyCase {
    const char* name;
    std::function<void(json&)> change;
    bool accepted;
};

TEST_F(PackageServerTest, PackageListReplies) {
    const ReplyCase cases[] = {
        {"as sent", [](json&) {}, true},
        {"login without pass", [](json& j) { j["apts"][0]["login"] = "user"; }, false},
        {"pass without login", [](json& j) { j["apts"][0]["pass"] = "p"; j["apts"][0]["login"] = ""; }, false},
        {"a numeric version", [](json& j) { j["packages_info"]["packages"][0]["version"] = 1.1; }, false},
        {"a url that is no text", [](json& j) { j["apts"][0]["url"] = 7; }, false},
        {"empty arrays", [](json& j) {
             j["apts"] = json::array();
             j["packages_info"]["packages"] = json::array();
         },
         true},
        {"no hash", [](json& j) { j["packages_info"].erase("hash"); }, false},
        {"apts as an object", [](json& j) { j["apts"] = json::object(); }, false},
        {"not an object", [](json& j) { j = json::array(); }, false},
    };
    json routes;
    for (size_t i = 0; i < std::size(cases); ++i) {
        json reply = list_reply();
        cases[i].change(reply);
        routes["/api/v1/firmware/update"]["sequence"].push_back({{"json", reply}});
    }
    routes["/api/v1/firmware/update"]["sequence"].push_back({{"status", 503}, {"text", "busy"}});
    routes["/api/v1/firmware/update"]["sequence"].push_back({{"text", "not json"}});
    FakeServer server(ORVANTA_FAKE_HTTP_SERVER, {"--routes", http::test::write_routes(at("routes.json"), routes)});
    ASSERT_NE(server.port(), 0);
    auto api = client(server);

    for (const ReplyCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<PackagesInfo> list;
        const std::string out = capture_stdout([&] { list = api->get_packages_info().get(); });
        EXPECT_EQ(list.has_value(), c.accepted);
        EXPECT_EQ(out, "");
    }
    std::optional<PackagesInfo> list;
    std::string out = capture_stdout([&] { list = api->get_packages_info().get(); });
    EXPECT_FALSE(list);
    EXPECT_EQ(out, "ERROR: status code 503 for /firmware/update request\n");
    out = capture_stdout([&] { list = api->get_packages_info().get(); });
    EXPECT_FALSE(list);
    EXPECT_EQ(out, "");

    const json seen = server.requests();
    ASSERT_EQ(seen.size(), std::size(cases) + 2);
    EXPECT_EQ(seen[0]["method"], "GET");
    EXPECT_EQ(seen[0]["path"], "/api/v1/firmware/update");
}

TEST_F(PackageServerTest, ListFields) {
    const std::optional<PackagesInfo> list = parse_packages_info(list_reply());
    ASSERT_TRUE(list);
    EXPECT_EQ(list->hash, "h-0001");
    ASSERT_EQ(list->apts.size(), 2u);
    EXPECT_EQ(list->apts[0].url, "deb http://repo.example/orv stable main");
    EXPECT_EQ(list->apts[0].login, "");
    EXPECT_EQ(list->apts[1].login, "u");
    EXPECT_EQ(list->apts[1].pass, "p");
    ASSERT_EQ(list->packages.size(), 1u);
    EXPECT_EQ(list->packages[0].name, "orv-fw");
    EXPECT_EQ(list->packages[0].version, "1.1.0");
}

TEST_F(PackageServerTest, UpdateStatusAndItsKey) {
    json routes;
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
    EXPECT_EQ(first, true);
    EXPECT_EQ(second, false) << "204 is not the 200 the server owes";

    const json seen = server.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0]["method"], "PUT");
    EXPECT_EQ(seen[0]["path"], "/api/v1/firmware/update/status");
    EXPECT_EQ(seen[0]["body"], "{\"error\":false,\"ready\":true}");
    EXPECT_EQ(seen[1]["body"], "{\"error\":true,\"ready\":false}");

    // The key: 52 Base64 characters of a sealed 4-byte packet from the node
    // to the ground, the same on every request of the client.
    const std::string key = seen[0]["headers"]["X-API-Key"];
    EXPECT_EQ(key, seen[1]["headers"]["X-API-Key"].get<std::string>());
    ASSERT_EQ(key.size(), 52u);
    const std::optional<std::vector<uint8_t>> sealed = http::test::base64_decode(key);
    ASSERT_TRUE(sealed);
    ASSERT_EQ(sealed->size(), 38u);
    ground_peer::Key node_key;
    memcpy(node_key.data(), kKey, sizeof(kKey));
    const std::optional<ground_peer::PeerPacket> packet = ground_peer::peer_open(node_key, *sealed);
    ASSERT_TRUE(packet) << "the key opens under the node key with OpenSSL";
    EXPECT_EQ(packet->src, 0x2001u);
    EXPECT_EQ(packet->dst, 4096u);
    EXPECT_EQ(packet->protocol, 0);
    EXPECT_EQ(packet->flag, 1);
    EXPECT_EQ(packet->payload.size(), 4u);
    EXPECT_EQ(out.find(key), std::string::npos) << "the key is never printed";

    // A second client seals afresh.
    auto other = client(server);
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
    EXPECT_FALSE(list);
    EXPECT_FALSE(status);
    EXPECT_EQ(out,
              "HTTP: ERROR: curl request failed (Couldn't connect to server)\n"
              "HTTP: ERROR: curl request failed (Couldn't connect to server)\n");
}

}  // namespace
}  // namespace orvanta::fwpush_core
