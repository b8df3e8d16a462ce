/*
 * Runs blocking HTTP transfers with libcurl and turns the sensor's JSON replies into typed values.
 * A query builds its URL, fetches it, parses the body without exceptions, then picks members out
 * of the document through null-checked lookups and range-checked conversions. Failures come back
 * as empty optionals or false, so a caller has nothing to catch from a bad reply. Transfers share
 * no handle; what lasts between calls is the log limiters of the two libcurl callbacks and, in an
 * AlertsReader, its cursor and its set of entries already logged.
 */
#include "orvanta/lidar/ouster_http/ouster_http.h"

#include <curl/curl.h>
#include <spdlog/spdlog.h>

#include "orvanta/c_callbacks/c_callbacks.h"
#include "orvanta/json/json.h"
#include "orvanta/logging/limited_log.h"
#include "orvanta/tasks/tasks.h"

namespace orvanta::ouster_lidar {

namespace {

// A reply that finds no memory (an address-space limit) must not take the
// process with it: libcurl calls these, so nothing may be thrown through it.
// Taking nothing makes libcurl end the transfer with a write error, which
// the caller sees as no answer.
size_t append_reply(const char* callback, LogLimiter& lines, char* data, size_t size, size_t count, void* user) {
    return c_callbacks::guarded(
        callback, size_t{0},
        [&] {
            // `user` must be the std::string registered beside the callback in fetch(). The chunk
            // has no terminating zero, so its length comes from size * count, and returning that
            // same number tells libcurl to go on.
            static_cast<std::string*>(user)->append(data, size * count);
            return size * count;
        },
        [callback, &lines](const char* what) {
            log_limited(*spdlog::default_logger_raw(), lines, time_us(), spdlog::level::err,
                        "HTTP: a reply dropped, its {} could not be kept: {}", callback, what);
        });
}

}  // namespace

size_t HttpResponse::data_cb(char* data, size_t size, size_t count, void* user) {
    // Static, so the limit holds across transfers and not just within one; the header callback
    // keeps its own, so neither uses up the other's lines.
    static LogLimiter lines;
    return append_reply("HTTP reply body", lines, data, size, count, user);
}

size_t HttpResponse::header_cb(char* data, size_t size, size_t count, void* user) {
    static LogLimiter lines;
    return append_reply("HTTP reply header", lines, data, size, count, user);
}

std::optional<FetchResult> fetch(const std::string& url, std::chrono::milliseconds timeout,
                                 const std::string* json_body) {
    CURL* curl = curl_easy_init();
    if (curl == nullptr) {
        return std::nullopt;
    }
    // libcurl writes into these strings during curl_easy_perform, so they have to outlive it.
    HttpResponse response;
    curl_slist* headers = nullptr;
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &HttpResponse::data_cb);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response.data);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &HttpResponse::header_cb);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &response.header);
    // The limit covers the whole transfer, connecting included. libcurl reads 0 as no limit, so a
    // zero timeout would let the call block for as long as the peer does.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    // Threads of their own call this: a time-out must not raise SIGALRM.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // Setting POSTFIELDS is what turns the GET into a POST. libcurl keeps only the pointer to the
    // body, so the caller's string must stay unchanged until the transfer ends; the explicit size
    // spares it a search for a terminating zero.
    if (json_body != nullptr) {
        headers = curl_slist_append(headers, "Content-Type: application/json");
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, json_body->c_str());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(json_body->size()));
    }
    const CURLcode code = curl_easy_perform(curl);
    std::optional<FetchResult> result;
    // CURLE_OK means that a reply arrived, not that the server agreed: a 404 lands here too, with
    // its status and body.
    if (code == CURLE_OK) {
        result.emplace();
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result->status);
        // The address strings belong to the handle, so they are copied into the result before
        // curl_easy_cleanup frees them.
        char* ip = nullptr;
        if (curl_easy_getinfo(curl, CURLINFO_LOCAL_IP, &ip) == CURLE_OK && ip != nullptr) {
            result->local_ip = ip;
        }
        ip = nullptr;
        if (curl_easy_getinfo(curl, CURLINFO_PRIMARY_IP, &ip) == CURLE_OK && ip != nullptr) {
            result->remote_ip = ip;
        }
        result->body = std::move(response.data);
    }
    // The handle refers to the header list without copying it, so the list is freed only once the
    // transfer is over. Success and failure both pass here; for a GET the list is null, which
    // libcurl accepts.
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return result;
}

