#pragma once

#include <cstdint>

namespace orvanta {

// Whole-degree magnetic declinations (east positive) on a 10-degree grid:
// row k is latitude -60 + 10k, column j longitude -180 + 10j; both -180 and
// 180 are present, so the first and last columns describe one meridian.
inline constexpr int DECLINATION_ROWS = 13;
inline constexpr int DECLINATION_COLUMNS = 37;
extern const int8_t declination_table[DECLINATION_ROWS][DECLINATION_COLUMNS];

// The declination in degrees at a latitude and longitude in degrees; 0 for a
// position outside [-90, 90] x [-180, 180] or with a non-finite coordinate.
float get_mag_declination(float lat, float lon);

// Bilinear lookup in `table` for a position inside those bounds; latitudes
// beyond the table's band take its edge rows.
float get_table_data(float lat, float lon, const int8_t table[DECLINATION_ROWS][DECLINATION_COLUMNS]);

}  // namespace orvanta
