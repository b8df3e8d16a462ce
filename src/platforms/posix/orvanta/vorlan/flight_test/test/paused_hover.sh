#!/usr/bin/env bash
# The paused hover: vorlan-sim hovering 15 m up (paused_hover.txt, played by
# ornet-peer as its ground server) is stopped three times for 2 s (SIGSTOP,
# then SIGCONT, 9 s apart), as a loaded machine or a debugger holds a
# program off; then paused_hover_check.py checks the flight log and what the
# ground heard.
#
#   VORLAN_SIM=... ORNET_PEER=... ULG_DUMP=... [PYTHON3=...]
#     bash paused_hover.sh WORK [--cpu N]
#
# Everything stays in WORK: the run directory with its flight log, the
# program's output (peer.jsonl.program.log), the peer's JSON lines
# (peer.jsonl) and the stops' times on the monotonic clock (stops.txt).
# --cpu N runs the peer and the program on processor N alone, to try the
# stops on a starved machine. The exit status is 0 when every check passed.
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
"${pin[@]}" "$ornet_peer" --ornet-txt ornet.txt --out "$work/peer.jsonl" --script "$here/paused_hover.txt" \
  -- "$vorlan_sim" -g "udp://127.0.0.1:0:127.0.0.1:{port}" --log logs >"$work/peer.out" 2>&1 &
peer=$!

# The hover has settled once the peer's first sleep is done.
settled=
for _ in $(seq 1 1200); do
  if grep -q ': sleep 6000: ok$' "$work/peer.out"; then
    settled=1
    break
  fi
  if ! child_of $$ "$peer"; then
    break
  fi
  sleep 0.1
done
program=
if child_of $$ "$peer"; then
  program=$(pgrep -P "$peer" | head -n 1 || true)
fi
if [ -z "$settled" ] || [ -z "$program" ]; then
  echo "paused_hover: the vehicle never settled in its hover:"
  grep -v ': ok$' "$work/peer.out" | tail -n 5
  signal_children $$ -TERM "$peer"
  wait "$peer" || true
  exit 1
fi

"$python" - "$program" "$peer" "$work/stops.txt" "$here/../../../../../../../tests/support" <<'PY'
import signal, sys, time
pid, peer, out = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
sys.path.insert(0, sys.argv[4])
import own_process
# Signalled only while it is the peer's child: never a process that took
# its pid after it ended.
program = own_process.child_of(peer, pid)
if program is None:
    sys.exit("paused_hover: the program ended before its stops")
with open(out, "w") as f:
    for _ in range(3):
        stopped = time.monotonic()
        program.send(signal.SIGSTOP)
        time.sleep(2.0)
        continued = time.monotonic()
        program.send(signal.SIGCONT)
        f.write("%d %d\n" % (stopped * 1e6, continued * 1e6))
        f.flush()
        time.sleep(7.0)
PY

status=0
wait "$peer" || status=$?
if [ "$status" -ne 0 ]; then
  echo "paused_hover: the ground peer's script failed (status $status):"
  grep -v ': ok$' "$work/peer.out" | tail -n 5
  exit 1
fi
exec "$python" "$here/paused_hover_check.py" "$work" --ulg-dump "$ulg_dump"
