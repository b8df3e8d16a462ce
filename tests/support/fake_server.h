#pragma once

// Runs the fake HTTP server (fake_http_server.py, beside this header) or a
// server built on it (the fake Ouster sensor) as a child process on loopback,
// and talks to its control paths with libcurl directly (not through the code
// under test).

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include <curl/curl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

namespace orvanta::test {

class FakeServer {
public:
    // `script`: ORVANTA_FAKE_HTTP_SERVER or a server of its kind; `options`
    // follow it on the command line.
    explicit FakeServer(const std::string& script, const std::vector<std::string>& options = {});
    ~FakeServer() { stop(); }
    FakeServer(const FakeServer&) = delete;
    FakeServer& operator=(const FakeServer&) = delete;

    void stop();

    int port() const { return _port; }
    // The server's host as the lidar code takes it: no scheme.
    std::string host() const { return "127.0.0.1:" + std::to_string(_port); }

    nlohmann::json get(const std::string& path) const { return request(path, nullptr); }
    nlohmann::json post(const std::string& path, const nlohmann::json& body) const {
        const std::string text = body.dump();
        return request(path, &text);
    }
    // The requests the server saw on its other paths.
    nlohmann::json requests() const { return get("/_fake/requests"); }
    // Replaces the replies of some paths (see fake_http_server.py).
    void routes(const nlohmann::json& table) const { post("/_fake/routes", table); }
    // Settings of the fake sensor (see fake_ouster_sensor.py).
    void sensor(const nlohmann::json& settings) const { post("/_fake/sensor", settings); }

private:
    nlohmann::json request(const std::string& path, const std::string* body) const;

    pid_t _pid = -1;
    int _stdin = -1;
    int _port = 0;
};

}  // namespace orvanta::test
