#pragma once

#include <cmath>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "orvanta/att_pos_estimator/kalman_filter.h"

// The covariance arithmetic of the attitude and position estimator: the
// linearised transition applied to P in place, the quaternion process noise
// and the limits. Free functions over explicit inputs, so that tests and
// benchmarks reach them without a running estimator.
namespace orvanta::estimator {

inline constexpr int STATES = 17;
using Filter = KalmanFilter<STATES>;
using StateMatrix = Filter::Matrix;

// State indices.
inline constexpr int POS_N = 0, POS_E = 1, POS_D = 2;
inline constexpr int VEL_N = 3, VEL_E = 4, VEL_D = 5;
inline constexpr int ACC_OFFSET = 6;
inline constexpr int ALT_BARO = 9;
inline constexpr int QX = 10, QY = 11, QZ = 12, QW = 13;
inline constexpr int GYRO_OFFSET = 14;

// What one transition depends on: rates ω (with the gyro offset), the
// lever-arm compensated specific force a_c, the quaternion after the step's
// integration (x, y, z, w; not normalised), dt and the activity of the
// position and barometric states.
struct TransitionInputs {
    Eigen::Vector3f w = Eigen::Vector3f::Zero();
    Eigen::Vector3f a = Eigen::Vector3f::Zero();
    Eigen::Vector4f q = Eigen::Vector4f(0.0f, 0.0f, 0.0f, 1.0f);
    float dt = 0.0f;
    bool active_n = false;
    bool active_e = false;
    bool active_d = false;
    bool active_baro = false;
};

// Attitude rows on a 17-element view (a column or a row of P): the Jacobian
// of q̇ = ½ q ⊗ (0, ω) with respect to the quaternion and the gyro offset.
// Each line uses the values the lines before it left.
template <typename View>
void predict_attitude_cov(View&& v, const TransitionInputs& in) {
    const float h = 0.5f * in.dt;
    const float wx = in.w.x(), wy = in.w.y(), wz = in.w.z();
    const float qx = in.q[0], qy = in.q[1], qz = in.q[2], qw = in.q[3];
    v(13) = v(13) + h * (-wx * v(10) - wy * v(11) - wz * v(12) - qx * v(14) - qy * v(15) - qz * v(16));
    v(10) = v(10) + h * (wx * v(13) + wz * v(11) - wy * v(12) + qw * v(14) - qz * v(15) + qy * v(16));
    v(11) = v(11) + h * (wy * v(13) - wz * v(10) + wx * v(12) + qz * v(14) + qw * v(15) - qx * v(16));
    v(12) = v(12) + h * (wz * v(13) + wy * v(10) - wx * v(11) - qy * v(14) + qx * v(15) + qw * v(16));
}

// Position, velocity and barometric rows on a view: the velocity's
// dependence on the attitude (the derivative of R(q)·a) and on the
// accelerometer offset, and the integration into the positions of the active
// states.
template <typename View>
void predict_position_velocity_cov(View&& v, const TransitionInputs& in) {
    const float dt = in.dt;
    const float ax = in.a.x(), ay = in.a.y(), az = in.a.z();
    const float qx = in.q[0], qy = in.q[1], qz = in.q[2], qw = in.q[3];
    const float v10 = v(10), v11 = v(11), v12 = v(12), v13 = v(13);

    const float vn = v(3) + 2.0f * dt *
                                ((ax * qx + ay * qy + az * qz) * v10 + (ay * qx - ax * qy + az * qw) * v11 +
                                 (az * qx - ax * qz - ay * qw) * v12 + (ax * qw - ay * qz + az * qy) * v13);
    const float ve = v(4) + 2.0f * dt *
                                ((ax * qy - ay * qx - az * qw) * v10 + (ax * qx + ay * qy + az * qz) * v11 +
                                 (ax * qw - ay * qz + az * qy) * v12 + (ax * qz + ay * qw - az * qx) * v13);
    const float vd = v(5) + 2.0f * dt *
                                ((ax * qz + ay * qw - az * qx) * v10 + (ay * qz - ax * qw - az * qy) * v11 +
                                 (ax * qx + ay * qy + az * qz) * v12 + (ay * qx - ax * qy + az * qw) * v13);

    // c = R(q)·u for the offset column u, as u + qw·t + q_v × t, t = 2 q_v × u.
    const Eigen::Vector3f u(v(6), v(7), v(8));
    const Eigen::Vector3f qv(qx, qy, qz);
    const Eigen::Vector3f t = 2.0f * qv.cross(u);
    const Eigen::Vector3f c = u + qw * t + qv.cross(t);

    v(3) = vn + dt * c.x();
    if (in.active_n) {
        v(0) += dt * vn + 0.5f * dt * (dt * c.x());
    }
    v(4) = ve + dt * c.y();
    if (in.active_e) {
        v(1) += dt * ve + 0.5f * dt * (dt * c.y());
    }
    const float w = dt * vd + 0.5f * dt * (dt * c.z());
    if (in.active_baro) {
        v(9) -= w;
    }
    v(5) = vd + dt * c.z();
    if (in.active_d) {
        v(2) += w;
    }
}

// P = F·P·Fᵀ in place: every column in turn, then every row in turn, the
// attitude rows first on each view.
inline void predict_covariance(StateMatrix& P, const TransitionInputs& in) {
    for (int j = 0; j < STATES; ++j) {
        auto column = P.col(j);
        predict_attitude_cov(column, in);
        predict_position_velocity_cov(column, in);
    }
    for (int i = 0; i < STATES; ++i) {
        auto row = P.row(i);
        predict_attitude_cov(row, in);
        predict_position_velocity_cov(row, in);
    }
}

// Quaternion process noise s·(I - q qᵀ) with q = x[10..13]; each symmetric
// pair is computed once and written to both places.
inline void add_q_covar(Filter& f, float s) {
    for (int i = 0; i < 4; ++i) {
        for (int j = i; j < 4; ++j) {
            const float d = s * ((i == j ? 1.0f : 0.0f) - f.x(QX + i) * f.x(QX + j));
            const float value = f.P(QX + i, QX + j) + d;
            f.P(QX + i, QX + j) = value;
            f.P(QX + j, QX + i) = value;
        }
    }
}

struct CovarianceLimits {
    float acc_offset_max = 0.2f;
    float acc_offset_var_max = 0.01f;
    float gyro_offset_max = 0.02f;
    float att_var_max = 100.0f;
};

// Offset clamps and covariance limits. Scaling a row and its column by the
// same factor keeps every correlation coefficient.
inline void predict_limit_cov(Filter& f, const CovarianceLimits& limits) {
    for (int i = ACC_OFFSET; i < ACC_OFFSET + 3; ++i) {
        f.x(i) = std::fmin(std::fmax(f.x(i), -limits.acc_offset_max), limits.acc_offset_max);
    }
    for (int i = ACC_OFFSET; i < ACC_OFFSET + 3; ++i) {
        const float e = f.P(i, i) / limits.acc_offset_var_max;
        if (e > 1.0f) {
            const float k = std::sqrt(e);
            f.P.col(i) /= k;
            f.P.row(i) /= k;
        }
    }
    for (int i = GYRO_OFFSET; i < GYRO_OFFSET + 3; ++i) {
        f.x(i) = std::fmin(std::fmax(f.x(i), -limits.gyro_offset_max), limits.gyro_offset_max);
    }
    const float F = (f.P(QX, QX) + f.P(QY, QY) + f.P(QZ, QZ) + f.P(QW, QW)) / limits.att_var_max;
    if (F > 1.0f) {
        const float k = std::sqrt(F);
        f.P.middleRows<4>(QX) /= k;
        f.P.middleCols<4>(QX) /= k;
    }
}

}  // namespace orvanta::estimator
