// HTTP exchanges against the fake HTTP server on loopback.

#include <curl/curl.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "orvanta/c_callbacks/c_callbacks.h"
#include "orvanta/fwpush_core/http/http.h"
#include "orvanta/fwpush_core/http/test/http_test_support.h"
#include "support/capture_stdout.h"
#include "support/no_new_threads.h"
#include "support/temp_dir.h"

namespace orvanta::http {
namespace {

// How long a request whose answer a test is about may take: the program's
// own 2 s is a bound a TLS handshake with a Python server under the
// sanitizers has passed on a loaded machine, which only a refusal should end.
constexpr long kAnswerBoundUs = 30000000;

using orvanta::test::capture_stdout;
using test::FakeServer;
using Clock = std::chrono::steady_clock;

class HttpTest : public orvanta::test::TempDir {
protected:
    void SetUp() override {
        orvanta::test::TempDir::SetUp();
        test::clear_proxies();
    }

    static void* get(const std::string& url) {
        CURL* curl = curl_easy_init();
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        return curl;
    }

    // The exchange with a handler that keeps what it was given.
    std::optional<RequestResponse> exchange(const std::string& url, long timeout_us, std::string& out) {
        std::optional<RequestResponse> result;
        out = capture_stdout([&] {
            result = execute_request_sync<RequestResponse>(
                get(url), [](const RequestResponse& r) { return std::optional<RequestResponse>(r); }, timeout_us);
        });
        return result;
    }
};

TEST_F(HttpTest, RepliesReachTheHandler) {
    std::string big(5000, 'x');
    for (size_t i = 0; i < big.size(); ++i) {
        big[i] = static_cast<char>('a' + i % 26);
    }
    FakeServer server(ORVANTA_FAKE_HTTP_SERVER, {"--routes", test::write_routes(at("routes.json"), {
                                                      {"/missing", {{"status", 404}, {"text", "not here"}}},
                                                      {"/chunked", {{"text", big}, {"chunks", 9}}},
                                                  })});
    ASSERT_NE(server.port(), 0);
    const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
    std::string out;
    std::optional<RequestResponse> r = exchange(base + "/missing", kAnswerBoundUs, out);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->code, 404);
    EXPECT_EQ(r->body, "not here");
    EXPECT_EQ(out, "");

    r = exchange(base + "/chunked", kAnswerBoundUs, out);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->code, 200);
    EXPECT_EQ(r->body, big);

    // Through a thread of its own, as the clients run it.
    std::future<std::optional<long>> code = run_request<long>(
        get(base + "/missing"), [](const RequestResponse& response) { return std::optional<long>(response.code); });
    EXPECT_EQ(code.get(), 404);
}

struct FailureCase {
    const char* name;
    nlohmann::json route;
    long timeout_us;
    std::string line;
    double min_seconds;
    double max_seconds;
};

TEST_F(HttpTest, TransportFailuresGiveNoValue) {
    const FailureCase cases[] = {
        {"late answer", {{"delay", 1.5}}, 1000000, "HTTP: ERROR: curl request failed (Timeout was reached)\n", 0.9, 1.45},
        {"under a second stays a limit", {{"delay", 1.5}}, 300000,
         "HTTP: ERROR: curl request failed (Timeout was reached)\n", 0.25, 1.0},
        {"no answer at all", {{"close", true}}, 2000000,
         "HTTP: ERROR: curl request failed (Server returned nothing (no headers, no data))\n", 0, 1.5},
        {"a body over 1 MiB", {{"text", std::string(MAX_BODY_SIZE + 1, 'b')}}, 2000000,
         "HTTP: ERROR: curl request failed (reply too large, over 1048576 bytes)\n", 0, 1.9},
        {"a body over 1 MiB in pieces", {{"text", std::string(MAX_BODY_SIZE + 1, 'c')}, {"chunks", 40}}, 2000000,
         "HTTP: ERROR: curl request failed (reply too large, over 1048576 bytes)\n", 0, 1.9},
    };
    nlohmann::json routes;
    for (size_t i = 0; i < std::size(cases); ++i) {
        routes["/" + std::to_string(i)] = cases[i].route;
    }
    FakeServer server(ORVANTA_FAKE_HTTP_SERVER, {"--routes", test::write_routes(at("routes.json"), routes)});
    ASSERT_NE(server.port(), 0);
    for (size_t i = 0; i < std::size(cases); ++i) {
        const FailureCase& c = cases[i];
        SCOPED_TRACE(c.name);
        std::string out;
        const Clock::time_point begin = Clock::now();
        const std::optional<RequestResponse> r = exchange(
            "http://127.0.0.1:" + std::to_string(server.port()) + "/" + std::to_string(i), c.timeout_us, out);
        const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
        EXPECT_FALSE(r.has_value());
        EXPECT_EQ(out, c.line);
        EXPECT_GE(seconds, c.min_seconds);
        EXPECT_LE(seconds, c.max_seconds);
    }
}

