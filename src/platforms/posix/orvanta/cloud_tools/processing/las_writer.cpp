#include "orvanta/cloud_tools/processing/las_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <iterator>
#include <streambuf>

#include <spdlog/spdlog.h>

#include "orvanta/file/file.h"
#include "orvanta/mathlib/geodesy.h"

namespace orvanta::las {
namespace {

constexpr double kDegrees = 57.29577951308232;
// The inverses of Writer::WGS84_SCALES, exact.
constexpr double kStepsPerDegree[] = {1e9, 1e8, 1e7};
static_assert(std::size(kStepsPerDegree) == std::size(Writer::WGS84_SCALES));
constexpr size_t kVlrHeaderSize = 54;
constexpr uint16_t kGeoKeyDirectoryTag = 34735;
constexpr uint16_t kGeoDoubleParamsTag = 34736;

template <typename T>
void put(uint8_t* at, T v) {
    memcpy(at, &v, sizeof(v));
}

// A fixed-width text field: the text, then NUL bytes.
void put_text(uint8_t* at, size_t width, const char* text) {
    memset(at, 0, width);
    memcpy(at, text, std::min(width, strlen(text)));
}

std::array<uint8_t, kVlrHeaderSize> vlr_header(uint16_t record_id, uint16_t length, const char* description) {
    std::array<uint8_t, kVlrHeaderSize> h{};
    put_text(h.data() + 2, 16, "LASF_Projection");
    put<uint16_t>(h.data() + 18, record_id);
    put<uint16_t>(h.data() + 20, length);
    put_text(h.data() + 22, 32, description);
    return h;
}

// The GeoKeyDirectoryTag body: header {1, 1, 0, 6} and six key entries.
std::array<uint8_t, 56> geokey_directory(const std::array<std::array<uint16_t, 4>, 6>& keys) {
    std::array<uint8_t, 56> body{};
    const uint16_t header[4] = {1, 1, 0, 6};
    for (size_t i = 0; i < 4; ++i) {
        put<uint16_t>(body.data() + 2 * i, header[i]);
    }
    for (size_t k = 0; k < 6; ++k) {
        for (size_t i = 0; i < 4; ++i) {
            put<uint16_t>(body.data() + 8 + 8 * k + 2 * i, keys[k][i]);
        }
    }
    return body;
}

// A user-defined geographic system: the local frames have no EPSG code.
const std::array<std::array<uint16_t, 4>, 6> kUserDefinedKeys = {{{2048, 0, 1, 32767}}};

const std::array<std::array<uint16_t, 4>, 6> kWgs84Keys = {{
    {2048, 0, 1, 4326},                   // GeographicTypeGeoKey: WGS 84
    {2054, 0, 1, 9102},                   // GeogAngularUnitsGeoKey: degree
    {1024, 0, 1, 2},                      // GTModelTypeGeoKey: geographic
    {1025, 0, 1, 1},                      // GTRasterTypeGeoKey: pixel is area
    {2057, kGeoDoubleParamsTag, 1, 0},    // GeogSemiMajorAxisGeoKey: double 0
    {2059, kGeoDoubleParamsTag, 1, 1},    // GeogInvFlatteningGeoKey: double 1
}};

bool write_bytes(std::ostream& out, const uint8_t* data, size_t n) {
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(n));
    return static_cast<bool>(out);
}

// std::round (half away from zero) into an int32 without the library call;
// false, as for a rounded value outside int32, when v is not a number.
// v - trunc(v) is exact in double.
inline bool round_to_int32(double v, int32_t& out) {
    if (!(v > -2147483648.5 && v < 2147483647.5)) {
        return false;
    }
    const auto t = static_cast<int32_t>(v);
    const double rest = v - static_cast<double>(t);
    out = t + (rest >= 0.5 ? 1 : 0) - (rest <= -0.5 ? 1 : 0);
    return true;
}

}  // namespace

Eigen::Vector3d Wgs84Cells::through_ecef(const Eigen::Vector3d& ned) const {
    const Eigen::Vector3d lla = mathlib::ecef2lla_closed_form_double(_crs.origin + _crs.rotation * ned);
    return {lla.y() * kDegrees, lla.x() * kDegrees, lla.z()};
}

