/*
 * Talks to a lidar sensor over HTTP and UDP, and turns its packets into scans and points.
 * init_client binds the two sockets and learns the sensor's address from an HTTP reply; set_config
 * can then point the sensor at those sockets, which is why the client has to exist first. The text
 * from get_metadata goes through parse_metadata and get_format to give the exact packet sizes that
 * the read functions check and that ScanBatcher relies on when it unpacks columns. A finished scan
 * becomes points through a table from make_xyz_lut. The map of clients is the one piece of shared
 * mutable state, guarded by its mutex.
 */
#include "orvanta/lidar/ouster_kit/ouster_kit.h"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "orvanta/lidar/ouster_http/ouster_http.h"
#include "orvanta/msgcodec/msgcodec.h"

namespace ouster {

namespace sensor {

namespace {

constexpr const char* CONFIG_PATH = "/kit/v1/config";
constexpr const char* METADATA_PATH = "/kit/v1/metadata";
// How long init_client waits for the host's answer.
constexpr std::chrono::milliseconds PROBE_TIMEOUT{1000};
// The header holds four 16-bit values: type at 0, frame at 2, columns per packet at 4, pixels per
// column at 6. These sizes also appear as plain numbers in packet_column_index and
// ScanBatcher::apply, so a change of layout has to be made in all these places.
constexpr size_t LIDAR_HEADER_SIZE = 8;
// Within a column header the time is at 0, the column index at 8 and the status at 12.
constexpr size_t COLUMN_HEADER_SIZE = 16;
// A pixel is a 32-bit range followed by 16-bit signal and reflectivity.
constexpr size_t PIXEL_SIZE = 8;
constexpr size_t IMU_PACKET_SIZE = 40;
// 8 MiB is a request: the kernel may grant less, and the socket is used either way.
constexpr int RECEIVE_BUFFER = 8 << 20;

// The clients made so far, by host, for CONFIG_UDP_DEST_AUTO.
std::mutex clients_mutex;
// Weak pointers, so that this map does not keep a client's sockets open. The entry of a destroyed
// client stays until the same host is registered again; locking it gives null.
std::map<std::string, std::weak_ptr<client>> clients;

// A UDP socket bound to `port` (0: any) on every address, and the port it got.
int bind_udp(int port, int& bound) {
    // Close-on-exec keeps a started program from inheriting the socket and holding the port.
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        return -1;
    }
    // A scan arrives as a burst of packets; a small buffer would drop some
    // while the reader is busy with the last scan.
    (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &RECEIVE_BUFFER, sizeof(RECEIVE_BUFFER));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    socklen_t len = sizeof(addr);
    // The range is tested before bind because the cast above cuts the port to 16 bits: 70000 would
    // otherwise bind 4464. getsockname then overwrites the address with the real port, which is
    // how a request for port 0 learns what it got.
    if (port < 0 || port > 65535 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        close(fd);
        return -1;
    }
    bound = ntohs(addr.sin_port);
    return fd;
}

// Widened before multiplying: 3000000 seconds are 3000000000 milliseconds, too many for a 32-bit
// int.
std::chrono::milliseconds seconds(int s) { return std::chrono::milliseconds(int64_t{s} * 1000); }

constexpr uint16_t LIDAR_PACKET_TYPE = 1;
constexpr uint16_t IMU_PACKET_TYPE = 2;

// One datagram off `fd` into `buf` (room for 65536 bytes): true when the
// sensor sent it, `size` bytes long and `header_ok` by its first bytes.
template <typename HeaderCheck>
bool read_packet(const client& cli, int fd, uint8_t* buf, size_t size, const HeaderCheck& header_ok,
                 datagram_info* info) {
    // Collected locally and copied out at the end, so the caller may pass null, and gets the
    // details of a refused datagram as well.
    datagram_info seen;
    sockaddr_in from{};
    socklen_t from_len = sizeof(from);
    // MSG_TRUNC reports a longer datagram's real length while writing only
    // what fits.
    const ssize_t n = recvfrom(fd, buf, 65536, MSG_DONTWAIT | MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n < 0) {
        // These errors mean that there is no datagram to take now, so a caller can tell an idle
        // socket from a broken one.
        seen.fault = errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? read_fault::nothing_waiting
                                                                                : read_fault::socket_error;
    } else {
        seen.size = static_cast<size_t>(n);
        seen.from_addr = from.sin_addr.s_addr;
        seen.from_port = ntohs(from.sin_port);
        // The order of the tests decides which fault is reported: a stranger's datagram of the
        // wrong size counts as foreign. It also keeps header_ok from reading bytes that did not
        // arrive, since it runs only once the size matches. Both addresses are in network byte
        // order; the sender's port is recorded but not compared.
        if (from.sin_family != AF_INET || seen.from_addr != cli.sensor_addr) {
            seen.fault = read_fault::foreign_sender;
        } else if (seen.size != size) {
            seen.fault = read_fault::wrong_size;
        } else if (!header_ok(buf)) {
            seen.fault = read_fault::bad_header;
        }
    }
    if (info != nullptr) {
        *info = seen;
    }
    return seen.fault == read_fault::none;
}

}  // namespace

// A negative descriptor means that the bind failed. init_client depends on this when only one of
// its two sockets opens: dropping the client closes the other.
client::~client() {
    if (lidar_fd >= 0) {
        close(lidar_fd);
    }
    if (imu_fd >= 0) {
        close(imu_fd);
    }
}

// Returns null when a socket cannot be bound, the host does not answer or its address is not IPv4.
// The client is registered last, so set_config cannot find one that is half made.
std::shared_ptr<client> init_client(const std::string& hostname, int lidar_port, int imu_port) {
    auto cli = std::make_shared<client>();
    cli->hostname = hostname;
    cli->lidar_fd = bind_udp(lidar_port, cli->lidar_port);
    cli->imu_fd = bind_udp(imu_port, cli->imu_port);
    if (cli->lidar_fd < 0 || cli->imu_fd < 0) {
        return nullptr;
    }
    // Any HTTP reply will do here, whatever its status; only the address it came from is used.
    const auto probe = orvanta::ouster_lidar::fetch(hostname + CONFIG_PATH, PROBE_TIMEOUT);
    in_addr sensor{};
    // The sockets are IPv4 ones: a sensor reached otherwise could not be
    // told apart from any other sender.
    if (!probe || inet_pton(AF_INET, probe->remote_ip.c_str(), &sensor) != 1) {
        return nullptr;
    }
    cli->sensor_ip = probe->remote_ip;
    cli->sensor_addr = sensor.s_addr;
    // Taken after the fetch, so a slow host does not hold up other threads that need the map. A
    // second client for the same host name replaces the first one's entry.
    std::lock_guard<std::mutex> lock(clients_mutex);
    clients[hostname] = cli;
    return cli;
}

// Failure comes in two forms: false when the sensor answers with a status outside 200 to 299, and
// an exception when there is no answer or, with CONFIG_UDP_DEST_AUTO, no living client for the
// host.
bool set_config(const std::string& hostname, const sensor_config& config, uint8_t config_flags, int timeout_sec) {
    nlohmann::json body = nlohmann::json::object();
    // Unset options are left out of the body altogether, not sent as null.
    const auto put = [&body](const char* key, const auto& value) {
        if (value) {
            body[key] = *value;
        }
    };
    put("timestamp_mode", config.timestamp_mode);
    put("sync_pulse_in_polarity", config.sync_pulse_in_polarity);
    put("multipurpose_io_mode", config.multipurpose_io_mode);
    put("nmea_baud_rate", config.nmea_baud_rate);
    put("nmea_in_polarity", config.nmea_in_polarity);
    put("lidar_mode", config.lidar_mode);
    put("operating_mode", config.operating_mode);
    if (config.azimuth_window) {
        body["azimuth_window"] = {config.azimuth_window->first, config.azimuth_window->second};
    }
    put("udp_dest", config.udp_dest);
    put("udp_port_lidar", config.udp_port_lidar);
    put("udp_port_imu", config.udp_port_imu);
    const std::string url = hostname + CONFIG_PATH;
    // Runs after the options are written, so the automatic destination and ports replace any given
    // in the config.
    if ((config_flags & CONFIG_UDP_DEST_AUTO) != 0) {
        std::shared_ptr<client> cli;
        {
            // The lock covers just the lookup. The shared pointer taken here keeps the client
            // alive during the HTTP calls that follow.
            std::lock_guard<std::mutex> lock(clients_mutex);
            const auto it = clients.find(hostname);
            cli = it != clients.end() ? it->second.lock() : nullptr;
        }
        if (!cli) {
            throw std::runtime_error("no client for " + hostname);
        }
        // This host's address as the sensor sees it: the local end of a
        // connection to it.
        const auto probe = orvanta::ouster_lidar::fetch(url, seconds(timeout_sec));
        if (!probe || probe->local_ip.empty()) {
            throw std::runtime_error("no answer from " + hostname);
        }
        body["udp_dest"] = probe->local_ip;
        // The ports that were really bound, which matters when init_client was asked for port 0.
        body["udp_port_lidar"] = cli->lidar_port;
        body["udp_port_imu"] = cli->imu_port;
    }
    const std::string text = body.dump();
    // Passing a body makes this a POST, where the probe of the same URL sent none.
    const auto reply = orvanta::ouster_lidar::fetch(url, seconds(timeout_sec), &text);
    if (!reply) {
        throw std::runtime_error("no answer from " + hostname);
    }
    return reply->status >= 200 && reply->status < 300;
}

// Returns the body as it came, whatever the status, and throws only when there is no reply.
// Whether the text is a usable description is decided in parse_metadata.
std::string get_metadata(client& cli, int timeout_sec, bool) {
    const auto reply = orvanta::ouster_lidar::fetch(cli.hostname + METADATA_PATH, seconds(timeout_sec));
    if (!reply) {
        throw std::runtime_error("no answer from " + cli.hostname);
    }
    return reply->body;
}

namespace {

// Marked as not returning, so the functions below can treat the code after a call to it as the
// valid case.
[[noreturn]] void refuse(const std::string& reason) { throw std::runtime_error("bad sensor description: " + reason); }

// The result refers into the document, so it must not outlive it.
const nlohmann::json& need(const nlohmann::json& doc, const char* key) {
    const auto it = doc.find(key);
    if (it == doc.end()) {
        refuse(std::string("no \"") + key + "\"");
    }
    return *it;
}

// Accepts whole numbers from 1 to 65535, the range of the 16-bit counts in the packet header. A
// negative number, or one written as 2.0, is not stored as unsigned and is refused.
size_t need_size(const nlohmann::json& doc, const char* key) {
    const nlohmann::json& v = need(doc, key);
    if (!v.is_number_unsigned() || v.get<uint64_t>() == 0 || v.get<uint64_t>() > 65535) {
        refuse(std::string("\"") + key + "\" is not a size");
    }
    return v.get<size_t>();
}

// The exact count matters to later code: matrix reads 16 values without checking.
std::vector<double> need_numbers(const nlohmann::json& doc, const char* key, size_t count) {
    const nlohmann::json& v = need(doc, key);
    if (!v.is_array() || v.size() != count) {
        refuse(std::string("\"") + key + "\" does not hold " + std::to_string(count) + " numbers");
    }
    std::vector<double> out;
    for (const auto& n : v) {
        if (!n.is_number()) {
            refuse(std::string("\"") + key + "\" holds a non-number");
        }
        out.push_back(n.get<double>());
    }
    return out;
}

// Tested first so that a wrong type ends in the same exception as the other refusals and not in
// the JSON library's own.
std::string need_text(const nlohmann::json& doc, const char* key) {
    const nlohmann::json& v = need(doc, key);
    if (!v.is_string()) {
        refuse(std::string("\"") + key + "\" is not a string");
    }
    return v.get<std::string>();
}

// The numbers come row by row, so v[7] lands in row 1, column 3. Eigen stores columns first by
// default, and copying the block as it is would transpose the matrix.
Eigen::Matrix4d matrix(const std::vector<double>& v) {
    Eigen::Matrix4d m;
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) {
            m(r, c) = v[static_cast<size_t>(r * 4 + c)];
        }
    }
    return m;
}

}  // namespace

