#pragma once

#include <cstdint>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "orvanta/att_pos_estimator/estimator_math.h"
#include "orvanta/att_pos_estimator/state_history.h"
#include "orvanta/mathlib/geodesy.h"
#include "orvanta/parameters/parameters.h"
#include "orvanta/perf/perf.h"
#include "orvanta/tasks/tasks.h"
#include "orvanta/topics/subscription.h"
#include "orvanta/vehicle_topics/command_verdicts.h"
#include "orvanta/vehicle_topics/vehicle_topics.h"

namespace orvanta {

// The hysteresis of the published validity flags, on the step's variances.
struct ValidityLimits {
    float pos_h_var_max = 50.0f;
    float pos_v_var_max = 100.0f;
    float vel_h_var_max = 2.0f;
    float vel_v_var_max = 1.0f;
    float alt_baro_var_max = 4.0f;
};

struct Validity {
    bool h_vel_good = false;
    bool v_vel_good = false;
    uint8_t valid_pos = 0;
    uint8_t valid_vel = 0;
    uint8_t valid_alt_baro = 0;
};

struct StepVariances {
    float h_pos;
    float v_pos;
    float h_vel;
    float v_vel;
    float alt_baro;
};

void update_validity(Validity& v, const StepVariances& var, const ValidityLimits& limits);

// A two-stage low-pass of one accelerometer axis with a measure of its
// activity, for the landing detector. The first stage takes the previous
// sample's input.
struct AccelActivityFilter {
    float previous_input = 0.0f;
    float s1 = 0.0f;
    float s2 = 0.0f;
    float activity = 0.0f;
    float w1 = 0.0f;
    float w2 = 0.0f;
    int64_t time = 0;  // 0: not running

    void run(float u, int64_t t);
    void stop() { time = 0; }
};

// What the landing detector decides on, and what it keeps between steps.
struct LandingDetector {
    float acc2 = 1.0f;         // EST_LAND_ACC²
    float alt2 = 0.25f;        // EST_LAND_ALT²
    float thr = 0.2f;          // EST_LAND_THR
    int64_t land_time_us = 1000000;
    float peak_decay = 0.0f;   // w2
    int64_t landing_candidate_time = 0;
    float speed_peak = 0.0f;
    int64_t speed_peak_time = 0;
    uint8_t state = 0;

    // One step at time t: vertical velocity (down positive) and whether it is
    // good, the thrust, the climb rate that means in air (EST_LAND_ALT) and
    // the three filters.
    void update(int64_t t, bool v_vel_good, float vel_down, float thrust, float land_alt,
                const AccelActivityFilter (&filters)[3]);
};

// Reads a report group in time order, up to the time of the gyro sample
// being processed: a burst of samples (the steps a late simulator makes up,
// a sensor's buffer read late) is taken each with its own gyro sample rather
// than ahead of it, so the step pairs the rates with the specific force of
// the same instant and corrects with what was measured by then. The one
// message read early waits here until its time comes.
template <typename G>
class InOrderReader;

template <typename T, size_t N, size_t M>
class InOrderReader<TopicsGroup<T, N, M>> {
public:
    explicit InOrderReader(TopicsGroup<T, N, M>* group) : _sub(group, true) {}

    // The next message stamped at or before `t`; false when there is none.
    bool take(int64_t t, T& out) {
        if (!_held) {
            if (!_sub.update(_next)) {
                return false;
            }
            _held = true;
        }
        if (_sub.get_timestamp() > t) {
            return false;
        }
        out = _next;
        _time = _sub.get_timestamp();
        _held = false;
        return true;
    }
    // The newest message stamped at or before `t`, the older ones passed
    // over; false when there is none.
    bool take_newest(int64_t t, T& out) {
        bool taken = false;
        while (take(t, out)) {
            taken = true;
        }
        return taken;
    }
    // The time stamp of the last message taken, 0 before the first.
    int64_t time() const { return _time; }

private:
    GroupSubscription<TopicsGroup<T, N, M>> _sub;
    T _next{};
    bool _held = false;
    int64_t _time = 0;
};

// The vehicle's navigation filter: 17 states (position offset, down position,
// velocity, accelerometer offset, barometric altitude, attitude quaternion,
// gyro offset) predicted with every gyro sample and corrected with the other
// sensors; publishes ATTITUDE_POSITION once per gyro sample, stamped with the
// sample's time. Allocates nothing after construction.
class AttPosEstimator {
public:
    using GyroGroup = TopicsGroup<msgs::autopilot::gyro_report, 1, 0>;
    using AccelGroup = TopicsGroup<msgs::autopilot::accel_report, 1, 0>;

    struct Parameters {
        Parameters();