void Wgs84Cells::build(Cell& cell, const int32_t key[3]) const {
    cell.built = true;
    cell.fits = false;
    Eigen::Vector3d centre;
    for (int i = 0; i < 3; ++i) {
        cell.key[i] = key[i];
        cell.centre[i] = static_cast<double>(key[i]) * CELL;
        centre[i] = cell.centre[i];
    }
    // Central differences over half a cube: the expansion then meets the
    // conversion at the face centres, and its error is largest towards the
    // corners.
    const double h = CELL / 2;
    const auto at = [&](double x, double y, double z) { return through_ecef(centre + Eigen::Vector3d(x, y, z)); };
    const Eigen::Vector3d f0 = at(0, 0, 0);
    Eigen::Vector3d plus[3], minus[3];
    for (int i = 0; i < 3; ++i) {
        Eigen::Vector3d step = Eigen::Vector3d::Zero();
        step[i] = h;
        plus[i] = at(step.x(), step.y(), step.z());
        minus[i] = at(-step.x(), -step.y(), -step.z());
    }
    // Mixed second derivatives from the four edge midpoints of each pair.
    Eigen::Vector3d mixed[3][3];
    for (int i = 0; i < 3; ++i) {
        for (int j = i + 1; j < 3; ++j) {
            Eigen::Vector3d a = Eigen::Vector3d::Zero(), b = Eigen::Vector3d::Zero();
            a[i] = h;
            b[j] = h;
            mixed[i][j] = (at(a.x() + b.x(), a.y() + b.y(), a.z() + b.z()) - at(a.x() - b.x(), a.y() - b.y(), a.z() - b.z()) -
                           at(b.x() - a.x(), b.y() - a.y(), b.z() - a.z()) + at(-a.x() - b.x(), -a.y() - b.y(), -a.z() - b.z())) /
                          (4 * h * h);
        }
    }
    for (int k = 0; k < 3; ++k) {
        double(&c)[10][4] = cell.terms;
        c[0][k] = f0[k];
        for (int i = 0; i < 3; ++i) {
            c[1 + i][k] = (plus[i][k] - minus[i][k]) / (2 * h);
        }
        // Half the second derivative on the diagonal, the whole one off it.
        c[4][k] = (plus[0][k] - 2 * f0[k] + minus[0][k]) / (2 * h * h);
        c[5][k] = mixed[0][1][k];
        c[6][k] = mixed[0][2][k];
        c[7][k] = (plus[1][k] - 2 * f0[k] + minus[1][k]) / (2 * h * h);
        c[8][k] = mixed[1][2][k];
        c[9][k] = (plus[2][k] - 2 * f0[k] + minus[2][k]) / (2 * h * h);
    }
    // Longitude jumps at the antimeridian and turns round the poles: cubes
    // within a degree of either are converted point by point.
    cell.fits = std::fabs(f0[0]) < 179.0 && std::fabs(f0[1]) < 89.0;
    // The expansion is checked where it was not fitted: at the corners and
    // halfway to them, where a cubic remainder is largest and where a jump
    // inside the cube would show.
    for (int check = 0; check < 16 && cell.fits; ++check) {
        const double r = check < 8 ? h : h / 2;
        const Eigen::Vector3d d((check & 1) ? r : -r, (check & 2) ? r : -r, (check & 4) ? r : -r);
        const Eigen::Vector3d exact = at(d.x(), d.y(), d.z());
        double fitted[4];
        cell.evaluate(d.x(), d.y(), d.z(), fitted);
        for (int k = 0; k < 3; ++k) {
            const double tolerance = k == 2 ? HEIGHT_TOLERANCE : ANGLE_TOLERANCE;
            if (!(std::fabs(fitted[k] - exact[k]) <= tolerance)) {
                cell.fits = false;
            }
        }
    }
}

