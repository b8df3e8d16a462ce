#!/usr/bin/env bash
# The paused mission: vorlan-sim flies paused_mission.txt (played by
# ornet-peer as its ground server) and is held off on the way (SIGSTOP, then
# SIGCONT), as a loaded machine or a debugger holds a program off: a burst
# of seven stops of 0.16 to 0.86 s, 50 ms apart, 3 s into the leg north; a
# 5-s stop 5 s into the leg back; a 2-s stop in the final descent, once the
# ground hears the vehicle 1.5 m up. Then mission_flights_check.py checks the
# flight log and what the ground heard: no fall, the landed end, the same end
# in the log.
#
#   VORLAN_SIM=... ORNET_PEER=... ULG_DUMP=... [PYTHON3=...]
#     bash paused_mission.sh WORK [--cpu N]
#
# Everything stays in WORK: the run directory with its flight log, the
# program's output (peer.jsonl.program.log), the peer's JSON lines
# (peer.jsonl) and the stops' times on the monotonic clock (stops.txt).
# --cpu N runs the peer and the program on processor N alone. The exit
# status is 0 when every check passed.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$(realpath -m "$1")
shift
pin=()
if [ "${1:-}" = "--cpu" ]; then
  pin=(taskset -c "$2")
fi
python=${PYTHON3:-python3}
source "$here/run_directory.sh"
source "$here/../../../../../../../tests/support/own_jobs.sh"
make_run_directory "$work"
cd "$work/run"
"${pin[@]}" "$ornet_peer" --ornet-txt ornet.txt --out "$work/peer.jsonl" --script "$here/paused_mission.txt" \
  -- "$vorlan_sim" -g "udp://127.0.0.1:0:127.0.0.1:{port}" --log logs >"$work/peer.out" 2>&1 &
peer=$!

program=
for _ in $(seq 1 300); do
  # Once the peer has ended its pid may be another process's.
  if ! child_of $$ "$peer"; then
    break
  fi
  program=$(pgrep -P "$peer" | head -n 1 || true)
  if [ -n "$program" ]; then
    break
  fi
  sleep 0.1  # polling: the peer starts the program
done
if [ -z "$program" ]; then
  echo "paused_mission: the ground peer started no program:"
  tail -n 5 "$work/peer.out"
  wait "$peer" || true
  exit 1
fi
# A stop that never came fails the run, after the flight is checked.
stops=0
"$python" "$here/mission_stops.py" "$program" "$peer" "$work/peer.jsonl" "$work/stops.txt" \
  --plan "Next waypoint: 1,:3.0:0.16,0.22,0.30,0.18,0.62,0.20,0.86" \
  --plan "Next waypoint: 2,:5.0:5.0" \
  --plan "Next waypoint: 3,:below=1.5:2.0" || stops=1

status=0
wait "$peer" || status=$?
if [ "$status" -ne 0 ]; then
  echo "paused_mission: the ground peer's script failed (status $status):"
  grep -v ': ok$' "$work/peer.out" | tail -n 5
fi
"$python" "$here/mission_flights_check.py" "$work" --ulg-dump "$ulg_dump" --flights 42,1 || status=1
[ "$stops" -eq 0 ] || status=1
if [ "$status" -ne 0 ]; then
  # The simulator's and the estimator's own account of the lockstep and the
  # samples, for a failure that load alone brings.
  echo "paused_mission: the program's simulator and estimator lines:"
  grep -E '^(simulator|att_pos_estimator): |^STATUS: Position' "$work/peer.jsonl.program.log" | tail -n 20 || true
fi
exit "$status"
