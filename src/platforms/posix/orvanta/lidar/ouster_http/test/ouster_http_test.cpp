/*
 * Runs the sensor's HTTP functions against a fake server on this machine and checks both what they
 * return and which lines they log. A test sets the server's routes, makes the call under test,
 * then compares the result with the captured log, so a failure that is silent or logged twice
 * shows up as well as a wrong value. The fixture gives each of its tests a server of its own,
 * while libcurl's set-up and the injected allocation failures are shared by the whole process. The
 * JSON conversions are tested last, without a server.
 */
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orvanta/c_callbacks/c_callbacks.h"
#include "orvanta/lidar/ouster_http/ouster_http.h"
#include "support/fake_server.h"
#include "support/log_capture.h"

namespace orvanta::ouster_lidar {
namespace {

using nlohmann::json;
using orvanta::test::FakeServer;
using LogCapture = orvanta::test::LogCapture;

// libcurl is initialised before any thread starts, as the program does.
const CURLcode kCurl = curl_global_init(CURL_GLOBAL_DEFAULT);

// Both flags are passed as JSON values, so a test can send a number, a boolean or text in the same
// place: time_document("yes", 1) puts text where a number belongs.
json time_document(const json& nmea, const json& pulse) {
    return {{"sensor", {{"multipurpose_io", {{"nmea", {{"locked", nmea}}}}}, {"sync_pulse_in", {{"locked", pulse}}}}}};
}

// Builds one complete log entry whose members all derive from the cursor, so a test can tell
// entries apart: alert(4) is active, has the id "0x01000004" and the message "message 4". The time
// is text holding a number, which lets a test pass text that converts partly or not at all.
json alert(uint32_t cursor, const std::string& realtime = "1700000000000000000") {
    return {{"active", cursor % 2 == 0},
            {"category", "LIDAR"},
            {"cursor", cursor},
            {"id", "0x0100000" + std::to_string(cursor)},
            {"level", "WARNING"},
            {"msg", "message " + std::to_string(cursor)},
            {"msg_verbose", "verbose " + std::to_string(cursor)},
            {"realtime", realtime}};
}

class OusterHttpTest : public ::testing::Test {
protected:
    // A failed assertion here keeps the test body from running, so a libcurl that did not start is
    // reported once and not as a row of failed fetches.
    void SetUp() override { ASSERT_EQ(kCurl, CURLE_OK); }
    // googletest makes a new fixture object for each test, so routes and recorded requests do not
    // carry over from one test to the next.
    FakeServer server{ORVANTA_FAKE_HTTP_SERVER};
};

TEST_F(OusterHttpTest, UrlHasNoScheme) {
    EXPECT_EQ(get_url("os-122.local", "v1", "time"), "os-122.local/api/v1/time");
    server.routes({{"/api/v1/time", {{"json", time_document(1, 1)}}}});
    ASSERT_TRUE(get_time_info(server.host(), "v1").has_value());
    const json requests = server.requests();
    // Exactly one request: an extra probe or a retry would fail here.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["method"], "GET");
    EXPECT_EQ(requests[0]["path"], "/api/v1/time");
}

// One reply and what get_time_info must make of it. The two lock flags are compared only when a
// result is expected, and the lines must match the log exactly, so an empty list means that
// nothing may be logged.
struct TimeCase {
    const char* name;
    json route;
    bool result;
    bool nmea;
    bool pulse;
    std::vector<std::string> lines;
};

TEST_F(OusterHttpTest, TimeStatus) {
    json no_pulse = time_document(1, 1);
    no_pulse["sensor"].erase("sync_pulse_in");
    // The cases separate two kinds of failure: a missing or misplaced object gives no result
    // silently, while a member that is there with the wrong type also gives a line. An error
    // status alone does not reject a reply: the 500 with a usable document still gives a result.
    const TimeCase cases[] = {
        {"numbers", {{"json", time_document(1, 0)}}, true, true, false, {}},
        {"booleans", {{"json", time_document(false, true)}}, true, false, true, {}},
        {"an error status with a JSON body", {{"status", 500}, {"json", time_document(0, 1)}}, true, false, true, {}},
        {"a missing object", {{"json", no_pulse}}, false, false, false, {}},
        {"sensor is not an object", {{"json", {{"sensor", 3}}}}, false, false, false, {}},
        {"locked as text",
         {{"json", time_document("yes", 1)}},
         false,
         false,
         false,
         {"error: Failed to parse JSON field locked. Reason: type must be number, "
          "but is string"}},
        {"a body that is not JSON", {{"text", "<html>busy</html>"}}, false, false, false, {}},
        {"no route: 404 with a JSON body", json(), false, false, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A null route in the table becomes a 404 with an empty object, so this case fails for
        // want of the members and not for want of JSON.
        server.routes({{"/api/v1/time", c.route.is_null() ? json{{"status", 404}, {"json", json::object()}} : c.route}});
        LogCapture log;
        const auto info = get_time_info(server.host(), "v1");
        // An assertion, not an expectation: a mismatch ends the test here, and the trace names the
        // case.
        ASSERT_EQ(info.has_value(), c.result);
        if (info) {
            EXPECT_EQ(info->nmea_locked, c.nmea);
            EXPECT_EQ(info->sync_pulse_in_locked, c.pulse);
        }
        EXPECT_EQ(log.lines(), c.lines);
    }

    // A caller that asks for the reason gets it instead of a line.
    server.routes({{"/api/v1/time", {{"json", time_document("yes", 1)}}}});
    // This capture starts after the table's cases, so the check for no lines covers only the call
    // that passes a string for the reason.
    LogCapture log;
    std::string why;
    EXPECT_FALSE(get_time_info(server.host(), "v1", DEFAULT_FETCH_TIMEOUT, &why).has_value());
    EXPECT_EQ(why, "Failed to parse JSON field locked. Reason: type must be number, "
                   "but is string");
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(OusterHttpTest, ASlowReplyGivesNoDocument) {
    // A reply far later than the bound below: only the time-out can end the
    // fetch within it, however busy the machine.
    server.routes({{"/api/v1/sensor/metadata/sensor_info", {{"delay", 60.0}, {"json", {{"status", "RUNNING"}}}}}});
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(get_sensor_info(server.host(), "v1", std::chrono::milliseconds(150)).has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    // The same path now answers at once, which shows that a timed-out fetch does not spoil the one
    // after it.
    server.routes({{"/api/v1/sensor/metadata/sensor_info", {{"json", {{"status", "RUNNING"}}}}}});
    const auto info = get_sensor_info(server.host(), "v1");
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ((*info)["status"], "RUNNING");
}

// libcurl calls the reply's callbacks: a reply that finds no memory there
// (an address-space limit) is no answer, said in a line, and the next fetch
// goes on as usual.
TEST_F(OusterHttpTest, AReplyWithoutMemoryIsNoAnswer) {
    server.routes({{"/api/v1/time", {{"json", time_document(1, 1)}}}});
    for (const char* callback : {"HTTP reply body", "HTTP reply header"}) {
        SCOPED_TRACE(callback);
        LogCapture log;
        // Arms one failure for the named callback. It is used up by the next fetch, which is why
        // the fetch after that succeeds without any reset.
        c_callbacks::inject_bad_alloc(callback);
        EXPECT_FALSE(get_time_info(server.host(), "v1").has_value());
        // Proves that the fetch failed inside this callback; without the count, a fetch that
        // failed for some other reason would pass too.
        EXPECT_EQ(c_callbacks::injected(callback), 1);
        EXPECT_EQ(log.lines(), std::vector<std::string>{"error: HTTP: a reply dropped, its " + std::string(callback) +
                                                        " could not be kept: std::bad_alloc"});
        EXPECT_TRUE(get_time_info(server.host(), "v1").has_value());
        // A configuration sent by POST the same way.
        const std::string body = R"({"operating_mode":"NORMAL"})";
        c_callbacks::inject_bad_alloc(callback);
        // This test sets no route for this path, so the checks are about whether a reply comes
        // back at all, not about its status.
        EXPECT_FALSE(fetch(server.host() + "/kit/v1/config", DEFAULT_FETCH_TIMEOUT, &body).has_value());
        EXPECT_EQ(c_callbacks::injected(callback), 1);
        EXPECT_TRUE(fetch(server.host() + "/kit/v1/config", DEFAULT_FETCH_TIMEOUT, &body).has_value());
    }
    // The injections belong to the process and not to the fixture, so they are cleared before
    // another test runs.
    c_callbacks::clear_injections();
}

TEST_F(OusterHttpTest, AlertsAreReportedOnceFromTheCursor) {
    server.routes({{"/api/v1/sensor/alerts", {{"json", {{"log", {alert(3), alert(4), alert(5)}}}}}}});
    // Starting at 4 drops alert 3 and keeps 4 and 5. The reader's cursor then stands one past the
    // highest alert seen, at 6.
    AlertsReader reader(server.host(), "v1", 4);
    auto alerts = reader.get_new_alerts();
    ASSERT_TRUE(alerts.has_value());
    ASSERT_EQ(alerts->size(), 2u);
    EXPECT_EQ((*alerts)[0].cursor, 4u);
    EXPECT_TRUE((*alerts)[0].active);
    EXPECT_EQ((*alerts)[0].category, "LIDAR");
    EXPECT_EQ((*alerts)[0].id, "0x01000004");
    EXPECT_EQ((*alerts)[0].level, "WARNING");
    EXPECT_EQ((*alerts)[0].msg, "message 4");
    EXPECT_EQ((*alerts)[0].msg_verbose, "verbose 4");
    EXPECT_EQ((*alerts)[0].realtime, 1700000000000000000);
    EXPECT_EQ((*alerts)[1].cursor, 5u);
    EXPECT_EQ(reader.cursor(), 6u);
    // The server sends the same three entries again; all of them are below 6, so the result is an
    // empty list, which differs from no result.
    alerts = reader.get_new_alerts();
    ASSERT_TRUE(alerts.has_value());
    EXPECT_TRUE(alerts->empty());
    EXPECT_EQ(reader.cursor(), 6u);
}

TEST_F(OusterHttpTest, TheHighestCursorDoesNotWrap) {
    server.routes({{"/api/v1/sensor/alerts", {{"json", {{"log", {alert(7), alert(4294967295u)}}}}}}});
    AlertsReader reader(server.host(), "v1");
    ASSERT_EQ(reader.get_new_alerts()->size(), 2u);
    // One past 4294967295 needs more than 32 bits. A cursor that wrapped to 0 would let both
    // alerts through again on the next read.
    EXPECT_EQ(reader.cursor(), 4294967296u);
    EXPECT_TRUE(reader.get_new_alerts()->empty());
}

// Each bad entry costs only itself. An entry with a missing member or a cursor of the wrong type
// is dropped, while an unreadable time still leaves the alert in the list.
TEST_F(OusterHttpTest, AMalformedAlertIsSkipped) {
    json no_verbose = alert(2);
    no_verbose.erase("msg_verbose");
    json bad_cursor = alert(3);
    bad_cursor["cursor"] = "3";
    server.routes({{"/api/v1/sensor/alerts",
                    {{"json", {{"log", {alert(1), no_verbose, bad_cursor, alert(4, "42abc"), alert(5, "soon")}}}}}}});
    LogCapture log;
    AlertsReader reader(server.host(), "v1");
    const auto alerts = reader.get_new_alerts();
    ASSERT_TRUE(alerts.has_value());
    ASSERT_EQ(alerts->size(), 3u);
    EXPECT_EQ((*alerts)[0].cursor, 1u);
    EXPECT_EQ((*alerts)[1].cursor, 4u);
    // The conversion stops at the first character that is not a digit, so "42abc" gives 42 and no
    // line; "soon" has no digits, gives 0 and is logged.
    EXPECT_EQ((*alerts)[1].realtime, 42);
    EXPECT_EQ((*alerts)[2].cursor, 5u);
    EXPECT_EQ((*alerts)[2].realtime, 0);
    EXPECT_EQ(reader.cursor(), 6u);
    // In the order of the entries: one line for the missing member, two for the text cursor (the
    // field, then the alert), and one for the time.
    const std::vector<std::string> want = {
        "error: Failed to parse alert",
        "error: Failed to parse JSON field cursor. Reason: type must be number, but "
        "is string",
        "error: Failed to parse alert",
        "error: Failed to parse timestamp soon. Reason: stoll",
    };
    EXPECT_EQ(log.lines(), want);

    // The sensor answers with its whole log every time: what was logged is
    // not logged again, a new bad entry is, once, and new alerts still come.
    json other_bad_cursor = alert(7);
    // An entry without a usable cursor cannot be recognised as old by comparing cursors, so its
    // silence on later reads has to come from something else the reader remembers.
    other_bad_cursor["cursor"] = -1.5;
    server.routes({{"/api/v1/sensor/alerts",
                    {{"json",
                      {{"log",
                        {alert(1), no_verbose, bad_cursor, alert(4, "42abc"), alert(5, "soon"), other_bad_cursor,
                         alert(6)}}}}}}});
    for (int read = 0; read < 3; ++read) {
        SCOPED_TRACE(read);
        LogCapture again;
        const auto more = reader.get_new_alerts();
        ASSERT_TRUE(more.has_value());
        // Alert 6 stands behind the broken entry, so receiving it on the first read also shows
        // that a bad entry does not end the pass.
        ASSERT_EQ(more->size(), read == 0 ? 1u : 0u);
        EXPECT_EQ(reader.cursor(), 7u);
        const std::vector<std::string> new_lines = {
            "error: Failed to parse JSON field cursor. Reason: value -1.5 is not a whole number in [0, 4294967295]",
            "error: Failed to parse alert"};
        EXPECT_EQ(again.lines(), read == 0 ? new_lines : std::vector<std::string>{});
    }
}

TEST_F(OusterHttpTest, AlertReadsWithoutResult) {
    struct NoResultCase {
        const char* name;
        json route;
        std::vector<std::string> lines;
    };
    // Each document lacks a usable "log" array, which must give no result rather than an empty
    // list: an empty list means that the sensor answered and had nothing new.
    const NoResultCase cases[] = {
        // Said by the caller, which limits a sensor's repeated failures.
        {"not JSON", {{"text", "not json"}}, {}},
        {"no log", {{"json", {{"entries", json::array()}}}}, {}},
        {"log not an array", {{"json", {{"log", {{"a", 1}}}}}}, {}},
        {"document not an object", {{"json", {1, 2}}}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.routes({{"/api/v1/sensor/alerts", c.route}});
        LogCapture log;
        AlertsReader reader(server.host(), "v1");
        EXPECT_FALSE(reader.get_new_alerts().has_value());
        EXPECT_EQ(log.lines(), c.lines);
    }
    // Stopping the server comes last because the cases above need it; from here the fetch itself
    // gets no reply.
    server.stop();
    LogCapture log;
    AlertsReader reader(server.host(), "v1");
    EXPECT_FALSE(reader.get_new_alerts().has_value());
    EXPECT_TRUE(log.lines().empty());
}

TEST(OusterJsonValue, Conversions) {
    // The values sit on both sides of what the targets hold: 300 is past 255, and 1099511627776 is
    // past 4294967295. 2.9 and 3.0 separate a fraction from a whole number written as one.
    const json doc = {{"n", 7},   {"big", 300}, {"t", true},   {"f", false},          {"s", "text"},
                      {"x", 2.9}, {"w", 3.0},   {"neg", -1.5}, {"huge", 1099511627776}, {"minus", -1}};
    LogCapture log;
    uint8_t u8 = 99;
    EXPECT_TRUE(parse_json_value(doc, "n", u8));
    EXPECT_EQ(u8, 7);
    EXPECT_TRUE(parse_json_value(doc, "t", u8));
    EXPECT_EQ(u8, 1);
    EXPECT_TRUE(parse_json_value(doc, "w", u8));
    EXPECT_EQ(u8, 3);
    uint32_t u32 = 5;
    EXPECT_TRUE(parse_json_value(doc, "f", u32));
    EXPECT_EQ(u32, 0u);
    EXPECT_TRUE(log.lines().empty());

    // Numbers the type cannot hold are refused, not wrapped or cut: one line
    // each, out unchanged.
    std::string why;
    EXPECT_FALSE(parse_json_value(doc, "big", u8, why));
    EXPECT_EQ(why, "Failed to parse JSON field big. Reason: value 300 is out of range [0, 255]");
    EXPECT_FALSE(parse_json_value(doc, "x", u8, why));
    EXPECT_EQ(why, "Failed to parse JSON field x. Reason: value 2.9 is not a whole number in [0, 255]");
    EXPECT_FALSE(parse_json_value(doc, "neg", u32, why));
    EXPECT_EQ(why, "Failed to parse JSON field neg. Reason: value -1.5 is not a whole number in [0, 4294967295]");
    EXPECT_FALSE(parse_json_value(doc, "huge", u32, why));
    EXPECT_EQ(why, "Failed to parse JSON field huge. Reason: value 1099511627776 is out of range [0, 4294967295]");
    EXPECT_FALSE(parse_json_value(doc, "minus", u32, why));
    EXPECT_EQ(why, "Failed to parse JSON field minus. Reason: value -1 is out of range [0, 4294967295]");
    // Still the values from "w" and "f", after five refusals.
    EXPECT_EQ(u8, 3);
    EXPECT_EQ(u32, 0u);
    EXPECT_TRUE(log.lines().empty());
    // Without a string for the reason, the same text goes to the log with "error: " in front.
    EXPECT_FALSE(parse_json_value(doc, "big", u8));
    EXPECT_EQ(log.lines(), std::vector<std::string>{"error: Failed to parse JSON field big. Reason: value 300 is out "
                                                    "of range [0, 255]"});
    log.clear();
    bool b = false;
    EXPECT_TRUE(parse_json_value(doc, "t", b));
    EXPECT_TRUE(b);
    std::string s;
    EXPECT_TRUE(parse_json_value(doc, "s", s));
    EXPECT_EQ(s, "text");
    EXPECT_TRUE(log.lines().empty());

    // Missing members and non-objects: false, nothing logged, out unchanged.
    u8 = 9;
    EXPECT_FALSE(parse_json_value(doc, "absent", u8));
    EXPECT_FALSE(parse_json_value(json::array({1}), "n", u8));
    EXPECT_FALSE(parse_json_value(json(), "n", u8));
    EXPECT_EQ(u8, 9);
    EXPECT_TRUE(log.lines().empty());

    // Mistyped members: false, one line each, out unchanged.
    EXPECT_FALSE(parse_json_value(doc, "n", b));
    EXPECT_FALSE(parse_json_value(doc, "n", s));
    EXPECT_FALSE(parse_json_value(doc, "s", u32));
    EXPECT_EQ(u8, 9);
    EXPECT_TRUE(b);
    EXPECT_EQ(s, "text");
    EXPECT_EQ(log.count_containing("error: Failed to parse JSON field n. Reason: "), 2u);
    EXPECT_EQ(log.count_containing("error: Failed to parse JSON field s. Reason: "), 1u);
}

}  // namespace
}  // namespace orvanta::ouster_lidar