// The stream the writer writes through: the temporary file of a
// replacement of the target, or, for a target written in place (a FIFO or a
// terminal cannot seek, and the header comes last), an unnamed file in the
// temporary directory that the commit copies to it. No buffer of its own
// (the writer hands over whole blocks); seeks move the file's offset, and
// reads (of records to rescale) read from it.
class Writer::ReplacementBuffer : public std::streambuf {
public:
    // False, errno set, when the file cannot be had.
    bool open(const std::string& target) {
        if (!_file.open(target.c_str(), 0666)) {
            return false;
        }
        if (_file.in_place() && !open_spool()) {
            const int error = errno;
            _file.discard();
            errno = error;
            return false;
        }
        return true;
    }
    // False, errno set, when the cloud could not be put in place.
    bool commit() {
        if (_spool.is_open() && !copy_spool()) {
            const int error = errno;
            _file.discard();
            errno = error;
            return false;
        }
        return _file.commit();
    }
    void discard() {
        _file.discard();
        _spool.close();
    }
    // A write, seek or read of the spool failed: the temporary directory
    // is what failed, not the output.
    bool spool_failed() const { return _spool_failed; }
    const std::string& spool_directory() const { return _spool_directory; }

protected:
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        const ssize_t done =
            _spool.is_open() ? _spool.write(s, static_cast<size_t>(n)) : _file.write(s, static_cast<size_t>(n));
        if (done != n && _spool.is_open()) {
            _spool_failed = true;
        }
        return done < 0 ? 0 : static_cast<std::streamsize>(done);
    }
    int_type overflow(int_type c) override {
        if (traits_type::eq_int_type(c, traits_type::eof())) {
            return traits_type::not_eof(c);
        }
        const char ch = traits_type::to_char_type(c);
        return xsputn(&ch, 1) == 1 ? c : traits_type::eof();
    }
    std::streamsize xsgetn(char* s, std::streamsize n) override {
        std::streamsize done = 0;
        while (done < n) {
            const ssize_t got = ::read(fd(), s + done, static_cast<size_t>(n - done));
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got <= 0) {
                break;
            }
            done += got;
        }
        return done;
    }
    pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode) override {
        const int whence = dir == std::ios_base::beg ? SEEK_SET : dir == std::ios_base::cur ? SEEK_CUR : SEEK_END;
        const off_t at = ::lseek(fd(), static_cast<off_t>(off), whence);
        return at < 0 ? pos_type(off_type(-1)) : pos_type(static_cast<off_type>(at));
    }
    pos_type seekpos(pos_type pos, std::ios_base::openmode which) override {
        return seekoff(off_type(pos), std::ios_base::beg, which);
    }

private:
    int fd() const { return _spool.is_open() ? _spool.fd() : _file.fd(); }

    // An unnamed file where the file system makes them, else one removed
    // as soon as it is made: nothing is left behind, even by a kill.
    bool open_spool() {
        const char* dir = filesystem::temporary_directory();
        _spool_directory = dir;
        _spool = File(::open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
        if (_spool.is_open()) {
            return true;
        }
        std::string pattern = std::string(dir) + "/georaster_las_XXXXXX";
        File made(mkostemp(pattern.data(), O_CLOEXEC));
        if (!made.is_open()) {
            _spool_failed = true;
            return false;
        }
        unlink(pattern.c_str());
        _spool = std::move(made);
        return true;
    }

    bool copy_spool() {
        if (::lseek(_spool.fd(), 0, SEEK_SET) != 0) {
            _spool_failed = true;
            return false;
        }
        std::vector<uint8_t> piece(BUFFER_SIZE);
        for (;;) {
            const ssize_t n = _spool.read_full(piece.data(), piece.size());
            if (n < 0) {
                _spool_failed = true;
                return false;
            }
            if (n == 0) {
                return true;
            }
            if (_file.write(piece.data(), static_cast<size_t>(n)) != n) {
                return false;
            }
        }
    }

    filesystem::ReplacementFile _file;
    File _spool;
    std::string _spool_directory;
    bool _spool_failed = false;
};