sensor_info parse_metadata(const std::string& metadata, bool) {
    // With exceptions turned off, bad text gives a discarded value, which the next test turns into
    // a refusal.
    const nlohmann::json doc = nlohmann::json::parse(metadata, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) {
        refuse("not a JSON object");
    }
    sensor_info info;
    info.prod_line = need_text(doc, "prod_line");
    info.mode = need_text(doc, "lidar_mode");
    info.format.columns_per_frame = need_size(doc, "columns_per_frame");
    info.format.pixels_per_column = need_size(doc, "pixels_per_column");
    info.format.columns_per_packet = need_size(doc, "columns_per_packet");
    info.format.udp_profile_lidar = need_text(doc, "udp_profile_lidar");
    const auto window = need_numbers(doc, "column_window", 2);
    const double w = static_cast<double>(info.format.columns_per_frame);
    // A window outside the scan would make every reader of the scan's
    // columns read past it.
    for (double c : window) {
        // With 1024 columns, 0 and 1023 pass, while 1024 and 3.5 are refused. The two ends are
        // tested separately, so the first may be larger than the second.
        if (c < 0 || c >= w || c != std::floor(c)) {
            refuse("column window outside [0, columns_per_frame)");
        }
    }
    info.format.column_window = {static_cast<int>(window[0]), static_cast<int>(window[1])};
    // One azimuth and one altitude angle for each pixel row.
    const size_t h = info.format.pixels_per_column;
    info.beam_azimuth_angles = need_numbers(doc, "beam_azimuth_angles", h);
    info.beam_altitude_angles = need_numbers(doc, "beam_altitude_angles", h);
    info.beam_to_lidar_transform = matrix(need_numbers(doc, "beam_to_lidar_transform", 16));
    info.lidar_to_sensor_transform = matrix(need_numbers(doc, "lidar_to_sensor_transform", 16));
    return info;
}

