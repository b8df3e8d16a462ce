#pragma once

// Runs the fake Ouster sensor (fake_ouster_sensor.py) or the plain fake HTTP
// server (fake_http_server.py) beside this header as a child process on
// loopback, and talks to its control paths with libcurl directly (not
// through the code under test).

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include <curl/curl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

namespace orvanta::ouster_lidar::test {

class FakeServer {
public:
    // `script`: ORVANTA_FAKE_OUSTER_SENSOR or ORVANTA_FAKE_HTTP_SERVER.
    explicit FakeServer(const std::string& script, const std::vector<std::string>& options = {}) {
        // Everything the child needs is built before the fork: other threads
        // may hold the allocator's lock at that moment.
        std::vector<std::string> args{ORVANTA_PYTHON3, script};
        args.insert(args.end(), options.begin(), options.end());
        std::vector<char*> argv;
        for (auto& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        int to_child[2];
        int from_child[2];
        if (pipe(to_child) != 0 || pipe(from_child) != 0) {
            return;
        }
        _pid = fork();
        if (_pid == 0) {
            dup2(to_child[0], STDIN_FILENO);
            dup2(from_child[1], STDOUT_FILENO);
            close(to_child[1]);
            close(from_child[0]);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(to_child[0]);
        close(from_child[1]);
        _stdin = to_child[1];
        FILE* out = fdopen(from_child[0], "r");
        if (out != nullptr && fscanf(out, "PORT %d", &_port) != 1) {
            _port = 0;
        }
        if (out != nullptr) {
            fclose(out);
        }
    }

    ~FakeServer() { stop(); }
    FakeServer(const FakeServer&) = delete;
    FakeServer& operator=(const FakeServer&) = delete;

    void stop() {
        if (_pid > 0) {
            close(_stdin);
            kill(_pid, SIGTERM);
            waitpid(_pid, nullptr, 0);
            _pid = -1;
        }
    }

    int port() const { return _port; }
    // The sensor's host as the lidar code takes it: no scheme.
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
    static size_t keep(char* data, size_t size, size_t count, void* user) {
        static_cast<std::string*>(user)->append(data, size * count);
        return size * count;
    }

    nlohmann::json request(const std::string& path, const std::string* body) const {
        CURL* curl = curl_easy_init();
        std::string reply;
        const std::string url = "http://" + host() + path;
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &FakeServer::keep);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
        curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        if (body != nullptr) {
            curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->c_str());
        }
        const CURLcode code = curl_easy_perform(curl);
        curl_easy_cleanup(curl);
        if (code != CURLE_OK) {
            return nlohmann::json();
        }
        return nlohmann::json::parse(reply, nullptr, false);
    }

    pid_t _pid = -1;
    int _stdin = -1;
    int _port = 0;
};

}  // namespace orvanta::ouster_lidar::test
