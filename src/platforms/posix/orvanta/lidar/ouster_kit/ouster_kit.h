#pragma once

// The Ouster lidar kit as the lidar manager and the scan reader call it: the
// calls they make and the results they rely on. The build option
// ORVANTA_OUSTER_SDK names what implements it: "vendor", an adapter over the
// vendor's library on the target, or "stand-in" (the default), our own kit
// (ouster_kit.cpp) over the HTTP paths, sensor description, UDP packets and
// geometry that README.md beside this file documents.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/Core>

namespace ouster {

namespace sensor {

// The UDP side of one sensor: two bound sockets. Made by init_client.
struct client {
    client() = default;
    ~client();
    client(const client&) = delete;
    client& operator=(const client&) = delete;

    std::string hostname;
    int lidar_fd = -1;
    int imu_fd = -1;
    int lidar_port = 0;  // as bound
    int imu_port = 0;
    // The sensor's IPv4 address, as the host's name led to it: the only
    // sender whose datagrams the read calls take.
    std::string sensor_ip;
    uint32_t sensor_addr = 0;  // network byte order
};

// Binds the lidar and IMU ports (0: any free port) and checks that the host
// answers the kit's configuration path over IPv4; null when either fails.
std::shared_ptr<client> init_client(const std::string& hostname, int lidar_port, int imu_port);

// Fields of the sensor's configuration; an unset field keeps the sensor's
// value.
struct sensor_config {
    std::optional<std::string> timestamp_mode;
    std::optional<std::string> sync_pulse_in_polarity;
    std::optional<std::string> multipurpose_io_mode;
    std::optional<std::string> nmea_baud_rate;
    std::optional<std::string> nmea_in_polarity;
    std::optional<std::string> lidar_mode;
    std::optional<std::string> operating_mode;
    std::optional<std::pair<int, int>> azimuth_window;  // millidegrees
    std::optional<std::string> udp_dest;
    std::optional<int> udp_port_lidar;
    std::optional<int> udp_port_imu;
};

// Flag of set_config: direct the sensor's UDP output at this host and the
// ports of the client made for that host.
inline constexpr uint8_t CONFIG_UDP_DEST_AUTO = 1;

// True when the sensor accepted the configuration, false when it refused it;
// throws std::runtime_error when the host did not answer (or, with
// CONFIG_UDP_DEST_AUTO, when no client was made for it).
bool set_config(const std::string& hostname, const sensor_config& config, uint8_t config_flags = 0,
                int timeout_sec = 40);

// Packet geometry of a scan.
struct data_format {
    size_t pixels_per_column = 0;
    size_t columns_per_packet = 0;
    size_t columns_per_frame = 0;
    std::pair<int, int> column_window{0, 0};  // first and last measured column
    std::string udp_profile_lidar;
};

// The sensor description.
struct sensor_info {
    std::string prod_line;
    std::string mode;
    data_format format;
    std::vector<double> beam_azimuth_angles;   // degrees, one per pixel
    std::vector<double> beam_altitude_angles;  // degrees, one per pixel
    Eigen::Matrix4d beam_to_lidar_transform = Eigen::Matrix4d::Identity();
    Eigen::Matrix4d lidar_to_sensor_transform = Eigen::Matrix4d::Identity();
};

// The sensor description as text; throws std::runtime_error when the host
// did not answer.
std::string get_metadata(client& cli, int timeout_sec = 40, bool legacy_format = false);
// Throws std::runtime_error on a text that is not a valid description.
sensor_info parse_metadata(const std::string& metadata, bool legacy_format = false);

struct packet_format {
    size_t lidar_packet_size = 0;
    size_t imu_packet_size = 0;
    size_t columns_per_packet = 0;
    size_t pixels_per_column = 0;
};

packet_format get_format(const sensor_info& info);

// Results of poll_client: 0 time-out, 1 error, else a set of these bits.
enum client_state : int {
    TIMEOUT = 0,
    CLIENT_ERROR = 1,
    LIDAR_DATA = 2,
    IMU_DATA = 4,
};

// Waits up to `timeout_sec` seconds for a packet on either socket.
client_state poll_client(const client& cli, double timeout_sec = 1.0);

// Why a read call gave no packet.
enum class read_fault : uint8_t {
    none,
    nothing_waiting,  // no datagram after all (one whose checksum failed)
    socket_error,     // the socket itself failed
    foreign_sender,   // from another address than the sensor's
    wrong_size,       // not the format's size
    bad_header,       // the format's size, but a header of another format
};

// What a read call took off its socket.
struct datagram_info {
    read_fault fault = read_fault::none;
    size_t size = 0;         // the datagram's whole length
    uint32_t from_addr = 0;  // the sender, network byte order
    uint16_t from_port = 0;
};

// One packet into `buf` (room for a whole datagram, 65536 bytes): true when
// the sensor sent it with the format's size and header; otherwise the
// datagram is consumed and `info` (when given) tells why it was refused.
bool read_lidar_packet(const client& cli, uint8_t* buf, const packet_format& pf, datagram_info* info = nullptr);
bool read_imu_packet(const client& cli, uint8_t* buf, const packet_format& pf, datagram_info* info = nullptr);

// The column index that the `column`th column (below columns_per_packet) of
// a lidar packet carries.
uint16_t packet_column_index(const packet_format& pf, const uint8_t* packet, size_t column);

}  // namespace sensor

// One frame of columns: per column a status word (bit 0: measured) and a
// time stamp (ns), per pixel and channel a value (row = pixel, column =
// column).
class LidarScan {
public:
    template <typename T>
    using Field = Eigen::Array<T, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
    // The coordinates of a scan: w x h rows of (x, y, z).
    using Points = Eigen::Array<double, Eigen::Dynamic, 3>;