packet_format get_format(const sensor_info& info) {
    packet_format pf;
    pf.columns_per_packet = info.format.columns_per_packet;
    pf.pixels_per_column = info.format.pixels_per_column;
    // For 16 columns of 64 pixels: 8 + 16 * (16 + 8 * 64) = 8456 bytes. Datagrams of any other
    // length are refused, and ScanBatcher sizes its kept packet by the same number.
    pf.lidar_packet_size =
        LIDAR_HEADER_SIZE + pf.columns_per_packet * (COLUMN_HEADER_SIZE + PIXEL_SIZE * pf.pixels_per_column);
    pf.imu_packet_size = IMU_PACKET_SIZE;
    return pf;
}

client_state poll_client(const client& cli, double timeout_sec) {
    pollfd fds[2] = {{cli.lidar_fd, POLLIN, 0}, {cli.imu_fd, POLLIN, 0}};
    // Fixed once, so that waits cut short by signals do not add up to more than the time asked
    // for.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_sec);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                std::chrono::steady_clock::now());
        // Clamped because poll takes a negative time-out as waiting without end. Parts of a
        // millisecond are cut off, so 0.0005 seconds only looks and returns.
        const int rc = poll(fds, 2, static_cast<int>(std::max<int64_t>(0, left.count())));
        if (rc < 0 && errno == EINTR) {
            continue;
        }
        if (rc < 0) {
            return CLIENT_ERROR;
        }
        if (rc == 0) {
            return TIMEOUT;
        }
        int state = 0;
        for (int i = 0; i < 2; ++i) {
            // An error on either socket outranks data waiting on the other.
            if ((fds[i].revents & (POLLERR | POLLNVAL)) != 0) {
                return CLIENT_ERROR;
            }
        }
        if ((fds[0].revents & POLLIN) != 0) {
            state |= LIDAR_DATA;
        }
        if ((fds[1].revents & POLLIN) != 0) {
            state |= IMU_DATA;
        }
        // Both bits can be set at once, so callers should test the bits and not compare for
        // equality.
        return static_cast<client_state>(state);
    }
}

