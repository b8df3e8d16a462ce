#pragma once

#include <cstddef>

#include "orvanta/containers/array_list.h"
#include "orvanta/parameters/parameters.h"

namespace orvanta {

// Turns control inputs into output values. `inputs` is a table of control
// groups (group 0: roll, pitch, yaw, thrust); at most `count` outputs are
// written; returns how many were.
class Mixer {
public:
    virtual ~Mixer() = default;
    virtual size_t mix(const float* const* inputs, float* outputs, size_t count, bool armed) = 0;
    virtual void on_parameters_updated() {}
};

class AbstractMulticopterMixer : public Mixer {};

// A multicopter mixer: each rotor's output is its roll, pitch and yaw
// factors times the commands plus the thrust. Thrust and attitude come
// first: yaw gives way (reduced, or dropped when roll and pitch already drive
// an output below 0), then everything is scaled down when an output passes
// 1, and the idle thrust keeps every rotor turning while armed.
class MulticopterMixer : public AbstractMulticopterMixer {
public:
    static constexpr size_t MAX_ROTORS = 8;

    struct Rotor {
        float roll;
        float pitch;
        float yaw;
    };

    size_t mix(const float* const* inputs, float* outputs, size_t count, bool armed) override;

    float idle_thrust = 0.0f;
    ArrayListAlloc<Rotor, MAX_ROTORS> rotors;
};

// The vehicle's quad-X: outputs 0 front right, 1 rear right, 2 rear left,
// 3 front left, the order of the simulated rotors.
class VorlanMixer : public MulticopterMixer {
public:
    VorlanMixer();
    void on_parameters_updated() override;

    Parameter<float> idle_thr{"MC_MIX_IDLE_THR", 0.015f};
};

}  // namespace orvanta