    LidarScan(size_t w, size_t h, std::string udp_profile = {});

    size_t w;
    size_t h;

    Eigen::Array<uint32_t, Eigen::Dynamic, 1>& status() { return _status; }
    const Eigen::Array<uint32_t, Eigen::Dynamic, 1>& status() const { return _status; }
    Eigen::Array<uint64_t, Eigen::Dynamic, 1>& timestamp() { return _timestamp; }
    const Eigen::Array<uint64_t, Eigen::Dynamic, 1>& timestamp() const { return _timestamp; }

    // The channels: "RANGE" (uint32_t, mm), "SIGNAL" and "REFLECTIVITY"
    // (uint16_t). Another name or type throws std::invalid_argument.
    template <typename T>
    Field<T>& field(const std::string& channel);
    template <typename T>
    const Field<T>& field(const std::string& channel) const;

    // Every column unmeasured, every value 0.
    void clear();

private:
    std::string _profile;
    Eigen::Array<uint32_t, Eigen::Dynamic, 1> _status;
    Eigen::Array<uint64_t, Eigen::Dynamic, 1> _timestamp;
    Field<uint32_t> _range;
    Field<uint16_t> _signal;
    Field<uint16_t> _reflectivity;
};

// Collects packets into scans, one frame at a time.
class ScanBatcher {
public:
    ScanBatcher(size_t w, const sensor::packet_format& pf);
    // Adds one lidar packet; true when the packet began a new frame, so that
    // `ls` now holds the whole previous frame. The next call clears the scan
    // it is given and starts it with this packet.
    bool operator()(const uint8_t* packet, LidarScan& ls);

private:
    void apply(const uint8_t* packet, LidarScan& ls) const;

    size_t _w;
    sensor::packet_format _pf;
    std::vector<uint8_t> _kept;
    bool _have_kept = false;
    bool _started = false;
    uint16_t _frame = 0;
};

// Per pixel, the direction to scale by the range and the offset to add, in
// metres per range unit and metres; rows as in cartesian.
struct XYZLut {
    LidarScan::Points direction;
    LidarScan::Points offset;
};

XYZLut make_xyz_lut(size_t w, size_t h, double range_unit, const Eigen::Matrix4d& beam_to_lidar_transform,
                    const Eigen::Matrix4d& lidar_to_sensor_transform, const std::vector<double>& azimuth_angles_deg,
                    const std::vector<double>& altitude_angles_deg);

// The scan's points in metres, row c + p x w for column c and pixel p; a
// pixel without a return (range 0) is (0, 0, 0).
LidarScan::Points cartesian(const LidarScan& scan, const XYZLut& lut);

}  // namespace ouster
