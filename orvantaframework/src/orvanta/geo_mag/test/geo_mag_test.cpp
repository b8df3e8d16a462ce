/*
 * Checks the magnetic declination lookup from three sides. Checksums first pin the table's
 * contents, then chosen positions are compared with hand-set results, including the limits and
 * invalid input. Last, a sweep over the grid uses the table itself as its reference, so it can
 * expose wrong indexing but not a wrong table value; that is left to the checksums.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "orvanta/geo_mag/geo_mag.h"

namespace {

using orvanta::declination_table;
using orvanta::get_mag_declination;

// Pins the generated table: a dropped, doubled or shifted value changes the
// weighted sum even where the plain sum survives.
TEST(DeclinationTable, MatchesItsChecksums) {
    long sum = 0;
    long weighted = 0;
    long k = 0;
    for (const auto& row : declination_table) {
        for (const int8_t v : row) {
            sum += v;
            // The weight is the 1-based position, so the first value counts too. Swapping 3 and 5
            // in adjacent places keeps the sum but moves this one by 2.
            weighted += (k + 1) * v;
            ++k;
        }
    }
    // 13 latitude rows from -60 to 60 times 37 longitude columns from -180 to 180, both in steps
    // of 10 degrees.
    EXPECT_EQ(k, 481);
    EXPECT_EQ(sum, -632);
    EXPECT_EQ(weighted, -77113);
}

struct DeclinationCase {
    const char* what;
    float lat;
    float lon;
    float want;
    float tolerance;
};

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// The first case works out as 2 - 0.539 + 2 * 0.513 = 2.487. A tolerance of zero demands the exact
// value; positions out of range or not finite must give 0.
const DeclinationCase kCases[] = {
    // Cell between latitudes 20 and 30, longitudes 50 and 60: corners 2, 1, 4, 3.
    {"inside a cell", 25.13f, 55.39f, 2.487f, 0.001f},
    {"grid point", 0.0f, 0.0f, -5.0f, 0.0f},
    {"negative latitude between the -20 and -10 rows", -15.0f, 0.0f, -13.5f, 1e-5f},
    {"negative longitude inside its cell", 0.0f, -5.0f, -7.0f, 1e-5f},
    {"longitude -180, first column", 0.0f, -180.0f, 10.0f, 0.0f},
    {"longitude 180, column 36", 0.0f, 180.0f, 10.0f, 0.0f},
    {"latitude 90 and longitude 180, last row and column", 90.0f, 180.0f, 3.0f, 0.0f},
    {"latitude 90 takes the 60 row", 90.0f, 0.0f, -1.0f, 0.0f},
    {"latitude 60 is the 60 row", 60.0f, 0.0f, -1.0f, 0.0f},
    {"latitude 65 interpolates the 60 row only", 65.0f, 5.0f, 1.0f, 1e-5f},
    {"latitude -90 takes the -60 row", -90.0f, 0.0f, -20.0f, 0.0f},
    {"latitude -60 is the -60 row", -60.0f, 0.0f, -20.0f, 0.0f},
    {"latitude beyond 90", 90.5f, 0.0f, 0.0f, 0.0f},
    {"latitude below -90", -90.5f, 0.0f, 0.0f, 0.0f},
    {"longitude below -180", 0.0f, -180.5f, 0.0f, 0.0f},
    {"longitude beyond 180", 0.0f, 180.5f, 0.0f, 0.0f},
    {"latitude NaN", kNaN, 10.0f, 0.0f, 0.0f},
    {"longitude NaN", 10.0f, kNaN, 0.0f, 0.0f},
    {"latitude infinite", kInf, 10.0f, 0.0f, 0.0f},
    {"longitude minus infinity", 10.0f, -kInf, 0.0f, 0.0f},
};

TEST(MagDeclination, Cases) {
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        const float got = get_mag_declination(c.lat, c.lon);
        EXPECT_NEAR(got, c.want, c.tolerance);
    }
}

// Every edge of every cell agrees with the table, and the lookup is
// continuous across cell borders (no off-by-one in rows or columns).
TEST(MagDeclination, GridPointsReturnTheirTableValues) {
    for (int row = 0; row < orvanta::DECLINATION_ROWS; ++row) {
        for (int column = 0; column < orvanta::DECLINATION_COLUMNS; ++column) {
            const float lat = -60.0f + 10.0f * static_cast<float>(row);
            const float lon = -180.0f + 10.0f * static_cast<float>(column);
            SCOPED_TRACE(testing::Message() << lat << ", " << lon);
            EXPECT_EQ(get_mag_declination(lat, lon), declination_table[row][column]);
            // A thousandth of a degree is 1/10000 of a cell, so even int8_t neighbours 255 apart
            // move the result by only about 0.026.
            for (const float d : {-1e-3f, 1e-3f}) {
                EXPECT_NEAR(get_mag_declination(lat + d, lon), declination_table[row][column], 0.05f);
                // Longitude 180.001 is out of range and gives 0, whereas latitude 60.001 still
                // takes the 60 row and needs no guard.
                if (std::fabs(lon + d) <= 180.0f) {
                    EXPECT_NEAR(get_mag_declination(lat, lon + d), declination_table[row][column], 0.05f);
                }
            }
        }
    }
}

}  // namespace
