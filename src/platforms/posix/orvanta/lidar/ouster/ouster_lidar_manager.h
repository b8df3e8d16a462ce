#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orvanta/console/console.h"
#include "orvanta/lidar/lidar_handler/lidar_handler.h"
#include "orvanta/lidar/olidar/olidar_types.h"
#include "orvanta/lidar/ouster/lidar_scan_reader.h"
#include "orvanta/lidar/ouster_http/ouster_http.h"
#include "orvanta/lidar/ouster_kit/ouster_kit.h"
#include "orvanta/tasks/tasks.h"

namespace orvanta::ouster_lidar {

// What the detector and the manager take from their owner: the sensor's UDP
// ports, the clock and sleep of their waits, and the limits of those waits.
struct OusterSettings {
    int lidar_port = 7502;
    int imu_port = 7503;
    // Monotonic microseconds and a sleep; time_us and sleep_us when empty.
    std::function<int64_t()> clock;
    std::function<void(int64_t)> sleep;
    // Between detection attempts.
    int64_t retry_us = 100000;
    // How long the sensor may take to report "RUNNING", and the pause
    // between its status polls.
    int64_t running_timeout_us = 60000000;
    int64_t running_poll_pause_us = 200000;
    // Spacing of the time status and alert queries.
    int64_t query_period_us = 1000000;
    std::chrono::milliseconds fetch_timeout = DEFAULT_FETCH_TIMEOUT;
    // The scan reader ends when the sensor is silent this long.
    double poll_timeout_s = LidarScanReader::DEFAULT_POLL_TIMEOUT_S;
    // Scans the reader keeps for the manager at most (see LidarScanReader).
    size_t max_queued_scans = LidarScanReader::DEFAULT_MAX_QUEUED_SCANS;
    // Configuration and description requests to the kit.
    int kit_timeout_s = 40;
    // The standby asked as the connection ends: sensorbay's stop must end
    // within its own bound however slowly the sensor answers, and a sensor
    // left running is told again at the next start.
    int standby_timeout_s = 5;

    int64_t now() const;
    void pause(int64_t us) const;
};

// Everything of one connection to an Ouster OS1: it writes the sensor's
// configuration (active on start, standby on stop), waits until the sensor
// runs, reads its description, runs the scan reader, converts each complete
// scan into points for the lidar handler, and once per query period asks
// the sensor for its time synchronisation and its new alerts. It ends when
// the reader ends or its owner destroys it; the owner sees `finished`.
class OusterLidarManager : public Task<1024> {
public:
    static constexpr const char* _name = "OusterLidarManager";
    // 2070-01-01 00:00:00 UTC in microseconds: the sensor's time stamps count
    // from there (not from 1970), deliberately.
    static const int64_t SENSOR_EPOCH_US;
    // The reader's queue is waited for at most this long per pass.
    static constexpr std::chrono::milliseconds QUEUE_WAIT{10};
    // A sensor whose web side is down or answers nonsense fails every query
    // period: the first failure of each kind is logged, then at most one
    // this often, with the count held back.
    static constexpr int64_t QUERY_FAILURE_LOG_PERIOD_US = 10000000;

    OusterLidarManager(std::string hostname, std::shared_ptr<ouster::sensor::client> client,
                       OusterSettings settings = {});
    // Stops the task (the sensor goes to standby, pending queries are waited
    // for), then tells the handler and stops the reader.
    ~OusterLidarManager() override;

    void run() override;

    // Writes the active or the standby configuration; the active one also
    // waits for "RUNNING" and refreshes the description and lookup table.
    bool configure_lidar(bool standby);

    static std::optional<ouster::sensor::sensor_info> get_sensor_info(
        const std::shared_ptr<ouster::sensor::client>& client, int timeout_s = 40);

    // One point per pixel with a return, for the columns from the window's
    // first up to (not including) its last, stamped with the column's time;
    // ordered by column, then pixel.
    static std::vector<lidar::LidarPoint> convert_to_points(const ouster::LidarScan::Points& coordinates,
                                                            const ouster::LidarScan& scan,
                                                            const ouster::sensor::sensor_info& info);

    // Set by the owner before start.
    std::shared_ptr<lidar::LidarHandler> _lidar_handler;

private:
    void start_queries();
    void take_time_info();
    void take_alerts();
    void hand_over_scans();
    void report_query_failure(LogLimiter& limiter, const std::string& line);

    bool _time_synced = false;
    std::string _hostname;
    std::shared_ptr<ouster::sensor::client> _client;
    ouster::sensor::sensor_info _sensor_info;
    ouster::XYZLut _lut;
    std::unique_ptr<LidarScanReader> _reader;
    AlertsReader _alerts_reader;
    int64_t _last_query_time = 0;
    int64_t _query_period;
    OusterSettings _settings;
    // The status, or why there is none when the sensor said something else.
    struct TimeAnswer {
        std::optional<TimeInfo> info;
        std::string why;
    };
    std::future<TimeAnswer> _time_query;
    std::future<std::optional<std::vector<Alert>>> _alerts_query;
    LogLimiter _query_start_failure_log{QUERY_FAILURE_LOG_PERIOD_US};
    LogLimiter _time_failure_log{QUERY_FAILURE_LOG_PERIOD_US};
    LogLimiter _alerts_failure_log{QUERY_FAILURE_LOG_PERIOD_US};
    LogLimiter _scan_memory_log{QUERY_FAILURE_LOG_PERIOD_US};
};

// Waits for the sensor on a thread of its own and builds its manager.
struct OusterLidarDetector {
    static constexpr const char* _name = "OusterLidarDetector";

    // Opens the kit's client for the sensor (retrying every retry period),
    // puts the sensor into its normal mode with its output directed at this
    // host, and returns the manager. Returns none only when `stop` is set:
    // it is looked at between attempts.
    static std::unique_ptr<OusterLidarManager> detector(std::string address, const std::atomic<bool>* stop = nullptr,
                                                        OusterSettings settings = {});

    std::string _lidar_address;
    std::future<std::unique_ptr<OusterLidarManager>> _result;
};

}  // namespace orvanta::ouster_lidar
