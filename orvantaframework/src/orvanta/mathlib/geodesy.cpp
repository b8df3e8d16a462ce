#include "orvanta/mathlib/geodesy.h"

#include <cmath>
#include <numbers>

namespace orvanta::mathlib {

namespace {
// WGS-84.
constexpr double kA = 6378137.0;              // semi-major axis, m
constexpr double kE2 = 0.006694379990197619;  // first eccentricity squared
constexpr double kOneMinusE2 = 0.9933056200098024;
constexpr double kBOverA = 0.9966471893352525;
constexpr double kEp2B = 42841.311513676315;  // second eccentricity squared times b, m
constexpr double kE2A = 42697.672707539066;   // first eccentricity squared times a, m

double prime_vertical_radius(double sin_lat) { return kA / std::sqrt(1.0 - kE2 * sin_lat * sin_lat); }

// Geodetic latitude from the parametric latitude `beta` of a point at
// distance `p` from the polar axis and height `z` above the equator plane.
// On the axis itself the denominator is no longer positive but minus a
// rounding residue of cos(beta), which would put the point on the opposite
// pole; there the latitude is simply the pole on the side of z.
double bowring_lat(double z, double p, double beta) {
    if (p == 0.0 && z != 0.0) {
        return std::copysign(std::numbers::pi / 2, z);
    }
    const double s = std::sin(beta);
    const double c = std::cos(beta);
    return std::atan((z + kEp2B * s * s * s) / (p - kE2A * c * c * c));
}

Eigen::Vector3d lla2ecef(double sin_lat, double cos_lat, double sin_lon, double cos_lon, double alt) {
    const double n = prime_vertical_radius(sin_lat);
    return {(n + alt) * cos_lat * cos_lon, (n + alt) * cos_lat * sin_lon, (n * kOneMinusE2 + alt) * sin_lat};
}

Eigen::Matrix3d ned2ecef_rot(double sin_lat, double cos_lat, double sin_lon, double cos_lon) {
    Eigen::Matrix3d m;
    m << -sin_lat * cos_lon, -sin_lon, -cos_lat * cos_lon,  //
        -sin_lat * sin_lon, cos_lon, -cos_lat * sin_lon,    //
        cos_lat, 0.0, -sin_lat;
    return m;
}
}  // namespace

Eigen::Vector3d lla2ecef_wgs84(const LatLonAlt& lla) {
    return lla2ecef(std::sin(lla.lat), std::cos(lla.lat), std::sin(lla.lon), std::cos(lla.lon), lla.alt);
}

Eigen::Matrix3d ned2ecef_rot(const LatLonAlt& lla) {
    return ned2ecef_rot(std::sin(lla.lat), std::cos(lla.lat), std::sin(lla.lon), std::cos(lla.lon));
}

Eigen::Matrix3d ecef2ned_rot(const LatLonAlt& lla) { return ned2ecef_rot(lla).transpose(); }

// Called per point by the georeferencing, so the sines and cosines are taken
// once for both the position and the rotation.
Eigen::Vector3d ned2ecef(const LatLonAlt& origin, const Eigen::Vector3d& ned) {
    const double sin_lat = std::sin(origin.lat);
    const double cos_lat = std::cos(origin.lat);
    const double sin_lon = std::sin(origin.lon);
    const double cos_lon = std::cos(origin.lon);
    return lla2ecef(sin_lat, cos_lat, sin_lon, cos_lon, origin.alt) +
           ned2ecef_rot(sin_lat, cos_lat, sin_lon, cos_lon) * ned;
}

LatLonSinCos lat_lon_sin_cos(const LatLonAlt& lla) {
    return {std::sin(lla.lat), std::cos(lla.lat), std::sin(lla.lon), std::cos(lla.lon)};
}

Eigen::Vector3d ned2ecef(const LatLonSinCos& o, float alt, const Eigen::Vector3d& ned) {
    return lla2ecef(o.sin_lat, o.cos_lat, o.sin_lon, o.cos_lon, alt) +
           ned2ecef_rot(o.sin_lat, o.cos_lat, o.sin_lon, o.cos_lon) * ned;
}

LatLonAlt ecef2lla(const Eigen::Vector3d& ecef, uint64_t iterations) {
    const double x = ecef.x();
    const double y = ecef.y();
    const double z = ecef.z();
    const double lon = std::atan2(y, x);
    const double p = std::sqrt(x * x + y * y);

    double lat = bowring_lat(z, p, std::atan(z / (kBOverA * p)));
    for (uint64_t i = 0; i < iterations; ++i) {
        const double beta = std::atan(kBOverA * std::sin(lat) / std::cos(lat));
        const double next = bowring_lat(z, p, beta);
        const bool converged = std::fabs(next - lat) < 1e-11;
        lat = next;
        if (converged) {
            break;
        }
    }

    const double sin_lat = std::sin(lat);
    const double n = prime_vertical_radius(sin_lat);
    const double alt = p * std::cos(lat) + (z + kE2 * n * sin_lat) * sin_lat - n;
    return {lat, lon, static_cast<float>(alt)};
}

LatLonAlt ecef2lla_closed_form(const Eigen::Vector3d& ecef) {
    const Eigen::Vector3d lla = ecef2lla_closed_form_double(ecef);
    return {lla.x(), lla.y(), static_cast<float>(lla.z())};
}

Eigen::Vector3d ecef2lla_closed_form_double(const Eigen::Vector3d& ecef) {
    const double x = ecef.x();
    const double y = ecef.y();
    const double z = ecef.z();
    const double lon = std::atan2(y, x);
    const double p = std::sqrt(x * x + y * y);

    // tan(beta) = z / ((b/a) p) to start, then tan(beta) = (b/a) tan(lat);
    // each latitude is Bowring's formula in the form sin : cos. On the
    // polar axis cos(beta) is exactly 0, so the latitude is the pole.
    double cos_beta = kBOverA * p;
    double sin_beta = z;
    double cos_lat = 0;
    double sin_lat = 0;
    for (int step = 0; step < 2; ++step) {
        const double r = std::sqrt(cos_beta * cos_beta + sin_beta * sin_beta);
        const double c = cos_beta / r;
        const double s = sin_beta / r;
        sin_lat = z + kEp2B * s * s * s;
        cos_lat = p - kE2A * c * c * c;
        cos_beta = cos_lat;
        sin_beta = kBOverA * sin_lat;
    }
    const double lat = std::atan2(sin_lat, cos_lat);

    const double r = std::sqrt(cos_lat * cos_lat + sin_lat * sin_lat);
    const double s = sin_lat / r;
    const double c = cos_lat / r;
    const double n = prime_vertical_radius(s);
    const double alt = p * c + (z + kE2 * n * s) * s - n;
    return {lat, lon, alt};
}

}  // namespace orvanta::mathlib