// Nothing is escaped and no slash is trimmed: "lidar", "v1" and "time" give "lidar/api/v1/time",
// while a path starting with a slash would give two in a row.
std::string get_url(std::string_view host, std::string_view version, std::string_view path) {
    std::string url(host);
    url += "/api/";
    url += version;
    url += "/";
    url += path;
    return url;
}

namespace {

// The reply's body as JSON; a failed transfer or a body that is not JSON
// gives nothing. The HTTP status is not looked at.
std::optional<nlohmann::json> fetch_json(std::string_view host, std::string_view version, std::string_view path,
                                         std::chrono::milliseconds timeout) {
    const auto reply = fetch(get_url(host, version, path), timeout);
    if (!reply) {
        return std::nullopt;
    }
    // With the last argument false a syntax error yields a discarded value instead of an
    // exception; an empty body ends that way too.
    nlohmann::json document = nlohmann::json::parse(reply->body, nullptr, false);
    if (document.is_discarded()) {
        return std::nullopt;
    }
    return document;
}

// The member `key` of `object` when `object` is an object holding it.
const nlohmann::json* member(const nlohmann::json& object, std::string_view key) {
    if (!object.is_object()) {
        return nullptr;
    }
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

}  // namespace

std::optional<nlohmann::json> http_get_time_info(std::string_view host, std::string_view version,
                                                 std::chrono::milliseconds timeout) {
    return fetch_json(host, version, "time", timeout);
}

std::optional<nlohmann::json> get_alerts(std::string_view host, std::string_view version,
                                         std::chrono::milliseconds timeout) {
    return fetch_json(host, version, "sensor/alerts", timeout);
}

std::optional<nlohmann::json> get_sensor_info(std::string_view host, std::string_view version,
                                              std::chrono::milliseconds timeout) {
    return fetch_json(host, version, "sensor/metadata/sensor_info", timeout);
}

// Two kinds of false are told apart by `why`: a missing member leaves it untouched, a refused
// value fills it. It is not cleared here, so callers pass an empty string.
template <typename T>
bool parse_json_value(const nlohmann::json& object, std::string_view key, T& out, std::string& why) {
    const nlohmann::json* value = member(object, key);
    if (value == nullptr) {
        return false;
    }
    // The sensor's numbers are checked like a file's: -1.5 or 2^40 for a
    // cursor is refused, not wrapped (nor left to the library's undefined
    // float conversion).
    std::string error;
    if (!json::detail::convert(*value, out, error)) {
        why = fmt::format("Failed to parse JSON field {}. Reason: {}", key, error);
        return false;
    }
    return true;
}

template <typename T>
bool parse_json_value(const nlohmann::json& object, std::string_view key, T& out) {
    std::string why;
    const bool parsed = parse_json_value(object, key, out, why);
    if (!why.empty()) {
        spdlog::error("{}", why);
    }
    return parsed;
}

// The template bodies are visible only in this source file, so other files can link against just
// the types listed here. A new type needs a line for each of the two overloads.
template bool parse_json_value<uint8_t>(const nlohmann::json&, std::string_view, uint8_t&);
template bool parse_json_value<uint32_t>(const nlohmann::json&, std::string_view, uint32_t&);
template bool parse_json_value<bool>(const nlohmann::json&, std::string_view, bool&);
template bool parse_json_value<std::string>(const nlohmann::json&, std::string_view, std::string&);
template bool parse_json_value<uint8_t>(const nlohmann::json&, std::string_view, uint8_t&, std::string&);
template bool parse_json_value<uint32_t>(const nlohmann::json&, std::string_view, uint32_t&, std::string&);
template bool parse_json_value<bool>(const nlohmann::json&, std::string_view, bool&, std::string&);
template bool parse_json_value<std::string>(const nlohmann::json&, std::string_view, std::string&, std::string&);

std::optional<TimeInfo> get_time_info(std::string_view host, std::string_view version,
                                      std::chrono::milliseconds timeout, std::string* why) {
    const auto document = http_get_time_info(host, version, timeout);
    if (!document) {
        return std::nullopt;
    }
    // Each step passes a null on, so a reply lacking any level of sensor.multipurpose_io.nmea or
    // sensor.sync_pulse_in ends at the one check below, with `why` untouched.
    const nlohmann::json* sensor = member(*document, "sensor");
    const nlohmann::json* io = sensor != nullptr ? member(*sensor, "multipurpose_io") : nullptr;
    const nlohmann::json* nmea = io != nullptr ? member(*io, "nmea") : nullptr;
    const nlohmann::json* pulse = sensor != nullptr ? member(*sensor, "sync_pulse_in") : nullptr;
    if (nmea == nullptr || pulse == nullptr) {
        return std::nullopt;
    }
    // Read as uint8_t because that takes both true/false and 0/1, where bool would refuse a
    // number. Any non-zero value counts as locked; 256 is out of range and refused.
    uint8_t nmea_locked = 0;
    uint8_t pulse_locked = 0;
    std::string reason;
    // The second read is skipped when the first fails, so `reason` holds one message at most. It
    // stays empty when "locked" is missing, and `*why` is then set to empty.
    if (!parse_json_value(*nmea, "locked", nmea_locked, reason) ||
        !parse_json_value(*pulse, "locked", pulse_locked, reason)) {
        if (why != nullptr) {
            *why = reason;
        } else if (!reason.empty()) {
            spdlog::error("{}", reason);
        }
        return std::nullopt;
    }
    // The pulse comes first, as in the struct's declaration; both are bool, so a swap would
    // compile unnoticed.
    return TimeInfo{pulse_locked != 0, nmea_locked != 0};
}

AlertsReader::AlertsReader(std::string hostname, std::string api_version, uint64_t cursor,
                           std::chrono::milliseconds timeout)
    : _hostname(std::move(hostname)), _api_version(std::move(api_version)), _cursor(cursor), _timeout(timeout) {}

// Starting at cursor 0, a log with 5 and 6 reports both and leaves _cursor at 7; if the next reply
// holds 5, 6 and 7, only 7 is new. _cursor has 64 bits so that passing 4294967295 gives 4294967296
// and not 0, which would report the log again. The state has no lock, so calls on one reader must
// not overlap.
std::optional<std::vector<Alert>> AlertsReader::get_new_alerts() {
    const auto document = get_alerts(_hostname, _api_version, _timeout);
    if (!document) {
        // Said by the caller, which limits a sensor's repeated failures.
        return std::nullopt;
    }
    const nlohmann::json* log = member(*document, "log");
    if (log == nullptr || !log->is_array()) {
        return std::nullopt;
    }
    std::vector<Alert> alerts;
    for (const nlohmann::json& entry : *log) {
        // The cursor first, without a line: an entry passed before is not
        // read (nor logged) again.
        uint32_t cursor = 0;
        std::string unread;
        const bool placed = parse_json_value(entry, "cursor", cursor, unread);
        // _cursor moves during this loop, so the log is expected in ascending order: after 8, a 7
        // or a second 8 counts as already passed.
        if (placed && cursor < _cursor) {
            continue;
        }
        if (!placed) {
            if (_unplaced.size() >= MAX_UNPLACED) {
                _unplaced.clear();
            }
            // The compact dump serves as the entry's identity; insert tells whether that text is
            // new, and a known one is skipped silently. After the set was emptied at its bound,
            // entries still in the log are logged once more.
            if (!_unplaced.insert(entry.dump()).second) {
                continue;
            }
            if (!unread.empty()) {
                spdlog::error("{}", unread);
            }
            spdlog::error("Failed to parse alert");
            continue;
        }
        // Passed whether it reads or not: it reads no better next time.
        _cursor = uint64_t{cursor} + 1;
        Alert alert;
        alert.cursor = cursor;
        std::string realtime;
        // Every field is required, and reading stops at the first that fails. A wrong type logs
        // its own reason before the general line; a missing field gives the general line alone.
        if (!parse_json_value(entry, "active", alert.active) ||
            !parse_json_value(entry, "category", alert.category) || !parse_json_value(entry, "id", alert.id) ||
            !parse_json_value(entry, "msg", alert.msg) || !parse_json_value(entry, "msg_verbose", alert.msg_verbose) ||
            !parse_json_value(entry, "level", alert.level) || !parse_json_value(entry, "realtime", realtime)) {
            // The entry is skipped, the others still count: dropping the
            // whole read would lose the alerts the cursor already passed.
            spdlog::error("Failed to parse alert");
            continue;
        }
        // Leading blanks and a sign are taken, text after the digits ignored.
        try {
            // "1700x" gives 1700; "abc" or a number beyond 64 bits throws, and the alert is still
            // delivered, with time 0.
            alert.realtime = std::stoll(realtime);
        } catch (const std::exception& e) {
            spdlog::error("Failed to parse timestamp {}. Reason: {}", realtime, e.what());
            alert.realtime = 0;
        }
        alerts.push_back(std::move(alert));
    }
    return alerts;
}

}  // namespace orvanta::ouster_lidar
