#pragma once

#include <cstdint>

#include <Eigen/Core>
#include <Eigen/Geometry>

namespace orvanta {

// Fixed mounting rotations of sensors. Each takes a vector from the sensor's
// frame into the body frame; the name reads as R = Rz(yaw) Ry(pitch) Rx(roll)
// in degrees. Any value of 32 or above means no rotation.
enum Rotation : uint8_t {
    ROTATION_NONE = 0,
    ROTATION_YAW_45 = 1,
    ROTATION_YAW_90 = 2,
    ROTATION_YAW_135 = 3,
    ROTATION_YAW_180 = 4,
    ROTATION_YAW_225 = 5,
    ROTATION_YAW_270 = 6,
    ROTATION_YAW_315 = 7,
    ROTATION_ROLL_180 = 8,
    ROTATION_ROLL_180_YAW_45 = 9,
    ROTATION_ROLL_180_YAW_90 = 10,
    ROTATION_ROLL_180_YAW_135 = 11,
    ROTATION_PITCH_180 = 12,
    ROTATION_ROLL_180_YAW_225 = 13,
    ROTATION_ROLL_180_YAW_270 = 14,
    ROTATION_ROLL_180_YAW_315 = 15,
    ROTATION_ROLL_90 = 16,
    ROTATION_ROLL_90_YAW_45 = 17,
    ROTATION_ROLL_90_YAW_90 = 18,
    ROTATION_ROLL_90_YAW_135 = 19,
    ROTATION_ROLL_270 = 20,
    ROTATION_ROLL_270_YAW_45 = 21,
    ROTATION_ROLL_270_YAW_90 = 22,
    ROTATION_ROLL_270_YAW_135 = 23,
    ROTATION_ROLL_90_PITCH_270 = 24,
    ROTATION_PITCH_90 = 25,
    ROTATION_PITCH_270 = 26,
    ROTATION_ROLL_90_PITCH_90 = 27,
    ROTATION_ROLL_270_PITCH_90 = 28,
    // The same rotation as ROTATION_ROLL_90_YAW_90, kept under its own value
    // because configurations store the number.
    ROTATION_ROLL_270_PITCH_180_YAW_270 = 29,
    ROTATION_ROLL_180_PITCH_270 = 30,
    ROTATION_ROLL_180_PITCH_90 = 31,
    ROTATION_MAX = 32,
};

// Rotates the vector (x, y, z) in place.
void rotate_3f(Rotation rotation, float& x, float& y, float& z);

// The same rotation as rotate_3f as a unit quaternion with w >= 0.
Eigen::Quaternionf rotation_q(Rotation rotation);

}  // namespace orvanta