void Wgs84Cells::lon_lat_alt(const float* x, const float* y, const float* z, size_t n, double* lon, double* lat,
                             double* alt) {
    if (n == 0) {
        return;
    }
    // The cube of the first point, when every point lies in it (which
    // not a number never does).
    int32_t key[3];
    const Cell* cell = nullptr;
    if (cube_of(x[0], y[0], z[0], key)) {
        cell = &cube(key);
        const auto cx = static_cast<float>(cell->centre[0]);
        const auto cy = static_cast<float>(cell->centre[1]);
        const auto cz = static_cast<float>(cell->centre[2]);
        constexpr auto half = static_cast<float>(CELL / 2);
        int inside = 1;
        for (size_t i = 0; i < n; ++i) {
            inside &= static_cast<int>(std::fabs(x[i] - cx) <= half) & static_cast<int>(std::fabs(y[i] - cy) <= half) &
                      static_cast<int>(std::fabs(z[i] - cz) <= half);
        }
        cell = inside != 0 ? cell : nullptr;
    }
    if (cell == nullptr || !cell->fits) {
        for (size_t i = 0; i < n; ++i) {
            const Eigen::Vector3d v = lon_lat_alt(Eigen::Vector3f(x[i], y[i], z[i]));
            lon[i] = v.x();
            lat[i] = v.y();
            alt[i] = v.z();
        }
        return;
    }
    // The cube's coefficients in locals, which the columns written below
    // cannot alias, so that the loop runs two points at a time.
    const double(&t)[10][4] = cell->terms;
    const double cx = cell->centre[0], cy = cell->centre[1], cz = cell->centre[2];
    const double a0 = t[0][0], a1 = t[1][0], a2 = t[2][0], a3 = t[3][0], a4 = t[4][0], a5 = t[5][0], a6 = t[6][0],
                 a7 = t[7][0], a8 = t[8][0], a9 = t[9][0];
    const double b0 = t[0][1], b1 = t[1][1], b2 = t[2][1], b3 = t[3][1], b4 = t[4][1], b5 = t[5][1], b6 = t[6][1],
                 b7 = t[7][1], b8 = t[8][1], b9 = t[9][1];
    const double c0 = t[0][2], c1 = t[1][2], c2 = t[2][2], c3 = t[3][2], c4 = t[4][2], c5 = t[5][2], c6 = t[6][2],
                 c7 = t[7][2], c8 = t[8][2], c9 = t[9][2];
    double* __restrict out_lon = lon;
    double* __restrict out_lat = lat;
    double* __restrict out_alt = alt;
    for (size_t i = 0; i < n; ++i) {
        const double dx = static_cast<double>(x[i]) - cx;
        const double dy = static_cast<double>(y[i]) - cy;
        const double dz = static_cast<double>(z[i]) - cz;
        out_lon[i] = a0 + dx * (a1 + dx * a4 + dy * a5 + dz * a6) + dy * (a2 + dy * a7 + dz * a8) + dz * (a3 + dz * a9);
        out_lat[i] = b0 + dx * (b1 + dx * b4 + dy * b5 + dz * b6) + dy * (b2 + dy * b7 + dz * b8) + dz * (b3 + dz * b9);
        out_alt[i] = c0 + dx * (c1 + dx * c4 + dy * c5 + dz * c6) + dy * (c2 + dy * c7 + dz * c8) + dz * (c3 + dz * c9);
    }
}

std::string write_error_text(const std::string& path, int error) {
    return "ERROR writing LAS file " + path + ": " + strerror(error);
}

std::string Writer::error_text(const std::string& path) const {
    if (_file && _file->spool_failed()) {
        return "ERROR writing LAS file " + path + ": the cloud, assembled in the temporary directory " +
               _file->spool_directory() + " before it goes out in order, could not be written there: " +
               strerror(_error);
    }
    return write_error_text(path, _error);
}

bool Writer::holds(const Eigen::Vector3f& ned) const {
    if (!ned.allFinite()) {
        return false;
    }
    if (_mode == Mode::WGS84) {
        return true;
    }
    const Eigen::Vector3d p = ned.cast<double>();
    const Eigen::Vector3d v =
        _mode == Mode::NED ? Eigen::Vector3d(p * 1000.0) : Eigen::Vector3d((_crs.origin + _crs.rotation * p - _offset).cwiseQuotient(_scale));
    int32_t stored = 0;
    return round_to_int32(v.x(), stored) && round_to_int32(v.y(), stored) && round_to_int32(v.z(), stored);
}

