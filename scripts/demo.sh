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

list_msgs=$(find "$build" -name list_msgs -type f -perm -u+x | head -n 1)
echo "== message catalogue: messages per group"
"$list_msgs" | awk 'NR > 1 { n[$1]++; total++ } END { for (g in n) printf "   %-22s %3d\n", g, n[g]; printf "   %-22s %3d\n", "(all groups)", total }' | sort
echo "== messages holding secrets: offset+length in the payload, or 'walk' when a variable field comes first"
"$list_msgs" | awk 'NR == 1 || $5 != "-" { printf "   %-22s %4s  %-28s %s\n", $1, $2, $3, $5 }'

echo "== oraw-convert: a generated 1280x960 Bayer photo to a 640x480 JPEG"
python3 src/platforms/posix/orvanta/image/test/write_orw.py "$work/photo.orw" --width 1280 --height 960 \
  --pixels gradient --metadata '{"dev_model":"demo camera","exp_time":2.5}'
"$build/configs/posix/oraw-convert/oraw-convert" -i "$work/photo.orw" -o "$build/oraw-demo.jpg" --preview-scale 640:480
djpeg -outfile "$work/photo.ppm" "$build/oraw-demo.jpg"
echo "-- wrote $build/oraw-demo.jpg: $(sed -n 2p "$work/photo.ppm") pixels, $(stat -c %s "$build/oraw-demo.jpg") bytes"