        Parameter<float> var_gyro;
        Parameter<float> drift_gyro;
        Parameter<float> var_acc;
        Parameter<float> var_vel_undef;
        Parameter<float> drift_acc;
        Parameter<float> acc_pos_x;
        Parameter<float> acc_pos_y;
        Parameter<float> acc_pos_z;
        Parameter<float> var_mag;
        Parameter<float> var_magless;
        Parameter<float> mag_decl;
        Parameter<int32_t> mag_decl_auto;
        Parameter<float> var_baro;
        Parameter<float> drift_baro;
        Parameter<float> var_k_gnss_h;
        Parameter<float> var_k_gnss_v;
        Parameter<float> gnss_yaw;
        Parameter<int32_t> gnss_vel_en;
        Parameter<float> gnss_diff_thresh;
        Parameter<float> w_mark_yaw;
        Parameter<float> k_mark_h;
        Parameter<float> k_mark_v;
        Parameter<float> k_marker_bias;
        Parameter<float> cutoff_range_up;
        Parameter<float> cutoff_range_down;
        Parameter<float> land_f1;
        Parameter<float> land_f2;
        Parameter<float> land_acc;
        Parameter<float> land_alt;
        Parameter<float> land_thr;
        Parameter<float> land_time;
    };

    static constexpr const char* NAME = "att_pos_estimator";
    // The ground's initial heading, in hundredths of a degree.
    static constexpr uint8_t COMMAND_INIT_YAW = 7;

    AttPosEstimator(GyroGroup& gyro, AccelGroup& accel);
    AttPosEstimator(const AttPosEstimator&) = delete;
    AttPosEstimator& operator=(const AttPosEstimator&) = delete;

    // Re-reads the parameters and resets state and covariance.
    void init();

    // One step: waits at most timeout_us for the next gyro sample (0: one
    // attempt, negative: no limit). False when none came; true otherwise,
    // also when the step ended early for lack of an attitude.
    bool update(int64_t timeout_us);

    // Measurement time -> the step the estimator was at then.
    const HistoryEntry* history_lookup(int64_t t) const { return _history.lookup(t); }

    // Read-only views for diagnostics and tests.
    const estimator::Filter& filter() const { return _kf; }
    const msgs::autopilot::attitude_position& output() const { return _out; }
    const Eigen::Vector3f& marker_bias() const { return _marker_bias; }
    const Parameters& parameters() const { return _params; }

private:
    int64_t update_subscriptions(int64_t timeout_us);
    void update_parameters();
    void predict(float dt);
    void set_mag_declination();
    bool init_attitude();
    void update_landed(const int64_t& now);
    void correct_position_velocity(const int64_t& now);
    void correct_position_marker(const msgs::autopilot::marker& marker, int64_t now);
    void correct_attitude();
    // A measurement of state 0, 1, 2 or 9: corrects an active state, and
    // starts an inactive one from z when the variance is low enough.
    void measure(int i, float z, float variance);
    void horizontal_velocity_pseudo_measurement();
    // Whether a GNSS fix with these innovations (horizontal distance, down)
    // lies farther from the estimate than its validity bound and the fix's
    // own accuracy allow.
    bool disagrees_beyond_bound(float distance, float y_d) const;
    // The position is lost: its states start again from the next fix.
    void lose_position(float distance, float y_d);
    void add_q_covar(float s);
    void predict_limit_cov();
    void fill_output();
    void publish_marker_debug(int64_t t);

    bool group_fresh(int64_t last_timestamp, int64_t window, int64_t t) const;
    Eigen::Map<Eigen::Quaternionf> quaternion() { return Eigen::Map<Eigen::Quaternionf>(_kf.x.data() + estimator::QX); }

    // Filter constants.
    const float _pos_h_var_max = 50.0f;
    const float _pos_v_var_max = 100.0f;
    const float _vel_h_var_max = 2.0f;
    const float _vel_v_var_max = 1.0f;
    const float _gnss_pos_var_min = 0.0025f;
    const float _gnss_vel_var_min = 0.0025f;
    const float _gnss_pos_var_max = 900.0f;
    const float _gnss_vel_var_max = 25.0f;
    const float _alt_baro_var_max = 4.0f;
    const float _alt_ground_var = 0.25f;
    const float _gyro_offset_var0 = 0.0001f;
    const float _acc_offset_var0 = 0.0004f;
    const float _vel_var0 = 10000.0f;
    const float _yaw_var0 = 0.01f;
    const float _gyro_still_var = 0.0001f;
    const float _att_var_max = 100.0f;
    const float _still_vel_var = 0.0025f;
    const float _marker_dist2_min = 25.0f;
    const float _gyro_offset_max = 0.02f;
    const float _acc_offset_max = 0.2f;
    const float _acc_offset_var_max = 0.01f;