std::optional<Mode> parse_mode(const std::string& text) {
    if (text == "ned") {
        return Mode::NED;
    }
    if (text == "ecef") {
        return Mode::ECEF;
    }
    if (text == "wgs84") {
        return Mode::WGS84;
    }
    return std::nullopt;
}

Writer::Writer(std::unique_ptr<std::ostream> out, Mode mode, const cloud_tools::CRS& crs, const Clock& utc)
    : _out(std::move(out)), _mode(mode) {
    _scale = mode == Mode::WGS84 ? Eigen::Vector3d(1e-9, 1e-9, 0.001) : Eigen::Vector3d(0.001, 0.001, 0.001);
    set_crs(crs);

    uint8_t* h = _header.data();
    memcpy(h, SIGNATURE, 4);
    h[24] = 1;
    h[25] = 2;
    put_text(h + 26, 32, SYSTEM_ID);
    put_text(h + 58, 32, SOFTWARE);
    const time_t seconds = static_cast<time_t>(utc() / 1000000);
    tm broken{};
    gmtime_r(&seconds, &broken);
    put<uint16_t>(h + 90, static_cast<uint16_t>(broken.tm_yday + 1));
    put<uint16_t>(h + 92, static_cast<uint16_t>(broken.tm_year + 1900));
    put<uint16_t>(h + 94, HEADER_SIZE);
    h[104] = 0;
    put<uint16_t>(h + 105, RECORD_SIZE);

    _out->seekp(HEADER_SIZE);
    // The ellipsoid's parameters, which the WGS 84 keys point into, come
    // first. A write that fails here (a full disk) is kept with its reason
    // (error()), so that the run can stop before a point is read.
    errno = 0;
    if (mode == Mode::WGS84) {
        const auto params_header = vlr_header(kGeoDoubleParamsTag, 16, "Double params for geotiff");
        uint8_t params[16];
        put<double>(params, 6378137.0);
        put<double>(params + 8, 298.257223563);
        write_bytes(*_out, params_header.data(), params_header.size());
        write_bytes(*_out, params, sizeof(params));
        _point_data_offset += params_header.size() + sizeof(params);
        _vlr_count += 1;
    }
    const auto keys_header = vlr_header(kGeoKeyDirectoryTag, 56, "GeoTiff GeoKeyDirectoryTag");
    const auto keys = geokey_directory(mode == Mode::WGS84 ? kWgs84Keys : kUserDefinedKeys);
    write_bytes(*_out, keys_header.data(), keys_header.size());
    write_bytes(*_out, keys.data(), keys.size());
    _point_data_offset += keys_header.size() + keys.size();
    _vlr_count += 1;
    if (!*_out) {
        failed();
    }
}

bool Writer::set_crs(const cloud_tools::CRS& crs) {
    if (records() != 0) {
        return false;
    }
    _crs = crs;
    _offset = Eigen::Vector3d::Zero();
    _cells.reset();
    if (_mode == Mode::ECEF) {
        _offset = crs.origin;
    } else if (_mode == Mode::WGS84) {
        _cells = std::make_unique<Wgs84Cells>(crs);
        const LatLonAlt origin = mathlib::ecef2lla(crs.origin, 10);
        _offset = Eigen::Vector3d(origin.lon * kDegrees, origin.lat * kDegrees, static_cast<double>(origin.alt));
    }
    return true;
}

Writer::~Writer() = default;

std::unique_ptr<Writer> Writer::open(const std::string& path, Mode mode, const cloud_tools::CRS& crs,
                                     const Clock& utc) {
    auto file = std::make_unique<ReplacementBuffer>();
    if (!file->open(path)) {
        return nullptr;
    }
    auto writer = std::make_unique<Writer>(std::make_unique<std::ostream>(file.get()), mode, crs, utc);
    writer->_file = std::move(file);
    return writer;
}

