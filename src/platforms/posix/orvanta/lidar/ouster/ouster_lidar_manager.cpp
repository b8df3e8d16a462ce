/*
 * Connects to an Ouster lidar and feeds its points to a handler. The detector retries until the
 * sensor accepts its mode, then builds the manager around the opened client. The manager's task
 * writes the active configuration, which fills the sensor description and lookup table, starts the
 * reader and loops: web queries run on threads of their own and are polled, while queued scans are
 * converted and handed over on the task's thread. On the way out it asks for standby and waits for
 * pending queries. The handler has to be set before the task starts.
 */
#include "orvanta/lidar/ouster/ouster_lidar_manager.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <new>
#include <system_error>

#include <spdlog/spdlog.h>

#include "orvanta/logging/limited_log.h"
#include "orvanta/tasks/tasks.h"

namespace orvanta::ouster_lidar {

namespace {

int64_t sensor_epoch_us() {
    DateTime epoch;
    epoch.usec = 0;
    epoch.year = 2070;
    epoch.month = 1;
    epoch.day = 1;
    epoch.hour = 0;
    epoch.min = 0;
    epoch.sec = 0;
    return epoch.to_us();
}

constexpr const char* API_VERSION = "v1";
// Detection failures to configure the sensor are logged at most this often.
constexpr int64_t FAILURE_LINE_PERIOD_US = 5000000;

}  // namespace

// Computed during static initialisation, so initialisers of globals in other source files cannot
// count on it being set yet.
const int64_t OusterLidarManager::SENSOR_EPOCH_US = sensor_epoch_us();

// Limits are measured with now() and waited out with pause(), so a replaced clock and a replaced
// sleep have to agree: a clock that stands still while pause() returns would keep the wait for
// "RUNNING" from timing out.
int64_t OusterSettings::now() const { return clock ? clock() : time_us(); }

void OusterSettings::pause(int64_t us) const {
    if (sleep) {
        sleep(us);
    } else {
        sleep_us(us);
    }
}

std::unique_ptr<OusterLidarManager> OusterLidarDetector::detector(std::string address, const std::atomic<bool>* stop,
                                                                  OusterSettings settings) {
    // Without a stop flag the detector keeps trying until it succeeds.
    const auto stopped = [stop] { return stop != nullptr && stop->load(); };
    spdlog::info("{}: OUSTER detector launched", _name);
    // A pause between attempts, and a line now and then, so that a sensor
    // that is not there (or a process out of descriptors) neither busies a
    // core nor floods the log.
    bool reported = false;
    int64_t last_report = 0;
    // The flag, not a zero last_report, marks the first failure: a clock that still reads 1000000
    // is less than the 5000000 period past zero and would hold the first line back. With the
    // default pause of 100000 us, up to about 50 attempts share one line.
    const auto report = [&](const std::string& line) {
        const int64_t now = settings.now();
        if (!reported || now - last_report >= FAILURE_LINE_PERIOD_US) {
            spdlog::error("{}: {}", _name, line);
            reported = true;
            last_report = now;
        }
    };
    std::shared_ptr<ouster::sensor::client> client;
    for (;;) {
        if (stopped()) {
            return nullptr;
        }
        spdlog::debug("{}: Trying to initialize ouster client", "OusterLidarDetector");
        client = ouster::sensor::init_client(address, settings.lidar_port, settings.imu_port);
        if (client) {
            break;
        }
        report("Failed to initialize sensor client");
        settings.pause(settings.retry_us);
    }
    ouster::sensor::sensor_config config;
    config.operating_mode = "NORMAL";
    // The second loop waits for something else, so its first failure is logged at once even if the
    // client loop has just logged one.
    reported = false;
    for (;;) {
        if (stopped()) {
            return nullptr;
        }
        // Kept when set_config returns false without throwing; an exception replaces it with its
        // own text. Both lead to another attempt.
        std::string reason = "refused";
        try {
            if (ouster::sensor::set_config(address, config, ouster::sensor::CONFIG_UDP_DEST_AUTO,
                                           settings.kit_timeout_s)) {
                break;
            }
        } catch (const std::exception& e) {
            reason = e.what();
        }
        report("Failed to set the sensor's operating mode: " + reason);
        settings.pause(settings.retry_us);
    }
    return std::make_unique<OusterLidarManager>(std::move(address), std::move(client), std::move(settings));
}

// Members are initialised in the order the class declares them. _hostname has to stay ahead of
// _alerts_reader, which reads it, and _settings has to stay behind the members that read
// `settings`, because it moves from it.
OusterLidarManager::OusterLidarManager(std::string hostname, std::shared_ptr<ouster::sensor::client> client,
                                       OusterSettings settings)
    : Task<1024>(""),
      _hostname(std::move(hostname)),
      _client(std::move(client)),
      _alerts_reader(_hostname, API_VERSION, 0, settings.fetch_timeout),
      _query_period(settings.query_period_us),
      _settings(std::move(settings)) {}

OusterLidarManager::~OusterLidarManager() {
    running = false;
    // Joined before the handler hears of it: a time query that ends in
    // between would otherwise mark the handler synchronised again.
    stop_task(*this);
    if (_lidar_handler) {
        _lidar_handler->on_deinit();
    }
    // Released after the join, because run() uses _reader without a lock until it returns.
    _reader.reset();
}

void OusterLidarManager::run() {
    // Both failures here leave _reader empty, so the loop below is skipped, yet the standby
    // request and the waits at the end still run.
    if (!_lidar_handler) {
        spdlog::critical("{}: LiDAR handler not set!", _name);
        running = false;
    } else if (!configure_lidar(false)) {
        spdlog::error("{}: Failed to set default LiDAR mode", _name);
        running = false;
        _lidar_handler->on_error();
    } else {
        spdlog::info("{}: Column window: [{}, {}]", _name, _sensor_info.format.column_window.first,
                     _sensor_info.format.column_window.second);
        // The reader is given _sensor_info, so it can be built only after configure_lidar(false)
        // has filled it.
        _reader = std::make_unique<LidarScanReader>(_client, _sensor_info, _settings.poll_timeout_s,
                                                    _settings.max_queued_scans);
        if (_reader->start()) {
            // Scans are handed over by this same thread in the loop below, so the handler gets
            // on_init before its first points, even if the reader has queued scans already.
            _lidar_handler->on_init("Ouster", "OS1");
            spdlog::info("{}: init successful", _name);
        } else {
            // No thread for the reader: this connection ends, and the lidar
            // side detects the lidar again.
            spdlog::error("{}: Failed to start the scan reader", _name);
            running = false;
            _lidar_handler->on_error();
        }
    }
    // The queries are merely polled; the pass gets its pace from hand_over_scans(), which waits up
    // to QUEUE_WAIT for the reader. A cleared `running` is therefore noticed between passes.
    while (running && _reader) {
        start_queries();
        take_time_info();
        take_alerts();
        // Read before the take: a reader that has ended queues nothing more,
        // so the scans it queued before its end are all handed over before
        // the manager ends too.
        const bool reader_ended = _reader->finished;
        hand_over_scans();
        if (reader_ended) {
            spdlog::error("{}: Error reading LiDAR. Terminating reader task", _name);
            running = false;
            _lidar_handler->on_error();
            break;
        }
    }
    (void)configure_lidar(true);
    spdlog::info("{}: Stopped", _name);
    // The alerts query works on _alerts_reader through `this`, so it has to end while the manager
    // still exists. Answers that arrive here are not taken any more.
    if (_time_query.valid()) {
        spdlog::info("{}: Waiting time info reader to finish", _name);
        _time_query.wait();
    }
    if (_alerts_query.valid()) {
        spdlog::info("{}: Waiting alerts reader to finish", _name);
        _alerts_query.wait();
    }
}

void OusterLidarManager::start_queries() {
    const int64_t now = _settings.now();
    // Zero means that no query was started yet, so the first pass asks at once. After that the gap
    // has to exceed the period: with 1000000 us, a query at 5000000 is followed by one at 6000001
    // at the earliest.
    if (_last_query_time != 0 && now - _last_query_time <= _query_period) {
        return;
    }
    // Set before the launch, so that a failed start also uses up the period instead of being
    // retried on the next pass.
    _last_query_time = now;
    // A query without a thread or the memory for its state (an address-space
    // or thread limit) waits for the next period.
    try {
        // A future stays valid until its answer is taken, so at most one query of each kind is
        // under way; a slow answer makes later periods pass without a new one.
        if (!_time_query.valid()) {
            // Host and timeout are copied into the lambda, so this thread touches nothing of the
            // manager, unlike the alerts query below.
            _time_query = std::async(std::launch::async, [host = _hostname, timeout = _settings.fetch_timeout] {
                TimeAnswer answer;
                answer.info = get_time_info(host, API_VERSION, timeout, &answer.why);
                return answer;
            });
        }
        if (!_alerts_query.valid()) {
            _alerts_query = std::async(std::launch::async, [this] { return _alerts_reader.get_new_alerts(); });
        }
    } catch (const std::exception& e) {
        report_query_failure(_query_start_failure_log, fmt::format("Failed to start a query: {}", e.what()));
    }
}

// Each kind of failure brings its own limiter, so a repeated failure of one kind does not hold
// back the first line of another. Dropped scans are reported through here too.
void OusterLidarManager::report_query_failure(LogLimiter& limiter, const std::string& line) {
    log_limited(*spdlog::default_logger_raw(), limiter, _settings.now(), spdlog::level::err, "{}: {}", _name, line);
}

void OusterLidarManager::take_time_info() {
    // valid() has to be asked first, since waiting on a future without a state is undefined. The
    // zero wait keeps the scans flowing while the sensor is slow to answer.
    if (!_time_query.valid() || _time_query.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        return;
    }
    TimeAnswer answer;
    try {
        // get() empties the future even when it throws, which lets start_queries() launch the next
        // query.
        answer = _time_query.get();
    } catch (const std::exception& e) {
        // The query ran out of memory: no answer this period.
        answer.why = e.what();
    }
    const std::optional<TimeInfo>& info = answer.info;
    // Without an answer the handler is not told anything and _time_synced keeps its last value, so
    // one lost reply does not count as a loss of synchronisation.
    if (!info) {
        report_query_failure(_time_failure_log,
                             answer.why.empty() ? "Failed to get time info" : "Failed to get time info: " + answer.why);
        return;
    }
    // Both locks are needed: the pulse marks where a second begins, the NMEA message says which
    // second it is.
    const bool synced = info->sync_pulse_in_locked && info->nmea_locked;
    // The handler hears every answer, the log only a change. As _time_synced starts false, a first
    // answer without synchronisation logs nothing.
    _lidar_handler->on_time_sync_change(synced);
    if (synced != _time_synced) {
        spdlog::info("{}: {}", _name,
                     fmt::format("\n\tNMEA locked: {}\n\tPPS locked: {}\n", info->nmea_locked ? 1 : 0,
                                 info->sync_pulse_in_locked ? 1 : 0));
        _time_synced = synced;
    }
}

void OusterLidarManager::take_alerts() {
    if (!_alerts_query.valid() || _alerts_query.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        return;
    }
    std::optional<std::vector<Alert>> alerts;
    std::string why;
    try {
        alerts = _alerts_query.get();
    } catch (const std::exception& e) {
        why = std::string(": ") + e.what();
    }
    // No value means the read failed; an empty list is a good answer without new alerts and logs
    // nothing.
    if (!alerts) {
        report_query_failure(_alerts_failure_log, "Failed to read alerts" + why);
        return;
    }
    for (const Alert& a : *alerts) {
        spdlog::warn("{}: {}", _name,
                     fmt::format("\n\tActive: {}\n\tCursor: {}\n\tID: {}\n\tLevel: {}\n\tMsg: {}\n\tMsg Verbose: "
                                 "{}\n\tTimestamp: {}\n",
                                 a.active ? 1 : 0, a.cursor, a.id, a.level, a.msg, a.msg_verbose, a.realtime));
    }
}

void OusterLidarManager::hand_over_scans() {
    // Bounded, and woken by the reader as soon as it queues: scans are taken
    // at once without keeping a core busy.
    _reader->wait_for_results(QUEUE_WAIT);
    const std::vector<ReadResult> results = _reader->take_results();
    for (const ReadResult& result : results) {
        if (!result.scan) {
            continue;
        }
        // A scan that finds no memory for its points (an address-space
        // limit) is dropped with a line; the lidar goes on.
        try {
            const ouster::LidarScan::Points xyz = ouster::cartesian(*result.scan, _lut);
            const std::vector<lidar::LidarPoint> points = convert_to_points(xyz, *result.scan, _sensor_info);
            // The pointer belongs to a vector that ends with this iteration, so it is good only
            // for the duration of the call.
            _lidar_handler->on_data_points(ConstSlice<lidar::LidarPoint>{points.data(), points.size()});
        } catch (const std::bad_alloc& e) {
            report_query_failure(_scan_memory_log,
                                 fmt::format("A scan dropped: no memory for its points ({})", e.what()));
        }
    }
}

bool OusterLidarManager::configure_lidar(bool standby) {
    spdlog::info("{}: Configuring LiDAR. Power mode: {}", _name, standby ? "STANDBY" : "ACTIVE");
    ouster::sensor::sensor_config config;
    config.timestamp_mode = "TIME_FROM_SYNC_PULSE_IN";
    config.sync_pulse_in_polarity = "ACTIVE_HIGH";
    config.multipurpose_io_mode = "INPUT_NMEA_UART";
    config.nmea_baud_rate = "BAUD_115200";
    config.nmea_in_polarity = "ACTIVE_HIGH";
    config.lidar_mode = "1024x20";
    if (standby) {
        spdlog::info("{}: Going to standby mode", _name);
        config.operating_mode = "STANDBY";
    } else {
        config.operating_mode = "NORMAL";
        // In thousandths of a degree: 195 to 345 degrees, a sector of 150 degrees. The standby
        // request leaves the window out.
        config.azimuth_window = std::make_pair(195000, 345000);
    }
    bool accepted = false;
    try {
        // No flags here; the request that directs the output at this host is the detector's, with
        // CONFIG_UDP_DEST_AUTO.
        accepted = ouster::sensor::set_config(_hostname, config, 0,
                                              standby ? _settings.standby_timeout_s : _settings.kit_timeout_s);
    } catch (const std::exception& e) {
        spdlog::critical("{}: configure_lidar() caught an exception: {}", _name, e.what());
    }
    if (!accepted) {
        spdlog::error("{}: Failed to set LiDAR config", _name);
        return false;
    }
    // Standby neither waits for a status nor touches _sensor_info and _lut.
    if (standby) {
        spdlog::debug("{}: LiDAR configured", _name);
        return true;
    }
    const int64_t start = _settings.now();
    std::string status;
    bool timed_out = false;
    for (;;) {
        // A reply that is not JSON counts as a poll without status.
        const auto document = ouster_lidar::get_sensor_info(_hostname, API_VERSION, _settings.fetch_timeout);
        std::string text;
        if (document && parse_json_value(*document, "status", text)) {
            status = text;
        }
        // Taken after each poll, so at least one poll is made however short the limit is. A
        // "RUNNING" that arrives past the limit still counts as timed out.
        timed_out = _settings.now() - start > _settings.running_timeout_us;
        if (status == "RUNNING" || timed_out) {
            break;
        }
        _settings.pause(_settings.running_poll_pause_us);
    }
    if (timed_out) {
        spdlog::error("{}: Error while waiting for RUNNING status of a sensor", _name);
        return false;
    }
    // This is the class's own function, which reads through the kit's client; the web request of
    // the same name above needs its namespace to be reached from here.
    const auto info = get_sensor_info(_client, _settings.kit_timeout_s);
    if (!info) {
        spdlog::error("{}: Failed to get new sensor info", _name);
        return false;
    }
    _sensor_info = *info;
    // 0.001 scales ranges from millimetres to metres: a range of 2500 becomes 2.5. The table
    // depends on the description alone, so it is built once here and serves every scan of the
    // connection.
    _lut = ouster::make_xyz_lut(_sensor_info.format.columns_per_frame, _sensor_info.format.pixels_per_column, 0.001,
                                _sensor_info.beam_to_lidar_transform, _sensor_info.lidar_to_sensor_transform,
                                _sensor_info.beam_azimuth_angles, _sensor_info.beam_altitude_angles);
    spdlog::debug("{}: LiDAR configured", _name);
    return true;
}

// Turns each failure, thrown or an empty text, into a logged line and no value, so
// configure_lidar() has a single case to check.
std::optional<ouster::sensor::sensor_info> OusterLidarManager::get_sensor_info(
    const std::shared_ptr<ouster::sensor::client>& client, int timeout_s) {
    std::string text;
    try {
        text = ouster::sensor::get_metadata(*client, timeout_s, false);
    } catch (const std::exception& e) {
        spdlog::error("{}: Failed to read metadata from sensor. Reason: {}", _name, e.what());
        return std::nullopt;
    }
    if (text.empty()) {
        spdlog::error("{}: Failed to get sensor metadata. It is empty", _name);
        return std::nullopt;
    }
    try {
        return ouster::sensor::parse_metadata(text, false);
    } catch (const std::exception&) {
        spdlog::error("{}: Failed to parse sensor metadata", _name);
        return std::nullopt;
    }
}

std::vector<lidar::LidarPoint> OusterLidarManager::convert_to_points(const ouster::LidarScan::Points& coordinates,
                                                                     const ouster::LidarScan& scan,
                                                                     const ouster::sensor::sensor_info& info) {
    std::vector<lidar::LidarPoint> points;
    const int64_t w = static_cast<int64_t>(scan.w);
    const int64_t h = static_cast<int64_t>(scan.h);
    // Coordinates hold one row per pixel of the whole scan, not just of the window. Any other
    // count would make the row index below point at the wrong pixel or past the end.
    if (coordinates.rows() != w * h) {
        return points;
    }
    const auto& signal = scan.field<uint16_t>("SIGNAL");
    const auto& reflectivity = scan.field<uint16_t>("REFLECTIVITY");
    const auto& timestamps = scan.timestamp();
    const int64_t offset = SENSOR_EPOCH_US;
    // The description's window is checked when it is parsed; a hand-made
    // one is kept inside the scan here all the same.
    const int64_t first = std::max<int64_t>(info.format.column_window.first, 0);
    // The end is exclusive: {2, 4} gives columns 2 and 3. In a scan of 8 columns {-3, 50} becomes
    // 0 to 8, while {6, 1} leaves the end before the start, so nothing is reserved and the loop
    // does not run.
    const int64_t last = std::min<int64_t>(info.format.column_window.second, w);
    // One allocation per scan: room for every pixel of the window.
    points.reserve(static_cast<size_t>(std::max<int64_t>(last - first, 0) * h));
    for (int64_t c = first; c < last; ++c) {
        // Nanoseconds become whole microseconds, the rest is dropped. The cast comes before the
        // subtraction so that a stamp before the epoch turns negative instead of wrapping around
        // as unsigned.
        const int64_t time = static_cast<int64_t>(timestamps[c] / 1000) - offset;
        for (int64_t p = 0; p < h; ++p) {
            // Rows run along the columns first, then the pixels: with w = 8, column 3 of pixel 1
            // is row 11. The fields take (pixel, column) instead.
            const int64_t i = c + p * w;
            const float x = static_cast<float>(coordinates(i, 0));
            const float y = static_cast<float>(coordinates(i, 1));
            const float z = static_cast<float>(coordinates(i, 2));
            // A pixel without a return lies at the origin. All three axes have to be that small,
            // and since comparisons with NaN are false, a point with a NaN axis is kept.
            if (std::fabs(x) <= 1e-5f && std::fabs(y) <= 1e-5f && std::fabs(z) <= 1e-5f) {
                continue;
            }
            // Only the low byte of the reflectivity fits: 300 becomes 44. The intensity keeps its
            // 16 bits.
            points.push_back(lidar::LidarPoint{time, x, y, z, signal(p, c),
                                               static_cast<uint8_t>(reflectivity(p, c) & 0xFF), 1});
        }
    }
    return points;
}

}  // namespace orvanta::ouster_lidar
