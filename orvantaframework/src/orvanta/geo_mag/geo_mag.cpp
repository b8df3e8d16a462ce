/*
 * Estimates magnetic declination by finding the 10-degree grid cell around a position and blending
 * its four corner values, first along longitude and then along latitude.
 */
#include "orvanta/geo_mag/geo_mag.h"

#include <algorithm>
#include <cmath>

namespace orvanta {

float get_mag_declination(float lat, float lon) {
    // A NaN fails every comparison, so it would pass the range test and turn
    // into a row index outside the table.
    if (!std::isfinite(lat) || !std::isfinite(lon)) {
        return 0.0f;
    }
    if (lat < -90.0f || lat > 90.0f || lon < -180.0f || lon > 180.0f) {
        return 0.0f;
    }
    return get_table_data(lat, lon, declination_table);
}

float get_table_data(float lat, float lon, const int8_t table[DECLINATION_ROWS][DECLINATION_COLUMNS]) {
    float grid_lat = 10.0f * std::floor(lat / 10.0f);
    int row;
    // Row 11 is the last cell's lower edge, since row + 1 is read as well. Latitude 47.5 gives
    // grid_lat 40 and row 10.
    if (grid_lat < -60.0f) {
        row = 0;
        grid_lat = -60.0f;
    } else if (grid_lat > 50.0f) {
        row = 11;
        grid_lat = 50.0f;
    } else {
        row = static_cast<int>((60.0f + grid_lat) / 10.0f);
    }

    float grid_lon = 10.0f * std::floor(lon / 10.0f);
    int column;
    if (grid_lon < -180.0f) {
        column = 0;
        grid_lon = -180.0f;
    } else if (grid_lon > 170.0f) {
        // Longitude 180 lands here: column 35 with a fraction of 1, which yields column 36.
        column = 35;
        grid_lon = 170.0f;
    } else {
        column = static_cast<int>((180.0f + grid_lon) / 10.0f);
    }

    const float sw = table[row][column];
    const float se = table[row][column + 1];
    const float nw = table[row + 1][column];
    const float ne = table[row + 1][column + 1];

    // Clamping holds the edge value outside the band: latitude 75 gives (75 - 50) / 10 = 2.5, cut
    // to 1, so row 12 alone counts.
    const float f_lat = std::clamp((lat - grid_lat) / 10.0f, 0.0f, 1.0f);
    const float f_lon = std::clamp((lon - grid_lon) / 10.0f, 0.0f, 1.0f);
    const float lower = sw + (se - sw) * f_lon;
    const float upper = nw + (ne - nw) * f_lon;
    return lower + (upper - lower) * f_lat;
}

}  // namespace orvanta
