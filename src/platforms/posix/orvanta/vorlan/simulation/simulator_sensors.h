#pragma once

#include <cstddef>
#include <cstdint>

#include "orvanta/drivers/sensors_register.h"
#include "orvanta/framework_topics/framework_topics.h"
#include "orvanta/msgs/autopilot.h"
#include "orvanta/parameters/parameters.h"
#include "orvanta/tasks/tasks.h"
#include "orvanta/topics/subscription.h"
#include "orvanta/topics/topic.h"
#include "orvanta/vehicle_topics/vehicle_topics.h"
#include "orvanta/vorlan/simulation/simulator.h"

namespace orvanta {

class Vehicle;

template <typename G, size_t DEPTH = 1>
class SimulatorSensor;

// A simulated sensor: turns the vehicle's true state into an exact report
// (no noise, bias or delay) and publishes it on its own member topic of the
// report group, on the schedule the vehicle keeps for it, stamped with the
// time it samples (the step's). Each sensor enrols its topic in the
// process-wide sensors register and leaves it when destroyed.
//
// Its topic keeps the last DEPTH reports: a sensor whose every sample is
// read keeps the samples of a burst (the steps a late simulator makes up)
// until its reader has taken them, as a sensor's buffer does.
template <typename T, size_t DEPTH>
class SimulatorSensor<TopicsGroup<T, 1, 0>, DEPTH> {
public:
    using Group = TopicsGroup<T, 1, 0>;
    using Report = T;

    SimulatorSensor(const Vehicle& vehicle_, Group* group_, drivers::SensorType type, const char* register_name,
                    int64_t period)
        : vehicle(vehicle_), group(group_), topic(*group_, 0, 0), period_us(period) {
        drivers::SensorsRegister::add({0, type, &topic, group_, 0, register_name});
    }
    SimulatorSensor(const SimulatorSensor&) = delete;
    SimulatorSensor& operator=(const SimulatorSensor&) = delete;

    // Refreshes the report from the vehicle; true when it is to be published.
    virtual bool fill_report() = 0;

    // One turn of the schedule at `now`: when the period has passed, the
    // attempt is counted and a ready report published, stamped `now`.
    void step(const int64_t& now) {
        if (now - last_attempt < period_us || now - last_attempt <= 0) {
            return;
        }
        last_attempt = now;
        if (fill_report()) {
            topic.publish(report, now);
        }
    }

    const Vehicle& vehicle;
    Group* group;
    T report{};
    Topic<T, DEPTH, 0> topic;
    int64_t period_us;
    int64_t last_attempt = 0;

protected:
    ~SimulatorSensor() { drivers::SensorsRegister::remove(&topic); }
};

// The estimator takes every sample in order with the gyro's: each sensor's
// topic keeps the samples of the steps a late simulator makes up at once,
// and more, as a sensor's buffer does, for a reader held off longer (the
// flight log's).
constexpr size_t catch_up_depth(int64_t period_us) {
    return static_cast<size_t>(Simulator::SAMPLES_KEPT_US / period_us + 2);
}
inline constexpr int64_t MAG_PERIOD_US = 10000;
inline constexpr int64_t BARO_PERIOD_US = 20000;
inline constexpr int64_t GNSS_PERIOD_US = 200000;
inline constexpr int64_t RANGE_PERIOD_US = 100000;
inline constexpr size_t GYRO_DEPTH = catch_up_depth(Simulator::STEP_US);

class SimulatorGyro final : public SimulatorSensor<TopicsGroup<msgs::autopilot::gyro_report, 1, 0>, GYRO_DEPTH> {
public:
    explicit SimulatorGyro(const Vehicle& vehicle);
    bool fill_report() override;
};

class SimulatorAccel final : public SimulatorSensor<TopicsGroup<msgs::autopilot::accel_report, 1, 0>, GYRO_DEPTH> {
public:
    explicit SimulatorAccel(const Vehicle& vehicle);
    bool fill_report() override;
};

class SimulatorMag final
    : public SimulatorSensor<TopicsGroup<msgs::autopilot::mag_report, 1, 0>, catch_up_depth(MAG_PERIOD_US)> {
public:
    explicit SimulatorMag(const Vehicle& vehicle);
    bool fill_report() override;
};

class SimulatorBaro final
    : public SimulatorSensor<TopicsGroup<msgs::autopilot::baro_report, 1, 0>, catch_up_depth(BARO_PERIOD_US)> {
public:
    explicit SimulatorBaro(const Vehicle& vehicle);
    bool fill_report() override;
};

// Publishes from 3 s after the vehicle's first step on. With corrections in
// use it reports an RTK fix by the age of the newest correction on
// "GNSS_CORR"; never before one was seen.
class SimulatorGNSS final
    : public SimulatorSensor<TopicsGroup<msgs::autopilot::gnss_report, 1, 0>, catch_up_depth(GNSS_PERIOD_US)> {
public:
    static constexpr int64_t START_DELAY_US = 3000000;
    static constexpr size_t MAX_CORRECTION = 512;

    struct Params {
        Parameter<int32_t> fix{"SIM_GNSS_FIX", 3};
        Parameter<int32_t> corr{"SIM_GNSS_CORR", 0};
        Parameter<int32_t> attmode{"SIM_GNSS_ATTMODE", 0};
    };

    explicit SimulatorGNSS(const Vehicle& vehicle);
    bool fill_report() override;

    Params params;
    // Whether the UTC time can be trusted; tests replace it.
    bool (*utc_valid)() = time_utc_valid;

    // The newest correction taken: its protocol, data and topic time stamp.
    uint8_t corr_protocol = 0;
    uint8_t corr_data[MAX_CORRECTION] = {};
    size_t corr_len = 0;
    int64_t corr_time = 0;
    bool corr_seen = false;

private:
    void read_corrections();

    Subscription<Topic<msgs::autopilot::gnss_corr, 6, 512>> _corr;
};

// A downward range finder over flat ground; reports below 40 m of slant range
// and never upside down.
class SimulatorRange final
    : public SimulatorSensor<TopicsGroup<msgs::autopilot::range_report, 1, 0>, catch_up_depth(RANGE_PERIOD_US)> {
public:
    static constexpr float MAX_RANGE = 40.0f;

    explicit SimulatorRange(const Vehicle& vehicle);
    bool fill_report() override;
};

}  // namespace orvanta
