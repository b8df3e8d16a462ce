#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

#include <Eigen/Core>

namespace orvanta {

// The state and covariance of a Kalman filter with N states, with the scalar
// update and the update through a block of four states (the attitude
// quaternion) that the estimator uses.
//
// Every update is skipped, and counted in `skipped_updates`, when its
// innovation covariance is not finite or is not clearly positive relative to
// the covariance it comes from: a measurement that the filter cannot observe
// (a heading about the antenna baseline itself, say) would otherwise divide
// by zero and leave NaN in x and P for good.
template <int N>
class KalmanFilter {
public:
    using Vector = Eigen::Matrix<float, N, 1>;
    using Matrix = Eigen::Matrix<float, N, N>;

    // Below this fraction of the variance it is measured against, an
    // innovation variance counts as singular.
    static constexpr float RELATIVE_FLOOR = 1e-6f;

    // Scalar measurement z of state i with variance r.
    bool correct(unsigned long i, float z, float r) {
        const float p = P(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(i));
        const float s = p + r;
        if (!std::isfinite(z) || !std::isfinite(s) || !(s > RELATIVE_FLOOR * std::fabs(p)) || !(s > 0.0f)) {
            ++skipped_updates;
            return false;
        }
        const Vector k = P.col(static_cast<Eigen::Index>(i)) / s;
        const float innovation = z - x(static_cast<Eigen::Index>(i));
        // The row is copied before P changes under it.
        const Eigen::Matrix<float, 1, N> row = P.row(static_cast<Eigen::Index>(i));
        x += k * innovation;
        P.noalias() -= k * row;
        return true;
    }

    // Update with the innovation y given directly and H acting on states
    // index .. index + 3; R is 1 or 3.
    template <int R, int Q>
    bool correct_block_err(int index, const Eigen::Matrix<float, R, 1>& y, const Eigen::Matrix<float, R, Q>& H,
                           const Eigen::Matrix<float, R, R>& variance) {
        static_assert(Q == 4, "the block is the four quaternion states");
        static_assert(R == 1 || R == 3, "one or three measured values");
        const auto block_cols = P.template middleCols<Q>(index);
        const Eigen::Matrix<float, N, R> pht = block_cols * H.transpose();
        const Eigen::Matrix<float, R, R> hph = H * P.template block<Q, Q>(index, index) * H.transpose();
        const Eigen::Matrix<float, R, R> s = hph + variance;
        if (!y.allFinite() || !s.allFinite()) {
            ++skipped_updates;
            return false;
        }
        Eigen::Matrix<float, R, R> s_inv;
        if constexpr (R == 1) {
            if (!(s(0, 0) > RELATIVE_FLOOR * std::fabs(hph(0, 0))) || !(s(0, 0) > 0.0f)) {
                ++skipped_updates;
                return false;
            }
            s_inv(0, 0) = 1.0f / s(0, 0);
        } else {
            if (!positive_definite_3(s)) {
                ++skipped_updates;
                return false;
            }
            s_inv = inverse_by_cofactors(s);
        }
        const Eigen::Matrix<float, N, R> k = pht * s_inv;
        // H·P[Q, :] is the transpose of P[:, Q]·Hᵀ, P being symmetric.
        const Eigen::Matrix<float, R, N> hp = pht.transpose();
        x += k * y;
        P.noalias() -= k * hp;
        return true;
    }

    Vector x = Vector::Zero();
    Matrix P = Matrix::Zero();
    // Updates refused as singular or not finite.
    uint32_t skipped_updates = 0;

private:
    // Symmetric elimination in double precision: every pivot must be
    // positive and above the floor relative to the largest diagonal element.
    static bool positive_definite_3(const Eigen::Matrix<float, 3, 3>& s) {
        const Eigen::Matrix3d a = s.template cast<double>();
        const double scale = a.diagonal().cwiseAbs().maxCoeff();
        const double floor = static_cast<double>(RELATIVE_FLOOR) * scale;
        const double d0 = a(0, 0);
        if (!(d0 > floor)) {
            return false;
        }
        const double l10 = a(1, 0) / d0;
        const double l20 = a(2, 0) / d0;
        const double d1 = a(1, 1) - l10 * a(1, 0);
        if (!(d1 > floor)) {
            return false;
        }
        const double a21 = a(2, 1) - l20 * a(1, 0);
        const double d2 = a(2, 2) - l20 * a(2, 0) - a21 * a21 / d1;
        return d2 > floor && std::isfinite(d2);
    }

    static Eigen::Matrix<float, 3, 3> inverse_by_cofactors(const Eigen::Matrix<float, 3, 3>& s) {
        Eigen::Matrix<float, 3, 3> c;
        c(0, 0) = s(1, 1) * s(2, 2) - s(1, 2) * s(2, 1);
        c(0, 1) = s(0, 2) * s(2, 1) - s(0, 1) * s(2, 2);
        c(0, 2) = s(0, 1) * s(1, 2) - s(0, 2) * s(1, 1);
        c(1, 0) = s(1, 2) * s(2, 0) - s(1, 0) * s(2, 2);
        c(1, 1) = s(0, 0) * s(2, 2) - s(0, 2) * s(2, 0);
        c(1, 2) = s(0, 2) * s(1, 0) - s(0, 0) * s(1, 2);
        c(2, 0) = s(1, 0) * s(2, 1) - s(1, 1) * s(2, 0);
        c(2, 1) = s(0, 1) * s(2, 0) - s(0, 0) * s(2, 1);
        c(2, 2) = s(0, 0) * s(1, 1) - s(0, 1) * s(1, 0);
        const float det = s(0, 0) * c(0, 0) + s(0, 1) * c(1, 0) + s(0, 2) * c(2, 0);
        return c / det;
    }
};

}  // namespace orvanta