// The buffer needs room for 65536 bytes, not just for one lidar packet. The counts in the header
// must match the format, because unpacking takes its strides from the format; the frame number is
// left to ScanBatcher.
bool read_lidar_packet(const client& cli, uint8_t* buf, const packet_format& pf, datagram_info* info) {
    const auto header_ok = [&pf](const uint8_t* p) {
        return msgcodec::load<uint16_t>(p) == LIDAR_PACKET_TYPE &&
               msgcodec::load<uint16_t>(p + 4) == pf.columns_per_packet &&
               msgcodec::load<uint16_t>(p + 6) == pf.pixels_per_column;
    };
    return read_packet(cli, cli.lidar_fd, buf, pf.lidar_packet_size, header_ok, info);
}

uint16_t packet_column_index(const packet_format& pf, const uint8_t* packet, size_t column) {
    // For 64 pixels, column 2 has its index at 8 + 2 * 528 + 8 = 1072. The column must be below
    // columns_per_packet, as nothing here checks it.
    return msgcodec::load<uint16_t>(packet + 8 + column * (16 + 8 * pf.pixels_per_column) + 8);
}

bool read_imu_packet(const client& cli, uint8_t* buf, const packet_format& pf, datagram_info* info) {
    // An IMU packet is recognised by its type and its exact length alone.
    const auto header_ok = [](const uint8_t* p) { return msgcodec::load<uint16_t>(p) == IMU_PACKET_TYPE; };
    return read_packet(cli, cli.imu_fd, buf, pf.imu_packet_size, header_ok, info);
}

}  // namespace sensor

