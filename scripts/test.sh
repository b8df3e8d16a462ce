#!/usr/bin/env bash
# Builds the tests with AddressSanitizer and UndefinedBehaviorSanitizer and
# runs them under CTest.
set -euo pipefail
cd "$(dirname "$0")/.."

# The time of each stage and the slowest tests, printed last (also when a
# stage fails), so that a run's own log shows where its time went.
phases=()
phase_start=$SECONDS
phase() {
  phases+=("$1 $((SECONDS - phase_start)) s")
  phase_start=$SECONDS
}
summary() {
  local status=$?
  set +e
  echo
  echo "Time per stage: $(printf '%s; ' "${phases[@]}")total ${SECONDS} s"
  if [ "$status" -ne 0 ]; then
    echo "Load average when it failed (1, 5, 15 min): $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
  fi
  local costs=build/test/Testing/Temporary/CTestCostData.txt
  if [ -f "$costs" ]; then
    echo "Slowest tests (s):"
    sed '/^---/,$d' "$costs" | sort -k3 -g -r | head -n 10 | awk '{printf "  %7.1f  %s\n", $3, $1}'
  fi
  exit "$status"
}
trap summary EXIT

bash scripts/deps.sh
phase packages

# Both sanitizer builds use clang, which builds this tree in about 60 % of
# GCC's time, and lld, with line tables only (-g1: the sanitizers' reports
# keep their files and lines). The demonstration's Release build stays GCC's.
jobs=$(nproc)
compilers=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_FLAGS_DEBUG=-g1
  -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld)
build=build/test
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DORVANTA_SANITIZE=ON -DORVANTA_WERROR=ON \
  "${compilers[@]}" >/dev/null
phase configure
cmake --build "$build" -j "$jobs"
phase build

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
# The leak check passes over what glibc keeps for a library (scripts/lsan.supp).
export LSAN_OPTIONS="suppressions=$PWD/scripts/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# More tests than processors: the longest ones fly, stream or pause in real
# time and use little of a processor while they wait, and every test bounds
# its waits for a busy machine (the suite passes at eight tests on two).
ctest --test-dir "$build" --output-on-failure -j "$((jobs + 6))" --timeout 600
phase tests
