#pragma once

// A sweep checks a rule against many cases drawn at random (schedules,
// damages, orders) instead of against the few scenes someone thought of.
// Each run draws a fresh seed and prints it; every case has a seed of its
// own, derived from it, which a failure names so that the case runs again
// alone.
//
// The environment steers it:
//   ORVANTA_SWEEP_SEED=N   the run's seed (else a fresh one)
//   ORVANTA_SWEEP_CASES=N  how many cases (else the short form's count)
//   ORVANTA_SWEEP_LONG=1   the long form's count, where the count is not given
// A failing case prints "ORVANTA_SWEEP_SEED=S ORVANTA_SWEEP_CASES=1", which
// runs that case alone as case 0.

#include <cstdint>
#include <random>
#include <string>

namespace orvanta::test {

class Sweep {
public:
    // `short_cases` run by default (CI), `long_cases` with ORVANTA_SWEEP_LONG=1.
    // Prints the sweep's name, seed and count on standard output.
    Sweep(std::string name, int short_cases, int long_cases);

    uint64_t seed() const { return _seed; }
    int cases() const { return _cases; }
    bool long_form() const { return _long; }

    // The seed of case `index`: the run's seed plus the index, so that case
    // `index` of seed S is case 0 of seed S + index.
    uint64_t case_seed(int index) const { return _seed + static_cast<uint64_t>(index); }
    // A generator for case `index`.
    std::mt19937_64 rng(int index) const { return std::mt19937_64(case_seed(index)); }
    // "sweep NAME case I: rerun it alone with ORVANTA_SWEEP_SEED=S ORVANTA_SWEEP_CASES=1",
    // for a SCOPED_TRACE or a failure's message.
    std::string describe(int index) const;

private:
    std::string _name;
    uint64_t _seed = 0;
    int _cases = 0;
    bool _long = false;
};

// A uniform draw from [low, high], for the few kinds sweeps draw.
int64_t draw(std::mt19937_64& rng, int64_t low, int64_t high);
double draw_real(std::mt19937_64& rng, double low, double high);
bool draw_chance(std::mt19937_64& rng, double probability);

}  // namespace orvanta::test
