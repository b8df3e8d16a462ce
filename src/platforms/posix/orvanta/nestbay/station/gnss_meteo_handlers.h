#pragma once

// The station's GNSS and weather reports to the ground server, and the
// ground server's GNSS requests to the station's topics.

#include <cstdint>

#include "orvanta/ornet/ornet_bridge.h"
#include "orvanta/ornet/ornet_handler.h"
#include "orvanta/topics/subscription.h"

namespace orvanta::ornet {

// Sends every new position of the active TELEBASE_GNSS_REPORT source as
// station_gnss_report, and puts the ground's corrections (gnss_corr_data) on
// TELEBASE_GNSS_CORR and its static-position switch (station_gnss_static) on
// TELEBASE_GNSS_MODE.
class GnssHandler : public ORNetHandler {
public:
    static constexpr long PERIOD_US = 1000000;

    explicit GnssHandler(ORNetBridge& bridge);
    ~GnssHandler() override = default;

    // Replaces the periodic step: runs every turn.
    void update(const long& now) override;
    bool handle_ornet_request(uint32_t peer, const ::msgcodec::MessageInfo& message,
                              Slice<uint8_t>& response) override;
    bool refuse_ornet_request(uint32_t peer, const ::msgcodec::MessageInfo& message,
                              Slice<uint8_t>& response) override;
    // Would report the static-position switch; the update above never calls it.
    void send(const long& now) override;

private:
    uint8_t handle_corrections(const ::msgcodec::MessageInfo& message);
    uint8_t handle_static(const ::msgcodec::MessageInfo& message);

    // The last message taken from each member of the group, by index.
    RawGroupSubscription _reports;
    // Whose request set the static-position switch last.
    guarantor::SettingOrder<1> _settings;
    LogLimiter _superseded_lines;
};

// Sends every new METEO_DATA reading as meteo_data.
class MeteoHandler : public ORNetHandler {
public:
    static constexpr long PERIOD_US = 1000000;

    explicit MeteoHandler(ORNetBridge& bridge);
    ~MeteoHandler() override = default;

    void update(const long& now) override;

private:
    RawSubscription _readings;
};

}  // namespace orvanta::ornet
