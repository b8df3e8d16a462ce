#pragma once

// The configuration server's client and the node configurator: the
// configuration of a new node is fetched from the server, confirmed, and
// sent to the node in set_config records until the node reports its hash,
// until the server calls it final.

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "orvanta/console/console.h"
#include "orvanta/fwpush_core/http/http.h"
#include "orvanta/guarantor/guarantor.h"
#include "orvanta/msgs/firmware_configurator.h"
#include "orvanta/net_device/frame.h"
#include "orvanta/tasks/tasks.h"

struct curl_slist;

namespace orvanta::firmware_configurator {

struct ServerConfig {
    msgs::firmware_configurator::ornet_config config;
    uint8_t hash[16] = {};
    bool finalized = false;
};

// Whether a text names a host the way a URL holds one: a host name (labels of
// letters, digits and inner dashes, joined by dots; IPv4 addresses are such
// names) or an IPv6 address in brackets. Nothing else, so that it can never
// reshape a URL built around it.
bool valid_inet_host(std::string_view host);

// The lines of refused configuration replies, one kind a reason.
class RefusalLog : public http::RefusalLog {
public:
    enum Reason : size_t { RESPONSE_CODE, BODY, NO_CONFIG, ADDRESS_LENGTH, NO_PORT, ADDRESS, KEY, HASH, FIELDS, COUNT };

    explicit RefusalLog(std::function<int64_t()> clock = time_us) : http::RefusalLog(COUNT, std::move(clock)) {}
};

// The reply's configuration; no value for anything refused, after a line
// that names the reason (through `log` when one is given, else every time).
std::optional<ServerConfig> parse_config(const nlohmann::json& reply, RefusalLog* log = nullptr);

class APIInterface {
public:
    virtual ~APIInterface() = default;
    virtual std::future<std::optional<ServerConfig>> get_new_config() = 0;
    // The node's connection to the ground server. The future must end before
    // the client goes; its value is not used.
    virtual std::future<std::optional<bool>> set_utm_online_status(bool online) = 0;
    virtual std::future<std::optional<bool>> set_config_confirm(const ServerConfig& config) = 0;
};

// The configuration server at `server` (a base URL with its scheme) for the
// node `serial`, authenticated by `key`, which is never logged. Futures it
// returns must end before it goes: the requests use its header list.
class API : public APIInterface {
public:
    // `clock` times the refusal lines of its replies.
    API(std::string server, std::string serial, std::string key, std::function<int64_t()> clock = time_us);
    ~API() override;
    API(const API&) = delete;
    API& operator=(const API&) = delete;

    std::future<std::optional<ServerConfig>> get_new_config() override;
    std::future<std::optional<bool>> set_utm_online_status(bool online) override;
    std::future<std::optional<bool>> set_config_confirm(const ServerConfig& config) override;

    void* init_curl_handle();
    void* prepare_config_request();
    void* prepare_utm_online_request(bool online);
    void* prepare_node_confirm_request(std::string_view hash_text);

    static std::optional<ServerConfig> parse_server_config(const http::RequestResponse& response,
                                                           RefusalLog* log = nullptr);
    // "<server>/nodes/<serial>": the serial as one path segment.
    const std::string& node_url() const { return _node_url; }

private:
    void* prepare(const std::string& url, bool put);

    std::string _server;
    std::string _serial;
    std::string _node_url;
    std::string _line;
    curl_slist* _headers = nullptr;
    RefusalLog _refusals;
};

enum State : int {
    REQUEST_CONFIG = 0,
    WAIT_CONFIG = 1,
    SEND_CONFIG = 2,
    CONFIRM_CONFIG = 3,
    WAIT_CONFIRM = 4,
    FINISHED = 5,
};

class Configurator {
public:
    using Clock = std::function<int64_t()>;
    static constexpr int64_t SEND_PERIOD_US = 1000000;
    static constexpr int64_t LINK_PERIOD_US = 1000000;
    static constexpr int64_t REQUEST_PERIOD_US = 2000000;
    static constexpr guarantor::StreamID SET_CONFIG_STREAM = 0x800;
    static constexpr uint8_t PROTOCOL = 8;

    Configurator(std::unique_ptr<APIInterface>&& api, guarantor::Guarantor& guarantor,
                 net_device::device_address node, Clock clock = time_us);
    // Waits for pending requests (their threads use the client).
    ~Configurator();
    Configurator(const Configurator&) = delete;
    Configurator& operator=(const Configurator&) = delete;

    State update();
    State state() const { return _state; }

    // What the node last reported, written by the service between updates.
    void set_node_config(const msgs::firmware_configurator::device_config& config) { _node_config = config; }
    void set_node_link(const msgs::firmware_configurator::utm_status& link) { _node_link = link; }

private:
    struct Timer {
        int64_t last = 0;
        int64_t period = 0;
        // Fires on first use and when more than the period has passed.
        bool fire(int64_t now) {
            if (last != 0 && now - last <= period) {
                return false;
            }
            last = now;
            return true;
        }
    };

    void report_link(int64_t now);
    void send_config();

    std::unique_ptr<APIInterface> _api;
    guarantor::Guarantor& _guarantor;
    net_device::device_address _node;
    Clock _clock;
    State _state = REQUEST_CONFIG;
    std::optional<msgs::firmware_configurator::device_config> _node_config;
    std::optional<msgs::firmware_configurator::utm_status> _node_link;
    std::optional<ServerConfig> _server_config;
    std::future<std::optional<ServerConfig>> _config_future;
    std::future<std::optional<bool>> _confirm_future;
    std::future<std::optional<bool>> _online_future;
    Timer _send_timer{0, SEND_PERIOD_US};
    Timer _link_timer{0, LINK_PERIOD_US};
    Timer _request_timer{0, REQUEST_PERIOD_US};
};

}  // namespace orvanta::firmware_configurator
