#include "orvanta/nestbay/meteo/meteo_station.h"

#include <cmath>
#include <utility>

#include "orvanta/console/console.h"
#include "orvanta/tasks/tasks.h"

namespace orvanta {

namespace {

constexpr const char* kName = "MeteoStation";
constexpr uint8_t HEADER_1 = 0x24;
constexpr uint8_t HEADER_2 = 0xE0;
// Where the parts of a frame end.
constexpr size_t CHECKSUM_AT = 16;
constexpr size_t BARO_AT = 17;
constexpr size_t BARO_CHECKSUM_AT = 20;

uint32_t big_endian(const uint8_t* p, size_t n) {
    uint32_t value = 0;
    for (size_t i = 0; i < n; ++i) {
        value = value << 8 | p[i];
    }
    return value;
}

}  // namespace

MeteoStation::MeteoStation(std::string path) : _path(std::move(path)) {}

bool MeteoStation::start() {
    if (open(_path.c_str()) != 0) {
        debug_named(kName, "Misol is not connected!");
        return false;
    }
    debug_named(kName, "Misol is connected!");
    _start_time = time_us();
    return true;
}

bool MeteoStation::update() {
    uint8_t buffer[FRAME_SIZE];
    const long n = read(buffer, sizeof(buffer));
    if (n <= 0) {
        return false;
    }
    bool completed = false;
    size_t used = 0;
    while (used < static_cast<size_t>(n)) {
        used += parse_meteo(buffer + used, static_cast<size_t>(n) - used);
        completed = completed || _complete;
    }
    return completed;
}

void MeteoStation::take_reading() {
    const uint8_t* f = _frame;
    _reading.wind_direction = static_cast<uint16_t>(f[2] | ((f[3] >> 7) & 1u) << 8);
    _reading.temperature = static_cast<int16_t>((((f[3] & 0x0F) * 256 + f[4]) - 400) / 10);
    _reading.humidity = f[5];
    _reading.wind_speed = static_cast<uint16_t>(std::trunc(((f[6] * 100) >> 3) * 1.12));
    _reading.gust_speed = static_cast<uint16_t>(f[7] * 112);
    _reading.acc_rainfall = static_cast<uint16_t>(big_endian(f + 8, 2));
    _reading.u_v = static_cast<uint16_t>(big_endian(f + 10, 2));
    _reading.ligth = big_endian(f + 12, 3) / 10;
}

size_t MeteoStation::parse_meteo(const uint8_t* data, size_t len) {
    size_t i = 0;
    while (i < len) {
        const uint8_t byte = data[i];
        switch (_state) {
            case 0:
                _complete = false;
                if (byte == HEADER_1) {
                    _frame[0] = byte;
                    _position = 1;
                    _state = 1;
                }
                ++i;
                break;
            case 1:
                if (byte == HEADER_2) {
                    _frame[_position++] = byte;
                    _state = 2;
                } else {
                    _state = 0;
                }
                ++i;
                break;
            case 2:
                // The fields and the ignored byte 15.
                _frame[_position++] = byte;
                ++i;
                if (_position == CHECKSUM_AT) {
                    take_reading();
                    _state = 11;
                }
                break;
            case 11: {
                _frame[_position++] = byte;
                ++i;
                if (byte != static_cast<uint8_t>(calculate_checksum(_frame, CHECKSUM_AT))) {
                    debug_named(kName, "***CHECKSUM ERROR***");
                    _reading = {};
                    _state = 0;
                } else {
                    _state = 12;
                }
                break;
            }
            case 12:
                _frame[_position++] = byte;
                ++i;
                if (_position == BARO_CHECKSUM_AT) {
                    _reading.baro_pressure = big_endian(_frame + BARO_AT, 3);
                    _baro_checksum = static_cast<uint8_t>(calculate_checksum(_frame + BARO_AT, 3));
                    _state = 13;
                }
                break;
            case 13:
                if (byte != _baro_checksum) {
                    // The byte may begin the next frame.
                    debug_named(kName, "***BARO CHECKSUM ERROR***");
                    _reading = {};
                    _state = 0;
                    break;
                }
                _frame[_position++] = byte;
                _last = _reading;
                _complete = true;
                _state = 0;
                return i + 1;
            default:
                _state = 0;
                break;
        }
    }
    return i;
}

void MeteoStation::print_parsed() const {
    const int64_t seconds = (time_us() - _start_time) / 1000000;
    debug_named(kName,
                "\n%u wind direction\n%i temperature \n%u humidity \n%u wind speed \n%u gust speed \n"
                "%u acc rainfall \n%u UV \n%u ligth \n%u baro pressure \n%u:%u:%u time passed (h:m:s)\n",
                unsigned{_last.wind_direction}, static_cast<int>(_last.temperature), unsigned{_last.humidity},
                unsigned{_last.wind_speed}, unsigned{_last.gust_speed}, unsigned{_last.acc_rainfall},
                unsigned{_last.u_v}, unsigned{_last.ligth}, unsigned{_last.baro_pressure},
                static_cast<unsigned>((seconds / 3600) % 24), static_cast<unsigned>((seconds / 60) % 60),
                static_cast<unsigned>(seconds % 60));
}

uint32_t MeteoStation::calculate_checksum(const uint8_t* data, size_t len) {
    uint32_t sum = 0;
    for (size_t i = 0; i < len; ++i) {
        sum += data[i];
    }
    return sum;
}

}  // namespace orvanta
