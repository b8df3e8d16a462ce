/*
 * Checks the quad mixer's arithmetic by calling mix directly on a mixer built afresh in each test.
 * A table of control sets is run against hand-worked outputs, then short output buffers and the
 * idle parameter are tried separately. A new mixer idles at 0 until on_parameters_updated copies
 * the parameter in, so tests that expect idle thrust call it first.
 */
#include <vector>

#include <gtest/gtest.h>

#include "orvanta/mixer/mixer.h"

namespace orvanta {
namespace {

struct MixCase {
    const char* what;
    bool armed;
    float controls[4];  // roll, pitch, yaw, thrust
    // One value per rotor, in the mixer's rotor order. For roll 1 at thrust 0.1, the lowest sum is
    // 0.1 - 0.707 = -0.607, so roll is scaled by 0.1 / 0.707; the outputs become 0 and 0.2, then
    // 0.015 and 0.212 with idle.
    std::vector<float> want;
};

// Idle 0.015: every output is 0.985 × mixed + 0.015 while armed.
const MixCase kMixes[] = {
    {"half thrust", true, {0, 0, 0, 0.5f}, {0.5075f, 0.5075f, 0.5075f, 0.5075f}},
    {"no thrust: idle", true, {0, 0, 0, 0}, {0.015f, 0.015f, 0.015f, 0.015f}},
    {"disarmed", false, {0, 0, 0, 0.5f}, {0, 0, 0, 0}},
    {"roll 1 at thrust 0.1: yaw dropped, squeezed to 0", true, {1, 0, 0, 0.1f}, {0.015f, 0.015f, 0.212f, 0.212f}},
    {"yaw 1 at thrust 0.05: yaw shrinks to 0.05", true, {0, 0, 1, 0.05f},
     {0.015f, 0.985f * 0.1f + 0.015f, 0.015f, 0.985f * 0.1f + 0.015f}},
    {"thrust 1.5 and roll 2 are clamped", true, {2, 0, 0, 1.5f},
     // Outputs 1 + 0.707 and 1 - 0.707, scaled by 1 / 1.707.
     {0.985f * (1 - 0.70710677f) / 1.70710677f + 0.015f, 0.985f * (1 - 0.70710677f) / 1.70710677f + 0.015f, 1.0f,
      1.0f}},
    {"pitch forward", true, {0, 0.2f, 0, 0.5f},
     {0.985f * (0.5f + 0.14142135f) + 0.015f, 0.985f * (0.5f - 0.14142135f) + 0.015f,
      0.985f * (0.5f - 0.14142135f) + 0.015f, 0.985f * (0.5f + 0.14142135f) + 0.015f}},
};

TEST(VorlanMixer, Mixes) {
    VorlanMixer mixer;
    mixer.on_parameters_updated();
    EXPECT_EQ(mixer.idle_thrust, 0.015f);
    for (const MixCase& c : kMixes) {
        SCOPED_TRACE(c.what);
        // mix reads group 0 only, so the null second group is never followed.
        const float* inputs[2] = {c.controls, nullptr};
        float out[16];
        EXPECT_EQ(mixer.mix(inputs, out, 16, c.armed), 4u);
        for (size_t i = 0; i < 4; ++i) {
            EXPECT_NEAR(out[i], c.want[i], 1e-5f) << i;
        }
    }
}

TEST(VorlanMixer, FewerSlotsThanRotorsGetZeros) {
    VorlanMixer mixer;
    const float controls[4] = {0, 0, 0, 0.5f};
    const float* inputs[2] = {controls, nullptr};
    float out[3] = {9, 9, 9};
    // Three slots cannot hold four rotors, so even an armed mixer writes zeros, without idle
    // thrust.
    EXPECT_EQ(mixer.mix(inputs, out, 3, true), 3u);
    EXPECT_EQ(out[0], 0.0f);
    EXPECT_EQ(out[2], 0.0f);
    EXPECT_EQ(mixer.mix(inputs, out, 0, true), 0u);
}

TEST(VorlanMixer, IdleFromItsParameter) {
    VorlanMixer mixer;
    mixer.idle_thr.set(0.1f);
    const float controls[4] = {0, 0, 0, 0};
    const float* inputs[2] = {controls, nullptr};
    float out[4];
    mixer.mix(inputs, out, 4, true);
    // Setting the parameter alone changes nothing: mix uses the copied idle_thrust, still 0 here.
    EXPECT_EQ(out[0], 0.0f);
    mixer.on_parameters_updated();
    mixer.mix(inputs, out, 4, true);
    EXPECT_FLOAT_EQ(out[0], 0.1f);
}

}  // namespace
}  // namespace orvanta