// libcurl calls the body's callback: a body that finds no memory there (an
// address-space limit) fails the exchange with one line, and the next one
// goes on as usual.
TEST_F(HttpTest, AReplyWithoutMemoryGivesNoValue) {
    FakeServer server(ORVANTA_FAKE_HTTP_SERVER,
                      {"--routes", test::write_routes(at("routes.json"), {{"/ok", {{"text", "fine"}}}})});
    ASSERT_NE(server.port(), 0);
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/ok";
    c_callbacks::inject_bad_alloc("HTTP reply body");
    std::string out;
    EXPECT_FALSE(exchange(url, kAnswerBoundUs, out).has_value());
    EXPECT_EQ(c_callbacks::injected("HTTP reply body"), 1);
    EXPECT_EQ(out, "HTTP: ERROR: curl request failed (the reply could not be kept: std::bad_alloc)\n");
    const std::optional<RequestResponse> r = exchange(url, kAnswerBoundUs, out);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "fine");
    c_callbacks::clear_injections();
}

// A request whose thread cannot be made (a process or address-space limit)
// yields no value and one line, its handle freed; the handler never runs.
TEST_F(HttpTest, ARequestWhoseThreadCannotBeMadeGivesNoValue) {
    bool handled = false;
    std::optional<bool> result = true;
    const std::string out = capture_stdout([&] {
        std::future<std::optional<bool>> future;
        {
            orvanta::test::NoNewThreads no_threads;
            future = run_request<bool>(get("http://127.0.0.1:9/"), [&](const RequestResponse&) {
                handled = true;
                return std::optional<bool>(true);
            });
        }
        result = future.get();
    });
    EXPECT_FALSE(result.has_value());
    EXPECT_FALSE(handled);
    EXPECT_EQ(out, "HTTP: ERROR: curl request not started (Resource temporarily unavailable)\n");
}

// A request that finds no memory as it starts (an address-space limit; here
// its handler's copy into the task finds none) yields no value and one
// line, its handle freed, instead of the allocation failure ending the
// program.
TEST_F(HttpTest, ARequestWithoutMemoryToStartGivesNoValue) {
    struct NoMemoryToMove {
        NoMemoryToMove() = default;
        NoMemoryToMove(const NoMemoryToMove&) { throw std::bad_alloc(); }
        NoMemoryToMove(NoMemoryToMove&&) { throw std::bad_alloc(); }
        std::optional<bool> operator()(const RequestResponse&) const { return true; }
    };
    std::optional<bool> result = true;
    const std::string out =
        capture_stdout([&] { result = run_request<bool>(get("http://127.0.0.1:9/"), NoMemoryToMove{}).get(); });
    EXPECT_FALSE(result.has_value());
    EXPECT_EQ(out, "HTTP: ERROR: curl request not started (no memory: std::bad_alloc)\n");
}

TEST_F(HttpTest, RefusedConnection) {
    const uint16_t port = firmware_tools::test::free_udp_port();  // nobody listens on TCP there
    std::string out;
    EXPECT_FALSE(exchange("http://127.0.0.1:" + std::to_string(port) + "/", kAnswerBoundUs, out).has_value());
    EXPECT_EQ(out, "HTTP: ERROR: curl request failed (Couldn't connect to server)\n");
}

// libcurl's peer verification stays on: a self-signed server is refused.
TEST_F(HttpTest, SelfSignedCertificateIsRefused) {
    const auto [cert, key] = test::make_certificate(dir);
    ASSERT_FALSE(cert.empty());
    FakeServer server(ORVANTA_FAKE_HTTP_SERVER, {"--tls-cert", cert, "--tls-key", key});
    ASSERT_NE(server.port(), 0);
    std::string out;
    EXPECT_FALSE(exchange("https://127.0.0.1:" + std::to_string(server.port()) + "/", kAnswerBoundUs, out));
    EXPECT_EQ(out, "HTTP: ERROR: curl request failed (SSL peer certificate or SSH remote key was not OK)\n");

    // The same server trusted through its certificate answers.
    CURL* curl = static_cast<CURL*>(get("https://127.0.0.1:" + std::to_string(server.port()) + "/x"));
    curl_easy_setopt(curl, CURLOPT_CAINFO, cert.c_str());
    std::optional<long> code;
    capture_stdout([&] {
        code = execute_request_sync<long>(
            curl, [](const RequestResponse& r) { return std::optional<long>(r.code); }, kAnswerBoundUs);
    });
    EXPECT_EQ(code, 404);
}

}  // namespace
}  // namespace orvanta::http
