/*
 * Talks to the package server over libcurl: fetches the node's package list and reports its update
 * status. A client builds its authentication header once, in its constructor, and prepare()
 * attaches it to each handle before the http helpers run the request. A list reply passes the
 * status check, the JSON parse and the field checks in that order, and the first failure ends it
 * with no value and one reason for the refusal log. The field checks share has() and refuse(), so
 * a reason names a field and its place in the same form throughout.
 */
#include "orvanta/fwpush_core/package_server/package_server.h"

#include <curl/curl.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <utility>

#include "orvanta/console/console.h"
#include "orvanta/fwpush_core/http/http.h"
#include "orvanta/ornet/packetizer.h"

namespace orvanta::fwpush_core {

namespace {

constexpr const char* kName = "fwpush_core";

using json = nlohmann::json;

// Why a reply is refused, when the caller asks: the field, by its name and
// place, never its value (a repository's password among them).
bool refuse(std::string* why, std::string reason) {
    // A null `why` means the caller wants no reason; the text is then dropped.
    if (why != nullptr) {
        *why = std::move(reason);
    }
    // The constant false lets a checker refuse and return in one statement. The parsers that
    // return an optional ignore it and return no value themselves.
    return false;
}

std::string quoted(const char* key) { return std::string("\"") + key + "\""; }

// `item[key]` is there and of its JSON type (`is`, named `type`): false, with
// the reason, when not. `where` names the item ("" for the reply itself).
bool has(const json& item, const char* key, const std::string& where, bool (json::*is)() const noexcept,
         const char* type, std::string* why) {
    // This test must come first: operator[] on a const json has undefined behaviour for a key that
    // is absent. A missing hash reads: missing "hash" field in "packages_info".
    if (!item.contains(key)) {
        return refuse(why, "missing " + quoted(key) + " field" + (where.empty() ? "" : " in " + where));
    }
    // A JSON null counts as present, so it is refused here for its type and not as missing.
    if (!(item[key].*is)()) {
        return refuse(why, quoted(key) + (where.empty() ? "" : " of " + where) + " is not " + type);
    }
    return true;
}

bool has_text(const json& item, const char* key, const std::string& where, std::string* why) {
    return has(item, key, where, &json::is_string, "a string", why);
}

// Turns one entry of "apts" into an APTInfo, or gives no value with the reason in `why`. `where`
// is the entry's place, such as "apts"[1], and appears in each reason.
std::optional<APTInfo> parse_apt(const json& item, const std::string& where, std::string* why) {
    if (!item.is_object()) {
        refuse(why, where + " is not an object");
        return std::nullopt;
    }
    if (!has_text(item, "url", where, why)) {
        return std::nullopt;
    }
    APTInfo apt;
    apt.url = item["url"].get<std::string>();
    // Both fields are optional: an absent one leaves its string empty, but one that is there must
    // be a string.
    for (const char* key : {"login", "pass"}) {
        if (item.contains(key)) {
            if (!has_text(item, key, where, why)) {
                return std::nullopt;
            }
            (std::string(key) == "login" ? apt.login : apt.pass) = item[key].get<std::string>();
        }
    }
    // Both or neither. An empty string counts as not given, so a "login" of "" beside a filled
    // "pass" is refused just like a "pass" alone.
    if (apt.login.empty() != apt.pass.empty()) {
        refuse(why, where + " has " +
                        (apt.login.empty() ? "a \"pass\" without a \"login\"" : "a \"login\" without a \"pass\""));
        return std::nullopt;
    }
    return apt;
}

std::optional<PackageInfo> parse_package(const json& item, const std::string& where, std::string* why) {
    if (!item.is_object()) {
        refuse(why, where + " is not an object");
        return std::nullopt;
    }
    // The || stops at the first bad field, so `why` holds one reason even when both fields are
    // wrong.
    if (!has_text(item, "name", where, why) || !has_text(item, "version", where, why)) {
        return std::nullopt;
    }
    return PackageInfo{item["name"].get<std::string>(), item["version"].get<std::string>()};
}

std::string base64(const uint8_t* data, size_t n) {
    // Base64 gives 4 characters for each started group of 3 bytes, and EVP_EncodeBlock adds a
    // terminating NUL, hence the + 1. For 38 bytes: 4 * 13 + 1 = 53 bytes of room, of which 52 are
    // text.
    std::string out(4 * ((n + 2) / 3) + 1, '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n));
    // EVP_EncodeBlock's count leaves out the NUL, so this cuts it off the string.
    out.resize(written > 0 ? static_cast<size_t>(written) : 0);
    return out;
}

}  // namespace

// The check for a package that stands alone: with no array index to give, its reasons say "the
// package".
std::optional<PackageInfo> parse_package_info_struct(const json& item, std::string* why) {
    return parse_package(item, "the package", why);
}

// Checks the outer fields first, then each entry in order. Fields it does not know are ignored,
// empty arrays are accepted, and one bad entry drops the whole list.
std::optional<PackagesInfo> parse_packages_info(const json& reply, std::string* why) {
    try {
        if (!reply.is_object()) {
            refuse(why, "the reply is not a JSON object");
            return std::nullopt;
        }
        const std::string list_name = quoted("packages_info");
        if (!has(reply, "apts", "", &json::is_array, "an array", why) ||
            !has(reply, "packages_info", "", &json::is_object, "an object", why)) {
            return std::nullopt;
        }
        // A reference into `reply`, taken once "packages_info" is known to be there and an object.
        const json& list = reply["packages_info"];
        if (!has(list, "packages", list_name, &json::is_array, "an array", why) ||
            !has_text(list, "hash", list_name, why)) {
            return std::nullopt;
        }
        PackagesInfo info;
        info.hash = list["hash"].get<std::string>();
        size_t index = 0;
        for (const json& item : reply["apts"]) {
            // The index is part of the reason, so a bad second source is named "apts"[1].
            std::optional<APTInfo> apt = parse_apt(item, "\"apts\"[" + std::to_string(index++) + "]", why);
            if (!apt) {
                return std::nullopt;
            }
            info.apts.push_back(std::move(*apt));
        }
        index = 0;
        for (const json& item : list["packages"]) {
            std::optional<PackageInfo> package =
                parse_package(item, "\"packages\"[" + std::to_string(index++) + "]", why);
            if (!package) {
                return std::nullopt;
            }
            info.packages.push_back(std::move(*package));
        }
        return info;
    } catch (const std::exception& e) {
        // No memory for the list (the JSON library's own errors cannot come
        // from what was checked above).
        refuse(why, std::string("the reply could not be read: ") + e.what());
        return std::nullopt;
    }
}

HttpAuthentificator::HttpAuthentificator(const msgs::firmware_configurator::ornet_config& config) {
    // Working buffer for the packetizer, wiped at the end of the constructor because it has held
    // the packet before sealing.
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
    // Room for exactly the 4-byte payload plus the overhead of encryption.
    SliceAlloc<uint8_t, ornet::PACKET_ENCRYPTED_OVERHEAD + sizeof(payload)> sealed;
    if (packetizer.serialize(packet, sealed) != ornet::PACKETIZER_OK) {
        // A 4-byte payload under a 16-byte key always seals.
        debug_named(kName, "ERROR: failed to make the API key");
        std::abort();
    }
    make_header_list(base64(sealed.data, sealed.len));
    explicit_bzero(plaintext, sizeof(plaintext));
}

// `key` is taken by value, so the wipe clears this constructor's own copy and not the caller's
// string.
HttpAuthentificator::HttpAuthentificator(std::string key) {
    make_header_list(key);
    explicit_bzero(key.data(), key.size());
}

HttpAuthentificator::~HttpAuthentificator() {
    curl_slist_free_all(_headers);
    explicit_bzero(_line.data(), _line.size());
}

// Passing nullptr starts a new list. libcurl copies the text into it, so the list does not point
// into _line.
void HttpAuthentificator::make_header_list(const std::string& key) {
    _line = std::string(HEADER_NAME) + key;
    _headers = curl_slist_append(nullptr, _line.c_str());
}

// libcurl stores the pointer and does not copy the list.
void HttpAuthentificator::add_auth_fields(void* handle) const {
    curl_easy_setopt(static_cast<CURL*>(handle), CURLOPT_HTTPHEADER, _headers);
}

// REFUSAL_KINDS is the last enumerator, so its value is the number of kinds before it: 3.
API::API(const msgs::firmware_configurator::ornet_config& config, HostPort&& server, std::function<int64_t()> clock)
    : _auth(config),
      _host(std::move(server.host)),
      _port_text(std::move(server.port_str)),
      _port(server.port),
      _refusals(REFUSAL_KINDS, std::move(clock)) {}

void* API::prepare(const char* path) {
    CURL* curl = curl_easy_init();
    if (curl == nullptr) {
        return nullptr;
    }
    const std::string url = _host + ":" + _port_text + path;
    // libcurl copies the URL, so the local string may end with this function.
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
    // The library sorts object keys, so "error" comes before "ready" in the body.
    const std::string body = json{{"error", error}, {"ready", ready}}.dump();
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "PUT");
    // COPYPOSTFIELDS copies the body, which ends with this function; plain POSTFIELDS would leave
    // a dangling pointer. It also makes the request a POST, whose verb the custom request above
    // replaces with PUT.
    curl_easy_setopt(curl, CURLOPT_COPYPOSTFIELDS, body.c_str());
    return curl;
}

std::future<std::optional<PackagesInfo>> API::get_packages_info() {
    void* handle = prepare_get_fw_info_request();
    if (handle == nullptr) {
        return http::no_result<PackagesInfo>();
    }
    // The request's thread reads the refusal log; its future ends before
    // this client goes.
    return http::run_request<PackagesInfo>(
        handle, [this](const http::RequestResponse& response) { return read_packages_info(response); });
}

std::optional<PackagesInfo> API::read_packages_info(const http::RequestResponse& response) {
    if (response.code != 200) {
        _refusals.say(STATUS, nullptr, "ERROR: status code %u for /firmware/update request",
                      static_cast<unsigned>(response.code));
        return std::nullopt;
    }
    json reply;
    // parse_error derives from json::exception, so its handler has to stand before the general
    // one.
    try {
        reply = json::parse(response.body);
    } catch (const json::parse_error& e) {
        // The reply may hold a repository's password, and the parser's own
        // text quotes what it read last: only the place is said.
        _refusals.say(BODY, kName,
                      "ERROR: failed to parse packages info JSON (%zu bytes) reason syntax error at byte %zu",
                      response.body.size(), static_cast<size_t>(e.byte));
        return std::nullopt;
    } catch (const json::exception& e) {
        // A number beyond what the parser holds: its text quotes the number.
        _refusals.say(BODY, kName, "ERROR: failed to parse packages info JSON (%zu bytes) reason JSON error %d",
                      response.body.size(), e.id);
        return std::nullopt;
    }
    std::string why;
    std::optional<PackagesInfo> info = parse_packages_info(reply, &why);
    if (!info) {
        _refusals.say(FIELDS, kName, "ERROR: packages info refused: %s", why.c_str());
    }
    return info;
}

// Three outcomes: true for status 200, false for another status such as 204, and no value when the
// request could not be made or got no reply.
std::future<std::optional<bool>> API::set_update_status(bool ready, bool error) {
    void* handle = prepare_set_update_status_request(ready, error);
    if (handle == nullptr) {
        return http::no_result<bool>();
    }
    return http::run_request<bool>(
        handle, [](const http::RequestResponse& response) { return std::optional<bool>(response.code == 200); });
}

}  // namespace orvanta::fwpush_core
