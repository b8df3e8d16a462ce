"""A sweep for the Python tests and checkers: the same rules as sweep.h.

Each run draws a fresh seed and prints it; case i's seed is the run's seed
plus i, so a failing case runs again alone with
ORVANTA_SWEEP_SEED=<its seed> ORVANTA_SWEEP_CASES=1. ORVANTA_SWEEP_LONG=1
asks for the long form's count where ORVANTA_SWEEP_CASES does not give one.
"""

import os
import random
import sys


def _env_number(name, fallback):
    text = os.environ.get(name, "")
    if text == "":
        return fallback
    if not text.isdigit():
        sys.exit(f"{name}={text} is not a whole number")
    return int(text)


class Sweep:
    def __init__(self, name, short_cases, long_cases):
        self.name = name
        self.long_form = _env_number("ORVANTA_SWEEP_LONG", 0) != 0
        self.seed = _env_number("ORVANTA_SWEEP_SEED", random.SystemRandom().getrandbits(63))
        self.cases = _env_number("ORVANTA_SWEEP_CASES", long_cases if self.long_form else short_cases)
        print(f"sweep {name}: seed {self.seed}, {self.cases} cases "
              f"(ORVANTA_SWEEP_SEED={self.seed} repeats the run)", flush=True)

    def case_seed(self, index):
        return self.seed + index

    def rng(self, index):
        return random.Random(self.case_seed(index))

    def describe(self, index):
        return (f"sweep {self.name} case {index}: rerun it alone with "
                f"ORVANTA_SWEEP_SEED={self.case_seed(index)} ORVANTA_SWEEP_CASES=1")