    // Readers.
    GyroGroup* _gyro_group;
    GroupSubscription<GyroGroup> _gyro_sub;
    InOrderReader<AccelGroup> _accel_sub;
    InOrderReader<TopicsGroup<msgs::autopilot::mag_report, 1, 0>> _mag_sub;
    InOrderReader<TopicsGroup<msgs::autopilot::baro_report, 1, 0>> _baro_sub;
    InOrderReader<TopicsGroup<msgs::autopilot::gnss_report, 1, 0>> _gnss_sub;
    InOrderReader<TopicsGroup<msgs::autopilot::range_report, 1, 0>> _range_sub;
    int64_t _accel_window;
    int64_t _mag_window;
    int64_t _gnss_window;
    Subscription<Topic<msgs::autopilot::marker_definitions, 1, 0>> _marker_defs_sub;
    Subscription<Topic<msgs::autopilot::marker, 1, 0>> _marker_sub;
    Subscription<Topic<msgs::autopilot::actuator_controls, 1, 0>> _controls_sub;
    // Queued: every command gets its verdict.
    Subscription<Topic<msgs::autopilot::system_command, 4, 0>> _command_sub;
    CommandReader _command_reader{COMMAND_INIT_YAW};
    Topic<msgs::autopilot::attitude_position, 1, 0>* _att_pos_topic;
    Topic<msgs::autopilot::marker_debug, 1, 0>* _marker_debug_topic;

    Parameters _params;
    bool _params_dirty = true;
    Subscription<Topic<msgs::autopilot::parameters_update, 1, 0>> _params_sub;

    msgs::autopilot::attitude_position _out;
    msgs::autopilot::marker_debug _marker_debug;
    msgs::autopilot::marker_definitions _marker_defs;
    msgs::autopilot::gnss_report _gnss;
    msgs::autopilot::marker _marker;

    int64_t _last_time = 0;

    float _mag_decl = 0.0f;
    Eigen::Matrix2f _decl_rotation = Eigen::Matrix2f::Identity();
    bool _decl_manual_applied = false;
    bool _decl_auto_applied = false;

    // Derived from the parameters.
    float _var_gyro2 = 0, _var_acc2 = 0, _var_vel_undef2 = 0, _var_mag2 = 0, _var_baro2 = 0;
    float _k_mark_h2 = 0, _k_mark_v2 = 0, _drift_gyro2 = 0, _drift_acc2 = 0, _drift_baro2 = 0;
    float _var_k_gnss_h2 = 0, _var_k_gnss_v2 = 0;
    float _k_marker_bias = 0, _marker_bias_decay = 0;
    Eigen::Vector3f _gnss_baseline = Eigen::Vector3f::UnitX();
    Eigen::Vector3f _acc_pos = Eigen::Vector3f::Zero();
    float _gnss_diff_thresh = 0;
    float _range_cutoff_up = -1, _range_cutoff_down = -1;

    Eigen::Vector3f _marker_bias = Eigen::Vector3f::Zero();

    // Sensor values of the step.
    Eigen::Vector3f _gyro_raw = Eigen::Vector3f::Zero();
    Eigen::Vector3f _w = Eigen::Vector3f::Zero();
    Eigen::Vector3f _w_prev = Eigen::Vector3f::Zero();
    Eigen::Vector3f _acc = Eigen::Vector3f::Zero();
    Eigen::Vector3f _acc_c = Eigen::Vector3f::Zero();
    Eigen::Vector3f _mag = Eigen::Vector3f::Zero();

    LatLonAlt _pos_ref;
    float _undulation = 0.0f;

    estimator::Filter _kf;
    float _var_limit[estimator::STATES] = {};
    const float _var_limit_factor = 100.0f;
    bool _state_active[estimator::STATES] = {};

    // Landing detector.
    float _thrust = 0.0f;
    AccelActivityFilter _activity[3];
    LandingDetector _landing;

    // Range finder.
    int64_t _range_accepted_time = 0;
    const int64_t _range_timeout = 500000;
    int64_t _range_filter_time = 0;
    float _alt_ground_filtered = 0.0f;
    float _alt_ground = 0.0f;
    uint8_t _valid_alt_ground = 0;

    // Step flags.
    bool _acc_fresh = false;
    bool _mag_updated = false;
    bool _mag_fresh = false;
    bool _gnss_updated = false;
    bool _gnss_fresh = false;
    bool _marker_updated = false;
    bool _marker_fresh = false;
    bool _att_initialised = false;
    Validity _validity;

    StateHistory _history;

    PerfTime _perf_update;
    PerfTime _perf_loop;
};

// The estimator's thread: one step per gyro sample, waiting at most 0.5 s.
class AttPosEstimatorTask : public Task<8192> {
public:
    AttPosEstimatorTask(AttPosEstimator::GyroGroup& gyro, AttPosEstimator::AccelGroup& accel);
    void run() override;

    AttPosEstimator estimator;
};

}  // namespace orvanta
