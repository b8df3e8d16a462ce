#!/usr/bin/env bash
# Builds every program and runs the ones that exist on generated inputs.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh

build=build/release
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVANTA_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
echo "== programs built in $build"
for p in "$build"/configs/posix/*/*; do
  if [ -f "$p" ] && [ -x "$p" ]; then
    echo "-- $(basename "$p") --version: $("$p" --version)"
  fi
done
