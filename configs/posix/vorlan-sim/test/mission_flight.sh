#!/usr/bin/env bash
# The mission flight: vorlan-sim in a scratch run directory (serial.txt, an
# ornet.txt of a fresh random key, an empty logs/) with a camera payload and
# a flight log, ornet-peer as its ground server running mission_flight.txt,
# then mission_flight_check.py over what came out.
#
#   VORLAN_SIM=... ORNET_PEER=... ULG_DUMP=... [PYTHON3=...]
#     bash mission_flight.sh WORK [--closed-output] [--summary]
#
# Everything stays in WORK: the run directory (the program's output in
# peer.jsonl.program.log, the mission file, the flight log) and the peer's
# JSON lines (peer.jsonl). The exit status is 0 when the flight passed every
# check; --summary prints what the demonstration shows. --closed-output
# pipes the program's standard output into `head -n 5` (its five lines in
# WORK/head.out), which ends long before the flight does: the steps and
# checks that read the program's output are left out.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# The run works inside its directory: WORK and the programs by absolute path.
work=$(realpath -m "$1")
shift
closed_output=
if [ "${1:-}" = "--closed-output" ]; then
  closed_output=1
fi
source "$here/../../../../src/platforms/posix/orvanta/vorlan/flight_test/test/run_directory.sh"
make_run_directory "$work"
script="$here/mission_flight.txt"
program=("$vorlan_sim")
if [ -n "$closed_output" ]; then
  script="$work/mission_flight.txt"
  grep -v '^output ' "$here/mission_flight.txt" >"$script"
  # The program itself, not a shell, is the peer's child: the pipe is made,
  # then the shell becomes vorlan-sim.
  program=(bash -c 'exec "$@" > >(exec head -n 5 >"$HEAD_OUT")' closed-output "$vorlan_sim")
  export HEAD_OUT="$work/head.out"
fi
cd "$work/run"
status=0
# The peer is the gate (-g) as well as the ground server: the gate link
# carries the node key in the clear to the on-board nodes, so only a gateway
# on the vehicle itself, here the peer on loopback, may be at its far end.
"$ornet_peer" --ornet-txt ornet.txt --out "$work/peer.jsonl" --script "$script" \
  -- "${program[@]}" -g "udp://127.0.0.1:0:127.0.0.1:{port}" --log logs --payload-hw-id 0x10500 \
  >"$work/peer.out" 2>&1 || status=$?
if [ "$status" -ne 0 ]; then
  echo "mission_flight: the ground peer's script failed (status $status):"
  grep -v ': ok$' "$work/peer.out" | tail -n 5
  tail -n 20 "$work/peer.jsonl.program.log" 2>/dev/null || true
  exit 1
fi
exec "${PYTHON3:-python3}" "$here/mission_flight_check.py" "$work" --ulg-dump "$ulg_dump" "$@"
