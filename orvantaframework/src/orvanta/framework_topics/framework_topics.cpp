/*
 * Hands out the process-wide channels through which components exchange messages, each built by
 * its accessor on the first call and returned by pointer from then on. Publisher and reader meet
 * by calling the same accessor, so they share one queue and one revision counter. The template
 * arguments set the message type, the queue depth and the bytes reserved for variable-length
 * content; the string is the name found in the registry. The pointers refer to static objects, so
 * callers must not delete them.
 */
#include "orvanta/framework_topics/framework_topics.h"

namespace orvanta::topics {

// Function-local statics: C++ serialises concurrent first calls, and the
// constructors register the objects in topics_list() / topics_groups_list().

Topic<msgs::autopilot::parameters_update, 1, 0>* parameters_update() {
    static Topic<msgs::autopilot::parameters_update, 1, 0> topic("PARAMETERS_UPDATE");
    return &topic;
}

// Four commands can wait for a reader. A fifth overwrites the oldest: after commands 1 to 5, a
// reader that took none of them gets 2 to 5.
Topic<msgs::autopilot::system_command, 4, 0>* system_command() {
    static Topic<msgs::autopilot::system_command, 4, 0> topic("SYSTEM_COMMAND");
    return &topic;
}

Topic<msgs::ornet::telemetry_stats, 1, 0>* telemetry_stats() {
    static Topic<msgs::ornet::telemetry_stats, 1, 0> topic("TELEMETRY_STATS");
    return &topic;
}

Topic<msgs::autopilot::guarantor_peer_stats, 1, 0>* guarantor_peer_stats() {
    static Topic<msgs::autopilot::guarantor_peer_stats, 1, 0> topic("GUARANTOR_PEER_STATS");
    return &topic;
}

Topic<msgs::vorlan::service_activity, 1, 0>* service_activity() {
    static Topic<msgs::vorlan::service_activity, 1, 0> topic("SERVICE_ACTIVITY");
    return &topic;
}

// The 512 comes on top of the fixed fields, so the largest message is 535 bytes, 23 of them fixed.
Topic<msgs::vorlan::filesync_request, 1, 512>* filesync_request() {
    static Topic<msgs::vorlan::filesync_request, 1, 512> topic("FILESYNC_REQUEST");
    return &topic;
}

Topic<msgs::vorlan::filesync_status, 1, 512>* filesync_status() {
    static Topic<msgs::vorlan::filesync_status, 1, 512> topic("FILESYNC_STATUS");
    return &topic;
}

// A status that needs more than 1024 variable bytes is dropped whole at publish, not shortened.
Topic<msgs::vorlan::filesync_storage_status, 1, 1024>* filesync_storage_status() {
    static Topic<msgs::vorlan::filesync_storage_status, 1, 1024> topic("FILESYNC_STORAGE_STATUS");
    return &topic;
}

// With no variable bytes reserved, even the two-character text "{}" makes publish drop the
// configuration and leave the revision as it was.
Topic<msgs::firmware_configurator::ornet_config, 1, 0>* ornet_config() {
    static Topic<msgs::firmware_configurator::ornet_config, 1, 0> topic("ORNET_CONFIG");
    return &topic;
}

Topic<msgs::autopilot::utm_status, 1, 0>* utm_status() {
    static Topic<msgs::autopilot::utm_status, 1, 0> topic("UTM_STATUS");
    return &topic;
}

Topic<msgs::batmon::battery_status, 1, 0>* battery_status() {
    static Topic<msgs::batmon::battery_status, 1, 0> topic("BATTERY_STATUS");
    return &topic;
}

Topic<msgs::charger::charger_status, 1, 0>* charger_status() {
    static Topic<msgs::charger::charger_status, 1, 0> topic("CHARGER_STATUS");
    return &topic;
}

Topic<msgs::charger::charger_target, 1, 0>* charger_target() {
    static Topic<msgs::charger::charger_target, 1, 0> topic("CHARGER_TARGET");
    return &topic;
}

Topic<msgs::nestbay::meteo_data, 1, 0>* meteo_data() {
    static Topic<msgs::nestbay::meteo_data, 1, 0> topic("METEO_DATA");
    return &topic;
}

Topic<msgs::ornet::station_seq_status, 1, 0>* station_seq_status() {
    static Topic<msgs::ornet::station_seq_status, 1, 0> topic("STATION_SEQ_STATUS");
    return &topic;
}

// At depth 1 a new correction replaces one that has not been read yet.
Topic<msgs::nestbay::telebase_gnss_corr, 1, 512>* telebase_gnss_corr() {
    static Topic<msgs::nestbay::telebase_gnss_corr, 1, 512> topic("TELEBASE_GNSS_CORR");
    return &topic;
}

Topic<msgs::nestbay::telebase_gnss_mode, 1, 0>* telebase_gnss_mode() {
    static Topic<msgs::nestbay::telebase_gnss_mode, 1, 0> topic("TELEBASE_GNSS_MODE");
    return &topic;
}

Topic<msgs::charger::battery_all_info, 1, 0>* battery_all_info() {
    static Topic<msgs::charger::battery_all_info, 1, 0> topic("BATTERY_ALL_INFO");
    return &topic;
}

Topic<msgs::charger::battery_command, 1, 0>* battery_command() {
    static Topic<msgs::charger::battery_command, 1, 0> topic("BATTERY_COMMAND");
    return &topic;
}

Topic<msgs::autopilot::status_text, STATUS_TEXT_DEPTH, 0>* status_text() {
    static Topic<msgs::autopilot::status_text, STATUS_TEXT_DEPTH, 0> topic("STATUS_TEXT");
    return &topic;
}

Topic<msgs::autopilot::system_status, 1, 0>* system_status() {
    static Topic<msgs::autopilot::system_status, 1, 0> topic("SYSTEM_STATUS");
    return &topic;
}

// Six corrections of up to 517 bytes can queue, which takes a buffer of 6 * 517 = 3102 bytes.
Topic<msgs::autopilot::gnss_corr, 6, 512>* gnss_corr() {
    static Topic<msgs::autopilot::gnss_corr, 6, 512> topic("GNSS_CORR");
    return &topic;
}

// The second constructor argument is the freshness window in microseconds. The group starts
// without members and with -1 as its active one.
TopicsGroup<msgs::nestbay::telebase_gnss_report, 1, 0>* telebase_gnss_report_group() {
    static TopicsGroup<msgs::nestbay::telebase_gnss_report, 1, 0> group("TELEBASE_GNSS_REPORT", 1000000);
    return &group;
}

TopicsGroup<msgs::autopilot::gnss_report, 1, 0>* gnss_report_group() {
    static TopicsGroup<msgs::autopilot::gnss_report, 1, 0> group("GNSS_REPORT", 500000);
    return &group;
}

}  // namespace orvanta::topics