// Rows are pixels and columns are the scan's columns. Everything starts at zero, which cartesian
// takes to mean no range, so columns that never arrive yield no points.
LidarScan::LidarScan(size_t w_, size_t h_, std::string udp_profile)
    : w(w_),
      h(h_),
      _profile(std::move(udp_profile)),
      _status(Eigen::Array<uint32_t, Eigen::Dynamic, 1>::Zero(static_cast<Eigen::Index>(w_))),
      _timestamp(Eigen::Array<uint64_t, Eigen::Dynamic, 1>::Zero(static_cast<Eigen::Index>(w_))),
      _range(Field<uint32_t>::Zero(static_cast<Eigen::Index>(h_), static_cast<Eigen::Index>(w_))),
      _signal(Field<uint16_t>::Zero(static_cast<Eigen::Index>(h_), static_cast<Eigen::Index>(w_))),
      _reflectivity(Field<uint16_t>::Zero(static_cast<Eigen::Index>(h_), static_cast<Eigen::Index>(w_))) {}

// The channel's name and its type must agree: asking for "RANGE" as uint16_t throws just as an
// unknown name does.
template <>
LidarScan::Field<uint32_t>& LidarScan::field<uint32_t>(const std::string& channel) {
    if (channel == "RANGE") {
        return _range;
    }
    throw std::invalid_argument("no uint32_t channel " + channel);
}

