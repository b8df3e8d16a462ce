#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

// The Ouster lidar's HTTP side: one libcurl fetch (also used by our lidar kit
// for its configuration and metadata), and the REST queries of the lidar
// manager (time synchronisation status, alert log, sensor status). Every
// fetch runs on the calling thread with its own easy handle; libcurl must
// have been initialised (curl_global_init) before threads start.
namespace orvanta::ouster_lidar {

// The time-out of every REST query unless a caller gives its own.
inline constexpr std::chrono::milliseconds DEFAULT_FETCH_TIMEOUT{1000};

// One reply as libcurl hands it over.
struct HttpResponse {
    std::string header;
    std::string data;

    // libcurl write callbacks: append size * count bytes to the std::string
    // given as user data, and take them all.
    static size_t data_cb(char* data, size_t size, size_t count, void* user);
    static size_t header_cb(char* data, size_t size, size_t count, void* user);
};

// What one transfer gave.
struct FetchResult {
    long status = 0;        // the HTTP status
    std::string body;
    std::string local_ip;   // this host's address on the connection
    std::string remote_ip;  // the address the host's name led to
};

// One HTTP transfer of `url` (a URL without a scheme is plain HTTP): a GET,
// or a POST of `json_body` as application/json. Nothing when the transfer
// failed or took longer than `timeout`; any reply counts, whatever its status.
std::optional<FetchResult> fetch(const std::string& url, std::chrono::milliseconds timeout,
                                 const std::string* json_body = nullptr);

// host, "/api/", version, "/", path.
std::string get_url(std::string_view host, std::string_view version, std::string_view path);

// The JSON document of a REST path: nothing when the transfer failed or the
// body is not JSON (parsed without exceptions, which would cross the query
// thread).
std::optional<nlohmann::json> http_get_time_info(std::string_view host, std::string_view version,
                                                 std::chrono::milliseconds timeout = DEFAULT_FETCH_TIMEOUT);
std::optional<nlohmann::json> get_alerts(std::string_view host, std::string_view version,
                                         std::chrono::milliseconds timeout = DEFAULT_FETCH_TIMEOUT);
std::optional<nlohmann::json> get_sensor_info(std::string_view host, std::string_view version,
                                              std::chrono::milliseconds timeout = DEFAULT_FETCH_TIMEOUT);

// Reads one member of an object. A missing member (or a value that is not an
// object) gives false silently; a member of the wrong type or a number that
// the type cannot hold logs "Failed to parse JSON field {}. Reason: {}" and
// gives false, `out` unchanged. Never fatal. uint8_t and uint32_t take
// booleans and whole numbers within their range, bool only booleans,
// std::string only strings.
template <typename T>
bool parse_json_value(const nlohmann::json& object, std::string_view key, T& out);
// As above, the reason of a wrong type going to `why` instead of the log.
template <typename T>
bool parse_json_value(const nlohmann::json& object, std::string_view key, T& out, std::string& why);

// The sensor's time-synchronisation status.
struct TimeInfo {
    bool sync_pulse_in_locked = false;
    bool nmea_locked = false;
};

// Nothing when the transfer failed or the answer holds no status. A field of
// the wrong type is logged, or, when `why` is given, put there for the caller
// to say (a manager asking every second limits its lines).
std::optional<TimeInfo> get_time_info(std::string_view host, std::string_view version,
                                      std::chrono::milliseconds timeout = DEFAULT_FETCH_TIMEOUT,
                                      std::string* why = nullptr);

// One entry of the sensor's alert log.
struct Alert {
    bool active = false;
    std::string category;
    uint32_t cursor = 0;
    std::string id;
    std::string level;
    std::string msg;
    std::string msg_verbose;
    int64_t realtime = 0;  // 0 when its text held no number
};

// Reads the alert log and reports each entry once: those whose cursor is at
// least the lowest not yet reported. The sensor answers with its whole log
// every time, so an entry that cannot be read is logged once too: one with a
// cursor is passed like a good one, one without is remembered.
class AlertsReader {
public:
    AlertsReader(std::string hostname, std::string api_version, uint64_t cursor = 0,
                 std::chrono::milliseconds timeout = DEFAULT_FETCH_TIMEOUT);

    // The new alerts, possibly none; an entry that cannot be read is logged
    // and skipped. Nothing, without a line, when the request failed or its
    // answer holds no alert log: the caller says so.
    std::optional<std::vector<Alert>> get_new_alerts();

    uint64_t cursor() const { return _cursor; }

private:
    std::string _hostname;
    std::string _api_version;
    uint64_t _cursor;
    std::chrono::milliseconds _timeout;
    // The entries without a readable cursor already logged, as their text;
    // forgotten whole when it reaches its bound.
    static constexpr size_t MAX_UNPLACED = 256;
    std::set<std::string> _unplaced;
};

}  // namespace orvanta::ouster_lidar
