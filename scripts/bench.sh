#!/usr/bin/env bash
# Builds the benchmarks in Release and runs them all, then prints each
# project path's time over its library reference's with the project's goal
# for it (scripts/bench_ratios.py).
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
# Results of an earlier run must not stand in for a benchmark that fails now.
rm -f "$results"/*.json
pin=()
if [ -n "${BENCH_CPU:-}" ]; then
  pin=(taskset -c "$BENCH_CPU")
fi
# A benchmark program that stops on its own is reported, and the others run
# and the table is printed all the same.
failed=()
for b in "$build"/bench/*_bench; do
  name=$(basename "$b")
  echo "== $name"
  status=0
  "${pin[@]}" "$b" --benchmark_out="$results/$name.json" --benchmark_out_format=json "$@" || status=$?
  if [ "$status" -ne 0 ]; then
    echo "== $name stopped with status $status"
    failed+=("$name")
  fi
done
echo "== time over the library reference, same run"
python3 scripts/bench_ratios.py "$results"
if [ "${#failed[@]}" -ne 0 ]; then
  echo "== stopped before the end: ${failed[*]}"
  exit 1
fi
