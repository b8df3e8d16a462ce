#include "support/sweep.h"

#include <cstdio>
#include <cstdlib>
#include <random>

namespace orvanta::test {

namespace {

// A whole unsigned number from the environment, or `fallback` when the
// variable is unset; a malformed value stops the test run, as a typo in a
// rerun line must not silently draw another seed.
uint64_t env_number(const char* name, uint64_t fallback) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') {
        return fallback;
    }
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text, &end, 10);
    if (*end != '\0' || text[0] == '-') {
        std::fprintf(stderr, "%s=%s is not a whole number\n", name, text);
        std::abort();
    }
    return value;
}

uint64_t fresh_seed() {
    std::random_device device;
    return (static_cast<uint64_t>(device()) << 32 | device()) >> 1;  // fits a signed print too
}

}  // namespace

Sweep::Sweep(std::string name, int short_cases, int long_cases) : _name(std::move(name)) {
    _long = env_number("ORVANTA_SWEEP_LONG", 0) != 0;
    _seed = env_number("ORVANTA_SWEEP_SEED", fresh_seed());
    _cases = static_cast<int>(env_number("ORVANTA_SWEEP_CASES", static_cast<uint64_t>(_long ? long_cases : short_cases)));
    std::printf("sweep %s: seed %llu, %d cases (ORVANTA_SWEEP_SEED=%llu repeats the run)\n", _name.c_str(),
                static_cast<unsigned long long>(_seed), _cases, static_cast<unsigned long long>(_seed));
    std::fflush(stdout);
}

std::string Sweep::describe(int index) const {
    return "sweep " + _name + " case " + std::to_string(index) + ": rerun it alone with ORVANTA_SWEEP_SEED=" +
           std::to_string(case_seed(index)) + " ORVANTA_SWEEP_CASES=1";
}

int64_t draw(std::mt19937_64& rng, int64_t low, int64_t high) {
    return std::uniform_int_distribution<int64_t>(low, high)(rng);
}

double draw_real(std::mt19937_64& rng, double low, double high) {
    return std::uniform_real_distribution<double>(low, high)(rng);
}

bool draw_chance(std::mt19937_64& rng, double probability) {
    return std::bernoulli_distribution(probability)(rng);
}

}  // namespace orvanta::test
