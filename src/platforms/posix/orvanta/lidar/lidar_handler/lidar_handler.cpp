/*
 * Records a lidar's points and status samples to a file while the vehicle asks for it, and reports
 * the recording state back. Driver callbacks move the state and collect metadata, target messages
 * start and stop the recording, and incoming data goes to the writer, after which
 * end_if_write_failed brings the handler in line with what the writer achieved. The recording flag
 * is separate from the reported state, so a driver that fails or restarts does not close the file.
 * One mutex guards the state and the writer; methods that lock it must not be called with it held.
 */
#include "orvanta/lidar/lidar_handler/lidar_handler.h"

#include <cstring>

#include <spdlog/spdlog.h>

#include "orvanta/resources/resources.h"
#include "orvanta/tasks/tasks.h"

namespace orvanta::lidar {

namespace {

constexpr guarantor::NodeAddressType VEHICLE = 1;
constexpr uint8_t VORLAN_PROTOCOL = 6;
// The protocol number sits above the low eight bits and the message id within them: 6 << 8 is
// 1536, to which an id below 256 is added.
constexpr guarantor::StreamID LIDAR_STATE_STREAM = (VORLAN_PROTOCOL << 8) | msgs::vorlan::lidar_state::ID;
// Includes the terminating zero, so the longest usable path has 127 characters.
constexpr size_t PATH_BUFFER = 128;

}  // namespace

// An empty clock function is replaced by the system's. The UTC clock goes into the recording's
// path, the other one paces the writer and the repeated log lines. The writer is built from the
// member _clock, because the parameter has been moved from; members are initialised in order of
// declaration, so _clock has to be declared before _writer.
LidarHandler::LidarHandler(std::string data_directory, std::shared_ptr<guarantor::Guarantor> guarantor,
                           std::function<int64_t()> utc_clock, std::function<int64_t()> clock,
                           OLidarWriter::Capacity capacity)
    : _data_directory(std::move(data_directory)),
      _utc_clock(utc_clock ? std::move(utc_clock) : std::function<int64_t()>([] { return time_utc_us(); })),
      _clock(clock ? std::move(clock) : std::function<int64_t()>([] { return time_us(); })),
      _guarantor(std::move(guarantor)),
      _writer(_clock, capacity) {
    _state.state = STATE_NO_DRIVER;
}

LidarHandler::~LidarHandler() {
    if (_recording) {
        stop();
    }
}

// Makes the handler ready, or resumes the reported recording state if a file is still open, then
// starts a recording that was waiting for a driver.
void LidarHandler::on_init(std::string_view vendor, std::string_view model) {
    spdlog::debug("{}: on_init(): dev_vendor: {}, dev_model: {}", _name, vendor, model);
    std::lock_guard<std::mutex> lock(_lock);
    // A driver relaunched while the recording went on (the file stayed open
    // and takes its points again): the vehicle must not read "not
    // recording", nor lose the lidar's id.
    if (_recording) {
        _state.state = STATE_RECORDING;
        _state.hardware_id = _target_hardware_id;
    } else {
        _state.state = STATE_READY;
    }
    // start_locked passes the metadata to the writer when it opens a file, so both entries must be
    // set before the waiting recording starts below.
    _metadata["dev_vendor"] = std::string(vendor);
    _metadata["dev_model"] = std::string(model);
    // A recording the vehicle asked for while no driver was ready starts
    // now: a vehicle that sends its target only when it changes asks once.
    if (!_recording && _waiting) {
        const Waiting waiting = *_waiting;
        _state.hardware_id = _target_hardware_id;
        if (!_start_failing) {
            spdlog::info("{}: Start recording, flight_id={}", _name, waiting.flight_id);
        }
        // The lock is already held, so start() would lock the same mutex twice. A failed start
        // leaves _waiting set, and the next on_init tries again.
        start_locked(waiting.ornet_addr, waiting.flight_id);
    }
}

void LidarHandler::on_error() {
    spdlog::debug("{}: on_error()", _name);
    std::lock_guard<std::mutex> lock(_lock);
    // An open file stays open and goes on taking points, but a new recording cannot start until
    // on_init makes the state ready again.
    _state.state = STATE_ERROR;
}

void LidarHandler::on_deinit() {
    spdlog::debug("{}: on_deinit()", _name);
    std::lock_guard<std::mutex> lock(_lock);
    // Just the reported id is cleared; _target_hardware_id keeps the vehicle's choice for the next
    // on_init.
    _state.hardware_id = 0;
    _state.state = STATE_DEINIT;
    // Points are dropped from here on until the driver reports synchronisation again, even if a
    // recording is still open.
    _state.time_synced = 0;
}

void LidarHandler::on_time_sync_change(bool synced) {
    std::lock_guard<std::mutex> lock(_lock);
    const uint8_t value = synced ? 1 : 0;
    if (value != _state.time_synced) {
        spdlog::debug("{}: on_time_sync_change {}->{}", _name, _state.time_synced, value);
        _state.time_synced = value;
    }
}

void LidarHandler::on_data_points(const ConstSlice<LidarPoint>& points) {
    std::lock_guard<std::mutex> lock(_lock);
    if (!_recording || _state.time_synced == 0) {
        return;
    }
    _writer.write_points(points);
    end_if_write_failed();
}

// Call with _lock held, after a write. It settles two things: whether a recording that had trouble
// starting has now reached the disk, and whether the writer has closed its file by itself, in
// which case the recording is over here too.
void LidarHandler::end_if_write_failed() {
    if (_recording && _start_failing && _writer.wrote_records()) {
        // The recording that failed to start before is on the disk now.
        _start_failing = false;
        spdlog::info("{}: Recording started, writing {}", _name, _writer.path());
    }
    if (!_recording || _writer.is_open()) {
        return;
    }
    _recording = false;
    // An error or a deinit reported by the driver meanwhile is kept; replacing it with ready would
    // let a recording start without a driver.
    if (_state.state == STATE_RECORDING) {
        _state.state = STATE_READY;
    }
    if (!_writer.ended_empty()) {
        // The writer has completed the file and said why with one line.
        return;
    }
    // Nothing could be recorded (a full disk): a start that failed, told
    // like the others.
    _start_failing = true;
    // The log limiter decides by the clock whether the line may appear and fills in how many were
    // suppressed. Since starts are retried, an unlimited line would repeat with every attempt.
    uint64_t held_back = 0;
    if (_start_failure_log.allow(_clock(), held_back)) {
        spdlog::error("{}: Failed to record to {}: {}{}", _name, _writer.path(), _writer.last_error(),
                      held_back == 0 ? "" : fmt::format(" ({} similar lines not printed)", held_back));
    }
}

// The lock is taken in short scopes because start, stop and send_lidar_state lock it themselves.
void LidarHandler::handle_lidar_target_state(const ::msgcodec::MessageInfo& info) {
    msgs::vorlan::lidar_target_state target;
    if (!::msgcodec::deserialize(info, target)) {
        spdlog::error("{}: Failed to parse lidar_target_state message", _name);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(_lock);
        _state.hardware_id = target.hardware_id;
        _target_hardware_id = target.hardware_id;
    }
    _connected = true;
    if (target.write_enabled != 0) {
        // A repeated request leaves the running recording alone, so a vehicle may send its target
        // as often as it likes without splitting the file.
        if (_recording) {
            return;
        }
        bool waits = false;
        {
            std::lock_guard<std::mutex> lock(_lock);
            if (_state.state != STATE_READY) {
                // No driver yet, or one that cannot be made (no thread for
                // it): the recording starts once a driver is ready.
                _waiting = Waiting{target.ornet_addr, target.flight_id};
                waits = true;
            }
        }
        if (waits) {
            uint64_t held_back = 0;
            if (_no_driver_log.allow(_clock(), held_back)) {
                spdlog::warn("{}: Recording of flight_id={} waits for the lidar: no driver is ready yet{}", _name,
                             target.flight_id,
                             held_back == 0 ? "" : fmt::format(" ({} similar lines not printed)", held_back));
            }
            send_lidar_state();
            return;
        }
        // Retries after a failed start stay silent here; end_if_write_failed announces the
        // recording once records are written.
        if (!_start_failing) {
            spdlog::info("{}: Start recording, flight_id={}", _name, target.flight_id);
        }
        // The state is sent whether or not the start succeeded, so the vehicle learns of a failure
        // by not seeing the recording state.
        start(target.ornet_addr, target.flight_id);
        send_lidar_state();
    } else {
        {
            std::lock_guard<std::mutex> lock(_lock);
            // Withdraws a request that still waits for a driver; otherwise a later on_init would
            // start a recording the vehicle no longer wants.
            _waiting.reset();
        }
        if (_recording) {
            spdlog::info("{}: Stop recording", _name);
            stop();
            send_lidar_state();
        }
    }
}

void LidarHandler::start(uint32_t ornet_addr, uint32_t flight_id) {
    std::lock_guard<std::mutex> lock(_lock);
    start_locked(ornet_addr, flight_id);
}

// Call with _lock held. Every failure returns with the state still ready and the waiting request
// untouched, which is what makes another attempt possible.
void LidarHandler::start_locked(uint32_t ornet_addr, uint32_t flight_id) {
    // Checked again although the message handler has looked already: it released the lock in
    // between, and a driver event may have changed the state.
    if (_state.state != STATE_READY) {
        return;
    }
    spdlog::debug("{}: start(): hw id: 0x{:08x}, ornet: 0x{:08x}, flight_id: {}", _name, _state.hardware_id,
                  ornet_addr, flight_id);
    char path[PATH_BUFFER];
    const size_t n = resources::get_resource_path(path, sizeof(path), ornet_addr, flight_id, "olidar", "lidar",
                                                  _utc_clock(), _data_directory.c_str());
    // A cut path would put the recording somewhere nobody looks for it. Not
    // recording leaves state 2, so the vehicle's next lidar_target_state
    // (one a second) tries again.
    if (n >= sizeof(path)) {
        _start_failing = true;
        uint64_t held_back = 0;
        if (_start_failure_log.allow(_clock(), held_back)) {
            spdlog::error("{}: Recording path under {} is longer than {} characters{}", _name, _data_directory,
                          sizeof(path) - 1,
                          held_back == 0 ? "" : fmt::format(" ({} similar lines not printed)", held_back));
        }
        return;
    }
    // A successful open does not clear _start_failing, because a full disk may show itself at the
    // first write; end_if_write_failed clears it when records have been written.
    if (!_writer.open(path, _metadata)) {
        _start_failing = true;
        uint64_t held_back = 0;
        if (_start_failure_log.allow(_clock(), held_back)) {
            spdlog::error("{}: Failed to open {}: {}{}", _name, _writer.path(), _writer.last_error(),
                          held_back == 0 ? "" : fmt::format(" ({} similar lines not printed)", held_back));
        }
        return;
    }
    _state.state = STATE_RECORDING;
    _recording = true;
    _waiting.reset();
}

void LidarHandler::stop() {
    std::lock_guard<std::mutex> lock(_lock);
    // A driver event during the recording may have moved the state away from
    // 3; the file is closed all the same, so the next recording gets a file of
    // its own.
    if (!_recording) {
        return;
    }
    spdlog::debug("{}: stop()", _name);
    // An incomplete file is logged, and the recording still ends, so the handler is free for the
    // next one.
    if (!_writer.close()) {
        spdlog::error("{}: Recording was not completely written", _name);
    }
    _recording = false;
    if (_state.state == STATE_RECORDING) {
        _state.state = STATE_READY;
    }
}

void LidarHandler::handle_lidar_message(const ::msgcodec::MessageInfo& info) {
    if (info.id != msgs::lidar::lidar_status::ID) {
        spdlog::error("{}: Unexpected lidar message id {}", _name, info.id);
        return;
    }
    msgs::lidar::lidar_status status;
    if (!::msgcodec::deserialize(info, status)) {
        spdlog::error("{}: Failed to parse lidar_status", _name);
        return;
    }
    if (_recording) {
        write_lidar_status(status);
    }
}

// Copies the message into the record layout before taking the lock. Unlike points, status samples
// are written without regard to time synchronisation.
void LidarHandler::write_lidar_status(const msgs::lidar::lidar_status& status) {
    LidarStatus sample{};
    sample.lat = status.lat;
    sample.lon = status.lon;
    sample.timestamp = status.timestamp;
    sample.alt_el = status.alt_el;
    sample.var_h_pos = status.var_h_pos;
    sample.var_v_pos = status.var_v_pos;
    // The sizes are those of the record's arrays, so the message's arrays must be at least as
    // long.
    memcpy(sample.vel, status.vel, sizeof(sample.vel));
    memcpy(sample.att_q, status.att_q, sizeof(sample.att_q));
    memcpy(sample.var_att_q, status.var_att_q, sizeof(sample.var_att_q));
    sample.gnss_sol_type = status.gnss_sol_type;
    std::lock_guard<std::mutex> lock(_lock);
    _writer.write_samples(ConstSlice<LidarStatus>{&sample, 1});
    end_if_write_failed();
}

// Works on a copy taken under the lock and sends it after the lock is released, so sending does
// not hold up the driver callbacks. Must not be called with _lock held.
void LidarHandler::send_lidar_state() {
    const msgs::vorlan::lidar_state state = get_state();
    (void)_guarantor->send_data(VEHICLE, LIDAR_STATE_STREAM, VORLAN_PROTOCOL, state);
}

void LidarHandler::write_due_records() {
    std::lock_guard<std::mutex> lock(_lock);
    if (_recording) {
        // Gives the writer a chance to write what is due independently of new data; a failure that
        // shows up here ends the recording like one during a write.
        _writer.write_due();
        end_if_write_failed();
    }
}

// Closes an open recording but leaves a waiting request in place.
void LidarHandler::finish_recording() {
    if (_recording) {
        stop();
    }
}

msgs::vorlan::lidar_state LidarHandler::get_state() {
    std::lock_guard<std::mutex> lock(_lock);
    return _state;
}

}  // namespace orvanta::lidar
