#include "orvanta/firmware_configurator/configurator/configurator.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <cassert>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "orvanta/console/console.h"
#include "orvanta/containers/text.h"
#include "orvanta/json/json.h"
#include "orvanta/net_device_udp/inet_address.h"

namespace orvanta::firmware_configurator {

namespace {

constexpr const char* kName = "FirmwareConfigurator";
constexpr long kTimeoutSeconds = 2;

using json = nlohmann::json;

// Up to 32 hex digits (exactly 32 when `whole`), in pairs from byte 0; an
// odd last digit fills the low half of its byte.
bool parse_hex16(const std::string& text, uint8_t (&out)[16], bool whole = false) {
    if (text.size() > 32 || (whole && text.size() != 32)) {
        return false;
    }
    uint8_t bytes[16] = {};
    for (size_t i = 0; i < text.size(); i += 2) {
        const int high = hex_value(text[i]);
        if (high < 0) {
            return false;
        }
        if (i + 1 == text.size()) {
            bytes[i / 2] = static_cast<uint8_t>(high);
            break;
        }
        const int low = hex_value(text[i + 1]);
        if (low < 0) {
            return false;
        }
        bytes[i / 2] = static_cast<uint8_t>(high << 4 | low);
    }
    memcpy(out, bytes, sizeof(out));
    return true;
}

// A member of the reply: a missing one is said by its name.
const json& member(const json& object, const char* key) { return orvanta::json::required_member(object, key); }

uint32_t get_u32(const json& object, const char* key) {
    const json& value = member(object, key);
    if (!value.is_number_integer() || value.get<int64_t>() < 0 || value.get<uint64_t>() > UINT32_MAX) {
        throw std::out_of_range(std::string(key) + " is not a 32-bit address");
    }
    return value.get<uint32_t>();
}

// The serial as one path segment: reserved characters are escaped, and a
// serial of dots, which libcurl would take for a step up the path, too.
std::string escape_segment(const std::string& text) {
    if (text == "." || text == "..") {
        return text == "." ? "%2E" : "%2E%2E";
    }
    char* escaped = curl_easy_escape(nullptr, text.c_str(), static_cast<int>(text.size()));
    std::string out = escaped != nullptr ? escaped : "";
    curl_free(escaped);
    return out;
}

}  // namespace

bool valid_inet_host(std::string_view host) {
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        const std::string address(host.substr(1, host.size() - 2));
        in6_addr parsed{};
        return inet_pton(AF_INET6, address.c_str(), &parsed) == 1;
    }
    // Labels of 1 to 63 letters, digits and dashes, neither first nor last a dash.
    size_t label = 0;
    for (size_t i = 0; i <= host.size(); ++i) {
        if (i == host.size() || host[i] == '.') {
            if (label == 0 || label > 63 || host[i - 1] == '-' || host[i - label] == '-') {
                return false;
            }
            label = 0;
        } else if (std::isalnum(static_cast<unsigned char>(host[i])) != 0 || host[i] == '-') {
            ++label;
        } else {
            return false;
        }
    }
    return true;
}

