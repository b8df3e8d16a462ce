/*
 * Checks the 17-state Kalman filter against a plain dense form of the same update. Random states
 * and covariances go through both: the filter works in single precision and changes x and P in
 * place, the reference in double precision on copies, which therefore have to be taken before the
 * filter is called. A decoupled state is compared with exact values, and the last test offers
 * updates that cannot be carried out and expects them to be refused. The generators have fixed
 * seeds, so a failure can be repeated.
 */
#include <cmath>
#include <limits>
#include <random>

#include <Eigen/Dense>
#include <gtest/gtest.h>

#include "orvanta/att_pos_estimator/kalman_filter.h"

namespace {

using Filter = orvanta::KalmanFilter<17>;
using MatrixD = Eigen::Matrix<double, 17, 17>;
using VectorD = Eigen::Matrix<double, 17, 1>;

// A random symmetric positive definite covariance and a random state.
Filter random_filter(std::mt19937& rng) {
    std::normal_distribution<float> n(0.0f, 1.0f);
    Eigen::Matrix<float, 17, 17> a;
    for (int i = 0; i < 17; ++i) {
        for (int j = 0; j < 17; ++j) {
            a(i, j) = n(rng);
        }
    }
    Filter f;
    // The product a * a^T alone may be close to singular. Adding 0.1 on the diagonal keeps the
    // eigenvalues at 0.1 or above, up to rounding, so P can be updated with any positive variance.
    f.P = a * a.transpose() / 17.0f + 0.1f * Eigen::Matrix<float, 17, 17>::Identity();
    for (int i = 0; i < 17; ++i) {
        f.x(i) = n(rng);
    }
    return f;
}

// The textbook update with a dense H, in double precision.
template <int R>
void dense_update(VectorD& x, MatrixD& P, const Eigen::Matrix<double, R, 17>& H, const Eigen::Matrix<double, R, 1>& y,
                  const Eigen::Matrix<double, R, R>& V) {
    // Here y is the innovation, measurement less prediction, and not the measurement itself. K has
    // to be computed from the old P before P is replaced.
    const Eigen::Matrix<double, R, R> S = H * P * H.transpose() + V;
    const Eigen::Matrix<double, 17, R> K = P * H.transpose() * S.inverse();
    x += K * y;
    P = (MatrixD::Identity() - K * H) * P;
}

TEST(KalmanFilter, ScalarUpdateMatchesTheDenseUpdate) {
    std::mt19937 rng(7);
    for (int trial = 0; trial < 50; ++trial) {
        Filter f = random_filter(rng);
        // 50 trials over 17 states reach each state at least twice, with variances from 0.01 to
        // 0.41.
        const unsigned long i = static_cast<unsigned long>(trial % 17);
        const float z = 0.5f * static_cast<float>(trial) - 3.0f;
        const float r = 0.01f + 0.1f * static_cast<float>(trial % 5);
        VectorD x = f.x.cast<double>();
        MatrixD P = f.P.cast<double>();
        Eigen::Matrix<double, 1, 17> H = Eigen::Matrix<double, 1, 17>::Zero();
        H(0, static_cast<Eigen::Index>(i)) = 1.0;
        dense_update<1>(x, P, H, Eigen::Matrix<double, 1, 1>(z - x(static_cast<Eigen::Index>(i))),
                        Eigen::Matrix<double, 1, 1>(r));
        ASSERT_TRUE(f.correct(i, z, r));
        EXPECT_LT((f.x.cast<double>() - x).cwiseAbs().maxCoeff(), 1e-4);
        EXPECT_LT((f.P.cast<double>() - P).cwiseAbs().maxCoeff(), 1e-4);
    }
}

TEST(KalmanFilter, ADecoupledStateChangesOnlyItself) {
    std::mt19937 rng(11);
    for (const int i : {0, 2, 9, 13, 16}) {
        SCOPED_TRACE(i);
        Filter f = random_filter(rng);
        // The gain is column i of P divided by the innovation variance, so zeros there mean zero
        // gain for the other states. That is why they are compared for exact equality.
        f.P.row(i).setZero();
        f.P.col(i).setZero();
        f.P(i, i) = 2.0f;
        const Filter before = f;
        ASSERT_TRUE(f.correct(static_cast<unsigned long>(i), before.x(i) + 3.0f, 1.0f));
        for (int k = 0; k < 17; ++k) {
            if (k == i) {
                continue;
            }
            EXPECT_EQ(f.x(k), before.x(k)) << k;
            for (int l = 0; l < 17; ++l) {
                EXPECT_EQ(f.P(k, l), before.P(k, l)) << k << "," << l;
            }
        }
        EXPECT_FLOAT_EQ(f.x(i), before.x(i) + 2.0f);  // gain 2 / (2 + 1)
        EXPECT_FLOAT_EQ(f.P(i, i), 2.0f / 3.0f);
    }
}

// Compares a block update of R rows on four neighbouring states with the dense update, where the
// same H is padded with zeros to 17 columns.
template <int R>
void check_block_update(std::mt19937& rng) {
    std::normal_distribution<float> n(0.0f, 1.0f);
    for (int trial = 0; trial < 30; ++trial) {
        Filter f = random_filter(rng);
        Eigen::Matrix<float, R, 4> H;
        Eigen::Matrix<float, R, 1> y;
        Eigen::Matrix<float, R, R> V = Eigen::Matrix<float, R, R>::Zero();
        for (int r = 0; r < R; ++r) {
            for (int c = 0; c < 4; ++c) {
                H(r, c) = n(rng);
            }
            y(r) = n(rng);
            // At least 0.05 on the diagonal keeps S invertible, so that each update has to be
            // accepted.
            V(r, r) = 0.05f + 0.1f * std::fabs(n(rng));
        }
        const int index = 10;
        VectorD x = f.x.cast<double>();
        MatrixD P = f.P.cast<double>();
        Eigen::Matrix<double, R, 17> dense = Eigen::Matrix<double, R, 17>::Zero();
        dense.template middleCols<4>(index) = H.template cast<double>();
        dense_update<R>(x, P, dense, y.template cast<double>(), V.template cast<double>());
        // The outer parentheses keep the comma of the template arguments from splitting the
        // macro's argument.
        ASSERT_TRUE((f.template correct_block_err<R, 4>(index, y, H, V)));
        EXPECT_LT((f.x.cast<double>() - x).cwiseAbs().maxCoeff(), 2e-4);
        EXPECT_LT((f.P.cast<double>() - P).cwiseAbs().maxCoeff(), 2e-4);
    }
}

TEST(KalmanFilter, BlockUpdatesMatchTheDenseUpdate) {
    std::mt19937 rng(3);
    {
        SCOPED_TRACE("one row");
        check_block_update<1>(rng);
    }
    {
        SCOPED_TRACE("three rows");
        check_block_update<3>(rng);
    }
}

// An update the filter cannot carry out leaves x and P as they were and is
// counted, instead of filling them with NaN.
TEST(KalmanFilter, SingularOrNonFiniteUpdatesAreSkippedAndCounted) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    std::mt19937 rng(5);
    Filter f = random_filter(rng);
    // With its row and column zero, state 4 has variance 0, so a measurement variance of 0 makes
    // the innovation variance 0 as well.
    f.P.row(4).setZero();
    f.P.col(4).setZero();
    const Filter before = f;

