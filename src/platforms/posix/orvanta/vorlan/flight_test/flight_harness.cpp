/*
 * Flies the flight stack against a simulated quad on a clock that moves only from pass to pass.
 * run_until sets that clock and calls pass, which takes the simulator steps that are due, gives
 * the estimator, control and actuator their turn after each, and then runs the test's stages.
 * Parts that a test has not added are skipped. The time source, task clock, parameter storage and
 * working directory belong to the whole process, so they are taken over on construction and handed
 * back on destruction, and two harnesses must not overlap.
 */
#include "orvanta/vorlan/flight_test/flight_harness.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <unistd.h>

#include "orvanta/geo_mag/geo_mag.h"
#include "orvanta/vorlan/simulation/default_parameters.h"
#include "support/temp_dir.h"

namespace orvanta::flight_test {

namespace {

// Atomic: tasks that a test starts on other threads read it through time_us.
std::atomic<int64_t> g_now{0};
// Relaxed order is enough, as readers need only the number itself and no other data is handed over
// through it.
int64_t harness_clock() { return g_now.load(std::memory_order_relaxed); }

}  // namespace

FakeClock::FakeClock() {
    // Set before the source is installed, so no reader sees the zero.
    g_now.store(FlightHarness::START_US);
    set_time_source(harness_clock);
}

FakeClock::~FakeClock() { set_time_source(nullptr); }

FlightHarness::FlightHarness()
    : simulator(),
      quad(simulator, get_mag_declination),
      _attitude_position_sub(topics::attitude_position()),
      _actuator_controls_sub(topics::actuator_controls()),
      _status_text_sub(topics::status_text(), true) {
    _previous_directory = std::filesystem::current_path().string();
    _directory = orvanta::test::make_temp_dir("flight_test.");
    // An empty `_directory` records that the move failed; the destructor then removes nothing.
    if (!_directory.empty() && chdir(_directory.c_str()) != 0) {
        _directory.clear();
    }
    set_default_parameters(quad);
    _previous_storage = parameter_list()->storage;
    parameter_list()->set_storage(&_parameter_storage);
    // Whatever an earlier harness of this process left on the topics.
    msgs::autopilot::attitude_position stale;
    _attitude_position_sub.update(stale);
    msgs::autopilot::status_text text;
    while (_status_text_sub.update(text)) {
    }
    // Registered only after the queue is drained, or the first publish would also collect an
    // earlier harness's texts.
    topics::status_text()->add_listener(*this);
    set_task_clock(&simulator.clock);
}

FlightHarness::~FlightHarness() {
    set_task_clock(nullptr);
    parameter_list()->set_storage(_previous_storage);
    {
        std::lock_guard<Mutex> lock(topics::status_text()->mutex);
        topics::status_text()->remove_listener(*this);
    }
    // The directory is removed only once the process has stepped out of it.
    if (!_previous_directory.empty() && chdir(_previous_directory.c_str()) == 0 && !_directory.empty()) {
        orvanta::test::remove_temp_dir(_directory);
    }
}

AttPosEstimator& FlightHarness::add_estimator() {
    // The accelerometer group first, as the program builds it.
    auto& accel = *topics::accel_report_group();
    auto& gyro = *topics::gyro_report_group();
    // The groups are fetched in statements of their own because C++ leaves the order of evaluating
    // arguments open.
    estimator = std::make_unique<AttPosEstimator>(gyro, accel);
    return *estimator;
}

MulticopterControl& FlightHarness::add_control() {
    control = std::make_unique<MulticopterControl>();
    return *control;
}

Actuator& FlightHarness::add_actuator() {
    mixer = std::make_unique<VorlanMixer>();
    actuator = std::make_unique<Actuator>();
    actuator->add_mixer(*mixer);
    actuator->on_parameters_updated();
    // Its task starts waiting for controls now.
    _last_actuator_run = now();
    return *actuator;
}

Commander& FlightHarness::add_commander() {
    commander = std::make_unique<Commander>();
    add_periodic(COMMANDER_PERIOD_US, [this](int64_t now) { commander->run_cycle(now); });
    return *commander;
}

void FlightHarness::add_stage(std::function<void()> stage) { _stages.push_back(std::move(stage)); }

void FlightHarness::add_periodic(int64_t period_us, std::function<void(int64_t now)> work) {
    // First due at the current time, so it runs on the next opportunity and not one period later.
    _periodic.push_back(Periodic{period_us, now(), std::move(work)});
}

int64_t FlightHarness::now() const { return time_us(); }

int64_t FlightHarness::machine_now() const { return g_now.load(); }

void FlightHarness::pause_simulator(int64_t us) { _simulator_resume = _horizon + us; }

void FlightHarness::starve_flight_stack(int steps) { _steps_per_pass = steps; }

void FlightHarness::stop_process(int64_t us) {
    // Time passes without any pass being run. The next one starts no earlier than the new horizon
    // and meets everything that fell due meanwhile.
    _horizon += us;
    _next_pass = std::max(_next_pass, _horizon);
}

void FlightHarness::run_periodic() {
    const int64_t t = now();
    for (Periodic& p : _periodic) {
        // Catches up on missed periods, each call getting the present time. With a period of 100,
        // next at 100 and t at 350, the work runs three times and is next due at 400.
        while (p.next <= t) {
            p.work(t);
            p.next += p.period;
        }
    }
}

void FlightHarness::pass() {
    const int64_t t = g_now.load();
    if (!_started) {
        simulator.init(t);
        _started = true;
    }
    // As the program's simulator task: every step due by now, each once the
    // flight stack has answered the one before and the work due by its time
    // has run, the estimator taking every sample as its task does.
    bool stepped = false;
    if (t >= _simulator_resume) {
        int steps = 0;
        // The limit is tested first, since a step once begun must also be finished. Zero means no
        // limit.
        while ((_steps_per_pass == 0 || steps < _steps_per_pass) && simulator.begin_step(t)) {
            ++steps;
            stepped = true;
            run_periodic();
            // The actuator's task waits for new controls and gives up only
            // after its time-out on the world's clock.
            if (actuator && now() - _last_actuator_run >= Actuator::CONTROLS_TIMEOUT_US) {
                actuator_turn(now());
            }
            simulator.finish_step();
            flight_stack_turn(now());
        }
    }
    // With the simulator paused or no step due, the stack still gets one turn.
    if (!stepped) {
        flight_stack_turn(now());
    }
    for (auto& stage : _stages) {
        stage();
    }
    _attitude_position_sub.update(_attitude_position);
}

void FlightHarness::flight_stack_turn(int64_t t) {
    if (estimator) {
        while (estimator->update(0)) {
        }
    }
    if (control) {
        control->update(0);
    }
    if (actuator && _actuator_controls_sub.check()) {
        actuator_turn(t);
    }
}

void FlightHarness::actuator_turn(int64_t t) {
    msgs::autopilot::actuator_controls controls;
    // The copy is thrown away; reading it marks the controls as taken, so check() does not report
    // them again.
    _actuator_controls_sub.update(controls);
    // Needs the time of the previous run, so that is updated only afterwards.
    actuator->update_after_wait(_last_actuator_run, Actuator::CONTROLS_TIMEOUT_US);
    _last_actuator_run = t;
}

bool FlightHarness::run_until(const std::function<bool()>& done, int64_t limit_us) {
    const int64_t end = _horizon + limit_us;
    for (;;) {
        const int64_t next = _next_pass;
        if (next >= end) {
            _horizon = end;
            return false;
        }
        g_now.store(next);
        pass();
        // Moved on before `done` is asked, so an early return does not repeat this pass in the
        // next run.
        _next_pass += SIMULATOR_PERIOD_US;
        if (done && done()) {
            // One past the pass just run, so the next limit counts from there.
            _horizon = next + 1;
            return true;
        }
    }
}

void FlightHarness::run_for(int64_t us) { run_until(nullptr, us); }

FlightHarness::Truth FlightHarness::truth() const {
    return Truth{quad.position, quad.velocity, quad.attitude, quad.rates,
                 quad.position.alt - simulator.ground_alt.get()};
}

void FlightHarness::on_topic_update(TopicBase&) {
    // Called on every publish, so a queued reader never falls more than one
    // message behind, however many texts come in one pass.
    msgs::autopilot::status_text text;
    while (_status_text_sub.update(text)) {
        // The length is bounded because a text that fills its field has no terminating zero.
        _status_texts.emplace_back(text.text, strnlen(text.text, sizeof(text.text)));
    }
}

Eigen::Vector3d ned_difference(const LatLonAlt& from, const LatLonAlt& to) {
    // Treats the earth as flat near `from`, with angles in radians: 0.001 of latitude is 6371 m
    // north. Down is positive, so a target 10 m higher gives -10.
    const double r = 6371000.0;
    return Eigen::Vector3d((to.lat - from.lat) * r, (to.lon - from.lon) * r * std::cos(from.lat),
                           static_cast<double>(from.alt) - static_cast<double>(to.alt));
}

void publish_status_and_setpoint(bool armed, const LatLonAlt& target, uint8_t mode) {
    msgs::autopilot::system_status status;
    status.armed = armed ? 1 : 0;
    status.valid_pos = 1;
    status.valid_alt_baro = 1;
    topics::system_status()->publish(status);
    msgs::autopilot::position_setpoint sp;
    // Radians to degrees, the unit of the setpoint's latitude and longitude.
    sp.lat = target.lat * 57.29577951308232;
    sp.lon = target.lon * 57.29577951308232;
    sp.alt_el = target.alt;
    sp.mode = mode;
    topics::position_setpoint()->publish(sp);
}

void set_parameter(const char* name, float value) {
    ParameterBase* p = parameter_list()->find(name);
    // An unknown name or a refused value ends the process, so a test cannot go on with a setting
    // it did not get.
    if (p == nullptr || !p->set_value(reinterpret_cast<const uint8_t*>(&value), sizeof(value))) {
        fprintf(stderr, "flight_test: no float parameter %s\n", name);
        abort();
    }
    parameter_list()->notify(false);
}

}  // namespace orvanta::flight_test
