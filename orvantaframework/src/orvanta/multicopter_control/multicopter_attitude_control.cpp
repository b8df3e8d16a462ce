/*
 * Turns an attitude setpoint into body-rate setpoints and those into roll, pitch and yaw commands.
 * control_attitude ends by calling control_attitude_rates, which can also be called directly with
 * rate setpoints. The filters and integrals persist between calls, so both need the time step of
 * one continuous loop. Changed parameters take effect only through update_parameters, which copies
 * them into the gains.
 */
#include "orvanta/multicopter_control/multicopter_attitude_control.h"

#include <algorithm>
#include <cmath>

#include "orvanta/mathlib/angles.h"
#include "orvanta/tasks/tasks.h"

namespace orvanta {

namespace {

void store(float (&out)[3], const Eigen::Vector3f& v) {
    out[0] = v.x();
    out[1] = v.y();
    out[2] = v.z();
}

float finite_or_zero(float value) { return std::isfinite(value) ? value : 0.0f; }

}  // namespace

Eigen::Quaternionf quaternion_from_euler(const Eigen::Vector3f& euler) {
    return Eigen::Quaternionf(Eigen::AngleAxisf(euler.z(), Eigen::Vector3f::UnitZ()) *
                              Eigen::AngleAxisf(euler.y(), Eigen::Vector3f::UnitY()) *
                              Eigen::AngleAxisf(euler.x(), Eigen::Vector3f::UnitX()));
}

MulticopterAttitudeControl::MulticopterAttitudeControl()
    : setpoint_topic(topics::attitude_setpoint()),
      controls_topic(topics::actuator_controls()),
      state_topic(topics::attitude_control_state()) {
    update_parameters();
}

// Refreshes the gains in place; the integrals are left alone, so new gains apply to an integral
// built up under the old ones.
void MulticopterAttitudeControl::update_parameters() {
    const Parameters& p = parameters;
    att_gain = Eigen::Vector3f(p.roll_p.get(), p.pitch_p.get(), p.yaw_p.get());
    rate_p = Eigen::Vector3f(p.rollrate_p.get(), p.pitchrate_p.get(), p.yawrate_p.get());
    rate_i = Eigen::Vector3f(p.rollrate_i.get(), p.pitchrate_i.get(), p.yawrate_i.get());
    rate_d = Eigen::Vector3f(p.rollrate_d.get(), p.pitchrate_d.get(), p.yawrate_d.get());
    yaw_rate_max = p.yawrate_max.get() / 57.29578f;
    const float tau = mathlib::FirstOrderFilter::time_constant_of(p.out_t.get());
    for (mathlib::FirstOrderFilter& f : filters) {
        f.time_constant = tau;
    }
}

void MulticopterAttitudeControl::reset_integral() { integral.setZero(); }

void MulticopterAttitudeControl::control_attitude(const int64_t& ts, float dt, const Eigen::Quaternionf& q,
                                                  const Eigen::Vector3f& rates, const Eigen::Quaternionf& q_sp,
                                                  const Eigen::Vector3f& rates_ff, float& thrust) {
    // The turn from the present attitude to the setpoint, in body axes. The conjugate is the
    // inverse only for a unit quaternion.
    const Eigen::Quaternionf error = q.conjugate() * q_sp;
    // The thrust axis the setpoint wants, seen from the body.
    const Eigen::Vector3f e_zd = error.toRotationMatrix().col(2);

    // Tilt first: the shortest turn of the body z axis onto the wanted one.
    const Eigen::Quaternionf q_red = Eigen::Quaternionf::FromTwoVectors(Eigen::Vector3f::UnitZ(), e_zd);
    // Axis times angle gives the error in radians per body axis: a wanted axis along body x needs
    // a pitch_err of +1.57.
    const Eigen::AngleAxisf tilt(q_red);
    float roll_err = tilt.axis().x() * tilt.angle();
    float pitch_err = tilt.axis().y() * tilt.angle();

    // Then the yaw still missing, weighed down as the setpoint tilts.
    const Eigen::Quaternionf q_mix = (q * q_red).conjugate() * q_sp;
    // c is the cosine of the setpoint's tilt: at 60 degrees c is 0.5, so a quarter of the yaw
    // error counts. wrap_pi is needed because twice atan2 can reach a full turn.
    const float c = q_sp.toRotationMatrix()(2, 2);
    float yaw_err = wrap_pi(2.0f * std::atan2(q_mix.z(), q_mix.w())) * c * c;

    // Beyond 90 degrees of tilt error the whole error rotation takes over.
    if (e_zd.z() < 0.0f) {
        // The weight starts at 0 at 90 degrees, so the blend sets in without a step, and reaches c
        // * c when the axes are opposite.
        const float w = e_zd.z() * e_zd.z() * c * c;
        const Eigen::AngleAxisf whole(error);
        roll_err = (1.0f - w) * roll_err + w * whole.angle() * whole.axis().x();
        pitch_err = (1.0f - w) * pitch_err + w * whole.angle() * whole.axis().y();
        yaw_err = (1.0f - w) * yaw_err + w * whole.angle() * whole.axis().z();
    }
    // Only the corrective yaw rate is limited; the feed-forward is added afterwards.
    const float yaw_rate = std::clamp(att_gain.z() * yaw_err, -yaw_rate_max, yaw_rate_max);

    // The inverse divides by this norm; a zero or NaN attitude gets no feed-forward instead. The
    // rotation takes it from NED to body axes.
    const float n = q.squaredNorm();
    const Eigen::Vector3f ff_body = n > 0.0f ? Eigen::Vector3f(q.inverse() * rates_ff) : Eigen::Vector3f::Zero();
    const Eigen::Vector3f rates_sp =
        ff_body + Eigen::Vector3f(att_gain.x() * roll_err, att_gain.y() * pitch_err, yaw_rate);

    msgs::autopilot::attitude_setpoint setpoint;
    setpoint.q[0] = q_sp.w();
    setpoint.q[1] = q_sp.x();
    setpoint.q[2] = q_sp.y();
    setpoint.q[3] = q_sp.z();
    store(setpoint.rates_ff, rates_ff);
    store(setpoint.rates, rates_sp);
    setpoint.thrust = thrust;
    setpoint_topic->publish(setpoint, ts);

    // Kept for the state message that control_attitude_rates publishes; a direct call there
    // repeats the last error.
    q_err = Eigen::Vector4f(error.w(), error.x(), error.y(), error.z());
    control_attitude_rates(ts, dt, rates, rates_sp, thrust);
}

void MulticopterAttitudeControl::control_attitude_rates(const int64_t& ts, float dt, const Eigen::Vector3f& rates,
                                                        const Eigen::Vector3f& rates_sp, float& thrust) {
    float outputs[3];
    for (int i = 0; i < 3; ++i) {
        const float e = rates_sp[i] - rates[i];
        // With p 0.1, a filter value of 0 and rate_d 1, d is 0.1 and u 0.2; d fades as the filter
        // catches up with p.
        const float p = rate_p[i] * e;
        // A lead term against the filtered output.
        const float d = (p - filters[i].value) * rate_d[i];
        const float u = p + d;
        // A NaN taken into the filter would stay there and spoil later steps.
        if (std::isfinite(u)) {
            filters[i].update(u, ts);
        }
        rates_err[i] = e;
        control_d[i] = d;
        // Records the integral this step uses, before it is advanced below.
        rates_integral[i] = integral[i];
        outputs[i] = u + integral[i];
    }

    msgs::autopilot::attitude_control_state state;
    for (int i = 0; i < 4; ++i) {
        state.q_err[i] = q_err[i];
    }
    store(state.rates_err, rates_err);
    store(state.rates_integral, rates_integral);
    store(state.control_d, control_d);
    state_topic->publish(state);

    if (thrust > INTEGRAL_MIN_THRUST) {
        for (int i = 0; i < 3; ++i) {
            // Integrates the filtered output, not the raw error. A step past the limit is dropped,
            // not clamped: 0.299 plus 0.002 stays 0.299.
            const float candidate = integral[i] + rate_i[i] * filters[i].value * dt;
            if (std::isfinite(candidate) && candidate > -INTEGRAL_LIMIT && candidate < INTEGRAL_LIMIT) {
                integral[i] = candidate;
            }
        }
    }

    msgs::autopilot::actuator_controls controls;
    controls.controls[0] = finite_or_zero(outputs[0]);
    controls.controls[1] = finite_or_zero(outputs[1]);
    controls.controls[2] = finite_or_zero(outputs[2]);
    controls.controls[3] = finite_or_zero(thrust);
    controls_topic->publish(controls, ts);
}

}  // namespace orvanta