    EXPECT_FALSE(f.correct(4, 1.0f, 0.0f)) << "zero variance on a zero variance state";
    EXPECT_FALSE(f.correct(3, nan, 1.0f)) << "measurement NaN";
    EXPECT_FALSE(f.correct(3, 1.0f, nan)) << "variance NaN";
    EXPECT_FALSE(f.correct(3, 1.0f, -f.P(3, 3))) << "innovation variance 0";

    // A heading measured about the baseline it rotates around: the three rows
    // of H span only two directions, and with no measurement noise S is
    // singular.
    Eigen::Matrix<float, 3, 4> H;
    // The third row is the sum of the first two, so H * P * H^T has rank two at most.
    H << 1, 0, 0, 0,  //
        0, 1, 0, 0,   //
        1, 1, 0, 0;
    EXPECT_FALSE((f.correct_block_err<3, 4>(10, Eigen::Vector3f(0.1f, 0.2f, 0.3f), H,
                                             Eigen::Matrix3f::Zero())));
    EXPECT_FALSE((f.correct_block_err<3, 4>(10, Eigen::Vector3f(nan, 0.2f, 0.3f), H, Eigen::Matrix3f::Identity())));
    EXPECT_FALSE((f.correct_block_err<1, 4>(10, Eigen::Matrix<float, 1, 1>(0.5f),
                                             Eigen::Matrix<float, 1, 4>::Zero(), Eigen::Matrix<float, 1, 1>::Zero())));

    // Four scalar and three block updates were refused, each counted once.
    EXPECT_EQ(f.skipped_updates, 7u);
    // NaN compares unequal even to itself, so equality also shows that none got in.
    EXPECT_TRUE(f.x == before.x);
    EXPECT_TRUE(f.P == before.P);
    EXPECT_TRUE(f.x.allFinite() && f.P.allFinite());
}

}  // namespace