template <>
LidarScan::Field<uint16_t>& LidarScan::field<uint16_t>(const std::string& channel) {
    if (channel == "SIGNAL") {
        return _signal;
    }
    if (channel == "REFLECTIVITY") {
        return _reflectivity;
    }
    throw std::invalid_argument("no uint16_t channel " + channel);
}

template <>
const LidarScan::Field<uint32_t>& LidarScan::field<uint32_t>(const std::string& channel) const {
    // Casting const away is harmless here: the other overload only picks a member and returns a
    // reference, and this one hands it on as const.
    return const_cast<LidarScan*>(this)->field<uint32_t>(channel);
}

template <>
const LidarScan::Field<uint16_t>& LidarScan::field<uint16_t>(const std::string& channel) const {
    return const_cast<LidarScan*>(this)->field<uint16_t>(channel);
}

// Zeroes the values and keeps the dimensions, so one scan object can be filled again and again.
void LidarScan::clear() {
    _status.setZero();
    _timestamp.setZero();
    _range.setZero();
    _signal.setZero();
    _reflectivity.setZero();
}

ScanBatcher::ScanBatcher(size_t w, const sensor::packet_format& pf) : _w(w), _pf(pf), _kept(pf.lidar_packet_size) {}

// Returns true when the scan in ls is complete, which is only known once a packet of another frame
// arrives. With frames 7, 7, 8, 8 the third call returns true with frame 7 in ls, and the fourth
// clears ls and applies both packets of frame 8. The caller must therefore finish with ls before
// the next call.
bool ScanBatcher::operator()(const uint8_t* packet, LidarScan& ls) {
    const uint16_t frame = msgcodec::load<uint16_t>(packet + 2);
    // The kept packet opens the new scan, so it goes in ahead of the current one. Its frame number
    // was already stored when it was kept.
    if (_have_kept) {
        ls.clear();
        apply(_kept.data(), ls);
        _have_kept = false;
    } else if (!_started) {
        // The first packet sets the frame number, so it cannot itself look like a change of frame.
        ls.clear();
        _frame = frame;
        _started = true;
    }
    // Compared for inequality and not for order, so the step from 65535 to 0 ends a scan like any
    // other.
    if (frame != _frame) {
        // Copied, because the caller may reuse its buffer before the next call. The packet must be
        // a full lidar packet.
        memcpy(_kept.data(), packet, _pf.lidar_packet_size);
        _have_kept = true;
        _frame = frame;
        return true;
    }
    apply(packet, ls);
    return false;
}

void ScanBatcher::apply(const uint8_t* packet, LidarScan& ls) const {
    // Only rows that both the packet and the scan have are written.
    const size_t h = std::min(_pf.pixels_per_column, ls.h);
    const uint8_t* p = packet + 8;
    for (size_t k = 0; k < _pf.columns_per_packet; ++k) {
        const uint64_t time = msgcodec::load<uint64_t>(p);
        const uint16_t column = msgcodec::load<uint16_t>(p + 8);
        const uint32_t status = msgcodec::load<uint32_t>(p + 12);
        const uint8_t* pixel = p + 16;
        // A column index beyond the scan is not the scan's.
        if (column < _w && column < ls.w) {
            // A column that arrives twice in one frame overwrites the first.
            ls.timestamp()[column] = time;
            ls.status()[column] = status;
            auto& range = ls.field<uint32_t>("RANGE");
            auto& signal = ls.field<uint16_t>("SIGNAL");
            auto& reflectivity = ls.field<uint16_t>("REFLECTIVITY");
            for (size_t px = 0; px < h; ++px) {
                range(static_cast<Eigen::Index>(px), column) = msgcodec::load<uint32_t>(pixel + px * 8);
                signal(static_cast<Eigen::Index>(px), column) = msgcodec::load<uint16_t>(pixel + px * 8 + 4);
                reflectivity(static_cast<Eigen::Index>(px), column) = msgcodec::load<uint16_t>(pixel + px * 8 + 6);
            }
        }
        // Steps by the packet's own pixel count, not by h, and also after a skipped column;
        // otherwise the following headers would be read from the wrong place.
        p += 16 + 8 * _pf.pixels_per_column;
    }
}

