#include "orvanta/cloud_tools/processing/las_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ctime>
#include <streambuf>

#include <spdlog/spdlog.h>

#include "orvanta/file/file.h"
#include "orvanta/mathlib/geodesy.h"

namespace orvanta::las {
namespace {

constexpr double kDegrees = 57.29577951308232;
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

}  // namespace

// The stream the writer writes through, over the temporary file of a
// replacement of the target: no buffer of its own (the writer hands over
// whole blocks), and seeks move the file's offset.
class Writer::ReplacementBuffer : public std::streambuf {
public:
    explicit ReplacementBuffer(const std::string& target) : _target(target) {}

    bool open() { return _file.open(_target.c_str(), 0666); }
    bool commit() { return _file.commit(); }
    void discard() { _file.discard(); }

protected:
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        const ssize_t done = _file.write(s, static_cast<size_t>(n));
        return done < 0 ? 0 : static_cast<std::streamsize>(done);
    }
    int_type overflow(int_type c) override {
        if (traits_type::eq_int_type(c, traits_type::eof())) {
            return traits_type::not_eof(c);
        }
        const char ch = traits_type::to_char_type(c);
        return xsputn(&ch, 1) == 1 ? c : traits_type::eof();
    }
    pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode) override {
        const int whence = dir == std::ios_base::beg ? SEEK_SET : dir == std::ios_base::cur ? SEEK_CUR : SEEK_END;
        const off_t at = ::lseek(_file.fd(), static_cast<off_t>(off), whence);
        return at < 0 ? pos_type(off_type(-1)) : pos_type(static_cast<off_type>(at));
    }
    pos_type seekpos(pos_type pos, std::ios_base::openmode which) override {
        return seekoff(off_type(pos), std::ios_base::beg, which);
    }

private:
    // The replacement keeps a pointer to the target's name.
    const std::string _target;
    filesystem::ReplacementFile _file;
};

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
    : _out(std::move(out)), _mode(mode), _crs(crs) {
    _scale = Eigen::Vector3d(0.001, 0.001, 0.001);
    _offset = Eigen::Vector3d::Zero();
    if (mode == Mode::ECEF) {
        _offset = crs.origin;
    } else if (mode == Mode::WGS84) {
        const LatLonAlt origin = mathlib::ecef2lla(crs.origin, 10);
        _scale = Eigen::Vector3d(1e-9, 1e-9, 0.001);
        _offset = Eigen::Vector3d(origin.lon * kDegrees, origin.lat * kDegrees, static_cast<double>(origin.alt));
    }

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
    // first; a write failure shows at the first flush or at the end.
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
}

Writer::~Writer() = default;

std::unique_ptr<Writer> Writer::open(const std::string& path, Mode mode, const cloud_tools::CRS& crs,
                                     const Clock& utc) {
    auto file = std::make_unique<ReplacementBuffer>(path);
    if (!file->open()) {
        return nullptr;
    }
    auto writer = std::make_unique<Writer>(std::make_unique<std::ostream>(file.get()), mode, crs, utc);
    writer->_file = std::move(file);
    return writer;
}

template <typename Point>
bool Writer::add_each(ConstSlice<Point> points) {
    for (const Point& p : points) {
        if (!add_point(Eigen::Vector3f(p.x, p.y, p.z), p.intensity, p.return_number, p.timestamp)) {
            return false;
        }
    }
    return true;
}

bool Writer::add_points(ConstSlice<lidar::LidarPointCov> points) { return add_each(points); }

bool Writer::add_points(ConstSlice<lidar::LidarPoint> points) { return add_each(points); }

bool Writer::add_point(const Eigen::Vector3f& ned, uint16_t intensity, uint8_t return_number, int64_t timestamp) {
    if (_records + _used / RECORD_SIZE + _pulse_records >= UINT32_MAX) {
        // The header counts records in 32 bits.
        _dropped++;
        return true;
    }
    Eigen::Vector3d xyz = ned.cast<double>();
    if (_mode != Mode::NED) {
        const Eigen::Vector3d ecef = _crs.origin + _crs.rotation * xyz;
        if (_mode == Mode::ECEF) {
            xyz = ecef;
        } else {
            const LatLonAlt lla = mathlib::ecef2lla_closed_form(ecef);
            xyz = Eigen::Vector3d(lla.lon * kDegrees, lla.lat * kDegrees, static_cast<double>(lla.alt));
        }
    }
    int32_t stored[3];
    for (int i = 0; i < 3; ++i) {
        // Half away from zero; a value the int32 field cannot hold (or not
        // a number) has no record.
        const double v = std::round((xyz[i] - _offset[i]) / _scale[i]);
        if (!(v >= -2147483648.0 && v <= 2147483647.0)) {
            _dropped++;
            return true;
        }
        stored[i] = static_cast<int32_t>(v);
    }

    const uint8_t number = return_number & 7;
    const bool known = number >= 1 && number <= MAX_RETURNS;
    const bool same_pulse = known && _pulse_records > 0 && timestamp == _pulse_time && number > _pulse_returns;
    if (!same_pulse && !close_pulse()) {
        return false;
    }
    for (int i = 0; i < 3; ++i) {
        _min[i] = std::min(_min[i], stored[i]);
        _max[i] = std::max(_max[i], stored[i]);
    }
    uint8_t* r = _pulse[_pulse_records++].data();
    memset(r, 0, RECORD_SIZE);
    put<int32_t>(r, stored[0]);
    put<int32_t>(r + 4, stored[1]);
    put<int32_t>(r + 8, stored[2]);
    put<uint16_t>(r + 12, intensity);
    // The number of returns (bits 3-5) is set when the pulse is complete.
    r[14] = known ? number : 1;
    _by_return[r[14] - 1]++;
    _pulse_time = timestamp;
    _pulse_returns = r[14];
    // An unknown return number continues no pulse and is continued by none.
    return known || close_pulse();
}

bool Writer::close_pulse() {
    for (size_t i = 0; i < _pulse_records; ++i) {
        if (BUFFER_SIZE - _used < RECORD_SIZE && (!flush() || !*_out)) {
            return false;
        }
        uint8_t* r = _buffer.data() + _used;
        memcpy(r, _pulse[i].data(), RECORD_SIZE);
        r[14] = static_cast<uint8_t>(r[14] | _pulse_returns << 3);
        _used += RECORD_SIZE;
    }
    _pulse_records = 0;
    _pulse_returns = 0;
    return true;
}

bool Writer::flush() {
    const size_t records = _used / RECORD_SIZE;
    const bool ok = _used == 0 || write_bytes(*_out, _buffer.data(), _used);
    _records += records;
    _used = 0;
    return ok;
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
    bool ok = close_pulse();
    ok = flush() && ok;
    write_header();
    _out->seekp(0);
    ok = write_bytes(*_out, _header.data(), _header.size()) && ok;
    _out->flush();
    ok = ok && static_cast<bool>(*_out);
    if (_file) {
        // Only a complete cloud takes the path's place.
        if (ok) {
            ok = _file->commit();
        } else {
            _file->discard();
        }
    }
    if (_dropped != 0) {
        spdlog::warn("Dropped {} points outside the coordinate range of the LAS file", _dropped);
    }
    return ok;
}

}  // namespace orvanta::las
