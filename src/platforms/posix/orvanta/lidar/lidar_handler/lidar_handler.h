#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "orvanta/console/console.h"
#include "orvanta/containers/slice.h"
#include "orvanta/guarantor/guarantor.h"
#include "orvanta/lidar/olidar/olidar_writer.h"
#include "orvanta/msgcodec/msgcodec.h"
#include "orvanta/msgs/lidar.h"
#include "orvanta/msgs/vorlan.h"

namespace orvanta::lidar {

// The one recorder and state reporter between the lidar drivers and the
// vehicle. The vehicle starts and stops recordings with lidar_target_state
// and streams the lidar unit's attitude/position samples; drivers report
// their life cycle and hand over point batches from their own threads; the
// handler answers with lidar_state and writes one point file per recording.
//
// One mutex serialises the main thread, the driver threads and the writer.
// It is never held while the handler talks to the guarantor or logs a
// driver's life-cycle event.
class LidarHandler {
public:
    static constexpr const char* _name = "LidarHandler";

    // Values of lidar_state's `state`.
    enum State : uint8_t {
        STATE_DEINIT = 0,
        STATE_NO_DRIVER = 1,
        STATE_READY = 2,
        STATE_RECORDING = 3,
        STATE_ERROR = 4,
    };

    // A recording that cannot start (a full disk, a missing directory) is
    // tried again at every lidar_target_state; its line comes once, then at
    // most once a period with the count of those held back.
    static constexpr int64_t START_FAILURE_LOG_PERIOD_US = 60000000;

    // `utc_clock` stamps the recordings' file names (UTC microseconds);
    // `clock` (monotonic microseconds, time_us when empty) times the
    // writer's records and the limited lines; `capacity` sizes the writer's
    // buffers.
    LidarHandler(std::string data_directory, std::shared_ptr<guarantor::Guarantor> guarantor,
                 std::function<int64_t()> utc_clock = {}, std::function<int64_t()> clock = {},
                 OLidarWriter::Capacity capacity = {});
    ~LidarHandler();
    LidarHandler(const LidarHandler&) = delete;
    LidarHandler& operator=(const LidarHandler&) = delete;

    // Driver life cycle. A driver that comes back during a recording finds
    // it going on: state 3 with the vehicle's hardware id.
    void on_init(std::string_view vendor, std::string_view model);
    void on_error();
    void on_deinit();
    void on_time_sync_change(bool synced);
    // A converted packet or scan; kept only while recording and synchronised.
    void on_data_points(const ConstSlice<LidarPoint>& points);

    // Main thread: a vorlan data message with id 29, and the first record of
    // a lidar frame (protocol 18 from the lidar unit). A recording asked for
    // while no driver is ready starts once one is (its on_init), unless the
    // vehicle takes it back first.
    void handle_lidar_target_state(const ::msgcodec::MessageInfo& info);
    void handle_lidar_message(const ::msgcodec::MessageInfo& info);
    // Sends lidar_state to the vehicle (peer 1) on stream 0x619.
    void send_lidar_state();
    // Main thread, now and then: writes the recording's buffered items when
    // they have waited a record period, also when no new ones arrive.
    void write_due_records();

    // The program stops: a running recording is completed now, whatever
    // else still has to stop.
    void finish_recording();

    msgs::vorlan::lidar_state get_state();
    bool is_connected() const { return _connected; }

private:
    void start(uint32_t ornet_addr, uint32_t flight_id);
    // With the lock held.
    void start_locked(uint32_t ornet_addr, uint32_t flight_id);
    void stop();
    void write_lidar_status(const msgs::lidar::lidar_status& status);
    // With the lock held, after the writer wrote: a recording whose file
    // ended on a failed write is over, and the vehicle's next
    // lidar_target_state may start another; one that failed to start before
    // is told to have started once its first records are on the disk.
    void end_if_write_failed();

    const std::string _data_directory;
    std::function<int64_t()> _utc_clock;
    std::function<int64_t()> _clock;
    std::atomic<bool> _recording{false};
    msgs::vorlan::lidar_state _state{};
    // The hardware id the vehicle last named; a driver's shutdown clears the
    // state's.
    uint32_t _target_hardware_id = 0;
    bool _connected = false;
    nlohmann::json _metadata;
    std::mutex _lock;
    std::shared_ptr<guarantor::Guarantor> _guarantor;
    OLidarWriter _writer;
    // The last start failed: its retries are not announced again.
    bool _start_failing = false;
    LogLimiter _start_failure_log{START_FAILURE_LOG_PERIOD_US};
    // A recording asked for while no driver is ready: told once, then at
    // most once a period.
    LogLimiter _no_driver_log{START_FAILURE_LOG_PERIOD_US};
    // That recording, started once a driver is ready (under the lock).
    struct Waiting {
        uint32_t ornet_addr;
        uint32_t flight_id;
    };
    std::optional<Waiting> _waiting;
};

}  // namespace orvanta::lidar
