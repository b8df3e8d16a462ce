#pragma once

// The ground server for the station's tests: the shared in-process ORNet
// ground with the station's addresses and key.

#include <cstdint>

#include "orvanta/ornet/test/ground_peer/ornet_link.h"

namespace orvanta::station_test {

using ground_peer::Bytes;
using ground_peer::GroundRecord;
using ground_peer::Key;

constexpr Key GROUND_KEY = {0x3A, 0x11, 0x90, 0x5C, 0xE2, 0x07, 0x6B, 0xD4,
                            0x18, 0xA5, 0x72, 0x0F, 0xC9, 0x36, 0x8E, 0x51};
constexpr uint32_t GROUND_ADDRESS = 0x00010001;
constexpr uint32_t STATION_ORNET_ADDRESS = 0x00020005;
constexpr uint8_t ORNET_FRAME = ground_peer::OrnetLink::ORNET_FRAME;
constexpr uint8_t INNER_PROTOCOL = ground_peer::OrnetLink::INNER_PROTOCOL;
constexpr uint8_t ACK = ground_peer::OrnetLink::ACK;

// The ORNet ids of the station's messages to and from the ground, written
// here from the message table rather than taken from the generated groups.
constexpr uint8_t SET_CHARGER_MANAGEMENT = 13;
constexpr uint8_t STATION_GNSS_REPORT = 14;
constexpr uint8_t STATION_CHARGER_STATE = 24;
constexpr uint8_t CLEAR_CHARGER_ERROR = 25;
constexpr uint8_t GNSS_CORR_DATA = 39;
constexpr uint8_t STATION_BATTERY_INFO = 40;
constexpr uint8_t SEQ_EXEC = 41;
constexpr uint8_t SEQ_STATUS = 42;
constexpr uint8_t MOTOR_STATE = 44;
constexpr uint8_t MOTOR_COMMAND = 45;
constexpr uint8_t KEEP_CHARGED = 47;
constexpr uint8_t STATION_GNSS_STATIC = 58;

class GroundLink : public ground_peer::OrnetLink {
public:
    GroundLink(net_device::NetDevice& end, const int64_t& now, Key key = GROUND_KEY)
        : OrnetLink(end, now, key, GROUND_ADDRESS, STATION_ORNET_ADDRESS) {}
};

}  // namespace orvanta::station_test