template <Mode M, typename Point>
void Writer::to_records(const Point* points, size_t n, Block& b) {
    double(&v)[3][BLOCK] = b.values;
    if constexpr (M == Mode::ECEF) {
        for (size_t i = 0; i < n; ++i) {
            const Eigen::Vector3d ecef =
                _crs.origin + _crs.rotation * Eigen::Vector3d(points[i].x, points[i].y, points[i].z);
            for (int k = 0; k < 3; ++k) {
                v[k][i] = (ecef[k] - _offset[k]) / _scale[k];
            }
        }
    } else {
        for (size_t i = 0; i < n; ++i) {
            b.x[i] = points[i].x;
            b.y[i] = points[i].y;
            b.z[i] = points[i].z;
        }
        _cells->lon_lat_alt(b.x, b.y, b.z, n, v[0], v[1], v[2]);
        const double lon0 = _offset[0], lat0 = _offset[1], alt0 = _offset[2];
        const double steps = kStepsPerDegree[_xy_step];
        for (size_t i = 0; i < n; ++i) {
            // The longitude nearest the origin's, so that a cloud across
            // the antimeridian stays continuous.
            double lon = v[0][i] - lon0;
            lon = lon > 180.0 ? lon - 360.0 : lon <= -180.0 ? lon + 360.0 : lon;
            v[0][i] = lon * steps;
            v[1][i] = (v[1][i] - lat0) * steps;
            // The height as a float, as the per-point conversion gives it.
            v[2][i] = (static_cast<double>(static_cast<float>(v[2][i])) - alt0) * 1000.0;
        }
    }
}

template <Mode M, typename Point>
bool Writer::add_each(ConstSlice<Point> points) {
    // The loop's state is held in locals, which the record bytes written
    // through byte pointers cannot alias, and goes back to the members at
    // the end and around a flush.
    Records s = records_state();
    Block block;
    bool ok = true;
    for (size_t begin = 0; ok && begin < points.len; begin += BLOCK) {
        const size_t n = std::min(BLOCK, points.len - begin);
        if constexpr (M != Mode::NED) {
            to_records<M>(points.data + begin, n, block);
        }
        for (size_t i = 0; i < n; ++i) {
            const Point& p = points.data[begin + i];
            if constexpr (M == Mode::NED) {
                // A float times 1000 is exact in double and is the double
                // nearest to its quotient by 0.001 (which differs from
                // 1/1000 by 2e-17, far under half a step), so this is
                // (x - 0) / 0.001 to the last bit.
                block.values[0][i] = static_cast<double>(p.x) * 1000.0;
                block.values[1][i] = static_cast<double>(p.y) * 1000.0;
                block.values[2][i] = static_cast<double>(p.z) * 1000.0;
            }
            int32_t stored[3];
            bool fits = round_to_int32(block.values[0][i], stored[0]) &&
                        round_to_int32(block.values[1][i], stored[1]) && round_to_int32(block.values[2][i], stored[2]);
            if constexpr (M == Mode::WGS84) {
                // A longitude or latitude beyond the scale's reach widens it;
                // the points of the block not yet stored follow.
                while (!fits && std::isfinite(block.values[0][i]) && std::isfinite(block.values[1][i]) &&
                       _xy_step + 1 < std::size(WGS84_SCALES)) {
                    if (!widen_scale(s)) {
                        ok = false;
                        break;
                    }
                    for (size_t j = i; j < n; ++j) {
                        block.values[0][j] /= 10.0;
                        block.values[1][j] /= 10.0;
                    }
                    fits = round_to_int32(block.values[0][i], stored[0]) &&
                           round_to_int32(block.values[1][i], stored[1]) &&
                           round_to_int32(block.values[2][i], stored[2]);
                }
                if (!ok) {
                    break;
                }
            }
            // The header counts records in 32 bits; a value the int32 field
            // cannot hold (or not a number) has no record.
            if (s.count >= UINT32_MAX || !fits) {
                _dropped++;
                continue;
            }
            if (!add_record(s, stored, p.intensity, p.return_number, p.timestamp)) {
                ok = false;
                break;
            }
        }
    }
    set_records_state(s);
    return ok;
}

template <typename Point>
bool Writer::add_in_mode(ConstSlice<Point> points) {
    switch (_mode) {
        case Mode::NED:
            return add_each<Mode::NED>(points);
        case Mode::ECEF:
            return add_each<Mode::ECEF>(points);
        case Mode::WGS84:
            break;
    }
    return add_each<Mode::WGS84>(points);
}

