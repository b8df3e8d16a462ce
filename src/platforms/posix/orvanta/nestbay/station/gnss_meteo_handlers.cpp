/*
 * Passes data between the station's topics and the ground server. New GNSS positions and weather
 * readings are taken from their topics as raw bytes, checked for length, decoded and sent as
 * reports. In the other direction the ground's corrections and static-position switch are decoded,
 * published on their topics and acknowledged. Both update() methods replace the base class's step
 * without calling it, so reports follow the arrival of data and not PERIOD_US.
 */
#include "orvanta/nestbay/station/gnss_meteo_handlers.h"

#include "orvanta/console/console.h"
#include "orvanta/framework_topics/framework_topics.h"
#include "orvanta/msgs/nestbay.h"
#include "orvanta/msgs/ornet.h"
#include "orvanta/nestbay/station/station_ornet.h"

namespace orvanta::ornet {

namespace {

using nestbay::ACK_ACCEPTED;
using nestbay::ACK_REFUSED;

constexpr const char* kBadCorrections = "Failed to parse GNSS corrections data";

}  // namespace

GnssHandler::GnssHandler(ORNetBridge& bridge)
    : ORNetHandler(bridge, PERIOD_US), _reports(topics::telebase_gnss_report_group(), false) {}

void GnssHandler::update(const long& now) {
    (void)now;
    // Bounds the copy of one message; bytes starts with length 0 and this array's capacity.
    uint8_t storage[64];
    Slice<uint8_t> bytes{storage, 0, sizeof(storage)};
    // The subscription has to be asked first, since it sets bytes.len. A message shorter than the
    // fixed part is dropped, because read_fixed() below gets a bare pointer and no length.
    if (!_reports.update(bytes) || bytes.len < msgs::nestbay::telebase_gnss_report::FIXED_SIZE) {
        return;
    }
    msgs::nestbay::telebase_gnss_report position;
    const uint8_t* p = bytes.data;
    position.read_fixed(p);
    // Filled by position, so the order here must follow the report's field order; swapping two
    // fields in the message type would mix up values without a compile error.
    const msgs::ornet::station_gnss_report report{position.lat,   position.lon,   position.alt_el,
                                                  position.fix,   position.error, position.sats};
    nestbay::send_report(_bridge, report);
}

void GnssHandler::send(const long& now) {
    (void)now;
    nestbay::send_report(_bridge, msgs::ornet::station_gnss_static{1});
}

// The ids must stay the same as those that handle_ornet_request() takes.
bool GnssHandler::refuse_ornet_request(uint32_t, const ::msgcodec::MessageInfo& message, Slice<uint8_t>& response) {
    return nestbay::refuse_ack(message, {msgs::ornet::gnss_corr_data::ID, msgs::ornet::station_gnss_static::ID}, response);
}

bool GnssHandler::handle_ornet_request(uint32_t peer, const ::msgcodec::MessageInfo& message,
                                       Slice<uint8_t>& response) {
    (void)peer;
    if (message.id != msgs::ornet::gnss_corr_data::ID && message.id != msgs::ornet::station_gnss_static::ID) {
        return false;
    }
    // Checked before anything is published, so that a request does not take effect on a topic
    // while its ack has no room.
    if (!nestbay::has_room_for_ack(response)) {
        return false;
    }
    // The check above let only two ids through, so whatever is not corrections is the static
    // switch.
    const uint8_t error =
        message.id == msgs::ornet::gnss_corr_data::ID ? handle_corrections(message) : handle_static(message);
    return nestbay::write_ack(response, error);
}

uint8_t GnssHandler::handle_corrections(const ::msgcodec::MessageInfo& message) {
    // The data bytes are copied into the bridge's scratch buffer, which
    // bounds their number.
    Slice<uint8_t> memory = _bridge.dynamic_buffer();
    // The decoded data may lie in the bridge's scratch buffer, so it has to be published before
    // that buffer is used again.
    msgs::ornet::gnss_corr_data corrections;
    if (!msgcodec::deserialize(message, corrections, memory)) {
        debug(kBadCorrections);
        return ACK_REFUSED;
    }
    msgs::nestbay::telebase_gnss_corr published;
    published.protocol = corrections.protocol;
    published.data = corrections.data;
    topics::telebase_gnss_corr()->publish(published);
    return ACK_ACCEPTED;
}

// Publishes the switch only if no newer request has set it. An older one that arrives late is
// refused, so the ground does not take it for applied.
uint8_t GnssHandler::handle_static(const ::msgcodec::MessageInfo& message) {
    msgs::ornet::station_gnss_static request;
    if (!msgcodec::deserialize(message, request)) {
        // The Part's wording for every malformed GNSS request.
        debug(kBadCorrections);
        return ACK_REFUSED;
    }
    // A switch behind a newer request that set it stays as that one asked.
    guarantor::Guarantor& order = _bridge.get_guarantor();
    // The handler orders a single setting, so its key is simply 0.
    if (_settings.superseded(0, order)) {
        debug_named_limited(_superseded_lines, order.clock(), "gnss-handler",
                            "static-position switch left out: a newer request set it");
        return ACK_REFUSED;
    }
    _settings.note(0, order);
    // The value goes out as the ground sent it, without a check of its range.
    topics::telebase_gnss_mode()->publish(msgs::nestbay::telebase_gnss_mode{request.static_enabled});
    return ACK_ACCEPTED;
}

MeteoHandler::MeteoHandler(ORNetBridge& bridge)
    : ORNetHandler(bridge, PERIOD_US), _readings(topics::meteo_data(), false) {}

void MeteoHandler::update(const long& now) {
    (void)now;
    uint8_t storage[64];
    Slice<uint8_t> bytes{storage, 0, sizeof(storage)};
    // Same order as for positions: fetch first, then check the length before the fixed part is
    // read.
    if (!_readings.update(bytes) || bytes.len < msgs::nestbay::meteo_data::FIXED_SIZE) {
        return;
    }
    msgs::nestbay::meteo_data reading;
    const uint8_t* p = bytes.data;
    reading.read_fixed(p);
    // Zeroed and then set field by field, so the two message types may order their fields
    // differently.
    msgs::ornet::meteo_data report{};
    report.light = reading.ligth;
    report.baro_pressure = reading.baro_pressure;
    report.wind_direction = reading.wind_direction;
    report.temperature = reading.temperature;
    report.wind_speed = reading.wind_speed;
    report.gust_speed = reading.gust_speed;
    report.acc_rainfall = reading.acc_rainfall;
    report.u_v = reading.u_v;
    report.humidity = reading.humidity;
    nestbay::send_report(_bridge, report);
}

}  // namespace orvanta::ornet
