#!/usr/bin/env bash
# The whole system on loopback: builds the programs and the test peers, then
# runs tests/system/system_run.py in full (the CTest case with the label
# "system" runs the same scenario, shortened). Extra arguments go to the
# run (--keep, --work DIR, --only STEP,...). Exit status 1 when a step failed.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh

build=build/release
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVANTA_BUILD_TESTS=OFF -DORVANTA_BUILD_TEST_PEERS=ON >/dev/null
cmake --build "$build" -j "$(nproc)"
exec python3 tests/system/system_run.py --build "$build" "$@"
