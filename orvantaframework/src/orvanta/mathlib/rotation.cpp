/*
 * Turns vectors by fixed mounting rotations and gives the same rotations as quaternions. The
 * switch in rotate_3f is the one definition of each rotation; rotation_q feeds it the three unit
 * vectors and converts the matrix they make, so an edit to a case reaches both.
 */
#include "orvanta/mathlib/rotation.h"

namespace orvanta {

namespace {
// sqrt(2) / 2 in single precision.
constexpr float kC = 0.70710677f;
}  // namespace

// Written out case by case rather than as a matrix product so that the
// right-angle rotations only move and negate coordinates: exact, and an
// infinite coordinate does not turn the others into NaN.
void rotate_3f(Rotation rotation, float& x, float& y, float& z) {
    // Each case reads these copies, since x is already overwritten when y is computed.
    const float a = x;
    const float b = y;
    const float c = z;
    switch (rotation) {
        case ROTATION_NONE: return;
        case ROTATION_YAW_45: x = kC * a - kC * b; y = kC * a + kC * b; return;
        case ROTATION_YAW_90: x = -b; y = a; return;
        case ROTATION_YAW_135: x = -kC * a - kC * b; y = kC * a - kC * b; return;
        case ROTATION_YAW_180: x = -a; y = -b; return;
        case ROTATION_YAW_225: x = -kC * a + kC * b; y = -kC * a - kC * b; return;
        case ROTATION_YAW_270: x = b; y = -a; return;
        case ROTATION_YAW_315: x = kC * a + kC * b; y = -kC * a + kC * b; return;
        case ROTATION_ROLL_180: y = -b; z = -c; return;
        // Roll acts before yaw: rolling by 180 gives (a, -b, -c), and turning that by 45 gives x =
        // kC * a + kC * b.
        case ROTATION_ROLL_180_YAW_45: x = kC * a + kC * b; y = kC * a - kC * b; z = -c; return;
        case ROTATION_ROLL_180_YAW_90: x = b; y = a; z = -c; return;
        case ROTATION_ROLL_180_YAW_135: x = -kC * a + kC * b; y = kC * a + kC * b; z = -c; return;
        case ROTATION_PITCH_180: x = -a; z = -c; return;
        case ROTATION_ROLL_180_YAW_225: x = -kC * a - kC * b; y = -kC * a + kC * b; z = -c; return;
        case ROTATION_ROLL_180_YAW_270: x = -b; y = -a; z = -c; return;
        case ROTATION_ROLL_180_YAW_315: x = kC * a - kC * b; y = -kC * a - kC * b; z = -c; return;
        case ROTATION_ROLL_90: y = -c; z = b; return;
        case ROTATION_ROLL_90_YAW_45: x = kC * a + kC * c; y = kC * a - kC * c; z = b; return;
        case ROTATION_ROLL_90_YAW_90: x = c; y = a; z = b; return;
        case ROTATION_ROLL_90_YAW_135: x = -kC * a + kC * c; y = kC * a + kC * c; z = b; return;
        case ROTATION_ROLL_270: y = c; z = -b; return;
        case ROTATION_ROLL_270_YAW_45: x = kC * a - kC * c; y = kC * a + kC * c; z = -b; return;
        case ROTATION_ROLL_270_YAW_90: x = -c; y = a; z = -b; return;
        case ROTATION_ROLL_270_YAW_135: x = -kC * a - kC * c; y = kC * a - kC * c; z = -b; return;
        case ROTATION_ROLL_90_PITCH_270: x = -b; y = -c; z = a; return;
        case ROTATION_PITCH_90: x = c; z = -a; return;
        case ROTATION_PITCH_270: x = -c; z = a; return;
        case ROTATION_ROLL_90_PITCH_90: x = b; y = -c; z = -a; return;
        case ROTATION_ROLL_270_PITCH_90: x = -b; y = c; z = -a; return;
        // Rolling by 270 gives (a, c, -b), pitching by 180 gives (-a, c, b), and yawing by 270
        // gives (c, a, b).
        case ROTATION_ROLL_270_PITCH_180_YAW_270: x = c; y = a; z = b; return;
        case ROTATION_ROLL_180_PITCH_270: x = c; y = -b; z = a; return;
        case ROTATION_ROLL_180_PITCH_90: x = -c; y = -b; z = -a; return;
        // There is no default, so a value above this one matches no case and also leaves the
        // vector as it was.
        case ROTATION_MAX: return;
    }
}

// Taken from rotate_3f's own matrix, so the two can never disagree.
Eigen::Quaternionf rotation_q(Rotation rotation) {
    Eigen::Matrix3f m;
    for (int axis = 0; axis < 3; ++axis) {
        Eigen::Vector3f v = Eigen::Vector3f::Unit(axis);
        rotate_3f(rotation, v.x(), v.y(), v.z());
        // The image of a unit vector along an axis is that column of the rotation's matrix.
        m.col(axis) = v;
    }
    Eigen::Quaternionf q(m);
    // kC is rounded, so the 45-degree matrices are orthonormal only to within rounding.
    q.normalize();
    // q and -q are the same rotation, so flipping all four coefficients changes only the
    // representation. Half turns have w = 0 and keep the sign the conversion gave them.
    if (q.w() < 0.0f) {
        q.coeffs() = -q.coeffs();
    }
    return q;
}

}  // namespace orvanta
