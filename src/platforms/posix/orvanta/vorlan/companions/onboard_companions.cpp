/*
 * Links the Linux monitor and the marker tracker to the vehicle's topics. For the monitor,
 * incoming messages only set a flag or publish a report, while the periodic update sends shutdown
 * requests and time and judges whether it is alive. A shutdown command starts in that update and
 * ends in a response or failure callback, both of which meet in end_shutdown. The tracker has no
 * periodic work and publishes its markers as they arrive.
 */
#include "orvanta/vorlan/companions/onboard_companions.h"

#include "orvanta/console/console.h"
#include "orvanta/tasks/tasks.h"

namespace orvanta {

LinuxMonitorCompanion::LinuxMonitorCompanion(NetworkStatusTopic& network_status, SystemCommandTopic& system_command,
                                             JetsonAliveTopic& jetson_alive, CommandVerdicts* verdicts)
    : _network_status(network_status),
      _system_command(&system_command, true),
      _jetson_alive(jetson_alive),
      _command_reader({COMMAND_SHUTDOWN}, verdicts) {}

void LinuxMonitorCompanion::update(const long& now) {
    handle_commands();
    track_heartbeat(now);
    sync_time(now);
}

void LinuxMonitorCompanion::handle_commands() {
    msgs::autopilot::system_command command;
    // Drains the queue, so commands that pile up between two updates are all handled in this one;
    // those with another number are read and passed over.
    while (_system_command.update(command)) {
        if (command.command != COMMAND_SHUTDOWN) {
            continue;
        }
        // A missing guarantor gives -1, the same as a failed send, so both are declined below.
        const int request = _guarantor == nullptr ? -1
                                                  : _guarantor->send_request(
                                                        msgs::ADDRESS_LINUX_MONITOR, msgs::PROTOCOL_VORLAN,
                                                        msgs::vorlan::shutdown{static_cast<uint8_t>(command.param0)});
        if (request < 0) {
            _command_reader.give(command, CommandVerdict::DECLINED);
            continue;
        }
        // Done once the monitor has it. (There are more entries than the
        // guarantor keeps requests pending.)
        for (PendingShutdown& shutdown : _shutdowns) {
            if (!shutdown.active) {
                // The whole command is kept because the verdict, given in a later callback, needs
                // it.
                shutdown = PendingShutdown{true, static_cast<uint16_t>(request), command};
                break;
            }
        }
    }
}

void LinuxMonitorCompanion::handle_response(guarantor::NodeAddressType peer, uint16_t request, uint8_t,
                                            const ::msgcodec::MessageInfo&) {
    // What the monitor answers is its own: that it answered is what counts.
    if (peer == msgs::ADDRESS_LINUX_MONITOR) {
        end_shutdown(request, CommandVerdict::DONE);
    }
}

void LinuxMonitorCompanion::handle_request_failure(uint16_t request) {
    end_shutdown(request, CommandVerdict::DECLINED);
}

void LinuxMonitorCompanion::end_shutdown(uint16_t request, uint8_t result) {
    // A freed entry keeps its old request number, so active must be tested too. A number that
    // matches no active entry changes nothing.
    for (PendingShutdown& shutdown : _shutdowns) {
        if (shutdown.active && shutdown.request == request) {
            shutdown.active = false;
            _command_reader.give(shutdown.command, result);
        }
    }
}

void LinuxMonitorCompanion::track_heartbeat(const long& now) {
    // The message handler is given no time, so it leaves a flag and the heartbeat is stamped here,
    // at the next update.
    if (_heartbeat_seen) {
        _last_heartbeat = now;
        _heartbeat_seen = false;
    }
    // Zero means none heard yet. A heartbeat stamped 5000000 counts as alive up to and including
    // 7000000, and no longer at 7000001.
    const uint8_t alive = _last_heartbeat != 0 && now - _last_heartbeat <= HEARTBEAT_TIMEOUT_US ? 1 : 0;
    // Only changes are published, and _alive starts at 0, so nothing goes out before the first
    // heartbeat.
    if (alive != _alive) {
        _alive = alive;
        _jetson_alive.publish(msgs::vorlan::jetson_alive{alive});
    }
}

// The monitor's clock is kept in UTC (the payload manager's, in monotonic
// time).
void LinuxMonitorCompanion::sync_time(const long& now) {
    if (!time_utc_valid()) {
        // Clearing the stamp makes the first update with valid UTC send at once.
        _last_time_sync = 0;
        return;
    }
    if (_last_time_sync != 0 && now - _last_time_sync <= TIME_SYNC_PERIOD_US) {
        return;
    }
    _last_time_sync = now;
    if (_guarantor != nullptr) {
        (void)_guarantor->send_data(msgs::ADDRESS_LINUX_MONITOR, msgs::vorlan_stream(msgs::vorlan::time_sync::ID),
                                    msgs::PROTOCOL_VORLAN, msgs::vorlan::time_sync{time_utc_us()});
    }
}

void LinuxMonitorCompanion::handle_data_message(guarantor::NodeAddressType peer, uint8_t,
                                                const ::msgcodec::MessageInfo& message) {
    // Only the monitor's own reports and heartbeats count: the payload
    // manager sends heartbeats on the same protocol.
    if (peer != msgs::ADDRESS_LINUX_MONITOR) {
        return;
    }
    if (message.id == msgs::vorlan::heartbeat::ID) {
        _heartbeat_seen = true;
    } else if (message.id == msgs::vorlan::network_status::ID) {
        // The report's nested lists are unpacked into this one arena, which the next report
        // reuses.
        Slice<uint8_t> arena{_arena, 0, sizeof(_arena)};
        msgs::vorlan::network_status status;
        if (::msgcodec::read_payload(status, message.data, message.size, &arena)) {
            _network_status.publish(status);
        }
    }
}

MarkerTrackerCompanion::MarkerTrackerCompanion(MarkerTopic& marker) : _marker(marker) {}

void MarkerTrackerCompanion::handle_data_message(guarantor::NodeAddressType peer, uint8_t,
                                                 const ::msgcodec::MessageInfo& message) {
    // The tests stop at the first that holds, so only a marker from the tracker's node is ever
    // decoded into _last.
    if (peer != msgs::ADDRESS_MARKER_TRACKER || message.id != msgs::autopilot::marker::ID ||
        !::msgcodec::deserialize(message, _last)) {
        return;
    }
    debug("marker: delay=%i pos={%f %f %f}", static_cast<int>(_last.delay), static_cast<double>(_last.pos[0]),
          static_cast<double>(_last.pos[1]), static_cast<double>(_last.pos[2]));
    _marker.publish(_last);
}

}  // namespace orvanta
