/*
 * Keeps one driver for each charger slot and turns three inputs into charger targets: frames from
 * the bus, a periodic charging plan and requests of the ground. Frames go to the driver of their
 * address, and the drivers call back through their handler pointer with status, connection and
 * loss. update() steps the drivers first, then plans the charging when it is due, then lets the
 * base class send reports. Clearing an error spans several turns: the request takes an entry in
 * _clears, which a later status or the charger's loss answers and frees. _settings keeps an older
 * ground request from undoing a newer one.
 */
#include "orvanta/nestbay/station/charger_handler.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <utility>

#include "orvanta/console/console.h"
#include "orvanta/msgs/ornet.h"
#include "orvanta/nestbay/station/station_ornet.h"

namespace orvanta::nestbay {

namespace {

using msgs::charger::ChargeMode;
using msgs::charger::ChargePhase;
using msgs::ornet::StationChargerState;

constexpr const char* kChargerHandler = "ChargerHandler";
constexpr const char* kManagement = "charger_handler";
// Matches the sixteen ids that fit the low four address bits, and sizes the candidate array of
// manage_batteries().
constexpr size_t MAX_CHARGERS = 16;

// The ground server's charger state for a charger's mode; false for a mode
// that has none.
bool station_state_of(uint8_t mode, StationChargerState& state) {
    // The mode is a raw byte, so it can hold a value outside the enumerators. Such a value falls
    // through to the false below and leaves state unassigned, so callers must check the result
    // before they read it.
    switch (static_cast<ChargeMode>(mode)) {
        case ChargeMode::IDLE:
            state = StationChargerState::IDLE;
            return true;
        case ChargeMode::STORAGE:
            state = StationChargerState::STORAGE;
            return true;
        case ChargeMode::FULL:
            state = StationChargerState::FULL;
            return true;
    }
    return false;
}

// A current setting from the ground: NaN and negative values count as 0.
float usable_current(float value) { return value > 0.0f ? value : 0.0f; }

}  // namespace

ChargerHandler::ChargerHandler(ORNetBridge& bridge, net_device::NetDevice& station_device, Clock clock)
    : ORNetHandler(bridge, REPORT_PERIOD_US), _device(station_device), _clock(std::move(clock)) {}

void ChargerHandler::add_charger(uint8_t id) {
    // Leaving early also keeps the managed flag as it stands, so adding an id twice does not
    // switch management back on.
    if (_chargers.count(id) != 0) {
        return;
    }
    // The id has to stay within 0..15, because the address carries it in its low four bits. Id 3
    // gets address 0x13, and on_can_frame() gets 3 back by masking.
    auto driver = std::make_shared<drivers::ChargerDriver>(_device, static_cast<uint8_t>(id | msgs::ADDRESS_CHARGER_BASE),
                                                           _clock);
    // Set before the driver enters the map, so no frame or update can reach a driver that has
    // nowhere to report.
    driver->handler = this;
    _chargers.emplace(id, ChargerContext{std::move(driver), true});
}

void ChargerHandler::on_can_frame(net_device::NetDevice& device, const net_device::Frame& frame) {
    // The mask alone is not enough to identify a sender: 0x23 gives id 3 just as 0x13 does.
    // Comparing the full address drops frames of other nodes whose low bits happen to match a
    // charger.
    const auto it = _chargers.find(static_cast<uint8_t>(frame.src & 0x0F));
    if (it == _chargers.end() || it->second.driver->address != frame.src) {
        return;
    }
    it->second.driver->on_frame(device, frame);
}

bool ChargerHandler::set_idle(drivers::ChargerDriver& driver) {
    if (!driver.set_target(ChargeMode::IDLE, 0.0f)) {
        debug_named(kChargerHandler, "Failed to set charger state to IDLE");
        return false;
    }
    return true;
}

bool ChargerHandler::set_full(drivers::ChargerDriver& driver, float current) {
    if (!driver.set_target(ChargeMode::FULL, current)) {
        debug_named(kChargerHandler, "Failed to set charger state to FULL");
        return false;
    }
    return true;
}

bool ChargerHandler::set_storage(drivers::ChargerDriver& driver, float current) {
    if (!driver.set_target(ChargeMode::STORAGE, current)) {
        debug_named(kChargerHandler, "Failed to set charger state to STORAGE");
        return false;
    }
    return true;
}

// Changes who decides on a charger's target. False means the id is unknown or, when disabling,
// that the driver did not take the idle target; in the second case the flag has changed all the
// same.
bool ChargerHandler::set_charger_management(uint8_t id, bool enabled) {
    const auto it = _chargers.find(id);
    if (it == _chargers.end()) {
        debug_named(kChargerHandler, "Failed to find charger with id %u", unsigned{id});
        return false;
    }
    // Stored before the driver is told, so that manage_batteries() goes on asking for idle even if
    // the attempt below fails.
    it->second.managed = enabled;
    // Enabling sends no target itself; the next round of manage_batteries() picks one from the
    // battery's level and the current budget.
    if (enabled) {
        debug_named(kChargerHandler, "Enable charger %u management", unsigned{id});
        return true;
    }
    debug_named(kChargerHandler, "Disable charger %u management", unsigned{id});
    return set_idle(*it->second.driver);
}

void ChargerHandler::update(const long& now) {
    // The drivers go first, so the plan below works with connection states and statuses that are
    // current for this turn.
    for (auto& [id, context] : _chargers) {
        context.driver->update(now);
    }
    // The time of the round is stored, not the time it was due, so a late round moves the later
    // ones back and missed rounds are not caught up. With a last round at 10.0 s the next runs on
    // the first turn after 12.0 s.
    if (now - _last_manage > MANAGE_PERIOD_US) {
        manage_batteries(now);
        _last_manage = now;
    }
    ORNetHandler::update(now);
}

// Collects the usable chargers, ranks them by level and hands out current in that order until the
// budget is gone. With 60 A in total, a 25 A limit, one slot kept charged and batteries at 90, 70
// and 40 that each allow 30 A, the first gets FULL at 25 A, the second STORAGE at 25 A and the
// third STORAGE at the remaining 10 A.
void ChargerHandler::manage_batteries(int64_t now) {
    (void)now;
    struct Candidate {
        uint8_t id;
        drivers::ChargerDriver* driver;
    };
    // Left uninitialized: just the first count entries are filled, sorted and read.
    std::array<Candidate, MAX_CHARGERS> candidates;
    size_t count = 0;
    for (auto& [id, context] : _chargers) {
        drivers::ChargerDriver& driver = *context.driver;
        if (!driver.connected) {
            continue;
        }
        // Idle is asked for again in each round, which makes up for an earlier attempt that
        // failed, and the charger takes no share of the budget.
        if (!context.managed) {
            set_idle(driver);
            continue;
        }
        // A charger that reports an error gets no target here, so the idle target sent to clear
        // the error is not replaced while the error is still reported. The count check keeps the
        // writes inside the array.
        if (driver.battery_all_info.connected != 0 && driver.charger_status.error_flags == 0 && count < MAX_CHARGERS) {
            candidates[count++] = Candidate{id, &driver};
        }
    }
    // Highest level first; equal levels keep the ascending ids.
    std::stable_sort(candidates.begin(), candidates.begin() + static_cast<long>(count),
                     [](const Candidate& a, const Candidate& b) {
                         // The comparison has to stay strict: with >= two equal levels would each
                         // come before the other, which std::stable_sort does not allow.
                         return a.driver->battery_all_info.status.level > b.driver->battery_all_info.status.level;
                     });

    // Both parameters are read in each round, so a change takes effect with the next one. They are
    // cleaned before the std::min below, whose result with a NaN would depend on the order of its
    // arguments.
    float budget = usable_current(_total_current.get());
    const float limit = usable_current(_current_limit.get());
    int slots = _keep_charged;
    for (size_t i = 0; i < count; ++i) {
        drivers::ChargerDriver& driver = *candidates[i].driver;
        const uint8_t id = candidates[i].id;
        // charge_current_max is in 0.01 A.
        const float allowed = driver.battery_all_info.status.charge_current_max * 0.01f;
        // The tightest of the three bounds wins: 35 A left, 30 A allowed by the battery and a 25 A
        // limit give 25 A. Once the budget is used up, the remaining chargers still get a target,
        // with 0 A.
        const float current = usable_current(std::min({budget, allowed, limit}));
        // The first _keep_charged candidates of the ranking are charged to full, the rest are held
        // at storage.
        const bool full = slots > 0;
        const ChargeMode mode = full ? ChargeMode::FULL : ChargeMode::STORAGE;
        // A charger that reached its goal in this mode draws nothing.
        const bool done = driver.charger_status.mode == static_cast<uint8_t>(mode) &&
                          driver.charger_status.charge_phase == static_cast<uint8_t>(ChargePhase::NONE);
        // A finished charger leaves its share to those after it. The mode must match as well: one
        // that finished STORAGE and is now due for FULL has phase NONE but the other mode, so it
        // counts as drawing again.
        if (!done) {
            // current is never more than budget here, so the rest stays at 0 or above.
            budget = usable_current(budget - current);
            if (full) {
                debug_named(kManagement, "Set charger %u target FULL. Max current = %f", unsigned{id},
                            static_cast<double>(current));
            } else {
                debug_named(kManagement, "Set charger %u target STORAGE. Charge current: %f", unsigned{id},
                            static_cast<double>(current));
            }
        }
        // The target is sent for a finished charger too, and a finished FULL charger still uses up
        // its slot, so the next battery in the ranking does not move up. A target that the driver
        // does not take is tried again in the next round.
        if (full) {
            set_full(driver, current);
            --slots;
        } else {
            set_storage(driver, current);
        }
    }
}

void ChargerHandler::send(const long& now) {
    (void)now;
    // Lost chargers are reported as well, with the last status their driver holds and
    // charger_present at 0.
    for (auto& [id, context] : _chargers) {
        const drivers::ChargerDriver& driver = *context.driver;
        send_charger_station_charger_state(driver.connected, context.managed, driver.charger_status, id);
        send_battery_info(driver.battery_all_info, id);
    }
    // Repeats the value in force, so the ground can tell whether its last request took effect.
    send_report(_bridge, msgs::ornet::station_keep_charged{_keep_charged});
}

void ChargerHandler::send_charger_station_charger_state(bool present, bool managed,
                                                        const msgs::charger::charger_status& status, uint8_t id) {
    StationChargerState state;
    // A mode without a ground state ends the report before anything is sent; the battery report of
    // the same charger still goes out from send().
    if (!station_state_of(status.mode, state)) {
        return;
    }
    msgs::ornet::station_charger_state report{};
    report.charger_present = present ? 1 : 0;
    report.charger_state = static_cast<uint8_t>(state);
    report.charger_id = id;
    report.failure_flags = status.error_flags;
    report.is_managed = managed ? 1 : 0;
    send_report(_bridge, report);
}

void ChargerHandler::send_battery_info(const msgs::charger::battery_all_info& info, uint8_t id) {
    msgs::ornet::station_battery_info report{};
    report.capacity_nominal = static_cast<uint16_t>(info.info.capacity_nominal);
    report.temp_min = static_cast<int16_t>(info.parameters.temp_min);
    report.temp_max = static_cast<int16_t>(info.parameters.temp_max);
    report.temp_ready = static_cast<int16_t>(info.parameters.temp_ready);
    report.capacity_full = info.status.capacity_full;
    report.capacity_remaining = info.status.capacity_remaining;
    report.capacity_discharged = info.status.capacity_discharged;
    report.current = info.status.current;
    report.temp[0] = info.status.temp1;
    report.temp[1] = info.status.temp2;
    // The length is that of the report's array, so the charger message's array must be at least as
    // long. The same holds for the serial below.
    memcpy(report.voltage, info.status.voltage, sizeof(report.voltage));
    report.status_flags = info.status.status_flags;
    report.charger_id = id;
    report.battery_present = info.connected;
    memcpy(report.serial, info.info.serial, sizeof(report.serial));
    report.cells_number = info.info.cells_number;
    report.level = info.status.level;
    send_report(_bridge, report);
}

// Names the same requests as the switch in handle_ornet_request(); a request added there belongs
// here too.
bool ChargerHandler::refuse_ornet_request(uint32_t, const ::msgcodec::MessageInfo& message,
                                          Slice<uint8_t>& response) {
    return refuse_ack(message,
                      {msgs::ornet::station_set_charger_management::ID, msgs::ornet::station_clear_charger_error::ID,
                       msgs::ornet::station_keep_charged::ID},
                      response);
}

// Filters by id, makes sure an answer fits, and just then acts. False means that no answer was
// written, either because the request belongs to another handler or because it cannot be answered
// now.
bool ChargerHandler::handle_ornet_request(uint32_t peer, const ::msgcodec::MessageInfo& message,
                                          Slice<uint8_t>& response) {
    (void)peer;
    uint8_t error;
    switch (message.id) {
        case msgs::ornet::station_set_charger_management::ID:
        case msgs::ornet::station_clear_charger_error::ID:
        case msgs::ornet::station_keep_charged::ID:
            break;
        default:
            return false;
    }
    // Checked before any setting changes, so that a request is not carried out and then left
    // without its answer for want of room.
    if (!has_room_for_ack(response)) {
        return false;
    }
    switch (message.id) {
        case msgs::ornet::station_set_charger_management::ID:
            error = handle_management_request(message);
            break;
        case msgs::ornet::station_clear_charger_error::ID:
            // Writes its own answer, because it may also defer it; the other two requests yield a
            // code that is written below.
            return handle_clear_error_request(message, response);
        // Can only be station_keep_charged, since the first switch let no other id through.
        default:
            error = handle_keep_charged_request(message);
            break;
    }
    return write_ack(response, error);
}

uint8_t ChargerHandler::handle_management_request(const ::msgcodec::MessageInfo& message) {
    msgs::ornet::station_set_charger_management request;
    if (!msgcodec::deserialize(message, request)) {
        return ACK_REFUSED;
    }
    // A charger's management as a newer request of the ground's set it
    // stands.
    guarantor::Guarantor& order = _bridge.get_guarantor();
    // The charger id is the key of the setting, so requests for different chargers do not hold
    // each other up.
    if (_settings.superseded(request.charger_id, order)) {
        debug_named_limited(_superseded_management_lines, _clock(), kChargerHandler,
                            "Charger %u management not set: a newer request of the ground set it",
                            unsigned{request.charger_id});
        return ACK_REFUSED;
    }
    _settings.note(request.charger_id, order);
    // For an unknown id the call changes nothing and just logs that the charger was not found; the
    // ground then gets a refusal.
    if (_chargers.count(request.charger_id) == 0) {
        set_charger_management(request.charger_id, request.enabled != 0);
        debug_named(kChargerHandler, "Failed to update charger management");
        return ACK_REFUSED;
    }
    // The flag is stored even when an unmanaged charger cannot be told so now.
    if (!set_charger_management(request.charger_id, request.enabled != 0)) {
        debug_named(kChargerHandler, "Failed to update charger management");
    }
    // Accepted even if the idle target failed, because the flag is what was asked for and
    // manage_batteries() repeats the idle target while the charger is connected.
    return ACK_ACCEPTED;
}

// Answers at once when the outcome is already known: an unreadable request, an unknown or
// unconnected charger, or no error to clear. Otherwise it sends the idle target and leaves the
// answer to on_charger_status() or on_charger_disconnected().
bool ChargerHandler::handle_clear_error_request(const ::msgcodec::MessageInfo& message, Slice<uint8_t>& response) {
    msgs::ornet::station_clear_charger_error request;
    if (!msgcodec::deserialize(message, request)) {
        return write_ack(response, ACK_REFUSED);
    }
    const auto it = _chargers.find(request.charger_id);
    if (it == _chargers.end()) {
        debug_named(kChargerHandler, "ERROR handling station_clear_charger_error, charger not found: id=%i",
                    static_cast<int>(request.charger_id));
        return write_ack(response, ACK_REFUSED);
    }
    drivers::ChargerDriver& driver = *it->second.driver;
    // A charger not heard from has no errors the station knows of, and none
    // it can clear.
    if (!driver.connected) {
        debug_named_limited(_unconnected_lines, _clock(), kChargerHandler,
                            "ERROR: charger %u errors not cleared: the charger is not connected",
                            unsigned{request.charger_id});
        return write_ack(response, ACK_REFUSED);
    }
    if (driver.charger_status.error_flags == 0) {
        return write_ack(response, ACK_ACCEPTED);
    }
    // The free entry is looked for before the charger is told anything, so with four clearings
    // waiting a fifth request changes nothing and gets no answer.
    PendingClear* slot = nullptr;
    for (PendingClear& pending : _clears) {
        if (!pending.active) {
            slot = &pending;
            break;
        }
    }
    if (slot == nullptr) {
        return false;
    }
    // The idle target clears what the charger latched; whether it has
    // cleared is for the charger's reports to tell.
    if (!set_idle(driver)) {
        return write_ack(response, ACK_REFUSED);
    }
    // Deferred only after the target was taken, since the refusals above are still written
    // straight into response.
    const guarantor::Guarantor::DeferredResponse deferred = _bridge.get_guarantor().defer_response();
    if (!deferred.valid) {
        // Handed over by a caller of its own, not a request of the ground's:
        // nothing can be answered later.
        return false;
    }
    *slot = PendingClear{true, request.charger_id, 0, deferred};
    // True with an empty response: the request is taken, and answer_clear() sends the ack later.
    return true;
}

// Ends a waiting clearing and sends its ack. lines and why are read for a refusal only, so an
// acceptance may pass null for both.
void ChargerHandler::answer_clear(size_t pending, uint8_t error, LogLimiter* lines, const char* why) {
    PendingClear& clear = _clears[pending];
    // Frees the entry for the next request; its id and stored request stay readable below because
    // nothing refills it before this method returns.
    clear.active = false;
    if (error != ACK_ACCEPTED) {
        debug_named_limited(*lines, _clock(), kChargerHandler, "ERROR: charger %u errors not cleared: %s",
                            unsigned{clear.id}, why);
    }
    std::array<uint8_t, ACK_RECORD_SIZE> bytes{};
    Slice<uint8_t> ack{bytes.data(), 0, bytes.size()};
    if (write_ack(ack, error)) {
        (void)_bridge.get_guarantor().send_deferred_response(clear.request, ack.as_const());
    }
}

// Runs through all entries without stopping at the first match, because several requests for the
// same charger may be waiting, each with its own count of reports.
void ChargerHandler::on_charger_status(const msgs::charger::charger_status& status, uint8_t id) {
    for (size_t i = 0; i < _clears.size(); ++i) {
        PendingClear& clear = _clears[i];
        if (!clear.active || clear.id != id) {
            continue;
        }
        ++clear.reports;
        // The error flags are looked at before the count, so a second report without errors still
        // counts as cleared. Error then none gives an acceptance; error twice brings reports to 2
        // and gives a refusal.
        if (status.error_flags == 0) {
            answer_clear(i, ACK_ACCEPTED, nullptr, nullptr);
        } else if (clear.reports >= CLEAR_REPORTS) {
            answer_clear(i, ACK_REFUSED, &_kept_error_lines, "the charger still reports them");
        }
    }
}

uint8_t ChargerHandler::handle_keep_charged_request(const ::msgcodec::MessageInfo& message) {
    msgs::ornet::station_keep_charged request;
    if (!msgcodec::deserialize(message, request)) {
        return ACK_REFUSED;
    }
    guarantor::Guarantor& order = _bridge.get_guarantor();
    // The key 0x100 lies above any 8-bit charger id, so this setting shares _settings with the
    // chargers' management without a clash.
    if (_settings.superseded(KEEP_CHARGED_SETTING, order)) {
        debug_named_limited(_superseded_keep_lines, _clock(), kChargerHandler,
                            "Slots kept charged not set: a newer request of the ground set them");
        return ACK_REFUSED;
    }
    // The number of chargers itself is allowed: with four chargers 4 passes and 5 is refused. 0 is
    // valid and holds every battery at storage.
    if (request.slots_num > _chargers.size()) {
        debug_named(kChargerHandler, "ERROR handling station_set_auto_charge, invalid slots num: %i",
                    static_cast<int>(request.slots_num));
        return ACK_REFUSED;
    }
    // Noted after the range check, so a refused number does not count as the newest wish.
    _settings.note(KEEP_CHARGED_SETTING, order);
    _keep_charged = request.slots_num;
    return ACK_ACCEPTED;
}

void ChargerHandler::on_charger_connected(uint8_t id) {
    debug_named(kManagement, "charger %i connected %lu", static_cast<int>(id), static_cast<unsigned long>(_clock()));
}

void ChargerHandler::on_charger_disconnected(uint8_t id) {
    debug_named(kManagement, "ERROR: charger %i disconnected %lu", static_cast<int>(id),
                static_cast<unsigned long>(_clock()));
    // A lost charger sends no more reports to judge by, so its clearings are refused now;
    // otherwise their entries would stay taken.
    for (size_t i = 0; i < _clears.size(); ++i) {
        if (_clears[i].active && _clears[i].id == id) {
            answer_clear(i, ACK_REFUSED, &_lost_lines, "the charger was lost");
        }
    }
}

}  // namespace orvanta::nestbay
