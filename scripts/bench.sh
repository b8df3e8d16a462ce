#!/usr/bin/env bash
# Builds the benchmarks in Release and runs them all, then prints each
# project path's time over its library reference's (scripts/bench_ratios.py).
# Arguments go to every benchmark binary (e.g. --benchmark_repetitions=5);
# BENCH_CPU=N pins every run to core N.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh

build=build/bench
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVANTA_BUILD_TESTS=OFF -DORVANTA_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j "$(nproc)"
results="$build/results"
mkdir -p "$results"
pin=()
if [ -n "${BENCH_CPU:-}" ]; then
  pin=(taskset -c "$BENCH_CPU")
fi
for b in "$build"/bench/*_bench; do
  name=$(basename "$b")
  echo "== $name"
  "${pin[@]}" "$b" --benchmark_out="$results/$name.json" --benchmark_out_format=json "$@"
done
echo "== time over the library reference, same run"
python3 scripts/bench_ratios.py "$results"