namespace {

// A refusal's line: every time without a log, else as the log allows.
template <typename... Args>
void refuse(RefusalLog* log, RefusalLog::Reason reason, const char* fmt, const Args&... args) {
    if (log == nullptr) {
        debug_named(kName, fmt, args...);
    } else {
        log->say(reason, kName, fmt, args...);
    }
}

bool only_digits(const std::string& text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

}  // namespace

std::optional<ServerConfig> parse_config(const json& reply, RefusalLog* log) {
    try {
        if (!reply.is_object() || !reply.contains("config")) {
            refuse(log, RefusalLog::NO_CONFIG, "ERROR: configuration reply without \"config\"");
            return std::nullopt;
        }
        const json& config = member(reply, "config");
        const std::string address = member(config, "utm-inet-addr").get<std::string>();
        if (address.size() > 31) {
            refuse(log, RefusalLog::ADDRESS_LENGTH, "ERROR: \"utm-inet-addr\" is longer than 31 characters");
            return std::nullopt;
        }
        // The last ':' ends the host, so a bracketed IPv6 address keeps its own.
        const size_t colon = address.rfind(':');
        if (colon == std::string::npos) {
            refuse(log, RefusalLog::NO_PORT, "ERROR: utm inet address does not contain port");
            return std::nullopt;
        }
        // The node saves the host and the service builds the package server's
        // URL around it: nothing but a host passes.
        const std::string host = address.substr(0, colon);
        const char* const bad_address = "ERROR: \"utm-inet-addr\" is not a host name or IP address with a port";
        if (!valid_inet_host(host)) {
            refuse(log, RefusalLog::ADDRESS, bad_address);
            return std::nullopt;
        }
        // An address no ground server can have, in any spelling the resolver
        // and libcurl read ("0" and "4294967295" are 0.0.0.0 and
        // 255.255.255.255 to them): the node would send its packets, and the
        // service its package requests, to itself or to a whole network.
        if (const char* why = not_a_peer_host(host)) {
            refuse(log, RefusalLog::ADDRESS, "ERROR: \"utm-inet-addr\" is no ground server's address: %s", why);
            return std::nullopt;
        }
        ServerConfig out;
        // The node's key is its 16 bytes whole: a shorter one, filled up with
        // zeros, would be a key anyone can guess. The text is never printed.
        if (!parse_hex16(member(config, "node-ornet-key").get<std::string>(), out.config.node_ornet_key, true)) {
            refuse(log, RefusalLog::KEY, "ERROR: \"node-ornet-key\" is not 32 hexadecimal digits");
            return std::nullopt;
        }
        if (!parse_hex16(member(reply, "hash").get<std::string>(), out.hash)) {
            refuse(log, RefusalLog::HASH, "ERROR: \"hash\" is not up to 32 hexadecimal digits");
            return std::nullopt;
        }
        out.finalized = member(config, "finalized").get<bool>();
        out.config.utm_ornet_addr = get_u32(config, "utm-ornet-addr");
        out.config.node_ornet_addr = get_u32(config, "node-ornet-addr");
        memcpy(out.config.utm_inet_host, host.data(), host.size());
        const std::string port_text = address.substr(colon + 1);
        const unsigned long port = std::stoul(port_text);
        if (port > UINT16_MAX) {
            throw std::out_of_range("utm inet port above 65535");
        }
        if (!only_digits(port_text)) {
            refuse(log, RefusalLog::ADDRESS, bad_address);
            return std::nullopt;
        }
        // No server listens on port 0, and nothing can be sent to it.
        if (port == 0) {
            refuse(log, RefusalLog::ADDRESS, "ERROR: \"utm-inet-addr\" is no ground server's address: port 0");
            return std::nullopt;
        }
        out.config.utm_inet_port = static_cast<uint16_t>(port);
        return out;
    } catch (const std::exception& e) {
        refuse(log, RefusalLog::FIELDS, "ERROR: failed to parse basic config. Reason %s",
               orvanta::json::library_reason(e).c_str());
        return std::nullopt;
    }
}

API::API(std::string server, std::string serial, std::string key, std::function<int64_t()> clock)
    : _server(std::move(server)), _serial(std::move(serial)), _refusals(std::move(clock)) {
    _node_url = _server + "/nodes/" + escape_segment(_serial);
    _line = "X-API-Key: " + key;
    explicit_bzero(key.data(), key.size());
    _headers = curl_slist_append(nullptr, _line.c_str());
}

API::~API() {
    curl_slist_free_all(_headers);
    explicit_bzero(_line.data(), _line.size());
}

void* API::init_curl_handle() {
    CURL* curl = curl_easy_init();
    if (curl != nullptr) {
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, _headers);
        curl_easy_setopt(curl, CURLOPT_TIMEOUT, kTimeoutSeconds);
    }
    return curl;
}

void* API::prepare(const std::string& url, bool put) {
    CURL* curl = static_cast<CURL*>(init_curl_handle());
    if (curl != nullptr) {
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        if (put) {
            curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "PUT");
        }
    }
    return curl;
}

void* API::prepare_config_request() { return prepare(_node_url + "/config", false); }

void* API::prepare_utm_online_request(bool online) {
    return prepare(_node_url + "/connection/" + (online ? "online" : "offline"), true);
}

void* API::prepare_node_confirm_request(std::string_view hash_text) {
    return prepare(_node_url + "/config/confirm/" + std::string(hash_text), true);
}

std::optional<ServerConfig> API::parse_server_config(const http::RequestResponse& response, RefusalLog* log) {
    if (response.code == 204) {
        return std::nullopt;
    }
    if (response.code != 200) {
        refuse(log, RefusalLog::RESPONSE_CODE, "ERROR: response code %u for server config",
               static_cast<unsigned>(response.code));
        return std::nullopt;
    }
    try {
        return parse_config(json::parse(response.body), log);
    } catch (const json::parse_error& e) {
        // The body holds the node's key, and the parser's own text quotes
        // what it read last: only the body's length and the error's place
        // are printed.
        const std::string size = std::to_string(response.body.size()) + " bytes";
        const std::string reason = "syntax error at byte " + std::to_string(e.byte);
        refuse(log, RefusalLog::BODY, "ERROR: failed to parse configuration JSON (%s) reason %s", size.c_str(),
               reason.c_str());
        return std::nullopt;
    } catch (const json::exception& e) {
        // A number beyond what the parser holds ends the parse with another
        // kind of error; its text quotes the number, so only its id is shown.
        const std::string size = std::to_string(response.body.size()) + " bytes";
        const std::string reason = "JSON error " + std::to_string(e.id);
        refuse(log, RefusalLog::BODY, "ERROR: failed to parse configuration JSON (%s) reason %s", size.c_str(),
               reason.c_str());
        return std::nullopt;
    }
}