// Precomputes the trigonometry, so that a point is just direction * range + offset. A range_unit
// of 0.001 turns a raw 2000 into a length of 2.
XYZLut make_xyz_lut(size_t w, size_t h, double range_unit, const Eigen::Matrix4d& beam_to_lidar_transform,
                    const Eigen::Matrix4d& lidar_to_sensor_transform, const std::vector<double>& azimuth_angles_deg,
                    const std::vector<double>& altitude_angles_deg) {
    const Eigen::Index n = static_cast<Eigen::Index>(w * h);
    XYZLut lut{LidarScan::Points::Zero(n, 3), LidarScan::Points::Zero(n, 3)};
    const Eigen::Matrix3d rotation = lidar_to_sensor_transform.topLeftCorner<3, 3>();
    const Eigen::Vector3d translation = lidar_to_sensor_transform.topRightCorner<3, 1>();
    // Just these two elements of the beam transform are used: the distance of the beam's origin
    // from the axis, and its height.
    const double beam_offset = beam_to_lidar_transform(0, 3);
    const double beam_height = beam_to_lidar_transform(2, 3);
    // Rows without both angles keep zeros in the table, so their points stay at the origin.
    for (size_t p = 0; p < h && p < azimuth_angles_deg.size() && p < altitude_angles_deg.size(); ++p) {
        const double phi = altitude_angles_deg[p] * M_PI / 180.0;
        for (size_t c = 0; c < w; ++c) {
            // The column gives the turn of the head and the beam adds its own azimuth. With 1024
            // columns and no beam azimuth, column 256 gives a quarter turn, so a level beam points
            // along y.
            const double theta = 2.0 * M_PI * static_cast<double>(c) / static_cast<double>(w) +
                                 azimuth_angles_deg[p] * M_PI / 180.0;
            const Eigen::Vector3d d(std::cos(theta) * std::cos(phi), std::sin(theta) * std::cos(phi), std::sin(phi));
            const Eigen::Vector3d o(beam_offset * std::cos(theta), beam_offset * std::sin(theta), beam_height);
            // Row after row of pixels; cartesian uses the same index, and the two must stay alike.
            const Eigen::Index i = static_cast<Eigen::Index>(c + p * w);
            lut.direction.row(i) = (rotation * d * range_unit).transpose().array();
            // The translation is scaled by range_unit too, so the transforms must be in the same
            // unit as the raw ranges.
            lut.offset.row(i) = ((rotation * o + translation) * range_unit).transpose().array();
        }
    }
    return lut;
}

LidarScan::Points cartesian(const LidarScan& scan, const XYZLut& lut) {
    const Eigen::Index n = static_cast<Eigen::Index>(scan.w * scan.h);
    LidarScan::Points out = LidarScan::Points::Zero(n, 3);
    // A table made for another number of pixels gives all zeros instead of reading outside it.
    if (lut.direction.rows() != n) {
        return out;
    }
    const auto& range = scan.field<uint32_t>("RANGE");
    for (size_t p = 0; p < scan.h; ++p) {
        for (size_t c = 0; c < scan.w; ++c) {
            const uint32_t r = range(static_cast<Eigen::Index>(p), static_cast<Eigen::Index>(c));
            // Without this, a pixel with no range would get its offset as a point, close to the
            // sensor.
            if (r == 0) {
                continue;
            }
            const Eigen::Index i = static_cast<Eigen::Index>(c + p * scan.w);
            out.row(i) = lut.direction.row(i) * static_cast<double>(r) + lut.offset.row(i);
        }
    }
    return out;
}

}  // namespace ouster
