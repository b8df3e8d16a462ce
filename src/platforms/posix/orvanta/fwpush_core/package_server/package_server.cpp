#include "orvanta/fwpush_core/package_server/package_server.h"

#include <curl/curl.h>
#include <openssl/evp.h>

#include <cstdlib>

#include "orvanta/console/console.h"
#include "orvanta/fwpush_core/http/http.h"
#include "orvanta/ornet/packetizer.h"

namespace orvanta::fwpush_core {

namespace {

constexpr const char* kName = "fwpush_core";

using json = nlohmann::json;

std::optional<APTInfo> parse_apt(const json& item) {
    if (!item.is_object() || !item.contains("url") || !item["url"].is_string()) {
        return std::nullopt;
    }
    APTInfo apt;
    apt.url = item["url"].get<std::string>();
    for (const char* key : {"login", "pass"}) {
        if (item.contains(key)) {
            if (!item[key].is_string()) {
                return std::nullopt;
            }
            (std::string(key) == "login" ? apt.login : apt.pass) = item[key].get<std::string>();
        }
    }
    if (apt.login.empty() != apt.pass.empty()) {
        return std::nullopt;
    }
    return apt;
}

std::string base64(const uint8_t* data, size_t n) {
    std::string out(4 * ((n + 2) / 3) + 1, '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n));
    out.resize(written > 0 ? static_cast<size_t>(written) : 0);
    return out;
}

}  // namespace

std::optional<PackageInfo> parse_package_info_struct(const json& item) {
    if (!item.is_object() || !item.contains("name") || !item.contains("version") || !item["name"].is_string() ||
        !item["version"].is_string()) {
        return std::nullopt;
    }
    return PackageInfo{item["name"].get<std::string>(), item["version"].get<std::string>()};
}

std::optional<PackagesInfo> parse_packages_info(const json& reply) {
    try {
        if (!reply.is_object() || !reply.contains("apts") || !reply["apts"].is_array() ||
            !reply.contains("packages_info")) {
            return std::nullopt;
        }
        const json& list = reply["packages_info"];
        if (!list.is_object() || !list.contains("packages") || !list["packages"].is_array() ||
            !list.contains("hash") || !list["hash"].is_string()) {
            return std::nullopt;
        }
        PackagesInfo info;
        info.hash = list["hash"].get<std::string>();
        for (const json& item : reply["apts"]) {
            std::optional<APTInfo> apt = parse_apt(item);
            if (!apt) {
                return std::nullopt;
            }
            info.apts.push_back(std::move(*apt));
        }
        for (const json& item : list["packages"]) {
            std::optional<PackageInfo> package = parse_package_info_struct(item);
            if (!package) {
                return std::nullopt;
            }
            info.packages.push_back(std::move(*package));
        }
        return info;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

HttpAuthentificator::HttpAuthentificator(const msgs::firmware_configurator::ornet_config& config) {
    uint8_t plaintext[16];
    ornet::Packetizer packetizer(Slice<uint8_t>{plaintext, 0, sizeof(plaintext)});
    packetizer.set_key(config.node_ornet_key);
    packetizer.set_encrypt(true);
    const uint32_t word = static_cast<uint32_t>(rand());
    uint8_t payload[4];
    for (int i = 0; i < 4; ++i) {
        payload[i] = static_cast<uint8_t>(word >> (8 * i));
    }
    const ornet::ORPacket packet{config.node_ornet_addr, config.utm_ornet_addr, 0, 0,
                                 ConstSlice<uint8_t>{payload, sizeof(payload)}};
    SliceAlloc<uint8_t, ornet::PACKET_ENCRYPTED_OVERHEAD + sizeof(payload)> sealed;
    if (packetizer.serialize(packet, sealed) != ornet::PACKETIZER_OK) {
        // A 4-byte payload under a 16-byte key always seals.
        debug_named(kName, "ERROR: failed to make the API key");
        std::abort();
    }
    make_header_list(base64(sealed.data, sealed.len));
    explicit_bzero(plaintext, sizeof(plaintext));
}

HttpAuthentificator::HttpAuthentificator(std::string key) {
    make_header_list(key);
    explicit_bzero(key.data(), key.size());
}

HttpAuthentificator::~HttpAuthentificator() {
    curl_slist_free_all(_headers);
    explicit_bzero(_line.data(), _line.size());
}

void HttpAuthentificator::make_header_list(const std::string& key) {
    _line = std::string(HEADER_NAME) + key;
    _headers = curl_slist_append(nullptr, _line.c_str());
}

void HttpAuthentificator::add_auth_fields(void* handle) const {
    curl_easy_setopt(static_cast<CURL*>(handle), CURLOPT_HTTPHEADER, _headers);
}

API::API(const msgs::firmware_configurator::ornet_config& config, HostPort&& server)
    : _auth(config), _host(std::move(server.host)), _port_text(std::move(server.port_str)), _port(server.port) {}

void* API::prepare(const char* path) {
    CURL* curl = curl_easy_init();
    if (curl == nullptr) {
        return nullptr;
    }
    const std::string url = _host + ":" + _port_text + path;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    _auth.add_auth_fields(curl);
    return curl;
}

void* API::prepare_get_fw_info_request() { return prepare("/api/v1/firmware/update"); }

void* API::prepare_set_update_status_request(bool ready, bool error) {
    CURL* curl = static_cast<CURL*>(prepare("/api/v1/firmware/update/status"));
    if (curl == nullptr) {
        return nullptr;
    }
    const std::string body = json{{"error", error}, {"ready", ready}}.dump();
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "PUT");
    curl_easy_setopt(curl, CURLOPT_COPYPOSTFIELDS, body.c_str());
    return curl;
}

std::future<std::optional<PackagesInfo>> API::get_packages_info() {
    void* handle = prepare_get_fw_info_request();
    if (handle == nullptr) {
        return http::no_result<PackagesInfo>();
    }
    return http::run_request<PackagesInfo>(handle, [](const http::RequestResponse& response) {
        if (response.code != 200) {
            debug("ERROR: status code %u for /firmware/update request", static_cast<unsigned>(response.code));
            return std::optional<PackagesInfo>();
        }
        const json reply = json::parse(response.body, nullptr, false);
        if (reply.is_discarded()) {
            return std::optional<PackagesInfo>();
        }
        return parse_packages_info(reply);
    });
}

std::future<std::optional<bool>> API::set_update_status(bool ready, bool error) {
    void* handle = prepare_set_update_status_request(ready, error);
    if (handle == nullptr) {
        return http::no_result<bool>();
    }
    return http::run_request<bool>(
        handle, [](const http::RequestResponse& response) { return std::optional<bool>(response.code == 200); });
}

}  // namespace orvanta::fwpush_core
