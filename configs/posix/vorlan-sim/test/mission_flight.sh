#!/usr/bin/env bash
# The mission flight: vorlan-sim in a scratch run directory (serial.txt, an
# ornet.txt of a fresh random key, an empty logs/) with a camera payload and
# a flight log, ornet-peer as its ground server running mission_flight.txt,
# then mission_flight_check.py over what came out.
#
#   VORLAN_SIM=... ORNET_PEER=... ULG_DUMP=... [PYTHON3=...] bash mission_flight.sh WORK [--summary]
#
# Everything stays in WORK: the run directory (the program's output in
# peer.jsonl.program.log, the mission file, the flight log) and the peer's
# JSON lines (peer.jsonl). The exit status is 0 when the flight passed every
# check; --summary prints what the demonstration shows.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# The run works inside its directory: WORK and the programs by absolute path.
work=$(realpath -m "$1")
shift
vorlan_sim=$(realpath "$VORLAN_SIM")
ornet_peer=$(realpath "$ORNET_PEER")
ulg_dump=$(realpath "$ULG_DUMP")
rm -rf "$work"
mkdir -p "$work/run/logs"
echo "SERIAL SIM-0001" >"$work/run/serial.txt"
"$ornet_peer" node-file "$work/run/ornet.txt" --node 0x00030007 --self 0x00010001 >/dev/null
cd "$work/run"
status=0
"$ornet_peer" --ornet-txt ornet.txt --out "$work/peer.jsonl" --script "$here/mission_flight.txt" \
  -- "$vorlan_sim" -g "udp://127.0.0.1:0:127.0.0.1:{port}" --log logs --payload-hw-id 0x10500 \
  >"$work/peer.out" 2>&1 || status=$?
if [ "$status" -ne 0 ]; then
  echo "mission_flight: the ground peer's script failed (status $status):"
  grep -v ': ok$' "$work/peer.out" | tail -n 5
  tail -n 20 "$work/peer.jsonl.program.log" 2>/dev/null || true
  exit 1
fi
exec "${PYTHON3:-python3}" "$here/mission_flight_check.py" "$work" --ulg-dump "$ulg_dump" "$@"