std::future<std::optional<ServerConfig>> API::get_new_config() {
    // The request's thread reads the refusal log; its future ends before
    // this client goes.
    return http::run_request<ServerConfig>(prepare_config_request(), [this](const http::RequestResponse& response) {
        return parse_server_config(response, &_refusals);
    });
}

std::future<std::optional<bool>> API::set_utm_online_status(bool online) {
    return http::run_request<bool>(prepare_utm_online_request(online), [](const http::RequestResponse& response) {
        return std::optional<bool>(response.code == 200 || response.code == 204);
    });
}

std::future<std::optional<bool>> API::set_config_confirm(const ServerConfig& config) {
    char hex[33];
    for (size_t i = 0; i < sizeof(config.hash); ++i) {
        snprintf(hex + 2 * i, 3, "%02X", config.hash[i]);
    }
    for (char& c : hex) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return http::run_request<bool>(prepare_node_confirm_request(std::string_view(hex, 32)),
                                   [](const http::RequestResponse& response) {
                                       return std::optional<bool>(response.code == 200);
                                   });
}

Configurator::Configurator(std::unique_ptr<APIInterface>&& api, guarantor::Guarantor& guarantor,
                           net_device::device_address node, Clock clock)
    : _api(std::move(api)), _guarantor(guarantor), _node(node), _clock(std::move(clock)) {
    assert(_api != nullptr);
}

Configurator::~Configurator() {
    for (std::future<std::optional<bool>>* f : {&_confirm_future, &_online_future}) {
        if (f->valid()) {
            f->wait();
        }
    }
    if (_config_future.valid()) {
        _config_future.wait();
    }
}

void Configurator::report_link(int64_t now) {
    // A finished report is dropped; a new one starts only when none is in
    // flight, so the loop never waits for the server here.
    if (_online_future.valid() && http::is_ready(_online_future)) {
        _online_future = {};
    }
    if (!_link_timer.fire(now) || !_node_link || !_server_config ||
        _node_link->ornet_addr != _server_config->config.utm_ornet_addr || _online_future.valid()) {
        return;
    }
    _online_future = _api->set_utm_online_status(_node_link->online != 0);
}

void Configurator::send_config() {
    msgs::firmware_configurator::set_config message;
    message.finalize = _server_config->finalized ? 1 : 0;
    memcpy(message.hash, _server_config->hash, sizeof(message.hash));
    message.ornet_config = _server_config->config;
    message.ornet_config.generic_config_json = {};
    _guarantor.send_data(_node, SET_CONFIG_STREAM, PROTOCOL, message);
}

State Configurator::update() {
    const int64_t now = _clock();
    const bool send_tick = _send_timer.fire(now);
    report_link(now);
    switch (_state) {
        case REQUEST_CONFIG:
            if (_request_timer.fire(now)) {
                _config_future = _api->get_new_config();
                _state = WAIT_CONFIG;
            }
            return _state;
        case WAIT_CONFIG: {
            if (!http::is_ready(_config_future)) {
                return _state;
            }
            std::optional<ServerConfig> config = _config_future.get();
            if (!config) {
                _request_timer.last = now;
                _state = REQUEST_CONFIG;
            } else {
                _server_config = *config;
                _state = CONFIRM_CONFIG;
            }
            return _state;
        }
        case CONFIRM_CONFIG:
            _confirm_future = _api->set_config_confirm(*_server_config);
            _state = WAIT_CONFIRM;
            return _state;
        case WAIT_CONFIRM: {
            if (!http::is_ready(_confirm_future)) {
                return _state;
            }
            const std::optional<bool> confirmed = _confirm_future.get();
            if (confirmed.value_or(false)) {
                _state = SEND_CONFIG;
            } else {
                debug_named(kName, "Failed to confirm config");
                _state = REQUEST_CONFIG;
            }
            return _state;
        }
        case SEND_CONFIG:
            if (_node_config && _server_config &&
                memcmp(_node_config->hash, _server_config->hash, sizeof(_server_config->hash)) == 0) {
                if (_server_config->finalized) {
                    debug_named(kName, "Configuration finished");
                    _state = FINISHED;
                } else {
                    _state = REQUEST_CONFIG;
                }
            }
            if (send_tick && _server_config) {
                send_config();
            }
            return _state;
        default:
            return _state;
    }
}

}  // namespace orvanta::firmware_configurator
