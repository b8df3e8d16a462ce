#pragma once

#include "orvanta/msgs/autopilot.h"
#include "orvanta/msgs/batmon.h"
#include "orvanta/msgs/charger.h"
#include "orvanta/msgs/firmware_configurator.h"
#include "orvanta/msgs/nestbay.h"
#include "orvanta/msgs/ornet.h"
#include "orvanta/msgs/vorlan.h"
#include "orvanta/topics/topic.h"

// The topics and topic groups that framework components (parameters, status
// text, ORNet services, companions, file synchronisation, node configuration)
// and the docking station exchange. Each accessor owns a function-local
// object: the first call, from any thread, creates and registers it, later
// calls return the same object, and a program that never calls an accessor
// has no such topic at all. The objects are destroyed at exit in reverse
// order of creation, so nothing may publish after main returns.
//
// Members of the groups are created by their publishers (Topic<T, 1, 0>
// with their own id and priority) and are not listed in topics_list().

namespace orvanta::topics {

// STATUS_TEXT keeps a burst of texts issued in one cycle (a failsafe in the
// air issues five) until its readers, which send one report per text, have
// taken them all.
inline constexpr size_t STATUS_TEXT_DEPTH = 16;

Topic<msgs::autopilot::parameters_update, 1, 0>* parameters_update();
Topic<msgs::autopilot::system_command, 4, 0>* system_command();
Topic<msgs::ornet::telemetry_stats, 1, 0>* telemetry_stats();
Topic<msgs::autopilot::guarantor_peer_stats, 1, 0>* guarantor_peer_stats();
Topic<msgs::vorlan::service_activity, 1, 0>* service_activity();
// Room for 512 bytes of strings (peer address, password, resource type).
Topic<msgs::vorlan::filesync_request, 1, 512>* filesync_request();
// Room for 512 bytes of strings (peer address, message).
Topic<msgs::vorlan::filesync_status, 1, 512>* filesync_status();
// Room for 1024 bytes of resource entries and resource type names.
Topic<msgs::vorlan::filesync_storage_status, 1, 1024>* filesync_storage_status();
// A configuration with an empty generic JSON text only.
Topic<msgs::firmware_configurator::ornet_config, 1, 0>* ornet_config();
Topic<msgs::autopilot::utm_status, 1, 0>* utm_status();
Topic<msgs::batmon::battery_status, 1, 0>* battery_status();
Topic<msgs::charger::charger_status, 1, 0>* charger_status();
Topic<msgs::charger::charger_target, 1, 0>* charger_target();
Topic<msgs::nestbay::meteo_data, 1, 0>* meteo_data();
Topic<msgs::ornet::station_seq_status, 1, 0>* station_seq_status();
// Room for a correction of 512 data bytes, as on GNSS_CORR: a correction
// the station accepts from the server must reach its readers.
Topic<msgs::nestbay::telebase_gnss_corr, 1, 512>* telebase_gnss_corr();
Topic<msgs::nestbay::telebase_gnss_mode, 1, 0>* telebase_gnss_mode();
Topic<msgs::charger::battery_all_info, 1, 0>* battery_all_info();
Topic<msgs::charger::battery_command, 1, 0>* battery_command();
Topic<msgs::autopilot::status_text, STATUS_TEXT_DEPTH, 0>* status_text();
Topic<msgs::autopilot::system_status, 1, 0>* system_status();
// Room for a correction of 512 data bytes.
Topic<msgs::autopilot::gnss_corr, 6, 512>* gnss_corr();

// Freshness window 1 s.
TopicsGroup<msgs::nestbay::telebase_gnss_report, 1, 0>* telebase_gnss_report_group();
// Freshness window 500 ms.
TopicsGroup<msgs::autopilot::gnss_report, 1, 0>* gnss_report_group();

}  // namespace orvanta::topics
