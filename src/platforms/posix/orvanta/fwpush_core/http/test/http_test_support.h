#pragma once

// Shared by the tests of the update service's HTTP clients: the fake HTTP
// server of tests/support (started as a child on loopback), proxies out of
// the way, a self-signed certificate made by the openssl command, and a
// Base64 reader of our own. A target that includes this defines
// OPENSSL_COMMAND.

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvanta/fwpush_core/firmware_tools/test/firmware_test_support.h"
#include "support/fake_server.h"

namespace orvanta::http::test {

using orvanta::test::FakeServer;

// libcurl honours these: a test must never go through a proxy.
inline void clear_proxies() {
    for (const char* name : {"http_proxy", "https_proxy", "all_proxy", "no_proxy", "HTTP_PROXY", "HTTPS_PROXY",
                             "ALL_PROXY", "NO_PROXY"}) {
        unsetenv(name);
    }
}

// A route table file for the server's --routes option.
inline std::string write_routes(const std::string& path, const nlohmann::json& routes) {
    std::ofstream(path) << routes.dump();
    return path;
}

// A self-signed certificate for 127.0.0.1: {cert, key}, or empty texts when
// openssl failed.
inline std::pair<std::string, std::string> make_certificate(const std::string& dir) {
    const std::string cert = dir + "/cert.pem";
    const std::string key = dir + "/key.pem";
    int status = -1;
    firmware_tools::test::run_for_output({OPENSSL_COMMAND, "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                                          "-keyout", key, "-out", cert, "-days", "1", "-subj", "/CN=127.0.0.1",
                                          "-batch"},
                                         status);
    return status == 0 ? std::make_pair(cert, key) : std::make_pair(std::string(), std::string());
}

// Standard Base64 with '=' fill, nothing else allowed.
inline std::optional<std::vector<uint8_t>> base64_decode(const std::string& text) {
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    if (text.size() % 4 != 0) {
        return std::nullopt;
    }
    std::vector<uint8_t> out;
    for (size_t i = 0; i < text.size(); i += 4) {
        uint32_t block = 0;
        int fill = 0;
        for (size_t j = 0; j < 4; ++j) {
            const char c = text[i + j];
            uint32_t v = 0;
            if (c == '=' && i + 4 == text.size() && j >= 2) {
                ++fill;
            } else {
                const size_t at = alphabet.find(c);
                if (at == std::string::npos || fill != 0) {
                    return std::nullopt;
                }
                v = static_cast<uint32_t>(at);
            }
            block = block << 6 | v;
        }
        out.push_back(static_cast<uint8_t>(block >> 16));
        if (fill < 2) {
            out.push_back(static_cast<uint8_t>(block >> 8));
        }
        if (fill < 1) {
            out.push_back(static_cast<uint8_t>(block));
        }
    }
    return out;
}

}  // namespace orvanta::http::test
