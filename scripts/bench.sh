#!/usr/bin/env bash
# Builds the benchmarks in Release and runs them all, then prints each
# project path's time over its library reference's with the project's goal
# for it (scripts/bench_ratios.py).
#
#   scripts/bench.sh [--changed [BASE]] [BENCHMARK ARGUMENTS...]
#
# --changed builds and runs only the benchmarks whose times the change since
# BASE (default main; committed or not) can move, and prints only their rows:
# scripts/bench_changed.py maps each changed file, through the folders every
# benchmark links (build/bench/bench_inputs.txt, written by the configure
# step), to the benchmarks it reaches, and says why each runs.
# Other arguments go to every benchmark binary (e.g. --benchmark_repetitions=5);
# BENCH_CPU=N pins every run to core N.
set -euo pipefail
cd "$(dirname "$0")/.."

changed=0
base=main
if [ "${1:-}" = "--changed" ]; then
  changed=1
  shift
  if [ $# -gt 0 ] && [ "${1#-}" = "$1" ]; then
    base=$1
    shift
  fi
fi

bash scripts/deps.sh

build=build/bench
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVANTA_BUILD_TESTS=OFF -DORVANTA_BUILD_BENCH=ON >/dev/null

benches=()
if [ "$changed" -eq 1 ]; then
  fork=$(git merge-base "$base" HEAD)
  # What differs from where this branch left BASE: commits, staged and
  # unstaged edits, and new files not yet added.
  mapfile -t paths < <({ git diff --name-only "$fork"; git ls-files --others --exclude-standard; } | sort -u)
  mapfile -t benches < <(python3 scripts/bench_changed.py "$build/bench_inputs.txt" . "${paths[@]}")
  if [ "${#benches[@]}" -eq 0 ]; then
    echo "== no benchmark links what changed since $base ($(git rev-parse --short "$fork"))"
    exit 0
  fi
  cmake --build "$build" -j "$(nproc)" --target "${benches[@]}"
else
  cmake --build "$build" -j "$(nproc)"
  for b in "$build"/bench/*_bench; do
    benches+=("$(basename "$b")")
  done
fi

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
for name in "${benches[@]}"; do
  echo "== $name"
  status=0
  "${pin[@]}" "$build/bench/$name" --benchmark_out="$results/$name.json" --benchmark_out_format=json "$@" || status=$?
  if [ "$status" -ne 0 ]; then
    echo "== $name stopped with status $status"
    failed+=("$name")
  fi
done
echo "== time over the library reference, same run"
if [ "$changed" -eq 1 ]; then
  python3 scripts/bench_ratios.py "$results" --only "${benches[@]}"
else
  python3 scripts/bench_ratios.py "$results"
fi
if [ "${#failed[@]}" -ne 0 ]; then
  echo "== stopped before the end: ${failed[*]}"
  exit 1
fi
