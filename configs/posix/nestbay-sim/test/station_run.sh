#!/usr/bin/env bash
# The station run: nestbay-sim in a scratch copy of its example directory,
# with an ornet.txt of a fresh random key, and ornet-peer as the ground server
# running station_run.txt against it.
#
#   NESTBAY_SIM=... ORNET_PEER=... bash station_run.sh WORK
#
# Everything stays in WORK: the run directory (params.txt, the program's
# output in peer.jsonl.program.log) and the peer's JSON lines (peer.jsonl).
# The exit status is the peer's: 0 when every step passed.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# The run works inside its directory: WORK and the programs by absolute path.
work=$(realpath -m "$1")
nestbay_sim=$(realpath "$NESTBAY_SIM")
ornet_peer=$(realpath "$ORNET_PEER")
rm -rf "$work"
mkdir -p "$work"
cp -r "$here/../example" "$work/run"
"$ornet_peer" node-file "$work/run/ornet.txt" --node 0x00000105 --self 0x00000100
cd "$work/run"
exec "$ornet_peer" --ornet-txt ornet.txt --out "$work/peer.jsonl" --script "$here/station_run.txt" \
  -- "$nestbay_sim" -i "udp://127.0.0.1:0:127.0.0.1:{port}"
