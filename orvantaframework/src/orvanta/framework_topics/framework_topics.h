#pragma once

#include "orvanta/msgs/autopilot.h"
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
Topic<msgs::autopilot::utm_status, 1, 0>* utm_status();
Topic<msgs::ornet::station_seq_status, 1, 0>* station_seq_status();
Topic<msgs::autopilot::status_text, 4, 0>* status_text();
Topic<msgs::autopilot::system_status, 1, 0>* system_status();
// Room for a correction of 512 data bytes.
Topic<msgs::autopilot::gnss_corr, 6, 512>* gnss_corr();

// Freshness window 500 ms.
TopicsGroup<msgs::autopilot::gnss_report, 1, 0>* gnss_report_group();

}  // namespace orvanta::topics
