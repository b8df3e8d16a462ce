/*
 * Turns position and velocity errors into a thrust vector, and that vector into an attitude and a
 * thrust magnitude. control_position() handles three axes: it shapes the error, applies the
 * velocity gain, has limit_thrust() bound the sum with the integral, then advances the integral.
 * control_altitude() does the vertical axis alone and takes the attitude from its caller. Both
 * share `integral`, so a change between them carries the vertical thrust over. The laws read
 * cached gains, which update_parameters() refreshes.
 */
#include "orvanta/multicopter_control/multicopter_position_control.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "orvanta/tasks/tasks.h"

namespace orvanta {

namespace {

// At or above this tilt_max the tilt limit is off, because tan() grows without bound toward pi/2.
constexpr float TILT_LIMIT_OFF = 1.5607964f;  // pi/2 - 0.01
constexpr float MIN_THRUST_FOR_ATTITUDE = 0.01f;

void store(float (&out)[3], const Eigen::Vector3f& v) {
    out[0] = v.x();
    out[1] = v.y();
    out[2] = v.z();
}

}  // namespace

MulticopterPositionControl::MulticopterPositionControl() : state_topic(topics::position_control_state()) {
    update_parameters();
}

void MulticopterPositionControl::update_parameters() {
    pos_gain = parameters.pos_p.get();
    vel_gain = parameters.vel_p.get();
    int_gain = Eigen::Vector3f(parameters.vel_i_h.get(), parameters.vel_i_h.get(), parameters.vel_i_v.get());
    thr_min = parameters.thr_min.get();
    thr_max = parameters.thr_max.get();
    tilt_max = parameters.tilt_max.get() / 57.29578f;
    acc_lin = parameters.acc_lin.get();
    alt_ground_min = parameters.alt_ground_min.get();
    alt_ground_max = parameters.alt_ground_max.get();
}

void MulticopterPositionControl::reset_integral_xy() {
    integral.x() = 0.0f;
    integral.y() = 0.0f;
}

// Up is negative in NED: a thrust of 0.7 is stored as -0.7.
void MulticopterPositionControl::reset_integral_z(float thrust) { integral.z() = -thrust; }

// The two branches meet at j = l, where the root gives l. With pos_gain 1 and acc_lin 2, l is 2
// and an error of 10 m shrinks to sqrt(2 × 2 × 10 - 4) = 6 m. With a positive acc_lin, a zero gain
// makes l infinite and leaves the error as it is.
Eigen::Vector3f MulticopterPositionControl::position_error_sqrt(const Eigen::Vector3f& error) const {
    const float l = acc_lin / (pos_gain * pos_gain);
    const float j = error.norm();
    if (j > l) {
        return error * std::sqrt(2.0f * l * j - l * l) / j;
    }
    return error;
}

// Inverse of position_error_sqrt(): with gain 1 and acc_lin 2, a speed of 6 gives 36 / 4 + 1 = 10.
float MulticopterPositionControl::pos_err_from_v_sp(float speed) const {
    if (pos_gain == 0.0f) {
        return 0.0f;
    }
    const float b = speed / pos_gain;
    const float l = acc_lin / (pos_gain * pos_gain);
    return b > l ? b * b / (2.0f * l) + l / 2.0f : b;
}

// The limits apply to thrust plus integral; the integral is taken off again so that the caller can
// add it back. Tilt comes before length, which scales the whole vector and so keeps the tilt.
bool MulticopterPositionControl::limit_thrust(const Eigen::Vector3f& thrust, Eigen::Vector3f& out,
                                              float ground_height) const {
    out = thrust;
    Eigen::Vector3f total = thrust + integral;
    float f = total.norm();
    bool limited = false;
    if (thr_min >= 0.0f && tilt_max < TILT_LIMIT_OFF && f > 0.01f) {
        float alpha = tilt_max;
        // Near the ground the allowed tilt shrinks to none.
        if (!std::isnan(ground_height) && alt_ground_max > alt_ground_min && ground_height <= alt_ground_max) {
            // With tilt_max at 45 degrees and the default heights, 0.35 m leaves 22.5 degrees.
            alpha = ground_height > alt_ground_min
                        ? alpha * (ground_height - alt_ground_min) / (alt_ground_max - alt_ground_min)
                        : 0.0f;
        }
        const float horizontal = total.head<2>().norm();
        if (alpha < std::acos(-total.z() / f) && horizontal > 0.0f) {
            // A total that points down has no upward part to tilt, so max() drops its horizontal
            // part to 0.
            total.head<2>() *= std::max(0.0f, -total.z() * std::tan(alpha)) / horizontal;
            out = total - integral;
            limited = true;
            f = total.norm();
        }
    }
    if (f > thr_max) {
        total *= thr_max / f;
        out = total - integral;
        limited = true;
    }
    // Vertical part needed to bring the length up to thr_min: with thr_min 0.1 and a horizontal
    // part of 0.06 it is sqrt(0.01 - 0.0036) = 0.08. A horizontal part longer than thr_min makes
    // m2 negative and nothing is raised.
    const float m2 = thr_min * thr_min - total.head<2>().squaredNorm();
    if (m2 >= 0.0f && total.z() > -std::sqrt(m2)) {
        out.z() = -std::sqrt(m2) - integral.z();
        return true;
    }
    return limited;
}

// Repeats the velocity law of control_position() without changing any state. The NaN height leaves
// out the tilt reduction near the ground.
bool MulticopterPositionControl::is_limited(const Eigen::Vector3f& error, const Eigen::Vector3f& velocity,
                                           const Eigen::Vector3f& velocity_ff) const {
    const Eigen::Vector3f thrust = vel_gain * (pos_gain * position_error_sqrt(error) + velocity_ff - velocity);
    Eigen::Vector3f scratch;
    return limit_thrust(thrust, scratch, std::numeric_limits<float>::quiet_NaN());
}

Eigen::Quaternionf MulticopterPositionControl::attitude_from_thrust(const Eigen::Vector3f& thrust, float yaw) {
    const float c = std::cos(yaw);
    const float s = std::sin(yaw);
    Eigen::Vector3f body_x;
    Eigen::Vector3f body_z;
    const float f = thrust.norm();
    // A NaN norm fails this comparison too and takes the level branch.
    if (f > MIN_THRUST_FOR_ATTITUDE) {
        body_z = -thrust / f;
        if (std::fabs(body_z.z()) <= 0.01f) {
            body_x = Eigen::Vector3f(0.0f, 0.0f, 1.0f);
        } else {
            body_x = Eigen::Vector3f(c * body_z.z(), s * body_z.z(), -s * body_z.y() - c * body_z.x());
            // Inverted, the nose still points toward the yaw.
            if (body_z.z() < 0.0f) {
                body_x = -body_x;
            }
            if (body_x.norm() > 0.0f) {
                body_x.normalize();
            }
        }
    } else {
        body_z = Eigen::Vector3f(0.0f, 0.0f, 1.0f);
        body_x = Eigen::Vector3f(c, s, 0.0f).normalized();
    }
    Eigen::Matrix3f r;
    r.col(0) = body_x;
    r.col(1) = body_z.cross(body_x);
    r.col(2) = body_z;
    return Eigen::Quaternionf(r);
}

void MulticopterPositionControl::control_position(const int64_t& ts, float dt, const Eigen::Vector3f& error,
                                                  const Eigen::Vector3f& velocity, const Eigen::Vector3f& velocity_ff,
                                                  float yaw_sp, bool suppress_limited, float& thrust,
                                                  Eigen::Quaternionf& q_sp, float ground_height) {
    const Eigen::Vector3f vel_sp = velocity_ff + pos_gain * position_error_sqrt(error);
    const Eigen::Vector3f vel_err = vel_sp - velocity;
    Eigen::Vector3f limited_thrust;
    const bool limited = limit_thrust(vel_gain * vel_err, limited_thrust, ground_height);
    // Uses the integral from before this step; the state below publishes the one after it.
    const Eigen::Vector3f force = limited_thrust + integral;

    Eigen::Vector3f next = integral + int_gain.cwiseProduct(vel_err) * dt;
    next.z() = std::min(next.z(), -thr_min);
    const float length = next.norm();
    if (length > thr_max) {
        next *= thr_max / length;
        // Shortening must not take away the least upward thrust: the
        // horizontal part gives way instead.
        if (next.z() > -thr_min) {
            next.z() = -thr_min;
            const float horizontal = next.head<2>().norm();
            if (horizontal > 0.0f) {
                // With thr_max 1 and thr_min 0.1 the horizontal part is cut to sqrt(1 - 0.01) =
                // 0.995, so the length is thr_max again.
                next.head<2>() *= std::sqrt(thr_max * thr_max - thr_min * thr_min) / horizontal;
            }
        }
    }
    // A non-finite error never reaches the integral.
    if (next.allFinite()) {
        integral = next;
    }

    thrust = force.norm();
    q_sp = attitude_from_thrust(force, yaw_sp);

    msgs::autopilot::position_control_state state;
    store(state.pos_err, error);
    store(state.vel_sp, vel_sp);
    store(state.vel_ff, velocity_ff);
    store(state.vel_err, vel_err);
    state.yaw_sp = yaw_sp;
    store(state.thr_sp, force);
    store(state.thr_int, integral);
    // suppress_limited hides the flag in the published state; the thrust is limited all the same.
    state.limited = limited && !suppress_limited ? 1 : 0;
    state_topic->publish(state, ts);
}

void MulticopterPositionControl::control_altitude(float dt, float z_error, float velocity_z,
                                                  const Eigen::Vector3f& velocity_ff, const Eigen::Quaternionf& q_sp,
                                                  float& thrust, bool) {
    // A plain gain, without the square-root shaping of control_position().
    const float vel_sp = pos_gain * z_error + velocity_ff.z();
    const float vel_err = vel_sp - velocity_z;
    const float thrust_z = vel_gain * vel_err + integral.z();

    // 1/c keeps the vertical thrust when tilted; past 45 degrees or so the
    // factor turns into a line that meets 1 when c reaches 0.
    const float c = q_sp.toRotationMatrix()(2, 2);
    // Both forms give about 1.4286 at c = 0.7, so the thrust does not jump there.
    const float k = c > 0.7f ? 1.0f / c : (c > 0.0f ? 1.0f + 0.61224496f * c : 1.0f);
    thrust = -thrust_z * k;
    if (thrust > thr_max) {
        thrust = thr_max;
    } else if (thrust < thr_min) {
        thrust = thr_min;
    }
    // The argument order matters: NaN stays NaN through max() and min() as written and is then
    // refused. Swapped, max() would turn it into -thr_max, full upward thrust, which passes as
    // finite.
    const float next = std::min(std::max(integral.z() + int_gain.z() * vel_err * dt, -thr_max), -thr_min);
    if (std::isfinite(next)) {
        integral.z() = next;
    }

    // NaN marks the axes this law does not control.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    msgs::autopilot::position_control_state state;
    store(state.pos_err, Eigen::Vector3f(nan, nan, z_error));
    store(state.vel_sp, Eigen::Vector3f(nan, nan, vel_sp));
    store(state.vel_ff, Eigen::Vector3f(nan, nan, velocity_ff.z()));
    store(state.vel_err, Eigen::Vector3f(nan, nan, vel_err));
    state.yaw_sp = std::atan2(2.0f * (q_sp.w() * q_sp.z() + q_sp.x() * q_sp.y()),
                              1.0f - 2.0f * (q_sp.y() * q_sp.y() + q_sp.z() * q_sp.z()));
    store(state.thr_sp, Eigen::Vector3f(nan, nan, thrust_z));
    store(state.thr_int, integral);
    state.limited = 0;
    // No timestamp is passed in, so the state carries the clock's time and not the estimate's.
    state_topic->publish(state, time_us());
}

}  // namespace orvanta
