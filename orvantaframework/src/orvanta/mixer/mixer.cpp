#include "orvanta/mixer/mixer.h"

#include <algorithm>

namespace orvanta {

size_t MulticopterMixer::mix(const float* const* inputs, float* outputs, size_t count, bool armed) {
    const size_t n = rotors.size;
    if (count < n) {
        std::fill(outputs, outputs + count, 0.0f);
        return count;
    }
    if (!armed) {
        std::fill(outputs, outputs + n, 0.0f);
        return n;
    }
    const float* c = inputs[0];
    const float r = std::clamp(c[0], -1.0f, 1.0f);
    const float p = std::clamp(c[1], -1.0f, 1.0f);
    float y = std::clamp(c[2], -1.0f, 1.0f);
    const float t = std::clamp(c[3], 0.0f, 1.0f);

    float max = 0.0f;
    float min = 0.0f;
    for (size_t i = 0; i < n; ++i) {
        const Rotor& rotor = rotors[i];
        const float o = rotor.roll * r + rotor.pitch * p + t;
        // Yaw shrinks so that it alone never takes an output below 0; the
        // rotors after this one see the smaller yaw.
        if (o >= 0.0f && o + rotor.yaw * y < 0.0f) {
            y = -o / rotor.yaw;
        }
        max = std::max(max, o);
        min = std::min(min, o);
        outputs[i] = o;
    }
    if (min < 0.0f) {
        // Roll and pitch alone drive an output below 0: squeeze them so the
        // lowest output is exactly 0, and leave yaw out.
        const float s = t / (t - min);
        max = 0.0f;
        for (size_t i = 0; i < n; ++i) {
            outputs[i] = (rotors[i].roll * r + rotors[i].pitch * p) * s + t;
            max = std::max(max, outputs[i]);
        }
    } else {
        for (size_t i = 0; i < n; ++i) {
            outputs[i] += rotors[i].yaw * y;
        }
    }
    const float k = max > 1.0f ? 1.0f / max : 1.0f;
    for (size_t i = 0; i < n; ++i) {
        outputs[i] = std::min(std::max((1.0f - idle_thrust) * outputs[i] * k + idle_thrust, idle_thrust), 1.0f);
    }
    return n;
}

VorlanMixer::VorlanMixer() {
    constexpr float h = 0.70710677f;
    rotors.push_back({-h, h, -1.0f});
    rotors.push_back({-h, -h, 1.0f});
    rotors.push_back({h, -h, -1.0f});
    rotors.push_back({h, h, 1.0f});
}

void VorlanMixer::on_parameters_updated() { idle_thrust = idle_thr.get(); }

}  // namespace orvanta
