#pragma once

#include <cstdint>

#include <Eigen/Core>

namespace orvanta {

// Geodetic position on the WGS-84 ellipsoid.
struct LatLonAlt {
    double lat;  // radians
    double lon;  // radians
    float alt;   // metres above the ellipsoid
};

namespace mathlib {

// Earth-centred Earth-fixed position of a geodetic one, in metres.
Eigen::Vector3d lla2ecef_wgs84(const LatLonAlt& lla);

// Rotation taking ECEF vectors into the north-east-down frame at `lla`; its
// rows are the north, east and down unit vectors.
Eigen::Matrix3d ecef2ned_rot(const LatLonAlt& lla);

// Rotation taking north-east-down vectors at `lla` into ECEF; its columns are
// the north, east and down unit vectors.
Eigen::Matrix3d ned2ecef_rot(const LatLonAlt& lla);

// ECEF position of a north-east-down offset from `origin`.
Eigen::Vector3d ned2ecef(const LatLonAlt& origin, const Eigen::Vector3d& ned);

// The sines and cosines of a position's latitude and longitude: per-point
// conversions around one place turn them by small angles instead of taking
// them anew.
struct LatLonSinCos {
    double sin_lat, cos_lat, sin_lon, cos_lon;
};
LatLonSinCos lat_lon_sin_cos(const LatLonAlt& lla);
// The same ECEF position as ned2ecef, from the origin's sines and cosines
// and its altitude.
Eigen::Vector3d ned2ecef(const LatLonSinCos& origin, float alt, const Eigen::Vector3d& ned);

// Geodetic position of an ECEF one by Bowring's iteration: a first estimate,
// then at most `iterations` refinements, stopping once the latitude moves by
// less than 1e-11 rad. Near the Earth's surface two or three refinements
// reach that, so the usual 10 is a bound rather than a cost.
LatLonAlt ecef2lla(const Eigen::Vector3d& ecef, uint64_t iterations);

// The same conversion without trigonometry in the loop: two Bowring steps
// carried as unnormalised sines and cosines, then one atan2 for the
// latitude. From 500 m below to 10 km above the ellipsoid it agrees with
// ecef2lla(ecef, 10) to 1e-13 rad (under a micrometre) at every latitude;
// per-point conversions call this one.
LatLonAlt ecef2lla_closed_form(const Eigen::Vector3d& ecef);
// The same with the height in double: latitude and longitude in radians and
// the height in metres, for fits that need more than a float's height.
Eigen::Vector3d ecef2lla_closed_form_double(const Eigen::Vector3d& ecef);

}  // namespace mathlib
}  // namespace orvanta