bool Writer::add_points(ConstSlice<lidar::LidarPointCov> points) { return add_in_mode(points); }

bool Writer::add_points(ConstSlice<lidar::LidarPoint> points) { return add_in_mode(points); }

bool Writer::add_point(const Eigen::Vector3f& ned, uint16_t intensity, uint8_t return_number, int64_t timestamp) {
    const lidar::LidarPointCov p{timestamp, ned.x(), ned.y(), ned.z(), intensity, 0, return_number, 0};
    return add_in_mode(ConstSlice<lidar::LidarPointCov>{&p, 1});
}

Writer::Records Writer::records_state() const {
    return Records{_records + _used / RECORD_SIZE,
                   _used,
                   _pulse_begin,
                   _pulse_returns,
                   _pulse_time,
                   _by_return,
                   {_min[0], _min[1], _min[2]},
                   {_max[0], _max[1], _max[2]}};
}

void Writer::set_records_state(const Records& s) {
    _used = s.used;
    _pulse_begin = s.pulse_begin;
    _pulse_returns = s.pulse_returns;
    _pulse_time = s.pulse_time;
    _by_return = s.by_return;
    for (int i = 0; i < 3; ++i) {
        _min[i] = s.min[i];
        _max[i] = s.max[i];
    }
}

inline bool Writer::add_record(Records& s, const int32_t stored[3], uint16_t intensity, uint8_t return_number,
                               int64_t timestamp) {
    const uint8_t number = return_number & 7;
    const bool known = number >= 1 && number <= MAX_RETURNS;
    const bool same_pulse = known && s.pulse_returns > 0 && timestamp == s.pulse_time && number > s.pulse_returns;
    if (BUFFER_SIZE - s.used < RECORD_SIZE) {
        // A pulse is never cut by a block's end, since its records' number
        // of returns may still grow.
        _used = s.used;
        const bool flushed = flush(same_pulse ? s.pulse_begin : s.used);
        s.pulse_begin -= s.used - _used;
        s.used = _used;
        if (!flushed) {
            return false;
        }
    }
    uint8_t* const buffer = _buffer.data();
    uint8_t returns = 1;
    if (same_pulse) {
        // The pulse has more returns than its records said.
        returns = number;
        for (size_t at = s.pulse_begin; at < s.used; at += RECORD_SIZE) {
            buffer[at + 14] = static_cast<uint8_t>((buffer[at + 14] & 7) | returns << 3);
        }
    } else {
        s.pulse_begin = s.used;
        returns = known ? number : 1;
    }
    for (int i = 0; i < 3; ++i) {
        s.min[i] = std::min(s.min[i], stored[i]);
        s.max[i] = std::max(s.max[i], stored[i]);
    }
    uint8_t* r = buffer + s.used;
    put<int32_t>(r, stored[0]);
    put<int32_t>(r + 4, stored[1]);
    put<int32_t>(r + 8, stored[2]);
    put<uint16_t>(r + 12, intensity);
    // Return number (bits 0-2) and number of returns (bits 3-5); an
    // unknown return number is one return of one.
    const uint8_t written = known ? number : 1;
    r[14] = static_cast<uint8_t>(written | returns << 3);
    memset(r + 15, 0, RECORD_SIZE - 15);
    s.used += RECORD_SIZE;
    s.by_return[written - 1]++;
    s.count++;
    s.pulse_time = timestamp;
    // An unknown return number continues no pulse and is continued by none.
    s.pulse_returns = known ? returns : 0;
    return true;
}

bool Writer::flush(size_t bytes) {
    errno = 0;
    const bool ok = (bytes == 0 || write_bytes(*_out, _buffer.data(), bytes)) && *_out;
    if (!ok) {
        failed();
    }
    _records += bytes / RECORD_SIZE;
    memmove(_buffer.data(), _buffer.data() + bytes, _used - bytes);
    _used -= bytes;
    return ok;
}

void Writer::failed() {
    if (_error == 0) {
        _error = errno != 0 ? errno : EIO;
    }
}

