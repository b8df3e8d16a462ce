#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "orvanta/msgs/nestbay.h"
#include "orvanta/serial/serial_port.h"

namespace orvanta {

// Reads the frames of the station's Misol weather station from its serial
// line (9600 baud) and keeps the last complete, checksum-verified reading.
class MeteoStation : public drivers::SerialPort {
public:
    static constexpr size_t FRAME_SIZE = 21;

    explicit MeteoStation(std::string path);

    // Opens the line; false (and a line) when it does not open.
    bool start();
    // Reads what has come (at most a frame's length) and parses it: true
    // when a frame was completed by this call.
    bool update();
    msgs::nestbay::meteo_data get_meteo_data() const { return _last; }

    // Feeds bytes to the parser: how many were used. A completed frame ends
    // the call with its last byte.
    size_t parse_meteo(const uint8_t* data, size_t len);
    void print_parsed() const;
    static uint32_t calculate_checksum(const uint8_t* data, size_t len);

private:
    void take_reading();

    std::string _path;
    int _state = 0;
    // The frame being read, byte by byte, so that fields and checksums that
    // come in separate reads are taken from the frame itself.
    uint8_t _frame[FRAME_SIZE] = {};
    size_t _position = 0;
    msgs::nestbay::meteo_data _reading{};
    uint8_t _baro_checksum = 0;
    bool _complete = false;
    msgs::nestbay::meteo_data _last{};
    int64_t _start_time = 0;
};

}  // namespace orvanta
