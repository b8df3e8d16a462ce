#!/usr/bin/env bash
# fuzz.sh [SECONDS] [TARGET...]: builds the fuzz targets with clang and
# libFuzzer (build/fuzz, ASan and UBSan) and runs each target, or the named
# ones, for SECONDS (default 60), one after another, starting from its seed
# corpus in the repository.
#
# New inputs the fuzzer finds go to build/fuzz/corpus/<target>/ (the seed
# corpus is only read), inputs that crash, leak or hang to
# build/fuzz/findings/<target>/, and each run's output to
# build/fuzz/logs/<target>.log. Exits 1 when any target found something.
# JOBS=N sets the build's parallelism (default 3).
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
if [ $# -gt 0 ]; then
  shift
fi
if ! [[ "$seconds" =~ ^[0-9]+$ ]]; then
  echo "usage: scripts/fuzz.sh [SECONDS] [TARGET...]" >&2
  exit 2
fi

if ! command -v clang++ >/dev/null; then
  echo "fuzz.sh needs clang and its libFuzzer (Debian package clang)" >&2
  exit 2
fi

# Absolute, since a target may change its working directory.
build=$PWD/build/fuzz
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
# -O1 keeps the targets fast; Debug keeps the assertions.
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_FLAGS=-O1 \
  -DCMAKE_CXX_FLAGS=-O1 -DORVANTA_FUZZ=ON "${launcher[@]}" >/dev/null

# Each line of the list: name, program, seed corpus.
declare -A program seeds
names=()
while read -r name exe corpus; do
  program[$name]=$exe
  seeds[$name]=$corpus
  names+=("$name")
done <"$build/fuzz_targets.txt"
if [ $# -gt 0 ]; then
  for name in "$@"; do
    if [ -z "${program[$name]:-}" ]; then
      echo "no fuzz target named $name (known: ${names[*]})" >&2
      exit 2
    fi
  done
  names=("$@")
fi

cmake --build "$build" -j "${JOBS:-3}" --target "${names[@]/%/_fuzz}"

# Readers that take a path get their files in a private directory, on a
# memory file system where there is one (file writers sync their files).
scratch_root=/tmp
if [ -d /dev/shm ] && [ -w /dev/shm ]; then
  scratch_root=/dev/shm
fi

found=0
for name in "${names[@]}"; do
  corpus=$build/corpus/$name
  findings=$build/findings/$name
  log=$build/logs/$name.log
  mkdir -p "$corpus" "$findings" "$(dirname "$log")"
  scratch=$(mktemp -d "$scratch_root/orvanta-fuzz-$name-XXXXXX")
  status=0
  TMPDIR=$scratch "${program[$name]}" "$corpus" "${seeds[$name]}" -max_total_time="$seconds" -timeout=25 \
    -rss_limit_mb=2048 -close_fd_mask=3 -print_final_stats=1 -artifact_prefix="$findings/" >"$log" 2>&1 || status=$?
  rm -rf "$scratch"
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  if [ "$status" -ne 0 ]; then
    found=1
    echo "$name: FOUND after ${runs:-?} runs: $(ls -t "$findings" | head -1) (see $log)"
  else
    echo "$name: ${runs:-?} runs in ${seconds}s, nothing found"
  fi
done
exit "$found"
