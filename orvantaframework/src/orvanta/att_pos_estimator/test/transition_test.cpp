/*
 * Checks the covariance prediction, its limits and the quaternion noise of the 17-state filter
 * against separate double-precision references. The states are position (0-2), velocity (3-5),
 * accelerometer offsets (6-8), barometric altitude (9), quaternion x, y, z, w (10-13) and gyro
 * offsets (14-16). Random inputs go both to the in-place routine and to a matrix F built here, and
 * F in turn is compared with finite differences of a state prediction. The remaining tests look at
 * symmetry over many steps, at clamping and at the noise added to the quaternion block.
 */
#include <cmath>
#include <random>
#include <vector>

#include <Eigen/Dense>
#include <gtest/gtest.h>

#include "orvanta/att_pos_estimator/estimator_math.h"

// The covariance transition is applied in place, column by column and row by
// row. These tests build the transition matrix F independently, as the
// product of the elementary row operations it is made of, and check the
// in-place result against F·P·Fᵀ and F against a numerical Jacobian of the
// prediction.

namespace {

namespace est = orvanta::estimator;
using MatrixD = Eigen::Matrix<double, 17, 17>;
using VectorD = Eigen::Matrix<double, 17, 1>;

// One step's corrected body rates, corrected specific force, quaternion and step length. They are
// kept in double so that the reference adds little rounding of its own to the comparison with the
// float code.
struct Inputs {
    Eigen::Vector3d w;
    Eigen::Vector3d a;
    Eigen::Vector4d q;  // x, y, z, w
    double dt;
    bool active[4];     // states 0, 1, 2, 9
};

est::TransitionInputs to_float(const Inputs& in) {
    est::TransitionInputs t;
    t.w = in.w.cast<float>();
    t.a = in.a.cast<float>();
    t.q = in.q.cast<float>();
    t.dt = static_cast<float>(in.dt);
    t.active_n = in.active[0];
    t.active_e = in.active[1];
    t.active_d = in.active[2];
    t.active_baro = in.active[3];
    return t;
}

// Row `row` += coefficients · v, as one elementary matrix.
MatrixD elementary(int row, const VectorD& coefficients) {
    MatrixD e = MatrixD::Identity();
    // Multiplied from the left, this adds the weighted rows to `row` and leaves the other rows
    // alone.
    e.row(row) += coefficients.transpose();
    return e;
}

// The rotation u -> u + qw·t + q_v × t, t = 2 q_v × u, as a matrix.
Eigen::Matrix3d offset_rotation(const Eigen::Vector4d& q) {
    Eigen::Matrix3d m;
    const Eigen::Vector3d qv = q.head<3>();
    // The map is linear in u, so its columns are the images of the three unit vectors. For a unit
    // quaternion this is the body to NED rotation.
    for (int j = 0; j < 3; ++j) {
        const Eigen::Vector3d u = Eigen::Vector3d::Unit(j);
        const Eigen::Vector3d t = 2.0 * qv.cross(u);
        m.col(j) = u + q(3) * t + qv.cross(t);
    }
    return m;
}

// F as the product of the row operations, in their order.
MatrixD build_transition(const Inputs& in) {
    const double h = in.dt / 2.0, dt = in.dt;
    const double wx = in.w.x(), wy = in.w.y(), wz = in.w.z();
    const double qx = in.q(0), qy = in.q(1), qz = in.q(2), qw = in.q(3);
    const double ax = in.a.x(), ay = in.a.y(), az = in.a.z();
    MatrixD F = MatrixD::Identity();
    // Each call works on F as the earlier calls left it, so a later row picks up rows that have
    // already changed. Reordering the calls changes the second-order terms and breaks the match
    // with the in-place code.
    auto apply = [&F](int row, std::initializer_list<std::pair<int, double>> terms) {
        VectorD c = VectorD::Zero();
        for (const auto& [col, value] : terms) {
            c(col) += value;
        }
        F = elementary(row, c) * F;
    };
    // The quaternion changes by half the product of q and the rate, hence h. With w = (0, 0, 1)
    // and dt = 0.02, row 13 takes -0.01 of row 12, then row 12 takes 0.01 of the new row 13, which
    // leaves F(12,12) = 1 - 0.0001 rather than 1.
    apply(13, {{10, -h * wx}, {11, -h * wy}, {12, -h * wz}, {14, -h * qx}, {15, -h * qy}, {16, -h * qz}});
    apply(10, {{13, h * wx}, {11, h * wz}, {12, -h * wy}, {14, h * qw}, {15, -h * qz}, {16, h * qy}});
    apply(11, {{13, h * wy}, {10, -h * wz}, {12, h * wx}, {14, h * qz}, {15, h * qw}, {16, -h * qx}});
    apply(12, {{13, h * wz}, {10, h * wy}, {11, -h * wx}, {14, -h * qy}, {15, h * qx}, {16, h * qw}});

    const double k = 2.0 * dt;
    // Derivatives of the rotated specific force by the quaternion, times dt, applied to the
    // updated quaternion rows. Level with a = (0, 0, -9.8) and dt = 0.02, the factor on state 11
    // is 0.04 * -9.8 = -0.392: a small pitch error turns into north velocity.
    apply(3, {{10, k * (ax * qx + ay * qy + az * qz)},
              {11, k * (ay * qx - ax * qy + az * qw)},
              {12, k * (az * qx - ax * qz - ay * qw)},
              {13, k * (ax * qw - ay * qz + az * qy)}});
    apply(4, {{10, k * (ax * qy - ay * qx - az * qw)},
              {11, k * (ax * qx + ay * qy + az * qz)},
              {12, k * (ax * qw - ay * qz + az * qy)},
              {13, k * (ax * qz + ay * qw - az * qx)}});
    apply(5, {{10, k * (ax * qz + ay * qw - az * qx)},
              {11, k * (ay * qz - ax * qw - az * qy)},
              {12, k * (ax * qx + ay * qy + az * qz)},
              {13, k * (ay * qx - ax * qy + az * qw)}});

    const Eigen::Matrix3d m = offset_rotation(in.q);
    // Positions take the velocity as it stands after its attitude terms,
    // plus half a step of the offset terms; then the velocity takes those.
    const int position[3] = {0, 1, 2};
    for (int axis = 0; axis < 3; ++axis) {
        const int vel = 3 + axis;
        // State 9 counts upwards and the down axis downwards, so it takes the same terms with the
        // opposite sign.
        const double sign_baro = -1.0;
        auto position_terms = [&](double sign) {
            VectorD c = VectorD::Zero();
            c(vel) = sign * dt;
            for (int j = 0; j < 3; ++j) {
                c(6 + j) = sign * 0.5 * dt * dt * m(axis, j);
            }
            return c;
        };
        if (axis == 2 && in.active[3]) {
            F = elementary(9, position_terms(sign_baro)) * F;
        }
        if (in.active[axis]) {
            F = elementary(position[axis], position_terms(1.0)) * F;
        }
        VectorD c = VectorD::Zero();
        for (int j = 0; j < 3; ++j) {
            c(6 + j) = dt * m(axis, j);
        }
        // Last on each axis: had the velocity row taken the offset terms first, the position would
        // get dt² * m through it on top of its own half, 1.5 times instead of 0.5 times.
        F = elementary(vel, c) * F;
    }
    return F;
}

Inputs random_inputs(std::mt19937& rng, unsigned activity) {
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    Inputs in;
    in.w = Eigen::Vector3d(u(rng), u(rng), u(rng)) * 2.0;
    // Scattered around the reading of a level vehicle at rest, so gravity dominates as it does in
    // use.
    in.a = Eigen::Vector3d(u(rng), u(rng), u(rng)) * 5.0 + Eigen::Vector3d(0, 0, -9.8);
    Eigen::Vector4d q(u(rng), u(rng), u(rng), u(rng));
    in.q = q.normalized();
    in.dt = 0.02 * std::fabs(u(rng));
    for (int i = 0; i < 4; ++i) {
        // Bit i of `activity` switches on the i-th optional state: 5 is binary 0101, north and
        // down.
        in.active[i] = (activity >> i) & 1u;
    }
    return in;
}

est::StateMatrix random_covariance(std::mt19937& rng) {
    std::normal_distribution<float> n(0.0f, 1.0f);
    est::StateMatrix a;
    for (int i = 0; i < 17; ++i) {
        for (int j = 0; j < 17; ++j) {
            a(i, j) = n(rng);
        }
    }
    // a * aᵀ is symmetric with no negative eigenvalues, and the added 0.01 on the diagonal keeps
    // it positive definite. Dividing by 17 brings the variances to about 1.
    return a * a.transpose() / 17.0f + 0.01f * est::StateMatrix::Identity();
}

TEST(Transition, InPlaceResultIsFPFtForEveryActivityCombination) {
    std::mt19937 rng(17);
    for (unsigned activity = 0; activity < 16; ++activity) {
        for (int trial = 0; trial < 8; ++trial) {
            SCOPED_TRACE(testing::Message() << "activity " << activity << " trial " << trial);
            const Inputs in = random_inputs(rng, activity);
            const est::StateMatrix P = random_covariance(rng);
            est::StateMatrix in_place = P;
            est::predict_covariance(in_place, to_float(in));
            const MatrixD F = build_transition(in);
            const MatrixD want = F * P.cast<double>() * F.transpose();
            const double scale = want.cwiseAbs().maxCoeff();
            // The bound is relative to the largest element, since the routine under test works in
            // float and its rounding grows with the size of the entries.
            EXPECT_LT((in_place.cast<double>() - want).cwiseAbs().maxCoeff(), 2e-6 * scale);
        }
    }
}

TEST(Transition, InactiveStatesKeepTheirRows) {
    std::mt19937 rng(23);
    const Inputs in = random_inputs(rng, 0);
    const MatrixD F = build_transition(in);
    // A unit row means the step leaves the state's own variance unchanged.
    for (const int i : {0, 1, 2, 9}) {
        EXPECT_TRUE(F.row(i).isApprox(VectorD::Unit(i).transpose())) << i;
    }
    // With all four active the rows must differ from unit rows; otherwise an F that ignored the
    // activity flags altogether would pass the check above.
    const Inputs all = random_inputs(rng, 15);
    const MatrixD G = build_transition(all);
    for (const int i : {0, 1, 2, 9}) {
        EXPECT_FALSE(G.row(i).isApprox(VectorD::Unit(i).transpose())) << i;
    }
}

// The prediction the transition linearises, in double precision: the
// quaternion integrated one step, the specific force rotated by the
// quadratic form of the new quaternion, and the positions of active states.
VectorD predict_state(const VectorD& x, const Eigen::Vector3d& gyro_raw, const Eigen::Vector3d& acc_raw, double dt,
                      const bool active[4]) {
    // Offsets are added to the raw readings, so they are corrections and their derivative has the
    // same sign as that of the reading.
    const Eigen::Vector3d w = gyro_raw + x.segment<3>(14);
    const Eigen::Vector3d a = acc_raw + x.segment<3>(6);
    // Eigen's constructor takes w first, while the state stores x, y, z, w.
    const Eigen::Quaterniond q(x(13), x(10), x(11), x(12));
    const Eigen::Quaterniond q1 = q * Eigen::Quaterniond(1.0, w.x() * dt / 2, w.y() * dt / 2, w.z() * dt / 2);
    // q ⊗ (a, 0) ⊗ q*, without normalising.
    const Eigen::Quaterniond rotated = q1 * Eigen::Quaterniond(0.0, a.x(), a.y(), a.z()) * q1.conjugate();
    Eigen::Vector3d an = rotated.vec();
    // Level and at rest the rotated force is -9.80665 on the down axis, and this brings the
    // acceleration to 0.
    an.z() += 9.80665;
    VectorD y = x;
    y(10) = q1.x();
    y(11) = q1.y();
    y(12) = q1.z();
    y(13) = q1.w();
    for (int axis = 0; axis < 2; ++axis) {
        if (active[axis]) {
            // Reads the old velocity from x, not y, so the position moves by v * dt + a * dt² / 2
            // whichever of the two is written first.
            y(axis) += (0.5 * an(axis) * dt + x(3 + axis)) * dt;
        }
        y(3 + axis) += an(axis) * dt;
    }
    // Shared by the down position and the barometric altitude, which take it with opposite signs.
    const double wd = (0.5 * an.z() * dt + x(5)) * dt;
    if (active[2]) {
        y(2) += wd;
    }
    y(5) += an.z() * dt;
    if (active[3]) {
        y(9) -= wd;
    }
    return y;
}

double jacobian_error(std::mt19937& rng, double dt, unsigned activity) {
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    Inputs probe = random_inputs(rng, activity);
    VectorD x = VectorD::Zero();
    for (int i = 0; i < 17; ++i) {
        x(i) = u(rng);
    }
    // Brings the offsets into the ranges that the limits test below expects, 0.2 for the
    // accelerometer and 0.02 for the gyro.
    x.segment<3>(6) *= 0.2;
    x.segment<3>(14) *= 0.02;
    x.segment<4>(10) = probe.q;
    const Eigen::Vector3d gyro_raw = probe.w;
    const Eigen::Vector3d acc_raw = probe.a;

    // F is evaluated at the integrated quaternion and the corrected rates
    // and force, as the estimator does.
    const VectorD x1 = predict_state(x, gyro_raw, acc_raw, dt, probe.active);
    Inputs in = probe;
    in.w = gyro_raw + x.segment<3>(14);
    in.a = acc_raw + x.segment<3>(6);
    in.q = x1.segment<4>(10);
    // Replaces the random step length so that the caller decides dt.
    in.dt = dt;
    const MatrixD F = build_transition(in);

    MatrixD J;
    // Central differences cancel the even-order error terms, and in double precision a step this
    // small still leaves the rounding far below the dt² differences being measured.
    const double eps = 1e-6;
    for (int j = 0; j < 17; ++j) {
        VectorD plus = x, minus = x;
        plus(j) += eps;
        minus(j) -= eps;
        J.col(j) = (predict_state(plus, gyro_raw, acc_raw, dt, probe.active) -
                    predict_state(minus, gyro_raw, acc_raw, dt, probe.active)) /
                   (2 * eps);
    }
    return (F - J).cwiseAbs().maxCoeff();
}

TEST(Transition, AgreesWithANumericalJacobianToSecondOrder) {
    for (unsigned activity : {0u, 5u, 15u}) {
        SCOPED_TRACE(activity);
        for (int trial = 0; trial < 10; ++trial) {
            // Equal seeds give both calls the same state and inputs, so dt is the only difference
            // between the two errors.
            std::mt19937 rng_a(100 + static_cast<unsigned>(trial));
            std::mt19937 rng_b(100 + static_cast<unsigned>(trial));
            const double dt = 0.02;
            const double error = jacobian_error(rng_a, dt, activity);
            const double error_half = jacobian_error(rng_b, dt / 2, activity);
            // The first-order terms agree; what is left shrinks with dt².
            EXPECT_LT(error, 60.0 * dt * dt);
            // An error proportional to dt² falls to a quarter when dt is halved. Asking for a
            // ratio above 3 leaves room for higher-order terms but rejects a first-order error,
            // whose ratio would be about 2.
            EXPECT_GT(error / error_half, 3.0) << error << " vs " << error_half;
        }
    }
}

TEST(Transition, CovarianceStaysSymmetricOverManyRandomSteps) {
    std::mt19937 rng(29);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    est::Filter f;
    f.P = random_covariance(rng);
    f.x.segment<4>(est::QX) = Eigen::Vector4f(0.1f, -0.2f, 0.3f, 0.9f).normalized();
    double worst = 0.0;
    // The covariance is carried from step to step without being made symmetric again here, so
    // rounding differences between the two halves could add up. The low four bits of the step
    // number run through all activity combinations.
    for (int step = 0; step < 100000; ++step) {
        Inputs in = random_inputs(rng, static_cast<unsigned>(step) % 16);
        in.q = f.x.segment<4>(est::QX).cast<double>();
        est::predict_covariance(f.P, to_float(in));
        const float s = static_cast<float>(in.dt * in.dt);
        est::add_q_covar(f, 1e-4f * s);
        // Noise on the diagonal alone cannot disturb the symmetry being measured.
        for (int i = 0; i < 17; ++i) {
            f.P(i, i) += 1e-3f * s;
        }
        est::predict_limit_cov(f, est::CovarianceLimits{});
        if (step % 1000 == 0) {
            const double scale = f.P.cwiseAbs().maxCoeff();
            worst = std::max(worst, static_cast<double>((f.P - f.P.transpose()).cwiseAbs().maxCoeff()) / scale);
        }
    }
    // std::max keeps its first argument when the second is NaN, so `worst` could stay small with a
    // broken matrix; this check catches that.
    EXPECT_TRUE(f.P.allFinite());
    EXPECT_LT(worst, 1e-4);
}

TEST(CovarianceLimits, OffsetsAreClampedAndCorrelationsKept) {
    std::mt19937 rng(31);
    est::Filter f;
    // Variances near 50 exceed both limits checked below: 0.01 for each accelerometer offset, and
    // 100 for the four quaternion variances together, which start near 200.
    f.P = random_covariance(rng) * 50.0f;
    f.x(6) = 0.5f;
    f.x(7) = -0.3f;
    f.x(8) = 0.1f;
    f.x(14) = 0.05f;
    f.x(15) = -0.021f;
    f.x(16) = 0.001f;
    const est::StateMatrix before = f.P;
    est::predict_limit_cov(f, est::CovarianceLimits{});

    // Values outside the range go to the nearer bound with their sign kept; 0.1 and 0.001 are
    // inside and stay as they are.
    EXPECT_FLOAT_EQ(f.x(6), 0.2f);
    EXPECT_FLOAT_EQ(f.x(7), -0.2f);
    EXPECT_FLOAT_EQ(f.x(8), 0.1f);
    EXPECT_FLOAT_EQ(f.x(14), 0.02f);
    EXPECT_FLOAT_EQ(f.x(15), -0.02f);
    EXPECT_FLOAT_EQ(f.x(16), 0.001f);
    for (int i = 6; i < 9; ++i) {
        EXPECT_LE(f.P(i, i), 0.01f * (1 + 1e-6f));
    }
    EXPECT_LE(f.P.diagonal().segment<4>(10).sum(), 100.0f * (1 + 1e-5f));
    // Correlations survive only if a row and its column are scaled by the same factor. Taking a
    // variance from 50 to 0.01 needs sqrt(0.01 / 50) = 0.0141 on both. Cutting the diagonal alone
    // could push a correlation beyond 1, and the matrix would no longer be a valid covariance.
    for (int i = 0; i < 17; ++i) {
        for (int j = 0; j < 17; ++j) {
            const double r_before = before(i, j) / std::sqrt(static_cast<double>(before(i, i)) * before(j, j));
            const double r_after = f.P(i, j) / std::sqrt(static_cast<double>(f.P(i, i)) * f.P(j, j));
            EXPECT_NEAR(r_after, r_before, 1e-5) << i << "," << j;
        }
    }
    // Within the limits nothing changes.
    const est::StateMatrix limited = f.P;
    est::predict_limit_cov(f, est::CovarianceLimits{});
    EXPECT_LT((f.P - limited).cwiseAbs().maxCoeff(), 1e-6f * limited.cwiseAbs().maxCoeff());
}

TEST(QuaternionNoise, AddsSTimesIMinusQQtSymmetrically) {
    est::Filter f;
    const Eigen::Vector4f q = Eigen::Vector4f(0.2f, -0.4f, 0.1f, 0.88f).normalized();
    f.x.segment<4>(est::QX) = q;
    est::add_q_covar(f, 0.5f);
    // The term q * qᵀ removes the noise along q itself, so uncertainty is added across the unit
    // quaternion and not to its length.
    const Eigen::Matrix4f want = 0.5f * (Eigen::Matrix4f::Identity() - q * q.transpose());
    EXPECT_LT((f.P.block<4, 4>(10, 10) - want).cwiseAbs().maxCoeff(), 1e-7f);
    const Eigen::Matrix4f block = f.P.block<4, 4>(10, 10);
    // Compared exactly, not within a tolerance, because this block is added at every step of the
    // long run above and small differences would pile up.
    EXPECT_TRUE(block == block.transpose());
    EXPECT_EQ(f.P.topLeftCorner(10, 10).cwiseAbs().maxCoeff(), 0.0f);
}

}  // namespace