namespace {

// A stored X or Y in steps ten times as large.
int32_t tenth(int32_t v) {
    int32_t out = 0;
    round_to_int32(static_cast<double>(v) / 10.0, out);
    return out;
}

void rescale_records(uint8_t* records, size_t bytes) {
    for (size_t at = 0; at + Writer::RECORD_SIZE <= bytes; at += Writer::RECORD_SIZE) {
        for (size_t k = 0; k < 2; ++k) {
            int32_t v;
            memcpy(&v, records + at + 4 * k, 4);
            put<int32_t>(records + at + 4 * k, tenth(v));
        }
    }
}

}  // namespace

bool Writer::widen_scale(Records& s) {
    // The records in the file, read back and rewritten a piece at a time:
    // whole records, so that every piece starts at a record's first byte.
    std::streambuf& file = *_out->rdbuf();
    const uint64_t total = _records * RECORD_SIZE;
    constexpr size_t kPiece = BUFFER_SIZE / RECORD_SIZE * RECORD_SIZE;
    std::vector<uint8_t> piece(static_cast<size_t>(std::min<uint64_t>(total, kPiece)));
    errno = 0;
    for (uint64_t done = 0; done < total;) {
        const auto n = static_cast<std::streamsize>(std::min<uint64_t>(piece.size(), total - done));
        const auto at = static_cast<std::streamoff>(_point_data_offset + done);
        auto* bytes = reinterpret_cast<char*>(piece.data());
        if (file.pubseekpos(at) != std::streampos(at) || file.sgetn(bytes, n) != n) {
            failed();
            return false;
        }
        rescale_records(piece.data(), static_cast<size_t>(n));
        if (file.pubseekpos(at) != std::streampos(at) || file.sputn(bytes, n) != n) {
            failed();
            return false;
        }
        done += static_cast<uint64_t>(n);
    }
    const auto end = static_cast<std::streamoff>(_point_data_offset + total);
    if (file.pubseekpos(end) != std::streampos(end)) {
        failed();
        return false;
    }
    rescale_records(_buffer.data(), s.used);
    if (s.count > 0) {
        for (int k = 0; k < 2; ++k) {
            s.min[k] = tenth(s.min[k]);
            s.max[k] = tenth(s.max[k]);
        }
    }
    ++_xy_step;
    _scale[0] = _scale[1] = WGS84_SCALES[_xy_step];
    spdlog::info("The cloud reaches beyond the LAS file's range: longitudes and latitudes are stored in steps of {} "
                 "degrees",
                 WGS84_SCALES[_xy_step]);
    return true;
}

void Writer::write_header() {
    uint8_t* h = _header.data();
    put<uint32_t>(h + 96, _point_data_offset);
    put<uint32_t>(h + 100, _vlr_count);
    put<uint32_t>(h + 107, static_cast<uint32_t>(_records));
    for (size_t i = 0; i < 5; ++i) {
        put<uint32_t>(h + 111 + 4 * i, _by_return[i]);
    }
    for (int i = 0; i < 3; ++i) {
        put<double>(h + 131 + 8 * i, _scale[i]);
        put<double>(h + 155 + 8 * i, _offset[i]);
        put<double>(h + 179 + 16 * i, _max[i] * _scale[i] + _offset[i]);
        put<double>(h + 187 + 16 * i, _min[i] * _scale[i] + _offset[i]);
    }
}

bool Writer::finalize() {
    if (_finalized) {
        return true;
    }
    _finalized = true;
    bool ok = flush(_used);
    write_header();
    errno = 0;
    _out->seekp(0);
    if (!write_bytes(*_out, _header.data(), _header.size()) || !_out->flush()) {
        failed();
        ok = false;
    }
    if (_file) {
        // Only a complete cloud takes the path's place.
        if (ok && !_file->commit()) {
            failed();
            ok = false;
        }
        if (!ok) {
            _file->discard();
        }
    }
    if (_dropped != 0) {
        spdlog::warn("Dropped {} points outside the coordinate range of the LAS file", _dropped);
    }
    return ok;
}

}  // namespace orvanta::las
