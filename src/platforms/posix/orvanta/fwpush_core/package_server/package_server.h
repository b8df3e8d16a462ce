#pragma once

// The package-server client: the node's package list, and the node's update
// status. Requests carry an X-API-Key made from the node's ORNet identity.

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvanta/fwpush_core/http/http.h"
#include "orvanta/msgs/firmware_configurator.h"
#include "orvanta/net_device_udp/inet_address.h"

struct curl_slist;

namespace orvanta::fwpush_core {

struct APTInfo {
    std::string url;
    std::string login;  // both empty, or both given
    std::string pass;
};

struct PackageInfo {
    std::string name;
    std::string version;
};

struct PackagesInfo {
    std::vector<APTInfo> apts;
    std::vector<PackageInfo> packages;
    std::string hash;
};

// The whole reply or nothing: no value for any refusal, whose reason (the
// field by its name and place, never its value) goes into `why` when given.
std::optional<PackagesInfo> parse_packages_info(const nlohmann::json& reply, std::string* why = nullptr);
std::optional<PackageInfo> parse_package_info_struct(const nlohmann::json& item, std::string* why = nullptr);

// The "X-API-Key: " header of every request of one client. The key is never
// logged.
class HttpAuthentificator {
public:
    static constexpr const char* HEADER_NAME = "X-API-Key: ";

    // The key from the node's ORNet identity: a 4-byte packet from the node to
    // the ground, sealed under the node key, in Base64.
    explicit HttpAuthentificator(const msgs::firmware_configurator::ornet_config& config);
    // The key text as given.
    explicit HttpAuthentificator(std::string key);
    ~HttpAuthentificator();
    HttpAuthentificator(const HttpAuthentificator&) = delete;
    HttpAuthentificator& operator=(const HttpAuthentificator&) = delete;

    // Sets the handle's header list to this one; the list must outlive the
    // handle's request.
    void add_auth_fields(void* handle) const;

private:
    void make_header_list(const std::string& key);

    std::string _line;
    curl_slist* _headers = nullptr;
};

class APIInterface {
public:
    virtual ~APIInterface() = default;
    virtual std::future<std::optional<PackagesInfo>> get_packages_info() = 0;
    virtual std::future<std::optional<bool>> set_update_status(bool ready, bool error) = 0;
};

// The package server at a host text that carries its scheme
// ("https://name") and a port. Every future it returns must end before the
// client goes: the requests use its header list.
class API : public APIInterface {
public:
    // `clock` times the lines of refused replies: each kind (a status, a
    // body that is no JSON, a field) when it first comes, then at most once
    // a minute with the count held back.
    API(const msgs::firmware_configurator::ornet_config& config, HostPort&& server,
        std::function<int64_t()> clock = time_us);

    std::future<std::optional<PackagesInfo>> get_packages_info() override;
    std::future<std::optional<bool>> set_update_status(bool ready, bool error) override;

    void* prepare_get_fw_info_request();
    void* prepare_set_update_status_request(bool ready, bool error);

    // The package list of a reply, or no value after the line that says why.
    std::optional<PackagesInfo> read_packages_info(const http::RequestResponse& response);

private:
    enum RefusalKind : size_t { STATUS, BODY, FIELDS, REFUSAL_KINDS };

    void* prepare(const char* path);

    HttpAuthentificator _auth;
    std::string _host;
    std::string _port_text;
    [[maybe_unused]] uint16_t _port;
    http::RefusalLog _refusals;
};

}  // namespace orvanta::fwpush_core
